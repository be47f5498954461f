// The output file: its name, its lock, and which file at that name may be replaced.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace cliptail {

// FFmpeg takes "pipe:1.avi" or "tcp://host/x.avi" as somewhere other than a file; with this
// prefix a name always means the file it names.
std::string fileUrl(const std::string& name);

// Whether an existing output of `bytes` bytes, whose writing-application tag reads `tag` ("" for
// none), may be replaced unasked: when it is empty (a run cut short before its header, or a file
// made for it), or when the tag names this program, of any version.
bool mayReplace(int64_t bytes, const std::string& tag);

// The writing-application tag of the file open at `fd` as libavformat reads it back, however its
// container stores it: "" for a file without one or that is no video it reads.
std::string writingApplicationOf(int fd);

// Whether the file at `name` may be replaced unasked: there is none, mayReplace lets it go, or
// another run is storing into it, which OutputFile::open refuses.
bool replaceableAt(const std::string& name);

// The file at the output's name, locked for the whole run so that a second run cannot write
// into it at the same time, and checked to be still the one at its name.
class OutputFile {
 public:
  static constexpr const char* kBusy = "another run is storing into it";
  static constexpr const char* kRead = "another run is reading it";
  static constexpr const char* kNotOurs = "another program wrote it";

  // An existing file is locked and left as it is, none created yet. Null when it cannot be
  // written or locked; `why` then says so, and is kBusy when another run stores into the file,
  // kRead when another run reads it, kNotOurs when mayReplace does not let it go and
  // `replaceAny` is not given.
  static std::unique_ptr<OutputFile> open(const std::string& name, bool replaceAny,
                                          std::string& why);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the file or empties it; false, with `why` set, when it cannot be had.
  bool create(std::string& why);
  const std::string& name() const { return name_; }
  // The descriptor written through, -1 until created; where it is kept, for the muxer.
  const int* descriptor() const { return &fd_; }
  bool atItsName() const;
  // The file now at the name is the one open at `fd`, which took its place.
  void replacedBy(int fd, dev_t device, ino_t inode);
  // Lets the file go, its lock with it: another run may have it now.
  void close();

 private:
  OutputFile(std::string name, int fd, bool replaceAny)
      : name_(std::move(name)), fd_(fd), replaceAny_(replaceAny) {}
  // Takes the file's lock, or says who holds it.
  static bool lock(int fd, std::string& why);

  const std::string name_;
  int fd_;
  const bool replaceAny_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace cliptail
