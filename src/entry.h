#pragma once

#include "display.h"
#include "run_state.h"

namespace cliptail {

// Releases the captures, then the window, then the writer, which finishes the output file.
void cleanUp(RunState& state, Display& display);

// 0 for a run that yielded 0 and stored what it was asked to store; 1 otherwise.
int exitStatus(int runResult, const RunState& state);

}  // namespace cliptail
