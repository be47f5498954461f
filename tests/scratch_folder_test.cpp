/*
 * Exercises ScratchFolder and its helpers against real processes, mounts and descriptors. The
 * fixture points TMPDIR at a temporary folder, so that a test can see both where a scratch folder
 * lands and whether anything is left behind. Unusable makes places that create must pass over, and
 * the tests compare either the fallback chosen or the refusal text. The last tests stop the keeper
 * process or kill the owner, and check that the folder still disappears.
 */
#include "scratch_folder.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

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
    // Copied before setenv, which may invalidate the pointer getenv gave. hadTmp_ keeps an unset
    // TMPDIR apart from an empty one, so that TearDown restores the right state.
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

  // Outlives TearDown and a test's locals, so mounts and scratch folders made below it are gone
  // before it is removed.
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
  // Read through the descriptor rather than the link: this shows that the bytes reached the memory
  // file and not a regular file created at the link's path.
  EXPECT_EQ(readBytes("/proc/self/fd/" + std::to_string(fd)), "through the link");
  // The same number again is refused rather than led elsewhere.
  EXPECT_EQ(folder->linkTo(fd, 7), "");
  folder->unlink(link);
  EXPECT_FALSE(exists(link));
  close(fd);
  // The descriptor is closed by now, yet a link is still expected. It is not unlinked, so the
  // empty TMPDIR below shows that removal also takes leftover links.
  EXPECT_NE(folder->linkTo(fd, 8), "");  // left for the folder's removal
  folder.reset();
  EXPECT_TRUE(tmpEmpty());
}

