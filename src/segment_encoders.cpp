#include "segment_encoders.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <opencv2/videoio.hpp>
#include <system_error>

#include "process_limits.h"
#include "stop_signal.h"

namespace cliptail {
namespace {

// What the writers' frames and encoders may take together at 1920x1080; it grows more slowly
// than the frame's area, so that larger frames still get writers enough to keep up with a
// window's rate (six at 1920x1080, four at 3840x2160, seven at 1280x720) while the whole run
// stays within about 1 GiB at 1080p and 3 GiB at 4K.
constexpr double kBudgetBytesAt1080p = 576.0 * 1024 * 1024;
constexpr double kBudgetGrowth = 0.75;  // the budget's power of the area

// What a failed call for a segment says of its cause; `what` names what it was for.
std::string causeFor(const char* what, int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
      return std::string("too few descriptors for ") + what;
    case ENOMEM:
      return std::string("no memory for ") + what;
    case ENAMETOOLONG:
      return std::string("the scratch folder's path is too long for ") + what;
    case ENOSPC:
    case EDQUOT:
      return std::string("the scratch folder is full, with no room for ") + what;
    default:
      return std::string("no ") + what + ": " + std::strerror(error);
  }
}

}  // namespace

std::string writerShortOf(cv::Size size) {
  if (freeDescriptors() < kWriterDescriptors) return causeFor("a segment's writer", EMFILE);
  // Its encoder's pictures and packets, a few frames' worth.
  const size_t bytes = static_cast<size_t>(std::max(size.area(), 1)) * 3 * 4;
  void* room = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return causeFor("a segment's writer", ENOMEM);
  munmap(room, bytes);
  return "";
}

namespace {

std::string whyNoWriter(cv::Size size) {
  const std::string shortOf = writerShortOf(size);
  return shortOf.empty() ? "the video writer could not be opened for a segment" : shortOf;
}

// What an exception from the writer says.
std::string whyWriterThrew(const std::exception& e) {
  const auto* opencv = dynamic_cast<const cv::Exception*>(&e);
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr ||
      (opencv != nullptr && opencv->code == cv::Error::StsNoMem)) {
    return causeFor("the video writer", ENOMEM);
  }
  return std::string("the video writer failed: ") + e.what();
}

}  // namespace

int writerCount(int cores, cv::Size frame) {
  const double pixels = static_cast<double>(std::max(frame.width, 1)) * std::max(frame.height, 1);
  const double budget = kBudgetBytesAt1080p * std::pow(pixels / (1920.0 * 1080.0), kBudgetGrowth);
  const double affordable = budget / (3.0 * pixels * static_cast<double>(kFramesPerWriter));
  const int byMemory = affordable >= 1e6 ? 1000000 : static_cast<int>(affordable);
  return std::max(1, std::min(cores - 2, byMemory));
}

int writersWithin(int writers, int freeDescriptors, int freeThreads) {
  const int byDescriptors = (freeDescriptors - kOutputDescriptors) / kWriterDescriptors;
  return std::max(1, std::min({writers, byDescriptors, freeThreads}));
}

int usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

SegmentEncoders::SegmentEncoders(cv::Size size, int32_t rate, int writers,
                                 const ScratchFolder& folder, Sink sink)
    : size_(size),
      rate_(rate),
      budget_(static_cast<size_t>(std::max(writers, 1) * kSegmentFrames)),
      folder_(folder),
      sink_(std::move(sink)) {}

std::unique_ptr<SegmentEncoders> SegmentEncoders::start(cv::Size size, int32_t rate, int writers,
                                                        const ScratchFolder& folder, Sink sink,
                                                        std::string& failure) {
  std::unique_ptr<SegmentEncoders> encoders(
      new SegmentEncoders(size, rate, writers, folder, std::move(sink)));
  for (int i = 0; i < writers; ++i) {
    try {
      encoders->threads_.emplace_back(&SegmentEncoders::encode, encoders.get());
    } catch (const std::system_error&) {
      break;  // a thread limit: fewer writers still encode every frame
    }
  }
  if (encoders->threads_.empty()) {
    failure = "no thread could be started to encode the video";
    return nullptr;
  }
  return encoders;
}

SegmentEncoders::~SegmentEncoders() {
  std::string ignored;
  finish(ignored);
}

bool SegmentEncoders::add(const cv::Mat& frame) {
  cv::Mat buffer;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stopped_ || closed_ || cut_ || inFlight_ < budget_; });
    if (stopped_ || closed_ || cut_) return false;
    ++inFlight_;
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  // The caller's frame is reused as soon as this returns, and copying is far cheaper than
  // encoding; a buffer of the same size is filled without allocating.
  bool copied = true;
  try {
    frame.copyTo(buffer);
  } catch (const std::exception&) {
    copied = false;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!copied || cut_) {
    --inFlight_;
    // Cut while it was copied: no writer will wait for it any more.
    if (!copied) fail(lock, causeFor("the frames in flight", ENOMEM));
    changed_.notify_all();
    return false;
  }
  waiting_.emplace(added_++, std::move(buffer));
  changed_.notify_all();
  return true;
}

