#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "display.h"

namespace cliptail::testing {

// A display on a fake clock of one tick per microsecond. Showing a frame costs `showMs`,
// and each key wait lasts what was asked plus `waitOverrunMs`.
class FakeDisplay final : public Display {
 public:
  double showMs = 0;
  double waitOverrunMs = 0;
  // Key code returned by the last key wait after the n-th frame shown (from 0); -1 otherwise.
  std::map<int, int> keys;
  std::function<void()> onDestroy;
  // Called after the key wait of each frame with its number (from 0).
  std::function<void(int frame)> afterWait;
  // Key codes returned one after the other by the key wait after the n-th frame, each after
  // `keyAfterMs` of its wait; then what `keys` says.
  std::map<int, std::vector<int>> keyPresses;
  double keyAfterMs = 2;
  // The user closes the window after the n-th frame's key wait; -1 never.
  int closedAfter = -1;
  bool hasDisplay = true;
  // What imageRoom gives: empty, as for a screen that cannot be asked, unless a test says.
  cv::Rect room;

  bool opened = false;
  int openFlags = -1;
  std::vector<std::string> windowNames;
  std::vector<cv::Mat> shown;
  std::vector<std::string> titles;
  std::vector<int> waits;
  std::vector<cv::Point> moves;
  int destroyCalls = 0;

  bool reachable(std::string&) override { return hasDisplay; }
  void openWindow(const char* name, int flags) override {
    opened = true;
    openFlags = flags;
    windowNames.push_back(name);
  }
  cv::Rect imageRoom() override { return room; }
  void moveWindow(const char* name, cv::Point to) override {
    windowNames.push_back(name);
    moves.push_back(to);
  }
  void showImage(const char* name, const cv::Mat& image) override {
    windowNames.push_back(name);
    shown.push_back(image.clone());
    advance(showMs);
  }
  void setTitle(const char* name, const std::string& title) override {
    windowNames.push_back(name);
    titles.push_back(title);
  }
  int waitKey(int ms) override {
    const int frame = static_cast<int>(shown.size()) - 1;
    waits.push_back(ms);
    auto& presses = keyPresses[frame];
    if (!presses.empty()) {
      const int key = presses.front();
      presses.erase(presses.begin());
      advance(std::min<double>(keyAfterMs, ms));
      return key;
    }
    advance(ms + waitOverrunMs);
    if (afterWait) afterWait(frame);
    const auto key = keys.find(frame);
    return key == keys.end() ? -1 : key->second;
  }
  bool windowShown(const char*) override {
    return closedAfter < 0 || static_cast<int>(shown.size()) - 1 < closedAfter;
  }
  int64_t tickCount() override { return static_cast<int64_t>(nowUs_); }
  double ticksPerSecond() override { return 1e6; }
  void destroyWindow(const char* name) override {
    windowNames.push_back(name);
    ++destroyCalls;
    if (onDestroy) onDestroy();
  }

 private:
  void advance(double ms) { nowUs_ += ms * 1000.0; }
  double nowUs_ = 0;
};

}  // namespace cliptail::testing
