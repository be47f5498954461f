/*
 * Keeps an input open under a shared lock, with the device, inode and size it had at opening, and
 * later compares them with what the system reports. The path shows whether another file has taken
 * the name, the descriptor whether the held file changed size. The descriptor lives as long as the
 * object, and closing it gives up the lock.
 */
#include "input_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace cliptail {

std::unique_ptr<InputFile> InputFile::hold(const std::string& path) {
  // Not blocking: a FIFO would wait here for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return nullptr;
  }
  flock(fd, LOCK_SH | LOCK_NB);
  return std::unique_ptr<InputFile>(
      new InputFile(path, fd, info.st_dev, info.st_ino, info.st_size));
}

InputFile::~InputFile() { close(fd_); }

std::string InputFile::changeLine(int number, const char* name) const {
  const std::string input = "Input " + std::to_string(number) + " ('" + name + "')";
  struct stat now;
  // A failed lookup, as after a removal, is not a replacement: the size is then still checked
  // through the descriptor.
  if (stat(path_.c_str(), &now) == 0 && (now.st_dev != device_ || now.st_ino != inode_)) {
    return input + " was replaced by another file while it was read; the run ends there.\n";
  }
  if (fstat(fd_, &now) != 0 || now.st_size == size_) return "";
  const std::string sizes =
      ", from " + std::to_string(size_) + " to " + std::to_string(now.st_size) + " bytes";
  if (now.st_size < size_)
    return input + " was cut short while it was read" + sizes + "; the run ends there.\n";
  // Read on, it would end where the writer happens to be, in a frame half written.
  return input + " grew while it was read" + sizes +
         ", as a file still being written does; the run ends there.\n";
  return "";
}

}  // namespace cliptail
