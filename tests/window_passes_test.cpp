#include "window_passes.h"

#include <gtest/gtest.h>

#include <csignal>
#include <opencv2/videoio.hpp>

#include "clips.h"
#include "entry.h"
#include "fake_display.h"
#include "harness.h"
#include "startup.h"
#include "stop_signal.h"

namespace cliptail {
namespace {

using testing::Harness;
using testing::kBlue;
using testing::kGreen;
using testing::kRed;
using testing::looksLike;
using testing::makeClip;
using testing::readAllFrames;
using testing::TempDir;

// Two solid clips of different size and rate: 6 red frames, then 4 green ones. In a full run of
// both, indices 0 to 5 are therefore red and 6 to 9 green, which is where the frame numbers in
// these tests come from.
class Passes : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT here makes gtest skip the test body, so no test runs on missing clips.
    ASSERT_TRUE(makeClip(red, {64, 48}, 25, 6, kRed));
    ASSERT_TRUE(makeClip(green, {32, 24}, 30, 4, kGreen));
  }
  // Must stay declared before the paths: members are initialised in order of declaration, and each
  // path is built from dir.
  TempDir dir;
  std::string red = dir.path("red.avi");
  std::string green = dir.path("green.avi");
  std::string out = dir.path("out.avi");
};

TEST_F(Passes, WritesTheFirstInputThenTheSecondAtTheOutputSize) {
  Harness r;
  r.go({red, green, out});
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.display.openFlags, 1);
  const auto frames = readAllFrames(out);
  ASSERT_EQ(frames.size(), 10u);
  ASSERT_EQ(r.display.shown.size(), 10u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].size(), cv::Size(64, 48));
    EXPECT_EQ(r.display.shown[i].size(), cv::Size(64, 48));
    if (i < 6) {
      EXPECT_TRUE(looksLike(frames[i], {0, 0, 64, 48}, kRed)) << "frame " << i;
    } else {
      // Centred at its own size, on black.
      EXPECT_TRUE(looksLike(frames[i], {20, 16, 24, 16}, kGreen)) << "frame " << i;
      EXPECT_TRUE(looksLike(frames[i], {0, 0, 64, 10}, cv::Scalar::all(0), 12)) << i;
      EXPECT_TRUE(looksLike(frames[i], {0, 40, 64, 8}, cv::Scalar::all(0), 12)) << i;
      EXPECT_TRUE(looksLike(frames[i], {0, 0, 12, 48}, cv::Scalar::all(0), 12)) << i;
      EXPECT_TRUE(looksLike(frames[i], {52, 0, 12, 48}, cv::Scalar::all(0), 12)) << i;
      EXPECT_TRUE(looksLike(r.display.shown[i], {16, 12, 32, 24}, kGreen, 2)) << i;
    }
  }
  cv::VideoCapture stored(out, cv::CAP_FFMPEG);
  EXPECT_EQ(stored.get(cv::CAP_PROP_FPS), 30);
  EXPECT_EQ(stored.get(cv::CAP_PROP_FOURCC), cv::VideoWriter::fourcc('D', 'I', 'V', '3'));
  EXPECT_EQ(r.out.substr(r.out.find("Combining")),
            "Combining the videos into a resolution of 64x48 at 30 fps.\n"
            "Storing the video into '" +
                out +
                "'\n"
                "Hot keys: \n\t ESC - quit the program\n"
                "Processing the 1st input stream ... \n"
                "Processing the 2nd input stream ... \n");
  EXPECT_EQ(
      r.err,
      "Input 1 ('" + red +
          "', 25 fps) plays 1.2 times faster at 30 fps; --FPS 25 or --keep-speed keeps its speed.\n"
          "Stored 10 frames in '" +
          out + "'.\n");
}

// At their own speed the 25 fps input's third frame takes two frames of the 30 fps output:
// shown once, it stays for both waits, is counted in the title for both, and is stored twice.
TEST_F(Passes, AtTheirOwnSpeedEachFrameIsShownAndStoredForItsTime) {
  Harness r;
  r.go({red, green, out, "--keep-speed"});
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(readAllFrames(out).size(), 11u);
  EXPECT_EQ(r.display.shown.size(), 10u);
  EXPECT_EQ(r.display.waits, std::vector<int>(11, 33));
  ASSERT_EQ(r.display.titles.size(), 11u);
  for (int frame = 1; frame <= 7; ++frame) {
    EXPECT_EQ(r.display.titles[static_cast<size_t>(frame - 1)],
              "Cliptail - input 1, frame " + std::to_string(frame) + " of 7 - " + red);
  }
  EXPECT_EQ(r.display.titles[7], "Cliptail - input 2, frame 1 of 4 - " + green);
  // No input plays at another speed than its own.
  EXPECT_EQ(r.err, "Stored 11 frames in '" + out + "'.\n");

  // Escape while the repeated frame is shown stores it as often as it was shown.
  r = Harness();
  r.display.keys[2] = 27;
  r.go({red, green, out, "--keep-speed"});
  EXPECT_EQ(readAllFrames(out).size(), 3u);
  EXPECT_EQ(r.display.titles.size(), 3u);
}

