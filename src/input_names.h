#pragma once

// What an input's name is to the reader (a file, a frame pattern, a URL), and the lines that
// say why one gave no frame.

#include <string>

#include "numbered_images.h"

namespace cliptail {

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

// After "Could not access video file 1.": why the first input gave no first frame, when the
// reader opened it as a video (`opensAsVideo`) or as a numbered series.
void sayWhyNoFirstFrame(int argc, char** argv, bool opensAsVideo);
// After "Could not open video file 2.": why a second input that was named did not open.
void sayWhySecondInputDidNotOpen(int argc, char** argv);
// A second input whose name begins with '-' and still opens (a file called "-clip.avi") stops
// the output like an option there would; the user may not expect that.
void adviseOnDashedSecondInput(int argc, char** argv, bool secondOpened);

}  // namespace cliptail
