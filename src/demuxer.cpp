#include "demuxer.h"

#include <cmath>

extern "C" {
#include <libavformat/avformat.h>
}

namespace cliptail {

double statedRate(double averageRate, double timeBase) {
  constexpr double kNone = 1e-6;
  if (averageRate >= kNone) return averageRate;
  return timeBase >= kNone ? 1.0 / timeBase : 0;
}

int64_t statedFrameCount(int64_t frames, double containerSeconds, double streamSeconds,
                         double rate) {
  constexpr double kNone = 1e-6;
  if (frames != 0) return frames;
  const double seconds = containerSeconds >= kNone ? containerSeconds : streamSeconds;
  return static_cast<int64_t>(std::floor(seconds * rate + 0.5));
}

std::unique_ptr<Demuxer> Demuxer::open(const char* name) {
  std::unique_ptr<Demuxer> demuxer(new Demuxer);
  AVDictionary* options = nullptr;
  // A camera's stream over RTSP is asked for over TCP, which no firewall drops part-way.
  av_dict_set(&options, "rtsp_flags", "prefer_tcp", 0);
  av_dict_set(&options, "rtsp_transport", "tcp", 0);
  const int opened = avformat_open_input(&demuxer->format_, name, nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) return nullptr;
  if (avformat_find_stream_info(demuxer->format_, nullptr) < 0) return nullptr;
  demuxer->streams_ = videoStreamsOf(demuxer->format_);
  if (demuxer->streams_.empty()) return nullptr;
  return demuxer;
}

Demuxer::~Demuxer() { avformat_close_input(&format_); }

const AVStream* Demuxer::played() const { return format_->streams[streams_.front().index]; }

double Demuxer::rate() const {
  const AVStream* stream = played();
  return statedRate(av_q2d(stream->avg_frame_rate), av_q2d(stream->time_base));
}

int64_t Demuxer::frameCount() const {
  const AVStream* stream = played();
  const double streamSeconds =
      stream->duration == AV_NOPTS_VALUE
          ? 0
          : static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  return statedFrameCount(stream->nb_frames, static_cast<double>(format_->duration) / AV_TIME_BASE,
                          streamSeconds, rate());
}

Demuxer::Read Demuxer::read(AVPacket* packet) {
  for (;;) {
    const int read = av_read_frame(format_, packet);
    if (read >= 0) return Read::kPacket;
    if (read == AVERROR(EAGAIN)) continue;
    return read == AVERROR_EOF ? Read::kEnd : Read::kError;
  }
}

}  // namespace cliptail
