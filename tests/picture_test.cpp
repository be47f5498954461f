#include "picture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "clips.h"
#include "demuxer.h"
#include "video_decoder.h"

namespace cliptail {
namespace {

// The first picture of `clip` as the reader makes it, its planes as decoded and its colours.
bool firstPicture(const std::string& clip, cv::Mat& bgr, cv::Mat& planes,
                  Colours* colours = nullptr) {
  const std::unique_ptr<Demuxer> demuxer = Demuxer::open(clip.c_str());
  const std::unique_ptr<VideoDecoder> decoder = demuxer ? VideoDecoder::open(*demuxer, 1) : nullptr;
  if (!decoder || !decoder->next(bgr, planes)) return false;
  if (colours != nullptr) *colours = decoder->colours();
  return true;
}

// The first frame of a detailed, noisy clip, its colours within BGR's range, read by the
// reader and converted back to YUV as its encoder does, against
// ffmpeg's decoding of the clip: the luma comes back but for rounding (62 dB), where swscale's
// fast path, whose tables round each sample off, brought it back at 46.6 dB.
TEST(Picture, BringsTheDecodedLumaBackThroughBgr) {
  testing::TempDir dir;
  const std::string clip = dir.path("noisy.mp4");
  const std::string raw = dir.path("noisy.yuv");
  const cv::Size size(320, 240);
  ASSERT_EQ(testing::shell(
                "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                "-frames:v 1 -vf noise=alls=6:allf=t,hue=s=0.5 -c:v libx264 -pix_fmt yuv420p '" +
                clip + "' && ffmpeg -v error -nostdin -i '" + clip +
                "' -f rawvideo -pix_fmt yuv420p '" + raw + "' && echo made"),
            "made");
  const std::string decoded = testing::readBytes(raw);
  ASSERT_EQ(decoded.size(), static_cast<size_t>(size.area() * 3 / 2));
  const cv::Mat ffmpegsLuma(size, CV_8UC1, const_cast<char*>(decoded.data()));

  cv::Mat bgr, planes, yuv;
  ASSERT_TRUE(firstPicture(clip, bgr, planes));
  ASSERT_EQ(bgr.size(), size);
  cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV_I420);
  EXPECT_GT(cv::PSNR(yuv.rowRange(0, size.height), ffmpegsLuma), 55);
}

// The same trip for each matrix and range a picture says it has: decoded with its own, BGR is
// converted back with the same one (bgrToYuv420, as the encoder does) and comes back but for
// rounding: at 1280x720, BT.709 keeps what BT.601 keeps through cvtColor.
TEST(Picture, BringsEachMatrixBackThroughBgr) {
  testing::TempDir dir;
  const struct {
    const char* tags;
    double luma, chroma;  // least PSNR, dB
  } cases[] = {
      {"-colorspace bt709 -color_primaries bt709 -color_trc bt709", 55, 45},
      {"-colorspace smpte170m -color_primaries smpte170m -color_trc smpte170m", 55, 45},
      {"-colorspace bt709 -color_range pc", 45, 40},
  };
  const cv::Size size(1280, 720);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tags);
    const std::string clip = dir.path("noisy.mp4");
    ASSERT_EQ(
        testing::shell("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1280x720:rate=25 "
                       "-frames:v 1 -vf noise=alls=6:allf=t,hue=s=0.5 -c:v libx264 "
                       "-pix_fmt yuv420p " +
                       std::string(c.tags) + " '" + clip + "' && echo made"),
        "made");
    cv::Mat bgr, planes, scratch;
    Colours colours;
    ASSERT_TRUE(firstPicture(clip, bgr, planes, &colours));
    ASSERT_EQ(bgr.size(), size);
    const bool full = std::strstr(c.tags, "pc") != nullptr;
    if (full) {
      // Decoded as yuvj420p, which swscale converts: its planes as ffmpeg gives them.
      EXPECT_TRUE(planes.empty());
      const std::string raw = dir.path("noisy.yuv");
      ASSERT_EQ(testing::shell("ffmpeg -v error -nostdin -y -i '" + clip +
                               "' -f rawvideo -pix_fmt yuvj420p '" + raw + "' && echo made"),
                "made");
      const std::string bytes = testing::readBytes(raw);
      ASSERT_EQ(bytes.size(), static_cast<size_t>(size.area() * 3 / 2));
      cv::Mat(size.height * 3 / 2, size.width, CV_8UC1, const_cast<char*>(bytes.data()))
          .copyTo(planes);
    }
    ASSERT_EQ(planes.size(), cv::Size(size.width, size.height * 3 / 2));
    EXPECT_EQ(colours.matrix, std::strstr(c.tags, "bt709") ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M);
    EXPECT_EQ(colours.range, full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG);
    cv::Mat back(planes.size(), CV_8UC1);
    bgrToYuv420(bgr, size, colours, back.data, scratch);
    const cv::Range luma(0, size.height), chroma(size.height, planes.rows);
    const double y = cv::PSNR(back.rowRange(luma), planes.rowRange(luma));
    const double uv = cv::PSNR(back.rowRange(chroma), planes.rowRange(chroma));
    RecordProperty("luma", cv::format("%.2f", y));
    RecordProperty("chroma", cv::format("%.2f", uv));
    std::printf("%s: luma %.2f dB, chroma %.2f dB\n", c.tags, y, uv);
    EXPECT_GT(y, c.luma);
    EXPECT_GT(uv, c.chroma);
  }
}

