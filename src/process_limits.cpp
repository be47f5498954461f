#include "process_limits.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

int freeDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // Far more than a window takes; the count need go no further.
  constexpr rlim_t kEnough = 1 << 16;
  const rlim_t soft = std::min(limit.rlim_cur, kEnough);
  // The kernel's list of what is open, rather than asking after every number up to the limit.
  std::error_code error;
  rlim_t open = 0;
  for (std::filesystem::directory_iterator fds("/proc/self/fd", error), end; !error && fds != end;
       fds.increment(error)) {
    ++open;
  }
  if (open > 0) --open;  // the listing's own descriptor
  return static_cast<int>(soft > open ? soft - open : 0);
}

int startableThreads(int wanted) {
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  std::vector<std::thread> started;
  for (int i = 0; i < wanted; ++i) {
    try {
      started.emplace_back([&] {
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return done; });
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  released.notify_all();
  for (std::thread& thread : started) thread.join();
  return static_cast<int>(started.size());
}

}  // namespace cliptail
