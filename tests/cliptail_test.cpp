// The real program, as a user or a script runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "clips.h"
#include "harness.h"
#include "image_library.h"
#include "servers.h"
#include "sounds.h"

namespace cliptail {
namespace {

using testing::bannerAndUsage;
using testing::childEnvironment;
using testing::exists;
using testing::frameNumber;
using testing::kGreen;
using testing::kRed;
using testing::looksLike;
using testing::makeClip;
using testing::makeCountingClip;
using testing::makeSizeChangingStream;
using testing::readAllFrames;
using testing::readBytes;
using testing::shell;
using testing::spawnArray;
using testing::TempDir;

// How the program meets the world: a display, or none at all.
enum class Screen { kWindow, kNone };

// How the program is started, beyond its arguments.
struct Launch {
  Screen screen = Screen::kNone;
  bool terminal = false;            // standard error is a terminal
  std::vector<std::string> env;     // added to the environment, KEY=VALUE
  std::vector<std::string> unset;   // taken out of it
  std::vector<int> closed;          // standard streams closed at start
  bool stdoutReaderGone = false;    // standard output is a pipe that no one reads
  long fileSizeLimitKib = 0;        // as ulimit -f sets it
  bool oneCore = false;             // as taskset -c sets it, to one of this process's cores
  std::string shellSetup;           // run by a shell that then becomes the program
  std::vector<std::string> runner;  // a command the whole is run by (setpriv, say)
  std::string binary = CLIPTAIL_BINARY;
  std::string cwd;

