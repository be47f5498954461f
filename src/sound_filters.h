#pragma once

// Chains of FFmpeg's audio filters that an input's sound goes through: what they are told of
// the sound given them, what they do to it, and the graph made of them.

#include <cstdint>
#include <string>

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

// A graph of `chain` from a source told `arguments` to a sink, on the calling thread; "" when
// it is made, else why not, nothing then left allocated.
std::string makeSoundGraph(const char* arguments, const std::string& chain, AVFilterGraph** graph,
                           AVFilterContext** source, AVFilterContext** sink);

}  // namespace cliptail
