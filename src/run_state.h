#pragma once

// The one record of a run's handles, rates and sizes, settled at start-up.

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>

#include "colours.h"
#include "demuxer.h"
#include "input_files.h"
#include "orientation.h"
#include "output_video.h"
#include "video_decoder.h"

namespace cliptail {

// The window is opened by the passes and closed by the clean-up, by this name.
inline constexpr const char* kWindowName = "Cliptail";

// Everything a run settles at start-up. The handles are none (null) until opened and
// belong to the record until the clean-up releases them.
struct RunState {
  bool imageMode = false;
  // Each input video as it is read: its demuxer and, after it, its video's decoder.
  std::unique_ptr<Demuxer> demuxer1;
  std::unique_ptr<Demuxer> demuxer2;
  std::unique_ptr<VideoDecoder> decoder1;
  std::unique_ptr<VideoDecoder> decoder2;
  // The files of the two inputs, where they are local files, held while they are read.
  std::unique_ptr<InputFile> file1;
  std::unique_ptr<InputFile> file2;
  std::unique_ptr<OutputVideo> writer;
  int32_t inputRate1 = 0;
  int32_t inputRate2 = 0;
  int32_t outputRate = 0;
  // Each input lasts as long as its own timestamps say, its frames repeated or left out to the
  // output rate, rather than every frame stored once.
  bool keepSpeed = false;
  // How each input's frames are turned as they are read; the sizes below are the turned ones.
  Orientation orientation1;
  Orientation orientation2;
  // The colours the frames are carried, stored and shown in: the output's.
  Colours colours;
  int32_t width1 = 0;
  int32_t height1 = 0;
  int32_t width2 = 0;
  int32_t height2 = 0;
  int32_t outputWidth = 0;
  int32_t outputHeight = 0;
  // An output was named but could not be stored: the run must not end as a success.
  bool outputLost = false;
  // The run could not do all it was asked for: a named second input that does not open,
  // memory that ran out.
  bool failed = false;
};

}  // namespace cliptail
