#include "display.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <opencv2/highgui.hpp>
#include <string>
#include <thread>

namespace cliptail {
namespace {

class OpenCvDisplay final : public Display {
 public:
  void openWindow(const char* name, int flags) override {
    cv::namedWindow(name, flags);
    opened_ = name;
  }
  void showImage(const char* name, const cv::Mat& image) override { cv::imshow(name, image); }
  int waitKey(int ms) override { return cv::waitKey(ms); }
  int64_t tickCount() override { return cv::getTickCount(); }
  double ticksPerSecond() override { return cv::getTickFrequency(); }
  void destroyWindow(const char* name) override {
    // OpenCV throws, and so aborts, on a window it never opened.
    if (opened_ != name) return;
    cv::destroyWindow(name);
    opened_.clear();
  }

 private:
  std::string opened_;
};

class HeadlessDisplay final : public Display {
 public:
  void openWindow(const char*, int) override {
    std::fputs("No display found; playing without a window.\n", stderr);
  }
  void showImage(const char*, const cv::Mat&) override {}
  int waitKey(int ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return -1;
  }
  int64_t tickCount() override { return cv::getTickCount(); }
  double ticksPerSecond() override { return cv::getTickFrequency(); }
  void destroyWindow(const char*) override {}
};

bool isSet(const char* value) { return value != nullptr && value[0] != '\0'; }

}  // namespace

bool displayAvailable(const std::function<const char*(const char*)>& getenv) {
  // A chosen Qt platform (offscreen, vnc, ...) needs no X or Wayland server.
  return isSet(getenv("QT_QPA_PLATFORM")) || isSet(getenv("DISPLAY")) ||
         isSet(getenv("WAYLAND_DISPLAY"));
}

std::unique_ptr<Display> makeDisplay() {
  if (displayAvailable([](const char* name) { return std::getenv(name); })) {
    return std::make_unique<OpenCvDisplay>();
  }
  return std::make_unique<HeadlessDisplay>();
}

}  // namespace cliptail
