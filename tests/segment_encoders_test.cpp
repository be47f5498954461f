#include "segment_encoders.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <numeric>
#include <opencv2/videoio.hpp>

#include "child_process.h"
#include "clips.h"

namespace cliptail {
namespace {

using testing::countingFrame;
using testing::frameNumbersIn;
using testing::TempDir;
using testing::writeBytes;

TEST(WriterCount, FollowsTheCoresWithinTheMemoryBudget) {
  struct Case {
    int cores;
    cv::Size frame;
    int writers;
  } cases[] = {
      {15, {1920, 1080}, 6},   // the budget, not the cores
      {15, {3840, 2160}, 4},   // larger frames, fewer writers
      {15, {7680, 4320}, 3},   //
      {15, {1280, 720}, 7},    //
      {15, {320, 240}, 13},    // small frames: every core but the two for reading and showing
      {64, {320, 240}, 14},    // the budget again
      {4, {1920, 1080}, 2},    //
      {2, {1920, 1080}, 1},    // at least one, however few the cores
      {1, {1920, 1080}, 1},    //
      {0, {64, 48}, 1},        //
      {15, {0, 0}, 13},        // an empty frame costs as one pixel
      {15, {65536, 65536}, 1}  // too large for any budget still gets its one writer
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writerCount(c.cores, c.frame), c.writers) << c.cores << " cores, " << c.frame;
  }
}

TEST(UsableCores, AreThoseThisProcessMayRunOn) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(usableCores(), CPU_COUNT(&saved));
  const cpu_set_t one = testing::firstCoreOf(saved);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usableCores(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

// What a sink was handed: each segment's index, frame count and bytes.
struct Handed {
  int64_t index;
  int64_t frames;
  std::string bytes;
};

std::string contents(int fd) {
  std::string bytes;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  return bytes;
}

class Encoders : public ::testing::Test {
 protected:
  const cv::Size kSize{160, 48};

  // Encodes `frames` counting frames with `writers` writers; the sink refuses segment
  // `refuse`. Gives finish's answer.
  bool encode(int writers, int frames, int64_t refuse = -1) {
    handed.clear();
    std::string failure;
    std::unique_ptr<ScratchFolder> folder = ScratchFolder::create(failure);
    EXPECT_TRUE(folder) << failure;
    if (!folder) return false;
    std::unique_ptr<SegmentEncoders> encoders = SegmentEncoders::start(
        kSize, 25, writers, *folder,
        [&](const Segment& segment) {
          handed.push_back({segment.index, segment.frames, contents(segment.fd)});
          return segment.index != refuse;
        },
        failure);
    EXPECT_TRUE(encoders) << failure;
    if (!encoders) return false;
    EXPECT_EQ(encoders->writers(), writers);
    for (int i = 0; i < frames; ++i) {
      if (!encoders->add(countingFrame(kSize, i))) break;
    }
    const bool whole = encoders->finish(failure);
    EXPECT_EQ(whole, failure.empty());
    return whole;
  }

  // The numbers the frames of one handed segment show.
  std::vector<int> numbers(const Handed& segment) {
    const std::string path = dir.path("segment.avi");
    writeBytes(path, segment.bytes);
    return frameNumbersIn(path);
  }

  TempDir dir;
  std::vector<Handed> handed;
};

TEST_F(Encoders, HandOverEverySegmentInOrderWhateverTheNumberOfWriters) {
  std::vector<Handed> byOne;
  for (int writers : {1, 4}) {
    ASSERT_TRUE(encode(writers, 30));
    ASSERT_EQ(handed.size(), 3u) << writers << " writers";
    for (size_t k = 0; k < handed.size(); ++k) {
      const int first = static_cast<int>(k * kSegmentFrames);
      const int count = k < 2 ? 12 : 6;
      EXPECT_EQ(handed[k].index, static_cast<int64_t>(k));
      EXPECT_EQ(handed[k].frames, count);
      std::vector<int> expected(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) expected[static_cast<size_t>(i)] = first + i;
      EXPECT_EQ(numbers(handed[k]), expected) << "segment " << k << ", " << writers << " writers";
      cv::VideoCapture capture(dir.path("segment.avi"), cv::CAP_FFMPEG);
      EXPECT_EQ(static_cast<int>(capture.get(cv::CAP_PROP_FOURCC)),
                cv::VideoWriter::fourcc('D', 'I', 'V', '3'));
    }
    if (writers == 1) {
      byOne = handed;
    } else {
      for (size_t k = 0; k < handed.size(); ++k) {
        EXPECT_TRUE(handed[k].bytes == byOne[k].bytes) << "segment " << k << " differs";
      }
    }
  }
}

TEST_F(Encoders, EndAtASegmentsEdgeOrWithNoFramesAtAll) {
  ASSERT_TRUE(encode(3, 24));
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[1].frames, 12);
  ASSERT_TRUE(encode(3, 1));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(numbers(handed[0]), std::vector<int>{0});
  EXPECT_TRUE(encode(3, 0));
  EXPECT_TRUE(handed.empty());
}

TEST_F(Encoders, ASegmentRefusedStopsTheEncodingThereSoThatAPrefixWasHandedOver) {
  EXPECT_FALSE(encode(4, 100, 1));
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].index, 0);
  EXPECT_EQ(handed[1].index, 1);
}

