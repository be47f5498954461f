#include "window_passes.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include "fit_frame.h"
#include "frame_queue.h"
#include "output_video.h"
#include "pacing.h"
#include "progress.h"
#include "stop_signal.h"
#include "window_sound.h"

namespace cliptail {

namespace {

// Where the slots are on their way round the ring.
constexpr size_t kRead = 1;
constexpr size_t kShown = 2;
// The reader may run a few frames ahead and the writer a few behind; when the writer falls
// further behind, the display waits for it instead of dropping a frame.
constexpr size_t kSlots = 6;
// How long the window may go unanswered while the next frame is late.
constexpr std::chrono::milliseconds kAnswerEvery{50};
// How long the reader may take to end once the run stops before it counts as held in a read
// that may never return.
constexpr std::chrono::milliseconds kReaderEnds{50};

class Player {
 public:
  Player(RunState& state, const RunPlan& plan, Display& display, WindowSound* sound)
      : state_(state),
        display_(display),
        sound_(sound),
        pacer_(plan.outputRate, display.ticksPerSecond()) {}

  // Until the inputs end, the queue is stopped, Escape, a closed window or a stop signal.
  void play(FrameQueue& queue) {
    PlayingOrder order;
    for (;;) {
      int64_t t0 = display_.tickCount();
      bool late = false;
      FrameSlot* slot = order.next(queue, kRead, kAnswerEvery, late);
      if (slot == nullptr && late) {
        if (sound_ != nullptr) sound_->pause();
        while (slot == nullptr && late) {
          // The frame is late (a stalled network input, a slow disk): the window answers the
          // while, so that Escape or a close ends the run now rather than when the frame comes.
          if (isEscape(display_.waitKey(1)) || stopSignal() != 0 ||
              !display_.windowShown(kWindowName)) {
            return;
          }
          slot = order.next(queue, kRead, kAnswerEvery, late);
        }
        // The frames start again from this one, which is given its whole period: counted in
        // its work, or carried as an overrun, the stall had the next frame shown 3 ms after
        // it, and the sound, whose pace is told from this frame on, ran fast by a period.
        t0 = display_.tickCount();
        pacer_.restart();
      }
      if (slot == nullptr) return;
      if (!showFor(slot, queue, t0)) return;
    }
  }

 private:
  // Shows `slot` for each output frame it takes, the first from `t0`, and hands it on before its
  // last wait, as often as it was shown: false when the run ends meanwhile.
  bool showFor(FrameSlot* slot, FrameQueue& queue, int64_t t0) {
    const int64_t repeats = slot->repeats;
    for (int64_t r = 0; r < repeats; ++r) {
      if (r > 0) t0 = display_.tickCount();
      if (r == 0) display_.showImage(kWindowName, *slot->shown);
      if (sound_ != nullptr) sound_->frameShown(shown_++);
      const std::string title =
          windowTitle(slot->input, slot->tick + r + 1, slot->total, slot->name);
      const auto handOn = [&] {
        slot->repeats = r + 1;
        queue.put(slot, state_.writer ? kShown : FrameQueue::kFree);
      };
      if (r + 1 == repeats) handOn();
      display_.setTitle(kWindowName, title);
      const int64_t t1 = display_.tickCount();
      if (waitOut(pacer_.waitFor(t0, t1), t1) || stopSignal() != 0 ||
          !display_.windowShown(kWindowName)) {
        // What was shown of it is stored.
        if (r + 1 < repeats) handOn();
        return false;
      }
    }
    return true;
  }

  // The key wait of one frame; true on Escape. Any other key leaves the rest of the wait.
  bool waitOut(int32_t wait, int64_t t1) {
    for (int32_t left = wait; left > 0;
         left = remainingWait(wait, pacer_.msBetween(t1, display_.tickCount()))) {
      const int key = display_.waitKey(left);
      if (key == -1) return false;
      if (isEscape(key)) return true;
      if (sound_ != nullptr && isMute(key)) sound_->toggleMute();
    }
    return false;
  }

