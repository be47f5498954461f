// The containers the program stores into, and the one test of a name's ending.
#include "containers.h"

#include <strings.h>

#include <cstring>

namespace cliptail {
namespace {

constexpr VideoCodec kDiv3{"msmpeg4", true};
constexpr VideoCodec kH264{"libx264", false};
constexpr VideoCodec kVp9{"libvpx-vp9", false};
// Measured as mpv presents them: MP3 in AVI plays its priming (1105 samples), as does MP3 in
// Matroska, which would record it only by starting the pictures later; a WMA v2 decoder leaves
// out its first frame (2048 samples), and gives the sound of time 0 out of its third packet,
// whose time must then be 0; MOV keeps AAC's priming in an edit list. WebM records Opus's
// priming as its codec delay, which players take from the times of the packets, and leave out.
constexpr SoundFormat kMp3{"libmp3lame", false, 1};
constexpr SoundFormat kAac{"aac", true, 0};
constexpr SoundFormat kOpus{"libopus", true, 0, true};
constexpr SoundFormat kWma{"wmav2", false, -1};

constexpr Container kContainers[] = {
    {".avi", "avi", kDiv3, kMp3, false, false, false},
    {".mkv", "matroska", kDiv3, kMp3, false, true, true},
    {".mov", "mov", kDiv3, kAac, false, false, false},
    {".asf", "asf", kDiv3, kWma, false, false, false},
    {".wmv", "asf", kDiv3, kWma, false, false, false},
    {".mp4", "mp4", kH264, kAac, true, true, true},
    {".m4v", "ipod", kH264, kAac, true, true, true},
    {".webm", "webm", kVp9, kOpus, false, true, true},
};

// Whether the last part of `name` ends as `ending`, case aside, with a name before it.
bool endsAs(const char* name, const char* ending) {
  const char* slash = std::strrchr(name, '/');
  const char* last = slash == nullptr ? name : slash + 1;
  const size_t length = std::strlen(last);
  const size_t tail = std::strlen(ending);
  return length > tail && strcasecmp(last + length - tail, ending) == 0;
}

}  // namespace

const Container* containerFor(const char* name) {
  for (const Container& container : kContainers) {
    if (endsAs(name, container.ending)) return &container;
  }
  return nullptr;
}

VideoCodec videoCodecFor(const char* outputName) {
  const Container* container = containerFor(outputName);
  return container == nullptr ? VideoCodec{} : container->video;
}

SoundFormat soundFormatFor(const char* outputName) {
  const Container* container = containerFor(outputName);
  return container == nullptr ? SoundFormat{} : container->sound;
}

bool holdsVideo(const char* name) { return containerFor(name) != nullptr; }

}  // namespace cliptail