// A stop signal: the frames still waiting are left, each writer ends its segment where it is,
// and what is handed over ends at the first segment cut short.
TEST_F(Encoders, ACutHandsOverAPrefixEndingAtTheFirstSegmentCutShort) {
  const cv::Size size(1920, 1080);
  std::string failure;
  std::unique_ptr<ScratchFolder> folder = ScratchFolder::create(failure);
  ASSERT_TRUE(folder) << failure;
  std::unique_ptr<SegmentEncoders> encoders = SegmentEncoders::start(
      size, 25, 4, *folder,
      [&](const Segment& segment) {
        handed.push_back({segment.index, segment.frames, contents(segment.fd)});
        return true;
      },
      failure);
  ASSERT_TRUE(encoders) << failure;
  // As many as the frames in flight may be: none is waited for, and far more than the
  // writers encode in the time it takes to add them.
  constexpr int kAdded = 4 * kSegmentFrames;
  for (int i = 0; i < kAdded; ++i) ASSERT_TRUE(encoders->add(countingFrame(size, i)));
  encoders->cut();
  EXPECT_FALSE(encoders->add(countingFrame(size, kAdded))) << "taken after the cut";
  EXPECT_TRUE(encoders->finish(failure)) << failure;
  int64_t frames = 0;
  for (size_t k = 0; k < handed.size(); ++k) {
    EXPECT_EQ(handed[k].index, static_cast<int64_t>(k));
    if (k + 1 < handed.size()) {
      EXPECT_EQ(handed[k].frames, kSegmentFrames) << k;
    }
    std::vector<int> expected(static_cast<size_t>(handed[k].frames));
    std::iota(expected.begin(), expected.end(), static_cast<int>(k * kSegmentFrames));
    EXPECT_EQ(numbers(handed[k]), expected) << "segment " << k;
    frames += handed[k].frames;
  }
  EXPECT_GE(frames, 1) << "the first frame, taken before the cut, is kept";
  EXPECT_LT(frames, kAdded) << "every frame was encoded after all";
}

// A limit met part-way is named as what it is, not as the writer failing.
TEST(EncoderLimits, AreNamedByWhatRanOut) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' shadow memory takes no address-space limit, and their checks "
                  "open descriptors of their own (a pipe to see whether memory can be read)";
#endif
  const struct {
    int resource;
    const char* failure;  // how the reason begins
  } cases[] = {
      {RLIMIT_NOFILE, "too few descriptors for "},
      {RLIMIT_AS, "no memory for "},
  };
  // A segment of these in flight is far more than the memory left, whatever the heap kept.
  const cv::Size size(3840, 2160);
  const cv::Mat frame = countingFrame(size, 0);
  for (const auto& c : cases) {
    std::string failure;
    std::unique_ptr<ScratchFolder> folder = ScratchFolder::create(failure);
    ASSERT_TRUE(folder) << failure;
    rlimit saved{};
    ASSERT_EQ(getrlimit(c.resource, &saved), 0);
    rlimit limited = saved;
    // Nothing more to open, or a few frames more to hold.
    const long pageKib = sysconf(_SC_PAGESIZE) / 1024;
    long sizeKib = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &sizeKib) == 1) sizeKib *= pageKib;
      std::fclose(statm);
    }
    // A descriptor takes the lowest number free: none below the limit is left.
    const int lowestFree = dup(0);
    close(lowestFree);
    limited.rlim_cur = c.resource == RLIMIT_NOFILE
                           ? static_cast<rlim_t>(lowestFree)
                           : static_cast<rlim_t>(sizeKib + 40 * 1024) * 1024;
    ASSERT_EQ(setrlimit(c.resource, &limited), 0);
    std::unique_ptr<SegmentEncoders> encoders = SegmentEncoders::start(
        size, 25, 1, *folder, [](const Segment&) { return true; }, failure);
    bool added = true;
    for (int i = 0; encoders && added && i < 24; ++i) added = encoders->add(frame);
    const bool whole = encoders && encoders->finish(failure);
    setrlimit(c.resource, &saved);
    EXPECT_FALSE(whole) << c.failure;
    EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
  }
}

TEST(WritersWithin, TakesNoMoreThanTheDescriptorsAndThreadsLeftHold) {
  struct Case {
    int writers, descriptors, threads, within;
  } cases[] = {
      {13, 1000, 1000, 13},
      {13, kOutputDescriptors + 5 * kWriterDescriptors, 1000, 5},
      {13, kOutputDescriptors + 5 * kWriterDescriptors + kWriterDescriptors - 1, 1000, 5},
      {13, 1000, 4, 4},
      {13, kOutputDescriptors + 2 * kWriterDescriptors, 3, 2},
      // One writer is tried however little is left: it may still do, and says so if not.
      {13, 0, 0, 1},
      {13, 1000, -3, 1},
      {1, 1000, 1000, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writersWithin(c.writers, c.descriptors, c.threads), c.within)
        << c.writers << " " << c.descriptors << " " << c.threads;
  }
}

}  // namespace
}  // namespace cliptail
