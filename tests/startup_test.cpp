#include "startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "clips.h"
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

TEST(SettleInputRate, RoundsToEvenAndReplacesWhatIsOutOfRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double property;
    int32_t rate;
  } cases[] = {
      {29.97, 30}, {23.5, 24},  {24.5, 24}, {25, 25},   {1.5, 2},     {0.5, 25},
      {0, 25},     {-30, 25},   {150, 150}, {200, 200}, {200.5, 200}, {200.6, 25},
      {201, 25},   {1e300, 25}, {inf, 25},  {-inf, 25}, {nan, 25},
  };
  for (const Case& c : cases) EXPECT_EQ(settleInputRate(c.property), c.rate) << c.property;
}

TEST(ReadWholeNumber, ReadsTheLeadingDigits) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"12", 12},
      {"  +15", 15},
      {"\t-7x", -7},
      {"12.9", 12},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"+-3", 0},
      {"1 2", 1},
      {"007", 7},
      {"0x1f", 0},
      {"2147483647", 2147483647},
      {"4294967326", 4294967326},
  };
  for (const Case& c : cases) EXPECT_EQ(readWholeNumber(c.text), c.value) << c.text;
  // Digits without end saturate instead of overflowing.
  EXPECT_GT(readWholeNumber(std::string(400, '9').c_str()), int64_t{1} << 32);
  EXPECT_LT(readWholeNumber(("-" + std::string(400, '9')).c_str()), -(int64_t{1} << 32));
}

TEST(SettleOutputRate, TakesTheLargerInputRateUnlessTheOptionSaysOtherwise) {
  struct Case {
    int32_t rate1;
    int32_t rate2;
    std::vector<const char*> args;
    int32_t rate;
  } cases[] = {
      {30, 24, {"a", "b"}, 30},
      {15, 25, {"a"}, 25},
      {150, 150, {"a", "b"}, 25},
      {30, 25, {"a", "b", "--fps", "12"}, 12},
      {30, 25, {"--Fps", "12", "a"}, 12},
      {30, 25, {"a", "--FPS", "30"}, 30},
      {30, 25, {"a", "b", "--FPS", "0"}, 25},
      {30, 25, {"a", "b", "--FPS", "abc"}, 25},
      {30, 25, {"a", "b", "--FPS", "101"}, 25},
      {30, 25, {"a", "b", "--FPS", "100"}, 100},
      {30, 25, {"a", "b", "--FPS", "1"}, 1},
      {30, 25, {"a", "b", "--FPS", "-5"}, 25},
      {30, 25, {"a", "b", "--FPS", "12.9"}, 12},
      {30, 25, {"a", "--FPS", "10", "b", "--FPS", "20"}, 20},
      {30, 25, {"a", "b", "--FPS", "10", "--FPS"}, 10},  // nothing after the last one
      {30, 25, {"a", "b", "--FPS"}, 30},
      {30, 25, {"a", "b", "--FPS", "4294967326"}, 25},  // would wrap to 30 in 32 bits
      {30, 25, {"a", "b", "--FPS", "99999999999999999999999"}, 25},
      {30, 25, {"a", "b", "-FPS", "12"}, 30},
      {30, 25, {"a", "b", "--FPSX", "12"}, 30},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"cliptail"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(settleOutputRate(c.rate1, c.rate2, static_cast<int>(argv.size()), argv.data()),
              c.rate)
        << ::testing::PrintToString(c.args);
  }
}

