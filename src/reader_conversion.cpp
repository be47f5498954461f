/*
 * Stands in for swscale's sws_scale: a full-frame limited-range BT.601 YUV 4:2:0 to BGR conversion
 * at unchanged size goes to OpenCV's cvtColor, the rest to FFmpeg's function. conversionOf reads
 * the settings from the context, convertedByOpenCv judges them, and yuv420ToBgr packs the planes
 * and converts them. The packed planes stay in a thread-local buffer, where takeDecodedPlanes can
 * fetch them once, on the thread that converted. planesHold checks what copyPlanes relies on.
 */
#include "reader_conversion.h"

#include <dlfcn.h>

#include <cstring>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace cliptail {
namespace {

// cvtColor takes the planes one after the other, as I420 lays them out; a decoder's have gaps
// between them.
thread_local cv::Mat packed;
// True from a successful conversion until its planes are taken or forgotten or the next
// yuv420ToBgr starts.
thread_local bool packedFresh = false;

// An option that cannot be read gives -1, which matches no format or size that convertedByOpenCv
// accepts.
int64_t option(SwsContext* context, const char* name) {
  int64_t value = -1;
  return av_opt_get_int(context, name, 0, &value) < 0 ? -1 : value;
}

PictureConversion conversionOf(SwsContext* context, int sliceTop, int sliceHeight) {
  PictureConversion conversion;
  conversion.sourceFormat = static_cast<int>(option(context, "src_format"));
  conversion.targetFormat = static_cast<int>(option(context, "dst_format"));
  conversion.source = {static_cast<int>(option(context, "srcw")),
                       static_cast<int>(option(context, "srch"))};
  conversion.target = {static_cast<int>(option(context, "dstw")),
                       static_cast<int>(option(context, "dsth"))};
  conversion.flags = option(context, "sws_flags");
  int* sourceTable = nullptr;
  int* targetTable = nullptr;
  int sourceRange = 0, targetRange = 0, brightness = 0, contrast = 0, saturation = 0;
  // The call must succeed before the tables are compared, as it is what sets the pointers.
  // Contrast and saturation are 16.16 fixed point, so 1 << 16 means unchanged.
  conversion.bt601LimitedRange =
      sws_getColorspaceDetails(context, &sourceTable, &sourceRange, &targetTable, &targetRange,
                               &brightness, &contrast, &saturation) >= 0 &&
      std::memcmp(sourceTable, sws_getCoefficients(SWS_CS_ITU601), 4 * sizeof(int)) == 0 &&
      sourceRange == 0 && brightness == 0 && contrast == 1 << 16 && saturation == 1 << 16;
  conversion.sliceTop = sliceTop;
  conversion.sliceHeight = sliceHeight;
  return conversion;
}

}  // namespace

// The flags must equal SWS_BICUBIC exactly, so one extra flag sends the picture to FFmpeg. Sizes
// must be even because a chroma sample covers 2x2 pixels, and the slice must be the whole picture
// because it is converted in one go.
bool convertedByOpenCv(const PictureConversion& c) {
  return c.sourceFormat == AV_PIX_FMT_YUV420P && c.targetFormat == AV_PIX_FMT_BGR24 &&
         c.flags == SWS_BICUBIC && c.bt601LimitedRange && c.source == c.target &&
         c.source.width > 0 && c.source.height > 0 && c.source.width % 2 == 0 &&
         c.source.height % 2 == 0 && c.sliceTop == 0 && c.sliceHeight == c.source.height;
}

bool yuv420ToBgr(const uint8_t* const planes[3], const int strides[3], cv::Size size, uint8_t* bgr,
                 int bgrStride) {
  try {
    // Cleared first, so that an exception midway cannot leave half-written planes marked as fresh.
    packedFresh = false;
    // A 640x480 picture takes 720 rows of 640 bytes: 480 of luma, then two chroma planes of
    // 320x240, 76800 bytes or 120 rows each.
    packed.create(size.height * 3 / 2, size.width, CV_8UC1);
    const cv::Size chroma(size.width / 2, size.height / 2);
    uint8_t* const u = packed.ptr(size.height);
    uint8_t* const packedPlanes[3] = {packed.data, u, u + chroma.area()};
    for (int i = 0; i < 3; ++i) {
      const cv::Size plane = i == 0 ? size : chroma;
      // The stride as row step skips the decoder's gaps. The destination header already has the
      // plane's size and type, so copyTo writes into `packed` rather than allocating.
      cv::Mat(plane, CV_8UC1, const_cast<uint8_t*>(planes[i]), static_cast<size_t>(strides[i]))
          .copyTo(cv::Mat(plane, CV_8UC1, packedPlanes[i]));
    }
    cv::Mat target(size, CV_8UC3, bgr, static_cast<size_t>(bgrStride));
    cv::cvtColor(packed, target, cv::COLOR_YUV2BGR_I420);
    packedFresh = true;
    return true;
  } catch (const cv::Exception&) {
    return false;
  }
}

