#pragma once

// The run sized to its budget: the threads and memory of decoders, encoders and the window.

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>

#include "video_encoder.h"

namespace cliptail {

// What the process may still start and take when the run is sized, as process_limits.h reads
// it, with the limit that binds each as a user would name it.
struct Budget {
  int64_t threads = 0;
  std::string threadLimit;
  int64_t address = 0;  // bytes of address space
  std::string addressLimit;
  int64_t resident = 0;  // bytes of memory really there
  std::string residentLimit;
  int64_t stackBytes = 8 << 20;  // a thread's stack, in address space
};

// The budget as it is now. Threads are also started, `upTo` of them at most, where a limit
// binds: the kernel's counts may miss what other users' processes, hidden from this one, hold.
Budget currentBudget(int upTo);

// Threads the run starts of its own: the reader and the stop watch, and in a window that stores
// the thread that hands the frames shown to the encoders.
int runThreads(bool window, bool storing);

// How many threads each input's decoder is given, as its input opens: as many as the writers
// the run would want, which measured as fast as fifteen (1920x1080 and 3840x2160 here), and no
// more than `asked`, within what the budget leaves beside the least a run needs (a window's
// included when there may be one) and one writer. `inputs` is how many are videos; `frame` the
// largest size their headers state; `codec` the output's video codec, whose encoder's own
// pictures are counted beside the writers.
int decoderThreadsFor(int writersWanted, int asked, int inputs, cv::Size frame, bool windowPossible,
                      const VideoCodec& codec, const Budget& budget);

// How the run is sized once its inputs are open, their decoders running and counted in the
// budget: the writers, OpenCV's pool, and whether the window can be had.
struct RunSize {
  int writers = 0;
  int poolThreads = 0;
  bool window = false;
  // Why a window that was wanted cannot be had, as the start of a sentence.
  std::string noWindow;
  // Why not even one writer can run, as a clause: the run is then refused.
  std::string refusal;
};
// `writersWanted` is what the cores and the frame size call for (writerCount); `storing`
// whether there is an output at all, and `codec` its video's; the pool has the `cores` the
// writers leave.
RunSize sizeRun(int writersWanted, int cores, cv::Size frame, bool windowWanted, bool storing,
                const VideoCodec& codec, const Budget& budget);

// What a writer takes at this frame size: a group of frames in flight and its encoder's own,
// and, in address space, its stack.
int64_t writerResidentBytes(cv::Size frame);
int64_t writerAddressBytes(cv::Size frame, const Budget& budget);
// What the run holds besides its writers and decoders: the ring of frame slots (a frame read and
// its fitted copy in each, as planes, and in a window the frame shown in BGR), the finished file
// read back, in a window the toolkit's copies of the frame shown, room for the libraries' own and,
// in address space, its own threads' stacks.
int64_t fixedResidentBytes(cv::Size frame, bool window);
int64_t fixedAddressBytes(cv::Size frame, bool window, bool storing, const Budget& budget);

}  // namespace cliptail
