#pragma once

#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "display.h"
#include "numbered_images.h"
#include "run_state.h"

namespace cliptail {

// An input's whole frames per second from its rate property: nearest, ties to even, and 25
// for anything that does not land in 1 to 200 (not a number included).
int32_t settleInputRate(double property);

// Leading blanks, an optional sign, then decimal digits up to the first other character;
// no digits read as 0. Saturates far outside the 32-bit range instead of overflowing.
int64_t readWholeNumber(const char* text);

// The larger input rate, then every "--FPS n" in the arguments (any letter case, last one
// wins), then 25 for anything outside 1 to 100.
int32_t settleOutputRate(int32_t inputRate1, int32_t inputRate2, int argc, const char* const* argv);

// Frames are not resampled, so an input whose rate is not the output rate plays faster or
// slower than its own speed. The line that says so of input `number`, by how much and which
// "--FPS" keeps its speed; "" when it plays at its own. `rateProperty` is the input's rate as
// its file gives it (24000/1001, say), taken as 25 where settleInputRate takes it so.
std::string speedChangeLine(int number, const char* name, double rateProperty, int32_t outputRate);

// The larger of the two widths by the larger of the two heights.
cv::Size outputSize(cv::Size first, cv::Size second);

// The output file name, or null when the arguments name none.
const char* outputName(int argc, const char* const* argv);

// Whether the inputs' sound is to be stored: unless "--no-audio" (any letter case) stands
// anywhere among the arguments.
bool soundWanted(int argc, const char* const* argv);

// "--help" or "-h" as the only argument: the banner and the usage are all there is to do.
bool isHelpRequest(int argc, const char* const* argv);

// "--version" as the only argument.
bool isVersionRequest(int argc, const char* const* argv);

// Lines for arguments that change nothing or not as the user may think: a "--FPS" with no
// value, a rate out of range or not a whole number, an output name that begins with '-', anything
// past position 3 that begins with '-' and is neither "--FPS" nor its value. The option scan itself
// reads them as it always does.
std::vector<std::string> argumentNotes(int argc, const char* const* argv);

// Blanks, an optional sign and decimal digits, and nothing else.
bool isWholeNumber(const char* text);

// The one line that refuses a run given a name past position 3 that is no option (one meant
// as a third input, say, while position 3 would be written over), or "" when there is none.
std::string surplusNamesLine(int argc, const char* const* argv);

// A first argument that names no existing file and holds a '%' is a frame pattern; the video
// reader would otherwise take it as an image sequence by itself. A "file:" spelling of an
// existing file is no pattern, nor is a URL, whose '%' is an escape.
bool isFramePattern(const char* argument);

// FFmpeg's image reader takes a name that holds a '%' conversion, or '*', '?' or '{', for a
// pattern of image files before it looks for a file of that name, and says so on standard
// error in a line of its own when it finds none of frames 0 to 4. Such a name that names no
// file is for the reader only when one of those frames is there; a URL always is.
bool readerMayOpen(const char* name);

// What the system says of a file that gave no first frame: the error of looking it up or of
// opening it for reading, 0 when it opens; whether it is a folder, and then the series its
// files form, if any.
struct FileState {
  int error = 0;
  bool folder = false;
  FolderSeries series;
};
FileState fileState(const char* path);

// The line that says why an input named `name` could not be had: no such file, a folder (with
// the pattern that reads the series its files form), no permission, a URL the reader did not
// open, or a file that is not a video, nor an image when `orImage` (the first input's frames
// may be images).
std::string noFirstFrameCause(const std::string& name, const FileState& file, bool orImage = true);

// Whether the two names reach one file (links and different spellings included).
bool sameFile(const char* a, const char* b);

// The start-up, then the passes. Yields 0 when the passes have ended and -1 when an input
// has no first frame. `outputSettled` is called once the output is open, or known not to be.
int run(int argc, char** argv, RunState& state, Display& display,
        const std::function<bool()>& outputSettled = {});

}  // namespace cliptail