  static Launch of(Screen screen, bool terminal = false) {
    Launch setup;
    setup.screen = screen;
    setup.terminal = terminal;
    return setup;
  }
};

// The program in its own process, its output going to files in `dir`.
class Program {
 public:
  Program(const TempDir& dir, std::vector<std::string> args, Screen screen, bool terminal = false)
      : Program(dir, std::move(args), Launch::of(screen, terminal)) {}
  Program(const TempDir& dir, std::vector<std::string> args, const Launch& setup)
      : out_(dir.path("stdout.txt")), err_(dir.path("stderr.txt")) {
    const std::string runtime = dir.path("runtime");
    mkdir(runtime.c_str(), 0700);
    std::vector<std::string> env;
    for (const std::string& entry : childEnvironment(setup.screen == Screen::kWindow, runtime)) {
      const std::string key = entry.substr(0, entry.find('='));
      // The messages checked are the untranslated ones, whatever the caller's locale.
      const bool locale = key == "LANG" || key == "LANGUAGE" || key.rfind("LC_", 0) == 0;
      if (!locale && std::find(setup.unset.begin(), setup.unset.end(), key) == setup.unset.end()) {
        env.push_back(entry);
      }
    }
    env.push_back("LC_ALL=C");
    env.insert(env.end(), setup.env.begin(), setup.env.end());
    args.insert(args.begin(), setup.binary);
    std::string shellSetup = setup.shellSetup;
    if (setup.fileSizeLimitKib > 0) {
      shellSetup += (shellSetup.empty() ? "" : " && ") + std::string("ulimit -f ") +
                    std::to_string(setup.fileSizeLimitKib);
    }
    if (!shellSetup.empty()) {
      // The shell sets the limits and dispositions, then becomes the program.
      args.insert(args.begin(), {"/bin/sh", "-c", shellSetup + " && exec \"$0\" \"$@\""});
    }
    args.insert(args.begin(), setup.runner.begin(), setup.runner.end());
    std::vector<char*> argv = spawnArray(args);
    std::vector<char*> envp = spawnArray(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int pipeEnds[2] = {-1, -1};
    if (setup.stdoutReaderGone && pipe(pipeEnds) == 0) {
      posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
      posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
      posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    }
    if (setup.terminal) {
      terminal_ = posix_openpt(O_RDWR | O_NOCTTY);
      grantpt(terminal_);
      unlockpt(terminal_);
      posix_spawn_file_actions_addopen(&actions, 2, ptsname(terminal_), O_RDWR | O_NOCTTY, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    }
    for (int fd : setup.closed) posix_spawn_file_actions_addclose(&actions, fd);
    if (!setup.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, setup.cwd.c_str());
    // The program inherits the affinity of the thread that starts it.
    cpu_set_t cores;
    const bool pinned = setup.oneCore && sched_getaffinity(0, sizeof cores, &cores) == 0;
    if (pinned) {
      const cpu_set_t one = testing::firstCoreOf(cores);
      sched_setaffinity(0, sizeof one, &one);
    }
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    if (pinned) sched_setaffinity(0, sizeof cores, &cores);
    posix_spawn_file_actions_destroy(&actions);
    // The reading end goes at once: every line the program prints meets a closed pipe.
    for (int fd : pipeEnds) {
      if (fd >= 0) close(fd);
    }
    if (setup.terminal && pid_ > 0) {
      // posix_spawn returns once the program runs, so the terminal has its one user by now.
      // It is drained as it comes, so that a full terminal never holds the program up.
      drain_ = std::thread([this] {
        char buffer[4096];
        for (ssize_t n; (n = read(terminal_, buffer, sizeof buffer)) > 0;) {
          terminalText_.append(buffer, static_cast<size_t>(n));
        }
      });
    }
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    closeTerminal();
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running() { return pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == 0; }
  void signal(int number) const { kill(pid_, number); }

  // The exit status, or -1 when the process did not end in time (it is then killed). A
  // process killed by a signal gives 128 plus the signal, as a shell reports it.
  int finish(int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        killedBySignal_ = WIFSIGNALED(status_);
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  bool killedBySignal() const { return killedBySignal_; }

  // Whether standard output holds `text` within `seconds`.
  bool awaitOut(const std::string& text, int seconds = 20) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (out().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::string out() const { return readBytes(out_); }
  std::string err() const { return readBytes(err_); }
  // What reached the terminal; call after finish().
  std::string terminalText() {
    closeTerminal();
    return terminalText_;
  }

 private:
  void closeTerminal() {
    // The reader ends on the hang-up that follows the program's exit.
    if (drain_.joinable()) drain_.join();
    if (terminal_ >= 0) close(terminal_);
    terminal_ = -1;
  }

  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool killedBySignal_ = false;
  int terminal_ = -1;
  std::thread drain_;
  std::string terminalText_;
};

// The slow disk preloaded into the program (slow_disk.cpp): its reads of `file` past byte
// `offset` wait while `hold` exists.
void onASlowDisk(Launch& setup, const std::string& file, size_t offset, const std::string& hold) {
  setup.env.insert(setup.env.end(),
                   {std::string("LD_PRELOAD=") + SLOW_DISK, "SLOW_DISK_FILE=" + file,
                    "SLOW_DISK_OFFSET=" + std::to_string(offset), "SLOW_DISK_HOLD=" + hold});
#ifdef __SANITIZE_ADDRESS__
  // The disk comes before the sanitizer's runtime, which it does not need.
  const char* options = std::getenv("ASAN_OPTIONS");
  setup.env.push_back(std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
                      ":verify_asan_link_order=0");
  setup.unset.push_back("ASAN_OPTIONS");
#endif
}

// Whether `path` exists before the program ends.
bool awaitPath(const std::string& path, Program& program) {
  struct stat info;
  while (stat(path.c_str(), &info) != 0) {
    if (!program.running()) return stat(path.c_str(), &info) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int countRedPixels(const cv::Mat& image) {
  cv::Mat mask;
  cv::inRange(image, cv::Scalar(0, 0, 200), cv::Scalar(60, 60, 255), mask);
  return cv::countNonZero(mask);
}

// The window, found by its title, which begins with its name.
// Under the sanitizers beside a full machine a window has taken more than 20 s to come up.
std::string findWindow() {
  return shell("timeout 60 xdotool search --sync --onlyvisible --name '^Cliptail' | head -n 1");
}

// Waits for the window, checks that it shows red and what its title says, and sends Escape
// to it.
void seeRedThenEscape(const TempDir& dir, const std::string& titleStart) {
  const std::string window = findWindow();
  ASSERT_FALSE(window.empty()) << "no window named Cliptail appeared";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string shot = dir.path("shot.png");
  ASSERT_EQ(std::system(("timeout 20 import -window " + window + " " + shot).c_str()), 0);
  const cv::Mat screen = cv::imread(shot, cv::IMREAD_COLOR);
  ASSERT_FALSE(screen.empty());
  EXPECT_GE(countRedPixels(screen), 64 * 48 * 9 / 10) << "the first input is not on screen";
  const std::string title = shell("timeout 20 xdotool getwindowname " + window);
  EXPECT_EQ(title.rfind(titleStart, 0), 0u) << title;
  ASSERT_EQ(
      std::system(("timeout 20 xdotool windowfocus --sync " + window + " key Escape").c_str()), 0);
}

// The file was finished: its index agrees with what can be read, all of the first input.
void expectFinishedRedFile(const std::string& path, size_t frameCount) {
  const auto frames = readAllFrames(path);
  EXPECT_EQ(frames.size(), frameCount);
  EXPECT_EQ(cv::VideoCapture(path, cv::CAP_FFMPEG).get(cv::CAP_PROP_FRAME_COUNT), frames.size());
  for (const cv::Mat& frame : frames) EXPECT_TRUE(looksLike(frame, {0, 0, 64, 48}, kRed));
}

bool haveDisplay() { return std::getenv("DISPLAY") != nullptr; }

// The last line of a run whose output holds every frame it was handed.
std::string storedSaid(size_t frames, const std::string& out) {
  return "Stored " + std::to_string(frames) + (frames == 1 ? " frame" : " frames") + " in '" + out +
         "'.\n";
}

TEST(Window, ShowsTheFirstInputAndStopsOnEscapeWithTheFileIntact) {
  if (!haveDisplay()) GTEST_SKIP() << "needs an X display (xvfb-run)";
  TempDir dir;
  const std::string red = dir.path("red.avi");
  const std::string green = dir.path("green.avi");
  const std::string out = dir.path("out.avi");
  ASSERT_TRUE(makeClip(red, {64, 48}, 25, 150, kRed));
  ASSERT_TRUE(makeClip(green, {32, 24}, 25, 10, kGreen));

  Program program(dir, {red, green, out}, Screen::kWindow);
  ASSERT_TRUE(program.started());
  const std::string expectedOut = bannerAndUsage() +
                                  "Got a video source 1 with a resolution of 64x48 at 25 fps.\n" +
                                  "Got a video source 2 with a resolution of 32x24 at 25 fps.\n" +
                                  "Combining the videos into a resolution of 64x48 at 25 fps.\n" +
                                  "Storing the video into '" + out + "'\n" +
                                  "Hot keys: \n\t ESC - quit the program\n"
                                  "Processing the 1st input stream ... \n";
  ASSERT_FALSE(findWindow().empty());
  // Each line reaches a log as it is printed, not when the program ends. The window opens
  // before the first pass says its line, so wait for that line, not for the window.
  ASSERT_TRUE(program.awaitOut("Processing the 1st input stream ... \n"));
  EXPECT_EQ(program.out(), expectedOut);
  ASSERT_TRUE(program.running());
  seeRedThenEscape(dir, "Cliptail - input 1, frame ");
  EXPECT_EQ(program.finish(20), 0);
  EXPECT_EQ(program.out(), expectedOut);

  const size_t stored = readAllFrames(out).size();
  EXPECT_GE(stored, 1u);
  EXPECT_LT(stored, 150u) << "the first input ended before Escape";
  expectFinishedRedFile(out, stored);
  // The one line: what the file holds, as a script's log would have it.
  EXPECT_EQ(program.err(), storedSaid(stored, out));
}

TEST(Window, PlaysANumberedSeriesAndStoresEveryImageShown) {
  if (!haveDisplay()) GTEST_SKIP() << "needs an X display (xvfb-run)";
  TempDir dir;
  const cv::Mat red(48, 64, CV_8UC3, kRed);
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(cv::imwrite(dir.path(cv::format("f%04d.png", i)), red));
  const std::string green = dir.path("green.avi");
  const std::string out = dir.path("out.avi");
  ASSERT_TRUE(makeClip(green, {64, 48}, 25, 10, kGreen));

  Program program(dir, {dir.path("f%04d.png"), green, out}, Screen::kWindow);
  ASSERT_TRUE(program.started());
  seeRedThenEscape(dir, "Cliptail - input 1, frame ");
  EXPECT_EQ(program.finish(20), 0);
  const std::string text = program.out();
  EXPECT_EQ(text.find("Processing the 2nd"), std::string::npos) << "the series ended before Escape";
  // Every image announced was shown, and every one shown was stored.
  size_t announced = 0;
  for (size_t at = text.find("Trying to load image file '"); at != std::string::npos;
       at = text.find("Trying to load image file '", at + 1)) {
    const std::string line =
        "Trying to load image file '" + dir.path(cv::format("f%04zu.png", announced)) + "'\n";
    EXPECT_EQ(text.compare(at, line.size(), line), 0) << announced;
    ++announced;
  }
  EXPECT_GE(announced, 2u);
  expectFinishedRedFile(out, announced);
  EXPECT_EQ(program.err(), storedSaid(announced, out));
}

TEST(Window, TitleCountsTheFramesOfTheSecondInput) {
  if (!haveDisplay()) GTEST_SKIP() << "needs an X display (xvfb-run)";
  TempDir dir;
  const std::string red = dir.path("red.avi");
  const std::string counting = dir.path("counting.avi");
  ASSERT_TRUE(makeClip(red, {64, 48}, 25, 2, kRed));
  ASSERT_TRUE(makeCountingClip(counting, {160, 48}, 25, 100));
  Program program(dir, {red, counting}, Screen::kWindow);
  ASSERT_TRUE(program.awaitOut("Processing the 2nd input stream"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string title = shell("timeout 20 xdotool getwindowname " + findWindow());
  const std::string start = "Cliptail - input 2, frame ";
  const std::string end = " of 100 - " + counting;
  ASSERT_EQ(title.rfind(start, 0), 0u) << title;
  ASSERT_GT(title.size(), start.size() + end.size()) << title;
  EXPECT_EQ(title.substr(title.size() - end.size()), end) << title;
  const std::string frame = title.substr(start.size(), title.size() - start.size() - end.size());
  EXPECT_EQ(frame.find_first_not_of("0123456789"), std::string::npos) << title;
  EXPECT_GE(std::atoi(frame.c_str()), 2) << title;
  program.signal(SIGINT);
  EXPECT_EQ(program.finish(20), 130);
}

// The frames of a counting clip, by the numbers they show; from frame `later` on, in `area`.
std::vector<int> storedNumbers(const std::string& path, size_t later = 0, cv::Rect area = {}) {
  std::vector<int> numbers;
  for (const cv::Mat& frame : readAllFrames(path)) {
    numbers.push_back(frameNumber(numbers.size() < later || area.empty() ? frame : frame(area)));
  }
  return numbers;
}

std::vector<int> countFrom(int first, int count) {
  std::vector<int> numbers(static_cast<size_t>(count));
  std::iota(numbers.begin(), numbers.end(), first);
  return numbers;
}

// What a player's decoder says of the whole file: nothing when every frame decodes.
std::string decodingErrors(const std::string& path) {
  return shell("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1");
}

// The numbers of the frames in a file that a run stopped part-way: they must be 0, 1, 2, ...
// with none missing, and the file finished, its index agreeing with what can be read. Where
// the stop may come after the first counting input's `firstPart` frames, the second counts
// from 0 again.
std::vector<int> finishedPrefix(const std::string& path, int firstPart = INT_MAX) {
  const std::vector<int> numbers = storedNumbers(path);
  const int count = static_cast<int>(numbers.size());
  std::vector<int> expected = countFrom(0, std::min(count, firstPart));
  const std::vector<int> second = countFrom(0, count - static_cast<int>(expected.size()));
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(numbers, expected) << path;
  EXPECT_EQ(cv::VideoCapture(path, cv::CAP_FFMPEG).get(cv::CAP_PROP_FRAME_COUNT), numbers.size())
      << path;
  return numbers;
}

// A stop signal leaves out the frames still being encoded, and says how many of those read the
// file holds, all of them if so, and never says it was stored as well; the frames read, or -1
// when no line says so.
long long expectTheStopSaysWhatIsHeld(const std::string& err, const std::string& out, size_t held) {
  const std::string start = "Stopped: '" + out + "' holds ";
  const size_t at = err.find(start);
  EXPECT_NE(at, std::string::npos) << err;
  if (at == std::string::npos) return -1;
  EXPECT_EQ(err.find("Stored "), std::string::npos) << err;
  const char* said = err.c_str() + at + start.size();
  long long first = -1;
  long long read = -1;
  if (std::sscanf(said, "the first %lld of the %lld frames read", &first, &read) == 2) {
    EXPECT_LT(first, read) << err;
    EXPECT_NE(std::string(said).find(" frames read; those still being encoded were left out.\n"),
              std::string::npos)
        << err;
  } else {
    EXPECT_EQ(std::sscanf(said, "all %lld frames read.\n", &first), 1) << err;
    read = first;
  }
  EXPECT_EQ(first, static_cast<long long>(held)) << err;
  return read;
}

class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeCountingClip(first, {320, 96}, 25, 30));
    ASSERT_TRUE(makeCountingClip(second, {160, 48}, 25, 20));
  }
  TempDir dir;
  std::string first = dir.path("first.avi");
  std::string second = dir.path("second.avi");
};

TEST_F(Headless, StoresEveryFrameInOrderWithoutWaiting) {
  const std::string out = dir.path("out.avi");
  // At 1 fps a paced run would take 50 s.
  const auto started = std::chrono::steady_clock::now();
  Program program(dir, {first, second, out, "--FPS", "1"}, Screen::kNone);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
  EXPECT_EQ(program.err(),
            "Input 1 ('" + first +
                "', 25 fps) plays 25 times slower at 1 fps; --FPS 25 or --keep-speed keeps its "
                "speed.\nInput 2 ('" +
                second +
                "', 25 fps) plays 25 times slower at 1 fps; --FPS 25 or --keep-speed keeps its "
                "speed.\nNo display found; storing the videos without showing "
                "them.\nStored 50 frames in '" +
                out + "'.\n");
  const std::string text = program.out();
  EXPECT_EQ(text.substr(text.find("Storing")), "Storing the video into '" + out +
                                                   "'\n"
                                                   "Processing the 1st input stream ... \n"
                                                   "Processing the 2nd input stream ... \n");
  std::vector<int> expected = countFrom(0, 30);
  for (int n : countFrom(0, 20)) expected.push_back(n);
  // The second input is centred at its own size.
  EXPECT_EQ(storedNumbers(out, 30, {80, 24, 160, 48}), expected);
  EXPECT_EQ(cv::VideoCapture(out, cv::CAP_FFMPEG).get(cv::CAP_PROP_FPS), 1);
}

TEST_F(Headless, StoresExactlyWhatAWindowedRunStores) {
  if (!haveDisplay()) GTEST_SKIP() << "the windowed run needs an X display (xvfb-run)";
  const std::string headlessOut = dir.path("headless.avi");
  const std::string windowedOut = dir.path("windowed.avi");
  Program headless(dir, {first, second, headlessOut, "--FPS", "100"}, Screen::kNone);
  EXPECT_EQ(headless.finish(), 0);
  Program windowed(dir, {first, second, windowedOut, "--FPS", "100"}, Screen::kWindow);
  EXPECT_EQ(windowed.finish(), 0);
  const auto shown = readAllFrames(windowedOut);
  const auto stored = readAllFrames(headlessOut);
  ASSERT_EQ(stored.size(), 50u);
  ASSERT_EQ(shown.size(), 50u);
  for (size_t i = 0; i < stored.size(); ++i) {
    ASSERT_EQ(stored[i].size(), cv::Size(320, 96));
    ASSERT_EQ(shown[i].size(), cv::Size(320, 96));
    EXPECT_EQ(cv::norm(stored[i], shown[i], cv::NORM_INF), 0) << "frame " << i;
  }
}

TEST(NoDisplay, WithNothingToStoreFailsBeforePlaying) {
  TempDir dir;
  const std::string red = dir.path("red.avi");
  ASSERT_TRUE(makeClip(red, {64, 48}, 25, 5, kRed));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{red}, "Could not open video file 2.\n"},
      {{red, red, "--FPS", "25"}, ""},
      {{red, red, dir.path("no/out.avi")},
       "Could not open the output video '" + dir.path("no/out.avi") +
           "' (No such file or directory).\n"},
      // Nothing is shown either.
      {{red, red, dir.path("out.mpg")},
       "Cannot store video in '" + dir.path("out.mpg") +
           "': name the output .mp4, .m4v, .webm, .avi, .mkv, .mov, .asf or .wmv.\n"},
  };
  for (const Case& c : cases) {
    Program program(dir, c.args, Screen::kNone);
    EXPECT_EQ(program.finish(), 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(program.err(),
              c.err + "No display found and no output video to store into; nothing to do.\n");
    EXPECT_EQ(program.out().find("Processing"), std::string::npos);
  }
}

TEST(NoDisplay, ShowsProgressOnATerminalOnly) {
  TempDir dir;
  const std::string first = dir.path("first.avi");
  ASSERT_TRUE(makeCountingClip(first, {160, 48}, 25, 40));
  // A terminal that moves its cursor, whatever the caller's is.
  Launch setup = Launch::of(Screen::kNone, true);
  setup.unset = {"TERM"};
  setup.env = {"TERM=xterm"};
  Program program(dir, {first, first, dir.path("out.avi")}, setup);
  EXPECT_EQ(program.finish(), 0);
  const std::string text = program.terminalText();
  EXPECT_EQ(text.rfind("No display found; storing the videos without showing them.\r\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("\rinput 1, frame 1 of 40"), std::string::npos) << text;
  const std::string last = "\r\x1b[KStored 80 frames in '" + dir.path("out.avi") + "'.\r\n";
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
}

TEST(Interrupt, KeepsEveryFrameStoredInAWindowAndWithout) {
  TempDir dir;
  const std::string clip = dir.path("long.avi");
  constexpr int kFrames = 600;
  ASSERT_TRUE(makeCountingClip(clip, {1280, 720}, 25, kFrames));
  struct Case {
    Screen screen;
    int signal;
    const char* container = ".avi";
  } cases[] = {{Screen::kNone, SIGINT},           {Screen::kNone, SIGTERM},
               {Screen::kNone, SIGHUP},           {Screen::kNone, SIGQUIT},
               {Screen::kNone, SIGUSR1},          {Screen::kNone, SIGUSR2},
               {Screen::kNone, SIGALRM},          {Screen::kNone, SIGVTALRM},
               {Screen::kNone, SIGPROF},          {Screen::kNone, SIGXCPU},
               {Screen::kWindow, SIGINT},         {Screen::kWindow, SIGHUP},
               {Screen::kWindow, SIGUSR1},        {Screen::kWindow, SIGQUIT},
               {Screen::kNone, SIGTERM, ".mp4"},  {Screen::kNone, SIGINT, ".webm"},
               {Screen::kWindow, SIGINT, ".mp4"}, {Screen::kWindow, SIGTERM, ".webm"}};
  for (const Case& c : cases) {
    if (c.screen == Screen::kWindow && !haveDisplay()) continue;
    const std::string out = dir.path(std::string("out") + c.container);
    Program program(dir, {clip, clip, out, "--FPS", "100"}, c.screen);
    ASSERT_TRUE(program.awaitOut("Processing the 1st input stream"))
        << strsignal(c.signal) << " into " << out << ":\n"
        << program.err();
    if (c.screen == Screen::kWindow) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    program.signal(c.signal);
    EXPECT_EQ(program.finish(), 128 + c.signal) << strsignal(c.signal);
    EXPECT_FALSE(program.killedBySignal()) << "the clean-up did not run: " << strsignal(c.signal);
    const std::vector<int> numbers = finishedPrefix(out);
    expectTheStopSaysWhatIsHeld(program.err(), out, numbers.size());
    EXPECT_LT(numbers.size(), static_cast<size_t>(kFrames)) << "the input ended first";
  }
}

// Signalled once every frame has been read, as the encoder drains and the file is finished and
// read back, the run still ends soon, and says what the file holds.
TEST(Interrupt, ALateSignalIsAnsweredAsAnEarlyOne) {
  TempDir dir;
  const std::string first = dir.path("first.avi");
  const std::string last = dir.path("last.avi");
  constexpr int kFrames = 120;
  ASSERT_TRUE(makeCountingClip(first, {1920, 1080}, 25, kFrames));
  ASSERT_TRUE(makeCountingClip(last, {1920, 1080}, 25, 1));
  struct Case {
    Screen screen;
    const char* container;
  } cases[] = {{Screen::kNone, ".avi"},
               {Screen::kNone, ".mp4"},
               {Screen::kWindow, ".avi"},
               {Screen::kWindow, ".mp4"}};
  for (const Case& c : cases) {
    if (c.screen == Screen::kWindow && !haveDisplay()) continue;
    const std::string out = dir.path(std::string("out") + c.container);
    Program program(dir, {first, last, out, "--FPS", "100"}, c.screen);
    // The second input's one frame is the last read. Under the sanitizers beside a full
    // machine, the first input's 120 frames in a window have taken more than a minute.
    ASSERT_TRUE(program.awaitOut("Processing the 2nd input stream", 100)) << c.container;
    program.signal(SIGTERM);
    // Reading a 1080p file back alone would take longer.
    EXPECT_EQ(program.finish(5), 128 + SIGTERM) << c.container;
    EXPECT_FALSE(program.killedBySignal()) << c.container;
    // The stop may come after the last frame was encoded too.
    const std::vector<int> numbers = finishedPrefix(out, kFrames);
    EXPECT_LE(numbers.size(), static_cast<size_t>(kFrames + 1)) << c.container;
    const long long read = expectTheStopSaysWhatIsHeld(program.err(), out, numbers.size());
    EXPECT_GE(read, kFrames) << program.err();
    EXPECT_EQ(decodingErrors(out), "") << c.container;
  }
}

TEST(Interrupt, ACpuTimeLimitEndsTheRunWithTheFileFinished) {
  TempDir dir;
  const std::string clip = dir.path("long.avi");
  ASSERT_TRUE(makeCountingClip(clip, {1280, 720}, 25, 600));
  const std::string out = dir.path("out.avi");
  Launch setup;
  setup.shellSetup = "ulimit -S -t 1";  // SIGXCPU each second past it, until the hard limit
  Program program(dir, {clip, clip, out}, setup);
  EXPECT_EQ(program.finish(), 128 + SIGXCPU) << program.err();
  EXPECT_FALSE(program.killedBySignal());
  const std::vector<int> numbers = finishedPrefix(out, 600);
  EXPECT_GE(numbers.size(), 1u);
  EXPECT_LT(numbers.size(), 1200u);
}

// Under nohup, or in a script's background job, the signals ignored at start stay ignored.
TEST(Interrupt, ASignalIgnoredAtStartStaysIgnored) {
  TempDir dir;
  const std::string clip = dir.path("long.avi");
  ASSERT_TRUE(makeCountingClip(clip, {1280, 720}, 25, 600));
  for (const Screen screen : {Screen::kNone, Screen::kWindow}) {
    if (screen == Screen::kWindow && !haveDisplay()) continue;
    const std::string out = dir.path("out.avi");
    Launch setup = Launch::of(screen);
    setup.shellSetup = "trap '' HUP INT QUIT";
    Program program(dir, {clip, clip, out, "--FPS", "100"}, setup);
    ASSERT_TRUE(program.awaitOut("Processing the 1st input stream"));
    // Had any of these been heard, it would have set the status, and the next one killed it.
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) program.signal(signal);
    EXPECT_EQ(program.finish(), 128 + SIGTERM);
    EXPECT_FALSE(program.killedBySignal());
    const std::vector<int> numbers = finishedPrefix(out);
    expectTheStopSaysWhatIsHeld(program.err(), out, numbers.size());
    EXPECT_LT(numbers.size(), 1200u);
  }
}

TEST(Interrupt, ASecondSignalEndsTheProgramAtOnce) {
  TempDir dir;
  const std::string clip = dir.path("long.avi");
  ASSERT_TRUE(makeCountingClip(clip, {1280, 720}, 25, 300));
  Program program(dir, {clip, clip, dir.path("out.avi")}, Screen::kNone);
  ASSERT_TRUE(program.awaitOut("Processing the 1st input stream"));
  // Two of the same kind could merge into one while pending.
  program.signal(SIGINT);
  program.signal(SIGTERM);
  EXPECT_GT(program.finish(), 128);
  EXPECT_TRUE(program.killedBySignal());
}

TEST(Help, PrintsTheBannerUsageAndOptionsAndOpensNothing) {
  TempDir dir;
  for (const char* option : {"--help", "-h"}) {
    Program program(dir, {option}, Screen::kNone);
    EXPECT_EQ(program.finish(), 0) << option;
    EXPECT_EQ(program.out(), bannerAndUsage() + testing::helpOptions()) << option;
    EXPECT_EQ(program.err(), "") << option;
  }
}

TEST(ExitStatus, TellsScriptsWhetherTheJoinWasStored) {
  TempDir dir;
  const std::string red = dir.path("red.avi");
  const std::string green = dir.path("green.avi");
  ASSERT_TRUE(makeClip(red, {64, 48}, 25, 2, kRed));
  ASSERT_TRUE(makeClip(green, {64, 48}, 25, 2, kGreen));
  const std::string redBytes = readBytes(red);
  struct Case {
    std::vector<std::string> args;
    Screen screen;
    int status;
  } cases[] = {
      {{red, green, dir.path("out.avi")}, Screen::kNone, 0},
      {{red, green, dir.path("out.avi"), "--FPS", "100"}, Screen::kWindow, 0},
      {{red, "--FPS", "100"}, Screen::kWindow, 0},         // nothing to store
      {{red, green, "--FPS", "100"}, Screen::kWindow, 0},  // position 3 is the option
      {{red, green}, Screen::kNone, 1},                    // nothing to do
      {{}, Screen::kNone, 1},                              // no first frame
      {{dir.path("none%d.png"), green, dir.path("x.avi")}, Screen::kNone, 1},
      {{red, green, dir.path("no/out.avi")}, Screen::kNone, 1},
      {{red, green, dir.path("no/out.avi"), "--FPS", "100"}, Screen::kWindow, 1},
      {{red, green, dir.path("out.mpg")}, Screen::kNone, 1},  // no container of ours
      {{red, green, red}, Screen::kNone, 1},                  // would overwrite an input
      {{red, dir.path("typo.avi"), dir.path("out.avi")}, Screen::kNone, 1},
  };
  for (const Case& c : cases) {
    if (c.screen == Screen::kWindow && !haveDisplay()) continue;
    Program program(dir, c.args, c.screen);
    EXPECT_EQ(program.finish(), c.status) << ::testing::PrintToString(c.args) << program.err();
  }
  EXPECT_EQ(readBytes(red), redBytes);
  EXPECT_FALSE(exists(dir.path("x.avi")));
}

// The frames the program says the output holds, from its line on standard error; -1 without.
long long framesItSaysItHolds(const std::string& err, const std::string& out) {
  const std::string start = "Could not store the whole video into '" + out + "' (";
  const size_t at = err.find(start);
  if (at == std::string::npos) return -1;
  const size_t holds = err.find("; it holds ", at);
  return holds == std::string::npos ? -1 : std::atoll(err.c_str() + holds + 11);
}

std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A folder on a file system of `kib` KiB, where one can be mounted (as root).
class SmallDisk {
 public:
  SmallDisk(const TempDir& dir, int kib, const std::string& folder = "disk")
      : path_(dir.path(folder)) {
    mkdir(path_.c_str(), 0700);
    const std::string command =
        "mount -t tmpfs -o size=" + std::to_string(kib) + "k tmpfs " + path_ + " 2>/dev/null";
    mounted_ = geteuid() == 0 && std::system(command.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) std::system(("umount " + path_).c_str());
  }
  bool mounted() const { return mounted_; }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// An .mp4, .mkv or .webm is written in pieces each whole in itself: fragments, clusters.
bool inPieces(const std::string& name) {
  const std::string ending = name.substr(name.rfind('.'));
  return ending == ".mp4" || ending == ".mkv" || ending == ".webm";
}

TEST(WriteFailure, AFullDiskOrAFileSizeLimitEndsTheRunWithStatusOne) {
  TempDir dir;
  const std::string clip = dir.path("clip.avi");
  ASSERT_TRUE(makeCountingClip(clip, {640, 480}, 25, 150));
  struct Case {
    const char* name;
    long limitKib;  // as ulimit -f sets it; 0 for a disk of diskKib instead
    int diskKib;
    Screen screen;
    const char* reason;
  } cases[] = {
      {"limited.avi", 96, 0, Screen::kNone, "File too large"},
      {"limited.mkv", 96, 0, Screen::kWindow, "File too large"},
      {"full.avi", 0, 96, Screen::kNone, "No space left on device"},
      // VP9 and H.264 code the still counting frames in a few hundred bytes each.
      {"limited.webm", 8, 0, Screen::kNone, "File too large"},
      {"windowed.webm", 8, 0, Screen::kWindow, "File too large"},
      {"full.webm", 0, 8, Screen::kNone, "No space left on device"},
      {"full.mkv", 0, 96, Screen::kNone, "No space left on device"},
      {"limited.mp4", 8, 0, Screen::kNone, "File too large"},
      {"full.mp4", 0, 48, Screen::kNone, "No space left on device"},
  };
  for (const Case& c : cases) {
    if (c.screen == Screen::kWindow && !haveDisplay()) continue;
    std::unique_ptr<SmallDisk> disk;
    if (c.diskKib > 0) disk = std::make_unique<SmallDisk>(dir, c.diskKib);
    if (disk && !disk->mounted()) continue;  // needs root to mount a small disk
    const std::string out = disk ? disk->path(c.name) : dir.path(c.name);
    Launch setup = Launch::of(c.screen);
    setup.fileSizeLimitKib = c.limitKib;
    Program program(dir, {clip, clip, out, "--FPS", "100"}, setup);
    EXPECT_EQ(program.finish(), 1) << out;
    EXPECT_FALSE(program.killedBySignal()) << out;
    const std::string err = program.err();
    EXPECT_NE(err.find("(" + std::string(c.reason) + "); it holds "), std::string::npos) << err;
    const long long held = framesItSaysItHolds(err, out);
    EXPECT_GT(held, 0) << err;
    EXPECT_LT(held, 300) << err;
    // FFmpeg's own lines stay out: the program's line says what the file holds.
    EXPECT_EQ(err.find(" @ 0x"), std::string::npos) << err;
    // What it says the file holds is what can be read from it, whole and in order; a last
    // frame that the failed write cut off may follow, except in a file written in pieces,
    // which ends at its last whole one and so decodes without an error.
    const std::vector<int> numbers = storedNumbers(out);
    ASSERT_GE(static_cast<long long>(numbers.size()), held) << out;
    EXPECT_LE(static_cast<long long>(numbers.size()), held + (inPieces(out) ? 0 : 1)) << out;
    for (size_t k = 0; k < static_cast<size_t>(std::max(held, 0LL)); ++k) {
      EXPECT_EQ(numbers[k], static_cast<int>(k % 150)) << out << " frame " << k;
    }
    if (inPieces(out)) {
      EXPECT_EQ(decodingErrors(out), "") << out;
    }
  }
}

// An .mp4 is put together in fragments and then copied with its index at the front: with no
// room for the copy, the fragments are kept, every frame in them, and the line says so.
TEST(WriteFailure, AnMp4WithNoRoomForItsCopyKeepsEveryFrameInItsFragments) {
  TempDir dir;
  const std::string clip = dir.path("clip.avi");
  ASSERT_TRUE(makeCountingClip(clip, {640, 480}, 25, 150));
  // The fragments of 300 still frames take some 55 KB: more than half of the disk.
  SmallDisk disk(dir, 80);
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small disk";
  const std::string out = disk.path("out.mp4");
  Program program(dir, {clip, clip, out, "--FPS", "100"}, Screen::kNone);
  EXPECT_EQ(program.finish(), 0) << program.err();
  EXPECT_NE(program.err().find("The index of '" + out +
                               "' stays in pieces along the file, as a copy with it at the "
                               "front could not be written (No space left on device); it plays "
                               "all the same.\n" +
                               storedSaid(300, out)),
            std::string::npos)
      << program.err();
  EXPECT_EQ(finishedPrefix(out, 150).size(), 300u);
  EXPECT_EQ(decodingErrors(out), "");
  EXPECT_NE(readBytes(out).find("moof"), std::string::npos);
  // Nothing of the copy is left beside it, and the next run replaces it as its own.
  EXPECT_EQ(entriesOf(disk.path(".")), std::vector<std::string>{"out.mp4"});
  const std::string shorter = dir.path("shorter.avi");
  ASSERT_TRUE(makeCountingClip(shorter, {640, 480}, 25, 20));
  Program again(dir, {shorter, shorter, out}, Screen::kNone);
  EXPECT_EQ(again.finish(), 0) << again.err();
  EXPECT_EQ(finishedPrefix(out, 20).size(), 40u);
  EXPECT_EQ(entriesOf(disk.path(".")), std::vector<std::string>{"out.mp4"});
  const std::string bytes = readBytes(out);
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
  EXPECT_EQ(bytes.find("moof"), std::string::npos);
}

TEST(WriteFailure, AnOutputRemovedPartWayIsAFailure) {
  TempDir dir;
  const std::string clip = dir.path("long.avi");
  ASSERT_TRUE(makeCountingClip(clip, {1280, 720}, 25, 300));
  const std::string out = dir.path("out.avi");
  Program program(dir, {clip, clip, out}, Screen::kNone);
  ASSERT_TRUE(program.awaitOut("Processing the 1st input stream"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(unlink(out.c_str()), 0);
  EXPECT_EQ(program.finish(), 1);
  EXPECT_NE(program.err().find("Could not store the whole video into '" + out +
                               "' (it was removed or replaced while being written); it holds 0 "
                               "of the "),
            std::string::npos)
      << program.err();
  EXPECT_FALSE(exists(out));
}

TEST(Writers, OneOrManyStoreTheSameFile) {
  TempDir dir;
  const std::string first = dir.path("first.avi");
  const std::string second = dir.path("second.avi");
  ASSERT_TRUE(makeCountingClip(first, {640, 480}, 25, 40));
  ASSERT_TRUE(makeCountingClip(second, {640, 480}, 25, 31));
  Launch oneCore = Launch::of(Screen::kNone);
  oneCore.oneCore = true;
  Program one(dir, {first, second, dir.path("one.avi")}, oneCore);
  EXPECT_EQ(one.finish(), 0) << one.err();
  Program many(dir, {first, second, dir.path("many.avi")}, Screen::kNone);
  EXPECT_EQ(many.finish(), 0) << many.err();
  std::vector<int> expected = countFrom(0, 40);
  for (int n : countFrom(0, 31)) expected.push_back(n);
  EXPECT_EQ(storedNumbers(dir.path("many.avi")), expected);
  EXPECT_TRUE(readBytes(dir.path("one.avi")) == readBytes(dir.path("many.avi")));
}

// The processes `pid` has started, by the children of each of its threads.
std::string childrenOf(pid_t pid) {
  std::string children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    children += readBytes(task.path().string() + "/children");
  }
  return children;
}

TEST(Kill, LeavesNothingOfTheWorkInProgressBehindAndARunStartsNoOtherProcess) {
  TempDir dir;
  const std::string clip = dir.path("long.avi");
  ASSERT_TRUE(makeCountingClip(clip, {1280, 720}, 25, 300));
  const std::string tmp = dir.path("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  const std::vector<std::string> shmBefore = entriesOf("/dev/shm");
  const std::vector<std::string> before = entriesOf(dir.root());
  Launch setup = Launch::of(Screen::kNone);
  setup.env = {"TMPDIR=" + tmp};
  Program program(dir, {clip, clip, dir.path("out.avi")}, setup);
  ASSERT_TRUE(program.awaitOut("Processing the 1st input stream"));
  EXPECT_EQ(childrenOf(program.pid()), "");
  program.signal(SIGKILL);
  EXPECT_EQ(program.finish(), 128 + SIGKILL);
  EXPECT_EQ(entriesOf(tmp), std::vector<std::string>{});
  std::vector<std::string> expected = before;
  for (const char* name : {"out.avi", "runtime", "stderr.txt", "stdout.txt"}) {
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entriesOf(dir.root()), expected);
  for (const std::string& name : entriesOf("/dev/shm")) {
    if (std::find(shmBefore.begin(), shmBefore.end(), name) == shmBefore.end()) {
      EXPECT_EQ(name.find("cliptail"), std::string::npos) << name;
    }
  }
}

// An .mp4 is written in fragments, each whole: one killed part-way plays up to its last, and
// names this program, so that the next run replaces it.
TEST(Kill, AnMp4KilledPartWayPlaysTheFramesStoredAndIsReplacedByTheNextRun) {
  TempDir dir;
  const std::string clip = dir.path("long.avi");
  ASSERT_TRUE(makeCountingClip(clip, {1280, 720}, 25, 300));
  const std::string out = dir.path("out.mp4");
  Program program(dir, {clip, clip, out}, Screen::kNone);
  ASSERT_TRUE(program.awaitOut("Processing the 1st input stream"));
  std::error_code error;
  for (int tries = 0; tries < 1000 && std::filesystem::file_size(out, error) < 20000; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  program.signal(SIGKILL);
  EXPECT_EQ(program.finish(), 128 + SIGKILL);
  const std::vector<int> numbers = storedNumbers(out);
  EXPECT_GE(numbers.size(), 1u);
  EXPECT_LT(numbers.size(), 600u) << "the run ended first";
  std::vector<int> expected = countFrom(0, std::min(static_cast<int>(numbers.size()), 300));
  for (int n : countFrom(0, std::max(0, static_cast<int>(numbers.size()) - 300))) {
    expected.push_back(n);
  }
  EXPECT_EQ(numbers, expected);
  const std::string shorter = dir.path("shorter.avi");
  ASSERT_TRUE(makeCountingClip(shorter, {320, 240}, 25, 5));
  Program again(dir, {shorter, shorter, out}, Screen::kNone);
  EXPECT_EQ(again.finish(), 0) << again.err();
  EXPECT_EQ(finishedPrefix(out, 5).size(), 10u);
}

// A finished .mp4 is copied beside itself with its index at the front. A stop signal during
// the copy leaves the fragments, whole, and no line of FFmpeg's; a kill leaves the hidden copy,
// which the next run into the name removes, and nothing else of the folder's.
TEST(Kill, DuringTheMp4sCopyASignalKeepsTheFragmentsAndTheNextRunRemovesWhatAKillLeft) {
  TempDir dir;
  const std::string clip = dir.path("clip.avi");
  ASSERT_TRUE(makeCountingClip(clip, {640, 480}, 25, 40));
  const std::string folder = dir.path("out");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string out = folder + "/out.mp4";
  const std::string hold = dir.path("hold");
  const auto copiesBeside = [&] {
    std::vector<std::string> copies;
    for (const std::string& name : entriesOf(folder)) {
      if (name.rfind(".out.mp4.", 0) == 0) copies.push_back(name);
    }
    return copies;
  };
  for (const int signal : {SIGINT, SIGKILL}) {
    // Made beforehand, so that the slow disk knows it.
    testing::writeBytes(out, "");
    testing::writeBytes(hold, "");
    std::remove((hold + ".reached").c_str());
    Launch setup = Launch::of(Screen::kNone);
    // Every read of the output holds; with --overwrite the first comes once it is finished.
    onASlowDisk(setup, out, 0, hold);
    Program program(dir, {clip, clip, out, "--overwrite"}, setup);
    ASSERT_TRUE(awaitPath(hold + ".reached", program)) << program.err();
    while (copiesBeside().empty() && program.running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(copiesBeside().size(), 1u) << program.err();
    program.signal(signal);
    ASSERT_EQ(std::remove(hold.c_str()), 0);
    EXPECT_EQ(program.finish(), 128 + signal);
    if (signal == SIGINT) {
      EXPECT_EQ(program.err().find(" @ 0x"), std::string::npos) << program.err();
      EXPECT_NE(program.err().find("Stopped: '" + out + "' holds all 80 frames read.\n"),
                std::string::npos)
          << program.err();
      EXPECT_EQ(finishedPrefix(out, 40).size(), 80u);
      EXPECT_EQ(decodingErrors(out), "");
      EXPECT_EQ(copiesBeside(), std::vector<std::string>{});
    }
  }
  ASSERT_EQ(copiesBeside().size(), 1u) << "the kill left no copy";
  const std::string left = copiesBeside().front();
  // Beside it, what the next run must leave: a copy another run holds, names that only look
  // like a copy's, a folder and a link of that name.
  const std::string held = folder + "/.out.mp4.Hld9z0";
  testing::writeBytes(held, "");
  const int holder = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_SH), 0);
  for (const char* name : {".out.mp4.abc", ".out.mp4.abcdefg", ".out.mp4.ab-def",
                           ".other.mp4.AbCdEf", "out.mp4.AbCdEf"}) {
    testing::writeBytes(folder + "/" + name, "x");
  }
  ASSERT_EQ(mkdir((folder + "/.out.mp4.Folder").c_str(), 0700), 0);
  ASSERT_EQ(symlink(clip.c_str(), (folder + "/.out.mp4.Linked").c_str()), 0);
  std::vector<std::string> expected = entriesOf(folder);
  expected.erase(std::find(expected.begin(), expected.end(), left));
  Program again(dir, {clip, clip, out}, Screen::kNone);
  EXPECT_EQ(again.finish(), 0) << again.err();
  EXPECT_EQ(finishedPrefix(out, 40).size(), 80u);
  EXPECT_EQ(entriesOf(folder), expected);
  close(holder);
}

TEST(TwoRuns, OnOneOutputTheSecondRefusesAndTheFirstStaysWhole) {
  TempDir dir;
  const std::string clip = dir.path("long.avi");
  ASSERT_TRUE(makeCountingClip(clip, {1280, 720}, 25, 150));
  const std::string out = dir.path("out.avi");
  TempDir other;
  Program first(dir, {clip, clip, out}, Screen::kNone);
  ASSERT_TRUE(first.awaitOut("Processing the 1st input stream"));
  Program second(other, {clip, clip, out}, Screen::kNone);
  EXPECT_EQ(second.finish(), 1);
  EXPECT_NE(second.err().find("Another run is storing into '" + out + "'.\n"), std::string::npos)
      << second.err();
  const bool overlapped = first.running();
  EXPECT_EQ(first.finish(), 0) << first.err();
  std::vector<int> expected = countFrom(0, 150);
  for (int n : countFrom(0, 150)) expected.push_back(n);
  EXPECT_EQ(storedNumbers(out), expected);
  if (!overlapped) GTEST_SKIP() << "the first run ended before the second was refused";
}

// Another run's output over an input being read is refused; a program that takes no lock and
// cuts the input short or puts another file in its place ends the reading run, said so.
TEST(TwoRuns, AnInputIsNotWrittenOverAndOneChangedWhileReadEndsTheRun) {
  TempDir dir;
  const struct {
    const char* change;
    int status;        // of the run that reads
    const char* line;  // on its standard error
  } cases[] = {
      {"stored into", 0, nullptr},
      {"cut short", 1, "') was cut short while it was read, from "},
      {"replaced", 1, "') was replaced by another file while it was read; the run ends there.\n"},
  };
  const std::string spare = dir.path("spare.avi");
  ASSERT_TRUE(makeCountingClip(spare, {1280, 720}, 25, 300));
  for (const auto& c : cases) {
    const std::string clip = dir.path("clip.avi");
    std::filesystem::copy_file(spare, clip, std::filesystem::copy_options::overwrite_existing);
    const std::string out = dir.path("out.avi");
    std::filesystem::remove(out);
    // On one core it reads for seconds.
    Launch slow = Launch::of(Screen::kNone);
    slow.oneCore = true;
    TempDir reading;
    Program reader(reading, {clip, clip, out}, slow);
    ASSERT_TRUE(reader.awaitOut("Processing the 1st input stream")) << c.change;
    if (c.status == 0) {
      TempDir other;
      // Not even when asked to replace any file.
      Program writer(other, {spare, spare, clip, "--overwrite"}, Screen::kNone);
      EXPECT_EQ(writer.finish(), 1) << c.change;
      EXPECT_EQ(writer.err(), "Could not open the output video '" + clip +
                                  "' (another run is reading it).\n"
                                  "No display found and no output video to store into; nothing to "
                                  "do.\n");
    } else if (std::string(c.change) == "cut short") {
      ASSERT_EQ(truncate(clip.c_str(), 100000), 0);
    } else {
      const std::string other = dir.path("other.avi");
      std::filesystem::copy_file(spare, other, std::filesystem::copy_options::overwrite_existing);
      ASSERT_EQ(rename(other.c_str(), clip.c_str()), 0);
    }
    const bool overlapped = reader.running();
    EXPECT_EQ(reader.finish(), c.status) << c.change << "\n" << reader.err();
    const std::string err = reader.err();
    if (c.line != nullptr) {
      EXPECT_NE(err.find("Input 1 ('" + clip + c.line), std::string::npos) << err;
      const std::vector<int> numbers = finishedPrefix(out);
      EXPECT_LT(numbers.size(), 300u) << c.change;
    } else {
      EXPECT_EQ(err,
                "No display found; storing the videos without showing them.\n"
                "Stored 600 frames in '" +
                    out + "'.\n");
      EXPECT_EQ(testing::readBytes(clip), testing::readBytes(spare));
    }
    if (!overlapped) GTEST_SKIP() << "the reading run ended before the change: " << c.change;
  }
}

// An input still being written, read while it grows, ends the run at the frames read until then,
// in one line of the program's own, without the torn frame that its end would have been.
TEST(TwoRuns, AnInputStillBeingWrittenIsSaidAndEndsTheRun) {
  TempDir dir;
  const std::string made = dir.path("made.avi");
  ASSERT_TRUE(makeCountingClip(made, {640, 480}, 25, 200));
  // As a recorder writes Matroska: no index to look up at its end, which reading would seek.
  const std::string whole = dir.path("whole.mkv");
  ASSERT_TRUE(testing::ffmpeg("-i '" + made + "' -c copy -live 1 '" + whole + "'"));
  const std::string bytes = readBytes(whole);
  // As a writer leaves it part-way, in the middle of a frame, and then a little further on.
  const size_t before = bytes.size() * 6 / 10 + 7;
  const size_t after = bytes.size() * 8 / 10 + 7;
  const std::string growing = dir.path("growing.mkv");
  testing::writeBytes(growing, bytes.substr(0, before));
  const std::string hold = dir.path("hold");
  testing::writeBytes(hold, "");
  Launch setup = Launch::of(Screen::kNone);
  onASlowDisk(setup, growing, bytes.size() / 2, hold);
  const std::string out = dir.path("out.avi");
  Program program(dir, {growing, whole, out}, setup);
  ASSERT_TRUE(awaitPath(hold + ".reached", program)) << program.err();
  // Past the start-up, which holds the size it then had.
  ASSERT_NE(program.out().find("Processing the 1st input stream"), std::string::npos);
  {
    std::FILE* file = std::fopen(growing.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data() + before, 1, after - before, file);
    std::fclose(file);
  }
  ASSERT_EQ(std::remove(hold.c_str()), 0);
  EXPECT_EQ(program.finish(), 1) << program.err();
  const std::string err = program.err();
  EXPECT_NE(err.find("Input 1 ('" + growing + "') grew while it was read, from " +
                     std::to_string(before) + " to " + std::to_string(after) +
                     " bytes, as a file still being written does; the run ends there.\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find(" @ 0x"), std::string::npos) << err;
  const std::vector<int> numbers = finishedPrefix(out);
  EXPECT_GE(numbers.size(), 1u);
  EXPECT_LT(numbers.size(), 200u);
  EXPECT_EQ(decodingErrors(out), "");
}

// A run refused once its inputs are open leaves an output that was there as it was, and creates
// none that was not.
TEST(Refused, ARunThatCannotStartLeavesTheOutputAsItWas) {
  TempDir dir;
  const std::string clip = dir.path("clip.avi");
  ASSERT_TRUE(makeCountingClip(clip, {160, 48}, 25, 5));
  const struct {
    const char* cause;
    int lock;            // held on the output by another, as a run would hold it
    const char* reason;  // in the line
  } cases[] = {
      {"stored into", LOCK_EX, nullptr},
      {"read", LOCK_SH, "another run is reading it"},
  };
  for (const auto& c : cases) {
    for (const bool existing : {true, false}) {
      const std::string out = dir.path(std::string(existing ? "existing" : "fresh") + ".avi");
      std::filesystem::remove(out);
      if (existing || c.lock != 0) testing::writeBytes(out, "what was there");
      const int held = c.lock != 0 ? open(out.c_str(), O_RDONLY) : -1;
      if (held >= 0) {
        ASSERT_EQ(flock(held, c.lock | LOCK_NB), 0);
      }
      // Another program's file is refused before any of these.
      Program program(dir, {clip, clip, out, "--overwrite"}, Screen::kNone);
      EXPECT_EQ(program.finish(), 1) << c.cause;
      const std::string err = program.err();
      if (c.reason != nullptr) {
        EXPECT_NE(err.find("Could not open the output video '" + out + "' (" + c.reason),
                  std::string::npos)
            << c.cause << ": " << err;
      } else {
        EXPECT_NE(err.find("Another run is storing into '" + out + "'."), std::string::npos) << err;
      }
      if (held >= 0) close(held);
      if (existing || c.lock != 0) {
        EXPECT_EQ(testing::readBytes(out), "what was there") << c.cause;
      } else {
        EXPECT_FALSE(exists(out)) << c.cause << ": created";
      }
    }
  }
}

TEST(Warnings, AStreamThatChangesSizePartWayIsNamedWhenItGetsThere) {
  TempDir dir;
  const std::string changing = dir.path("changing.ts");
  ASSERT_TRUE(makeSizeChangingStream(changing, {320, 240}, {1280, 720}, 12));
  const std::string steady = dir.path("steady.avi");
  ASSERT_TRUE(makeCountingClip(steady, {320, 240}, 25, 5));
  const std::string out = dir.path("out.avi");
  for (const auto& args : {std::vector<std::string>{changing, steady, out},
                           std::vector<std::string>{steady, changing, out}}) {
    const int input = args[0] == changing ? 1 : 2;
    Program program(dir, args, Screen::kNone);
    EXPECT_EQ(program.finish(), 0);
    const std::string err = program.err();
    const std::string expected = cv::format(
        "Input %d ('%s') changes its frame size at frame 13, from 320x240 to "
        "1280x720; its frames from there on are scaled to the first size.\n",
        input, changing.c_str());
    const size_t line = err.find(expected);
    ASSERT_NE(line, std::string::npos) << err;
    // Once, and when the playing gets there.
    EXPECT_GT(line, err.find("No display found; storing the videos without showing them.\n"));
    EXPECT_EQ(err.find("changes its frame size", line + expected.size()), std::string::npos) << err;
    // Every frame the reader gave is still stored.
    EXPECT_EQ(readAllFrames(out).size(), 29u);
  }
}

// The first frame of `path` as ffmpeg's own tool shows it, turned by its header.
cv::Mat ffmpegFirstFrame(const TempDir& dir, const std::string& path) {
  const std::string png = dir.path("ffmpeg.png");
  std::remove(png.c_str());
  std::system(("ffmpeg -v error -i '" + path + "' -frames:v 1 -update 1 '" + png + "'").c_str());
  return cv::imread(png, cv::IMREAD_COLOR);
}

double brightnessPsnr(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat grayA;
  cv::Mat grayB;
  cv::cvtColor(a, grayA, cv::COLOR_BGR2GRAY);
  cv::cvtColor(b, grayB, cv::COLOR_BGR2GRAY);
  return cv::PSNR(grayA, grayB);
}

TEST(Rotation, EachTurnAndMirrorInTheHeaderIsStoredAsFfmpegShowsIt) {
  TempDir dir;
  const std::string plain = dir.path("plain.avi");
  const cv::Mat picture = testing::quadrantsPicture({160, 96});
  ASSERT_TRUE(testing::makePictureClip(plain, picture, 10, 3));
  // A turn by ffmpeg's own tool, as phones' clips hold one; a flip, which that tool cannot
  // write, by the display matrix itself.
  struct Case {
    std::string rotate;  // for `-metadata:s:v:0 rotate=`, or "" for the matrix below
    double degrees;
    bool leftToRight, topToBottom;
    cv::Size size;
    Screen screen;
  } cases[] = {
      {"90", 0, false, false, {96, 160}, Screen::kNone},
      {"180", 0, false, false, {160, 96}, Screen::kNone},
      {"270", 0, false, false, {96, 160}, Screen::kNone},
      {"", 0, true, false, {160, 96}, Screen::kNone},
      {"", 0, false, true, {160, 96}, Screen::kNone},
      {"", 90, true, false, {96, 160}, Screen::kNone},
      {"", 270, true, false, {96, 160}, Screen::kWindow},
      // No multiple of 90 degrees: turned within the frame.
      {"", 30, false, false, {160, 96}, Screen::kNone},
  };
  for (const Case& c : cases) {
    if (c.screen == Screen::kWindow && !haveDisplay()) continue;
    const std::string turned = dir.path("turned.mp4");
    const std::string what = c.rotate.empty()
                                 ? cv::format("%g degrees%s%s", c.degrees,
                                              c.leftToRight ? ", flipped left to right" : "",
                                              c.topToBottom ? ", flipped top to bottom" : "")
                                 : "rotate=" + c.rotate;
    std::remove(turned.c_str());
    if (c.rotate.empty()) {
      ASSERT_TRUE(
          testing::makeOrientedCopy(turned, plain, c.degrees, c.leftToRight, c.topToBottom));
    } else {
      ASSERT_EQ(std::system(("ffmpeg -v error -i '" + plain +
                             "' -c copy -metadata:s:v:0 rotate=" + c.rotate + " '" + turned + "'")
                                .c_str()),
                0);
    }
    const cv::Mat expected = ffmpegFirstFrame(dir, turned);
    // ffmpeg takes the header as meant: its picture is no longer the one stored.
    ASSERT_EQ(expected.size(), c.size) << what;
    if (expected.size() == picture.size()) {
      EXPECT_LT(cv::PSNR(expected, picture), 20) << what;
    }

    const std::string out = dir.path("out.avi");
    Program program(dir, {turned, turned, out}, c.screen);
    ASSERT_EQ(program.finish(), 0) << what << "\n" << program.err();
    EXPECT_NE(program.out().find(cv::format("Got a video source 2 with a resolution of %dx%d",
                                            c.size.width, c.size.height)),
              std::string::npos)
        << what << "\n"
        << program.out();
    const std::vector<cv::Mat> stored = readAllFrames(out);
    ASSERT_EQ(stored.size(), 6u) << what;
    // Every frame of both parts: the first, read at start, and those the reader thread reads.
    for (size_t i = 0; i < stored.size(); ++i) {
      ASSERT_EQ(stored[i].size(), c.size) << what;
      // The colours of a turn that no quarter turn is are turned at half the resolution by
      // ffmpeg, but its brightness at the full one.
      const double psnr =
          c.degrees == 30 ? brightnessPsnr(stored[i], expected) : cv::PSNR(stored[i], expected);
      EXPECT_GE(psnr, 30) << what << ", frame " << i;
    }
  }
}

TEST(Rotation, EachInputIsTurnedByItsOwnHeaderAndTheOutputFitsBoth) {
  TempDir dir;
  const std::string plain = dir.path("plain.avi");
  const cv::Mat picture = testing::quadrantsPicture({160, 96});
  ASSERT_TRUE(testing::makePictureClip(plain, picture, 10, 3));
  const std::string turned = dir.path("turned.mp4");
  ASSERT_TRUE(testing::makeOrientedCopy(turned, plain, 90, false, true));
  const cv::Mat upright = ffmpegFirstFrame(dir, turned);
  ASSERT_EQ(upright.size(), cv::Size(96, 160));
  // Each centred on the 160x160 output at its own size.
  const cv::Rect tall(32, 0, 96, 160);
  const cv::Rect wide(0, 32, 160, 96);
  for (const bool turnedFirst : {true, false}) {
    const std::string out = dir.path("out.avi");
    Program program(dir, {turnedFirst ? turned : plain, turnedFirst ? plain : turned, out},
                    Screen::kNone);
    ASSERT_EQ(program.finish(), 0) << program.err();
    EXPECT_NE(program.out().find("Combining the videos into a resolution of 160x160"),
              std::string::npos)
        << program.out();
    const std::vector<cv::Mat> stored = readAllFrames(out);
    ASSERT_EQ(stored.size(), 6u);
    ASSERT_EQ(stored[0].size(), cv::Size(160, 160));
    for (size_t i = 0; i < stored.size(); ++i) {
      const bool turnedPart = (i < 3) == turnedFirst;
      EXPECT_GE(cv::PSNR(stored[i](turnedPart ? tall : wide), turnedPart ? upright : picture), 30)
          << "turned first: " << turnedFirst << ", frame " << i;
    }
  }
}

// A FIFO is opened once, its header read by the reader itself: its turn and its mirror known.
TEST(Rotation, AClipReadFromAFifoIsTurnedAndMirroredAsFfmpegShowsIt) {
  TempDir dir;
  const std::string plain = dir.path("plain.avi");
  ASSERT_TRUE(testing::makePictureClip(plain, testing::quadrantsPicture({160, 96}), 10, 3));
  for (const bool mirrored : {false, true}) {
    const std::string oriented = dir.path("oriented.mp4");
    ASSERT_TRUE(testing::makeOrientedCopy(oriented, plain, 90, mirrored, false));
    // The index first, as a file read from a pipe needs it.
    const std::string turned = dir.path("turned.mp4");
    ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + oriented +
                           "' -c copy -movflags +faststart '" + turned + "'")
                              .c_str()),
              0);
    const cv::Mat expected = ffmpegFirstFrame(dir, turned);
    ASSERT_EQ(expected.size(), cv::Size(96, 160));
    const std::string fifo = dir.path("fifo.mp4");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string out = dir.path("out.avi");
    Launch setup;
    setup.shellSetup = "(cat '" + turned + "' > '" + fifo + "' &)";
    Program program(dir, {fifo, turned, out, "--overwrite"}, setup);
    ASSERT_EQ(program.finish(), 0) << program.err();
    const std::vector<cv::Mat> stored = readAllFrames(out);
    ASSERT_EQ(stored.size(), 6u);
    for (size_t i = 0; i < stored.size(); ++i) {
      ASSERT_EQ(stored[i].size(), cv::Size(96, 160));
      EXPECT_GE(cv::PSNR(stored[i], expected), 30) << "mirrored " << mirrored << ", frame " << i;
    }
  }
}

TEST(Warnings, AFileOfTwoVideoStreamsIsNamedWithTheStreamPlayed) {
  TempDir dir;
  const std::string still = dir.path("still.avi");
  const std::string video = dir.path("video.avi");
  const std::string two = dir.path("two.mkv");
  ASSERT_TRUE(makeCountingClip(still, {160, 48}, 25, 1));
  ASSERT_TRUE(makeCountingClip(video, {160, 48}, 25, 10));
  ASSERT_TRUE(testing::makeTwoStreamFile(two, still, video));
  const std::string out = dir.path("out.avi");
  Program program(dir, {two, video, out}, Screen::kNone);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_EQ(program.err(),
            "Input 1 ('" + two +
                "') holds 2 video streams, and only the first is played: stream 0, mjpeg "
                "160x48; stream 1, mjpeg 160x48.\n"
                "No display found; storing the videos without showing them.\n"
                "Stored 11 frames in '" +
                out + "'.\n");
  // The one still frame of the first stream, then the second input.
  std::vector<int> expected{0};
  for (int n : countFrom(0, 10)) expected.push_back(n);
  EXPECT_EQ(storedNumbers(out), expected);
}

// OpenCV's reader gives up on a read after 512 packets of sound with no picture out, which a
// still over a song reaches while the decoder's threads hold frames back: on this machine's
// 15 cores at one frame a second, on any of four or more at one in five over 96 kHz.
TEST(Reader, AStillWithSoundOpensAsEitherInputOnManyCoresAsOnOne) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg";
  TempDir dir;
  const std::string clip = dir.path("clip.avi");
  ASSERT_TRUE(makeCountingClip(clip, {160, 48}, 25, 10));
  const std::string out = dir.path("out.avi");
  struct Case {
    const char* rate;
    double seconds;
    int sampleRate;
  } cases[] = {{"1", 30, 44100}, {"1/5", 60, 96000}};
  for (const Case& c : cases) {
    const std::string still = dir.path(cv::format("still%d.mp4", c.sampleRate));
    ASSERT_TRUE(testing::makeStillWithSound(still, c.rate, c.seconds, c.sampleRate));
    const int64_t frames = testing::framesFfmpegDecodes(still);
    ASSERT_GT(frames, 0);
    for (const bool oneCore : {false, true}) {
      for (const auto& args : {std::vector<std::string>{still, clip, out},
                               std::vector<std::string>{clip, still, out}}) {
        Launch launch = Launch::of(Screen::kNone);
        launch.oneCore = oneCore;
        Program program(dir, args, launch);
        const std::string what = std::string(c.rate) + " fps as input " +
                                 (args[0] == still ? "1" : "2") + (oneCore ? " on one core" : "");
        EXPECT_EQ(program.finish(), 0) << what << "\n" << program.err();
        EXPECT_EQ(readAllFrames(out).size(), static_cast<size_t>(frames) + 10) << what;
      }
    }
  }
}

TEST(Reader, ADamagedPacketCostsThatFrameAndTheFramesAfterItAreStored) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg";
  TempDir dir;
  const std::string counting = dir.path("counting.avi");
  ASSERT_TRUE(makeCountingClip(counting, {160, 48}, 25, 300));
  const std::string clean = dir.path("clean.mp4");
  ASSERT_TRUE(
      testing::ffmpeg("-i '" + counting + "' -c:v libx264 -pix_fmt yuv420p '" + clean + "'"));
  const std::string damaged = dir.path("damaged.mp4");
  ASSERT_TRUE(testing::damageVideoPacket(clean, damaged, 42));
  const int64_t decoded = testing::framesFfmpegDecodes(damaged);
  ASSERT_GT(decoded, 250);
  ASSERT_LT(decoded, 300);
  // What ffmpeg's decoder makes of it, stored losslessly.
  const std::string decodedByFfmpeg = dir.path("ffmpegs.mkv");
  ASSERT_TRUE(testing::ffmpeg("-i '" + damaged + "' -c:v ffv1 '" + decodedByFfmpeg + "'"));
  const std::vector<int> ffmpegs = testing::frameNumbersIn(decodedByFfmpeg);
  ASSERT_EQ(ffmpegs.size(), static_cast<size_t>(decoded));
  const std::string clip = dir.path("clip.avi");
  ASSERT_TRUE(makeCountingClip(clip, {160, 48}, 25, 10));
  const std::string out = dir.path("out.avi");
  for (const auto& args : {std::vector<std::string>{clip, damaged, out},
                           std::vector<std::string>{damaged, clip, out}}) {
    const int input = args[0] == damaged ? 1 : 2;
    Program program(dir, args, Screen::kNone);
    EXPECT_EQ(program.finish(), 0) << program.err();
    const std::string line =
        cv::format("%lld frame%s of input %d ('%s') did not decode and %s left out.\n",
                   static_cast<long long>(300 - decoded), decoded == 299 ? "" : "s", input,
                   damaged.c_str(), decoded == 299 ? "was" : "were");
    EXPECT_NE(program.err().find(line), std::string::npos) << program.err();
    // The frames ffmpeg's decoder gets, concealed ones and all, within 1%.
    const std::vector<int> numbers = storedNumbers(out);
    ASSERT_EQ(numbers.size(), static_cast<size_t>(decoded) + 10);
    const auto part = numbers.begin() + (input == 1 ? 0 : 10);
    size_t same = 0;
    for (size_t i = 0; i < ffmpegs.size(); ++i) same += part[static_cast<long>(i)] == ffmpegs[i];
    EXPECT_GE(same, ffmpegs.size() * 99 / 100);
  }
}

TEST(Reader, ANetworkInputThatHangsUpPartWayEndsItsPartWithALineAndStatusOne) {
  TempDir dir;
  const std::string counting = dir.path("counting.avi");
  ASSERT_TRUE(makeCountingClip(counting, {160, 48}, 25, 200));
  const std::string green = dir.path("green.avi");
  ASSERT_TRUE(makeClip(green, {160, 48}, 25, 10, kGreen));
  const std::string body = readBytes(counting);
  testing::StallingHttpServer server(body, body.size() * 2 / 5, true);
  ASSERT_TRUE(server.listening());
  const std::string url = server.url("counting.avi");
  const std::string out = dir.path("out.avi");
  Program program(dir, {url, green, out}, Screen::kNone);
  EXPECT_EQ(program.finish(), 1) << program.err();
  const std::vector<int> numbers = storedNumbers(out);
  ASSERT_GT(numbers.size(), 10u);
  const size_t read = numbers.size() - 10;
  EXPECT_NE(program.err().find(cv::format("The video reader could not read on after frame %zu of "
                                          "input 1 ('%s'), before the end of the file; its part "
                                          "ends there.\n",
                                          read, url.c_str())),
            std::string::npos)
      << program.err();
  // Every frame that came, then the second input whole.
  EXPECT_GT(read, 60u);
  EXPECT_EQ(std::vector<int>(numbers.begin(), numbers.begin() + static_cast<long>(read)),
            countFrom(0, static_cast<int>(read)));
  EXPECT_NE(program.out().find("Processing the 2nd input stream"), std::string::npos);
}

TEST(OutputName, OnlyAContainerThatHoldsDiv3IsWritten) {
  TempDir dir;
  const std::string clip = dir.path("clip.avi");
  ASSERT_TRUE(makeCountingClip(clip, {160, 48}, 25, 6));
  mkdir(dir.path("pipe:1").c_str(), 0700);
  struct Case {
    std::string name;
    bool stored;
  } cases[] = {
      {"out.avi", true},    {"out.mkv", true},    {"out.mov", true},    {"out.asf", true},
      {"out.wmv", true},    {"OUT.AVI", true},    {"pipe:1.avi", true},  // a file, not a pipe
      {"o%03d.avi", true},                                               // not expanded
      {"out.mp4", true},    {"out.m4v", true},    {"out.webm", true},   {"OUT.MP4", true},
      {"pipe:1.mp4", true},  // a file, also when its index is moved
      {"out.h264", false},  {"out.ts", false},    {"out.mpg", false},   {"out.m2v", false},
      {"out.yuv", false},   {"out.rm", false},    {"out.jpg", false},   {"out.png", false},
      {"out.bmp", false},   {"f%03d.png", false}, {"avi", false},       {".avi", false},
  };
  for (const Case& c : cases) {
    Launch setup;
    setup.cwd = dir.root();
    Program program(dir, {clip, clip, c.name}, setup);
    EXPECT_EQ(program.finish(), c.stored ? 0 : 1) << c.name << program.err();
    const std::string path = dir.path(c.name);
    if (c.stored) {
      EXPECT_EQ(storedNumbers(path), std::vector<int>({0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}))
          << c.name;
    } else {
      EXPECT_FALSE(exists(path)) << c.name;
      EXPECT_FALSE(exists(dir.path("f001.png"))) << c.name;
      EXPECT_NE(program.err().find("Cannot store video in '" + c.name +
                                   "': name the output .mp4, .m4v, .webm, .avi, .mkv, .mov, "
                                   ".asf or .wmv"),
                std::string::npos)
          << program.err();
    }
  }
}

TEST(OddSize, IsStoredOnePixelSmallerAndDecodesWholeInEveryContainer) {
  if (shell("command -v ffmpeg").empty()) GTEST_SKIP() << "needs ffmpeg to decode the output";
  // The first input a series of red images of an odd size, the second a green video one pixel
  // smaller on each side, so that the output's size is the first's and the last frame green
  // almost to its edges. Over a segment's edge: 14 frames.
  const cv::Size sizes[] = {{641, 480}, {640, 479}, {641, 479}, {17, 17}, {1921, 1081}};
  const char* containers[] = {".avi", ".mkv", ".mov", ".asf", ".wmv", ".mp4", ".m4v", ".webm"};
  struct Run {
    cv::Size size;
    const char* container;
    Screen screen;
  };
  std::vector<Run> runs;
  for (const cv::Size& size : sizes) {
    for (const char* container : containers) runs.push_back({size, container, Screen::kNone});
    if (haveDisplay()) runs.push_back({size, ".avi", Screen::kWindow});
  }
  for (const char* container : containers) {
    if (haveDisplay()) runs.push_back({{641, 479}, container, Screen::kWindow});
  }
  TempDir dir;
  for (const cv::Size& size : sizes) {
    const std::string series = dir.path(cv::format("%dx%d", size.width, size.height));
    mkdir(series.c_str(), 0700);
    const cv::Mat red(size, CV_8UC3, kRed);
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(cv::imwrite(series + cv::format("/f%02d.png", i), red));
    }
    ASSERT_TRUE(makeClip(series + "/green.avi", {size.width - 1, size.height - 1}, 25, 6, kGreen));
  }
  for (const Run& run : runs) {
    const std::string series = dir.path(cv::format("%dx%d", run.size.width, run.size.height));
    const std::string out = series + "/out" + run.container;
    const std::string what = out + (run.screen == Screen::kWindow ? " in a window" : "");
    Program program(dir, {series + "/f%02d.png", series + "/green.avi", out, "--FPS", "100"},
                    run.screen);
    ASSERT_EQ(program.finish(), 0) << what << "\n" << program.err();
    const cv::Size stored(run.size.width & ~1, run.size.height & ~1);
    EXPECT_NE(program.out().find(cv::format("Combining the videos into a resolution of %dx%d at",
                                            run.size.width, run.size.height)),
              std::string::npos)
        << what;
    cv::VideoCapture capture(out, cv::CAP_FFMPEG);
    EXPECT_EQ(cv::Size(static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH)),
                       static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT))),
              stored)
        << what;
    EXPECT_EQ(decodingErrors(out), "") << what;
    const std::vector<cv::Mat> frames = readAllFrames(out);
    ASSERT_EQ(frames.size(), 14u) << what;
    const cv::Rect inner(stored.width / 4, stored.height / 4, stored.width / 2, stored.height / 2);
    EXPECT_EQ(frames.front().size(), stored) << what;
    EXPECT_TRUE(looksLike(frames.front(), inner, kRed)) << what;
    EXPECT_TRUE(looksLike(frames.back(), inner, kGreen)) << what;
    EXPECT_TRUE(looksLike(frames.back(), {0, 0, stored.width - 1, stored.height - 1}, kGreen))
        << what << ": the second input is not where it was shown";
  }
}

// A link whose target is missing is not followed to make one: the line says where it points.
TEST(OutputName, ALinkToNothingIsRefusedNamingItsTarget) {
  TempDir dir;
  const std::string clip = dir.path("clip.avi");
  ASSERT_TRUE(makeCountingClip(clip, {160, 48}, 25, 2));
  const std::string link = dir.path("out.mp4");
  ASSERT_EQ(symlink("gone/joined.mp4", link.c_str()), 0);
  Program program(dir, {clip, clip, link}, Screen::kNone);
  EXPECT_EQ(program.finish(), 1);
  EXPECT_NE(program.err().find("Could not open the output video '" + link +
                               "' (it is a link to 'gone/joined.mp4', which does not exist).\n"),
            std::string::npos)
      << program.err();
  EXPECT_FALSE(exists(dir.path("gone")));
}

TEST(OutputName, APatternOverASeriesLeavesEveryImageAsItWas) {
  TempDir dir;
  mkdir(dir.path("shots").c_str(), 0700);
  std::vector<std::string> before;
  for (int i = 0; i < 4; ++i) {
    const std::string image = dir.path(cv::format("shots/frame%03d.png", i));
    ASSERT_TRUE(cv::imwrite(image, testing::countingFrame({160, 48}, i)));
    before.push_back(readBytes(image));
  }
  const std::string clip = dir.path("clip.avi");
  ASSERT_TRUE(makeCountingClip(clip, {160, 48}, 25, 3));
  for (const std::string& output :
       {std::string("shots/frame%03d.png"), std::string("./shots/frame%03d.png")}) {
    Launch setup;
    setup.cwd = dir.root();
    Program program(dir, {"shots/frame%03d.png", clip, output}, setup);
    EXPECT_EQ(program.finish(), 1) << output;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(readBytes(dir.path(cv::format("shots/frame%03d.png", i))),
                before[static_cast<size_t>(i)])
          << output << " " << i;
    }
    EXPECT_FALSE(exists(dir.path("shots/frame004.png")));
  }
}

TEST(Streams, ClosedStandardStreamsDoNotEndUpInTheVideo) {
  TempDir dir;
  const std::string clip = dir.path("clip.avi");
  ASSERT_TRUE(makeCountingClip(clip, {160, 48}, 25, 10));
  const std::string out = dir.path("out.avi");
  Launch setup;
  setup.closed = {0, 1, 2};
  Program program(dir, {clip, clip, out}, setup);
  EXPECT_EQ(program.finish(), 0);
  std::vector<int> expected = countFrom(0, 10);
  for (int n : countFrom(0, 10)) expected.push_back(n);
  EXPECT_EQ(storedNumbers(out), expected);
}

TEST(Streams, AClosedPipeOnStandardOutputDoesNotStopTheRun) {
  TempDir dir;
  const std::string clip = dir.path("clip.avi");
  ASSERT_TRUE(makeCountingClip(clip, {160, 48}, 25, 10));
  const std::string out = dir.path("out.avi");
  Launch setup;
  setup.stdoutReaderGone = true;
  Program program(dir, {clip, clip, out}, setup);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_FALSE(program.killedBySignal());
  EXPECT_EQ(storedNumbers(out).size(), 20u);
}

TEST(Interrupt, BeforeTheOutputIsOpenEndsTheProgramAtOnce) {
  TempDir dir;
  const std::string fifo = dir.path("nobody-writes.avi");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Program program(dir, {fifo, fifo, dir.path("out.avi")}, Screen::kNone);
  ASSERT_TRUE(program.awaitOut("usage:"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // held in the open
  ASSERT_TRUE(program.running());
  program.signal(SIGTERM);
  EXPECT_EQ(program.finish(5), 128 + SIGTERM);
  EXPECT_TRUE(program.killedBySignal());
  EXPECT_FALSE(exists(dir.path("out.avi")));
}

TEST(Interrupt, StopsEvenWhileTheWindowsSaveDialogIsOpen) {
  if (!haveDisplay()) GTEST_SKIP() << "needs an X display (xvfb-run)";
  TempDir dir;
  const std::string clip = dir.path("long.avi");
  ASSERT_TRUE(makeCountingClip(clip, {320, 96}, 25, 600));
  const std::string out = dir.path("out.avi");
  Program program(dir, {clip, clip, out}, Screen::kWindow);
  const std::string window = findWindow();
  ASSERT_FALSE(window.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(
      std::system(("timeout 20 xdotool windowfocus --sync " + window + " key ctrl+s").c_str()), 0);
  // The dialog is up and holds the window's thread: the playing stands still.
  ASSERT_FALSE(
      shell("timeout 20 xdotool search --sync --onlyvisible --name '^Save File' | head -n 1")
          .empty());
  const std::string held = shell("timeout 20 xdotool getwindowname " + window);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(shell("timeout 20 xdotool getwindowname " + window), held);
  ASSERT_TRUE(program.running());
  const auto signalled = std::chrono::steady_clock::now();
  program.signal(SIGINT);
  EXPECT_EQ(program.finish(10), 130);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3));
  EXPECT_FALSE(program.killedBySignal());
  const std::vector<int> numbers = finishedPrefix(out);
  EXPECT_GE(numbers.size(), 1u);
}

// The frame number in the window's title.
long long titleFrame(const std::string& window) {
  const std::string title = shell("timeout 20 xdotool getwindowname " + window);
  const size_t at = title.find(", frame ");
  return at == std::string::npos ? -1 : std::atoll(title.c_str() + at + 8);
}

TEST(Window, AKeyHeldDownDoesNotSpeedThePlaybackUp) {
  if (!haveDisplay()) GTEST_SKIP() << "needs an X display (xvfb-run)";
  TempDir dir;
  const std::string clip = dir.path("long.avi");
  ASSERT_TRUE(makeCountingClip(clip, {160, 48}, 25, 400));
  long long played[2] = {0, 0};
  for (const bool held : {false, true}) {
    Program program(dir, {clip, "--FPS", "10"}, Screen::kWindow);
    const std::string window = findWindow();
    ASSERT_FALSE(window.empty());
    ASSERT_EQ(std::system(("timeout 20 xdotool windowfocus --sync " + window).c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long long from = titleFrame(window);
    // The key repeats while it is held, each repeat ending a key wait.
    std::system(held ? "xdotool keydown a; sleep 2; xdotool keyup a" : "sleep 2");
    played[held] = titleFrame(window) - from;
    program.signal(SIGINT);
    EXPECT_EQ(program.finish(20), 130);
  }
  EXPECT_GE(played[false], 15);  // 2 s at 10 fps
  EXPECT_LE(played[true], played[false] + 3) << "without a key " << played[false];
}

// Asks as the close button of a window manager does (WM_DELETE_WINDOW), or destroys the
// window outright, as another client may.
bool closeWindow(const std::string& window, bool destroy) {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return false;
  }
  const auto id = static_cast<xcb_window_t>(std::stoul(window));
  xcb_void_cookie_t request;
  if (destroy) {
    request = xcb_destroy_window_checked(connection, id);
  } else {
    auto atom = [connection](const char* name) {
      xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
          connection,
          xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
      const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
      std::free(reply);
      return value;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = id;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    request = xcb_send_event_checked(connection, 0, id, XCB_EVENT_MASK_NO_EVENT,
                                     reinterpret_cast<const char*>(&event));
  }
  // Waited for: a busy server that sees the connection close before it has read the request
  // drops it.
  xcb_generic_error_t* error = xcb_request_check(connection, request);
  std::free(error);
  xcb_disconnect(connection);
  return error == nullptr;
}

TEST(Window, ClosingOrDestroyingTheWindowEndsTheRunWithThePrefixShown) {
  if (!haveDisplay()) GTEST_SKIP() << "needs an X display (xvfb-run)";
  TempDir dir;
  const std::string clip = dir.path("long.avi");
  ASSERT_TRUE(makeCountingClip(clip, {320, 96}, 25, 300));
  struct Case {
    bool destroy;
    const char* container;
  } cases[] = {{false, ".avi"}, {true, ".avi"}, {false, ".mp4"}, {true, ".webm"}};
  for (const auto& [destroy, container] : cases) {
    const std::string out = dir.path(std::string(destroy ? "destroyed" : "closed") + container);
    Program program(dir, {clip, clip, out}, Screen::kWindow);
    const std::string window = findWindow();
    ASSERT_FALSE(window.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(closeWindow(window, destroy));
    EXPECT_EQ(program.finish(10), 0)
        << (destroy ? "destroyed" : "closed") << "\n"
        << shell("xdotool search --name . getwindowname %@") << program.err();
    // The frame in flight when the window went may still draw into it, once.
    const std::string err = program.err();
    size_t errors = 0;
    for (size_t at = err.find("BadWindow"); at != std::string::npos;
         at = err.find("BadWindow", at + 1)) {
      ++errors;
    }
    EXPECT_LE(errors, 4u) << err;
    const std::vector<int> numbers = finishedPrefix(out);
    EXPECT_GE(numbers.size(), 1u);
    EXPECT_LT(numbers.size(), 300u) << "the run went on after the window was gone";
  }
}

TEST(Window, EscapePartWayThroughAnHdJoinStoresThePrefixShown) {
  if (!haveDisplay()) GTEST_SKIP() << "needs an X display (xvfb-run)";
  TempDir dir;
  const std::string clip = dir.path("hd.avi");
  ASSERT_TRUE(makeCountingClip(clip, {1920, 1080}, 25, 60));
  for (const char* container : {".avi", ".mp4", ".webm"}) {
    const std::string out = dir.path(std::string("out") + container);
    Program program(dir, {clip, clip, out, "--FPS", "2"}, Screen::kWindow);
    const std::string window = findWindow();
    ASSERT_FALSE(window.empty());
    long long shown = -1;
    for (int tries = 0; tries < 200 && shown < 3; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      shown = titleFrame(window);
    }
    ASSERT_GE(shown, 3);
    ASSERT_EQ(
        std::system(("timeout 20 xdotool windowfocus --sync " + window + " key Escape").c_str()),
        0);
    EXPECT_EQ(program.finish(20), 0) << out;
    const std::vector<int> numbers = finishedPrefix(out);
    // The frame on screen when Escape went, or the next if it came up meanwhile.
    EXPECT_GE(static_cast<long long>(numbers.size()), shown) << out;
    EXPECT_LE(static_cast<long long>(numbers.size()), shown + 1) << out;
    // Its last line says so, after those on the rates.
    const std::string err = program.err();
    const std::string said = storedSaid(numbers.size(), out);
    EXPECT_EQ(err.substr(err.size() - std::min(err.size(), said.size())), said) << err;
    EXPECT_EQ(decodingErrors(out), "") << out;
  }
}

// Pixels within `tolerance` of `colour` on every channel.
int countColour(const cv::Mat& image, cv::Scalar colour, double tolerance = 60) {
  cv::Mat mask;
  cv::inRange(image, colour - cv::Scalar::all(tolerance), colour + cv::Scalar::all(tolerance),
              mask);
  return cv::countNonZero(mask);
}

// A clip larger than the screen: the window takes the frame scaled down and lies on the
// screen, the frame whole in it, its corners told apart; the file stores the frames whole.
// On a screen narrower than the toolkit's tool bar the window does without it.
TEST(Window, AFrameLargerThanTheScreenIsShownWholeScaledToFitIt) {
  if (!testing::haveXvfb()) GTEST_SKIP() << "needs Xvfb (apt-get install xvfb)";
  struct Case {
    cv::Size frame;
    cv::Size screen;
  } cases[] = {{{3840, 2160}, {1920, 1080}}, {{1920, 1080}, {1280, 1024}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(cv::format("%dx%d on %dx%d", c.frame.width, c.frame.height, c.screen.width,
                            c.screen.height));
    // A screen of its own, whatever the display the tests were given.
    testing::PrivateXServer screen(c.screen.width, c.screen.height);
    ASSERT_TRUE(screen.running());
    // As findWindow waits: under the sanitizers on a full machine a window comes late.
    const std::string on = "DISPLAY=" + screen.display() + " timeout 60 ";
    TempDir dir;
    const cv::Size size = c.frame;
    const int corner = size.width / 15;
    cv::Mat frame(size, CV_8UC3, kRed);
    frame(cv::Rect(0, 0, corner, corner)).setTo(testing::kBlue);
    frame(cv::Rect(size.width - corner, size.height - corner, corner, corner)).setTo(kGreen);
    const std::string clip = dir.path("big.avi");
    {
      cv::VideoWriter writer(clip, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, size);
      ASSERT_TRUE(writer.isOpened());
      for (int i = 0; i < 100; ++i) writer.write(frame);
    }
    const std::string out = dir.path("out.avi");
    Launch setup = Launch::of(Screen::kWindow);
    setup.unset = {"DISPLAY", "XAUTHORITY"};
    setup.env = {"DISPLAY=" + screen.display()};
    Program program(dir, {clip, clip, out}, setup);
    const std::string window =
        shell(on + "xdotool search --sync --onlyvisible --name '^Cliptail' | head -n 1");
    ASSERT_FALSE(window.empty()) << program.err();
    // The title is set once a frame is shown: by the second, the first has been painted.
    long long shown = -1;
    for (int i = 0; i < 500 && shown < 2; ++i) {
      const std::string title = shell(on + "xdotool getwindowname " + window);
      const size_t at = title.find(", frame ");
      shown = at == std::string::npos ? -1 : std::atoll(title.c_str() + at + 8);
    }
    ASSERT_GE(shown, 2);
    std::map<std::string, int> geometry;
    std::istringstream lines(shell(on + "xdotool getwindowgeometry --shell " + window));
    for (std::string line; std::getline(lines, line);) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos)
        geometry[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
    }
    const cv::Rect placed(geometry["X"], geometry["Y"], geometry["WIDTH"], geometry["HEIGHT"]);
    EXPECT_EQ(placed & cv::Rect({0, 0}, c.screen), placed) << placed;
    ASSERT_GT(placed.width, c.screen.width / 2) << placed;
    ASSERT_LT(placed.width, size.width) << placed;
    const std::string shot = dir.path("screen.png");
    ASSERT_EQ(std::system((on + "import -window root " + shot).c_str()), 0);
    const cv::Mat seen = cv::imread(shot, cv::IMREAD_COLOR);
    ASSERT_EQ(seen.size(), c.screen);
    // The image is as wide as the window, scaled as a whole: both corners and all of the red.
    const double scale = static_cast<double>(placed.width) / size.width;
    const double cornerArea = corner * scale * corner * scale;
    EXPECT_GT(countColour(seen, testing::kBlue), 0.9 * cornerArea);
    EXPECT_GT(countColour(seen, kGreen), 0.9 * cornerArea) << "the bottom-right corner is not seen";
    EXPECT_GT(countColour(seen, kRed), 0.95 * (size.area() * scale * scale - 2 * cornerArea));
    ASSERT_EQ(std::system((on + "xdotool windowfocus --sync " + window + " key Escape").c_str()),
              0);
    EXPECT_EQ(program.finish(20), 0) << program.err();
    const std::vector<cv::Mat> stored = readAllFrames(out);
    ASSERT_GE(stored.size(), 1u);
    EXPECT_LT(stored.size(), 200u) << "Escape did not end the run";
    EXPECT_EQ(stored[0].size(), size);
    EXPECT_TRUE(
        looksLike(stored[0], {size.width - corner, size.height - corner, corner, corner}, kGreen));
    EXPECT_TRUE(looksLike(stored[0], {0, 0, corner, corner}, testing::kBlue));
  }
}

TEST(NoDisplay, IsWhatTheToolkitWouldFindNoDisplayIn) {
  TempDir dir;
  const std::string clip = dir.path("clip.avi");
  ASSERT_TRUE(makeCountingClip(clip, {160, 48}, 25, 5));
  // A compositor's socket, which Qt 5 does not use unless told to.
  const std::string socketPath = dir.path("runtime/wayland-0");
  mkdir(dir.path("runtime").c_str(), 0700);
  const int server = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(server, 1), 0);
  const std::vector<std::string> cases[] = {
      {"WAYLAND_DISPLAY=wayland-0"},
      {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=wayland-0"},  // its plugin is not installed
      {"QT_QPA_PLATFORM=nosuch;wayland-egl", "WAYLAND_DISPLAY=wayland-0"},
  };
  for (const std::vector<std::string>& env : cases) {
    Launch setup;
    setup.env = env;
    const std::string out = dir.path("out.avi");
    Program program(dir, {clip, clip, out}, setup);
    EXPECT_EQ(program.finish(), 0) << ::testing::PrintToString(env) << program.err();
    EXPECT_EQ(program.err(),
              "No display found; storing the videos without showing them.\nStored 10 frames in '" +
                  out + "'.\n");
    EXPECT_EQ(storedNumbers(out).size(), 10u);
  }
  close(server);
}

TEST(NoDisplay, ADisplayThatTakesTheConnectionAndNeverAnswersIsNone) {
  TempDir dir;
  const std::string clip = dir.path("clip.avi");
  ASSERT_TRUE(makeCountingClip(clip, {160, 48}, 25, 5));
  testing::SilentXServer silent;
  ASSERT_TRUE(silent.listening());
  Launch setup;
  setup.env = {"DISPLAY=" + silent.display()};
  const std::string out = dir.path("out.avi");
  Program program(dir, {clip, clip, out}, setup);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_EQ(program.err(), "The display '" + silent.display() +
                               "' took the connection but did not answer within 2 seconds; "
                               "storing the videos without showing them.\nStored 10 frames in '" +
                               out + "'.\n");
  EXPECT_EQ(storedNumbers(out), std::vector<int>({0, 1, 2, 3, 4, 0, 1, 2, 3, 4}));
  EXPECT_EQ(cv::VideoCapture(out, cv::CAP_FFMPEG).get(cv::CAP_PROP_FRAME_COUNT), 10);
}

// A soft limit is raised to the hard one; a hard limit too small for the window stores the
// join without one, instead of the toolkit aborting or hanging on the way.
TEST(Window, TooFewFilesForTheWindowStoreTheJoinWithoutOne) {
  if (!haveDisplay()) GTEST_SKIP() << "needs an X display (xvfb-run)";
  TempDir dir;
  const std::string clip = dir.path("clip.avi");
  ASSERT_TRUE(makeCountingClip(clip, {160, 48}, 25, 5));
  // Below a dozen files even storing cannot be had: a writer needs a few of its own.
  const struct {
    int limit;
    bool hard;
    // A hard limit of 20 leaves the sanitizers' own files room too.
  } cases[] = {{6, false}, {14, false}, {20, true}};
  for (const auto& c : cases) {
    const std::string out = dir.path(cv::format("out%d%d.avi", c.limit, c.hard));
    Launch setup = Launch::of(Screen::kWindow);
    setup.shellSetup = (c.hard ? "ulimit -n " : "ulimit -S -n ") + std::to_string(c.limit);
    Program program(dir, {clip, clip, out, "--FPS", "100"}, setup);
    EXPECT_EQ(program.finish(), 0) << setup.shellSetup << "\n" << program.err();
    const std::string err = program.err();
    if (c.hard) {
      EXPECT_NE(err.find(" more files can be opened, and a window takes "), std::string::npos)
          << setup.shellSetup << "\n"
          << err;
      EXPECT_NE(err.find("; storing the videos without showing them.\n"), std::string::npos) << err;
      EXPECT_EQ(program.out().find("Hot keys"), std::string::npos) << setup.shellSetup;
    } else {
      EXPECT_NE(program.out().find("Hot keys"), std::string::npos) << setup.shellSetup << err;
    }
    EXPECT_EQ(storedNumbers(out), std::vector<int>({0, 1, 2, 3, 4, 0, 1, 2, 3, 4}))
        << setup.shellSetup;
    EXPECT_EQ(cv::VideoCapture(out, cv::CAP_FFMPEG).get(cv::CAP_PROP_FRAME_COUNT), 10)
        << setup.shellSetup;
  }
}

// A user of its own, whom limits bind (root's threads are not counted), and what it needs to
// run the program: a copy of it and a clip where it can reach them, and the display's authority.
class OtherUser : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' own threads and address space count against the limits, "
                    "and their files are not for nobody to read";
#endif
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "needs root and setpriv to run the program as nobody, whom a limit binds";
    }
    if (!shell("ps -o pid= -u 65534").empty()) {
      GTEST_SKIP() << "nobody runs other processes, which would count against the limit";
    }
    chmod(dir.root().c_str(), 0777);
    // A copy where nobody reaches it: the build folder may be private.
    ASSERT_EQ(std::system(("cp '" + std::string(CLIPTAIL_BINARY) + "' " + binary).c_str()), 0);
    chmod(binary.c_str(), 0755);
    if (shell("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c 'test -x " +
              binary + " && echo reached'") != "reached") {
      GTEST_SKIP() << "nobody cannot reach " << dir.root();
    }
    // The display's authority, which only root may read where it is.
    if (const char* authority = std::getenv("XAUTHORITY")) {
      ASSERT_EQ(std::system(("cp '" + std::string(authority) + "' " + ownAuthority).c_str()), 0);
      chmod(ownAuthority.c_str(), 0644);
    }
    mkdir(runtime.c_str(), 0700);
    ASSERT_EQ(chown(runtime.c_str(), 65534, 65534), 0);
  }

  // The program as nobody, after `shellSetup` (a limit).
  Launch asNobody(Screen screen, const std::string& shellSetup) const {
    Launch setup = Launch::of(screen);
    setup.runner = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    setup.binary = binary;
    setup.env = {"XAUTHORITY=" + ownAuthority, "XDG_RUNTIME_DIR=" + runtime};
    setup.shellSetup = shellSetup;
    return setup;
  }

  TempDir dir;
  const std::string binary = dir.path("cliptail");
  const std::string ownAuthority = dir.path("authority");
  const std::string runtime = dir.path("runtime");
};

// Every thread the run starts, the libraries' included, is counted: from a limit of one thread
// up, the program never aborts or hangs, stores the join whole once one reader and one writer
// can run, opens the window once its threads fit too, and below that refuses in one line,
// leaving the output that was there as it was. In every container: x264 starts half as many
// threads again as it is given.
TEST_F(OtherUser, AnyThreadLimitStoresTheJoinWholeOrRefusesItBeforeTheOutputIsTouched) {
  // H.264, whose decoders start threads of their own.
  const std::string clip = dir.path("clip.ts");
  ASSERT_TRUE(makeSizeChangingStream(clip, {640, 480}, {640, 480}, 12));
  chmod(clip.c_str(), 0644);
  std::vector<int> whole = countFrom(0, 12);
  for (int n : countFrom(0, 12)) whole.push_back(n);
  for (int n : countFrom(0, 24)) whole.push_back(n % 12);
  const struct {
    int limit;
    Screen screen;
    bool stored;
    bool window;
  } cases[] = {
      {1, Screen::kNone, false, false},   {2, Screen::kNone, false, false},
      {3, Screen::kWindow, false, false}, {4, Screen::kNone, true, false},
      {4, Screen::kWindow, true, false},  {8, Screen::kNone, true, false},
      {12, Screen::kWindow, true, false}, {13, Screen::kWindow, true, true},
      {16, Screen::kNone, true, false},   {20, Screen::kWindow, true, true},
      {30, Screen::kWindow, true, true},  {44, Screen::kWindow, true, true},
      {64, Screen::kNone, true, false},
  };
  for (const std::string container : {".avi", ".mp4", ".webm"}) {
    for (const auto& c : cases) {
      if (c.screen == Screen::kWindow && !haveDisplay()) continue;
      const std::string row = container + " under ulimit -u " + std::to_string(c.limit) +
                              (c.screen == Screen::kWindow ? " in a window" : " without a display");
      const std::string out = dir.path("out" + std::to_string(c.limit) + container);
      testing::writeBytes(out, "what was there");
      chmod(out.c_str(), 0666);
      // At the clip's own rate: a rate of its own would be named on standard error.
      Program program(
          dir, {clip, clip, out, "--overwrite"},
          asNobody(c.screen, "ulimit -p " + std::to_string(c.limit)));  // dash: -p is -u
      const int status = program.finish();
      const std::string err = program.err();
      EXPECT_EQ(status, c.stored ? 0 : 1) << row << "\n" << err;
      EXPECT_EQ(err.find("terminate called"), std::string::npos) << row << err;
      EXPECT_EQ(program.out().find("Hot keys") != std::string::npos, c.window) << row << err;
      if (!c.stored) {
        EXPECT_EQ(err, "Cannot store into '" + out + "': only " + std::to_string(c.limit - 1) +
                           " more threads can be started (ulimit -u), and storing takes 3; nothing "
                           "is stored.\n")
            << row;
        EXPECT_EQ(testing::readBytes(out), "what was there") << row;
        continue;
      }
      if (!c.window && c.screen == Screen::kWindow) {
        EXPECT_NE(err.find(" more threads can be started, and a window takes 8; storing the videos "
                           "without showing them.\n"),
                  std::string::npos)
            << row << err;
      }
      EXPECT_EQ(storedNumbers(out), whole) << row;
    }
  }
}

// The writers and the frames in flight are sized to the address space left: every limit from
// where the libraries load stores the 1920x1080 join whole, or refuses it in one line before the
// output is touched. x264's lookahead is counted too: without it an .mp4 under 1000000 ran out
// of memory part-way.
TEST(Memory, AnAddressSpaceLimitStoresTheJoinWholeOrRefusesIt) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's shadow memory takes no address-space limit";
#endif
  TempDir dir;
  const std::string clip = dir.path("hd.avi");
  ASSERT_TRUE(makeCountingClip(clip, {1920, 1080}, 25, 40));
  std::vector<int> whole = countFrom(0, 40);
  for (int n : countFrom(0, 40)) whole.push_back(n);
  const struct {
    long kib;  // as ulimit -v sets it; 0 for none
    const char* container;
    bool stored;
  } cases[] = {{400000, ".avi", false}, {800000, ".avi", true}, {1200000, ".avi", true},
               {2000000, ".avi", true}, {0, ".avi", true},      {600000, ".mp4", false},
               {1000000, ".mp4", true}};
  for (const auto& c : cases) {
    const std::string out = dir.path("out" + std::to_string(c.kib) + c.container);
    testing::writeBytes(out, "what was there");
    Launch setup = Launch::of(Screen::kNone);
    if (c.kib > 0) setup.shellSetup = "ulimit -v " + std::to_string(c.kib);
    Program program(dir, {clip, clip, out, "--overwrite"}, setup);
    EXPECT_EQ(program.finish(), c.stored ? 0 : 1) << c.kib << "\n" << program.err();
    const std::string err = program.err();
    if (c.stored) {
      EXPECT_EQ(err, "No display found; storing the videos without showing them.\n" +
                         storedSaid(whole.size(), out))
          << c.kib;
      EXPECT_EQ(storedNumbers(out), whole) << c.kib;
      continue;
    }
    const std::string start = "Cannot store into '" + out + "': only ";
    EXPECT_EQ(err.rfind(start, 0), 0u) << err;
    EXPECT_NE(err.find(" MiB more memory can be taken (ulimit -v), and storing frames of 1920x1080 "
                       "takes "),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    EXPECT_EQ(testing::readBytes(out), "what was there") << c.kib;
  }
}

TEST(Window, EscapeWhileANetworkInputStallsEndsTheRunWithTheFramesShown) {
  if (!haveDisplay()) GTEST_SKIP() << "needs an X display (xvfb-run)";
  TempDir dir;
  const std::string clip = dir.path("counting.avi");
  ASSERT_TRUE(makeCountingClip(clip, {160, 48}, 25, 200));
  const std::string green = dir.path("green.avi");
  ASSERT_TRUE(makeClip(green, {160, 48}, 25, 10, kGreen));
  const std::string body = readBytes(clip);
  const size_t sent = body.size() * 2 / 5;
  // The frames that the head holds, as a reader of it alone finds them.
  const std::string head = dir.path("head.avi");
  {
    FILE* file = std::fopen(head.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(body.data(), 1, sent, file);
    std::fclose(file);
  }
  const int held = static_cast<int>(readAllFrames(head).size());
  ASSERT_GT(held, 20);
  testing::StallingHttpServer server(body, sent);
  ASSERT_TRUE(server.listening());
  const std::string out = dir.path("out.avi");
  Program program(dir, {server.url("counting.avi"), green, out, "--FPS", "100"}, Screen::kWindow);
  const std::string window = findWindow();
  ASSERT_FALSE(window.empty()) << program.err();
  ASSERT_TRUE(server.stalled());
  // Shown up to the last few frames that came: from then on the run waits on the network.
  const std::string near = "Cliptail - input 1, frame " + std::to_string(held - 3);
  std::string title;
  for (int i = 0; i < 2000 && title.rfind(near, 0) != 0 && program.running(); ++i) {
    title = shell("timeout 20 xdotool getwindowname " + window);
    if (title.rfind("Cliptail - input 1, frame ", 0) == 0 &&
        std::stoi(title.substr(std::strlen("Cliptail - input 1, frame "))) >= held - 3) {
      break;
    }
  }
  ASSERT_TRUE(program.running()) << program.err();
  ASSERT_EQ(
      std::system(("timeout 20 xdotool windowfocus --sync " + window + " key Escape").c_str()), 0);
  // The reader stays held until the network gives up, well after this.
  EXPECT_EQ(program.finish(10), 0) << program.err();
  EXPECT_EQ(program.out().find("Processing the 2nd"), std::string::npos);
  const std::vector<int> numbers = finishedPrefix(out);
  EXPECT_GE(numbers.size(), static_cast<size_t>(held - 3));
  EXPECT_LE(numbers.size(), static_cast<size_t>(held));
}

TEST(NoDisplay, ADumbTerminalGetsNoEscapeSequences) {
  TempDir dir;
  const std::string clip = dir.path("clip.avi");
  ASSERT_TRUE(makeCountingClip(clip, {160, 48}, 25, 40));
  for (const char* term : {"TERM=dumb", ""}) {
    Launch setup = Launch::of(Screen::kNone, true);
    setup.unset = {"TERM"};
    if (term[0] != '\0') setup.env = {term};
    Program program(dir, {clip, clip, dir.path("out.avi")}, setup);
    EXPECT_EQ(program.finish(), 0);
    const std::string text = program.terminalText();
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_NE(text.find("\rinput 1, frame 1 of 40"), std::string::npos) << text;
    EXPECT_NE(text.find("Stored 80 frames in '" + dir.path("out.avi") + "'.\r\n"),
              std::string::npos)
        << text;
  }
}

TEST(Messages, SayWhatToDo) {
  TempDir dir;
  const std::string clip = dir.path("clip.avi");
  ASSERT_TRUE(makeCountingClip(clip, {160, 48}, 25, 3));
  ASSERT_TRUE(makeCountingClip(dir.path("-clip.avi"), {160, 48}, 25, 3));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(cv::imwrite(dir.path(cv::format("img%03d.png", i)), cv::Mat(48, 160, CV_8UC3)));
  }
  mkdir(dir.path("shots").c_str(), 0700);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(cv::imwrite(dir.path(cv::format("shots/frame%03d.png", i)),
                            testing::countingFrame({160, 48}, i)));
  }
  testing::writeBytes(dir.path("shots/notes.txt"), "taken on a Tuesday\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;
  } cases[] = {
      {{"clip.avi", "--FPS", "30", "clip.avi", "o0.avi"},
       1,
       "'--FPS 30' stands where the second input and the output go, pushing 'clip.avi' and "
       "'o0.avi' past the output's place: put --FPS 30 after the output; nothing was opened.\n"},
      {{"shots", "clip.avi", "o8.avi"},
       1,
       "Could not access video file 1.\nCannot read 'shots': it is a folder; to play the series "
       "of images in it, give the pattern 'shots/frame%03d.png' instead.\n"},
      // Patterns that name no file, which FFmpeg's image reader would have said so of.
      {{"shots/*.png", "clip.avi", "o9.avi"},
       1,
       "Could not access video file 1.\nCannot read 'shots/*.png': No such file or directory.\n"},
      {{"clip.avi", "shots/x%03d.png", "o10.avi"},
       1,
       "Could not open video file 2.\nCannot read 'shots/x%03d.png': No such file or "
       "directory.\n"},
      {{"img%03d.png", "clip.avi", "o1.avi"},
       1,
       "The series 'img%03d.png' starts at 1, but a series must start at 0: renumber its files "
       "from 0, or have ffmpeg write them from 0 (ffmpeg ... -start_number 0 'img%03d.png').\n"},
      {{"clip.avi", "clip.avi", "o2.mpg"},
       1,
       "Cannot store video in 'o2.mpg': name the output .mp4, .m4v, .webm, .avi, .mkv, .mov, "
       ".asf or .wmv.\n"},
      {{"clip.avi", "clip.avi", "o3.avi", "--FPS=10"},
       0,
       "Ignoring '--FPS=10', which is neither --FPS nor its value.\n"},
      {{"clip.avi", "clip.avi", "o4.avi", "--fps", "500"},
       0,
       "The output rate '500' is not within 1 to 100; 25 fps is used instead.\n"},
      {{"clip.avi", "clip.avi", "-o5.avi"},
       1,
       "'-o5.avi' at the output's position begins with '-', so no output video is stored; write "
       "it as ./-o5.avi to store into it.\n"},
      {{"clip.avi", "-clip.avi", "o6.avi"},
       1,
       "The second input '-clip.avi' begins with '-', so 'o6.avi' is not stored; write it as "
       "./-clip.avi to store the output.\n"},
      {{"clip.avi", "typo.avi", "o7.avi"},
       1,
       "Could not open video file 2.\nCannot read 'typo.avi': No such file or directory.\n"},
      {{"clip.avi", "shots", "o11.avi"},
       1,
       "Could not open video file 2.\nCannot read 'shots': it is a folder, not a video.\n"},
  };
  for (const Case& c : cases) {
    Launch setup;
    setup.cwd = dir.root();
    Program program(dir, c.args, setup);
    EXPECT_EQ(program.finish(), c.status) << ::testing::PrintToString(c.args);
    EXPECT_NE(program.err().find(c.line), std::string::npos)
        << ::testing::PrintToString(c.args) << "\n"
        << program.err();
    // The library's own lines stay out of the console, FFmpeg's too ("[image2 @ 0x...]").
    EXPECT_EQ(program.err().find("WARN"), std::string::npos) << program.err();
    EXPECT_EQ(program.err().find(" @ 0x"), std::string::npos) << program.err();
  }
  EXPECT_FALSE(exists(dir.path("o2.mp4")));
  // The pattern given for the folder reads it.
  Launch setup;
  setup.cwd = dir.root();
  Program program(dir, {"shots/frame%03d.png", "clip.avi", "o12.avi"}, setup);
  EXPECT_EQ(program.finish(), 0) << program.err();
  EXPECT_EQ(storedNumbers(dir.path("o12.avi")), std::vector<int>({0, 1, 2, 0, 1, 2}));
}

TEST(Arguments, ANameMeantAsAThirdInputIsNeitherWrittenOverNorJoined) {
  TempDir dir;
  const std::string a = dir.path("a.avi");
  const std::string b = dir.path("b.avi");
  const std::string third = dir.path("third.avi");
  const std::string joined = dir.path("joined.avi");
  for (const std::string& clip : {a, b, third})
    ASSERT_TRUE(makeCountingClip(clip, {160, 48}, 25, 3));
  const std::string thirdBytes = readBytes(third);
  for (const Screen screen : {Screen::kNone, Screen::kWindow}) {
    if (screen == Screen::kWindow && !haveDisplay()) continue;
    Program program(dir, {a, b, third, joined}, screen);
    EXPECT_EQ(program.finish(), 1);
    EXPECT_EQ(program.err(), "Cliptail joins two inputs into one output, but was given 4 names ('" +
                                 a + "', '" + b + "', '" + third + "', '" + joined +
                                 "'); nothing was opened.\n");
    EXPECT_EQ(program.out(), bannerAndUsage());
    EXPECT_EQ(readBytes(third), thirdBytes);
    EXPECT_FALSE(exists(joined));
  }
}

// A slip of the positions names someone's original as the output: it is left as it was, with a
// line that says what to do, in a window as without. The program's own earlier output, also one
// cut short by a stop signal, an empty file, and any file with --overwrite are replaced.
TEST(Overwrite, AFileAnotherProgramWroteIsLeftAsItWasUnlessAsked) {
  TempDir dir;
  const std::string phone = dir.path("phone.avi");
  ASSERT_TRUE(makeCountingClip(phone, {160, 48}, 25, 3));
  const std::string joined = dir.path("joined.mkv");  // an earlier join
  Program earlier(dir, {phone, phone, joined}, Screen::kNone);
  ASSERT_EQ(earlier.finish(), 0) << earlier.err();
  const std::string camera = dir.path("MVI_0042.MOV");
  ASSERT_TRUE(testing::ffmpeg(
      "-f lavfi -i testsrc=size=160x48:rate=25 -f lavfi -i sine=frequency=440 -t 1 -c:v mpeg4 "
      "-c:a aac " +
      camera));
  const std::string notes = dir.path("notes.avi");
  testing::writeBytes(notes, "Cliptail: join the two clips of the talk\n");
  const struct {
    std::string output;
    Screen screen;
  } refused[] = {{camera, Screen::kNone}, {camera, Screen::kWindow}, {notes, Screen::kNone}};
  for (const auto& c : refused) {
    if (c.screen == Screen::kWindow && !haveDisplay()) continue;
    const std::string before = readBytes(c.output);
    Program program(dir, {joined, phone, c.output}, c.screen);
    EXPECT_EQ(program.finish(), 1) << c.output;
    EXPECT_EQ(program.err(), "'" + c.output +
                                 "' exists and was not written by Cliptail: name another output, "
                                 "or add --overwrite to replace it.\n");
    EXPECT_EQ(program.out().find("Processing"), std::string::npos) << "played: " << c.output;
    EXPECT_TRUE(readBytes(c.output) == before) << c.output << " changed";
  }
  const std::vector<int> join = {0, 1, 2, 0, 1, 2, 0, 1, 2};
  {
    Program program(dir, {joined, phone, camera, "--overwrite"}, Screen::kNone);
    EXPECT_EQ(program.finish(), 0) << program.err();
    EXPECT_EQ(storedNumbers(camera), join);
  }
  const std::string empty = dir.path("empty.avi");
  testing::writeBytes(empty, "");
  // Once the program's own, the file is replaced unasked; as is an empty one.
  for (const std::string& output : {camera, empty}) {
    Program program(dir, {phone, phone, output}, Screen::kNone);
    EXPECT_EQ(program.finish(), 0) << program.err();
    EXPECT_EQ(storedNumbers(output), std::vector<int>({0, 1, 2, 0, 1, 2})) << output;
  }
  // MOV names its writer in the index written last, which a stop signal still writes.
  const std::string clip = dir.path("long.avi");
  ASSERT_TRUE(makeCountingClip(clip, {1280, 720}, 25, 600));
  const std::string cut = dir.path("cut.mov");
  Program stopped(dir, {clip, clip, cut}, Screen::kNone);
  ASSERT_TRUE(stopped.awaitOut("Processing the 1st input stream"));
  stopped.signal(SIGTERM);
  EXPECT_EQ(stopped.finish(), 128 + SIGTERM);
  ASSERT_GT(std::filesystem::file_size(cut), 0u);
  Program again(dir, {phone, phone, cut}, Screen::kNone);
  EXPECT_EQ(again.finish(), 0) << again.err();
  EXPECT_EQ(storedNumbers(cut), std::vector<int>({0, 1, 2, 0, 1, 2}));
}

TEST(OutputName, AFileSpellingOfAnInputIsThatInputAndIsNotWrittenOver) {
  TempDir dir;
  const std::string x = dir.path("x.avi");
  const std::string y = dir.path("y.avi");
  ASSERT_TRUE(makeCountingClip(x, {160, 48}, 25, 3));
  ASSERT_TRUE(makeCountingClip(y, {160, 48}, 25, 4));
  const std::string xBytes = readBytes(x);
  const std::string yBytes = readBytes(y);
  struct Case {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{"file:x.avi", "y.avi", "x.avi"}, "x.avi"},
      {{"x.avi", "file://" + y, "y.avi"}, "y.avi"},
      {{"x.avi", "file:" + y, "./y.avi"}, "./y.avi"},
  };
  for (const Case& c : cases) {
    Launch setup;
    setup.cwd = dir.root();
    Program program(dir, c.args, setup);
    EXPECT_EQ(program.finish(), 1) << ::testing::PrintToString(c.args);
    EXPECT_NE(program.err().find("Will not write the output over the input '" + c.output + "'.\n"),
              std::string::npos)
        << program.err();
    EXPECT_EQ(readBytes(x), xBytes);
    EXPECT_EQ(readBytes(y), yBytes);
  }
  // The spelling still reads the file.
  Launch setup;
  setup.cwd = dir.root();
  Program program(dir, {"file:x.avi", "file://" + y, "out.avi"}, setup);
  EXPECT_EQ(program.finish(), 0) << program.err();
  EXPECT_EQ(storedNumbers(dir.path("out.avi")), std::vector<int>({0, 1, 2, 0, 1, 2, 3}));
}

// A rate that is not a whole number is read by its leading digits, and said so.
TEST(Arguments, ARateThatIsNotAWholeNumberIsNamedWithTheRateUsed) {
  TempDir dir;
  const std::string clip = dir.path("clip.avi");
  ASSERT_TRUE(makeCountingClip(clip, {160, 48}, 25, 3));
  struct Case {
    std::string rate;
    int used;
    std::string line;
    std::string speed;  // how both inputs play at the rate used
  } cases[] = {
      {"12.5", 12, "The output rate '12.5' is not a whole number; 12 fps is used instead.\n",
       "2.08 times slower"},
      {"1e9", 1, "The output rate '1e9' is not a whole number; 1 fps is used instead.\n",
       "25 times slower"},
      {"30abc", 30, "The output rate '30abc' is not a whole number; 30 fps is used instead.\n",
       "1.2 times faster"},
      {"500", 25, "The output rate '500' is not within 1 to 100; 25 fps is used instead.\n", ""},
      {"30", 30, "", "1.2 times faster"},
  };
  for (const Case& c : cases) {
    const std::string out = dir.path("out.avi");
    Program program(dir, {clip, clip, out, "--FPS", c.rate}, Screen::kNone);
    EXPECT_EQ(program.finish(), 0) << c.rate;
    std::string speed;
    for (int input : {1, 2}) {
      if (c.speed.empty()) break;
      speed += cv::format(
          "Input %d ('%s', 25 fps) plays %s at %d fps; --FPS 25 or --keep-speed keeps its speed.\n",
          input, clip.c_str(), c.speed.c_str(), c.used);
    }
    EXPECT_EQ(program.err(), c.line + speed +
                                 "No display found; storing the videos without showing them.\n" +
                                 storedSaid(6, out));
    EXPECT_NE(program.out().find(cv::format("Combining the videos into a resolution of 160x48 at "
                                            "%d fps.\n",
                                            c.used)),
              std::string::npos)
        << program.out();
    EXPECT_EQ(cv::VideoCapture(out, cv::CAP_FFMPEG).get(cv::CAP_PROP_FPS), c.used) << c.rate;
    EXPECT_EQ(storedNumbers(out), std::vector<int>({0, 1, 2, 0, 1, 2})) << c.rate;
  }
}

// Frames are not resampled: an input at another rate than the output's is said to play faster
// or slower before it plays, on standard error, and the report stays as it was.
TEST(Messages, AnInputAtAnotherRateIsSaidToPlayFasterOrSlower) {
  TempDir dir;
  const std::string film = dir.path("film.avi");
  const std::string phone = dir.path("phone.avi");
  ASSERT_TRUE(makeCountingClip(film, {160, 48}, 24000.0 / 1001, 3));
  ASSERT_TRUE(makeCountingClip(phone, {160, 48}, 30, 3));
  const std::string filmFaster =
      "Input 1 ('film.avi', 23.976 fps) plays 1.25 times faster at 30 fps; --FPS 24 or "
      "--keep-speed keeps its "
      "speed.\n";
  struct Case {
    std::vector<std::string> args;
    int rate;
    std::string lines;
  } cases[] = {
      {{"film.avi", "phone.avi", "o1.avi"}, 30, filmFaster},
      {{"film.avi", "phone.avi", "o2.avi", "--FPS", "24"},
       24,
       "Input 2 ('phone.avi', 30 fps) plays 1.25 times slower at 24 fps; --FPS 30 or --keep-speed "
       "keeps its "
       "speed.\n"},
      {{"phone.avi", "phone.avi", "o3.avi"}, 30, ""},
      // A single input plays at no less than 25.
      {{"film.avi"},
       25,
       "Input 1 ('film.avi', 23.976 fps) plays 1.04 times faster at 25 fps; --FPS 24 or "
       "--keep-speed keeps its "
       "speed.\n"},
  };
  for (const Case& c : cases) {
    Launch setup;
    setup.cwd = dir.root();
    Program program(dir, c.args, setup);
    program.finish();
    const std::string err = program.err();
    EXPECT_EQ(err.substr(0, err.find("No display found")),
              (c.args.size() == 1 ? "Could not open video file 2.\n" : "") + c.lines)
        << ::testing::PrintToString(c.args);
    EXPECT_NE(program.out().find(cv::format(
                  "Combining the videos into a resolution of 160x48 at %d fps.\n", c.rate)),
              std::string::npos)
        << program.out();
    EXPECT_EQ(program.out().find("faster"), std::string::npos);
  }
}

// A RIFF WAVE file of a tenth of a second of silence: a file with no video in it.
std::string silentWave() {
  auto le = [](uint32_t value, int bytes) {
    std::string text;
    for (int i = 0; i < bytes; ++i) text += static_cast<char>((value >> (8 * i)) & 0xff);
    return text;
  };
  const uint32_t samples = 800;
  return "RIFF" + le(36 + samples * 2, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
         le(8000, 4) + le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(samples * 2, 4) +
         std::string(samples * 2, '\0');
}

// When the first input cannot be had, the line after the usual ones says why; the advice to
// renumber comes only for a series that really starts at 1.
TEST(Messages, TheFirstInputThatCannotBeHadIsToldByItsCause) {
  TempDir dir;
  const std::string clip = dir.path("clip.avi");
  ASSERT_TRUE(makeCountingClip(clip, {160, 48}, 25, 3));
  mkdir(dir.path("folder").c_str(), 0700);
  testing::writeBytes(dir.path("audio.wav"), silentWave());
  const std::string whole = readBytes(clip);
  testing::writeBytes(dir.path("damaged.avi"), whole.substr(0, 200) + std::string(4000, 'x'));
  testing::writeBytes(dir.path("locked.avi"), whole);
  chmod(dir.path("locked.avi").c_str(), 0);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(cv::imwrite(dir.path(cv::format("one%03d.png", i)), cv::Mat(48, 160, CV_8UC3)));
    ASSERT_TRUE(cv::imwrite(dir.path(cv::format("zero%03d.png", i)), cv::Mat(48, 160, CV_8UC3)));
  }
  testing::writeBytes(dir.path("zero000.png"), "not an image");
  const std::string advice =
      "The series 'one%03d.png' starts at 1, but a series must start at 0: renumber its files "
      "from 0, or have ffmpeg write them from 0 (ffmpeg ... -start_number 0 'one%03d.png').\n";
  struct Case {
    std::string input;
    std::string cause;
  } cases[] = {
      {"one%03d.png", advice},
      {"zero%03d.png",
       "Cannot read 'zero000.png': it is not a video or an image that the reader can open.\n"},
      {"missing.avi", "Cannot read 'missing.avi': No such file or directory.\n"},
      {"gap%03d.png", "Cannot read 'gap000.png': No such file or directory.\n"},
      {"folder", "Cannot read 'folder': it is a folder, not a video or an image.\n"},
      {"audio.wav",
       "Cannot read 'audio.wav': it is not a video or an image that the reader can "
       "open.\n"},
      {"damaged.avi", "'damaged.avi' opens as a video, but its first frame could not be read.\n"},
      {"/proc/self/cmdline",
       "Cannot read '/proc/self/cmdline': it is not a video or an image "
       "that the reader can open.\n"},
      {"locked.avi", "Cannot read 'locked.avi': Permission denied.\n"},
  };
  for (const Case& c : cases) {
    // The owner's permissions do not hold root back.
    if (c.input == "locked.avi" && geteuid() == 0) continue;
    Launch setup;
    setup.cwd = dir.root();
    Program program(dir, {c.input, "clip.avi", "out.avi"}, setup);
    EXPECT_EQ(program.finish(), 1) << c.input;
    const std::string err = program.err();
    const std::string last = "Could not access video file 1.\n" + c.cause;
    ASSERT_GE(err.size(), last.size()) << err;
    EXPECT_EQ(err.substr(err.size() - last.size()), last) << c.input << "\n" << err;
    EXPECT_EQ(err.find("starts at 1") != std::string::npos, c.cause == advice) << err;
    EXPECT_FALSE(exists(dir.path("out.avi")));
  }
}

// Where OpenCV's image library cannot be loaded, the series is one the reader cannot open,
// and one line says why.
TEST(Messages, WithoutTheImageLibraryASeriesIsUnreadableAndSaysWhyOnce) {
  TempDir dir;
  ASSERT_TRUE(makeCountingClip(dir.path("clip.avi"), {160, 48}, 25, 3));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(cv::imwrite(dir.path(cv::format("f%03d.png", i)), cv::Mat(48, 160, CV_8UC3)));
  }
  // Found before the system's, and not a library.
  mkdir(dir.path("libraries").c_str(), 0700);
  testing::writeBytes(dir.path("libraries/" + imageLibraryName()), "not a library");
  Launch setup;
  setup.cwd = dir.root();
  setup.env.push_back("LD_LIBRARY_PATH=" + dir.path("libraries"));
  Program program(dir, {"f%03d.png", "clip.avi", "out.avi"}, setup);
  EXPECT_EQ(program.finish(), 1);
  const std::string err = program.err();
  const std::string why = "Cannot read images: OpenCV's image library (" + imageLibraryName() +
                          ") could not be loaded.\n";
  const size_t at = err.find(why);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(why, at + 1), std::string::npos) << err;
  const std::string last =
      "Could not access video file 1.\n"
      "Cannot read 'f000.png': it is not a video or an image that the reader can open.\n";
  ASSERT_GE(err.size(), last.size()) << err;
  EXPECT_EQ(err.substr(err.size() - last.size()), last) << err;
  EXPECT_FALSE(exists(dir.path("out.avi")));
}

