// Cliptail as a user meets it, measured from outside the process and side by side with what
// a user would run instead. Started by bench/run.sh, under X. Every figure is a ratio taken
// within one round of alternating runs, and the table gives the median over the rounds, so
// that a machine slowing down or speeding up part-way moves both sides alike.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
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
#include <fstream>
#include <functional>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "encoders.h"
#include "measure.h"
#include "servers.h"

using namespace bench;

namespace {
// Reads every frame of the inputs one after the other with OpenCV's FFmpeg reader, as the
// program does, and prints how many: what reading costs when nothing else is done.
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

// Frames per second of reading alone, timed from outside its process like the program's runs.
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

// Prints the mean PSNR of each of `count` files against the sources, frame by frame, each file
// holding exactly the sources' frames in their order. In a process of its own: a child
// started afterwards would otherwise count the decoders' memory as its own peak, which a
// spawned process inherits across exec.
int psnrMain(int argc, char** argv) {
  require(argc >= 5, "usage: cliptail_bench --psnr COUNT FILE... SOURCE...");
  const int count = std::atoi(argv[2]);
  require(count > 0 && argc >= 4 + count, "usage: cliptail_bench --psnr COUNT FILE... SOURCE...");
  std::vector<cv::VideoCapture> files;
  for (int i = 0; i < count; ++i) {
    files.emplace_back(argv[3 + i], cv::CAP_FFMPEG);
    require(files.back().isOpened(), std::string("could not open ") + argv[3 + i]);
  }
  std::vector<double> sums(static_cast<size_t>(count), 0.0);
  long frames = 0;
  cv::Mat source, frame;
  for (int i = 3 + count; i < argc; ++i) {
    cv::VideoCapture in(argv[i], cv::CAP_FFMPEG);
    require(in.isOpened(), std::string("could not open ") + argv[i]);
    while (in.read(source) && !source.empty()) {
      for (size_t f = 0; f < files.size(); ++f) {
        require(files[f].read(frame), "a file to compare ends early");
        require(frame.size() == source.size(), "a file to compare has another frame size");
        sums[f] += cv::PSNR(source, frame);
      }
      ++frames;
    }
  }
  require(frames > 0, "the sources hold no frame");
  for (cv::VideoCapture& file : files) {
    require(!file.read(frame), "a file to compare holds more frames than the sources");
  }
  std::printf("psnr %ld", frames);
  for (const double sum : sums) std::printf(" %.6f", sum / static_cast<double>(frames));
  std::printf("\n");
  return 0;
}

std::vector<double> meanPsnr(const std::vector<std::string>& sources,
                             const std::vector<std::string>& files, long frames) {
  std::vector<std::string> args = {selfPath, "--psnr", std::to_string(files.size())};
  args.insert(args.end(), files.begin(), files.end());
  args.insert(args.end(), sources.begin(), sources.end());
  const std::string log = path("psnr.log");
  require(run(args, false, log).status == 0, "comparing the files with their sources failed");
  std::ifstream in(log);
  std::vector<double> psnr;
  long compared = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("psnr ", 0) != 0) continue;
    std::istringstream fields(line.substr(5));
    fields >> compared;
    for (double value = 0; fields >> value;) psnr.push_back(value);
  }
  require(compared == frames,
          "compared " + std::to_string(compared) + " frames, not " + std::to_string(frames));
  require(psnr.size() == files.size(), "the comparison gave no figure for every file");
  return psnr;
}

bool sameBytes(const std::string& a, const std::string& b) {
  std::ifstream first(a, std::ios::binary);
  std::ifstream second(b, std::ios::binary);
  return std::equal(std::istreambuf_iterator<char>(first), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(second), std::istreambuf_iterator<char>());
}

// The program as built from a git ref by bench/run.sh: one writer storing every frame into
// one file as it comes, with no segments.
std::string baselineProgram() {
  const char* baseline = std::getenv("CLIPTAIL_BASELINE");
  require(baseline != nullptr && access(baseline, X_OK) == 0,
          "no baseline program in CLIPTAIL_BASELINE: run the bench through bench/run.sh");
  return baseline;
}

std::string baselineName() {
  const char* name = std::getenv("CLIPTAIL_BASELINE_NAME");
  return name != nullptr ? name : "the baseline";
}

// The program as it was before it sized itself to its limits, built by bench/run.sh.
std::string previousProgram() {
  const char* previous = std::getenv("CLIPTAIL_PREVIOUS");
  require(previous != nullptr && access(previous, X_OK) == 0,
          "no previous program in CLIPTAIL_PREVIOUS: run the bench through bench/run.sh");
  return previous;
}

std::string previousName() {
  const char* name = std::getenv("CLIPTAIL_PREVIOUS_NAME");
  return name != nullptr ? name : "the previous build";
}

// The program picks its writer count from the cores it may run on, so on one core it runs
// one writer; the first core this bench may use.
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

