/*
 * Checks how an input file is held while it is read: what it says when the file changes, whom it
 * keeps out and what it refuses. InputFile::hold() gives an object that remembers the file as it
 * was then, changeLine() compares the path with that, and destroying the object lets the file go.
 * The tests change real files in a temporary folder between those calls.
 */
#include "input_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "clips.h"
#include "output_video.h"

namespace cliptail {
namespace {

using testing::TempDir;
using testing::writeBytes;

TEST(InputFile, SaysSoWhenReplacedCutShortOrStillBeingWrittenButNotWhenRemoved) {
  TempDir dir;
  const std::string path = dir.path("clip.avi");
  const std::string other = dir.path("other.avi");
  const struct {
    const char* change;
    std::function<void()> make;
    std::string line;
  } cases[] = {
      {"none", [] {}, ""},
      {"grown",
       [&] {
         std::FILE* f = std::fopen(path.c_str(), "a");
         std::fputs("more", f);
         std::fclose(f);
       },
       "Input 2 ('in.avi') grew while it was read, from 10 to 14 bytes, as a file still being "
       "written does; the run ends there.\n"},
      {"removed", [&] { unlink(path.c_str()); }, ""},
      {"cut", [&] { truncate(path.c_str(), 3); },
       "Input 2 ('in.avi') was cut short while it was read, from 10 to 3 bytes; the run ends "
       "there.\n"},
      {"emptied by a writer", [&] { writeBytes(path, ""); },
       "Input 2 ('in.avi') was cut short while it was read, from 10 to 0 bytes; the run ends "
       "there.\n"},
      {"replaced",
       [&] {
         // The new file is ten bytes long like the old one, so its length cannot give it away;
         // rename puts a different file under the same path.
         writeBytes(other, "0123456789");
         rename(other.c_str(), path.c_str());
       },
       "Input 2 ('in.avi') was replaced by another file while it was read; the run ends "
       "there.\n"},
  };
  for (const auto& c : cases) {
    // Written before hold(), so each case starts at ten bytes whatever the last one left at the
    // path.
    writeBytes(path, "0123456789");
    std::unique_ptr<InputFile> file = InputFile::hold(path);
    ASSERT_TRUE(file) << c.change;
    EXPECT_EQ(file->changeLine(2, "in.avi"), "") << c.change;
    c.make();
    EXPECT_EQ(file->changeLine(2, "in.avi"), c.line) << c.change;
  }
}

TEST(InputFile, IsHeldSoThatAnotherRunCannotStoreIntoIt) {
  TempDir dir;
  const std::string path = dir.path("clip.avi");
  writeBytes(path, "0123456789");
  {
    std::unique_ptr<InputFile> file = InputFile::hold(path);
    ASSERT_TRUE(file);
    std::string why;
    EXPECT_FALSE(OutputVideo::open(path, 25, {64, 48}, {}, &why));
    EXPECT_EQ(why, OutputVideo::kRead);
    // Other readers are not kept out.
    std::unique_ptr<InputFile> again = InputFile::hold(path);
    EXPECT_TRUE(again);
  }
  // The refused open must not have emptied the file on its way.
  EXPECT_EQ(testing::readBytes(path), "0123456789");
  // A flock belongs to the open file description, so this new one would clash with a leftover lock
  // even within one process; LOCK_NB makes that fail at once instead of waiting.
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "still held once let go";
  close(fd);
}

TEST(InputFile, IsOnlyARegularFile) {
  TempDir dir;
  const std::string fifo = dir.path("fifo.avi");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Nobody writes to the fifo, so a plain blocking open for reading would hang here instead of
  // failing.
  for (const std::string& path : {fifo, std::string("/dev/null"), dir.root(), dir.path("none")}) {
    EXPECT_FALSE(InputFile::hold(path)) << path;
  }
}

}  // namespace
}  // namespace cliptail
