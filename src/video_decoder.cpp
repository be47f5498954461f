/*
 * Decodes the played stream of a demuxer into frames of one size, that of the first picture.
 * next() takes pictures from the decoder, feeding it packets when it runs dry, and give() turns
 * each into planes, noting its colours and time. convertInto() sets the output colours for the
 * frames that follow.
 */
#include "video_decoder.h"

#include "picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace cliptail {

std::unique_ptr<VideoDecoder> VideoDecoder::open(Demuxer& demuxer, int threads) {
  std::unique_ptr<VideoDecoder> decoder(new VideoDecoder(demuxer, std::max(threads, 1)));
  const AVStream* stream = demuxer.played();
  decoder->index_ = stream->index;
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return nullptr;
  decoder->context_ = avcodec_alloc_context3(codec);
  decoder->packet_ = av_packet_alloc();
  decoder->picture_ = av_frame_alloc();
  if (decoder->context_ == nullptr || decoder->packet_ == nullptr || decoder->picture_ == nullptr ||
      avcodec_parameters_to_context(decoder->context_, stream->codecpar) < 0) {
    return nullptr;
  }
  decoder->context_->thread_count = std::max(threads, 1);
  decoder->context_->pkt_timebase = stream->time_base;
  if (avcodec_open2(decoder->context_, codec, nullptr) < 0) return nullptr;
  // Joined last, so that no earlier return leaves a reader behind in the demuxer.
  decoder->reader_ = demuxer.join({decoder->index_});
  return decoder;
}

// A failed open() ends here too, with some pointers still null, which these FFmpeg and swscale
// calls accept.
VideoDecoder::~VideoDecoder() {
  if (reader_ >= 0) demuxer_.leave(reader_);
  avcodec_free_context(&context_);
  av_packet_free(&packet_);
  av_frame_free(&picture_);
  sws_freeContext(scaler_);
}

bool VideoDecoder::next(Planes& frame) {
  for (;;) {
    const int received = avcodec_receive_frame(context_, picture_);
    if (received == 0) {
      // HDR is SDR from here on: stored, shown and described as such.
      toneMap_.apply(picture_);
      const bool given = give(frame);
      av_frame_unref(picture_);
      if (given) return true;
      ++reads_.undecoded;
      continue;
    }
    // While draining no packet can follow to get past an error, so any code but a picture ends the
    // stream.
    if (received == AVERROR_EOF || draining_) return false;
    if (received != AVERROR(EAGAIN)) {
      ++reads_.undecoded;
      continue;
    }
    switch (demuxer_.read(reader_, packet_)) {
      case Demuxer::Read::kPacket: {
        // Sent only after the decoder asked for input, so it has room for the packet.
        const int sent = avcodec_send_packet(context_, packet_);
        if (sent < 0 && sent != AVERROR(EAGAIN)) ++reads_.undecoded;
        av_packet_unref(packet_);
        break;
      }
      case Demuxer::Read::kEnd:
        reads_.fileEnded = true;
        // A null packet starts the draining: the pictures held back for reordering come out on the
        // next turns.
        avcodec_send_packet(context_, nullptr);
        draining_ = true;
        break;
      case Demuxer::Read::kError:
        // What the decoder holds is still given: it was read whole.
        reads_.cutShort = true;
        avcodec_send_packet(context_, nullptr);
        draining_ = true;
        break;
    }
  }
}

bool VideoDecoder::give(Planes& frame) {
  const cv::Size size(picture_->width, picture_->height);
  const Colours expected = expectedColours(size);
  Planes picture;
  Colours in;
  if (!pictureToPlanes(picture_, converting_ ? into_ : expected, scaler_, converted_, picture,
                       in)) {
    // A picture without a size is skipped and counted by next(); any other failure is thrown.
    if (size.empty()) return false;
    throw cv::Exception(cv::Error::StsNoMem, "no memory for a picture", __func__, __FILE__,
                        __LINE__);
  }
  // These and rgb_ must be set before takenIn() below, which reads them.
  stated_ = statedColours(picture_);
  colours_ = described(stated_, size);
  const AVPixFmtDescriptor* format =
      av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture_->format));
  rgb_ = format != nullptr && (format->flags & AV_PIX_FMT_FLAG_RGB) != 0;
  if (given_ == 0) first_ = size;
  if (size != first_) {
    // Only the first change is kept, with the index from 0 of the frame it came at.
    if (change_.frame < 0) change_ = {given_, first_, size};
    // The frames keep the size the run was settled on.
    scalePlanes(picture, first_, scaled_);
    picture = scaled_;
  }
  // Each picture converted once, straight into the frame.
  givenIn_ = converting_ ? into_ : in;
  convertPlanes(picture, takenIn(in), givenIn_, frame);
  const AVStream* stream = demuxer_.played();
  int64_t stamp = picture_->best_effort_timestamp;
  if (stamp == AV_NOPTS_VALUE) stamp = picture_->pkt_dts;
  const int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
  // In milliseconds from the stream's start: at a 1/90000 time base, stamp 171000 with start
  // 126000 gives 500. A picture without a timestamp gets 0.
  time_ = stamp == AV_NOPTS_VALUE
              ? 0
              : static_cast<double>(stamp - start) * av_q2d(stream->time_base) * 1000;
  ++given_;
  return true;
}

void VideoDecoder::convertInto(const Colours& output, bool keepUntagged) {
  into_ = output;
  converting_ = true;
  keepUntagged_ = keepUntagged;
  // Reads the three fields set above, so it comes last; it restates the colours of the frame
  // already given under the new rule.
  givenIn_ = takenIn(givenIn_);
}

Colours VideoDecoder::takenIn(const Colours& in) const {
  // An RGB picture's samples are made here, in the matrix it was converted with: never kept.
  return keepUntagged_ && !rgb_ && isUntagged(stated_) && in == colours_ ? described(stated_, into_)
                                                                         : in;
}

SizeChange VideoDecoder::sizeChange() {
  // A change is told once; before it and after that the result is a default SizeChange.
  if (changeSaid_ || change_.frame < 0) return {};
  changeSaid_ = true;
  return change_;
}

}  // namespace cliptail
