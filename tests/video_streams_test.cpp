#include "video_streams.h"

#include <gtest/gtest.h>

#include "clips.h"

namespace cliptail {
namespace {

using testing::makeClip;
using testing::makeCountingClip;
using testing::makeTwoStreamFile;
using testing::TempDir;
using testing::writeBytes;

TEST(StreamsLine, NamesTheStreamsOfAFileOfMoreThanOne) {
  const VideoStream picture{0, "mjpeg", {64, 48}, true};
  const VideoStream video{1, "h264", {1280, 720}, false};
  const VideoStream unsized{2, "mpeg2video", {}, false};
  struct Case {
    std::vector<VideoStream> streams;
    std::string line;
  } cases[] = {
      {{}, ""},
      {{video}, ""},
      {{picture, video},
       "Input 2 ('x.mkv') holds 2 video streams, and only the first is played: stream 0, mjpeg "
       "64x48, a still picture; stream 1, h264 1280x720."},
      {{video, unsized},
       "Input 2 ('x.mkv') holds 2 video streams, and only the first is played: stream 1, h264 "
       "1280x720; stream 2, mpeg2video."},
  };
  for (const Case& c : cases) EXPECT_EQ(streamsLine(2, "x.mkv", c.streams), c.line);
}

TEST(VideoStreams, AreReadFromTheHeaderOfALocalFile) {
  TempDir dir;
  ASSERT_TRUE(makeClip(dir.path("still.avi"), {64, 48}, 25, 1, testing::kRed));
  ASSERT_TRUE(makeCountingClip(dir.path("video.avi"), {160, 48}, 25, 10));
  ASSERT_TRUE(makeTwoStreamFile(dir.path("two.mkv"), dir.path("still.avi"), dir.path("video.avi")));
  const std::vector<VideoStream> two = videoStreams(dir.path("two.mkv").c_str());
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].index, 0);
  EXPECT_EQ(two[0].codec, "mjpeg");
  EXPECT_EQ(two[0].size, cv::Size(64, 48));
  EXPECT_EQ(two[1].index, 1);
  EXPECT_EQ(two[1].size, cv::Size(160, 48));
  EXPECT_EQ(videoStreams(dir.path("video.avi").c_str()).size(), 1u);
  writeBytes(dir.path("text.avi"), "not a video");
  EXPECT_TRUE(videoStreams(dir.path("text.avi").c_str()).empty());
  EXPECT_TRUE(videoStreams(dir.path("none.avi").c_str()).empty());
  EXPECT_TRUE(videoStreams(dir.root().c_str()).empty());
}

}  // namespace
}  // namespace cliptail
