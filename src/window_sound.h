#pragma once

// The window's sound: the join's sound played through the sound server as the frames show.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "input_sound.h"
#include "joined_sound.h"

struct AVAudioFifo;
struct SwrContext;
struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;
struct pa_time_event;
struct pa_mainloop_api;
struct timeval;

namespace cliptail {

// What brings the window's sound back to its frames, given how late (in seconds; early when
// negative) the next sample written will be heard against the time its frame is shown. A
// small error is taken up by playing a little faster or slower (`speed`, 1 for as it is);
// a large one, or any after the sound has just started (`settling`), by leaving samples out
// or putting silence in, which the ear would hear part-way.
struct SoundCorrection {
  int64_t skip = 0;     // samples of the sound left out
  int64_t silence = 0;  // samples of silence put in
  double speed = 1;
};
SoundCorrection soundCorrection(double lateSeconds, bool settling);

// How much faster than the sound's own rate the frames are shown: `samples` of the sound's
// time shown in `seconds` of the clock; 1 until the span is long enough to tell.
double framePace(int64_t samples, double seconds);

// The threads the sound takes: libpulse's own, and its resolver's for a server named by host.
constexpr int kSoundThreads = 2;
// What a sound server is given to answer, as a display is.
constexpr int kAnswerSeconds = 2;
// Why the window plays without sound when only `startable` threads could be started, as the
// end of a sentence; empty when the sound's fit.
std::string soundThreadsShort(int startable);

// The sound the output stores, played as the window shows its frames, through the desktop's
// sound server. The frames are the clock: each sample is written to be heard when its frame
// is shown, the server's latency taken off. The sound of each frame is made as that frame is
// read, on the reader's thread, following the frames' own times as the output's does, so that
// a read that stalls holds the sound, not the window nor the server's thread, which only plays
// what was made. The calls below come from the reader and the window's threads.
//
// The server answers on libpulse's thread, within kAnswerSeconds, while the window already
// plays, silently until then. Each line of the sound is said on standard error as it happens:
// why the window plays without sound, or that it stopped.
class WindowSound {
 public:
  // Null when there is nothing to play (no input with sound) or, said in a line, when the
  // sound can be had at no server. Never starts a server.
  static std::unique_ptr<WindowSound> open(std::vector<std::unique_ptr<InputSound>> inputs,
                                           int32_t frameRate);
  ~WindowSound();
  WindowSound(const WindowSound&) = delete;
  WindowSound& operator=(const WindowSound&) = delete;

  // The reader has read the next frame, of input `number`, the first of it when `first`,
  // showing its time `ms` (negative when unknown).
  void frameRead(int number, bool first, double ms);
  // Output frame `frame` (from 0) is on the screen now.
  void frameShown(int64_t frame);
  // The next frame is late: the sound waits with the pictures until it is shown.
  void pause();
  // Silent from now on.
  void stop();
  // Mutes the window's sound, or plays it again; the time goes on either way.
  void toggleMute();

 private:
  // Whether the server is answered for, or it is known that none plays.
  enum class Phase { kConnecting, kPlaying, kSilent };

  WindowSound() = default;
  bool connect();
  void openStream();
  // Silent from now on, `why` said.
  void fail(const std::string& why);
  std::string unreached() const;
  std::string refused() const;
  static void onContextState(pa_context* context, void* self);
  static void onStreamState(pa_stream* stream, void* self);
  static void onWrite(pa_stream* stream, size_t bytes, void* self);
  static void onNoAnswer(pa_mainloop_api* api, pa_time_event* event, const struct timeval* at,
                         void* self);
  // Writes up to `samples` samples to the server, as far as the frames read allow.
  void fill(int64_t samples);
  void correct();
  void writeSilence(int64_t samples);
  double now() const;

  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  SwrContext* resampler_ = nullptr;
  int channels_ = 0;
  int32_t frameRate_ = 0;
  // On the reader's thread: the sound, and a frame's of it on its way to `timeline_`.
  std::unique_ptr<JoinedSound> joined_;
  AVAudioFifo* made_ = nullptr;
  int64_t framesRead_ = 0;
  std::vector<float> silence_;
  std::vector<float> planar_;
  std::vector<float> packed_;

  // All below under the mainloop's lock.
  bool reached_ = false;  // the server answered the connection
  Phase phase_ = Phase::kConnecting;
  pa_time_event* answerDue_ = nullptr;
  bool shown_ = false;               // a frame was shown, the last at `anchorFrame_`
  AVAudioFifo* timeline_ = nullptr;  // made, not yet resampled
  int64_t consumed_ = 0;             // samples of the sound handed to the resampler
  bool starved_ = false;
  bool stopped_ = false;
  bool corked_ = true;
  bool muted_ = false;
  // The clock of the frames: the last frame shown and when, and since when it runs at `pace_`.
  bool anchored_ = false;
  int64_t anchorFrame_ = 0;
  double anchorTime_ = 0;
  int64_t paceFrame_ = 0;
  double paceTime_ = 0;
  double pace_ = 1;
  double settleUntil_ = 0;
};

}  // namespace cliptail
