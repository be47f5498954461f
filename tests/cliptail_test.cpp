// The real program, as a user or a script runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <numeric>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <thread>

#include "child_process.h"
#include "clips.h"
#include "harness.h"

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
using testing::readAllFrames;
using testing::readBytes;
using testing::spawnArray;
using testing::TempDir;

// How the program meets the world: a display, or none at all.
enum class Screen { kWindow, kNone };

// The program in its own process, its output going to files in `dir`; with `terminal` its
// standard error is a terminal.
class Program {
 public:
  Program(const TempDir& dir, std::vector<std::string> args, Screen screen, bool terminal = false)
      : out_(dir.path("stdout.txt")), err_(dir.path("stderr.txt")) {
    const std::string runtime = dir.path("runtime");
    mkdir(runtime.c_str(), 0700);
    std::vector<std::string> env = childEnvironment(screen == Screen::kWindow, runtime);
    args.insert(args.begin(), CLIPTAIL_BINARY);
    std::vector<char*> argv = spawnArray(args);
    std::vector<char*> envp = spawnArray(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (terminal) {
      terminal_ = posix_openpt(O_RDWR | O_NOCTTY);
      grantpt(terminal_);
      unlockpt(terminal_);
      posix_spawn_file_actions_addopen(&actions, 2, ptsname(terminal_), O_RDWR | O_NOCTTY, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    }
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (terminal && pid_ > 0) {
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

// What a shell command prints, without its last newline.
std::string shell(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    pclose(pipe);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

int countRedPixels(const cv::Mat& image) {
  cv::Mat mask;
  cv::inRange(image, cv::Scalar(0, 0, 200), cv::Scalar(60, 60, 255), mask);
  return cv::countNonZero(mask);
}

// The window, found by its title, which begins with its name.
std::string findWindow() {
  return shell("timeout 20 xdotool search --sync --onlyvisible --name '^Cliptail' | head -n 1");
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
  // Each line reaches a log as it is printed, not when the program ends.
  EXPECT_EQ(program.out(), expectedOut);
  ASSERT_TRUE(program.running());
  seeRedThenEscape(dir, "Cliptail - input 1, frame ");
  EXPECT_EQ(program.finish(20), 0);
  EXPECT_EQ(program.out(), expectedOut);
  EXPECT_EQ(program.err(), "");

  const size_t stored = readAllFrames(out).size();
  EXPECT_GE(stored, 1u);
  EXPECT_LT(stored, 150u) << "the first input ended before Escape";
  expectFinishedRedFile(out, stored);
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
  EXPECT_EQ(program.err(), "");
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
  EXPECT_EQ(program.err(), "No display found; storing the videos without showing them.\n");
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
      {{red, red, "--FPS", "30"}, ""},
      {{red, red, dir.path("no/out.avi")},
       "Could not open the output video '" + dir.path("no/out.avi") +
           "'; the frames are shown but not stored.\n"},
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
  Program program(dir, {first, first, dir.path("out.avi")}, Screen::kNone, true);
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
  } cases[] = {{Screen::kNone, SIGINT}, {Screen::kNone, SIGTERM}, {Screen::kWindow, SIGINT}};
  for (const Case& c : cases) {
    if (c.screen == Screen::kWindow && !haveDisplay()) continue;
    const std::string out = dir.path("out.avi");
    Program program(dir, {clip, clip, out, "--FPS", "100"}, c.screen);
    ASSERT_TRUE(program.awaitOut("Processing the 1st input stream"));
    if (c.screen == Screen::kWindow) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    program.signal(c.signal);
    EXPECT_EQ(program.finish(), 128 + c.signal);
    EXPECT_FALSE(program.killedBySignal()) << "the clean-up did not run";
    const std::vector<int> numbers = storedNumbers(out);
    EXPECT_GE(numbers.size(), 1u);
    EXPECT_LT(numbers.size(), static_cast<size_t>(kFrames)) << "the input ended first";
    EXPECT_EQ(numbers, countFrom(0, static_cast<int>(numbers.size())));
    EXPECT_EQ(cv::VideoCapture(out, cv::CAP_FFMPEG).get(cv::CAP_PROP_FRAME_COUNT), numbers.size());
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

TEST(Help, PrintsTheBannerAndUsageAndOpensNothing) {
  TempDir dir;
  for (const char* option : {"--help", "-h"}) {
    Program program(dir, {option}, Screen::kNone);
    EXPECT_EQ(program.finish(), 0) << option;
    EXPECT_EQ(program.out(), bannerAndUsage()) << option;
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
      {{red, green, dir.path("out.mp4")}, Screen::kNone, 1},
      {{red, green, red}, Screen::kNone, 1},  // would overwrite an input
  };
  for (const Case& c : cases) {
    if (c.screen == Screen::kWindow && !haveDisplay()) continue;
    Program program(dir, c.args, c.screen);
    EXPECT_EQ(program.finish(), c.status) << ::testing::PrintToString(c.args) << program.err();
  }
  EXPECT_EQ(readBytes(red), redBytes);
  EXPECT_FALSE(exists(dir.path("x.avi")));
}

}  // namespace
}  // namespace cliptail
