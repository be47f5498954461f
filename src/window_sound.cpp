#include "window_sound.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "process_limits.h"
#include "sound_timeline.h"

namespace cliptail {
namespace {

// What the server is asked to hold: enough to ride out a busy moment of the machine, little
// enough that the frames read ahead (a few) still cover it.
constexpr int64_t kBufferedSamples = kSoundRate * 60 / 1000;
// Written at a time, and what the server asks for before it plays a stream that ran dry.
constexpr int64_t kChunk = kSoundRate * 10 / 1000;
// The resampler's speed is set for this many samples, and set again at every write.
constexpr int kCompensationSpan = 4800;
// An error the speed takes up: beyond it, something else than drift happened (a busy
// machine, a clock that jumped), and the sound is put back in place at once.
constexpr double kLargeError = 0.040;
// Right after a start the error is the server's own delay, put right before it is heard.
constexpr double kSettledError = 0.004;
constexpr double kSettlingSeconds = 1.0;
// The most the speed strays from the frames' pace: a tenth of a semitone, which the ear does
// not take as a change of pitch; the error is taken up within a second.
constexpr double kMostSpeedChange = 0.01;
constexpr double kSecondsToCatchUp = 1.0;
// The frames' pace is told from half a second of them.
constexpr double kPaceSpan = 0.5;

}  // namespace

SoundCorrection soundCorrection(double lateSeconds, bool settling) {
  SoundCorrection correction;
  if (!std::isfinite(lateSeconds)) return correction;
  const double limit = settling ? kSettledError : kLargeError;
  if (lateSeconds > limit) {
    correction.skip = std::llround(lateSeconds * kSoundRate);
  } else if (lateSeconds < -limit) {
    correction.silence = std::llround(-lateSeconds * kSoundRate);
  } else {
    correction.speed =
        1 + std::clamp(lateSeconds / kSecondsToCatchUp, -kMostSpeedChange, kMostSpeedChange);
  }
  return correction;
}

double framePace(int64_t samples, double seconds) {
  if (!(seconds >= kPaceSpan) || samples <= 0) return 1;
  return static_cast<double>(samples) / kSoundRate / seconds;
}

std::string soundThreadsShort(int startable) {
  if (startable >= kSoundThreads) return "";
  return "only " + std::to_string(std::max(startable, 0)) +
         " more threads can be started, and the sound takes " + std::to_string(kSoundThreads);
}

namespace {

void sayWithoutSound(const std::string& why) {
  std::fprintf(stderr, "The window plays without sound: %s.\n", why.c_str());
}

}  // namespace

std::unique_ptr<WindowSound> WindowSound::open(std::vector<std::unique_ptr<InputSound>> inputs,
                                               int32_t frameRate) {
  std::vector<int> channels;
  for (const auto& input : inputs) channels.push_back(input ? input->channels() : 0);
  const int outputChannels = soundChannels(channels);
  if (outputChannels == 0) return nullptr;
  // Where they are missing libpulse fails as if no server were there.
  const std::string threads = soundThreadsShort(startableThreads(kSoundThreads));
  if (!threads.empty()) {
    sayWithoutSound(threads);
    return nullptr;
  }
  std::unique_ptr<WindowSound> sound(new WindowSound());
  sound->frameRate_ = frameRate;
  sound->channels_ = outputChannels;
  sound->joined_ =
      std::make_unique<JoinedSound>(frameRate, outputChannels, std::move(inputs), nullptr);
  AVChannelLayout layout;
  av_channel_layout_default(&layout, outputChannels);
  const bool made = swr_alloc_set_opts2(&sound->resampler_, &layout, AV_SAMPLE_FMT_FLT, kSoundRate,
                                        &layout, AV_SAMPLE_FMT_FLTP, kSoundRate, 0, nullptr) >= 0 &&
                    swr_init(sound->resampler_) >= 0 &&
                    // Resampling from the start, so that a change of speed later is smooth.
                    swr_set_compensation(sound->resampler_, 0, kCompensationSpan) >= 0;
  sound->timeline_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, outputChannels, 4 * kChunk);
  sound->made_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, outputChannels, JoinedSound::kStep);
  if (!made || sound->timeline_ == nullptr || sound->made_ == nullptr) {
    sayWithoutSound("there was no memory for it");
    return nullptr;
  }
  sound->silence_.assign(static_cast<size_t>(kChunk * outputChannels), 0.0f);
  if (!sound->connect()) return nullptr;
  return sound;
}

std::string WindowSound::unreached() const {
  const std::string threads = soundThreadsShort(startableThreads(kSoundThreads));
  if (!threads.empty()) return threads;
  return std::string("no sound server answered (") + pa_strerror(pa_context_errno(context_)) + ")";
}

