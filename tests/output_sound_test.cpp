/*
 * Checks the decisions made about an output's sound without writing a file. Each test runs over
 * plain values: a file name leads to a codec and its handling of priming, and the inputs' channels
 * to the output's channels and bit rate. soundFormatFor's answer is what leadSamples works from,
 * so an error in the first test's table can show up in the second as well.
 */
#include "output_sound.h"

#include <gtest/gtest.h>

#include <cstring>

namespace cliptail {
namespace {

// The extension alone decides, in either case: dir.avi/out.wmv is a .wmv, and "avi" without a dot
// has none.
TEST(SoundFormatFor, IsTheCodecEachContainerTakesAndWhereItsPrimingGoes) {
  struct Case {
    const char* name;
    const char* encoder;  // null: none
    bool recordsPriming;
    int primingShift;
    // Has a default so that the rows can leave it out; only .webm sets it.
    bool primingTimed = false;
  } cases[] = {
      {"out.avi", "libmp3lame", false, 1},
      {"OUT.AVI", "libmp3lame", false, 1},
      {"out.mkv", "libmp3lame", false, 1},
      {"out.mov", "aac", true, 0},
      {"out.asf", "wmav2", false, -1},
      {"dir.avi/out.wmv", "wmav2", false, -1},
      {"out.mp4", "aac", true, 0},
      {"out.M4V", "aac", true, 0},
      {"out.webm", "libopus", true, 0, true},
      {"out.mpg", nullptr, false, 0},
      {"avi", nullptr, false, 0},
  };
  for (const Case& c : cases) {
    const SoundFormat format = soundFormatFor(c.name);
    if (c.encoder == nullptr) {
      EXPECT_EQ(format.encoder, nullptr) << c.name;
    } else {
      ASSERT_NE(format.encoder, nullptr) << c.name;
      EXPECT_STREQ(format.encoder, c.encoder) << c.name;
    }
    EXPECT_EQ(format.recordsPriming, c.recordsPriming) << c.name;
    EXPECT_EQ(format.primingShift, c.primingShift) << c.name;
    EXPECT_EQ(format.primingTimed, c.primingTimed) << c.name;
  }
}

TEST(LeadSamples, LeavesOutThePrimingThatIsPlayedAndPrecedesTheFrameThatIsNot) {
  struct Case {
    const char* name;
    int priming;
    int64_t lead;
  } cases[] = {
      {"out.avi", 1105, 1105},  // MP3's priming is played: the sound starts that far in
      {"out.mkv", 1105, 1105},  {"out.mov", 1024, 0},  // the edit list has the player skip it
      {"out.wmv", 2048, -2048},  // the decoder leaves a frame out: silence goes first
      {"out.webm", 312, 0},      // the codec delay has the player skip it
      {"out.avi", 0, 0},
  };
  // Each lead equals the priming times the format's primingShift: 1105 * 1, 1024 * 0 and 2048 *
  // -1.
  for (const Case& c : cases) {
    EXPECT_EQ(leadSamples(soundFormatFor(c.name), c.priming), c.lead) << c.name;
  }
}

// 0 stands for an input without sound and has no say, so {1, 0} is mono. More than two channels
// still give stereo, as {6, 1} shows.
TEST(SoundChannels, AreMonoOnlyWhenEveryInputWithSoundIsMono) {
  struct Case {
    std::vector<int> inputs;
    int channels;
  } cases[] = {
      {{}, 0},     {{0}, 0},    {{0, 0}, 0}, {{1}, 1},    {{1, 0}, 1},
      {{0, 1}, 1}, {{1, 1}, 1}, {{1, 2}, 2}, {{6, 1}, 2}, {{0, 6}, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(soundChannels(c.inputs), c.channels) << ::testing::PrintToString(c.inputs);
  }
}

TEST(SoundBitRate, IsAbout160KbitPerStereoStream) {
  EXPECT_EQ(soundBitRate(2), 160000);
  EXPECT_EQ(soundBitRate(1), 80000);
}

}  // namespace
}  // namespace cliptail
