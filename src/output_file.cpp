// The output file: its name, its lock, and which file at that name may be replaced.
#include "output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

extern "C" {
#include <libavformat/avformat.h>
}

namespace cliptail {
namespace {

// Where the link at `name` points, when it is one whose target does not exist; else "".
std::string missingLinkTarget(const std::string& name) {
  std::error_code error;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(name, error))) return "";
  const std::filesystem::path target = std::filesystem::read_symlink(name, error);
  return error ? "" : target.string();
}

// Whether the regular file open at `fd` is one this program may replace unasked.
bool replaceable(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && mayReplace(info.st_size, writingApplicationOf(fd));
}

}  // namespace

std::string fileUrl(const std::string& name) { return "file:" + name; }

bool mayReplace(int64_t bytes, const std::string& tag) {
  return bytes == 0 || tag == "Cliptail" || tag.rfind("Cliptail ", 0) == 0;
}

std::string writingApplicationOf(int fd) {
  AVDictionary* options = nullptr;
  // The file alone: a playlist or a reference in it is not followed to other files or hosts.
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* file = nullptr;
  const std::string path = fileUrl("/proc/self/fd/" + std::to_string(fd));
  const int opened = avformat_open_input(&file, path.c_str(), nullptr, &options);
  av_dict_free(&options);
  std::string tag;
  // Each demuxer names the tag as its container does: AVI's ISFT reads as "software", the
  // others' (Matroska's ENCODER, MOV's and MP4's (c)too, ASF's WM/EncodingSettings) as "encoder".
  for (const char* key : {"encoder", "software"}) {
    const AVDictionaryEntry* entry =
        opened < 0 ? nullptr : av_dict_get(file->metadata, key, nullptr, 0);
    if (entry != nullptr && tag.empty()) tag = entry->value;
  }
  avformat_close_input(&file);
  return tag;
}

bool replaceableAt(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno == ENOENT;
  // What another run is storing into, a .mov without its index yet, is for open() to refuse.
  const bool may = flock(fd, LOCK_SH | LOCK_NB) != 0 || replaceable(fd);
  ::close(fd);
  return may;
}

bool OutputFile::lock(int fd, std::string& why) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) {
    why = std::strerror(errno);
    return false;
  }
  // Runs that read a file hold it shared; one that stores into it holds it alone.
  const bool shared = flock(fd, LOCK_SH | LOCK_NB) == 0;
  if (shared) flock(fd, LOCK_UN);
  why = shared ? kRead : kBusy;
  return false;
}

std::unique_ptr<OutputFile> OutputFile::open(const std::string& name, bool replaceAny,
                                             std::string& why) {
  // Neither created nor emptied until the run has started: a file that another run holds, or
  // that a run that cannot start would have replaced, is left as it is. Not blocking: a FIFO
  // put in its place would hold the run here.
  const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat info;
  std::string missing;
  if (fd < 0 && errno != ENOENT) {
    why = std::strerror(errno);
  } else if (fd < 0 && !(missing = missingLinkTarget(name)).empty()) {
    // Not created through the link: its target is named, for the user to see where it went.
    why = "it is a link to '" + missing + "', which does not exist";
  } else if (fd < 0) {
    // A new file must be creatable where it is named.
    const std::string folder = std::filesystem::path(name).parent_path().string();
    if (faccessat(AT_FDCWD, folder.empty() ? "." : folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      why = std::strerror(errno);
    } else {
      return std::unique_ptr<OutputFile>(new OutputFile(name, -1, replaceAny));
    }
  } else if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    why = "it is not a regular file that can be written";
  } else if (!lock(fd, why)) {
  } else if (!replaceAny && !replaceable(fd)) {
    // Someone's original, named as the output by a slip of the positions, say.
    why = kNotOurs;
  } else {
    return std::unique_ptr<OutputFile>(new OutputFile(name, fd, replaceAny));
  }
  if (fd >= 0) ::close(fd);
  return nullptr;
}

OutputFile::~OutputFile() { close(); }

bool OutputFile::create(std::string& why) {
  bool created = false;
  if (fd_ < 0) {
    fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    created = fd_ >= 0;
    // Made by another in the meantime: it is then that file's lock that counts.
    if (fd_ < 0 && errno == EEXIST) {
      fd_ = ::open(name_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    }
    if (fd_ < 0) {
      why = std::strerror(errno);
      return false;
    }
    bool had = lock(fd_, why);
    if (had && !created && !replaceAny_ && !replaceable(fd_)) {
      why = kNotOurs;
      had = false;
    }
    if (!had) {
      close();
      return false;
    }
  }
  // Only a file that holds something is emptied: ext4 writes back every block of a file
  // emptied by a truncation when it is first closed, which at the end of a run took 0.5 s
  // for a 1.2 GB file.
  struct stat info;
  if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) ||
      (info.st_size != 0 && ftruncate(fd_, 0) != 0)) {
    why = "it is not a regular file that can be written";
    if (created && atItsName()) ::unlink(name_.c_str());
    return false;
  }
  device_ = info.st_dev;
  inode_ = info.st_ino;
  return true;
}

bool OutputFile::atItsName() const {
  struct stat info;
  return stat(name_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
}

void OutputFile::replacedBy(int fd, dev_t device, ino_t inode) {
  close();
  fd_ = fd;
  device_ = device;
  inode_ = inode;
}

void OutputFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace cliptail
