#include "picture.h"

#include <opencv2/imgproc.hpp>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace cliptail {

bool yuv420ToBgr(const uint8_t* const source[3], const int strides[3], cv::Size size, cv::Mat& bgr,
                 cv::Mat& planes, const Colours& colours) {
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
    if (isBt601(colours) && colours.range != AVCOL_RANGE_JPEG) {
      cv::cvtColor(planes, bgr, cv::COLOR_YUV2BGR_I420);
      return true;
    }
    // Any other matrix as cvtColor does BT.601's: each chroma sample over its 2x2 block, every
    // sample computed in floating point and rounded once.
    cv::Mat upsampled[2];
    for (int i = 0; i < 2; ++i) {
      cv::resize(cv::Mat(size / 2, CV_8UC1, packed[i + 1]), upsampled[i], size, 0, 0,
                 cv::INTER_NEAREST);
    }
    cv::Mat yuv;
    cv::merge(std::vector<cv::Mat>{planes.rowRange(0, size.height), upsampled[0], upsampled[1]},
              yuv);
    cv::transform(yuv, bgr, yuvToBgrMap(colours));
    return true;
  } catch (const cv::Exception&) {
    planes.release();
    return false;
  }
}

void bgrToYuv420(const cv::Mat& bgr, cv::Size size, const Colours& colours, uint8_t* into,
                 cv::Mat& scratch) {
  const cv::Mat frame = bgr(cv::Rect({0, 0}, size));
  if (isBt601(colours) && colours.range != AVCOL_RANGE_JPEG) {
    // Fills the planes as they are, allocating nothing.
    cv::Mat planar(size.height * 3 / 2, size.width, CV_8UC1, into);
    cv::cvtColor(frame, planar, cv::COLOR_BGR2YUV_I420);
    return;
  }
  cv::transform(frame, scratch, bgrToYuvMap(colours));
  cv::Mat luma(size, CV_8UC1, into);
  const int toLuma[] = {0, 0};
  cv::mixChannels(&scratch, 1, &luma, 1, toLuma, 1);
  cv::Mat half;
  cv::resize(scratch, half, size / 2, 0, 0, cv::INTER_AREA);
  uint8_t* const u = into + size.area();
  cv::Mat chroma[2] = {cv::Mat(size / 2, CV_8UC1, u),
                       cv::Mat(size / 2, CV_8UC1, u + (size / 2).area())};
  const int toChroma[] = {1, 0, 2, 1};
  cv::mixChannels(&half, 1, chroma, 2, toChroma, 2);
}

Colours pictureColours(const AVFrame* picture) {
  Colours colours{picture->colorspace, picture->color_range, picture->color_primaries,
                  picture->color_trc};
  // The JPEG formats are full range by their kind, whatever the frame says.
  switch (picture->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
      colours.range = AVCOL_RANGE_JPEG;
      break;
    default:
      break;
  }
  return described(colours, {picture->width, picture->height});
}

bool pictureToBgr(const AVFrame* picture, SwsContext*& scaler, cv::Mat& bgr, cv::Mat& planes) {
  const cv::Size size(picture->width, picture->height);
  if (size.empty()) return false;
  const Colours colours = pictureColours(picture);
  if (picture->format == AV_PIX_FMT_YUV420P) {
    // An odd side is converted one sample further, which the decoder's rows hold (they are
    // aligned far past it), and cut back.
    const cv::Size even((size.width + 1) & ~1, (size.height + 1) & ~1);
    if (even == size)
      return yuv420ToBgr(picture->data, picture->linesize, size, bgr, planes, colours);
    cv::Mat whole;
    if (!yuv420ToBgr(picture->data, picture->linesize, even, whole, planes, colours)) return false;
    whole(cv::Rect({0, 0}, size)).copyTo(bgr);
    return true;
  }
  planes.release();
  scaler = sws_getCachedContext(
      scaler, size.width, size.height, static_cast<AVPixelFormat>(picture->format), size.width,
      size.height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (scaler == nullptr) return false;
  // An RGB picture has no matrix to be read with.
  const AVPixFmtDescriptor* format =
      av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture->format));
  const int* const table = sws_getCoefficients(colours.matrix);
  if (format != nullptr && (format->flags & AV_PIX_FMT_FLAG_RGB) == 0)
    sws_setColorspaceDetails(scaler, table, colours.range == AVCOL_RANGE_JPEG, table, 1, 0, 1 << 16,
                             1 << 16);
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
