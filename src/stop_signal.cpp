#include "stop_signal.h"

#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <system_error>
#include <thread>

namespace cliptail {
namespace {

// Read from the handler and from any thread, so these must be lock-free.
std::atomic<int> requested{0};
std::atomic<bool> armed{false};
std::atomic<bool> watching{false};
// The run has stored every frame shown and is held only by a thread it cannot stop.
std::atomic<bool> held{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
// Posted from the handler, which may do little else.
sem_t stopPosted;

// The last time the run stored a frame, in steady milliseconds.
std::atomic<int64_t> progressed{0};
static_assert(std::atomic<int64_t>::is_always_lock_free);

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void endBySignal(int signal) {
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

extern "C" void onStopSignal(int signal) {
  if (!armed.load()) return endBySignal(signal);
  int none = 0;
  // A CPU-time limit repeats its signal every second until its hard limit; the user asked once.
  if (signal == SIGXCPU && requested.load() == SIGXCPU) return;
  // The user asked twice: end now, by the signal itself, so the parent sees how it ended.
  if (!requested.compare_exchange_strong(none, signal)) return endBySignal(signal);
  sem_post(&stopPosted);
}

void watch(const std::function<void()>& cut, const std::function<int()>& keep) {
  while (sem_wait(&stopPosted) != 0) {
  }
  const int64_t posted = nowMs();
  if (requested.load() != 0 && armed.load()) cut();
  while (armed.load() && !held.load() && stillStopping(posted, progressed.load(), nowMs())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!armed.load()) return;  // the run finished the file itself
  const int status = keep();
  const int signal = requested.load();
  _exit(signal != 0 ? 128 + signal : status);
}

}  // namespace

bool stillStopping(int64_t postedMs, int64_t progressedMs, int64_t nowMs) {
  return nowMs - std::max(postedMs, progressedMs) < kStopGraceMs;
}

void noteProgress() { progressed.store(nowMs()); }

void installStopHandlers() {
  sem_init(&stopPosted, 0, 0);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // Restarted calls keep library reads from failing halfway through a frame.
  action.sa_flags = SA_RESTART;
  for (int signal : kStopSignals) {
    // Ignored by whoever started us (nohup, a script's background job): it stays so.
    struct sigaction atStart {};
    if (sigaction(signal, nullptr, &atStart) == 0 && atStart.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

bool startStopWatch(std::function<void()> cut, std::function<int()> keep) {
  try {
    std::thread(watch, std::move(cut), std::move(keep)).detach();
  } catch (const std::system_error&) {
    return false;  // unarmed, a signal still ends the process, and the run ends at once
  }
  watching.store(true);
  return true;
}

void armStopHandlers() {
  if (watching.load()) armed.store(true);
}

void watchStop() {
  if (!armed.load()) return;
  held.store(true);
  sem_post(&stopPosted);
}

void disarmStopHandlers() { armed.store(false); }

int stopSignal() { return requested.load(); }

void requestStop(int signal) {
  int none = 0;
  requested.compare_exchange_strong(none, signal);
}

void clearStopRequest() { requested.store(0); }

}  // namespace cliptail
