// The bench's tools shared by its families of measures: running a program from outside and
// timing it, making inputs with ffmpeg, and the table of figures.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

struct Outcome {
  double seconds = 0;
  std::vector<double> marks;
  double peakKib = 0;
  int status = -1;
};

extern std::string workDir;
extern const char* selfPath;
// Only the measures whose names hold this text are run; all when it is empty.
extern std::string only;
// The display a program with one is shown on, when not the bench's own.
extern std::string screenName;
// The sound server a window plays to, as PULSE_SERVER names it; none when empty.
extern std::string soundServer;

// Every figure must come from a run that did what it was asked; a failed one ends the bench.
void require(bool ok, const std::string& what);
double secondsSince(Clock::time_point start);
// Starts a program, its output into `log`. Without `display` it sees no display, as on a
// server. With `lines`, standard output goes into that pipe instead.
pid_t spawnChild(std::vector<std::string> args, bool display, const std::string& log,
                 const int* lines = nullptr);
// A child's peak memory, which must be above the bench's own to say anything of the child.
double peakOf(const Outcome& outcome);
// Waits for the child's end; its time is counted from `start`.
Outcome finish(pid_t pid, Clock::time_point start);
// Runs a program to its end. With `markers`, standard output is read as it comes, and
// `marks` holds the seconds from the start to the first line that begins with each of them.
Outcome run(const std::vector<std::string>& args, bool display,
            const std::string& log = "/dev/null", const std::vector<std::string>& markers = {});
std::string path(const std::string& name);
// What a shell command prints on its standard output, its last line ends cut off.
std::string capture(const std::string& command);
// Makes `output` with ffmpeg, unless it is there from an earlier run of the bench.
void ffmpeg(const std::string& arguments, const std::string& output);
// A moving test picture, so that coding costs what real footage costs.
void makeClip(const std::string& name, const char* size, int rate, int frames,
              const std::string& codec);
long frameCount(const std::string& file);
std::string bitrateOf(const std::string& file);
double median(std::vector<double> values);

struct Goal {
  enum Kind { kNone, kAtLeast, kAtMost, kWithin } kind = kNone;
  double low = 0;
  double high = 0;

  static Goal none() { return {}; }
  static Goal atLeast(double v) { return {kAtLeast, v, 0}; }
  static Goal atMost(double v) { return {kAtMost, 0, v}; }
  static Goal within(double low, double high) { return {kWithin, low, high}; }

  std::string text() const {
    char out[48] = "-";
    if (kind == kAtLeast) std::snprintf(out, sizeof out, ">= %.3g", low);
    if (kind == kAtMost) std::snprintf(out, sizeof out, "<= %.3g", high);
    if (kind == kWithin) std::snprintf(out, sizeof out, "%.3g to %.3g", low, high);
    return out;
  }
  std::string met(double figure) const {
    if (kind == kNone) return "-";
    const bool ok = (kind == kAtMost || figure >= low) && (kind == kAtLeast || figure <= high);
    return ok ? "yes" : "**no**";
  }
};

struct Row {
  std::string measure;
  double figure;
  std::string goal;
  std::string met;
  std::string detail;
};

extern std::vector<Row> rows;

void report(const std::string& measure, const std::vector<double>& values, const Goal& goal,
            const std::string& detail);

// printf into a std::string, for the detail column.
template <typename... Args>
std::string format(const char* pattern, Args... args) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

std::string programPath();
bool wanted(const std::string& measure);
bool anyWanted(const std::vector<std::string>& measures);

// Reading alone, the bench's mode that reads every frame of the inputs with OpenCV's FFmpeg
// reader as the program does: what reading costs when nothing else is done.
int readAloneMain(int argc, char** argv);
// Its frames per second, timed from outside its process like the program's runs.
double readingAlone(const std::vector<std::string>& inputs, long frames, double* seconds);
// The program picks its writer count from the cores it may run on, so on one core it runs
// one writer; the first core this bench may use.
std::string oneCore();
// A program built by bench/run.sh from a git ref, named by `variable`; the bench ends when it
// is not there. Its name, by `variable` with _NAME, else `otherwise`.
std::string referenceProgram(const std::string& variable, const std::string& what);
std::string referenceName(const std::string& variable, const std::string& otherwise);
// The program as built from a git ref by bench/run.sh: one writer storing every frame into
// one file as it comes, with no segments; and its name.
std::string baselineProgram();
std::string baselineName();

// The runs of a start-up in every round: loading the libraries dominates it and its time varies
// by a third from run to run here (0.55 to 0.95 s).
constexpr int kStartUpRuns = 15;

}  // namespace bench
