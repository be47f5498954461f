#pragma once

// The start-up: the steps that open the inputs, settle the run's plan and open the output.

#include <functional>

#include "display.h"
#include "run_state.h"

namespace cliptail {

// The start-up, then the passes. Yields 0 when the passes have ended and -1 when an input
// has no first frame. `outputSettled` is called once the output is open, or known not to be.
int run(int argc, char** argv, RunState& state, Display& display,
        const std::function<bool()>& outputSettled = {});

}  // namespace cliptail
