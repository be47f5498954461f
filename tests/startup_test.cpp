/*
 * Runs the program from a command line inside the test process and checks what it printed, its
 * exit status, the frames shown and the files left behind. Each Harness holds one run: go() takes
 * the arguments, and the outcome is read from its members afterwards. A result of -1 means the run
 * stopped at start-up with an error; a result of 0 can still come with a status of 1, as when the
 * frames were shown but could not be stored. The fixture's two short clips have known lengths, so
 * the expected frame counts are mostly sums of theirs.
 */
#include "startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <opencv2/videoio.hpp>

#include "clips.h"
#include "command_line.h"
#include "entry.h"
#include "fake_display.h"
#include "harness.h"

namespace cliptail {
namespace {

using testing::bannerAndUsage;
using testing::exists;
using testing::Harness;
using testing::kGreen;
using testing::kRed;
using testing::makeClip;
using testing::readAllFrames;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

// The line for file 2 comes before the last one for file 1: both inputs are tried before the run
// gives up on the first, which by then has fallen back to image mode.
TEST(Run, WithoutArgumentsFailsBeforeOpeningAnything) {
  Harness r;
  r.go({});
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, bannerAndUsage() +
                       "Could not open video file 1.\n"
                       "Will try to read all images in a folder using the given printf "
                       "formatted path instead.\n");
  EXPECT_EQ(r.err, "Could not open video file 2.\nCould not access video file 1.\n");
  EXPECT_TRUE(r.state.imageMode);
  EXPECT_FALSE(r.display.opened);
  EXPECT_FALSE(r.state.writer);
}

TEST(Run, HelpPrintsTheBannerUsageAndOptionsOnly) {
  for (const char* option : {"--help", "-h"}) {
    Harness r;
    r.go({option});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, bannerAndUsage() + testing::helpOptions());
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.display.opened);
  }
  // Only the exact option standing alone asks for help. Another case, a single dash before the
  // long name or a second argument on either side does not.
  struct Case {
    std::vector<const char*> args;
    bool help;
  } cases[] = {{{"--help"}, true}, {{"-h"}, true},           {{"--HELP"}, false},
               {{"-help"}, false}, {{"--help", "b"}, false}, {{"a", "--help"}, false},
               {{}, false}};
  for (const Case& c : cases) {
    // isHelpRequest takes the arguments as main does, with the program's name first, so {"--help"}
    // is passed with a count of 2 and {} with 1.
    std::vector<const char*> argv = {"cliptail"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(isHelpRequest(static_cast<int>(argv.size()), argv.data()), c.help)
        << ::testing::PrintToString(c.args);
  }
}

// gtest builds a new fixture for each test, so every test has its own folder and clips, and no
// output of one can be in the way of another.
class Startup : public ::testing::Test {
 protected:
  // The 15 fps clip as the first input, at an output rate of 25 or 30.
  static std::string redPlaysFaster(const std::string& name, int rate) {
    // The factor is the output rate over the clip's own: 25 / 15 is 1.67 and 30 / 15 is 2. Any
    // rate other than 25 gets the text "2", so a test at a further rate needs a case of its own
    // here.
    return "Input 1 ('" + name + "', 15 fps) plays " + (rate == 25 ? "1.67" : "2") +
           " times faster at " + std::to_string(rate) +
           " fps; --FPS 15 or --keep-speed keeps its speed.\n";
  }
  void SetUp() override {
    // The clips differ in shape, rate and length so that a mix-up of the two shows. A failed
    // ASSERT here keeps the test's body from running on missing inputs.
    ASSERT_TRUE(makeClip(red, {64, 48}, 15, 5, kRed));
    ASSERT_TRUE(makeClip(green, {48, 64}, 29.97, 3, kGreen));
  }
  // Stays above the paths: members are initialized in the order they are declared, and the
  // initializers below call dir.path().
  TempDir dir;
  std::string red = dir.path("red.avi");
  std::string green = dir.path("green.avi");
  std::string out = dir.path("out.avi");
};

// The combined size takes the larger width and the larger height, 64 of 64 and 48 each way. The
// second clip's 29.97 fps is reported as 30, which is also the output's rate, and 5 + 3 frames
// make the 8 stored.
TEST_F(Startup, ReportsTheInputsAndTheSettledRun) {
  Harness r;
  r.go({red, green, out});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, bannerAndUsage() +
                       "Got a video source 1 with a resolution of 64x48 at 15 fps.\n" +
                       "Got a video source 2 with a resolution of 48x64 at 30 fps.\n" +
                       "Combining the videos into a resolution of 64x64 at 30 fps.\n" +
                       "Storing the video into '" + out + "'\n" +
                       "Hot keys: \n\t ESC - quit the program\n"
                       "Processing the 1st input stream ... \n"
                       "Processing the 2nd input stream ... \n");
  EXPECT_EQ(r.err, redPlaysFaster(red, 30) + "Stored 8 frames in '" + out + "'.\n");
  EXPECT_EQ(readAllFrames(out).size(), 8u);
}

