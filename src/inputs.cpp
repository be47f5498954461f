#include "inputs.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "fit_frame.h"
#include "numbered_images.h"
#include "output_ticks.h"
#include "picture.h"
#include "progress.h"

namespace cliptail {

// The prefix is matched case by case and taken off once: "file:file:a.avi" gives "file:a.avi".
std::string localPath(const char* name) {
  constexpr const char* kPrefix = "file:";
  const size_t length = std::strlen(kPrefix);
  return std::strncmp(name, kPrefix, length) == 0 ? name + length : name;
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

bool readTurnedFrame(VideoDecoder& decoder, const Orientation& orientation, Planes& frame,
                     Planes* unturned) {
  if (orientation.upright()) return decoder.next(frame);
  Planes own;
  Planes& read = unturned != nullptr ? *unturned : own;
  if (!decoder.next(read)) return false;
  turnFrame(read, orientation, decoder.givenIn(), frame);
  return true;
}

void convertFirstFrame(VideoDecoder& decoder, const Colours& output, bool keepUntagged,
                       Planes& first) {
  decoder.convertInto(output, keepUntagged);
  Planes converted;
  convertPlanes(first, decoder.givenIn(), output, converted);
  first = converted;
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
      "Input %d ('%s') changes its frame size at frame %lld, from %dx%d to %dx%d; its frames "
      "from there on are scaled to the first size.\n",
      number, name, static_cast<long long>(change.frame + 1), from.width, from.height, to.width,
      to.height);
}

Input videoInput(int number, const char* name, VideoDecoder& decoder, int64_t frameCount,
                 const Planes& first, const InputFile* file, const Orientation& orientation) {
  Input input;
  input.number = number;
  input.name = name;
  input.frameTotal = frameTotal(static_cast<double>(frameCount));
  input.first = &first;
  // Shared by the copies of `next`; used from the reader thread only.
  auto unturned = std::make_shared<Planes>();
  input.next = [&decoder, unturned, orientation, number, name](int32_t i, Planes& frame,
                                                               std::string&, std::string& warning) {
    if (!readTurnedFrame(decoder, orientation, frame, unturned.get())) {
      warning += lossLines(number, name, i, decoder.reads());
      return false;
    }
    const SizeChange change = decoder.sizeChange();
    if (change.frame >= 0) warning = sizeChangeLine(number, name, change, orientation);
    return true;
  };
  input.time = [&decoder] { return decoder.time(); };
  if (file != nullptr)
    input.changed = [file, number, name] { return file->changeLine(number, name); };
  input.cutShort = [&decoder] { return decoder.reads().cutShort; };
  return input;
}

}  // namespace

std::vector<Input> runInputs(RunState& state, const RunPlan& plan, const Colours& colours,
                             const Planes& firstFrame1, const Planes& firstFrame2,
                             const char* name1, const char* name2) {
  std::vector<Input> inputs;
  if (state.imageMode) {
    Input series;
    series.number = 1;
    series.name = name1;
    series.first = &firstFrame1;
    const bool once = !plan.windowed && namesOneFile(name1);
    // Shared by the copies of `next`; used from the reader thread only.
    auto image = std::make_shared<cv::Mat>();
    series.next = [name1, once, image, colours](int32_t i, Planes& frame, std::string& announcement,
                                                std::string&) {
      if (once) return false;
      FrameName name;
      const bool loaded = loadNumberedImage(name1, i, name, *image);
      if (name[0] != '\0') announcement = loadingLine(name);
      if (loaded) bgrToPlanes(*image, colours, frame);
      return loaded;
    };
    inputs.push_back(std::move(series));
  } else {
    inputs.push_back(videoInput(1, name1, *state.decoder1, state.demuxer1->frameCount(),
                                firstFrame1, state.file1.get(), plan.orientation1));
  }
  if (state.decoder2) {
    inputs.push_back(videoInput(2, name2, *state.decoder2, state.demuxer2->frameCount(),
                                firstFrame2, state.file2.get(), plan.orientation2));
  }
  for (Input& input : inputs) {
    input.colours = colours;
    // The progress counts output frames, as many as the input lasts at its own speed.
    const Demuxer* demuxer = (input.number == 1 ? state.demuxer1 : state.demuxer2).get();
    if (plan.keepSpeed && demuxer != nullptr) {
      input.frameTotal = outputFramesOf(input.frameTotal, demuxer->rate(), plan.outputRate);
    }
  }
  return inputs;
}

void announceInput(int number) {
  std::fputs(number == 1 ? "Processing the 1st input stream ... \n"
                         : "Processing the 2nd input stream ... \n",
             stdout);
}

