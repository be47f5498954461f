#pragma once

// OpenCV's image reader, loaded when an image is first read rather than with the program.

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>

namespace cliptail {

// cv::imread's own type, taken from its declaration without linking it: a change of its
// signature fails the build rather than a run.
using ImageReader = decltype(static_cast<cv::Mat (*)(const cv::String&, int)>(&cv::imread));

// The file name of OpenCV's image library that the program was built against, such as
// "libopencv_imgcodecs.so.406".
std::string imageLibraryName();

// cv::imread from the library file `name`, which stays loaded; null when it cannot be loaded
// or lacks the reader.
ImageReader loadImageReader(const std::string& name);

// OpenCV's image reader, loaded when an image is first read rather than with the program:
// Debian's libopencv_imgcodecs needs 139 libraries (GDAL, poppler, HDF5, ...), 97 of them none
// the program loads otherwise, which cost every run 0.107 s at start that a run of two videos
// has no use for. Loaded once, from any thread; null when it cannot be, which one line on
// standard error then says, once.
ImageReader imageReader();

}  // namespace cliptail
