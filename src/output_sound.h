// The output's sound: encoded as the frames are written, its packets pushed to the muxer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "containers.h"
#include "input_sound.h"
#include "joined_sound.h"
#include "muxer.h"

struct AVAudioFifo;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace cliptail {

// The samples of the output's sound to leave out at its start, or, when negative, of silence
// to put before it, for an encoder whose priming is `priming` samples.
int64_t leadSamples(const SoundFormat& format, int priming);

// About 160 kbit/s for stereo, half that for mono.
int64_t soundBitRate(int channels);

// The output's sound, encoded beside the pictures into the same file: every input's sound in
// its part, one after the other through one encoder, a part's sound cut or filled with silence
// to the length of its frames. Made as the frames are written, a few behind them so that each
// step is decided with the frames' times ahead of it, and its packets pushed to the muxer
// (muxer.h), which puts each with its frames.
class OutputSound {
 public:
  // Adds the sound's stream to `muxer` (the file `name`, at `rate` frames per second), before
  // its header, and opens its encoder; `inputs` holds the sound of each input by its number,
  // null for none. Null when no input has sound, or with `why` when it cannot be stored.
  static std::unique_ptr<OutputSound> open(Muxer& muxer, const char* name, int32_t rate,
                                           std::vector<std::unique_ptr<InputSound>> inputs,
                                           std::string& why);
  ~OutputSound();
  OutputSound(const OutputSound&) = delete;
  OutputSound& operator=(const OutputSound&) = delete;

  // Output frame `frame` (from 0) is the first of input `number`. From the thread that adds
  // the frames, before that frame is added.
  void beginInput(int number, int64_t frame) { joined_->beginInput(number, frame); }
  // The frame just added shows the time `ms` of its input (its own timestamp, negative when
  // unknown): the first of a part is where its sound starts. From the same thread.
  void frameShown(double ms) { joined_->frameShown(ms); }
  // Frame `written` was the last added: the sound is made and pushed up to where the frame
  // that far behind it is shown, each step then decided with the frames ahead of it. A sound
  // that cannot be encoded ends instead, the pictures going on. One thread at a time.
  void follow(int64_t written);
  // The frames end at frame `frames`, no more coming: the sound up to where it is shown, then
  // the encoder's last packets; or, where the sound was made past it already (the encoders
  // cut short), no more.
  void finish(int64_t frames);
  // Before finish(), from any thread: see JoinedSound::stopWaiting.
  void stopWaiting() const { joined_->stopWaiting(); }
  // The stream's index in the muxer.
  int stream() const;
  // What the user should know of the sound as stored: a part whose sound ended early, an
  // encoder that failed; a line each.
  std::vector<std::string> notes() const;
  // Whether the sound was written to the end, no encoder or write failing part-way.
  bool whole() const { return failure_.empty() && muxer_.soundRefused().empty(); }

 private:
  OutputSound(Muxer& muxer, std::string name, int32_t rate);
  // Encodes and pushes the sound up to where frame `frames` is shown.
  void writeUpTo(int64_t frames);
  void produce(int64_t upTo);
  bool queueSilence(int64_t samples);
  void encode(bool last);
  void pushPackets();
  // Notes why an input's sound, its part over, ended early if it did.
  void noteEnd(const InputSound& input);
  void stop(const std::string& why);

  Muxer& muxer_;
  const std::string name_;
  const int32_t rate_;
  const int64_t behind_;  // frames the sound is made behind the last written
  AVCodecContext* encoder_ = nullptr;
  AVStream* stream_ = nullptr;
  int channels_ = 0;
  int64_t lead_ = 0;     // encoded samples before the output's time 0, when negative
  int64_t priming_ = 0;  // added to the packets' times where they are to hold the priming
  std::unique_ptr<JoinedSound> joined_;

  AVAudioFifo* queued_ = nullptr;  // samples not yet encoded
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<float> silence_;
  std::vector<float> interleaved_;  // a frame's samples, planar, for an interleaving encoder
  int64_t left_ = 0;                // samples made still to be left out at the start
  int64_t encoded_ = 0;             // samples handed to the encoder
  int64_t reached_ = 0;             // the frame up to whose end the sound is made
  int64_t tag_ = 0;                 // that the packets given now are tagged with
  bool ended_ = false;
  bool finished_ = false;
  std::string failure_;
  std::vector<std::string> notes_;
};

}  // namespace cliptail
