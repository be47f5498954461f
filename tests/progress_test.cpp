/*
 * Checks the progress line: which frame counts are believed, what text is made of them and when
 * the terminal gets it. The ConsoleProgress tests pass in their own times, in seconds, so
 * throttling and frame rates don't depend on how fast the test runs. Their output goes to a
 * temporary file, whose exact bytes are compared, control characters included.
 */
#include "progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace cliptail {
namespace {

// A total of 0 means unknown. NaN, infinity and 1e300 must be caught before the conversion, since
// turning a double outside int64_t's range into one is undefined.
TEST(FrameTotal, KeepsOnlyACountThatMeansSomething) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double property;
    int64_t total;
  } cases[] = {{150, 150}, {1, 1}, {0, 0}, {-1, 0}, {nan, 0}, {INFINITY, 0}, {1e300, 0}};
  for (const Case& c : cases) EXPECT_EQ(frameTotal(c.property), c.total) << c.property;
}

TEST(ProgressText, GivesTheTotalOnlyWhileItHolds) {
  struct Case {
    int input;
    int64_t frame;
    int64_t total;
    std::string text;
  } cases[] = {
      {1, 1, 150, "input 1, frame 1 of 150"},
      {2, 150, 150, "input 2, frame 150 of 150"},
      {1, 151, 150, "input 1, frame 151"},  // the count was an estimate
      {1, 7, 0, "input 1, frame 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(progressText(c.input, c.frame, c.total), c.text);
  EXPECT_EQ(windowTitle(2, 3, 4, "b.avi"), "Cliptail - input 2, frame 3 of 4 - b.avi");
}

// A terminal stand-in: a temporary file, read back whole.
class ConsoleProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(file, nullptr); }
  void TearDown() override {
    // TearDown runs even after the assertion in SetUp has failed, so file can be null here.
    if (file != nullptr) std::fclose(file);
  }
  std::string written() {
    std::rewind(file);
    std::string text;
    // An int keeps EOF apart from the byte 0xff. Having read to the end of the file, stdio allows
    // writing again without a seek, which a test that calls written() twice relies on.
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    return text;
  }
  std::FILE* file = std::tmpfile();
};

TEST_F(ConsoleProgressTest, RewritesOneLineAFewTimesASecondThenClearsIt) {
  ConsoleProgress progress(file, true, false, 100.0);
  progress.frameStored(1, 1, 3, 100.0);
  progress.frameStored(1, 2, 3, 100.05);  // too soon to show
  // The frame that was not shown still counts: 3 frames in 0.2 s make 15 fps. The first update had
  // no time behind it, hence no rate.
  progress.frameStored(1, 3, 3, 100.2);
  // Only 0.05 s after the last update, so it is skipped although the input has changed.
  progress.frameStored(2, 1, 0, 100.25);
  progress.clearLine();
  EXPECT_EQ(written(),
            "\rinput 1, frame 1 of 3\x1b[K"
            "\rinput 1, frame 3 of 3, 15 fps\x1b[K"
            "\r\x1b[K");
}

TEST_F(ConsoleProgressTest, ClearsItsLineForAMessageAndComesBack) {
  ConsoleProgress progress(file, true, false, 0);
  progress.clearLine();  // nothing shown yet: nothing to clear
  progress.frameStored(1, 1, 0, 0);
  progress.clearLine();
  progress.clearLine();
  // The rate runs on across inputs: 2 frames in 0.01 s since the start are 200 fps.
  progress.frameStored(2, 1, 0, 0.01);  // shown at once, although soon after the last
  EXPECT_EQ(written(),
            "\rinput 1, frame 1\x1b[K"
            "\r\x1b[K"
            "\rinput 2, frame 1, 200 fps\x1b[K");
}

TEST_F(ConsoleProgressTest, DisabledPrintsNothing) {
  ConsoleProgress progress(file, false, false, 0);
  progress.frameStored(1, 1, 3, 1);
  progress.clearLine();
  EXPECT_EQ(written(), "");
  ConsoleProgress one(file, true, false, 0);
  one.frameStored(1, 1, 1, 0.5);
  EXPECT_EQ(written(), "\rinput 1, frame 1 of 1, 2 fps\x1b[K");
}

TEST_F(ConsoleProgressTest, APlainTerminalGetsBlanksInsteadOfEscapes) {
  // The texts are 22, 24 and 23 characters long. The second covers the first, so blanks are needed
  // only for clearing: 24, then 23, each between two carriage returns.
  ConsoleProgress progress(file, true, true, 0);
  progress.frameStored(1, 9, 10, 0);
  progress.frameStored(1, 10, 0, 0.5);  // longer: nothing to wipe
  progress.clearLine();
  progress.frameStored(2, 1, 0, 1);
  progress.clearLine();
  const std::string text = written();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text,
            "\rinput 1, frame 9 of 10"
            "\rinput 1, frame 10, 4 fps"
            "\r" +
                std::string(24, ' ') +
                "\r"
                "\rinput 2, frame 1, 3 fps"
                "\r" +
                std::string(23, ' ') + "\r");
}

// A null name, which getenv gives for an unset variable, has to be accepted like an empty one.
TEST(TerminalMovesCursor, ExceptOnADumbOrUnnamedTerminal) {
  EXPECT_TRUE(terminalMovesCursor("xterm-256color"));
  EXPECT_TRUE(terminalMovesCursor("linux"));
  EXPECT_FALSE(terminalMovesCursor("dumb"));
  EXPECT_FALSE(terminalMovesCursor(""));
  EXPECT_FALSE(terminalMovesCursor(nullptr));
}

}  // namespace
}  // namespace cliptail
