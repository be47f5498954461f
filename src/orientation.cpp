#include "orientation.h"

#include <cmath>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/display.h>
}

namespace cliptail {

Orientation orientationOf(const int32_t matrix[9]) {
  Orientation orientation;
  // The angle to turn by, clockwise and in whole degrees, as FFmpeg's tool rounds it; its
  // sign is the opposite of the matrix's own angle, which is counterclockwise.
  double theta = -std::round(av_display_rotation_get(matrix));
  if (std::isnan(theta)) return orientation;
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);  // into [0, 360), as that tool folds it
  // Which way the matrix mirrors, as that tool tells it: by the signs of these entries.
  if (std::fabs(theta - 90) < 1) {
    orientation.quarterTurns = 1;
    orientation.mirrored = matrix[3] > 0;
  } else if (std::fabs(theta - 180) < 1) {
    const bool leftToRight = matrix[0] < 0;
    const bool topToBottom = matrix[4] < 0;
    // Both flips are a half turn; a flip top to bottom is a half turn mirrored.
    orientation.quarterTurns = topToBottom ? 2 : 0;
    orientation.mirrored = leftToRight != topToBottom;
  } else if (std::fabs(theta - 270) < 1) {
    orientation.quarterTurns = 3;
    orientation.mirrored = matrix[3] < 0;
  } else if (std::fabs(theta) > 1) {
    orientation.degrees = theta;
  } else if (std::fabs(theta) < 1 && matrix[4] < 0) {
    orientation.quarterTurns = 2;
    orientation.mirrored = true;
  }
  return orientation;
}

Orientation orientationOfTurn(double degrees) {
  int32_t matrix[9];
  // FFmpeg's setter takes the angle the other way round from its getter.
  av_display_rotation_set(matrix, -degrees);
  return orientationOf(matrix);
}

TurnSteps turnSteps(const Orientation& orientation) {
  // A quarter turn clockwise is a transpose and a flip left to right; counterclockwise, a
  // transpose and a flip top to bottom. A mirror after the turn adds a flip left to right.
  static constexpr TurnSteps kSteps[4][2] = {
      {{false, kNoFlip}, {false, 1}},
      {{true, 1}, {true, kNoFlip}},
      {{false, -1}, {false, 0}},
      {{true, 0}, {true, -1}},
  };
  return kSteps[orientation.quarterTurns & 3][orientation.mirrored ? 1 : 0];
}

cv::Size turnedSize(cv::Size size, const Orientation& orientation) {
  return orientation.quarterTurns % 2 != 0 ? cv::Size(size.height, size.width) : size;
}

void turnImage(const cv::Mat& frame, const Orientation& orientation, cv::Mat& turned,
               const cv::Scalar& black) {
  if (orientation.degrees != 0) {
    // As FFmpeg's rotate filter does it: about the middle, within the frame's own size, each
    // pixel interpolated from the four nearest, the edge repeated one pixel beyond the frame
    // and black past that.
    const cv::Point2f centre(static_cast<float>(frame.cols - 1) / 2,
                             static_cast<float>(frame.rows - 1) / 2);
    const cv::Mat turn = cv::getRotationMatrix2D(centre, -orientation.degrees, 1);
    cv::warpAffine(frame, turned, turn, frame.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    // Which pixels come from within that pixel: a frame one pixel larger all round, moved half
    // a pixel so that rounding to the nearest pixel takes the one at or before the point, as
    // that filter does.
    cv::Mat within = turn.clone();
    within.at<double>(0, 2) -= (turn.at<double>(0, 0) + turn.at<double>(0, 1)) / 2;
    within.at<double>(1, 2) -= (turn.at<double>(1, 0) + turn.at<double>(1, 1)) / 2;
    cv::Mat inside;
    cv::warpAffine(cv::Mat(frame.rows + 2, frame.cols + 2, CV_8U, cv::Scalar(255)), inside, within,
                   frame.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
    turned.setTo(black, inside == 0);
    return;
  }
  const TurnSteps steps = turnSteps(orientation);
  if (steps.transpose) {
    cv::transpose(frame, turned);
    if (steps.flip != kNoFlip) cv::flip(turned, turned, steps.flip);
  } else if (steps.flip != kNoFlip) {
    cv::flip(frame, turned, steps.flip);
  } else {
    frame.copyTo(turned);
  }
}

void turnFrame(const Planes& frame, const Orientation& orientation, const Colours& colours,
               Planes& turned) {
  Planes black;
  black.create({1, 1});
  fillBlack(black, colours);
  turnImage(frame.y, orientation, turned.y, cv::Scalar(black.y.at<uint8_t>(0, 0)));
  turnImage(frame.u, orientation, turned.u, cv::Scalar(128));
  turnImage(frame.v, orientation, turned.v, cv::Scalar(128));
}

}  // namespace cliptail
