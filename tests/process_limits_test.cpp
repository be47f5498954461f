#include "process_limits.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace cliptail {
namespace {

TEST(RaisedFileLimit, IsTheHardLimitUnlessThatIsUnlimited) {
  struct Case {
    rlim_t soft, hard, raised;
  } cases[] = {
      {1024, 524288, 524288},
      {14, 14, 14},
      {6, 4096, 4096},
      {1024, RLIM_INFINITY, 1024},
      {RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raisedFileLimit(c.soft, c.hard), c.raised) << c.soft << " " << c.hard;
  }
}

TEST(FreeDescriptors, CountsWhatIsLeftUnderTheSoftLimit) {
  const int before = freeDescriptors();
  ASSERT_GT(before, 1);
  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(freeDescriptors(), before - 1);
  close(fd);
  EXPECT_EQ(freeDescriptors(), before);
}

TEST(StartableThreads, StartsAsManyAsWantedWhereNothingLimitsThem) {
  EXPECT_EQ(startableThreads(7), 7);
  EXPECT_EQ(startableThreads(0), 0);
}

}  // namespace
}  // namespace cliptail