// An input of `seconds` of grey frames at `rate` frames per second with a sound of beeps at
// `at` seconds from its first frame, made by ffmpeg; `audio` gives ffmpeg's options for the
// sound, or "-an" for none.
bool makeBeepingInput(const std::string& path, const char* rate, double seconds,
                      const std::vector<double>& at, const std::string& audio = "-c:a aac",
                      int sampleRate = 48000, const char* layout = "stereo") {
  return testing::ffmpeg(cv::format("-f lavfi -i color=c=gray:s=160x48:r=%s:d=%g ", rate, seconds) +
                         cv::format("-f lavfi -i \"aevalsrc=exprs='%s':s=%d:d=%g:c=%s\" ",
                                    testing::beeps(at).c_str(), sampleRate, seconds, layout) +
                         "-c:v mjpeg " + audio + " '" + path + "'");
}

// Where the beeps at `at` seconds of an input are heard in the output, its part starting at
// frame `first` at `rate` and its sound played `stretch` times faster.
std::vector<double> heardAt(int64_t first, int rate, const std::vector<double>& at,
                            double stretch = 1) {
  std::vector<double> times;
  for (const double second : at)
    times.push_back(static_cast<double>(first) / rate + second / stretch);
  return times;
}

// Every beep in `out`'s sound, as a player presents it, at its own 1000 Hz: a sound played
// faster by resampling would be higher.
void expectBeepsAtTheirOwnPitch(const std::string& out) {
  const std::vector<float> sound = testing::presentedSound(out);
  for (const double at : testing::onsets(sound)) {
    EXPECT_NEAR(testing::toneAt(sound, at + 0.02), 1000, 20) << out << " " << at;
  }
}

