#include "passes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "fit_frame.h"
#include "progress.h"
#include "stop_signal.h"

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

Input videoInput(int number, const char* name, cv::VideoCapture& capture, const cv::Mat& first) {
  Input input;
  input.number = number;
  input.name = name;
  input.frameTotal = frameTotal(capture.get(cv::CAP_PROP_FRAME_COUNT));
  input.first = &first;
  input.next = [&capture](int32_t, cv::Mat& frame) { return readFrame(capture, frame); };
  return input;
}

}  // namespace

std::vector<Input> runInputs(RunState& state, const cv::Mat& firstFrame1,
                             const cv::Mat& firstFrame2, const char* name1, const char* name2,
                             FrameName& nameBuffer) {
  std::vector<Input> inputs;
  if (state.imageMode) {
    Input series;
    series.number = 1;
    series.name = name1;
    series.first = &firstFrame1;
    series.next = [name1, &nameBuffer](int32_t i, cv::Mat& frame) {
      return loadNumberedImage(name1, i, nameBuffer, frame);
    };
    series.releaseEachFrame = true;
    inputs.push_back(std::move(series));
  } else {
    inputs.push_back(videoInput(1, name1, *state.capture1, firstFrame1));
  }
  if (state.capture2) inputs.push_back(videoInput(2, name2, *state.capture2, firstFrame2));
  return inputs;
}

void announceInput(int number) {
  std::fputs(number == 1 ? "Processing the 1st input stream ... \n"
                         : "Processing the 2nd input stream ... \n",
             stdout);
}

namespace {

class Player {
 public:
  Player(RunState& state, Display& display)
      : state_(state),
        display_(display),
        fitter_({state.outputWidth, state.outputHeight}),
        pacer_(state.outputRate, display.ticksPerSecond()) {}

  // True when the run was asked to stop: Escape or a stop signal.
  bool play(const Input& input) {
    cv::Mat later;
    for (int32_t i = 0;; ++i) {
      const int64_t t0 = display_.tickCount();
      if (i > 0 && !input.next(i, later)) return false;
      const cv::Mat& fitted = fitter_.fit(i == 0 ? *input.first : later);
      if (state_.writer) state_.writer->write(fitted);
      display_.showImage(kWindowName, fitted);
      display_.setTitle(kWindowName,
                        windowTitle(input.number, i + 1, input.frameTotal, input.name));
      const int64_t t1 = display_.tickCount();
      if (isEscape(display_.waitKey(pacer_.waitFor(t0, t1))) || stopSignal() != 0) return true;
      if (input.releaseEachFrame) later.release();
    }
  }

 private:
  RunState& state_;
  Display& display_;
  FrameFitter fitter_;
  Pacer pacer_;
};

}  // namespace

int playPasses(RunState& state, Display& display, const std::vector<Input>& inputs) {
  std::fputs("Hot keys: \n\t ESC - quit the program\n", stdout);
  display.openWindow(kWindowName, 1);
  Player player(state, display);
  for (const Input& input : inputs) {
    announceInput(input.number);
    if (player.play(input)) break;
  }
  return 0;
}

}  // namespace cliptail
