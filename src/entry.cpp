#include "entry.h"

namespace cliptail {

void cleanUp(RunState& state, Display& display) {
  if (state.capture1) state.capture1.reset();
  if (state.capture2) state.capture2.reset();
  display.destroyWindow(kWindowName);
  if (state.writer) {
    state.writer->release();
    state.writer.reset();
  }
}

int exitStatus(int runResult, const RunState& state, int stopSignal) {
  if (stopSignal != 0) return 128 + stopSignal;
  return runResult == 0 && !state.outputLost ? 0 : 1;
}

}  // namespace cliptail
