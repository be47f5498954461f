#include "joined_sound.h"

#include <gtest/gtest.h>

namespace cliptail {
namespace {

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

}  // namespace
}  // namespace cliptail
