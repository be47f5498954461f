#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>

namespace cliptail {

// FFmpeg directly, for every file the program reads or writes: the catch-all order would try
// GStreamer and the image-sequence reader first, burying the program's own message under
// theirs.
int videoBackend();

// Whether the output's name ends as a container that holds DIV3 frames that read back
// (.avi, .mkv, .mov, .asf, .wmv). Any other name would be written as something else (an
// image sequence over the user's files, a stream that no reader takes) or not at all.
bool holdsDiv3(const char* name);

// Whether a write that failed with this error means the file takes no more frames.
bool isStorageError(int error);

// The output file. OpenCV's writer reports nothing, neither a failed write nor a file that
// has gone, so each write is checked, and the finished file is read back and its frames
// counted against those written.
class OutputVideo {
 public:
  // Null when the writer does not open `name`.
  static std::unique_ptr<OutputVideo> open(const std::string& name, int32_t rate, cv::Size size);

  // Adds a frame; false once the file takes no more: a write failed, the file is no longer
  // at its name, or it was finished.
  bool write(const cv::Mat& frame);
  // Finishes the file and checks it: true when the file at its name holds every frame
  // written. Otherwise one line on standard error says what happened. Only the first call
  // does the work; any later one, from any thread, waits for it and gives its answer. Without
  // `readBack` the frames are not counted again, which for a long file takes a while: a run
  // that was asked to stop must end soon.
  bool finish(bool readBack = true);
  bool finished() const;

 private:
  OutputVideo(std::string name, std::unique_ptr<cv::VideoWriter> writer, dev_t device, ino_t inode);
  bool stillAtItsName() const;

  const std::string name_;
  const dev_t device_;
  const ino_t inode_;
  mutable std::mutex mutex_;
  std::unique_ptr<cv::VideoWriter> writer_;
  int64_t written_ = 0;
  std::string failure_;  // why the file takes no more frames; empty while it does
  bool finished_ = false;
  bool stored_ = false;
};

}  // namespace cliptail
