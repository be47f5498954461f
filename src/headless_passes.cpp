#include "headless_passes.h"

#include <chrono>
#include <cstdio>

#include "fit_frame.h"
#include "progress.h"
#include "stop_signal.h"

namespace cliptail {
namespace {

double secondsNow() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int storePasses(RunState& state, const std::vector<Input>& inputs, const char* outputName,
                bool showProgress) {
  FrameFitter fitter({state.outputWidth, state.outputHeight});
  ConsoleProgress progress(stderr, showProgress, secondsNow());
  cv::Mat later;
  for (const Input& input : inputs) {
    announceInput(input.number);
    for (int32_t i = 0; stopSignal() == 0; ++i) {
      if (i > 0 && !input.next(i, later)) break;
      state.writer->write(fitter.fit(i == 0 ? *input.first : later));
      progress.frameStored(input.number, i + 1, input.frameTotal, secondsNow());
    }
    if (stopSignal() != 0) break;
  }
  progress.finish(outputName);
  return 0;
}

}  // namespace cliptail
