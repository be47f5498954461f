#pragma once

// A decoded picture made into the frames the run carries: BGR for the window, the fitting and
// the DIV3 encoder, and its 4:2:0 planes as decoded for the encoders that take them.

#include <cstdint>
#include <opencv2/core.hpp>

#include "colours.h"

struct AVFrame;
struct SwsContext;

namespace cliptail {

// Converts 4:2:0 planes of an even `size` into `bgr` (allocated at that size) with the matrix
// and range of `colours`, each sample rounded, the chroma of each 2x2 block as it is; the planes
// are kept in `planes`, packed one after the other as I420 lays them out. False when memory ran
// out, nothing then converted. swscale's fast path, which rounds each sample off, brought a
// picture converted back to YUV 2 dB of luma lower; its accurate rounding takes ten times as
// long (docs/performance.md).
bool yuv420ToBgr(const uint8_t* const source[3], const int strides[3], cv::Size size, cv::Mat& bgr,
                 cv::Mat& planes, const Colours& colours = expectedColours({1, 1}));

// The BGR frame's top left `size` (even) as I420 planes at `into`, one after the other, with
// the matrix and range of `colours`: the inverse of yuv420ToBgr, the chroma the mean of each
// 2x2 block. `scratch` is kept from frame to frame. Throws cv::Exception when memory runs out.
void bgrToYuv420(const cv::Mat& bgr, cv::Size size, const Colours& colours, uint8_t* into,
                 cv::Mat& scratch);

// The colours of a decoded picture as it says them, what it leaves unspecified as described().
Colours pictureColours(const AVFrame* picture);

// A decoded picture in BGR at its own size, into `bgr`, with its own matrix and range, and,
// when it is 8-bit 4:2:0, its planes into `planes` (released otherwise). Other formats are
// converted by swscale, bicubic, through `scaler`, a context kept from picture to picture. False
// when it could not be converted.
bool pictureToBgr(const AVFrame* picture, SwsContext*& scaler, cv::Mat& bgr, cv::Mat& planes);

// The planes are those of the decoder's picture, whose rows may run on past the frame's: whether
// they hold a frame of this size at their top left.
bool planesHold(const cv::Mat& planes, cv::Size frame);
// The top left `size` (even) of those planes, packed as I420 at `into`.
void copyPlanes(const cv::Mat& planes, cv::Size size, uint8_t* into);

}  // namespace cliptail