// Frames per second shown in a window over what the period the program computes allows. The
// program announces an input just before showing its first frame, so the time between the two
// announcements is that of showing every frame of the first input. What the closing of the file
// adds is in the detail: a long and a one-frame run of the same kind, each timed from the first
// announcement to its end, the file written and closed included (opening a long input costs the
// reader more than opening a one-frame one, and that is not the pace of the playing). Every run
// stores both inputs into a fresh output. With `readingRate`, reading the same inputs alone is
// timed in every round too, and the figure is over the lower of that and the rate.
void pacing(const std::string& measure, int rate, const std::vector<std::string>& longInputs,
            long firstFrames, const std::vector<std::string>& shortInputs, long longFrames,
            int rounds, double goal, const std::function<double()>& readingRate = {}) {
  if (!wanted(measure)) return;
  const double period = 1000.0 / (1000 / rate);
  std::vector<double> ratios, shown, closed, targets, reading, longSeconds;
  const std::string stored = path("paced.avi");
  const std::vector<std::string> markers = {"Processing the 1st input stream",
                                            "Processing the 2nd input stream"};
  for (int round = 0; round < rounds; ++round) {
    auto paced = [&](const std::vector<std::string>& inputs, long frames) {
      std::filesystem::remove(stored);
      std::vector<std::string> all = {programPath()};
      all.insert(all.end(), inputs.begin(), inputs.end());
      all.insert(all.end(), {stored, "--FPS", std::to_string(rate)});
      const Outcome outcome = run(all, true, "/dev/null", markers);
      require(outcome.status == 0, measure + ": the program failed");
      require(frameCount(stored) == frames, measure + ": the output does not hold every frame");
      return outcome;
    };
    const Outcome whole = paced(longInputs, longFrames);
    const Outcome one = paced(shortInputs, 2);
    const double fps = static_cast<double>(firstFrames) / (whole.marks[1] - whole.marks[0]);
    const double toClosed = static_cast<double>(longFrames - 2) /
                            ((whole.seconds - whole.marks[0]) - (one.seconds - one.marks[0]));
    double target = period;
    if (readingRate) {
      reading.push_back(readingRate());
      target = std::min(period, reading.back());
    }
    ratios.push_back(fps / target);
    shown.push_back(fps);
    closed.push_back(toClosed);
    targets.push_back(target);
    longSeconds.push_back(whole.seconds);
  }
  std::string detail = format(
      "%.2f of %.2f fps over the first input's %ld frames; %.2f fps to the file closed; long run "
      "%.2f s",
      median(shown), median(targets), firstFrames, median(closed), median(longSeconds));
  if (readingRate) detail += format("; reading alone %.1f fps", median(reading));
  report(measure, ratios, Goal::atLeast(goal), detail);
}

// Seconds from Escape sent to the window, some way into the playing, to the process's end:
// what the writing still has to do once the user is done.
void drain(const std::string& measure, const std::vector<std::string>& inputs, int rate,
           long frames, double playSeconds, int rounds, const Goal& goal) {
  if (!wanted(measure)) return;
  std::vector<double> seconds, stored;
  const std::string out = path("drain.avi");
  for (int round = 0; round < rounds; ++round) {
    std::filesystem::remove(out);
    std::vector<std::string> args = {programPath()};
    args.insert(args.end(), inputs.begin(), inputs.end());
    args.insert(args.end(), {out, "--FPS", std::to_string(rate)});
    const auto start = Clock::now();
    const pid_t pid = spawnChild(args, true, path("drain.log"));
    const std::string window =
        capture("timeout 20 xdotool search --sync --onlyvisible --name '^Cliptail' | head -n 1");
    if (window.empty()) kill(pid, SIGKILL);
    require(!window.empty(), measure + ": no window appeared");
    std::this_thread::sleep_for(std::chrono::duration<double>(playSeconds));
    require(std::system(("timeout 20 xdotool windowfocus --sync " + window).c_str()) == 0,
            measure + ": could not focus the window");
    const auto sent = Clock::now();
    require(std::system("timeout 20 xdotool key Escape") == 0, measure + ": no key sent");
    const Outcome outcome = finish(pid, start);
    seconds.push_back(secondsSince(sent));
    require(outcome.status == 0, measure + ": the program failed");
    const long held = frameCount(out);
    require(held > 0 && held < frames, measure + ": the run was not stopped part-way (" +
                                           std::to_string(held) + " frames stored)");
    stored.push_back(static_cast<double>(held));
  }
  report(measure, seconds, goal,
         format("Escape %.0f s after the window appeared; %.0f of %ld frames stored", playSeconds,
                median(stored), frames));
}

// Two noisy halves joined without a display, against ffmpeg's concat filter into msmpeg4 at
// the bitrate of the program's output (its defaults otherwise) and against reading the same
// inputs alone, all three in every round; the peak memory of the program's runs; and, once,
// the quality and size of its output against one writer storing the same frames into one file.
struct JoinRows {
  const char* size;
  int rate;
  Goal againstFfmpeg;
  Goal againstReading;
  Goal peakGib;
};

