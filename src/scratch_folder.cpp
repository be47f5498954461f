#include "scratch_folder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace cliptail {
namespace {

// The keeper: deaf to the signals that stop the program, it waits for the program to go (its
// end of the pipe closes however the program ends) and then removes the folder. A shell
// started afresh shares no memory with the program, so the program's pages are not copied
// on every first write for as long as the keeper lives, as they would be after a fork.
constexpr const char* kKeeperScript =
    "trap '' HUP INT QUIT TERM USR1 USR2 ALRM VTALRM PROF XCPU XFSZ PIPE TSTP TTIN TTOU; "
    "while read -r _; do :; done; "
    "if [ -e \"$0\" ]; then exec /bin/rm -rf -- \"$0\"; fi";

pid_t startKeeper(int pipeRead, const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeRead, 0);
  // Nothing of the program's: a caller reading its output is not kept waiting by the keeper.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Out of the terminal's process group: a Ctrl-C or a hang-up meant for the program does
  // not reach it; no signal blocked or handled by the program is carried over.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char shell[] = "/bin/sh";
  char dashC[] = "-c";
  std::string script = kKeeperScript;
  std::string folder = path;
  char* argv[] = {shell, dashC, script.data(), folder.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t keeper = -1;
  const int spawned = posix_spawn(&keeper, shell, &actions, &attributes, argv, envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    errno = spawned;
    return -1;
  }
  return keeper;
}

}  // namespace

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
  const pid_t keeper = startKeeper(keeperPipe[0], pattern);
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
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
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
