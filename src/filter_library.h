#pragma once

// FFmpeg's filter library, loaded when first needed rather than with the program.

#include <cstdint>  // FFmpeg's headers ask for UINT64_C in C++

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace cliptail {

// FFmpeg's filters, loaded when a sound or an HDR picture is first read rather than with the
// program: with the two dozen libraries it needs (speech synthesis, Vulkan, ...), loading
// libavfilter costs every run 16 ms at start, which a run without sound has no use for.
struct FilterLibrary {
  decltype(&avfilter_graph_alloc) graphAlloc = nullptr;
  decltype(&avfilter_graph_free) graphFree = nullptr;
  decltype(&avfilter_get_by_name) getByName = nullptr;
  decltype(&avfilter_graph_create_filter) createFilter = nullptr;
  decltype(&avfilter_inout_alloc) inoutAlloc = nullptr;
  decltype(&avfilter_inout_free) inoutFree = nullptr;
  decltype(&avfilter_graph_parse_ptr) parse = nullptr;
  decltype(&avfilter_graph_config) config = nullptr;
  decltype(&av_buffersrc_add_frame) addFrame = nullptr;
  decltype(&av_buffersink_get_frame) getFrame = nullptr;
  decltype(&av_buffersink_get_time_base) sinkTimeBase = nullptr;
};

// The library's functions, loaded once, from any thread; null when it cannot be loaded.
const FilterLibrary* filterLibrary();

}  // namespace cliptail
