/*
 * Checks how the name of an input is judged: whether it is a pattern for a series of images,
 * whether two names lead to one file, and whether the reader may be given it at all. For a name
 * that gave no first frame, fileState() gathers what the system knows and noFirstFrameCause()
 * words it. The wording is tested on states made by hand, and the other functions mostly on files
 * in a temporary folder.
 */
#include "input_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "clips.h"

namespace cliptail {
namespace {

using testing::TempDir;
using testing::writeBytes;

TEST(IsFramePattern, IsANameWithAPercentThatNamesNoFile) {
  TempDir dir;
  writeBytes(dir.path("100%.avi"), "x");
  EXPECT_TRUE(isFramePattern(dir.path("frame%03d.png").c_str()));
  EXPECT_TRUE(isFramePattern("%d"));
  // This file exists, so its percent sign is just part of the name.
  EXPECT_FALSE(isFramePattern(dir.path("100%.avi").c_str()));
  EXPECT_FALSE(isFramePattern(dir.path("missing.avi").c_str()));
  // In a URL the percent sign starts an escape, here %20 for a space, and not a frame number.
  EXPECT_FALSE(isFramePattern("http://host/a%20b.mp4"));
}

TEST(SameFile, SeesThroughLinksAndSpellings) {
  TempDir dir;
  const std::string a = dir.path("a.avi");
  writeBytes(a, "a");
  // The same contents as a.avi but a file of its own, so comparing contents would give the wrong
  // answer below.
  writeBytes(dir.path("b.avi"), "a");
  ASSERT_EQ(link(a.c_str(), dir.path("hard.avi").c_str()), 0);
  ASSERT_EQ(symlink(a.c_str(), dir.path("soft.avi").c_str()), 0);
  EXPECT_TRUE(sameFile(a.c_str(), a.c_str()));
  EXPECT_TRUE(sameFile((dir.root() + "/./a.avi").c_str(), a.c_str()));
  EXPECT_TRUE(sameFile(dir.path("hard.avi").c_str(), a.c_str()));
  EXPECT_TRUE(sameFile(dir.path("soft.avi").c_str(), a.c_str()));
  EXPECT_FALSE(sameFile(dir.path("b.avi").c_str(), a.c_str()));
  // Two equal spellings are still not the same file when there is no file.
  EXPECT_FALSE(sameFile(dir.path("missing.avi").c_str(), dir.path("missing.avi").c_str()));
}

TEST(NoFirstFrameCause, SaysWhatTheSystemSaysOfTheFile) {
  // The fields are the system's error number, whether it is a folder, and the series found in it
  // with its pattern and first number.
  const FileState folder{0, true, {}};
  struct Case {
    std::string name;
    FileState file;
    bool orImage;
    std::string line;
  } cases[] = {
      {"x.avi", {ENOENT, false, {}}, true, "Cannot read 'x.avi': No such file or directory."},
      {"x.avi", {EACCES, false, {}}, false, "Cannot read 'x.avi': Permission denied."},
      {"clips", folder, true, "Cannot read 'clips': it is a folder, not a video or an image."},
      {"clips", folder, false, "Cannot read 'clips': it is a folder, not a video."},
      {"shots",
       {0, true, {"frame%03d.png", 0}},
       true,
       "Cannot read 'shots': it is a folder; to play the series of images in it, give the "
       "pattern 'shots/frame%03d.png' instead."},
      {"100%/",
       {0, true, {"%d.jpg", 0}},
       true,
       "Cannot read '100%/': it is a folder; to play the series of images in it, give the "
       "pattern '100%%/%d.jpg' instead."},
      {"shots",
       {0, true, {"img%04d.png", 1}},
       true,
       "Cannot read 'shots': it is a folder; the images in it form the series "
       "'shots/img%04d.png', but it starts at 1, and a series must start at 0."},
      {"x.wav",
       {0, false, {}},
       true,
       "Cannot read 'x.wav': it is not a video or an image that the reader can open."},
      {"x.txt",
       {0, false, {}},
       false,
       "Cannot read 'x.txt': it is not a video that the reader can open."},
      {"http://host/x.avi",
       {ENOENT, false, {}},
       false,
       "Cannot read 'http://host/x.avi': the video reader could not open it."},
      {"file:///x.avi",
       {ENOENT, false, {}},
       true,
       "Cannot read 'file:///x.avi': No such file or directory."},
  };
  // A folder's own percent sign must be doubled in the suggested pattern, so '100%/' with '%d.jpg'
  // becomes '100%%/%d.jpg', and its final slash is not repeated. A series that starts at 1 is
  // named but not suggested. For an http name the system's ENOENT says nothing, while for a file:
  // name it is the cause.
  for (const Case& c : cases) {
    EXPECT_EQ(noFirstFrameCause(c.name, c.file, c.orImage), c.line) << c.name;
  }
}

TEST(FileState, TellsAMissingFileAFolderAndAReadableFile) {
  TempDir dir;
  writeBytes(dir.path("x"), "x");
  EXPECT_EQ(fileState(dir.path("none").c_str()).error, ENOENT);
  EXPECT_TRUE(fileState(dir.root().c_str()).folder);
  EXPECT_EQ(fileState(dir.root().c_str()).series.pattern, "");
  EXPECT_EQ(fileState(dir.path("x").c_str()).error, 0);
  EXPECT_FALSE(fileState(dir.path("x").c_str()).folder);
  // The series is of the folder's files: a folder named like one of them does not count.
  ASSERT_EQ(mkdir(dir.path("f002.png").c_str(), 0700), 0);
  writeBytes(dir.path("f000.png"), "");
  writeBytes(dir.path("f001.png"), "");
  EXPECT_EQ(fileState(dir.root().c_str()).series.pattern, "f%03d.png");
  // This leaves f000.png and the folder f002.png; if the folder counted, there would still be two
  // names to make a series of.
  ASSERT_EQ(unlink(dir.path("f001.png").c_str()), 0);
  EXPECT_EQ(fileState(dir.root().c_str()).series.pattern, "");
}

// A name FFmpeg's image reader would take for a pattern is for it only when it finds a file.
TEST(ReaderMayOpen, IsFalseForAPatternThatNamesNoFile) {
  TempDir dir;
  // Number 3 lies within the first numbers that are tried, and number 5 is the first one past
  // them.
  writeBytes(dir.path("f003.png"), "");
  writeBytes(dir.path("g005.png"), "");
  // The name is literally 'star*.png', and that is why it may be opened. '*.png' is refused
  // although, as a wildcard, it would match the files here.
  writeBytes(dir.path("star*.png"), "");
  struct Case {
    std::string name;
    bool open;
  } cases[] = {
      {dir.path("clip.avi"), true},  // the reader says nothing of a missing file
      {dir.path("f%03d.png"), true},
      {"file:" + dir.path("f%03d.png"), true},
      {dir.path("g%03d.png"), false},  // only frames 0 to 4 are looked for
      {dir.path("h%03d.png"), false},
      {dir.path("*.png"), false},
      {dir.path("x?.png"), false},
      {dir.path("{a,b}.png"), false},
      {dir.path("star*.png"), true},
      {"http://host/a%20b.mp4", true},
      {"--FPS", true},
  };
  for (const Case& c : cases) EXPECT_EQ(readerMayOpen(c.name.c_str()), c.open) << c.name;
}

}  // namespace
}  // namespace cliptail