// The sound of `out`, as a player presents it, holds the beeps `expected` (seconds from the
// first frame), each from 40 ms early to 60 ms late, and lasts as long as its pictures,
// `seconds`, from 40 ms shorter to 100 ms longer; beeps heard from `until` on are not
// counted. The offsets are printed for the record, and given.
std::vector<double> expectSoundInTime(const std::string& out, const std::vector<double>& expected,
                                      double seconds, double until = 1e9) {
  const std::vector<float> sound = testing::presentedSound(out);
  const double length = static_cast<double>(sound.size()) / 48000;
  EXPECT_GE(length, seconds - 0.04) << out;
  EXPECT_LE(length, seconds + 0.1) << out;
  std::vector<double> found = testing::onsets(sound);
  found.erase(
      std::remove_if(found.begin(), found.end(), [until](double at) { return at >= until; }),
      found.end());
  EXPECT_EQ(found.size(), expected.size()) << out << " " << ::testing::PrintToString(found);
  std::string record = out.substr(out.rfind('/') + 1) + ": ";
  const std::vector<double> offsets = testing::offsets(found, expected);
  for (const double offset : offsets) {
    EXPECT_GE(offset, -0.04) << out << " " << ::testing::PrintToString(found);
    EXPECT_LE(offset, 0.06) << out << " " << ::testing::PrintToString(found);
    record += cv::format("%+.1f ", offset * 1000);
  }
  std::printf("%sms; %.1f ms longer than the pictures\n", record.c_str(),
              (length - seconds) * 1000);
  return offsets;
}