std::string WindowSound::refused() const {
  return std::string("the sound server refused it (") + pa_strerror(pa_context_errno(context_)) +
         ")";
}

bool WindowSound::connect() {
  // libpulse may have failed it already, and said so through its callback.
  const auto failed = [this](const std::string& why) {
    if (phase_ != Phase::kSilent) sayWithoutSound(why);
    phase_ = Phase::kSilent;
    return false;
  };
  mainloop_ = pa_threaded_mainloop_new();
  if (mainloop_ == nullptr) return failed("there was no memory for it");
  context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "Cliptail");
  if (context_ == nullptr) return failed("there was no memory for it");
  pa_context_set_state_callback(context_, &WindowSound::onContextState, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return failed(unreached());
  }
  // libpulse's own wait for an answer is 30 s.
  answerDue_ = pa_context_rttime_new(
      context_, pa_rtclock_now() + static_cast<pa_usec_t>(kAnswerSeconds) * PA_USEC_PER_SEC,
      &WindowSound::onNoAnswer, this);
  if (answerDue_ == nullptr) return failed("there was no memory for it");
  if (pa_threaded_mainloop_start(mainloop_) < 0) {
    const std::string threads = soundThreadsShort(startableThreads(kSoundThreads));
    return failed(threads.empty() ? "its thread could not be started" : threads);
  }
  return true;
}

// On libpulse's thread, as the server answers.
void WindowSound::openStream() {
  pa_sample_spec layout;
  layout.format = PA_SAMPLE_FLOAT32LE;
  layout.rate = kSoundRate;
  layout.channels = static_cast<uint8_t>(channels_);
  stream_ = pa_stream_new(context_, "Cliptail", &layout, nullptr);
  if (stream_ == nullptr) return fail(refused());
  pa_stream_set_state_callback(stream_, &WindowSound::onStreamState, this);
  pa_stream_set_write_callback(stream_, &WindowSound::onWrite, this);
  const auto bytes = [&](int64_t samples) {
    return static_cast<uint32_t>(samples * channels_ * static_cast<int64_t>(sizeof(float)));
  };
  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<uint32_t>(-1);
  attributes.tlength = bytes(kBufferedSamples);
  attributes.prebuf = bytes(kChunk);
  attributes.minreq = bytes(kChunk);
  attributes.fragsize = static_cast<uint32_t>(-1);
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING |
                                     PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_playback(stream_, nullptr, &attributes, flags, nullptr, nullptr) < 0) {
    fail(refused());
  }
}

void WindowSound::fail(const std::string& why) {
  if (phase_ == Phase::kSilent) return;
  phase_ = Phase::kSilent;
  if (answerDue_ != nullptr) {
    pa_threaded_mainloop_get_api(mainloop_)->time_free(answerDue_);
    answerDue_ = nullptr;
  }
  sayWithoutSound(why);
  pa_threaded_mainloop_signal(mainloop_, 0);
}

WindowSound::~WindowSound() {
  if (mainloop_ != nullptr) {
    pa_threaded_mainloop_lock(mainloop_);
    // A run shorter than the server's time to answer still learns, and says, which it was.
    while (phase_ == Phase::kConnecting) pa_threaded_mainloop_wait(mainloop_);
    if (answerDue_ != nullptr) pa_threaded_mainloop_get_api(mainloop_)->time_free(answerDue_);
    if (stream_ != nullptr) {
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(mainloop_);
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
  }
  if (timeline_ != nullptr) av_audio_fifo_free(timeline_);
  if (made_ != nullptr) av_audio_fifo_free(made_);
  swr_free(&resampler_);
}

void WindowSound::onContextState(pa_context* context, void* self) {
  auto* sound = static_cast<WindowSound*>(self);
  const pa_context_state_t state = pa_context_get_state(context);
  // Past connecting, a server that fails has refused us rather than not been there.
  if (state == PA_CONTEXT_AUTHORIZING || state == PA_CONTEXT_SETTING_NAME) sound->reached_ = true;
  if (state == PA_CONTEXT_READY && sound->phase_ == Phase::kConnecting) sound->openStream();
  if (PA_CONTEXT_IS_GOOD(state)) return;
  if (sound->phase_ == Phase::kConnecting) {
    sound->fail(sound->reached_ ? sound->refused() : sound->unreached());
  } else if (sound->phase_ == Phase::kPlaying) {
    sound->phase_ = Phase::kSilent;
    if (!sound->stopped_) {
      std::fputs("The window's sound stopped: the sound server went away.\n", stderr);
    }
  }
}

void WindowSound::onStreamState(pa_stream* stream, void* self) {
  auto* sound = static_cast<WindowSound*>(self);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (sound->phase_ != Phase::kConnecting) return;
  if (state == PA_STREAM_READY) {
    sound->phase_ = Phase::kPlaying;
    pa_threaded_mainloop_get_api(sound->mainloop_)->time_free(sound->answerDue_);
    sound->answerDue_ = nullptr;
    // What the frames shown so far had to say is past.
    if (sound->shown_) {
      const int64_t past = std::clamp<int64_t>(
          frameSample(sound->anchorFrame_, sound->frameRate_) - sound->consumed_, 0,
          av_audio_fifo_size(sound->timeline_));
      av_audio_fifo_drain(sound->timeline_, static_cast<int>(past));
      sound->consumed_ += past;
    }
    pa_threaded_mainloop_signal(sound->mainloop_, 0);
  } else if (!PA_STREAM_IS_GOOD(state)) {
    sound->fail(sound->refused());
  }
}

void WindowSound::onNoAnswer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  auto* sound = static_cast<WindowSound*>(self);
  if (sound->phase_ != Phase::kConnecting) return;
  sound->fail("the sound server did not answer in " + std::to_string(kAnswerSeconds) + " s");
  // Its connection would hold a descriptor, and libpulse's own wait, to the end.
  if (sound->stream_ != nullptr) pa_stream_disconnect(sound->stream_);
  pa_context_disconnect(sound->context_);
}

