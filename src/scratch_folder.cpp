#include "scratch_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cliptail {
namespace {

// The kernel's record of one entry, as getdents64 gives it; the name follows `type`.
struct Dirent64 {
  ino64_t inode;
  off64_t next;
  unsigned short length;
  unsigned char type;
};
constexpr size_t kNameAt = sizeof(ino64_t) + sizeof(off64_t) + sizeof(unsigned short) + 1;

[[noreturn]] void keep(int pipeRead, const char* path) {
  // Out of the terminal's process group, and deaf to the signals that stop the program, so
  // that it outlives whatever ends the program.
  setsid();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &ignore, nullptr);
  }
  // Holding nothing of the program's, so that no pipe or lock it holds waits on this process.
  dup2(pipeRead, 0);
  syscall(SYS_close_range, 1u, ~0u, 0u);
  char byte;
  while (read(0, &byte, 1) != 0 && errno == EINTR) {
  }
  removeFolder(path);
  _exit(0);
}

}  // namespace

void removeFolder(const char* path) {
  const int folder = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  alignas(Dirent64) char entries[4096];
  for (;;) {
    const long length = syscall(SYS_getdents64, folder, entries, sizeof entries);
    if (length <= 0) break;
    for (long at = 0; at < length;) {
      const auto* entry = reinterpret_cast<const Dirent64*>(entries + at);
      const char* name = entries + at + kNameAt;
      if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) {
        unlinkat(folder, name, 0);
      }
      at += entry->length;
    }
  }
  close(folder);
  rmdir(path);
}

std::unique_ptr<ScratchFolder> ScratchFolder::create(std::string& failure) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/cliptail-segments-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    failure = "no scratch folder in " + pattern.substr(0, pattern.rfind('/')) + ": " +
              std::strerror(errno);
    return nullptr;
  }
  int keeperPipe[2];
  if (pipe2(keeperPipe, O_CLOEXEC) != 0) {
    failure = std::string("no pipe: ") + std::strerror(errno);
    rmdir(pattern.c_str());
    return nullptr;
  }
  const pid_t keeper = fork();
  if (keeper == 0) keep(keeperPipe[0], pattern.c_str());
  close(keeperPipe[0]);
  if (keeper < 0) {
    failure = std::string("no process to keep the scratch folder: ") + std::strerror(errno);
    close(keeperPipe[1]);
    rmdir(pattern.c_str());
    return nullptr;
  }
  return std::unique_ptr<ScratchFolder>(new ScratchFolder(pattern, keeperPipe[1], keeper));
}

ScratchFolder::~ScratchFolder() {
  removeFolder(path_.c_str());
  close(keeperPipe_);
  while (waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string ScratchFolder::linkTo(int fd, long number) const {
  const std::string link = path_ + "/" + std::to_string(number) + ".avi";
  const std::string target = "/proc/self/fd/" + std::to_string(fd);
  return symlink(target.c_str(), link.c_str()) == 0 ? link : "";
}

void ScratchFolder::unlink(const std::string& link) const { ::unlink(link.c_str()); }

}  // namespace cliptail
