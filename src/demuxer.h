#pragma once

// The demuxing stage: an input opened once by libavformat, its packets in the file's order.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "video_streams.h"

struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace cliptail {

class Demuxer {
 public:
  // The input by its name as given (a file, "file:...", a URL, a FIFO); null when libavformat
  // does not open it or it holds no video stream.
  static std::unique_ptr<Demuxer> open(const char* name);
  ~Demuxer();
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  // Every video stream, as the header states it, in the file's order; the first is played,
  // whatever the others hold: a still picture placed before the video plays alone.
  const std::vector<VideoStream>& videoStreams() const { return streams_; }
  const AVStream* played() const;
  AVFormatContext* format() { return format_; }

  // The frame rate an input is taken at: the stream's average rate, else one frame per tick of
  // its time base; the count of its frames, from the header or else its duration at that rate.
  double rate() const;
  int64_t frameCount() const;

  enum class Read { kPacket, kEnd, kError };
  // The next packet of any stream, into `packet`; the end, or a reader that cannot go on.
  Read read(AVPacket* packet);

 private:
  Demuxer() = default;
  AVFormatContext* format_ = nullptr;
  std::vector<VideoStream> streams_;
};

// The rate and count as stated by a stream's fields: its average rate, then its time base;
// its frames, then the container's duration, then the stream's, at that rate. Values of 0
// where none is said.
double statedRate(double averageRate, double timeBase);
int64_t statedFrameCount(int64_t frames, double containerSeconds, double streamSeconds,
                         double rate);

}  // namespace cliptail
