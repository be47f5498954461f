#include "colours.h"

#include <cstring>

namespace cliptail {
namespace {

// Only these can be converted into: an output shared in any other is stored in the expected
// one. Full range, which JPEG pictures have by their kind, is left out: players and browsers
// take H.264 and VP9 at limited range, some whatever the tag says. An HDR transfer is left out
// too: the decoder makes HDR pictures SDR BT.709, and one it could not is stored as SDR.
bool convertibleInto(const Colours& colours) {
  return (colours.matrix == AVCOL_SPC_BT709 || isBt601(colours)) &&
         colours.range == AVCOL_RANGE_MPEG && !isHdr(colours.transfer);
}

struct LumaWeights {
  double red, blue;
};

LumaWeights weightsOf(AVColorSpace matrix) {
  switch (matrix) {
    case AVCOL_SPC_BT709:
      return {0.2126, 0.0722};
    case AVCOL_SPC_FCC:
      return {0.30, 0.11};
    case AVCOL_SPC_SMPTE240M:
      return {0.212, 0.087};
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return {0.2627, 0.0593};
    default:
      return {0.299, 0.114};
  }
}

// The 8-bit levels of black and of the excursions of luma and chroma.
struct Levels {
  double black, luma, chroma;
};

Levels levelsOf(AVColorRange range) {
  return range == AVCOL_RANGE_JPEG ? Levels{0, 255, 255} : Levels{16, 219, 224};
}

}  // namespace

bool operator==(const Colours& a, const Colours& b) {
  return a.matrix == b.matrix && a.range == b.range && a.primaries == b.primaries &&
         a.transfer == b.transfer;
}

bool isHd(cv::Size size) { return size.height >= 720 || size.width >= 1280; }

Colours expectedColours(cv::Size size) {
  if (isHd(size)) {
    return {AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AVCOL_PRI_BT709, AVCOL_TRC_BT709};
  }
  return {AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M};
}

Colours described(const Colours& given, cv::Size size) {
  return described(given, expectedColours(size));
}

Colours described(const Colours& given, const Colours& expected) {
  Colours colours = given;
  if (colours.matrix == AVCOL_SPC_UNSPECIFIED || colours.matrix == AVCOL_SPC_RESERVED) {
    colours.matrix = expected.matrix;
  }
  if (colours.range == AVCOL_RANGE_UNSPECIFIED) colours.range = expected.range;
  if (colours.primaries == AVCOL_PRI_UNSPECIFIED || colours.primaries == AVCOL_PRI_RESERVED ||
      colours.primaries == AVCOL_PRI_RESERVED0) {
    colours.primaries = expected.primaries;
  }
  if (colours.transfer == AVCOL_TRC_UNSPECIFIED || colours.transfer == AVCOL_TRC_RESERVED ||
      colours.transfer == AVCOL_TRC_RESERVED0) {
    colours.transfer = expected.transfer;
  }
  return colours;
}

bool isUntagged(const Colours& given) {
  return given.matrix == AVCOL_SPC_UNSPECIFIED || given.matrix == AVCOL_SPC_RESERVED;
}

bool isHdr(AVColorTransferCharacteristic transfer) {
  return transfer == AVCOL_TRC_ARIB_STD_B67 || transfer == AVCOL_TRC_SMPTE2084;
}

bool isBt601(const Colours& colours) {
  return colours.matrix == AVCOL_SPC_SMPTE170M || colours.matrix == AVCOL_SPC_BT470BG;
}

Colours outputColours(const std::vector<Colours>& inputs, cv::Size size, bool tagsKept) {
  if (!tagsKept) return expectedColours({1, 1});
  if (inputs.empty()) return expectedColours(size);
  for (const Colours& input : inputs) {
    if (input != inputs.front()) return expectedColours(size);
  }
  return convertibleInto(inputs.front()) ? inputs.front() : expectedColours(size);
}

bool muxerKeepsColours(const char* muxerName) {
  return std::strcmp(muxerName, "avi") != 0 && std::strcmp(muxerName, "asf") != 0;
}

cv::Matx34f bgrToYuvMap(const Colours& colours) {
  const LumaWeights k = weightsOf(colours.matrix);
  const double green = 1 - k.red - k.blue;
  const Levels levels = levelsOf(colours.range);
  // Rows Y, U, V over B, G, R in [0, 255].
  const double y[3] = {k.blue, green, k.red};
  const double cb = levels.chroma / (2 * (1 - k.blue)) / 255;
  const double cr = levels.chroma / (2 * (1 - k.red)) / 255;
  cv::Matx34f map;
  for (int c = 0; c < 3; ++c) {
    map(0, c) = static_cast<float>(y[c] * levels.luma / 255);
    map(1, c) = static_cast<float>(((c == 0 ? 1 : 0) - y[c]) * cb);
    map(2, c) = static_cast<float>(((c == 2 ? 1 : 0) - y[c]) * cr);
  }
  map(0, 3) = static_cast<float>(levels.black);
  map(1, 3) = 128;
  map(2, 3) = 128;
  return map;
}

cv::Matx34f yuvToBgrMap(const Colours& colours) {
  const cv::Matx34f forward = bgrToYuvMap(colours);
  cv::Matx44d whole = cv::Matx44d::eye();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) whole(r, c) = forward(r, c);
  }
  const cv::Matx44d inverse = whole.inv();
  cv::Matx34f map;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) map(r, c) = static_cast<float>(inverse(r, c));
  }
  return map;
}

}  // namespace cliptail