// The sound of `out`, a 25 fps join of an input beeping at `beepsAt` stopped part-way, ends
// where its frames end, the beeps before that in time.
void expectSoundEndsWithTheFrames(const std::string& out, const std::vector<double>& beepsAt) {
  const double seconds = static_cast<double>(readAllFrames(out).size()) / 25;
  // The beeps that start before the end, less one that the end may cut too short to hear.
  const double until = seconds - 0.05;
  std::vector<double> expected;
  for (const double at : beepsAt) {
    if (at < until) expected.push_back(at);
  }
  expectSoundInTime(out, expected, seconds, until);
}

TEST(Sound, EveryContainerPlaysEachPartsBeepsWithItsFrames) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg and mpv";
  TempDir dir;
  const std::string first = dir.path("first.mp4");
  const std::string second = dir.path("second.mkv");
  // AAC at 44.1 kHz, then MP3 at 48 kHz: the joint is 75 frames in, at 3 s.
  ASSERT_TRUE(makeBeepingInput(first, "25", 3, {0.5, 1.5, 2.5}, "-c:a aac", 44100));
  ASSERT_TRUE(makeBeepingInput(second, "25", 2, {0.04, 1.2}, "-c:a libmp3lame"));
  std::vector<double> expected = heardAt(0, 25, {0.5, 1.5, 2.5});
  for (const double at : heardAt(75, 25, {0.04, 1.2})) expected.push_back(at);
  const struct {
    const char* container;
    const char* codec;
  } cases[] = {{".avi", "mp3"},   {".mkv", "mp3"}, {".mov", "aac"}, {".asf", "wmav2"},
               {".wmv", "wmav2"}, {".mp4", "aac"}, {".m4v", "aac"}, {".webm", "opus"}};
  for (const auto& c : cases) {
    const std::string out = dir.path(std::string("out") + c.container);
    Program program(dir, {first, second, out}, Screen::kNone);
    EXPECT_EQ(program.finish(), 0) << c.container;
    EXPECT_EQ(program.err(), "No display found; storing the videos without showing them.\n" +
                                 storedSaid(125, out));
    EXPECT_EQ(testing::audioStreamOf(out), std::string(c.codec) + ",48000,2");
    EXPECT_EQ(readAllFrames(out).size(), 125u) << c.container;
    // Placed to the millisecond, where an encoder's priming left in place would be 21 to 43.
    for (const double offset : expectSoundInTime(out, expected, 5)) {
      EXPECT_NEAR(offset, 0, 0.005) << c.container;
    }
    // As a player that follows the file's timestamps presents it (WMA's first decoded frame
    // once carried 85 ms): from the first frame's time on.
    const double start = testing::firstFrameTime(out, "v:0");
    EXPECT_NEAR(testing::firstFrameTime(out, "a:0"), start, 0.005) << c.container;
    const std::vector<double> timed = testing::onsetsByTimestamps(out);
    EXPECT_EQ(timed.size(), expected.size()) << c.container << ::testing::PrintToString(timed);
    for (size_t i = 0; i < timed.size() && i < expected.size(); ++i) {
      EXPECT_NEAR(timed[i] - start, expected[i], 0.005) << c.container << ", beep " << i;
    }
    // And mpv in time, from its first frame on (it once began 85 ms apart in ASF).
    const std::vector<double> syncs = testing::mpvAvSync(out, 1);
    EXPECT_GE(syncs.size(), 20u) << c.container << ": frames shown in the first second";
    double worst = 0;
    for (const double sync : syncs) worst = std::max(worst, std::fabs(sync));
    EXPECT_LE(worst, 0.05) << c.container << ::testing::PrintToString(syncs);
    std::printf("%s: the first decoded sound at %+.1f ms, mpv's worst A-V %.1f ms\n", c.container,
                (testing::firstFrameTime(out, "a:0") - start) * 1000, worst * 1000);
  }
}

TEST(Sound, A24FpsInputStoredAt30PlaysFasterWithItsPitchKept) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg and mpv";
  TempDir dir;
  const std::string film = dir.path("film.mp4");
  const std::string tv = dir.path("tv.mp4");
  ASSERT_TRUE(makeBeepingInput(film, "24000/1001", 3, {0.5, 1.5, 2.5}));
  ASSERT_TRUE(makeBeepingInput(tv, "30", 1, {0.5}));
  const std::string out = dir.path("out.avi");
  Program program(dir, {film, tv, out}, Screen::kNone);
  EXPECT_EQ(program.finish(), 0);
  const size_t filmFrames = readAllFrames(film).size();
  ASSERT_EQ(readAllFrames(out).size(), filmFrames + 30);
  // Its true rate, not 24: 30 / (24000 / 1001).
  std::vector<double> expected = heardAt(0, 30, {0.5, 1.5, 2.5}, 1.25125);
  for (const double at : heardAt(static_cast<int64_t>(filmFrames), 30, {0.5})) {
    expected.push_back(at);
  }
  expectSoundInTime(out, expected, static_cast<double>(filmFrames + 30) / 30);
  // Played faster by resampling, the beep would be at 1251 Hz.
  expectBeepsAtTheirOwnPitch(out);
}

// A part without sound is silence of its own length: the next part's sound stays with its
// frames, and the whole lasts as long as the pictures.
TEST(Sound, APartWithoutSoundIsSilenceOfItsOwnLength) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg and mpv";
  TempDir dir;
  const std::string beeping = dir.path("beeping.mp4");
  const std::string mute = dir.path("mute.avi");
  const std::string short_ = dir.path("short.mkv");  // its sound ends a second before its frames
  ASSERT_TRUE(makeBeepingInput(beeping, "25", 2, {0.3, 1.4}));
  ASSERT_TRUE(makeBeepingInput(mute, "25", 1.6, {}, "-an"));
  ASSERT_TRUE(testing::ffmpeg(
      "-f lavfi -i color=c=gray:s=160x48:r=25:d=2 -f lavfi -i "
      "\"aevalsrc=exprs='" +
      testing::beeps({0.2}) + "':s=48000:d=1\" -c:v mjpeg -c:a aac '" + short_ + "'"));
  mkdir(dir.path("series").c_str(), 0700);
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(cv::imwrite(dir.path(cv::format("series/%02d.png", i)),
                            cv::Mat(48, 160, CV_8UC3, cv::Scalar::all(128))));
  }
  // A sound of a codec that no decoder knows: the audio stream's format tag, in the second
  // stream format of the header, made one.
  const std::string unknown = dir.path("unknown.avi");
  ASSERT_TRUE(makeBeepingInput(unknown, "25", 1.6, {0.5}, "-c:a pcm_s16le"));
  std::string bytes = readBytes(unknown);
  const size_t format = bytes.find("strf", bytes.find("strf") + 4);
  ASSERT_NE(format, std::string::npos);
  bytes.replace(format + 8, 2, "\x77\x77");
  testing::writeBytes(unknown, bytes);
  struct Case {
    std::string first;
    std::string second;
    std::vector<double> expected;
    double seconds;
    std::string line;  // on standard error, before the rest
  } cases[] = {
      {mute, beeping, heardAt(40, 25, {0.3, 1.4}), 3.6, ""},
      {dir.path("series/%02d.png"), beeping, heardAt(30, 25, {0.3, 1.4}), 3.2, ""},
      {beeping, mute, heardAt(0, 25, {0.3, 1.4}), 3.6, ""},
      {short_, beeping, {0.2, 2.3, 3.4}, 4, ""},
      {unknown, beeping, heardAt(40, 25, {0.3, 1.4}), 3.6,
       "The sound of input 1 ('" + unknown +
           "') is not carried: its codec is not one FFmpeg knows; its part of the output is "
           "silent.\n"},
  };
  for (const Case& c : cases) {
    const std::string out = dir.path("out.mkv");
    Program program(dir, {c.first, c.second, out}, Screen::kNone);
    EXPECT_EQ(program.finish(), 0) << c.first;
    EXPECT_EQ(program.err(), c.line +
                                 "No display found; storing the videos without showing them.\n" +
                                 storedSaid(readAllFrames(out).size(), out));
    EXPECT_EQ(testing::audioStreamOf(out), "mp3,48000,2") << c.first;
    expectSoundInTime(out, c.expected, c.seconds);
  }
}

TEST(Sound, WithoutAnyOrWithNoAudioTheOutputHoldsPicturesOnly) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg and mpv";
  TempDir dir;
  const std::string beeping = dir.path("beeping.mp4");
  const std::string mute = dir.path("mute.avi");
  ASSERT_TRUE(makeBeepingInput(beeping, "25", 1, {0.3}));
  ASSERT_TRUE(makeBeepingInput(mute, "25", 1, {}, "-an"));
  const std::string out = dir.path("out.avi");
  const std::vector<std::string> cases[] = {
      {mute, mute, out},
      {beeping, beeping, out, "--no-audio"},
      {beeping, beeping, out, "--FPS", "25", "--NO-AUDIO"},
      {beeping, beeping, out, "--no-audio", "--FPS", "25"},
  };
  for (const std::vector<std::string>& args : cases) {
    Program program(dir, args, Screen::kNone);
    EXPECT_EQ(program.finish(), 0) << ::testing::PrintToString(args);
    // No line says the option is not known.
    EXPECT_EQ(program.err(),
              "No display found; storing the videos without showing them.\n" + storedSaid(50, out));
    EXPECT_EQ(testing::audioStreamOf(out), "") << ::testing::PrintToString(args);
    EXPECT_EQ(readAllFrames(out).size(), 50u) << ::testing::PrintToString(args);
  }
}

// However the run is stopped, the sound ends where the frames in the file end.
TEST(Sound, AStopPartWayEndsTheSoundWhereTheFramesEnd) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg and mpv";
  TempDir dir;
  const std::string clip = dir.path("long.mkv");
  std::vector<double> beepsAt;
  for (double at = 0.25; at < 30; at += 1) beepsAt.push_back(at);
  ASSERT_TRUE(testing::ffmpeg(
      "-f lavfi -i testsrc2=s=640x360:r=25:d=30 -f lavfi -i \"aevalsrc=exprs='" +
      testing::beeps(beepsAt) + "':s=48000:d=30:c=stereo\" -c:v mjpeg -c:a aac '" + clip + "'"));
  for (const Screen screen : {Screen::kNone, Screen::kWindow}) {
    if (screen == Screen::kWindow && !haveDisplay()) continue;
    const std::string out = dir.path(screen == Screen::kNone ? "stored.avi" : "shown.avi");
    Program program(dir, {clip, clip, out}, screen);
    if (screen == Screen::kWindow) {
      // A few beeps' worth of frames shown.
      const std::string window = findWindow();
      ASSERT_FALSE(window.empty());
      while (program.running() && titleFrame(window) < 60) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else {
      // A few segments stored.
      while (program.running() &&
             (!std::filesystem::exists(out) || std::filesystem::file_size(out) < 400000)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    ASSERT_TRUE(program.running()) << out;
    program.signal(SIGINT);
    EXPECT_EQ(program.finish(), 130);
    const size_t frames = readAllFrames(out).size();
    ASSERT_GE(frames, 25u) << out;
    ASSERT_LT(frames, 1500u) << out;
    expectSoundEndsWithTheFrames(out, beepsAt);
  }
}

// A file that takes no more ends the sound where its frames end too.
TEST(Sound, AWriteThatFailsEndsTheSoundWhereTheFramesEnd) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg and mpv";
  TempDir dir;
  const std::string clip = dir.path("clip.mkv");
  ASSERT_TRUE(
      testing::ffmpeg("-f lavfi -i testsrc2=s=640x480:r=25:d=6 -f lavfi -i "
                      "\"aevalsrc=exprs='" +
                      testing::beeps({0.5, 1.5, 2.5, 3.5, 4.5, 5.5}) +
                      "':s=48000:d=6:c=stereo\" -c:v mjpeg -c:a aac '" + clip + "'"));
  // The container must be readable without its end: MOV's index comes last.
  for (const char* container : {".avi", ".mkv", ".asf"}) {
    const std::string out = dir.path(std::string("limited") + container);
    Launch setup;
    setup.fileSizeLimitKib = 400;
    Program program(dir, {clip, clip, out}, setup);
    EXPECT_EQ(program.finish(), 1) << container;
    const long long held = framesItSaysItHolds(program.err(), out);
    ASSERT_GT(held, 0) << program.err();
    ASSERT_LT(held, 300) << program.err();
    // The frame the failed write cut may be there too. A Matroska file is cut back to its last
    // whole cluster, which holds the sound its MP3 encoder had given out by then: up to its
    // delay and a frame of it (1105 and 1152 samples) and what the muxer interleaves behind the
    // pictures, short of their end.
    const double seconds = static_cast<double>(held) / 25;
    const double heldBack = std::string(container) == ".mkv" ? 0.1 : 0;
    const std::vector<float> sound = testing::presentedSound(out);
    const double length = static_cast<double>(sound.size()) / 48000;
    EXPECT_GE(length, seconds - 0.04 - heldBack) << container;
    EXPECT_LE(length, seconds + 0.04 + 0.1) << container;
  }
}

TEST(Sound, OfAnInputOfTwoAudioStreamsTheDefaultIsCarriedAndBothAreNamed) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg and mpv";
  TempDir dir;
  const std::string two = dir.path("two.mkv");
  ASSERT_TRUE(testing::ffmpeg(
      "-f lavfi -i color=c=gray:s=160x48:r=25:d=2 -f lavfi -i \"aevalsrc=exprs='" +
      testing::beeps({0.3}) + "':s=44100:d=2:c=mono\" -f lavfi -i \"aevalsrc=exprs='" +
      testing::beeps({1.1}) +
      "':s=48000:d=2:c=stereo\" -map 0 -map 1 -map 2 -c:v mjpeg -c:a:0 libmp3lame -c:a:1 aac "
      "-disposition:a:0 0 -disposition:a:1 default '" +
      two + "'"));
  const std::string out = dir.path("out.avi");
  Program program(dir, {two, two, out}, Screen::kNone);
  EXPECT_EQ(program.finish(), 0);
  const std::string line = "Input %d ('" + two +
                           "') holds 2 audio streams, and the sound of stream 2 is carried: "
                           "stream 1, mp3 44100 Hz mono; stream 2, aac 48000 Hz stereo, the "
                           "default.\n";
  EXPECT_EQ(program.err(), cv::format(line.c_str(), 1) + cv::format(line.c_str(), 2) +
                               "No display found; storing the videos without showing them.\n" +
                               storedSaid(readAllFrames(out).size(), out));
  std::vector<double> expected = heardAt(0, 25, {1.1});
  expected.push_back(heardAt(50, 25, {1.1})[0]);
  expectSoundInTime(out, expected, 4);
}

