#pragma once

#include <string>
#include <vector>

namespace cliptail::testing {

// Whether the ffmpeg and mpv commands are there, which make the inputs with sound and play
// the outputs' sound as a player presents it.
bool haveSoundTools();

// Runs `ffmpeg -v error -nostdin -y` with `arguments` (quoted for the shell); true when it
// succeeds.
bool ffmpeg(const std::string& arguments);

// An aevalsrc expression of beeps of 1 kHz at half scale, 100 ms long, starting at each of
// `seconds`, and silence between them.
std::string beeps(const std::vector<double>& seconds, double frequency = 1000);

// The sound of `path` as mpv presents it, from the time of its first frame, mixed down to
// one channel at 48 kHz; empty when it plays no sound.
std::vector<float> presentedSound(const std::string& path);

// Every sample of the first audio stream of `path` as ffmpeg decodes it, in float, its
// channels interleaved and as they are (neither mixed nor clipped); empty when it has none.
std::vector<float> decodedSound(const std::string& path);

// The peak and the root-mean-square level of `samples`, in dB of full scale.
double peakDb(const std::vector<float>& samples);
double rmsDb(const std::vector<float>& samples);

// The times, in seconds, at which beeps begin in `samples` (at `rate`): where the level
// first rises above a tenth of full scale after at least 50 ms below it.
std::vector<double> onsets(const std::vector<float>& samples, int rate = 48000);

// The frequency of the tone that begins at `second` in `samples`, from its zero crossings
// over 50 ms.
double toneAt(const std::vector<float>& samples, double second, int rate = 48000);

// How far each onset found lies from the one expected, in seconds (found less expected); as
// many as were found, or expected when fewer.
std::vector<double> offsets(const std::vector<double>& found, const std::vector<double>& expected);

// The times at which beeps begin in the sound of `path` by the file's own timestamps, as a
// player that follows them presents it: each sample at its decoded frame's time plus its place
// in that frame. Empty when a frame has no time.
std::vector<double> onsetsByTimestamps(const std::string& path);

// The time of the first decoded frame of the stream `which` ("v:0", "a:0") of `path`, as
// ffprobe's decoder gives it; NaN for none.
double firstFrameTime(const std::string& path, const char* which);

// mpv's A-V (the sound's time less the picture's, in seconds) at each frame it shows while
// playing `path` in time for its first `seconds`.
std::vector<double> mpvAvSync(const std::string& path, double seconds);

// What ffprobe says of the first audio stream of `path`: "codec_name,sample_rate,channels",
// or "" when there is none.
std::string audioStreamOf(const std::string& path);

}  // namespace cliptail::testing
