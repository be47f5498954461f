#include "numbered_images.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "image_library.h"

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
  const ImageReader read = imageReader();
  if (read == nullptr) return false;
  image = read(name.data(), cv::IMREAD_COLOR);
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

namespace {

// The extensions of the image files OpenCV's reader takes; other files in a folder (notes,
// a playlist, thumbnails of another kind) do not make a series.
bool isImageName(const std::string& name) {
  static const char* const kExtensions[] = {
      ".png", ".jpg", ".jpeg", ".jpe", ".bmp", ".dib", ".tif", ".tiff", ".webp", ".ppm", ".pgm",
      ".pbm", ".pnm", ".pxm",  ".pfm", ".exr", ".hdr", ".pic", ".sr",   ".ras",  ".jp2"};
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string extension = name.substr(dot);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::any_of(std::begin(kExtensions), std::end(kExtensions),
                     [&](const char* known) { return extension == known; });
}

std::string escapePercent(const std::string& text) {
  std::string escaped;
  for (char c : text) escaped += c == '%' ? std::string("%%") : std::string(1, c);
  return escaped;
}

// The digits of a name's number, as one file of a series holds it.
struct Numbered {
  std::string digits;
  bool padded() const { return digits.size() > 1 && digits[0] == '0'; }
};

}  // namespace

FolderSeries folderSeries(const std::vector<std::string>& names) {
  // By what stands before and after the number.
  std::map<std::pair<std::string, std::string>, std::vector<Numbered>> groups;
  for (const std::string& name : names) {
    if (!isImageName(name)) continue;
    const size_t end = name.find_last_of("0123456789");
    if (end == std::string::npos) continue;
    size_t start = end;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(name[start - 1]))) --start;
    const std::string digits = name.substr(start, end + 1 - start);
    // Beyond the frame numbers that can be formed.
    if (digits.size() > 10 || (digits.size() == 10 && digits > "2147483647")) continue;
    groups[{name.substr(0, start), name.substr(end + 1)}].push_back({digits});
  }
  FolderSeries best;
  size_t bestCount = 1;  // one file is no series
  for (const auto& [around, members] : groups) {
    // Written with leading zeros, the width is that of the longest such; numbers too large
    // for it are longer and have none.
    size_t width = 0;
    for (const Numbered& n : members) {
      if (n.padded()) width = std::max(width, n.digits.size());
    }
    size_t count = 0;
    int32_t first = INT32_MAX;
    for (const Numbered& n : members) {
      const bool fits = width == 0
                            ? !n.padded()
                            : n.digits.size() == width || (n.digits.size() > width && !n.padded());
      if (!fits) continue;
      ++count;
      first = std::min(first, static_cast<int32_t>(std::stoll(n.digits)));
    }
    const std::string pattern = escapePercent(around.first) +
                                (width == 0 ? "%d" : "%0" + std::to_string(width) + "d") +
                                escapePercent(around.second);
    // Of two as large, the one that starts at 0, as only it plays.
    if (count > bestCount ||
        (count == bestCount && !best.pattern.empty() && first == 0 && best.first != 0)) {
      best = {pattern, first};
      bestCount = count;
    }
  }
  return best;
}

}  // namespace cliptail
