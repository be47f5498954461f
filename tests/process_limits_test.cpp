/*
 * Checks how the program works out what it may still use: file descriptors, threads, cgroup
 * allowances and address space. Many of the tests feed plain numbers or text to the functions, so
 * their results don't depend on the machine; the others ask the running process or write small
 * limit files into a temporary folder. kNoLimit stands for "nothing limits this" and has to come
 * through the arithmetic unreduced. The address-space test changes a limit of the whole process
 * and must put it back before it ends.
 */
#include "process_limits.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clips.h"

namespace cliptail {
namespace {

// An unlimited hard limit is no number to raise to, so the soft limit then stays: 1024 remains
// 1024, while 6 under a hard limit of 4096 becomes 4096.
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
  // With at least two free, the open below has a descriptor to take and the expected count stays
  // above zero.
  ASSERT_GT(before, 1);
  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(freeDescriptors(), before - 1);
  close(fd);
  EXPECT_EQ(freeDescriptors(), before);
}

// The number wanted caps the result, however much room there is. The test presumes a machine that
// leaves room for seven more threads.
TEST(StartableThreads, StartsAsManyAsWantedWhereNothingLimitsThem) {
  EXPECT_EQ(startableThreads(7), 7);
  EXPECT_EQ(startableThreads(0), 0);
}

// More may be in use than a limit allows, and the difference is then held at 0: 100 less 130 gives
// 0, not -30.
TEST(LeftUnder, IsTheLimitLessWhatIsUsedAndNoneForNoLimit) {
  const struct {
    int64_t limit, used, left;
  } cases[] = {
      {100, 30, 70}, {100, 100, 0}, {100, 130, 0}, {0, 0, 0}, {kNoLimit, 1 << 30, kNoLimit},
  };
  for (const auto& c : cases) EXPECT_EQ(leftUnder(c.limit, c.used), c.left) << c.limit;
}

// The exemption outweighs the numbers: 12 threads under a limit of 30 leave 18, but the same
// figures with exempt set give kNoLimit.
TEST(ThreadsLeftUnderUserLimit, CountsTheUsersThreadsUnlessExempt) {
  const struct {
    int64_t limit, userThreads;
    bool exempt;
    int64_t left;
  } cases[] = {
      {30, 12, false, 18},       // threads of the user's other processes count too
      {30, 30, false, 0},        //
      {1, 1, false, 0},          // the program's own first thread leaves nothing
      {30, 12, true, kNoLimit},  // root, or CAP_SYS_RESOURCE
      {kNoLimit, 500, false, kNoLimit},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(threadsLeftUnderUserLimit(c.limit, c.userThreads, c.exempt), c.left) << c.limit;
  }
}

// The process's path in a hierarchy is joined to that hierarchy's mount point, then shortened one
// level at a time down to the mount point itself. Folders come deepest first, the controller's own
// hierarchy before the unified one. Without a mount the list is empty.
TEST(CgroupFolders, AreThisProcesssAndThoseAboveInEitherHierarchy) {
  const std::string hybrid =
      "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "44 36 0:40 / /sys/fs/cgroup/pids rw,relatime shared:5 - cgroup cgroup rw,pids\n"
      "45 36 0:41 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
      "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  const std::string unified = "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n";
  // A container that sees only its own part of the hierarchy.
  const std::string contained = "30 23 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  // In the contained case the mount's root, /docker/abc, is taken off the path /docker/abc/job,
  // which leaves /job below /sys/fs/cgroup.
  const struct {
    std::string cgroups, mounts, controller;
    std::vector<std::string> folders;
  } cases[] = {
      {"5:pids:/user.slice/session-3\n4:memory:/job/7\n0::/user.slice/session-3\n",
       hybrid,
       "pids",
       {"/sys/fs/cgroup/pids/user.slice/session-3", "/sys/fs/cgroup/pids/user.slice",
        "/sys/fs/cgroup/pids", "/sys/fs/cgroup/unified/user.slice/session-3",
        "/sys/fs/cgroup/unified/user.slice", "/sys/fs/cgroup/unified"}},
      {"5:pids:/\n4:memory:/job/7\n0::/\n",
       hybrid,
       "memory",
       {"/sys/fs/cgroup/memory/job/7", "/sys/fs/cgroup/memory/job", "/sys/fs/cgroup/memory",
        "/sys/fs/cgroup/unified"}},
      {"0::/user.slice/app.scope\n",
       unified,
       "memory",
       {"/sys/fs/cgroup/user.slice/app.scope", "/sys/fs/cgroup/user.slice", "/sys/fs/cgroup"}},
      {"0::/docker/abc/job\n", contained, "pids", {"/sys/fs/cgroup/job", "/sys/fs/cgroup"}},
      {"0::/\n", "", "pids", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cgroupFolders(c.cgroups, c.mounts, c.controller), c.folders) << c.cgroups;
  }
}

TEST(CgroupLeft, IsTheLeastLeftUnderAnyLevelsLimit) {
  testing::TempDir dir;
  // A null max or current leaves that file out, which differs from a file that says "max"; both
  // must count as no limit.
  const auto level = [&](const std::string& name, const char* max, const char* current) {
    const std::string folder = dir.path(name);
    mkdir(folder.c_str(), 0700);
    if (max != nullptr) testing::writeBytes(folder + "/pids.max", std::string(max) + "\n");
    if (current != nullptr) {
      testing::writeBytes(folder + "/pids.current", std::string(current) + "\n");
    }
    return folder;
  };
  const std::string job = level("job", "max", "12");
  const std::string user = level("user", "40", "31");
  const std::string root = level("root", nullptr, "900");  // the root has no limit of its own
  // This is 2^63 - 4096, the largest signed 64-bit value rounded down to a 4 KiB page, by which
  // version 1 memory cgroups say that no limit is set.
  const std::string v1None = level("v1", "9223372036854771712", "5");
  const struct {
    std::vector<std::string> folders;
    int64_t left;
  } cases[] = {
      {{job, user, root}, 9},           {{job, root}, kNoLimit}, {{v1None}, kNoLimit},
      {{level("full", "20", "25")}, 0}, {{}, kNoLimit},
  };
  // For job, user and root only user has a limit, so 40 - 31 = 9 is the least. A level over its
  // limit, 25 of 20, gives 0.
  for (const auto& c : cases) {
    EXPECT_EQ(cgroupLeft(c.folders, "pids.max", "pids.current"), c.left) << c.folders.size();
  }
}

TEST(MemoryLeft, IsWhatTheAddressSpaceLimitLeaves) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's shadow memory takes no address-space limit";
#endif
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  EXPECT_EQ(memoryLeft().address == kNoLimit, saved.rlim_cur == RLIM_INFINITY);
  rlimit limited = saved;
  // 64 TiB, set as the soft limit only: a process without privileges may raise that again as far
  // as the hard limit, but could not raise a lowered hard limit.
  limited.rlim_cur = 64ULL << 40;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
  const MemoryLeft left = memoryLeft();
  // Restored ahead of the checks, so the lowered limit is gone whatever their outcome.
  setrlimit(RLIMIT_AS, &saved);
  EXPECT_GT(left.address, (64LL << 40) - (8LL << 30)) << "this process takes a few GiB at most";
  EXPECT_LT(left.address, 64LL << 40);
  EXPECT_EQ(left.addressLimit, "ulimit -v");
}

}  // namespace
}  // namespace cliptail