bool takeDecodedPlanes(cv::Mat& planes) {
  if (!packedFresh) return false;
  // No pixels are copied: the caller's old buffer becomes the next `packed`, and create reuses it
  // when size and type fit, so nothing else may still be sharing it.
  cv::swap(planes, packed);
  packedFresh = false;
  return true;
}

// A conversion passed straight to FFmpeg leaves the flag alone, so planes of an earlier picture
// stay on offer until this is called.
void forgetDecodedPlanes() { packedFresh = false; }

bool planesHold(const cv::Mat& planes, cv::Size frame) {
  const int height = planes.rows / 3 * 2;
  return planes.type() == CV_8UC1 && planes.isContinuous() && planes.rows % 3 == 0 &&
         planes.cols % 2 == 0 && planes.cols >= frame.width && height >= frame.height &&
         frame.width > 0 && frame.height > 0;
}

// Copies the top left `size` of each plane, tightly packed; `into` needs size.area() * 3 / 2 bytes
// for an even size. Taking 320x240 from 640x480 moves `from` by 307200 bytes after luma and `into`
// by 76800.
void copyPlanes(const cv::Mat& planes, cv::Size size, uint8_t* into) {
  const cv::Size whole(planes.cols, planes.rows / 3 * 2);
  const uint8_t* from = planes.data;
  for (int i = 0; i < 3; ++i) {
    const cv::Size plane = i == 0 ? whole : whole / 2;
    const cv::Size part = i == 0 ? size : size / 2;
    cv::Mat(plane, CV_8UC1, const_cast<uint8_t*>(from))(cv::Rect({0, 0}, part))
        .copyTo(cv::Mat(part, CV_8UC1, into));
    from += plane.area();
    into += part.area();
  }
}

}  // namespace cliptail

// Every conversion the process asks of swscale comes through here, OpenCV's reader's among
// them: this program's definition comes before FFmpeg's, which it calls for the rest.
extern "C" int sws_scale(SwsContext* context, const uint8_t* const source[],
                         const int sourceStride[], int sliceTop, int sliceHeight,
                         uint8_t* const target[], const int targetStride[]) {
  using Scale = int (*)(SwsContext*, const uint8_t* const[], const int[], int, int,
                        uint8_t* const[], const int[]);
  // RTLD_NEXT searches the libraries after this one, so it finds FFmpeg's definition and not this
  // function again.
  static const Scale ffmpegs = reinterpret_cast<Scale>(dlsym(RTLD_NEXT, "sws_scale"));
  if (ffmpegs == nullptr) return -1;
  if (context != nullptr && source != nullptr && source[0] != nullptr && source[1] != nullptr &&
      source[2] != nullptr && target != nullptr && target[0] != nullptr) {
    const cliptail::PictureConversion conversion =
        cliptail::conversionOf(context, sliceTop, sliceHeight);
    const cv::Size size = conversion.source;
    // Negative strides, used for flipped pictures, fail these tests and go to FFmpeg; yuv420ToBgr
    // casts strides to size_t and could not take them. It comes last because it does the work, and
    // if it fails FFmpeg converts the whole picture.
    if (cliptail::convertedByOpenCv(conversion) && sourceStride[0] >= size.width &&
        sourceStride[1] >= size.width / 2 && sourceStride[2] >= size.width / 2 &&
        targetStride[0] >= 3 * size.width &&
        cliptail::yuv420ToBgr(source, sourceStride, size, target[0], targetStride[0])) {
      return size.height;
    }
  }
  return ffmpegs(context, source, sourceStride, sliceTop, sliceHeight, target, targetStride);
}