TEST(SpeedChangeLine, SaysByHowMuchAnInputPlaysFasterOrSlowerAndWhatKeepsItsSpeed) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int number;
    double rate;
    int32_t output;
    std::string line;
  } cases[] = {
      {1, 24, 30,
       "Input 1 ('in.avi', 24 fps) plays 1.25 times faster at 30 fps; --FPS 24 keeps its speed."},
      {2, 15, 25,
       "Input 2 ('in.avi', 15 fps) plays 1.67 times faster at 25 fps; --FPS 15 keeps its speed."},
      {1, 24000.0 / 1001, 30,
       "Input 1 ('in.avi', 23.976 fps) plays 1.25 times faster at 30 fps; --FPS 24 keeps its "
       "speed."},
      {1, 60, 30,
       "Input 1 ('in.avi', 60 fps) plays 2 times slower at 30 fps; --FPS 60 keeps its speed."},
      {2, 30000.0 / 1001, 25,
       "Input 2 ('in.avi', 29.97 fps) plays 1.2 times slower at 25 fps; --FPS 30 keeps its speed."},
      {1, 150, 25,
       "Input 1 ('in.avi', 150 fps) plays 6 times slower at 25 fps; --FPS 100 comes nearest, as "
       "the output rate is at most 100."},
      // Taken as 25, as the run takes it: a series, a rate the file does not give.
      {1, 0, 30,
       "Input 1 ('in.avi', 25 fps) plays 1.2 times faster at 30 fps; --FPS 25 keeps its speed."},
      {1, nan, 50,
       "Input 1 ('in.avi', 25 fps) plays 2 times faster at 50 fps; --FPS 25 keeps its speed."},
      // At its own rate, as near as a whole rate comes.
      {1, 30, 30, ""},
      {2, 30000.0 / 1001, 30, ""},
      {1, 24.5, 24, ""},
      {1, 0, 25, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(speedChangeLine(c.number, "in.avi", c.rate, c.output), c.line) << c.rate;
  }
}

