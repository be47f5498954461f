#include "input_sound.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
}

#include "filter_library.h"
#include "sound_timeline.h"

namespace cliptail {
namespace {

// A gap or an overlap in the input's timestamps larger than this is filled with silence or
// cut, so that the sound after a damaged packet that the decoder drops is not early: the
// packets of AAC and MP3 last 21 to 26 ms at 44.1 and 48 kHz. Timestamps that jitter less are
// left as they are.
constexpr const char* kCompensation = "async=1:min_hard_comp=0.02";

std::string channelsText(int channels) {
  return channels == 1 ? "mono" : channels == 2 ? "stereo" : std::to_string(channels) + " channels";
}

bool hasParameters(const AVCodecParameters& parameters) {
  return parameters.sample_rate > 0 && parameters.ch_layout.nb_channels > 0;
}

}  // namespace

std::string errorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

std::string audioStreamsLine(int number, const char* name, const std::vector<AudioStream>& streams,
                             int carried) {
  if (streams.size() < 2) return "";
  std::string line = "Input " + std::to_string(number) + " ('" + name + "') holds " +
                     std::to_string(streams.size()) + " audio streams, and the sound of stream " +
                     std::to_string(carried) + " is carried:";
  for (size_t i = 0; i < streams.size(); ++i) {
    const AudioStream& s = streams[i];
    line += std::string(i == 0 ? " " : "; ") + "stream " + std::to_string(s.index) + ", " + s.codec;
    if (s.sampleRate > 0) line += " " + std::to_string(s.sampleRate) + " Hz";
    if (s.channels > 0) line += " " + channelsText(s.channels);
    if (s.isDefault) line += ", the default";
  }
  return line + ".";
}

std::string silentPartLine(int number, const char* name, const std::string& why) {
  return "The sound of input " + std::to_string(number) + " ('" + name +
         "') is not carried: " + why + "; its part of the output is silent.";
}

std::unique_ptr<InputSound> InputSound::open(int number, const char* name, const char* path,
                                             int32_t outputRate, std::vector<std::string>& lines) {
  // Only a file can be read twice: a FIFO or standard input would give the second reader
  // what the first one needs, and a network input would be fetched twice.
  struct stat info;
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) {
    lines.push_back(
        silentPartLine(number, name, "it is not a file that can be opened a second time"));
    return nullptr;
  }
  std::unique_ptr<InputSound> sound(new InputSound(number, name));
  AVFormatContext*& format = sound->format_;
  const int opened =
      avformat_open_input(&format, (std::string("file:") + path).c_str(), nullptr, nullptr);
  if (opened < 0) {
    lines.push_back(silentPartLine(
        number, name, "it could not be opened a second time (" + errorText(opened) + ")"));
    return nullptr;
  }
  // The header says enough for most files; probing decodes a frame of every stream, which
  // costs start-up time at large sizes, so it is done only where the header does not.
  auto firstVideo = [&format] {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
        return static_cast<int>(i);
    }
    return -1;
  };
  bool audio = false;
  bool probe = (format->ctx_flags & AVFMTCTX_NOHEADER) != 0;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters& parameters = *format->streams[i]->codecpar;
    if (parameters.codec_type != AVMEDIA_TYPE_AUDIO) continue;
    audio = true;
    probe = probe || !hasParameters(parameters);
  }
  if (!audio && !probe) return nullptr;
  int video = firstVideo();
  if (video >= 0 && format->streams[video]->start_time == AV_NOPTS_VALUE) probe = true;
  if (probe) {
    avformat_find_stream_info(format, nullptr);
    video = firstVideo();
  }
  std::vector<AudioStream> streams;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    AudioStream described;
    described.index = static_cast<int>(i);
    described.codec = avcodec_get_name(stream->codecpar->codec_id);
    described.sampleRate = stream->codecpar->sample_rate;
    described.channels = stream->codecpar->ch_layout.nb_channels;
    described.isDefault = (stream->disposition & AV_DISPOSITION_DEFAULT) != 0;
    streams.push_back(described);
  }
  if (streams.empty()) return nullptr;
  const AVCodec* codec = nullptr;
  const int best = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, video, &codec, 0);
  if (best < 0) {
    std::string why = "none of its audio streams can be decoded here";
    if (streams.size() == 1) {
      why = streams[0].codec == avcodec_get_name(AV_CODEC_ID_NONE)
                ? "its codec is not one FFmpeg knows"
                : "its codec, " + streams[0].codec + ", cannot be decoded here";
    }
    lines.push_back(silentPartLine(number, name, why));
    return nullptr;
  }
  const std::string streamsLine = audioStreamsLine(number, name, streams, best);
  if (!streamsLine.empty()) lines.push_back(streamsLine);
  AVStream* stream = format->streams[best];
  sound->stream_ = best;
  sound->decoder_ = avcodec_alloc_context3(codec);
  AVCodecContext* decoder = sound->decoder_;
  int error = decoder == nullptr ? AVERROR(ENOMEM) : 0;
  if (error == 0) error = avcodec_parameters_to_context(decoder, stream->codecpar);
  if (error >= 0) {
    decoder->pkt_timebase = stream->time_base;
    decoder->thread_count = 1;  // audio decodes fast enough, and a thread limit binds
    // A packet that does not decode is counted and named once; the decoder's own lines
    // about it would be many, in its own words.
    decoder->log_level_offset = AV_LOG_TRACE;
    error = avcodec_open2(decoder, codec, nullptr);
  }
  if (error < 0) {
    lines.push_back(silentPartLine(number, name,
                                   "its " +
                                       std::string(avcodec_get_name(stream->codecpar->codec_id)) +
                                       " sound could not be decoded (" + errorText(error) + ")"));
    return nullptr;
  }
  // Only the sound is read; a demuxer skips the others' bytes where it can.
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != best) format->streams[i]->discard = AVDISCARD_ALL;
  }
  if (video >= 0) {
    AVStream* pictures = format->streams[video];
    if (pictures->start_time != AV_NOPTS_VALUE) {
      sound->videoStart_ =
          av_rescale_q(pictures->start_time, pictures->time_base, stream->time_base);
      sound->start_ = sound->videoStart_;
    }
    // The frames come at their average rate where the container gives it (the frames over
    // their duration), which a variable rate's header does not: a phone's 30 for 28.25.
    const AVRational average = pictures->avg_frame_rate;
    const AVRational rate = average.num > 0 && average.den > 0
                                ? average
                                : av_guess_frame_rate(format, pictures, nullptr);
    sound->stretch_ = stretchOf(rate.num, rate.den, outputRate);
  }
  sound->packet_ = av_packet_alloc();
  sound->frame_ = av_frame_alloc();
  sound->pending_ = av_frame_alloc();
  if (sound->packet_ == nullptr || sound->frame_ == nullptr || sound->pending_ == nullptr) {
    lines.push_back(silentPartLine(number, name, "there was no memory to read it"));
    return nullptr;
  }
  return sound;
}

