#include "picture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <opencv2/imgproc.hpp>

#include "clips.h"
#include "demuxer.h"
#include "video_decoder.h"

namespace cliptail {
namespace {

// The first picture of `clip` as the reader gives it, in its own colours, and those colours.
bool firstPicture(const std::string& clip, Planes& planes, Colours* colours = nullptr) {
  const std::unique_ptr<Demuxer> demuxer = Demuxer::open(clip.c_str());
  const std::unique_ptr<VideoDecoder> decoder = demuxer ? VideoDecoder::open(*demuxer, 1) : nullptr;
  if (!decoder || !decoder->next(planes)) return false;
  if (colours != nullptr) *colours = decoder->colours();
  return true;
}

// Packed I420 bytes, as ffmpeg writes them raw, as planes of `size`.
Planes planesFromI420(const std::string& bytes, cv::Size size) {
  auto* data = reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data()));
  const cv::Size chroma = chromaSize(size);
  Planes planes;
  planes.y = cv::Mat(size, CV_8UC1, data);
  planes.u = cv::Mat(chroma, CV_8UC1, data + size.area());
  planes.v = cv::Mat(chroma, CV_8UC1, data + size.area() + chroma.area());
  return planes;
}

// A picture as decoded is carried as it is: every sample of ffmpeg's decoding of a detailed,
// noisy clip, odd sides included (FFV1 keeps them).
TEST(Picture, IsGivenAsFfmpegDecodesIt) {
  testing::TempDir dir;
  for (const cv::Size size : {cv::Size(320, 240), cv::Size(321, 181)}) {
    // testsrc2 makes even sizes only: an odd one is cut from one larger.
    const cv::Size made(size.width + size.width % 2, size.height + size.height % 2);
    const std::string clip = dir.path("noisy.mkv");
    const char* codec = size.width % 2 == 0 ? "libx264" : "ffv1";
    const std::string raw = dir.path("noisy.yuv");
    const std::string dimensions = std::to_string(made.width) + "x" + std::to_string(made.height);
    const std::string crop = cv::format("crop=%d:%d:0:0:exact=1,", size.width, size.height);
    ASSERT_EQ(testing::shell("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=" + dimensions +
                             ":rate=25 -frames:v 1 -vf " + crop +
                             "noise=alls=6:allf=t,hue=s=0.5 -c:v " + codec + " -pix_fmt yuv420p '" +
                             clip + "' && ffmpeg -v error -nostdin -y -i '" + clip +
                             "' -f rawvideo -pix_fmt yuv420p '" + raw + "' && echo made"),
              "made");
    const std::string decoded = testing::readBytes(raw);
    const cv::Size chroma = chromaSize(size);
    ASSERT_EQ(decoded.size(), static_cast<size_t>(size.area() + 2 * chroma.area()));
    const Planes ffmpegs = planesFromI420(decoded, size);
    Planes ours;
    ASSERT_TRUE(firstPicture(clip, ours));
    ASSERT_EQ(ours.size(), size);
    ASSERT_EQ(ours.u.size(), chroma);
    EXPECT_EQ(cv::norm(ours.y, ffmpegs.y, cv::NORM_INF), 0) << size;
    EXPECT_EQ(cv::norm(ours.u, ffmpegs.u, cv::NORM_INF), 0) << size;
    EXPECT_EQ(cv::norm(ours.v, ffmpegs.v, cv::NORM_INF), 0) << size;
  }
}

// What the window is shown and an image is made, for each matrix and range a picture says it
// has: made BGR with its own and converted back with the same one, a picture comes back but
// for rounding.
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
    Planes planes;
    Colours colours;
    ASSERT_TRUE(firstPicture(clip, planes, &colours));
    ASSERT_EQ(planes.size(), size);
    const bool full = std::strstr(c.tags, "pc") != nullptr;
    EXPECT_EQ(colours.matrix, std::strstr(c.tags, "bt709") ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M);
    EXPECT_EQ(colours.range, full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG);
    cv::Mat bgr;
    Planes scaled, back;
    planesToBgr(planes, colours, size, bgr, scaled);
    ASSERT_EQ(bgr.size(), size);
    bgrToPlanes(bgr, colours, back);
    const double y = cv::PSNR(back.y, planes.y);
    const double uv = std::min(cv::PSNR(back.u, planes.u), cv::PSNR(back.v, planes.v));
    RecordProperty("luma", cv::format("%.2f", y));
    RecordProperty("chroma", cv::format("%.2f", uv));
    std::printf("%s: luma %.2f dB, chroma %.2f dB\n", c.tags, y, uv);
    EXPECT_GT(y, c.luma);
    EXPECT_GT(uv, c.chroma);
  }
}

