#include "window_sound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace cliptail {
namespace {

TEST(SoundCorrection, TakesUpSmallErrorsBySpeedAndLargeOnesAtOnce) {
  struct Case {
    double late;
    bool settling;
    int64_t skip;
    int64_t silence;
    double speed;
  };
  const Case cases[] = {
      {0, false, 0, 0, 1},          {0.002, false, 0, 0, 1.002},  // late: a little faster
      {-0.003, false, 0, 0, 0.997},                               // early: a little slower
      {0.030, false, 0, 0, 1.01},                                 // never more than a hundredth
      {-0.040, false, 0, 0, 0.99},                                // the edge is still drift
      {0.041, false, 1968, 0, 1},   // beyond it, the samples of the error are left out
      {-0.100, false, 0, 4800, 1},  // or as much silence put in
      {0.003, true, 0, 0, 1.003},   // right after a start only the smallest errors are drift
      {0.005, true, 240, 0, 1},     // and the rest is put right at once
      {-0.010, true, 0, 480, 1},    {std::numeric_limits<double>::quiet_NaN(), false, 0, 0, 1},
  };
  for (const Case& c : cases) {
    const SoundCorrection got = soundCorrection(c.late, c.settling);
    EXPECT_EQ(got.skip, c.skip) << c.late << (c.settling ? " settling" : "");
    EXPECT_EQ(got.silence, c.silence) << c.late << (c.settling ? " settling" : "");
    EXPECT_NEAR(got.speed, c.speed, 1e-12) << c.late << (c.settling ? " settling" : "");
  }
}

TEST(FramePace, IsTheSoundsTimeShownOverTheClocksOnceLongEnoughToTell) {
  struct Case {
    int64_t samples;
    double seconds;
    double pace;
  };
  const Case cases[] = {
      {48000, 1.0, 1},          // on time
      {48000, 0.99, 1 / 0.99},  // 30 fps shown every 33 ms
      {24000, 0.25, 1},         // too short a span to tell
      {0, 1.0, 1},              // nothing shown
      {48000, -1.0, 1},         // a clock that went back
      {48000 * 100, 96.0, 100 / 96.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(framePace(c.samples, c.seconds), c.pace, 1e-12) << c.samples << " " << c.seconds;
  }
}

TEST(SoundThreadsShort, NamesTheThreadsLeftWhenFewerThanTheSoundTakes) {
  const struct {
    int startable;
    std::string why;
  } cases[] = {
      {-1, "only 0 more threads can be started, and the sound takes 2"},
      {0, "only 0 more threads can be started, and the sound takes 2"},
      {1, "only 1 more threads can be started, and the sound takes 2"},
      {2, ""},
      {40, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(soundThreadsShort(c.startable), c.why) << c.startable;
}

}  // namespace
}  // namespace cliptail
