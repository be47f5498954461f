#include "input_sound.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
}

#include "audio_streams.h"
#include "filter_library.h"
#include "library_log.h"
#include "sound_filters.h"
#include "sound_timeline.h"

namespace cliptail {
namespace {

// A stretch that changes part-way starts this many samples back, and what its filters give
// of them is left out: atempo's fade-in over its first window (2048 samples at 48 kHz) falls
// there, not into the sound heard.
constexpr int kLeadIn = 4096;

// The sound left out is read out this many samples at a time.
constexpr int kStepped = 4096;

}  // namespace

std::unique_ptr<InputSound> InputSound::open(int number, const char* name, Demuxer& demuxer,
                                             int32_t outputRate, std::vector<std::string>& lines,
                                             bool ownSpeed) {
  std::unique_ptr<InputSound> sound(new InputSound(number, name));
  sound->ownSpeed_ = ownSpeed;
  sound->format_ = demuxer.format();
  AVFormatContext* format = sound->format_;
  const int video = firstVideo(format);
  const std::vector<AudioStream> streams = audioStreams(format);
  if (streams.empty()) return nullptr;
  const AVCodec* codec = nullptr;
  const int best = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, video, &codec, 0);
  if (best < 0) {
    lines.push_back(silentPartLine(number, name, whyNoneDecodes(streams)));
    return nullptr;
  }
  const std::string streamsLine = audioStreamsLine(number, name, streams, best);
  if (!streamsLine.empty()) lines.push_back(streamsLine);
  sound->stream_ = best;
  const int error = openAudioDecoder(format->streams[best], codec, sound->decoder_);
  if (error < 0) {
    const AVStream* stream = format->streams[best];
    lines.push_back(silentPartLine(number, name,
                                   "its " +
                                       std::string(avcodec_get_name(stream->codecpar->codec_id)) +
                                       " sound could not be decoded (" + errorText(error) + ")"));
    return nullptr;
  }
  // Where timestamps may start again, the pictures' are followed too, to place each
  // recording's sound by them.
  if ((format->iformat->flags & AVFMT_TS_DISCONT) != 0) {
    sound->pictures_ = video;
    demuxer.keepStatedTimestamps();
  }
  if (video >= 0) sound->startWithPictures(format->streams[video], outputRate);
  sound->packet_ = av_packet_alloc();
  sound->frame_ = av_frame_alloc();
  sound->pending_ = av_frame_alloc();
  sound->converted_ = av_frame_alloc();
  sound->held_ = av_packet_alloc();
  if (sound->packet_ == nullptr || sound->frame_ == nullptr || sound->pending_ == nullptr ||
      sound->converted_ == nullptr || sound->held_ == nullptr) {
    lines.push_back(silentPartLine(number, name, "there was no memory to read it"));
    return nullptr;
  }
  std::vector<int> read{best};
  if (sound->pictures_ >= 0) read.push_back(sound->pictures_);
  sound->demuxer_ = &demuxer;
  sound->reader_ = demuxer.join(read);
  return sound;
}

void InputSound::startWithPictures(AVStream* pictures, int32_t outputRate) {
  const AVStream* stream = format_->streams[stream_];
  if (pictures->start_time != AV_NOPTS_VALUE) {
    videoStart_ = av_rescale_q(pictures->start_time, pictures->time_base, stream->time_base);
    start_ = videoStart_;
  }
  // The frames come at their average rate where the container gives it (the frames over their
  // duration), which a variable rate's header does not: a phone's 30 for 28.25.
  const AVRational average = pictures->avg_frame_rate;
  const AVRational rate = average.num > 0 && average.den > 0
                              ? average
                              : av_guess_frame_rate(format_, pictures, nullptr);
  if (!ownSpeed_) stretch_ = stretchOf(rate.num, rate.den, outputRate);
}

InputSound::~InputSound() {
  if (given_ != nullptr) av_audio_fifo_free(given_);
  av_frame_free(&converted_);
  av_frame_free(&pending_);
  av_frame_free(&frame_);
  av_packet_free(&held_);
  for (AVPacket*& ahead : ahead_) av_packet_free(&ahead);
  av_packet_free(&packet_);
  avcodec_free_context(&decoder_);
  if (demuxer_ != nullptr) demuxer_->leave(reader_);
}

