#include "output_sound.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
}

#include "library_log.h"
#include "sound_timeline.h"

namespace cliptail {
namespace {

constexpr int64_t kChunk = JoinedSound::kStep;

bool endsWith(const char* name, const char* extension) {
  const size_t length = std::strlen(name);
  const size_t tail = std::strlen(extension);
  return length > tail && strcasecmp(name + length - tail, extension) == 0;
}

}  // namespace

SoundFormat soundFormatFor(const char* outputName) {
  // Measured as mpv presents them: MP3 in AVI plays its priming (1105 samples), as does MP3
  // in Matroska, which would record it only by starting the pictures later; a WMA v2 decoder
  // leaves out its first frame (2048 samples), and gives the sound of time 0 out of its third
  // packet, whose time must then be 0; MOV keeps AAC's priming in an edit list.
  if (endsWith(outputName, ".avi") || endsWith(outputName, ".mkv")) return {"libmp3lame", false, 1};
  if (endsWith(outputName, ".mov") || endsWith(outputName, ".mp4") ||
      endsWith(outputName, ".m4v")) {
    return {"aac", true, 0};
  }
  // WebM records Opus's priming as its codec delay, which players take from the times of the
  // packets, and leave out (measured as mpv presents them).
  if (endsWith(outputName, ".webm")) return {"libopus", true, 0, true};
  if (endsWith(outputName, ".asf") || endsWith(outputName, ".wmv")) return {"wmav2", false, -1};
  return {};
}

int64_t leadSamples(const SoundFormat& format, int priming) {
  return format.recordsPriming ? 0 : int64_t{format.primingShift} * priming;
}

int soundChannels(const std::vector<int>& inputChannels) {
  int channels = 0;
  for (const int input : inputChannels) {
    if (input > 0) channels = std::max(channels, input == 1 ? 1 : 2);
  }
  return channels;
}

int64_t soundBitRate(int channels) { return channels == 1 ? 80000 : 160000; }

JoinedSound::JoinedSound(int32_t rate, int channels,
                         std::vector<std::unique_ptr<InputSound>> inputs,
                         std::function<void(const InputSound&)> ended)
    : rate_(rate),
      channels_(channels),
      ended_(std::move(ended)),
      silence_(static_cast<size_t>(kStep), 0.0f) {
  for (auto& input : inputs) {
    if (input) {
      const int number = input->number();
      waitingStoppers_.push_back(input->waitingStopper());
      inputs_[number] = std::move(input);
    }
  }
}

void JoinedSound::beginInput(int number, int64_t frame) {
  std::lock_guard<std::mutex> lock(partsMutex_);
  partFrames_.push_back(frame);
  partInputs_.push_back(number);
  partStarts_.push_back(-1);
  partTimes_.emplace_back();
}

void JoinedSound::frameShown(double ms) {
  std::lock_guard<std::mutex> lock(partsMutex_);
  if (partStarts_.empty()) return;
  if (partStarts_.back() < 0) partStarts_.back() = std::max(0.0, ms);
  std::vector<double>& times = partTimes_.back();
  if (times.empty()) {
    times.push_back(partStarts_.back());
  } else {
    const double step =
        times.size() > 1 ? times.back() - times[times.size() - 2] : 1000.0 / std::max(rate_, 1);
    times.push_back(followedTime(times.back(), step, ms));
  }
}

int64_t JoinedSound::make(AVAudioFifo* into, int64_t upTo) {
  std::vector<int64_t> starts;
  std::vector<int> numbers;
  {
    std::lock_guard<std::mutex> lock(partsMutex_);
    for (const int64_t frame : partFrames_) starts.push_back(frameSample(frame, rate_));
    numbers = partInputs_;
  }
  const Due due = dueAt(starts, made_, upTo);
  if (due.samples == 0) return 0;
  // A part that is over has given all it may: the rest of its sound is not wanted.
  for (; part_ < due.part; ++part_) release(numbers[part_]);
  const auto found = inputs_.find(numbers[due.part]);
  InputSound* input = found == inputs_.end() ? nullptr : found->second.get();
  if (input != nullptr && made_ == starts[due.part]) {
    std::lock_guard<std::mutex> lock(partsMutex_);
    input->startAt(partStarts_[due.part]);
    landing_ = false;
  }
  // From the part's first step: an average rate that its frames do not keep (a still that
  // makes a screen recording's 10 fps of 30) is left at once.
  if (input != nullptr && input->followsFrames()) follow(*input, due.part);
  const int64_t n = std::min(due.samples, kStep);
  const int64_t got = input != nullptr ? input->read(into, channels_, n) : 0;
  if (got < n) {
    std::vector<void*> planes(static_cast<size_t>(channels_), silence_.data());
    if (av_audio_fifo_write(into, planes.data(), static_cast<int>(n - got)) < n - got) return -1;
  }
  made_ += n;
  return n;
}

void JoinedSound::follow(InputSound& input, size_t part) {
  double position = input.position();
  if (std::isnan(position)) return;
  double now;
  double wanted;
  {
    std::lock_guard<std::mutex> lock(partsMutex_);
    now = mapAt(partTimes_[part], partFrames_[part], rate_, made_, 0);
    wanted = mapAt(partTimes_[part], partFrames_[part], rate_, made_, kFollowAhead);
  }
  // A step between frames too long to follow: what the sound holds between them is cut, and
  // ahead of it the sound goes on as it is, rather than rush to where it will jump.
  if (now - position > kFollowCut) {
    input.skip(now - position);
    position = input.position();
    if (std::isnan(position)) return;
    landing_ = false;
  }
  if (wanted - now > kFollowCut + 4 * kFollowAhead) return;
  const Stretching next = followedStretch({input.stretch(), landing_}, position, now, wanted);
  landing_ = next.landing;
  input.restretch(next.stretch);
}

void JoinedSound::release(int number) {
  const auto found = inputs_.find(number);
  if (found == inputs_.end()) return;
  if (ended_) ended_(*found->second);
  inputs_.erase(found);
}

void JoinedSound::stopWaiting() const {
  for (const std::function<void()>& stop : waitingStoppers_) stop();
}

void JoinedSound::endAll() {
  while (!inputs_.empty()) release(inputs_.begin()->first);
}

std::unique_ptr<OutputSound> OutputSound::open(AVFormatContext* muxer, const char* name,
                                               int32_t rate,
                                               std::vector<std::unique_ptr<InputSound>> inputs,
                                               std::string& why) {
  std::vector<int> channels;
  for (const auto& input : inputs) channels.push_back(input ? input->channels() : 0);
  const int outputChannels = soundChannels(channels);
  if (outputChannels == 0) return nullptr;
  std::unique_ptr<OutputSound> sound(new OutputSound(muxer, name, rate));
  sound->channels_ = outputChannels;
  OutputSound* const self = sound.get();
  sound->joined_ =
      std::make_unique<JoinedSound>(rate, outputChannels, std::move(inputs),
                                    [self](const InputSound& input) { self->noteEnd(input); });
  const SoundFormat format = soundFormatFor(name);
  const AVCodec* codec =
      format.encoder != nullptr ? avcodec_find_encoder_by_name(format.encoder) : nullptr;
  if (codec == nullptr) {
    why = std::string("this FFmpeg has no ") + (format.encoder ? format.encoder : "") +
          " encoder for it";
    return nullptr;
  }
  AVCodecContext* encoder = sound->encoder_ = avcodec_alloc_context3(codec);
  sound->queued_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, outputChannels, 4 * kChunk);
  sound->frame_ = av_frame_alloc();
  sound->packet_ = av_packet_alloc();
  if (encoder == nullptr || sound->queued_ == nullptr || sound->frame_ == nullptr ||
      sound->packet_ == nullptr) {
    why = "out of memory";
    return nullptr;
  }
  encoder->sample_rate = kSoundRate;
  // Planar as the sound is made, or interleaved for an encoder that takes only that (Opus).
  encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
  for (const AVSampleFormat* taken = codec->sample_fmts; taken != nullptr && *taken >= 0; ++taken) {
    if (*taken == AV_SAMPLE_FMT_FLTP) break;
    if (*taken == AV_SAMPLE_FMT_FLT) encoder->sample_fmt = AV_SAMPLE_FMT_FLT;
  }
  av_channel_layout_default(&encoder->ch_layout, outputChannels);
  encoder->bit_rate = soundBitRate(outputChannels);
  encoder->time_base = AVRational{1, kSoundRate};
  encoder->thread_count = 1;
  if ((muxer->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  const int error = avcodec_open2(encoder, codec, nullptr);
  if (error < 0) {
    why = "its " + std::string(format.encoder) + " encoder could not be opened (" +
          errorText(error) + ")";
    return nullptr;
  }
  const int frameSize = encoder->frame_size > 0 ? encoder->frame_size : static_cast<int>(kChunk);
  sound->silence_.assign(static_cast<size_t>(std::max<int64_t>(kChunk, frameSize)), 0.0f);
  const int64_t lead = leadSamples(format, encoder->initial_padding);
  sound->lead_ = lead;
  sound->left_ = std::max<int64_t>(0, lead);
  if (lead < 0 && !sound->queueSilence(-lead)) {
    why = "out of memory";
    return nullptr;
  }
  // The stream last: the muxer keeps a stream once added, and one without its encoder would
  // spoil the header.
  AVStream* stream = avformat_new_stream(muxer, nullptr);
  if (stream == nullptr || avcodec_parameters_from_context(stream->codecpar, encoder) < 0) {
    why = "out of memory";
    return nullptr;
  }
  sound->stream_ = stream;
  stream->time_base = encoder->time_base;
  if (!format.recordsPriming) {
    // Moved in the samples instead: no player is to leave anything out.
    stream->codecpar->initial_padding = 0;
  } else if (format.primingTimed) {
    sound->priming_ = encoder->initial_padding;
  }
  // Silence put first lies before the pictures' start, where ASF's preroll holds it; the muxer
  // would otherwise move the pictures as late.
  if (lead < 0) muxer->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  return sound;
}

OutputSound::~OutputSound() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  if (queued_ != nullptr) av_audio_fifo_free(queued_);
  avcodec_free_context(&encoder_);
}

void OutputSound::stop(const std::string& why) {
  if (failure_.empty()) failure_ = why;
  ended_ = true;
  // The inputs are read no more: their demuxers are not to queue packets for them.
  joined_->endAll();
}

bool OutputSound::queueSilence(int64_t samples) {
  std::vector<void*> planes(static_cast<size_t>(channels_), silence_.data());
  for (int64_t left = samples; left > 0;) {
    const int n = static_cast<int>(std::min<int64_t>(left, static_cast<int64_t>(silence_.size())));
    if (av_audio_fifo_write(queued_, planes.data(), n) < n) return false;
    left -= n;
  }
  return true;
}

bool OutputSound::writeUpTo(int64_t frames) {
  if (ended_) return true;
  return produce(frameSample(frames, rate_));
}

bool OutputSound::produce(int64_t upTo) {
  while (!ended_ && joined_->made() < upTo) {
    const int64_t n = joined_->make(queued_, upTo);
    if (n == 0) break;
    if (n < 0) {
      stop("there was no memory for it");
      break;
    }
    if (left_ > 0) {
      const int64_t dropped = std::min<int64_t>(left_, av_audio_fifo_size(queued_));
      av_audio_fifo_drain(queued_, static_cast<int>(dropped));
      left_ -= dropped;
    }
    if (!encode(false)) return false;
  }
  return true;
}

bool OutputSound::encode(bool last) {
  const int frameSize = encoder_->frame_size > 0 ? encoder_->frame_size : static_cast<int>(kChunk);
  while (!ended_ &&
         (av_audio_fifo_size(queued_) >= frameSize || (last && av_audio_fifo_size(queued_) > 0))) {
    av_frame_unref(frame_);
    frame_->nb_samples = std::min(frameSize, av_audio_fifo_size(queued_));
    frame_->format = encoder_->sample_fmt;
    frame_->sample_rate = encoder_->sample_rate;
    if (av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout) < 0 ||
        av_frame_get_buffer(frame_, 0) < 0) {
      stop("there was no memory for it");
      break;
    }
    if (encoder_->sample_fmt == AV_SAMPLE_FMT_FLTP) {
      av_audio_fifo_read(queued_, reinterpret_cast<void**>(frame_->extended_data),
                         frame_->nb_samples);
    } else {
      interleaved_.resize(static_cast<size_t>(channels_ * frame_->nb_samples));
      std::vector<void*> planes;
      for (int c = 0; c < channels_; ++c) {
        planes.push_back(interleaved_.data() + static_cast<size_t>(c * frame_->nb_samples));
      }
      av_audio_fifo_read(queued_, planes.data(), frame_->nb_samples);
      auto* out = reinterpret_cast<float*>(frame_->data[0]);
      for (int i = 0; i < frame_->nb_samples; ++i) {
        for (int c = 0; c < channels_; ++c) {
          *out++ = static_cast<const float*>(planes[static_cast<size_t>(c)])[i];
        }
      }
    }
    // In the output's time: a packet then carries the time of the sound that its decoder, once
    // past its priming, gives from it.
    frame_->pts = encoded_ + lead_;
    encoded_ += frame_->nb_samples;
    const int sent = avcodec_send_frame(encoder_, frame_);
    if (sent < 0) {
      stop("the encoder failed (" + errorText(sent) + ")");
      break;
    }
    if (!writePackets()) return false;
  }
  return true;
}

