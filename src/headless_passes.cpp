#include "headless_passes.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "fit_frame.h"
#include "frame_queue.h"
#include "progress.h"
#include "stop_signal.h"

namespace cliptail {
namespace {

// Enough to ride out the reader's uneven pace (a key frame, a slow image) without letting
// memory grow with the input.
constexpr size_t kSlots = 4;

double secondsNow() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The reader thread: every frame of every input, fitted, into the queue, in order.
void readInputs(const std::vector<Input>& inputs, cv::Size output, FrameQueue& queue) {
  for (const Input& input : inputs) {
    for (int32_t i = 0;; ++i) {
      FrameSlot* slot = queue.acquire();
      if (slot == nullptr) return;  // the writer stopped
      const cv::Mat* frame = input.first;
      if (i > 0) {
        if (!input.next(i, slot->read)) {
          queue.recycle(slot);
          break;
        }
        frame = &slot->read;
      }
      slot->fitted = &fitFrame(*frame, output, slot->canvas);
      slot->input = input.number;
      slot->frame = i + 1;
      slot->total = input.frameTotal;
      queue.publish(slot);
    }
  }
  queue.close();
}

}  // namespace

int storePasses(RunState& state, const std::vector<Input>& inputs, const char* outputName,
                bool showProgress) {
  // Announced here, before the reader can print a numbered image's name; a later input is
  // announced when its first frame is written.
  int announced = inputs.front().number;
  announceInput(announced);
  ConsoleProgress progress(stderr, showProgress, secondsNow());
  FrameQueue queue(kSlots);
  std::thread reader(readInputs, std::cref(inputs), cv::Size(state.outputWidth, state.outputHeight),
                     std::ref(queue));
  while (FrameSlot* slot = queue.next()) {
    if (slot->input != announced) {
      // On a terminal the announcement would otherwise run on from the progress line.
      progress.clearLine();
      announceInput(announced = slot->input);
    }
    state.writer->write(*slot->fitted);
    progress.frameStored(slot->input, slot->frame, slot->total, secondsNow());
    queue.recycle(slot);
    if (stopSignal() != 0) break;
  }
  queue.cancel();
  reader.join();
  progress.finish(outputName);
  return 0;
}

}  // namespace cliptail