TEST(IsWholeNumber, IsDigitsWithAtMostASignAndLeadingBlanks) {
  struct Case {
    const char* text;
    bool whole;
  } cases[] = {
      {"30", true},    {" +30", true},   {"-5", true},   {"007", true}, {"12.5", false},
      {"1e9", false},  {"30abc", false}, {"30 ", false}, {"", false},   {"-", false},
      {"0x1f", false}, {"12.0", false},  {"abc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWholeNumber(c.text), c.whole) << c.text;
}

TEST(ArgumentNotes, NameWhatChangesNothingOrNotAsTheUserMayThink) {
  struct Case {
    std::vector<const char*> args;
    std::vector<std::string> notes;
  } cases[] = {
      {{"a", "b", "o.avi", "--FPS", "30"}, {}},
      {{"a", "b", "o.avi", "--FPS", "12.5"},
       {"The output rate '12.5' is not a whole number; 12 fps is used instead."}},
      {{"a", "b", "o.avi", "--FPS", "1e9"},
       {"The output rate '1e9' is not a whole number; 1 fps is used instead."}},
      {{"a", "b", "o.avi", "--fps", "30abc"},
       {"The output rate '30abc' is not a whole number; 30 fps is used instead."}},
      {{"a", "b", "o.avi", "--FPS", "500"},
       {"The output rate '500' is not within 1 to 100; 25 fps is used instead."}},
      {{"a", "b", "o.avi", "--FPS", "0.5"},
       {"The output rate '0.5' is not within 1 to 100; 25 fps is used instead."}},
      // Only the last one counts, and only it is named.
      {{"a", "b", "o.avi", "--FPS", "2.5", "--FPS", "20"}, {}},
      {{"a", "b", "o.avi", "--FPS"}, {"'--FPS' has no value after it; it changes nothing."}},
      {{"a", "b", "o.avi", "--FPS=10"},
       {"Ignoring '--FPS=10', which is neither --FPS nor its value."}},
      // A surplus name is refused as a whole, not noted.
      {{"a", "b", "c", "o.avi"}, {}},
      // The other option is known wherever it stands; at position 3 it names no output, as
      // --FPS does there.
      {{"a", "b", "o.avi", "--no-audio"}, {}},
      {{"a", "b", "o.avi", "--FPS", "30", "--No-Audio"}, {}},
      {{"a", "b", "--no-audio"}, {}},
      {{"a", "b", "o.avi", "--no-sound"},
       {"Ignoring '--no-sound', which is neither --FPS nor its value."}},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"cliptail"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(argumentNotes(static_cast<int>(argv.size()), argv.data()), c.notes)
        << ::testing::PrintToString(c.args);
  }
}

TEST(SoundWanted, UnlessNoAudioStandsAnywhere) {
  struct Case {
    std::vector<const char*> args;
    bool wanted;
  } cases[] = {
      {{"a", "b", "o.avi"}, true},
      {{"a", "b", "o.avi", "--no-audio"}, false},
      {{"a", "b", "o.avi", "--NO-AUDIO", "--FPS", "30"}, false},
      {{"a", "--no-audio", "o.avi"}, false},  // tried as the second input too, as --FPS is
      {{"a", "b", "o.avi", "--no-audio=1"}, true},
      {{"a", "b", "o.avi", "--noaudio"}, true},
      {{}, true},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"cliptail"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(soundWanted(static_cast<int>(argv.size()), argv.data()), c.wanted)
        << ::testing::PrintToString(c.args);
  }
}

TEST(SurplusNamesLine, RefusesANamePastTheOutputThatIsNoOption) {
  struct Case {
    std::vector<const char*> args;
    std::string line;
  } cases[] = {
      {{"a.mp4", "b.mkv", "third.avi", "joined.avi"},
       "Cliptail joins two inputs into one output, but was given 4 names ('a.mp4', 'b.mkv', "
       "'third.avi', 'joined.avi'); nothing was opened."},
      {{"a", "--FPS", "30", "b", "c", "o.avi"},
       "Cliptail joins two inputs into one output, but was given 4 names ('a', 'b', 'c', "
       "'o.avi'); nothing was opened."},
      // No more names than places: an option stands in a name's place.
      {{"camera.avi", "--FPS", "30", "phone.mp4", "out.avi"},
       "'--FPS 30' stands where the second input and the output go, pushing 'phone.mp4' and "
       "'out.avi' past the output's place: put --FPS 30 after the output; nothing was opened."},
      {{"one.avi", "--FPS", "10", "x", "--fPs", "20"},
       "'--FPS 10' stands where the second input and the output go, pushing 'x' past the "
       "output's place: put --FPS 10 after the output; nothing was opened."},
      {{"a", "b", "--FPS", "30", "o.avi"},
       "'--FPS 30' stands where the output goes, pushing 'o.avi' past the output's place: put "
       "--FPS 30 after the output; nothing was opened."},
      {{"--fps", "30", "a", "b", "o.avi"},
       "'--fps 30' stands where the first input and the second input go, pushing 'b' and "
       "'o.avi' past the output's place: put --FPS 30 after the output; nothing was opened."},
      {{"a", "-x", "b", "o.avi"},
       "'-x' stands where the second input goes, pushing 'o.avi' past the output's place: put "
       "options after the output, and write a name that begins with '-' as ./-x; nothing was "
       "opened."},
      {{"a", "b", "o.avi", "--FPS", "30"}, ""},
      {{"a", "b", "o.avi", "--FPS", "30", "--fps", "12"}, ""},
      {{"a", "b", "o.avi", "--FPS=10", "--fsp"}, ""},
      {{"a", "b", "o.avi", "--no-audio"}, ""},
      {{"a", "--FPS", "30"}, ""},
      {{"a", "b", "o.avi"}, ""},
      {{"a"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"cliptail"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(surplusNamesLine(static_cast<int>(argv.size()), argv.data()), c.line)
        << ::testing::PrintToString(c.args);
  }
}

TEST(OutputSize, TakesTheLargerOfEachSide) {
  EXPECT_EQ(outputSize({640, 480}, {320, 240}), cv::Size(640, 480));
  EXPECT_EQ(outputSize({640, 360}, {480, 480}), cv::Size(640, 480));
  EXPECT_EQ(outputSize({320, 240}, {0, 0}), cv::Size(320, 240));
}

TEST(OutputName, IsPositionThreeUnlessAnOptionStandsThere) {
  struct Case {
    std::vector<const char*> args;
    const char* name;
  } cases[] = {
      {{"a", "b", "out.avi"}, "out.avi"},
      {{"a", "b", "out.avi", "--FPS", "5"}, "out.avi"},
      {{"a", "b"}, nullptr},
      {{"a", "--FPS", "30"}, nullptr},
      {{"a", "--FPS", "30", "out.avi"}, nullptr},
      {{"a", "b", "--FPS", "30"}, nullptr},
      {{"a", "b", "--no-audio", "out.avi"}, nullptr},
      {{"a", "b", "out.avi", "--no-audio"}, "out.avi"},
      {{"a", "b", "-"}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"cliptail"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const char* name = outputName(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(name == nullptr ? std::string("none") : name,
              c.name == nullptr ? std::string("none") : c.name)
        << ::testing::PrintToString(c.args);
  }
}

TEST(IsFramePattern, IsANameWithAPercentThatNamesNoFile) {
  TempDir dir;
  writeBytes(dir.path("100%.avi"), "x");
  EXPECT_TRUE(isFramePattern(dir.path("frame%03d.png").c_str()));
  EXPECT_TRUE(isFramePattern("%d"));
  EXPECT_FALSE(isFramePattern(dir.path("100%.avi").c_str()));
  EXPECT_FALSE(isFramePattern(dir.path("missing.avi").c_str()));
  EXPECT_FALSE(isFramePattern("http://host/a%20b.mp4"));
}

TEST(SameFile, SeesThroughLinksAndSpellings) {
  TempDir dir;
  const std::string a = dir.path("a.avi");
  writeBytes(a, "a");
  writeBytes(dir.path("b.avi"), "a");
  ASSERT_EQ(link(a.c_str(), dir.path("hard.avi").c_str()), 0);
  ASSERT_EQ(symlink(a.c_str(), dir.path("soft.avi").c_str()), 0);
  EXPECT_TRUE(sameFile(a.c_str(), a.c_str()));
  EXPECT_TRUE(sameFile((dir.root() + "/./a.avi").c_str(), a.c_str()));
  EXPECT_TRUE(sameFile(dir.path("hard.avi").c_str(), a.c_str()));
  EXPECT_TRUE(sameFile(dir.path("soft.avi").c_str(), a.c_str()));
  EXPECT_FALSE(sameFile(dir.path("b.avi").c_str(), a.c_str()));
  EXPECT_FALSE(sameFile(dir.path("missing.avi").c_str(), dir.path("missing.avi").c_str()));
}

TEST(NoFirstFrameCause, SaysWhatTheSystemSaysOfTheFile) {
  const FileState folder{0, true, {}};
  struct Case {
    std::string name;
    FileState file;
    bool orImage;
    std::string line;
  } cases[] = {
      {"x.avi", {ENOENT, false, {}}, true, "Cannot read 'x.avi': No such file or directory."},
      {"x.avi", {EACCES, false, {}}, false, "Cannot read 'x.avi': Permission denied."},
      {"clips", folder, true, "Cannot read 'clips': it is a folder, not a video or an image."},
      {"clips", folder, false, "Cannot read 'clips': it is a folder, not a video."},
      {"shots",
       {0, true, {"frame%03d.png", 0}},
       true,
       "Cannot read 'shots': it is a folder; to play the series of images in it, give the "
       "pattern 'shots/frame%03d.png' instead."},
      {"100%/",
       {0, true, {"%d.jpg", 0}},
       true,
       "Cannot read '100%/': it is a folder; to play the series of images in it, give the "
       "pattern '100%%/%d.jpg' instead."},
      {"shots",
       {0, true, {"img%04d.png", 1}},
       true,
       "Cannot read 'shots': it is a folder; the images in it form the series "
       "'shots/img%04d.png', but it starts at 1, and a series must start at 0."},
      {"x.wav",
       {0, false, {}},
       true,
       "Cannot read 'x.wav': it is not a video or an image that the reader can open."},
      {"x.txt",
       {0, false, {}},
       false,
       "Cannot read 'x.txt': it is not a video that the reader can open."},
      {"http://host/x.avi",
       {ENOENT, false, {}},
       false,
       "Cannot read 'http://host/x.avi': the video reader could not open it."},
      {"file:///x.avi",
       {ENOENT, false, {}},
       true,
       "Cannot read 'file:///x.avi': No such file or directory."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(noFirstFrameCause(c.name, c.file, c.orImage), c.line) << c.name;
  }
}

TEST(FileState, TellsAMissingFileAFolderAndAReadableFile) {
  TempDir dir;
  writeBytes(dir.path("x"), "x");
  EXPECT_EQ(fileState(dir.path("none").c_str()).error, ENOENT);
  EXPECT_TRUE(fileState(dir.root().c_str()).folder);
  EXPECT_EQ(fileState(dir.root().c_str()).series.pattern, "");
  EXPECT_EQ(fileState(dir.path("x").c_str()).error, 0);
  EXPECT_FALSE(fileState(dir.path("x").c_str()).folder);
  // The series is of the folder's files: a folder named like one of them does not count.
  ASSERT_EQ(mkdir(dir.path("f002.png").c_str(), 0700), 0);
  writeBytes(dir.path("f000.png"), "");
  writeBytes(dir.path("f001.png"), "");
  EXPECT_EQ(fileState(dir.root().c_str()).series.pattern, "f%03d.png");
  ASSERT_EQ(unlink(dir.path("f001.png").c_str()), 0);
  EXPECT_EQ(fileState(dir.root().c_str()).series.pattern, "");
}

// A name FFmpeg's image reader would take for a pattern is for it only when it finds a file.
TEST(ReaderMayOpen, IsFalseForAPatternThatNamesNoFile) {
  TempDir dir;
  writeBytes(dir.path("f003.png"), "");
  writeBytes(dir.path("g005.png"), "");
  writeBytes(dir.path("star*.png"), "");
  struct Case {
    std::string name;
    bool open;
  } cases[] = {
      {dir.path("clip.avi"), true},  // the reader says nothing of a missing file
      {dir.path("f%03d.png"), true},
      {"file:" + dir.path("f%03d.png"), true},
      {dir.path("g%03d.png"), false},  // only frames 0 to 4 are looked for
      {dir.path("h%03d.png"), false},
      {dir.path("*.png"), false},
      {dir.path("x?.png"), false},
      {dir.path("{a,b}.png"), false},
      {dir.path("star*.png"), true},
      {"http://host/a%20b.mp4", true},
      {"--FPS", true},
  };
  for (const Case& c : cases) EXPECT_EQ(readerMayOpen(c.name.c_str()), c.open) << c.name;
}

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
  struct Case {
    std::vector<const char*> args;
    bool help;
  } cases[] = {{{"--help"}, true}, {{"-h"}, true},           {{"--HELP"}, false},
               {{"-help"}, false}, {{"--help", "b"}, false}, {{"a", "--help"}, false},
               {{}, false}};
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"cliptail"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(isHelpRequest(static_cast<int>(argv.size()), argv.data()), c.help)
        << ::testing::PrintToString(c.args);
  }
}

class Startup : public ::testing::Test {
 protected:
  // The 15 fps clip as the first input, at an output rate of 25 or 30.
  static std::string redPlaysFaster(const std::string& name, int rate) {
    return "Input 1 ('" + name + "', 15 fps) plays " + (rate == 25 ? "1.67" : "2") +
           " times faster at " + std::to_string(rate) + " fps; --FPS 15 keeps its speed.\n";
  }
  void SetUp() override {
    ASSERT_TRUE(makeClip(red, {64, 48}, 15, 5, kRed));
    ASSERT_TRUE(makeClip(green, {48, 64}, 29.97, 3, kGreen));
  }
  TempDir dir;
  std::string red = dir.path("red.avi");
  std::string green = dir.path("green.avi");
  std::string out = dir.path("out.avi");
};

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
  EXPECT_EQ(r.err, redPlaysFaster(red, 30));
  EXPECT_EQ(readAllFrames(out).size(), 8u);
}

TEST_F(Startup, SingleSlowInputIsStoredAt25) {
  Harness r;
  r.go({red});
  EXPECT_EQ(r.state.inputRate1, 15);
  EXPECT_EQ(r.state.inputRate2, 25);
  EXPECT_EQ(r.state.outputRate, 25);
  EXPECT_EQ(r.state.width2, 0);
  EXPECT_EQ(r.err, "Could not open video file 2.\n" + redPlaysFaster(red, 25));
}

TEST_F(Startup, OptionInPositionTwoIsTriedAsTheSecondInputAndStopsTheOutput) {
  Harness r;
  r.go({red, "--FPS", "30"});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.status, 0);  // no output was named
  EXPECT_EQ(r.state.outputRate, 30);
  EXPECT_EQ(r.err, "Could not open video file 2.\n" + redPlaysFaster(red, 30));
  EXPECT_EQ(r.display.shown.size(), 5u);
  EXPECT_FALSE(exists("30"));
}

TEST_F(Startup, OptionInPositionThreeIsNotTakenAsTheOutput) {
  Harness r;
  ASSERT_EQ(chdir(dir.root().c_str()), 0);
  r.go({red, green, "--FPS", "5"});
  EXPECT_EQ(r.state.outputRate, 5);
  EXPECT_FALSE(exists(dir.path("--FPS")));
  EXPECT_EQ(r.out.find("Storing"), std::string::npos);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.display.shown.size(), 8u);
}

TEST_F(Startup, OptionAfterTheOutputSetsItsRate) {
  Harness r;
  r.go({red, green, out, "--FPS", "5"});
  EXPECT_EQ(readAllFrames(out).size(), 8u);
  EXPECT_EQ(cv::VideoCapture(out, cv::CAP_FFMPEG).get(cv::CAP_PROP_FPS), 5);
}

TEST_F(Startup, OutputThatCannotBeOpenedIsReportedAndTheRunGoesOn) {
  ASSERT_EQ(mkfifo(dir.path("fifo.avi").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.path("folder.avi").c_str(), 0700), 0);
  ASSERT_EQ(symlink("/dev/full", dir.path("full.avi").c_str()), 0);  // takes nothing
  const std::string unopened =
      "' (No such file or directory); the frames are shown but not stored.\n";
  const std::string notDiv3 =
      "': name the output .avi, .mkv, .mov, .asf or .wmv; the frames are shown but not stored.\n";
  const std::string notRegular =
      "', which is not a regular file; the frames are shown but not "
      "stored.\n";
  struct Case {
    std::string name;
    std::string line;
  } cases[] = {
      {dir.path("missing/out.avi"), "Could not open the output video '"},
      {dir.path("out.mp4"), "Cannot store DIV3 video in '"},
      {dir.root(), "Cannot store DIV3 video in '"},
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
    EXPECT_NE(r.out.find("Storing the video into '" + c.name + "'\n"), std::string::npos);
    const std::string& tail = c.line[0] == 'C' && c.line[1] == 'o' ? unopened
                              : c.line[0] == 'C'                   ? notDiv3
                                                                   : notRegular;
    EXPECT_EQ(r.err, redPlaysFaster(red, 30) + c.line + c.name + tail) << c.name;
  }
  EXPECT_FALSE(exists(dir.path("out.mp4")));
}

TEST_F(Startup, OutputNeverOverwritesAnInput) {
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
    EXPECT_EQ(r.err, redPlaysFaster(c.args[0], 30) + "Will not write the output over the input '" +
                         c.output + "'; the frames are shown but not stored.\n");
    EXPECT_EQ(readBytes(red), redBytes);
    EXPECT_EQ(readBytes(green), greenBytes);
  }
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
    second.go({red, bad, out});
    EXPECT_EQ(second.result, 0) << bad;
    EXPECT_EQ(second.err, "Could not open video file 2.\nCannot read '" + bad +
                              "': it is not a video that the reader can open.\n" +
                              redPlaysFaster(red, 25));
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
                       "No display found; storing the videos without showing them.\n");
  EXPECT_EQ(readAllFrames(out).size(), 8u);
}

TEST_F(Startup, WithoutADisplayOrAnOutputThereIsNothingToDo) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{red, green}, {red, green, red}}) {
    Harness r;
    r.display.hasDisplay = false;
    r.go(args);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("Processing"), std::string::npos);
    const std::string last = "No display found and no output video to store into; nothing to do.\n";
    ASSERT_GE(r.err.size(), last.size());
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
  }
}

}  // namespace
}  // namespace cliptail
