#include "run_sizing.h"

#include <algorithm>

#include "display_probe.h"
#include "process_limits.h"
#include "video_decoder.h"
#include "video_encoder.h"

namespace cliptail {
namespace {

constexpr int64_t kMiB = 1 << 20;

int64_t frameBytes(cv::Size frame) {
  return int64_t{3} * std::max(frame.width, 1) * std::max(frame.height, 1);
}

// What a decoder of `threads` takes beyond the library: each thread's pictures and tables,
// about one and a half frames (measured at 1920x1080 and 3840x2160), and its stack.
int64_t decoderResidentBytes(int threads, cv::Size frame) {
  return std::max(threads, 1) * frameBytes(frame) * 3 / 2;
}
int64_t decoderAddressBytes(int threads, cv::Size frame, const Budget& budget) {
  return decoderResidentBytes(threads, frame) +
         VideoDecoder::threadsStarted(threads) * budget.stackBytes;
}

// Rounded up: what it takes is never said to be less than it is.
int64_t mib(int64_t bytes) { return (bytes + kMiB - 1) / kMiB; }

int atMost(int64_t value, int64_t bound) {
  return static_cast<int>(std::max<int64_t>(0, std::min(value, bound)));
}

}  // namespace

Budget currentBudget(int upTo) {
  Budget budget;
  budget.threads = threadsLeft(&budget.threadLimit);
  if (budget.threads != kNoLimit) {
    // Trying no more than the limit leaves, so never more than it.
    budget.threads = startableThreads(atMost(budget.threads, std::max(upTo, 0)));
  }
  const MemoryLeft memory = memoryLeft();
  budget.address = memory.address;
  budget.addressLimit = memory.addressLimit;
  budget.resident = memory.resident;
  budget.residentLimit = memory.residentLimit;
  budget.stackBytes = threadStackBytes();
  return budget;
}

// The margins for the libraries' own were measured to hold at 1920x1080 and 3840x2160.
int64_t fixedResidentBytes(cv::Size frame, bool window) {
  const int slots = window ? 6 : 4;
  // Planes take half a BGR frame: a slot's frame read and fitted, the two first frames and the
  // reader's own (a frame unturned, one scaled or converted). A window's slots each hold their
  // BGR frame too, and its toolkit three copies of the one shown.
  return (slots + 2 + (window ? slots + 3 : 0)) * frameBytes(frame) + (window ? 64 : 32) * kMiB;
}

int64_t fixedAddressBytes(cv::Size frame, bool window, bool storing, const Budget& budget) {
  return fixedResidentBytes(frame, window) + 64 * kMiB +
         runThreads(window, storing) * budget.stackBytes;
}

int runThreads(bool window, bool storing) { return 2 + (window && storing ? 1 : 0); }

int64_t writerResidentBytes(cv::Size frame) { return workerBytes(frame); }

int64_t writerAddressBytes(cv::Size frame, const Budget& budget) {
  return writerResidentBytes(frame) + budget.stackBytes;
}

int decoderThreadsFor(int writersWanted, int asked, int inputs, cv::Size frame, bool windowPossible,
                      const VideoCodec& codec, const Budget& budget) {
  int writers = std::max(writersWanted, 1);
  int decoders = std::max(1, std::min(writers, asked));
  const int64_t threadRoom =
      budget.threads - runThreads(windowPossible, true) - 1 - (windowPossible ? kWindowThreads : 0);
  const int64_t own = encoderOwnBytes(codec, frame);
  const int64_t addressLeft =
      budget.address - fixedAddressBytes(frame, windowPossible, true, budget) - own;
  const int64_t residentLeft = budget.resident - fixedResidentBytes(frame, windowPossible) - own;
  for (;;) {
    const int64_t started = int64_t{inputs} * VideoDecoder::threadsStarted(decoders);
    const bool fits =
        writers - 1 + started <= threadRoom &&
        writers * writerAddressBytes(frame, budget) +
                inputs * decoderAddressBytes(decoders, frame, budget) <=
            addressLeft &&
        writers * writerResidentBytes(frame) + inputs * decoderResidentBytes(decoders, frame) <=
            residentLeft;
    if (fits || (writers == 1 && decoders == 1)) return decoders;
    // The two shrink together, the decoders, of which there may be two, a little first.
    if (decoders > 1 && (started >= writers - 1 || writers == 1)) {
      --decoders;
    } else {
      --writers;
    }
  }
}

RunSize sizeRun(int writersWanted, int cores, cv::Size frame, bool windowWanted, bool storing,
                const VideoCodec& codec, const Budget& budget) {
  RunSize size;
  size.window = windowWanted;
  // A window goes first: with one writer it shows and stores every frame, only more slowly.
  const int64_t threadsForWindow = budget.threads - runThreads(true, storing) - (storing ? 1 : 0);
  if (size.window && threadsForWindow < kWindowThreads) {
    size.window = false;
    size.noWindow = "Only " + std::to_string(std::max<int64_t>(threadsForWindow, 0)) +
                    " more threads can be started, and a window takes " +
                    std::to_string(kWindowThreads);
  }
  // What the run takes whatever its writers: its own, and the encoder's of its own.
  const int64_t own = storing ? encoderOwnBytes(codec, frame) : 0;
  const auto fixedAddress = [&](bool window) {
    return fixedAddressBytes(frame, window, storing, budget) + own;
  };
  const auto fixedResident = [&](bool window) { return fixedResidentBytes(frame, window) + own; };
  const auto writersByMemory = [&](bool window) {
    const int64_t address = budget.address - fixedAddress(window);
    const int64_t resident = budget.resident - fixedResident(window);
    return std::min(address / writerAddressBytes(frame, budget),
                    resident / writerResidentBytes(frame));
  };
  if (storing && size.window && writersByMemory(true) < 1 && writersByMemory(false) >= 1) {
    size.window = false;
    size.noWindow = "Too little memory is left for a window beside the writers";
  }
  const int64_t threads =
      budget.threads - runThreads(size.window, storing) - (size.window ? kWindowThreads : 0);
  const int64_t byMemory = writersByMemory(size.window);
  if (storing && threads < 1) {
    size.refusal = "only " + std::to_string(std::max<int64_t>(budget.threads, 0)) +
                   " more threads can be started (" + budget.threadLimit + "), and storing takes " +
                   std::to_string(runThreads(false, true) + 1);
    return size;
  }
  if (storing && byMemory < 1) {
    const bool address = budget.address - fixedAddress(false) < writerAddressBytes(frame, budget);
    const int64_t left = address ? budget.address : budget.resident;
    const int64_t takes = address ? fixedAddress(false) + writerAddressBytes(frame, budget)
                                  : fixedResident(false) + writerResidentBytes(frame);
    size.refusal = "only " + std::to_string(std::max<int64_t>(left, 0) / kMiB) +
                   " MiB more memory can be taken (" +
                   (address ? budget.addressLimit : budget.residentLimit) +
                   "), and storing frames of " + std::to_string(frame.width) + "x" +
                   std::to_string(frame.height) + " takes " + std::to_string(mib(takes)) + " MiB";
    return size;
  }
  // What an encoder of its own threads starts beyond the writers it is given, in threads and
  // stacks: x264 runs half as many again.
  const auto beyondWriters = [&](int writers) {
    return storing ? encoderThreadsTaken(codec, writers) - writers : 0;
  };
  if (storing) {
    size.writers = atMost(std::min<int64_t>(threads, byMemory), std::max(writersWanted, 1));
    while (size.writers > 1 && (size.writers + beyondWriters(size.writers) > threads ||
                                size.writers * writerAddressBytes(frame, budget) +
                                        beyondWriters(size.writers) * budget.stackBytes >
                                    budget.address - fixedAddress(size.window))) {
      --size.writers;
    }
  }
  // OpenCV's pool, which converts and scales frames (for the window too), gets the cores the
  // writers leave, and no more threads nor stacks than are left: a pool of every core spun up
  // beside x264's threads for each frame it converted and took 5 % off the join's time
  // (docs/performance.md). With nothing stored it is left as OpenCV has it.
  const int64_t threadsAfter = threads - size.writers - beyondWriters(size.writers);
  const int64_t addressAfter = budget.address - fixedAddress(size.window) -
                               size.writers * writerAddressBytes(frame, budget) -
                               beyondWriters(size.writers) * budget.stackBytes;
  const int64_t pool = std::min<int64_t>(
      std::max(1, cores - size.writers),
      1 + std::max<int64_t>(
              0, std::min(threadsAfter, addressAfter / std::max<int64_t>(budget.stackBytes, 1))));
  size.poolThreads = pool >= cores ? 0 : static_cast<int>(pool);
  return size;
}

}  // namespace cliptail
