#pragma once

// The one record of a run's handles, its plan once settled, and what came of it.

#include <memory>

#include "demuxer.h"
#include "input_files.h"
#include "output_video.h"
#include "run_plan.h"
#include "video_decoder.h"

namespace cliptail {

// The window is opened by the passes and closed by the clean-up, by this name.
inline constexpr const char* kWindowName = "Cliptail";

// A run from its start-up to its clean-up. The handles are none (null) until opened and
// belong to the record until the clean-up releases them.
struct RunState {
  // The first input is a numbered series of images, read by its pattern, as it opened as no
  // video: it has no demuxer, decoder or file.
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
  // Settled once by the start-up, and none in a run that ended before it; what follows only
  // reads it.
  std::unique_ptr<const RunPlan> plan;
  // An output was named but could not be stored: the run must not end as a success.
  bool outputLost = false;
  // The run could not do all it was asked for: a named second input that does not open,
  // memory that ran out.
  bool failed = false;
};

}  // namespace cliptail
