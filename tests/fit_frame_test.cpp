/*
 * Checks how frames are fitted to the output's size and to the room on the screen. Tables cover
 * the arithmetic of fitRect and shownSize, and small painted frames show that scaleFrame and
 * fitFrame put the pixels in the right place. Comparing data pointers shows where no copy or new
 * buffer was made.
 */
#include "fit_frame.h"

#include <gtest/gtest.h>

#include "clips.h"

namespace cliptail {
namespace {

using testing::kGreen;
using testing::looksLike;

TEST(FitRect, CentresWhatFitsAndShrinksWhatDoesNot) {
  struct Case {
    cv::Size frame;
    cv::Size output;
    cv::Rect placed;
  } cases[] = {
      {{640, 480}, {640, 480}, {0, 0, 640, 480}},    {{320, 240}, {640, 480}, {160, 120, 320, 240}},
      {{640, 360}, {640, 480}, {0, 60, 640, 360}},   {{480, 480}, {640, 480}, {80, 0, 480, 480}},
      {{31, 23}, {64, 48}, {16, 12, 31, 23}},       // odd margins: one more pixel after
      {{1280, 960}, {640, 480}, {0, 0, 640, 480}},  // same shape, halved
      {{1280, 480}, {640, 480}, {0, 120, 640, 240}}, {{100, 1000}, {640, 480}, {296, 0, 48, 480}},
      {{700, 200}, {640, 480}, {0, 148, 640, 183}},  // wider, lower: scaled to the width
      {{5000, 1}, {64, 48}, {0, 23, 64, 1}},         // never thinner than one pixel
  };
  // For 700x200 on 640x480 the width sets the scale: 200 * 640 / 700 is 182.9, so 183 rows, and
  // half of the 297 left over puts the top at 148. For 5000x1 the height would round to 0 and is
  // held at 1.
  for (const Case& c : cases) {
    EXPECT_EQ(fitRect(c.frame, c.output), c.placed) << c.frame << " on " << c.output;
  }
}

TEST(ShownSize, IsTheFramesOwnUnlessItIsLargerThanTheRoom) {
  struct Case {
    cv::Size frame;
    cv::Size room;
    cv::Size shown;
  } cases[] = {
      {{3840, 2160}, {1920, 1016}, {1806, 1016}},
      {{3840, 2160}, {1904, 968}, {1721, 968}},
      {{1920, 1080}, {1280, 960}, {1280, 720}},
      {{1920, 1080}, {1920, 1080}, {1920, 1080}},
      {{640, 480}, {1920, 1016}, {640, 480}},
      {{1080, 1920}, {1920, 1016}, {572, 1016}},  // upright: the height bounds it
      {{3840, 2160}, {}, {3840, 2160}},           // the screen could not be asked
  };
  // The tighter side sets the scale and the other is rounded to the nearest pixel: 3840 * 1016 /
  // 2160 is 1806.2, giving 1806, while 3840 * 968 / 2160 is 1720.9, giving 1721. A frame that
  // already fits is not enlarged.
  for (const Case& c : cases) {
    EXPECT_EQ(shownSize(c.frame, c.room), c.shown) << c.frame << " in " << c.room;
  }
}

TEST(ScaleFrame, ScalesToTheSizeShownAndPassesThatSizeThrough) {
  cv::Mat scaled;
  cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(0));
  frame(cv::Rect(32, 24, 32, 24)).setTo(kGreen);  // the bottom-right quarter
  // The same pointer means the frame itself came back and the scratch image was not used.
  EXPECT_EQ(scaleFrame(frame, {64, 48}, scaled).data, frame.data);
  const cv::Mat& half = scaleFrame(frame, {32, 24}, scaled);
  ASSERT_EQ(half.size(), cv::Size(32, 24));
  EXPECT_TRUE(looksLike(half, {16, 12, 16, 12}, kGreen, 0));
  EXPECT_TRUE(looksLike(half, {0, 0, 16, 12}, cv::Scalar::all(0), 0));
}

TEST(FitFrame, PassesTheOutputSizeThroughWithoutACopy) {
  cv::Mat canvas;
  const cv::Mat frame(48, 64, CV_8UC3, kGreen);
  EXPECT_EQ(fitFrame(frame, {64, 48}, canvas).data, frame.data);
}

TEST(FitFrame, PutsASmallerFrameOnBlackAndReusesItsCanvas) {
  cv::Mat canvas;
  const cv::Mat small(24, 32, CV_8UC3, kGreen);
  const cv::Mat& first = fitFrame(small, {64, 48}, canvas);
  ASSERT_EQ(first.size(), cv::Size(64, 48));
  EXPECT_TRUE(looksLike(first, {16, 12, 32, 24}, kGreen, 0));
  // countNonZero takes a single channel, so the image is viewed as one with three times the
  // columns.
  EXPECT_EQ(cv::countNonZero(first.reshape(1)), 32 * 24 * 1);  // only the green channel
  const uchar* data = first.data;
  // A later, larger frame leaves nothing of the earlier one behind.
  const cv::Mat wide(10, 64, CV_8UC3, cv::Scalar(1, 2, 3));
  const cv::Mat& second = fitFrame(wide, {64, 48}, canvas);
  EXPECT_EQ(second.data, data);
  // The new frame covers rows 19 to 28, while the earlier one covered rows 12 to 35. Green left
  // above or below would raise the count over 1920.
  EXPECT_EQ(cv::countNonZero(second.reshape(1)), 64 * 10 * 3);
}

TEST(FitFrame, ScalesALargerFrameDownKeepingItsShape) {
  cv::Mat canvas;
  cv::Mat big(96, 256, CV_8UC3, cv::Scalar::all(0));
  big(cv::Rect(0, 0, 128, 96)).setTo(kGreen);  // left half green
  const cv::Mat& fitted = fitFrame(big, {64, 48}, canvas);
  ASSERT_EQ(fitted.size(), cv::Size(64, 48));
  // 256x96 becomes 64x24, centred: 12 rows of black above and below.
  EXPECT_TRUE(looksLike(fitted, {0, 0, 64, 12}, cv::Scalar::all(0), 0));
  EXPECT_TRUE(looksLike(fitted, {0, 36, 64, 12}, cv::Scalar::all(0), 0));
  // The scale is a quarter, so the colour edge at column 128 lands at column 32.
  EXPECT_TRUE(looksLike(fitted, {0, 12, 32, 24}, kGreen, 0));
  EXPECT_TRUE(looksLike(fitted, {32, 12, 32, 24}, cv::Scalar::all(0), 0));
}

}  // namespace
}  // namespace cliptail
