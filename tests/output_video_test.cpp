#include "output_video.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <opencv2/videoio.hpp>

#include "clips.h"
#include "video_encoder.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace cliptail {
namespace {

using testing::countingFrame;
using testing::frameNumbersIn;
using testing::TempDir;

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
      const std::string path = dir.path(name);
      std::unique_ptr<OutputVideo> output = testing::startedOutput(path, 7, size);
      ASSERT_TRUE(output) << name;
      for (int i = 0; i < frames; ++i) ASSERT_TRUE(output->write(countingFrame(size, i)));
      EXPECT_TRUE(output->finish()) << name;
      EXPECT_TRUE(output->finished());
      EXPECT_FALSE(output->write(countingFrame(size, 0))) << "written after the finish";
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

// The size a file's header states for its video, which a file of no frames has too.
cv::Size statedSize(const std::string& path) {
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
    for (int frames : {0, 13}) {
      for (const char* container : {".avi", ".mkv", ".mp4", ".webm"}) {
        // Only an .avi is a file of no frames: FFmpeg's other muxers make one that states no
        // stream.
        if (frames == 0 && std::strcmp(container, ".avi") != 0) continue;
        const std::string path = dir.path(std::string(frames == 0 ? "none" : "some") + container);
        std::unique_ptr<OutputVideo> output = testing::startedOutput(path, 25, c.asked);
        ASSERT_TRUE(output);
        for (int i = 0; i < frames; ++i) ASSERT_TRUE(output->write(countingFrame(c.asked, i)));
        EXPECT_TRUE(output->finish()) << path << " " << c.asked << ", " << frames << " frames";
        EXPECT_EQ(statedSize(path), c.stored)
            << path << " " << c.asked << ", " << frames << " frames";
        const std::vector<cv::Mat> read = testing::readAllFrames(path);
        EXPECT_EQ(read.size(), static_cast<size_t>(frames)) << c.asked;
        for (const cv::Mat& frame : read) EXPECT_EQ(frame.size(), c.stored) << c.asked;
      }
    }
  }
}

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
    EXPECT_FALSE(OutputVideo::open(c.name, 25, {64, 48}, &why)) << c.name;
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
    std::unique_ptr<OutputVideo> output = OutputVideo::open(path, 25, {64, 48});
    ASSERT_TRUE(output) << path;
    EXPECT_FALSE(output->write(countingFrame({64, 48}, 0))) << "written before the start";
    EXPECT_FALSE(output->finish()) << path;
  }
  EXPECT_EQ(testing::readBytes(existing), "what was there");
  EXPECT_FALSE(testing::exists(fresh));
  // Started, it is the run's.
  std::unique_ptr<OutputVideo> output = OutputVideo::open(existing, 25, {64, 48});
  std::string why;
  ASSERT_TRUE(output && output->start(why)) << why;
  ASSERT_TRUE(output->write(countingFrame({64, 48}, 0)));
  EXPECT_TRUE(output->finish());
  EXPECT_EQ(frameNumbersIn(existing), upTo(1));
}

TEST(OutputVideo, ASecondOpenWhileTheFirstIsStoringIsRefusedAndLeavesTheFirstWhole) {
  TempDir dir;
  const std::string path = dir.path("out.avi");
  const cv::Size size(160, 48);
  std::unique_ptr<OutputVideo> first = testing::startedOutput(path, 25, size);
  ASSERT_TRUE(first);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(first->write(countingFrame(size, i)));
  std::string why;
  EXPECT_FALSE(OutputVideo::open(path, 25, size, &why));
  EXPECT_EQ(why, OutputVideo::kBusy);
  for (int i = 20; i < 30; ++i) ASSERT_TRUE(first->write(countingFrame(size, i)));
  EXPECT_TRUE(first->finish());
  EXPECT_EQ(frameNumbersIn(path), upTo(30));
  // Once finished, the file is free for the next run.
  EXPECT_TRUE(OutputVideo::open(path, 25, size, &why)) << why;
}

TEST(OutputVideo, UsesAWriterForEachCoreItMayUseWithinTheBudget) {
  TempDir dir;
  std::unique_ptr<OutputVideo> output = OutputVideo::open(dir.path("out.avi"), 25, {1920, 1080});
  ASSERT_TRUE(output);
  EXPECT_EQ(output->writers(), writerCount(usableCores(), {1920, 1080}));
}

}  // namespace
}  // namespace cliptail