bool SegmentEncoders::frameComing(std::unique_lock<std::mutex>& lock, int64_t number,
                                  bool evenIfCut) {
  // A frame already there may still be taken after a cut; none that has yet to come.
  const auto cut = [&] { return cut_ && !(evenIfCut && waiting_.count(number) != 0); };
  changed_.wait(lock, [&] { return stopped_ || cut() || waiting_.count(number) != 0 || closed_; });
  return !stopped_ && !cut() && waiting_.count(number) != 0;
}

void SegmentEncoders::fail(std::unique_lock<std::mutex>&, const std::string& why) {
  if (failure_.empty()) failure_ = why;
  stopped_ = true;
  changed_.notify_all();
}

void SegmentEncoders::encode() {
  for (;;) {
    int64_t index;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      index = nextSegment_++;
      // After a cut, only a segment that would follow the prefix handed over is begun, and then
      // with its one frame there: a run that read a frame keeps one.
      if (!frameComing(lock, index * kSegmentFrames, index == nextHandedOver_)) return;
    }
    if (!encodeSegment(index)) return;
  }
}

bool SegmentEncoders::encodeSegment(int64_t index) {
  Segment segment;
  segment.index = index;
  segment.fd = memfd_create("cliptail-segment", MFD_CLOEXEC);
  std::string why = segment.fd < 0 ? causeFor("a segment's file in memory", errno) : "";
  const std::string link = segment.fd >= 0 ? folder_.linkTo(segment.fd, index) : "";
  if (segment.fd >= 0 && link.empty()) why = causeFor("a segment's link", errno);
  std::unique_ptr<cv::VideoWriter> writer;
  if (!link.empty()) {
    try {
      writer = std::make_unique<cv::VideoWriter>("file:" + link, cv::CAP_FFMPEG,
                                                 cv::VideoWriter::fourcc('D', 'I', 'V', '3'),
                                                 static_cast<double>(rate_), size_, true);
    } catch (const std::exception& e) {
      why = whyWriterThrew(e);
      writer.reset();
    }
    folder_.unlink(link);
    if (why.empty() && !writer->isOpened()) why = whyNoWriter(size_);
  }
  if (!why.empty()) {
    if (segment.fd >= 0) close(segment.fd);
    std::unique_lock<std::mutex> lock(mutex_);
    fail(lock, why);
    return false;
  }
  for (int64_t number = index * kSegmentFrames; number < (index + 1) * kSegmentFrames; ++number) {
    cv::Mat frame;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!frameComing(lock, number, number == index * kSegmentFrames)) break;
      frame = std::move(waiting_[number]);
      waiting_.erase(number);
    }
    try {
      writer->write(frame);
    } catch (const std::exception& e) {
      why = whyWriterThrew(e);
    }
    noteProgress();
    std::unique_lock<std::mutex> lock(mutex_);
    spare_.push_back(std::move(frame));
    --inFlight_;
    changed_.notify_all();
    if (!why.empty()) {
      close(segment.fd);
      fail(lock, why);
      return false;
    }
    ++segment.frames;
  }
  try {
    writer->release();
  } catch (const std::exception& e) {
    close(segment.fd);
    std::unique_lock<std::mutex> lock(mutex_);
    fail(lock, whyWriterThrew(e));
    return false;
  }
  if (segment.frames == 0) {
    close(segment.fd);
    return false;
  }
  handOver(segment);
  return true;
}

void SegmentEncoders::handOver(const Segment& segment) {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.emplace(segment.index, segment);
  // One writer at a time hands over, in order; the others go back to encoding.
  if (handingOver_) return;
  handingOver_ = true;
  while (!stopped_ && !prefixEnded_ && done_.count(nextHandedOver_) != 0) {
    const Segment next = done_[nextHandedOver_];
    done_.erase(nextHandedOver_);
    lock.unlock();
    const bool taken = sink_(next);
    close(next.fd);
    noteProgress();
    lock.lock();
    ++nextHandedOver_;
    if (!taken) fail(lock, "the output took no more segments");
    // Only the last segment of a run that was not cut is short.
    if (cut_ && next.frames < kSegmentFrames) prefixEnded_ = true;
  }
  handingOver_ = false;
}

void SegmentEncoders::cut() {
  std::lock_guard<std::mutex> lock(mutex_);
  cut_ = true;
  changed_.notify_all();
}

std::string SegmentEncoders::failure() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

bool SegmentEncoders::finish(std::string& failure) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (finished_) {
    failure = failure_;
    return failure_.empty();
  }
  finished_ = true;
  closed_ = true;
  changed_.notify_all();
  lock.unlock();
  for (std::thread& thread : threads_) thread.join();
  lock.lock();
  // Encoded after a segment that failed: they would leave a gap.
  for (auto& [index, segment] : done_) close(segment.fd);
  done_.clear();
  failure = failure_;
  return failure_.empty() && !stopped_;
}

}  // namespace cliptail
