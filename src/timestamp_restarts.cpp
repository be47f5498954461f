/*
 * Finds jumps in a stream's timestamps and keeps the shift that cancels them.
 */
#include "timestamp_restarts.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace cliptail {

static_assert(AV_NOPTS_VALUE == INT64_MIN, "the header's start for no packet yet");

int64_t timestampJump(int64_t dts, int64_t expected, int64_t second) {
  if (dts == AV_NOPTS_VALUE || expected == AV_NOPTS_VALUE) return 0;
  // With 90000 ticks a second and 900000 expected, 890999 yields 9001, while 891000 yields 0.
  return dts < expected - second / 10 || dts > expected + 10 * second ? expected - dts : 0;
}

bool followTimestamps(Restarts& times, int64_t dts, int64_t second, int64_t restartShift) {
  const int64_t jump = timestampJump(dts + times.shift, times.end, second);
  if (jump == 0) return false;
  // The jump was measured on the shifted timestamp, so it adds to the shift.
  times.shift = restartShift != AV_NOPTS_VALUE ? restartShift : times.shift + jump;
  ++times.count;
  return true;
}

}  // namespace cliptail
