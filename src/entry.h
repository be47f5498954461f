#pragma once

#include <sys/resource.h>

#include "display.h"
#include "run_state.h"

namespace cliptail {

// The soft limit of open files the program takes at start: the hard one, which it may, as the
// window toolkit and the library open files of their own that a small soft limit lets them
// abort on; an unlimited hard limit leaves the soft one as it is.
rlim_t raisedFileLimit(rlim_t soft, rlim_t hard);
void raiseFileLimit();

// Releases the captures, then the window, then the writer, which finishes the output file;
// an output that then does not hold every frame written counts as lost.
void cleanUp(RunState& state, Display& display);

// 128 plus the signal for a run that a stop signal ended, as a shell reports a process the
// signal killed; else 0 for a run that yielded 0, did not fail and stored what it was asked to
// store; else 1.
int exitStatus(int runResult, const RunState& state, int stopSignal);

}  // namespace cliptail
