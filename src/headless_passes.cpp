#include "headless_passes.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "frame_queue.h"
#include "output_video.h"
#include "progress.h"
#include "stop_signal.h"

namespace cliptail {
namespace {

// Enough to ride out the reader's uneven pace (a key frame, a slow image) without letting
// memory grow with the input.
constexpr size_t kSlots = 4;
constexpr size_t kRead = 1;

double secondsNow() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int storePasses(RunState& state, const RunPlan& plan, const std::vector<Input>& inputs,
                bool showProgress, bool plainTerminal,
                const std::function<bool()>& threadsRunning) {
  ConsoleProgress progress(stderr, showProgress, plainTerminal, secondsNow());
  FrameQueue queue(kSlots, 2);
  std::thread reader;
  bool readWhole = true;  // the reader's, until it is joined
  try {
    reader = std::thread([&] { readWhole = readInputs(inputs, plan, queue, kRead, cv::Size()); });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Could not start a thread to read the videos (%s).\n", e.what());
    return -1;
  }
  if (threadsRunning && !threadsRunning()) {
    queue.cancel();
    reader.join();
    return -1;
  }
  // On a terminal the next input's announcement would otherwise run on from the line.
  PlayingOrder order([&progress] { progress.clearLine(); });
  while (FrameSlot* slot = order.next(queue, kRead)) {
    if (slot->frame == 1) state.writer->beginInput(slot->input, slot->lastInput ? slot->total : 0);
    bool stored = true;
    // A frame repeated to keep its input's speed is encoded again, not read again.
    for (int64_t r = 0; r < slot->repeats && stored && (r == 0 || stopSignal() == 0); ++r) {
      stored = state.writer->write(*slot->fitted, slot->time);
      progress.frameStored(slot->input, slot->tick + r + 1, slot->total, secondsNow());
    }
    queue.put(slot, FrameQueue::kFree);
    if (!stored || stopSignal() != 0) break;
  }
  queue.cancel();
  reader.join();
  if (!readWhole) state.failed = true;
  progress.clearLine();
  // Finished here, after the progress line, so that what it says of the file follows it.
  state.writer->finish(stopSignal() == 0);
  return 0;
}

}  // namespace cliptail
