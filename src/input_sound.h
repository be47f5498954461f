#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVAudioFifo;
struct AVCodecContext;
struct AVFilterContext;
struct AVFilterGraph;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;

namespace cliptail {

// FFmpeg's words for an error code, as av_err2str gives them in C.
std::string errorText(int error);

// One audio stream of a file as its header describes it.
struct AudioStream {
  int index = 0;  // among all the file's streams
  std::string codec;
  int sampleRate = 0;  // 0 when the header does not say
  int channels = 0;
  bool isDefault = false;
};

// For a file of more than one audio stream, the line that names input `number`, its audio
// streams and the one whose sound is carried (by its index); "" otherwise.
std::string audioStreamsLine(int number, const char* name, const std::vector<AudioStream>& streams,
                             int carried);

// The line for input `number` whose sound is not carried, and why; its part is silence.
std::string silentPartLine(int number, const char* name, const std::string& why);

// The sound of one input as the output carries it. OpenCV's reader gives no sound, so the
// input is opened a second time, and its audio stream decoded, taken from the time of its
// first frame shown (what comes before is dropped, a late start is preceded by silence, a gap is
// filled), resampled to the output's rate and channels and stretched, its pitch kept, by the
// output's frame rate over the input's own (its frames' average). Used by one thread at a time.
class InputSound {
 public:
  // The sound of input `number`, named `name` by the user, at `path`, to be stored at
  // `outputRate` frames per second; null when it has none to carry. `lines` gets what the
  // user should know: the audio streams when there are several, and why the sound is not
  // carried when it is there but cannot be (not a file that can be opened a second time,
  // a codec that does not decode).
  static std::unique_ptr<InputSound> open(int number, const char* name, const char* path,
                                          int32_t outputRate, std::vector<std::string>& lines);
  ~InputSound();
  InputSound(const InputSound&) = delete;
  InputSound& operator=(const InputSound&) = delete;

  int number() const { return number_; }
  const std::string& name() const { return name_; }
  // The channels of the input's own sound.
  int channels() const;
  // How much faster it plays in the output.
  double stretch() const { return stretch_; }

  // The sound starts at the time of the first frame shown, `ms` from the start of the video
  // stream: what a player shows first may come after the first packet (a cut between
  // keyframes, frames that do not decode). Before the first read.
  void startAt(double ms);
  // Appends to `into` (float planar at the output's rate, of `channels` channels) the next
  // `count` samples of the sound, or fewer once it has ended: the number appended.
  int64_t read(AVAudioFifo* into, int channels, int64_t count);
  // Why the sound ended before its track did (a format that changes part-way, memory); ""
  // when it did not.
  const std::string& failure() const { return failure_; }
  // The packets read so far that did not decode; their time is silent.
  int64_t damaged() const { return damaged_; }

 private:
  InputSound(int number, std::string name) : number_(number), name_(std::move(name)) {}
  // The next stretched frame into `pending_`; false once there is none.
  bool nextFiltered();
  // One more decoded frame into the filters, or their end; false when there is nothing more.
  bool feed();
  bool filter(AVFrame* frame);
  bool startFilters(const AVFrame& first);
  void fail(const std::string& why);

  const int number_;
  const std::string name_;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  int stream_ = -1;
  int64_t videoStart_ = 0;  // the video stream's start, in the audio stream's time base
  int64_t start_ = 0;       // the first frame's time, in the audio stream's time base
  double stretch_ = 1;
  int channels_ = 0;  // the output's, once reading has begun

  AVFilterGraph* graph_ = nullptr;
  AVFilterContext* source_ = nullptr;
  AVFilterContext* sink_ = nullptr;
  int graphRate_ = 0;
  int graphFormat_ = -1;
  int graphChannels_ = 0;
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