// A decoder's planes have gaps between them.
TEST(Picture, ConvertsPlanesWithGapsAsOnePicture) {
  const cv::Size size(6, 4);
  cv::Mat planes[3] = {cv::Mat(4, 16, CV_8UC1, cv::Scalar(0)),
                       cv::Mat(2, 8, CV_8UC1, cv::Scalar(0)),
                       cv::Mat(2, 8, CV_8UC1, cv::Scalar(0))};
  planes[0](cv::Rect(0, 0, 6, 4)).setTo(cv::Scalar(81));  // BT.601's red
  planes[1](cv::Rect(0, 0, 3, 2)).setTo(cv::Scalar(90));
  planes[2](cv::Rect(0, 0, 3, 2)).setTo(cv::Scalar(240));
  planes[0].at<uint8_t>(3, 5) = 235;  // and one white sample
  const uint8_t* data[3] = {planes[0].data, planes[1].data, planes[2].data};
  const int strides[3] = {16, 8, 8};
  cv::Mat bgr, packed;
  ASSERT_TRUE(yuv420ToBgr(data, strides, size, bgr, packed));
  ASSERT_EQ(bgr.size(), size);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      const cv::Vec3b pixel = bgr.at<cv::Vec3b>(y, x);
      if (x == 5 && y == 3) {
        EXPECT_GT(pixel[1], 150) << "the white sample, tinted by its block's red";
      } else {
        EXPECT_LE(pixel[0], 2) << x << "," << y;
        EXPECT_LE(pixel[1], 2) << x << "," << y;
        EXPECT_GE(pixel[2], 253) << x << "," << y;
      }
    }
  }
}

// The planes are kept packed one after the other, as I420 lays them out.
TEST(Picture, KeepsThePlanesItConvertedPacked) {
  const cv::Size size(4, 2);
  cv::Mat y(2, 8, CV_8UC1, cv::Scalar(100)), u(1, 4, CV_8UC1, cv::Scalar(110)),
      v(1, 4, CV_8UC1, cv::Scalar(120));
  const uint8_t* data[3] = {y.data, u.data, v.data};
  const int strides[3] = {8, 4, 4};
  cv::Mat bgr, planes;
  ASSERT_TRUE(yuv420ToBgr(data, strides, size, bgr, planes));
  ASSERT_EQ(planes.size(), cv::Size(4, 3));
  const uint8_t expected[12] = {100, 100, 100, 100, 100, 100, 100, 100, 110, 110, 120, 120};
  EXPECT_EQ(std::memcmp(planes.data, expected, sizeof expected), 0);
  EXPECT_TRUE(planesHold(planes, size));
}

// A decoder's picture may run on past the frame (1088 rows for 1080): the frame is its top
// left, each plane cut to it.
TEST(DecodedPlanes, HoldAFrameAtTheirTopLeftAndAreCutToIt) {
  const struct {
    cv::Size planes;  // columns and rows of the packed planes
    cv::Size frame;
    bool holds;
  } cases[] = {
      {{1920, 1632}, {1920, 1080}, true},  // coded 1920x1088
      {{1920, 1620}, {1920, 1080}, true},
      {{1920, 1620}, {1920, 1088}, false},
      {{1918, 1620}, {1920, 1080}, false},
      {{1920, 1621}, {1920, 1080}, false},  // no I420 layout
      {{1920, 1632}, {1919, 1079}, true},   // an odd frame, whose even part is encoded
      {{0, 0}, {0, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(planesHold(cv::Mat(c.planes, CV_8UC1, cv::Scalar(0)), c.frame), c.holds)
        << c.planes << " for " << c.frame;
  }
  EXPECT_FALSE(planesHold(cv::Mat(cv::Size(1920, 1620), CV_8UC3), {1920, 1080}));

  // A 6x4 picture, its planes numbered by plane, row and column, for a frame of 4x2.
  cv::Mat planes(6, 6, CV_8UC1);
  for (int row = 0; row < 6; ++row) {
    for (int column = 0; column < 6; ++column) {
      const int offset = row * 6 + column;
      const int plane = offset < 24 ? 0 : offset < 30 ? 1 : 2;
      const int at = plane == 0 ? offset : (offset - 24) % 6;
      const int width = plane == 0 ? 6 : 3;
      planes.at<uint8_t>(row, column) =
          static_cast<uint8_t>(100 * plane + 10 * (at / width) + at % width);
    }
  }
  ASSERT_TRUE(planesHold(planes, {4, 2}));
  uint8_t cut[12] = {};
  copyPlanes(planes, {4, 2}, cut);
  const uint8_t expected[12] = {0, 1, 2, 3, 10, 11, 12, 13, 100, 101, 200, 201};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(cut[i], expected[i]) << "byte " << i;
}

}  // namespace
}  // namespace cliptail
