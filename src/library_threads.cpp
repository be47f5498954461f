#include "library_threads.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <opencv2/core/utility.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace cliptail {
namespace {

std::atomic<int> decoderBound{0};

}  // namespace

void boundDecoderThreads(int threads) { decoderBound.store(std::max(threads, 0)); }

int decoderThreadsAsked() { return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))); }

// FFmpeg decodes in the caller's thread when given one, and otherwise starts as many as asked.
int decoderThreadsStarted(int threads) { return threads <= 1 ? 0 : threads; }

void boundPoolThreads(int threads) { cv::setNumThreads(threads > 0 ? threads : -1); }

}  // namespace cliptail

// Every codec the process opens comes through here, OpenCV's decoders among them: this
// program's definition comes before FFmpeg's, which it then calls.
extern "C" int avcodec_open2(AVCodecContext* context, const AVCodec* codec,
                             AVDictionary** options) {
  using Open = int (*)(AVCodecContext*, const AVCodec*, AVDictionary**);
  static const Open ffmpegs = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "avcodec_open2"));
  if (ffmpegs == nullptr) return AVERROR(ENOSYS);
  const int bound = cliptail::decoderBound.load();
  const AVCodec* opened = codec != nullptr ? codec : context->codec;
  if (bound > 0 && opened != nullptr && av_codec_is_decoder(opened) != 0 &&
      (context->thread_count == 0 || context->thread_count > bound)) {
    context->thread_count = bound;
  }
  return ffmpegs(context, codec, options);
}
