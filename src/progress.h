#pragma once

// The window's title and the terminal's progress line.

#include <cstdint>
#include <cstdio>
#include <string>

namespace cliptail {

// Whether the terminal named by TERM can take escape sequences that clear a line.
bool terminalMovesCursor(const char* term);

// An input's frame count from its frame-count property; 0 when the input does not know it.
int64_t frameTotal(double property);

// "input 1, frame 12 of 150" for the 12th frame, counted from 1; the total is left out when
// it is unknown or already passed (it is only an estimate for some formats).
std::string progressText(int input, int64_t frame, int64_t total);

// The window's title while it shows that frame of the input named `name`.
std::string windowTitle(int input, int64_t frame, int64_t total, const char* name);

// One line rewritten in place on a terminal while frames are stored without a window. Prints
// nothing when disabled, so that a script reading the console sees the plain report. A `plain`
// terminal (TERM=dumb or none) gets no escape sequences: the line is overwritten with blanks.
class ConsoleProgress {
 public:
  ConsoleProgress(std::FILE* out, bool enabled, bool plain, double startSeconds)
      : out_(out), enabled_(enabled), plain_(plain), start_(startSeconds) {}
  void frameStored(int input, int64_t frame, int64_t total, double nowSeconds);
  // Clears the line so that a message printed next starts on a clean one; the progress
  // comes back with the next frame.
  void clearLine();

 private:
  // Back to the start of the line, the old text wiped out when `text` is shorter.
  void redraw(const std::string& text);

  std::FILE* out_;
  bool enabled_;
  bool plain_;
  size_t shownLength_ = 0;
  double start_;
  double lastShown_ = -1;
  bool lineShown_ = false;
  int64_t stored_ = 0;
};

}  // namespace cliptail
