#include "frame_queue.h"

namespace cliptail {

FrameQueue::FrameQueue(size_t slots) : slots_(slots) {
  for (FrameSlot& slot : slots_) free_.push_back(&slot);
}

FrameSlot* FrameQueue::acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  freed_.wait(lock, [this] { return cancelled_ || !free_.empty(); });
  if (cancelled_) return nullptr;
  FrameSlot* slot = free_.front();
  free_.pop_front();
  return slot;
}

void FrameQueue::publish(FrameSlot* slot) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    full_.push_back(slot);
  }
  filled_.notify_one();
}

void FrameQueue::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  filled_.notify_one();
}

FrameSlot* FrameQueue::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  filled_.wait(lock, [this] { return cancelled_ || closed_ || !full_.empty(); });
  if (cancelled_ || full_.empty()) return nullptr;
  FrameSlot* slot = full_.front();
  full_.pop_front();
  return slot;
}

void FrameQueue::recycle(FrameSlot* slot) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(slot);
  }
  freed_.notify_one();
}

void FrameQueue::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
  }
  freed_.notify_all();
  filled_.notify_all();
}

}  // namespace cliptail
