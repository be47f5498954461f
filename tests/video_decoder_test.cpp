/*
 * Decodes clips made on the spot and holds the result against outside references: ffmpeg's own
 * frame count, the numbers shown by the frames of counting clips, the pictures OpenCV's reader
 * gives and the kernel's count of threads. The tests open a Demuxer first and a VideoDecoder on
 * it, then call next until it returns false or enough frames have come. What the decoder tells of
 * a frame, its time, colours or size change, is asked right after the next that gave it.
 */
#include "video_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "clips.h"
#include "library_threads.h"
#include "picture.h"
#include "sounds.h"

namespace cliptail {
namespace {

using testing::frameNumber;
using testing::TempDir;

// Takes the kernel's own count, so threads started inside libraries are in it. The eight
// characters of "Threads:" are cut off and stoi skips the blank space after them, so "Threads:", a
// tab and 7 gives 7. It is -1 if the file can't be read or has no such line.
int threadsNow() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// One pass over a clip. If the demuxer or the decoder doesn't open it keeps its defaults, and its
// 0 frames then differ from ffmpeg's count, which is asserted to be above 0.
struct Reading {
  int64_t frames = 0;
  std::vector<int> numbers;
  std::vector<double> times;
  VideoReads reads;
};
Reading readAll(const std::string& path, int threads) {
  Reading reading;
  const std::unique_ptr<Demuxer> demuxer = Demuxer::open(path.c_str());
  if (!demuxer) return reading;
  // The decoder is opened on the demuxer, so it is declared after it and destroyed before it.
  const std::unique_ptr<VideoDecoder> decoder = VideoDecoder::open(*demuxer, threads);
  if (!decoder) return reading;
  Planes frame;
  while (decoder->next(frame)) {
    ++reading.frames;
    // One number and one time are added for each frame, so the same index in both lists means the
    // same frame.
    reading.numbers.push_back(frameNumber(testing::bgrOf(frame, decoder->givenIn())));
    reading.times.push_back(decoder->time());
  }
  // Taken after next has returned false, so that the counts cover the whole file and its end.
  reading.reads = decoder->reads();
  return reading;
}

// Every frame ffmpeg decodes, in order, on one thread or several: a still whose frames come
// 470 sound packets apart, a damaged packet counted and left out.
TEST(VideoDecoder, GivesEveryFrameFfmpegDecodesAndCountsWhatDidNotDecode) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg";
  TempDir dir;
  const std::string counting = dir.path("counting.avi");
  ASSERT_TRUE(testing::makeCountingClip(counting, {160, 48}, 25, 60));
  const std::string clean = dir.path("clean.mp4");
  ASSERT_TRUE(
      testing::ffmpeg("-i '" + counting + "' -c:v libx264 -pix_fmt yuv420p '" + clean + "'"));
  const std::string damaged = dir.path("damaged.mp4");
  ASSERT_TRUE(testing::damageVideoPacket(clean, damaged, 20));
  const std::string still = dir.path("still.mp4");
  ASSERT_TRUE(testing::makeStillWithSound(still, "1/5", 60, 96000));
  struct Case {
    const std::string& path;
    int64_t undecoded;
    const char* what;
  } cases[] = {
      {counting, 0, "an MJPEG clip"},
      {clean, 0, "a clean clip"},
      {damaged, 1, "a damaged packet"},
      {still, 0, "a still with sound"},
  };
  for (const Case& c : cases) {
    const int64_t ffmpegs = testing::framesFfmpegDecodes(c.path);
    // Without this, a clip ffmpeg can't decode would match a decoder that gives nothing, 0 to 0.
    ASSERT_GT(ffmpegs, 0) << c.what;
    for (int threads : {1, 4}) {
      const std::string row = std::string(c.what) + " on " + std::to_string(threads);
      const Reading reading = readAll(c.path, threads);
      EXPECT_EQ(reading.frames, ffmpegs) << row;
      EXPECT_EQ(reading.reads.undecoded, c.undecoded) << row;
      EXPECT_TRUE(reading.reads.fileEnded) << row;
      EXPECT_FALSE(reading.reads.cutShort) << row;
      // The checks below hold for the counting clip and the two files made from it; the still
      // comes from elsewhere.
      if (c.path == still) continue;
      // Sorted, not strictly rising, so the gap or the repeated number a damaged packet may leave
      // passes too.
      EXPECT_TRUE(std::is_sorted(reading.numbers.begin(), reading.numbers.end())) << row;
      EXPECT_EQ(reading.numbers.front(), 0) << row;
      EXPECT_EQ(reading.numbers.back(), 59) << row;
      // Each frame at its own time, 40 ms apart from the first.
      EXPECT_DOUBLE_EQ(reading.times.front(), 0) << row;
      // Sixty frames at 25 a second put the last at 59 * 40 = 2360 ms.
      if (c.path != damaged) {
        EXPECT_DOUBLE_EQ(reading.times.back(), 59 * 40.0) << row;
      }
    }
  }
}

// The frames are those OpenCV's reader made of the same clips, but for rounding, in their own
// colours until they are asked for others: 4:2:0 at 8 bits as it is, other formats converted.
TEST(VideoDecoder, MakesTheFramesOpenCvsReaderMade) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg";
  TempDir dir;
  const std::string h264 = dir.path("h264.mp4");
  const std::string odd = dir.path("odd.mkv");
  const std::string full = dir.path("full.avi");
  ASSERT_TRUE(
      testing::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -c:v libx264 "
                      "-pix_fmt yuv420p '" +
                      h264 + "'"));
  ASSERT_TRUE(
      testing::ffmpeg("-f lavfi -i testsrc2=size=321x181:rate=25:duration=1 -c:v libx264 "
                      "-pix_fmt yuv420p '" +
                      odd + "'"));
  ASSERT_TRUE(
      testing::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25:duration=1 -c:v mjpeg "
                      "-pix_fmt yuvj422p '" +
                      full + "'"));
  for (const std::string& path : {h264, odd, full}) {
    const std::unique_ptr<Demuxer> demuxer = Demuxer::open(path.c_str());
    ASSERT_TRUE(demuxer) << path;
    const std::unique_ptr<VideoDecoder> decoder = VideoDecoder::open(*demuxer, 2);
    ASSERT_TRUE(decoder) << path;
    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    Planes planes;
    cv::Mat theirs;
    int frames = 0;
    // OpenCV's reader sets the pace: each picture it gives must be matched by one from the
    // decoder, and once it has no more the decoder must have none either.
    while (capture.read(theirs)) {
      ASSERT_TRUE(decoder->next(planes)) << path << " frame " << frames;
      EXPECT_EQ(decoder->givenIn(), decoder->colours()) << path;
      EXPECT_EQ(decoder->givenIn().range, path == full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG);
      // OpenCV's reader read every matrix as BT.601's, as these clips' are. It kept the chroma
      // rows of 4:2:2, which 4:2:0 halves: the luma is as close, the colours less.
      const cv::Mat ours = testing::bgrOf(planes, decoder->givenIn());
      // Fatal, as PSNR needs two pictures of one size. For the odd clip it also shows that 321x181
      // isn't cut to even sides.
      ASSERT_EQ(ours.size(), theirs.size()) << path;
      cv::Mat ourGrey, theirGrey;
      cv::cvtColor(ours, ourGrey, cv::COLOR_BGR2GRAY);
      cv::cvtColor(theirs, theirGrey, cv::COLOR_BGR2GRAY);
      // In decibels against a peak of 255: 40 allows a root mean square error of about 2.55
      // levels, the 34 below about 5.1.
      EXPECT_GT(cv::PSNR(ourGrey, theirGrey), 40) << path << " frame " << frames;
      EXPECT_GT(cv::PSNR(ours, theirs), path == full ? 34 : 40) << path << " frame " << frames;
      EXPECT_DOUBLE_EQ(decoder->time(), frames * 40.0) << path;
      ++frames;
    }
    EXPECT_FALSE(decoder->next(planes)) << path;
    EXPECT_EQ(frames, 25) << path;
  }
}

