#include "pacing.h"

#include <algorithm>
#include <cmath>

namespace cliptail {

namespace {

// Ties go to even, as the default rounding mode does; never 0, which would wait without end, as
// a delay is at least 1 ms.
int32_t rounded(double delay) { return static_cast<int32_t>(std::nearbyint(delay)); }

}  // namespace

double frameDelay(double elapsedMs, int32_t outputRate, double overrunMs) {
  const double period = 1000 / outputRate;
  // A wait that came back early, or was rounded down, is made up as one that ran over is taken
  // back, up to a period either way; only that takes a wait past the period, by 1 ms at most.
  const double carry = overrunMs > 0   ? std::min(overrunMs, period)
                       : overrunMs < 0 ? std::max(overrunMs, -period)
                                       : 0.0;
  const double longest = carry < 0 ? period + 1 : period;
  // Written so that a NaN gives 1 ms too; the bound keeps the rounded cast defined.
  const double delay = std::min(period - elapsedMs - carry, longest);
  return delay >= 1 ? delay : 1.0;
}

int32_t frameWait(double elapsedMs, int32_t outputRate, double overrunMs) {
  return rounded(frameDelay(elapsedMs, outputRate, overrunMs));
}

int32_t remainingWait(int32_t waitMs, double sinceMs) {
  const double left = std::nearbyint(waitMs - sinceMs);
  // Written so that a NaN gives 0 too; the cast only ever sees 1 to the wait.
  if (!(left >= 1)) return 0;
  return static_cast<int32_t>(std::min(left, static_cast<double>(waitMs)));
}

bool isEscape(int keyCode) { return keyCode != -1 && (keyCode & 0xffff) == 27; }

bool isMute(int keyCode) {
  return keyCode != -1 && ((keyCode & 0xffff) == 'm' || (keyCode & 0xffff) == 'M');
}

int32_t Pacer::waitFor(int64_t t0, int64_t t1) {
  const double elapsedMs = msBetween(t0, t1);
  // Measured against the wait as meant, not as rounded: the rounding is carried too, where
  // dropped it lost 0.2 ms a frame at 60 fps under a key wait 1 to 2 ms late.
  const double overrunMs = previousDelay_ > 0 ? msBetween(previousT1_, t0) - previousDelay_ : 0.0;
  previousT1_ = t1;
  previousDelay_ = frameDelay(elapsedMs, outputRate_, overrunMs);
  return rounded(previousDelay_);
}

}  // namespace cliptail