// A decoder's planes have gaps past their rows; each chroma sample is its 2x2 block's.
TEST(Picture, MakesBgrOfPlanesWithGapsEachBlockItsChroma) {
  cv::Mat y(4, 16, CV_8UC1, cv::Scalar(81)), u(2, 8, CV_8UC1, cv::Scalar(90)),
      v(2, 8, CV_8UC1, cv::Scalar(240));  // BT.601's red
  y.at<uint8_t>(3, 5) = 235;              // and one white sample
  Planes planes{y(cv::Rect(0, 0, 6, 4)), u(cv::Rect(0, 0, 3, 2)), v(cv::Rect(0, 0, 3, 2))};
  cv::Mat bgr;
  Planes scaled;
  planesToBgr(planes, expectedColours({6, 4}), {6, 4}, bgr, scaled);
  ASSERT_EQ(bgr.size(), cv::Size(6, 4));
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 6; ++column) {
      const cv::Vec3b pixel = bgr.at<cv::Vec3b>(row, column);
      if (column == 5 && row == 3) {
        EXPECT_GT(pixel[1], 150) << "the white sample, tinted by its block's red";
      } else {
        EXPECT_LE(pixel[0], 2) << column << "," << row;
        EXPECT_LE(pixel[1], 2) << column << "," << row;
        EXPECT_GE(pixel[2], 253) << column << "," << row;
      }
    }
  }
  // Shown smaller, the planes are scaled first.
  planesToBgr(planes, expectedColours({6, 4}), {3, 2}, bgr, scaled);
  ASSERT_EQ(bgr.size(), cv::Size(3, 2));
  EXPECT_EQ(scaled.size(), cv::Size(3, 2));
  EXPECT_EQ(scaled.u.size(), cv::Size(2, 1));
}

// Each sample of an image in the matrix and range asked for, rounded once: a flat image's
// planes hold BT.601's, BT.709's and full range's values, an odd side's last block too.
TEST(Picture, MakesPlanesOfAnImageInTheColoursAskedFor) {
  const Colours bt601 = expectedColours({1, 1});
  const Colours bt709 = expectedColours({1280, 720});
  Colours full = bt709;
  full.range = AVCOL_RANGE_JPEG;
  struct Case {
    cv::Scalar bgr;
    Colours colours;
    double y, u, v;  // unrounded
  } cases[] = {
      {cv::Scalar(0, 0, 0), bt601, 16, 128, 128},
      {cv::Scalar(255, 255, 255), bt601, 235, 128, 128},
      {cv::Scalar(128, 128, 128), bt601, 125.929, 128, 128},
      {cv::Scalar(0, 0, 255), bt601, 81.481, 90.203, 240},
      {cv::Scalar(0, 255, 0), bt601, 144.553, 53.797, 34.214},
      {cv::Scalar(40, 90, 200), bt601, 116.646, 89.735, 179.885},
      {cv::Scalar(0, 0, 255), bt709, 62.559, 102.336, 240},
      {cv::Scalar(0, 255, 0), bt709, 172.629, 41.664, 26.270},
      {cv::Scalar(0, 255, 0), full, 182.376, 29.716, 12.191},
      {cv::Scalar(0, 0, 0), full, 0, 128, 128},
  };
  for (const Case& c : cases) {
    Planes planes;
    bgrToPlanes(cv::Mat(5, 7, CV_8UC3, c.bgr), c.colours, planes);
    ASSERT_EQ(planes.size(), cv::Size(7, 5));
    ASSERT_EQ(planes.u.size(), cv::Size(4, 3));
    const std::string row = cv::format("%g,%g,%g in %d", c.bgr[0], c.bgr[1], c.bgr[2],
                                       static_cast<int>(c.colours.matrix));
    for (const cv::Point at : {cv::Point(0, 0), cv::Point(6, 4)}) {
      EXPECT_NEAR(planes.y.at<uint8_t>(at), c.y, 0.5) << row;
      EXPECT_NEAR(planes.u.at<uint8_t>(at / 2), c.u, 0.5) << row;
      EXPECT_NEAR(planes.v.at<uint8_t>(at / 2), c.v, 0.5) << row;
    }
  }
}