void joining(const JoinRows& sizes, const std::vector<std::string>& halves, long frames,
             int rounds) {
  const std::string name = std::string("noisy H.264 ") + sizes.size;
  const std::string readingRow = "Reading alone, two " + name + " halves, fps";
  const std::string ffmpegRow = "Joining two " + name +
                                " halves without a display, time "
                                "against ffmpeg";
  const std::string readingRatioRow =
      "The same " + std::string(sizes.size) + " join, time against reading alone";
  const std::string peakRow =
      "Peak memory of the " + std::string(sizes.size) + " join without a display, GiB";
  const std::string psnrRow = "PSNR of the " + std::string(sizes.size) +
                              " join against its sources, dB under one writer's (on one core)";
  const std::string sizeRow =
      "File size of the " + std::string(sizes.size) + " join over one writer's";
  const std::string basePsnrRow =
      "PSNR of the same, dB under " + baselineName() + " (one writer, no segments)";
  const std::string baseSizeRow = "File size of the same over " + baselineName() + "'s";
  if (!anyWanted({readingRow, ffmpegRow, readingRatioRow, peakRow, psnrRow, sizeRow, basePsnrRow,
                  baseSizeRow})) {
    return;
  }
  std::fprintf(stderr, "Joining %s without a display (%d rounds) ...\n", sizes.size, rounds);

  const std::string joined = path(std::string("join-") + sizes.size + ".avi");
  std::vector<std::string> join = {programPath()};
  join.insert(join.end(), halves.begin(), halves.end());
  join.push_back(joined);
  auto joinOnce = [&] {
    std::filesystem::remove(joined);
    const Outcome outcome = run(join, false);
    require(outcome.status == 0, "the " + name + " join failed");
    const long held = frameCount(joined);
    require(held == frames, "the " + name + " join holds " + std::to_string(held) +
                                " frames, not " + std::to_string(frames));
    return outcome;
  };
  joinOnce();
  const std::string bitrate = bitrateOf(joined);
  const std::string theirs = path(std::string("concat-") + sizes.size + ".avi");
  std::vector<std::string> reference = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  for (const std::string& half : halves) reference.insert(reference.end(), {"-i", half});
  reference.insert(reference.end(), {"-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0[v]", "-map",
                                     "[v]", "-c:v", "msmpeg4", "-b:v", bitrate, "-frames:v",
                                     std::to_string(frames), "-an", theirs});

  std::vector<double> overFfmpeg, overReading, peaks, ours, tool, reading, readFps;
  for (int round = 0; round < rounds; ++round) {
    // Each goes first in its turn, so that a machine warming up or slowing down part-way
    // does not always favour the same one.
    Outcome program;
    Outcome concat;
    double readSeconds = 0;
    const std::function<void()> runs[] = {
        [&] { program = joinOnce(); },
        [&] { concat = run(reference, false); },
        [&] { readFps.push_back(readingAlone(halves, frames, &readSeconds)); },
    };
    for (int i = 0; i < 3; ++i) runs[(round + i) % 3]();
    require(concat.status == 0, "ffmpeg's " + name + " join failed");
    overFfmpeg.push_back(program.seconds / concat.seconds);
    overReading.push_back(program.seconds / readSeconds);
    peaks.push_back(peakOf(program) / (1024.0 * 1024.0));
    ours.push_back(program.seconds);
    tool.push_back(concat.seconds);
    reading.push_back(readSeconds);
  }
  require(frameCount(theirs) == frames, "ffmpeg stored another frame count");
  report(readingRow, readFps, Goal::none(),
         format("%ld frames in %.2f s", frames, median(reading)));
  report(ffmpegRow, overFfmpeg, sizes.againstFfmpeg,
         format("%.2f s against ffmpeg's %.2f s, %ld frames at %s bit/s", median(ours),
                median(tool), frames, bitrate.c_str()));
  report(readingRatioRow, overReading, sizes.againstReading,
         format("%.2f s against %.2f s", median(ours), median(reading)));
  report(peakRow, peaks, sizes.peakGib, format("%.0f MiB", median(peaks) * 1024));

  // Encoding is deterministic, so one file of each kind says what every round's would: the
  // program on one core, which gives it one writer, and the baseline, whose one writer stores
  // the whole run without segments.
  auto storeOnce = [&](std::vector<std::string> args, const std::string& out) {
    args.insert(args.end(), halves.begin(), halves.end());
    args.push_back(out);
    std::filesystem::remove(out);
    const Outcome outcome = run(args, false);
    require(outcome.status == 0 && frameCount(out) == frames,
            "the " + name + " join into " + out + " failed");
    return outcome.seconds;
  };
  const std::string oneWriter = path(std::string("one-writer-") + sizes.size + ".avi");
  const std::string continuous = path(std::string("baseline-") + sizes.size + ".avi");
  const double oneWriterSeconds = storeOnce({"taskset", "-c", oneCore(), programPath()}, oneWriter);
  const double continuousSeconds = storeOnce({baselineProgram()}, continuous);
  const std::vector<double> psnr = meanPsnr(halves, {joined, oneWriter, continuous}, frames);
  const double bytesOurs = static_cast<double>(std::filesystem::file_size(joined));
  const double bytesOne = static_cast<double>(std::filesystem::file_size(oneWriter));
  const double bytesBase = static_cast<double>(std::filesystem::file_size(continuous));
  report(psnrRow, {psnr[1] - psnr[0]}, Goal::atMost(0.3),
         format("%.3f dB against %.3f dB, mean over %ld frames", psnr[0], psnr[1], frames));
  report(sizeRow, {bytesOurs / bytesOne}, Goal::within(0.95, 1.05),
         format("%.2f MiB against %.2f MiB%s; one writer took %.1f s", bytesOurs / (1 << 20),
                bytesOne / (1 << 20), sameBytes(joined, oneWriter) ? ", the same bytes" : "",
                oneWriterSeconds));
  report(basePsnrRow, {psnr[2] - psnr[0]}, Goal::atMost(0.3),
         format("%.3f dB against %.3f dB", psnr[0], psnr[2]));
  report(baseSizeRow, {bytesOurs / bytesBase}, Goal::within(0.95, 1.05),
         format("%.2f MiB against %.2f MiB; it took %.1f s", bytesOurs / (1 << 20),
                bytesBase / (1 << 20), continuousSeconds));
}

