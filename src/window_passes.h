#pragma once

// Playing in a window: each frame shown, paced and titled, then handed on to be stored.

#include <functional>
#include <vector>

#include "display.h"
#include "inputs.h"
#include "run_plan.h"
#include "run_state.h"
#include "window_sound.h"

namespace cliptail {

// Opens the window and plays the inputs one after the other: a reader thread reads ahead,
// this thread shows every frame and hands it to a writer thread, until the inputs end,
// Escape is pressed, the window is closed, a stop signal arrives or the output takes no
// more frames. The output then holds exactly the frames shown. `threadsRunning` starts the
// output once the threads run; when it cannot (false, having said why) the inputs are shown
// without being stored. `sound`, when given, is played with the frames. Yields 0, or -1 with
// a line when the threads cannot be started.
int playPasses(RunState& state, const RunPlan& plan, Display& display,
               const std::vector<Input>& inputs, const std::function<bool()>& threadsRunning = {},
               WindowSound* sound = nullptr);

}  // namespace cliptail
