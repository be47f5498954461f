#include "picture.h"

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace cliptail {

bool yuv420ToBgr(const uint8_t* const source[3], const int strides[3], cv::Size size, cv::Mat& bgr,
                 cv::Mat& planes) {
  try {
    // cvtColor takes the planes one after the other; a decoder's have gaps between them.
    planes.create(size.height * 3 / 2, size.width, CV_8UC1);
    const cv::Size chroma(size.width / 2, size.height / 2);
    uint8_t* const u = planes.ptr(size.height);
    uint8_t* const packed[3] = {planes.data, u, u + chroma.area()};
    for (int i = 0; i < 3; ++i) {
      const cv::Size plane = i == 0 ? size : chroma;
      cv::Mat(plane, CV_8UC1, const_cast<uint8_t*>(source[i]), static_cast<size_t>(strides[i]))
          .copyTo(cv::Mat(plane, CV_8UC1, packed[i]));
    }
    cv::cvtColor(planes, bgr, cv::COLOR_YUV2BGR_I420);
    return true;
  } catch (const cv::Exception&) {
    planes.release();
    return false;
  }
}

bool pictureToBgr(const AVFrame* picture, SwsContext*& scaler, cv::Mat& bgr, cv::Mat& planes) {
  const cv::Size size(picture->width, picture->height);
  if (size.empty()) return false;
  if (picture->format == AV_PIX_FMT_YUV420P) {
    // An odd side is converted one sample further, which the decoder's rows hold (they are
    // aligned far past it), and cut back.
    const cv::Size even((size.width + 1) & ~1, (size.height + 1) & ~1);
    if (even == size) return yuv420ToBgr(picture->data, picture->linesize, size, bgr, planes);
    cv::Mat whole;
    if (!yuv420ToBgr(picture->data, picture->linesize, even, whole, planes)) return false;
    whole(cv::Rect({0, 0}, size)).copyTo(bgr);
    return true;
  }
  planes.release();
  scaler = sws_getCachedContext(
      scaler, size.width, size.height, static_cast<AVPixelFormat>(picture->format), size.width,
      size.height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (scaler == nullptr) return false;
  bgr.create(size, CV_8UC3);
  uint8_t* const target[4] = {bgr.data, nullptr, nullptr, nullptr};
  const int targetStride[4] = {static_cast<int>(bgr.step), 0, 0, 0};
  return sws_scale(scaler, picture->data, picture->linesize, 0, size.height, target,
                   targetStride) == size.height;
}

bool planesHold(const cv::Mat& planes, cv::Size frame) {
  const int height = planes.rows / 3 * 2;
  return planes.type() == CV_8UC1 && planes.isContinuous() && planes.rows % 3 == 0 &&
         planes.cols % 2 == 0 && planes.cols >= frame.width && height >= frame.height &&
         frame.width > 0 && frame.height > 0;
}

void copyPlanes(const cv::Mat& planes, cv::Size size, uint8_t* into) {
  const cv::Size whole(planes.cols, planes.rows / 3 * 2);
  const uint8_t* from = planes.data;
  for (int i = 0; i < 3; ++i) {
    const cv::Size plane = i == 0 ? whole : whole / 2;
    const cv::Size part = i == 0 ? size : size / 2;
    cv::Mat(plane, CV_8UC1, const_cast<uint8_t*>(from))(cv::Rect({0, 0}, part))
        .copyTo(cv::Mat(part, CV_8UC1, into));
    from += plane.area();
    into += part.area();
  }
}

}  // namespace cliptail
