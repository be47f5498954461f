#pragma once

#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "input_sound.h"

struct AVCodecParameters;
struct AVFormatContext;

namespace cliptail {

class OutputSound;
class SegmentEncoders;
class ScratchFolder;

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

// The output file. OpenCV's writer encodes every frame, a segment at a time on several cores
// (segment_encoders.h), and this file gathers the segments' packets in order, as each is
// done, into the one file at `name`. It reports what OpenCV's writer would not: each write
// into the file is checked, as is that the file is still the one at its name, and the
// finished file is read back and its frames counted against those written. The file is
// locked for the whole run, so that a second run cannot write into it at the same time.
// The inputs' sound goes into it too, beside the frames (output_sound.h).
class OutputVideo {
 public:
  // Null when the file cannot be opened, locked or prepared; `why` then says so, and is
  // kBusy when another run holds the file. No more than `mostWriters` writers encode.
  // `sounds` holds the sound of each input (null for none); a sound that cannot be stored
  // is named in one line on standard error, and the pictures are stored without it.
  static std::unique_ptr<OutputVideo> open(const std::string& name, int32_t rate, cv::Size size,
                                           std::string* why = nullptr,
                                           int mostWriters = std::numeric_limits<int>::max(),
                                           std::vector<std::unique_ptr<InputSound>> sounds = {});
  static constexpr const char* kBusy = "another run is storing into it";
  ~OutputVideo();

  // The next frame written is the first of input `number`, whose sound plays from there.
  void beginInput(int number);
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
  // How many writers encode side by side.
  int writers() const;
  // Appends the packets of one encoded segment, an .avi file, as the encoders do; false once
  // the file takes no more, and for a segment whose stream differs from those before it.
  bool append(int segmentFd, int64_t frames);

 private:
  OutputVideo(std::string name, int fd, dev_t device, ino_t inode);
  bool stillAtItsName() const;
  bool prepare(int32_t rate, cv::Size size, int mostWriters,
               std::vector<std::unique_ptr<InputSound>> sounds, std::string& why);
  // The header, stating the stream as the first segment was encoded, or with no segment as
  // the encoders would have made it.
  bool writeHeader(const AVCodecParameters* encoded);
  void muxFailed(const std::string& why);
  std::string muxFailure() const;
  static int writeBytes(void* self, uint8_t* bytes, int size);
  static int64_t seekBytes(void* self, int64_t offset, int whence);

  const std::string name_;
  int fd_;  // holds the lock until the file is finished
  const dev_t device_;
  const ino_t inode_;
  int32_t rate_ = 0;
  mutable std::mutex mutex_;
  int64_t written_ = 0;
  std::string failure_;  // why the file takes no more frames; empty while it does
  bool finished_ = false;
  bool stored_ = false;

  // The muxer: used by one encoder thread at a time, then by finish once they have ended.
  AVFormatContext* muxer_ = nullptr;
  bool headerWritten_ = false;
  AVCodecParameters* segmentShape_ = nullptr;  // the first segment's stream
  int64_t muxed_ = 0;
  int writeError_ = 0;  // errno of the last write into the file that failed
  mutable std::mutex muxMutex_;
  std::string muxFailure_;

  std::unique_ptr<OutputSound> sound_;  // written with the frames, by the same thread
  std::unique_ptr<ScratchFolder> scratch_;
  std::unique_ptr<SegmentEncoders> encoders_;
};

}  // namespace cliptail
