#pragma once

#include <vector>

#include "passes.h"
#include "run_state.h"

namespace cliptail {

// Without a display: every frame of the inputs is read, fitted and written as fast as it
// can be, in the order a window would have shown them, until they end or a stop signal
// arrives. With `showProgress` a progress line on standard error follows the frames, and a
// last line tells what was stored in `outputName`. Needs an open writer. Yields 0.
int storePasses(RunState& state, const std::vector<Input>& inputs, const char* outputName,
                bool showProgress);

}  // namespace cliptail
