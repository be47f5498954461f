#include "demuxer.h"

#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include "clips.h"
#include "sounds.h"

namespace cliptail {
namespace {

using testing::TempDir;

TEST(StatedRate, IsTheAverageRateElseATickOfTheTimeBase) {
  const struct {
    double average, timeBase, rate;
  } cases[] = {
      {30, 1.0 / 15360, 30},
      {28.474576, 1.0 / 15360, 28.474576},  // a clip that drops frames: its average
      {0, 1.0 / 25, 25},
      {0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(statedRate(c.average, c.timeBase), c.rate) << c.average << " " << c.timeBase;
  }
}

TEST(StatedFrameCount, IsTheHeadersElseTheDurationAtTheRate) {
  const struct {
    int64_t frames;
    double container, stream, rate;
    int64_t count;
  } cases[] = {
      {112, 3.967, 3.93, 28.47, 112},
      {0, 1.0, 0.9, 25, 25},  // a transport stream states no count
      {0, 0, 2.0, 30, 60},    // nor a duration of the whole
      {0, 0, 0, 30, 0},
      {0, 0.98, 0, 25, 25},  // rounded to the nearest
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statedFrameCount(c.frames, c.container, c.stream, c.rate), c.count) << c.frames;
  }
}

// What the run was settled from stays as it was: the rate and count OpenCV's reader reported
// for the same inputs.
TEST(Demuxer, StatesTheRateAndCountOpenCvsReaderStated) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg";
  TempDir dir;
  ASSERT_TRUE(testing::makeCountingClip(dir.path("counting.avi"), {160, 48}, 25, 30));
  ASSERT_TRUE(testing::makeSizeChangingStream(dir.path("stream.ts"), {320, 240}, {320, 240}, 12));
  ASSERT_TRUE(testing::makeStillWithSound(dir.path("still.mp4"), "1", 3, 44100));
  ASSERT_TRUE(testing::ffmpeg(
      "-f lavfi -i testsrc2=size=320x240:rate=30:duration=4 -vf \"select='mod(n\\,17)'\" "
      "-fps_mode passthrough -c:v libx264 '" +
      dir.path("dropping.mp4") + "'"));
  ASSERT_TRUE(
      testing::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=24000/1001:duration=2 "
                      "-c:v mpeg4 '" +
                      dir.path("film.mkv") + "'"));
  for (const char* name : {"counting.avi", "stream.ts", "still.mp4", "dropping.mp4", "film.mkv"}) {
    const std::unique_ptr<Demuxer> demuxer = Demuxer::open(dir.path(name).c_str());
    ASSERT_TRUE(demuxer) << name;
    cv::VideoCapture capture(dir.path(name), cv::CAP_FFMPEG);
    ASSERT_TRUE(capture.isOpened()) << name;
    EXPECT_DOUBLE_EQ(demuxer->rate(), capture.get(cv::CAP_PROP_FPS)) << name;
    EXPECT_EQ(static_cast<double>(demuxer->frameCount()), capture.get(cv::CAP_PROP_FRAME_COUNT))
        << name;
  }
}

TEST(Demuxer, OpensNothingThatHoldsNoVideo) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg";
  TempDir dir;
  testing::writeBytes(dir.path("text.avi"), "not a video");
  ASSERT_TRUE(testing::ffmpeg("-f lavfi -i sine=d=1 '" + dir.path("sound.wav") + "'"));
  for (const std::string& name :
       {dir.path("text.avi"), dir.path("sound.wav"), dir.path("none.avi"), dir.root()}) {
    EXPECT_FALSE(Demuxer::open(name.c_str())) << name;
  }
}

}  // namespace
}  // namespace cliptail
