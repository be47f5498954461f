// Reading a finished file back as a player reads it: its frames counted and their order
// checked by its index, its first and last pictures and its sound decoded.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct AVCodecContext;
struct AVCodecParameters;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace cliptail {

// What a finished file holds, read as a player reads it: its frames, and whether the first and
// the last group of them decode, whole, at the size the file states; and how long its sound
// plays, every packet of it decoded. A count alone passes a file whose header does not match its
// frames, or whose sound does not play.
struct FileContents {
  int64_t frames = 0;
  bool decodes = false;
  double soundSeconds = -1;  // none without a sound stream
  bool soundDecodes = true;
  bool cut = false;  // the reading was given up, and says nothing
};

// Which of a file's pictures are decoded as it is read back: the first and the last group of
// pictures, or one of the two (the sound, then, with the first).
enum class Decoded { kFirstAndLastGroup, kFirst, kLastGroup };

// The file at `name`, given up on `cut`. Where its index lists `expected` frames, in order and
// within the file, they are counted from it and only the pictures decoded are read; otherwise
// every packet is read, as a player reads the file to its end. `threads`: those the encoder
// had, free by now, for the last group of pictures, which from x264 is up to 250 frames: on one
// thread a noisy 1920x1080 one took 13 s to decode.
FileContents readBack(const std::string& name, const std::atomic<bool>& cut, int threads,
                      int64_t expected, Decoded decoded = Decoded::kFirstAndLastGroup);

// The pieces of the read-back that the last group's early decoding (last_group.h) shares.
// A decoder for `stream` on `threads` threads that reports damage as an error, not in lines of
// its own; null when there is none.
AVCodecContext* openCheckingDecoder(const AVCodecParameters* stream, int threads = 1);
// Hands `packet` (null to drain) to `decoder` and takes every frame it gives: false on an
// error, or a frame damaged or not of `width` by `height`.
bool decodesAtSize(AVCodecContext* decoder, const AVPacket* packet, AVFrame* frame, int width,
                   int height);
// Whether the index of `stream` lists `expected` packets (0 for any number), each with bytes,
// in the order of their times, all within `bytes`; the last keyframe's entry into `key`.
bool indexHolds(AVStream* stream, int64_t expected, int64_t bytes, int& key);

}  // namespace cliptail
