// The encoders' family of measures: each container's join of two noisy 1920x1080 halves against
// ffmpeg's own of the same inputs, and the DIV3 file against the program as it was landed.
#pragma once

namespace bench {

void encoderRows(int rounds);

}  // namespace bench
