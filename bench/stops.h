// How a run ends: Escape in a window, some way into the playing, and a stop signal without a
// display, each timed to the process's end, at frame sizes up to 7680x4320.
#pragma once

namespace bench {

// Escape at 1920x1080 @ 60 and 3840x2160 @ 30.
void drainRows(int rounds);
// SIGTERM at 3840x2160 and 7680x4320, on every core and on one, and Escape at 7680x4320.
void stopRows(int rounds);

}  // namespace bench
