#include "library_log.h"

#include <cstdarg>

extern "C" {
#include <libavutil/log.h>
}

namespace cliptail {

void silenceLibraryLog() {
  av_log_set_callback([](void*, int, const char*, va_list) {});
}

}  // namespace cliptail
