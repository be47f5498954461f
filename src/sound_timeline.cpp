#include "sound_timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace cliptail {

int64_t frameSample(int64_t frame, int32_t rate) {
  return rate <= 0 ? 0 : av_rescale(frame, kSoundRate, rate);
}

SampleSpan partSpan(int64_t firstFrame, int64_t frames, int32_t rate) {
  SampleSpan span;
  span.start = frameSample(firstFrame, rate);
  span.length = frameSample(firstFrame + frames, rate) - span.start;
  return span;
}

double stretchOf(int inputRateNum, int inputRateDen, int32_t outputRate) {
  if (inputRateNum <= 0 || inputRateDen <= 0 || outputRate <= 0) return 1;
  return static_cast<double>(outputRate) * inputRateDen / inputRateNum;
}

int resampledRate(double stretch) {
  // A hair of slack, so that 1.01 itself is within.
  if (!(std::fabs(stretch - 1) <= 0.01 + 1e-9)) return 0;
  return static_cast<int>(std::lround(kSoundRate * stretch));
}

std::vector<double> tempoChain(double stretch) {
  std::vector<double> chain;
  if (!(stretch > 0) || !std::isfinite(stretch) || stretch == 1) return chain;
  // A hair of slack, so that exactly 2 or 4 take one or two factors, not one more.
  const int factors =
      std::max(1, static_cast<int>(std::ceil(std::fabs(std::log2(stretch)) - 1e-9)));
  chain.assign(static_cast<size_t>(factors), std::pow(stretch, 1.0 / factors));
  return chain;
}

std::string tempoFilters(const std::vector<double>& chain) {
  std::string filters;
  for (const double factor : chain) {
    // atempo's output starts half its window (1/24 s, to a power of two: 2048 samples at
    // 48 kHz) into its input; as much silence before it keeps the sound in place.
    char text[64];
    std::snprintf(text, sizeof text, "adelay=delays=%dS:all=1,atempo=%.9g", kTempoLead, factor);
    filters += (filters.empty() ? "" : ",") + std::string(text);
  }
  return filters;
}

Due dueAt(const std::vector<int64_t>& partStarts, int64_t at, int64_t upTo) {
  Due due;
  if (partStarts.empty() || upTo <= at) return due;
  // The last part that has started by `at`; a sample before the first part counts to it.
  auto next = std::upper_bound(partStarts.begin(), partStarts.end(), at);
  if (next == partStarts.begin()) ++next;
  due.part = static_cast<size_t>(next - partStarts.begin()) - 1;
  const int64_t end = next == partStarts.end() ? upTo : std::min(upTo, *next);
  due.samples = end - at;
  return due;
}

double followedTime(double last, double step, double ms) {
  if (ms >= 0 && ms > last) return ms;
  return last + step;
}

namespace {

// A step between frames too long for the sound to follow by its stretch: a still shown as
// one frame, whose sound is cut.
bool cutStep(double ms) { return ms > kFollowCut * 1000; }

// The mean step of the frames over the last second up to the last known, in ms: a frame
// dropped now and then (a phone's variable rate) counts as often as it comes, which a median
// of the last few steps would miss. A step cut counts not, and the frame after it comes at
// the output's own rate, `rate`.
double meanStep(const std::vector<double>& times, int32_t rate) {
  const size_t last = times.size() - 1;
  if (cutStep(times[last] - times[last - 1])) return 1000.0 / rate;
  size_t first = last - 1;
  while (first > 0 && times.back() - times[first - 1] <= 1000 &&
         !cutStep(times[first] - times[first - 1])) {
    --first;
  }
  return (times.back() - times[first]) / static_cast<double>(last - first);
}

}  // namespace

double mapAt(const std::vector<double>& times, int64_t firstFrame, int32_t rate, int64_t at,
             double ahead) {
  if (times.size() < 2 || rate <= 0) return std::nan("");
  const double frame =
      static_cast<double>(at) * rate / kSoundRate + ahead * rate - static_cast<double>(firstFrame);
  const double last = static_cast<double>(times.size() - 1);
  double ms;
  if (frame <= 0) {
    ms = times[0];
  } else if (frame < last) {
    const auto j = static_cast<size_t>(frame);
    const double step = times[j + 1] - times[j];
    // Over a step cut, the frame's sound plays on at its own speed until the next frame.
    ms = times[j] + (frame - static_cast<double>(j)) * (cutStep(step) ? 1000.0 / rate : step);
  } else {
    ms = times.back() + (frame - last) * meanStep(times, rate);
  }
  return (ms - times[0]) / 1000;
}

Stretching followedStretch(Stretching current, double position, double now, double wanted) {
  if (!std::isfinite(wanted) || !std::isfinite(now) || !(current.stretch > 0)) return current;
  // Never backwards, nor further than atempo's chains take without smearing much.
  auto within = [](double stretch) { return std::clamp(stretch, 0.25, 4.0); };
  if (std::fabs(wanted - position - current.stretch * kFollowAhead) > kFollowSlack) {
    return {within((wanted - position) / kFollowAhead), true};
  }
  if (current.landing && std::fabs(position - now) <= kFollowLanded) {
    return {within((wanted - now) / kFollowAhead), false};
  }
  return current;
}

}  // namespace cliptail
