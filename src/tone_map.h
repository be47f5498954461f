#pragma once

// HDR pictures (HLG, PQ) made into the SDR the output stores: 8-bit 4:2:0 BT.709 at limited
// range, tone-mapped by FFmpeg's filters on the decoding thread.

#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVFilterContext;
struct AVFilterGraph;
struct AVFrame;

namespace cliptail {

struct FilterLibrary;

// The filters that make a picture of this transfer into SDR BT.709 8-bit 4:2:0 at limited
// range, as avfilter_graph_parse_ptr takes them; "" for a transfer that is no HDR.
std::string toneMapChain(AVColorTransferCharacteristic transfer);

// The name users know an HDR transfer by ("HLG", "PQ"); "" for another.
const char* hdrName(AVColorTransferCharacteristic transfer);

// What start-up says of input `number` named `name`, whose first picture was of `transfer`
// and, when `failure` is not empty, could not be made SDR for that reason; "" when it is no
// HDR. `stored` says whether the run stores its frames or only shows them.
std::string hdrLine(int number, const std::string& name, AVColorTransferCharacteristic transfer,
                    const std::string& failure, bool stored);

class ToneMap {
 public:
  // The filters run on `threads` besides the caller's when that is more than one.
  explicit ToneMap(int threads) : threads_(threads) {}
  ~ToneMap();
  ToneMap(const ToneMap&) = delete;
  ToneMap& operator=(const ToneMap&) = delete;

  // Replaces an HDR `picture` by its SDR, with the same times and tagged so; any other picture
  // is left as it is, and so is an HDR one that cannot be made SDR, as failure() then says.
  void apply(AVFrame* picture);

  // The HDR transfer of the first HDR picture given, or AVCOL_TRC_UNSPECIFIED.
  AVColorTransferCharacteristic met() const { return met_; }
  // Why the first HDR picture that could not be made SDR was not; "" when none.
  const std::string& failure() const { return failure_; }

 private:
  // The filters for pictures like `picture`, kept until one comes unlike it; false, failure()
  // said, when they cannot be had.
  bool filtersFor(const AVFrame* picture);
  // The filters for pictures like `picture` on `threads` into graph_; an FFmpeg error code,
  // nothing kept, when they cannot be had.
  int build(const FilterLibrary& filters, const AVFrame* picture, int threads);
  void fail(const std::string& why);

  int threads_;
  AVFilterGraph* graph_ = nullptr;
  AVFilterContext* source_ = nullptr;
  AVFilterContext* sink_ = nullptr;
  AVFrame* mapped_ = nullptr;
  // What the filters were made for.
  int width_ = 0, height_ = 0, format_ = -1;
  AVColorTransferCharacteristic transfer_ = AVCOL_TRC_UNSPECIFIED;
  AVColorTransferCharacteristic met_ = AVCOL_TRC_UNSPECIFIED;
  std::string failure_;
  bool failed_ = false;  // for the pictures the filters were made for
};

}  // namespace cliptail