TEST_F(Passes, PacesEveryFrameToTheOutputRate) {
  Harness r;
  r.display.showMs = 3;
  r.go({red, green, "--FPS", "20"});
  EXPECT_EQ(r.display.waits, std::vector<int>(10, 47));
  r = Harness();
  r.display.showMs = 3;
  r.display.waitOverrunMs = 1.5;
  r.go({red, green, "--FPS", "20"});
  // The first wait has no overrun to carry; every later one gives back 1.5 ms and what the
  // rounding of the one before added: 45.5 to 46, then 45, and so on, 50 ms a frame.
  const std::vector<int> expected = {47, 46, 45, 46, 45, 46, 45, 46, 45, 46};
  EXPECT_EQ(r.display.waits, expected);
}

// Escape is noticed in the wait after a frame is shown, so that frame still counts: Escape at
// index 3 stores 4 frames. Index 5 is the last red frame, and the second pass must not even be
// announced; index 6 is the first green one.
TEST_F(Passes, EscapeStoresExactlyTheFramesShown) {
  struct Case {
    int escapeAt;
    size_t stored;
    bool secondPass;
  } cases[] = {{0, 1, false}, {3, 4, false}, {5, 6, false}, {6, 7, true}, {9, 10, true}};
  for (const Case& c : cases) {
    Harness r;
    // The key code carries a bit above the low byte and must still be taken for Escape.
    r.display.keys[c.escapeAt] = 27 | 0x100000;
    r.go({red, green, out});
    EXPECT_EQ(r.result, 0);
    const auto frames = readAllFrames(out);
    EXPECT_EQ(frames.size(), c.stored) << "Escape at " << c.escapeAt;
    EXPECT_EQ(r.display.shown.size(), c.stored) << "Escape at " << c.escapeAt;
    for (size_t i = 0; i < frames.size() && i < 6; ++i) {
      EXPECT_TRUE(looksLike(frames[i], {0, 0, 64, 48}, kRed));
    }
    EXPECT_EQ(r.out.find("2nd") != std::string::npos, c.secondPass) << "Escape at " << c.escapeAt;
  }
}

// The second input's first frame is also its last; it must be neither lost nor played twice,
// giving 6 + 1 = 7 frames.
TEST_F(Passes, OneFrameSecondInput) {
  const std::string blue = dir.path("blue.avi");
  ASSERT_TRUE(makeClip(blue, {64, 48}, 25, 1, kBlue));
  Harness r;
  r.go({red, blue, out});
  const auto frames = readAllFrames(out);
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_TRUE(looksLike(frames[6], {0, 0, 64, 48}, kBlue));
  EXPECT_EQ(r.display.waits.size(), 7u);
}

TEST_F(Passes, SingleInputPlaysOnePass) {
  Harness r;
  r.go({green});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.display.shown.size(), 4u);
  EXPECT_EQ(r.out.find("2nd"), std::string::npos);
  // The missing second input is reported, yet the run still succeeds with result 0.
  EXPECT_EQ(r.err, "Could not open video file 2.\n");
  // A single input is shown at its own size, paced at 30 fps (its 30 beats the missing 25).
  EXPECT_EQ(r.display.shown[0].size(), cv::Size(32, 24));
  // 1000 / 30 is 33.3 ms, waited as 33.
  EXPECT_EQ(r.display.waits[0], 33);
}

TEST_F(Passes, UsesOneWindowByOneName) {
  Harness r;
  r.go({red, green});
  // OpenCV finds windows by name, so a changing name would address another window; the changing
  // text belongs in the title.
  for (const std::string& name : r.display.windowNames) EXPECT_EQ(name, "Cliptail");
  // Open, then a frame and a title ten times, then close.
  EXPECT_EQ(r.display.windowNames.size(), 1u + 2 * 10u + 1u);
}

