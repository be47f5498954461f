/*
 * Measures how much room the process has left for open files, threads, address space and memory,
 * and adjusts its own file limit and malloc arenas. Readings come from getrlimit and from text
 * under /proc and the cgroup mounts; leftUnder turns limit and use into a remainder, with kNoLimit
 * as the largest value so that a plain std::min picks the tightest bound. cgroupFolders works on
 * text alone, and cgroupLeft then reads the files in the folders it yields. Remainders are
 * snapshots, which other processes can use up before the caller does.
 */
#include "process_limits.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace cliptail {

rlim_t raisedFileLimit(rlim_t soft, rlim_t hard) {
  if (hard == RLIM_INFINITY) return soft;  // more than the kernel would take as a soft limit
  // A soft limit of 1024 under a hard one of 4096 gives 4096; max also means the limit is never
  // lowered here.
  return soft == RLIM_INFINITY ? soft : std::max(soft, hard);
}

void raiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t raised = raisedFileLimit(limit.rlim_cur, limit.rlim_max);
  if (raised == limit.rlim_cur) return;
  limit.rlim_cur = raised;
  // Only the soft value changed and it stays within the hard one, so no privilege is needed. If
  // the call fails, the old limit stays in force, and freeDescriptors reads whichever applies.
  setrlimit(RLIMIT_NOFILE, &limit);
}

int freeDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // Far more than a window takes; the count need go no further.
  constexpr rlim_t kEnough = 1 << 16;
  // This also turns an unlimited soft limit into 65536, so the result fits an int.
  const rlim_t soft = std::min(limit.rlim_cur, kEnough);
  // The kernel's list of what is open, rather than asking after every number up to the limit.
  std::error_code error;
  rlim_t open = 0;
  for (std::filesystem::directory_iterator fds("/proc/self/fd", error), end; !error && fds != end;
       fds.increment(error)) {
    ++open;
  }
  if (open > 0) --open;  // the listing's own descriptor
  // Compared before subtracting because rlim_t is unsigned: with more open than the capped limit,
  // the difference would wrap to a huge number.
  return static_cast<int>(soft > open ? soft - open : 0);
}

// Each started thread blocks until `done` is set, so all those counted exist at the same time. The
// first refusal ends the count, and every thread is released and joined before the result is
// given.
int startableThreads(int wanted) {
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  std::vector<std::thread> started;
  for (int i = 0; i < wanted; ++i) {
    try {
      started.emplace_back([&] {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate lets a thread that first gets the mutex after notify_all see `done` and
        // leave at once instead of sleeping forever.
        released.wait(lock, [&] { return done; });
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  {
    // Set under the mutex, or a thread that has just found `done` false and is about to sleep
    // would miss the wake-up.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  released.notify_all();
  // The threads hold references to the locals above, and destroying a joinable std::thread ends
  // the program, so the joins must come before the return.
  for (std::thread& thread : started) thread.join();
  return static_cast<int>(started.size());
}

int64_t leftUnder(int64_t limit, int64_t used) {
  // Tested first, as kNoLimit less some use would pass for a real, finite limit. Otherwise 100
  // with 30 used leaves 70, and 100 with 130 used leaves 0.
  if (limit == kNoLimit) return kNoLimit;
  return limit > used ? limit - used : 0;
}

namespace {

// A file that cannot be opened gives empty text, in which procField finds nothing and returns -1.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A cgroup file's number; none for "max" and for the huge number cgroup v1 gives for none.
bool cgroupNumber(const std::string& path, int64_t& value) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word)) return false;
  if (word == "max") {
    value = kNoLimit;
    return true;
  }
  char* end = nullptr;
  const unsigned long long number = std::strtoull(word.c_str(), &end, 10);
  if (end == word.c_str()) return false;
  // The threshold also keeps the cast within int64_t, including when strtoull overflows and
  // returns its maximum.
  value = number >= (1ULL << 62) ? kNoLimit : static_cast<int64_t>(number);
  return true;
}

// The number after `key` in a /proc file of "Key: value" lines, or -1.
int64_t procField(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // atoll skips the blanks after the key and stops at the unit, so "VmSize:   1234 kB" gives
    // 1234; callers multiply by 1024 themselves. Of the four ids after "Uid:" it takes the first,
    // the real one.
    if (line.compare(0, key.size(), key) == 0) return std::atoll(line.c_str() + key.size());
  }
  return -1;
}

int64_t softLimit(int resource) {
  rlimit limit{};
  // A limit that cannot be read counts as none.
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kNoLimit;
  return static_cast<int64_t>(limit.rlim_cur);
}

// Threads of every process whose real user is `uid`, as the thread limit counts them.
int64_t threadsOfUser(uid_t uid) {
  int64_t threads = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entries("/proc", error), end; !error && entries != end;
       entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string status = fileText(entries->path().string() + "/status");
    // A process that ended since the listing gives -1 here, which no uid_t widened to int64_t
    // equals, so it is passed over.
    if (procField(status, "Uid:") == static_cast<int64_t>(uid)) {
      threads += std::max<int64_t>(procField(status, "Threads:"), 0);
    }
  }
  return threads;
}

bool exemptFromThreadLimit() {
  if (getuid() == 0) return true;
  const std::string status = fileText("/proc/self/status");
  const size_t at = status.find("CapEff:");
  if (at == std::string::npos) return false;
  // The 7 skips "CapEff:"; the mask after it is hexadecimal, one bit per capability, and either of
  // the two bits below is enough.
  const unsigned long long effective = std::strtoull(status.c_str() + at + 7, nullptr, 16);
  constexpr int kSysAdmin = 21;
  constexpr int kSysResource = 24;
  return (effective & ((1ULL << kSysAdmin) | (1ULL << kSysResource))) != 0;
}

std::vector<std::string> ownCgroupFolders(const std::string& controller) {
  return cgroupFolders(fileText("/proc/self/cgroup"), fileText("/proc/self/mountinfo"), controller);
}

}  // namespace