TEST(Sound, MonoAndSurroundAtRatesFrom8To96KhzPlayInTime) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg and mpv";
  TempDir dir;
  struct Input {
    int rate;
    const char* layout;
    const char* codec;
  };
  struct Case {
    Input first;
    Input second;
    int channels;  // of the output
  } cases[] = {
      {{8000, "mono", "pcm_s16le"}, {96000, "5.1", "aac"}, 2},
      {{11025, "mono", "libmp3lame"}, {22050, "mono", "pcm_s16le"}, 1},
      {{32000, "stereo", "libmp3lame"}, {88200, "mono", "pcm_s16le"}, 2},
  };
  for (const Case& c : cases) {
    const std::string first = dir.path(cv::format("first%d.mkv", c.first.rate));
    const std::string second = dir.path(cv::format("second%d.mkv", c.second.rate));
    ASSERT_TRUE(makeBeepingInput(first, "25", 1.6, {0.2, 1.0}, std::string("-c:a ") + c.first.codec,
                                 c.first.rate, c.first.layout));
    ASSERT_TRUE(makeBeepingInput(second, "25", 1.6, {0.6}, std::string("-c:a ") + c.second.codec,
                                 c.second.rate, c.second.layout));
    const std::string out = dir.path(cv::format("out%d.avi", c.first.rate));
    Program program(dir, {first, second, out}, Screen::kNone);
    EXPECT_EQ(program.finish(), 0) << out;
    EXPECT_EQ(testing::audioStreamOf(out), cv::format("mp3,48000,%d", c.channels));
    std::vector<double> expected = heardAt(0, 25, {0.2, 1.0});
    expected.push_back(heardAt(40, 25, {0.6})[0]);
    expectSoundInTime(out, expected, 3.2);
  }
}

// A mix-down sums the channels: it is scaled so that it never goes over full scale, and by
// as much whatever the input's samples and whether atempo comes after it.
TEST(Sound, AMixDownNeverGoesOverFullScaleAndKeepsItsLevelWhenStretched) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg and mpv";
  TempDir dir;
  const std::string video = "-f lavfi -i color=c=gray:s=160x48:r=24:d=2 ";
  // Every channel at -1.9 dBFS, all together, where the sum is the largest.
  const struct {
    const char* name;
    const char* layout;
    double amplitude;
    const char* codec;
  } loud[] = {{"ac3.mkv", "5.1", 0.74, "ac3"}, {"flac.mkv", "7.1", 0.8, "flac"}};
  for (const auto& c : loud) {
    const std::string input = dir.path(c.name);
    ASSERT_TRUE(testing::ffmpeg(video +
                                cv::format("-f lavfi -i \"aevalsrc=exprs='%g*sin(2*PI*440*t)':"
                                           "s=48000:d=2:c=%s\" -c:v mjpeg -c:a %s '",
                                           c.amplitude, c.layout, c.codec) +
                                input + "'"));
    const double in = testing::peakDb(testing::decodedSound(input));
    ASSERT_NEAR(in, -1.9, 0.25) << c.name;
    for (const char* container : {".avi", ".mov", ".asf"}) {
      const std::string out = dir.path(std::string("out") + container);
      Program program(dir, {input, input, out}, Screen::kNone);
      EXPECT_EQ(program.finish(), 0) << c.name << container;
      const std::vector<float> sound = testing::decodedSound(out);
      ASSERT_FALSE(sound.empty()) << c.name << container;
      const double peak = testing::peakDb(sound);
      EXPECT_LE(peak, 0) << c.name << container;
      std::printf("%s into %s: peaks at %.2f dBFS (the input at %.2f)\n", c.name, container, peak,
                  in);
    }
  }
  // Six channels of tones of their own, as a film's, in 16-bit PCM, which atempo would take as
  // it is: stored at its own 24 fps, and stretched 1.25 times at 30.
  const std::string film = dir.path("film.mkv");
  ASSERT_TRUE(testing::ffmpeg(
      video +
      "-f lavfi -i \"aevalsrc=exprs='0.3*sin(2*PI*220*t)|0.3*sin(2*PI*330*t)|0.4*sin(2*PI*440*t)|"
      "0.2*sin(2*PI*55*t)|0.2*sin(2*PI*550*t)|0.2*sin(2*PI*660*t)':s=48000:d=2:c=5.1\" "
      "-c:v mjpeg -c:a pcm_s16le '" +
      film + "'"));
  std::vector<double> levels;
  for (const char* rate : {"24", "30"}) {
    const std::string out = dir.path(std::string("film") + rate + ".mkv");
    Program program(dir, {film, film, out, "--FPS", rate}, Screen::kNone);
    EXPECT_EQ(program.finish(), 0) << rate;
    levels.push_back(testing::rmsDb(testing::decodedSound(out)));
    std::printf("5.1 PCM at %s fps: %.2f dBFS RMS\n", rate, levels.back());
  }
  EXPECT_NEAR(levels[1], levels[0], 1.5);
}

// Two recordings of MPEG-TS joined byte for byte, each with its own timestamps from its own
// start, the second at another rate or with other channels: the sound goes on through the
// joint, each recording's with its own pictures.
TEST(Sound, ARateOrChannelsThatChangePartWayGoOnInTime) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg and mpv";
  TempDir dir;
  struct Piece {
    int rate;
    const char* layout;
    const char* codec;
  };
  const struct {
    const char* name;
    Piece first;
    Piece second;
  } cases[] = {
      {"rate.ts", {48000, "stereo", "aac"}, {44100, "stereo", "aac"}},
      {"mp2.ts", {44100, "stereo", "mp2"}, {48000, "stereo", "mp2"}},
      {"channels.ts", {48000, "mono", "aac"}, {48000, "stereo", "aac"}},
      {"same.ts", {48000, "stereo", "aac"}, {48000, "stereo", "aac"}},
  };
  for (const auto& c : cases) {
    std::string bytes;
    for (const Piece& piece : {c.first, c.second}) {
      const std::string path = dir.path("piece.ts");
      ASSERT_TRUE(
          testing::ffmpeg("-f lavfi -i color=c=gray:s=160x48:r=25:d=2 " +
                          cv::format("-f lavfi -i \"aevalsrc=exprs='%s':s=%d:d=2:c=%s\" ",
                                     testing::beeps({0.5, 1.5}).c_str(), piece.rate, piece.layout) +
                          "-c:v mpeg2video -c:a " + piece.codec + " '" + path + "'"));
      bytes += readBytes(path);
    }
    const std::string joined = dir.path(c.name);
    testing::writeBytes(joined, bytes);
    const std::string out = dir.path("out.mkv");
    Program program(dir, {joined, joined, out}, Screen::kNone);
    EXPECT_EQ(program.finish(), 0) << c.name;
    EXPECT_EQ(program.err(), "No display found; storing the videos without showing them.\n" +
                                 storedSaid(200, out));
    EXPECT_EQ(readAllFrames(out).size(), 200u) << c.name;
    std::vector<double> expected = heardAt(0, 25, {0.5, 1.5, 2.5, 3.5});
    for (const double at : heardAt(100, 25, {0.5, 1.5, 2.5, 3.5})) expected.push_back(at);
    for (const double offset : expectSoundInTime(out, expected, 8)) {
      EXPECT_NEAR(offset, 0, 0.005) << c.name;
    }
  }
}

TEST(Sound, APacketThatDoesNotDecodeIsSilenceAndTheRestStaysInTime) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg and mpv";
  TempDir dir;
  const std::string clip = dir.path("clip.mkv");
  ASSERT_TRUE(makeBeepingInput(clip, "25", 3, {0.5, 1.5, 2.5}));
  // The middle of the payload of an audio packet within the first beep, spoiled.
  const std::string packet = shell(
      "ffprobe -v error -select_streams a -read_intervals 0.52%0.6 -show_entries "
      "packet=pos,size -of csv=p=0 '" +
      clip + "' | head -n 1");
  const size_t comma = packet.find(',');
  ASSERT_NE(comma, std::string::npos) << packet;
  const size_t size = std::stoul(packet.substr(0, comma));
  const size_t pos = std::stoul(packet.substr(comma + 1));
  ASSERT_GT(size, 100u) << packet;
  std::string bytes = readBytes(clip);
  for (size_t i = pos + size / 3; i < pos + size * 2 / 3; ++i) {
    bytes[i] = static_cast<char>(bytes[i] * 7 + 13);
  }
  const std::string damaged = dir.path("damaged.mkv");
  testing::writeBytes(damaged, bytes);
  const std::string out = dir.path("out.avi");
  Program program(dir, {damaged, clip, out}, Screen::kNone);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_EQ(program.err(),
            "No display found; storing the videos without showing them.\n"
            "The sound of input 1 ('" +
                damaged + "') held 1 packet that did not decode; its time is silent.\n" +
                storedSaid(150, out));
  EXPECT_EQ(readAllFrames(out).size(), 150u);
  std::vector<double> expected = heardAt(0, 25, {0.5, 1.5, 2.5});
  for (const double at : heardAt(75, 25, {0.5, 1.5, 2.5})) expected.push_back(at);
  expectSoundInTime(out, expected, 6);
}

// The times, in seconds, at which a flash begins among the frames of `path` (a frame much
// brighter than the one before), by its frame rate.
std::vector<double> flashTimes(const std::string& path) {
  cv::VideoCapture capture(path, cv::CAP_FFMPEG);
  const double rate = capture.get(cv::CAP_PROP_FPS);
  std::vector<double> times;
  cv::Mat frame;
  bool bright = false;
  for (int i = 0; capture.read(frame); ++i) {
    const bool now = cv::mean(frame)[0] > 150;
    if (now && !bright) times.push_back(i / rate);
    bright = now;
  }
  return times;
}

// A clip whose frames flash and whose sound beeps at 0.5, 1.5, ... seconds of its own time,
// `seconds` long, encoded by ffmpeg's `video` options and `filters` after the flashes.
bool makeFlashingInput(const std::string& path, const char* rate, double seconds,
                       const std::string& filters, const std::string& video) {
  std::vector<double> at;
  for (double second = 0.5; second < seconds; ++second) at.push_back(second);
  return testing::ffmpeg(
      cv::format("-f lavfi -i \"color=c=gray:s=64x64:r=%s:d=%g,", rate, seconds) +
      "geq=lum='if(lt(mod(T+0.501\\,1)\\,0.1)\\,250\\,60)':cb=128:cr=128" + filters + "\" " +
      cv::format("-f lavfi -i \"aevalsrc=exprs='%s':s=48000:d=%g\" ", testing::beeps(at).c_str(),
                 seconds) +
      video + " -c:a aac '" + path + "'");
}

// A phone's clip: a frame missing every 17 and the times jittered by up to 4 ms, 28.24 fps on
// average while its header says 30. Its sound goes with its frames, joined first or second,
// at the output rate it gives and at others.
TEST(Sound, AVariableRateClipsBeepsComeWithItsFlashes) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg and mpv";
  TempDir dir;
  const std::string phone = dir.path("phone.mp4");
  const std::string camera = dir.path("camera.mp4");
  ASSERT_TRUE(makeFlashingInput(
      phone, "30", 8,
      ",select='not(eq(mod(n\\,17)\\,16))',settb=1/90000,setpts='PTS+0.004*sin(N*2.7)/TB'",
      "-fps_mode vfr -enc_time_base 1/90000 -video_track_timescale 90000 -c:v mjpeg"));
  ASSERT_EQ(shell("ffprobe -v error -select_streams v -show_entries stream=r_frame_rate -of "
                  "csv=p=0 '" +
                  phone + "'"),
            "30/1");
  ASSERT_TRUE(makeFlashingInput(camera, "30", 3, "", "-c:v mjpeg"));
  const struct {
    std::vector<std::string> inputs;
    const char* rate;
  } cases[] = {{{phone, camera}, nullptr}, {{camera, phone}, "25"}, {{phone, phone}, "30"}};
  for (const auto& c : cases) {
    const std::string out = dir.path("out.avi");
    std::vector<std::string> arguments = c.inputs;
    arguments.push_back(out);
    if (c.rate != nullptr) arguments.insert(arguments.end(), {"--FPS", c.rate});
    Program program(dir, arguments, Screen::kNone);
    EXPECT_EQ(program.finish(), 0) << program.err();
    const std::vector<double> flashes = flashTimes(out);
    cv::VideoCapture capture(out, cv::CAP_FFMPEG);
    const double seconds = capture.get(cv::CAP_PROP_FRAME_COUNT) / capture.get(cv::CAP_PROP_FPS);
    EXPECT_EQ(flashes.size(), c.inputs[0] == c.inputs[1] ? 16u : 11u);
    expectSoundInTime(out, flashes, seconds);
  }
}

// A phone that slowed in the dark: 30 fps for ten seconds, then 15 for ten more, while its
// header says 30. Its sound follows its frames' own times through the change, alone and
// joined, not the stretch of its average rate.
TEST(Sound, AClipWhoseRateChangesPartWayBeepsWithItsFlashes) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg and mpv";
  TempDir dir;
  const std::string phone = dir.path("phone.mp4");
  const std::string camera = dir.path("camera.mp4");
  ASSERT_TRUE(makeFlashingInput(phone, "30", 20, ",select='lt(n\\,300)+not(mod(n\\,2))'",
                                "-fps_mode vfr -video_track_timescale 90000 -c:v mjpeg"));
  ASSERT_EQ(shell("ffprobe -v error -select_streams v -show_entries stream=r_frame_rate,nb_frames "
                  "-of csv=p=0 '" +
                  phone + "'"),
            "30/1,450");
  ASSERT_TRUE(makeFlashingInput(camera, "30", 3, "", "-c:v mjpeg"));
  for (const auto& inputs : {std::vector<std::string>{phone, camera}, {camera, phone}}) {
    const std::string out = dir.path("out.avi");
    Program program(dir, {inputs[0], inputs[1], out}, Screen::kNone);
    EXPECT_EQ(program.finish(), 0) << program.err();
    const std::vector<double> flashes = flashTimes(out);
    EXPECT_EQ(flashes.size(), 23u);
    expectSoundInTime(out, flashes, static_cast<double>(readAllFrames(out).size()) / 30);
  }
  // A tone through the same frames goes on where its stretch changes, without a gap or a step.
  const std::string tone = dir.path("tone.mp4");
  ASSERT_TRUE(testing::ffmpeg(
      "-f lavfi -i \"color=c=gray:s=64x64:r=30:d=20,select='lt(n\\,300)+not(mod(n\\,2))'\" "
      "-f lavfi -i sine=f=440:r=48000:d=20 -fps_mode vfr -video_track_timescale 90000 "
      "-c:v mjpeg -c:a aac '" +
      tone + "'"));
  const std::string out = dir.path("tone.avi");
  Program program(dir, {tone, camera, out}, Screen::kNone);
  EXPECT_EQ(program.finish(), 0) << program.err();
  const std::vector<float> sound = testing::presentedSound(out);
  ASSERT_GT(sound.size(), 15u * 48000);
  const auto level = [&sound](double at, size_t length) {
    double energy = 0;
    const auto from = static_cast<size_t>(at * 48000);
    for (size_t i = from; i < from + length; ++i) energy += sound[i] * sound[i];
    return 10 * std::log10(energy / static_cast<double>(length) + 1e-12);
  };
  // From past the fade-in at the part's start to its end, at every millisecond a period of
  // the tone (109 samples), and 10 ms windows one to the next.
  const double sine = level(1.0, 4800);
  int quiet = 0;
  int longest = 0;
  double step = 0;
  for (double at = 0.1; at < 14.9; at += 0.001) {
    quiet = level(at, 109) < sine - 30 ? quiet + 1 : 0;
    longest = std::max(longest, quiet);
  }
  for (double at = 0.1; at < 14.9; at += 0.01) {
    step = std::max(step, std::fabs(level(at + 0.01, 480) - level(at, 480)));
  }
  EXPECT_LT(longest, 2) << "ms below -30 dB";
  EXPECT_LE(step, 1.0) << "dB from one 10 ms to the next";
  std::printf("Through the change: %d ms below -30 dB, the largest step %.2f dB\n", longest, step);
}

// Every `step` seconds from `from` up to `until`, and as many again from `from2` to `until2`.
std::vector<double> everySecond(double from, double until, double shift = 0) {
  std::vector<double> times;
  for (double at = from; at < until; ++at) times.push_back(at + shift);
  return times;
}

// The beeps of `out` are heard at `beeps` (its inputs' own times, where they lie in the output),
// the sound lasting as long as its pictures, `seconds`; and each flash shown (`flashes`) comes
// at its beep, from 40 ms before it to 60 ms after.
void expectBeepsOnTheirFlashes(const std::string& out, const std::vector<double>& beeps,
                               const std::vector<double>& flashes, double seconds) {
  const std::vector<double> offsets = expectSoundInTime(out, beeps, seconds);
  std::vector<double> heard;
  for (size_t i = 0; i < offsets.size() && i < beeps.size(); ++i) {
    heard.push_back(beeps[i] + offsets[i]);
  }
  const std::vector<double> shown = flashTimes(out);
  EXPECT_EQ(shown.size(), flashes.size()) << out << " " << ::testing::PrintToString(shown);
  std::string record = "flash to beep: ";
  for (const double flash : shown) {
    double nearest = 1e9;
    for (const double at : heard) {
      if (std::fabs(at - flash) < std::fabs(nearest)) nearest = at - flash;
    }
    EXPECT_GE(nearest, -0.04) << out << " flash at " << flash;
    EXPECT_LE(nearest, 0.06) << out << " flash at " << flash;
    record += cv::format("%+.1f ", nearest * 1000);
  }
  for (size_t i = 0; i < shown.size() && i < flashes.size(); ++i) {
    EXPECT_NEAR(shown[i], flashes[i], 0.045) << out << " flash " << i;
  }
  std::printf("%sms\n", record.c_str());
}

// A screen recording, as recorders store one: frames at 30 fps only while the screen changes,
// its first 3 s, then one frame held 10.03 s, then its last 2 s; beeping every second
// throughout.
bool makeScreenRecording(const std::string& path) {
  return makeFlashingInput(path, "30", 15, ",select='lt(t\\,3)+gte(t\\,13)'",
                           "-fps_mode vfr -video_track_timescale 90000 -c:v mjpeg");
}

// The joins a user makes at each input's own speed, each as long as its inputs play by their
// own timestamps, stored at the output rate with frames repeated or left out, and every beep
// with its flash: slow motion at 120 fps then 30 fps, a film at 24 then a phone at 30, a screen
// recording that holds a still, a phone's variable-rate clip.
TEST(KeepSpeed, EachJoinLastsAsItsInputsPlayWithEveryBeepOnItsFlash) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg and mpv";
  TempDir dir;
  const std::string slow = dir.path("slow.mp4");
  const std::string film = dir.path("film.mp4");
  const std::string phone = dir.path("phone.mp4");
  const std::string varying = dir.path("varying.mp4");
  const std::string screen = dir.path("screen.mp4");
  const std::string camera = dir.path("camera.mp4");
  ASSERT_TRUE(makeFlashingInput(slow, "120", 4, "", "-c:v mjpeg"));
  ASSERT_TRUE(makeFlashingInput(film, "24", 4, "", "-c:v mjpeg"));
  ASSERT_TRUE(makeFlashingInput(phone, "30", 4, "", "-c:v mjpeg"));
  ASSERT_TRUE(makeFlashingInput(
      varying, "30", 8,
      ",select='not(eq(mod(n\\,17)\\,16))',settb=1/90000,setpts='PTS+0.004*sin(N*2.7)/TB'",
      "-fps_mode vfr -enc_time_base 1/90000 -video_track_timescale 90000 -c:v mjpeg"));
  ASSERT_TRUE(makeScreenRecording(screen));
  ASSERT_TRUE(makeFlashingInput(camera, "30", 3, "", "-c:v mjpeg"));
  const struct Case {
    std::string first;
    std::string second;
    double firstSeconds;
    double secondSeconds;
    int rate;
    size_t frames;
    std::vector<double> flashes;  // of the first input, by its own time
  } cases[] = {
      {slow, phone, 4, 4, 100, 800, everySecond(0.5, 4)},
      {film, phone, 4, 4, 30, 240, everySecond(0.5, 4)},
      {screen, camera, 15, 3, 30, 540, {0.5, 1.5, 2.5, 13.5, 14.5}},
      {varying, camera, 8, 3, 30, 330, everySecond(0.5, 8)},
  };
  for (const Case& c : cases) {
    const std::string out = dir.path("out.avi");
    Program program(dir, {c.first, c.second, out, "--keep-speed"}, Screen::kNone);
    EXPECT_EQ(program.finish(), 0) << c.first;
    // No input is said to play at another speed: each keeps its own.
    EXPECT_EQ(program.err(), "No display found; storing the videos without showing them.\n" +
                                 storedSaid(c.frames, out));
    EXPECT_NE(program.out().find(cv::format("at %d fps.\n", c.rate)), std::string::npos);
    EXPECT_EQ(readAllFrames(out).size(), c.frames) << c.first;
    cv::VideoCapture stored(out, cv::CAP_FFMPEG);
    EXPECT_EQ(stored.get(cv::CAP_PROP_FPS), c.rate) << c.first;
    std::vector<double> beeps = everySecond(0.5, c.firstSeconds);
    const std::vector<double> second = everySecond(0.5, c.secondSeconds, c.firstSeconds);
    beeps.insert(beeps.end(), second.begin(), second.end());
    std::vector<double> flashes = c.flashes;
    flashes.insert(flashes.end(), second.begin(), second.end());
    expectBeepsOnTheirFlashes(out, beeps, flashes, static_cast<double>(c.frames) / c.rate);
    // Not stretched.
    if (c.first == film) expectBeepsAtTheirOwnPitch(out);
  }
}

// Every frame once, a screen recording's still is one frame: its sound is cut with it, so that
// the flashes after it keep their beeps, and a line says what --keep-speed would do.
TEST(KeepSpeed, WithoutItAStillIsOneFrameItsSoundCutAndALineSaysSo) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg and mpv";
  TempDir dir;
  const std::string screen = dir.path("screen.mp4");
  const std::string camera = dir.path("camera.mp4");
  ASSERT_TRUE(makeScreenRecording(screen));
  ASSERT_TRUE(makeFlashingInput(camera, "30", 3, "", "-c:v mjpeg"));
  const std::string out = dir.path("out.avi");
  Program program(dir, {screen, camera, out}, Screen::kNone);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_NE(program.err().find("Input 1 ('" + screen +
                               "') holds a frame shown for 10.03 s, stored as one frame; "
                               "--keep-speed keeps its time.\n"),
            std::string::npos)
      << program.err();
  EXPECT_EQ(readAllFrames(out).size(), 240u);
  // The frames after the still come at 3 s, where seconds 13 to 15 of the recording then play.
  const std::vector<double> shown = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5};
  expectBeepsOnTheirFlashes(out, shown, shown, 8);
}

// In a window the join plays in its real time, each frame shown for its time, and the file
// holds what was shown.
TEST(Window, AtTheirOwnSpeedAJoinPlaysInItsRealTime) {
  if (!haveDisplay()) GTEST_SKIP() << "needs an X display (xvfb-run)";
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg and mpv";
  TempDir dir;
  const std::string slow = dir.path("slow.mp4");
  const std::string phone = dir.path("phone.mp4");
  ASSERT_TRUE(makeFlashingInput(slow, "120", 4, "", "-c:v mjpeg"));
  ASSERT_TRUE(makeFlashingInput(phone, "30", 4, "", "-c:v mjpeg"));
  const std::string out = dir.path("out.avi");
  const auto start = std::chrono::steady_clock::now();
  Program program(dir, {slow, phone, out, "--keep-speed"}, Screen::kWindow);
  EXPECT_EQ(program.finish(), 0) << program.err();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 800 frames at 100 fps: no faster than their 8 s, however busy the machine (at every frame
  // once they would take 6 s).
  EXPECT_GE(seconds, 7.9);
  std::printf("Played in %.2f s\n", seconds);
  EXPECT_EQ(readAllFrames(out).size(), 800u);
  const std::vector<double> beeps = everySecond(0.5, 8);
  expectBeepsOnTheirFlashes(out, beeps, beeps, 8);
}

// A recording whose start was lost (cut out of a stream at any byte, as a broadcast is
// recorded): its first frames do not decode, so the first one shown comes half a second
// after the first packet. Its sound starts with that frame, first or second.
TEST(Sound, AClipWhoseFirstFramesDoNotDecodeStartsItsSoundWithTheFirstShown) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg and mpv";
  TempDir dir;
  const std::string whole = dir.path("whole.ts");
  ASSERT_TRUE(
      makeFlashingInput(whole, "30", 6, "", "-c:v libx264 -g 30 -bf 0 -sc_threshold 0 -f mpegts"));
  const std::string bytes = readBytes(whole);
  const size_t packets = bytes.size() / 188;  // cut at a transport packet, a quarter in
  const std::string cut = dir.path("cut.ts");
  testing::writeBytes(cut, bytes.substr(packets / 4 * 188));
  const std::string clean = dir.path("clean.mp4");
  ASSERT_TRUE(makeFlashingInput(clean, "30", 2, "", "-c:v mjpeg"));
  for (const auto& inputs : {std::vector<std::string>{cut, clean}, {clean, cut}}) {
    const std::string out = dir.path("out.avi");
    Program program(dir, {inputs[0], inputs[1], out}, Screen::kNone);
    EXPECT_EQ(program.finish(), 0) << program.err();
    const std::vector<double> flashes = flashTimes(out);
    EXPECT_GE(flashes.size(), 5u);
    const size_t frames = readAllFrames(out).size();
    for (const double offset : expectSoundInTime(out, flashes, static_cast<double>(frames) / 30)) {
      EXPECT_NEAR(offset, 0, 0.005) << inputs[0];
    }
  }
}

