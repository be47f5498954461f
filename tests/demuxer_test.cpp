#include "demuxer.h"

#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include "clips.h"
#include "sounds.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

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

// The timestamps of every packet reader `reader` is given, to the end.
std::vector<int64_t> readAll(Demuxer& demuxer, int reader) {
  std::vector<int64_t> stamps;
  AVPacket* packet = av_packet_alloc();
  while (demuxer.read(reader, packet) == Demuxer::Read::kPacket) {
    stamps.push_back(packet->stream_index * 1000000000LL + packet->pts);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return stamps;
}

// Each reader is given every packet of its streams in the file's order, whichever reads first
// and however late it joins (but for the sound, kept from the start); a stream no one reads is
// skipped once no more readers join.
TEST(Demuxer, GivesEachReaderEveryPacketOfItsStreamsWhoeverReadsFirst) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg";
  TempDir dir;
  const std::string clip = dir.path("clip.mkv");
  ASSERT_TRUE(
      testing::ffmpeg("-f lavfi -i color=c=gray:s=64x48:r=25:d=2 -f lavfi -i "
                      "sine=d=2 -c:v mjpeg -c:a aac " +
                      clip));
  std::vector<int64_t> pictures;
  std::vector<int64_t> sound;
  {
    const std::unique_ptr<Demuxer> alone = Demuxer::open(clip.c_str(), true);
    ASSERT_TRUE(alone);
    pictures = readAll(*alone, alone->join({0}));
    const std::unique_ptr<Demuxer> other = Demuxer::open(clip.c_str(), true);
    sound = readAll(*other, other->join({1}));
  }
  ASSERT_EQ(pictures.size(), 50u);
  ASSERT_GT(sound.size(), 80u);  // 2 s of AAC at 44.1 kHz, 1024 samples a packet
  const struct {
    const char* what;
    bool soundFirst;
    int picturesBeforeSound;  // read before the sound's reader joins
  } cases[] = {{"the pictures first", false, 0},
               {"the sound first", true, 0},
               {"the sound joining late", false, 10}};
  for (const auto& c : cases) {
    const std::unique_ptr<Demuxer> demuxer = Demuxer::open(clip.c_str(), true);
    ASSERT_TRUE(demuxer);
    const int video = demuxer->join({0});
    std::vector<int64_t> read;
    AVPacket* packet = av_packet_alloc();
    for (int i = 0; i < c.picturesBeforeSound; ++i) {
      ASSERT_EQ(demuxer->read(video, packet), Demuxer::Read::kPacket);
      read.push_back(packet->pts);
      av_packet_unref(packet);
    }
    av_packet_free(&packet);
    const int audio = demuxer->join({1});
    demuxer->settle();
    std::vector<int64_t> readSound;
    if (c.soundFirst) readSound = readAll(*demuxer, audio);
    for (const int64_t stamp : readAll(*demuxer, video)) read.push_back(stamp);
    if (!c.soundFirst) readSound = readAll(*demuxer, audio);
    EXPECT_EQ(read, pictures) << c.what;
    EXPECT_EQ(readSound, sound) << c.what;
  }
  // Without the sound, or once no reader of it has joined, its stream is skipped.
  for (const bool withSound : {false, true}) {
    const std::unique_ptr<Demuxer> demuxer = Demuxer::open(clip.c_str(), withSound);
    ASSERT_TRUE(demuxer);
    const int video = demuxer->join({0});
    demuxer->settle();
    EXPECT_EQ(demuxer->format()->streams[1]->discard, AVDISCARD_ALL) << withSound;
    EXPECT_EQ(readAll(*demuxer, video), pictures) << withSound;
  }
}

}  // namespace
}  // namespace cliptail
