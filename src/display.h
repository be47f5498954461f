#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>

namespace cliptail {

// The window, the key wait and the tick counter: everything of the run that depends on a
// screen or on real time, kept behind one seam so the passes can be driven by a fake.
class Display {
 public:
  virtual ~Display() = default;
  virtual void openWindow(const char* name, int flags) = 0;
  virtual void showImage(const char* name, const cv::Mat& image) = 0;
  // Code of the key pressed within `ms` milliseconds, or -1.
  virtual int waitKey(int ms) = 0;
  virtual int64_t tickCount() = 0;
  virtual double ticksPerSecond() = 0;
  // Does nothing for a window that was never opened.
  virtual void destroyWindow(const char* name) = 0;
};

// Whether a window can be opened at all, judged from the environment the window toolkit
// reads. `getenv` is a parameter so the decision can be tested.
bool displayAvailable(const std::function<const char*(const char*)>& getenv);

// The OpenCV window when a display is available; otherwise a stand-in that shows nothing
// but keeps the pacing, because opening a window without a display aborts the process.
std::unique_ptr<Display> makeDisplay();

}  // namespace cliptail
