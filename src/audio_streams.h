#pragma once

// An input's audio streams as its header describes them, the one carried, and the lines that
// tell the user of them.

#include <string>
#include <vector>

struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVStream;

namespace cliptail {

// One audio stream of a file as its header describes it.
struct AudioStream {
  int index = 0;  // among all the file's streams
  std::string codec;
  int sampleRate = 0;  // 0 when the header does not say
  int channels = 0;
  bool isDefault = false;
};

// For a file of more than one audio stream, the line that names input `number`, its audio
// streams and the one whose sound is carried (by its index); "" otherwise.
std::string audioStreamsLine(int number, const char* name, const std::vector<AudioStream>& streams,
                             int carried);

// The line for input `number` whose sound is not carried, and why; its part is silence.
std::string silentPartLine(int number, const char* name, const std::string& why);

// The streams of `format`: its audio ones, described; the index of its first video one, or -1.
std::vector<AudioStream> audioStreams(const AVFormatContext* format);
int firstVideo(const AVFormatContext* format);
// Why no audio stream of these decodes, for silentPartLine.
std::string whyNoneDecodes(const std::vector<AudioStream>& streams);

// The decoder of `stream`, the one carried, into `decoder` (to be freed by the caller, also
// when it does not open): 0, or FFmpeg's error when it does not open.
int openAudioDecoder(const AVStream* stream, const AVCodec* codec, AVCodecContext*& decoder);

}  // namespace cliptail
