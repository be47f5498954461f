#include "size_changes.h"

#include <gtest/gtest.h>

#include "clips.h"

namespace cliptail {
namespace {

using testing::TempDir;

TEST(SizeChanges, FindsWhereAStreamChangesSize) {
  TempDir dir;
  struct Case {
    cv::Size first, second;
    int64_t frame;
  } cases[] = {
      {{320, 240}, {1280, 720}, 12},  // grows
      {{640, 480}, {320, 240}, 12},   // shrinks
      {{320, 240}, {240, 320}, 12},   // the same area, turned
      {{320, 240}, {320, 240}, -1},   // two streams of one size join seamlessly
  };
  for (const Case& c : cases) {
    const std::string path = dir.path("joined.ts");
    ASSERT_TRUE(testing::makeSizeChangingStream(path, c.first, c.second, 12));
    const SizeChange change = findSizeChange(path.c_str());
    EXPECT_EQ(change.frame, c.frame) << c.first << " then " << c.second;
    if (c.frame >= 0) {
      EXPECT_EQ(change.from, c.first);
      EXPECT_EQ(change.to, c.second);
    }
  }
}

TEST(SizeChanges, FindsNothingWhereThereIsNothingToCheck) {
  TempDir dir;
  const std::string clip = dir.path("clip.avi");
  ASSERT_TRUE(testing::makeCountingClip(clip, {160, 48}, 25, 5));
  const std::string text = dir.path("notes.txt");
  testing::writeBytes(text, "not a video\n");
  for (const std::string& path : {clip, text, dir.root(), dir.path("missing.ts")}) {
    EXPECT_EQ(findSizeChange(path.c_str()).frame, -1) << path;
  }
}

}  // namespace
}  // namespace cliptail
