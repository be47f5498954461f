/*
 * Turns frame counts into text for the window title and for a console line redrawn in place.
 * ConsoleProgress remembers the length of the text last drawn, so that a shorter one can cover it,
 * and whether a line is showing.
 */
#include "progress.h"

#include <cmath>

namespace cliptail {

int64_t frameTotal(double property) {
  // Negated so that a NaN gives 0 as well; the upper bound keeps the cast defined.
  if (!(property >= 1 && property < 1e15)) return 0;
  return static_cast<int64_t>(property);
}

std::string progressText(int input, int64_t frame, int64_t total) {
  std::string text = "input " + std::to_string(input) + ", frame " + std::to_string(frame);
  if (total >= frame) text += " of " + std::to_string(total);
  return text;
}

std::string windowTitle(int input, int64_t frame, int64_t total, const char* name) {
  return "Cliptail - " + progressText(input, frame, total) + " - " + name;
}

bool terminalMovesCursor(const char* term) {
  return term != nullptr && term[0] != '\0' && std::string(term) != "dumb";
}

void ConsoleProgress::redraw(const std::string& text) {
  if (plain_) {
    const size_t blanks = shownLength_ > text.size() ? shownLength_ - text.size() : 0;
    std::fprintf(out_, "\r%s%s", text.c_str(), std::string(blanks, ' ').c_str());
    // The blanks leave the cursor past the text, so it is printed again to bring the cursor back
    // to its end.
    if (blanks > 0) std::fprintf(out_, "\r%s", text.c_str());
  } else {
    std::fprintf(out_, "\r%s\x1b[K", text.c_str());
  }
  shownLength_ = text.size();
  std::fflush(out_);
}

void ConsoleProgress::frameStored(int input, int64_t frame, int64_t total, double nowSeconds) {
  // Counted before the early return, so the rate includes frames that were not drawn.
  ++stored_;
  // A few times a second is enough to read, and keeps the terminal out of the frame loop.
  if (!enabled_ || (lineShown_ && nowSeconds - lastShown_ < 0.1)) return;
  lastShown_ = nowSeconds;
  const double seconds = nowSeconds - start_;
  std::string text = progressText(input, frame, total);
  if (seconds > 0) {
    char rate[32];
    std::snprintf(rate, sizeof rate, ", %.0f fps", static_cast<double>(stored_) / seconds);
    text += rate;
  }
  redraw(text);
  lineShown_ = true;
}

void ConsoleProgress::clearLine() {
  if (!lineShown_) return;
  redraw("");
  lineShown_ = false;
}

}  // namespace cliptail