// What storing the sound costs: a join of two clips with sound, without a display, against
// the same join with --no-audio, the two taking turns to go first; its time and peak memory.
void soundCost(const std::vector<std::string>& clips, long frames, int rounds) {
  const std::string timeRow =
      "Joining two 8 s 1920x1080 clips with AAC sound without a display, time against "
      "--no-audio";
  const std::string peakRow = "Peak memory of the same, with the sound over --no-audio";
  if (!anyWanted({timeRow, peakRow})) return;
  std::fprintf(stderr, "The sound's cost (%d rounds) ...\n", rounds);
  const std::string out = path("sound.avi");
  auto joinOnce = [&](bool sound) {
    std::vector<std::string> args = {programPath()};
    args.insert(args.end(), clips.begin(), clips.end());
    args.push_back(out);
    if (!sound) args.push_back("--no-audio");
    std::filesystem::remove(out);
    const Outcome outcome = run(args, false);
    require(outcome.status == 0 && frameCount(out) == frames, "a join with sound failed");
    const std::string codec = capture(
        "ffprobe -v error -select_streams a -show_entries stream=codec_name -of csv=p=0 " + out);
    require(codec == (sound ? "mp3" : ""), "the join holds the sound '" + codec + "'");
    return outcome;
  };
  std::vector<double> times, peaks, withTimes, withoutTimes, withPeaks, withoutPeaks;
  for (int round = 0; round < rounds; ++round) {
    Outcome with;
    Outcome without;
    if (round % 2 == 0) {
      with = joinOnce(true);
      without = joinOnce(false);
    } else {
      without = joinOnce(false);
      with = joinOnce(true);
    }
    times.push_back(with.seconds / without.seconds);
    peaks.push_back(peakOf(with) / peakOf(without));
    withTimes.push_back(with.seconds);
    withoutTimes.push_back(without.seconds);
    withPeaks.push_back(with.peakKib / 1024);
    withoutPeaks.push_back(without.peakKib / 1024);
  }
  report(
      timeRow, times, Goal::atMost(1.10),
      format("%.2f s against %.2f s, %ld frames", median(withTimes), median(withoutTimes), frames));
  report(peakRow, peaks, Goal::atMost(1.05),
         format("peak %.0f MiB against %.0f MiB", median(withPeaks), median(withoutPeaks)));
}

// A join of one-frame inputs, in every round many times alternately with a baseline build
// of the program, which goes first every other time: what starting up and finishing cost.
// Loading the libraries dominates it and its time varies by a third from run to run here (0.55 to
// 0.95 s), hence the many runs.
constexpr int kStartUpRuns = 15;

void startUp(const std::vector<std::string>& inputs, int rounds) {
  const std::string measure =
      "Start-up: a join of two one-frame 1920x1080 inputs without a display, time against " +
      baselineName();
  if (!wanted(measure)) return;
  const std::string baseline = baselineProgram();
  std::fprintf(stderr, "Start-up against %s ...\n", baseline.c_str());
  const std::string out = path("startup.avi");
  auto once = [&](const std::string& program) {
    std::vector<std::string> args = {program};
    args.insert(args.end(), inputs.begin(), inputs.end());
    args.push_back(out);
    std::filesystem::remove(out);
    const Outcome outcome = run(args, false);
    require(outcome.status == 0 && frameCount(out) == 2, "a one-frame join failed");
    return outcome.seconds;
  };
  std::vector<double> ratios, ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> mine, base;
    for (int i = 0; i < kStartUpRuns; ++i) {
      if (i % 2 == 1) base.push_back(once(baseline));
      mine.push_back(once(programPath()));
      if (i % 2 == 0) base.push_back(once(baseline));
    }
    ratios.push_back(median(mine) / median(base));
    ours.push_back(median(mine));
    theirs.push_back(median(base));
  }
  report(measure, ratios, Goal::atMost(1.10),
         format("%.3f s against %.3f s, the median of %d runs each", median(ours), median(theirs),
                kStartUpRuns));
}

// What the window's sound adds to the start of a windowed run: the seconds from the launch to
// the first frame shown (the first input announced just before it), with no sound server and
// with one, against --no-audio, which reads no sound at all. Many runs, as the start varies.
void windowSoundStartUp(const std::string& input, int rounds) {
  const std::string measure =
      "Start-up of a window with sound and no sound server, s more than with --no-audio";
  if (!wanted(measure)) return;
  std::fprintf(stderr, "Start-up of a window with sound ...\n");
  const std::string server = soundServer;
  const std::string out = path("startup-sound.avi");
  auto once = [&](const std::string& to, bool noAudio) {
    soundServer = to;
    std::vector<std::string> args = {programPath(), input, input, out};
    if (noAudio) args.push_back("--no-audio");
    std::filesystem::remove(out);
    const Outcome outcome = run(args, true, "/dev/null", {"Processing the 1st input stream"});
    require(outcome.status == 0, "a windowed one-frame join failed");
    return outcome.marks[0];
  };
  const std::string none = "unix:" + path("no-server.sock");
  std::vector<double> costs, withServer, silent, muted;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> a, b, c;
    for (int i = 0; i < kStartUpRuns; ++i) {
      a.push_back(once(none, false));
      b.push_back(once(server, false));
      c.push_back(once(server, true));
    }
    costs.push_back(median(a) - median(c));
    silent.push_back(median(a));
    withServer.push_back(median(b));
    muted.push_back(median(c));
  }
  soundServer = server;
  report(measure, costs, Goal::atMost(0.1),
         format("%.3f s to the first frame without a server, %.3f s with one, %.3f s with "
                "--no-audio, the median of %d runs each",
                median(silent), median(withServer), median(muted), kStartUpRuns));
}

