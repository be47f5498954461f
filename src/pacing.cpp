#include "pacing.h"

#include <algorithm>
#include <cmath>

namespace cliptail {

int32_t frameWait(double elapsedMs, int32_t outputRate, double overrunMs) {
  const int32_t period = 1000 / outputRate;
  const double carry = overrunMs > 0 ? std::min(overrunMs, static_cast<double>(period)) : 0.0;
  // Ties go to even, as the default rounding mode does; the bound keeps the cast defined.
  const double rounded =
      std::min(std::nearbyint(period - elapsedMs - carry), static_cast<double>(period));
  // Never 0: the key wait would then wait without end.
  return rounded < 1 ? 1 : static_cast<int32_t>(rounded);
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
  const double overrunMs = previousWait_ > 0 ? msBetween(previousT1_, t0) - previousWait_ : 0.0;
  const int32_t wait = frameWait(elapsedMs, outputRate_, overrunMs);
  previousT1_ = t1;
  previousWait_ = wait;
  return wait;
}

}  // namespace cliptail
