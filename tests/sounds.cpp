/*
 * Measures the sound of media files for tests by running ffmpeg, ffprobe and mpv through the shell
 * and working on what they give back. Decoded sound goes through a raw scratch file beside the
 * input into a vector of floats, on which the level, onset and tone functions work without any
 * tool. Onsets can also be placed by the file's own timestamps, which joins ffprobe's list of
 * frames with the decoded samples. Scratch names derive from the input's path, so two calls of the
 * same kind on one path must not run at once.
 */
#include "sounds.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "clips.h"

namespace cliptail::testing {
namespace {

// Single quotes keep the shell from reading anything inside them. A quote in the text closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

bool haveSoundTools() {
  return std::system("command -v ffmpeg > /dev/null && command -v mpv > /dev/null") == 0;
}

bool ffmpeg(const std::string& arguments) {
  return std::system(("ffmpeg -v error -nostdin -y " + arguments + " < /dev/null").c_str()) == 0;
}

// Each between() is 1 during its beep and 0 elsewhere, so their sum switches the sine on and off.
// Beeps that overlap add up: two at once double the amplitude from 0.5 to 1. With no beeps the
// factor is 0, which keeps the expression valid and silent.
std::string beeps(const std::vector<double>& seconds, double frequency) {
  std::string on;
  for (const double at : seconds) {
    char term[64];
    std::snprintf(term, sizeof term, "%sbetween(t,%.6f,%.6f)", on.empty() ? "" : "+", at, at + 0.1);
    on += term;
  }
  char expression[96];
  std::snprintf(expression, sizeof expression, "0.5*sin(2*PI*%g*t)*(", frequency);
  return std::string(expression) + (on.empty() ? "0" : on) + ")";
}

std::vector<float> presentedSound(const std::string& path) {
  const std::string raw = path + ".presented.raw";
  // A file left by an earlier run would otherwise be read as this run's sound when mpv plays none
  // and writes nothing.
  std::remove(raw.c_str());
  // Untimed: as fast as it decodes, with the same samples as when played in time.
  const std::string command =
      "mpv --no-config --no-terminal --untimed --vo=null --ao=pcm --ao-pcm-waveheader=no "
      "--audio-format=s16 --audio-channels=mono --audio-samplerate=48000 --ao-pcm-file=" +
      quoted(raw) + " " + quoted(path) + " < /dev/null > /dev/null 2>&1";
  std::vector<float> samples;
  if (std::system(command.c_str()) != 0) return samples;
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::remove(raw.c_str());
  // Samples are taken low byte first: the bytes 00 C0 make 0xC000, which is -16384 as a signed
  // value and -0.5 after scaling. A lone last byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto low = static_cast<uint8_t>(bytes[i]);
    const auto high = static_cast<uint8_t>(bytes[i + 1]);
    const auto value = static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
    samples.push_back(static_cast<float>(value) / 32768.0f);
  }
  return samples;
}

namespace {

// The first audio stream of `path` as ffmpeg decodes it to float, after `conversion` (ffmpeg's
// options, "" for none), every sample in its order.
std::vector<float> decodedFloats(const std::string& path, const std::string& conversion) {
  const std::string raw = path + ".decoded.raw";
  std::vector<float> samples;
  if (!ffmpeg("-i " + quoted(path) + " -map 0:a:0 " + conversion + " -c:a pcm_f32le -f f32le " +
              quoted(raw))) {
    return samples;
  }
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::remove(raw.c_str());
  samples.resize(bytes.size() / sizeof(float));
  // The bytes are copied as they stand, which needs a host whose float is 32-bit little-endian
  // like f32le.
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

}  // namespace

std::vector<float> decodedSound(const std::string& path) { return decodedFloats(path, ""); }

// A peak of 0.5 gives about -6.02 dB; silence or no samples give minus infinity.
double peakDb(const std::vector<float>& samples) {
  float peak = 0;
  for (const float sample : samples) peak = std::max(peak, std::fabs(sample));
  return 20 * std::log10(peak);
}

// The factor is 10 because the mean is of squares: a full-scale sine has a mean of 0.5, about
// -3.01 dB. Dividing by at least 1 makes an empty input minus infinity rather than NaN.
double rmsDb(const std::vector<float>& samples) {
  double sum = 0;
  for (const float sample : samples) sum += static_cast<double>(sample) * sample;
  return 10 * std::log10(sum / static_cast<double>(std::max<size_t>(1, samples.size())));
}

std::vector<double> onsets(const std::vector<float>& samples, int rate) {
  constexpr float kLevel = 0.1f;
  // 50 ms, or 2400 samples at 48 kHz. A tone also dips below the level around each zero crossing,
  // but for far fewer samples, so one beep is not counted again and again.
  const size_t quietNeeded = static_cast<size_t>(rate / 20);
  std::vector<double> found;
  size_t quiet = quietNeeded;  // the start counts as after silence
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > kLevel) {
      if (quiet >= quietNeeded) found.push_back(static_cast<double>(i) / rate);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return found;
}

// A tone crosses zero twice a period, so about 100 crossings in 50 ms make 1000 Hz, and one
// crossing more or less shifts the result by 10 Hz. The window is cut at the end of the samples
// and divided by its real length; an empty one gives 0.
double toneAt(const std::vector<float>& samples, double second, int rate) {
  const auto from = static_cast<size_t>(std::max(0.0, second) * rate);
  const size_t to = std::min(samples.size(), from + static_cast<size_t>(rate / 20));
  int crossings = 0;
  for (size_t i = from + 1; i < to; ++i) {
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  return to > from ? crossings / 2.0 / (static_cast<double>(to - from) / rate) : 0;
}

// Pairs go by position alone, so one missed or extra onset shifts all the pairs after it; compare
// the counts as well.
std::vector<double> offsets(const std::vector<double>& found, const std::vector<double>& expected) {
  std::vector<double> differences;
  for (size_t i = 0; i < found.size() && i < expected.size(); ++i) {
    differences.push_back(found[i] - expected[i]);
  }
  return differences;
}

std::vector<double> onsetsByTimestamps(const std::string& path) {
  // Each decoded frame's first sample and its time, in decoding order.
  std::vector<std::pair<int64_t, double>> frames;
  int64_t samples = 0;
  std::istringstream listed(
      shell("ffprobe -v error -select_streams a:0 -show_entries frame=pts_time,nb_samples -of "
            "csv=p=0 " +
            quoted(path)));
  long long count = 0;
  for (std::string line; std::getline(listed, line);) {
    double at = 0;
    // A frame without a time (the decoder's last, given as it drains) follows the one before.
    if (std::sscanf(line.c_str(), "N/A,%lld", &count) == 1 && !frames.empty()) {
      // Its time is the previous frame's plus that frame's samples at 48 kHz: 1024 samples after
      // 1.0 s make 1.0213 s.
      at = frames.back().second + static_cast<double>(samples - frames.back().first) / 48000;
    } else if (std::sscanf(line.c_str(), "%lf,%lld", &at, &count) != 2) {
      return {};
    }
    frames.emplace_back(samples, at);
    samples += count;
  }
  // Mixed down to one channel.
  const std::vector<float> sound = decodedFloats(path, "-ac 1");
  // Frames are looked up by sample index, so both decodes must agree on the number of samples or
  // the times would belong to other places.
  if (frames.empty() || static_cast<int64_t>(sound.size()) != samples) return {};
  std::vector<double> found;
  for (const double at : onsets(sound)) {
    // Rounding recovers the exact index that onsets() divided by the rate.
    const auto sample = static_cast<int64_t>(std::llround(at * 48000));
    // This finds the first frame starting after the sample, so the one before it holds the sample:
    // with starts 0, 1024 and 2048, sample 1024 finds 2048 and steps back to 1024. Stepping back
    // is valid because the first frame starts at 0.
    const auto frame = std::upper_bound(
        frames.begin(), frames.end(), sample,
        [](int64_t index, const std::pair<int64_t, double>& f) { return index < f.first; });
    const auto& [first, time] = *std::prev(frame);
    found.push_back(time + static_cast<double>(sample - first) / 48000);
  }
  return found;
}

// Only the first second is read, which spares decoding the whole file. An empty answer or a time
// of N/A does not parse as a number and gives NaN.
double firstFrameTime(const std::string& path, const char* which) {
  const std::string time =
      shell(std::string("ffprobe -v error -select_streams ") + which +
            " -read_intervals %+1 -show_entries frame=pts_time -of csv=p=0 " + quoted(path));
  double at = 0;  // of the first line
  return std::sscanf(time.c_str(), "%lf", &at) == 1 ? at : std::nan("");
}

std::vector<double> mpvAvSync(const std::string& path, double seconds) {
  // Read at every frame shown, as time-pos changes with each.
  const std::string script = path + ".avsync.lua";
  // The stream is a temporary, closed at the end of this statement, so the script is complete on
  // disk before mpv loads it.
  std::ofstream(script) << "mp.observe_property('time-pos', 'number', function(_, at)\n"
                           "  local sync = mp.get_property_number('avsync')\n"
                           "  if at ~= nil and sync ~= nil then\n"
                           "    io.stdout:write(string.format('avsync %.4f\\n', sync))\n"
                           "    io.stdout:flush()\n"
                           "  end\n"
                           "end)\n";
  // Played in time, not untimed as in presentedSound, since the difference between sound and
  // picture is what is measured; the call therefore lasts about as long as the part played.
  std::istringstream said(
      shell("mpv --no-config --really-quiet --vo=null --ao=null --end=" + std::to_string(seconds) +
            " --script=" + quoted(script) + " " + quoted(path) + " < /dev/null 2> /dev/null"));
  std::remove(script.c_str());
  std::vector<double> syncs;
  for (std::string line; std::getline(said, line);) {
    double sync = 0;
    if (std::sscanf(line.c_str(), "avsync %lf", &sync) == 1) syncs.push_back(sync);
  }
  return syncs;
}

std::string audioStreamOf(const std::string& path) {
  return shell(
      "ffprobe -v error -select_streams a:0 -show_entries "
      "stream=codec_name,sample_rate,channels -of csv=p=0 " +
      quoted(path));
}

}  // namespace cliptail::testing
