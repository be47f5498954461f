#include "size_changes.h"

#include <sys/stat.h>

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace cliptail {
namespace {

struct CloseInput {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct FreeParser {
  void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
};
struct FreeCodec {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct FreePacket {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

}  // namespace

SizeChange findSizeChange(const char* path) {
  SizeChange change;
  struct stat info;
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return change;
  AVFormatContext* opened = nullptr;
  // "file:" so that the name means this file, as stat saw it, and nothing FFmpeg would expand.
  if (avformat_open_input(&opened, (std::string("file:") + path).c_str(), nullptr, nullptr) != 0) {
    return change;
  }
  std::unique_ptr<AVFormatContext, CloseInput> format(opened);
  if (avformat_find_stream_info(format.get(), nullptr) < 0) return change;
  int stream = -1;
  for (unsigned i = 0; i < format->nb_streams && stream < 0; ++i) {
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
      stream = static_cast<int>(i);
  }
  if (stream < 0) return change;
  const AVCodecParameters* parameters = format->streams[stream]->codecpar;
  std::unique_ptr<AVCodecParserContext, FreeParser> parser(av_parser_init(parameters->codec_id));
  std::unique_ptr<AVCodecContext, FreeCodec> codec(avcodec_alloc_context3(nullptr));
  std::unique_ptr<AVPacket, FreePacket> packet(av_packet_alloc());
  if (!parser || !codec || !packet || avcodec_parameters_to_context(codec.get(), parameters) < 0) {
    return change;
  }
  // The demuxer hands over whole frames already.
  parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  // Nothing but the one stream's packets need be read.
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != stream) format->streams[i]->discard = AVDISCARD_ALL;
  }

  // The lines FFmpeg logs on the way are for the pass that plays the file.
  const int logLevel = av_log_get_level();
  av_log_set_level(AV_LOG_QUIET);
  cv::Size first;
  for (int64_t frame = 0; change.frame < 0 && av_read_frame(format.get(), packet.get()) >= 0;) {
    if (packet->stream_index == stream) {
      uint8_t* data = nullptr;
      int size = 0;
      av_parser_parse2(parser.get(), codec.get(), &data, &size, packet->data, packet->size,
                       AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      // Some parsers set the size on the parser, others on the codec context.
      const cv::Size seen = parser->width > 0 && parser->height > 0
                                ? cv::Size(parser->width, parser->height)
                                : cv::Size(codec->width, codec->height);
      if (seen.area() > 0) {
        if (first.empty()) {
          first = seen;
        } else if (seen != first) {
          change = {frame, first, seen};
        }
      }
      ++frame;
    }
    av_packet_unref(packet.get());
  }
  av_log_set_level(logLevel);
  return change;
}

}  // namespace cliptail
