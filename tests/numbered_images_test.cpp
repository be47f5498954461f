#include "numbered_images.h"

#include <gtest/gtest.h>

#include <climits>
#include <opencv2/imgcodecs.hpp>
#include <optional>

#include "clips.h"
#include "harness.h"

namespace cliptail {
namespace {

using testing::bannerAndUsage;
using testing::exists;
using testing::Harness;
using testing::kBlue;
using testing::kGreen;
using testing::kRed;
using testing::looksLike;
using testing::makeClip;
using testing::readAllFrames;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

// Gives nullopt for a refused pattern, which keeps it apart from an empty name, the right answer
// for the pattern "". The buffer starts full of '#' rather than zeros, so a name without an end of
// its own does not pass by luck.
std::optional<std::string> nameOf(const std::string& pattern, int32_t number) {
  FrameName name;
  name.fill('#');
  if (!frameName(pattern.c_str(), number, name)) return std::nullopt;
  return std::string(name.data());
}

TEST(FramePattern, AcceptsOneIntConversionAndNamesEachFrame) {
  struct Case {
    const char* pattern;
    const char* at0;
    const char* at7;
    const char* at120;
    const char* atMax;
  } cases[] = {
      {"shots/frame%03d.png", "shots/frame000.png", "shots/frame007.png", "shots/frame120.png",
       "shots/frame2147483647.png"},
      {"%d", "0", "7", "120", "2147483647"},
      {"%i.jpg", "0.jpg", "7.jpg", "120.jpg", "2147483647.jpg"},
      {"%-5d|", "0    |", "7    |", "120  |", "2147483647|"},
      {"%+d", "+0", "+7", "+120", "+2147483647"},
      {"% d", " 0", " 7", " 120", " 2147483647"},
      {"%-+05d", "+0   ", "+7   ", "+120 ", "+2147483647"},
      {"%.4d", "0000", "0007", "0120", "2147483647"},
      {"%6.3d", "   000", "   007", "   120", "2147483647"},
      {"%.d", "", "7", "120", "2147483647"},
      {"100%%/%d%%", "100%/0%", "100%/7%", "100%/120%", "100%/2147483647%"},
      {"still.png", "still.png", "still.png", "still.png", "still.png"},
      {"%%d", "%d", "%d", "%d", "%d"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(isUsablePattern(c.pattern)) << c.pattern;
    EXPECT_EQ(nameOf(c.pattern, 0), c.at0) << c.pattern;
    EXPECT_EQ(nameOf(c.pattern, 7), c.at7) << c.pattern;
    EXPECT_EQ(nameOf(c.pattern, 120), c.at120) << c.pattern;
    EXPECT_EQ(nameOf(c.pattern, INT32_MAX), c.atMax) << c.pattern;
  }
}

// There is one 32-bit number to format. By printf's rules %s and %n would take it for a pointer,
// %lld would read a wider value, and '*' or a second conversion would need another argument. The
// rest are cut short, like "%5" or the third sign of "%%%", or are not a plain %d or %i.
TEST(FramePattern, RefusesAnythingThatWouldTakeMoreOrOtherThanTheNumber) {
  for (const char* pattern :
       {"%s",   "%n",    "%p",   "%f",     "%c",  "%u",  "%x",  "%e",  "%*d",  "%.*d", "%ld",
        "%hd",  "%hhd",  "%lld", "%jd",    "%zd", "%td", "%Ld", "%qd", "%1$d", "%#d",  "%'d",
        "%d%d", "%d/%i", "%",    "frame%", "%5",  "%-",  "%.",  "%03", "%%%",  "%d%",  "%d%s"}) {
    EXPECT_FALSE(isUsablePattern(pattern)) << pattern;
    // frameName has to refuse by itself, not count on a caller who asked isUsablePattern first.
    EXPECT_EQ(nameOf(pattern, 1), std::nullopt) << pattern;
  }
  // Asked apart from the others, since nameOf makes a std::string, which must not be built from
  // null.
  EXPECT_FALSE(isUsablePattern(nullptr));
}

// Names come in any order, with other files among them. A leading zero shows the width: frame000
// gives %03d, while 0, 1, 2 and 10 give a plain %d. One file alone is no series, which is why f1
// and f01, of different widths, give none. The same goes for f2147483647 beside f2147483648, as
// the second number is past int32_t. A '%' in a name is doubled, so that the pattern gives it back
// as one.
TEST(FolderSeries, IsThePatternThatReadsTheFolderFiles) {
  struct Case {
    std::vector<std::string> names;
    std::string pattern;
    int32_t first;
  } cases[] = {
      {{"frame000.png", "frame001.png", "frame002.png"}, "frame%03d.png", 0},
      {{"frame002.png", "notes.txt", "frame000.png", "frame001.png"}, "frame%03d.png", 0},
      {{"0.jpg", "1.jpg", "10.jpg", "2.jpg"}, "%d.jpg", 0},
      {{"shot_0999.PNG", "shot_1000.PNG", "shot_0000.PNG"}, "shot_%04d.PNG", 0},
      // Past the width, a number is longer and has no leading zero.
      {{"f98.png", "f99.png", "f100.png", "f00.png"}, "f%02d.png", 0},
      // The last number in the name is the frame's.
      {{"day2_01.png", "day2_02.png", "day2_00.png"}, "day2_%02d.png", 0},
      {{"a.0.tif", "a.1.tif"}, "a.%d.tif", 0},
      {{"img0001.png", "img0002.png"}, "img%04d.png", 1},
      {{"50%_0.png", "50%_1.png"}, "50%%_%d.png", 0},
      // Of two series, the larger; of two as large, the one that starts at 0.
      {{"a1.png", "a2.png", "a3.png", "b0.png", "b1.png"}, "a%d.png", 1},
      {{"a1.png", "a2.png", "b0.png", "b1.png"}, "b%d.png", 0},
      // A width of its own for a file that does not fit the others' is no part of them.
      {{"f5.png", "f000.png", "f001.png"}, "f%03d.png", 0},
      {{"f1.png", "f01.png"}, "", 0},
      {{"frame000.png"}, "", 0},
      {{"log1.txt", "log2.txt"}, "", 0},
      {{"cover.jpg", "back.jpg"}, "", 0},
      {{"f2147483647.png", "f2147483648.png"}, "", 0},
      {{}, "", 0},
  };
  for (const Case& c : cases) {
    const FolderSeries series = folderSeries(c.names);
    EXPECT_EQ(series.pattern, c.pattern) << ::testing::PrintToString(c.names);
    // An empty pattern means no series was found, and then `first` is not looked at.
    if (!c.pattern.empty()) {
      EXPECT_EQ(series.first, c.first) << c.pattern;
    }
  }
}

// The limit is on the finished name, so one pattern can serve for some numbers and not for others:
// 508 letters and 120 make 511 characters, but with 1000 they make 512 and the name is refused.
// Padding counts as well, as %0511d and %0512d show.
TEST(FramePattern, UsesNoNameLongerThan511Characters) {
  const std::string prefix(508, 'a');
  EXPECT_EQ(nameOf(prefix + "%d", 120)->size(), 511u);
  EXPECT_EQ(nameOf(prefix + "%d", 1000), std::nullopt);
  EXPECT_EQ(nameOf(std::string(511, 'b'), 0)->size(), 511u);
  EXPECT_EQ(nameOf(std::string(512, 'b'), 0), std::nullopt);
  EXPECT_EQ(nameOf(std::string(100000, 'c'), 0), std::nullopt);
  // The pattern itself is 1002 characters long; only what it expands to is measured.
  EXPECT_EQ(nameOf(std::string(1000, '%') + "%d", 0)->size(), 501u);  // 500 "%%", then "0"
  EXPECT_EQ(nameOf("%0511d", 5)->size(), 511u);
  EXPECT_EQ(nameOf("%0512d", 5), std::nullopt);
  EXPECT_EQ(nameOf("%.512d", 5), std::nullopt);
  // A width past any name is refused at once, not padded out.
  EXPECT_EQ(nameOf("%99999999999999999999d", 5), std::nullopt);
  // The width above does not fit in 64 bits, and this precision is the largest int, so adding one
  // to it would overflow.
  EXPECT_EQ(nameOf("%.2147483647d", 5), std::nullopt);
}

// Image files made by the tests, one per frame number.
class Series : public ::testing::Test {
 protected:
  // Must format as pattern() does, or the runs would look for files shoot() never made: frame(7)
  // is shot007.png, the name shot%03d.png gives for 7.
  std::string frame(int number, const char* extension = "png") const {
    return dir.path(cv::format("shot%03d.%s", number, extension));
  }
  void shoot(int number, cv::Size size, cv::Scalar colour, const char* extension = "png") const {
    // A failed ASSERT leaves only this helper: the test is marked as failed but runs on.
    ASSERT_TRUE(cv::imwrite(frame(number, extension), cv::Mat(size, CV_8UC3, colour)));
  }
  std::string pattern(const char* extension = "png") const {
    return dir.path(std::string("shot%03d.") + extension);
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search goes on one character after each match, not past its end, so overlapping matches
    // would count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  TempDir dir;
  // Must stay below `dir`: members are initialised in the order they are declared, and this one
  // calls dir.path.
  std::string out = dir.path("out.avi");
};

TEST_F(Series, PlaysFromZeroToTheFirstMissingNumberThenTheSecondVideo) {
  for (int i = 0; i <= 4; ++i) shoot(i, {64, 48}, kBlue);
  const std::string green = dir.path("green.avi");
  ASSERT_TRUE(makeClip(green, {64, 48}, 30, 3, kGreen));
  // Without a display the images are read on a thread of their own: the report is the same.
  for (const bool hasDisplay : {true, false}) {
    Harness r;
    r.display.hasDisplay = hasDisplay;
    r.go({pattern(), green, out});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.status, 0);
    std::string expected = bannerAndUsage() +
                           "Could not open video file 1.\n"
                           "Will try to read all images in a folder using the given printf "
                           "formatted path instead.\n"
                           "Trying to load image file '" +
                           frame(0) + "'\n" +
                           "Got a video source 1 with a resolution of 64x48 at 25 fps.\n"
                           "Got a video source 2 with a resolution of 64x48 at 30 fps.\n"
                           "Combining the videos into a resolution of 64x48 at 30 fps.\n"
                           "Storing the video into '" +
                           out + "'\n" +
                           (hasDisplay ? "Hot keys: \n\t ESC - quit the program\n" : "") +
                           "Processing the 1st input stream ... \n";
    for (int i = 1; i <= 5; ++i) expected += "Trying to load image file '" + frame(i) + "'\n";
    expected += "Processing the 2nd input stream ... \n";
    EXPECT_EQ(r.out, expected) << "display: " << hasDisplay;
    // A series counts as 25 fps.
    EXPECT_EQ(r.err, "Input 1 ('" + pattern() +
                         "', 25 fps) plays 1.2 times faster at 30 fps; --FPS 25 or --keep-speed "
                         "keeps its speed.\n" +
                         (hasDisplay ? ""
                                     : "No display found; storing the videos without showing "
                                       "them.\n") +
                         "Stored 8 frames in '" + out + "'.\n");
    const auto frames = readAllFrames(out);
    ASSERT_EQ(frames.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_TRUE(looksLike(frames[i], {0, 0, 64, 48}, i < 5 ? kBlue : kGreen)) << i;
    }
  }
}

// Frames 0, 1 and 2 are shown, and the fourth try is the missing 3. Frames 4 and 5 exist but are
// never reached.
TEST_F(Series, AGapEndsTheFirstPass) {
  for (int i : {0, 1, 2, 4, 5}) shoot(i, {32, 32}, kRed);
  Harness r;
  r.go({pattern()});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.display.shown.size(), 3u);
  EXPECT_EQ(count(r.out, "Trying to load image file"), 4u);
  EXPECT_NE(r.out.find("Trying to load image file '" + frame(3) + "'\n"), std::string::npos);
}

TEST_F(Series, ThatStartsAtOneFailsAtStartUp) {
  for (int i = 1; i <= 3; ++i) shoot(i, {32, 32}, kRed);
  Harness r;
  r.go({pattern(), dir.path("missing.avi"), out});
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.status, 1);
  // Only number 0 is looked for; start-up does not search on for the first file there is.
  EXPECT_EQ(count(r.out, "Trying to load image file"), 1u);
  // ffmpeg numbers the images it writes from 1: the user is told how to mend that.
  EXPECT_EQ(r.err,
            "Could not open video file 2.\nCannot read '" + dir.path("missing.avi") +
                "': No such file or directory.\nCould not access video file 1.\nThe series '" +
                pattern() +
                "' starts at 1, but a series must start at 0: renumber its files from 0, "
                "or have ffmpeg write them from 0 (ffmpeg ... -start_number 0 '" +
                pattern() + "').\n");
  // A run that fails at start-up leaves no trace: no window is opened and no output file made.
  EXPECT_FALSE(r.display.opened);
  EXPECT_FALSE(exists(out));
}

TEST_F(Series, ImagesOfAnotherSizeAreFittedAndNoneIsLost) {
  shoot(0, {64, 48}, kRed);
  shoot(1, {32, 24}, kGreen);  // smaller: centred on black
  shoot(2, {128, 48}, kBlue);  // wider: halved, centred on black
  shoot(3, {64, 48}, kRed);
  Harness r;
  r.go({pattern(), "--FPS", "50"});
  ASSERT_EQ(r.display.shown.size(), 4u);
  for (const cv::Mat& shown : r.display.shown) EXPECT_EQ(shown.size(), cv::Size(64, 48));
  // Shown from the output's planes, each sample rounded there: a primary comes back within a
  // level.
  EXPECT_TRUE(looksLike(r.display.shown[1], {16, 12, 32, 24}, kGreen, 1));
  EXPECT_TRUE(looksLike(r.display.shown[1], {0, 0, 64, 12}, cv::Scalar::all(0), 0));
  EXPECT_TRUE(looksLike(r.display.shown[2], {0, 12, 64, 24}, kBlue, 0));
  EXPECT_TRUE(looksLike(r.display.shown[2], {0, 36, 64, 12}, cv::Scalar::all(0), 0));

  // And every one of them is stored.
  Harness stored;
  stored.go({pattern(), dir.path("none.avi"), out});
  EXPECT_EQ(readAllFrames(out).size(), 4u);
}

TEST_F(Series, ReadsEveryKindOfImageAsEightBitColour) {
  cv::imwrite(frame(0), cv::Mat(24, 32, CV_8UC1, cv::Scalar(200)));             // grey
  cv::imwrite(frame(1), cv::Mat(24, 32, CV_16UC3, cv::Scalar(0, 0, 65535)));    // 16-bit
  cv::imwrite(frame(2), cv::Mat(24, 32, CV_8UC4, cv::Scalar(0, 255, 0, 128)));  // alpha
  cv::imwrite(frame(3), cv::Mat(24, 32, CV_16UC1, cv::Scalar(65535)));          // 16-bit grey
  Harness r;
  r.go({pattern()});
  ASSERT_EQ(r.display.shown.size(), 4u);
  for (const cv::Mat& shown : r.display.shown) EXPECT_EQ(shown.type(), CV_8UC3);
  EXPECT_TRUE(looksLike(r.display.shown[0], {0, 0, 32, 24}, cv::Scalar::all(200), 0));
  EXPECT_TRUE(looksLike(r.display.shown[1], {0, 0, 32, 24}, kRed, 1));
  EXPECT_TRUE(looksLike(r.display.shown[2], {0, 0, 32, 24}, kGreen, 1));
  EXPECT_TRUE(looksLike(r.display.shown[3], {0, 0, 32, 24}, cv::Scalar::all(255), 1));
}

// The output is 64x48, as wide as the clip and as high as the images. The square images fill
// columns 8 to 55 of it, and the 64x32 clip fills rows 8 to 39. The areas checked keep at least 4
// pixels inside those edges, where compression may smear a colour into the black.
TEST_F(Series, OfJpegFilesWithASecondVideoStoresBothInOrder) {
  for (int i = 0; i <= 2; ++i) shoot(i, {48, 48}, kRed, "jpg");
  const std::string green = dir.path("green.avi");
  ASSERT_TRUE(makeClip(green, {64, 32}, 25, 2, kGreen));
  Harness r;
  r.go({pattern("jpg"), green, out});
  const auto frames = readAllFrames(out);
  ASSERT_EQ(frames.size(), 5u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(looksLike(frames[i], {16, 8, 32, 32}, kRed)) << i;
  for (size_t i = 3; i < 5; ++i) EXPECT_TRUE(looksLike(frames[i], {8, 12, 48, 24}, kGreen)) << i;
  EXPECT_EQ(frames[0].size(), cv::Size(64, 48));
}

TEST_F(Series, WithoutAConversionRepeatsOneImageUntilEscape) {
  // "%%" makes it a pattern (no file has that name) that names one file for every number.
  ASSERT_TRUE(cv::imwrite(dir.path("still%.png"), cv::Mat(32, 32, CV_8UC3, kRed)));
  Harness r;
  // 27 is the code of Escape, given at index 10, the eleventh frame. That makes 11 frames shown
  // and 11 tries, so the image read at start-up is also the first one shown.
  r.display.keys[10] = 27;
  r.go({dir.path("still%%.png")});
  EXPECT_TRUE(r.state.imageMode);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.display.shown.size(), 11u);
  EXPECT_EQ(count(r.out, "Trying to load image file '" + dir.path("still%.png") + "'\n"), 11u);
}

// Without a display no Escape can come, so an image repeated until then would keep the run from
// ever reaching the second video. It is stored once, and the clip's three frames follow.
TEST_F(Series, WithoutAConversionAndWithoutADisplayStoresTheImageOnce) {
  ASSERT_TRUE(cv::imwrite(dir.path("still%.png"), cv::Mat(32, 32, CV_8UC3, kRed)));
  const std::string green = dir.path("green.avi");
  ASSERT_TRUE(makeClip(green, {32, 32}, 25, 3, kGreen));
  Harness r;
  r.display.hasDisplay = false;
  r.go({dir.path("still%%.png"), green, out});
  EXPECT_EQ(r.status, 0);
  const auto frames = readAllFrames(out);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(looksLike(frames[0], {0, 0, 32, 32}, kRed));
  EXPECT_TRUE(looksLike(frames[1], {0, 0, 32, 32}, kGreen));
  EXPECT_EQ(count(r.out, "Trying to load image file"), 1u);
}

// A valid PNG of 69 bytes whose header claims more pixels than the image reader allows: the
// reader throws instead of reading it.
std::string pixelBomb() {
  // The CRC-32 that PNG uses, worked out bit by bit: it starts from all ones and is inverted at
  // the end.
  auto crc = [](const std::string& bytes) {
    uint32_t c = 0xffffffff;
    for (unsigned char b : bytes) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >> 1) : c >> 1;
    }
    return ~c;
  };
  auto be32 = [](uint32_t v) {
    // Highest byte first, as PNG stores its numbers; each cast keeps the lowest 8 bits of the
    // shifted value.
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    // The length counts the data alone, while the checksum covers the type and the data.
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc(type + data));
  };
  // 100000 x 100000 is 10,000,000,000 pixels, past OpenCV's default limit of 2^30, though each
  // side alone is within bounds. The string needs its length given, as the literal has zero bytes
  // in it that would end it early.
  const std::string header = be32(100000) + be32(100000) + std::string("\x08\x02\0\0\0", 5);
  const std::string idat("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", idat) +
         chunk("IEND", "");
}

