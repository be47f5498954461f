#pragma once

// An input's sound as the output carries it: decoded, converted and stretched to its frames.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio_streams.h"
#include "demuxer.h"
#include "sound_filters.h"
#include "timestamp_restarts.h"

struct AVAudioFifo;
struct AVCodecContext;
struct AVFilterContext;
struct AVFilterGraph;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace cliptail {

// The sound of one input as the output carries it: its audio stream, its packets taken from
// the input's own demuxer beside the video's, decoded, taken from the time of its
// first frame shown (what comes before is dropped, a late start is preceded by silence, a gap is
// filled), resampled to the output's rate and channels and stretched, its pitch kept, by the
// output's frame rate over the input's own (its frames' average) until it is told another.
// A rate or channels that change part-way are followed, and timestamps that start again are
// carried on. Used by one thread at a time.
class InputSound {
 public:
  // The sound of input `number`, named `name` by the user, read by `demuxer` (which outlives
  // it), to be stored at `outputRate` frames per second; null when it has none to carry.
  // `lines` gets what the user should know: the audio streams when there are several, and
  // why the sound is not carried when it is there but cannot be (a codec that does not
  // decode).
  // With `ownSpeed` it plays at its own speed, never stretched: its frames are repeated or left
  // out to the output rate instead.
  static std::unique_ptr<InputSound> open(int number, const char* name, Demuxer& demuxer,
                                          int32_t outputRate, std::vector<std::string>& lines,
                                          bool ownSpeed = false);
  ~InputSound();
  InputSound(const InputSound&) = delete;
  InputSound& operator=(const InputSound&) = delete;

  int number() const { return number_; }
  const std::string& name() const { return name_; }
  // The channels of the input's own sound.
  int channels() const;
  // How much faster it plays in the output, now.
  double stretch() const { return stretch_; }
  // Whether its stretch follows its frames' own times, rather than it playing at its own speed.
  bool followsFrames() const { return !ownSpeed_; }
  // Leaves out the next `seconds` of the input's sound, read out at the stretch of now: the
  // sound of a still shown as one frame.
  void skip(double seconds);
  // Where the sound read next lies in the input, in seconds from the first frame shown; NaN
  // while the sound of a stretch given up is still read out.
  double position() const;
  // The sound read from here on is stretched by `stretch`: what the filters hold goes out at
  // the last one, and the sound after it at this, the pitch kept.
  void restretch(double stretch);

  // The sound starts at the time of the first frame shown, `ms` from the start of the video
  // stream: what a player shows first may come after the first packet (a cut between
  // keyframes, frames that do not decode). Before the first read.
  void startAt(double ms);
  // Appends to `into` (float planar at the output's rate, of `channels` channels) the next
  // `count` samples of the sound, or fewer once it has ended: the number appended.
  int64_t read(AVAudioFifo* into, int channels, int64_t count);
  // Why the sound ended before its track did (filters that failed, memory); "" when it did
  // not.
  const std::string& failure() const { return failure_; }
  // The packets read so far that did not decode; their time is silent.
  int64_t damaged() const { return damaged_; }
  // What makes its reads take only what its input has given from then on (Demuxer::
  // stopWaiting); from any thread, also once the sound is gone, while the demuxer lives.
  std::function<void()> waitingStopper() const;

 private:
  InputSound(int number, std::string name) : number_(number), name_(std::move(name)) {}
  // The sound starts where `pictures` start, and is stretched by their rate to `outputRate`.
  void startWithPictures(AVStream* pictures, int32_t outputRate);
  // The next stretched frame into `pending_`; false once there is none.
  bool nextFiltered();
  // One more decoded frame into the filters, or their end; false when there is nothing more.
  bool feed();
  // Shifts the timestamps of `packet` of the sound past any restart; true where they restart.
  bool carryOn(AVPacket& packet);
  void followPictures(const AVPacket& packet);
  // Reads on to the pictures' next packet, keeping the others for later.
  void readAhead();
  bool filter(AVFrame* frame);
  // The conversion to the output's rate and channels of a sound that its source describes as
  // `input`, made anew where that changes, after the last one's sound.
  bool startConversion(const std::string& input);
  // `frame` (null for the end) through the conversion, and what it gives into the filters.
  bool convert(AVFrame* frame);
  // A frame of the conversion into the filters after it.
  bool place(AVFrame* frame);
  // Into the stretch's filters, the last of it kept for the next stretch to start on.
  bool give(AVFrame* frame);
  // The stretch's filters, their sound starting at `from` (samples at kSoundRate from the
  // first frame shown).
  bool startFilters(int64_t from);
  bool makeGraph(SoundGraph& graph, const char* arguments, const std::string& chain);
  void fail(const std::string& why);

  const int number_;
  const std::string name_;
  Demuxer* demuxer_ = nullptr;
  int reader_ = -1;                    // among its readers
  AVFormatContext* format_ = nullptr;  // the demuxer's
  AVCodecContext* decoder_ = nullptr;
  int stream_ = -1;
  int64_t videoStart_ = 0;  // the video stream's start, in the audio stream's time base
  int64_t start_ = 0;       // the first frame's time, in the audio stream's time base
  double stretch_ = 1;
  bool ownSpeed_ = false;
  int channels_ = 0;  // the output's, once reading has begun

  // In a file whose timestamps may start again (MPEG-TS): the sound's and its pictures'.
  Restarts soundTimes_;
  Restarts pictureTimes_;
  int pictures_ = -1;            // the video stream, where followed
  int64_t pictureStep_ = 0;      // from one of its packets to the next
  int picturesTaken_ = 0;        // the pictures' restarts that the sound has followed
  std::deque<AVPacket*> ahead_;  // read before their time
  AVPacket* held_ = nullptr;     // the first of a recording joined, while the last one's drains
  bool holding_ = false;
  bool spliced_ = false;  // the next frame decoded begins a recording joined
  bool placing_ = false;  // the next frame converted does, and is placed at its time exactly
  int64_t placedUntil_ =
      INT64_MIN;                 // the end of the sound given to the filters after the conversion
  SoundGraph conversion_;        // to the output's rate and channels
  std::string conversionInput_;  // the format of the sound it takes, as its source states it
  AVFrame* converted_ = nullptr;
  SoundGraph graph_;              // the timestamps followed and the stretch
  SoundGraph draining_;           // a stretch given up, read out to its end
  int64_t read_ = 0;              // samples read out of the filters so far
  int64_t stretchIn_ = 0;         // where the present stretch's filters started in the input
  int64_t stretchOut_ = 0;        // and in what was read out
  AVAudioFifo* given_ = nullptr;  // the last samples given to the stretch's filters
  int64_t skip_ = 0;              // of what they give, the fade-in on sound given before
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* pending_ = nullptr;  // stretched, read up to `pendingAt_`
  int pendingAt_ = 0;
  bool demuxed_ = false;
  bool filtersFlushed_ = false;
  bool ended_ = false;
  int64_t damaged_ = 0;
  std::string failure_;
};

}  // namespace cliptail
