#include "output_video.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <opencv2/videoio/registry.hpp>

namespace cliptail {
namespace {

// FFmpeg takes "pipe:1.avi" or "tcp://host/x.avi" as somewhere other than a file; with this
// prefix a name always means the file it names.
std::string fileUrl(const std::string& name) { return "file:" + name; }

// The frames the file holds, counted as packets of its video stream, without decoding them.
int64_t framesIn(const std::string& name) {
  cv::VideoCapture capture(fileUrl(name), videoBackend());
  if (!capture.isOpened()) return 0;
  capture.set(cv::CAP_PROP_FORMAT, -1);
  int64_t frames = 0;
  while (capture.grab()) ++frames;
  return frames;
}

}  // namespace

int videoBackend() {
  static const int backend =
      cv::videoio_registry::hasBackend(cv::CAP_FFMPEG) ? cv::CAP_FFMPEG : cv::CAP_ANY;
  return backend;
}

bool holdsDiv3(const char* name) {
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr || std::strchr(dot, '/') != nullptr || dot == name || dot[-1] == '/') {
    return false;
  }
  for (const char* container : {".avi", ".mkv", ".mov", ".asf", ".wmv"}) {
    if (strcasecmp(dot, container) == 0) return true;
  }
  return false;
}

bool isStorageError(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO || error == EROFS;
}

OutputVideo::OutputVideo(std::string name, std::unique_ptr<cv::VideoWriter> writer, dev_t device,
                         ino_t inode)
    : name_(std::move(name)), device_(device), inode_(inode), writer_(std::move(writer)) {}

std::unique_ptr<OutputVideo> OutputVideo::open(const std::string& name, int32_t rate,
                                               cv::Size size) {
  std::unique_ptr<cv::VideoWriter> writer;
  try {
    writer = std::make_unique<cv::VideoWriter>(fileUrl(name), videoBackend(),
                                               cv::VideoWriter::fourcc('D', 'I', 'V', '3'),
                                               static_cast<double>(rate), size, true);
  } catch (const std::exception&) {
    return nullptr;  // out of memory for a huge frame size, say
  }
  struct stat info;
  if (!writer->isOpened() || stat(name.c_str(), &info) != 0) return nullptr;
  return std::unique_ptr<OutputVideo>(
      new OutputVideo(name, std::move(writer), info.st_dev, info.st_ino));
}

bool OutputVideo::stillAtItsName() const {
  struct stat info;
  return stat(name_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
}

bool OutputVideo::write(const cv::Mat& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_ || !failure_.empty()) return false;
  // The writer drops the error of a failed write, but the failed system call leaves it here.
  errno = 0;
  try {
    writer_->write(frame);
  } catch (const std::exception&) {
    failure_ = "the video writer failed";
    return false;
  }
  const int error = errno;
  ++written_;
  if (isStorageError(error)) {
    failure_ = std::strerror(error);
  } else if (!stillAtItsName()) {
    failure_ = "it was removed or replaced while being written";
  }
  return failure_.empty();
}

bool OutputVideo::finish(bool readBack) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return stored_;
  finished_ = true;
  errno = 0;
  writer_->release();
  if (failure_.empty() && isStorageError(errno)) failure_ = std::strerror(errno);
  const bool atItsName = stillAtItsName();
  if (failure_.empty() && !atItsName) failure_ = "it was removed or replaced while being written";
  int64_t held = !atItsName ? 0 : readBack || !failure_.empty() ? framesIn(name_) : written_;
  // A write cut short leaves the last frame in the file cut too: only whole ones count.
  if (!failure_.empty() && held > 0) --held;
  if (failure_.empty() && held != written_) failure_ = "frames are missing from it";
  stored_ = failure_.empty();
  if (!stored_) {
    std::fprintf(stderr,
                 "Could not store the whole video into '%s' (%s); it holds %lld of the %lld "
                 "frames written.\n",
                 name_.c_str(), failure_.c_str(), static_cast<long long>(held),
                 static_cast<long long>(written_));
  }
  return stored_;
}

bool OutputVideo::finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

}  // namespace cliptail
