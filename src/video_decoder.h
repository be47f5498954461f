#pragma once

// The video decoding stage: the packets of the stream a demuxer plays, decoded by libavcodec
// on the threads the run gives it, each picture with its own time, as 4:2:0 planes in the
// output's colours.

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>

#include "colours.h"
#include "demuxer.h"
#include "picture.h"
#include "tone_map.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace cliptail {

// What reading an input's video has met so far.
struct VideoReads {
  int64_t undecoded = 0;  // packets or pictures the decoder could not decode, left out
  bool fileEnded = false;
  bool cutShort = false;  // the demuxer could not go on before the end
};

// The first picture of another size than the first's.
struct SizeChange {
  int64_t frame = -1;  // counted from 0; -1 when there is none
  cv::Size from, to;
};

class VideoDecoder {
 public:
  // The stream `demuxer` plays, decoded on `threads` (one decodes in the caller's thread); null
  // when its codec has no decoder here or it does not open.
  static std::unique_ptr<VideoDecoder> open(Demuxer& demuxer, int threads);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // The next picture, into `frame`, in the colours given by convertInto, or until then in its
  // own (an RGB picture in those expected of its size); false at the end, or where the demuxer
  // cannot go on, as reads() then says. A picture of another size than the first is scaled to
  // it. Pictures that do not decode are counted and left out. Throws cv::Exception when memory
  // runs out.
  bool next(Planes& frame);

  // The colours of the picture given last as it says them, as described().
  const Colours& colours() const { return colours_; }
  // Those the frame given last is in.
  const Colours& givenIn() const { return givenIn_; }
  // From now on every picture is given in the matrix and range of these, the output's. With
  // `keepUntagged` (an output whose container keeps no colour tags) a picture that states no
  // matrix is taken as in the output's already, the frame given last too: its samples are
  // stored as they are, and every player reads the file as it reads the input.
  void convertInto(const Colours& output, bool keepUntagged = false);

  // The time of the picture given last, in milliseconds from the stream's start; 0 when the
  // stream does not say.
  double time() const { return time_; }
  const VideoReads& reads() const { return reads_; }
  // Whether the pictures are HDR made SDR, and what kept them from being so.
  const ToneMap& toneMap() const { return toneMap_; }
  // The first change of size up to the picture given last, once; frame -1 otherwise.
  SizeChange sizeChange();

  // The threads a decoder given `threads` starts beside the caller's.
  static int threadsStarted(int threads) { return threads <= 1 ? 0 : threads; }

 private:
  VideoDecoder(Demuxer& demuxer, int threads) : demuxer_(demuxer), toneMap_(threads) {}
  bool give(Planes& frame);

  Demuxer& demuxer_;
  int index_ = -1;
  int reader_ = -1;  // among the demuxer's
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* picture_ = nullptr;
  SwsContext* scaler_ = nullptr;
  bool draining_ = false;
  int64_t given_ = 0;
  cv::Size first_;
  SizeChange change_;
  bool changeSaid_ = false;
  double time_ = 0;
  // The colours a picture in `in`, its own as described(), is taken in.
  Colours takenIn(const Colours& in) const;

  Colours stated_;    // as the picture given last states them
  bool rgb_ = false;  // whether it was RGB
  Colours colours_;
  Colours givenIn_;
  Colours into_;
  bool converting_ = false;
  bool keepUntagged_ = false;
  Planes converted_;  // a picture of another format, as swscale made it
  Planes scaled_;     // a picture of another size, scaled
  VideoReads reads_;
  ToneMap toneMap_;
};

}  // namespace cliptail
