#pragma once

// An input file held while it is read, and whether it was replaced, cut short or grew.

#include <sys/types.h>

#include <memory>
#include <string>

namespace cliptail {

// A local input file as the run holds it while reading: a shared lock, which the exclusive
// lock of another run's output then fails on, so that the other run does not write over what
// this one reads; and the file as it was when opened, so that one replaced or cut short
// part-way (by a program that takes no lock) is noticed rather than read as an early end.
class InputFile {
 public:
  // Null for anything but a regular file (a URL, a device, a FIFO). A file that another run
  // stores into is held without the lock.
  static std::unique_ptr<InputFile> hold(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The line that says how input `number` named `name` changed since it was opened, or ""
  // while it has not: another file at its name, fewer bytes than it had, or more (a file
  // still being written). Removed from its folder, it is still read whole, and is not taken
  // as changed.
  std::string changeLine(int number, const char* name) const;

 private:
  InputFile(std::string path, int fd, dev_t device, ino_t inode, off_t size)
      : path_(std::move(path)), fd_(fd), device_(device), inode_(inode), size_(size) {}
  const std::string path_;
  const int fd_;
  const dev_t device_;
  const ino_t inode_;
  const off_t size_;
};

}  // namespace cliptail
