#pragma once

// The video streams an input holds, named when there are several, and how each is turned.

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "orientation.h"

struct AVFormatContext;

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

// The video streams of an opened input, in the file's order, as its header states them.
std::vector<VideoStream> videoStreamsOf(const AVFormatContext* format);

// The first video stream is played (demuxer.h). For a file of more than one, the line that
// names input `number`, its video streams and the one played; "" otherwise.
std::string streamsLine(int number, const char* name, const std::vector<VideoStream>& streams);

}  // namespace cliptail
