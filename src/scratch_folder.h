#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace cliptail {

// A private folder for the names that OpenCV's writer must be given: it picks the container
// from the name and opens nothing else than a name, so each segment it encodes is reached
// through a link here to a file that lives in memory only. A small process of its own removes
// the folder when the program ends, however it ends (SIGKILL included), and the program
// removes each link as soon as the writer has opened it.
class ScratchFolder {
 public:
  // Under TMPDIR, else /tmp. Null, with `failure` set, when the folder or its keeper cannot
  // be made.
  static std::unique_ptr<ScratchFolder> create(std::string& failure);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // A name ending `.avi` that leads to the descriptor `fd` of this process; "" on failure.
  std::string linkTo(int fd, long number) const;
  void unlink(const std::string& link) const;
  const std::string& path() const { return path_; }

 private:
  ScratchFolder(std::string path, int keeperPipe, pid_t keeper)
      : path_(std::move(path)), keeperPipe_(keeperPipe), keeper_(keeper) {}
  const std::string path_;
  const int keeperPipe_;
  const pid_t keeper_;
};

}  // namespace cliptail
