// The bench's inputs, made with ffmpeg into the work folder once and kept between its runs:
// light clips, detailed noisy H.264 as cameras give it, and the same with sound beside it.
#pragma once

#include <string>
#include <vector>

namespace bench {

// Every input the families share, made where it is missing.
void makeInputs();

// A noisy H.264 clip of this size and rate; `part` tells the clips of one size apart.
std::string noisyName(const char* size, int rate, const std::string& part);
// Two halves of four seconds each, their noise drawn apart so that the second is not the first
// again; made by makeInputs at 1280x720 @ 60, 1920x1080 @ 30 and @ 60, 3840x2160 @ 30, each with
// a one-frame clip beside them (part "1").
std::vector<std::string> noisyHalves(const char* size, int rate);
// The same footage with sound beside it (pink noise, which costs the encoder what music does,
// in AAC as phones store it), the pictures copied as they are; made where it is missing.
std::string withSound(const std::string& video, double seconds);
// Two clips of 8 s at 1920x1080 @ 30 with sound.
std::vector<std::string> soundClips();
// The noisy footage at 1920x1080 @ 30 in HLG, HEVC Main 10 as phones record it: two halves of
// four seconds, and a one-frame clip.
std::vector<std::string> hlgHalves();
std::string hlgOneFrame();
// Two halves of two seconds at 7680x4320 @ 30, made where they are missing.
std::vector<std::string> hugeHalves();

}  // namespace bench
