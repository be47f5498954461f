/*
 * Checks the list of video streams a Demuxer reads from a file, and the line that tells the user
 * of them. The line is tested on streams written out by hand, which needs no files; the list is
 * tested on small files made for it, each opened through the one helper.
 */
#include "video_streams.h"

#include <gtest/gtest.h>

#include "clips.h"
#include "demuxer.h"

namespace cliptail {
namespace {

using testing::makeClip;
using testing::makeCountingClip;
using testing::makeTwoStreamFile;
using testing::TempDir;
using testing::writeBytes;

TEST(StreamsLine, NamesTheStreamsOfAFileOfMoreThanOne) {
  const VideoStream picture{0, "mjpeg", {64, 48}, true, {}};
  const VideoStream video{1, "h264", {1280, 720}, false, {}};
  // An empty size is left out of the line: the stream is named by its codec alone.
  const VideoStream unsized{2, "mpeg2video", {}, false, {}};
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
  // The 2 is the input's number, not a count of streams. Streams are named by their own index, not
  // their place in the list, so the last case begins at stream 1.
  for (const Case& c : cases) EXPECT_EQ(streamsLine(2, "x.mkv", c.streams), c.line);
}

// The streams of an input as its one opening reads them; none for what is no video.
std::vector<VideoStream> videoStreams(const std::string& name) {
  // A file that doesn't open gives an empty list, the same as one without video streams.
  const std::unique_ptr<Demuxer> demuxer = Demuxer::open(name.c_str());
  return demuxer ? demuxer->videoStreams() : std::vector<VideoStream>{};
}

TEST(VideoStreams, AreReadFromTheHeader) {
  TempDir dir;
  ASSERT_TRUE(makeClip(dir.path("still.avi"), {64, 48}, 25, 1, testing::kRed));
  ASSERT_TRUE(makeCountingClip(dir.path("video.avi"), {160, 48}, 25, 10));
  // Made from the two clips above, so they must exist first; the still is expected as stream 0 and
  // the video as stream 1.
  ASSERT_TRUE(makeTwoStreamFile(dir.path("two.mkv"), dir.path("still.avi"), dir.path("video.avi")));
  const std::vector<VideoStream> two = videoStreams(dir.path("two.mkv"));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].index, 0);
  EXPECT_EQ(two[0].codec, "mjpeg");
  EXPECT_EQ(two[0].size, cv::Size(64, 48));
  EXPECT_EQ(two[1].index, 1);
  EXPECT_EQ(two[1].size, cv::Size(160, 48));
  const std::vector<VideoStream> plain = videoStreams(dir.path("video.avi"));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_TRUE(plain[0].orientation.upright());
  // A turn and a mirror in the header; the size stays the stored one.
  ASSERT_TRUE(
      testing::makeOrientedCopy(dir.path("turned.mp4"), dir.path("video.avi"), 90, true, false));
  const std::vector<VideoStream> turned = videoStreams(dir.path("turned.mp4"));
  ASSERT_EQ(turned.size(), 1u);
  EXPECT_EQ(turned[0].orientation, (Orientation{1, true, 0}));
  EXPECT_EQ(turned[0].size, cv::Size(160, 48));
  // Three ways to hold no video: text under a video's name, a file that doesn't exist, and a
  // directory.
  writeBytes(dir.path("text.avi"), "not a video");
  EXPECT_TRUE(videoStreams(dir.path("text.avi")).empty());
  EXPECT_TRUE(videoStreams(dir.path("none.avi")).empty());
  EXPECT_TRUE(videoStreams(dir.root()).empty());
}

}  // namespace
}  // namespace cliptail