// Collects the mounts that matter first, then matches each cgroup line to them by hierarchy and
// walks from the process's own folder up to the mount point.
std::vector<std::string> cgroupFolders(const std::string& cgroups, const std::string& mounts,
                                       const std::string& controller) {
  // Where each hierarchy is mounted, and which part of it: "" for the unified one.
  struct Mount {
    std::string hierarchy, root, point;
  };
  std::vector<Mount> found;
  std::istringstream mountLines(mounts);
  for (std::string line; std::getline(mountLines, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, field;
    fields >> id >> parent >> device >> root >> point;
    // The number of optional fields before the lone "-" varies from line to line, so the type can
    // only be found by reading up to it.
    while (fields >> field && field != "-") {
    }
    std::string type, source, options;
    fields >> type >> source >> options;
    if (type == "cgroup2") {
      found.push_back({"", root, point});
    } else if (type == "cgroup") {
      std::istringstream list(options);
      for (std::string option; std::getline(list, option, ',');) {
        // A v1 mount names its controllers among its options, as in "rw,memory".
        if (option == controller) found.push_back({controller, root, point});
      }
    }
  }
  std::vector<std::string> folders;
  std::istringstream groupLines(cgroups);
  for (std::string line; std::getline(groupLines, line);) {
    // "0::/path" for the unified hierarchy, "4:memory:/path" for one of its own.
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    bool named = false;
    std::istringstream list(controllers);
    for (std::string c; std::getline(list, c, ',');) named = named || c == controller;
    // "-" equals no mount's hierarchy, so a line for other controllers, such as "cpu,cpuacct" when
    // "memory" is asked for, adds no folders.
    const std::string hierarchy = controllers.empty() ? "" : named ? controller : "-";
    for (const Mount& mount : found) {
      if (mount.hierarchy != hierarchy) continue;
      // A mount of part of the hierarchy (a container's own cgroup) holds the path below it.
      if (mount.root != "/" &&
          (path.compare(0, mount.root.size(), mount.root) != 0 ||
           (path.size() > mount.root.size() && path[mount.root.size()] != '/'))) {
        continue;  // not below it: "/foo" holds "/foo/bar", not "/foobar"
      }
      std::string below = mount.root == "/" ? path : path.substr(mount.root.size());
      // With the mount at /sys/fs/cgroup and `below` "/a/b", this adds /sys/fs/cgroup/a/b,
      // /sys/fs/cgroup/a and /sys/fs/cgroup, then stops. An empty `below`, when the path is the
      // mount's own root, adds the mount point alone.
      for (;;) {
        folders.push_back(mount.point + (below == "/" ? "" : below));
        if (below.empty() || below == "/") break;
        below = below.substr(0, below.rfind('/'));
        if (below.empty()) below = "/";
      }
    }
  }
  return folders;
}

int64_t cgroupLeft(const std::vector<std::string>& folders, const char* maxFile,
                   const char* currentFile) {
  int64_t least = kNoLimit;
  for (const std::string& folder : folders) {
    int64_t limit = 0;
    int64_t current = 0;
    // A folder lacking either file is skipped, and with no usable folder the result stays
    // kNoLimit. A group's limit covers the groups below it too, so an outer folder can be the
    // tightest.
    if (cgroupNumber(folder + "/" + maxFile, limit) &&
        cgroupNumber(folder + "/" + currentFile, current)) {
      least = std::min(least, leftUnder(limit, current));
    }
  }
  return least;
}

int64_t threadsLeftUnderUserLimit(int64_t limit, int64_t userThreads, bool exempt) {
  return exempt ? kNoLimit : leftUnder(limit, userThreads);
}

int64_t threadsLeft(std::string* limit) {
  const int64_t ownLimit = softLimit(RLIMIT_NPROC);
  const bool exempt = ownLimit == kNoLimit || exemptFromThreadLimit();
  // The walk through every process in /proc is skipped when its count would not matter.
  const int64_t underUser =
      threadsLeftUnderUserLimit(ownLimit, exempt ? 0 : threadsOfUser(getuid()), exempt);
  const int64_t underGroup = cgroupLeft(ownCgroupFolders("pids"), "pids.max", "pids.current");
  // A tie names the user's limit, also when both are kNoLimit.
  if (limit != nullptr) *limit = underUser <= underGroup ? "ulimit -u" : "the cgroup's pids.max";
  return std::min(underUser, underGroup);
}

MemoryLeft memoryLeft() {
  MemoryLeft left;
  const std::string status = fileText("/proc/self/status");
  // A field the kernel does not give counts as nothing used, not as less than nothing.
  const int64_t underAddress =
      leftUnder(softLimit(RLIMIT_AS), std::max<int64_t>(0, procField(status, "VmSize:")) * 1024);
  const int64_t underData =
      leftUnder(softLimit(RLIMIT_DATA), std::max<int64_t>(0, procField(status, "VmData:")) * 1024);
  left.address = std::min(underAddress, underData);
  if (left.address != kNoLimit)
    left.addressLimit = underAddress <= underData ? "ulimit -v" : "ulimit -d";
  const std::vector<std::string> folders = ownCgroupFolders("memory");
  // The v2 and v1 file names are both tried in all the folders; a pair that does not exist there
  // leaves kNoLimit and drops out of the minimum.
  const int64_t underGroup =
      std::min(cgroupLeft(folders, "memory.max", "memory.current"),
               cgroupLeft(folders, "memory.limit_in_bytes", "memory.usage_in_bytes"));
  const int64_t available = procField(fileText("/proc/meminfo"), "MemAvailable:");
  const int64_t underSystem = available < 0 ? kNoLimit : available * 1024;
  left.resident = std::min(underGroup, underSystem);
  if (left.resident != kNoLimit) {
    left.residentLimit =
        underGroup <= underSystem ? "the cgroup's memory limit" : "the memory available";
  }
  return left;
}

bool boundArenasUnderAddressLimit() {
  if (softLimit(RLIMIT_AS) == kNoLimit) return false;
  // Two: the main arena and one more, so that threads allocating at once rarely wait.
  constexpr int kArenas = 2;
  // mallopt returns 1 on success, unlike the many C calls that return 0.
  return mallopt(M_ARENA_MAX, kArenas) == 1;
}

int64_t threadStackBytes() {
  pthread_attr_t attributes;
  size_t bytes = 8 << 20;  // glibc's own default
  if (pthread_getattr_default_np(&attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &bytes);
    pthread_attr_destroy(&attributes);
  }
  return static_cast<int64_t>(bytes);
}

}  // namespace cliptail
