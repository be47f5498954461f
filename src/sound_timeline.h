#pragma once

// Where each part lies in the output's sound, and how much its sound is stretched.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cliptail {

// The output's sound is counted in samples at one rate from the start of the output, where
// its first frame is shown.
constexpr int kSoundRate = 48000;

// The sample at which output frame `frame` is shown, at `rate` frames per second: frame /
// rate seconds, to the nearest sample. Every part's start and end are taken from here, so
// that rounding never adds up from one part to the next.
int64_t frameSample(int64_t frame, int32_t rate);

// Where a part of the output lies in its sound: from its first frame for `frames` frames.
struct SampleSpan {
  int64_t start = 0;
  int64_t length = 0;
};
SampleSpan partSpan(int64_t firstFrame, int64_t frames, int32_t rate);

// How much faster an input's sound plays in the output: its frames came at `inputRate`
// (num / den, its true rate, 24000/1001 say) and are shown at `outputRate`. 1 for a rate
// that is not one.
double stretchOf(int inputRateNum, int inputRateDen, int32_t outputRate);

// The tempo factors that together stretch by `stretch`, each within 0.5 to 2 (where atempo
// keeps every sample) and all alike, so that none strays further from 1 than it must: none
// for 1, one for 0.5 to 2, two for 2 to 4, and so on.
std::vector<double> tempoChain(double stretch);

// The rate at which a sound at kSoundRate is read so that the resampler alone, back to
// kSoundRate, stretches it by `stretch`, its pitch moved with it: for a stretch within 1% of
// 1, as 0.1% (29.97 fps shown at 30) is not heard, where atempo's fade-in over its first
// window would be, at every joint. kSoundRate for none; 0 for one that atempo makes.
int resampledRate(double stretch);

// The samples at the start of its input that atempo leaves out of its output, at kSoundRate.
constexpr int kTempoLead = 1024;

// The chain as libavfilter's filters, each atempo after kTempoLead samples of silence that
// make up for what it leaves out: "adelay=delays=1024S:all=1,atempo=1.25125"; "" for none.
std::string tempoFilters(const std::vector<double>& chain);

// Which part the sample `at` of the output belongs to, and how many of that part's samples
// come next before `upTo`, given the sample where each part starts, in order (a sample before
// the first part counts to it). A part lasts
// until the next one starts; the last known part until `upTo`. What a part's sound holds
// beyond that is dropped, and what it lacks is silence.
struct Due {
  size_t part = 0;
  int64_t samples = 0;
};
Due dueAt(const std::vector<int64_t>& partStarts, int64_t at, int64_t upTo);

// A frame's own time as a part's sound follows it, in ms: `ms` (negative when unknown) where
// it comes after the frame before, at `last`, however long after (a screen recording's still);
// else `last` plus that frame's step `step`, so that timestamps that start again (two
// recordings joined byte for byte) or are missing carry on as the frames are shown.
double followedTime(double last, double step, double ms);

// Where a part's sound should be `ahead` seconds after output sample `at`, in seconds of its
// input from the part's first frame: its frames' times (`times`, in ms, one per frame from
// the part's first, output frame `firstFrame`, at `rate`) between the frames, and past the
// last known by their mean step over the last second. Over a step longer than kFollowCut (a
// still shown as one frame) the sound plays at its own speed until the next frame, where it
// jumps to that frame's time. NaN before a second frame is known.
double mapAt(const std::vector<double>& times, int64_t firstFrame, int32_t rate, int64_t at,
             double ahead);

// How far ahead a part's sound aims, and how far from its frames it may stray before its
// stretch changes: a few frames ahead, within somewhat more than a frame at 25 fps.
constexpr double kFollowAhead = 0.2;
constexpr double kFollowSlack = 0.05;
// How far behind its frames a part's sound may fall before what lies between is left out rather
// than caught up: a step between frames longer than the stretch takes back within a few frames
// (a screen recording's still, shown as one frame).
constexpr double kFollowCut = 0.25;

// How a part's sound is stretched: by `stretch`, `landing` while that is to bring it back to
// its frames rather than to go on with them.
struct Stretching {
  double stretch = 1;
  bool landing = false;
};

// Where the sound landed counts as with its frames within this.
constexpr double kFollowLanded = 0.01;

// The stretching for the sound read next, at input second `position`, where its frames want
// it `now` and at `wanted` in kFollowAhead seconds: as it is while it lands within
// kFollowSlack of that, else the stretch that lands on it; once landed, within kFollowLanded,
// the stretch of the frames ahead.
Stretching followedStretch(Stretching current, double position, double now, double wanted);

}  // namespace cliptail
