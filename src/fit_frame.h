#pragma once

// A frame's planes fitted to the output's size on its black, and the size it is shown at.

#include <opencv2/core.hpp>

#include "colours.h"
#include "picture.h"

namespace cliptail {

// Where a frame of size `frame` lands on an output of size `output`: centred at its own size
// when it fits, otherwise scaled down, keeping its aspect ratio, until it does.
cv::Rect fitRect(cv::Size frame, cv::Size output);

// The size a frame of size `frame` is shown at in `room`: its own when it fits or when the
// room is not known (empty), otherwise scaled down, keeping its aspect ratio, until it fits.
cv::Size shownSize(cv::Size frame, cv::Size room);

// `frame` itself when it already has the size `output`; otherwise `canvas`, filled with the
// frame fitted as fitRect places it, on the black of `colours` (those of the frame). The
// encoders take frames of one size, so every frame is brought to the output size before it is
// written and shown. Each plane is placed and scaled on its own; a frame placed at an odd
// column or row has its chroma at the block before.
const Planes& fitFrame(const Planes& frame, cv::Size output, const Colours& colours,
                       Planes& canvas);

}  // namespace cliptail
