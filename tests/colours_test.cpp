/*
 * Pins down how an input's missing colour tags are filled in, which tags a joined output carries,
 * and how BGR levels map to YUV and back. Values flow from described(), which completes one input
 * by its frame size, into outputColours(), which weighs the completed inputs against the output's
 * size and container. The constants serve as both givens and expected results, so changing one
 * shifts several tables.
 */
#include "colours.h"

#include <gtest/gtest.h>

namespace cliptail {
namespace {

// The empty braces rely on Colours' own defaults being the UNSPECIFIED values; plain zeroes would
// not do, since zero is AVCOL_SPC_RGB in FFmpeg's matrix enum.
const Colours kUnspecified{};
const Colours k709{AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AVCOL_PRI_BT709, AVCOL_TRC_BT709};
const Colours k601{AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M};
// As ffmpeg tags a PAL clip.
const Colours k601Pal{AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG, AVCOL_PRI_BT470BG, AVCOL_TRC_SMPTE170M};
const Colours k601Full{AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG, AVCOL_PRI_SMPTE170M,
                       AVCOL_TRC_SMPTE170M};
const Colours k709MatrixOnly{AVCOL_SPC_BT709, AVCOL_RANGE_UNSPECIFIED, AVCOL_PRI_UNSPECIFIED,
                             AVCOL_TRC_UNSPECIFIED};
const Colours kHlg{AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, AVCOL_PRI_BT2020,
                   AVCOL_TRC_ARIB_STD_B67};
// Only the transfer differs from k709, so a check of the matrix or primaries alone would miss that
// this is HDR.
const Colours kPqIn709{AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AVCOL_PRI_BT709, AVCOL_TRC_SMPTE2084};
const Colours kRgb{AVCOL_SPC_RGB, AVCOL_RANGE_JPEG, AVCOL_PRI_BT709, AVCOL_TRC_IEC61966_2_1};

const cv::Size kSd(640, 360);
const cv::Size kHd(1280, 720);

// Either 1280 in width or 720 in height is enough for BT.709: 1280x540 and 960x720 get it,
// 1279x719 does not. Gaps are filled field by field, so a given matrix or full range survives
// while the other fields come from the size.
TEST(Colours, WhatAnInputLeavesUnspecifiedIsTakenByItsSize) {
  const struct {
    Colours given;
    cv::Size size;
    Colours expected;
  } cases[] = {
      {kUnspecified, kSd, k601},
      {kUnspecified, {720, 576}, k601},
      {kUnspecified, {1279, 719}, k601},
      {kUnspecified, kHd, k709},
      {kUnspecified, {1280, 540}, k709},
      {kUnspecified, {960, 720}, k709},
      {k601Pal, kHd, k601Pal},
      {k709, kSd, k709},
      {k709MatrixOnly,
       kSd,
       {AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M}},
      {{AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_JPEG, AVCOL_PRI_UNSPECIFIED, AVCOL_TRC_UNSPECIFIED},
       kSd,
       k601Full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(cv::format("%dx%d", c.size.width, c.size.height));
    EXPECT_TRUE(described(c.given, c.size) == c.expected);
  }
}

// Tags shared by the inputs win over the size, unless they are full range, HDR or RGB; then, as
// with mixed inputs or none, 1280x720 gives k709 and 640x360 gives k601. Where the container drops
// tags, the result is k601 even for HD.
TEST(Colours, TheOutputKeepsTheInputsSharedOnesOrTakesThoseOfItsSize) {
  const struct {
    const char* what;
    std::vector<Colours> inputs;  // as described()
    cv::Size output;
    bool tagsKept;
    Colours expected;
  } cases[] = {
      {"two HD BT.709", {k709, k709}, kHd, true, k709},
      {"two SD BT.601", {k601, k601}, kSd, true, k601},
      {"two PAL, HD output", {k601Pal, k601Pal}, kHd, true, k601Pal},
      {"two BT.709 SD", {k709, k709}, kSd, true, k709},
      {"two full range", {k601Full, k601Full}, kSd, true, k601},
      {"two full range, HD output", {k601Full, k601Full}, kHd, true, k709},
      {"one input", {k601Pal}, kSd, true, k601Pal},
      {"SD and HD, HD output", {k601, k709}, kHd, true, k709},
      {"HD and SD, HD output", {k709, k601}, kHd, true, k709},
      {"SD and HD, SD output", {k601, k709}, kSd, true, k601},
      {"PAL and NTSC", {k601Pal, k601}, kSd, true, k601},
      {"limited and full", {k601, k601Full}, kSd, true, k601},
      {"a series of images", {}, kHd, true, k709},
      {"HDR shared", {kHlg, kHlg}, kHd, true, k709},
      {"PQ in BT.709's matrix shared", {kPqIn709, kPqIn709}, kSd, true, k601},
      {"RGB shared", {kRgb, kRgb}, kSd, true, k601},
      {"AVI of HD", {k709, k709}, kHd, false, k601},
      {"AVI of full range", {k601Full, k601Full}, kSd, false, k601},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(outputColours(c.inputs, c.output, c.tagsKept) == c.expected);
  }
}

TEST(Colours, OnlyAviAndAsfLoseTheTags) {
  for (const char* muxer : {"mp4", "webm", "matroska", "mov"})
    EXPECT_TRUE(muxerKeepsColours(muxer));
  for (const char* muxer : {"avi", "asf"}) EXPECT_FALSE(muxerKeepsColours(muxer)) << muxer;
}

// The maps are each other's inverse and put black, white and the primaries where the
// standards put them.
TEST(Colours, TheMapsTakeKnownColoursToTheirLevels) {
  const struct {
    Colours colours;
    // In OpenCV's channel order, so {0, 0, 255} is red. For k709 its luma is 16 + 219 * 0.2126 =
    // 62.6, within the 0.6 allowed around 63.
    cv::Vec3f bgr;
    cv::Vec3f yuv;
  } cases[] = {
      {k709, {0, 0, 0}, {16, 128, 128}},
      {k709, {255, 255, 255}, {235, 128, 128}},
      {k709, {0, 0, 255}, {63.0f, 102.0f, 240.0f}},
      {k709, {255, 0, 0}, {32.0f, 240.0f, 118.0f}},
      {k601, {0, 0, 255}, {81.5f, 90.2f, 240.0f}},
      {k601Full, {255, 255, 255}, {255, 128, 128}},
      {k601Full, {0, 255, 0}, {149.7f, 43.5f, 21.2f}},
  };
  for (const auto& c : cases) {
    const cv::Matx34f forward = bgrToYuvMap(c.colours);
    const cv::Matx34f back = yuvToBgrMap(c.colours);
    // The maps' fourth column holds the offsets, so the vector needs a trailing 1; without it
    // limited-range black would give luma 0 instead of 16.
    const cv::Vec4f bgr(c.bgr[0], c.bgr[1], c.bgr[2], 1);
    const cv::Vec3f yuv = forward * bgr;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(yuv[i], c.yuv[i], 0.6) << c.bgr << " " << yuv;
    // Feeds back the unrounded result, which is why the round trip can be held to 1e-3.
    const cv::Vec3f again = back * cv::Vec4f(yuv[0], yuv[1], yuv[2], 1);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(again[i], c.bgr[i], 1e-3) << c.bgr;
  }
}

}  // namespace
}  // namespace cliptail
