#pragma once

// The window, its key wait and the tick counter, behind one interface the passes are given.

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

namespace cliptail {

// The window, the key wait and the tick counter: everything of the run that depends on a
// screen or on real time, kept behind one seam so the passes can be driven by a fake.
class Display {
 public:
  virtual ~Display() = default;
  // Whether a window can be opened. Asked before opening one, since the window toolkit
  // aborts the process when it finds no display, or too little to start with. When there is
  // a display but no window can be had on it, `cause` says why, as the start of a sentence.
  virtual bool reachable(std::string& cause) = 0;
  virtual void openWindow(const char* name, int flags) = 0;
  // Where an image can lie whole on the screen in the window, its bars and a window
  // manager's frame taken off, with the place for the window's top-left corner; empty when
  // the screen cannot be asked.
  virtual cv::Rect imageRoom() = 0;
  virtual void moveWindow(const char* name, cv::Point to) = 0;
  virtual void showImage(const char* name, const cv::Mat& image) = 0;
  virtual void setTitle(const char* name, const std::string& title) = 0;
  // Code of the key pressed within `ms` milliseconds, whole (modifier bits and keysyms
  // included), or -1.
  virtual int waitKey(int ms) = 0;
  // False once the user has closed the window.
  virtual bool windowShown(const char* name) = 0;
  virtual int64_t tickCount() = 0;
  virtual double ticksPerSecond() = 0;
  // Does nothing for a window that was never opened.
  virtual void destroyWindow(const char* name) = 0;
};

// The OpenCV window, key wait and tick counter.
std::unique_ptr<Display> makeDisplay();

}  // namespace cliptail