TEST_F(Startup, SingleSlowInputIsStoredAt25) {
  Harness r;
  r.go({red});
  ASSERT_TRUE(r.state.plan);
  EXPECT_EQ(r.state.plan->inputRate1, 15);
  // The missing second input still has a rate of 25 in the plan; its width of 0 is what tells that
  // it is not there. At 25 fps the 15 fps clip plays 1.67 times faster.
  EXPECT_EQ(r.state.plan->inputRate2, 25);
  EXPECT_EQ(r.state.plan->outputRate, 25);
  EXPECT_EQ(r.state.plan->size2.width, 0);
  EXPECT_EQ(r.err, "Could not open video file 2.\n" + redPlaysFaster(red, 25));
}

TEST_F(Startup, OptionInPositionTwoIsTriedAsTheSecondInputAndStopsTheOutput) {
  Harness r;
  // The second position is always tried as an input, so "--FPS" fails to open there and is still
  // obeyed as an option. Its value, in the third position, must not become an output named "30".
  r.go({red, "--FPS", "30"});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.status, 0);  // no output was named
  ASSERT_TRUE(r.state.plan);
  EXPECT_EQ(r.state.plan->outputRate, 30);
  EXPECT_EQ(r.err, "Could not open video file 2.\n" + redPlaysFaster(red, 30));
  EXPECT_EQ(r.display.shown.size(), 5u);
  EXPECT_FALSE(exists("30"));
}

TEST_F(Startup, OptionInPositionThreeIsNotTakenAsTheOutput) {
  Harness r;
  // An output wrongly named "--FPS" would be a relative path, so the run starts inside the test's
  // folder, where the check below looks. The change of folder holds for the whole process; the
  // clips still open because their paths do not depend on it.
  ASSERT_EQ(chdir(dir.root().c_str()), 0);
  r.go({red, green, "--FPS", "5"});
  ASSERT_TRUE(r.state.plan);
  EXPECT_EQ(r.state.plan->outputRate, 5);
  EXPECT_FALSE(exists(dir.path("--FPS")));
  EXPECT_EQ(r.out.find("Storing"), std::string::npos);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.display.shown.size(), 8u);
}

TEST_F(Startup, OptionAfterTheOutputSetsItsRate) {
  Harness r;
  r.go({red, green, out, "--FPS", "5"});
  // The rate changes how long the frames last, not how many are stored.
  EXPECT_EQ(readAllFrames(out).size(), 8u);
  EXPECT_EQ(cv::VideoCapture(out, cv::CAP_FFMPEG).get(cv::CAP_PROP_FPS), 5);
}

TEST_F(Startup, OutputThatCannotBeOpenedIsReportedAndTheRunGoesOn) {
  ASSERT_EQ(mkfifo(dir.path("fifo.avi").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.path("folder.avi").c_str(), 0700), 0);
  ASSERT_EQ(symlink("/dev/full", dir.path("full.avi").c_str()), 0);  // takes nothing
  const std::string unopened =
      "' (No such file or directory); the frames are shown but not stored.\n";
  const std::string notVideo =
      "': name the output .mp4, .m4v, .webm, .avi, .mkv, .mov, .asf or .wmv; the frames are "
      "shown but not stored.\n";
  const std::string notRegular =
      "', which is not a regular file; the frames are shown but not "
      "stored.\n";
  // One case for each way an output can be refused. The folder itself gets the line about names,
  // while folder.avi, which has an accepted ending, gets the one about regular files: the name is
  // judged before the kind of file.
  struct Case {
    std::string name;
    std::string line;
  } cases[] = {
      {dir.path("missing/out.avi"), "Could not open the output video '"},
      {dir.path("out.mpg"), "Cannot store video in '"},
      {dir.root(), "Cannot store video in '"},
      {dir.path("fifo.avi"), "Will not write the output into '"},
      {dir.path("folder.avi"), "Will not write the output into '"},
      {dir.path("full.avi"), "Will not write the output into '"},
  };
  for (const Case& c : cases) {
    Harness r;
    r.go({red, green, c.name});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_FALSE(r.state.writer);
    EXPECT_EQ(r.display.shown.size(), 8u) << c.name;
    // The line about storing is printed even where the output is then refused, so its presence
    // does not mean that a file was written.
    EXPECT_NE(r.out.find("Storing the video into '" + c.name + "'\n"), std::string::npos);
    // The start of the line picks its ending: "Co" for an open that failed, any other "C" for a
    // name that is not accepted, and the rest for a file that is not regular.
    const std::string& tail = c.line[0] == 'C' && c.line[1] == 'o' ? unopened
                              : c.line[0] == 'C'                   ? notVideo
                                                                   : notRegular;
    EXPECT_EQ(r.err, redPlaysFaster(red, 30) + c.line + c.name + tail) << c.name;
  }
  // The refused out.mpg must not be stored under another ending either.
  EXPECT_FALSE(exists(dir.path("out.mp4")));
}

