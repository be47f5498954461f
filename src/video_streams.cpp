/*
 * Collects the video streams of an opened input from its stream parameters, decoding nothing, and
 * words a notice from that list alone.
 */
#include "video_streams.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace cliptail {

std::vector<VideoStream> videoStreamsOf(const AVFormatContext* format) {
  std::vector<VideoStream> streams;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    const AVCodecParameters* parameters = stream->codecpar;
    if (parameters->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    VideoStream video;
    // Skipped streams still count: with sound first and two video streams after it, these are 1
    // and 2.
    video.index = static_cast<int>(i);
    video.codec = avcodec_get_name(parameters->codec_id);
    video.size = cv::Size(parameters->width, parameters->height);
    video.stillPicture = (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
    size_t bytes = 0;
    const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &bytes);
    // A missing matrix, or one under 36 bytes, leaves the default orientation.
    if (matrix != nullptr && bytes >= 9 * sizeof(int32_t)) {
      int32_t entries[9];
      // The side data is plain bytes, so it is copied rather than read through an int32_t pointer.
      std::memcpy(entries, matrix, sizeof entries);
      video.orientation = orientationOf(entries);
    }
    streams.push_back(video);
  }
  return streams;
}

std::string streamsLine(int number, const char* name, const std::vector<VideoStream>& streams) {
  // Still pictures count too: a film with cover art has two streams and gets the line.
  if (streams.size() < 2) return "";
  std::string line = "Input " + std::to_string(number) + " ('" + name + "') holds " +
                     std::to_string(streams.size()) +
                     " video streams, and only the first is played:";
  for (size_t i = 0; i < streams.size(); ++i) {
    const VideoStream& s = streams[i];
    line += std::string(i == 0 ? " " : "; ") + "stream " + std::to_string(s.index) + ", " + s.codec;
    // Left out when either side is zero or less.
    if (!s.size.empty()) line += cv::format(" %dx%d", s.size.width, s.size.height);
    if (s.stillPicture) line += ", a still picture";
  }
  return line + ".";
}

}  // namespace cliptail
