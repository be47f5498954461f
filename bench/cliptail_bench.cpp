// Cliptail as a user meets it, measured from outside the process and side by side with what
// a user would run instead. Started by bench/run.sh, under X. Every figure is a ratio taken
// within one round of alternating runs, and the table gives the median over the rounds, so
// that a machine slowing down or speeding up part-way moves both sides alike.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

struct Outcome {
  double seconds = 0;
  double sinceMarker = 0;
  double peakKib = 0;
  int status = -1;
};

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

// Runs a program to its end, its output into `log`. Without `display` it sees no display,
// as on a server. With a `marker`, standard output is read as it comes instead, and
// `sinceMarker` is the time from the first line that begins with it to the end.
Outcome run(std::vector<std::string> args, bool display, const std::string& log = "/dev/null",
            const std::string& marker = "") {
  std::vector<std::string> env = cliptail::testing::childEnvironment(display);
  std::vector<char*> argv = cliptail::testing::spawnArray(args);
  std::vector<char*> envp = cliptail::testing::spawnArray(env);

  int lines[2] = {-1, -1};
  if (!marker.empty()) require(pipe(lines) == 0, "no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (marker.empty()) {
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, lines[1], 1);
    posix_spawn_file_actions_addclose(&actions, lines[0]);
    posix_spawn_file_actions_addclose(&actions, lines[1]);
  }
  Outcome outcome;
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  auto marked = start;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    if (!marker.empty()) {
      close(lines[1]);
      FILE* out = fdopen(lines[0], "r");
      bool seen = false;
      for (char line[512]; std::fgets(line, sizeof line, out) != nullptr;) {
        if (!seen && std::strncmp(line, marker.c_str(), marker.size()) == 0) {
          marked = std::chrono::steady_clock::now();
          seen = true;
        }
      }
      std::fclose(out);
      require(seen, "the program never printed '" + marker + "'");
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    outcome.seconds = std::chrono::duration<double>(end - start).count();
    outcome.sinceMarker = std::chrono::duration<double>(end - marked).count();
    outcome.peakKib = static_cast<double>(usage.ru_maxrss);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Row {
  std::string measure;
  double figure;
  std::string goal;
  bool met;
  std::string detail;
};

std::vector<Row> rows;

void report(const std::string& measure, const std::vector<double>& ratios, double goal,
            bool atLeast, const std::string& detail) {
  const double figure = median(ratios);
  char goalText[32];
  std::snprintf(goalText, sizeof goalText, "%s %.3g", atLeast ? ">=" : "<=", goal);
  rows.push_back({measure, figure, goalText, atLeast ? figure >= goal : figure <= goal, detail});
  std::fprintf(stderr, "  %s: %.4f (%s)\n", measure.c_str(), figure, detail.c_str());
}

std::string programPath() { return CLIPTAIL_BINARY; }

bool wanted(const std::string& measure) { return measure.find(only) != std::string::npos; }

// Frames per second shown in a window, from the difference between a long and a one-frame
// run of the same kind, over what the period the program computes allows. Every run stores
// both inputs into a fresh output. Each run is timed from its first frame on (the line
// announcing the first input comes just before it) to its end, writing and closing the file
// included: opening a long input costs the reader more than opening a one-frame one, and that
// is not the pace of the playing. With `writerRate`, OpenCV's writer on the same frames is
// timed in every round too and shown beside; with `capped` as well, the figure is over the
// lower of the two rates.
void pacing(const std::string& measure, int rate, const std::vector<std::string>& longInputs,
            const std::vector<std::string>& shortInputs, long framesDifference, int rounds,
            double goal, const std::function<double()>& writerRate = {}, bool capped = false) {
  if (!wanted(measure)) return;
  const double period = 1000.0 / (1000 / rate);
  std::vector<double> ratios, shown, targets, alone, longSeconds;
  const std::string stored = path("paced.avi");
  for (int round = 0; round < rounds; ++round) {
    auto paced = [&](const std::vector<std::string>& inputs, long frames) {
      std::filesystem::remove(stored);
      std::vector<std::string> all = {programPath()};
      all.insert(all.end(), inputs.begin(), inputs.end());
      all.insert(all.end(), {stored, "--FPS", std::to_string(rate)});
      const Outcome outcome = run(all, true, "/dev/null", "Processing the 1st input stream");
      require(outcome.status == 0, measure + ": the program failed");
      require(frameCount(stored) == frames, measure + ": the output does not hold every frame");
      return outcome;
    };
    const Outcome whole = paced(longInputs, framesDifference + 2);
    const Outcome one = paced(shortInputs, 2);
    const double fps =
        static_cast<double>(framesDifference) / (whole.sinceMarker - one.sinceMarker);
    double target = period;
    if (writerRate) {
      alone.push_back(writerRate());
      if (capped) target = std::min(period, alone.back());
    }
    ratios.push_back(fps / target);
    shown.push_back(fps);
    targets.push_back(target);
    longSeconds.push_back(whole.seconds);
  }
  char detail[200];
  int length = std::snprintf(detail, sizeof detail, "%.2f of %.2f fps; long run %.2f s",
                             median(shown), median(targets), median(longSeconds));
  if (writerRate) {
    std::snprintf(detail + length, sizeof detail - static_cast<size_t>(length),
                  "; the writer alone %.1f fps", median(alone));
  }
  report(measure, ratios, goal, true, detail);
}

// Frames per second of OpenCV's writer alone, storing DIV3 as the program does, fed from
// memory with up to `mostFrames` frames of `inputs`. Run in a process of its own, so that the
// frames it holds do not count in another run's peak memory.
int writerAloneMain(int argc, char** argv) {
  require(argc >= 7, "usage: cliptail_bench --writer-alone OUT RATE MOST INPUT...");
  const std::string out = argv[2];
  const int rate = std::atoi(argv[3]);
  const size_t mostFrames = static_cast<size_t>(std::atol(argv[4]));
  std::vector<cv::Mat> frames;
  for (int i = 5; i < argc; ++i) {
    cv::VideoCapture capture(argv[i], cv::CAP_FFMPEG);
    for (cv::Mat frame; frames.size() < mostFrames && capture.read(frame);) {
      frames.push_back(frame.clone());
    }
  }
  require(!frames.empty(), "could not read the frames for the writer alone");
  const auto start = std::chrono::steady_clock::now();
  cv::VideoWriter writer(out, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('D', 'I', 'V', '3'),
                         static_cast<double>(rate), frames.front().size(), true);
  require(writer.isOpened(), "the writer alone did not open");
  for (const cv::Mat& frame : frames) writer.write(frame);
  writer.release();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f\n", static_cast<double>(frames.size()) / seconds);
  return 0;
}

double writerAlone(const std::vector<std::string>& inputs, int rate, size_t mostFrames) {
  std::string command = "'" + std::string(selfPath) + "' --writer-alone '" +
                        path("writer-alone.avi") + "' " + std::to_string(rate) + " " +
                        std::to_string(mostFrames);
  for (const std::string& input : inputs) command += " '" + input + "'";
  const double fps = std::atof(capture(command).c_str());
  require(fps > 0, "the writer alone failed");
  return fps;
}

}  // namespace

