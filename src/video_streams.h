#pragma once

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "orientation.h"

namespace cliptail {

// One video stream of a file as its header describes it.
struct VideoStream {
  int index = 0;  // among all the file's streams
  std::string codec;
  cv::Size size;              // empty when the header does not say
  bool stillPicture = false;  // cover art and the like
  // As its display matrix turns it; the size above is before the turn.
  Orientation orientation;
};

// The video streams of a local regular file, in the file's order; none for anything else (a
// device or a URL would be read twice) or a file FFmpeg does not open.
std::vector<VideoStream> videoStreams(const char* path);

// OpenCV's reader plays the first video stream of a file, whatever the others hold: a still
// picture placed before the video plays alone. For a file of more than one, the line that
// names input `number`, its video streams and the one played; "" otherwise.
std::string streamsLine(int number, const char* name, const std::vector<VideoStream>& streams);

}  // namespace cliptail
