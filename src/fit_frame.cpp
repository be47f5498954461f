/*
 * Places a frame within another size, copying or scaling its pixels. fitRect does the arithmetic
 * for shownSize and fitFrame; the references returned point at the caller's frame or buffer, which
 * must outlive them.
 */
#include "fit_frame.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace cliptail {

cv::Rect fitRect(cv::Size frame, cv::Size output) {
  cv::Size placed = frame;
  if (frame.width > output.width || frame.height > output.height) {
    // The smaller ratio makes both sides fit: 1920x1080 into 1280x1024 takes 0.667, not 0.948,
    // giving 1280x720 at (0, 152).
    const double scale = std::min(static_cast<double>(output.width) / frame.width,
                                  static_cast<double>(output.height) / frame.height);
    // Keeps a thin side from rounding to 0: 4000x1 into 1000x1000 stays 1 high.
    placed.width = std::clamp(static_cast<int>(std::lround(frame.width * scale)), 1, output.width);
    placed.height =
        std::clamp(static_cast<int>(std::lround(frame.height * scale)), 1, output.height);
  }
  return {(output.width - placed.width) / 2, (output.height - placed.height) / 2, placed.width,
          placed.height};
}

cv::Size shownSize(cv::Size frame, cv::Size room) {
  if (room.empty()) return frame;
  return fitRect(frame, room).size();
}

const cv::Mat& fitFrame(const cv::Mat& frame, cv::Size output, cv::Mat& canvas) {
  if (frame.size() == output) return frame;
  canvas.create(output, frame.type());
  // A reused canvas still holds the last frame, which would show in the bars.
  canvas.setTo(cv::Scalar::all(0));
  const cv::Rect place = fitRect(frame.size(), output);
  cv::Mat target = canvas(place);
  if (place.size() == frame.size()) {
    frame.copyTo(target);
  } else {
    cv::resize(frame, target, place.size(), 0, 0, cv::INTER_AREA);
  }
  return canvas;
}

const cv::Mat& scaleFrame(const cv::Mat& frame, cv::Size shown, cv::Mat& scaled) {
  if (frame.size() == shown) return frame;
  cv::resize(frame, scaled, shown, 0, 0, cv::INTER_AREA);
  return scaled;
}

}  // namespace cliptail
