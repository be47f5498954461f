#pragma once

// How a display matrix turns and mirrors the frames, and the turn itself on the planes.

#include <cstdint>
#include <opencv2/core.hpp>

#include "colours.h"
#include "picture.h"

namespace cliptail {

// How a video's frames are to be shown, as its display matrix says and as FFmpeg's own
// command-line tool shows them: turned by quarter turns, then mirrored; or, for a matrix
// whose angle is no multiple of 90 degrees, rotated about the centre within the frame's own
// size, black at the corners, with no mirror (that tool shows none there either).
struct Orientation {
  int quarterTurns = 0;   // clockwise, 0 to 3
  bool mirrored = false;  // left to right, after the turn
  double degrees = 0;     // clockwise, for any other angle; 0 when there is none

  bool upright() const { return quarterTurns == 0 && !mirrored && degrees == 0; }
  bool operator==(const Orientation& other) const {
    return quarterTurns == other.quarterTurns && mirrored == other.mirrored &&
           degrees == other.degrees;
  }
};

// The orientation a display matrix asks for: FFmpeg's 3x3 matrix in 16.16 fixed point (the
// last column 2.30), as a stream's side data holds it. A matrix that turns by no angle at all
// (a singular one) leaves the frames as they are.
Orientation orientationOf(const int32_t matrix[9]);

// The orientation of a turn alone by `degrees` counterclockwise, as OpenCV's reader reports
// the angle of a header (CAP_PROP_ORIENTATION_META), without its mirror.
Orientation orientationOfTurn(double degrees);

// The steps that turn a frame to a quarter-turn orientation: a transpose or none, then a
// flip by cv::flip's code (0 top to bottom, 1 left to right, -1 both) or none.
inline constexpr int kNoFlip = 2;
struct TurnSteps {
  bool transpose = false;
  int flip = kNoFlip;
  bool operator==(const TurnSteps& other) const {
    return transpose == other.transpose && flip == other.flip;
  }
};
TurnSteps turnSteps(const Orientation& orientation);

// The size of a frame of size `size` once turned.
cv::Size turnedSize(cv::Size size, const Orientation& orientation);

// An image of any channels turned to `orientation` into `turned`, which must not be `image`;
// corners that an angle uncovers are `black`.
void turnImage(const cv::Mat& image, const Orientation& orientation, cv::Mat& turned,
               const cv::Scalar& black = cv::Scalar::all(0));

// A frame turned plane by plane, as FFmpeg's transpose and rotate filters turn them, into
// `turned` (not `frame`); corners that an angle uncovers are the black of `colours`.
void turnFrame(const Planes& frame, const Orientation& orientation, const Colours& colours,
               Planes& turned);

}  // namespace cliptail