int OutputSound::stream() const { return stream_->index; }

bool OutputSound::writePackets() {
  for (;;) {
    const int received = avcodec_receive_packet(encoder_, packet_);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
    if (received < 0) {
      stop("the encoder failed (" + errorText(received) + ")");
      return true;
    }
    packet_->stream_index = stream_->index;
    packet_->pts += priming_;
    packet_->dts += priming_;
    av_packet_rescale_ts(packet_, encoder_->time_base, stream_->time_base);
    lastDuration_ = packet_->duration;
    const int written = av_interleaved_write_frame(muxer_, packet_);
    av_packet_unref(packet_);
    if (written >= 0) ++packets_;
    if (written < 0) {
      // A file that takes no more is the pictures' failure too; anything else is the sound's.
      if (muxer_->pb != nullptr && muxer_->pb->error < 0) return false;
      stop("the container refused it (" + errorText(written) + ")");
      return true;
    }
  }
}

bool OutputSound::finish(int64_t frames) {
  if (finished_) return true;
  finished_ = true;
  // A file of no frames holds no sound either, not even the silence before a first frame.
  if (frames == 0) ended_ = true;
  if (!writeUpTo(frames) || !encode(true)) return false;
  if (!ended_ && avcodec_send_frame(encoder_, nullptr) >= 0 && !writePackets()) return false;
  joined_->endAll();
  ended_ = true;
  return true;
}

void OutputSound::noteEnd(const InputSound& input) {
  const int number = input.number();
  if (input.damaged() > 0) {
    notes_.push_back("The sound of input " + std::to_string(number) + " ('" + input.name() +
                     "') held " + std::to_string(input.damaged()) +
                     (input.damaged() == 1 ? " packet that did not decode; its time is"
                                           : " packets that did not decode; their time is") +
                     " silent.");
  }
  if (!input.failure().empty()) {
    notes_.push_back("The sound of input " + std::to_string(number) + " ('" + input.name() +
                     "') could not be carried to its end (" + input.failure() +
                     "); the rest of its part is silent.");
  }
}

std::vector<std::string> OutputSound::notes() const {
  std::vector<std::string> notes = notes_;
  if (!failure_.empty()) {
    notes.push_back("The sound of '" + name_ + "' stops part-way (" + failure_ +
                    "); the rest of it is silent, and its pictures are whole.");
  }
  return notes;
}

}  // namespace cliptail
