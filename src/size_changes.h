#pragma once

#include <cstdint>
#include <opencv2/core.hpp>

namespace cliptail {

// OpenCV's reader keeps a stream's first frame size: after a change part-way, the frames it
// gives are frozen, cropped or garbled, and nothing it reports tells. Found instead by a pass
// over the packets with FFmpeg's parser for the codec, which reads the sizes from the stream's
// headers without decoding a frame.
struct SizeChange {
  int64_t frame = -1;  // the first frame of another size, or -1 when none was found
  cv::Size from, to;
};

// Looks at the first video stream, as OpenCV's reader plays it, of a local regular file only:
// anything else (a device, a URL) might never end or would be fetched twice. Codecs whose
// parser reports no size (Motion JPEG, say) are not checked.
SizeChange findSizeChange(const char* path);

}  // namespace cliptail
