#include "passes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "fit_frame.h"
#include "output_video.h"
#include "progress.h"
#include "size_changes.h"
#include "stop_signal.h"

namespace cliptail {

int32_t frameWait(double elapsedMs, int32_t outputRate, double overrunMs) {
  const int32_t period = 1000 / outputRate;
  const double carry = overrunMs > 0 ? std::min(overrunMs, static_cast<double>(period)) : 0.0;
  // Ties go to even, as the default rounding mode does; the bound keeps the cast defined.
  const double rounded =
      std::min(std::nearbyint(period - elapsedMs - carry), static_cast<double>(period));
  // Never 0: the key wait would then wait without end.
  return rounded < 1 ? 1 : static_cast<int32_t>(rounded);
}

int32_t remainingWait(int32_t waitMs, double sinceMs) {
  const double left = std::nearbyint(waitMs - sinceMs);
  // Written so that a NaN gives 0 too; the cast only ever sees 1 to the wait.
  if (!(left >= 1)) return 0;
  return static_cast<int32_t>(std::min(left, static_cast<double>(waitMs)));
}

bool isEscape(int keyCode) { return keyCode != -1 && (keyCode & 0xffff) == 27; }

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

int32_t Pacer::waitFor(int64_t t0, int64_t t1) {
  const double elapsedMs = msBetween(t0, t1);
  const double overrunMs = previousWait_ > 0 ? msBetween(previousT1_, t0) - previousWait_ : 0.0;
  const int32_t wait = frameWait(elapsedMs, outputRate_, overrunMs);
  previousT1_ = t1;
  previousWait_ = wait;
  return wait;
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

Input videoInput(int number, const char* name, cv::VideoCapture& capture, const cv::Mat& first) {
  Input input;
  input.number = number;
  input.name = name;
  input.frameTotal = frameTotal(capture.get(cv::CAP_PROP_FRAME_COUNT));
  input.first = &first;
  // Shared by the copies of `next`; read from the reader thread only.
  std::shared_ptr<SizeWatch> sizes = SizeWatch::open(name);
  input.next = [&capture, sizes, number, name](int32_t i, cv::Mat& frame, std::string&,
                                               std::string& warning) {
    if (!readFrame(capture, frame)) return false;
    if (sizes) {
      const SizeChange change = sizes->through(i);
      if (change.frame >= 0) warning = sizeChangeLine(number, name, change);
    }
    return true;
  };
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
    inputs.push_back(videoInput(1, name1, *state.capture1, firstFrame1));
  }
  if (state.capture2) inputs.push_back(videoInput(2, name2, *state.capture2, firstFrame2));
  return inputs;
}

void announceInput(int number) {
  std::fputs(number == 1 ? "Processing the 1st input stream ... \n"
                         : "Processing the 2nd input stream ... \n",
             stdout);
}

void readInputs(const std::vector<Input>& inputs, RunState& state, FrameQueue& queue,
                size_t stage) {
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
      ReadResult read = ReadResult::kFrame;
      if (i > 0) {
        read = guardedRead(
            [&] { return input.next(i, slot->read, slot->announcement, slot->warning); });
      }
      if (read == ReadResult::kFrame) {
        const cv::Mat& frame = i == 0 ? *input.first : slot->read;
        try {
          slot->fitted = &fitFrame(frame, output, slot->canvas);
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
      queue.put(slot, stage);  // without a frame, it marks the input's end
      if (read == ReadResult::kNone) break;
    }
    if (state.failed) break;
  }
  // What was read is still played and stored.
  queue.close(stage);
}

FrameSlot* PlayingOrder::next(FrameQueue& queue, size_t stage) {
  for (;;) {
    FrameSlot* slot = queue.take(stage);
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

namespace {

// Where the slots are on their way round the ring.
constexpr size_t kRead = 1;
constexpr size_t kShown = 2;
// The reader may run a few frames ahead and the writer a few behind; when the writer falls
// further behind, the display waits for it instead of dropping a frame.
constexpr size_t kSlots = 6;

class Player {
 public:
  Player(RunState& state, Display& display)
      : state_(state), display_(display), pacer_(state.outputRate, display.ticksPerSecond()) {}

  // Until the inputs end, the queue is stopped, Escape, a closed window or a stop signal.
  void play(FrameQueue& queue) {
    PlayingOrder order;
    for (;;) {
      const int64_t t0 = display_.tickCount();
      FrameSlot* slot = order.next(queue, kRead);
      if (slot == nullptr) return;
      display_.showImage(kWindowName, *slot->fitted);
      const std::string title = windowTitle(slot->input, slot->frame, slot->total, slot->name);
      queue.put(slot, state_.writer ? kShown : FrameQueue::kFree);
      display_.setTitle(kWindowName, title);
      const int64_t t1 = display_.tickCount();
      if (waitOut(pacer_.waitFor(t0, t1), t1) || stopSignal() != 0 ||
          !display_.windowShown(kWindowName)) {
        return;
      }
    }
  }

 private:
  // The key wait of one frame; true on Escape. Any other key leaves the rest of the wait.
  bool waitOut(int32_t wait, int64_t t1) {
    for (int32_t left = wait; left > 0;
         left = remainingWait(wait, pacer_.msBetween(t1, display_.tickCount()))) {
      const int key = display_.waitKey(left);
      if (key == -1) return false;
      if (isEscape(key)) return true;
    }
    return false;
  }

  RunState& state_;
  Display& display_;
  Pacer pacer_;
};

void writeShownFrames(RunState& state, FrameQueue& queue) {
  while (FrameSlot* slot = queue.take(kShown)) {
    const bool stored = state.writer->write(*slot->fitted);
    noteProgress();
    queue.put(slot, FrameQueue::kFree);
    if (!stored) return queue.cancel();  // nothing more can be stored: the run ends
  }
}

}  // namespace

int playPasses(RunState& state, Display& display, const std::vector<Input>& inputs) {
  std::fputs("Hot keys: \n\t ESC - quit the program\n", stdout);
  display.openWindow(kWindowName, 1);
  FrameQueue queue(kSlots, 3);
  std::thread reader(readInputs, std::cref(inputs), std::ref(state), std::ref(queue), kRead);
  std::thread writer;
  if (state.writer) writer = std::thread(writeShownFrames, std::ref(state), std::ref(queue));
  Player(state, display).play(queue);
  // Frames read ahead are dropped; those shown are all written.
  queue.stop(FrameQueue::kFree);
  queue.stop(kRead);
  queue.close(kShown);
  reader.join();
  if (writer.joinable()) writer.join();
  return 0;
}

}  // namespace cliptail
