#pragma once

// The key wait of one frame: how long, what is left of it after a key, and which key ends.

#include <cstdint>

namespace cliptail {

// What is left of the period after a frame whose reading, writing and showing took
// `elapsedMs`, from 1 ms to the period (or 1 ms past it, below). `overrunMs` is how much longer
// than meant the previous key wait lasted (less than 0: shorter); up to one period of it is taken
// from this one (or added, up to 1 ms past the period) so the display keeps to the rate.
double frameDelay(double elapsedMs, int32_t outputRate, double overrunMs);

// Milliseconds to hand to the key wait: frameDelay rounded.
int32_t frameWait(double elapsedMs, int32_t outputRate, double overrunMs);

// What is left of a key wait of `waitMs` when a key that is not Escape came `sinceMs` after
// it began; 0 when nothing worth waiting for is left. A key must not cut a frame short.
int32_t remainingWait(int32_t waitMs, double sinceMs);

// Escape in the lowest 8 bits, and nothing in the next 8: toolkits set modifier bits from
// bit 16 up, while a letter without an ASCII code comes as its keysym, which may also end in
// 27 (U+021B is 0x100021B).
bool isEscape(int keyCode);

// M or m, which mutes the window's sound, alone in the lowest 16 bits as Escape is.
bool isMute(int keyCode);

// Turns the two tick readings of each frame into its key wait, remembering the previous
// frame's so that the key wait's own overrun can be measured.
class Pacer {
 public:
  Pacer(int32_t outputRate, double ticksPerSecond)
      : outputRate_(outputRate), ticksPerMs_(ticksPerSecond / 1000.0) {}
  int32_t waitFor(int64_t t0, int64_t t1);
  // After a stall, which is no overrun of the previous wait to take back.
  void restart() { previousDelay_ = 0; }
  double msBetween(int64_t from, int64_t to) const {
    return static_cast<double>(to - from) / ticksPerMs_;
  }

 private:
  int32_t outputRate_;
  double ticksPerMs_;
  int64_t previousT1_ = 0;
  // What the previous wait was meant to last, before its rounding to whole milliseconds; 0
  // before the first frame, as every wait is at least 1 ms.
  double previousDelay_ = 0;
};

}  // namespace cliptail
