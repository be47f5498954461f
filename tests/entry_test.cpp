#include "entry.h"

#include <gtest/gtest.h>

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
  RunState state;
  EXPECT_EQ(exitStatus(0, state), 0);
  EXPECT_EQ(exitStatus(-1, state), 1);
  state.outputLost = true;
  EXPECT_EQ(exitStatus(0, state), 1);
  EXPECT_EQ(exitStatus(-1, state), 1);
}

}  // namespace
}  // namespace cliptail
