#include "numbered_images.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <opencv2/imgcodecs.hpp>

namespace cliptail {
namespace {

constexpr int kLongestName = 511;

struct Conversions {
  bool usable = true;
  int count = 0;
  // The largest width or precision written, capped just past what could ever fit.
  long widest = 0;
};

// Digits from `p` on, advancing `p`; the value saturates once it cannot fit a name.
long readDigits(const char*& p) {
  long value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    if (value <= kLongestName) value = value * 10 + (*p - '0');
  }
  return value;
}

Conversions scan(const char* pattern) {
  Conversions found;
  for (const char* p = pattern; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p != '\0' && std::strchr("-+ 0", *p) != nullptr) ++p;
    found.widest = std::max(found.widest, readDigits(p));
    if (*p == '.') {
      ++p;
      found.widest = std::max(found.widest, readDigits(p));
    }
    if (*p != 'd' && *p != 'i') return {false, found.count, found.widest};
    ++found.count;
  }
  if (found.count > 1) found.usable = false;
  return found;
}

bool isFile(const char* name, struct stat& info) {
  return stat(name, &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

bool isUsablePattern(const char* pattern) { return pattern != nullptr && scan(pattern).usable; }

bool frameName(const char* pattern, int32_t number, FrameName& name) {
  name[0] = '\0';
  if (pattern == nullptr) return false;
  const Conversions conversions = scan(pattern);
  // A field this wide could never fit, and would only make the formatter pad for nothing.
  if (!conversions.usable || conversions.widest > kLongestName) return false;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // Checked above: at most one conversion, and it takes an int.
  const int length = std::snprintf(name.data(), name.size(), pattern, number);
#pragma GCC diagnostic pop
  if (length >= 0 && length <= kLongestName) return true;
  name[0] = '\0';
  return false;
}

bool loadNumberedImage(const char* pattern, int32_t number, FrameName& name, cv::Mat& image) {
  image.release();
  if (!frameName(pattern, number, name)) return false;
  // The series ends at its first missing file; asking the reader for it would only add a
  // warning of its own.
  struct stat info;
  if (!isFile(name.data(), info)) return false;
  image = cv::imread(name.data(), cv::IMREAD_COLOR);
  return !image.empty();
}

std::string loadingLine(const FrameName& name) {
  return "Trying to load image file '" + std::string(name.data()) + "'\n";
}

bool namesOneFile(const char* pattern) { return scan(pattern).count == 0; }

bool seriesHoldsFile(const char* pattern, const char* file) {
  struct stat target;
  if (!isFile(file, target)) return false;
  // Without a conversion every number names the same file.
  const int32_t last = namesOneFile(pattern) ? 0 : INT32_MAX;
  FrameName name;
  struct stat frame;
  for (int32_t number = 0; frameName(pattern, number, name) && isFile(name.data(), frame);
       ++number) {
    if (frame.st_dev == target.st_dev && frame.st_ino == target.st_ino) return true;
    if (number == last) break;
  }
  return false;
}

}  // namespace cliptail