// The output is 64x48: red at that size, then green centred on black.
TEST_F(Passes, AFrameLargerThanTheScreenIsShownScaledToFitAndStoredWhole) {
  struct Case {
    // The part of the screen a window may use, with its corner; empty when unknown.
    cv::Rect room;
    // Frames are only ever scaled down, by the tighter side: a room of 640x24 allows 24 / 48 =
    // 0.5, hence 32x24. For 63x48 the factor is 63 / 64, and 48 * 63 / 64 = 47.25 becomes 47.
    cv::Size shown;
    // Only a scaled frame moves the window, once per run, to the corner of the room.
    std::vector<cv::Point> moves;
  } cases[] = {
      {{}, {64, 48}, {}},  // the screen could not be asked: as it always was
      {{0, 0, 64, 48}, {64, 48}, {}},
      {{5, 7, 1000, 1000}, {64, 48}, {}},
      {{5, 7, 32, 32}, {32, 24}, {{5, 7}}},
      {{0, 30, 640, 24}, {32, 24}, {{0, 30}}},
      {{0, 0, 63, 48}, {63, 47}, {{0, 0}}},
  };
  for (const Case& c : cases) {
    Harness r;
    r.display.room = c.room;
    r.display.showMs = 3;
    r.go({red, green, out, "--FPS", "20"});
    EXPECT_EQ(r.status, 0) << c.room;
    EXPECT_EQ(r.display.moves, c.moves) << c.room;
    ASSERT_EQ(r.display.shown.size(), 10u) << c.room;
    for (const cv::Mat& shown : r.display.shown) ASSERT_EQ(shown.size(), c.shown) << c.room;
    // Within the green quarter, clear of the edges that scaling blends with black.
    const cv::Rect greenShown(c.shown.width / 4 + 2, c.shown.height / 4 + 2, c.shown.width / 2 - 4,
                              c.shown.height / 2 - 4);
    EXPECT_TRUE(looksLike(r.display.shown[0], {{}, c.shown}, kRed, 2)) << c.room;
    EXPECT_TRUE(looksLike(r.display.shown[9], greenShown, kGreen, 8)) << c.room;
    // Green starts a quarter of the way down, so the top fifth is black even after scaling: 9 rows
    // of 48 against 12.
    EXPECT_TRUE(looksLike(r.display.shown[9], {0, 0, c.shown.width, c.shown.height / 5},
                          cv::Scalar::all(0), 8))
        << c.room;
    // Stored, paced and titled as ever.
    const auto frames = readAllFrames(out);
    ASSERT_EQ(frames.size(), 10u);
    EXPECT_EQ(frames[0].size(), cv::Size(64, 48));
    EXPECT_TRUE(looksLike(frames[9], {20, 16, 24, 16}, kGreen));
    EXPECT_EQ(r.display.waits, std::vector<int>(10, 47)) << c.room;
    EXPECT_EQ(r.display.titles[9], "Cliptail - input 2, frame 4 of 4 - " + green);
    EXPECT_EQ(r.display.openFlags, 1);
  }
}

TEST_F(Passes, TitleTellsTheInputAndTheFrame) {
  Harness r;
  r.go({red, green});
  ASSERT_EQ(r.display.titles.size(), 10u);
  EXPECT_EQ(r.display.titles[0], "Cliptail - input 1, frame 1 of 6 - " + red);
  EXPECT_EQ(r.display.titles[5], "Cliptail - input 1, frame 6 of 6 - " + red);
  EXPECT_EQ(r.display.titles[6], "Cliptail - input 2, frame 1 of 4 - " + green);
  EXPECT_EQ(r.display.titles[9], "Cliptail - input 2, frame 4 of 4 - " + green);
}

TEST_F(Passes, OtherKeysDoNotCutAFrameShort) {
  Harness r;
  // One key is handed out per wait, not per frame. Three keys at frame 2 give the four waits 40,
  // 38, 36 and 34, and Escape as the second key at frame 4 ends the run after 40 and 38.
  r.display.keyPresses[2] = {'a', 0xffe1, 'a'};  // a key held down repeats
  r.display.keyPresses[4] = {'q', 27};
  r.go({red, green, out, "--FPS", "25"});
  // Each key came 2 ms into what was left of the wait; the rest was still waited out.
  const std::vector<int> expected = {40, 40, 40, 38, 36, 34, 40, 40, 38};
  EXPECT_EQ(r.display.waits, expected);
  EXPECT_EQ(r.display.shown.size(), 5u) << "Escape after another key still ends the run";
  EXPECT_EQ(readAllFrames(out).size(), 5u);
}

TEST_F(Passes, ClosingTheWindowEndsTheRunLikeEscape) {
  Harness r;
  // Counted from 0 like the key indices, so 8 frames have been shown when the window is gone.
  r.display.closedAfter = 7;
  r.go({red, green, out});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.display.shown.size(), 8u);
  EXPECT_EQ(readAllFrames(out).size(), 8u);
}

