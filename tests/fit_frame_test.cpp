#include "fit_frame.h"

#include <gtest/gtest.h>

#include "clips.h"

namespace cliptail {
namespace {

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

// Each plane's samples in `area` (of the luma; of the chroma, the blocks wholly in it) are
// `sample`.
bool planesHold(const Planes& planes, cv::Rect area, const cv::Scalar& sample) {
  if (area.empty()) return true;
  const cv::Point from((area.x + 1) / 2, (area.y + 1) / 2);
  const cv::Rect half(from, cv::Point(area.br().x / 2, area.br().y / 2));
  return cv::norm(planes.y(area) - sample[0], cv::NORM_INF) == 0 &&
         cv::norm(planes.u(half) - sample[1], cv::NORM_INF) == 0 &&
         cv::norm(planes.v(half) - sample[2], cv::NORM_INF) == 0;
}

const cv::Scalar kBlack(16, 128, 128);
const cv::Scalar kSample(100, 60, 200);

Planes flat(cv::Size size, const cv::Scalar& sample) {
  Planes planes;
  planes.create(size);
  planes.y.setTo(sample[0]);
  planes.u.setTo(sample[1]);
  planes.v.setTo(sample[2]);
  return planes;
}

TEST(FitFrame, PassesTheOutputSizeThroughWithoutACopy) {
  Planes canvas;
  const Planes frame = flat({64, 48}, kSample);
  EXPECT_EQ(&fitFrame(frame, {64, 48}, expectedColours({1, 1}), canvas), &frame);
}

// Centred on the black of the output's colours (full range's black is 0), every plane in its
// place, the canvas kept from frame to frame; a larger frame scaled down keeping its shape.
TEST(FitFrame, PlacesEachPlaneOnBlackOfTheOutputsColours) {
  Colours full = expectedColours({1, 1});
  full.range = AVCOL_RANGE_JPEG;
  const struct {
    cv::Size frame;
    Colours colours;
    cv::Rect placed;  // as fitRect places it
  } cases[] = {
      {{32, 24}, expectedColours({1, 1}), {16, 12, 32, 24}},
      {{32, 24}, full, {16, 12, 32, 24}},
      {{64, 10}, expectedColours({1, 1}), {0, 19, 64, 10}},
      {{256, 96}, expectedColours({1, 1}), {0, 12, 64, 24}},  // 256x96 becomes 64x24
      {{31, 23}, expectedColours({1, 1}), {16, 12, 31, 23}},  // odd: chroma rounded up
  };
  Planes canvas;
  for (const auto& c : cases) {
    const cv::Scalar black(c.colours.range == AVCOL_RANGE_JPEG ? 0 : 16, 128, 128);
    const Planes& fitted = fitFrame(flat(c.frame, kSample), {64, 48}, c.colours, canvas);
    ASSERT_EQ(&fitted, &canvas) << c.frame;
    ASSERT_EQ(fitted.size(), cv::Size(64, 48)) << c.frame;
    ASSERT_EQ(fitted.u.size(), cv::Size(32, 24)) << c.frame;
    EXPECT_TRUE(planesHold(fitted, c.placed, kSample)) << c.frame;
    const cv::Rect all(0, 0, 64, 48);
    EXPECT_TRUE(planesHold(fitted, {0, 0, 64, c.placed.y}, black)) << c.frame;
    EXPECT_TRUE(planesHold(fitted, cv::Rect(0, c.placed.br().y, 64, 48) & all, black)) << c.frame;
    EXPECT_TRUE(planesHold(fitted, {0, 0, c.placed.x, 48}, black)) << c.frame;
    EXPECT_TRUE(planesHold(fitted, cv::Rect(c.placed.br().x, 0, 64, 48) & all, black)) << c.frame;
    // Nothing of the frame is black, nor of the black the frame's.
    EXPECT_EQ(cv::countNonZero(fitted.y == kSample[0]), c.placed.area()) << c.frame;
  }
}

// A larger frame of two halves keeps them where they were, each plane scaled alike.
TEST(FitFrame, ScalesALargerFrameDownKeepingItsShape) {
  Planes canvas;
  Planes big = flat({256, 96}, kBlack);
  big.y(cv::Rect(0, 0, 128, 96)).setTo(kSample[0]);
  big.u(cv::Rect(0, 0, 64, 48)).setTo(kSample[1]);
  big.v(cv::Rect(0, 0, 64, 48)).setTo(kSample[2]);
  const Planes& fitted = fitFrame(big, {64, 48}, expectedColours({1, 1}), canvas);
  ASSERT_EQ(fitted.size(), cv::Size(64, 48));
  EXPECT_TRUE(planesHold(fitted, {0, 0, 64, 12}, kBlack));
  EXPECT_TRUE(planesHold(fitted, {0, 36, 64, 12}, kBlack));
  EXPECT_TRUE(planesHold(fitted, {0, 12, 32, 24}, kSample));
  EXPECT_TRUE(planesHold(fitted, {32, 12, 32, 24}, kBlack));
}

}  // namespace
}  // namespace cliptail
