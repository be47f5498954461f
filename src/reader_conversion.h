#pragma once

#include <cstdint>
#include <opencv2/core.hpp>

namespace cliptail {

// OpenCV's reader converts each decoded picture to BGR with swscale at SWS_BICUBIC, which for
// 4:2:0 at its own size takes swscale's fast path: its tables round each sample off, and a
// picture that goes on to be converted back to YUV comes back 2 dB of luma lower than OpenCV's
// own conversion brings it (docs/performance.md). swscale's accurate rounding comes that close
// only at ten times the time, so the conversion OpenCV asks of swscale is made with
// cv::cvtColor instead, where it is the one cvtColor makes: BT.601 at limited range, the
// chroma of each 2x2 block as it is, the whole picture at once. The rest goes to swscale.

// A call of sws_scale, as its context and arguments state it.
struct PictureConversion {
  int sourceFormat = -1;  // AVPixelFormat
  int targetFormat = -1;
  cv::Size source;
  cv::Size target;
  int64_t flags = 0;
  bool bt601LimitedRange = false;  // the colour details swscale is set to by default
  int sliceTop = 0;
  int sliceHeight = 0;
};

// Whether cv::cvtColor makes that conversion, as swscale would but rounded.
bool convertedByOpenCv(const PictureConversion& conversion);

// Converts 4:2:0 planes of an even `size` into the BGR picture at `bgr`; false when it could
// not (no memory), nothing then written. The planes are kept, packed one after the other as
// I420 lays them out, for takeDecodedPlanes on this thread.
bool yuv420ToBgr(const uint8_t* const planes[3], const int strides[3], cv::Size size, uint8_t* bgr,
                 int bgrStride);

// The planes of the picture this thread converted last, as it was decoded, swapped into
// `planes` (whose buffer the next conversion then reuses); false, `planes` untouched, when
// there was no conversion since forgetDecodedPlanes. A frame stored as it was decoded is
// encoded from these rather than converted back from BGR, which clips what lies outside its
// gamut: 1.3 dB of luma on a noisy clip (docs/performance.md).
bool takeDecodedPlanes(cv::Mat& planes);
void forgetDecodedPlanes();

// The planes are those of the decoder's picture, whose rows may run on past the frame's (1088
// of them for 1080): whether they hold a frame of this size at their top left.
bool planesHold(const cv::Mat& planes, cv::Size frame);
// The top left `size` (even) of those planes, packed as I420 at `into`.
void copyPlanes(const cv::Mat& planes, cv::Size size, uint8_t* into);

}  // namespace cliptail
