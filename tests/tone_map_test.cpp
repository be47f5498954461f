/*
 * Checks how HDR pictures are turned into SDR, from the filter chain chosen for a transfer,
 * through the line that tells the user, to frames actually converted. The first two tests compare
 * plain text. The others build small grey frames in memory, pass them to ToneMap::apply, which
 * changes the frame it is given, and read back its tags, times and luma. The transfer alone
 * decides whether a frame is converted, and one ToneMap serves frames of several sizes and
 * transfers in turn.
 */
#include "tone_map.h"

#include <gtest/gtest.h>

#include "filter_library.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace cliptail {
namespace {

// Both chains scale linear light so that 1.0 is 203 cd/m², and HLG's peak of 4.93 is its nominal
// 1000 cd/m² over 203. The PQ chain names no peak and leaves that to the filter. BT.2020's own
// 10-bit transfer has wide colours but is not HDR, so it gets no chain.
TEST(ToneMap, EachHdrTransferHasItsChainAndNoOtherHasOne) {
  const struct {
    AVColorTransferCharacteristic transfer;
    const char* name;
    std::string chain;
  } cases[] = {
      {AVCOL_TRC_ARIB_STD_B67, "HLG",
       "zscale=tin=arib-std-b67:t=linear:npl=203,format=gbrpf32le,zscale=p=bt709,"
       "tonemap=tonemap=mobius:param=0.6:peak=4.93,zscale=t=bt709:m=bt709:p=bt709:r=tv,"
       "format=yuv420p"},
      {AVCOL_TRC_SMPTE2084, "PQ",
       "zscale=tin=smpte2084:t=linear:npl=203,format=gbrpf32le,zscale=p=bt709,"
       "tonemap=tonemap=mobius:param=0.6,zscale=t=bt709:m=bt709:p=bt709:r=tv,format=yuv420p"},
      {AVCOL_TRC_BT709, "", ""},
      {AVCOL_TRC_SMPTE170M, "", ""},
      {AVCOL_TRC_BT2020_10, "", ""},
      {AVCOL_TRC_LINEAR, "", ""},
      {AVCOL_TRC_UNSPECIFIED, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transfer);
    EXPECT_EQ(toneMapChain(c.transfer), c.chain);
    EXPECT_STREQ(hdrName(c.transfer), c.name);
  }
}

TEST(ToneMap, StartUpNamesAnHdrInputAndWhatItBecomes) {
  // A failure's text goes into the brackets and changes the ending, while `stored` only picks
  // between "stored" and "shown". An SDR input gives an empty line.
  const struct {
    AVColorTransferCharacteristic transfer;
    std::string failure;
    bool stored;
    std::string line;
  } cases[] = {
      {AVCOL_TRC_ARIB_STD_B67, "", true,
       "Input 1 ('clip.mov') is HDR (HLG); it is stored as SDR (BT.709)."},
      {AVCOL_TRC_SMPTE2084, "", false,
       "Input 1 ('clip.mov') is HDR (PQ); it is shown as SDR (BT.709)."},
      {AVCOL_TRC_SMPTE2084, "FFmpeg's zscale filter is not there", true,
       "Input 1 ('clip.mov') is HDR (PQ) and cannot be made SDR (FFmpeg's zscale filter is not "
       "there); it is stored as decoded, its colours washed out."},
      {AVCOL_TRC_BT709, "", true, ""},
      {AVCOL_TRC_UNSPECIFIED, "", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hdrLine(1, "clip.mov", c.transfer, c.failure, c.stored), c.line);
  }
}

// A 10-bit 4:2:0 picture of BT.2020 colours in `transfer`, grey at luma code `left` on its
// left half and `right` on its right half.
AVFrame* greyPicture(AVColorTransferCharacteristic transfer, int width, int height, uint16_t left,
                     uint16_t right) {
  // The caller owns the frame and releases it with av_frame_free.
  AVFrame* picture = av_frame_alloc();
  picture->format = AV_PIX_FMT_YUV420P10LE;
  picture->width = width;
  picture->height = height;
  if (av_frame_get_buffer(picture, 0) < 0) return picture;
  for (int y = 0; y < height; ++y) {
    // linesize counts bytes and a sample takes two, so the row is found on the byte pointer before
    // the cast.
    auto* row = reinterpret_cast<uint16_t*>(picture->data[0] + y * picture->linesize[0]);
    for (int x = 0; x < width; ++x) row[x] = x < width / 2 ? left : right;
  }
  for (int plane : {1, 2}) {
    for (int y = 0; y < height / 2; ++y) {
      auto* row = reinterpret_cast<uint16_t*>(picture->data[plane] + y * picture->linesize[plane]);
      // 512 is the middle of the 10-bit range, which means no colour. In 4:2:0 the chroma planes
      // have half the width and half the height.
      for (int x = 0; x < width / 2; ++x) row[x] = 512;
    }
  }
  picture->color_trc = transfer;
  picture->colorspace = AVCOL_SPC_BT2020_NCL;
  picture->color_primaries = AVCOL_PRI_BT2020;
  picture->color_range = AVCOL_RANGE_MPEG;
  picture->pts = 4000;
  picture->best_effort_timestamp = 4000;
  // Differs from the other two times so that a mix-up between them would show.
  picture->pkt_dts = 3000;
  return picture;
}

int lumaAt(const AVFrame* picture, int x) {
  // Reads the middle row, one byte for each sample, so it fits only the 8-bit frames that come out
  // of the conversion.
  return picture->data[0][picture->height / 2 * picture->linesize[0] + x];
}

// The codes (10-bit, limited range) of grey at 203, 400 and 1000 cd/m² in PQ, and in HLG of
// its reference white (75%, 203 cd/m²) and of its peak.
constexpr uint16_t kPq203 = 573, kPq400 = 636, kPq1000 = 723, kHlgWhite = 721, kHlgPeak = 940;

TEST(ToneMap, HdrBecomesSdrWithItsTimesAndHighlightsKeptApart) {
  ASSERT_NE(filterLibrary(), nullptr);
  ToneMap toneMap(2);
  AVFrame* picture = greyPicture(AVCOL_TRC_SMPTE2084, 64, 32, kPq400, kPq1000);
  toneMap.apply(picture);
  EXPECT_EQ(toneMap.failure(), "");
  EXPECT_EQ(toneMap.met(), AVCOL_TRC_SMPTE2084);
  EXPECT_EQ(picture->format, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(picture->width, 64);
  EXPECT_EQ(picture->height, 32);
  EXPECT_EQ(picture->colorspace, AVCOL_SPC_BT709);
  EXPECT_EQ(picture->color_primaries, AVCOL_PRI_BT709);
  EXPECT_EQ(picture->color_trc, AVCOL_TRC_BT709);
  EXPECT_EQ(picture->color_range, AVCOL_RANGE_MPEG);
  EXPECT_EQ(picture->pts, 4000);
  EXPECT_EQ(picture->best_effort_timestamp, 4000);
  EXPECT_EQ(picture->pkt_dts, 3000);
  // Compressed, not clipped: both under white and apart.
  const int at400 = lumaAt(picture, 8), at1000 = lumaAt(picture, 56);
  EXPECT_LT(at400, at1000);
  EXPECT_LT(at1000, 235);
  av_frame_free(&picture);

  // Reference white near SDR white, HLG's peak at it; another size and another transfer take
  // filters of their own.
  picture = greyPicture(AVCOL_TRC_SMPTE2084, 32, 16, kPq203, kPq203);
  toneMap.apply(picture);
  EXPECT_EQ(picture->width, 32);
  EXPECT_NEAR(lumaAt(picture, 8), 215, 8);
  av_frame_free(&picture);
  // In 10-bit limited range black is 64 and white 940, so HLG's reference white at 75% is 64 +
  // 0.75 × 876 = 721.
  picture = greyPicture(AVCOL_TRC_ARIB_STD_B67, 32, 16, kHlgWhite, kHlgPeak);
  toneMap.apply(picture);
  EXPECT_EQ(picture->format, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(picture->color_trc, AVCOL_TRC_BT709);
  EXPECT_NEAR(lumaAt(picture, 8), 215, 8);
  EXPECT_NEAR(lumaAt(picture, 24), 235, 2);
  // The HLG frame came later and does not replace the transfer remembered from the first.
  EXPECT_EQ(toneMap.met(), AVCOL_TRC_SMPTE2084) << "the first HDR met";
  av_frame_free(&picture);
}

TEST(ToneMap, AnSdrPictureIsLeftAsItIs) {
  ToneMap toneMap(1);
  AVFrame* picture = greyPicture(AVCOL_TRC_BT709, 32, 16, 300, 300);
  const uint8_t* data = picture->data[0];
  toneMap.apply(picture);
  // The same data pointer shows that the frame was neither converted nor copied, although its
  // matrix and primaries are tagged BT.2020. met() stays unspecified until an HDR frame comes.
  EXPECT_EQ(picture->data[0], data);
  EXPECT_EQ(picture->format, AV_PIX_FMT_YUV420P10LE);
  EXPECT_EQ(picture->color_trc, AVCOL_TRC_BT709);
  EXPECT_EQ(toneMap.met(), AVCOL_TRC_UNSPECIFIED);
  av_frame_free(&picture);
}

}  // namespace
}  // namespace cliptail
