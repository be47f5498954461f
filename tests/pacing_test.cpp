#include "pacing.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace cliptail {
namespace {

TEST(FrameWait, FollowsThePeriodLessTheWork) {
  struct Case {
    double elapsedMs;
    int32_t rate;
    double overrunMs;
    int32_t wait;
  } cases[] = {
      {12.4, 25, 0, 28},     // 27.6
      {12.5, 25, 0, 28},     // 27.5: ties go to the even 28
      {13.5, 25, 0, 26},     // 26.5: to the even 26
      {0, 25, 0, 40},        //
      {0, 30, 0, 33},        // the period is 1000 / 30 in whole numbers
      {0, 100, 0, 10},       //
      {0, 1, 0, 1000},       //
      {0, 7, 0, 142},        //
      {45, 25, 0, 1},        // a delay of -5 still waits 1 ms
      {39.6, 25, 0, 1},      // 0.4 rounds to 0, which would wait for ever
      {1e300, 25, 0, 1},     //
      {5, 25, 1.5, 34},      // the key wait's overrun is carried: 33.5 to the even 34
      {0, 25, 1.7, 38},      // 38.3
      {0, 25, -3, 41},       // a wait cut short is made up, 1 ms past the period at most
      {12.4, 25, -0.2, 28},  // 27.8: what the last rounding took is given back
      {0, 25, 70, 1},        // at most one period is carried
      {0, 100, 1.2, 9},      //
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frameWait(c.elapsedMs, c.rate, c.overrunMs), c.wait)
        << c.elapsedMs << " ms of work at " << c.rate << " fps, " << c.overrunMs << " overrun";
  }
}

TEST(FrameWait, NeverOutsideOneToThePeriod) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(frameWait(-1e300, 25, 0), 40);
  EXPECT_EQ(frameWait(0, 25, nan), 40);
}

TEST(IsEscape, IsTwentySevenWithModifierBitsAtMost) {
  struct Case {
    int code;
    bool escape;
  } cases[] = {
      {27, true},  // what the window gives for Escape, with or without Shift, Alt or NumLock
      {27 | 0x10000, true},    // modifier bits, as toolkits set them from bit 16 up
      {27 | 0x40000, true},    //
      {27 | 0x2000000, true},  //
      {0x100021b, false},      // ț (U+021B), as the window gives a letter without ASCII
      {0x100091b, false},      // छ (U+091B)
      {0x1b1b, false},         //
      {0xff1b, false},         // a keysym ending in 27
      {-1, false},             // no key
      {'q', false},            //
      {0xffe1, false},         // Shift itself
      {26 | 0x10000, false},   //
  };
  for (const Case& c : cases) EXPECT_EQ(isEscape(c.code), c.escape) << std::hex << c.code;
}

TEST(IsMute, IsMInEitherCaseAloneInTheLowBits) {
  const struct {
    int code;
    bool mute;
  } cases[] = {
      {'m', true},    {'M', true}, {'m' | 0x10000, true},  // with a modifier
      {'n', false},   {-1, false}, {27, false},
      {0x16d, false},  // a keysym in the next 8 bits
  };
  for (const auto& c : cases) EXPECT_EQ(isMute(c.code), c.mute) << std::hex << c.code;
}

TEST(RemainingWait, IsWhatIsLeftOfTheFramesWait) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int32_t wait;
    double since;
    int32_t left;
  } cases[] = {
      {40, 0, 40}, {40, 12.4, 28}, {40, 12.5, 28}, {40, 13.5, 26}, {40, 39.4, 1}, {40, 39.6, 0},
      {40, 40, 0}, {40, 90, 0},    {40, -5, 40},   {1, 0.2, 1},    {40, nan, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(remainingWait(c.wait, c.since), c.left) << c.wait << " ms, a key after " << c.since;
  }
}

TEST(Pacer, MeasuresTheOverrunFromTheLastFramesSecondReading) {
  Pacer pacer(25, 1e6);  // microsecond ticks
  EXPECT_EQ(pacer.waitFor(0, 5000), 35);
  // The 35 ms wait lasted 36.5 ms: 1.5 ms come off the next one.
  EXPECT_EQ(pacer.waitFor(5000 + 36500, 5000 + 36500 + 5000), 34);
  // That wait lasted the 34 ms asked, half a millisecond more than the 33.5 meant: the half
  // comes off the next one, 27.1.
  EXPECT_EQ(pacer.waitFor(46500 + 34000, 46500 + 34000 + 12400), 27);
}

// Over a few seconds the frames keep to the period to within one frame's lateness, with the key
// wait on time or 1 to 2 ms late as under Xvfb, whatever the work and the pattern of lateness:
// the rounding of each wait is carried with it. Dropping the rounding drifted by -113 to +53
// ms over these; carrying only what ran over, by -27 to +2.
TEST(Pacer, KeepsToThePeriodWhateverTheWorkAndTheLateness) {
  const struct Case {
    int32_t rate;
    int frames;
    int64_t workUs;
    std::vector<int64_t> lateUs;
  } cases[] = {
      {60, 240, 220, {1300}},
      {60, 240, 220, {1600}},
      {60, 240, 220, {1000, 1700}},
      {60, 240, 220, {1200, 1400}},
      {60, 240, 220, {1000, 1700, 1300, 1500}},
      {60, 240, 220, {0}},
      {60, 240, 0, {0}},
      {25, 100, 12400, {0}},
      {30, 120, 5300, {100}},
      {100, 800, 500, {300}},
  };
  for (const Case& c : cases) {
    Pacer pacer(c.rate, 1e6);  // microsecond ticks
    int64_t now = 0;
    for (int i = 0; i < c.frames; ++i) {
      const int64_t t0 = now;
      const int64_t t1 = t0 + c.workUs;
      now = t1 + int64_t{1000} * pacer.waitFor(t0, t1) + c.lateUs[i % c.lateUs.size()];
    }
    const int64_t periods = int64_t{c.frames} * (1000 / c.rate) * 1000;
    EXPECT_NEAR(static_cast<double>(now - periods), 0.0, 2000.0)
        << c.rate << " fps, " << c.workUs << " us of work, late by " << c.lateUs[0] << " us ("
        << c.lateUs.size() << " in turn)";
  }
}

TEST(Pacer, CarriesNothingOverARestart) {
  Pacer pacer(25, 1e6);
  EXPECT_EQ(pacer.waitFor(0, 5000), 35);
  // A stall of a second after that wait: the frame after it is paced as the first was.
  pacer.restart();
  EXPECT_EQ(pacer.waitFor(1040000, 1045000), 35);
  // And what follows carries the overruns as before.
  EXPECT_EQ(pacer.waitFor(1045000 + 36500, 1045000 + 36500 + 5000), 34);
}

}  // namespace
}  // namespace cliptail