std::function<void()> InputSound::waitingStopper() const {
  Demuxer* demuxer = demuxer_;
  const int reader = reader_;
  return [demuxer, reader] { demuxer->stopWaiting(reader); };
}

int InputSound::channels() const {
  return decoder_ != nullptr ? decoder_->ch_layout.nb_channels : 0;
}

void InputSound::fail(const std::string& why) {
  if (failure_.empty()) failure_ = why;
  ended_ = true;
}

void InputSound::startAt(double ms) {
  if (!(ms > 0) || !std::isfinite(ms) || format_ == nullptr) return;
  const AVRational base = format_->streams[stream_]->time_base;
  start_ = videoStart_ + static_cast<int64_t>(std::llround(ms * base.den / (1000.0 * base.num)));
}

int64_t InputSound::read(AVAudioFifo* into, int channels, int64_t count) {
  channels_ = channels;
  int64_t done = 0;
  while (done < count && !ended_) {
    if (pendingAt_ >= pending_->nb_samples && !nextFiltered()) break;
    if (pending_->format != AV_SAMPLE_FMT_FLTP || pending_->ch_layout.nb_channels != channels) {
      fail("its filters gave another format");
      break;
    }
    const int n =
        static_cast<int>(std::min<int64_t>(count - done, pending_->nb_samples - pendingAt_));
    void* planes[AV_NUM_DATA_POINTERS];
    for (int c = 0; c < channels && c < AV_NUM_DATA_POINTERS; ++c) {
      planes[c] = reinterpret_cast<float*>(pending_->extended_data[c]) + pendingAt_;
    }
    if (av_audio_fifo_write(into, planes, n) < n) {
      fail("there was no memory for it");
      break;
    }
    pendingAt_ += n;
    done += n;
    read_ += n;
  }
  return done;
}

double InputSound::position() const {
  if (draining_.made()) return std::nan("");
  return (static_cast<double>(stretchIn_) + static_cast<double>(read_ - stretchOut_) * stretch_) /
         kSoundRate;
}

void InputSound::skip(double seconds) {
  if (!(seconds > 0) || ended_ || channels_ <= 0) return;
  AVAudioFifo* dropped = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels_, kStepped);
  if (dropped == nullptr) return;
  for (int64_t left = std::llround(seconds * kSoundRate / stretch_); left > 0;) {
    const int64_t got = read(dropped, channels_, std::min<int64_t>(left, kStepped));
    av_audio_fifo_reset(dropped);
    if (got <= 0) break;
    left -= got;
  }
  av_audio_fifo_free(dropped);
}

void InputSound::restretch(double stretch) {
  if (ownSpeed_ || ended_ || draining_.made() || !(stretch > 0) || stretch == stretch_) return;
  const double was = stretch_;
  stretch_ = stretch;
  if (!graph_.made()) return;  // nothing read yet: the filters start at this one
  // What was given to the filters so far goes out at the last stretch, then the rest at this.
  const int64_t from = placedUntil_ == AV_NOPTS_VALUE ? 0 : placedUntil_;
  if (!graph_.add(nullptr)) {
    stretch_ = was;
    return;
  }
  draining_ = std::move(graph_);
  const int back = given_ == nullptr ? 0 : av_audio_fifo_size(given_);
  if (!startFilters(from - back)) return;
  stretchIn_ = from;
  if (back == 0) return;
  AVFrame* before = av_frame_alloc();
  bool made = before != nullptr;
  if (made) {
    before->format = AV_SAMPLE_FMT_FLTP;
    before->sample_rate = kSoundRate;
    before->nb_samples = back;
    before->pts = from - back;
    av_channel_layout_default(&before->ch_layout, channels_);
    made =
        av_frame_get_buffer(before, 0) >= 0 &&
        av_audio_fifo_peek(given_, reinterpret_cast<void**>(before->extended_data), back) == back;
    // Given again, and so kept again.
    av_audio_fifo_reset(given_);
    made = made && give(before);
  }
  av_frame_free(&before);
  if (!made) {
    fail("its filters failed");
    return;
  }
  skip_ = std::llround(back / stretch);
}

