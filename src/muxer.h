// The one muxing stage: the pictures' packets and the sound's, each pushed as it comes,
// interleaved into the file in one order.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "containers.h"

struct AVFormatContext;
struct AVPacket;

namespace cliptail {

// The name the program writes in the writing-application tag of every file it stores:
// "Cliptail" and its version.
std::string writingApplication();

// Writes the header of `muxer`, the program named in it as the writing application, with these
// MP4 flags (none when null).
int writeHeaderOf(AVFormatContext* muxer, const char* movflags);

// Writes every byte into `fd`, or sets `error` to why not; as AVIOContext's callbacks take it.
int writeAll(int fd, const uint8_t* bytes, int size, int& error);
int64_t seekIn(int fd, int64_t offset, int whence);

// The pictures' packets come from the video encoder in order, the sound's from its encoder as
// the frames are written, each tagged with the frame up to whose end the sound was made when
// its encoder gave it. Frame m's packet goes in, then the sound of up to the end of frame m+1,
// then the file is cut at a piece's end (containers in pieces): so that the file holds the
// sound of the frames it holds whenever the run ends, and the same pushes make the same file
// whichever thread pushes first. A frame whose sound has yet to come waits for it.
class Muxer {
 public:
  // The muxer of `container` for `name` at `rate` frames per second, its bytes into the file
  // that `fd` is the descriptor of (set once it is created); `atItsName` tells whether the file
  // at the name is still the one written. Null with `why` set.
  static std::unique_ptr<Muxer> open(const Container& container, const std::string& name,
                                     int32_t rate, const int* fd, std::function<bool()> atItsName,
                                     std::string& why);
  ~Muxer();
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // For the streams' set-up, before the first packet; and the packets' interleaving after it.
  AVFormatContext* context() { return muxer_; }
  const Container& container() const { return container_; }
  // A sound will be pushed: each frame waits for its sound.
  void expectSound() { soundExpected_ = true; }

  // The encoder's next packet, its times in frames; false once the file takes no more.
  bool video(AVPacket* packet);
  // A packet of the sound, its times at kSoundRate, given while it was made up to the end of
  // frame `tag`, its sound
  // starting at output sample `start`; taken from `packet`.
  void sound(AVPacket* packet, int64_t tag, int64_t start);
  // The sound is made up to the end of frame `frames`: the packets for those frames are all in.
  void soundReached(int64_t frames);
  // No more sound comes after those of `tag`: the frames wait for none.
  void soundEnded(int64_t tag);
  // The sound's last packets come (tagged after every frame): the frames wait for none.
  void soundFinished();
  // Why a packet of the sound was refused by the container, the file still taking the
  // pictures; "" while none was.
  std::string soundRefused() const;

  // Writes the header if no frame did (a video of none), every packet held, the sound's that
  // lie past the last frame left out, and the trailer. False, with failure() set, when the
  // file took no more.
  bool finish();
  std::string failure() const;
  // The frames written into the file, and the file's length up to its last whole piece.
  int64_t muxed() const;
  // The frames pushed, written or not.
  int64_t received() const;
  int64_t wholeBytes() const;
  // errno of the last write into the file that failed, 0 for none.
  int writeError() const;
  bool headerWritten() const;
  // How long the sound's last packet plays, in its stream's time base (the fragments do not keep
  // it); its stream's index, -1 without sound.
  int64_t lastSoundDuration() const;
  int soundStream() const;

 private:
  Muxer(const Container& container, int32_t rate, const int* fd, std::function<bool()> atItsName);
  struct Sound {
    AVPacket* packet;
    int64_t tag;
    int64_t start;
  };
  bool writeHeader();
  // Writes what may go now; false once the file takes no more.
  bool drain();
  bool writeFrame(AVPacket* packet);
  bool writeSound(AVPacket* packet);
  void fail(const std::string& why);
  static int writeBytes(void* self, uint8_t* bytes, int size);
  static int64_t seekBytes(void* self, int64_t offset, int whence);

  const Container& container_;
  const int32_t rate_;
  const int* const fd_;
  const std::function<bool()> atItsName_;
  AVFormatContext* muxer_ = nullptr;
  bool soundExpected_ = false;

  mutable std::mutex mutex_;
  std::deque<AVPacket*> frames_;  // pushed, not yet written
  std::deque<Sound> sounds_;
  int64_t received_ = 0;  // frames pushed
  int64_t reached_ = 0;
  int64_t madeTo_ = 0;  // the last frame the sound was made to, its last packets aside
  int64_t endedAt_ = INT64_MAX;
  int64_t soundWritten_ = 0;
  int64_t lastSoundDuration_ = 0;
  std::string soundRefused_;
  bool headerWritten_ = false;
  int64_t muxed_ = 0;
  int64_t wholeBytes_ = 0;
  int writeError_ = 0;
  std::string failure_;
};

}  // namespace cliptail
