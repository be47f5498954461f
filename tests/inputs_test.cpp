#include "inputs.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>

#include "clips.h"

namespace cliptail {
namespace {

using testing::frameNumber;
using testing::makeCountingClip;
using testing::TempDir;

TEST(LocalPath, IsTheFileThatTheReaderOpensForAFileSpelling) {
  struct Case {
    const char* name;
    const char* path;
  } cases[] = {
      {"x.avi", "x.avi"},
      {"file:x.avi", "x.avi"},
      {"file:///home/u/x.avi", "///home/u/x.avi"},
      {"file://x.avi", "//x.avi"},
      {"file:file:x.avi", "file:x.avi"},  // the reader strips one prefix only
      {"FILE:x.avi", "FILE:x.avi"},       // no protocol of FFmpeg's
      {"pipe:1.avi", "pipe:1.avi"},
      {"http://host/x.avi", "http://host/x.avi"},
      {"file:", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(localPath(c.name), c.path) << c.name;
}

TEST(GuardedRead, TellsAFrameFromNoneAndFromMemoryRunningOut) {
  struct Case {
    std::function<bool()> read;
    ReadResult result;
    const char* what;
  } cases[] = {
      {[] { return true; }, ReadResult::kFrame, "a frame"},
      {[] { return false; }, ReadResult::kNone, "the end"},
      {[]() -> bool { throw std::bad_alloc(); }, ReadResult::kOutOfMemory, "bad_alloc"},
      {[]() -> bool { throw cv::Exception(cv::Error::StsNoMem, "", "", "", 0); },
       ReadResult::kOutOfMemory, "the library out of memory"},
      {[]() -> bool { throw cv::Exception(cv::Error::StsOutOfRange, "", "", "", 0); },
       ReadResult::kNone, "an image too large to read"},
      {[]() -> bool { throw std::runtime_error("x"); }, ReadResult::kNone, "anything else"},
  };
  for (const Case& c : cases) EXPECT_EQ(guardedRead(c.read), c.result) << c.what;
}

// Two real clips read by the reader thread through a small ring, taken in playing order.
TEST(ReadInputs, CarriesEveryFrameAndItsLinesInPlayingOrderThroughASmallRing) {
  TempDir dir;
  ASSERT_TRUE(makeCountingClip(dir.path("a.avi"), {64, 16}, 25, 9));
  ASSERT_TRUE(makeCountingClip(dir.path("b.avi"), {64, 16}, 25, 5));
  RunState state;
  state.capture1 = std::make_unique<cv::VideoCapture>(dir.path("a.avi"), cv::CAP_FFMPEG);
  state.capture2 = std::make_unique<cv::VideoCapture>(dir.path("b.avi"), cv::CAP_FFMPEG);
  cv::Mat first1;
  cv::Mat first2;
  ASSERT_TRUE(state.capture1->read(first1));
  ASSERT_TRUE(state.capture2->read(first2));
  state.outputWidth = 64;
  state.outputHeight = 16;
  std::vector<Input> inputs = runInputs(state, first1, first2, "a.avi", "b.avi", false);
  ASSERT_EQ(inputs.size(), 2u);
  // A line that the reader leaves with frame 4 of the first input must come out with it.
  inputs[0].next = [read = inputs[0].next](int32_t i, cv::Mat& frame, std::string& line,
                                           std::string& warning) {
    if (i == 3) line = "with frame 4\n";
    return read(i, frame, line, warning);
  };

  FrameQueue queue(3, 2);
  std::thread reader(readInputs, std::cref(inputs), std::ref(state), std::ref(queue), 1, cv::Size(),
                     std::function<void(int)>());
  int cleared = 0;
  PlayingOrder order([&cleared] { ++cleared; });
  std::vector<std::pair<int, int>> played;  // input, number shown
  std::string report;
  ::testing::internal::CaptureStdout();
  while (FrameSlot* slot = order.next(queue, 1)) {
    report += ::testing::internal::GetCapturedStdout();
    played.emplace_back(slot->input, frameNumber(*slot->fitted));
    report += "[" + std::to_string(slot->input) + ":" + std::to_string(slot->frame) + "]";
    queue.put(slot, FrameQueue::kFree);
    ::testing::internal::CaptureStdout();
  }
  report += ::testing::internal::GetCapturedStdout();
  reader.join();

  std::vector<std::pair<int, int>> expected;
  for (int i = 0; i < 9; ++i) expected.emplace_back(1, i);
  for (int i = 0; i < 5; ++i) expected.emplace_back(2, i);
  EXPECT_EQ(played, expected);
  EXPECT_EQ(report,
            "Processing the 1st input stream ... \n[1:1][1:2][1:3]with frame 4\n[1:4][1:5][1:6]"
            "[1:7][1:8][1:9]Processing the 2nd input stream ... \n[2:1][2:2][2:3][2:4][2:5]");
  EXPECT_EQ(cleared, 2);  // once before each announcement
  EXPECT_FALSE(state.failed);
}

}  // namespace
}  // namespace cliptail
