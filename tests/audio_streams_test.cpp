/*
 * Checks the one-line summary of an input's audio streams: nothing is said for no stream or a
 * single one, while two are listed by number, codec, rate and channels, with the carried one
 * named.
 */
#include "audio_streams.h"

#include <gtest/gtest.h>

namespace cliptail {
namespace {

TEST(AudioStreamsLine, NamesTheStreamsAndTheOneCarried) {
  const AudioStream commentary{1, "mp3", 44100, 1, false};
  const AudioStream main{2, "aac", 48000, 2, true};
  // A rate of 0 is left out of the line, and six channels are given as a count.
  const AudioStream surround{3, "ac3", 0, 6, false};
  struct Case {
    std::vector<AudioStream> streams;
    int carried;
    std::string line;
  } cases[] = {
      {{}, 0, ""},
      {{main}, 2, ""},
      {{commentary, main},
       2,
       "Input 1 ('x.mkv') holds 2 audio streams, and the sound of stream 2 is carried: stream 1, "
       "mp3 44100 Hz mono; stream 2, aac 48000 Hz stereo, the default."},
      {{commentary, surround},
       1,
       "Input 1 ('x.mkv') holds 2 audio streams, and the sound of stream 1 is carried: stream 1, "
       "mp3 44100 Hz mono; stream 3, ac3 6 channels."},
  };
  for (const Case& c : cases) EXPECT_EQ(audioStreamsLine(1, "x.mkv", c.streams, c.carried), c.line);
}

}  // namespace
}  // namespace cliptail
