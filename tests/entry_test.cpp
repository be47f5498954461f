#include "entry.h"

#include <gtest/gtest.h>

#include <csignal>

#include "clips.h"
#include "fake_display.h"

namespace cliptail {
namespace {

using testing::FakeDisplay;
using testing::kRed;
using testing::makeClip;
using testing::readAllFrames;
using testing::TempDir;

TEST(CleanUp, ReleasesCapturesThenWindowThenWriter) {
  TempDir dir;
  const std::string clip = dir.path("clip.avi");
  const std::string out = dir.path("out.avi");
  ASSERT_TRUE(makeClip(clip, {32, 32}, 25, 2, kRed));
  RunState state;
  state.capture1 = std::make_unique<cv::VideoCapture>(clip, cv::CAP_FFMPEG);
  state.capture2 = std::make_unique<cv::VideoCapture>(clip, cv::CAP_FFMPEG);
  state.writer = std::make_unique<cv::VideoWriter>(
      out, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('D', 'I', 'V', '3'), 25, cv::Size(32, 32));
  ASSERT_TRUE(state.writer->isOpened());
  state.writer->write(cv::Mat(32, 32, CV_8UC3, kRed));

  FakeDisplay display;
  bool capturesGoneFirst = false;
  bool writerStillOpen = false;
  display.onDestroy = [&] {
    capturesGoneFirst = !state.capture1 && !state.capture2;
    writerStillOpen = state.writer && state.writer->isOpened();
  };
  cleanUp(state, display);
  EXPECT_EQ(display.destroyCalls, 1);
  EXPECT_TRUE(capturesGoneFirst);
  EXPECT_TRUE(writerStillOpen);
  EXPECT_FALSE(state.writer);
  // Releasing the writer finished the file.
  EXPECT_EQ(readAllFrames(out).size(), 1u);
}

TEST(CleanUp, CopesWithNothingOpen) {
  RunState state;
  FakeDisplay display;
  cleanUp(state, display);
  EXPECT_EQ(display.destroyCalls, 1);
}

TEST(ExitStatus, FailsWhenTheRunFailedOrTheOutputWasLost) {
  struct Case {
    int result;
    bool outputLost;
    int signal;
    int status;
  } cases[] =
      {
          {0, false, 0, 0},        {-1, false, 0, 1},       {0, true, 0, 1},
          {-1, true, 0, 1},        {0, false, SIGINT, 130}, {0, false, SIGTERM, 143},
          {-1, true, SIGINT, 130},  // the user's interrupt is what ended the run
      };
  for (const Case& c : cases) {
    RunState state;
    state.outputLost = c.outputLost;
    EXPECT_EQ(exitStatus(c.result, state, c.signal), c.status)
        << c.result << " " << c.outputLost << " " << c.signal;
  }
}

}  // namespace
}  // namespace cliptail
