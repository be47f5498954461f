/*
 * Checks how a read that gave no frame is explained by the events recorded during it. The first
 * test feeds made-up events to the decision; the second records real ones from OpenCV's FFmpeg
 * reader and passes them to the same decision.
 */
#include "reader_events.h"

#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include "clips.h"

namespace cliptail {
namespace {

// An emptied decoder means the end only if this read or an earlier one met the file's end;
// otherwise the reader cannot go on. With the decoder not emptied, a packet read or a frame
// refused shows progress, so reading on makes sense, and neither of them means it is stuck.
TEST(NoFrameMeans, TellsTheEndFromAReadToGoOnFromAReaderThatCannot) {
  struct Case {
    ReadEvents read;
    bool fileEndedBefore;
    NoFrame means;
    const char* what;
  } cases[] = {
      {{0, true, true, 0}, false, NoFrame::kEnd, "the decoder emptied at the file's end"},
      {{0, false, true, 0}, true, NoFrame::kEnd, "emptied after the end met by an earlier read"},
      {{0, false, true, 1}, true, NoFrame::kEnd, "a last frame refused, then emptied"},
      {{600, false, false, 0}, false, NoFrame::kReadOn, "gave up after packets of the sound"},
      {{3, false, false, 1}, false, NoFrame::kReadOn, "a packet the decoder refused"},
      {{0, true, false, 1}, true, NoFrame::kReadOn, "a frame refused while it is emptied"},
      {{0, false, true, 0}, false, NoFrame::kCannotGoOn, "emptied before the file's end"},
      {{12, false, true, 0}, false, NoFrame::kCannotGoOn, "a demuxer's error, then emptied"},
      {{0, true, false, 0}, true, NoFrame::kCannotGoOn, "at the end, but the decoder not done"},
      {{0, false, false, 0}, false, NoFrame::kCannotGoOn, "no call made at all"},
  };
  for (const Case& c : cases) EXPECT_EQ(noFrameMeans(c.read, c.fileEndedBefore), c.means) << c.what;
}

TEST(RecordEvents, SeesTheReadersCallsWhileRecordingAndNoneAfter) {
  testing::TempDir dir;
  const std::string clip = dir.path("clip.avi");
  ASSERT_TRUE(testing::makeCountingClip(clip, {64, 16}, 25, 3));
  cv::VideoCapture capture(clip, cv::CAP_FFMPEG);
  ASSERT_TRUE(capture.isOpened());
  cv::Mat frame;
  ReadEvents first;
  // recordEvents hands back the result of the read it wraps.
  ASSERT_TRUE(recordEvents([&] { return capture.read(frame); }, first));
  EXPECT_EQ(first.packets, 1);
  EXPECT_FALSE(first.fileEnded || first.decoderEnded || first.refused > 0);
  // A read outside leaves what was recorded as it was.
  ASSERT_TRUE(capture.read(frame));
  EXPECT_EQ(first.packets, 1);
  ReadEvents last;
  // The third and last frame of the clip, so the read after it must fail.
  ASSERT_TRUE(recordEvents([&] { return capture.read(frame); }, last));
  ReadEvents end;
  ASSERT_FALSE(recordEvents([&] { return capture.read(frame); }, end));
  EXPECT_TRUE(end.fileEnded);
  EXPECT_TRUE(end.decoderEnded);
  EXPECT_EQ(end.refused, 0);
  // The previous read's fileEnded is passed on because a decoder may still hold frames when the
  // file ends, so the end can be met before the read that fails.
  EXPECT_EQ(noFrameMeans(end, last.fileEnded), NoFrame::kEnd);
}

}  // namespace
}  // namespace cliptail