bool InputSound::nextFiltered() {
  av_frame_unref(pending_);
  pendingAt_ = 0;
  while (draining_.made()) {
    if (draining_.get(pending_) >= 0) return true;
    draining_.reset();
    stretchOut_ = read_;
  }
  while (!ended_) {
    const int got = graph_.get(pending_);
    if (got >= 0 && skip_ >= pending_->nb_samples) {
      skip_ -= pending_->nb_samples;
      av_frame_unref(pending_);
      continue;
    }
    if (got >= 0) {
      pendingAt_ = static_cast<int>(skip_);
      skip_ = 0;
      return true;
    }
    if (got != AVERROR(EAGAIN)) {
      ended_ = true;  // the end of the stretched sound, or a filter that failed
    } else if (!feed()) {
      ended_ = true;
    }
  }
  return false;
}

bool InputSound::feed() {
  for (;;) {
    const int received = avcodec_receive_frame(decoder_, frame_);
    if (received >= 0) return filter(frame_);
    if (received == AVERROR_EOF && holding_) {
      // The last recording's sound is out: the next one's is decoded anew.
      holding_ = false;
      spliced_ = true;
      avcodec_flush_buffers(decoder_);
      if (avcodec_send_packet(decoder_, held_) < 0) ++damaged_;
      av_packet_unref(held_);
      continue;
    }
    if (received == AVERROR_EOF) {
      // The decoder is done: the filters give what they hold, then end.
      if (!graph_.made() || filtersFlushed_) return false;
      filtersFlushed_ = true;
      return (!conversion_.made() || convert(nullptr)) && graph_.add(nullptr);
    }
    // Anything but a frame or the end asks for more: a damaged packet is passed over, and
    // the time it held is filled by the compensation of the timestamps.
    if (received != AVERROR(EAGAIN)) ++damaged_;
    if (demuxed_ || holding_) {
      // Asked again after a damaged packet in the drain: the decoder is already draining, and
      // the next frame asked for is its end, after which the filters are flushed.
      const int drained = avcodec_send_packet(decoder_, nullptr);
      if (drained < 0 && drained != AVERROR_EOF) return false;
      continue;
    }
    if (!ahead_.empty()) {
      av_packet_move_ref(packet_, ahead_.front());
      av_packet_free(&ahead_.front());
      ahead_.pop_front();
    } else if (demuxer_->read(reader_, packet_) != Demuxer::Read::kPacket) {
      // The end of the file, or a read that failed: what was read is the sound.
      demuxed_ = true;
      continue;
    }
    if (packet_->stream_index == pictures_) {
      followPictures(*packet_);
    } else if (packet_->stream_index == stream_ && carryOn(*packet_)) {
      // A recording joined after the last: the decoder gives out the last one's sound first.
      av_packet_move_ref(held_, packet_);
      holding_ = true;
      if (avcodec_send_packet(decoder_, nullptr) < 0) return false;
      continue;
    }
    if (packet_->stream_index == stream_ && avcodec_send_packet(decoder_, packet_) < 0) {
      ++damaged_;
    }
    av_packet_unref(packet_);
  }
}

