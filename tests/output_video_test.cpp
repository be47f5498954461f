/*
 * Writes numbered pictures through OutputVideo and reads the files back, so that a lost, doubled
 * or swapped frame shows as a wrong list of numbers. An output is opened, started, written to and
 * finished, in that order: opening only looks at the name, starting takes the file, and writing or
 * finishing before the start fails. The tests also cover which existing files may be replaced,
 * judged by the application tag stored in them, and what happens when two outputs want the same
 * file.
 */
#include "output_video.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <opencv2/videoio.hpp>

#include "clips.h"
#include "cores.h"
#include "sounds.h"
#include "video_encoder.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace cliptail {
namespace {

using testing::countingFrame;
using testing::frameNumbersIn;
using testing::TempDir;

// The numbers frameNumbersIn should give for a whole file: upTo(3) is 0, 1, 2.
std::vector<int> upTo(int count) {
  std::vector<int> numbers;
  for (int i = 0; i < count; ++i) numbers.push_back(i);
  return numbers;
}

TEST(OutputVideo, EveryContainerHoldsEveryFrameOnceInOrderAtItsRate) {
  TempDir dir;
  const cv::Size size(160, 48);
  // Across groups' edges: one frame, a group exactly, one past it, and several.
  for (const char* name :
       {"a.avi", "b.mkv", "c.mov", "d.asf", "e.wmv", "f.AVI", "g.mp4", "h.m4v", "i.webm"}) {
    for (int frames : {1, 12, 13, 37}) {
      // The name is the same for each count, so from the second count on the output replaces a
      // finished, differently sized file, and frames left over from it would show in the list.
      const std::string path = dir.path(name);
      std::unique_ptr<OutputVideo> output = testing::startedOutput(path, 7, size);
      ASSERT_TRUE(output) << name;
      for (int i = 0; i < frames; ++i)
        ASSERT_TRUE(output->write(testing::planesOf(countingFrame(size, i))));
      EXPECT_TRUE(output->finish()) << name;
      EXPECT_TRUE(output->finished());
      // The file is read after this refused write, so the list below also shows that the extra
      // frame 0 was not added.
      EXPECT_FALSE(output->write(testing::planesOf(countingFrame(size, 0))))
          << "written after the finish";
      EXPECT_EQ(frameNumbersIn(path), upTo(frames)) << name << ", " << frames << " frames";
      cv::VideoCapture capture(path, cv::CAP_FFMPEG);
      // ASF keeps no rate of its own; a reader takes it from the time between frames.
      if (frames > 1) {
        EXPECT_EQ(capture.get(cv::CAP_PROP_FPS), 7) << name;
      }
      EXPECT_EQ(capture.get(cv::CAP_PROP_FRAME_WIDTH), 160) << name;
      EXPECT_EQ(capture.get(cv::CAP_PROP_FRAME_HEIGHT), 48) << name;
    }
  }
}

// A file of no frames is still a success when it was started, and the noun follows the count.
TEST(OutputVideo, AFinishedFileSaysOnStandardErrorHowManyFramesItHolds) {
  TempDir dir;
  const cv::Size size(64, 48);
  const std::string path = dir.path("out.avi");
  const struct {
    int frames;
    std::string said;
  } cases[] = {
      {0, "Stored 0 frames in '" + path + "'.\n"},
      {1, "Stored 1 frame in '" + path + "'.\n"},
      {3, "Stored 3 frames in '" + path + "'.\n"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<OutputVideo> output = testing::startedOutput(path, 25, size);
    ASSERT_TRUE(output);
    for (int i = 0; i < c.frames; ++i)
      ASSERT_TRUE(output->write(testing::planesOf(countingFrame(size, i))));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(output->finish());
    // The capture spans both calls, so a second finish must return true again without repeating
    // the line.
    EXPECT_TRUE(output->finish()) << "asked again";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said) << c.frames << " frames";
  }
  // One never started stores nothing, and says nothing.
  std::unique_ptr<OutputVideo> unstarted =
      OutputVideo::open(path, 25, size, {}, nullptr, 1, {}, true);
  ASSERT_TRUE(unstarted);
  ::testing::internal::CaptureStderr();
  // False sets an output that was never started apart from a started one of no frames, which
  // finishes with true above.
  EXPECT_FALSE(unstarted->finish());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The size a file's header states for its video, which a file of no frames has too.
cv::Size statedSize(const std::string& path) {
  // The size is read straight after the open, without probing or decoding frames, so it is the
  // header's own. A file that does not open, or has no video stream, gives an empty size, which
  // matches no case.
  AVFormatContext* file = nullptr;
  if (avformat_open_input(&file, path.c_str(), nullptr, nullptr) < 0) return {};
  cv::Size size;
  const int video = av_find_best_stream(file, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video >= 0)
    size = {file->streams[video]->codecpar->width, file->streams[video]->codecpar->height};
  avformat_close_input(&file);
  return size;
}

TEST(OutputVideo, StatesTheSizeItsFramesWereEncodedAt) {
  TempDir dir;
  // The encoder takes an odd side one pixel shorter; the file says what it holds.
  struct Case {
    cv::Size asked;
    cv::Size stored;
  } cases[] = {
      {{161, 48}, {160, 48}}, {{160, 49}, {160, 48}}, {{17, 17}, {16, 16}}, {{160, 48}, {160, 48}}};
  for (const Case& c : cases) {
    // With no frames the header's size cannot be corrected from an encoded picture, so the even
    // size must be known by the start. Thirteen frames go one past a group.
    for (int frames : {0, 13}) {
      for (const char* container : {".avi", ".mkv", ".mp4", ".webm"}) {
        // Only an .avi is a file of no frames: FFmpeg's other muxers make one that states no
        // stream.
        if (frames == 0 && std::strcmp(container, ".avi") != 0) continue;
        const std::string path = dir.path(std::string(frames == 0 ? "none" : "some") + container);
        std::unique_ptr<OutputVideo> output = testing::startedOutput(path, 25, c.asked);
        ASSERT_TRUE(output);
        for (int i = 0; i < frames; ++i)
          ASSERT_TRUE(output->write(testing::planesOf(countingFrame(c.asked, i))));
        EXPECT_TRUE(output->finish()) << path << " " << c.asked << ", " << frames << " frames";
        EXPECT_EQ(statedSize(path), c.stored)
            << path << " " << c.asked << ", " << frames << " frames";
        // The decoded pictures must agree with the header too: if it kept the odd 161 while the
        // frames were 160 wide, one of the two checks would fail.
        const std::vector<cv::Mat> read = testing::readAllFrames(path);
        EXPECT_EQ(read.size(), static_cast<size_t>(frames)) << c.asked;
        for (const cv::Mat& frame : read) EXPECT_EQ(frame.size(), c.stored) << c.asked;
      }
    }
  }
}

// The first two reasons are the system's own error texts. /dev/null can be opened for writing, so
// no system error turns it down and it needs a check and a text of its own.
TEST(OutputVideo, ANameThatIsNoWritableFileIsRefusedWithItsReason) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string why;
  } cases[] = {
      {dir.path("no/out.avi"), "No such file or directory"},
      {dir.root(), "Is a directory"},
      {"/dev/null", "it is not a regular file that can be written"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(OutputVideo::open(c.name, 25, {64, 48}, {}, &why)) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
}

// Until it is started the output is only looked at: a run that cannot start leaves an existing
// file as it was and creates none.
TEST(OutputVideo, IsNeitherCreatedNorEmptiedUntilStarted) {
  TempDir dir;
  const std::string existing = dir.path("existing.avi");
  testing::writeBytes(existing, "what was there");
  const std::string fresh = dir.path("fresh.avi");
  for (const std::string& path : {existing, fresh}) {
    // The last argument allows any file to be replaced. Without it the existing text would be
    // turned down at the open, and the test would not reach the unstarted state it is about.
    std::unique_ptr<OutputVideo> output =
        OutputVideo::open(path, 25, {64, 48}, {}, nullptr, 1, {}, true);
    ASSERT_TRUE(output) << path;
    EXPECT_FALSE(output->write(testing::planesOf(countingFrame({64, 48}, 0))))
        << "written before the start";
    EXPECT_FALSE(output->finish()) << path;
  }
  EXPECT_EQ(testing::readBytes(existing), "what was there");
  EXPECT_FALSE(testing::exists(fresh));
  // Started, it is the run's.
  std::unique_ptr<OutputVideo> output =
      OutputVideo::open(existing, 25, {64, 48}, {}, nullptr, 1, {}, true);
  std::string why;
  // From here on the old content is given up, which is why the bytes were compared before this
  // call.
  ASSERT_TRUE(output && output->start(why)) << why;
  ASSERT_TRUE(output->write(testing::planesOf(countingFrame({64, 48}, 0))));
  EXPECT_TRUE(output->finish());
  EXPECT_EQ(frameNumbersIn(existing), upTo(1));
}

// An empty file may be replaced whatever its tag, as there is nothing in it to lose. Otherwise the
// tag must begin with Cliptail, in that case, and the word must end there or at a space:
// Cliptailor fails, and so does the name inside another program's tag.
TEST(MayReplace, AnEmptyFileOrOneThisProgramWrote) {
  struct Case {
    int64_t bytes;
    const char* tag;
    bool may;
  } cases[] = {
      {0, "", true},
      {0, "Lavf59.27.100", true},  // a run cut short before its header, another's or not
      {1000, "Cliptail 0.3.0", true},
      {1000, "Cliptail 0.2.1", true},
      {1000, "Cliptail", true},
      {1000, "", false},  // a text file, a video without the tag
      {1000, "Lavf59.27.100", false},
      {1000, "Cliptailor 1.0", false},
      {1000, "cliptail 0.3.0", false},
      {1000, "HandBrake (Cliptail 0.3.0)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mayReplace(c.bytes, c.tag), c.may) << c.bytes << " bytes, '" << c.tag << "'";
  }
}

// A file that cannot be opened gives a text of its own, so it is not mistaken for one without a
// tag, which gives an empty string. The descriptor stays this function's to close.
std::string tagOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  const std::string tag = fd < 0 ? "(not opened)" : writingApplicationOf(fd);
  if (fd >= 0) close(fd);
  return tag;
}

TEST(OutputVideo, NamesThisProgramWhereEachContainerNamesTheApplicationThatWroteIt) {
  TempDir dir;
  ASSERT_EQ(writingApplication(), std::string("Cliptail ") + CLIPTAIL_VERSION);
  for (const char* name : {"a.avi", "b.mkv", "c.mov", "d.asf", "e.wmv"}) {
    const std::string path = dir.path(name);
    std::unique_ptr<OutputVideo> output = testing::startedOutput(path, 25, {64, 48});
    ASSERT_TRUE(output) << name;
    ASSERT_TRUE(output->write(testing::planesOf(countingFrame({64, 48}, 0))));
    ASSERT_TRUE(output->finish()) << name;
    EXPECT_EQ(tagOf(path), writingApplication()) << name;
    // The same container written by ffmpeg names libavformat.
    const std::string other = dir.path(std::string("ffmpeg-") + name);
    ASSERT_TRUE(
        testing::ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 5 -c:v mpeg4 " + other));
    // rfind from position 0 can match only at the start, so this asks whether the tag begins with
    // Lavf, whatever version follows.
    EXPECT_EQ(tagOf(other).rfind("Lavf", 0), 0u) << tagOf(other);
  }
  // Matroska's own element for it, WritingApp (ID 0x5741), which libavformat does not read back.
  const std::string app = writingApplication();
  // After the two ID bytes comes the length in one byte with its top bit set, then the text: a
  // name of 14 characters has 0x8E there. This form holds for names of up to 126 characters.
  EXPECT_NE(testing::readBytes(dir.path("b.mkv"))
                .find(std::string("\x57\x41") + static_cast<char>(0x80 | app.size()) + app),
            std::string::npos);
  // The text starts as a tag would, but it is no container, so no tag is found. A search of the
  // raw bytes would claim the file.
  testing::writeBytes(dir.path("notes.avi"), "Cliptail 0.3.0\n");
  EXPECT_EQ(tagOf(dir.path("notes.avi")), "");
}

// Someone's file named as the output is neither emptied nor locked away; an empty one, or
// any when asked, is the run's.
TEST(OutputVideo, AnotherProgramsFileIsRefusedUnlessAnyMayBeReplaced) {
  TempDir dir;
  const std::string video = dir.path("MVI_0042.MOV");
  ASSERT_TRUE(
      testing::ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 5 -c:v mpeg4 " + video));
  const std::string text = dir.path("notes.avi");
  testing::writeBytes(text, "what was there");
  for (const std::string& path : {video, text}) {
    // The whole content is kept to compare after the refusal, since a file emptied before the
    // check would still be refused with the right reason.
    const std::string before = testing::readBytes(path);
    std::string why;
    EXPECT_FALSE(OutputVideo::open(path, 25, {64, 48}, {}, &why)) << path;
    EXPECT_EQ(why, OutputVideo::kNotOurs) << path;
    EXPECT_EQ(testing::readBytes(path), before) << path;
    EXPECT_FALSE(replaceableAt(path)) << path;
    std::unique_ptr<OutputVideo> output =
        OutputVideo::open(path, 25, {64, 48}, {}, &why, 1, {}, true);
    ASSERT_TRUE(output && output->start(why)) << path << ": " << why;
    // The single frame bears the number 3, so reading back just {3} shows that nothing of the
    // earlier content is left.
    ASSERT_TRUE(output->write(testing::planesOf(countingFrame({64, 48}, 3))));
    EXPECT_TRUE(output->finish()) << path;
    EXPECT_EQ(frameNumbersIn(path), std::vector<int>{3}) << path;
    // The finished file now carries this program's tag, so the name turned down above may be
    // replaced without asking.
    EXPECT_TRUE(replaceableAt(path)) << path;
  }
  const std::string empty = dir.path("empty.avi");
  testing::writeBytes(empty, "");
  EXPECT_TRUE(replaceableAt(empty));
  // A name with no file behind it counts as replaceable.
  EXPECT_TRUE(replaceableAt(dir.path("none.avi")));
  std::string why;
  std::unique_ptr<OutputVideo> output = testing::startedOutput(empty, 25, {64, 48});
  ASSERT_TRUE(output);
  ASSERT_TRUE(output->write(testing::planesOf(countingFrame({64, 48}, 7))));
  EXPECT_TRUE(output->finish());
  EXPECT_EQ(frameNumbersIn(empty), std::vector<int>{7});
  // A file put at the name between the open and the start is looked at as well.
  const std::string late = dir.path("late.avi");
  output = OutputVideo::open(late, 25, {64, 48}, {}, &why);
  ASSERT_TRUE(output) << why;
  testing::writeBytes(late, "made in the meantime");
  // The check must be made again here, before the file is emptied: at the open there was nothing
  // at the name to look at.
  EXPECT_FALSE(output->start(why));
  EXPECT_EQ(why, OutputVideo::kNotOurs);
  EXPECT_EQ(testing::readBytes(late), "made in the meantime");
}

// The second open has to fail without touching the file, as the first is partway through it. All
// 30 numbers in order at the end show that the refusal cost the first run nothing.
TEST(OutputVideo, ASecondOpenWhileTheFirstIsStoringIsRefusedAndLeavesTheFirstWhole) {
  TempDir dir;
  const std::string path = dir.path("out.avi");
  const cv::Size size(160, 48);
  std::unique_ptr<OutputVideo> first = testing::startedOutput(path, 25, size);
  ASSERT_TRUE(first);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(first->write(testing::planesOf(countingFrame(size, i))));
  std::string why;
  EXPECT_FALSE(OutputVideo::open(path, 25, size, {}, &why));
  EXPECT_EQ(why, OutputVideo::kBusy);
  for (int i = 20; i < 30; ++i)
    ASSERT_TRUE(first->write(testing::planesOf(countingFrame(size, i))));
  // The first output still exists when the file is opened again below, so finishing must itself
  // give up the hold on the file and not leave that to the destructor.
  EXPECT_TRUE(first->finish());
  EXPECT_EQ(frameNumbersIn(path), upTo(30));
  // Once finished, the file is free for the next run.
  EXPECT_TRUE(OutputVideo::open(path, 25, size, {}, &why)) << why;
}

// The count is settled by the open, before any start. The expected value is worked out from the
// cores of the machine running the test, so no fixed number is assumed.
TEST(OutputVideo, UsesAWriterForEachCoreItMayUseWithinTheBudget) {
  TempDir dir;
  std::unique_ptr<OutputVideo> output =
      OutputVideo::open(dir.path("out.avi"), 25, {1920, 1080}, {});
  ASSERT_TRUE(output);
  EXPECT_EQ(output->writers(), writerCount(usableCores(), {1920, 1080}));
}

}  // namespace
}  // namespace cliptail