// An empty variable counts as unset, a trailing slash is dropped except from "/" itself, and
// duplicates are found after that: "/tmp/" becomes "/tmp" and is listed once.
TEST(ScratchPlaces, AreTmpdirThenTmpThenTheRuntimeFolderEachOnce) {
  const struct {
    const char* tmpdir;
    const char* runtime;
    std::vector<std::string> places;
  } cases[] = {
      {nullptr, nullptr, {"/tmp"}},
      {"", "", {"/tmp"}},
      {"/scratch", "/run/user/1000", {"/scratch", "/tmp", "/run/user/1000"}},
      {"/tmp/", "/run/user/0/", {"/tmp", "/run/user/0"}},
      {"/", nullptr, {"/", "/tmp"}},
      {nullptr, "/tmp", {"/tmp"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scratchPlaces(c.tmpdir, c.runtime), c.places)
        << (c.tmpdir ? c.tmpdir : "null") << " " << (c.runtime ? c.runtime : "null");
  }
}

TEST(NoScratchFolder, NamesEachPlaceWithItsCause) {
  // One slash and 4070 letters make 4071 characters. The expected line keeps the first 32 and the
  // last 16 around "...", and gives the full length.
  const std::string longPlace = "/" + std::string(4070, 'a');
  const struct {
    std::vector<ScratchTry> tried;
    std::string line;
  } cases[] = {
      {{{"/none", scratchCause(ENOENT)}},
       "no scratch folder for the encoders in /none (no such folder)"},
      {{{"/ro", scratchCause(EROFS)}, {"/tmp", scratchCause(ENOSPC)}},
       "no scratch folder for the encoders in /ro (read-only) or /tmp (full)"},
      {{{longPlace, scratchCause(ENAMETOOLONG)},
        {"/tmp", scratchCause(EACCES)},
        {"/run/user/0", scratchCause(ELOOP)}},
       "no scratch folder for the encoders in /" + std::string(31, 'a') + "..." +
           std::string(16, 'a') +
           ", 4071 characters, (its path is too long for a segment's link), /tmp (not "
           "writable) or /run/user/0 (links in it are not followed)"},
  };
  for (const auto& c : cases) EXPECT_EQ(noScratchFolder(c.tried), c.line);
}

// A place that will not do: missing, of too long a path, or (as root can have them) a file
// system of its own, read-only or filled to its last inode; "" where it cannot be had.
class Unusable {
 public:
  enum Kind { kMissing, kReadOnly, kFull, kTooLong };
  // An empty path afterwards means that the mount could not be had, and callers must skip the
  // case. A missing place keeps its path, though nothing is created there.
  Unusable(const TempDir& dir, Kind kind) {
    path_ = dir.path("place" + std::to_string(kind));
    if (kind == kMissing) return;
    if (kind == kTooLong) {
      while (path_.size() < 4075) path_ += "/" + std::string(200, 'a');
      // Cut to exactly 4075 characters, which Linux's 4096-byte path limit still lets exist.
      // Adding "/cliptail-segments-" gives 4094, leaving one character before the terminator, too
      // little for a link inside. The 200-letter parts stay below the 255-byte limit on a name.
      path_.resize(4075);
      std::filesystem::create_directories(path_);
      return;
    }
    mkdir(path_.c_str(), 0700);
    // The root folder of a tmpfs takes an inode itself, so with nr_inodes=1 nothing can be created
    // in it, and attempts fail with ENOSPC although bytes are free.
    const std::string options = kind == kReadOnly ? "ro" : "size=64k,nr_inodes=1";
    mounted_ = geteuid() == 0 &&
               std::system(("mount -t tmpfs -o " + options + " tmpfs " + path_).c_str()) == 0;
    if (!mounted_) path_.clear();
  }
  ~Unusable() {
    if (mounted_) std::system(("umount " + path_).c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST_F(ScratchTmp, APlaceThatWillNotDoFallsBackToTmp) {
  for (Unusable::Kind kind :
       {Unusable::kMissing, Unusable::kReadOnly, Unusable::kFull, Unusable::kTooLong}) {
    // Declared before the scratch folder, so it is destroyed after it: the folder is gone before
    // anything is unmounted.
    Unusable place(tmp, kind);
    if (place.path().empty()) continue;  // root mounts the read-only and the full ones
    setenv("TMPDIR", place.path().c_str(), 1);
    std::string failure;
    std::unique_ptr<ScratchFolder> folder = ScratchFolder::create(failure);
    ASSERT_TRUE(folder) << kind << ": " << failure;
    EXPECT_EQ(folder->path().rfind("/tmp/cliptail-segments-", 0), 0u) << folder->path();
    const int fd = memfd_create("test", MFD_CLOEXEC);
    ASSERT_NE(folder->linkTo(fd, 123456789), "");
    close(fd);
  }
}

// Where /tmp will not do either (a read-only one in a mount namespace of its own), the run is
// refused with the cause of every place tried.
TEST_F(ScratchTmp, WhereNoPlaceWillDoEachIsNamedWithItsCause) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a read-only /tmp of its own";
  // Mounted before the fork, so the child's new mount namespace starts with copies of these
  // mounts.
  Unusable missing(tmp, Unusable::kMissing);
  Unusable readOnly(tmp, Unusable::kReadOnly);
  Unusable full(tmp, Unusable::kFull);
  Unusable tooLong(tmp, Unusable::kTooLong);
  const struct {
    std::string tmpdir, runtime, line;
  } cases[] = {
      {missing.path(), "",
       "no scratch folder for the encoders in " + missing.path() +
           " (no such folder) or /tmp (read-only)"},
      {readOnly.path(), full.path(),
       "no scratch folder for the encoders in " + readOnly.path() +
           " (read-only), /tmp (read-only) or " + full.path() + " (full)"},
      {tooLong.path(), "",
       noScratchFolder({{tooLong.path(), scratchCause(ENAMETOOLONG)}, {"/tmp", "read-only"}})},
  };
  for (const auto& c : cases) {
    if (c.tmpdir.empty()) continue;  // the file system for it could not be mounted
    int said[2];
    ASSERT_EQ(pipe(said), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // Mounts are made private first, so the change does not spread to the parent's namespace.
    // Binding /tmp onto itself then gives a mount of its own to turn read-only. Exit status 2
    // means that this setup failed, 1 that the refusal or its report did, and 0 that both went as
    // expected.
    if (child == 0) {
      // Only this child sees /tmp read-only; the places below it keep their own mounts.
      if (unshare(CLONE_NEWNS) != 0 ||
          mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("/tmp", "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
          mount("none", "/tmp", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        _exit(2);
      }
      setenv("TMPDIR", c.tmpdir.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", c.runtime.c_str(), 1);
      std::string failure;
      const bool made = ScratchFolder::create(failure) != nullptr;
      const bool told =
          write(said[1], failure.data(), failure.size()) == static_cast<ssize_t>(failure.size());
      // _exit runs no destructors, so the child does not unmount or delete what its copies of the
      // parent's objects stand for.
      _exit(!made && told ? 0 : 1);
    }
    // While this end stays open here, the read loop below would never meet end of file.
    close(said[1]);
    std::string failure;
    char buffer[512];
    for (ssize_t n; (n = read(said[0], buffer, sizeof buffer)) > 0;) {
      failure.append(buffer, static_cast<size_t>(n));
    }
    close(said[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.tmpdir;
    EXPECT_EQ(failure, c.line);
  }
}

TEST_F(ScratchTmp, AKeeperThatIsHeldDoesNotHoldItsOwner) {
  std::string failure;
  std::unique_ptr<ScratchFolder> folder = ScratchFolder::create(failure);
  ASSERT_TRUE(folder) << failure;
  const pid_t keeper = folder->keeper();
  const std::string path = folder->path();
  ASSERT_EQ(kill(keeper, SIGSTOP), 0);
  // Waited for without a bound, the removal would last until the keeper is continued.
  std::future<void> removed = std::async(std::launch::async, [&folder] { folder.reset(); });
  const bool returned = removed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Continued before the unbounded wait whatever the outcome, so a removal that does hang on the
  // keeper can finish and the test fails rather than hangs.
  kill(keeper, SIGCONT);
  removed.wait();
  EXPECT_TRUE(returned) << "the removal waited for the stopped keeper";
  EXPECT_FALSE(exists(path));
  // Reaps the keeper if the removal gave up waiting for it; if it was reaped already, this call
  // just fails and the result is ignored.
  waitpid(keeper, nullptr, 0);
}

TEST_F(ScratchTmp, IsRemovedWhenItsOwnerIsKilled) {
  int pathPipe[2];
  ASSERT_EQ(pipe(pathPipe), 0);
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    std::string failure;
    std::unique_ptr<ScratchFolder> folder = ScratchFolder::create(failure);
    // Two newlines make up the protocol: the first ends the path, the second says that the segment
    // file is written. A failed create sends an empty path, which the parent's assertion catches.
    const std::string said = folder ? folder->path() + "\n" : "\n";
    if (!folder || write(pathPipe[1], said.data(), said.size()) < 0) _exit(1);
    writeBytes(folder->path() + "/0.avi", "a segment");
    if (write(pathPipe[1], "\n", 1) < 0) _exit(1);
    // The owner never leaves by itself, so its destructor cannot do the removal that is tested.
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
  // Watched before the kill, so a removal that follows at once is not missed.
  ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_DELETE_SELF), 0);
  kill(owner, SIGKILL);
  waitpid(owner, nullptr, 0);
  // The keeper is no child of this process: its removal is seen as it happens.
  pollfd ready{watch, POLLIN, 0};
  // The path is checked before each wait of up to a second, which bounds the whole at about a
  // minute.
  for (int waited = 0; exists(path) && waited < 60; ++waited) poll(&ready, 1, 1000);
  close(watch);
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(tmpEmpty());
}

}  // namespace
}  // namespace cliptail
