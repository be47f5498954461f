/*
 * Swaps FFmpeg's process-wide log callback for an empty one and turns its error codes into
 * strings.
 */
#include "library_log.h"

#include <cstdarg>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace cliptail {

void silenceLibraryLog() {
  av_log_set_callback([](void*, int, const char*, va_list) {});
}

std::string errorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // An unknown code still gets a generic text, so the result is not checked.
  av_strerror(error, text, sizeof text);
  return text;
}

}  // namespace cliptail
