#include "display.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace cliptail {
namespace {

// The real window: closing one that was never opened must not abort, as OpenCV's own
// call does.
TEST(RealDisplay, ClosesOnlyAWindowItOpened) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (xvfb-run)";
  const auto display = makeDisplay();
  std::string cause;
  EXPECT_TRUE(display->reachable(cause)) << cause;
  EXPECT_EQ(cause, "");
  display->destroyWindow("Cliptail");
  display->openWindow("Cliptail", 1);
  display->showImage("Cliptail", cv::Mat(16, 16, CV_8UC3, cv::Scalar(0, 0, 255)));
  display->setTitle("Cliptail", "Cliptail - a title");
  EXPECT_EQ(display->waitKey(1), -1);
  display->destroyWindow("Cliptail");
  display->destroyWindow("Cliptail");
  EXPECT_GT(display->ticksPerSecond(), 0);
}

}  // namespace
}  // namespace cliptail
