#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "colours.h"
#include "input_sound.h"
#include "picture.h"

struct AVFormatContext;
struct AVPacket;

namespace cliptail {

class OutputSound;
class VideoEncoder;

// FFmpeg directly, for every file the program reads or writes: the catch-all order would try
// GStreamer and the image-sequence reader first, burying the program's own message under
// theirs.
int videoBackend();

// Whether the output's name ends as a container the program stores into: DIV3 in .avi, .mkv,
// .mov, .asf and .wmv, H.264 in .mp4 and .m4v, VP9 in .webm. Any other name would be written
// as something else (an image sequence over the user's files, a stream that no reader takes)
// or not at all.
bool holdsVideo(const char* name);

// The last line of a run whose output holds every one of its `frames`.
std::string storedLine(int64_t frames, const std::string& name);

// Whether a write that failed with this error means the file takes no more frames.
bool isStorageError(int error);

// The name the program writes in the writing-application tag of every file it stores:
// "Cliptail" and its version.
std::string writingApplication();

// Whether an existing output of `bytes` bytes, whose writing-application tag reads `tag` ("" for
// none), may be replaced unasked: when it is empty (a run cut short before its header, or a file
// made for it), or when the tag names this program, of any version.
bool mayReplace(int64_t bytes, const std::string& tag);

// The writing-application tag of the file open at `fd` as libavformat reads it back, however its
// container stores it: "" for a file without one or that is no video it reads.
std::string writingApplicationOf(int fd);

// Whether the file at `name` may be replaced unasked: there is none, mayReplace lets it go, or
// another run is storing into it, which OutputVideo::open refuses.
bool replaceableAt(const std::string& name);

// The output file. The encoder (video_encoder.h) hands over its packets in order, and this file
// muxes them, as each comes, into the one file at `name`, its header stating the stream as the
// encoder makes it. Each write into the file is checked, as is that the file is still the one
// at its name, and the finished file is read back and its frames counted against those
// written. The file is
// locked for the whole run, so that a second run cannot write into it at the same time.
// The inputs' sound goes into it too, beside the frames (output_sound.h).
class OutputVideo {
 public:
  // Ready to store, the encoders running, but nothing written: an existing file is locked and
  // left as it is, and none is created yet. Null when the file cannot be written or locked or
  // the encoders cannot start; `why` then says so, and is kBusy when another run stores into
  // the file, kRead when another run reads it, kNotOurs when it is a file that mayReplace does
  // not let go and `replaceAny` is not given. No more than `mostWriters` encoders work side by
  // side.
  // `sounds` holds the sound of each input (null for none); a sound that cannot be stored
  // is named in one line on standard error, and the pictures are stored without it.
  // `inputColours`, as described(), settle the colours the file is stored in (outputColours).
  static std::unique_ptr<OutputVideo> open(const std::string& name, int32_t rate, cv::Size size,
                                           std::string* why = nullptr,
                                           int mostWriters = std::numeric_limits<int>::max(),
                                           std::vector<std::unique_ptr<InputSound>> sounds = {},
                                           bool replaceAny = false,
                                           const std::vector<Colours>& inputColours = {});
  static constexpr const char* kBusy = "another run is storing into it";
  static constexpr const char* kRead = "another run is reading it";
  static constexpr const char* kNotOurs = "another program wrote it";
  // Creates the file or empties it: only once the run's readers and writers run, so that a run
  // that cannot start leaves an existing file as it was. False, with `why` set, when the file
  // cannot be had.
  bool start(std::string& why);
  ~OutputVideo();

  // The next frame written is the first of input `number`, whose sound plays from there.
  void beginInput(int number);
  // Adds a frame, in colours(); false once the file takes no more: a write failed, the file is
  // no longer at its name, or it was finished. `time` is the frame's own time in its input, in
  // milliseconds (negative when unknown): an input's sound starts at its first frame's.
  bool write(const Planes& frame, double time = -1);
  // Finishes the file and checks it: true when the file at its name holds every frame
  // written and no stop signal came, which one line on standard error then says. Otherwise one
  // line on standard error says what happened. Only the first call does the work; any later
  // one, from any thread, waits for it and gives its answer. Without `readBack` the frames are
  // not counted again, which for a long file takes a while: a run that was asked to stop must
  // end soon. A file never started is left as it was, unsaid.
  bool finish(bool readBack = true);
  // A stop signal: the file is to be finished now, with the frames encoded by then rather
  // than every frame written (video_encoder.h), and without reading it back; a line then says
  // how many it holds, all of them if so, also when the file was already finished. Any
  // thread, at any time after the start.
  void cut();
  bool finished() const;
  // How many encoders work side by side.
  int writers() const;
  // The colours the file is stored in and tagged with.
  const Colours& colours() const { return colours_; }

 private:
  OutputVideo(std::string name, int fd, bool replaceAny);
  // Takes the file's lock, or says who holds it.
  static bool lock(int fd, std::string& why);
  bool stillAtItsName() const;
  // The "Stopped:" line, once.
  void sayStopped();
  bool prepare(int32_t rate, cv::Size size, int mostWriters,
               std::vector<std::unique_ptr<InputSound>> sounds,
               const std::vector<Colours>& inputColours, std::string& why);
  bool writeHeader();
  // Puts a copy of the fragmented file, its index at the front, in its place: "" when done,
  // else why not, the fragmented file left as it is, which plays all the same.
  std::string moveIndexToFront();
  std::string copyWithIndexAtFront(int fd, const std::string& path);
  // Muxes the encoder's next packet, and the sound up to the end of its frame; false once the
  // file takes no more.
  bool mux(AVPacket* packet);
  void muxFailed(const std::string& why);
  std::string muxFailure() const;
  static int writeBytes(void* self, uint8_t* bytes, int size);
  static int64_t seekBytes(void* self, int64_t offset, int whence);

  const std::string name_;
  int fd_;  // holds the lock until the file is finished; -1 until a new file is created
  const bool replaceAny_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool started_ = false;
  std::atomic<bool> cut_{false};
  int32_t rate_ = 0;
  cv::Size size_;
  Colours colours_;
  mutable std::mutex mutex_;
  int64_t written_ = 0;
  std::string failure_;  // why the file takes no more frames; empty while it does
  bool finished_ = false;
  bool stored_ = false;
  int64_t held_ = 0;                // frames in the finished file
  std::atomic<bool> whole_{false};  // finished holding every frame it could
  std::atomic<bool> stopSaid_{false};

  // The muxer: used by one encoder thread at a time, then by finish once they have ended.
  AVFormatContext* muxer_ = nullptr;
  bool headerWritten_ = false;
  bool fragmented_ = false;  // an .mp4, in fragments until it is finished
  // An .mp4 or a Matroska file (.mkv, .webm), each frame written with its sound in a piece whole
  // in itself: a fragment, a cluster.
  bool inPieces_ = false;
  int64_t wholeBytes_ = 0;  // the file up to the end of its last piece
  int64_t muxed_ = 0;
  int writeError_ = 0;  // errno of the last write into the file that failed
  mutable std::mutex muxMutex_;
  std::string muxFailure_;

  std::unique_ptr<OutputSound> sound_;  // written with the frames, by the same thread
  std::unique_ptr<VideoEncoder> encoder_;
  int encoderThreads_ = 1;  // the threads the encoder was given
};

}  // namespace cliptail
