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
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <thread>

#include "clips.h"
#include "harness.h"

extern char** environ;

namespace cliptail {
namespace {

using testing::bannerAndUsage;
using testing::exists;
using testing::kGreen;
using testing::kRed;
using testing::looksLike;
using testing::makeClip;
using testing::readAllFrames;
using testing::readBytes;
using testing::TempDir;

// The program in its own process, its output going to files in `dir`.
class Program {
 public:
  Program(const TempDir& dir, std::vector<std::string> args, bool withDisplay)
      : out_(dir.path("stdout.txt")), err_(dir.path("stderr.txt")) {
    const std::string runtime = dir.path("runtime");
    mkdir(runtime.c_str(), 0700);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string key = entry.substr(0, entry.find('='));
      if (key == "XDG_RUNTIME_DIR") continue;
      if (!withDisplay &&
          (key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "QT_QPA_PLATFORM"))
        continue;
      env.push_back(entry);
    }
    // Qt complains on stderr when a root session has no runtime folder.
    env.push_back("XDG_RUNTIME_DIR=" + runtime);

    args.insert(args.begin(), CLIPTAIL_BINARY);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  bool running() { return pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == 0; }

  // The exit status, or -1 when the process did not end in time (it is then killed).
  int finish(int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  std::string out() const { return readBytes(out_); }
  std::string err() const { return readBytes(err_); }

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  int status_ = 0;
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

// Waits for the window, checks that it shows red, and sends Escape to it.
void seeRedThenEscape(const TempDir& dir) {
  const std::string window =
      shell("timeout 20 xdotool search --sync --onlyvisible --name '^Cliptail$' | head -n 1");
  ASSERT_FALSE(window.empty()) << "no window named Cliptail appeared";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string shot = dir.path("shot.png");
  ASSERT_EQ(std::system(("timeout 20 import -window " + window + " " + shot).c_str()), 0);
  const cv::Mat screen = cv::imread(shot, cv::IMREAD_COLOR);
  ASSERT_FALSE(screen.empty());
  EXPECT_GE(countRedPixels(screen), 64 * 48 * 9 / 10) << "the first input is not on screen";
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

TEST(Window, ShowsTheFirstInputAndStopsOnEscapeWithTheFileIntact) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (xvfb-run)";
  TempDir dir;
  const std::string red = dir.path("red.avi");
  const std::string green = dir.path("green.avi");
  const std::string out = dir.path("out.avi");
  ASSERT_TRUE(makeClip(red, {64, 48}, 25, 150, kRed));
  ASSERT_TRUE(makeClip(green, {32, 24}, 25, 10, kGreen));

  Program program(dir, {red, green, out}, true);
  ASSERT_TRUE(program.started());
  const std::string expectedOut = bannerAndUsage() +
                                  "Got a video source 1 with a resolution of 64x48 at 25 fps.\n" +
                                  "Got a video source 2 with a resolution of 32x24 at 25 fps.\n" +
                                  "Combining the videos into a resolution of 64x48 at 25 fps.\n" +
                                  "Storing the video into '" + out + "'\n" +
                                  "Hot keys: \n\t ESC - quit the program\n"
                                  "Processing the 1st input stream ... \n";
  ASSERT_FALSE(shell("timeout 20 xdotool search --sync --onlyvisible --name '^Cliptail$'").empty());
  // Each line reaches a log as it is printed, not when the program ends.
  EXPECT_EQ(program.out(), expectedOut);
  ASSERT_TRUE(program.running());
  seeRedThenEscape(dir);
  EXPECT_EQ(program.finish(20), 0);
  EXPECT_EQ(program.out(), expectedOut);
  EXPECT_EQ(program.err(), "");

  const size_t stored = readAllFrames(out).size();
  EXPECT_GE(stored, 1u);
  EXPECT_LT(stored, 150u) << "the first input ended before Escape";
  expectFinishedRedFile(out, stored);
}

TEST(Window, PlaysANumberedSeriesAndStoresEveryImageShown) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (xvfb-run)";
  TempDir dir;
  const cv::Mat red(48, 64, CV_8UC3, kRed);
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(cv::imwrite(dir.path(cv::format("f%04d.png", i)), red));
  const std::string green = dir.path("green.avi");
  const std::string out = dir.path("out.avi");
  ASSERT_TRUE(makeClip(green, {64, 48}, 25, 10, kGreen));

  Program program(dir, {dir.path("f%04d.png"), green, out}, true);
  ASSERT_TRUE(program.started());
  seeRedThenEscape(dir);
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

TEST(Headless, WithoutADisplayTheVideosAreStillJoined) {
  TempDir dir;
  const std::string red = dir.path("red.avi");
  const std::string green = dir.path("green.avi");
  const std::string out = dir.path("out.avi");
  ASSERT_TRUE(makeClip(red, {64, 48}, 25, 5, kRed));
  ASSERT_TRUE(makeClip(green, {32, 24}, 25, 3, kGreen));
  Program program(dir, {red, green, out, "--FPS", "100"}, false);
  EXPECT_EQ(program.finish(), 0);
  EXPECT_EQ(program.err(), "No display found; playing without a window.\n");
  EXPECT_NE(program.out().find("Processing the 2nd input stream ... \n"), std::string::npos);
  const auto frames = readAllFrames(out);
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_TRUE(looksLike(frames[0], {0, 0, 64, 48}, kRed));
  EXPECT_TRUE(looksLike(frames[7], {20, 16, 24, 16}, kGreen));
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
    int status;
  } cases[] = {
      {{red, green, dir.path("out.avi"), "--FPS", "100"}, 0},
      {{red, "--FPS", "100"}, 0},         // nothing to store
      {{red, green, "--FPS", "100"}, 0},  // position 3 is the option
      {{}, 1},                            // no first frame
      {{dir.path("none%d.png"), green, dir.path("x.avi")}, 1},
      {{red, green, dir.path("no/out.avi"), "--FPS", "100"}, 1},
      {{red, green, dir.path("out.mp4"), "--FPS", "100"}, 1},
      {{red, green, red, "--FPS", "100"}, 1},  // would overwrite an input
  };
  for (const Case& c : cases) {
    Program program(dir, c.args, false);
    EXPECT_EQ(program.finish(), c.status) << ::testing::PrintToString(c.args) << program.err();
  }
  EXPECT_EQ(readBytes(red), redBytes);
  EXPECT_FALSE(exists(dir.path("x.avi")));
}

}  // namespace
}  // namespace cliptail