bool InputSound::carryOn(AVPacket& packet) {
  if ((format_->iformat->flags & AVFMT_TS_DISCONT) == 0) return false;
  const AVRational base = format_->streams[stream_]->time_base;
  // Where the pictures' timestamps have started again too, the sound's take their shift: the
  // pictures are shown one after the other, and each recording's sound stays with its own.
  const int64_t second = av_rescale(1, base.den, base.num);
  if (pictures_ >= 0 && pictureTimes_.count == picturesTaken_ && packet.dts != AV_NOPTS_VALUE &&
      timestampJump(packet.dts + soundTimes_.shift, soundTimes_.end, second) != 0) {
    // The sound's restart may come first in the file: the pictures' is read for.
    readAhead();
  }
  int64_t withPictures = AV_NOPTS_VALUE;
  if (pictures_ >= 0 && pictureTimes_.count > picturesTaken_) {
    withPictures = av_rescale_q(pictureTimes_.shift, format_->streams[pictures_]->time_base, base);
  }
  const bool restarted = packet.dts != AV_NOPTS_VALUE &&
                         followTimestamps(soundTimes_, packet.dts, second, withPictures);
  if (restarted) picturesTaken_ = pictureTimes_.count;
  if (packet.dts != AV_NOPTS_VALUE) packet.dts += soundTimes_.shift;
  if (packet.pts != AV_NOPTS_VALUE) packet.pts += soundTimes_.shift;
  return restarted;
}

void InputSound::readAhead() {
  // A muxer keeps the streams within a second or so of each other: some hundred packets.
  for (int read = 0; read < 256; ++read) {
    AVPacket* next = av_packet_alloc();
    if (next == nullptr || demuxer_->read(reader_, next) != Demuxer::Read::kPacket) {
      av_packet_free(&next);
      return;
    }
    if (next->stream_index == pictures_) {
      followPictures(*next);
      av_packet_free(&next);
      return;
    }
    ahead_.push_back(next);
  }
}

void InputSound::followPictures(const AVPacket& packet) {
  if (packet.dts == AV_NOPTS_VALUE) return;
  const AVRational base = format_->streams[pictures_]->time_base;
  const int64_t end = pictureTimes_.end;
  const bool restarted = followTimestamps(pictureTimes_, packet.dts,
                                          av_rescale(1, base.den, base.num), AV_NOPTS_VALUE);
  const int64_t at = packet.dts + pictureTimes_.shift;
  // A packet's length where the demuxer gives none is the step from the one before.
  if (packet.duration > 0) {
    pictureStep_ = packet.duration;
  } else if (!restarted && end != AV_NOPTS_VALUE) {
    pictureStep_ = at - (end - pictureStep_);
  }
  pictureTimes_.end = at + pictureStep_;
}

bool InputSound::filter(AVFrame* frame) {
  if (!graph_.made() && !startFilters(0)) {
    av_frame_unref(frame);
    return false;
  }
  // A rate or channels that change part-way (recordings joined by a stream copy) take a
  // conversion of their own; the filters after it go on as they were, in time.
  const std::string input = sourceArguments(*frame, format_->streams[stream_]->time_base);
  if ((spliced_ || input != conversionInput_) && !startConversion(input)) {
    av_frame_unref(frame);
    return false;
  }
  const int64_t pts = frame->best_effort_timestamp;
  // Where the sound has got to, which the next recording joined would carry on from.
  const int64_t length = av_rescale_q(frame->nb_samples, AVRational{1, frame->sample_rate},
                                      format_->streams[stream_]->time_base);
  if (pts != AV_NOPTS_VALUE) {
    soundTimes_.end = pts + length;
  } else if (soundTimes_.end != AV_NOPTS_VALUE) {
    soundTimes_.end += length;
  }
  frame->pts = pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : pts - start_;
  return convert(frame);
}

bool InputSound::startConversion(const std::string& input) {
  if (conversion_.made()) {
    // What the last one holds comes first.
    if (!convert(nullptr)) return false;
    conversion_.reset();
  }
  conversionInput_.clear();
  if (input.empty()) {
    fail("there was no memory for it");
    return false;
  }
  if (!makeGraph(conversion_, input.c_str(), conversionFilters(channels_))) return false;
  conversionInput_ = input;
  placing_ = spliced_;
  spliced_ = false;
  return true;
}

bool InputSound::convert(AVFrame* frame) {
  // Null for the end of the conversion's sound.
  if (!conversion_.add(frame)) {
    if (frame != nullptr) av_frame_unref(frame);
    fail("its filters failed");
    return false;
  }
  const AVRational from = conversion_.timeBase();
  for (;;) {
    const int got = conversion_.get(converted_);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
    if (got >= 0 && converted_->pts != AV_NOPTS_VALUE) {
      converted_->pts = av_rescale_q(converted_->pts, from, AVRational{1, kSoundRate});
    }
    if (got < 0 || !place(converted_)) {
      av_frame_unref(converted_);
      fail("its filters failed");
      return false;
    }
  }
}

