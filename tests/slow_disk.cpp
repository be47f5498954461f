// A slow disk for one file, preloaded into the program under test: every read of the file
// SLOW_DISK_FILE that would reach past byte SLOW_DISK_OFFSET waits while the file
// SLOW_DISK_HOLD exists, through whichever opening of the file it comes, as a disk that
// stalls holds them all. The first read held creates SLOW_DISK_HOLD.reached, so that a test
// knows the stall has begun; removing SLOW_DISK_HOLD lets every read go on.

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Stall {
  bool armed = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t offset = 0;
  std::string hold;
};

const Stall& stall() {
  static const Stall made = [] {
    Stall s;
    const char* file = std::getenv("SLOW_DISK_FILE");
    const char* offset = std::getenv("SLOW_DISK_OFFSET");
    const char* hold = std::getenv("SLOW_DISK_HOLD");
    struct stat info;
    if (file == nullptr || offset == nullptr || hold == nullptr || stat(file, &info) != 0) return s;
    s.armed = true;
    s.device = info.st_dev;
    s.inode = info.st_ino;
    s.offset = static_cast<off_t>(std::strtoll(offset, nullptr, 10));
    s.hold = hold;
    return s;
  }();
  return made;
}

// The system's own read, which the waiting below uses too.
ssize_t systemRead(int fd, void* buffer, size_t count) {
  return static_cast<ssize_t>(syscall(SYS_read, fd, buffer, count));
}

// Waits while the hold file exists, told by inotify when its folder loses a file.
void waitPast(int fd, off_t from, size_t count) {
  const Stall& s = stall();
  if (!s.armed || count == 0 || from + static_cast<off_t>(count) <= s.offset) return;
  struct stat info;
  if (fstat(fd, &info) != 0 || info.st_dev != s.device || info.st_ino != s.inode) return;
  if (access(s.hold.c_str(), F_OK) != 0) return;
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) {
    const int marker = open((s.hold + ".reached").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (marker >= 0) close(marker);
  }
  const std::string folder = s.hold.substr(0, s.hold.rfind('/') + 1);
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0) return;
  inotify_add_watch(watch, folder.empty() ? "." : folder.c_str(), IN_DELETE | IN_MOVED_FROM);
  alignas(struct inotify_event) char events[sizeof(struct inotify_event) + NAME_MAX + 1];
  while (access(s.hold.c_str(), F_OK) == 0) {
    if (systemRead(watch, events, sizeof events) < 0 && errno != EINTR) break;
  }
  close(watch);
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buffer, size_t count) {
  const int saved = errno;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at >= 0) waitPast(fd, at, count);
  errno = saved;
  return systemRead(fd, buffer, count);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
  const int saved = errno;
  waitPast(fd, offset, count);
  errno = saved;
  return real(fd, buffer, count, offset);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  return pread64(fd, buffer, count, offset);
}

}  // extern "C"
