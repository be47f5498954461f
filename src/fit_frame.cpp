/*
 * Centres a frame on the output, shrinking it when it is too large but never enlarging it;
 * shownSize and fitFrame both take their geometry from fitRect.
 */
#include "fit_frame.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace cliptail {

cv::Rect fitRect(cv::Size frame, cv::Size output) {
  cv::Size placed = frame;
  if (frame.width > output.width || frame.height > output.height) {
    // The tighter side decides: 1920x1080 into 1280x1024 gives min(0.667, 0.948), so 1280x720
    // placed at (0, 152).
    const double scale = std::min(static_cast<double>(output.width) / frame.width,
                                  static_cast<double>(output.height) / frame.height);
    placed.width = std::clamp(static_cast<int>(std::lround(frame.width * scale)), 1, output.width);
    // A very thin frame could round to nothing: 4000x1 into 1000x1000 scales the height to 0.25,
    // which the lower bound lifts to 1.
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

const Planes& fitFrame(const Planes& frame, cv::Size output, const Colours& colours,
                       Planes& canvas) {
  if (frame.size() == output) return frame;
  canvas.create(output);
  fillBlack(canvas, colours);
  const cv::Rect place = fitRect(frame.size(), output);
  const cv::Rect chroma(cv::Point(place.x / 2, place.y / 2), chromaSize(place.size()));
  const cv::Mat* from[3] = {&frame.y, &frame.u, &frame.v};
  cv::Mat* into[3] = {&canvas.y, &canvas.u, &canvas.v};
  for (int i = 0; i < 3; ++i) {
    // A view onto the canvas's own pixels: at an unchanged size, the copy or resize writes
    // straight into the canvas.
    cv::Mat target = (*into[i])(i == 0 ? place : chroma);
    if (from[i]->size() == target.size()) {
      from[i]->copyTo(target);
    } else {
      cv::resize(*from[i], target, target.size(), 0, 0, cv::INTER_AREA);
    }
  }
  return canvas;
}

}  // namespace cliptail