TEST_F(Passes, StopSignalEndsTheRunAfterTheFrameInHand) {
  for (int stopAt : {0, 4, 7}) {
    Harness r;
    r.display.afterWait = [stopAt](int frame) {
      // Called directly, so no real signal has to be sent to the test process.
      if (frame == stopAt) requestStop(SIGTERM);
    };
    r.go({red, green, out});
    EXPECT_EQ(r.result, 0);
    // The result stays 0; only the exit status tells of the signal, by the shell's convention of
    // 128 plus its number.
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.display.shown.size(), static_cast<size_t>(stopAt + 1));
    EXPECT_EQ(readAllFrames(out).size(), static_cast<size_t>(stopAt + 1)) << "stop at " << stopAt;
  }
}

}  // namespace
}  // namespace cliptail

namespace cliptail {
namespace {

using testing::frameNumber;
using testing::makeCountingClip;

// Large frames take the writer longer than the fake display takes to show them, so it falls
// behind and the display waits for free slots.
class SlowWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeCountingClip(first, {1280, 720}, 25, 30));
    ASSERT_TRUE(makeCountingClip(second, {1280, 720}, 25, 20));
  }
  // The numbers of the stored frames, those of the second input counted from 100.
  std::vector<int> stored() const {
    std::vector<int> numbers;
    for (const cv::Mat& frame : readAllFrames(out)) {
      const int n = frameNumber(frame);
      // The second clip's numbers start at 0 again, so the place in the list decides which input a
      // frame belongs to. If a frame of the first input were lost, the second input's 0 would land
      // at index 29, where 29 is expected, and the comparison would fail.
      numbers.push_back(numbers.size() < 30 ? n : 100 + n);
    }
    return numbers;
  }
  // The first count numbers of a full run, at most 50: 0 to 29, then 100 (70 + 30) to 119 (70 +
  // 49).
  static std::vector<int> expected(size_t count) {
    std::vector<int> numbers;
    for (int i = 0; i < 50 && numbers.size() < count; ++i) numbers.push_back(i < 30 ? i : 70 + i);
    return numbers;
  }
  TempDir dir;
  std::string first = dir.path("first.avi");
  std::string second = dir.path("second.avi");
  std::string out = dir.path("out.avi");
};

TEST_F(SlowWriter, StoresExactlyTheFramesShownInOrder) {
  // On the first frame, at a segment's end and just past it, and across the inputs' edge.
  for (int escapeAt : {0, 11, 12, 23, 29, 30, 41}) {
    Harness r;
    r.display.keys[escapeAt] = 27;
    r.go({first, second, out, "--FPS", "100"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(stored(), expected(static_cast<size_t>(escapeAt + 1))) << "Escape at " << escapeAt;
    ASSERT_EQ(r.display.shown.size(), static_cast<size_t>(escapeAt + 1));
  }
  // With no Escape, the frames still queued at the end must all reach the file as well.
  Harness r;
  r.go({first, second, out, "--FPS", "100"});
  EXPECT_EQ(stored(), expected(50));
}

TEST_F(SlowWriter, AStopOrAClosedWindowStoresWhatWasShown) {
  Harness r;
  r.display.afterWait = [](int frame) {
    if (frame == 33) requestStop(SIGINT);
  };
  r.go({first, second, out, "--FPS", "100"});
  EXPECT_EQ(r.status, 130);
  // Index 33 lies in the second input, so the 34 numbers end with 103.
  EXPECT_EQ(stored(), expected(34));
  // Needs its own harness, since the first one would request a stop again. It writes to the same
  // path, so stored() now sees only this run's file.
  Harness closed;
  closed.display.closedAfter = 5;
  closed.go({first, second, out, "--FPS", "100"});
  EXPECT_EQ(stored(), expected(6));
}

TEST_F(SlowWriter, MemoryRunningOutEndsTheRunWithTheFileFinished) {
  RunState state;
  RunPlan plan;
  Colours colours;
  Planes first1;
  ASSERT_TRUE(testing::openVideoInto(state, 1, first, first1, &colours));
  plan.outputRate = 100;
  plan.outputSize = cv::Size(1280, 720);
  plan.windowed = true;
  state.writer = testing::startedOutput(out, 100, {1280, 720});
  ASSERT_TRUE(state.writer);
  std::vector<Input> inputs = runInputs(state, plan, colours, first1, Planes(), first.c_str(), "");
  inputs[0].next = [read = inputs[0].next](int32_t i, Planes& frame, std::string& line,
                                           std::string& warning) {
    if (i == 9) throw std::bad_alloc();
    return read(i, frame, line, warning);
  };
  testing::FakeDisplay display;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(playPasses(state, plan, display, inputs), 0);
  cleanUp(state, display);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Ran out of memory at frame 10 of input 1; the run ends there.\n"
            // What the file holds, all the frames shown.
            "Stored 9 frames in '" +
                out + "'.\n");
  EXPECT_TRUE(state.failed);
  EXPECT_EQ(exitStatus(0, state, 0), 1);
  EXPECT_EQ(stored(), expected(9));
}

}  // namespace
}  // namespace cliptail