void WindowSound::onWrite(pa_stream*, size_t bytes, void* self) {
  auto* sound = static_cast<WindowSound*>(self);
  sound->fill(static_cast<int64_t>(bytes / (sizeof(float) * sound->channels_)));
}

double WindowSound::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void WindowSound::frameRead(int number, bool first, double ms) {
  pa_threaded_mainloop_lock(mainloop_);
  const bool silent = phase_ == Phase::kSilent;
  pa_threaded_mainloop_unlock(mainloop_);
  if (silent) {
    // The inputs are read no more: their demuxers are not to queue packets for them.
    joined_.reset();
    return;
  }
  if (first) joined_->beginInput(number, framesRead_);
  joined_->frameShown(ms);
  ++framesRead_;
  // The frame's sound, in the steps the output makes it in, so that it is the same sound; made
  // before the lock is taken, as its reading may stall with the disk.
  const int64_t upTo = frameSample(framesRead_, frameRate_);
  bool made = true;
  while (made && joined_->made() < upTo) made = joined_->make(made_, upTo) > 0;
  std::vector<void*> planes(static_cast<size_t>(channels_));
  pa_threaded_mainloop_lock(mainloop_);
  for (int n; (n = std::min<int>(av_audio_fifo_size(made_), static_cast<int>(kChunk))) > 0;) {
    planar_.resize(static_cast<size_t>(n * channels_));
    for (int c = 0; c < channels_; ++c)
      planes[static_cast<size_t>(c)] = &planar_[static_cast<size_t>(c * n)];
    av_audio_fifo_read(made_, planes.data(), n);
    if (av_audio_fifo_write(timeline_, planes.data(), n) < n) break;
  }
  if (starved_ && !stopped_ && phase_ == Phase::kPlaying) {
    const size_t writable = pa_stream_writable_size(stream_);
    if (writable != static_cast<size_t>(-1)) {
      fill(static_cast<int64_t>(writable / (sizeof(float) * channels_)));
    }
  }
  pa_threaded_mainloop_unlock(mainloop_);
}

void WindowSound::frameShown(int64_t frame) {
  const double shownAt = now();
  pa_threaded_mainloop_lock(mainloop_);
  // When this frame was due at the frames' pace after the last one shown.
  const double due = anchorTime_ + static_cast<double>(frameSample(frame, frameRate_) -
                                                       frameSample(anchorFrame_, frameRate_)) /
                                       kSoundRate / pace_;
  anchorFrame_ = frame;
  anchorTime_ = shownAt;
  shown_ = true;
  if (corked_ && !stopped_ && phase_ == Phase::kPlaying) {
    // Started, or resumed after a stall, when the start is put right. The pace goes on over
    // a stall, which is taken out of its span: told afresh from the half second after it,
    // one early frame there (a busy machine's) ran the sound up to 26 ms ahead for seconds.
    corked_ = false;
    if (!anchored_) {
      paceFrame_ = frame;
      paceTime_ = shownAt;
    } else {
      paceTime_ += shownAt - due;
    }
    anchored_ = true;
    settleUntil_ = shownAt + kSettlingSeconds;
    pa_operation* operation = pa_stream_cork(stream_, 0, nullptr, nullptr);
    if (operation != nullptr) pa_operation_unref(operation);
  } else if (anchored_) {
    const double pace = framePace(
        frameSample(frame, frameRate_) - frameSample(paceFrame_, frameRate_), shownAt - paceTime_);
    if (pace != 1) pace_ = pace;
  }
  pa_threaded_mainloop_unlock(mainloop_);
}

