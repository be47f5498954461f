#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "display.h"
#include "entry.h"
#include "library_log.h"
#include "process_limits.h"
#include "run_state.h"
#include "startup.h"
#include "stop_signal.h"

namespace {

// A closed standard stream would hand its number to the next file opened, and the report
// would then be written into the output video or the display's connection.
void openStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd && opened >= 0) close(opened);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread, or the arenas are already there.
  cliptail::boundArenasUnderAddressLimit();
  openStandardStreams();
  cliptail::silenceLibraryLog();
  cliptail::raiseFileLimit();
  // The report is read line by line, also when it is piped into a log.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  cliptail::installStopHandlers();
  static cliptail::RunState state;
  const auto display = cliptail::makeDisplay();
  int result = -1;
  try {
    result = cliptail::run(argc, argv, state, *display, [] {
      return cliptail::startStopWatch(
          [] {
            if (state.writer) state.writer->cut();
          },
          [] {
            if (state.writer && !state.writer->finish(false)) state.outputLost = true;
            return cliptail::exitStatus(0, state, 0);
          });
    });
  } catch (const std::exception& e) {
    // The boundaries where frames are read, fitted and written catch what they expect; this
    // keeps the file for anything else.
    std::fprintf(stderr, "The run failed: %s\n", e.what());
  }
  cliptail::cleanUp(state, *display);
  cliptail::disarmStopHandlers();
  const int signal = cliptail::stopSignal();
  // A signal that came as the file was being finished whole is said before the process ends.
  if (signal != 0 && state.writer) state.writer->cut();
  return cliptail::exitStatus(result, state, signal);
}
