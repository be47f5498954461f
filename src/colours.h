#pragma once

// The colour description of pictures (matrix, range, primaries, transfer) and the one an
// output is stored in: one for the whole file, which its tags say.

#include <opencv2/core.hpp>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace cliptail {

struct Colours {
  AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
};
bool operator==(const Colours& a, const Colours& b);
inline bool operator!=(const Colours& a, const Colours& b) { return !(a == b); }

// Whether pictures of this size are HD as players take it: 720 rows or 1280 columns and up.
bool isHd(cv::Size size);
// What a user expects of pictures of this size: BT.709 for HD, BT.601 (SMPTE 170M) otherwise,
// both at limited range.
Colours expectedColours(cv::Size size);
// `given` with what it leaves unspecified taken as FFmpeg and players take it for a picture of
// `size`: expectedColours' for each, limited range.
Colours described(const Colours& given, cv::Size size);
// `given` with what it leaves unspecified taken from `fallback`.
Colours described(const Colours& given, const Colours& fallback);
// Whether a picture states no matrix: players then take it each their own way, FFmpeg's as
// BT.601, others by its size.
bool isUntagged(const Colours& given);
// Whether the transfer is HDR's: HLG or PQ.
bool isHdr(AVColorTransferCharacteristic transfer);
// Whether the matrix is BT.601's (SMPTE 170M and BT.470 BG are the same one).
bool isBt601(const Colours& colours);

// The one description an output of `size` is stored in: that of the inputs, `inputs` as
// described(), when they share one of BT.709's or BT.601's matrix at limited range; otherwise
// expectedColours.
// A container that keeps no tags (`tagsKept` false: AVI, ASF) is BT.601 at limited range,
// which is what FFmpeg's decoders and OpenCV take an untagged DIV3 for.
Colours outputColours(const std::vector<Colours>& inputs, cv::Size size, bool tagsKept);
// Whether the muxer of this name (AVOutputFormat::name) stores a stream's colour tags.
bool muxerKeepsColours(const char* muxerName);

// The affine maps between 8-bit YUV (Y, U, V) and BGR in these colours' matrix and range,
// one the inverse of the other, for cv::transform.
cv::Matx34f yuvToBgrMap(const Colours& colours);
cv::Matx34f bgrToYuvMap(const Colours& colours);

}  // namespace cliptail
