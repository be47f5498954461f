#include "sound_filters.h"

#include <cstdio>

extern "C" {
#include <libavutil/error.h>
}

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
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

}  // namespace

std::string sourceArguments(const AVFrame& frame, AVRational base) {
  // Copying into a layout frees what it held first: it must start empty.
  AVChannelLayout layout{};
  if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&layout, frame.ch_layout.nb_channels);
  } else if (av_channel_layout_copy(&layout, &frame.ch_layout) < 0) {
    return "";
  }
  char layoutName[128] = {};
  av_channel_layout_describe(&layout, layoutName, sizeof layoutName);
  av_channel_layout_uninit(&layout);
  const char* sampleFormat = av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame.format));
  char arguments[512];
  std::snprintf(arguments, sizeof arguments,
                "time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s", base.num,
                base.den, frame.sample_rate, sampleFormat != nullptr ? sampleFormat : "none",
                layoutName);
  return arguments;
}

std::string conversionFilters(int outputChannels) {
  const std::string rate = std::to_string(kSoundRate);
  // The standard mix-down sums the channels (centre and surrounds at -3 dB), which goes over
  // full scale where they are loud together: 5.1 by up to 7.7 dB, 7.1 by 9.4. FFmpeg scales
  // the sum down to what cannot clip only when it mixes into integers, so that the level would
  // hang on the formats negotiated around it (s16 for PCM before atempo, float for AAC); it is
  // scaled always. Mono into stereo does not sum: it goes to both sides at the centre's level,
  // 3 dB down, as the standard matrix has it.
  return "aresample=" + rate + ":rematrix_maxval=1,aformat=sample_fmts=fltp:sample_rates=" + rate +
         ":channel_layouts=" + (outputChannels == 1 ? "mono" : "stereo");
}

std::string stretchFilters(int64_t from, double stretch) {
  // atempo takes packed samples, and the output planar ones.
  std::string chain = std::string("aresample=") + std::to_string(kSoundRate) + ":" + kCompensation +
                      ":first_pts=" + std::to_string(from);
  const int resampled = resampledRate(stretch);
  if (resampled == 0) {
    chain += "," + tempoFilters(tempoChain(stretch));
  } else if (resampled != kSoundRate) {
    // Read as if at a rate that much higher: as long as its frames, its pitch a hair higher.
    chain += ",asetrate=" + std::to_string(resampled) + ",aresample=" + std::to_string(kSoundRate);
  }
  return chain + ",aformat=sample_fmts=fltp";
}

SoundGraph& SoundGraph::operator=(SoundGraph&& other) noexcept {
  if (this != &other) {
    reset();
    std::swap(graph_, other.graph_);
    std::swap(source_, other.source_);
    std::swap(sink_, other.sink_);
  }
  return *this;
}

std::string SoundGraph::make(const char* arguments, const std::string& chain) {
  reset();
  const FilterLibrary* filters = filterLibrary();
  if (filters == nullptr) return "FFmpeg's filters could not be loaded";
  graph_ = filters->graphAlloc();
  if (graph_ == nullptr) return "there was no memory for it";
  graph_->nb_threads = 1;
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
  if (made) return "";
  reset();
  return "its filters could not be set up";
}

bool SoundGraph::add(AVFrame* frame) {
  return made() && filterLibrary()->addFrame(source_, frame) >= 0;
}

int SoundGraph::get(AVFrame* frame) {
  return made() ? filterLibrary()->getFrame(sink_, frame) : AVERROR(EAGAIN);
}

AVRational SoundGraph::timeBase() const {
  return made() ? filterLibrary()->sinkTimeBase(sink_) : AVRational{1, kSoundRate};
}

void SoundGraph::reset() {
  if (graph_ != nullptr) filterLibrary()->graphFree(&graph_);
  source_ = sink_ = nullptr;
}

}  // namespace cliptail