InputSound::~InputSound() {
  if (graph_ != nullptr) filterLibrary()->graphFree(&graph_);
  av_frame_free(&pending_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&decoder_);
  avformat_close_input(&format_);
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
  }
  return done;
}

bool InputSound::nextFiltered() {
  av_frame_unref(pending_);
  pendingAt_ = 0;
  while (!ended_) {
    const int got = sink_ == nullptr ? AVERROR(EAGAIN) : filterLibrary()->getFrame(sink_, pending_);
    if (got >= 0) return true;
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
    if (received == AVERROR_EOF) {
      // The decoder is done: the filters give what they hold, then end.
      if (source_ == nullptr || filtersFlushed_) return false;
      filtersFlushed_ = true;
      return filterLibrary()->addFrame(source_, nullptr) >= 0;
    }
    // Anything but a frame or the end asks for more: a damaged packet is passed over, and
    // the time it held is filled by the compensation of the timestamps.
    if (received != AVERROR(EAGAIN)) ++damaged_;
    if (demuxed_) {
      // Asked again after a damaged packet in the drain: the decoder is already draining, and
      // the next frame asked for is its end, after which the filters are flushed.
      const int drained = avcodec_send_packet(decoder_, nullptr);
      if (drained < 0 && drained != AVERROR_EOF) return false;
      continue;
    }
    if (av_read_frame(format_, packet_) < 0) {
      // The end of the file, or a read that failed: what was read is the sound.
      demuxed_ = true;
      continue;
    }
    if (packet_->stream_index == stream_ && avcodec_send_packet(decoder_, packet_) < 0) {
      ++damaged_;
    }
    av_packet_unref(packet_);
  }
}

