#pragma once

#include <opencv2/core.hpp>

namespace cliptail {

// Where a frame of size `frame` lands on an output of size `output`: centred at its own size
// when it fits, otherwise scaled down, keeping its aspect ratio, until it does.
cv::Rect fitRect(cv::Size frame, cv::Size output);

// The size a frame of size `frame` is shown at in `room`: its own when it fits or when the
// room is not known (empty), otherwise scaled down, keeping its aspect ratio, until it fits.
cv::Size shownSize(cv::Size frame, cv::Size room);

// `frame` itself when it already has the size `output`; otherwise `canvas`, filled with the
// frame fitted as fitRect places it, on black. The writer silently drops frames of any other
// size than it was opened with, so every frame is brought to the output size before it is
// written and shown.
const cv::Mat& fitFrame(const cv::Mat& frame, cv::Size output, cv::Mat& canvas);

// `frame` itself when it has the size `shown` already; otherwise `scaled`, holding the frame
// scaled to that size.
const cv::Mat& scaleFrame(const cv::Mat& frame, cv::Size shown, cv::Mat& scaled);

}  // namespace cliptail
