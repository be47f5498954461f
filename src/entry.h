#pragma once

// The program's entry: standard streams made safe, the exit status and the clean-up.

#include "display.h"
#include "run_state.h"

namespace cliptail {

// Releases the captures, then the window, then the writer, which finishes the output file;
// an output that then does not hold every frame written counts as lost.
void cleanUp(RunState& state, Display& display);

// 128 plus the signal for a run that a stop signal ended, as a shell reports a process the
// signal killed; else 0 for a run that yielded 0, did not fail and stored what it was asked to
// store; else 1.
int exitStatus(int runResult, const RunState& state, int stopSignal);

}  // namespace cliptail
