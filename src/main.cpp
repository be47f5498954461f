#include <cstdio>

#include "display.h"
#include "entry.h"
#include "run_state.h"
#include "startup.h"
#include "stop_signal.h"

int main(int argc, char** argv) {
  // The report is read line by line, also when it is piped into a log.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  cliptail::installStopHandlers();
  static cliptail::RunState state;
  const auto display = cliptail::makeDisplay();
  const int result = cliptail::run(argc, argv, state, *display);
  cliptail::cleanUp(state, *display);
  return cliptail::exitStatus(result, state, cliptail::stopSignal());
}
