// Why an output cannot be had, and the lines that say so.
#include "output_refusal.h"

#include <sys/stat.h>

#include <cstdio>

#include "containers.h"
#include "input_names.h"
#include "inputs.h"
#include "numbered_images.h"
#include "output_file.h"

namespace cliptail {

// The checks run in order and the first that fails gives the line. `argv[1]` is read whatever
// `argc` is, so the caller must have at least one input; `argv[2]` is read only when `argc` is 3
// or more.
std::string outputRefusal(const char* name, int argc, const char* const* argv, bool series) {
  const std::string quoted = std::string("'") + name + "'";
  // The output name is always taken as a file; an input's may be a "file:" spelling.
  if (sameFile(name, localPath(argv[1]).c_str()) ||
      (argc >= 3 && sameFile(name, localPath(argv[2]).c_str())) ||
      (series && seriesHoldsFile(argv[1], name))) {
    return "Will not write the output over the input " + quoted;
  }
  if (!holdsVideo(name)) {
    return "Cannot store video in " + quoted +
           ": name the output .mp4, .m4v, .webm, .avi, .mkv, .mov, .asf or .wmv";
  }
  struct stat info;
  // A failing stat passes: a new name, or a link whose target is missing, is left for
  // OutputFile::open to judge. Links are followed, so one to a directory is refused here.
  if (stat(name, &info) == 0 && !S_ISREG(info.st_mode)) {
    return "Will not write the output into " + quoted + ", which is not a regular file";
  }
  return "";
}

const char* notStoredTail(bool windowed) {
  return windowed ? "; the frames are shown but not stored.\n" : ".\n";
}

// `why` is matched by its whole text, so OutputFile's constants must arrive unaltered. The
// kNotOurs line has its own ending and leaves `tail` out.
void sayOutputNotHad(const char* name, const std::string& why, const char* tail) {
  if (why == OutputFile::kNotOurs) {
    std::fprintf(stderr,
                 "'%s' exists and was not written by Cliptail: name another output, or add "
                 "--overwrite to replace it.\n",
                 name);
  } else if (why == OutputFile::kBusy) {
    std::fprintf(stderr, "Another run is storing into '%s'%s", name, tail);
  } else {
    // kRead lands here too: with the tail ".\n" the line ends "(another run is reading it).".
    std::fprintf(stderr, "Could not open the output video '%s' (%s)%s", name, why.c_str(), tail);
  }
}

void sayOutputOverBudget(const char* name, const std::string& refusal, bool windowed) {
  std::fprintf(stderr, "Cannot store into '%s': %s%s", name, refusal.c_str(),
               windowed ? notStoredTail(true) : "; nothing is stored.\n");
}

}  // namespace cliptail
