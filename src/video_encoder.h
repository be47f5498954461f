#pragma once

// The video encoding stage: the frames' planes encoded by libavcodec, packets in order.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "colours.h"
#include "containers.h"
#include "picture.h"

struct AVCodecContext;
struct AVCodecParameters;
struct AVFrame;
struct AVPacket;

namespace cliptail {

// A group of pictures: the DIV3 encoder's own keyframe interval, so that a group encoded by a
// context of its own costs one keyframe no more than one context's stream has.
constexpr int64_t kGroupFrames = 12;

// The options of an encoder of one context: its profile, speed and quality.
std::vector<std::pair<const char*, const char*>> encoderOptions(const VideoCodec& codec);

// Bytes a worker's frames in flight and its encoder take at this frame size: a group of frames
// copied as they come and the encoder's own pictures.
int64_t workerBytes(cv::Size frame);

// Bytes an encoder of one context holds of its own, whatever its threads: x264's lookahead and
// the pictures it plans with, libvpx's likewise, some tens of frames (measured from 1280x720 to
// 3840x2160, docs/performance.md); none for DIV3, whose groups are all a worker's.
int64_t encoderOwnBytes(const VideoCodec& codec, cv::Size frame);

// How many encoders work side by side: the DIV3 encoder uses one core, and two are left to
// reading and showing; no more than a memory budget affords at this frame size, and at least
// one.
int writerCount(int cores, cv::Size frame);

// How many work on the pictures: for DIV3 the encoders side by side (writerCount); x264's
// threads, which pay up to the cores less the two left to reading and showing in a `window`,
// and up to every core without one, where its frames are far from the memory budget's
// (measured in docs/performance.md); libvpx's, which gain nothing past the writer count at
// 1920x1080, as many as that.
int encoderThreads(const VideoCodec& codec, int cores, cv::Size frame, bool window);

// The threads an encoder given `threads` runs in all, its workers' included: DIV3's groups one
// each; libvpx its worker and threads - 1 of its own; x264, beyond one thread, its worker, one
// for each thread, its lookahead's and, from 6, a third as many more for the lookahead (measured
// with x264 164 from 320x180 to 3840x2160; fewer at small heights).
int encoderThreadsTaken(const VideoCodec& codec, int threads);

// The size the encoder takes a frame of this size at: an odd side one pixel shorter, the last
// column or row left out, as OpenCV's writer does.
cv::Size encodedSize(cv::Size frame);

// The settings of OpenCV 4.6's FFmpeg writer for DIV3, so that a file is what its writer made:
// a bit rate and tolerance of 1.5 x rate x width x height, far more than the encoder spends, so
// that every picture is coded at the lowest quantiser it allows (3), a group of 12 and
// macroblocks decided by rate and distortion.
int64_t div3BitRate(int32_t rate, cv::Size encoded);

// Encodes the frames handed to it, each copied as it comes, and hands the
// packets over in order (`sink`), their times in frames. Two ways: for DIV3, each worker takes
// the next group of kGroupFrames frames no worker has taken yet and encodes it with a context
// of its own, while the frames in flight share one budget of a group per worker; otherwise one
// worker encodes every frame with one context that runs threads of its own. A group's packets
// are handed over as soon as those before it have been, so that what was handed over is always
// a prefix of the frames; a sink that gives false stops the encoding there.
class VideoEncoder {
 public:
  using Sink = std::function<bool(AVPacket* packet)>;

  // Null, with `failure` set, when the encoder cannot be opened or no worker started.
  // `workers`: the contexts side by side for DIV3, the threads of the one context otherwise.
  // `globalHeader` when the container keeps the codec's headers apart from its packets.
  // `colours`: those the frames come in and the stream is tagged with, what they leave
  // unspecified as described() for the size encoded.
  static std::unique_ptr<VideoEncoder> start(const VideoCodec& codec, cv::Size size, int32_t rate,
                                             int workers, bool globalHeader, Sink sink,
                                             std::string& failure, const Colours& colours = {});
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // The stream it writes, as a header states it: codec, size, its headers.
  const AVCodecParameters* stream() const { return stream_; }
  // Takes the next frame, in the stream's colours, waiting while the budget is spent; false once
  // the encoding has stopped. From one thread at a time. Its top left of the size encoded is
  // what is encoded.
  bool add(const Planes& frame);
  // The run must end now: each worker ends its group at the frames it has encoded, no frame is
  // added or taken any more, and the packets are handed over up to the first group cut short.
  // Any thread.
  void cut();
  // Encodes what was added, hands over every packet and ends the workers. False, with
  // `failure` set, when a frame could not be encoded or the sink refused a packet. Only the
  // first call does the work.
  bool finish(std::string& failure);
  int workers() const { return static_cast<int>(workers_.size()); }
  // What it was given and what it handed over, in frames.
  int64_t given();
  int64_t written();
  // Why the encoding stopped, or "" while it goes on.
  std::string failure();

 private:
  struct Group {
    std::deque<AVPacket*> packets;  // encoded, not yet handed over
    int64_t frames = 0;             // handed to the encoder
    bool done = false;
  };

  VideoEncoder(const VideoCodec& codec, cv::Size size, int32_t rate, int workers, bool globalHeader,
               Sink sink, const Colours& colours);
  AVCodecContext* openContext(std::string& why) const;
  void work();
  bool frameComing(std::unique_lock<std::mutex>& lock, int64_t number, bool evenIfCut = false);
  bool encodeGroup(int64_t index, AVCodecContext* context);
  // Takes every packet the context has; false when it failed.
  bool receive(AVCodecContext* context, int64_t index, std::string& why);
  void handOver(std::unique_lock<std::mutex>& lock);
  void fail(std::unique_lock<std::mutex>& lock, const std::string& why);
  AVFrame* copy(const Planes& frame, AVFrame* into);

  const VideoCodec codec_;
  const cv::Size size_;     // asked for
  const cv::Size encoded_;  // as encoded
  const int32_t rate_;
  const int64_t groupFrames_;
  const size_t budget_;
  const int threads_;  // of an encoder of one context
  const bool globalHeader_;
  const Sink sink_;
  const Colours colours_;
  AVCodecParameters* stream_ = nullptr;
  AVCodecContext* first_ = nullptr;  // opened at the start, for the first group

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int64_t, AVFrame*> waiting_;  // added, by frame number, until a worker takes it
  std::vector<AVFrame*> spare_;          // frames encoded, to be filled again
  size_t inFlight_ = 0;
  int64_t added_ = 0;
  int64_t nextGroup_ = 0;
  std::map<int64_t, Group> groups_;  // begun and not yet handed over whole
  int64_t nextHandedOver_ = 0;
  int64_t handed_ = 0;
  bool handingOver_ = false;
  bool closed_ = false;
  bool stopped_ = false;
  bool cut_ = false;
  bool prefixEnded_ = false;  // a group cut short was handed over: none may follow it
  bool finished_ = false;
  std::string failure_;
  std::vector<std::thread> workers_;
};

}  // namespace cliptail
