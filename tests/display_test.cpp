#include "display.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace cliptail {
namespace {

TEST(DisplayAvailable, NeedsAServerOrAChosenPlatform) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    bool available;
  } cases[] = {
      {{}, false},
      {{{"DISPLAY", ""}}, false},
      {{{"DISPLAY", ":0"}}, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {{{"QT_QPA_PLATFORM", "offscreen"}}, true},
      {{{"QT_QPA_PLATFORM", ""}, {"WAYLAND_DISPLAY", ""}}, false},
  };
  for (const Case& c : cases) {
    const auto getenv = [&](const char* name) -> const char* {
      const auto found = c.env.find(name);
      return found == c.env.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(displayAvailable(getenv), c.available) << ::testing::PrintToString(c.env);
  }
}

// The real window: closing one that was never opened must not abort, as OpenCV's own
// call does.
TEST(RealDisplay, ClosesOnlyAWindowItOpened) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (xvfb-run)";
  const auto display = makeDisplay();
  display->destroyWindow("Cliptail");
  display->openWindow("Cliptail", 1);
  display->showImage("Cliptail", cv::Mat(16, 16, CV_8UC3, cv::Scalar(0, 0, 255)));
  EXPECT_EQ(display->waitKey(1), -1);
  display->destroyWindow("Cliptail");
  display->destroyWindow("Cliptail");
  EXPECT_GT(display->ticksPerSecond(), 0);
}

}  // namespace
}  // namespace cliptail
