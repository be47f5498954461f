#include "scratch_folder.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "clips.h"

namespace cliptail {
namespace {

using testing::exists;
using testing::readBytes;
using testing::TempDir;
using testing::writeBytes;

// TMPDIR set to a folder of the test's own while it lives.
class ScratchTmp : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) saved_ = old;
    hadTmp_ = old != nullptr;
    setenv("TMPDIR", tmp.root().c_str(), 1);
  }
  void TearDown() override {
    if (hadTmp_) {
      setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  bool tmpEmpty() const { return std::filesystem::is_empty(tmp.root()); }

  TempDir tmp;

 private:
  std::string saved_;
  bool hadTmp_ = false;
};

TEST_F(ScratchTmp, ALinkLeadsToTheDescriptorAndTheFolderGoesWithIt) {
  std::string failure;
  std::unique_ptr<ScratchFolder> folder = ScratchFolder::create(failure);
  ASSERT_TRUE(folder) << failure;
  EXPECT_EQ(folder->path().rfind(tmp.root() + "/", 0), 0u) << folder->path();
  const int fd = memfd_create("test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string link = folder->linkTo(fd, 7);
  EXPECT_EQ(link, folder->path() + "/7.avi");
  writeBytes(link, "through the link");
  EXPECT_EQ(readBytes("/proc/self/fd/" + std::to_string(fd)), "through the link");
  // The same number again is refused rather than led elsewhere.
  EXPECT_EQ(folder->linkTo(fd, 7), "");
  folder->unlink(link);
  EXPECT_FALSE(exists(link));
  close(fd);
  EXPECT_NE(folder->linkTo(fd, 8), "");  // left for the folder's removal
  folder.reset();
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(ScratchTmp, AFolderThatCannotBeMadeIsSaidSo) {
  setenv("TMPDIR", tmp.path("none").c_str(), 1);
  std::string failure;
  EXPECT_FALSE(ScratchFolder::create(failure));
  EXPECT_EQ(failure.rfind("no scratch folder in " + tmp.path("none") + ": ", 0), 0u) << failure;
}

TEST_F(ScratchTmp, IsRemovedWhenItsOwnerIsKilled) {
  int pathPipe[2];
  ASSERT_EQ(pipe(pathPipe), 0);
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    std::string failure;
    std::unique_ptr<ScratchFolder> folder = ScratchFolder::create(failure);
    const std::string said = folder ? folder->path() + "\n" : "\n";
    if (!folder || write(pathPipe[1], said.data(), said.size()) < 0) _exit(1);
    writeBytes(folder->path() + "/0.avi", "a segment");
    if (write(pathPipe[1], "\n", 1) < 0) _exit(1);
    for (;;) pause();
  }
  close(pathPipe[1]);
  std::string said;
  char c;
  while (std::count(said.begin(), said.end(), '\n') < 2 && read(pathPipe[0], &c, 1) == 1) {
    said += c;
  }
  close(pathPipe[0]);
  const std::string path = said.substr(0, said.find('\n'));
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(exists(path + "/0.avi"));

  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_DELETE_SELF), 0);
  kill(owner, SIGKILL);
  waitpid(owner, nullptr, 0);
  // The keeper is no child of this process: its removal is seen as it happens.
  pollfd ready{watch, POLLIN, 0};
  for (int waited = 0; exists(path) && waited < 60; ++waited) poll(&ready, 1, 1000);
  close(watch);
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(tmpEmpty());
}

}  // namespace
}  // namespace cliptail
