/*
 * Sorts input names into URLs, patterns and files by asking the file system, and words the
 * messages for inputs that gave no frame. A failure is first gathered into a FileState, from which
 * one sentence is chosen and printed on standard error. Nothing is kept between calls, so an
 * answer holds only for the moment it was asked.
 */
#include "input_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "inputs.h"

namespace cliptail {

namespace {

// The names of the regular files in a folder; symbolic links to them included.
std::vector<std::string> fileNamesIn(const char* folder) {
  // A folder that cannot be opened gives an empty list, like one without regular files; fileState
  // learns the error from its own open.
  std::vector<std::string> names;
  DIR* dir = opendir(folder);
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    struct stat info;
    const std::string path = std::string(folder) + "/" + entry->d_name;
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

}  // namespace

namespace {

// A name holding "://" that localPath rewrites counts as a file, not as a URL.
bool isUrl(const char* name) {
  return std::strstr(name, "://") != nullptr && localPath(name) == name;
}

}  // namespace

bool isFramePattern(const char* argument) {
  struct stat info;
  return std::strchr(argument, '%') != nullptr && !isUrl(argument) &&
         stat(localPath(argument).c_str(), &info) != 0;
}

bool readerMayOpen(const char* name) {
  const std::string path = localPath(name);
  struct stat info;
  if (isUrl(name) || stat(path.c_str(), &info) == 0) return true;
  // Wildcards are turned down without looking for matches; a file whose real name holds one was
  // accepted above.
  if (path.find_first_of("*?{") != std::string::npos) return false;
  if (path.find('%') == std::string::npos) return true;
  FrameName frame;
  // With "img%d.png" and only img3.png there, numbers 0 to 2 find nothing and 3 answers true.
  for (int32_t number = 0; number <= 4; ++number) {
    if (frameName(path.c_str(), number, frame) && stat(frame.data(), &info) == 0) return true;
  }
  return false;
}

FileState fileState(const char* path) {
  FileState file;
  struct stat info;
  if (stat(path, &info) != 0) {
    file.error = errno;
    return file;
  }
  file.folder = S_ISDIR(info.st_mode);
  if (file.folder) file.series = folderSeries(fileNamesIn(path));
  // Not blocking: a FIFO with no writer would hold the run here.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A successful stat does not show that the file may be read; this open is what brings out a
  // missing permission.
  if (fd < 0) {
    file.error = errno;
  } else {
    close(fd);
  }
  return file;
}

// The order of the tests decides the message. A URL comes first, as a local lookup says nothing
// about it, and a folder comes before the error, so one that cannot be opened is still called a
// folder.
std::string noFirstFrameCause(const std::string& name, const FileState& file, bool orImage) {
  const std::string what = orImage ? "a video or an image" : "a video";
  if (isUrl(name.c_str())) {
    return "Cannot read '" + name + "': the video reader could not open it.";
  }
  if (file.folder && !file.series.pattern.empty()) {
    std::string folder;
    // The folder becomes part of a pattern, where a lone '%' would start a conversion: "50%" turns
    // into "50%%/".
    for (char c : name) folder += c == '%' ? std::string("%%") : std::string(1, c);
    if (folder.back() != '/') folder += '/';
    const std::string pattern = folder + file.series.pattern;
    if (file.series.first == 0) {
      return "Cannot read '" + name + "': it is a folder; to play the series of images in it, " +
             "give the pattern '" + pattern + "' instead.";
    }
    return "Cannot read '" + name + "': it is a folder; the images in it form the series '" +
           pattern + "', but it starts at " + std::to_string(file.series.first) +
           ", and a series must start at 0.";
  }
  if (file.folder) return "Cannot read '" + name + "': it is a folder, not " + what + ".";
  if (file.error != 0) return "Cannot read '" + name + "': " + std::strerror(file.error) + ".";
  return "Cannot read '" + name + "': it is not " + what + " that the reader can open.";
}

// An inode number is unique only within its device, so both are compared. Names that cannot be
// looked up are never the same file, even when spelled alike.
bool sameFile(const char* a, const char* b) {
  struct stat infoA;
  struct stat infoB;
  return stat(a, &infoA) == 0 && stat(b, &infoB) == 0 && infoA.st_dev == infoB.st_dev &&
         infoA.st_ino == infoB.st_ino;
}

namespace {

// A series numbered from 1, as ffmpeg writes them, has no frame 0: say how to mend it.
void adviseOnSeriesFromOne(const char* pattern) {
  std::fprintf(stderr,
               "The series '%s' starts at 1, but a series must start at 0: renumber its files "
               "from 0, or have ffmpeg write them from 0 (ffmpeg ... -start_number 0 '%s').\n",
               pattern, pattern);
}

bool exists(const char* path) {
  struct stat info;
  return stat(localPath(path).c_str(), &info) == 0;
}

}  // namespace

void sayWhyNoFirstFrame(int argc, char** argv, bool opensAsVideo) {
  if (argc < 2) return;  // the usage has said it
  if (opensAsVideo) {
    std::fprintf(stderr, "'%s' opens as a video, but its first frame could not be read.\n",
                 argv[1]);
    return;
  }
  FrameName first;
  // A refused pattern was named as such; a name too long for a frame is no file to ask about.
  if (!isUsablePattern(argv[1]) || !frameName(argv[1], 0, first)) return;
  FrameName second;
  // The advice needs frame 0 missing and frame 1 present. A frame 0 that exists but cannot be read
  // goes on to the general message.
  if (!namesOneFile(argv[1]) && !exists(first.data()) && frameName(argv[1], 1, second) &&
      exists(second.data())) {
    adviseOnSeriesFromOne(argv[1]);
    return;
  }
  // For a pattern the message names the file of frame 0, not the pattern itself.
  const std::string path = localPath(first.data());
  std::fprintf(stderr, "%s\n", noFirstFrameCause(first.data(), fileState(path.c_str())).c_str());
}

void sayWhySecondInputDidNotOpen(int argc, char** argv) {
  if (argc < 3 || argv[2][0] == '-') return;  // an option there is no input
  FileState file = fileState(localPath(argv[2]).c_str());
  // Without its series, a folder of images gets the plain "it is a folder, not a video" line
  // instead of a pattern to try.
  file.series = {};  // a series plays only as the first input
  std::fprintf(stderr, "%s\n", noFirstFrameCause(argv[2], file, false).c_str());
}

void adviseOnDashedSecondInput(int argc, char** argv, bool secondOpened) {
  // Speaks up only for arguments such as "a.avi -b.avi out.mp4", where "-b.avi" did open and a
  // name that is no option follows it.
  if (argc < 4 || !secondOpened || argv[2][0] != '-' || argv[3][0] == '-') return;
  std::fprintf(stderr,
               "The second input '%s' begins with '-', so '%s' is not stored; write it as ./%s "
               "to store the output.\n",
               argv[2], argv[3], argv[2]);
}

}  // namespace cliptail
