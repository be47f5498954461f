#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "display.h"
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

// Opens the window, plays the first input and then the second, writing every frame shown.
// `framePattern` names the numbered images of the first input in image mode. Yields 0.
int playPasses(RunState& state, Display& display, const cv::Mat& firstFrame1,
               const cv::Mat& firstFrame2, const char* framePattern);

}  // namespace cliptail
