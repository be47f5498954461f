#pragma once

// Timestamps that start again part-way, as two MPEG-TS recordings joined byte for byte do,
// carried on so that a stream's time keeps going forward.

#include <cstdint>

namespace cliptail {

// What to add to the timestamps of an input whose timestamps may start again from a packet at
// `dts` on, where the one before ended at `expected` (AV_NOPTS_VALUE for none yet), `second`
// ticks making a second: the step back to where the sound was, when it goes back more than a
// tenth of a second or forward more than ten, as FFmpeg's own tools take it; else 0.
int64_t timestampJump(int64_t dts, int64_t expected, int64_t second);

// One stream's timestamps followed where they may start again, in its own time base.
struct Restarts {
  int64_t shift = 0;        // added to the stream's timestamps
  int64_t end = INT64_MIN;  // where the stream has got to, shifted; AV_NOPTS_VALUE before
  int count = 0;            // the times they started again
};
// Takes the timestamp `dts` of a packet (`second` ticks making a second). Where it starts
// again (timestampJump from `end`), the shift becomes `restartShift` when that is known (not
// AV_NOPTS_VALUE), else what carries the stream on from its end; true then. The end is the
// caller's to move on.
bool followTimestamps(Restarts& times, int64_t dts, int64_t second, int64_t restartShift);

}  // namespace cliptail
