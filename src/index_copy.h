// The copy of a finished .mp4 with its index at the front, put in the place of its fragments.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

struct AVFormatContext;

namespace cliptail {

// The copy, once it has taken the file's name: open and locked at `fd`.
struct IndexCopy {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

// Puts a copy of the fragmented file at `name` (open at `fd`, muxed by `muxer`), its index at
// the front, in its place: "" when done, `copy` then the file at the name; else why not, the
// fragmented file left as it is, which plays all the same. The fragments do not keep how long
// the sound's last packet plays (stream `sound`, -1 for none): it is `soundDuration`, in that
// stream's time base. Given up on `cut`; not put at the name unless `atItsName` still holds.
std::string moveIndexToFront(const std::string& name, int fd, const AVFormatContext* muxer,
                             int sound, int64_t soundDuration, const std::atomic<bool>& cut,
                             const std::function<bool()>& atItsName, IndexCopy& copy);

// A stop signal gives a reading up (`cut`, an std::atomic<bool>): a long file takes seconds.
int readingCut(void* cut);

}  // namespace cliptail