int main(int argc, char** argv) {
  selfPath = argv[0];
  if (argc > 1 && std::string(argv[1]) == "--writer-alone") return writerAloneMain(argc, argv);
  workDir = argc > 1 ? argv[1] : "bench-work";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  only = argc > 3 ? argv[3] : "";
  std::filesystem::create_directories(workDir);
  require(std::getenv("DISPLAY") != nullptr, "needs an X display: run it through bench/run.sh");

  std::fprintf(stderr, "Making the inputs in %s ...\n", workDir.c_str());
  const std::string mjpeg = "-c:v mjpeg -q:v 3 -pix_fmt yuvj420p";
  const std::string h264 = "-c:v libx264 -preset medium -crf 23 -pix_fmt yuv420p";
  // Eight seconds at each rate, so that the start-up's jitter is small beside the frames.
  for (const int rate : {25, 30, 60, 100}) {
    makeClip("light" + std::to_string(rate) + ".avi", "640x480", rate, rate * 8, mjpeg);
  }
  makeClip("light1.avi", "640x480", 25, 1, mjpeg);
  makeClip("hd.mp4", "1280x720", 30, 300, h264);
  makeClip("hd.avi", "1280x720", 30, 300, mjpeg);
  makeClip("hd150.mp4", "1280x720", 30, 150, h264);
  makeClip("hd150.avi", "1280x720", 30, 150, mjpeg);
  makeClip("hd1.mp4", "1280x720", 30, 1, h264);
  makeClip("hd1.avi", "1280x720", 30, 1, mjpeg);
  makeClip("vga1500.avi", "640x480", 25, 1500, mjpeg);
  makeClip("vga50.avi", "640x480", 25, 50, mjpeg);
  std::filesystem::create_directories(path("series1000"));
  std::filesystem::create_directories(path("series100"));
  makeClip("series1000/f%04d.png", "320x240", 25, 1000, "-start_number 0");
  makeClip("series100/f%04d.png", "320x240", 25, 100, "-start_number 0");
  require(std::filesystem::exists(path("series1000/f0999.png")), "the series was not made");

  // Detailed, noisy footage in H.264, as cameras give it: two halves of four seconds each.
  struct Hd {
    const char* size;
    int rate;
    double goal;
    bool capped;  // the goal is a share of the lower of the rate and the writer's own rate
  } hdRows[] = {
      {"1280x720", 60, 0.99, false},
      {"1920x1080", 30, 0.99, false},
      {"1920x1080", 60, 0.95, true},
      {"3840x2160", 30, 0.95, true},
  };
  const std::string noisy = "-vf noise=alls=6:allf=t " + h264;
  auto hdName = [](const Hd& hd, const std::string& part) {
    return std::string("hd-") + hd.size + "-" + std::to_string(hd.rate) + "-" + part + ".mp4";
  };
  for (const Hd& hd : hdRows) {
    makeClip(hdName(hd, "4s-a"), hd.size, hd.rate, hd.rate * 4, noisy);
    makeClip(hdName(hd, "4s-b"), hd.size, hd.rate, hd.rate * 4, noisy);
    makeClip(hdName(hd, "1"), hd.size, hd.rate, 1, noisy);
  }

  std::fprintf(stderr, "Pacing in a window (%d rounds) ...\n", rounds);
  for (const int rate : {25, 30, 60, 100}) {
    pacing("Pacing at " + std::to_string(rate) + " fps, 640x480", rate,
           {path("light" + std::to_string(rate) + ".avi"), path("light1.avi")},
           {path("light1.avi"), path("light1.avi")}, rate * 8 - 1, rounds,
           rate == 100 ? 0.99 : 0.995);
  }
  pacing("Heavy frames at 30 fps, two 1280x720", 30, {path("hd150.mp4"), path("hd150.avi")},
         {path("hd1.mp4"), path("hd1.avi")}, 298, rounds, 0.99);
  for (const Hd& hd : hdRows) {
    const std::vector<std::string> halves = {path(hdName(hd, "4s-a")), path(hdName(hd, "4s-b"))};
    char measure[96];
    std::snprintf(measure, sizeof measure, "Noisy H.264 %s at %d fps in a window%s", hd.size,
                  hd.rate, hd.capped ? ", of the writer's ceiling" : "");
    if (!wanted(measure)) continue;
    const size_t frames = static_cast<size_t>(hd.rate) * 8;
    pacing(
        measure, hd.rate, halves, {path(hdName(hd, "1")), path(hdName(hd, "1"))}, hd.rate * 8 - 2,
        rounds, hd.goal, [&] { return writerAlone(halves, hd.rate, frames); }, hd.capped);
  }

  if (!only.empty()) {
    for (const Row& row : rows)
      std::printf("| %s | %.3f | %s |\n", row.measure.c_str(), row.figure, row.detail.c_str());
    return 0;
  }
  std::fprintf(stderr, "Joining without a display, against ffmpeg ...\n");
  const std::string joined = path("joined.avi");
  const std::vector<std::string> join = {programPath(), path("hd.mp4"), path("hd.avi"), joined};
  require(run(join, false).status == 0, "the headless join failed");
  const long frames = frameCount(joined);
  require(frames == 600, "the join holds " + std::to_string(frames) + " frames, not 600");
  const std::string bitrate =
      capture("ffprobe -v error -show_entries format=bit_rate -of default=nw=1:nk=1 " + joined);
  const std::vector<std::string> reference = {"ffmpeg",
                                              "-nostdin",
                                              "-loglevel",
                                              "error",
                                              "-y",
                                              "-i",
                                              path("hd.mp4"),
                                              "-i",
                                              path("hd.avi"),
                                              "-filter_complex",
                                              "[0:v][1:v]concat=n=2:v=1:a=0[v]",
                                              "-map",
                                              "[v]",
                                              "-c:v",
                                              "msmpeg4",
                                              "-b:v",
                                              bitrate,
                                              "-frames:v",
                                              std::to_string(frames),
                                              "-an",
                                              path("reference.avi")};
  // OpenCV's writer makes every macroblock decision by rate and distortion for this codec,
  // which ffmpeg only does when asked: the second reference does the same work as ours.
  std::vector<std::string> likeForLike = reference;
  likeForLike.insert(likeForLike.end() - 1, {"-mbd", "rd"});
  likeForLike.back() = path("reference-rd.avi");
  std::vector<double> joinRatios;
  std::vector<double> likeRatios;
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> theirsRd;
  for (int round = 0; round < rounds; ++round) {
    const Outcome program = run(join, false);
    const Outcome tool = run(reference, false);
    const Outcome toolRd = run(likeForLike, false);
    require(program.status == 0 && tool.status == 0 && toolRd.status == 0, "a join failed");
    joinRatios.push_back(program.seconds / tool.seconds);
    likeRatios.push_back(program.seconds / toolRd.seconds);
    ours.push_back(program.seconds);
    theirs.push_back(tool.seconds);
    theirsRd.push_back(toolRd.seconds);
  }
  require(frameCount(path("reference.avi")) == frames, "ffmpeg stored another frame count");
  char detail[160];
  std::snprintf(detail, sizeof detail, "%.2f s against ffmpeg's %.2f s, 600 frames at %s bit/s",
                median(ours), median(theirs), bitrate.c_str());
  report("Joining 2x300 1280x720 without a display, time against ffmpeg", joinRatios, 1.2, false,
         detail);
  std::snprintf(detail, sizeof detail, "ffmpeg with -mbd rd: %.2f s", median(theirsRd));
  report("The same, against ffmpeg making the same macroblock decisions", likeRatios, 1.2, false,
         detail);

  std::fprintf(stderr, "Peak memory ...\n");
  std::vector<double> joinGrowth;
  std::vector<double> seriesGrowth;
  double longPeak = 0;
  double seriesPeak = 0;
  for (int round = 0; round < rounds; ++round) {
    const Outcome longJoin =
        run({programPath(), path("vga1500.avi"), path("vga1500.avi"), path("memory.avi")}, false);
    const Outcome shortJoin =
        run({programPath(), path("vga50.avi"), path("vga50.avi"), path("memory.avi")}, false);
    const Outcome longSeries =
        run({programPath(), path("series1000/f%04d.png"), path("vga50.avi"), path("memory.avi")},
            false);
    const Outcome shortSeries = run(
        {programPath(), path("series100/f%04d.png"), path("vga50.avi"), path("memory.avi")}, false);
    require(longJoin.status == 0 && shortJoin.status == 0 && longSeries.status == 0 &&
                shortSeries.status == 0,
            "a memory run failed");
    joinGrowth.push_back(longJoin.peakKib / shortJoin.peakKib);
    seriesGrowth.push_back(longSeries.peakKib / shortSeries.peakKib);
    longPeak = longJoin.peakKib;
    seriesPeak = longSeries.peakKib;
  }
  std::snprintf(detail, sizeof detail, "peak %.0f MiB", longPeak / 1024);
  report("Peak memory, 3000-frame join over 100-frame join", joinGrowth, 1.05, false, detail);
  std::snprintf(detail, sizeof detail, "peak %.0f MiB", seriesPeak / 1024);
  report("Peak memory, 1000-image series over 100-image series", seriesGrowth, 1.05, false, detail);

  std::printf("\n| Measure | Figure | Goal | Met | Detail |\n|---|---|---|---|---|\n");
  bool allMet = true;
  for (const Row& row : rows) {
    std::printf("| %s | %.3f | %s | %s | %s |\n", row.measure.c_str(), row.figure, row.goal.c_str(),
                row.met ? "yes" : "**no**", row.detail.c_str());
    allMet = allMet && row.met;
  }
  std::printf("\nMedians over %d rounds.\n", rounds);
  return allMet ? 0 : 2;
}
