#include "passes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "fit_frame.h"
#include "numbered_images.h"

namespace cliptail {

int32_t frameWait(double elapsedMs, int32_t outputRate, double overrunMs) {
  const int32_t period = 1000 / outputRate;
  const double carry = overrunMs > 0 ? std::min(overrunMs, static_cast<double>(period)) : 0.0;
  // Ties go to even, as the default rounding mode does; the bound keeps the cast defined.
  const double rounded =
      std::min(std::nearbyint(period - elapsedMs - carry), static_cast<double>(period));
  // Never 0: the key wait would then wait without end.
  return rounded < 1 ? 1 : static_cast<int32_t>(rounded);
}

bool readFrame(cv::VideoCapture& capture, cv::Mat& frame) {
  return capture.read(frame) && !frame.empty();
}

bool isEscape(int keyCode) { return (keyCode & 0xff) == 27; }

int32_t Pacer::waitFor(int64_t t0, int64_t t1) {
  const double elapsedMs = static_cast<double>(t1 - t0) / ticksPerMs_;
  const double overrunMs =
      previousWait_ > 0 ? static_cast<double>(t0 - previousT1_) / ticksPerMs_ - previousWait_ : 0.0;
  const int32_t wait = frameWait(elapsedMs, outputRate_, overrunMs);
  previousT1_ = t1;
  previousWait_ = wait;
  return wait;
}

namespace {

// Reads frame i (i >= 1) of an input into `frame`; false when there is none.
using NextFrame = std::function<bool(int32_t i, cv::Mat& frame)>;

class Player {
 public:
  Player(RunState& state, Display& display)
      : state_(state),
        display_(display),
        fitter_({state.outputWidth, state.outputHeight}),
        pacer_(state.outputRate, display.ticksPerSecond()) {}

  // True when the pass was ended by Escape.
  bool play(const cv::Mat& firstFrame, const NextFrame& next, bool releaseEachFrame) {
    cv::Mat later;
    for (int32_t i = 0;; ++i) {
      const int64_t t0 = display_.tickCount();
      if (i > 0 && !next(i, later)) return false;
      const cv::Mat& fitted = fitter_.fit(i == 0 ? firstFrame : later);
      if (state_.writer) state_.writer->write(fitted);
      display_.showImage(kWindowName, fitted);
      const int64_t t1 = display_.tickCount();
      if (isEscape(display_.waitKey(pacer_.waitFor(t0, t1)))) return true;
      if (releaseEachFrame) later.release();
    }
  }

 private:
  RunState& state_;
  Display& display_;
  FrameFitter fitter_;
  Pacer pacer_;
};

}  // namespace

int playPasses(RunState& state, Display& display, const cv::Mat& firstFrame1,
               const cv::Mat& firstFrame2, const char* framePattern) {
  std::fputs("Hot keys: \n\t ESC - quit the program\n", stdout);
  display.openWindow(kWindowName, 1);
  std::fputs("Processing the 1st input stream ... \n", stdout);

  Player player(state, display);
  FrameName name;
  const NextFrame next1 = [&](int32_t i, cv::Mat& frame) {
    return state.imageMode ? loadNumberedImage(framePattern, i, name, frame)
                           : readFrame(*state.capture1, frame);
  };
  if (player.play(firstFrame1, next1, state.imageMode)) return 0;

  if (!state.capture2) return 0;
  std::fputs("Processing the 2nd input stream ... \n", stdout);
  const NextFrame next2 = [&](int32_t, cv::Mat& frame) {
    return readFrame(*state.capture2, frame);
  };
  player.play(firstFrame2, next2, false);
  return 0;
}

}  // namespace cliptail