TEST_F(Series, AnImageTheReaderThrowsOnIsAMissingFrame) {
  const std::string green = dir.path("green.avi");
  ASSERT_TRUE(makeClip(green, {32, 32}, 25, 3, kGreen));
  for (int i = 0; i <= 1; ++i) shoot(i, {32, 32}, kRed);
  writeBytes(frame(2), pixelBomb());
  // Guards the test itself: if the reader only returned an empty image, the runs below would pass
  // without meeting an exception.
  ASSERT_THROW(cv::imread(frame(2)), cv::Exception) << "the fixture no longer shows the fault";
  // A good image behind the bad one shows that the series ends there and does not skip it.
  shoot(3, {32, 32}, kRed);
  for (const bool hasDisplay : {true, false}) {
    Harness r;
    r.display.hasDisplay = hasDisplay;
    r.go({pattern(), green, out});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readAllFrames(out).size(), 2u + 3u) << "the series ends at the image, as at a gap";
  }
  // As frame 0 it is a series without a first frame.
  writeBytes(frame(0), pixelBomb());
  Harness r;
  r.go({pattern(), green, out});
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Could not access video file 1.\n"), std::string::npos);
}

TEST_F(Series, AnUnusablePatternIsRefusedWithoutFormattingIt) {
  // An unknown conversion, a second conversion after a good one, and a lone '%' at the end.
  for (const std::string& bad : {dir.path("shot%s.png"), dir.path("shot%d%n.png"), dir.path("%")}) {
    Harness r;
    r.go({bad});
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.status, 1);
    // No name was ever made from the pattern: each try is announced first, and none was.
    EXPECT_EQ(r.out.find("Trying to load"), std::string::npos);
    EXPECT_EQ(r.err, "Could not open video file 2.\nCannot read images named by '" + bad +
                         "': a frame pattern may hold one conversion for the frame number, such "
                         "as %d or %03d, and %% for a percent sign.\nCould not access video file "
                         "1.\n");
  }
}

