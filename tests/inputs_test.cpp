/*
 * Checks how inputs are read and passed on: the path behind a file: name, the result of a read
 * that throws, the lines about lost frames, and the reader thread as a whole. In the last,
 * readInputs() fills a FrameQueue on its own thread while the test takes the slots through
 * PlayingOrder and hands each one back. What is printed is recorded between the frames, so that
 * its place among them is checked as well.
 */
#include "inputs.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>

#include "clips.h"
#include "sounds.h"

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
    // The cases that only throw spell out their bool result, as a lambda without a return would
    // otherwise give void and not fit this type.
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
  // Running out of memory, whether told by the standard library or by OpenCV, must stay apart from
  // the other exceptions, which count as no frame.
  for (const Case& c : cases) EXPECT_EQ(guardedRead(c.read), c.result) << c.what;
}

TEST(LossLines, SayWhatWasLeftOutAndWhereTheReaderStopped) {
  struct Case {
    VideoReads reads;
    const char* lines;
  } cases[] = {
      {{0, true, false}, ""},
      {{1, true, false}, "1 frame of input 2 ('a.mp4') did not decode and was left out.\n"},
      {{3, true, false}, "3 frames of input 2 ('a.mp4') did not decode and were left out.\n"},
      {{0, false, true},
       "The video reader could not read on after frame 40 of input 2 ('a.mp4'), before the end "
       "of the file; its part ends there.\n"},
      {{2, false, true},
       "2 frames of input 2 ('a.mp4') did not decode and were left out.\n"
       "The video reader could not read on after frame 40 of input 2 ('a.mp4'), before the end "
       "of the file; its part ends there.\n"},
  };
  // The 40 is the last frame that was read, and it appears only in the line about the reader
  // stopping. When both things happened, the line about the frames left out comes first.
  for (const Case& c : cases) EXPECT_EQ(lossLines(2, "a.mp4", 40, c.reads), c.lines);
}

// Two real clips read by the reader thread through a small ring, taken in playing order.
TEST(ReadInputs, CarriesEveryFrameAndItsLinesInPlayingOrderThroughASmallRing) {
  TempDir dir;
  ASSERT_TRUE(makeCountingClip(dir.path("a.avi"), {64, 16}, 25, 9));
  ASSERT_TRUE(makeCountingClip(dir.path("b.avi"), {64, 16}, 25, 5));
  RunState state;
  RunPlan plan;
  Colours colours;
  Planes first1;
  Planes first2;
  // Opening already takes the first frame of the clip into first1, and runInputs() is given it, so
  // frame 0 must be neither lost nor played twice.
  ASSERT_TRUE(testing::openVideoInto(state, 1, dir.path("a.avi"), first1, &colours));
  ASSERT_TRUE(testing::openVideoInto(state, 2, dir.path("b.avi"), first2, &colours));
  plan.outputSize = cv::Size(64, 16);
  std::vector<Input> inputs = runInputs(state, plan, colours, first1, first2, "a.avi", "b.avi");
  ASSERT_EQ(inputs.size(), 2u);
  // A line that the reader leaves with frame 4 of the first input must come out with it.
  inputs[0].next = [read = inputs[0].next](int32_t i, Planes& frame, std::string& line,
                                           std::string& warning) {
    if (i == 3) line = "with frame 4\n";
    return read(i, frame, line, warning);
  };

  // The ring is smaller than the 14 frames to come, so the reader gets to the end only if slots
  // are handed back and used again.
  FrameQueue queue(3, 2);
  // std::thread copies its arguments unless they are wrapped, so the inputs, the plan and the
  // queue are passed by reference and must live until the join.
  std::thread reader(readInputs, std::cref(inputs), std::cref(plan), std::ref(queue), 1, cv::Size(),
                     std::function<void(const FrameSlot&)>());
  int cleared = 0;
  PlayingOrder order([&cleared] { ++cleared; });
  std::vector<std::pair<int, int>> played;  // input, number shown
  std::vector<double> times;                // and its own time, in ms
  std::string report;
  ::testing::internal::CaptureStdout();
  // next() prints what belongs before the frame it returns. The capture is open only around this
  // call, so the report holds each text just ahead of the mark of its frame.
  while (FrameSlot* slot = order.next(queue, 1)) {
    report += ::testing::internal::GetCapturedStdout();
    played.emplace_back(slot->input, frameNumber(testing::bgrOf(*slot->fitted)));
    // Without a window, no BGR is made.
    EXPECT_EQ(slot->shown, nullptr);
    times.push_back(slot->time);
    report += "[" + std::to_string(slot->input) + ":" + std::to_string(slot->frame) + "]";
    // Must be the last use of the slot, as the reader may fill it again from here on.
    queue.put(slot, FrameQueue::kFree);
    ::testing::internal::CaptureStdout();
  }
  // The call that returned null ended the loop with the capture still open; this closes it and
  // keeps anything printed at the end.
  report += ::testing::internal::GetCapturedStdout();
  // The reader has to be done before its state is looked at and before the locals it refers to go
  // away.
  reader.join();

  std::vector<std::pair<int, int>> expected;
  for (int i = 0; i < 9; ++i) expected.emplace_back(1, i);
  for (int i = 0; i < 5; ++i) expected.emplace_back(2, i);
  EXPECT_EQ(played, expected);
  // Each frame with its own time, which its sound follows: the first of each too, read before.
  std::vector<double> expectedTimes;
  // At 25 fps a frame lasts 40 ms, so the ninth is at 320 ms; the second input starts again at 0
  // instead of going on from there.
  for (int i = 0; i < 9; ++i) expectedTimes.push_back(i * 40.0);
  for (int i = 0; i < 5; ++i) expectedTimes.push_back(i * 40.0);
  EXPECT_EQ(times, expectedTimes);
  // The index passed to next counts from 0 and the slot's frame from 1, so the line left at index
  // 3 stands before [1:4].
  EXPECT_EQ(report,
            "Processing the 1st input stream ... \n[1:1][1:2][1:3]with frame 4\n[1:4][1:5][1:6]"
            "[1:7][1:8][1:9]Processing the 2nd input stream ... \n[2:1][2:2][2:3][2:4][2:5]");
  EXPECT_EQ(cleared, 2);  // once before each announcement
  EXPECT_FALSE(state.failed);
}

}  // namespace
}  // namespace cliptail
