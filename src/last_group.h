// The last group of pictures of an .mp4 still being written, decoded as its fragments come.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace cliptail {

// From a noisy 1920x1080 join the last group is up to 250 frames of about 1 MB, 18 s of one
// core to decode: begun only once the file is finished, it would outlast the copy with the
// index at the front by seconds. So it is begun before the end, from the fragments whole by
// then, followed as the file grows, and carried on over the rest once the file is finished:
// the same decoder goes on from where the last reading stopped, unless a later keyframe begins
// a new group.
class LastGroupDecoding {
 public:
  // Begins on a thread of its own with the fragmented file at `name`, of which the first
  // `wholeBytes` are whole pieces; on `threads` threads; given up on `cut`. Where no thread
  // can be had, everything is done by result(). `firstLastKey` is the first frame the last
  // group can begin at, as the end is expected: a group begun before it is left until the file
  // is finished, as a later keyframe is bound to end it first.
  LastGroupDecoding(const std::string& name, int64_t wholeBytes, int threads,
                    const std::atomic<bool>& cut, int64_t firstLastKey = 0);
  ~LastGroupDecoding();
  LastGroupDecoding(const LastGroupDecoding&) = delete;
  LastGroupDecoding& operator=(const LastGroupDecoding&) = delete;

  // The file has grown to `frames`, whole up to `wholeBytes`: read on every so many frames.
  void grew(int64_t frames, int64_t wholeBytes);
  // The file is finished, holding `frames`: the rest is decoded, beside whatever the caller
  // does next.
  void fileFinished(int64_t frames);
  // Whether the last group of the finished file, by its index, decodes whole at the size the
  // file states; waits for it.
  bool result();

 private:
  void run();
  // Whether the reading is to be given up: a stop signal, or nothing waits for it any more.
  bool stopped() const;
  static int stopReading(void* self);

  const std::string name_;
  const int threads_;
  const std::atomic<bool>& cut_;
  const int64_t firstLastKey_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t frames_ = -1;  // once the file is finished
  // How far the file is whole: its bytes, and the frames in them.
  int64_t wholeBytes_ = 0;
  int64_t wholeFrames_ = 0;
  std::atomic<bool> abandoned_{false};
  bool done_ = false;
  bool decodes_ = false;
  std::thread thread_;
};

}  // namespace cliptail
