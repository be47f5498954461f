// Arbitrary patterns and frame numbers through the pattern check and the name expansion:
// the first four bytes are the number, the rest the pattern.
#include <cstdint>
#include <cstring>
#include <string>

#include "numbered_images.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(int32_t)) return 0;
  int32_t number = 0;
  std::memcpy(&number, data, sizeof number);
  const std::string pattern(reinterpret_cast<const char*>(data) + sizeof number,
                            size - sizeof number);
  cliptail::FrameName name;
  const bool usable = cliptail::isUsablePattern(pattern.c_str());
  const bool named = cliptail::frameName(pattern.c_str(), number, name);
  if (named && !usable) __builtin_trap();
  if (named && strnlen(name.data(), name.size()) == name.size()) __builtin_trap();
  // Without a '%' the pattern is the name.
  if (named && pattern.find('%') == std::string::npos &&
      pattern.c_str() != std::string(name.data()))
    __builtin_trap();
  return 0;
}
