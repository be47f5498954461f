#pragma once

// The process's limits: the file limit raised, and the descriptors, threads and memory left.

#include <sys/resource.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace cliptail {

// The soft limit of open files the program takes at start: the hard one, which it may, as the
// window toolkit, the library and the writers open files of their own that a small soft limit
// lets them abort or fail on; an unlimited hard limit leaves the soft one as it is.
rlim_t raisedFileLimit(rlim_t soft, rlim_t hard);
void raiseFileLimit();

// Descriptors that can still be opened under the soft limit.
int freeDescriptors();

// How many of `wanted` threads can run at once, by starting them: what the kernel's counts
// say may be wrong where other users' processes are hidden from this one.
int startableThreads(int wanted);

// What a limit leaves of itself once `used` is taken, never below 0; no limit stays none.
constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
int64_t leftUnder(int64_t limit, int64_t used);

// The folders of this process's cgroup and of each one above it, up to the hierarchy's root,
// wherever `controller` ("pids", "memory") may be: in a hierarchy of its own (cgroup v1) and
// in the unified one (v2). From the text of /proc/self/cgroup and /proc/self/mountinfo.
std::vector<std::string> cgroupFolders(const std::string& cgroups, const std::string& mounts,
                                       const std::string& controller);
// The least that any of the folders leaves under its limit: the number in `maxFile` ("max" is
// none) less the number in `currentFile`, where both are there.
int64_t cgroupLeft(const std::vector<std::string>& folders, const char* maxFile,
                   const char* currentFile);

// A thread limit (ulimit -u, RLIMIT_NPROC) counts every thread the real user runs, in any
// process, and binds neither root nor a process with CAP_SYS_RESOURCE or CAP_SYS_ADMIN.
int64_t threadsLeftUnderUserLimit(int64_t limit, int64_t userThreads, bool exempt);

// Threads the process may still start: under its thread limit, and under each cgroup's
// pids.max less pids.current; `limit` names the one that binds.
int64_t threadsLeft(std::string* limit = nullptr);

// Bytes the process may still take, of address space (ulimit -v, RLIMIT_AS; ulimit -d,
// RLIMIT_DATA), and of memory that is really there (each cgroup's memory.max less
// memory.current, and MemAvailable), with the limit that binds each, as a user would name it.
struct MemoryLeft {
  int64_t address = kNoLimit;
  std::string addressLimit;
  int64_t resident = kNoLimit;
  std::string residentLimit;
};
MemoryLeft memoryLeft();

// Under a limit of address space, bounds malloc's arenas (it keeps one of 64 MiB for each
// thread that allocates, and the decoders and writers together would reserve gigabytes for far
// less in use); without one, leaves them as they are. Before the first thread. Whether bounded.
bool boundArenasUnderAddressLimit();

// The address space a thread's stack takes.
int64_t threadStackBytes();

}  // namespace cliptail
