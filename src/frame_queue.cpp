/*
 * Passes pointers to slots between threads through one deque per stage, all under a single mutex,
 * with a condition variable per stage to wake its waiters. The slots live in a vector that keeps
 * its size after construction, so the pointers stay valid as long as the queue.
 */
#include "frame_queue.h"

namespace cliptail {

FrameQueue::FrameQueue(size_t slots, size_t stages) : slots_(slots), stages_(stages) {
  for (FrameSlot& slot : slots_) stages_[kFree].waiting.push_back(&slot);
}

FrameSlot* FrameQueue::take(size_t stage) {
  bool late = false;
  return take(stage, kForever, late);
}

FrameSlot* FrameQueue::take(size_t stage, std::chrono::milliseconds within, bool& late) {
  Stage& s = stages_[stage];
  std::unique_lock<std::mutex> lock(mutex_);
  const auto ready = [&s] { return s.stopped || s.closed || !s.waiting.empty(); };
  // A deadline of "for ever" would overflow the clock.
  if (within == kForever) {
    s.filled.wait(lock, ready);
    late = false;
  } else {
    late = !s.filled.wait_for(lock, within, ready);
  }
  // Stopping wins over slots still waiting, which are left there; closing ends a stage only once
  // its deque is empty.
  if (late || s.stopped || s.waiting.empty()) return nullptr;
  FrameSlot* slot = s.waiting.front();
  s.waiting.pop_front();
  return slot;
}

void FrameQueue::put(FrameSlot* slot, size_t stage) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stages_[stage].waiting.push_back(slot);
  }
  // Notified after the lock is released, so that the woken thread does not run straight into it.
  stages_[stage].filled.notify_one();
}

void FrameQueue::close(size_t stage) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stages_[stage].closed = true;
  }
  stages_[stage].filled.notify_all();
}

void FrameQueue::stop(size_t stage) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stages_[stage].stopped = true;
  }
  stages_[stage].filled.notify_all();
}

void FrameQueue::cancel() {
  for (size_t stage = 0; stage < stages_.size(); ++stage) stop(stage);
}

}  // namespace cliptail
