#include "picture.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace cliptail {
namespace {

cv::Matx44d affine(const cv::Matx34f& map) {
  cv::Matx44d whole = cv::Matx44d::eye();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) whole(r, c) = map(r, c);
  }
  return whole;
}

// The chroma planes spread over every luma sample of a frame of `size`, merged with the luma.
void mergeFull(const cv::Mat& y, const cv::Mat& u, const cv::Mat& v, cv::Mat& yuv) {
  const cv::Size size = y.size();
  cv::Mat spread[2];
  const cv::Mat* chroma[2] = {&u, &v};
  for (int i = 0; i < 2; ++i) {
    cv::resize(*chroma[i], spread[i], chroma[i]->size() * 2, 0, 0, cv::INTER_NEAREST);
  }
  const cv::Mat parts[3] = {y, spread[0](cv::Rect({0, 0}, size)),
                            spread[1](cv::Rect({0, 0}, size))};
  cv::merge(parts, 3, yuv);
}

void splitChroma(const cv::Mat& uv, Planes& into) {
  cv::Mat chroma[2] = {into.u, into.v};
  const int pairs[] = {0, 0, 1, 1};
  cv::mixChannels(&uv, 1, chroma, 2, pairs, 2);
}

// swscale's table for a matrix; an RGB picture's "matrix" names none, and is read as BT.601.
const int* swsTable(AVColorSpace matrix) {
  return sws_getCoefficients(matrix == AVCOL_SPC_RGB ? SWS_CS_ITU601 : matrix);
}

// The chroma rows `rows` of a conversion whose luma takes only what its block's chroma adds,
// with the luma rows they cover: the same sums as over the whole planes.
void sumBand(const Planes& from, const cv::Matx44d& step, const cv::Range& rows, Planes& into) {
  const cv::Range lumaRows(rows.start * 2, std::min(rows.end * 2, from.y.rows));
  cv::Mat u, v, added, spread;
  from.u.rowRange(rows).convertTo(u, CV_16S);
  from.v.rowRange(rows).convertTo(v, CV_16S);
  cv::addWeighted(u, step(0, 1), v, step(0, 2), step(0, 3), added, CV_16S);
  cv::resize(added, spread, added.size() * 2, 0, 0, cv::INTER_NEAREST);
  cv::Mat luma = into.y.rowRange(lumaRows);
  cv::add(from.y.rowRange(lumaRows), spread(cv::Rect(0, 0, from.y.cols, lumaRows.size())), luma,
          cv::noArray(), CV_8U);
  cv::Mat u8 = into.u.rowRange(rows);
  cv::Mat v8 = into.v.rowRange(rows);
  cv::addWeighted(u, step(1, 1), v, step(1, 2), step(1, 3), u8, CV_8U);
  cv::addWeighted(u, step(2, 1), v, step(2, 2), step(2, 3), v8, CV_8U);
}

}  // namespace

void Planes::create(cv::Size size) {
  y.create(size, CV_8UC1);
  u.create(chromaSize(size), CV_8UC1);
  v.create(chromaSize(size), CV_8UC1);
}

cv::Size chromaSize(cv::Size size) { return {(size.width + 1) / 2, (size.height + 1) / 2}; }

void fillBlack(Planes& planes, const Colours& colours) {
  planes.y.setTo(cv::Scalar(colours.range == AVCOL_RANGE_JPEG ? 0 : 16));
  planes.u.setTo(cv::Scalar(128));
  planes.v.setTo(cv::Scalar(128));
}

void bgrToPlanes(const cv::Mat& bgr, const Colours& colours, Planes& planes) {
  // In floating point, so that the chroma's mean is taken before any rounding.
  cv::Mat exact, yuv;
  bgr.convertTo(exact, CV_32F);
  cv::transform(exact, yuv, bgrToYuvMap(colours));
  planes.create(bgr.size());
  cv::Mat mean, half, full;
  cv::resize(yuv, mean, chromaSize(bgr.size()), 0, 0, cv::INTER_AREA);
  mean.convertTo(half, CV_8U);
  yuv.convertTo(full, CV_8U);
  const int toLuma[] = {0, 0};
  cv::mixChannels(&full, 1, &planes.y, 1, toLuma, 1);
  cv::Mat chroma[2] = {planes.u, planes.v};
  const int toChroma[] = {1, 0, 2, 1};
  cv::mixChannels(&half, 1, chroma, 2, toChroma, 2);
}

void planesToBgr(const Planes& planes, const Colours& colours, cv::Size size, cv::Mat& bgr,
                 Planes& scaled) {
  const Planes* source = &planes;
  if (planes.size() != size) {
    scalePlanes(planes, size, scaled);
    source = &scaled;
  }
  // Each chroma sample over its block, every sample computed in floating point and rounded once.
  cv::Mat yuv;
  mergeFull(source->y, source->u, source->v, yuv);
  cv::transform(yuv, bgr, yuvToBgrMap(colours));
}