// The arguments that run `args` under the limits a shell sets (`setup`, "ulimit -v 2000000"),
// as nobody with `asNobody`, a user of its own whom a thread limit binds (root's threads are
// not counted), with the display's authority copied where nobody may read it.
std::vector<std::string> underLimit(const std::string& setup, bool asNobody,
                                    const std::vector<std::string>& args) {
  std::vector<std::string> all;
  if (asNobody) {
    all = {"setpriv",
           "--reuid=65534",
           "--regid=65534",
           "--clear-groups",
           "env",
           "XAUTHORITY=" + path("limits/authority"),
           "XDG_RUNTIME_DIR=" + path("limits/runtime")};
  }
  all.insert(all.end(), {"/bin/sh", "-c", setup + " && exec \"$0\" \"$@\""});
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Whether the program can be run as nobody here: as root, with setpriv, nobody running nothing
// else that a thread limit would count, and the program, the inputs and an output folder in
// reach. Sets up the folder, its runtime folder and the display's authority.
bool nobodyCanRun(const std::vector<std::string>& inputs) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) return false;
  if (!capture("ps -o pid= -u 65534").empty()) return false;
  std::filesystem::create_directories(path("limits/runtime"));
  chmod(path("limits").c_str(), 0777);
  if (chown(path("limits/runtime").c_str(), 65534, 65534) != 0) return false;
  chmod(path("limits/runtime").c_str(), 0700);
  if (const char* authority = std::getenv("XAUTHORITY")) {
    std::filesystem::copy_file(authority, path("limits/authority"),
                               std::filesystem::copy_options::overwrite_existing);
    chmod(path("limits/authority").c_str(), 0644);
  }
  std::string reach = "test -x " + programPath();
  for (const std::string& input : inputs) reach += " && test -r " + input;
  return capture("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + reach +
                 " && echo reached'") == "reached";
}

// A join stored under a limit, against the same join with none, the two taking turns to go
// first: the share of the frames stored (every one, or the limit cost frames), and in the detail
// what the limit cost in time (without a display) or pace (in a window, between the two
// announcements) and the peak memory of each.
struct Limited {
  std::string measure;
  std::string setup;
  bool asNobody;
  bool window;
  std::vector<std::string> halves;
  long frames;
  int rate;
};

void underLimits(const std::vector<Limited>& limits, int rounds) {
  const std::vector<std::string> markers = {"Processing the 1st input stream",
                                            "Processing the 2nd input stream"};
  std::filesystem::create_directories(path("limits"));
  for (const Limited& limit : limits) {
    if (!wanted(limit.measure)) continue;
    if (limit.asNobody && !nobodyCanRun(limit.halves)) {
      std::fprintf(stderr, "  %s: skipped, as nobody cannot be had here\n", limit.measure.c_str());
      continue;
    }
    std::fprintf(stderr, "%s (%d rounds) ...\n", limit.measure.c_str(), rounds);
    const std::string out = path("limits/out.avi");
    std::vector<double> shares, ratios, free, bound, freePeak, boundPeak;
    for (int round = 0; round < rounds; ++round) {
      double seconds[2] = {0, 0};
      for (int turn = 0; turn < 2; ++turn) {
        const bool limited = (turn + round) % 2 == 0;
        std::filesystem::remove(out);
        std::vector<std::string> args = {programPath()};
        args.insert(args.end(), limit.halves.begin(), limit.halves.end());
        args.insert(args.end(), {out, "--FPS", std::to_string(limit.rate)});
        args = underLimit(limited ? limit.setup : "true", limit.asNobody, args);
        const Outcome outcome = run(args, limit.window, path("limits.log"),
                                    limit.window ? markers : std::vector<std::string>{});
        const long held = frameCount(out);
        if (!limited) {
          require(outcome.status == 0 && held == limit.frames,
                  limit.measure + ": the run without the limit failed");
        }
        const double spent = limit.window ? outcome.marks[1] - outcome.marks[0] : outcome.seconds;
        seconds[limited ? 1 : 0] = spent;
        (limited ? boundPeak : freePeak).push_back(outcome.peakKib / 1024);
        if (limited) {
          shares.push_back(static_cast<double>(held) / static_cast<double>(limit.frames));
        }
      }
      free.push_back(seconds[0]);
      bound.push_back(seconds[1]);
      ratios.push_back(seconds[1] / seconds[0]);
    }
    const std::string spent =
        limit.window ? format("%.1f fps against %.1f fps without it, over the first input",
                              static_cast<double>(limit.frames / 2) / median(bound),
                              static_cast<double>(limit.frames / 2) / median(free))
                     : format("%.2f s against %.2f s without it (%.2f times)", median(bound),
                              median(free), median(ratios));
    report(
        limit.measure, shares, Goal::atLeast(1),
        format("%ld frames; ", limit.frames) + spent +
            format("; peak memory %.0f MiB against %.0f MiB", median(boundPeak), median(freePeak)));
  }
}

// Seconds from a stop signal, 1.5 s into a join without a display, to the process's end: the
// writers end their segments where they are, whatever the frame size, on all cores or one.
void stopping(const std::string& measure, const std::vector<std::string>& halves, bool oneCoreOnly,
              int rounds) {
  if (!wanted(measure)) return;
  std::vector<double> seconds, held;
  const std::string out = path("stopped.avi");
  for (int round = 0; round < rounds; ++round) {
    std::filesystem::remove(out);
    std::vector<std::string> args = {programPath()};
    if (oneCoreOnly) args.insert(args.begin(), {"taskset", "-c", oneCore()});
    args.insert(args.end(), halves.begin(), halves.end());
    args.push_back(out);
    int lines[2];
    require(pipe(lines) == 0, "no pipe");
    const auto start = Clock::now();
    const pid_t pid = spawnChild(args, false, path("stopped.log"), lines);
    close(lines[1]);
    FILE* said = fdopen(lines[0], "r");
    bool playing = false;
    for (char line[512]; !playing && std::fgets(line, sizeof line, said) != nullptr;) {
      playing = std::strncmp(line, "Processing the 1st input stream", 31) == 0;
    }
    if (!playing) kill(pid, SIGKILL);
    require(playing, measure + ": the join never began");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto sent = Clock::now();
    kill(pid, SIGTERM);
    const Outcome outcome = finish(pid, start);
    seconds.push_back(secondsSince(sent));
    std::fclose(said);
    require(outcome.status == 128 + SIGTERM, measure + ": the run did not end by the signal");
    held.push_back(static_cast<double>(frameCount(out)));
  }
  report(measure, seconds, Goal::atMost(1),
         format("SIGTERM 1.5 s into the join; %.0f frames in the file", median(held)));
}

