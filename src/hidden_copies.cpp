/*
 * Names the temporary copies of a file and clears away the ones no process still locks. The
 * template and the matcher share one shape, a dot, the file name, a dot and six characters, so
 * they must change together. Removal reads the whole listing through the matcher, then opens,
 * locks and checks each name found before unlinking it.
 */
#include "hidden_copies.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace cliptail {
namespace {
constexpr size_t kUnique = 6;  // the Xs
}  // namespace

std::string hiddenCopyTemplate(const std::string& file) {
  return "." + file + "." + std::string(kUnique, 'X');
}

bool isHiddenCopyOf(const std::string& entry, const std::string& file) {
  const std::string start = "." + file + ".";
  // An empty file name matches nothing. For "a.mp4" the start ".a.mp4." has 7 characters, so an
  // entry must have exactly 13.
  if (file.empty() || entry.size() != start.size() + kUnique ||
      entry.compare(0, start.size(), start) != 0) {
    return false;
  }
  // glibc's mkostemp fills them from letters and digits.
  return std::all_of(entry.begin() + static_cast<long>(start.size()), entry.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

void removeLeftCopies(const std::string& folder, const std::string& file) {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return;
  const int at = dirfd(listing);
  // Collected first: removing while listing may skip or repeat entries.
  std::vector<std::string> copies;
  while (const dirent* entry = readdir(listing)) {
    if (isHiddenCopyOf(entry->d_name, file)) copies.emplace_back(entry->d_name);
  }
  for (const std::string& copy : copies) {
    // O_NOFOLLOW makes a symbolic link fail here, and O_NONBLOCK keeps a FIFO of such a name from
    // stalling the run.
    const int fd =
        openat(at, copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat held;
    struct stat named;
    // Unlocked, and still the file at that name when it goes.
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(at, copy.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      unlinkat(at, copy.c_str(), 0);
    }
    // Closing drops the lock, so it comes after the unlink.
    close(fd);
  }
  closedir(listing);
}

}  // namespace cliptail
