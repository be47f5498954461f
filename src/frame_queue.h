#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <opencv2/core.hpp>
#include <vector>

namespace cliptail {

// One frame on its way from the reader to the writer. The buffers stay with the slot, so a
// frame of the same size is decoded into memory already there.
struct FrameSlot {
  cv::Mat read;
  cv::Mat canvas;
  const cv::Mat* fitted = nullptr;  // `read`, `canvas` or a first frame: what is written
  int input = 0;
  int64_t frame = 0;  // counted from 1
  int64_t total = 0;  // the input's frame count; 0 when unknown
};

// A fixed ring of slots between one reader thread and one writer thread: frames come out
// in the order they went in, and the reader waits while every slot is full, so memory stays
// flat however long the inputs are.
class FrameQueue {
 public:
  explicit FrameQueue(size_t slots);
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Reader: a free slot to fill, waiting for one; null once cancelled.
  FrameSlot* acquire();
  // Reader: passes a filled slot on to the writer.
  void publish(FrameSlot* slot);
  // Reader: nothing more will be published.
  void close();

  // Writer: the next filled slot, waiting for one; null when closed and drained, or cancelled.
  FrameSlot* next();
  // Writer: gives a written slot back to the reader.
  void recycle(FrameSlot* slot);
  // Either side: stops both; waiting calls return null.
  void cancel();

 private:
  std::vector<FrameSlot> slots_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::condition_variable filled_;
  std::deque<FrameSlot*> free_;
  std::deque<FrameSlot*> full_;
  bool closed_ = false;
  bool cancelled_ = false;
};

}  // namespace cliptail
