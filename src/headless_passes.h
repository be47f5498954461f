#pragma once

// Playing without a display: every frame stored as fast as it comes, with a progress line.

#include <functional>
#include <vector>

#include "inputs.h"
#include "run_plan.h"
#include "run_state.h"

namespace cliptail {

// Without a display nothing paces the run, so reading and writing overlap: a reader thread
// reads and fits every frame of the inputs, in the order a window would have shown them,
// while this thread does nothing but write them. Ends at the end of the inputs, after the
// frame in hand when a stop signal arrives, or when the output takes no more frames; the
// output is then finished and checked, a last line saying what it holds. With `showProgress`
// a progress line on standard error follows the frames; on a terminal that cannot move its
// cursor (`plainTerminal`) the line is redrawn with blanks instead. Needs an open writer, which
// `threadsRunning` starts once the reader runs (false when it cannot, having said why). Yields 0,
// or -1 when the reader cannot be started or the output cannot be had.
int storePasses(RunState& state, const RunPlan& plan, const std::vector<Input>& inputs,
                bool showProgress, bool plainTerminal,
                const std::function<bool()>& threadsRunning = {});

}  // namespace cliptail
