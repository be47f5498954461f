#include "video_encoder.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <system_error>

#include "library_log.h"
#include "stop_signal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace cliptail {
namespace {

// What the workers' frames and encoders may take together at 1920x1080; it grows more slowly
// than the frame's area, so that larger frames still get workers enough to keep up with a
// window's rate (nine at 1920x1080, six at 3840x2160, eleven at 1280x720). Six at 1920x1080
// left the reading thread waiting on them (docs/performance.md).
constexpr double kBudgetBytesAt1080p = 432.0 * 1024 * 1024;
constexpr double kBudgetGrowth = 0.75;  // the budget's power of the area
// Pictures the encoder keeps of its own besides those in flight: its reference and the one it
// reconstructs, and its tables.
constexpr int64_t kEncoderFrames = 3;

int64_t yuvBytes(cv::Size frame) {
  return int64_t{3} * std::max(frame.width, 1) * std::max(frame.height, 1) / 2;
}

}  // namespace

int64_t workerBytes(cv::Size frame) { return (kGroupFrames + kEncoderFrames) * yuvBytes(frame); }

int64_t encoderOwnBytes(const VideoCodec& codec, cv::Size frame) {
  if (codec.encoder == nullptr || codec.groups) return 0;
  // Above the most measured beside a DIV3 worker on one thread: x264 at veryfast took 38 to 63
  // frames more in address space and memory, libvpx in real time 71 to 96.
  const int64_t frames = std::strcmp(codec.encoder, "libx264") == 0 ? 64 : 96;
  return frames * yuvBytes(frame);
}

int writerCount(int cores, cv::Size frame) {
  const double pixels = static_cast<double>(std::max(frame.width, 1)) * std::max(frame.height, 1);
  const double budget = kBudgetBytesAt1080p * std::pow(pixels / (1920.0 * 1080.0), kBudgetGrowth);
  const double affordable = budget / static_cast<double>(workerBytes(frame));
  const int byMemory = affordable >= 1e6 ? 1000000 : static_cast<int>(affordable);
  return std::max(1, std::min(cores - 2, byMemory));
}

int encoderThreads(const VideoCodec& codec, int cores, cv::Size frame, bool window) {
  if (codec.encoder != nullptr && std::strcmp(codec.encoder, "libx264") == 0) {
    return std::max(1, window ? cores - 2 : cores);
  }
  return writerCount(cores, frame);
}

int encoderThreadsTaken(const VideoCodec& codec, int threads) {
  threads = std::max(threads, 1);
  if (codec.encoder == nullptr || std::strcmp(codec.encoder, "libx264") != 0 || threads == 1) {
    return threads;
  }
  const int lookahead = threads / 3 >= 2 ? threads / 3 : 0;
  return 1 + threads + 1 + lookahead;
}

cv::Size encodedSize(cv::Size frame) { return {frame.width & ~1, frame.height & ~1}; }

int64_t div3BitRate(int32_t rate, cv::Size encoded) {
  const double bitRate = std::min(static_cast<double>(rate) * encoded.width * encoded.height,
                                  static_cast<double>(INT_MAX) / 2);
  return std::min<int64_t>(static_cast<int64_t>(bitRate) + static_cast<int64_t>(bitRate / 2),
                           INT_MAX);
}

std::vector<std::pair<const char*, const char*>> encoderOptions(const VideoCodec& codec) {
  if (std::strcmp(codec.encoder, "libx264") == 0) {
    // Measured at 1920x1080 against ffmpeg's own -preset veryfast -crf 20: frames stored as
    // they were decoded are encoded from what ffmpeg encodes, and at its CRF come out as well
    // in as little (docs/performance.md).
    return {{"profile", "high"}, {"preset", "veryfast"}, {"crf", "20"}};
  }
  if (std::strcmp(codec.encoder, "libvpx-vp9") == 0) {
    // Constant quality at libvpx's fastest real-time speed, rows on every thread: measured to
    // keep ahead of 1920x1080 at 30 fps, at ffmpeg's CRF for the same (docs/performance.md).
    return {
        {"deadline", "realtime"}, {"cpu-used", "8"}, {"row-mt", "1"}, {"crf", "32"}, {"b", "0"}};
  }
  return {};
}

