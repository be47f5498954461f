#pragma once

// Chains of FFmpeg's audio filters that an input's sound goes through: what they are told of
// the sound given them, what they do to it, and the graph made of them.

#include <cstdint>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/rational.h>
}

struct AVFilterContext;
struct AVFilterGraph;
struct AVFrame;

namespace cliptail {

// The source's arguments for a sound of `frame`'s format, in time base `base`; "" without
// the memory to say it.
std::string sourceArguments(const AVFrame& frame, AVRational base);

// The filters that take a sound to the output's rate and `outputChannels`, as planar float:
// a mix-down by the standard matrix, scaled so that it cannot go over full scale.
std::string conversionFilters(int outputChannels);

// The filters that place a sound at the output's rate on its own timestamps, from sample
// `from` of the output's rate on (what comes before is cut, a later start preceded by
// silence, a gap filled), and stretch it by `stretch`, its pitch kept: planar float out.
std::string stretchFilters(int64_t from, double stretch);

// A graph of FFmpeg's audio filters from one source to one sink, used from one thread at a
// time; empty until made, and again once reset or moved from.
class SoundGraph {
 public:
  SoundGraph() = default;
  ~SoundGraph() { reset(); }
  SoundGraph(SoundGraph&& other) noexcept { *this = std::move(other); }
  SoundGraph& operator=(SoundGraph&& other) noexcept;
  SoundGraph(const SoundGraph&) = delete;
  SoundGraph& operator=(const SoundGraph&) = delete;

  // `chain` from a source told `arguments`, on the calling thread; "" when it is made, else
  // why not, the graph then left empty.
  std::string make(const char* arguments, const std::string& chain);
  bool made() const { return graph_ != nullptr; }
  // Gives the source `frame`, or the end of the sound for null; false when it is refused.
  bool add(AVFrame* frame);
  // The sink's next frame into `frame`, as av_buffersink_get_frame: AVERROR(EAGAIN) when it
  // needs more, as an empty graph always does.
  int get(AVFrame* frame);
  // The time base of what the sink gives.
  AVRational timeBase() const;
  void reset();

 private:
  AVFilterGraph* graph_ = nullptr;
  AVFilterContext* source_ = nullptr;
  AVFilterContext* sink_ = nullptr;
};

}  // namespace cliptail
