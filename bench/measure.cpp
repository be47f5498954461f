#include "measure.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/videoio.hpp>

#include "child_process.h"

namespace bench {

std::string workDir;
const char* selfPath = "";
// Only the measures whose names hold this text are run; all when it is empty.
std::string only;

// Every figure must come from a run that did what it was asked; a failed one ends the bench.
void require(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The display a program with one is shown on, when not the bench's own.
std::string screenName;
// The sound server a window plays to, as PULSE_SERVER names it; none when empty.
std::string soundServer;

// Starts a program, its output into `log`. Without `display` it sees no display, as on a
// server. With `lines`, standard output goes into that pipe instead.
pid_t spawnChild(std::vector<std::string> args, bool display, const std::string& log,
                 const int* lines) {
  std::vector<std::string> env = cliptail::testing::childEnvironment(display);
  if (display && !screenName.empty()) {
    std::replace_if(
        env.begin(), env.end(), [](const std::string& e) { return e.rfind("DISPLAY=", 0) == 0; },
        "DISPLAY=" + screenName);
  }
  if (!soundServer.empty()) env.push_back("PULSE_SERVER=" + soundServer);
  std::vector<char*> argv = cliptail::testing::spawnArray(args);
  std::vector<char*> envp = cliptail::testing::spawnArray(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (lines == nullptr) {
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, lines[1], 1);
    posix_spawn_file_actions_addclose(&actions, lines[0]);
    posix_spawn_file_actions_addclose(&actions, lines[1]);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  require(pid > 0, "could not start " + args.front());
  return pid;
}

// A spawned child shares this process's memory until it runs its program, and the kernel
// keeps the larger peak across exec: a child's peak below this process's own peak says
// nothing of the child.
double peakOf(const Outcome& outcome) {
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  require(outcome.peakKib > static_cast<double>(self.ru_maxrss),
          "a child's peak memory is hidden by the bench's own");
  return outcome.peakKib;
}

// Waits for the child's end; its time is counted from `start`.
Outcome finish(pid_t pid, Clock::time_point start) {
  Outcome outcome;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  outcome.seconds = secondsSince(start);
  outcome.peakKib = static_cast<double>(usage.ru_maxrss);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// Runs a program to its end. With `markers`, standard output is read as it comes, and
// `marks` holds the seconds from the start to the first line that begins with each of them.
Outcome run(const std::vector<std::string>& args, bool display, const std::string& log,
            const std::vector<std::string>& markers) {
  int lines[2] = {-1, -1};
  if (!markers.empty()) require(pipe(lines) == 0, "no pipe");
  const auto start = Clock::now();
  const pid_t pid = spawnChild(args, display, log, markers.empty() ? nullptr : lines);
  std::vector<double> marks(markers.size(), -1);
  if (!markers.empty()) {
    close(lines[1]);
    FILE* out = fdopen(lines[0], "r");
    for (char line[512]; std::fgets(line, sizeof line, out) != nullptr;) {
      for (size_t i = 0; i < markers.size(); ++i) {
        if (marks[i] < 0 && std::strncmp(line, markers[i].c_str(), markers[i].size()) == 0) {
          marks[i] = secondsSince(start);
        }
      }
    }
    std::fclose(out);
    for (size_t i = 0; i < markers.size(); ++i) {
      require(marks[i] >= 0, "the program never printed '" + markers[i] + "'");
    }
  }
  Outcome outcome = finish(pid, start);
  outcome.marks = marks;
  return outcome;
}

std::string path(const std::string& name) { return workDir + "/" + name; }

std::string capture(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    pclose(pipe);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void ffmpeg(const std::string& arguments, const std::string& output) {
  if (std::filesystem::exists(output)) return;  // inputs are kept between runs of the bench
  const std::string command = "ffmpeg -nostdin -loglevel error -y " + arguments + " " + output;
  require(std::system(command.c_str()) == 0, "could not make " + output);
}

// A moving test picture, so that coding costs what real footage costs.
void makeClip(const std::string& name, const char* size, int rate, int frames,
              const std::string& codec) {
  ffmpeg("-f lavfi -i testsrc2=size=" + std::string(size) + ":rate=" + std::to_string(rate) +
             " -frames:v " + std::to_string(frames) + " " + codec,
         path(name));
}

long frameCount(const std::string& file) {
  return std::atol(capture("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                           "stream=nb_read_packets -of csv=p=0 " +
                           file)
                       .c_str());
}

std::string bitrateOf(const std::string& file) {
  return capture("ffprobe -v error -show_entries format=bit_rate -of default=nw=1:nk=1 " + file);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<Row> rows;

void report(const std::string& measure, const std::vector<double>& values, const Goal& goal,
            const std::string& detail) {
  const double figure = median(values);
  rows.push_back({measure, figure, goal.text(), goal.met(figure), detail});
  std::fprintf(stderr, "  %s: %.4f (%s)\n", measure.c_str(), figure, detail.c_str());
}

std::string programPath() { return CLIPTAIL_BINARY; }

bool wanted(const std::string& measure) { return measure.find(only) != std::string::npos; }

bool anyWanted(const std::vector<std::string>& measures) {
  return std::any_of(measures.begin(), measures.end(), wanted);
}

// Reads every frame of the inputs one after the other and prints how many.
int readAloneMain(int argc, char** argv) {
  require(argc >= 3, "usage: cliptail_bench --read-alone INPUT...");
  long frames = 0;
  for (int i = 2; i < argc; ++i) {
    cv::VideoCapture capture(argv[i], cv::CAP_FFMPEG);
    require(capture.isOpened(), std::string("reading alone could not open ") + argv[i]);
    for (cv::Mat frame; capture.read(frame) && !frame.empty();) ++frames;
  }
  std::printf("read %ld\n", frames);
  return 0;
}

double readingAlone(const std::vector<std::string>& inputs, long frames, double* seconds) {
  std::vector<std::string> args = {selfPath, "--read-alone"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  const std::string log = path("read-alone.log");
  const Outcome outcome = run(args, false, log);
  require(outcome.status == 0, "reading alone failed");
  std::ifstream in(log);
  long read = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("read ", 0) == 0) read = std::atol(line.c_str() + 5);
  }
  require(read == frames,
          "reading alone read " + std::to_string(read) + " frames, not " + std::to_string(frames));
  if (seconds != nullptr) *seconds = outcome.seconds;
  return static_cast<double>(frames) / outcome.seconds;
}

std::string oneCore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  require(sched_getaffinity(0, sizeof set, &set) == 0, "no CPU affinity");
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return std::to_string(cpu);
  }
  require(false, "no CPU to run on");
  return "";
}

std::string referenceProgram(const std::string& variable, const std::string& what) {
  const char* program = std::getenv(variable.c_str());
  require(program != nullptr && access(program, X_OK) == 0,
          "no " + what + " program in " + variable + ": run the bench through bench/run.sh");
  return program;
}

std::string referenceName(const std::string& variable, const std::string& otherwise) {
  const char* name = std::getenv((variable + "_NAME").c_str());
  return name != nullptr ? name : otherwise;
}

std::string baselineProgram() { return referenceProgram("CLIPTAIL_BASELINE", "baseline"); }

std::string baselineName() { return referenceName("CLIPTAIL_BASELINE", "the baseline"); }

}  // namespace bench
