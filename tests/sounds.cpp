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

#include "clips.h"

namespace cliptail::testing {
namespace {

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
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto low = static_cast<uint8_t>(bytes[i]);
    const auto high = static_cast<uint8_t>(bytes[i + 1]);
    const auto value = static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
    samples.push_back(static_cast<float>(value) / 32768.0f);
  }
  return samples;
}

std::vector<float> decodedSound(const std::string& path) {
  const std::string raw = path + ".decoded.raw";
  std::vector<float> samples;
  if (!ffmpeg("-i " + quoted(path) + " -map 0:a:0 -c:a pcm_f32le -f f32le " + quoted(raw))) {
    return samples;
  }
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::remove(raw.c_str());
  samples.resize(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

double peakDb(const std::vector<float>& samples) {
  float peak = 0;
  for (const float sample : samples) peak = std::max(peak, std::fabs(sample));
  return 20 * std::log10(peak);
}

double rmsDb(const std::vector<float>& samples) {
  double sum = 0;
  for (const float sample : samples) sum += static_cast<double>(sample) * sample;
  return 10 * std::log10(sum / static_cast<double>(std::max<size_t>(1, samples.size())));
}

std::vector<double> onsets(const std::vector<float>& samples, int rate) {
  constexpr float kLevel = 0.1f;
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

double toneAt(const std::vector<float>& samples, double second, int rate) {
  const auto from = static_cast<size_t>(std::max(0.0, second) * rate);
  const size_t to = std::min(samples.size(), from + static_cast<size_t>(rate / 20));
  int crossings = 0;
  for (size_t i = from + 1; i < to; ++i) {
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  return to > from ? crossings / 2.0 / (static_cast<double>(to - from) / rate) : 0;
}

std::vector<double> offsets(const std::vector<double>& found, const std::vector<double>& expected) {
  std::vector<double> differences;
  for (size_t i = 0; i < found.size() && i < expected.size(); ++i) {
    differences.push_back(found[i] - expected[i]);
  }
  return differences;
}

std::string audioStreamOf(const std::string& path) {
  return shell(
      "ffprobe -v error -select_streams a:0 -show_entries "
      "stream=codec_name,sample_rate,channels -of csv=p=0 " +
      quoted(path));
}

}  // namespace cliptail::testing
