#include "orientation.h"

#include <gtest/gtest.h>

#include <cmath>

#include "clips.h"

extern "C" {
#include <libavutil/display.h>
}

namespace cliptail {

// For gtest's messages, found beside the type.
std::ostream& operator<<(std::ostream& out, const Orientation& o) {
  return out << o.quarterTurns << " quarter turns" << (o.mirrored ? ", mirrored" : "") << ", "
             << o.degrees << " degrees";
}

namespace {

// A matrix as a muxer stores it: a turn by `degrees` counterclockwise, then the flips.
struct Matrix {
  int32_t entries[9];
  Matrix(double degrees, bool leftToRight, bool topToBottom) {
    av_display_rotation_set(entries, degrees);
    av_display_matrix_flip(entries, leftToRight, topToBottom);
  }
};

TEST(Orientation, OfADisplayMatrixIsHowFfmpegsToolShowsIt) {
  struct Case {
    double degrees;
    bool leftToRight, topToBottom;
    Orientation expected;
  } cases[] = {
      {0, false, false, {0, false, 0}},
      {90, false, false, {1, false, 0}},
      {180, false, false, {2, false, 0}},
      {270, false, false, {3, false, 0}},
      {-90, false, false, {3, false, 0}},  // as `-metadata:s:v rotate=90` writes it
      {0, true, false, {0, true, 0}},
      {0, false, true, {2, true, 0}},
      {0, true, true, {2, false, 0}},
      {90, true, false, {1, true, 0}},
      {90, false, true, {3, true, 0}},
      {180, true, false, {2, true, 0}},
      {180, false, true, {0, true, 0}},
      {270, true, false, {3, true, 0}},
      {270, false, true, {1, true, 0}},
      {-90, true, false, {3, true, 0}},
      // Angles are rounded to whole degrees, and within one of a quarter turn count as it.
      {89.6, false, false, {1, false, 0}},
      {1, false, false, {0, false, 0}},
      // Any other angle turns within the frame, and a mirror with it is not shown.
      {89, false, false, {0, false, 89}},
      {30, false, false, {0, false, 30}},
      {-1, false, false, {0, false, 359}},
      {30, true, false, {0, false, 150}},
  };
  for (const Case& c : cases) {
    const Matrix matrix(c.degrees, c.leftToRight, c.topToBottom);
    EXPECT_EQ(orientationOf(matrix.entries), c.expected)
        << c.degrees << " degrees" << (c.leftToRight ? ", flipped left to right" : "")
        << (c.topToBottom ? ", flipped top to bottom" : "");
  }
  const int32_t singular[9] = {};
  EXPECT_TRUE(orientationOf(singular).upright());
}

TEST(Orientation, OfATurnAloneIsThatOfItsMatrix) {
  struct Case {
    double degrees;
    Orientation expected;
  } cases[] = {
      {0, {0, false, 0}},   {90, {3, false, 0}},   {180, {2, false, 0}},
      {270, {1, false, 0}}, {45, {0, false, 315}},
  };
  for (const Case& c : cases) EXPECT_EQ(orientationOfTurn(c.degrees), c.expected) << c.degrees;
}

TEST(Orientation, EachQuarterTurnIsATransposeOrNoneAndAFlip) {
  struct Case {
    Orientation orientation;
    TurnSteps steps;
  } cases[] = {
      {{0, false, 0}, {false, kNoFlip}}, {{0, true, 0}, {false, 1}},   {{1, false, 0}, {true, 1}},
      {{1, true, 0}, {true, kNoFlip}},   {{2, false, 0}, {false, -1}}, {{2, true, 0}, {false, 0}},
      {{3, false, 0}, {true, 0}},        {{3, true, 0}, {true, -1}},
  };
  // A picture no turn or flip leaves as it was.
  cv::Mat picture(3, 5, CV_8UC3);
  cv::randu(picture, 0, 255);
  const cv::RotateFlags clockwise[] = {cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180,
                                       cv::ROTATE_90_COUNTERCLOCKWISE};
  for (const Case& c : cases) {
    EXPECT_EQ(turnSteps(c.orientation), c.steps) << c.orientation;
    cv::Mat expected = picture.clone();
    if (c.orientation.quarterTurns > 0) {
      cv::rotate(picture, expected, clockwise[c.orientation.quarterTurns - 1]);
    }
    if (c.orientation.mirrored) cv::flip(expected, expected, 1);
    cv::Mat turned;
    turnImage(picture, c.orientation, turned);
    ASSERT_EQ(turned.size(), expected.size()) << c.orientation;
    EXPECT_EQ(cv::norm(turned, expected, cv::NORM_INF), 0) << c.orientation;
    EXPECT_EQ(turnedSize(picture.size(), c.orientation), expected.size()) << c.orientation;
  }
}

TEST(Orientation, AnyOtherAngleTurnsAboutTheMiddleWithinTheFrame) {
  cv::Mat square(8, 8, CV_8UC3);
  cv::randu(square, 1, 255);
  // A quarter turn this way lands every pixel on one: the same as the quarter turn.
  cv::Mat turned;
  turnImage(square, {0, false, 90}, turned);
  cv::Mat quarter;
  cv::rotate(square, quarter, cv::ROTATE_90_CLOCKWISE);
  EXPECT_EQ(cv::norm(turned, quarter, cv::NORM_INF), 0);
  // Half way there, the corners are black and the middle is kept.
  const cv::Mat wide(40, 60, CV_8UC3, cv::Scalar(200, 100, 50));
  turnImage(wide, {0, false, 45}, turned);
  ASSERT_EQ(turned.size(), wide.size());
  EXPECT_EQ(turned.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(turned.at<cv::Vec3b>(39, 59), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(turned.at<cv::Vec3b>(20, 30), cv::Vec3b(200, 100, 50));
  EXPECT_EQ(turnedSize(wide.size(), {0, false, 45}), wide.size());
}

// A frame turned plane by plane is its picture turned: a small I420 frame of random samples
// turned each way, made BGR, is its BGR turned by cv::rotate and cv::flip, sample for sample;
// an odd frame's chroma is turned to the turned size's.
TEST(Orientation, TurnsAFramePlaneByPlaneAsItsPictureTurns) {
  const Orientation orientations[] = {{0, true, 0}, {1, false, 0}, {1, true, 0}, {2, false, 0},
                                      {2, true, 0}, {3, false, 0}, {3, true, 0}, {0, false, 0}};
  const cv::RotateFlags clockwise[] = {cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180,
                                       cv::ROTATE_90_COUNTERCLOCKWISE};
  const Colours colours = expectedColours({1, 1});
  for (const cv::Size size : {cv::Size(6, 4), cv::Size(7, 3)}) {
    Planes frame;
    frame.create(size);
    cv::randu(frame.y, 16, 236);
    cv::randu(frame.u, 16, 241);
    cv::randu(frame.v, 16, 241);
    const cv::Mat picture = testing::bgrOf(frame, colours);
    for (const Orientation& orientation : orientations) {
      Planes turned;
      turnFrame(frame, orientation, colours, turned);
      const cv::Size expectedSize = turnedSize(size, orientation);
      ASSERT_EQ(turned.size(), expectedSize) << orientation << size;
      ASSERT_EQ(turned.u.size(), chromaSize(expectedSize)) << orientation << size;
      ASSERT_EQ(turned.v.size(), chromaSize(expectedSize)) << orientation << size;
      if (size.width % 2 != 0) continue;  // an odd side's last block is not one of two
      cv::Mat expected = picture.clone();
      if (orientation.quarterTurns > 0) {
        cv::rotate(picture, expected, clockwise[orientation.quarterTurns - 1]);
      }
      if (orientation.mirrored) cv::flip(expected, expected, 1);
      EXPECT_EQ(cv::norm(testing::bgrOf(turned, colours), expected, cv::NORM_INF), 0)
          << orientation;
    }
  }
}

// Any other angle uncovers corners of the black of the frame's colours, with no chroma.
TEST(Orientation, TurnsAFrameByAnyOtherAngleOnItsOwnBlack) {
  Colours full = expectedColours({1, 1});
  full.range = AVCOL_RANGE_JPEG;
  for (const auto& [colours, black] :
       {std::pair<Colours, int>{expectedColours({1, 1}), 16}, {full, 0}}) {
    Planes frame;
    frame.create({60, 40});
    frame.y.setTo(200);
    frame.u.setTo(60);
    frame.v.setTo(190);
    Planes turned;
    turnFrame(frame, {0, false, 45}, colours, turned);
    ASSERT_EQ(turned.size(), cv::Size(60, 40));
    ASSERT_EQ(turned.u.size(), cv::Size(30, 20));
    EXPECT_EQ(turned.y.at<uint8_t>(0, 0), black);
    EXPECT_EQ(turned.y.at<uint8_t>(39, 59), black);
    EXPECT_EQ(turned.u.at<uint8_t>(0, 0), 128);
    EXPECT_EQ(turned.v.at<uint8_t>(19, 29), 128);
    EXPECT_EQ(turned.y.at<uint8_t>(20, 30), 200);
    EXPECT_EQ(turned.u.at<uint8_t>(10, 15), 60);
    EXPECT_EQ(turned.v.at<uint8_t>(10, 15), 190);
  }
}

}  // namespace
}  // namespace cliptail