// The run still shows all four images but ends with status 1 and names the output it refused.
// Comparing whole files, not pictures, would show even an image rewritten with the same content.
TEST_F(Series, TheOutputNeverOverwritesOneOfItsImages) {
  for (int i = 0; i <= 3; ++i) shoot(i, {32, 32}, kRed);
  std::vector<std::string> before;
  for (int i = 0; i <= 3; ++i) before.push_back(readBytes(frame(i)));
  // One of its images, or the pattern itself, which the writer would expand over them all.
  for (const std::string& output : {frame(2), pattern()}) {
    Harness r;
    r.go({pattern(), dir.path("none.avi"), output});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.display.shown.size(), 4u);
    EXPECT_NE(r.err.find("'" + output + "'"), std::string::npos) << r.err;
    for (int i = 0; i <= 3; ++i) EXPECT_EQ(readBytes(frame(i)), before[static_cast<size_t>(i)]);
  }
}

// To be held, a file must be reached by counting up from 0 without a gap, so frame 4 is outside
// although it exists, and frame 3 is no file at all. A pattern without a conversion holds the one
// file it names, and an unusable pattern holds none.
TEST_F(Series, HoldsOnlyTheFilesItWouldPlay) {
  for (int i : {0, 1, 2, 4}) shoot(i, {8, 8}, kRed);
  EXPECT_TRUE(seriesHoldsFile(pattern().c_str(), frame(0).c_str()));
  EXPECT_TRUE(seriesHoldsFile(pattern().c_str(), frame(2).c_str()));
  EXPECT_FALSE(seriesHoldsFile(pattern().c_str(), frame(4).c_str()));  // after the gap
  EXPECT_FALSE(seriesHoldsFile(pattern().c_str(), frame(3).c_str()));
  EXPECT_TRUE(seriesHoldsFile(frame(1).c_str(), frame(1).c_str()));  // no conversion
  EXPECT_FALSE(seriesHoldsFile(frame(1).c_str(), frame(2).c_str()));
  EXPECT_FALSE(seriesHoldsFile(dir.path("shot%s.png").c_str(), frame(0).c_str()));
}

}  // namespace
}  // namespace cliptail
