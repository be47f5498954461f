#include "library_threads.h"

#include <gtest/gtest.h>

#include <fstream>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>

#include "clips.h"

namespace cliptail {
namespace {

int threadsNow() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Each test runs in a process of its own under CTest, so that the threads counted are its own.
TEST(DecoderThreads, AreWhatTheyAreBoundToAsOpenCvOpensAnInput) {
  testing::TempDir dir;
  const std::string clip = dir.path("clip.ts");
  // H.264, which FFmpeg decodes on as many threads as it is given.
  ASSERT_TRUE(testing::makeSizeChangingStream(clip, {320, 240}, {320, 240}, 24));
  ASSERT_GT(decoderThreadsAsked(), 0);
  // The pool, which converts the frames read, kept to the reading thread as it is until a run
  // is sized, so that the threads counted are the decoder's.
  boundPoolThreads(1);
  for (int bound : {3, 1, 2}) {
    boundDecoderThreads(bound);
    const int before = threadsNow();
    cv::VideoCapture capture(clip, cv::CAP_FFMPEG);
    ASSERT_TRUE(capture.isOpened());
    cv::Mat frame;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(capture.read(frame));
    EXPECT_EQ(threadsNow() - before, decoderThreadsStarted(bound)) << bound;
  }
  boundDecoderThreads(0);
  boundPoolThreads(0);
}

TEST(PoolThreads, AreOneFewerThanTheBoundAsOpenCvConvertsAFrame) {
  for (int bound : {3, 1}) {
    boundPoolThreads(bound);
    cv::Mat big(2160, 3840, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat converted;
    cv::cvtColor(big, converted, cv::COLOR_BGR2RGB);
    EXPECT_EQ(cv::getNumThreads(), bound);
    EXPECT_LE(threadsNow(), 1 + 2) << "more than the bound of 3 less the caller";
  }
}

}  // namespace
}  // namespace cliptail
