#pragma once

// The demuxing stage: an input opened once by libavformat, its packets handed forward to the
// stages that read them (the video's decoder, the sound's), each from a queue of its own.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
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
  // does not open it or it holds no video stream. With `sound`, the packets of its audio
  // streams (and its pictures') are kept from the start for the sound's readers to come, until
  // settle(); without, only the played stream is read.
  static std::unique_ptr<Demuxer> open(const char* name, bool sound = false);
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
  // Whether that rate is the stream's average, not its time base's.
  bool rateAveraged() const;
  int64_t frameCount() const;

  // A stage that reads the packets of `streams` (indices among the file's) from here on, with
  // those kept for it since the start; its number, for read() and leave().
  int join(const std::vector<int>& streams);
  // Its packets are no longer queued; read() then gives it none.
  void leave(int reader);
  // From here on, a read of `reader` that would wait for another reader's under way (which a
  // stalled network or FIFO may hold) is its end instead.
  void stopWaiting(int reader);
  // No reader joins from here on: what was kept for those to come is let go, and the streams
  // no one reads are skipped by libavformat where it can.
  void settle();
  // The timestamps of the packets read from here on are those the file holds, none filled in
  // from the stream's rate.
  void keepStatedTimestamps();

  enum class Read { kPacket, kEnd, kError };
  // The next packet of reader `reader`'s streams, into `packet`: from its queue, else read on
  // from the input, the other readers' packets queued for them; the end, or a reader that
  // cannot go on. From any thread: one reads from the input at a time, the others waiting.
  Read read(int reader, AVPacket* packet);

 private:
  struct Reader {
    std::vector<int> streams;
    std::deque<AVPacket*> queued;
    bool left = false;
    bool waits = true;
  };
  Demuxer() = default;
  static void clear(std::deque<AVPacket*>& packets);
  // A copy of `packet` at the end of `into`; false without the memory.
  static bool queue(std::deque<AVPacket*>& into, const AVPacket& packet);
  // The streams that no reader reads, skipped, once no more join.
  void skipUnread();

  AVFormatContext* format_ = nullptr;
  std::vector<VideoStream> streams_;
  std::mutex mutex_;  // the video and the sound are read on threads of their own
  std::condition_variable readDone_;
  bool reading_ = false;  // a reader is in libavformat, the mutex let go meanwhile
  bool reskip_ = false;   // the streams to skip changed during that read
  std::deque<Reader> readers_;
  bool keeping_ = false;  // the start kept for the sound's readers to come
  std::vector<int> kept_;
  std::deque<AVPacket*> start_;
  Read ended_ = Read::kPacket;  // once the input has ended, how
};

// The rate and count as stated by a stream's fields: its average rate, then its time base;
// its frames, then the container's duration, then the stream's, at that rate. Values of 0
// where none is said.
double statedRate(double averageRate, double timeBase);
int64_t statedFrameCount(int64_t frames, double containerSeconds, double streamSeconds,
                         double rate);

}  // namespace cliptail