// An output that cannot be had leaves the frames shown as a run without an output shows them:
// in the colours of their HD inputs, not in the BT.601 of an .avi that keeps no tags.
TEST_F(Startup, AnOutputThatCannotBeHadLeavesTheFramesShownAsWithoutOne) {
  const std::string hd = dir.path("hd.avi");
  cv::Mat picture(720, 1280, CV_8UC3);
  // Blue follows the column, green the row and red their sum, so the picture holds many colours
  // and a different conversion would show. At row 100, column 300 the pixel is (44, 100, 144).
  picture.forEach<cv::Vec3b>([](cv::Vec3b& pixel, const int* at) {
    pixel = cv::Vec3b(static_cast<uchar>(at[1] % 256), static_cast<uchar>(at[0] % 256),
                      static_cast<uchar>((at[0] + at[1]) % 256));
  });
  ASSERT_TRUE(testing::makePictureClip(hd, picture, 25, 2));
  ASSERT_EQ(mkdir(dir.path("folder.avi").c_str(), 0700), 0);
  Harness none;
  none.go({hd, hd});
  ASSERT_EQ(none.display.shown.size(), 4u);
  for (const std::string& output : {dir.path("missing/out.avi"), dir.path("folder.avi")}) {
    Harness r;
    r.go({hd, hd, output});
    EXPECT_FALSE(r.state.writer) << output;
    ASSERT_EQ(r.display.shown.size(), 4u) << output;
    for (size_t i = 0; i < 4; ++i) {
      // The largest difference in any channel of any pixel must be 0: the frames are identical,
      // not just alike.
      EXPECT_EQ(cv::norm(r.display.shown[i], none.display.shown[i], cv::NORM_INF), 0)
          << output << ", frame " << i;
    }
  }
}

TEST_F(Startup, OutputNeverOverwritesAnInput) {
  // A hard link is the same file under an unrelated name, so comparing paths, even resolved ones,
  // would not find it.
  ASSERT_EQ(link(red.c_str(), dir.path("hard.avi").c_str()), 0);
  ASSERT_EQ(chdir(dir.root().c_str()), 0);
  const std::string redBytes = readBytes(red);
  const std::string greenBytes = readBytes(green);
  struct Case {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{red, green, red}, red},
      {{red, green, green}, green},
      {{"red.avi", green, "./red.avi"}, "./red.avi"},
      {{red, green, "hard.avi"}, "hard.avi"},
      {{red, "./green.avi", green}, green},
  };
  for (Case& c : cases) {
    Harness r;
    r.go(c.args);
    EXPECT_EQ(r.status, 1) << c.output;
    EXPECT_FALSE(r.state.writer);
    EXPECT_EQ(r.display.shown.size(), 8u);
    // Messages repeat the names as they were typed, hence c.args[0] and c.output rather than the
    // full paths.
    EXPECT_EQ(r.err, redPlaysFaster(c.args[0], 30) + "Will not write the output over the input '" +
                         c.output + "'; the frames are shown but not stored.\n");
    EXPECT_EQ(readBytes(red), redBytes);
    EXPECT_EQ(readBytes(green), greenBytes);
  }
}

// Someone's file named as the output ends the run before anything is shown or stored, in a
// window as without: the positions may have slipped, and the line says what to do.
TEST_F(Startup, AnotherProgramsFileAsTheOutputEndsTheRunAndIsLeftAsItWas) {
  const std::string camera = dir.path("camera.avi");  // a video of OpenCV's writer
  writeBytes(camera, readBytes(green));
  const std::string notes = dir.path("notes.mkv");
  writeBytes(notes, "notes");
  // Unlike an output that is one of the inputs, which leaves the frames shown with a result of 0,
  // this one stops the run with -1.
  for (const bool window : {true, false}) {
    for (const std::string& output : {camera, notes}) {
      const std::string before = readBytes(output);
      Harness r;
      r.display.hasDisplay = window;
      r.go({red, green, output});
      EXPECT_EQ(r.result, -1) << output;
      EXPECT_EQ(r.status, 1) << output;
      EXPECT_FALSE(r.display.opened) << output;
      EXPECT_TRUE(r.display.shown.empty()) << output;
      EXPECT_EQ(r.err, redPlaysFaster(red, 30) + "'" + output +
                           "' exists and was not written by Cliptail: name another output, or "
                           "add --overwrite to replace it.\n");
      EXPECT_EQ(readBytes(output), before) << output;
    }
  }
  Harness asked;
  asked.go({red, green, camera, "--overwrite"});
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(readAllFrames(camera).size(), 8u);
  // Now the program's own: replaced unasked.
  Harness again;
  again.go({green, red, camera});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.display.shown.size(), 8u);
}

