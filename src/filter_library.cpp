/*
 * Loads libavfilter while the program runs and hands out a table of its functions. The first call
 * of filterLibrary does the work and later calls return the same pointer. It is null when the
 * library or one of the listed functions is missing, so a caller has to test it before using the
 * table.
 */
#include "filter_library.h"

#include <dlfcn.h>

#include <string>

namespace cliptail {
namespace {

// The cast takes its type from the table's field and nothing checks it against the library, so
// each field must match the real function's signature.
template <typename Function>
bool find(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

}  // namespace

const FilterLibrary* filterLibrary() {
  // The static runs this once, even with several threads calling, and a failure is remembered too.
  static const FilterLibrary* const loaded = []() -> const FilterLibrary* {
    // The major version the program was built against: another would not match its headers.
    const std::string name = "libavfilter.so." + std::to_string(LIBAVFILTER_VERSION_MAJOR);
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call.
    void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static FilterLibrary functions;
    const bool found = find(library, "avfilter_graph_alloc", functions.graphAlloc) &&
                       find(library, "avfilter_graph_free", functions.graphFree) &&
                       find(library, "avfilter_get_by_name", functions.getByName) &&
                       find(library, "avfilter_graph_create_filter", functions.createFilter) &&
                       find(library, "avfilter_inout_alloc", functions.inoutAlloc) &&
                       find(library, "avfilter_inout_free", functions.inoutFree) &&
                       find(library, "avfilter_graph_parse_ptr", functions.parse) &&
                       find(library, "avfilter_graph_config", functions.config) &&
                       find(library, "av_buffersrc_add_frame", functions.addFrame) &&
                       find(library, "av_buffersink_get_frame", functions.getFrame) &&
                       find(library, "av_buffersink_get_time_base", functions.sinkTimeBase);
    // Kept loaded for the rest of the process either way: its functions may be in use.
    return found ? &functions : nullptr;
  }();
  return loaded;
}

}  // namespace cliptail
