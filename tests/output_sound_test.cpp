#include "output_sound.h"

#include <gtest/gtest.h>

#include <cstring>

namespace cliptail {
namespace {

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

TEST(SoundBitRate, IsAbout160KbitPerStereoStream) {
  EXPECT_EQ(soundBitRate(2), 160000);
  EXPECT_EQ(soundBitRate(1), 80000);
}

}  // namespace
}  // namespace cliptail