void WindowSound::pause() {
  pa_threaded_mainloop_lock(mainloop_);
  if (!corked_ && !stopped_ && phase_ == Phase::kPlaying) {
    corked_ = true;
    pa_operation* operation = pa_stream_cork(stream_, 1, nullptr, nullptr);
    if (operation != nullptr) pa_operation_unref(operation);
  }
  pa_threaded_mainloop_unlock(mainloop_);
}

void WindowSound::stop() {
  pa_threaded_mainloop_lock(mainloop_);
  if (!stopped_) {
    stopped_ = true;
    // Gone from the server, and with it what it still held to play.
    if (stream_ != nullptr) {
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
    }
  }
  pa_threaded_mainloop_unlock(mainloop_);
}

void WindowSound::toggleMute() {
  pa_threaded_mainloop_lock(mainloop_);
  muted_ = !muted_;
  pa_threaded_mainloop_unlock(mainloop_);
}

void WindowSound::writeSilence(int64_t samples) {
  for (int64_t left = samples; left > 0;) {
    const int64_t n = std::min(left, kChunk);
    pa_stream_write(stream_, silence_.data(), static_cast<size_t>(n * channels_) * sizeof(float),
                    nullptr, 0, PA_SEEK_RELATIVE);
    left -= n;
  }
}

void WindowSound::correct() {
  pa_usec_t latency = 0;
  int negative = 0;
  if (!anchored_ || corked_ || pa_stream_get_latency(stream_, &latency, &negative) < 0) return;
  const double at = now();
  const double heard = at + (negative != 0 ? -1.0 : 1.0) * static_cast<double>(latency) / 1e6;
  // The sample at the resampler's far end is the next one written.
  const int64_t next = consumed_ - swr_get_delay(resampler_, kSoundRate);
  const double due =
      anchorTime_ +
      static_cast<double>(next - frameSample(anchorFrame_, frameRate_)) / kSoundRate / pace_;
  const SoundCorrection correction = soundCorrection(heard - due, at < settleUntil_);
  if (correction.skip > 0) {
    const int64_t dropped = std::min<int64_t>(correction.skip, av_audio_fifo_size(timeline_));
    av_audio_fifo_drain(timeline_, static_cast<int>(dropped));
    consumed_ += dropped;
  }
  if (correction.silence > 0) writeSilence(correction.silence);
  const double speed = correction.speed * pace_;
  swr_set_compensation(resampler_,
                       static_cast<int>(std::lround((1 / speed - 1) * kCompensationSpan)),
                       kCompensationSpan);
}

void WindowSound::fill(int64_t samples) {
  if (stopped_ || phase_ != Phase::kPlaying || pa_stream_get_state(stream_) != PA_STREAM_READY) {
    return;
  }
  correct();
  starved_ = false;
  int64_t written = 0;
  while (written < samples) {
    const int n = std::min<int>(av_audio_fifo_size(timeline_),
                                static_cast<int>(std::min(kChunk, samples - written)));
    if (n == 0) {
      starved_ = true;  // the frames read so far have all their sound written
      return;
    }
    planar_.resize(static_cast<size_t>(n * channels_));
    std::vector<void*> planes(static_cast<size_t>(channels_));
    for (int c = 0; c < channels_; ++c)
      planes[static_cast<size_t>(c)] = &planar_[static_cast<size_t>(c * n)];
    av_audio_fifo_read(timeline_, planes.data(), n);
    consumed_ += n;
    const int room = n + n / 8 + 64;
    packed_.resize(static_cast<size_t>(room * channels_));
    auto* out = reinterpret_cast<uint8_t*>(packed_.data());
    const int made =
        swr_convert(resampler_, &out, room,
                    const_cast<const uint8_t**>(reinterpret_cast<uint8_t**>(planes.data())), n);
    if (made < 0) {
      stopped_ = true;
      return;
    }
    if (muted_) std::fill(packed_.begin(), packed_.end(), 0.0f);
    if (made > 0) {
      pa_stream_write(stream_, packed_.data(),
                      static_cast<size_t>(made * channels_) * sizeof(float), nullptr, 0,
                      PA_SEEK_RELATIVE);
    }
    written += made;
  }
}

}  // namespace cliptail
