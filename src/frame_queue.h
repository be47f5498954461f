// The ring of frame slots that connects the run's stages, and the one map of those stages.
//
// A run is a road that data travels forward only, a stage a room, each stage on its thread:
//
//   demuxer ──video packets──> video_decoder (tone_map) ──pictures──> picture: the frame
//      │                        as 4:2:0 planes in the output's colours, turned (orientation)
//      │                        and fitted (fit_frame), on the reader thread (inputs)
//      │                                          │
//      │                             frame_queue: these slots, stage to stage
//      │                                          │
//      │                   window_passes (shown, paced) or headless_passes (stored at once)
//      │                                          │
//      │                       output_video: video_encoder ──packets──┐
//      └──sound packets──> input_sound ──> joined_sound ──> output_sound ──packets──> muxer
//                                                │                                    │
//                         window_sound (played as shown)       the file (output_file) ┘
//
// The demuxer opens each input once and hands each reader (the video's decoder, the sound's)
// its own packets. The sound is made for the frames as they are written and pushed to the one
// muxer with the pictures' packets; nothing is pulled back up the road. Start-up (startup)
// opens the stages and settles the run's sizes, rates and thread budget (run_sizing) before
// the first frame; the finish (output_video) closes the file and reads it back (read_back).

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "picture.h"

namespace cliptail {

// One frame on its way from the reader through the display to the writer. The buffers stay
// with the slot, so a frame of the same size is decoded into memory already there.
struct FrameSlot {
  Planes read;
  Planes canvas;
  // `read`, `canvas` or a first frame, in the output's colours: what is shown and written.
  // Null in the slot that marks the end of an input.
  const Planes* fitted = nullptr;
  // What a window shows: `fitted` in BGR (in `bgr`), at the size shown, scaled down into
  // `small` first when it is shown smaller. Null without a window.
  Planes small;
  cv::Mat bgr;
  const cv::Mat* shown = nullptr;
  int input = 0;
  int64_t frame = 0;  // counted from 1
  int64_t total = 0;  // the input's frame count; 0 when unknown
  bool lastInput = false;
  double time = -1;  // its own time in its input, in milliseconds; negative when unknown
  // The output frames it takes, each input at its own speed: 0 when it is left out, more when
  // it is repeated, else 1; and the first of them, counted from 0 in its input.
  int64_t repeats = 1;
  int64_t tick = 0;
  const char* name = "";
  // A line for standard output, printed when the frame is played, so that the report keeps
  // to the playing order however far the reader runs ahead.
  std::string announcement;
  // The same for standard error: what the reader found wrong with the frame.
  std::string warning;
};

// A fixed ring of slots that pass from stage to stage (stage 0 holds the free ones), each
// stage served by one thread: slots come out of a stage in the order they went in, and a
// stage with nothing in it waits, so memory stays flat however long the inputs are.
class FrameQueue {
 public:
  static constexpr size_t kFree = 0;

  FrameQueue(size_t slots, size_t stages);
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // The oldest slot in `stage`, waiting for one; null once the stage is closed and empty, or
  // stopped.
  FrameSlot* take(size_t stage);
  // The same, waiting `within` at most: null with `late` set when nothing came in time.
  static constexpr std::chrono::milliseconds kForever = std::chrono::milliseconds::max();
  FrameSlot* take(size_t stage, std::chrono::milliseconds within, bool& late);
  void put(FrameSlot* slot, size_t stage);
  // Nothing more will be put into `stage`: what is in it is still taken, then null.
  void close(size_t stage);
  // `stage` is served no more: its waits return null at once.
  void stop(size_t stage);
  // Every stage stops.
  void cancel();

 private:
  struct Stage {
    std::deque<FrameSlot*> waiting;
    std::condition_variable filled;
    bool closed = false;
    bool stopped = false;
  };
  std::vector<FrameSlot> slots_;
  std::vector<Stage> stages_;
  std::mutex mutex_;
};

}  // namespace cliptail
