/*
 * Reads the frames of one or two videos, or of a numbered image series, and hands them in playing
 * order from a reader thread to whoever takes them off a stage of the queue. runInputs wraps each
 * source in an Input whose callbacks hide how it is read; readInputs drives those callbacks, fills
 * recycled slots and puts them on the stage; PlayingOrder takes them off, prints their lines and
 * gives the end markers back to the free slots. A slot whose `fitted` is null carries no picture:
 * it ends an input and may still bring text. Failures reach the rest of the run through
 * `state.failed`, while the loss counts of each video gather in its VideoReads.
 */
#include "inputs.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "fit_frame.h"
#include "numbered_images.h"
#include "progress.h"
#include "reader_conversion.h"
#include "size_changes.h"

namespace cliptail {

// The prefix is matched case by case and taken off once: "file:file:a.avi" gives "file:a.avi".
std::string localPath(const char* name) {
  constexpr const char* kPrefix = "file:";
  const size_t length = std::strlen(kPrefix);
  return std::strncmp(name, kPrefix, length) == 0 ? name + length : name;
}

bool readFrame(cv::VideoCapture& capture, cv::Mat& frame, VideoReads& reads) {
  for (;;) {
    ReadEvents events;
    const bool read = recordEvents([&] { return capture.read(frame); }, events);
    // Kept from before this read, since noFrameMeans is told apart whether the file had already
    // ended or ended during it.
    const bool fileEndedBefore = reads.fileEnded;
    reads.fileEnded = reads.fileEnded || events.fileEnded;
    // Added before the result is looked at, so frames refused on the way to a good one count too.
    reads.undecoded += events.refused;
    if (read) return !frame.empty();
    // Only FFmpeg's reader is seen in its calls; another's false is its end.
    if (capture.getBackendName() != "FFMPEG") return false;
    // Only kReadOn goes round the loop again; of the two ways out, just kCannotGoOn sets
    // `cutShort`, which later fails the run.
    switch (noFrameMeans(events, fileEndedBefore)) {
      case NoFrame::kReadOn:
        break;
      case NoFrame::kEnd:
        return false;
      case NoFrame::kCannotGoOn:
        reads.cutShort = true;
        return false;
    }
  }
}

// Empty when nothing was lost. Both lines can appear together, the undecoded frames first.
std::string lossLines(int number, const char* name, int64_t frames, const VideoReads& reads) {
  std::string lines;
  if (reads.undecoded > 0) {
    const bool one = reads.undecoded == 1;
    lines += cv::format("%lld frame%s of input %d ('%s') did not decode and %s left out.\n",
                        static_cast<long long>(reads.undecoded), one ? "" : "s", number, name,
                        one ? "was" : "were");
  }
  if (reads.cutShort) {
    lines += cv::format(
        "The video reader could not read on after frame %lld of input %d ('%s'), before the end "
        "of the file; its part ends there.\n",
        static_cast<long long>(frames), number, name);
  }
  return lines;
}

// An upright video is read straight into `frame` and leaves `unturned` untouched; otherwise the
// picture is read into one buffer and turned into another.
bool readTurnedFrame(cv::VideoCapture& capture, VideoReads& reads, const Orientation& orientation,
                     cv::Mat& frame, cv::Mat* unturned) {
  if (orientation.upright()) return readFrame(capture, frame, reads);
  cv::Mat own;
  cv::Mat& read = unturned != nullptr ? *unturned : own;
  if (!readFrame(capture, read, reads)) return false;
  turnFrame(read, orientation, frame);
  return true;
}

// Planes of the wrong size are refused, and `planes` is released on every failure, so a reused
// slot cannot keep those of an earlier frame.
bool keepDecodedPlanes(bool asDecoded, const cv::Mat& frame, cv::Mat& planes) {
  if (asDecoded && takeDecodedPlanes(planes) && planesHold(planes, frame.size())) return true;
  planes.release();
  return false;
}

// The specific handlers must stay ahead of std::exception, their base, or running out of memory
// would pass for an ordinary end of input. Any other exception does count as one: kNone.
ReadResult guardedRead(const std::function<bool()>& read) {
  try {
    return read() ? ReadResult::kFrame : ReadResult::kNone;
  } catch (const cv::Exception& e) {
    return e.code == cv::Error::StsNoMem ? ReadResult::kOutOfMemory : ReadResult::kNone;
  } catch (const std::bad_alloc&) {
    return ReadResult::kOutOfMemory;
  } catch (const std::exception&) {
    return ReadResult::kNone;
  }
}

namespace {

// The sizes as the frames are shown: turned, as the first frame's size was told.
std::string sizeChangeLine(int number, const char* name, const SizeChange& change,
                           const Orientation& orientation) {
  const cv::Size from = turnedSize(change.from, orientation);
  const cv::Size to = turnedSize(change.to, orientation);
  return cv::format(
      "Input %d ('%s') changes its frame size at frame %lld, from %dx%d to %dx%d; the video "
      "reader keeps the first size, so the frames from there on may come out frozen, cropped "
      "or garbled.\n",
      number, name, static_cast<long long>(change.frame + 1), from.width, from.height, to.width,
      to.height);
}

// The Input holds references and bare pointers to the capture, the reads, the first frame, its
// planes, the file and the name, so all of these must outlive it and its copies.
Input videoInput(int number, const char* name, cv::VideoCapture& capture, VideoReads& reads,
                 const cv::Mat& first, const cv::Mat& firstPlanes, const InputFile* file,
                 const Orientation& orientation) {
  Input input;
  input.number = number;
  input.name = name;
  input.frameTotal = frameTotal(capture.get(cv::CAP_PROP_FRAME_COUNT));
  input.first = &first;
  input.asDecoded = orientation.upright();
  if (!firstPlanes.empty()) input.firstPlanes = &firstPlanes;
  // Shared by the copies of `next`; read from the reader thread only.
  std::shared_ptr<SizeWatch> sizes = SizeWatch::open(localPath(name).c_str());
  // Shared because a std::function may be copied; it also keeps the unturned picture's buffer from
  // one frame to the next.
  auto unturned = std::make_shared<cv::Mat>();
  input.next = [&capture, &reads, sizes, unturned, orientation, number, name](
                   int32_t i, cv::Mat& frame, std::string&, std::string& warning) {
    if (!readTurnedFrame(capture, reads, orientation, frame, unturned.get())) {
      // Frames 0 to i - 1 were delivered, so `i` is their count: a read that fails at i = 120 is
      // reported as stopping after frame 120.
      warning += lossLines(number, name, i, reads);
      return false;
    }
    if (sizes) {
      // `i` counts only delivered frames, so the undecoded ones are added to get the place in the
      // file: i = 10 with 2 lost looks through frame 12. A negative `change.frame` means no
      // change.
      const SizeChange change = sizes->through(i + reads.undecoded);
      if (change.frame >= 0) warning = sizeChangeLine(number, name, change, orientation);
    }
    return true;
  };
  // From the frame's own timestamp, as the reader keeps it from its last decode.
  input.time = [&capture] { return capture.get(cv::CAP_PROP_POS_MSEC); };
  if (file != nullptr)
    input.changed = [file, number, name] { return file->changeLine(number, name); };
  input.cutShort = [&reads] { return reads.cutShort; };
  return input;
}

}  // namespace

// The result points into `state`, both first frames and both names, which must stay in place until
// reading is over.
std::vector<Input> runInputs(RunState& state, const cv::Mat& firstFrame1,
                             const cv::Mat& firstFrame2, const char* name1, const char* name2,
                             bool endless) {
  std::vector<Input> inputs;
  if (state.imageMode) {
    Input series;
    series.number = 1;
    series.name = name1;
    series.first = &firstFrame1;
    const bool once = !endless && namesOneFile(name1);
    series.next = [name1, once](int32_t i, cv::Mat& frame, std::string& announcement,
                                std::string&) {
      // The first frame comes from `series.first`, so refusing i = 1 plays the image exactly once.
      if (once) return false;
      FrameName name;
      const bool loaded = loadNumberedImage(name1, i, name, frame);
      // Set even when loading failed, so the name tried is still printed, by way of the end
      // marker.
      if (name[0] != '\0') announcement = loadingLine(name);
      return loaded;
    };
    inputs.push_back(std::move(series));
  } else {
    inputs.push_back(videoInput(1, name1, *state.capture1, state.reads1, firstFrame1,
                                state.firstPlanes1, state.file1.get(), state.orientation1));
  }
  if (state.capture2) {
    inputs.push_back(videoInput(2, name2, *state.capture2, state.reads2, firstFrame2,
                                state.firstPlanes2, state.file2.get(), state.orientation2));
  }
  return inputs;
}

void announceInput(int number) {
  std::fputs(number == 1 ? "Processing the 1st input stream ... \n"
                         : "Processing the 2nd input stream ... \n",
             stdout);
}

// Frame 0 is the one read at start-up and skips `next`; from i = 1 on, each turn reads, checks the
// file for changes, fits, scales and passes the slot on.
void readInputs(const std::vector<Input>& inputs, RunState& state, FrameQueue& queue, size_t stage,
                cv::Size shown, const std::function<void(const FrameSlot&)>& onFrame) {
  const cv::Size output(state.outputWidth, state.outputHeight);
  bool cutShort = false;  // a part that ends early lets the next one play
  for (const Input& input : inputs) {
    for (int32_t i = 0;; ++i) {
      FrameSlot* slot = queue.take(FrameQueue::kFree);
      if (slot == nullptr) return;  // the run stopped
      slot->input = input.number;
      slot->frame = i + 1;
      slot->total = input.frameTotal;
      slot->name = input.name;
      // Slots are recycled, so text and pointers of their last use are cleared here; a stale
      // `fitted` would turn an end marker into a frame.
      slot->announcement.clear();
      slot->warning.clear();
      slot->fitted = nullptr;
      slot->shown = nullptr;
      slot->planes = nullptr;
      slot->time = -1;
      ReadResult read = ReadResult::kFrame;
      if (i > 0) {
        // Drops planes left from an earlier read, so that those taken below can only belong to
        // this one.
        forgetDecodedPlanes();
        read = guardedRead(
            [&] { return input.next(i, slot->read, slot->announcement, slot->warning); });
      }
      // What was read after a change is not the input's: it is dropped, and the run ends.
      const std::string change = i > 0 && input.changed ? input.changed() : "";
      if (!change.empty()) {
        slot->warning += change;
        state.failed = true;
        // `fitted` is still null, so this slot ends the input and carries the warning to
        // PlayingOrder; `state.failed` then stops the outer loop.
        queue.put(slot, stage);
        break;
      }
      if (read == ReadResult::kFrame) {
        const cv::Mat& frame = i == 0 ? *input.first : slot->read;
        if (input.time) slot->time = input.time();
        try {
          slot->fitted = &fitFrame(frame, output, slot->canvas);
          // fitFrame returned the frame itself, so nothing was resized and the decoded planes
          // still match the picture; a fitted copy goes without them.
          if (input.asDecoded && slot->fitted == &frame) {
            if (i == 0) {
              slot->planes = input.firstPlanes;
            } else if (keepDecodedPlanes(true, frame, slot->decoded)) {
              slot->planes = &slot->decoded;
            }
          }
          // Here rather than where it is shown, which would take that time from the pacing.
          slot->shown =
              shown.empty() ? slot->fitted : &scaleFrame(*slot->fitted, shown, slot->scaled);
        } catch (const std::exception&) {
          read = ReadResult::kOutOfMemory;
        }
      }
      if (read == ReadResult::kOutOfMemory) {
        std::fprintf(stderr, "Ran out of memory at frame %lld of input %d; the run ends there.\n",
                     static_cast<long long>(slot->frame), input.number);
        state.failed = true;
        // Back to the free slots rather than the stage: no end marker follows here, and closing
        // the stage below ends the playing.
        queue.put(slot, FrameQueue::kFree);
        break;
      }
      // Called before the slot is put, because after that the thread taking from the stage may
      // already be using or recycling it.
      if (slot->fitted != nullptr && onFrame) onFrame(*slot);
      queue.put(slot, stage);  // without a frame, it marks the input's end
      if (read == ReadResult::kNone) {
        cutShort = cutShort || (input.cutShort && input.cutShort());
        break;
      }
    }
    if (state.failed) break;
  }
  // Held back until every input has been read, since setting it earlier would trip the check above
  // and skip the next input.
  if (cutShort) state.failed = true;
  // What was read is still played and stored.
  queue.close(stage);
}

FrameSlot* PlayingOrder::next(FrameQueue& queue, size_t stage) {
  bool late = false;
  return next(queue, stage, FrameQueue::kForever, late);
}

// `within` applies to each slot taken, so a call that passes over an end marker may wait longer in
// all. End markers print their lines and go back to the free slots without being returned.
FrameSlot* PlayingOrder::next(FrameQueue& queue, size_t stage, std::chrono::milliseconds within,
                              bool& late) {
  for (;;) {
    FrameSlot* slot = queue.take(stage, within, late);
    if (slot == nullptr) return nullptr;
    // `announced_` starts at 0 and inputs count from 1, so the first frame of each input triggers
    // its announcement once; an end marker never does.
    if (slot->fitted != nullptr && slot->input != announced_) {
      if (beforeAnnouncing_) beforeAnnouncing_();
      announceInput(announced_ = slot->input);
    }
    std::fputs(slot->announcement.c_str(), stdout);
    if (!slot->warning.empty()) {
      if (beforeAnnouncing_) beforeAnnouncing_();
      std::fputs(slot->warning.c_str(), stderr);
    }
    if (slot->fitted != nullptr) return slot;
    queue.put(slot, FrameQueue::kFree);
  }
}

}  // namespace cliptail