bool InputSound::filter(AVFrame* frame) {
  if (graph_ == nullptr && !startFilters(*frame)) {
    av_frame_unref(frame);
    return false;
  }
  if (frame->sample_rate != graphRate_ || frame->format != graphFormat_ ||
      frame->ch_layout.nb_channels != graphChannels_) {
    av_frame_unref(frame);
    fail("its format changes part-way");
    return false;
  }
  const int64_t pts = frame->best_effort_timestamp;
  frame->pts = pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : pts - start_;
  if (filterLibrary()->addFrame(source_, frame) < 0) {
    av_frame_unref(frame);
    fail("its filters failed");
    return false;
  }
  return true;
}

bool InputSound::startFilters(const AVFrame& first) {
  const FilterLibrary* filters = filterLibrary();
  if (filters == nullptr) {
    fail("FFmpeg's filters could not be loaded");
    return false;
  }
  graph_ = filters->graphAlloc();
  if (graph_ == nullptr) {
    fail("there was no memory for it");
    return false;
  }
  graph_->nb_threads = 1;
  AVChannelLayout layout;
  if (first.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&layout, first.ch_layout.nb_channels);
  } else if (av_channel_layout_copy(&layout, &first.ch_layout) < 0) {
    fail("there was no memory for it");
    return false;
  }
  char layoutName[128] = {};
  av_channel_layout_describe(&layout, layoutName, sizeof layoutName);
  av_channel_layout_uninit(&layout);
  const AVRational base = format_->streams[stream_]->time_base;
  const char* sampleFormat = av_get_sample_fmt_name(static_cast<AVSampleFormat>(first.format));
  char arguments[512];
  std::snprintf(arguments, sizeof arguments,
                "time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s", base.num,
                base.den, first.sample_rate, sampleFormat != nullptr ? sampleFormat : "none",
                layoutName);
  // The first frame's time is the start: sound before it is cut, and a later start is
  // preceded by silence. One resampler takes the rate and the channels; atempo takes packed
  // samples, and the output planar ones.
  std::string chain = std::string("aresample=") + std::to_string(kSoundRate) + ":" + kCompensation +
                      ":first_pts=0,aformat=sample_rates=" + std::to_string(kSoundRate) +
                      ":channel_layouts=" + (channels_ == 1 ? "mono" : "stereo");
  const int resampled = resampledRate(stretch_);
  if (resampled == 0) {
    chain += "," + tempoFilters(tempoChain(stretch_));
  } else if (resampled != kSoundRate) {
    // Read as if at a rate that much higher: as long as its frames, its pitch a hair higher.
    chain += ",asetrate=" + std::to_string(resampled) + ",aresample=" + std::to_string(kSoundRate);
  }
  chain += ",aformat=sample_fmts=fltp";
  AVFilterInOut* outputs = filters->inoutAlloc();
  AVFilterInOut* inputs = filters->inoutAlloc();
  bool made = outputs != nullptr && inputs != nullptr &&
              filters->createFilter(&source_, filters->getByName("abuffer"), "in", arguments,
                                    nullptr, graph_) >= 0 &&
              filters->createFilter(&sink_, filters->getByName("abuffersink"), "out", nullptr,
                                    nullptr, graph_) >= 0;
  if (made) {
    outputs->name = av_strdup("in");
    outputs->filter_ctx = source_;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink_;
    made = outputs->name != nullptr && inputs->name != nullptr &&
           filters->parse(graph_, chain.c_str(), &inputs, &outputs, nullptr) >= 0 &&
           filters->config(graph_, nullptr) >= 0;
  }
  filters->inoutFree(&inputs);
  filters->inoutFree(&outputs);
  if (!made) {
    source_ = sink_ = nullptr;
    filters->graphFree(&graph_);
    fail("its filters could not be set up");
    return false;
  }
  graphRate_ = first.sample_rate;
  graphFormat_ = first.format;
  graphChannels_ = first.ch_layout.nb_channels;
  return true;
}

}  // namespace cliptail