// A join of the same halves by the program as it was before it sized itself to its limits and
// by this one, taking turns to go first: nothing binds either, so the sizing must cost nothing.
void againstPrevious(const std::string& measure, const std::vector<std::string>& halves,
                     long frames, const Goal& goal, int rounds) {
  if (!wanted(measure)) return;
  const std::string out = path("previous.avi");
  auto once = [&](const std::string& program) {
    std::vector<std::string> args = {program};
    args.insert(args.end(), halves.begin(), halves.end());
    args.push_back(out);
    std::filesystem::remove(out);
    const Outcome outcome = run(args, false);
    require(outcome.status == 0 && frameCount(out) == frames, measure + ": a join failed");
    return outcome;
  };
  std::vector<double> ratios, ours, theirs, ourPeak, theirPeak;
  for (int round = 0; round < rounds; ++round) {
    const bool previousFirst = round % 2 == 0;
    const Outcome first = once(previousFirst ? previousProgram() : programPath());
    const Outcome second = once(previousFirst ? programPath() : previousProgram());
    const Outcome& mine = previousFirst ? second : first;
    const Outcome& before = previousFirst ? first : second;
    ratios.push_back(mine.seconds / before.seconds);
    ours.push_back(mine.seconds);
    theirs.push_back(before.seconds);
    ourPeak.push_back(mine.peakKib / 1024);
    theirPeak.push_back(before.peakKib / 1024);
  }
  report(measure, ratios, goal,
         format("%.2f s against %.2f s; peak memory %.0f MiB against %.0f MiB", median(ours),
                median(theirs), median(ourPeak), median(theirPeak)));
}

