/*
 * Checks how a run ends: the order in which cleanUp lets go of things, and the status the process
 * exits with. The first test fills a RunState with two open inputs and a started writer, then
 * looks at that state from inside the window's destruction, halfway through cleanUp.
 */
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

// The demuxers stay for the writer's sound, which is read from them as it finishes.
TEST(CleanUp, ReleasesDecodersThenWindowThenFinishesTheWriterBeforeTheDemuxers) {
  TempDir dir;
  const std::string clip = dir.path("clip.avi");
  const std::string out = dir.path("out.avi");
  ASSERT_TRUE(makeClip(clip, {32, 32}, 25, 2, kRed));
  RunState state;
  Planes first;
  ASSERT_TRUE(testing::openVideoInto(state, 1, clip, first));
  ASSERT_TRUE(testing::openVideoInto(state, 2, clip, first));
  state.writer = testing::startedOutput(out, 25, cv::Size(32, 32));
  ASSERT_TRUE(state.writer);
  // One frame is written so that the file read back at the end has a known length.
  ASSERT_TRUE(state.writer->write(testing::planesOf(cv::Mat(32, 32, CV_8UC3, kRed))));

  FakeDisplay display;
  // Both start false, so the test also fails if the callback below never runs.
  bool capturesGoneFirst = false;
  bool writerStillOpen = false;
  display.onDestroy = [&] {
    capturesGoneFirst = !state.decoder1 && !state.decoder2;
    writerStillOpen = state.writer && !state.writer->finished();
  };
  cleanUp(state, display);
  EXPECT_EQ(display.destroyCalls, 1);
  EXPECT_TRUE(capturesGoneFirst);
  EXPECT_TRUE(writerStillOpen);
  EXPECT_TRUE(state.writer->finished());
  EXPECT_TRUE(state.demuxer1 && state.demuxer2);
  EXPECT_FALSE(state.outputLost);
  // Releasing the writer finished the file.
  EXPECT_EQ(readAllFrames(out).size(), 1u);
}

TEST(CleanUp, CopesWithNothingOpen) {
  RunState state;
  FakeDisplay display;
  cleanUp(state, display);
  // The window is destroyed even when none was opened, so a display has to bear that call.
  EXPECT_EQ(display.destroyCalls, 1);
}

TEST(ExitStatus, FailsWhenTheRunFailedOrTheOutputWasLost) {
  struct Case {
    int result;
    bool outputLost;
    bool failed;
    // 0 when no signal came. Otherwise the status is 128 plus the signal's number, as shells
    // report it: SIGINT is 2 and gives 130, SIGTERM is 15 and gives 143.
    int signal;
    int status;
  } cases[] = {
      {0, false, false, 0, 0},
      {-1, false, false, 0, 1},
      {0, true, false, 0, 1},
      {0, false, true, 0, 1},  // a second input that did not open, memory that ran out
      {-1, true, false, 0, 1},
      {0, false, false, SIGINT, 130},
      {0, false, false, SIGTERM, 143},
      {0, false, false, SIGHUP, 129},
      {-1, true, true, SIGINT, 130},  // the user's interrupt is what ended the run
  };
  for (const Case& c : cases) {
    RunState state;
    state.outputLost = c.outputLost;
    state.failed = c.failed;
    EXPECT_EQ(exitStatus(c.result, state, c.signal), c.status)
        << c.result << " " << c.outputLost << " " << c.failed << " " << c.signal;
  }
}

}  // namespace
}  // namespace cliptail