// Files that are not videos, or not whole ones, in either position.
TEST_F(Startup, BadInputsEndTheRunWithoutLosingWhatCanBeRead) {
  const std::string empty = dir.path("empty.avi");
  const std::string text = dir.path("text.avi");
  const std::string half = dir.path("half.avi");
  writeBytes(empty, "");
  writeBytes(text, "this is not a video\n");
  ASSERT_TRUE(makeClip(half, {64, 48}, 25, 40, kRed));
  const std::string whole = readBytes(half);
  writeBytes(half, whole.substr(0, whole.size() / 2));
  // How many frames survive the cut depends on how the clip was encoded, so they are counted. The
  // bounds make sure that the cut cost some frames and left others.
  const size_t halfFrames = readAllFrames(half).size();
  ASSERT_GT(halfFrames, 0u);
  ASSERT_LT(halfFrames, 40u);

  for (const std::string& bad : {empty, text}) {
    Harness first;
    first.go({bad, green, out});
    EXPECT_EQ(first.result, -1) << bad;
    EXPECT_TRUE(first.state.imageMode);
    EXPECT_NE(first.err.find("Could not access video file 1.\n"), std::string::npos);
    EXPECT_FALSE(first.display.opened);

    Harness second;
    // A bad second input is dropped and the first is stored alone, at 25 fps as in a run with one
    // input. The second round replaces the first round's output without --overwrite, since the
    // program wrote it.
    second.go({red, bad, out});
    EXPECT_EQ(second.result, 0) << bad;
    EXPECT_EQ(second.err, "Could not open video file 2.\nCannot read '" + bad +
                              "': it is not a video that the reader can open.\n" +
                              redPlaysFaster(red, 25) + "Stored 5 frames in '" + out + "'.\n");
    EXPECT_EQ(readAllFrames(out).size(), 5u) << bad;
  }

  Harness first;
  first.go({half, green, out});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(readAllFrames(out).size(), halfFrames + 3);
  Harness second;
  second.go({red, half, out});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(readAllFrames(out).size(), 5 + halfFrames);
}

TEST_F(Startup, SecondInputWithoutAFirstFrameEndsTheRun) {
  // A clip whose container opens but holds no frame at all.
  const std::string hollow = dir.path("hollow.avi");
  ASSERT_TRUE(makeClip(hollow, {64, 48}, 25, 0, kGreen));
  Harness r;
  r.go({red, hollow, out});
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.status, 1);
  // Nothing else is in err, not even the line about the faster clip, and no output exists: the
  // missing frame is found before the run is settled.
  EXPECT_EQ(r.err, "Could not acess video file 2.\n");
  EXPECT_FALSE(r.display.opened);
  EXPECT_FALSE(exists(out));
}

TEST_F(Startup, WithoutADisplayStoresInsteadOfShowing) {
  Harness r;
  r.display.hasDisplay = false;
  r.go({red, green, out});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.display.opened);
  EXPECT_TRUE(r.display.shown.empty());
  EXPECT_TRUE(r.display.waits.empty());
  EXPECT_EQ(r.out.find("Hot keys"), std::string::npos);
  EXPECT_NE(r.out.find("Processing the 2nd input stream ... \n"), std::string::npos);
  EXPECT_EQ(r.err, redPlaysFaster(red, 30) +
                       "No display found; storing the videos without showing them.\n"
                       "Stored 8 frames in '" +
                       out + "'.\n");
  EXPECT_EQ(readAllFrames(out).size(), 8u);
}

TEST_F(Startup, WithoutADisplayOrAnOutputThereIsNothingToDo) {
  // In the second case the output is the first input and is refused, which leaves as little to
  // store into as naming none. Its err has a line more, so only the last line is compared.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{red, green}, {red, green, red}}) {
    Harness r;
    r.display.hasDisplay = false;
    r.go(args);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("Processing"), std::string::npos);
    const std::string last = "No display found and no output video to store into; nothing to do.\n";
    // Without this check a shorter err would make the unsigned subtraction below wrap around and
    // substr throw.
    ASSERT_GE(r.err.size(), last.size());
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
  }
}

}  // namespace
}  // namespace cliptail