// A cgroup of this bench's own whose pids.max is `limit`, where root may make one: in cgroup
// v1's pids hierarchy, or in the unified one where its root hands the pids controller down.
// "" when it cannot be had.
std::string makePidsGroup(int limit) {
  if (geteuid() != 0) return "";
  const std::string name = "cliptail-bench-" + std::to_string(getpid());
  for (const std::string root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
    if (root == "/sys/fs/cgroup" &&
        capture("cat /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null").find("pids") ==
            std::string::npos) {
      continue;
    }
    const std::string group = root + "/" + name;
    if (!std::filesystem::exists(root + "/cgroup.procs") || mkdir(group.c_str(), 0755) != 0) {
      continue;
    }
    std::ofstream(group + "/pids.max") << limit << "\n";
    if (capture("cat " + group + "/pids.max") == std::to_string(limit)) return group;
    rmdir(group.c_str());
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  selfPath = argv[0];
  if (argc > 1 && std::string(argv[1]) == "--read-alone") return readAloneMain(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--psnr") return psnrMain(argc, argv);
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

  // Detailed, noisy footage in H.264, as cameras give it: two halves of four seconds each, their
  // noise drawn apart so that the second is not the first again.
  struct Hd {
    const char* size;
    int rate;
    bool capped;  // the goal is a share of the lower of the rate and reading alone's rate
    bool fitted;  // shown on a 1920x1080 screen, so scaled down to fit it
  } hdRows[] = {
      {"1280x720", 60, false, false},
      {"1920x1080", 30, false, false},
      {"1920x1080", 60, false, false},
      {"3840x2160", 30, true, true},
  };
  auto noisy = [&h264](int seed) {
    return "-vf noise=alls=6:allf=t:all_seed=" + std::to_string(seed) + " " + h264;
  };
  auto hdName = [](const char* size, int rate, const std::string& part) {
    return path(std::string("hd-") + size + "-" + std::to_string(rate) + "-" + part + ".mp4");
  };
  auto halves = [&](const char* size, int rate) {
    return std::vector<std::string>{hdName(size, rate, "4s-first"),
                                    hdName(size, rate, "4s-second")};
  };
  for (const Hd& hd : hdRows) {
    int seed = 1;
    for (const std::string& half : halves(hd.size, hd.rate)) {
      makeClip(std::filesystem::path(half).filename(), hd.size, hd.rate, hd.rate * 4,
               noisy(seed++));
    }
    makeClip(std::filesystem::path(hdName(hd.size, hd.rate, "1")).filename(), hd.size, hd.rate, 1,
             noisy(seed));
  }
  // The same footage with sound beside it (pink noise, which costs the encoder what music
  // does, in AAC as phones store it), the pictures copied as they are.
  auto withSound = [](const std::string& video, double seconds) {
    const std::string out = video.substr(0, video.size() - 4) + "-sound.mp4";
    ffmpeg("-i " + video + " -f lavfi -i anoisesrc=c=pink:a=0.2:r=48000:d=" +
               std::to_string(seconds) + " -map 0:v -map 1:a -c:v copy -c:a aac -b:a 160k -ac 2",
           out);
    return out;
  };
  // Two clips of 8 s at 1920x1080, for the sound's cost.
  std::vector<std::string> soundClips;
  for (const int seed : {6, 7}) {
    const std::string clip = hdName("1920x1080", 30, "8s-" + std::to_string(seed));
    makeClip(std::filesystem::path(clip).filename(), "1920x1080", 30, 240, noisy(seed));
    soundClips.push_back(withSound(clip, 8));
  }
  // For memory against the number of frames: each joined with itself.
  const std::string hdLong = hdName("1920x1080", 60, "1500");
  const std::string hdShort = hdName("1920x1080", 60, "50");
  makeClip(std::filesystem::path(hdLong).filename(), "1920x1080", 60, 1500, noisy(4));
  makeClip(std::filesystem::path(hdShort).filename(), "1920x1080", 60, 50, noisy(5));

  std::fprintf(stderr, "Pacing in a window (%d rounds) ...\n", rounds);
  for (const int rate : {25, 30, 60, 100}) {
    pacing("Pacing at " + std::to_string(rate) + " fps, 640x480", rate,
           {path("light" + std::to_string(rate) + ".avi"), path("light1.avi")}, rate * 8,
           {path("light1.avi"), path("light1.avi")}, rate * 8 + 1, rounds,
           rate == 100 ? 0.99 : 0.995);
  }
  pacing("Heavy frames at 30 fps, two 1280x720", 30, {path("hd150.mp4"), path("hd150.avi")}, 150,
         {path("hd1.mp4"), path("hd1.avi")}, 300, rounds, 0.99);
  // Then the same with sound on them: it is read and encoded beside the frames, off the
  // window's thread, and played by the window to a sound server of the bench's own.
  std::optional<cliptail::testing::SoundServer> server;
  for (const bool sound : {false, true}) {
    if (sound) {
      server.emplace(workDir);
      require(server->running(), "could not start a PulseAudio server");
      soundServer = server->address();
    }
    for (const Hd& hd : hdRows) {
      std::vector<std::string> both = halves(hd.size, hd.rate);
      std::string one = hdName(hd.size, hd.rate, "1");
      if (sound) {
        for (std::string& half : both) half = withSound(half, 4);
        one = withSound(one, 1.0 / hd.rate);
      }
      const long frames = hd.rate * 8;
      const std::string measure = format("Noisy H.264 %s at %d fps%s in a window%s%s", hd.size,
                                         hd.rate, sound ? " with AAC sound played" : "",
                                         hd.fitted ? " scaled to a 1920x1080 screen" : "",
                                         hd.capped ? ", of the lower of it and reading alone" : "");
      std::function<double()> reading;
      if (hd.capped) reading = [both, frames] { return readingAlone(both, frames, nullptr); };
      // A screen of that size whatever the bench's own display is.
      std::optional<cliptail::testing::PrivateXServer> screen;
      if (hd.fitted && wanted(measure)) {
        screen.emplace(1920, 1080);
        require(screen->running(), "could not start an Xvfb of 1920x1080");
        screenName = screen->display();
      }
      pacing(measure, hd.rate, both, frames / 2, {one, one}, frames, rounds,
             hd.capped ? 0.95 : 0.99, reading);
      screenName.clear();
    }
  }
  windowSoundStartUp(withSound(hdName("1280x720", 60, "1"), 1.0 / 60), rounds);
  soundServer.clear();
  server.reset();

  std::fprintf(stderr, "Escape in a window ...\n");
  drain("Drain after Escape, noisy H.264 1920x1080 at 60 fps in a window, s",
        halves("1920x1080", 60), 60, 480, 3, rounds, Goal::atMost(1));
  drain("Drain after Escape, noisy H.264 3840x2160 at 30 fps in a window, s",
        halves("3840x2160", 30), 30, 240, 4, rounds, Goal::none());

  const JoinRows joins[] = {
      {"1280x720", 60, Goal::none(), Goal::none(), Goal::none()},
      {"1920x1080", 60, Goal::atMost(0.35), Goal::atMost(1.15), Goal::atMost(1)},
      {"3840x2160", 30, Goal::none(), Goal::none(), Goal::atMost(3)},
  };
  for (const JoinRows& join : joins) {
    joining(join, halves(join.size, join.rate), join.rate * 8L, rounds);
  }

  const std::string lightJoin = "Joining 2x300 1280x720 without a display, time against ffmpeg";
  const std::string lightJoinRd = "The same, against ffmpeg making the same macroblock decisions";
  if (anyWanted({lightJoin, lightJoinRd})) {
    std::fprintf(stderr, "Joining without a display, against ffmpeg ...\n");
    const std::string joined = path("joined.avi");
    const std::vector<std::string> join = {programPath(), path("hd.mp4"), path("hd.avi"), joined};
    require(run(join, false).status == 0, "the headless join failed");
    const long frames = frameCount(joined);
    require(frames == 600, "the join holds " + std::to_string(frames) + " frames, not 600");
    const std::string bitrate = bitrateOf(joined);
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
    std::vector<double> joinRatios, likeRatios, ours, theirs, theirsRd;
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
    report(lightJoin, joinRatios, Goal::atMost(1.2),
           format("%.2f s against ffmpeg's %.2f s, 600 frames at %s bit/s", median(ours),
                  median(theirs), bitrate.c_str()));
    report(lightJoinRd, likeRatios, Goal::atMost(1.2),
           format("ffmpeg with -mbd rd: %.2f s", median(theirsRd)));
  }

  const std::string joinGrowthRow = "Peak memory, 3000-frame join over 100-frame join, 640x480";
  const std::string hdGrowthRow =
      "Peak memory, 3000-frame join over 100-frame join, noisy H.264 1920x1080";
  const std::string seriesGrowthRow = "Peak memory, 1000-image series over 100-image series";
  if (anyWanted({joinGrowthRow, hdGrowthRow, seriesGrowthRow})) {
    std::fprintf(stderr, "Peak memory ...\n");
    struct Growth {
      std::string measure;
      std::vector<std::string> longRun, shortRun;
      std::vector<double> ratios, longPeaks, shortPeaks;
    } growths[] = {
        {joinGrowthRow,
         {path("vga1500.avi"), path("vga1500.avi")},
         {path("vga50.avi"), path("vga50.avi")},
         {},
         {},
         {}},
        {hdGrowthRow, {hdLong, hdLong}, {hdShort, hdShort}, {}, {}, {}},
        {seriesGrowthRow,
         {path("series1000/f%04d.png"), path("vga50.avi")},
         {path("series100/f%04d.png"), path("vga50.avi")},
         {},
         {},
         {}},
    };
    auto peak = [&](std::vector<std::string> inputs) {
      inputs.insert(inputs.begin(), programPath());
      inputs.push_back(path("memory.avi"));
      const Outcome outcome = run(inputs, false);
      require(outcome.status == 0, "a memory run failed");
      return peakOf(outcome);
    };
    for (int round = 0; round < rounds; ++round) {
      for (Growth& growth : growths) {
        if (!wanted(growth.measure)) continue;
        growth.longPeaks.push_back(peak(growth.longRun));
        growth.shortPeaks.push_back(peak(growth.shortRun));
        growth.ratios.push_back(growth.longPeaks.back() / growth.shortPeaks.back());
      }
    }
    for (const Growth& growth : growths) {
      if (!wanted(growth.measure)) continue;
      report(growth.measure, growth.ratios, Goal::atMost(1.05),
             format("peak %.0f MiB against %.0f MiB", median(growth.longPeaks) / 1024,
                    median(growth.shortPeaks) / 1024));
    }
  }

  soundCost(soundClips, 480, rounds);
  encoderRows(rounds);

  std::fprintf(stderr, "Without limits, against %s ...\n", previousName().c_str());
  for (const JoinRows& join : joins) {
    againstPrevious(format("Joining two noisy H.264 %s halves without a display, time against %s",
                           join.size, previousName().c_str()),
                    halves(join.size, join.rate), join.rate * 8L,
                    std::string(join.size) == "1920x1080" ? Goal::atMost(1.03) : Goal::none(),
                    rounds);
  }

  // Eight thousand lines, for how long a stop and a drain take at the largest frames.
  const std::vector<std::string> huge = {path("hd-7680x4320-30-2s-first.mp4"),
                                         path("hd-7680x4320-30-2s-second.mp4")};
  {
    int seed = 11;
    for (const std::string& half : huge) {
      makeClip(std::filesystem::path(half).filename(), "7680x4320", 30, 60,
               "-vf noise=alls=6:allf=t:all_seed=" + std::to_string(seed++) +
                   " -c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p");
    }
  }
  std::fprintf(stderr, "Stop signals and Escape at the largest frames ...\n");
  for (const bool one : {false, true}) {
    const char* where = one ? " on one core" : "";
    stopping(format("Stop after SIGTERM, noisy H.264 3840x2160 join without a display%s, s", where),
             halves("3840x2160", 30), one, rounds);
    stopping(format("Stop after SIGTERM, noisy H.264 7680x4320 join without a display%s, s", where),
             huge, one, rounds);
  }
  drain("Drain after Escape, noisy H.264 7680x4320 at 30 fps in a window, s", huge, 30, 120, 2,
        rounds, Goal::none());

  const std::vector<std::string> hd = halves("1920x1080", 60);
  const std::vector<std::string> uhd = halves("3840x2160", 30);
  const std::string pidsGroup = makePidsGroup(16);
  std::vector<Limited> limits = {
      {"The 1920x1080 join under ulimit -v 2000000, share of the frames stored",
       "ulimit -v 2000000", false, false, hd, 480, 60},
      {"The 1920x1080 join under ulimit -v 1000000, share of the frames stored",
       "ulimit -v 1000000", false, false, hd, 480, 60},
      {"The 3840x2160 join under ulimit -v 4000000, share of the frames stored",
       "ulimit -v 4000000", false, false, uhd, 240, 30},
      {"The 1920x1080 join under ulimit -d 1000000, share of the frames stored",
       "ulimit -d 1000000", false, false, hd, 480, 60},
      {"The 1920x1080 join as a user of its own under ulimit -u 12, share of the frames stored",
       "ulimit -p 12", true, false, hd, 480, 60},
      {"The 1920x1080 join as a user of its own under ulimit -u 20, share of the frames stored",
       "ulimit -p 20", true, false, hd, 480, 60},
      {"Noisy H.264 1920x1080 at 60 fps in a window as a user of its own under ulimit -u 30, share "
       "of the frames stored",
       "ulimit -p 30", true, true, hd, 480, 60},
  };
  if (!pidsGroup.empty()) {
    limits.push_back({"The 1920x1080 join in a cgroup of pids.max 16, share of the frames stored",
                      "echo $$ > " + pidsGroup + "/cgroup.procs", false, false, hd, 480, 60});
  }
  underLimits(limits, rounds);
  // Emptied once the last run's process has been reaped by the kernel too.
  for (int tries = 0; !pidsGroup.empty() && rmdir(pidsGroup.c_str()) != 0 && tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const std::string oneFrame = hdName("1920x1080", 60, "1");
  startUp({oneFrame, oneFrame}, rounds);

  std::printf("\n| Measure | Figure | Goal | Met | Detail |\n|---|---|---|---|---|\n");
  bool allMet = true;
  for (const Row& row : rows) {
    std::printf("| %s | %.3f | %s | %s | %s |\n", row.measure.c_str(), row.figure, row.goal.c_str(),
                row.met.c_str(), row.detail.c_str());
    allMet = allMet && row.met != "**no**";
  }
  std::printf("\nMedians over %d rounds.\n", rounds);
  return allMet ? 0 : 2;
}
