#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>

namespace cliptail {

struct SizeChange {
  int64_t frame = -1;  // the first frame of another size, or -1 when none was found
  cv::Size from, to;
};

// OpenCV's reader keeps a stream's first frame size: after a change part-way, the frames it
// gives are frozen, cropped or garbled, and nothing it reports tells. This follows the sizes
// in the stream's headers instead, with FFmpeg's parser for the codec, packet by packet as
// the file is played: no decoding, and no pass over the file before the playing starts.
class SizeWatch {
 public:
  // The first video stream of a local regular file, the one OpenCV's reader plays; null for
  // anything else (a device, a URL would be read twice) and for a codec without a parser.
  // Codecs whose parser reports no size (Motion JPEG, say) never show a change.
  static std::unique_ptr<SizeWatch> open(const char* path);
  ~SizeWatch();
  SizeWatch(const SizeWatch&) = delete;
  SizeWatch& operator=(const SizeWatch&) = delete;

  // Reads on through frame `frame` (counted from 0) and gives the first change of size up to
  // there, once; every other call gives frame -1.
  SizeChange through(int64_t frame);

 private:
  struct Stream;
  explicit SizeWatch(std::unique_ptr<Stream> stream);
  std::unique_ptr<Stream> stream_;
};

}  // namespace cliptail