VideoEncoder::VideoEncoder(const VideoCodec& codec, cv::Size size, int32_t rate, int workers,
                           bool globalHeader, Sink sink, const Colours& colours)
    : codec_(codec),
      size_(size),
      encoded_(encodedSize(size)),
      rate_(rate),
      groupFrames_(codec.groups ? kGroupFrames : INT64_MAX),
      budget_(static_cast<size_t>((codec.groups ? std::max(workers, 1) : 1) * kGroupFrames)),
      threads_(std::max(workers, 1)),
      globalHeader_(globalHeader),
      sink_(std::move(sink)),
      colours_(described(colours, encoded_)) {}

AVCodecContext* VideoEncoder::openContext(std::string& why) const {
  const AVCodec* codec = avcodec_find_encoder_by_name(codec_.encoder);
  if (codec == nullptr) {
    why = std::string("this FFmpeg has no ") + codec_.encoder + " encoder";
    return nullptr;
  }
  AVCodecContext* context = avcodec_alloc_context3(codec);
  if (context == nullptr) {
    why = "no memory for the video encoder";
    return nullptr;
  }
  context->width = encoded_.width;
  context->height = encoded_.height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = AVRational{1, rate_};
  context->framerate = AVRational{rate_, 1};
  if (globalHeader_) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // Said so, a player takes the pictures in the colours they come in.
  context->color_range = colours_.range;
  context->colorspace = colours_.matrix;
  context->color_primaries = colours_.primaries;
  context->color_trc = colours_.transfer;
  if (codec_.groups) {
    // One core a context: the groups are what runs side by side.
    context->thread_count = 1;
    context->bit_rate = div3BitRate(rate_, encoded_);
    context->bit_rate_tolerance = static_cast<int>(context->bit_rate);
    context->gop_size = static_cast<int>(kGroupFrames);
    context->mb_decision = FF_MB_DECISION_RD;
    // OpenCV's writer keeps the quantiser from its lowest, 2, against coefficients that would
    // be clipped; with the bit rate above, every picture is coded at 3.
    context->qmin = 3;
  } else {
    // The encoder's own threads take the place of the groups.
    context->thread_count = threads_;
    for (const auto& [option, value] : encoderOptions(codec_)) {
      av_opt_set(context->priv_data, option, value, 0);
    }
  }
  const int opened = avcodec_open2(context, codec, nullptr);
  if (opened < 0) {
    why = opened == AVERROR(ENOMEM)
              ? "no memory for the video encoder"
              : "the " + std::string(codec_.encoder) + " encoder could not be opened (" +
                    errorText(opened) + ")";
    avcodec_free_context(&context);
  }
  return context;
}

std::unique_ptr<VideoEncoder> VideoEncoder::start(const VideoCodec& codec, cv::Size size,
                                                  int32_t rate, int workers, bool globalHeader,
                                                  Sink sink, std::string& failure,
                                                  const Colours& colours) {
  if (codec.encoder == nullptr) {
    failure = "no video encoder for it";
    return nullptr;
  }
  if (encodedSize(size).empty()) {
    failure = "a frame of " + std::to_string(size.width) + "x" + std::to_string(size.height) +
              " is too small to encode";
    return nullptr;
  }
  std::unique_ptr<VideoEncoder> encoder(
      new VideoEncoder(codec, size, rate, workers, globalHeader, std::move(sink), colours));
  // Opened here, so that the stream is known before any frame and a failure is said at once.
  encoder->first_ = encoder->openContext(failure);
  if (encoder->first_ == nullptr) return nullptr;
  encoder->stream_ = avcodec_parameters_alloc();
  if (encoder->stream_ == nullptr ||
      avcodec_parameters_from_context(encoder->stream_, encoder->first_) < 0) {
    failure = "no memory for the video encoder";
    return nullptr;
  }
  for (int i = 0; i < (codec.groups ? workers : 1); ++i) {
    try {
      encoder->workers_.emplace_back(&VideoEncoder::work, encoder.get());
    } catch (const std::system_error&) {
      break;  // a thread limit: fewer workers still encode every frame
    }
  }
  if (encoder->workers_.empty()) {
    failure = "no thread could be started to encode the video";
    return nullptr;
  }
  return encoder;
}

