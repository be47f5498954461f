/*
 * Checks how input frames at given times, in milliseconds, are spread over an output of fixed
 * rate. Each input frame gets a count of output frames: 0 leaves it out, 1 stores it once and more
 * repeats it. The other tests cover the length worked out from a stated count and rate, and the
 * line printed for a held frame.
 */
#include "output_ticks.h"

#include <gtest/gtest.h>

namespace cliptail {
namespace {

// `count` frames `step` ms apart from `from`.
std::vector<double> evenTimes(int count, double step, double from = 0) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) times.push_back(from + i * step);
  return times;
}

TEST(OutputTicks, EachOutputFrameShowsTheFrameNearestItsTime) {
  // The third frame, at 66.67 ms, stays until 10066.67 ms: 10 s at 30 fps, hence its 300.
  std::vector<double> still = evenTimes(3, 1000.0 / 30);
  still.push_back(10066.67);
  still.push_back(10100);
  const struct Case {
    const char* what;
    std::vector<double> times;
    int32_t rate;
    std::vector<int64_t> ticks;
  } cases[] = {
      {"120 fps at 100: every sixth left out",
       evenTimes(12, 1000.0 / 120),
       100,
       {1, 1, 1, 0, 1, 1, 1, 1, 1, 0, 1, 1}},
      {"24 fps at 30: every fourth repeated", evenTimes(4, 1000.0 / 24), 30, {1, 2, 1, 1}},
      {"30 fps at 30: each once", evenTimes(5, 1000.0 / 30), 30, {1, 1, 1, 1, 1}},
      {"a still of 10 s", still, 30, {1, 1, 300, 1, 1}},
      {"a first frame after 0 counts from itself", {500, 540, 580}, 25, {1, 1, 1}},
      {"a time back comes a step after the frame before",
       {0, 40, 80, 20, 160},
       25,
       {1, 1, 1, 1, 1}},
      {"an unknown time, the same", {0, 40, -1, 120}, 25, {1, 1, 1, 1}},
      {"unknown times, each a frame", {-1, -1, -1}, 25, {1, 1, 1}},
      {"the first is shown whatever comes within half a frame", {0, 5, 10, 40}, 25, {1, 0, 0, 1}},
      {"a frame alone", {0}, 25, {1}},
      {"none", {}, 25, {}},
  };
  // At 24 fps into 30 the frames fall at 0, 1.25, 2.5 and 3.75 output frames, rounded to 0, 1, 3
  // and 4, so the second is held for two.
  for (const Case& c : cases) {
    EXPECT_EQ(outputTicksOf(c.times, c.rate), c.ticks) << c.what;
  }
}

// 96 frames at 24000/1001 last 4.004 s, which is 120.12 output frames, so 120. A count or rate of
// 0 gives 0.
TEST(OutputTicks, AnInputsLengthInOutputFramesComesFromItsStatedCountAndRate) {
  EXPECT_EQ(outputFramesOf(480, 120, 100), 400);
  EXPECT_EQ(outputFramesOf(96, 24000.0 / 1001, 30), 120);
  EXPECT_EQ(outputFramesOf(0, 30, 30), 0);
  EXPECT_EQ(outputFramesOf(100, 0, 30), 0);
}

TEST(OutputTicks, AHeldFrameIsSaidWithItsTime) {
  EXPECT_EQ(heldFrameLine(1, "screen.mp4", 9.9666),
            "Input 1 ('screen.mp4') holds a frame shown for 9.97 s, stored as one frame; "
            "--keep-speed keeps its time.\n");
}

}  // namespace
}  // namespace cliptail