namespace {

// A slot from the free ones made ready for frame `i` of `input`.
void beginSlot(FrameSlot& slot, const Input& input, int32_t i, bool last) {
  slot.input = input.number;
  slot.frame = i + 1;
  slot.total = input.frameTotal;
  slot.lastInput = last;
  slot.name = input.name;
  slot.announcement.clear();
  slot.warning.clear();
  slot.fitted = nullptr;
  slot.shown = nullptr;
  slot.time = -1;
  slot.repeats = 1;
  slot.tick = i;
}

// `frame` fitted to the output in the slot and, unless `shown` is empty, made BGR at that size
// for the window; false when memory ran out.
bool fitInto(FrameSlot& slot, const Planes& frame, cv::Size output, const Colours& colours,
             cv::Size shown) {
  try {
    slot.fitted = &fitFrame(frame, output, colours, slot.canvas);
    // Here rather than where it is shown, which would take that time from the pacing.
    if (!shown.empty()) {
      planesToBgr(*slot.fitted, colours, shown, slot.bgr, slot.small);
      slot.shown = &slot.bgr;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Stored once, a frame held long takes its time out of the input's: said of its first.
void sayIfHeld(FrameSlot& slot, const Input& input, const OutputTicks& ticks, bool& said) {
  if (said || ticks.lastStep() <= kHeldFrameMs) return;
  said = true;
  slot.warning = heldFrameLine(input.number, input.name, ticks.lastStep() / 1000) + slot.warning;
}

}  // namespace

bool readInputs(const std::vector<Input>& inputs, const RunPlan& plan, FrameQueue& queue,
                size_t stage, cv::Size shown,
                const std::function<void(const FrameSlot&)>& onFrame) {
  const cv::Size output = plan.outputSize;
  bool cutShort = false;  // a part that ends early lets the next one play
  bool failed = false;
  for (const Input& input : inputs) {
    const Colours colours = described(input.colours, output);
    OutputTicks ticks(plan.outputRate);
    bool heldSaid = false;
    // At its own speed a frame is put once the next one's time says how long it lasts.
    FrameSlot* held = nullptr;
    const auto putHeld = [&](int64_t repeats) {
      if (held == nullptr) return;
      held->repeats = repeats;
      held->tick = ticks.placed() - repeats;
      if (repeats > 0 && onFrame) onFrame(*held);
      queue.put(held, stage);
      held = nullptr;
    };
    for (int32_t i = 0;; ++i) {
      FrameSlot* slot = queue.take(FrameQueue::kFree);
      if (slot == nullptr) {
        if (held != nullptr) queue.put(held, FrameQueue::kFree);
        return !failed && !cutShort;  // the run stopped
      }
      beginSlot(*slot, input, i, &input == &inputs.back());
      ReadResult read = ReadResult::kFrame;
      if (i > 0) {
        read = guardedRead(
            [&] { return input.next(i, slot->read, slot->announcement, slot->warning); });
      }
      // What was read after a change is not the input's: it is dropped, and the run ends.
      const std::string change = i > 0 && input.changed ? input.changed() : "";
      if (!change.empty()) {
        putHeld(ticks.end());
        slot->warning += change;
        failed = true;
        queue.put(slot, stage);
        break;
      }
      if (read == ReadResult::kFrame) {
        if (input.time) slot->time = input.time();
        if (!fitInto(*slot, i == 0 ? *input.first : slot->read, output, colours, shown)) {
          read = ReadResult::kOutOfMemory;
        }
      }
      if (read == ReadResult::kOutOfMemory) {
        putHeld(ticks.end());
        std::fprintf(stderr, "Ran out of memory at frame %lld of input %d; the run ends there.\n",
                     static_cast<long long>(slot->frame), input.number);
        failed = true;
        queue.put(slot, FrameQueue::kFree);
        break;
      }
      if (read == ReadResult::kFrame) {
        const int64_t before = ticks.next(slot->time);
        if (plan.keepSpeed) {
          putHeld(before);
          held = slot;
          continue;
        }
        sayIfHeld(*slot, input, ticks, heldSaid);
      } else {
        putHeld(ticks.end());
      }
      if (slot->fitted != nullptr && onFrame) onFrame(*slot);
      queue.put(slot, stage);  // without a frame, it marks the input's end
      if (read == ReadResult::kNone) {
        cutShort = cutShort || (input.cutShort && input.cutShort());
        break;
      }
    }
    if (failed) break;
  }
  // What was read is still played and stored.
  queue.close(stage);
  return !failed && !cutShort;
}

FrameSlot* PlayingOrder::next(FrameQueue& queue, size_t stage) {
  bool late = false;
  return next(queue, stage, FrameQueue::kForever, late);
}

FrameSlot* PlayingOrder::next(FrameQueue& queue, size_t stage, std::chrono::milliseconds within,
                              bool& late) {
  for (;;) {
    FrameSlot* slot = queue.take(stage, within, late);
    if (slot == nullptr) return nullptr;
    // A frame left out, at its input's own speed, still says its lines.
    const bool played = slot->fitted != nullptr && slot->repeats > 0;
    if (played && slot->input != announced_) {
      if (beforeAnnouncing_) beforeAnnouncing_();
      announceInput(announced_ = slot->input);
    }
    std::fputs(slot->announcement.c_str(), stdout);
    if (!slot->warning.empty()) {
      if (beforeAnnouncing_) beforeAnnouncing_();
      std::fputs(slot->warning.c_str(), stderr);
    }
    if (played) return slot;
    queue.put(slot, FrameQueue::kFree);
  }
}

}  // namespace cliptail
