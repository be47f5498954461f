#include "entry.h"

#include <algorithm>

#include "stop_signal.h"

namespace cliptail {

rlim_t raisedFileLimit(rlim_t soft, rlim_t hard) {
  if (hard == RLIM_INFINITY) return soft;  // more than the kernel would take as a soft limit
  return soft == RLIM_INFINITY ? soft : std::max(soft, hard);
}

void raiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t raised = raisedFileLimit(limit.rlim_cur, limit.rlim_max);
  if (raised == limit.rlim_cur) return;
  limit.rlim_cur = raised;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void cleanUp(RunState& state, Display& display) {
  if (state.capture1) state.capture1.reset();
  if (state.capture2) state.capture2.reset();
  display.destroyWindow(kWindowName);
  // The writer stays: a stop signal may ask it to finish from another thread at any time.
  if (state.writer && !state.writer->finish(stopSignal() == 0)) state.outputLost = true;
}

int exitStatus(int runResult, const RunState& state, int stopSignal) {
  if (stopSignal != 0) return 128 + stopSignal;
  return runResult == 0 && !state.outputLost && !state.failed ? 0 : 1;
}

}  // namespace cliptail