// Ten minutes at 29.97 fps stored at 30: its last beep is as much in time as its first, each
// beep made at the time of its flash's frame.
TEST(Sound, TenMinutesAt2997FpsStoredAt30EndInTime) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg and mpv";
  TempDir dir;
  const std::string clip = dir.path("clip.mp4");
  // Frame 15 and every 1800th after it (60.06 s) flashes, and the sound beeps at its time.
  ASSERT_TRUE(testing::ffmpeg(
      "-f lavfi -i \"color=c=gray:s=64x64:r=30000/1001:d=600,"
      "geq=lum='if(lt(mod(T-0.5005+0.001\\,60.06)\\,0.1)*gte(T\\,0.49)\\,250\\,60)':"
      "cb=128:cr=128\" -f lavfi -i \"aevalsrc=exprs='0.5*sin(2*PI*1000*t)*"
      "lt(mod(t-0.5005\\,60.06)\\,0.1)*gte(t\\,0.5)':s=48000:d=600\" -c:v mjpeg -c:a aac '" +
      clip + "'"));
  const std::string out = dir.path("out.avi");
  Program program(dir, {clip, clip, out, "--FPS", "30"}, Screen::kNone);
  EXPECT_EQ(program.finish(), 0) << program.err();
  const std::vector<double> flashes = flashTimes(out);
  EXPECT_EQ(flashes.size(), 20u);
  cv::VideoCapture capture(out, cv::CAP_FFMPEG);
  const std::vector<double> offsets =
      expectSoundInTime(out, flashes, capture.get(cv::CAP_PROP_FRAME_COUNT) / 30);
  ASSERT_EQ(offsets.size(), 20u);
  EXPECT_NEAR(offsets[9], 0, 0.005) << "at the end of the first";
  EXPECT_NEAR(offsets[19], 0, 0.005) << "at the end of the second";
}

// One tone recorded at 29.97 fps and split in two files, stored at 30: heard through the
// joint without a gap or a step, as the resampler alone stretches it by 1.001.
TEST(Sound, ARecordingSplitInTwoPlaysOnThroughItsJoint) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg and mpv";
  TempDir dir;
  const std::string recording = dir.path("recording.mp4");
  ASSERT_TRUE(testing::ffmpeg(
      "-f lavfi -i color=c=gray:s=64x64:r=30000/1001:d=4 -f lavfi -i sine=f=440:r=48000:d=4 "
      "-c:v mjpeg -c:a aac '" +
      recording + "'"));
  const std::string first = dir.path("first.mp4");
  const std::string second = dir.path("second.mp4");
  ASSERT_TRUE(testing::ffmpeg("-i '" + recording + "' -t 2 -c:v mjpeg -c:a aac '" + first + "'"));
  ASSERT_TRUE(testing::ffmpeg("-ss 2 -i '" + recording + "' -c:v mjpeg -c:a aac '" + second + "'"));
  const std::string out = dir.path("out.avi");
  Program program(dir, {first, second, out, "--FPS", "30"}, Screen::kNone);
  EXPECT_EQ(program.finish(), 0) << program.err();
  const double joint = static_cast<double>(readAllFrames(first).size()) / 30;
  const std::vector<float> sound = testing::presentedSound(out);
  ASSERT_GT(sound.size(), static_cast<size_t>((joint + 0.2) * 48000));
  // The level of one period of the tone (109 samples) at every millisecond from 100 ms before
  // the joint to 100 ms after, against the sine's own; and of 10 ms windows, one to the next.
  const auto level = [&sound](double at, size_t length) {
    double energy = 0;
    const auto from = static_cast<size_t>(at * 48000);
    for (size_t i = from; i < from + length; ++i) energy += sound[i] * sound[i];
    return 10 * std::log10(energy / static_cast<double>(length) + 1e-12);
  };
  const double tone = level(1.0, 4800);
  int quiet = 0;
  int longest = 0;
  for (double at = joint - 0.1; at < joint + 0.1; at += 0.001) {
    quiet = level(at, 109) < tone - 30 ? quiet + 1 : 0;
    longest = std::max(longest, quiet);
  }
  EXPECT_LT(longest, 2) << "ms below -30 dB at the joint";
  double step = 0;
  for (double at = joint - 0.1; at < joint + 0.1; at += 0.01) {
    step = std::max(step, std::fabs(level(at + 0.01, 480) - level(at, 480)));
  }
  EXPECT_LE(step, 1.0) << "dB from one 10 ms to the next at the joint";
  std::printf("At the joint: %d ms below -30 dB, the largest step %.2f dB\n", longest, step);
}

// The input is read once, its sound taken from the same reading as its pictures: an input that
// cannot be read twice carries its sound too.
TEST(Sound, AFifoStandardInputAndANetworkInputCarryTheirSound) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg and mpv";
  TempDir dir;
  const std::string clip = dir.path("clip.mkv");
  ASSERT_TRUE(makeBeepingInput(clip, "25", 2, {0.3, 1.3}));
  const std::string fifo = dir.path("fifo.mkv");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string body = readBytes(clip);
  // The whole file, then the connection closed.
  testing::StallingHttpServer server(body, body.size(), true);
  ASSERT_TRUE(server.listening());
  const struct {
    std::string input;
    std::string shellSetup;
  } cases[] = {
      // A writer that feeds the FIFO while the program reads it.
      {fifo, "(cat '" + clip + "' > '" + fifo + "' &)"},
      {"pipe:0", "exec < '" + clip + "'"},
      {server.url("clip.mkv"), ""},
  };
  for (const auto& c : cases) {
    const std::string out = dir.path("out.avi");
    std::remove(out.c_str());
    Launch setup;
    setup.shellSetup = c.shellSetup;
    Program program(dir, {c.input, clip, out}, setup);
    EXPECT_EQ(program.finish(), 0) << c.input << ": " << program.err();
    EXPECT_EQ(program.err(),
              "No display found; storing the videos without showing them.\n" + storedSaid(100, out))
        << c.input;
    EXPECT_EQ(readAllFrames(out).size(), 100u) << c.input;
    std::vector<double> expected = heardAt(0, 25, {0.3, 1.3});
    for (const double at : heardAt(50, 25, {0.3, 1.3})) expected.push_back(at);
    expectSoundInTime(out, expected, 4);
  }
}

// A stop while a network input has stalled finishes the output with the sound of its frames:
// the sound does not wait for a read that the network holds.
TEST(Sound, AStopWhileANetworkInputStallsEndsTheSoundWhereTheFramesEnd) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg and mpv";
  TempDir dir;
  const std::string clip = dir.path("clip.mkv");
  std::vector<double> beepsAt;
  for (double at = 0.25; at < 10; at += 1) beepsAt.push_back(at);
  ASSERT_TRUE(makeBeepingInput(clip, "25", 10, beepsAt));
  const std::string body = readBytes(clip);
  testing::StallingHttpServer server(body, body.size() / 2);
  ASSERT_TRUE(server.listening());
  const std::string out = dir.path("out.avi");
  Program program(dir, {server.url("clip.mkv"), clip, out}, Screen::kNone);
  // The head sent, and some seconds of it stored (the sound's 160 kb/s among them): the rest
  // of the head is read by now, and the reader waits on the network.
  while (program.running() && (!server.stalled() || !std::filesystem::exists(out) ||
                               std::filesystem::file_size(out) < 50000)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(program.running()) << program.err();
  program.signal(SIGINT);
  EXPECT_EQ(program.finish(30), 130) << program.err();
  const size_t frames = readAllFrames(out).size();
  ASSERT_GE(frames, 1u);
  ASSERT_LT(frames, 250u);
  expectSoundEndsWithTheFrames(out, beepsAt);
}

TEST(Help, VersionPrintsTheProgramsAndOpenCvsVersionsAndOpensNothing) {
  TempDir dir;
  Program program(dir, {"--version"}, Screen::kNone);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_EQ(program.out(),
            bannerAndUsage() + "cliptail " + CLIPTAIL_VERSION + " (OpenCV " + CV_VERSION + ")\n");
  EXPECT_EQ(program.err(), "");
}

// What ffprobe says of the first stream of a kind ("v" or "a") in `path`: the entries asked,
// comma-separated.
std::string streamOf(const std::string& path, const char* kind, const char* entries) {
  return shell(std::string("ffprobe -v error -select_streams ") + kind +
               ":0 -show_entries stream=" + entries + " -of csv=p=0 '" + path + "'");
}

TEST(Containers, EachHoldsItsCodecsAndEveryFrameInOrder) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg";
  TempDir dir;
  const std::string first = dir.path("counting.avi");
  const std::string second = dir.path("red.avi");
  ASSERT_TRUE(makeCountingClip(first, {320, 96}, 25, 20));
  ASSERT_TRUE(
      testing::ffmpeg("-f lavfi -i color=red:size=320x96:rate=25:duration=0.4 -f lavfi "
                      "-i sine=duration=0.4 -c:v mjpeg -q:v 2 -c:a pcm_s16le '" +
                      second + "'"));
  const struct {
    const char* container;
    const char* video;  // codec, tag, pixel format
    const char* profile;
    const char* sound;  // codec, sample format
  } cases[] = {
      {".mp4", "h264,avc1,yuv420p", "High", "aac,fltp"},
      {".m4v", "h264,avc1,yuv420p", "High", "aac,fltp"},
      {".webm", "vp9,[0][0][0][0],yuv420p", "Profile 0", "opus,fltp"},
      {".avi", "msmpeg4v3,DIV3,yuv420p", "unknown", "mp3,fltp"},
      {".mov", "msmpeg4v3,3IVD,yuv420p", "unknown", "aac,fltp"},  // MOV's own tag
  };
  for (const auto& c : cases) {
    const std::string out = dir.path(std::string("out") + c.container);
    Program program(dir, {first, second, out}, Screen::kNone);
    ASSERT_EQ(program.finish(), 0) << c.container << program.err();
    EXPECT_EQ(streamOf(out, "v", "codec_name,codec_tag_string,pix_fmt"), c.video);
    EXPECT_EQ(streamOf(out, "v", "profile"), c.profile) << c.container;
    EXPECT_EQ(streamOf(out, "v", "r_frame_rate"), "25/1") << c.container;
    EXPECT_EQ(streamOf(out, "a", "codec_name,sample_fmt"), c.sound);
    EXPECT_EQ(decodingErrors(out), "") << c.container;
    const std::vector<int> numbers = storedNumbers(out);
    ASSERT_EQ(numbers.size(), 30u) << c.container;
    EXPECT_EQ(std::vector<int>(numbers.begin(), numbers.begin() + 20), countFrom(0, 20))
        << c.container;
    EXPECT_TRUE(looksLike(readAllFrames(out).back(), {0, 0, 320, 96}, kRed)) << c.container;
    // Named as the program's own, so that a run into it again replaces it.
    EXPECT_EQ(shell("ffprobe -v error -show_entries format_tags=encoder,ENCODER,software -of "
                    "csv=p=0 '" +
                    out + "'"),
              std::string("Cliptail ") + CLIPTAIL_VERSION)
        << c.container;
    Program again(dir, {first, second, out}, Screen::kNone);
    EXPECT_EQ(again.finish(), 0) << c.container << again.err();
  }
  // The index is at the front of an .mp4 or .m4v, so that it plays while it downloads.
  for (const char* name : {"out.mp4", "out.m4v"}) {
    const std::string bytes = readBytes(dir.path(name));
    EXPECT_LT(bytes.find("moov"), bytes.find("mdat")) << name;
  }
}

// ffmpeg's PSNR of `stored` against `source` joined with itself, plane by plane ("y u v").
std::string psnrAgainstTwice(const std::string& stored, const std::string& source) {
  const std::string line =
      shell("ffmpeg -nostdin -i '" + stored + "' -i '" + source + "' -i '" + source +
            "' -filter_complex '[1:v][2:v]concat=n=2:v=1[j];[0:v][j]psnr' "
            "-f null - 2>&1 | grep -o 'PSNR y:[0-9.inf]* u:[0-9.inf]* "
            "v:[0-9.inf]*'");
  return line;
}

double planePsnr(const std::string& line, const char* plane) {
  const size_t at = line.find(std::string(plane) + ":");
  return at == std::string::npos ? 0 : std::atof(line.c_str() + at + 2);
}

// A frame stored as it was decoded, neither turned nor fitted, is encoded from its decoded
// planes, in every container: colours that BGR cannot hold (a saturated magenta, brighter than
// white on the way) come through, and the decoder's rows past the frame (192 coded for 180)
// stay out. DIV3 was encoded from BGR, as OpenCV's writer was, and lost them.
TEST(Containers, FramesAsDecodedKeepColoursBgrCannotHold) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg";
  TempDir dir;
  const std::string clip = dir.path("saturated.mp4");
  ASSERT_TRUE(testing::ffmpeg(
      "-f lavfi -i testsrc2=size=320x180:rate=25:duration=0.4 -vf "
      "format=yuv420p,geq=lum='170+mod(X+2*Y\\,40)':cb='200+mod(X\\,30)':cr='215+mod(Y\\,30)' "
      "-c:v libx264 -crf 4 -pix_fmt yuv420p '" +
      clip + "'"));
  for (const char* container : {".mp4", ".webm", ".avi"}) {
    const std::string out = dir.path(std::string("out") + container);
    Program program(dir, {clip, clip, out}, Screen::kNone);
    ASSERT_EQ(program.finish(), 0) << container << program.err();
    const std::string psnr = psnrAgainstTwice(out, clip);
    ASSERT_FALSE(psnr.empty()) << container;
    for (const char* plane : {"y", "u", "v"}) {
      EXPECT_GT(planePsnr(psnr, plane), 36) << container << " " << psnr;
    }
  }
}

// Four patches of known colour, as RGB, in the quadrants of a clip: top left, top right, bottom
// left, bottom right.
const cv::Vec3b kPatches[4] = {{32, 192, 64}, {200, 40, 160}, {230, 120, 20}, {40, 80, 200}};

// The patches in the quadrants of `frames` frames of `size` at 25 fps, as an ffmpeg graph.
std::string patchesGraph(cv::Size size, int frames) {
  std::string graph;
  for (int i = 0; i < 4; ++i) {
    graph += cv::format("color=c=0x%02X%02X%02X:s=%dx%d:r=25:d=%.2f[p%d];", kPatches[i][0],
                        kPatches[i][1], kPatches[i][2], size.width / 2, size.height / 2,
                        frames / 25.0, i);
  }
  return graph + "[p0][p1][p2][p3]xstack=inputs=4:layout=0_0|w0_0|0_h0|w0_h0";
}

// A clip of `frames` frames of `size`, its quadrants the patches, H.264 in an .mp4, converted by
// ffmpeg into the matrix `matrix` (as its scale filter names it) at limited range and tagged
// with `tags`.
bool makePatchClip(const std::string& path, cv::Size size, int frames, const char* matrix,
                   const char* tags) {
  const std::string graph = patchesGraph(size, frames) +
                            ",scale=out_color_matrix=" + std::string(matrix) +
                            ":out_range=tv:flags=accurate_rnd+full_chroma_int,format=yuv420p";
  return testing::ffmpeg("-filter_complex '" + graph + "' -frames:v " + std::to_string(frames) +
                         " " + tags + " -c:v libx264 -crf 8 '" + path + "'");
}
constexpr const char* kBt709Tags = "-colorspace bt709 -color_primaries bt709 -color_trc bt709";
constexpr const char* kBt601Tags =
    "-colorspace bt470bg -color_primaries bt470bg -color_trc smpte170m";

// HEVC Main 10 by libx265, as phones record HDR, BT.2020 in `transfer` (as ffmpeg names it),
// tagged so, from the ffmpeg graph `graph` of BT.709 RGB pictures.
bool makeHdrClip(const std::string& path, int frames, const std::string& graph,
                 const char* transfer) {
  return testing::ffmpeg("-filter_complex '" + graph + "' -frames:v " + std::to_string(frames) +
                         " -c:v libx265 -x265-params log-level=error -crf 8 -pix_fmt yuv420p10le "
                         "-colorspace bt2020nc -color_primaries bt2020 -color_trc " +
                         transfer + " -color_range tv '" + path + "'");
}

// The patches carried into HDR with SDR white at its reference white (203 cd/m², BT.2408).
bool makeHdrPatchClip(const std::string& path, cv::Size size, int frames, const char* transfer) {
  return makeHdrClip(path, frames,
                     patchesGraph(size, frames) +
                         ",format=gbrp,zscale=tin=bt709:pin=bt709:min=gbr:npl=203:t=" + transfer +
                         ":p=2020:m=2020_ncl:r=tv,format=yuv420p10le",
                     transfer);
}

// Frame `number` of `path` as ffmpeg decodes it to RGB, which takes the colours its tags say.
cv::Mat rgbFrameAsTagged(const TempDir& dir, const std::string& path, int number, cv::Size size) {
  const std::string raw = dir.path("frame.rgb");
  if (!testing::ffmpeg("-i '" + path + "' -vf 'select=eq(n\\," + std::to_string(number) +
                       ")' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + raw + "'")) {
    return {};
  }
  const std::string bytes = readBytes(raw);
  if (bytes.size() != static_cast<size_t>(size.area()) * 3) return {};
  return cv::Mat(size, CV_8UC3, const_cast<char*>(bytes.data())).clone();
}

// How far, at most on any channel, the mean of each patch of the picture shown in `part` of
// `image` (RGB) is from its colour.
double patchesOff(const cv::Mat& image, cv::Rect part) {
  double worst = 0;
  for (int i = 0; i < 4; ++i) {
    const cv::Point centre(part.x + part.width / 4 + (i % 2) * part.width / 2,
                           part.y + part.height / 4 + (i / 2) * part.height / 2);
    const cv::Scalar mean = cv::mean(image(cv::Rect(centre - cv::Point(12, 12), cv::Size(24, 24))));
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(mean[c] - kPatches[i][c]));
  }
  return worst;
}

// The part of `output` a frame of `size` takes, centred and never enlarged (fit_frame.h).
cv::Rect partShown(cv::Size size, cv::Size output) {
  const double scale = std::min({1.0, static_cast<double>(output.width) / size.width,
                                 static_cast<double>(output.height) / size.height});
  const cv::Size shown(cvRound(size.width * scale), cvRound(size.height * scale));
  return {(output.width - shown.width) / 2, (output.height - shown.height) / 2, shown.width,
          shown.height};
}

// Each part of the join `out` of 4 + 4 frames at `output`, its first of `firstSize`, holds
// every patch within 6 of its colour as ffmpeg reads the file's tags.
void expectPatchesInEachPart(const TempDir& dir, const std::string& out, cv::Size firstSize,
                             cv::Size output) {
  const int frames[2] = {0, 4};
  const cv::Size sizes[2] = {firstSize, output};
  for (int part = 0; part < 2; ++part) {
    const cv::Mat picture = rgbFrameAsTagged(dir, out, frames[part], output);
    ASSERT_FALSE(picture.empty());
    EXPECT_LE(patchesOff(picture, partShown(sizes[part], output)), 6) << "part " << part + 1;
  }
}

// A BT.709 HD clip comes back in its colours from every container, as ffmpeg reads the tags
// (an .avi or an .asf keeps none, and is BT.601 as ffmpeg takes it); joined with a BT.601 SD
// clip, each part comes back in its own.
TEST(Colours, EachPatchComesBackInEveryContainerAsTheTagsSay) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg";
  TempDir dir;
  const cv::Size hd(1280, 720), sd(640, 360);
  const std::string hdClip = dir.path("hd709.mp4");
  const std::string sdClip = dir.path("sd601.mp4");
  ASSERT_TRUE(makePatchClip(hdClip, hd, 4, "bt709", kBt709Tags));
  ASSERT_TRUE(makePatchClip(sdClip, sd, 4, "bt601", kBt601Tags));
  const struct {
    const char* container;
    bool tagged;
  } containers[] = {{".mp4", true}, {".m4v", true},  {".webm", true}, {".mkv", true},
                    {".mov", true}, {".avi", false}, {".asf", false}, {".wmv", false}};
  const struct {
    const char* what;
    std::string first, second;
    cv::Size firstSize, secondSize;
  } joins[] = {{"HD and HD", hdClip, hdClip, hd, hd}, {"SD and HD", sdClip, hdClip, sd, hd}};
  for (const auto& join : joins) {
    for (const auto& c : containers) {
      SCOPED_TRACE(std::string(join.what) + " into " + c.container);
      const std::string out = dir.path(std::string("out") + c.container);
      Program program(dir, {join.first, join.second, out}, Screen::kNone);
      ASSERT_EQ(program.finish(), 0) << program.err();
      const std::string tags = shell(
          "ffprobe -v error -select_streams v -show_entries "
          "stream=color_space,color_primaries,color_transfer -of csv=p=0 '" +
          out + "'");
      EXPECT_EQ(tags, c.tagged ? "bt709,bt709,bt709" : "unknown,unknown,unknown");
      expectPatchesInEachPart(dir, out, join.firstSize, hd);
    }
  }
}

// Clips that state no colours, into a file that can state none: their samples are stored as
// they are, so that a player reads the file as it reads them (ffmpeg as BT.601, whatever the
// size); an RGB clip's first frame as well as the rest in the file's colours.
TEST(Colours, UntaggedClipsIntoAFileWithoutTagsAreReadAsTheyAre) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg";
  TempDir dir;
  const cv::Size hd(1280, 720), sd(640, 360);
  const std::string hdClip = dir.path("hd.mp4");
  const std::string sdClip = dir.path("sd.mp4");
  ASSERT_TRUE(makePatchClip(hdClip, hd, 4, "bt601", ""));
  ASSERT_TRUE(makePatchClip(sdClip, sd, 4, "bt601", ""));
  ASSERT_LE(patchesOff(rgbFrameAsTagged(dir, hdClip, 0, hd), {{0, 0}, hd}), 6);
  // RGB, as a screen recorder's QuickTime Animation is: its samples are made by the program,
  // which converts them into the output's colours.
  const std::string rgbClip = dir.path("rgb.mov");
  ASSERT_TRUE(testing::ffmpeg("-filter_complex '" + patchesGraph(hd, 4) +
                              ",format=rgb24' -frames:v 4 -c:v qtrle '" + rgbClip + "'"));
  const struct {
    const char* what;
    std::string first;
    cv::Size firstSize;
  } joins[] = {{"HD and HD", hdClip, hd}, {"SD and HD", sdClip, sd}, {"RGB and HD", rgbClip, hd}};
  for (const auto& join : joins) {
    for (const char* container : {".avi", ".asf"}) {
      SCOPED_TRACE(std::string(join.what) + " into " + container);
      const std::string out = dir.path(std::string("out") + container);
      Program program(dir, {join.first, hdClip, out}, Screen::kNone);
      ASSERT_EQ(program.finish(), 0) << program.err();
      expectPatchesInEachPart(dir, out, join.firstSize, hd);
    }
  }
}

// HLG and PQ come back as SDR BT.709, tagged so, their SDR colours within 30, and what is
// above SDR white compressed rather than clipped; start-up says so of each.
TEST(Colours, HdrIsStoredAsSdrThatLooksRight) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg";
  TempDir dir;
  const cv::Size hd(1280, 720);
  const std::string hlg = dir.path("hlg.mp4");
  const std::string pq = dir.path("pq.mp4");
  const std::string highlights = dir.path("highlights.mp4");
  ASSERT_TRUE(makeHdrPatchClip(hlg, hd, 4, "arib-std-b67"));
  ASSERT_TRUE(makeHdrPatchClip(pq, hd, 4, "smpte2084"));
  // Grey at 400 cd/m² on the left, 1000 on the right: PQ's 10-bit codes at limited range.
  ASSERT_TRUE(makeHdrClip(highlights, 4,
                          "color=c=black:s=1280x720:r=25:d=0.16,format=yuv420p10le,"
                          "geq=lum=if(lt(X\\,W/2)\\,636\\,723):cb=512:cr=512",
                          "smpte2084"));
  const std::string out = dir.path("out.mp4");
  Program program(dir, {hlg, pq, out}, Screen::kNone);
  ASSERT_EQ(program.finish(), 0) << program.err();
  EXPECT_NE(program.err().find("Input 1 ('" + hlg +
                               "') is HDR (HLG); it is stored as SDR "
                               "(BT.709).\n"),
            std::string::npos)
      << program.err();
  EXPECT_NE(program.err().find("Input 2 ('" + pq +
                               "') is HDR (PQ); it is stored as SDR "
                               "(BT.709).\n"),
            std::string::npos)
      << program.err();
  EXPECT_EQ(shell("ffprobe -v error -select_streams v -show_entries "
                  "stream=pix_fmt,color_space,color_primaries,color_transfer -of csv=p=0 '" +
                  out + "'"),
            "yuv420p,bt709,bt709,bt709");
  for (int frame : {0, 4}) {
    const cv::Mat picture = rgbFrameAsTagged(dir, out, frame, hd);
    ASSERT_FALSE(picture.empty());
    EXPECT_LE(patchesOff(picture, {{0, 0}, hd}), 30) << "frame " << frame;
  }

  Program bright(dir, {highlights, pq, out}, Screen::kNone);
  ASSERT_EQ(bright.finish(), 0) << bright.err();
  const cv::Mat picture = rgbFrameAsTagged(dir, out, 0, hd);
  ASSERT_FALSE(picture.empty());
  const cv::Rect centre({0, 0}, cv::Size(48, 48));
  const double at400 = cv::mean(picture(centre + cv::Point(296, 336)))[1];
  const double at1000 = cv::mean(picture(centre + cv::Point(936, 336)))[1];
  EXPECT_LT(at400 + 2, at1000);
  EXPECT_LT(at1000, 254.5) << "clipped";
}

// The window shows each part in its own colours: a BT.709 HD clip, then a BT.601 SD one; and
// HDR as the SDR it is stored as: an HLG clip, then a PQ one.
TEST(Colours, TheWindowShowsEachPartInItsOwn) {
  if (!testing::haveXvfb() || !testing::haveSoundTools()) GTEST_SKIP() << "needs Xvfb and ffmpeg";
  TempDir dir;
  const cv::Size hd(1280, 720), sd(640, 360);
  const std::string hdClip = dir.path("hd709.mp4");
  const std::string sdClip = dir.path("sd601.mp4");
  const std::string hlgClip = dir.path("hlg.mp4");
  const std::string pqClip = dir.path("pq.mp4");
  ASSERT_TRUE(makePatchClip(hdClip, hd, 100, "bt709", kBt709Tags));
  ASSERT_TRUE(makePatchClip(sdClip, sd, 100, "bt601", kBt601Tags));
  ASSERT_TRUE(makeHdrPatchClip(hlgClip, hd, 100, "arib-std-b67"));
  ASSERT_TRUE(makeHdrPatchClip(pqClip, hd, 100, "smpte2084"));
  // A screen of its own, on which the frame is shown at its size.
  testing::PrivateXServer screen(1920, 1080);
  ASSERT_TRUE(screen.running());
  // As findWindow waits: under the sanitizers on a full machine a window comes late.
  const std::string on = "DISPLAY=" + screen.display() + " timeout 60 ";
  Launch setup = Launch::of(Screen::kWindow);
  setup.unset = {"DISPLAY", "XAUTHORITY"};
  setup.env = {"DISPLAY=" + screen.display()};
  const struct {
    std::string first, second;
    cv::Size sizes[2];
    double tolerance;  // as the stored file's
  } joins[] = {{hdClip, sdClip, {hd, sd}, 8}, {hlgClip, pqClip, {hd, hd}, 30}};
  for (const auto& join : joins) {
    SCOPED_TRACE(join.first);
    Program program(dir, {join.first, join.second}, setup);
    const std::string window =
        shell(on + "xdotool search --sync --onlyvisible --name '^Cliptail' | head -n 1");
    ASSERT_FALSE(window.empty()) << program.err();
    const auto title = [&] { return shell(on + "xdotool getwindowname " + window); };
    // The frame shown of input `number`, by the title, once its second frame is up.
    const auto awaitPart = [&](int number) {
      const std::string start = "Cliptail - input " + std::to_string(number) + ", frame ";
      for (std::string now; program.running();) {
        now = title();
        if (now.rfind(start, 0) == 0 && std::atoi(now.c_str() + start.size()) >= 2) return true;
      }
      return false;
    };
    const cv::Size* sizes = join.sizes;
    for (int part = 0; part < 2; ++part) {
      SCOPED_TRACE("part " + std::to_string(part + 1));
      ASSERT_TRUE(awaitPart(part + 1)) << program.err();
      const std::string shot = dir.path("screen.png");
      ASSERT_EQ(std::system((on + "import -window root " + shot).c_str()), 0);
      // Still that part once the shot was taken: it is what the shot shows.
      ASSERT_EQ(title().rfind("Cliptail - input " + std::to_string(part + 1), 0), 0u);
      std::map<std::string, int> geometry;
      std::istringstream lines(shell(on + "xdotool getwindowgeometry --shell " + window));
      for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
          geometry[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
      }
      cv::Mat seen = cv::imread(shot, cv::IMREAD_COLOR);
      ASSERT_FALSE(seen.empty());
      cv::cvtColor(seen, seen, cv::COLOR_BGR2RGB);
      // The frame within the window, whose toolkit puts a bar above it and a margin around: the
      // rows and columns that are not the margin's colour all the way.
      const cv::Rect placed =
          cv::Rect(geometry["X"], geometry["Y"], geometry["WIDTH"], geometry["HEIGHT"]) &
          cv::Rect({0, 0}, seen.size());
      ASSERT_FALSE(placed.empty());
      const cv::Mat inside = seen(placed);
      const cv::Vec3b margin = inside.at<cv::Vec3b>(inside.rows - 1, 0);
      cv::Mat framed;
      cv::inRange(inside, cv::Scalar(margin) - cv::Scalar::all(8),
                  cv::Scalar(margin) + cv::Scalar::all(8), framed);
      framed = 255 - framed;
      cv::Mat rows, columns;
      cv::reduce(framed / 255, rows, 1, cv::REDUCE_SUM, CV_32S);
      cv::Rect frame;
      for (int y = 0; y < rows.rows; ++y) {
        if (rows.at<int>(y) < hd.width) continue;
        if (frame.height == 0) frame.y = y;
        frame.height = y - frame.y + 1;
      }
      ASSERT_GT(frame.height, 0);
      cv::reduce(framed.rowRange(frame.y, frame.y + frame.height) / 255, columns, 0, cv::REDUCE_SUM,
                 CV_32S);
      for (int x = 0; x < columns.cols; ++x) {
        if (columns.at<int>(x) < frame.height) continue;
        if (frame.width == 0) frame.x = x;
        frame.width = x - frame.x + 1;
      }
      ASSERT_EQ(frame.size(), hd) << "shown whole at its size";
      const cv::Rect shown = partShown(sizes[part], hd) + placed.tl() + frame.tl();
      EXPECT_LE(patchesOff(seen, shown), join.tolerance);
    }
    program.signal(SIGINT);
    EXPECT_EQ(program.finish(20), 130);
  }
}

