#pragma once

#include <cstdint>
#include <functional>

namespace cliptail {

// What FFmpeg told OpenCV's video reader while it read one frame. OpenCV's read() says only
// whether a frame came: false at the end of the video, but also, as measured with OpenCV 4.6,
// after a packet the decoder refused, and after 512 packets of other streams (the sound) read
// before a picture came out, which a decoder that holds back a frame for each of its threads
// reaches on a video of one frame a second or fewer. After either of those the next read goes
// on where the file does.
struct ReadEvents {
  int64_t packets = 0;        // packets of any stream the demuxer gave
  bool fileEnded = false;     // the demuxer came to the end of the file
  bool decoderEnded = false;  // the decoder, emptied, gave its last frame
  int64_t refused = 0;        // packets or frames the decoder could not decode
};

// Runs `read`, recording in `events` the FFmpeg calls it makes in this thread. The calls are
// seen where the reader makes them: this program's definitions come before FFmpeg's, which
// they then call, as for avcodec_open2 (library_threads.cpp).
bool recordEvents(const std::function<bool()>& read, ReadEvents& events);

// What a read that gave no frame means: the video goes on, it has ended, or the reader stopped
// before its end and cannot go on (a demuxer's error, after which OpenCV empties the decoder;
// or no call made at all). `fileEndedBefore`: an earlier read came to the file's end.
enum class NoFrame { kReadOn, kEnd, kCannotGoOn };
NoFrame noFrameMeans(const ReadEvents& read, bool fileEndedBefore);

// What reading an input's video has met so far.
struct VideoReads {
  int64_t undecoded = 0;  // frames that did not decode, left out
  bool fileEnded = false;
  bool cutShort = false;  // the reader could not go on before the end
};

}  // namespace cliptail
