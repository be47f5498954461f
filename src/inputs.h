#pragma once

// The inputs as the passes meet them, and the reader thread that reads and fits every frame.

#include <chrono>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "frame_queue.h"
#include "orientation.h"
#include "run_plan.h"
#include "run_state.h"
#include "video_decoder.h"

namespace cliptail {

// The local file that the video reader opens for an input name: FFmpeg takes "file:x.avi"
// and "file:///home/x.avi" as the file after the prefix (it strips "file:" and nothing more),
// so they are the same file as "x.avi" and "/home/x.avi". Any other name is itself.
std::string localPath(const char* name);

// The next frame of `decoder`, turned to `orientation`; false at its end, or when the reader
// cannot go on before it, as the decoder's reads then say. `unturned`, when given, holds the
// frame as read (buffers kept from frame to frame), which are otherwise allocated for each frame
// turned.
bool readTurnedFrame(VideoDecoder& decoder, const Orientation& orientation, Planes& frame,
                     Planes* unturned = nullptr);

// The first frame of `decoder`, read before the output's colours were settled, in those
// colours, and the decoder giving every frame after it in them; an untagged picture kept as it
// is with `keepUntagged` (VideoDecoder::convertInto).
void convertFirstFrame(VideoDecoder& decoder, const Colours& output, bool keepUntagged,
                       Planes& first);

// The lines that end an input's part: the frames that did not decode, and whether the reader
// stopped after frame `frames` before the end.
std::string lossLines(int number, const char* name, int64_t frames, const VideoReads& reads);

// What came of reading a frame: the library throws on some files (an image whose header
// claims more pixels than it allows) and when memory runs out.
enum class ReadResult { kFrame, kNone, kOutOfMemory };
ReadResult guardedRead(const std::function<bool()>& read);

// One input as the passes meet it: its first frame, read at start-up, then frame i >= 1
// from `next`, which is false when there is none and may leave a line for the report and
// one for standard error.
struct Input {
  int number = 0;
  const char* name = "";
  int64_t frameTotal = 0;  // 0 when unknown
  // The colours of its frames, the first and every one `next` gives: those the run carries
  // its frames in (run_plan.h).
  Colours colours;
  const Planes* first = nullptr;
  std::function<bool(int32_t i, Planes& frame, std::string& announcement, std::string& warning)>
      next;
  // The own time of the frame read last, in milliseconds (its timestamp); none when unknown.
  std::function<double()> time;
  // After each read: a line when the file changed under the reader (input_files.h), which
  // ends the run there; none for an input that is no file held.
  std::function<std::string()> changed;
  // At its end: whether the reader stopped before the end of the file, which fails the run.
  std::function<bool()> cutShort;
};

// The run's inputs in playing order: the first, then the second when it is open, their first
// frames in `colours`. In image mode `name1` is the frame pattern; a pattern that names one
// file for every number plays it again and again in a window, or, without one, once. Its
// images are converted into `colours`.
std::vector<Input> runInputs(RunState& state, const RunPlan& plan, const Colours& colours,
                             const Planes& firstFrame1, const Planes& firstFrame2,
                             const char* name1, const char* name2);

// "Processing the 1st input stream ... " and so on, before each input's frames.
void announceInput(int number);

// The reader thread: every frame of every input, fitted to the plan's output size, taken from
// the free slots and put into `stage` in playing order, each input followed by a slot that
// marks its end; unless `shown` is empty, also made BGR at that size for the window (in the
// input's colours). Stops when the free slots are stopped. Memory running out, or an input
// file that changes under the reader, ends the reading, said so; what was read before is still
// played. False when the inputs were not read whole: so, or a part cut short before its end.
// `onFrame`, when given, learns each frame read (its input, number and own time) as it is put
// into the stage.
bool readInputs(const std::vector<Input>& inputs, const RunPlan& plan, FrameQueue& queue,
                size_t stage, cv::Size shown,
                const std::function<void(const FrameSlot&)>& onFrame = {});

// Takes the frames from a stage of the queue in playing order, printing the report that
// goes with them: the input's announcement, then the frame's own lines.
class PlayingOrder {
 public:
  // `beforeAnnouncing` clears the way for an input's announcement (a progress line, say).
  explicit PlayingOrder(std::function<void()> beforeAnnouncing = {})
      : beforeAnnouncing_(std::move(beforeAnnouncing)) {}
  // Null at the end of the inputs, or once the stage is stopped.
  FrameSlot* next(FrameQueue& queue, size_t stage);
  // The same, waiting `within` at most for each slot: null with `late` set when the next
  // frame did not come in time, to be asked for again.
  FrameSlot* next(FrameQueue& queue, size_t stage, std::chrono::milliseconds within, bool& late);

 private:
  std::function<void()> beforeAnnouncing_;
  int announced_ = 0;
};

}  // namespace cliptail