// A browser's answer to `script`, evaluated once `page` has loaded: headless Chromium driven
// through its debugging pipe, the answer a promise's string. "" when there is none.
std::string askChromium(const TempDir& dir, const std::string& page, const std::string& script) {
  int toBrowser[2];
  int fromBrowser[2];
  if (pipe(toBrowser) != 0 || pipe(fromBrowser) != 0) return "";
  const std::string profile = dir.path("chromium-profile");
  mkdir(profile.c_str(), 0700);
  std::vector<std::string> args = {
      "/usr/bin/chromium", "--headless", "--disable-gpu", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--user-data-dir=" + profile,
      // A page read from a file may read its video's pixels.
      "--allow-file-access-from-files", "--remote-debugging-pipe", "about:blank"};
  if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  std::vector<char*> argv = spawnArray(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toBrowser[0], 3);
  posix_spawn_file_actions_adddup2(&actions, fromBrowser[1], 4);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(toBrowser[0]);
  close(fromBrowser[1]);
  std::string pending;
  std::vector<std::string> messages;
  const auto send = [&](const std::string& message) {
    const std::string framed = message + '\0';
    return write(toBrowser[1], framed.data(), framed.size()) == static_cast<ssize_t>(framed.size());
  };
  // The next message that holds `marker`, those before it kept for later.
  const auto await = [&](const std::string& marker) -> std::string {
    for (;;) {
      for (size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].find(marker) != std::string::npos) {
          const std::string found = messages[i];
          messages.erase(messages.begin() + static_cast<long>(i));
          return found;
        }
      }
      char buffer[65536];
      const ssize_t n = read(fromBrowser[0], buffer, sizeof buffer);
      if (n <= 0) return "";
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\0')) != std::string::npos;) {
        messages.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
  };
  const auto field = [](const std::string& message, const std::string& name) {
    const std::string start = "\"" + name + "\":\"";
    const size_t at = message.find(start);
    if (at == std::string::npos) return std::string();
    const size_t from = at + start.size();
    return message.substr(from, message.find('"', from) - from);
  };
  std::string answer;
  if (pid > 0 &&
      send(R"({"id":1,"method":"Target.createTarget","params":{"url":"about:blank"}})")) {
    const std::string target = field(await("\"id\":1,"), "targetId");
    send(R"({"id":2,"method":"Target.attachToTarget","params":{"targetId":")" + target +
         R"(","flatten":true}})");
    const std::string session = field(await("\"id\":2,"), "sessionId");
    const std::string in = R"({"sessionId":")" + session + R"(",)";
    send(in + R"("id":3,"method":"Page.enable"})");
    await("\"id\":3,");
    send(in + R"("id":4,"method":"Page.navigate","params":{"url":"file://)" + page + R"("}})");
    await("\"Page.loadEventFired\"");
    send(in + R"("id":5,"method":"Runtime.evaluate","params":{"expression":")" + script +
         R"(","awaitPromise":true,"returnByValue":true}})");
    answer = field(await("\"id\":5,"), "value");
    send(R"({"id":6,"method":"Browser.close"})");
  }
  close(toBrowser[1]);
  close(fromBrowser[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return answer;
}

TEST(Containers, AWebmPlaysInChromiumFromItsFirstFrameToItsLast) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "needs chromium";
  TempDir dir;
  const std::string first = dir.path("green.avi");
  const std::string second = dir.path("blue.avi");
  ASSERT_TRUE(makeClip(first, {320, 240}, 25, 25, kGreen));
  ASSERT_TRUE(makeClip(second, {160, 120}, 25, 25, testing::kBlue));
  const std::string out = dir.path("out.webm");
  Program program(dir, {first, second, out}, Screen::kNone);
  ASSERT_EQ(program.finish(), 0) << program.err();
  // The colour in the middle of the first frame and of the last, as a canvas draws them.
  const std::string page = dir.path("page.html");
  testing::writeBytes(page, R"(<!DOCTYPE html><html><body><script>
window.colours = new Promise((resolve) => {
  const video = document.createElement('video');
  video.muted = true;
  video.preload = 'auto';
  document.body.appendChild(video);
  const canvas = document.createElement('canvas');
  const seen = [];
  const colour = () => {
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const context = canvas.getContext('2d');
    context.drawImage(video, 0, 0);
    const p = context.getImageData(video.videoWidth / 2, video.videoHeight / 2, 1, 1).data;
    return p[0] + ',' + p[1] + ',' + p[2];
  };
  video.onerror = () => resolve('error ' + (video.error ? video.error.code : ''));
  // Each frame drawn once it is presented: at 'loadeddata' a busy machine may not have a
  // picture to draw yet.
  video.requestVideoFrameCallback(() => {
    try {
      seen.push(colour());
      video.requestVideoFrameCallback(() => {
        seen.push(colour());
        resolve(video.videoWidth + 'x' + video.videoHeight + ' ' + seen.join(' '));
      });
      video.currentTime = video.duration - 0.01;
    } catch (e) {
      resolve('threw ' + e);
    }
  });
  video.src = 'out.webm';
});
</script></body></html>
)");
  const std::string said = askChromium(dir, page, "window.colours");
  int width = 0, height = 0, r1 = -1, g1 = -1, b1 = -1, r2 = -1, g2 = -1, b2 = -1;
  ASSERT_EQ(std::sscanf(said.c_str(), "%dx%d %d,%d,%d %d,%d,%d", &width, &height, &r1, &g1, &b1,
                        &r2, &g2, &b2),
            8)
      << said;
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);
  EXPECT_TRUE(r1 < 40 && g1 > 215 && b1 < 40) << "the first frame is not green: " << said;
  EXPECT_TRUE(r2 < 40 && g2 < 40 && b2 > 215) << "the last frame is not blue: " << said;
}

bool haveSoundServer() {
  return testing::haveSoundTools() && !shell("command -v pulseaudio").empty();
}

// A clip of `seconds` at `fps`, black but for one white frame at each whole second of its own
// time, with a beep of 100 ms there.
bool makeFlashClip(const std::string& path, int fps, int seconds, int sampleRate) {
  const std::string r = std::to_string(fps);
  const std::string d = std::to_string(seconds);
  return testing::ffmpeg(
      "-f lavfi -i \"color=c=black:s=480x360:r=" + r + ":d=" + d +
      "[b];color=c=white:s=480x360:r=" + r + ":d=" + d +
      "[w];[b][w]overlay=enable='lt(mod(t\\,1)\\,1/" + r + ")'\" -f lavfi -i \"" +
      "aevalsrc='0.5*sin(2*PI*1000*t)*lt(mod(t\\,1)\\,0.1)':s=" + std::to_string(sampleRate) +
      ":d=" + d + "\" -c:v mpeg4 -q:v 3 -c:a aac '" + path + "'");
}

// What the viewer sees and hears at once: a patch of the screen within the window's image and
// the sink's monitor, in one ffmpeg, both stamped with the wall clock. The grab's rate does
// not divide a second, so that it cannot lock to the frames and hide a fixed error.
class ScreenAndSound {
 public:
  ScreenAndSound(const std::string& path, const std::string& server) : path_(path) {
    // The monitor is read 10 ms (of 16-bit stereo) at a time. In the server's own fragments
    // (50 ms) the packets' times stray by up to the sink's latency, which the player's stream
    // sets, and the sound was placed late by about that much: the program measured 10 to 14 ms
    // late so (47 ms with a 150 ms buffer) and -2 to 3 ms read this way, whatever its buffer;
    // mpv, beside a stream holding the sink at 50 ms, 16 ms late and 1 ms.
    std::vector<std::string> args = {"ffmpeg",
                                     "-v",
                                     "error",
                                     "-nostdin",
                                     "-y",
                                     "-copyts",
                                     "-f",
                                     "x11grab",
                                     "-thread_queue_size",
                                     "4096",
                                     "-framerate",
                                     "9973/50",
                                     "-video_size",
                                     "16x16",
                                     "-i",
                                     std::string(std::getenv("DISPLAY")) + "+200,150",
                                     "-thread_queue_size",
                                     "4096",
                                     "-f",
                                     "pulse",
                                     "-sample_rate",
                                     "48000",
                                     "-channels",
                                     "2",
                                     "-fragment_size",
                                     "1920",
                                     "-i",
                                     "nul.monitor",
                                     "-map",
                                     "0",
                                     "-map",
                                     "1",
                                     "-vf",
                                     "format=gray",
                                     "-c:v",
                                     "ffv1",
                                     "-c:a",
                                     "pcm_f32le",
                                     path};
    std::vector<std::string> env = testing::childEnvironment(true);
    env.push_back("PULSE_SERVER=" + server);
    std::vector<char*> argv = spawnArray(args);
    std::vector<char*> envp = spawnArray(env);
    if (posix_spawnp(&pid_, "ffmpeg", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    // Recording once both inputs are open and the file's header written.
    for (int tries = 0; pid_ > 0 && tries < 1000; ++tries) {
      struct stat info;
      if (stat(path.c_str(), &info) == 0 && info.st_size > 0) return;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
  }
  ~ScreenAndSound() { stop(); }
  bool recording() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // When the patch turns white (or, with `both`, turns either way), in seconds of the wall
  // clock.
  std::vector<double> flashes(bool both = false) const {
    std::vector<double> times;
    bool white = false;
    for (const auto& [at, level] : levels()) {
      if ((level > 128) != white && (both || !white)) times.push_back(at);
      white = level > 128;
    }
    return times;
  }

  // When the patch changed at all, as it does at every frame of a clip whose every frame
  // differs, in seconds of the wall clock.
  std::vector<double> changes() const {
    std::vector<double> times;
    double last = -1;
    for (const auto& [at, level] : levels()) {
      if (last >= 0 && std::fabs(level - last) > 0.8) times.push_back(at);
      last = level;
    }
    return times;
  }

  // When each beep begins, in seconds of the wall clock.
  std::vector<double> beeps(const std::string& scratch) const {
    double start = 0;
    const std::vector<float> sound = heard(scratch, start);
    std::vector<double> times = testing::onsets(sound);
    for (double& at : times) at += start;
    return times;
  }

  // The loudest sample heard from `from` to `to`, in seconds of the wall clock.
  float loudest(const std::string& scratch, double from, double to) const {
    double start = 0;
    const std::vector<float> sound = heard(scratch, start);
    float loudest = 0;
    for (size_t i = static_cast<size_t>(std::max(0.0, (from - start) * 48000));
         i < sound.size() && start + static_cast<double>(i) / 48000 < to; ++i) {
      loudest = std::max(loudest, std::fabs(sound[i]));
    }
    return loudest;
  }

  // When the last sound was heard, in seconds of the wall clock; 0 for none.
  double lastHeard(const std::string& scratch) const {
    double start = 0;
    const std::vector<float> sound = heard(scratch, start);
    for (size_t i = sound.size(); i-- > 0;) {
      if (std::fabs(sound[i]) > 0.1f) return start + static_cast<double>(i) / 48000;
    }
    return 0;
  }

 private:
  // The patch's mean level at each grab, and when.
  std::vector<std::pair<double, double>> levels() const {
    std::istringstream lines(shell("ffprobe -v error -f lavfi -i 'movie=" + path_ +
                                   ",signalstats' -show_entries "
                                   "frame=pts_time:frame_tags=lavfi.signalstats.YAVG -of csv=p=0"));
    std::vector<std::pair<double, double>> levels;
    for (std::string line; std::getline(lines, line);) {
      double at = 0;
      double level = 0;
      if (std::sscanf(line.c_str(), "%lf,%lf", &at, &level) == 2) levels.emplace_back(at, level);
    }
    return levels;
  }

  // The monitor's samples, mixed to one channel, and the wall-clock time of the first. A
  // packet's time jitters, and those of the first 1.5 s settle: the samples are placed by the
  // median of the later ones.
  std::vector<float> heard(const std::string& scratch, double& start) const {
    std::istringstream lines(
        shell("ffprobe -v error -select_streams a -show_entries "
              "packet=pts_time,size -of csv=p=0 '" +
              path_ + "'"));
    std::vector<double> starts;
    int64_t samples = 0;
    double first = -1;
    for (std::string line; std::getline(lines, line);) {
      double at = 0;
      long long bytes = 0;
      if (std::sscanf(line.c_str(), "%lf,%lld", &at, &bytes) != 2) continue;
      if (first < 0) first = at;
      if (at > first + 1.5) starts.push_back(at - static_cast<double>(samples) / 48000);
      samples += bytes / 8;  // two channels of 32-bit floats
    }
    if (starts.empty()) return {};
    std::nth_element(starts.begin(), starts.begin() + starts.size() / 2, starts.end());
    start = starts[starts.size() / 2];
    if (!testing::ffmpeg("-i '" + path_ + "' -map 0:a -ac 1 -f f32le '" + scratch + "'")) return {};
    const std::string bytes = readBytes(scratch);
    std::vector<float> sound(bytes.size() / sizeof(float));
    std::memcpy(sound.data(), bytes.data(), sound.size() * sizeof(float));
    return sound;
  }

  std::string path_;
  pid_t pid_ = -1;
};

// The beeps heard against the flashes seen, from the 2nd second on: each within 20 ms, their
// median within 10.
void expectHeardWithTheFlashes(const std::vector<double>& flashes, const std::vector<double>& beeps,
                               const std::string& row) {
  std::vector<double> errors;
  std::string table = row + ": ";
  for (const double flash : flashes) {
    if (flash < flashes.front() + 2) continue;  // the first two seconds settle
    const auto nearest = std::min_element(beeps.begin(), beeps.end(), [&](double a, double b) {
      return std::fabs(a - flash) < std::fabs(b - flash);
    });
    ASSERT_NE(nearest, beeps.end()) << row << ": no beep heard";
    errors.push_back(*nearest - flash);
    table += std::to_string(static_cast<int>(std::lround(errors.back() * 1000))) + " ms; ";
  }
  // Printed whether or not it holds: the spread is what tells a busy machine's runs apart.
  std::printf("%s\n", table.c_str());
  ASSERT_GE(errors.size(), 7u) << table;
  for (const double error : errors) EXPECT_LE(std::fabs(error), 0.020) << table;
  std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
  EXPECT_LE(std::fabs(errors[errors.size() / 2]), 0.010) << table;
}

TEST(WindowSound, EachBeepIsHeardAsItsFlashIsShownInBothPartsAndAcrossTheJoint) {
  if (!haveDisplay()) GTEST_SKIP() << "needs an X display (xvfb-run)";
  if (!haveSoundServer()) GTEST_SKIP() << "needs pulseaudio, ffmpeg and mpv";
  TempDir dir;
  testing::SoundServer server(dir.path(""));
  ASSERT_TRUE(server.running());
  // The first is stretched, 24 fps shown at 30; the joint lies between them.
  const std::string first = dir.path("first.mkv");
  const std::string second = dir.path("second.mkv");
  ASSERT_TRUE(makeFlashClip(first, 24, 5, 44100));
  ASSERT_TRUE(makeFlashClip(second, 30, 5, 48000));
  ScreenAndSound capture(dir.path("capture.mkv"), server.address());
  ASSERT_TRUE(capture.recording());
  Launch setup = Launch::of(Screen::kWindow);
  setup.env = {"PULSE_SERVER=" + server.address()};
  Program program(dir, {first, second, dir.path("out.avi")}, setup);
  EXPECT_EQ(program.finish(), 0) << program.err();
  capture.stop();
  EXPECT_EQ(program.err().find("without sound"), std::string::npos) << program.err();
  EXPECT_NE(program.out().find("M - mute the sound"), std::string::npos) << program.out();
  const std::vector<double> flashes = capture.flashes();
  // Five in each part: 120 frames of the first at 30 fps, then 150 of the second.
  ASSERT_EQ(flashes.size(), 10u) << "flashes seen";
  expectHeardWithTheFlashes(flashes, capture.beeps(dir.path("sound.f32")), "24 then 30 fps");
}

TEST(WindowSound, WithoutAServerOrWithOneThatRefusesTheWindowPlaysSilentlyAndSaysWhy) {
  if (!haveDisplay()) GTEST_SKIP() << "needs an X display (xvfb-run)";
  if (!haveSoundServer()) GTEST_SKIP() << "needs pulseaudio, ffmpeg and mpv";
  TempDir dir;
  testing::SoundServer server(dir.path(""));
  testing::RefusingSoundServer refusing(dir.path(""));
  testing::SilentSoundServer silent(dir.path(""));
  ASSERT_TRUE(server.running());
  ASSERT_TRUE(refusing.listening());
  ASSERT_TRUE(silent.listening());
  const std::string clip = dir.path("clip.mkv");
  ASSERT_TRUE(makeFlashClip(clip, 30, 1, 48000));
  struct Case {
    std::string server;
    bool noAudio;
    std::string line;  // on standard error, the only one
    bool muteKey;      // offered while a server that was reached may still answer
  };
  const Case cases[] = {
      {"unix:" + dir.path("none.sock"), false,
       "The window plays without sound: no sound server answered (Connection refused).\n", false},
      {refusing.address(), false,
       "The window plays without sound: the sound server refused it (Connection terminated).\n",
       true},
      // Said also of a run shorter than its time to answer, which the run then waits out.
      {silent.address(), false,
       "The window plays without sound: the sound server did not answer in 2 s.\n", true},
      {"", false, "", true},  // the test's own server, which plays it
      {server.address(), true, "", false},
  };
  for (const Case& c : cases) {
    const std::string out = dir.path("out.mkv");
    Launch setup = Launch::of(Screen::kWindow);
    setup.env = {"PULSE_SERVER=" + (c.server.empty() ? server.address() : c.server)};
    std::vector<std::string> args = {clip, clip, out, "--FPS", "100"};
    if (c.noAudio) args.push_back("--no-audio");
    // Without a runtime folder, as under su, the toolkit's own line about it stays off.
    if (c.server.empty()) setup.unset = {"XDG_RUNTIME_DIR"};
    Program program(dir, args, setup);
    const std::string row = c.server + (c.noAudio ? " --no-audio" : "");
    EXPECT_EQ(program.finish(), 0) << row;
    // The speed's lines come first, as ever.
    const std::string speed =
        "Input 1 ('" + clip +
        "', 30 fps) plays 3.33 times faster at 100 fps; --FPS 30 or --keep-speed keeps its "
        "speed.\nInput 2 ('" +
        clip +
        "', 30 fps) plays 3.33 times faster at 100 fps; --FPS 30 "
        "or --keep-speed keeps its speed.\n";
    // The line of what the file holds comes last.
    EXPECT_EQ(program.err(), speed + c.line + storedSaid(60, out)) << row;
    EXPECT_EQ(program.out().find("M - mute the sound") != std::string::npos, c.muteKey) << row;
    // Stored as ever, with its sound unless it was asked to be left out.
    EXPECT_EQ(readAllFrames(out).size(), 60u) << row;
    EXPECT_EQ(testing::audioStreamOf(out).empty(), c.noAudio) << row;
  }
}

// Killed once it plays the window's stream: the pictures go on, the file is whole with its
// sound, and one line, said as it happens, tells why the sound stopped.
TEST(WindowSound, AServerThatGoesAwayPartWayStopsItInOneLineAndThePicturesGoOn) {
  if (!haveDisplay()) GTEST_SKIP() << "needs an X display (xvfb-run)";
  if (!haveSoundServer() || shell("command -v pactl").empty()) {
    GTEST_SKIP() << "needs pulseaudio, pactl, ffmpeg and mpv";
  }
  TempDir dir;
  testing::SoundServer server(dir.path(""));
  ASSERT_TRUE(server.running());
  const std::string clip = dir.path("clip.mkv");
  ASSERT_TRUE(makeFlashClip(clip, 30, 4, 48000));
  const std::string out = dir.path("out.mkv");
  Launch setup = Launch::of(Screen::kWindow);
  setup.env = {"PULSE_SERVER=" + server.address()};
  Program program(dir, {clip, clip, out}, setup);
  const std::string streams =
      "timeout 20 pactl -s '" + server.address() + "' list short sink-inputs";
  while (shell(streams).empty() && program.running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(program.running()) << program.err();
  server.stop(SIGKILL);
  const std::string line = "The window's sound stopped: the sound server went away.\n";
  while (program.err().find(line) == std::string::npos && program.running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(program.running()) << "said only at the end";
  EXPECT_EQ(program.finish(), 0);
  EXPECT_EQ(program.err(), line + storedSaid(240, out));
  EXPECT_EQ(readAllFrames(out).size(), 240u);
  EXPECT_FALSE(testing::audioStreamOf(out).empty());
}

TEST(WindowSound, EscapeSilencesItWithinAFewFramesOfTheLastShown) {
  if (!haveDisplay()) GTEST_SKIP() << "needs an X display (xvfb-run)";
  if (!haveSoundServer()) GTEST_SKIP() << "needs pulseaudio, ffmpeg and mpv";
  TempDir dir;
  testing::SoundServer server(dir.path(""));
  ASSERT_TRUE(server.running());
  // Black and white by turns, frame after frame, under a tone that never stops.
  const std::string clip = dir.path("flicker.mkv");
  ASSERT_TRUE(testing::ffmpeg(
      "-f lavfi -i \"color=c=black:s=480x360:r=30:d=8[b];color=c=white:s=480x360:r=30:d=8[w];"
      "[b][w]overlay=enable='lt(mod(t*30\\,2)\\,1)'\" -f lavfi -i "
      "\"sine=frequency=1000:sample_rate=48000:duration=8,volume=4\" -c:v mpeg4 -q:v 3 -c:a aac '" +
      clip + "'"));
  ScreenAndSound capture(dir.path("capture.mkv"), server.address());
  ASSERT_TRUE(capture.recording());
  Launch setup = Launch::of(Screen::kWindow);
  setup.env = {"PULSE_SERVER=" + server.address()};
  Program program(dir, {clip, clip, dir.path("out.avi")}, setup);
  const std::string window = findWindow();
  ASSERT_FALSE(window.empty());
  // Two seconds in, by the title's frame count.
  for (std::string title; title.find("frame 60") == std::string::npos && program.running();) {
    title = shell("timeout 20 xdotool getwindowname " + window);
  }
  ASSERT_EQ(
      std::system(("timeout 20 xdotool windowfocus --sync " + window + " key Escape").c_str()), 0);
  EXPECT_EQ(program.finish(), 0) << program.err();
  capture.stop();
  const std::vector<double> changes = capture.flashes(true);
  ASSERT_GT(changes.size(), 30u);
  const double silent = capture.lastHeard(dir.path("sound.f32"));
  // The last frame shown lies within a frame after the last change seen.
  EXPECT_LE(silent - changes.back(), 0.150)
      << "heard until " << silent - changes.back() << " s after the last frame";
  EXPECT_GT(silent, changes.front()) << "no sound heard";
}

// A disk that stalls part-way through the first input, under every opening of it (the
// pictures' and the sound's), as a slow disk holds them all: the sound pauses with the frames
// and comes back in step with them.
TEST(WindowSound, ASlowDiskPausesItWithTheFramesAndItResumesInStep) {
  if (!haveDisplay()) GTEST_SKIP() << "needs an X display (xvfb-run)";
  if (!haveSoundServer()) GTEST_SKIP() << "needs pulseaudio, ffmpeg and mpv";
  TempDir dir;
  testing::SoundServer server(dir.path(""));
  ASSERT_TRUE(server.running());
  // Every frame a little lighter than the one before, white at each whole second; a quiet tone
  // under a beep at each flash. The index first, so that reading goes on from the front.
  const std::string clip = dir.path("slow.mp4");
  ASSERT_TRUE(testing::ffmpeg(
      "-f lavfi -i \"color=c=black:s=480x360:r=30:d=8,geq=lum='if(lt(mod(T+0.001\\,1)\\,0.02)"
      "\\,250\\,30+2*mod(N\\,40))':cb=128:cr=128\" -f lavfi -i \"aevalsrc='0.05*sin(2*PI*440*t)"
      "+0.5*sin(2*PI*1000*t)*lt(mod(t\\,1)\\,0.1)':s=48000:d=8\" -c:v mpeg4 -q:v 3 -c:a aac "
      "-movflags +faststart '" +
      clip + "'"));
  const std::string second = dir.path("second.mkv");
  ASSERT_TRUE(makeFlashClip(second, 30, 3, 48000));
  const std::string hold = dir.path("hold");
  testing::writeBytes(hold, "");
  ScreenAndSound capture(dir.path("capture.mkv"), server.address());
  ASSERT_TRUE(capture.recording());
  Launch setup = Launch::of(Screen::kWindow);
  // Past the middle of its fourth second.
  const size_t stallAt = readBytes(clip).size() * 45 / 100;
  setup.env = {"PULSE_SERVER=" + server.address()};
  onASlowDisk(setup, clip, stallAt, hold);
  Program program(dir, {clip, second, dir.path("out.avi")}, setup);
  ASSERT_TRUE(awaitPath(hold + ".reached", program)) << program.err();
  // Held long enough to be heard, or not.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(std::remove(hold.c_str()), 0);
  EXPECT_EQ(program.finish(), 0) << program.err();
  capture.stop();
  EXPECT_EQ(readAllFrames(dir.path("out.avi")).size(), 330u);
  // The stall, as the screen shows it: the longest time without a new frame.
  const std::vector<double> changes = capture.changes();
  ASSERT_GT(changes.size(), 100u);
  size_t gap = 1;
  for (size_t i = 1; i < changes.size(); ++i) {
    if (changes[i] - changes[i - 1] > changes[gap] - changes[gap - 1]) gap = i;
  }
  const double lastShown = changes[gap - 1];
  const double resumed = changes[gap];
  ASSERT_GT(resumed - lastShown, 1.0) << "no stall seen";
  const std::string scratch = dir.path("sound.f32");
  EXPECT_GT(capture.loudest(scratch, lastShown - 0.5, lastShown), 0.04f) << "no sound before";
  // Up to the bound of a beep before the frame it comes back with, which the grab sees up to
  // 5 ms after it is shown: a sound back in step may lead that by a few ms.
  EXPECT_LT(capture.loudest(scratch, lastShown + 0.150, resumed - 0.020), 0.001f)
      << "heard during the stall";
  EXPECT_GT(capture.loudest(scratch, resumed + 0.1, resumed + 0.6), 0.04f) << "no sound after";
  // Seven flashes from the 2nd second on, four of them after the stall.
  const std::vector<double> flashes = capture.flashes();
  ASSERT_EQ(flashes.size(), 11u);
  expectHeardWithTheFlashes(flashes, capture.beeps(scratch), "stalled");
}

}  // namespace
}  // namespace cliptail
