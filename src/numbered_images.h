#pragma once

// A numbered series of images: its frame pattern, checked and expanded, and its images read.

#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace cliptail {

// The name of one frame of a numbered series: at most 511 characters and the final zero.
using FrameName = std::array<char, 512>;

// The pattern comes from the command line and goes to the formatter, so it may hold at most
// one conversion, and only one that takes the frame number as an int: %d or %i with the
// flags - + 0 or a blank, a width and a precision written as digits. %% is a percent sign.
bool isUsablePattern(const char* pattern);

// Frame `number`'s name; false when the pattern is not usable or the name would be longer
// than 511 characters.
bool frameName(const char* pattern, int32_t number, FrameName& name);

// Reads frame `number` of the series as 8-bit, three-channel colour into `image`. False when
// there is no name for it (`name` is then empty), its file is missing or not an image, or the
// image reader cannot be loaded (image_library.h). May throw as the image reader does.
bool loadNumberedImage(const char* pattern, int32_t number, FrameName& name, cv::Mat& image);

// The report's line for an attempt to load the image `name`.
std::string loadingLine(const FrameName& name);

// Whether every number names the same file: the pattern holds no conversion.
bool namesOneFile(const char* pattern);

// Whether `file` is one of the frames the series would play, from 0 up to the first missing.
bool seriesHoldsFile(const char* pattern, const char* file);

// The series that the names of a folder's files form: the pattern that reads it, such as
// "frame%03d.png" ('%' in the names written as "%%"), and its lowest number. A series is two
// image files at least whose names differ only in the last number in them, written with
// leading zeros to one width or without; of several, the one of the most files. The pattern
// is "" when there is none.
struct FolderSeries {
  std::string pattern;
  int32_t first = 0;
};
FolderSeries folderSeries(const std::vector<std::string>& names);

}  // namespace cliptail
