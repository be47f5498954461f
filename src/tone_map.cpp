#include "tone_map.h"

#include <cstdio>

#include "colours.h"
#include "filter_library.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

namespace cliptail {

std::string toneMapChain(AVColorTransferCharacteristic transfer) {
  // SDR white is at 203 cd/m² in both (BT.2408), there taken as linear 1, so that the tone
  // curve leaves what is below it nearly as it is: mobius, linear up to 0.6, kept the SDR
  // colours within 8 and PQ's 400 and 1000 cd/m² apart; from 0.3, its default, they came 25
  // darker, and hable's halved them. The curve sees BT.709's primaries, whose colours it
  // keeps. zscale alone clips what is above SDR white, and at its own reference white (100)
  // takes HLG's at 75% far above it.
  std::string hdr;
  switch (transfer) {
    case AVCOL_TRC_ARIB_STD_B67:
      // HLG peaks at 1000 cd/m²: there it reaches SDR white.
      hdr =
          "zscale=tin=arib-std-b67:t=linear:npl=203,format=gbrpf32le,zscale=p=bt709,"
          "tonemap=tonemap=mobius:param=0.6:peak=4.93";
      break;
    case AVCOL_TRC_SMPTE2084:
      // The curve's peak is the one the picture's light levels say, 10000 cd/m² otherwise.
      hdr =
          "zscale=tin=smpte2084:t=linear:npl=203,format=gbrpf32le,zscale=p=bt709,"
          "tonemap=tonemap=mobius:param=0.6";
      break;
    default:
      return "";
  }
  // Last, the picture as the encoders and the window take it.
  return hdr + ",zscale=t=bt709:m=bt709:p=bt709:r=tv,format=yuv420p";
}

const char* hdrName(AVColorTransferCharacteristic transfer) {
  switch (transfer) {
    case AVCOL_TRC_ARIB_STD_B67:
      return "HLG";
    case AVCOL_TRC_SMPTE2084:
      return "PQ";
    default:
      return "";
  }
}

std::string hdrLine(int number, const std::string& name, AVColorTransferCharacteristic transfer,
                    const std::string& failure, bool stored) {
  if (!isHdr(transfer)) return "";
  const std::string input =
      "Input " + std::to_string(number) + " ('" + name + "') is HDR (" + hdrName(transfer) + ")";
  const std::string kept = stored ? "stored" : "shown";
  if (failure.empty()) return input + "; it is " + kept + " as SDR (BT.709).";
  return input + " and cannot be made SDR (" + failure + "); it is " + kept +
         " as decoded, its colours washed out.";
}

ToneMap::~ToneMap() {
  if (graph_ != nullptr) filterLibrary()->graphFree(&graph_);
  av_frame_free(&mapped_);
}

void ToneMap::fail(const std::string& why) {
  if (failure_.empty()) failure_ = why;
  failed_ = true;
}

bool ToneMap::filtersFor(const AVFrame* picture) {
  if (graph_ != nullptr || failed_) {
    if (picture->width == width_ && picture->height == height_ && picture->format == format_ &&
        picture->color_trc == transfer_) {
      return !failed_;
    }
    if (graph_ != nullptr) filterLibrary()->graphFree(&graph_);
    source_ = sink_ = nullptr;
  }
  width_ = picture->width;
  height_ = picture->height;
  format_ = picture->format;
  transfer_ = picture->color_trc;
  failed_ = false;
  const FilterLibrary* filters = filterLibrary();
  if (filters == nullptr) {
    fail("FFmpeg's filters could not be loaded");
    return false;
  }
  for (const char* name : {"zscale", "tonemap"}) {
    if (filters->getByName(name) == nullptr) {
      fail(std::string("FFmpeg's ") + name + " filter is not there");
      return false;
    }
  }
  if (mapped_ == nullptr) mapped_ = av_frame_alloc();
  if (mapped_ == nullptr) {
    fail("there was no memory for its filters");
    return false;
  }
  int done = build(*filters, picture, threads_);
  // A process that may start no more threads still has its pictures made SDR, more slowly.
  if (done < 0 && threads_ > 1) done = build(*filters, picture, 1);
  if (done < 0) {
    char error[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(done, error, sizeof error);
    fail(std::string("FFmpeg's filters would not take it: ") + error);
    return false;
  }
  return true;
}

int ToneMap::build(const FilterLibrary& filters, const AVFrame* picture, int threads) {
  graph_ = filters.graphAlloc();
  if (graph_ == nullptr) return AVERROR(ENOMEM);
  // Slices of a picture on each thread: the tone curve, in floating point, takes 30 ms of one
  // core for a 1920x1080 picture.
  graph_->nb_threads = threads;
  const AVRational aspect =
      picture->sample_aspect_ratio.num > 0 ? picture->sample_aspect_ratio : AVRational{1, 1};
  char arguments[160];
  // The times are the picture's own, put back after: any base does.
  std::snprintf(arguments, sizeof arguments,
                "video_size=%dx%d:pix_fmt=%d:time_base=1/1:pixel_aspect=%d/%d", picture->width,
                picture->height, picture->format, aspect.num, aspect.den);
  AVFilterInOut* outputs = filters.inoutAlloc();
  AVFilterInOut* inputs = filters.inoutAlloc();
  int done = outputs == nullptr || inputs == nullptr ? AVERROR(ENOMEM) : 0;
  if (done >= 0) {
    done = filters.createFilter(&source_, filters.getByName("buffer"), "in", arguments, nullptr,
                                graph_);
  }
  if (done >= 0) {
    done = filters.createFilter(&sink_, filters.getByName("buffersink"), "out", nullptr, nullptr,
                                graph_);
  }
  if (done >= 0) {
    outputs->name = av_strdup("in");
    outputs->filter_ctx = source_;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink_;
    done =
        filters.parse(graph_, toneMapChain(picture->color_trc).c_str(), &inputs, &outputs, nullptr);
  }
  filters.inoutFree(&inputs);
  filters.inoutFree(&outputs);
  if (done >= 0) done = filters.config(graph_, nullptr);
  if (done < 0) {
    filters.graphFree(&graph_);
    source_ = sink_ = nullptr;
  }
  return done;
}

void ToneMap::apply(AVFrame* picture) {
  if (!isHdr(picture->color_trc)) return;
  if (met_ == AVCOL_TRC_UNSPECIFIED) met_ = picture->color_trc;
  if (!filtersFor(picture)) return;
  // What the picture leaves unsaid is what HDR is mastered in.
  if (picture->colorspace == AVCOL_SPC_UNSPECIFIED) picture->colorspace = AVCOL_SPC_BT2020_NCL;
  if (picture->color_primaries == AVCOL_PRI_UNSPECIFIED) {
    picture->color_primaries = AVCOL_PRI_BT2020;
  }
  if (picture->color_range == AVCOL_RANGE_UNSPECIFIED) picture->color_range = AVCOL_RANGE_MPEG;
  const int64_t pts = picture->pts;
  const int64_t bestEffort = picture->best_effort_timestamp;
  const int64_t dts = picture->pkt_dts;
  const FilterLibrary* filters = filterLibrary();
  // Each picture comes out as it goes in: these filters hold none back.
  av_frame_unref(mapped_);
  if (av_frame_ref(mapped_, picture) < 0 || filters->addFrame(source_, mapped_) < 0 ||
      filters->getFrame(sink_, mapped_) < 0) {
    av_frame_unref(mapped_);
    fail("its filters gave no picture");
    return;
  }
  av_frame_unref(picture);
  av_frame_move_ref(picture, mapped_);
  picture->pts = pts;
  picture->best_effort_timestamp = bestEffort;
  picture->pkt_dts = dts;
  picture->colorspace = AVCOL_SPC_BT709;
  picture->color_primaries = AVCOL_PRI_BT709;
  picture->color_trc = AVCOL_TRC_BT709;
  picture->color_range = AVCOL_RANGE_MPEG;
}

}  // namespace cliptail