VideoEncoder::~VideoEncoder() {
  std::string ignored;
  if (!workers_.empty()) finish(ignored);
  for (auto& [number, frame] : waiting_) av_frame_free(&frame);
  for (AVFrame*& frame : spare_) av_frame_free(&frame);
  for (auto& [index, group] : groups_) {
    for (AVPacket*& packet : group.packets) av_packet_free(&packet);
  }
  avcodec_free_context(&first_);
  avcodec_parameters_free(&stream_);
}

AVFrame* VideoEncoder::copy(const Planes& frame, AVFrame* into) {
  if (frame.y.type() != CV_8UC1 || frame.size().width < encoded_.width ||
      frame.size().height < encoded_.height) {
    av_frame_free(&into);
    return nullptr;
  }
  if (into == nullptr) into = av_frame_alloc();
  if (into == nullptr) return nullptr;
  const int width = encoded_.width;
  const int height = encoded_.height;
  // A buffer the encoder still holds as a picture of its own is left to it.
  if (into->buf[0] == nullptr || av_frame_is_writable(into) == 0) {
    av_frame_unref(into);
    into->format = AV_PIX_FMT_YUV420P;
    into->width = width;
    into->height = height;
    into->buf[0] = av_buffer_alloc(static_cast<size_t>(yuvBytes(encoded_)));
    if (into->buf[0] == nullptr) {
      av_frame_free(&into);
      return nullptr;
    }
    av_image_fill_arrays(into->data, into->linesize, into->buf[0]->data, AV_PIX_FMT_YUV420P, width,
                         height, 1);
  }
  // An odd side's last row or column is left out, and its chroma with it.
  const cv::Mat* planes[3] = {&frame.y, &frame.u, &frame.v};
  for (int i = 0; i < 3; ++i) {
    const cv::Size part = i == 0 ? encoded_ : encoded_ / 2;
    (*planes[i])(cv::Rect({0, 0}, part))
        .copyTo(cv::Mat(part, CV_8UC1, into->data[i], static_cast<size_t>(into->linesize[i])));
  }
  return into;
}

bool VideoEncoder::add(const Planes& frame) {
  AVFrame* buffer = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stopped_ || closed_ || cut_ || inFlight_ < budget_; });
    if (stopped_ || closed_ || cut_) return false;
    ++inFlight_;
    if (!spare_.empty()) {
      buffer = spare_.back();
      spare_.pop_back();
    }
  }
  // Copied here, as the caller's frame is reused as soon as this returns.
  AVFrame* copied = copy(frame, buffer);
  std::unique_lock<std::mutex> lock(mutex_);
  if (copied == nullptr || cut_) {
    --inFlight_;
    if (copied != nullptr) spare_.push_back(copied);
    // Cut while it was copied: no worker will wait for it any more.
    if (copied == nullptr) fail(lock, "no memory for the frames in flight");
    changed_.notify_all();
    return false;
  }
  waiting_.emplace(added_++, copied);
  changed_.notify_all();
  return true;
}

bool VideoEncoder::frameComing(std::unique_lock<std::mutex>& lock, int64_t number, bool evenIfCut) {
  // A frame already there may still be taken after a cut; none that has yet to come.
  const auto cut = [&] { return cut_ && !(evenIfCut && waiting_.count(number) != 0); };
  changed_.wait(lock, [&] { return stopped_ || cut() || waiting_.count(number) != 0 || closed_; });
  return !stopped_ && !cut() && waiting_.count(number) != 0;
}

void VideoEncoder::fail(std::unique_lock<std::mutex>&, const std::string& why) {
  if (failure_.empty()) failure_ = why;
  stopped_ = true;
  changed_.notify_all();
}

void VideoEncoder::work() {
  for (;;) {
    int64_t index;
    AVCodecContext* context = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      index = nextGroup_++;
      if (index > 0 && !codec_.groups) return;  // one group holds every frame
      // After a cut, only a group that would follow the prefix handed over is begun, and then
      // with its one frame there: a run that read a frame keeps one.
      if (!frameComing(lock, index * kGroupFrames, index == nextHandedOver_)) return;
      groups_[index];
      std::swap(context, first_);
    }
    std::string why;
    if (context == nullptr) context = openContext(why);
    if (context == nullptr) {
      std::unique_lock<std::mutex> lock(mutex_);
      fail(lock, why);
      return;
    }
    const bool encoded = encodeGroup(index, context);
    avcodec_free_context(&context);
    if (!encoded) return;
  }
}

