#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace cliptail {

// An input's frame count from its frame-count property; 0 when the input does not know it.
int64_t frameTotal(double property);

// "input 1, frame 12 of 150" for the 12th frame, counted from 1; the total is left out when
// it is unknown or already passed (it is only an estimate for some formats).
std::string progressText(int input, int64_t frame, int64_t total);

// The window's title while it shows that frame of the input named `name`.
std::string windowTitle(int input, int64_t frame, int64_t total, const char* name);

// One line rewritten in place on a terminal while frames are stored without a window, and
// a last line with what was stored where. Prints nothing when disabled, so that a script
// reading the console sees the plain report.
class ConsoleProgress {
 public:
  ConsoleProgress(std::FILE* out, bool enabled, double startSeconds)
      : out_(out), enabled_(enabled), start_(startSeconds) {}
  void frameStored(int input, int64_t frame, int64_t total, double nowSeconds);
  // Clears the line so that a message printed next starts on a clean one; the progress
  // comes back with the next frame.
  void clearLine();
  void finish(const char* outputName);

 private:
  std::FILE* out_;
  bool enabled_;
  double start_;
  double lastShown_ = -1;
  bool lineShown_ = false;
  int64_t stored_ = 0;
};

}  // namespace cliptail
