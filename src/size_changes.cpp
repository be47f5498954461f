#include "size_changes.h"

#include <sys/stat.h>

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

struct SizeWatch::Stream {
  std::unique_ptr<AVFormatContext, CloseInput> format;
  std::unique_ptr<AVCodecParserContext, FreeParser> parser;
  std::unique_ptr<AVCodecContext, FreeCodec> codec;
  std::unique_ptr<AVPacket, FreePacket> packet;
  int index = -1;
  int64_t frames = 0;  // packets of the stream read so far
  cv::Size first;
  bool done = false;  // the change was told, or the file ended
};

std::unique_ptr<SizeWatch> SizeWatch::open(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  auto stream = std::make_unique<Stream>();
  AVFormatContext* opened = nullptr;
  // "file:" so that the name means this file, as stat saw it, and nothing FFmpeg would expand.
  if (avformat_open_input(&opened, (std::string("file:") + path).c_str(), nullptr, nullptr) != 0) {
    return nullptr;
  }
  stream->format.reset(opened);
  AVFormatContext* format = stream->format.get();
  const auto firstVideo = [format] {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
        return static_cast<int>(i);
    }
    return -1;
  };
  stream->index = firstVideo();
  // Probing decodes frames, 15 ms of start-up for a 1920x1080 H.264 input: it is needed only
  // where the header leaves the codec or the size out (a transport stream's has neither).
  const AVCodecParameters* stated =
      stream->index < 0 ? nullptr : format->streams[stream->index]->codecpar;
  if (stated == nullptr || stated->codec_id == AV_CODEC_ID_NONE || stated->width <= 0 ||
      stated->height <= 0) {
    if (avformat_find_stream_info(format, nullptr) < 0) return nullptr;
    stream->index = firstVideo();
  }
  if (stream->index < 0) return nullptr;
  const AVCodecParameters* parameters = format->streams[stream->index]->codecpar;
  stream->parser.reset(av_parser_init(parameters->codec_id));
  stream->codec.reset(avcodec_alloc_context3(nullptr));
  stream->packet.reset(av_packet_alloc());
  if (!stream->parser || !stream->codec || !stream->packet ||
      avcodec_parameters_to_context(stream->codec.get(), parameters) < 0) {
    return nullptr;
  }
  // The demuxer hands over whole frames already.
  stream->parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  // Nothing but the one stream's packets need be read.
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != stream->index) format->streams[i]->discard = AVDISCARD_ALL;
  }
  return std::unique_ptr<SizeWatch>(new SizeWatch(std::move(stream)));
}

SizeWatch::SizeWatch(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
SizeWatch::~SizeWatch() = default;

SizeChange SizeWatch::through(int64_t frame) {
  Stream& s = *stream_;
  AVPacket* packet = s.packet.get();
  while (!s.done && s.frames <= frame) {
    if (av_read_frame(s.format.get(), packet) < 0) {
      s.done = true;
      break;
    }
    if (packet->stream_index == s.index) {
      uint8_t* data = nullptr;
      int size = 0;
      av_parser_parse2(s.parser.get(), s.codec.get(), &data, &size, packet->data, packet->size,
                       AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      // Some parsers set the size on the parser, others on the codec context.
      const cv::Size seen = s.parser->width > 0 && s.parser->height > 0
                                ? cv::Size(s.parser->width, s.parser->height)
                                : cv::Size(s.codec->width, s.codec->height);
      const int64_t at = s.frames++;
      if (seen.area() > 0) {
        if (s.first.empty()) {
          s.first = seen;
        } else if (seen != s.first) {
          s.done = true;
          av_packet_unref(packet);
          return {at, s.first, seen};
        }
      }
    }
    av_packet_unref(packet);
  }
  return {};
}

}  // namespace cliptail
