#pragma once

#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <vector>

#include "display.h"
#include "numbered_images.h"
#include "run_state.h"

namespace cliptail {

// Milliseconds to hand to the key wait after a frame whose reading, writing and showing
// took `elapsedMs`. `overrunMs` is how much longer than asked the previous key wait lasted;
// up to one period of it is taken from this wait so the display keeps to the rate.
int32_t frameWait(double elapsedMs, int32_t outputRate, double overrunMs);

// Escape is recognised by the lowest 8 bits alone; toolkits set modifier bits above them.
bool isEscape(int keyCode);

// The next frame of `capture`; false at its end or on a read failure, which some backends
// report as success with an empty frame.
bool readFrame(cv::VideoCapture& capture, cv::Mat& frame);

// Turns the two tick readings of each frame into its key wait, remembering the previous
// frame's so that the key wait's own overrun can be measured.
class Pacer {
 public:
  Pacer(int32_t outputRate, double ticksPerSecond)
      : outputRate_(outputRate), ticksPerMs_(ticksPerSecond / 1000.0) {}
  int32_t waitFor(int64_t t0, int64_t t1);

 private:
  int32_t outputRate_;
  double ticksPerMs_;
  int64_t previousT1_ = 0;
  int32_t previousWait_ = 0;  // 0 before the first frame: every wait is at least 1 ms
};

// One input as the passes meet it: its first frame, read at start-up, then frame i >= 1
// from `next`, which is false when there is none.
struct Input {
  int number = 0;
  const char* name = "";
  int64_t frameTotal = 0;  // 0 when unknown
  const cv::Mat* first = nullptr;
  std::function<bool(int32_t i, cv::Mat& frame)> next;
  bool releaseEachFrame = false;  // numbered images belong to the program
};

// The run's inputs in playing order: the first, then the second when it is open. In image
// mode `name1` is the frame pattern, and `nameBuffer` holds each frame's name.
std::vector<Input> runInputs(RunState& state, const cv::Mat& firstFrame1,
                             const cv::Mat& firstFrame2, const char* name1, const char* name2,
                             FrameName& nameBuffer);

// "Processing the 1st input stream ... " and so on, before each input's frames.
void announceInput(int number);

// Opens the window, plays the inputs one after the other, writing every frame shown, until
// they end, Escape is pressed or a stop signal arrives. Yields 0.
int playPasses(RunState& state, Display& display, const std::vector<Input>& inputs);

}  // namespace cliptail
