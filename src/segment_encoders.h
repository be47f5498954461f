#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "scratch_folder.h"

namespace cliptail {

// Frames per segment: the writer's own keyframe interval, so that a segment costs one
// keyframe no more than one writer's file has.
constexpr int64_t kSegmentFrames = 12;
// A writer holds up to a segment of frames in flight, and its encoder about three frames'
// worth more (17 MiB at 1080p, 60 MiB at 4K).
constexpr int64_t kFramesPerWriter = kSegmentFrames + 3;

// How many writers encode side by side: OpenCV's DIV3 encoder uses one core, and two are left
// to reading and showing; no more than a memory budget affords at this frame size (each
// writer holds up to a segment of frames in flight and its own encoder), and at least one.
int writerCount(int cores, cv::Size frame);

// Descriptors a writer holds at most: its segment's file in memory, the writer's own opening
// of it, and a finished segment waiting for those before it; and those the output holds
// besides: its own file, the scratch folder's keeper and a segment read back to be gathered.
constexpr int kWriterDescriptors = 3;
constexpr int kOutputDescriptors = 4;

// `writers`, or as many as the descriptors and threads left can hold, at least one: short of
// descriptors a writer fails part-way, and the file with it.
int writersWithin(int writers, int freeDescriptors, int freeThreads);

// What a writer at this frame size would find too little of, descriptors or memory, as the
// cause of a failure OpenCV's writer does not explain; "" when neither is short.
std::string writerShortOf(cv::Size size);

// The cores this process may run on.
int usableCores();

// One segment encoded by OpenCV's writer into a file in memory: `frames` frames from frame
// `index` x kSegmentFrames of the output, the first of them a keyframe.
struct Segment {
  int64_t index = 0;
  int fd = -1;  // an .avi file holding the segment; closed once handed over
  int64_t frames = 0;
};

// Encodes the frames handed to it on several cores: each writer takes the next segment no
// writer has taken yet and encodes its frames as they come, every one with its own
// cv::VideoWriter, while the frames in flight share one budget of a segment per writer. The
// segments are handed to `sink` in order, one at a time, as soon as each and those before it
// are done; a sink that gives false stops the encoding there, so that what was handed over
// is always a prefix of the frames.
class SegmentEncoders {
 public:
  using Sink = std::function<bool(const Segment&)>;

  // Null, with `failure` set, when not even one writer's thread can be started.
  static std::unique_ptr<SegmentEncoders> start(cv::Size size, int32_t rate, int writers,
                                                const ScratchFolder& folder, Sink sink,
                                                std::string& failure);
  ~SegmentEncoders();
  SegmentEncoders(const SegmentEncoders&) = delete;
  SegmentEncoders& operator=(const SegmentEncoders&) = delete;

  // Takes a copy of the next frame, waiting while the budget is spent; false once the encoding
  // has stopped. From one thread at a time.
  bool add(const cv::Mat& frame);
  // The run must end now: each writer ends its segment at the frames it has encoded, no
  // frame is added or taken any more, and the segments are handed over up to the first one
  // cut short, which keeps what was handed over a prefix of the frames. Any thread.
  void cut();
  // Encodes what was added, hands over every segment and ends the writers. False, with
  // `failure` set, when a segment could not be made or the sink refused one. Only the first
  // call does the work.
  bool finish(std::string& failure);
  int writers() const { return static_cast<int>(threads_.size()); }
  // Why the encoding stopped, or "" while it goes on.
  std::string failure();

 private:
  SegmentEncoders(cv::Size size, int32_t rate, int writers, const ScratchFolder& folder, Sink sink);
  void encode();
  // Waits for frame `number`; false when it will not come, or the encoding is cut.
  bool frameComing(std::unique_lock<std::mutex>& lock, int64_t number, bool evenIfCut = false);
  bool encodeSegment(int64_t index);
  void handOver(const Segment& segment);
  void fail(std::unique_lock<std::mutex>& lock, const std::string& why);

  const cv::Size size_;
  const int32_t rate_;
  const size_t budget_;
  const ScratchFolder& folder_;
  const Sink sink_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int64_t, cv::Mat> waiting_;  // added, by frame number, until a writer takes it
  std::vector<cv::Mat> spare_;          // buffers of frames encoded, to be filled again
  size_t inFlight_ = 0;
  int64_t added_ = 0;
  int64_t nextSegment_ = 0;
  std::map<int64_t, Segment> done_;  // encoded, waiting for those before them
  int64_t nextHandedOver_ = 0;
  bool handingOver_ = false;
  bool closed_ = false;
  bool stopped_ = false;
  bool cut_ = false;
  bool prefixEnded_ = false;  // a segment cut short was handed over: none may follow it
  bool finished_ = false;
  std::string failure_;
  std::vector<std::thread> threads_;
};

}  // namespace cliptail
