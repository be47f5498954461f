#include "stop_signal.h"

#include <signal.h>

#include <atomic>
#include <csignal>

namespace cliptail {
namespace {

// Read from the handler and from any thread, so it must be lock-free.
std::atomic<int> requested{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onStopSignal(int signal) {
  int none = 0;
  if (requested.compare_exchange_strong(none, signal)) return;
  // The user asked twice: end now, by the signal itself, so the parent sees how it ended.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // Restarted calls keep library reads from failing halfway through a frame.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int stopSignal() { return requested.load(); }

void requestStop(int signal) {
  int none = 0;
  requested.compare_exchange_strong(none, signal);
}

void clearStopRequest() { requested.store(0); }

}  // namespace cliptail