// Planes converted from one description into another in one step land where the picture made
// in the other would, but for a level of rounding; planes read alike are copied.
TEST(Picture, ConvertsPlanesIntoOtherColoursAsThroughBgr) {
  const Colours bt601 = expectedColours({1, 1});
  const Colours bt709 = expectedColours({1280, 720});
  Colours full601 = bt601;
  full601.range = AVCOL_RANGE_JPEG;
  Colours bt470 = bt601;
  bt470.matrix = AVCOL_SPC_BT470BG;
  // Quadrants of four colours, an odd size.
  cv::Mat picture(33, 47, CV_8UC3, cv::Scalar(32, 192, 64));
  picture(cv::Rect(24, 0, 23, 16)).setTo(cv::Scalar(160, 40, 200));
  picture(cv::Rect(0, 16, 24, 17)).setTo(cv::Scalar(20, 120, 230));
  picture(cv::Rect(24, 16, 23, 17)).setTo(cv::Scalar(200, 80, 40));
  const struct {
    Colours from, to;
    bool alike;
  } cases[] = {
      {bt601, bt709, false},   {bt709, bt601, false}, {full601, bt601, false},
      {bt601, full601, false}, {bt601, bt470, true},  {bt709, bt709, true},
  };
  for (const auto& c : cases) {
    const std::string row =
        cv::format("%d/%d into %d/%d", c.from.matrix, c.from.range, c.to.matrix, c.to.range);
    EXPECT_EQ(readAlike(c.from, c.to), c.alike) << row;
    const Planes from = testing::planesOf(picture, c.from);
    const Planes expected = testing::planesOf(picture, c.to);
    Planes converted;
    convertPlanes(from, c.from, c.to, converted);
    ASSERT_EQ(converted.size(), picture.size()) << row;
    ASSERT_EQ(converted.u.size(), from.u.size()) << row;
    if (c.alike) {
      EXPECT_EQ(cv::norm(converted.y, from.y, cv::NORM_INF), 0) << row;
      EXPECT_EQ(cv::norm(converted.u, from.u, cv::NORM_INF), 0) << row;
      continue;
    }
    // Away from the quadrants' edges, where the chroma of a block is mixed.
    const cv::Rect inside[4] = {{2, 2, 18, 10}, {28, 2, 16, 10}, {2, 20, 18, 10}, {28, 20, 16, 10}};
    for (const cv::Rect& area : inside) {
      const cv::Rect half(area.x / 2, area.y / 2, area.width / 2, area.height / 2);
      EXPECT_LE(cv::norm(converted.y(area), expected.y(area), cv::NORM_INF), 1) << row << area;
      EXPECT_LE(cv::norm(converted.u(half), expected.u(half), cv::NORM_INF), 1) << row << area;
      EXPECT_LE(cv::norm(converted.v(half), expected.v(half), cv::NORM_INF), 1) << row << area;
    }
  }
}

// Black as each range holds it, with no chroma; scaled planes keep their chroma at half their
// size, an odd side's rounded up.
TEST(Picture, FillsBlackAndScalesEachPlane) {
  Colours full = expectedColours({1, 1});
  full.range = AVCOL_RANGE_JPEG;
  for (const auto& [colours, luma] :
       {std::pair<Colours, double>{expectedColours({1, 1}), 16}, {full, 0}}) {
    Planes planes;
    planes.create({5, 3});
    ASSERT_EQ(planes.u.size(), cv::Size(3, 2));
    fillBlack(planes, colours);
    EXPECT_EQ(cv::mean(planes.y)[0], luma);
    EXPECT_EQ(cv::mean(planes.u)[0], 128);
    EXPECT_EQ(cv::mean(planes.v)[0], 128);
  }
  const Planes big = testing::planesOf(cv::Mat(40, 60, CV_8UC3, cv::Scalar(40, 90, 200)));
  Planes small;
  scalePlanes(big, {15, 9}, small);
  ASSERT_EQ(small.size(), cv::Size(15, 9));
  ASSERT_EQ(small.u.size(), cv::Size(8, 5));
  EXPECT_NEAR(cv::mean(small.y)[0], cv::mean(big.y)[0], 0.01);
  EXPECT_NEAR(cv::mean(small.v)[0], cv::mean(big.v)[0], 0.01);
}

}  // namespace
}  // namespace cliptail