TEST(VideoDecoder, StartsTheThreadsItIsGiven) {
  TempDir dir;
  const std::string clip = dir.path("clip.ts");
  // Both halves have the same size, so no scaling comes into the count.
  ASSERT_TRUE(testing::makeSizeChangingStream(clip, {320, 240}, {320, 240}, 24));
  // The pool, which converts the frames, is counted apart.
  boundPoolThreads(1);
  for (int threads : {3, 1, 2}) {
    // Counted afresh on each turn, before anything is opened, so the difference holds only what
    // this demuxer and decoder add.
    const int before = threadsNow();
    const std::unique_ptr<Demuxer> demuxer = Demuxer::open(clip.c_str());
    ASSERT_TRUE(demuxer);
    const std::unique_ptr<VideoDecoder> decoder = VideoDecoder::open(*demuxer, threads);
    ASSERT_TRUE(decoder);
    Planes frame;
    // Frames are decoded before the count, so that threads started only once decoding is under way
    // are in it.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(decoder->next(frame));
    EXPECT_EQ(threadsNow() - before, VideoDecoder::threadsStarted(threads)) << threads;
  }
  boundPoolThreads(0);
}

// A recording that changes size part-way: the frames keep the first size, scaled, and the
// change is told once, at the frame of the other size.
TEST(VideoDecoder, ScalesAPictureOfAnotherSizeToTheFirstAndTellsOnce) {
  TempDir dir;
  const std::string clip = dir.path("changing.ts");
  ASSERT_TRUE(testing::makeSizeChangingStream(clip, {320, 240}, {640, 480}, 12));
  const std::unique_ptr<Demuxer> demuxer = Demuxer::open(clip.c_str());
  ASSERT_TRUE(demuxer);
  const std::unique_ptr<VideoDecoder> decoder = VideoDecoder::open(*demuxer, 1);
  ASSERT_TRUE(decoder);
  Planes frame;
  std::vector<int> numbers;
  std::vector<int64_t> changes;
  while (decoder->next(frame)) {
    EXPECT_EQ(frame.size(), cv::Size(320, 240));
    EXPECT_EQ(frame.u.size(), cv::Size(160, 120));
    numbers.push_back(frameNumber(testing::bgrOf(frame)));
    const SizeChange change = decoder->sizeChange();
    // A negative frame means there is no change to tell. Asking after every frame is what shows a
    // change told twice, as it would be listed twice.
    if (change.frame >= 0) {
      changes.push_back(change.frame);
      EXPECT_EQ(change.from, cv::Size(320, 240));
      EXPECT_EQ(change.to, cv::Size(640, 480));
      // The frame's number is already in the list, so at the change, frame 12, the list holds 13.
      EXPECT_EQ(static_cast<int64_t>(numbers.size()), change.frame + 1);
    }
  }
  EXPECT_EQ(changes, std::vector<int64_t>{12});
  std::vector<int> expected;
  // The numbering begins again with the second size: frames 11, 12 and 13 show 11, 0 and 1.
  for (int i = 0; i < 24; ++i) expected.push_back(i % 12);
  EXPECT_EQ(numbers, expected);
}

}  // namespace
}  // namespace cliptail
