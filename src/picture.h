#pragma once

// The frame the run carries from the decoder to the encoders: 8-bit 4:2:0 planes in the output's
// colours, made once from a decoded picture or an image, and made BGR only for the window.

#include <opencv2/core.hpp>

#include "colours.h"

struct AVFrame;
struct SwsContext;

namespace cliptail {

// Luma and two chroma planes, each sample of chroma over a 2x2 block of luma; an odd side's last
// chroma sample covers its one row or column.
struct Planes {
  cv::Mat y, u, v;

  cv::Size size() const { return y.size(); }
  bool empty() const { return y.empty(); }
  // Planes for a frame of `size`, their buffers kept when they have that size already.
  void create(cv::Size size);
};

// The size of the chroma planes of a frame of `size`.
cv::Size chromaSize(cv::Size size);

// Every sample the black of `colours`' range, with no chroma.
void fillBlack(Planes& planes, const Colours& colours);

// An image in the matrix and range of `colours`, each sample rounded once, the chroma the mean
// of its block. Throws cv::Exception when memory runs out.
void bgrToPlanes(const cv::Mat& bgr, const Colours& colours, Planes& planes);

// The planes in BGR, read with the matrix and range of `colours`, at `size`: scaled first (into
// `scaled`) when they have another. The chroma of each block as it is. Throws cv::Exception when
// memory runs out.
void planesToBgr(const Planes& planes, const Colours& colours, cv::Size size, cv::Mat& bgr,
                 Planes& scaled);

// Each plane scaled to the planes of `size`, by area.
void scalePlanes(const Planes& from, cv::Size size, Planes& into);

// Whether planes in one of these are read alike: the same matrix (BT.601's two names are one)
// and range.
bool readAlike(const Colours& a, const Colours& b);

// `from`, whose colours are `fromColours`, in the matrix and range of `to`, into `into` (not
// `from`): copied when they are read alike, otherwise each sample converted in one step and
// rounded once.
void convertPlanes(const Planes& from, const Colours& fromColours, const Colours& to, Planes& into);

// The colours of a decoded picture as it states them, unspecified where it does not.
Colours statedColours(const AVFrame* picture);
// The same, what it leaves unspecified as described().
Colours pictureColours(const AVFrame* picture);

// A decoded picture as 8-bit 4:2:0 planes, into `planes`, and the colours they are in, into
// `in`: 4:2:0 at 8 bits is taken as it is, no copy made (the planes are the picture's); any
// other format is converted by swscale, bicubic, through `scaler` (a context kept from picture
// to picture) into `converted`: YUV at its own matrix and range, RGB into the matrix and range
// of `rgbInto`. False when it could not be converted.
bool pictureToPlanes(const AVFrame* picture, const Colours& rgbInto, SwsContext*& scaler,
                     Planes& converted, Planes& planes, Colours& in);

}  // namespace cliptail
