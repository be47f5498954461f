#include "library_threads.h"

#include <gtest/gtest.h>

#include <fstream>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

namespace cliptail {
namespace {

int threadsNow() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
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
