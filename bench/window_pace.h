// The window's pace: frames per second shown in a real window against the rate asked, on light
// clips, heavy ones and detailed noisy H.264 up to 3840x2160, with and without sound.
#pragma once

namespace bench {

// Light 640x480 clips at 25 to 100 fps, and two heavy 1280x720 inputs at 30.
void lightPaceRows(int rounds);
// The noisy halves at each size and rate; with `sound`, the same with AAC sound beside them,
// played by the window to the sound server the bench's runs are given.
void noisyPaceRows(int rounds, bool sound);
// HLG footage at 1920x1080 @ 30, made SDR as it is decoded.
void hdrPaceRows(int rounds);

}  // namespace bench
