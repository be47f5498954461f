#include "headless_passes.h"

#include <gtest/gtest.h>

#include <csignal>
#include <numeric>

#include "clips.h"
#include "stop_signal.h"

namespace cliptail {
namespace {

using testing::frameNumber;
using testing::makeCountingClip;
using testing::readAllFrames;
using testing::TempDir;

// Two counting clips opened as a run would open them, stored into out.avi.
class StorePasses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeCountingClip(dir.path("a.avi"), {160, 48}, 25, 12));
    ASSERT_TRUE(makeCountingClip(dir.path("b.avi"), {80, 24}, 25, 7));
    ASSERT_TRUE(testing::openVideoInto(state, 1, dir.path("a.avi"), first1, &colours));
    ASSERT_TRUE(testing::openVideoInto(state, 2, dir.path("b.avi"), first2, &colours));
    plan.outputRate = 25;
    plan.outputSize = cv::Size(160, 48);
    state.writer = testing::startedOutput(out, 25, cv::Size(160, 48));
    ASSERT_TRUE(state.writer);
    inputs = runInputs(state, plan, colours, first1, first2, "a.avi", "b.avi");
  }
  void TearDown() override { clearStopRequest(); }

  // The numbers of the stored frames; those after the first `firstCount`, of the second
  // input, are read where it was centred and counted from 100.
  std::vector<int> stored(size_t firstCount) {
    EXPECT_TRUE(state.writer->finished());
    std::vector<int> numbers;
    for (const cv::Mat& frame : readAllFrames(out)) {
      numbers.push_back(numbers.size() < firstCount ? frameNumber(frame)
                                                    : 100 + frameNumber(frame({40, 12, 80, 24})));
    }
    return numbers;
  }
  int store() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int result = storePasses(state, plan, inputs, false, false);
    said = ::testing::internal::GetCapturedStderr();
    report = ::testing::internal::GetCapturedStdout();
    return result;
  }

  TempDir dir;
  std::string out = dir.path("out.avi");
  RunState state;
  RunPlan plan;
  Colours colours;
  Planes first1;
  Planes first2;
  std::vector<Input> inputs;
  std::string report;
  std::string said;  // on standard error
};

// Each pair is a first number and a count: {{0, 12}, {100, 7}} gives 0 to 11, then 100 to 106, 19
// numbers in all.
std::vector<int> numbers(std::initializer_list<std::pair<int, int>> runs) {
  std::vector<int> all;
  for (const auto& [from, count] : runs) {
    for (int i = 0; i < count; ++i) all.push_back(from + i);
  }
  return all;
}

TEST_F(StorePasses, StoresBothInputsWholeAndInOrder) {
  EXPECT_EQ(store(), 0);
  EXPECT_EQ(stored(12), numbers({{0, 12}, {100, 7}}));
  EXPECT_EQ(report,
            "Processing the 1st input stream ... \n"
            "Processing the 2nd input stream ... \n");
  // Said without a terminal too, and off the report.
  EXPECT_EQ(said, "Stored 19 frames in '" + out + "'.\n");
}

TEST_F(StorePasses, AStopSignalEndsTheRunWithAFinishedPrefix) {
  const std::vector<int> whole = numbers({{0, 12}, {100, 7}});
  struct Case {
    int input;
    int32_t frame;
    size_t mostStored;  // the frame being read when the stop came, and all before it
  } cases[] = {{1, 1, 2}, {1, 5, 6}, {1, 11, 12}, {2, 3, 16}};
  for (const Case& c : cases) {
    state.writer.reset();  // SetUp opens it again, and a file held open stays locked
    SetUp();
    Input& input = inputs[static_cast<size_t>(c.input - 1)];
    input.next = [&, read = input.next](int32_t i, Planes& frame, std::string& line,
                                        std::string& warning) {
      if (i == c.frame) requestStop(SIGINT);
      return read(i, frame, line, warning);
    };
    EXPECT_EQ(store(), 0);
    EXPECT_EQ(stopSignal(), SIGINT);
    clearStopRequest();
    const std::vector<int> kept = stored(12);
    EXPECT_GE(kept.size(), 1u);
    EXPECT_LE(kept.size(), c.mostStored) << "stop at input " << c.input << ", frame " << c.frame;
    EXPECT_EQ(kept, std::vector<int>(whole.begin(), whole.begin() + kept.size()));
    // What the file holds, frames that were not cut short.
    EXPECT_EQ(said, "Stored " + std::to_string(kept.size()) + " frame" +
                        (kept.size() == 1 ? "" : "s") + " in '" + out + "'.\n");
  }
}

TEST_F(StorePasses, AnnouncesEachInputAsItsFramesAreStored) {
  inputs[1].next = [](int32_t, Planes&, std::string&, std::string&) { return false; };
  EXPECT_EQ(store(), 0);
  EXPECT_EQ(stored(12), numbers({{0, 12}, {100, 1}}));
  EXPECT_EQ(report,
            "Processing the 1st input stream ... \n"
            "Processing the 2nd input stream ... \n");
}

TEST_F(StorePasses, AFailedReadEndsOnlyItsInput) {
  inputs[0].next = [read = inputs[0].next](int32_t i, Planes& frame, std::string& line,
                                           std::string& warning) {
    return i < 4 && read(i, frame, line, warning);
  };
  EXPECT_EQ(store(), 0);
  EXPECT_EQ(stored(4), numbers({{0, 4}, {100, 7}}));
}

}  // namespace
}  // namespace cliptail
