/*
 * Checks the queue that hands a fixed set of frame slots from stage to stage between threads. A
 * slot is taken from one stage, used, and put to another, until it returns to kFree for reuse. The
 * tests tell apart three ways to end: close lets a stage drain first, stop drops what one stage
 * holds, and cancel ends them all.
 */
#include "frame_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace cliptail {
namespace {

// Three stages as in a window: a reader fills, a display passes on, a writer frees.
TEST(FrameQueue, HandsFramesOnInOrderWithinItsSlots) {
  constexpr int kFrames = 500;
  // Three slots, and three stages: kFree, 1 and 2.
  FrameQueue queue(3, 3);
  std::atomic<int> inFlight{0};
  std::atomic<int> mostInFlight{0};
  std::thread reader([&] {
    for (int i = 1; i <= kFrames; ++i) {
      FrameSlot* slot = queue.take(FrameQueue::kFree);
      ASSERT_NE(slot, nullptr);
      const int now = ++inFlight;
      // Testing and then storing is enough, as only this thread writes the maximum.
      if (now > mostInFlight) mostInFlight = now;
      slot->frame = i;
      queue.put(slot, 1);
    }
    queue.close(1);
  });
  std::vector<int64_t> written;
  std::thread writer([&] {
    while (FrameSlot* slot = queue.take(2)) {
      written.push_back(slot->frame);
      if (written.size() % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      // Counted down before the slot is given back; afterwards, the reader could take it again
      // first and the count would reach 4 with only 3 slots.
      --inFlight;
      queue.put(slot, FrameQueue::kFree);
    }
  });
  std::vector<int64_t> shown;
  while (FrameSlot* slot = queue.take(1)) {
    shown.push_back(slot->frame);
    if (shown.size() % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    queue.put(slot, 2);
  }
  // The last frame has been put to stage 2 by now. Without this close the writer would wait there
  // for ever and its join would hang.
  queue.close(2);
  reader.join();
  writer.join();
  ASSERT_EQ(shown.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(written, shown);
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(shown[static_cast<size_t>(i)], i + 1);
  EXPECT_LE(mostInFlight, 3);
  EXPECT_EQ(queue.take(1), nullptr) << "a closed, drained stage stays empty";
}

TEST(FrameQueue, SlotsKeepTheirBuffers) {
  FrameQueue queue(1, 2);
  FrameSlot* slot = queue.take(FrameQueue::kFree);
  slot->read.create({64, 48});
  const uchar* buffer = slot->read.y.data;
  queue.put(slot, 1);
  queue.put(queue.take(1), FrameQueue::kFree);
  // With a single slot this is the one just put back, so an equal pointer shows that its buffer
  // survived the round.
  EXPECT_EQ(queue.take(FrameQueue::kFree)->read.y.data, buffer);
}

TEST(FrameQueue, ClosingAStageDrainsItAndStoppingOneEndsItsWaits) {
  FrameQueue queue(2, 3);
  FrameSlot* a = queue.take(FrameQueue::kFree);
  FrameSlot* b = queue.take(FrameQueue::kFree);
  queue.put(a, 2);
  queue.put(b, 1);
  // The display stops: the frame it did not show is dropped, the one it did is still written.
  std::thread reader([&] { EXPECT_EQ(queue.take(FrameQueue::kFree), nullptr); });
  // Lets the reader block first, both slots being out, so that stop has a wait to end. A slower
  // reader still gets null, from a stage already stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  queue.stop(FrameQueue::kFree);
  queue.stop(1);
  queue.close(2);
  reader.join();
  EXPECT_EQ(queue.take(1), nullptr);
  EXPECT_EQ(queue.take(2), a);
  EXPECT_EQ(queue.take(2), nullptr);
}

TEST(FrameQueue, CancelReleasesEveryWait) {
  FrameQueue queue(1, 3);
  queue.put(queue.take(FrameQueue::kFree), 2);
  std::vector<std::thread> waiting;
  // The only slot sits in stage 2, so both of these stages are empty and each take has to wait.
  for (size_t stage : {FrameQueue::kFree, size_t{1}}) {
    waiting.emplace_back([&queue, stage] { EXPECT_EQ(queue.take(stage), nullptr); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  queue.cancel();
  for (std::thread& t : waiting) t.join();
  EXPECT_EQ(queue.take(2), nullptr) << "what was put is dropped";
}

// A wait with a bound tells a frame that is late from a stage with nothing more to come.
TEST(FrameQueue, AWaitWithABoundTellsALateFrameFromTheEnd) {
  FrameQueue queue(2, 2);
  bool late = false;
  EXPECT_EQ(queue.take(1, std::chrono::milliseconds(1), late), nullptr);
  EXPECT_TRUE(late);
  FrameSlot* slot = queue.take(FrameQueue::kFree);
  queue.put(slot, 1);
  EXPECT_EQ(queue.take(1, std::chrono::milliseconds(1), late), slot);
  // It was true from the wait before, so a take that succeeds must clear it.
  EXPECT_FALSE(late);
  queue.put(slot, 1);
  queue.close(1);
  EXPECT_EQ(queue.take(1, std::chrono::milliseconds(1), late), slot);  // still taken
  EXPECT_EQ(queue.take(1, std::chrono::milliseconds(1), late), nullptr);
  EXPECT_FALSE(late);
  queue.stop(FrameQueue::kFree);
  EXPECT_EQ(queue.take(FrameQueue::kFree, std::chrono::milliseconds(1), late), nullptr);
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace cliptail
