/*
 * Compares the core count with the calling thread's affinity mask, then narrows that mask to one
 * core, expects 1, and restores it for later tests.
 */
#include "cores.h"

#include <gtest/gtest.h>
#include <sched.h>

#include "child_process.h"

namespace cliptail {
namespace {

TEST(UsableCores, AreThoseThisProcessMayRunOn) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(usableCores(), CPU_COUNT(&saved));
  const cpu_set_t one = testing::firstCoreOf(saved);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usableCores(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace
}  // namespace cliptail
