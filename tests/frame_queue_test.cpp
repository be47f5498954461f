#include "frame_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace cliptail {
namespace {

TEST(FrameQueue, HandsFramesOverInOrderWithinItsSlots) {
  constexpr int kFrames = 500;
  FrameQueue queue(3);
  std::atomic<int> inFlight{0};
  std::atomic<int> mostInFlight{0};
  std::thread reader([&] {
    for (int i = 1; i <= kFrames; ++i) {
      FrameSlot* slot = queue.acquire();
      ASSERT_NE(slot, nullptr);
      const int now = ++inFlight;
      if (now > mostInFlight) mostInFlight = now;
      slot->frame = i;
      queue.publish(slot);
    }
    queue.close();
  });
  std::vector<int64_t> received;
  while (FrameSlot* slot = queue.next()) {
    received.push_back(slot->frame);
    if (received.size() % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    --inFlight;
    queue.recycle(slot);
  }
  reader.join();
  ASSERT_EQ(received.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(received[static_cast<size_t>(i)], i + 1);
  EXPECT_LE(mostInFlight, 3);
  EXPECT_EQ(queue.next(), nullptr) << "a closed, drained queue stays empty";
}

TEST(FrameQueue, SlotsKeepTheirBuffers) {
  FrameQueue queue(1);
  FrameSlot* slot = queue.acquire();
  slot->read.create(48, 64, CV_8UC3);
  const uchar* buffer = slot->read.data;
  queue.publish(slot);
  queue.recycle(queue.next());
  EXPECT_EQ(queue.acquire()->read.data, buffer);
}

TEST(FrameQueue, CancelReleasesBothSidesFromTheirWaits) {
  {
    FrameQueue queue(1);
    queue.publish(queue.acquire());  // every slot is full: the reader waits
    std::thread reader([&] { EXPECT_EQ(queue.acquire(), nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.cancel();
    reader.join();
    EXPECT_EQ(queue.next(), nullptr) << "what was published is dropped";
  }
  {
    FrameQueue queue(2);  // nothing published: the writer waits
    std::thread writer([&] { EXPECT_EQ(queue.next(), nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.cancel();
    writer.join();
  }
}

}  // namespace
}  // namespace cliptail
