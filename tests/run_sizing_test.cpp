#include "run_sizing.h"

#include <gtest/gtest.h>

#include "budgets.h"
#include "display_probe.h"
#include "process_limits.h"

namespace cliptail {
namespace {

constexpr int64_t kMiB = 1 << 20;
const cv::Size kHd(1920, 1080);
const VideoCodec kDiv3{"msmpeg4", true};
const VideoCodec kH264{"libx264", false};
const VideoCodec kVp9{"libvpx-vp9", false};

using testing::unboundedBudget;

Budget withThreads(int64_t threads) {
  Budget budget = unboundedBudget();
  budget.threads = threads;
  return budget;
}

// Address space for the run itself, `writers` writers and `more` bytes besides.
Budget withAddressFor(int writers, int64_t more, bool window = false) {
  Budget budget = unboundedBudget();
  budget.address = fixedAddressBytes(kHd, window, true, budget) +
                   writers * writerAddressBytes(kHd, budget) + more;
  return budget;
}

TEST(RunThreads, AreTheReaderTheWatchAndTheWindowsWriter) {
  EXPECT_EQ(runThreads(false, true), 2);
  EXPECT_EQ(runThreads(true, true), 3);
  EXPECT_EQ(runThreads(true, false), 2);  // only played: nothing kept, nothing handed on
  EXPECT_EQ(runThreads(false, false), 2);
}

TEST(DecoderThreadsFor, FollowTheWritersWithinWhatTheBudgetLeaves) {
  const struct {
    int wanted, asked, inputs;
    bool window;
    Budget budget;
    int threads;
  } cases[] = {
      {6, 15, 2, true, unboundedBudget(), 6},  // as many as the writers, not a thread per processor
      {4, 15, 2, false, unboundedBudget(), 4},  //
      {6, 4, 2, false, unboundedBudget(), 4},   // never more than OpenCV would ask
      {1, 15, 1, false, unboundedBudget(), 1},  // one decodes in the reader's own thread
      {6, 15, 2, false, withThreads(19), 5},    // 5 more writers and 2 x 5 fill the 16 left
      {6, 15, 1, false, withThreads(20), 6},    // one input leaves room for more
      {6, 15, 2, true, withThreads(20), 2},     // the window's 8 kept: 4 writers and 2 x 2
      {6, 15, 2, false, withThreads(7), 1},     // 3 left: writers rather than decoders
      {6, 15, 2, false, withThreads(3), 1},     // too few for the run at all: sizeRun says so
      {6, 15, 2, false, withAddressFor(1, 0), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decoderThreadsFor(c.wanted, c.asked, c.inputs, kHd, c.window, kDiv3, c.budget),
              c.threads)
        << c.wanted << " " << c.asked << " " << c.inputs << " " << c.budget.threads;
  }
}

TEST(SizeRun, TakesAWindowThenWritersThenOpenCvsPoolWithinTheThreadsLeft) {
  const struct {
    int wanted;
    bool window, storing;
    Budget budget;
    int writers, pool;
    bool windowed;
    std::string noWindow, refusal;
  } cases[] = {
      {6, true, true, unboundedBudget(), 6, 9, true, "", ""},      // OpenCV's pool the cores left
      {13, false, true, unboundedBudget(), 13, 2, false, "", ""},  // x264's threads leave two
      {6, true, true, withThreads(40), 6, 9, true, "", ""},
      {6, true, true, withThreads(12), 1, 1, true, "", ""},  // 3 of its own, 8 and one writer
      {6, true, true, withThreads(11), 6, 4, false,
       "Only 7 more threads can be started, and a window takes 8", ""},
      {6, false, true, withThreads(3), 1, 1, false, "", ""},
      {6, false, true, withThreads(2), 0, 0, false, "",
       "only 2 more threads can be started (ulimit -u), and storing takes 3"},
      {6, false, true, withThreads(0), 0, 0, false, "",
       "only 0 more threads can be started (ulimit -u), and storing takes 3"},
      {6, true, false, withThreads(10), 0, 1, true, "", ""},    // only played: 2 and the window's
      {6, true, false, withThreads(13), 0, 4, true, "", ""},    // and OpenCV's pool the rest
      {6, true, false, unboundedBudget(), 0, 0, true, "", ""},  // as OpenCV has it
      {6, true, false, withThreads(9), 0, 8, false,
       "Only 7 more threads can be started, and a window takes 8", ""},
  };
  for (const auto& c : cases) {
    const RunSize size = sizeRun(c.wanted, 15, kHd, c.window, c.storing, kDiv3, c.budget);
    const std::string row = std::to_string(c.budget.threads) + " threads, window " +
                            std::to_string(c.window) + ", storing " + std::to_string(c.storing);
    EXPECT_EQ(size.writers, c.writers) << row;
    EXPECT_EQ(size.poolThreads, c.pool) << row;
    EXPECT_EQ(size.window, c.windowed) << row;
    EXPECT_EQ(size.noWindow, c.noWindow) << row;
    EXPECT_EQ(size.refusal, c.refusal) << row;
  }
}

// x264 starts half as many threads again as it is given, and fits them into what is left as
// DIV3's groups and libvpx's threads fit theirs.
TEST(SizeRun, FitsTheEncodersOwnThreadsIntoWhatIsLeft) {
  const struct {
    VideoCodec codec;
    Budget budget;
    bool window;
    int writers;
  } cases[] = {
      {kH264, unboundedBudget(), false, 13},
      {kH264, withThreads(20), false, 12},  // 18 left: 12 and its 6
      {kH264, withThreads(7), false, 3},    // 5 left: its worker, 3, the lookahead's
      {kH264, withThreads(5), false, 1},    // 3 left: one thread beside nothing of its own
      {kH264, withThreads(4), false, 1},
      {kH264, withThreads(14), true, 1},  // the window's 8 first
      {kH264, withThreads(16), true, 3},
      {kVp9, withThreads(7), false, 5},  // its worker and 4 of its own
      {kDiv3, withThreads(7), false, 5},
  };
  for (const auto& c : cases) {
    const RunSize size = sizeRun(13, 15, kHd, c.window, true, c.codec, c.budget);
    const std::string row = std::string(c.codec.encoder) + ", " + std::to_string(c.budget.threads) +
                            " threads, window " + std::to_string(c.window);
    EXPECT_EQ(size.writers, c.writers) << row;
    EXPECT_EQ(size.window, c.window) << row;
    EXPECT_EQ(size.refusal, "") << row;
    // Nothing beyond what the budget leaves, whatever is started of OpenCV's pool.
    const int64_t own = runThreads(c.window, true) + (c.window ? kWindowThreads : 0);
    EXPECT_LE(own + encoderThreadsTaken(c.codec, size.writers) + std::max(size.poolThreads - 1, 0),
              c.budget.threads)
        << row;
  }
}

TEST(SizeRun, TakesAsManyWritersAsTheMemoryLeftHolds) {
  Budget cgroup = unboundedBudget();
  cgroup.resident = fixedResidentBytes(kHd, false) + 2 * writerResidentBytes(kHd) + kMiB;
  Budget tooLittle = unboundedBudget();
  tooLittle.resident = fixedResidentBytes(kHd, false) + writerResidentBytes(kHd) - 1;
  const struct {
    Budget budget;
    bool window;
    int writers;
    bool windowed;
    std::string refusal;
  } cases[] = {
      {withAddressFor(3, 0), false, 3, false, ""},
      {withAddressFor(3, -1), false, 2, false, ""},
      {withAddressFor(12, 0), false, 6, false, ""},  // no more than wanted
      {withAddressFor(1, 0), false, 1, false, ""},
      {withAddressFor(1, 0, true), true, 1, true, ""},
      // The window goes, the join is stored, and the window's room holds two writers more.
      {withAddressFor(1, -1, true), true, 3, false, ""},
      {cgroup, false, 2, false, ""},
      {withAddressFor(1, -1), false, 0, false,
       "only 200 MiB more memory can be taken (ulimit -v), and storing frames of 1920x1080 takes "
       "201 MiB"},
      {tooLittle, false, 0, false,
       "only 112 MiB more memory can be taken (the cgroup's memory limit), and storing frames of "
       "1920x1080 takes 113 MiB"},
  };
  for (const auto& c : cases) {
    const RunSize size = sizeRun(6, 15, kHd, c.window, true, kDiv3, c.budget);
    EXPECT_EQ(size.writers, c.writers) << c.budget.address << " " << c.budget.resident;
    EXPECT_EQ(size.window, c.windowed) << c.budget.address;
    EXPECT_EQ(size.refusal, c.refusal) << c.budget.address;
    if (c.window && !c.windowed) {
      EXPECT_EQ(size.noWindow, "Too little memory is left for a window beside the writers");
    }
  }
}

// x264 and libvpx hold their lookahead beside the frames their threads work on: a join that fits
// the memory left with DIV3's groups ran out of it with theirs, under ulimit -v 1000000.
TEST(SizeRun, CountsTheEncodersOwnPicturesBesideTheWriters) {
  const int64_t h264 = encoderOwnBytes(kH264, kHd);
  const int64_t vp9 = encoderOwnBytes(kVp9, kHd);
  Budget cgroup = unboundedBudget();
  cgroup.resident = fixedResidentBytes(kHd, false) + writerResidentBytes(kHd) + vp9;
  const struct {
    VideoCodec codec;
    Budget budget;
    int writers;
    std::string refusal;
  } cases[] = {
      {kDiv3, withAddressFor(2, h264), 5, ""},  // the room x264 keeps for itself holds 3 writers
      {kH264, withAddressFor(2, h264 + 2 * 8 * kMiB), 2, ""},  // and its 2 threads' stacks
      {kH264, withAddressFor(2, h264), 1, ""},
      {kH264, withAddressFor(1, h264), 1, ""},
      {kH264, withAddressFor(1, h264 - 1), 0,
       "only 389 MiB more memory can be taken (ulimit -v), and storing frames of 1920x1080 takes "
       "390 MiB"},
      {kVp9, withAddressFor(2, h264), 0,
       "only 442 MiB more memory can be taken (ulimit -v), and storing frames of 1920x1080 takes "
       "485 MiB"},
      {kVp9, cgroup, 1, ""},
      {kDiv3, cgroup, 6, ""},
  };
  for (const auto& c : cases) {
    const RunSize size = sizeRun(6, 15, kHd, false, true, c.codec, c.budget);
    EXPECT_EQ(size.writers, c.writers) << c.codec.encoder << " " << c.budget.address;
    EXPECT_EQ(size.refusal, c.refusal) << c.codec.encoder << " " << c.budget.address;
  }
  // Only played: no encoder, nothing of its own.
  EXPECT_EQ(sizeRun(6, 15, kHd, false, false, VideoCodec{}, withAddressFor(0, 0)).refusal, "");
  // The decoders give way to the encoder's pictures as to its writers.
  EXPECT_EQ(decoderThreadsFor(6, 15, 2, kHd, false, kDiv3, withAddressFor(6, h264)), 5);
  EXPECT_EQ(decoderThreadsFor(6, 15, 2, kHd, false, kH264, withAddressFor(6, h264)), 1);
}

TEST(SizeRun, GivesOpenCvsPoolTheAddressSpaceTheWritersLeave) {
  Budget budget = withAddressFor(2, 3 * 8 * kMiB);
  const RunSize size = sizeRun(2, 15, kHd, false, true, kDiv3, budget);
  EXPECT_EQ(size.writers, 2);
  EXPECT_EQ(size.poolThreads, 4);  // the caller's thread and 3 stacks' worth
}

}  // namespace
}  // namespace cliptail
