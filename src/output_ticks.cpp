#include "output_ticks.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>

#include "sound_timeline.h"

namespace cliptail {

std::string heldFrameLine(int number, const char* name, double seconds) {
  return cv::format(
      "Input %d ('%s') holds a frame shown for %.2f s, stored as one frame; --keep-speed keeps "
      "its time.\n",
      number, name, seconds);
}

int64_t OutputTicks::tickOf(double ms) const {
  // A hair up, so that a time half-way between two frames goes to the later one however the
  // time base's division rounded it, as ffmpeg's rounding of whole timestamps does.
  return std::llround((ms - first_) * rate_ / 1000 + 1e-6);
}

int64_t OutputTicks::take(int64_t endTick) {
  const int64_t ticks = std::max<int64_t>(0, endTick - placed_);
  placed_ += ticks;
  return ticks;
}

int64_t OutputTicks::next(double ms) {
  if (frames_++ == 0) {
    first_ = last_ = std::max(0.0, ms);
    step_ = 1000.0 / rate_;
    return 0;
  }
  const double followed = followedTime(last_, step_, ms);
  step_ = followed - last_;
  last_ = followed;
  // The first frame holds at least the first output frame, whatever comes within half of it.
  return take(std::max<int64_t>(tickOf(followed), frames_ == 2 ? 1 : 0));
}

int64_t OutputTicks::end() {
  if (frames_ == 0) return 0;
  return take(std::max<int64_t>(tickOf(last_ + step_), frames_ == 1 ? 1 : 0));
}

std::vector<int64_t> outputTicksOf(const std::vector<double>& times, int32_t rate) {
  std::vector<int64_t> ticks;
  OutputTicks placing(rate);
  for (const double ms : times) {
    const int64_t before = placing.next(ms);
    if (!ticks.empty()) ticks.back() = before;
    ticks.push_back(0);
  }
  if (!ticks.empty()) ticks.back() = placing.end();
  return ticks;
}

int64_t outputFramesOf(int64_t frameCount, double frameRate, int32_t rate) {
  if (frameCount <= 0 || !(frameRate > 0) || !std::isfinite(frameRate) || rate <= 0) return 0;
  return std::llround(static_cast<double>(frameCount) * rate / frameRate);
}

}  // namespace cliptail