  RunState& state_;
  Display& display_;
  WindowSound* sound_;
  Pacer pacer_;
  int64_t shown_ = 0;
};

void writeShownFrames(RunState& state, FrameQueue& queue) {
  while (FrameSlot* slot = queue.take(kShown)) {
    if (slot->frame == 1) state.writer->beginInput(slot->input, slot->lastInput ? slot->total : 0);
    bool stored = true;
    // As often as it was shown: encoded again, not read again.
    for (int64_t r = 0; r < slot->repeats && stored; ++r) {
      stored = state.writer->write(*slot->fitted, slot->time);
      noteProgress();
    }
    queue.put(slot, FrameQueue::kFree);
    if (!stored) return queue.cancel();  // nothing more can be stored: the run ends
  }
}

}  // namespace

int playPasses(RunState& state, const RunPlan& plan, Display& display,
               const std::vector<Input>& inputs, const std::function<bool()>& threadsRunning,
               WindowSound* sound) {
  // A frame larger than the screen is shown scaled down to fit it, and stored whole.
  const cv::Size output = plan.outputSize;
  const cv::Rect room = display.imageRoom();
  const cv::Size shown = shownSize(output, room.size());
  FrameQueue queue(kSlots, 3);
  // Started before the window opens, whose toolkit would otherwise take the threads left; a
  // thread limit then ends the run here, with the file finished empty.
  std::promise<void> readerEnded;
  const std::future<void> readerDone = readerEnded.get_future();
  std::thread reader;
  std::thread writer;
  bool readWhole = true;  // the reader's, until it is joined
  try {
    reader = std::thread([&inputs, &plan, &queue, &readWhole, shown, sound,
                          ended = std::move(readerEnded)]() mutable {
      // The sound is made for the frames read, whose parts are then known.
      std::function<void(const FrameSlot&)> onFrame;
      if (sound != nullptr) {
        onFrame = [sound](const FrameSlot& slot) {
          for (int64_t r = 0; r < slot.repeats; ++r) {
            sound->frameRead(slot.input, slot.frame == 1 && r == 0, slot.time);
          }
        };
      }
      readWhole = readInputs(inputs, plan, queue, kRead, shown, onFrame);
      ended.set_value();
    });
    if (state.writer) writer = std::thread(writeShownFrames, std::ref(state), std::ref(queue));
  } catch (const std::system_error& e) {
    queue.cancel();
    if (reader.joinable()) reader.join();
    std::fprintf(stderr, "Could not start a thread to play the videos (%s).\n", e.what());
    return -1;
  }
  if (threadsRunning && !threadsRunning()) {
    // Shown without being stored: the writer thread goes before the output it would use.
    queue.close(kShown);
    if (writer.joinable()) writer.join();
    state.writer.reset();
    armStopHandlers();
  }
  std::fputs(sound != nullptr ? "Hot keys: \n\t ESC - quit the program\n\t M - mute the sound\n"
                              : "Hot keys: \n\t ESC - quit the program\n",
             stdout);
  display.openWindow(kWindowName, 1);
  // Such a window is as large as the room, which lies whole on the screen only from its corner.
  if (shown != output) display.moveWindow(kWindowName, room.tl());
  Player(state, plan, display, sound).play(queue);
  if (sound != nullptr) sound->stop();
  // Frames read ahead are dropped; those shown are all written.
  queue.stop(FrameQueue::kFree);
  queue.stop(kRead);
  queue.close(kShown);
  if (writer.joinable()) writer.join();
  // Every frame shown is stored by now. A reader held in a read that does not return (a
  // network input that stalls) would hold the run with it: the stop watch then finishes the
  // file and ends the process.
  if (readerDone.wait_for(kReaderEnds) != std::future_status::ready) watchStop();
  reader.join();
  if (!readWhole) state.failed = true;
  return 0;
}

}  // namespace cliptail
