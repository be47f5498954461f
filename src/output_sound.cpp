// The output's sound: encoded as the frames are written, its packets pushed to the muxer.
#include "output_sound.h"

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

// Also the frame size given to an encoder that sets none of its own.
constexpr int64_t kChunk = JoinedSound::kStep;

}  // namespace

// A step of the sound looks kFollowAhead past its start at the frames' times, and a step lasts
// up to kStep: made this many frames behind the last written, each step knows its frames.
OutputSound::OutputSound(Muxer& muxer, std::string name, int32_t rate)
    : muxer_(muxer),
      name_(std::move(name)),
      rate_(rate),
      behind_(static_cast<int64_t>(
                  std::ceil((kFollowAhead + static_cast<double>(kChunk) / kSoundRate) * rate)) +
              1) {}

// Positive: samples to drop from the start, since the player will play the priming. Negative:
// silence to put first. A priming of 1105 with shift 1 gives 1105 to drop; 2048 with shift -1
// gives -2048, so 2048 samples of silence. Where the container records the priming, nothing is
// moved.
int64_t leadSamples(const SoundFormat& format, int priming) {
  return format.recordsPriming ? 0 : int64_t{format.primingShift} * priming;
}

int64_t soundBitRate(int channels) { return channels == 1 ? 80000 : 160000; }

std::unique_ptr<OutputSound> OutputSound::open(Muxer& output, const char* name, int32_t rate,
                                               std::vector<std::unique_ptr<InputSound>> inputs,
                                               std::string& why) {
  AVFormatContext* muxer = output.context();
  std::vector<int> channels;
  for (const auto& input : inputs) channels.push_back(input ? input->channels() : 0);
  const int outputChannels = soundChannels(channels);
  if (outputChannels == 0) return nullptr;
  std::unique_ptr<OutputSound> sound(new OutputSound(output, name, rate));
  sound->channels_ = outputChannels;
  OutputSound* const self = sound.get();
  sound->joined_ =
      std::make_unique<JoinedSound>(rate, outputChannels, std::move(inputs),
                                    [self](const InputSound& input) { self->noteEnd(input); });
  const SoundFormat format = output.container().sound;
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

// The stream is not freed here: it belongs to the muxer.
OutputSound::~OutputSound() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  if (queued_ != nullptr) av_audio_fifo_free(queued_);
  avcodec_free_context(&encoder_);
}

void OutputSound::stop(const std::string& why) {
  if (failure_.empty()) failure_ = why;
  if (!ended_) muxer_.soundEnded(tag_);
  ended_ = true;
  // The inputs are read no more: their demuxers are not to queue packets for them.
  joined_->endAll();
}

// Written in pieces no longer than silence_, which serves as the plane of every channel.
bool OutputSound::queueSilence(int64_t samples) {
  std::vector<void*> planes(static_cast<size_t>(channels_), silence_.data());
  for (int64_t left = samples; left > 0;) {
    const int n = static_cast<int>(std::min<int64_t>(left, static_cast<int64_t>(silence_.size())));
    if (av_audio_fifo_write(queued_, planes.data(), n) < n) return false;
    left -= n;
  }
  return true;
}

void OutputSound::follow(int64_t written) {
  for (int64_t frames = reached_ + 1; frames <= written - behind_; ++frames) writeUpTo(frames);
}

void OutputSound::writeUpTo(int64_t frames) {
  // One frame's end at a time, as the muxer puts the sound after each frame: the steps and the
  // packets are the same whichever thread makes them.
  tag_ = frames;
  if (!ended_) produce(frameSample(frames, rate_));
  reached_ = frames;
  if (!ended_) muxer_.soundReached(frames);
}

void OutputSound::produce(int64_t upTo) {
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
    encode(false);
  }
}

void OutputSound::encode(bool last) {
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
    pushPackets();
  }
}

int OutputSound::stream() const { return stream_->index; }

void OutputSound::pushPackets() {
  for (;;) {
    const int received = avcodec_receive_packet(encoder_, packet_);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
    if (received < 0) {
      stop("the encoder failed (" + errorText(received) + ")");
      return;
    }
    const int64_t start = packet_->pts;
    packet_->stream_index = stream_->index;
    packet_->pts += priming_;
    packet_->dts += priming_;
    // In the encoder's time base: the stream's is the muxer's once its header is written.
    muxer_.sound(packet_, tag_, start);
    av_packet_unref(packet_);
    // The container refused one, the file taking the pictures still: the sound ends there.
    if (const std::string refused = muxer_.soundRefused(); !refused.empty()) {
      stop(refused);
      return;
    }
  }
}

void OutputSound::finish(int64_t frames) {
  if (finished_) return;
  finished_ = true;
  // A file of no frames holds no sound either, not even the silence before a first frame; nor
  // is any more made for frames the sound has passed.
  if (frames == 0 || reached_ > frames) ended_ = true;
  for (int64_t upTo = reached_ + 1; upTo <= frames; ++upTo) writeUpTo(upTo);
  tag_ = INT64_MAX;
  if (!ended_) encode(true);
  if (!ended_ && avcodec_send_frame(encoder_, nullptr) >= 0) pushPackets();
  joined_->endAll();
  ended_ = true;
  muxer_.soundFinished();
}

// Runs through JoinedSound's callback while the input still exists, and copies what it needs into
// text. One input can leave both notes.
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
  // A packet the container refused as the file was finished, the sound's stage done by then.
  const std::string failure = failure_.empty() ? muxer_.soundRefused() : failure_;
  if (!failure.empty()) {
    notes.push_back("The sound of '" + name_ + "' stops part-way (" + failure +
                    "); the rest of it is silent, and its pictures are whole.");
  }
  return notes;
}

}  // namespace cliptail
