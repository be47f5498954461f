#include "scratch_folder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

namespace cliptail {
namespace {

// How long the program may wait for its keeper to end, at the very end of the run.
constexpr int kKeeperWaitMs = 100;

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

std::vector<std::string> scratchPlaces(const char* tmpdir, const char* runtimeDir) {
  std::vector<std::string> places;
  for (const char* place : {tmpdir, "/tmp", runtimeDir}) {
    if (place == nullptr || place[0] == '\0') continue;
    std::string path = place;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (std::find(places.begin(), places.end(), path) == places.end()) places.push_back(path);
  }
  return places;
}

std::string scratchCause(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return "no such folder";
    case EROFS:
      return "read-only";
    case EACCES:
    case EPERM:
      return "not writable";
    case ENOSPC:
    case EDQUOT:
      return "full";
    case ENAMETOOLONG:
      return "its path is too long for a segment's link";
    case ELOOP:
      return "links in it are not followed";
    case EMFILE:
    case ENFILE:
      return "too few descriptors";
    case ENOMEM:
      return "no memory";
    default:
      return std::strerror(error);
  }
}

std::string noScratchFolder(const std::vector<ScratchTry>& tried) {
  if (tried.empty()) return "no place for the encoders' scratch folder";
  // A path of thousands of characters would bury the line.
  constexpr size_t kLongest = 64;
  std::string line = "no scratch folder for the encoders in ";
  for (size_t i = 0; i < tried.size(); ++i) {
    std::string place = tried[i].place;
    if (place.size() > kLongest) {
      place = place.substr(0, kLongest / 2) + "..." + place.substr(place.size() - kLongest / 4) +
              ", " + std::to_string(tried[i].place.size()) + " characters,";
    }
    if (i > 0) line += i + 1 == tried.size() ? " or " : ", ";
    line += place + " (" + tried[i].cause + ")";
  }
  return line;
}

namespace {

// A folder made in `place` where a link can be made, under the longest name a segment may be
// given, and followed to a file in memory, as the writers will; "" with errno set otherwise.
std::string folderIn(const std::string& place) {
  std::string pattern = place + "/cliptail-segments-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "";
  const std::string link =
      pattern + "/" + std::to_string(std::numeric_limits<long>::max()) + ".avi";
  const int file = memfd_create("cliptail-trial", MFD_CLOEXEC);
  int error = file < 0 ? errno : 0;
  if (file >= 0) {
    const std::string target = "/proc/self/fd/" + std::to_string(file);
    if (symlink(target.c_str(), link.c_str()) != 0) {
      error = errno;
    } else {
      const int opened = ::open(link.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (opened < 0) error = errno;
      if (opened >= 0) close(opened);
      ::unlink(link.c_str());
    }
    close(file);
  }
  if (error == 0) return pattern;
  rmdir(pattern.c_str());
  errno = error;
  return "";
}

}  // namespace

std::unique_ptr<ScratchFolder> ScratchFolder::create(std::string& failure) {
  std::vector<ScratchTry> tried;
  std::string path;
  for (const std::string& place :
       scratchPlaces(std::getenv("TMPDIR"), std::getenv("XDG_RUNTIME_DIR"))) {
    path = folderIn(place);
    if (!path.empty()) break;
    tried.push_back({place, scratchCause(errno)});
  }
  if (path.empty()) {
    failure = noScratchFolder(tried);
    return nullptr;
  }
  int keeperPipe[2];
  if (pipe2(keeperPipe, O_CLOEXEC) != 0) {
    failure = "no pipe for the scratch folder's keeper: " + scratchCause(errno);
    rmdir(path.c_str());
    return nullptr;
  }
  const pid_t keeper = startKeeper(keeperPipe[0], path);
  close(keeperPipe[0]);
  if (keeper < 0) {
    failure = "no process to keep the scratch folder: " + std::string(std::strerror(errno));
    close(keeperPipe[1]);
    rmdir(path.c_str());
    return nullptr;
  }
  return std::unique_ptr<ScratchFolder>(new ScratchFolder(path, keeperPipe[1], keeper));
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  close(keeperPipe_);
  // The keeper ends as soon as it reads the pipe's end; one held (stopped, or starved of the
  // processor) is not waited for, and is left to end on its own once the program has gone.
  for (int waited = 0; waited < kKeeperWaitMs; ++waited) {
    const pid_t ended = waitpid(keeper_, nullptr, WNOHANG);
    if (ended == keeper_ || (ended < 0 && errno != EINTR)) return;
    usleep(1000);
  }
}

std::string ScratchFolder::linkTo(int fd, long number) const {
  const std::string link = path_ + "/" + std::to_string(number) + ".avi";
  const std::string target = "/proc/self/fd/" + std::to_string(fd);
  return symlink(target.c_str(), link.c_str()) == 0 ? link : "";
}

void ScratchFolder::unlink(const std::string& link) const { ::unlink(link.c_str()); }

}  // namespace cliptail