void scalePlanes(const Planes& from, cv::Size size, Planes& into) {
  into.create(size);
  cv::resize(from.y, into.y, size, 0, 0, cv::INTER_AREA);
  cv::resize(from.u, into.u, chromaSize(size), 0, 0, cv::INTER_AREA);
  cv::resize(from.v, into.v, chromaSize(size), 0, 0, cv::INTER_AREA);
}

bool readAlike(const Colours& a, const Colours& b) {
  const bool sameMatrix = a.matrix == b.matrix || (isBt601(a) && isBt601(b));
  return sameMatrix && (a.range == AVCOL_RANGE_JPEG) == (b.range == AVCOL_RANGE_JPEG);
}

void convertPlanes(const Planes& from, const Colours& fromColours, const Colours& to,
                   Planes& into) {
  into.create(from.size());
  if (readAlike(fromColours, to)) {
    from.y.copyTo(into.y);
    from.u.copyTo(into.u);
    from.v.copyTo(into.v);
    return;
  }
  // YUV to YUV in one affine step, as through RGB: luma from each sample with its block's
  // chroma, chroma from its block's mean luma (the mean of what each sample would give).
  const cv::Matx44d step = affine(bgrToYuvMap(to)) * affine(yuvToBgrMap(fromColours));
  // Between matrices at one range the luma keeps its own weight and the chroma takes none from
  // it (an HD picture stored in an .avi, every frame): each plane is then a sum of whole planes,
  // the luma its own plus what its block's chroma adds, rounded once.
  if (std::abs(step(0, 0) - 1) < 1e-6 && std::abs(step(1, 0)) < 1e-6 &&
      std::abs(step(2, 0)) < 1e-6) {
    // In bands of rows on OpenCV's pool: on the reading thread alone this set a join's pace.
    cv::parallel_for_(cv::Range(0, from.u.rows),
                      [&](const cv::Range& rows) { sumBand(from, step, rows, into); });
    return;
  }
  cv::Matx14f toLuma;
  cv::Matx<float, 2, 4> toChroma;
  for (int c = 0; c < 4; ++c) {
    toLuma(0, c) = static_cast<float>(step(0, c));
    toChroma(0, c) = static_cast<float>(step(1, c));
    toChroma(1, c) = static_cast<float>(step(2, c));
  }
  cv::Mat yuv;
  mergeFull(from.y, from.u, from.v, yuv);
  cv::transform(yuv, into.y, toLuma);
  cv::Mat meanLuma;
  cv::resize(from.y, meanLuma, from.u.size(), 0, 0, cv::INTER_AREA);
  const cv::Mat blocks[3] = {meanLuma, from.u, from.v};
  cv::merge(blocks, 3, yuv);
  cv::Mat uv;
  cv::transform(yuv, uv, toChroma);
  splitChroma(uv, into);
}

Colours pictureColours(const AVFrame* picture) {
  return described(statedColours(picture), {picture->width, picture->height});
}

Colours statedColours(const AVFrame* picture) {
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
  return colours;
}

bool pictureToPlanes(const AVFrame* picture, const Colours& rgbInto, SwsContext*& scaler,
                     Planes& converted, Planes& planes, Colours& in) {
  const cv::Size size(picture->width, picture->height);
  if (size.empty()) return false;
  const Colours own = pictureColours(picture);
  const auto format = static_cast<AVPixelFormat>(picture->format);
  if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) {
    uint8_t* const* data = picture->data;
    const int* stride = picture->linesize;
    planes.y = cv::Mat(size, CV_8UC1, data[0], static_cast<size_t>(stride[0]));
    planes.u = cv::Mat(chromaSize(size), CV_8UC1, data[1], static_cast<size_t>(stride[1]));
    planes.v = cv::Mat(chromaSize(size), CV_8UC1, data[2], static_cast<size_t>(stride[2]));
    in = own;
    return true;
  }
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  const bool rgb = descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0;
  // Only the depth and the chroma's sampling change here; the matrix and range are converted
  // apart, exactly, as for any picture.
  in = rgb ? rgbInto : own;
  scaler = sws_getCachedContext(scaler, size.width, size.height, format, size.width, size.height,
                                AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (scaler == nullptr) return false;
  sws_setColorspaceDetails(scaler, swsTable(own.matrix), own.range == AVCOL_RANGE_JPEG,
                           swsTable(in.matrix), in.range == AVCOL_RANGE_JPEG, 0, 1 << 16, 1 << 16);
  converted.create(size);
  uint8_t* const target[4] = {converted.y.data, converted.u.data, converted.v.data, nullptr};
  const int strides[4] = {static_cast<int>(converted.y.step), static_cast<int>(converted.u.step),
                          static_cast<int>(converted.v.step), 0};
  if (sws_scale(scaler, picture->data, picture->linesize, 0, size.height, target, strides) !=
      size.height) {
    return false;
  }
  planes = converted;
  return true;
}

}  // namespace cliptail
