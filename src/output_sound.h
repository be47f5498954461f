#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "input_sound.h"

struct AVAudioFifo;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace cliptail {

// How the sound is stored in a container: by which encoder, and how its priming (the samples
// an encoder puts before the sound) is placed so that a player presents the sound in time.
struct SoundFormat {
  const char* encoder = nullptr;  // null for a container that holds none
  // Whether the container records the priming without moving the pictures (an edit list),
  // so that players leave it out; elsewhere the sound is moved to make up for it.
  bool recordsPriming = false;
  // Where it does not: 1 where the decoder presents the priming, so that the sound must
  // start that many samples in; -1 where the decoder leaves out a frame's worth instead,
  // so that as much silence must come first.
  int primingShift = 0;
  // Where it records it as a delay that players take from the packets' times (WebM's codec
  // delay): the first packet is timed at the start of the file, priming included.
  bool primingTimed = false;
};
SoundFormat soundFormatFor(const char* outputName);
// However the priming is placed, the encoder is given its samples in the output's time (those
// left out or put first counted before 0) and its packets keep the times it gives them, so that
// a decoder's first frame carries the time of the sound it holds.

// The samples of the output's sound to leave out at its start, or, when negative, of silence
// to put before it, for an encoder whose priming is `priming` samples.
int64_t leadSamples(const SoundFormat& format, int priming);

// The output's channels for inputs of these channels (0 for one without sound): mono when
// every input with sound is mono, else stereo; 0 when none has sound.
int soundChannels(const std::vector<int>& inputChannels);

// About 160 kbit/s for stereo, half that for mono.
int64_t soundBitRate(int channels);

// The sound of the join, as the output stores it and the window plays it: every input's sound
// in its part, one after the other, a part's sound cut or filled with silence to the length
// of its frames, and its stretch changed where it would stray from their own times (what lies
// between two frames too far apart to follow is cut; a sound at its own speed is left as it
// is). Made a step at a time, each decided at its start from the frames' times known then, so
// that the same steps with the same times make the same sound, sample for sample.
class JoinedSound {
 public:
  // Samples made at a time: the sound of a frame at low rates, a fraction at high ones.
  static constexpr int64_t kStep = 4096;

  // At `rate` frames per second, `channels` channels; `inputs` holds the sound of each input by
  // its number, null for none. `ended` learns each input's sound as its part is over.
  JoinedSound(int32_t rate, int channels, std::vector<std::unique_ptr<InputSound>> inputs,
              std::function<void(const InputSound&)> ended);
  JoinedSound(const JoinedSound&) = delete;
  JoinedSound& operator=(const JoinedSound&) = delete;

  // Output frame `frame` (from 0) is the first of input `number`; before that frame's sound is
  // made.
  void beginInput(int number, int64_t frame);
  // The frame just added shows the time `ms` of its input (its own timestamp, negative when
  // unknown): the first of a part is where its sound starts.
  void frameShown(double ms);
  // Appends to `into` (planar float of the channels given) the next step of the sound, up to
  // sample `upTo` at most: the samples made, 0 when none are due, -1 when there was no memory.
  int64_t make(AVAudioFifo* into, int64_t upTo);
  // The samples made so far, from the output's start.
  int64_t made() const { return made_; }
  // Ends every part: the rest of its sound is not wanted.
  void endAll();
  // Its inputs' sound is taken from what their demuxers have given, none waited for: the
  // output is finishing, and an input may be stalled. From any thread.
  void stopWaiting() const;

 private:
  void release(int number);
  // Keeps the sound of `input`, read next for `part`, with its frames' own times.
  void follow(InputSound& input, size_t part);

  const int32_t rate_;
  const int channels_;
  const std::function<void(const InputSound&)> ended_;
  std::map<int, std::unique_ptr<InputSound>> inputs_;
  std::vector<std::function<void()>> waitingStoppers_;  // of every input, released or not
  std::vector<float> silence_;

  // The frames are added on one thread and the sound may be made on another.
  std::mutex partsMutex_;
  std::vector<int64_t> partFrames_;  // the first frame of each part
  std::vector<int> partInputs_;      // and its input
  std::vector<double> partStarts_;   // and the own time of that frame, in ms; -1 until known
  std::vector<std::vector<double>> partTimes_;  // and of each of its frames, as followed

  int64_t made_ = 0;
  size_t part_ = 0;       // the part being made
  bool landing_ = false;  // its sound's stretch brings it back to its frames
};

// The output's sound, encoded beside the muxer of its pictures into the same file: every
// input's sound in its part, one after the other through one encoder, a part's sound cut
// or filled with silence to the length of its frames. Written as the frames are, up to the
// time of the last frame, so that the file holds the sound of the frames it holds.
class OutputSound {
 public:
  // Adds the sound's stream to `muxer` (the file `name`, at `rate` frames per second), before
  // its header, and opens its encoder; `inputs` holds the sound of each input by its number,
  // null for none. Null when no input has sound, or with `why` when it cannot be stored.
  static std::unique_ptr<OutputSound> open(AVFormatContext* muxer, const char* name, int32_t rate,
                                           std::vector<std::unique_ptr<InputSound>> inputs,
                                           std::string& why);
  ~OutputSound();
  OutputSound(const OutputSound&) = delete;
  OutputSound& operator=(const OutputSound&) = delete;

  // Output frame `frame` (from 0) is the first of input `number`. From the thread that adds
  // the frames, before that frame comes to writeUpTo.
  void beginInput(int number, int64_t frame) { joined_->beginInput(number, frame); }
  // The frame just added shows the time `ms` of its input (its own timestamp, negative when
  // unknown): the first of a part is where its sound starts. From the same thread.
  void frameShown(double ms) { joined_->frameShown(ms); }
  // Encodes and writes the sound up to where frame `frames` is shown. False when a write
  // into the file failed; a sound that cannot be encoded ends instead, the pictures going on.
  bool writeUpTo(int64_t frames);
  // The sound up to where frame `frames` is shown, then the encoder's last packets.
  bool finish(int64_t frames);
  // Before finish(), from any thread: see JoinedSound::stopWaiting.
  void stopWaiting() const { joined_->stopWaiting(); }
  // Whether no more sound is written, so that the muxer need not wait for it.
  bool ended() const { return ended_; }
  // Whether a packet of it is in the muxer.
  bool begun() const { return packets_ > 0; }
  // The stream's index in the muxer, and how long its last packet written plays, in the
  // stream's time base: the encoder's last one is cut to the sound's end.
  int stream() const;
  int64_t lastDuration() const { return lastDuration_; }
  // What the user should know of the sound as stored: a part whose sound ended early, an
  // encoder that failed; a line each.
  std::vector<std::string> notes() const;
  // Whether the sound was written to the end, no encoder or write failing part-way.
  bool whole() const { return failure_.empty(); }

 private:
  OutputSound(AVFormatContext* muxer, std::string name, int32_t rate)
      : muxer_(muxer), name_(std::move(name)), rate_(rate) {}
  bool produce(int64_t upTo);
  bool queueSilence(int64_t samples);
  bool encode(bool last);
  bool writePackets();
  // Notes why an input's sound, its part over, ended early if it did.
  void noteEnd(const InputSound& input);
  void stop(const std::string& why);

  AVFormatContext* const muxer_;
  const std::string name_;
  const int32_t rate_;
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
  int64_t packets_ = 0;             // written into the muxer
  int64_t lastDuration_ = 0;
  bool ended_ = false;
  bool finished_ = false;
  std::string failure_;
  std::vector<std::string> notes_;
};

}  // namespace cliptail