bool VideoEncoder::receive(AVCodecContext* context, int64_t index, std::string& why) {
  for (;;) {
    AVPacket* packet = av_packet_alloc();
    const int received =
        packet == nullptr ? AVERROR(ENOMEM) : avcodec_receive_packet(context, packet);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
      av_packet_free(&packet);
      return true;
    }
    if (received < 0) {
      av_packet_free(&packet);
      why = received == AVERROR(ENOMEM) ? "no memory for the video encoder"
                                        : "the video encoder failed (" + errorText(received) + ")";
      return false;
    }
    packet->pts += index * kGroupFrames;
    packet->dts += index * kGroupFrames;
    std::unique_lock<std::mutex> lock(mutex_);
    groups_[index].packets.push_back(packet);
    handOver(lock);
  }
}

bool VideoEncoder::encodeGroup(int64_t index, AVCodecContext* context) {
  std::string why;
  const int64_t first = index * kGroupFrames;
  for (int64_t number = first; number - first < groupFrames_; ++number) {
    AVFrame* frame;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!frameComing(lock, number, number == first)) break;
      frame = waiting_[number];
      waiting_.erase(number);
    }
    // Timed from the group's start, as a context of its own would be, whose rate control
    // counts from its first picture.
    frame->pts = number - first;
    const int sent = avcodec_send_frame(context, frame);
    noteProgress();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      spare_.push_back(frame);
      --inFlight_;
      ++groups_[index].frames;
      changed_.notify_all();
    }
    if (sent < 0) {
      why = sent == AVERROR(ENOMEM) ? "no memory for the video encoder"
                                    : "the video encoder failed (" + errorText(sent) + ")";
      break;
    }
    if (!receive(context, index, why)) break;
  }
  // The pictures the encoder still holds; not after a cut, which ends the run now, unless
  // nothing was handed over yet: a run that read a frame keeps one, and a file of none would
  // not play in every container.
  bool cut;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cut = cut_ && (handed_ > 0 || groups_[index].frames == 0);
  }
  if (why.empty() && !cut) {
    const int sent = avcodec_send_frame(context, nullptr);
    if (sent < 0) why = "the video encoder failed (" + errorText(sent) + ")";
    if (why.empty()) receive(context, index, why);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!why.empty()) fail(lock, why);
  groups_[index].done = true;
  handOver(lock);
  return why.empty() && !stopped_;
}

void VideoEncoder::handOver(std::unique_lock<std::mutex>& lock) {
  // One worker at a time hands over, in order; the others go back to encoding.
  if (handingOver_) return;
  handingOver_ = true;
  while (!stopped_ && !prefixEnded_) {
    const auto found = groups_.find(nextHandedOver_);
    if (found == groups_.end()) break;
    Group& group = found->second;
    if (!group.packets.empty()) {
      AVPacket* packet = group.packets.front();
      group.packets.pop_front();
      lock.unlock();
      const bool taken = sink_(packet);
      av_packet_free(&packet);
      noteProgress();
      lock.lock();
      if (taken) {
        ++handed_;
      } else {
        fail(lock, "the output took no more frames");
      }
      continue;
    }
    if (!group.done) break;
    // Only the last group of a run that was not cut is short.
    if (cut_ && group.frames < groupFrames_) prefixEnded_ = true;
    groups_.erase(found);
    ++nextHandedOver_;
  }
  handingOver_ = false;
}

void VideoEncoder::cut() {
  std::lock_guard<std::mutex> lock(mutex_);
  cut_ = true;
  changed_.notify_all();
}

int64_t VideoEncoder::given() {
  std::lock_guard<std::mutex> lock(mutex_);
  return added_;
}

int64_t VideoEncoder::written() {
  std::lock_guard<std::mutex> lock(mutex_);
  return handed_;
}

std::string VideoEncoder::failure() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

bool VideoEncoder::finish(std::string& failure) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (finished_) {
    failure = failure_;
    return failure_.empty() && !stopped_;
  }
  finished_ = true;
  closed_ = true;
  changed_.notify_all();
  lock.unlock();
  for (std::thread& thread : workers_) thread.join();
  lock.lock();
  failure = failure_;
  return failure_.empty() && !stopped_;
}

}  // namespace cliptail
