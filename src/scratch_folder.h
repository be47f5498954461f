#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace cliptail {

// Where the folder may be made, in the order tried: TMPDIR, /tmp, XDG_RUNTIME_DIR, each once.
std::vector<std::string> scratchPlaces(const char* tmpdir, const char* runtimeDir);

// Why a place would not do, from the error of making the folder or a link in it.
std::string scratchCause(int error);

// A place tried and why it would not do.
struct ScratchTry {
  std::string place;
  std::string cause;
};
// The reason given when no place will do: each place with its cause, long paths shortened.
std::string noScratchFolder(const std::vector<ScratchTry>& tried);

// A private folder for the names that OpenCV's writer must be given: it picks the container
// from the name and opens nothing else than a name, so each segment it encodes is reached
// through a link here to a file that lives in memory only. A small process of its own removes
// the folder when the program ends, however it ends (SIGKILL included), and the program
// removes each link as soon as the writer has opened it.
class ScratchFolder {
 public:
  // In the first of scratchPlaces() where a link can be made and followed. Null, with
  // `failure` set, when none will do or no keeper can be started.
  static std::unique_ptr<ScratchFolder> create(std::string& failure);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // A name ending `.avi` that leads to the descriptor `fd` of this process; "" on failure,
  // with errno set.
  std::string linkTo(int fd, long number) const;
  void unlink(const std::string& link) const;
  const std::string& path() const { return path_; }
  pid_t keeper() const { return keeper_; }

 private:
  ScratchFolder(std::string path, int keeperPipe, pid_t keeper)
      : path_(std::move(path)), keeperPipe_(keeperPipe), keeper_(keeper) {}
  const std::string path_;
  const int keeperPipe_;
  const pid_t keeper_;
};

}  // namespace cliptail
