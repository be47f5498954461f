#pragma once

// The start-up: the steps that open the inputs and the output, then hand the run to the passes.

#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "command_line.h"
#include "display.h"
#include "run_state.h"

namespace cliptail {

// The larger of the two widths by the larger of the two heights.
cv::Size outputSize(cv::Size first, cv::Size second);

// The start-up, then the passes. Yields 0 when the passes have ended and -1 when an input
// has no first frame. `outputSettled` is called once the output is open, or known not to be.
int run(int argc, char** argv, RunState& state, Display& display,
        const std::function<bool()>& outputSettled = {});

}  // namespace cliptail
