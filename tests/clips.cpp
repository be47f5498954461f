#include "clips.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/videoio.hpp>
#include <sstream>

namespace cliptail::testing {

bool makeClip(const std::string& path, cv::Size size, double fps, int frames, cv::Scalar colour) {
  cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps,
                         size, true);
  if (!writer.isOpened()) return false;
  const cv::Mat frame(size, CV_8UC3, colour);
  for (int i = 0; i < frames; ++i) writer.write(frame);
  writer.release();
  return readAllFrames(path).size() == static_cast<size_t>(frames);
}

std::vector<cv::Mat> readAllFrames(const std::string& path) {
  std::vector<cv::Mat> frames;
  cv::VideoCapture capture(path, cv::CAP_FFMPEG);
  cv::Mat frame;
  while (capture.isOpened() && capture.read(frame) && !frame.empty()) {
    frames.push_back(frame.clone());
  }
  return frames;
}

bool looksLike(const cv::Mat& image, cv::Rect area, cv::Scalar colour, double tolerance) {
  if ((area & cv::Rect(0, 0, image.cols, image.rows)) != area) return false;
  const cv::Scalar mean = cv::mean(image(area));
  for (int c = 0; c < image.channels(); ++c) {
    if (std::abs(mean[c] - colour[c]) > tolerance) return false;
  }
  return true;
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "cliptail-XXXXXX").string();
  root_ = mkdtemp(pattern.data());
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

}  // namespace cliptail::testing
