#include "entry.h"

#include "stop_signal.h"

namespace cliptail {

void cleanUp(RunState& state, Display& display) {
  state.decoder1.reset();
  state.decoder2.reset();
  display.destroyWindow(kWindowName);
  // The writer stays: a stop signal may ask it to finish from another thread at any time. So do
  // the demuxers, whose packets the sound it finishes is read from; they go after it.
  if (state.writer && !state.writer->finish(stopSignal() == 0)) state.outputLost = true;
}

int exitStatus(int runResult, const RunState& state, int stopSignal) {
  if (stopSignal != 0) return 128 + stopSignal;
  return runResult == 0 && !state.outputLost && !state.failed ? 0 : 1;
}

}  // namespace cliptail
