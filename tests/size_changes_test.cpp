/*
 * Checks SizeWatch against streams that are generated into a temporary folder, so the frame of
 * each size change is known beforehand. A watch is opened on a path and asked with through(frame),
 * which answers with the change found up to that frame, or with frame -1 for none. A watch
 * remembers what it has told, so the order of the calls on one watch matters.
 */
#include "size_changes.h"

#include <gtest/gtest.h>

#include <limits>

#include "clips.h"

namespace cliptail {
namespace {

using testing::TempDir;

constexpr int64_t kAll = std::numeric_limits<int64_t>::max();

TEST(SizeWatch, FindsWhereAStreamChangesSize) {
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
    const auto watch = SizeWatch::open(path.c_str());
    ASSERT_TRUE(watch);
    const SizeChange change = watch->through(kAll);
    EXPECT_EQ(change.frame, c.frame) << c.first << " then " << c.second;
    // Without a change only the frame number is checked; the sizes are compared only where a
    // change is expected.
    if (c.frame >= 0) {
      EXPECT_EQ(change.from, c.first);
      EXPECT_EQ(change.to, c.second);
    }
  }
}

TEST(SizeWatch, TellsOfTheChangeWhenThePlayingReachesItAndOnce) {
  TempDir dir;
  const std::string path = dir.path("joined.ts");
  ASSERT_TRUE(testing::makeSizeChangingStream(path, {320, 240}, {640, 480}, 12));
  const auto watch = SizeWatch::open(path.c_str());
  ASSERT_TRUE(watch);
  // Frames count from 0 and the bound is inclusive: asking through 11 must still give -1, and
  // asking through 12 must tell of the change.
  for (int64_t frame = 0; frame < 12; ++frame) EXPECT_EQ(watch->through(frame).frame, -1);
  EXPECT_EQ(watch->through(12).frame, 12);
  EXPECT_EQ(watch->through(13).frame, -1);
  EXPECT_EQ(watch->through(kAll).frame, -1);
}

TEST(SizeWatch, FollowsNothingWhereThereIsNothingToFollow) {
  TempDir dir;
  const std::string text = dir.path("notes.txt");
  testing::writeBytes(text, "not a video\n");
  for (const std::string& path :
       {text, dir.root(), dir.path("missing.ts"), std::string("/dev/zero")}) {
    // An endless device must be turned down by open itself, since following it to the end would
    // not finish.
    EXPECT_FALSE(SizeWatch::open(path.c_str())) << path;
  }
  // A steady clip is followed to its end without a change.
  const std::string clip = dir.path("clip.avi");
  ASSERT_TRUE(testing::makeCountingClip(clip, {160, 48}, 25, 5));
  if (const auto watch = SizeWatch::open(clip.c_str())) {
    EXPECT_EQ(watch->through(kAll).frame, -1);
  }
}

}  // namespace
}  // namespace cliptail