bool InputSound::place(AVFrame* frame) {
  if (placing_ && frame->pts != AV_NOPTS_VALUE && placedUntil_ != AV_NOPTS_VALUE) {
    // A recording joined begins at its time exactly: what overlaps the last one's end is cut,
    // a gap filled with silence, which the compensation leaves as they are below 20 ms.
    const int64_t early = placedUntil_ - frame->pts;
    if (early >= frame->nb_samples) {
      av_frame_unref(frame);
      return true;
    }
    placing_ = false;
    if (early != 0) {
      AVFrame* placed = av_frame_alloc();
      bool made = placed != nullptr;
      if (made) {
        placed->format = frame->format;
        placed->sample_rate = frame->sample_rate;
        placed->nb_samples = static_cast<int>(early > 0 ? frame->nb_samples - early : -early);
        placed->pts = placedUntil_;
        made = av_channel_layout_copy(&placed->ch_layout, &frame->ch_layout) >= 0 &&
               av_frame_get_buffer(placed, 0) >= 0;
      }
      const int channels = frame->ch_layout.nb_channels;
      const auto format = static_cast<AVSampleFormat>(frame->format);
      if (made && early > 0) {
        av_samples_copy(placed->extended_data, frame->extended_data, 0, static_cast<int>(early),
                        placed->nb_samples, channels, format);
        av_frame_unref(frame);
      } else if (made) {
        av_samples_set_silence(placed->extended_data, 0, placed->nb_samples, channels, format);
      }
      placedUntil_ = placed != nullptr ? placed->pts + placed->nb_samples : placedUntil_;
      made = made && give(placed);
      av_frame_free(&placed);
      if (!made) return false;
      if (early > 0) return true;
    }
  }
  if (frame->pts != AV_NOPTS_VALUE)
    placedUntil_ = frame->pts + frame->nb_samples;
  else if (placedUntil_ != AV_NOPTS_VALUE)
    placedUntil_ += frame->nb_samples;
  return give(frame);
}

bool InputSound::give(AVFrame* frame) {
  if (given_ == nullptr) given_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels_, kLeadIn);
  if (given_ != nullptr && frame->format == AV_SAMPLE_FMT_FLTP &&
      frame->ch_layout.nb_channels == channels_) {
    const int over = av_audio_fifo_size(given_) + frame->nb_samples - kLeadIn;
    if (over > 0) av_audio_fifo_drain(given_, std::min(over, av_audio_fifo_size(given_)));
    const int from = std::max(0, frame->nb_samples - kLeadIn);
    void* planes[AV_NUM_DATA_POINTERS];
    for (int c = 0; c < channels_ && c < AV_NUM_DATA_POINTERS; ++c) {
      planes[c] = reinterpret_cast<float*>(frame->extended_data[c]) + from;
    }
    av_audio_fifo_write(given_, planes, frame->nb_samples - from);
  }
  return graph_.add(frame);
}

bool InputSound::startFilters(int64_t from) {
  char arguments[256];
  std::snprintf(arguments, sizeof arguments,
                "time_base=1/%d:sample_rate=%d:sample_fmt=fltp:channel_layout=%s", kSoundRate,
                kSoundRate, channels_ == 1 ? "mono" : "stereo");
  // The first frame's time is the start: sound before it is cut, and a later start is
  // preceded by silence. The sound comes at the output's rate and channels.
  const std::string chain = stretchFilters(from, stretch_);
  stretchIn_ = from;
  return makeGraph(graph_, arguments, chain);
}

bool InputSound::makeGraph(SoundGraph& graph, const char* arguments, const std::string& chain) {
  const std::string why = graph.make(arguments, chain);
  if (why.empty()) return true;
  fail(why);
  return false;
}

}  // namespace cliptail
