#include "inputs.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "fit_frame.h"
#include "numbered_images.h"
#include "progress.h"
#include "size_changes.h"

namespace cliptail {

std::string localPath(const char* name) {
  constexpr const char* kPrefix = "file:";
  const size_t length = std::strlen(kPrefix);
  return std::strncmp(name, kPrefix, length) == 0 ? name + length : name;
}

bool readFrame(cv::VideoCapture& capture, cv::Mat& frame) {
  return capture.read(frame) && !frame.empty();
}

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

std::string sizeChangeLine(int number, const char* name, const SizeChange& change) {
  return cv::format(
      "Input %d ('%s') changes its frame size at frame %lld, from %dx%d to %dx%d; the video "
      "reader keeps the first size, so the frames from there on may come out frozen, cropped "
      "or garbled.\n",
      number, name, static_cast<long long>(change.frame + 1), change.from.width, change.from.height,
      change.to.width, change.to.height);
}

Input videoInput(int number, const char* name, cv::VideoCapture& capture, const cv::Mat& first,
                 const InputFile* file) {
  Input input;
  input.number = number;
  input.name = name;
  input.frameTotal = frameTotal(capture.get(cv::CAP_PROP_FRAME_COUNT));
  input.first = &first;
  // Shared by the copies of `next`; read from the reader thread only.
  std::shared_ptr<SizeWatch> sizes = SizeWatch::open(localPath(name).c_str());
  input.next = [&capture, sizes, number, name](int32_t i, cv::Mat& frame, std::string&,
                                               std::string& warning) {
    if (!readFrame(capture, frame)) return false;
    if (sizes) {
      const SizeChange change = sizes->through(i);
      if (change.frame >= 0) warning = sizeChangeLine(number, name, change);
    }
    return true;
  };
  if (file != nullptr)
    input.changed = [file, number, name] { return file->changeLine(number, name); };
  return input;
}

}  // namespace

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
      if (once) return false;
      FrameName name;
      const bool loaded = loadNumberedImage(name1, i, name, frame);
      if (name[0] != '\0') announcement = loadingLine(name);
      return loaded;
    };
    inputs.push_back(std::move(series));
  } else {
    inputs.push_back(videoInput(1, name1, *state.capture1, firstFrame1, state.file1.get()));
  }
  if (state.capture2) {
    inputs.push_back(videoInput(2, name2, *state.capture2, firstFrame2, state.file2.get()));
  }
  return inputs;
}

void announceInput(int number) {
  std::fputs(number == 1 ? "Processing the 1st input stream ... \n"
                         : "Processing the 2nd input stream ... \n",
             stdout);
}

void readInputs(const std::vector<Input>& inputs, RunState& state, FrameQueue& queue, size_t stage,
                cv::Size shown, const std::function<void(int input)>& onFrame) {
  const cv::Size output(state.outputWidth, state.outputHeight);
  for (const Input& input : inputs) {
    for (int32_t i = 0;; ++i) {
      FrameSlot* slot = queue.take(FrameQueue::kFree);
      if (slot == nullptr) return;  // the run stopped
      slot->input = input.number;
      slot->frame = i + 1;
      slot->total = input.frameTotal;
      slot->name = input.name;
      slot->announcement.clear();
      slot->warning.clear();
      slot->fitted = nullptr;
      slot->shown = nullptr;
      ReadResult read = ReadResult::kFrame;
      if (i > 0) {
        read = guardedRead(
            [&] { return input.next(i, slot->read, slot->announcement, slot->warning); });
      }
      // What was read after a change is not the input's: it is dropped, and the run ends.
      const std::string change = i > 0 && input.changed ? input.changed() : "";
      if (!change.empty()) {
        slot->warning += change;
        state.failed = true;
        queue.put(slot, stage);
        break;
      }
      if (read == ReadResult::kFrame) {
        const cv::Mat& frame = i == 0 ? *input.first : slot->read;
        try {
          slot->fitted = &fitFrame(frame, output, slot->canvas);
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
        queue.put(slot, FrameQueue::kFree);
        break;
      }
      if (slot->fitted != nullptr && onFrame) onFrame(input.number);
      queue.put(slot, stage);  // without a frame, it marks the input's end
      if (read == ReadResult::kNone) break;
    }
    if (state.failed) break;
  }
  // What was read is still played and stored.
  queue.close(stage);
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
