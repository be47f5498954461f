/*
 * Reads what a file's header says of its streams, words it for the user and opens the decoder of
 * the stream chosen. audioStreams builds the list that audioStreamsLine and whyNoneDecodes read,
 * and the latter's reason goes into silentPartLine. Nothing here decodes or picks the stream to
 * carry; the caller passes that in.
 */
#include "audio_streams.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace cliptail {
namespace {

std::string channelsText(int channels) {
  return channels == 1 ? "mono" : channels == 2 ? "stereo" : std::to_string(channels) + " channels";
}

}  // namespace

int firstVideo(const AVFormatContext* format) {
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int>(i);
  }
  return -1;
}

std::vector<AudioStream> audioStreams(const AVFormatContext* format) {
  std::vector<AudioStream> streams;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* stream = format->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    AudioStream described;
    // The index counts all the file's streams, not just the audio ones: with video at 0, the first
    // audio stream may be 1, so it differs from the position in the returned list.
    described.index = static_cast<int>(i);
    described.codec = avcodec_get_name(stream->codecpar->codec_id);
    described.sampleRate = stream->codecpar->sample_rate;
    described.channels = stream->codecpar->ch_layout.nb_channels;
    described.isDefault = (stream->disposition & AV_DISPOSITION_DEFAULT) != 0;
    streams.push_back(described);
  }
  return streams;
}

std::string whyNoneDecodes(const std::vector<AudioStream>& streams) {
  // An empty list gets this general text too, so exactly one stream exists below.
  if (streams.size() != 1) return "none of its audio streams can be decoded here";
  // audioStreams filled the codec with the same function, so an unknown codec compares equal to
  // the name given for AV_CODEC_ID_NONE.
  return streams[0].codec == avcodec_get_name(AV_CODEC_ID_NONE)
             ? "its codec is not one FFmpeg knows"
             : "its codec, " + streams[0].codec + ", cannot be decoded here";
}

std::string audioStreamsLine(int number, const char* name, const std::vector<AudioStream>& streams,
                             int carried) {
  if (streams.size() < 2) return "";
  std::string line = "Input " + std::to_string(number) + " ('" + name + "') holds " +
                     std::to_string(streams.size()) + " audio streams, and the sound of stream " +
                     std::to_string(carried) + " is carried:";
  for (size_t i = 0; i < streams.size(); ++i) {
    const AudioStream& s = streams[i];
    // A list may read "stream 1, aac 48000 Hz stereo, the default; stream 2, ac3 48000 Hz 6
    // channels". A rate or channel count of 0 is unknown and left out.
    line += std::string(i == 0 ? " " : "; ") + "stream " + std::to_string(s.index) + ", " + s.codec;
    if (s.sampleRate > 0) line += " " + std::to_string(s.sampleRate) + " Hz";
    if (s.channels > 0) line += " " + channelsText(s.channels);
    if (s.isDefault) line += ", the default";
  }
  return line + ".";
}

std::string silentPartLine(int number, const char* name, const std::string& why) {
  return "The sound of input " + std::to_string(number) + " ('" + name +
         "') is not carried: " + why + "; its part of the output is silent.";
}

int openAudioDecoder(const AVStream* stream, const AVCodec* codec, AVCodecContext*& decoder) {
  // Assigned before anything can fail, so the caller holds either null or a context to free,
  // whatever is returned.
  decoder = avcodec_alloc_context3(codec);
  if (decoder == nullptr) return AVERROR(ENOMEM);
  const int error = avcodec_parameters_to_context(decoder, stream->codecpar);
  if (error < 0) return error;
  // The codec parameters carry no time base, so the decoder is told here what unit the packets'
  // timestamps are in.
  decoder->pkt_timebase = stream->time_base;
  decoder->thread_count = 1;  // audio decodes fast enough, and a thread limit binds
  // A packet that does not decode is counted and named once; the decoder's own lines about it
  // would be many, in its own words.
  decoder->log_level_offset = AV_LOG_TRACE;
  // The offset is added to each message's level, so an error at 16 becomes 72, beyond even trace
  // at 56. It is set before opening so that it covers messages from the opening too.
  return avcodec_open2(decoder, codec, nullptr);
}

}  // namespace cliptail
