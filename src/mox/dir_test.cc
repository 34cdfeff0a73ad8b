/*
 * Tests Dir against a temporary root. root_.Path maps a device path to the host file that Dir
 * reaches through platform::ResolvePath, and results are checked there with plain system calls
 * that bypass Dir. Cases cover listing with entry kinds, stream lifetime, mkdir modes and
 * recursive creation, single and recursive removal, and removals that never follow a symbolic link
 * at the top, below it or on the way. Permission failures run in a forked child that first gives
 * up root, because root passes the permission checks these cases rely on.
 */
#include "mox/dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "mox/mox_result.h"
#include "platform/path.h"
#include "tests/support/planted.h"
#include "tests/support/temp_root.h"

namespace {

using mox::Dir;
using mox::DirEnt;

class DirTest : public ::testing::Test {
 protected:
  // Uses lstat, so a link counts as present even when its target is missing.
  bool HostExists(const std::string& device_path) {
    struct stat st;
    return ::lstat(root_.Path(device_path).c_str(), &st) == 0;
  }
  void Link(const char* target, const char* device_path) {
    ASSERT_EQ(::symlink(target, root_.Path(device_path).c_str()), 0);
  }
  // Every entry of a directory by name, with its kind.
  std::map<std::string, int> List(const char* path) {
    std::map<std::string, int> out;
    Dir dir;
    EXPECT_EQ(dir.Open(path), 0);
    DirEnt e;
    while (dir.Read(&e) == 0) out[e.name] = e.kind;
    EXPECT_EQ(dir.Close(), 0);
    return out;
  }

  quvtest::TempRoot root_;
};

TEST_F(DirTest, ReadListsEveryEntryWithItsKind) {
  root_.WriteFile("/d/file", "x");
  root_.MakeDir("/d/sub");
  Link("file", "/d/link");
  ASSERT_EQ(::mkfifo(root_.Path("/d/fifo").c_str(), 0600), 0);
  // The link is reported as a link rather than followed, and gets kind 1. The fifo matches none of
  // the tested bits, so it gets kind 3.
  std::map<std::string, int> expected = {{".", 0},   {"..", 0},   {"file", 1},
                                         {"sub", 0}, {"link", 1}, {"fifo", 3}};
  EXPECT_EQ(List("/d"), expected);
}

TEST_F(DirTest, ReadPastTheEndAndWithoutADirectory) {
  root_.MakeDir("/empty");
  Dir dir;
  DirEnt e;
  EXPECT_EQ(dir.Read(&e), mox::kMoxErrDirCannotOpen) << "never opened";
  EXPECT_EQ(dir.Open("/missing"), mox::kMoxErrDirCannotOpen);
  ASSERT_EQ(dir.Open("/empty"), 0);
  EXPECT_EQ(dir.Read(nullptr), mox::kMoxErrDirCannotOpen);
  int entries = 0;
  while (dir.Read(&e) == 0) ++entries;
  EXPECT_EQ(entries, 2);  // "." and ".."
  // The end is sticky: each later Read gives the same code.
  EXPECT_EQ(dir.Read(&e), mox::kMoxErrDirNoMoreEntries);
  EXPECT_EQ(dir.Read(&e), mox::kMoxErrDirNoMoreEntries);
  EXPECT_EQ(dir.Close(), 0);
  // Closing a closed reader returns 0, and Read then fails as if the reader had never been opened.
  EXPECT_EQ(dir.Close(), 0);
  EXPECT_EQ(dir.Read(&e), mox::kMoxErrDirCannotOpen);
}

TEST_F(DirTest, OpeningAgainAndDestroyingCloseTheStream) {
  root_.MakeDir("/one");
  root_.MakeDir("/two");
  // Counts this process's descriptors that point at directories. An open directory stream holds
  // one such descriptor.
  auto streams = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      n += std::filesystem::is_directory(std::filesystem::read_symlink(e.path(), ec), ec);
    }
    return n;
  };
  int before = streams();
  {
    Dir dir;
    ASSERT_EQ(dir.Open("/one"), 0);
    ASSERT_EQ(dir.Open("/two"), 0);
    // Only one more than before, because opening /two closed the stream on /one.
    EXPECT_EQ(streams(), before + 1);
  }  // left open: closed with the reader
  EXPECT_EQ(streams(), before);
}

TEST_F(DirTest, CreateAndCreateRecursive) {
  EXPECT_EQ(Dir::Create("/one"), 0);
  struct stat st;
  ASSERT_EQ(::stat(root_.Path("/one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_EQ(Dir::Create("/one"), -1);
  // With umask 0 the mode is applied unmasked, so getting exactly 0751 shows that only the low 16
  // bits reached mkdir.
  mode_t old_mask = ::umask(0);
  EXPECT_EQ(Dir::Create("/two", 0x10000 | 0751), 0);  // only the low 16 bits count
  ::umask(old_mask);
  ASSERT_EQ(::stat(root_.Path("/two").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0751);

  root_.MakeDir("/a");
  EXPECT_EQ(Dir::CreateRecursive("/a/b/c"), 0);
  EXPECT_TRUE(Dir::IsDirectory("/a/b"));
  EXPECT_TRUE(Dir::IsDirectory("/a/b/c"));
  EXPECT_EQ(Dir::CreateRecursive("/a/b/c"), -1) << "exists already";
  // With a trailing slash the whole path is made as a leading directory, so the final mkdir
  // finds it there.
  EXPECT_EQ(Dir::CreateRecursive("/x/y/z/"), -1);
  EXPECT_TRUE(Dir::IsDirectory("/x/y/z"));
}

TEST_F(DirTest, RemoveAndTests) {
  root_.WriteFile("/full/file", "x");
  root_.MakeDir("/empty");
  EXPECT_EQ(Dir::Remove(nullptr), mox::kMoxErrDirCannotOpen);
  // A missing path counts as already removed.
  EXPECT_EQ(Dir::Remove("/missing"), 0);
  // Remove takes only an empty directory, so a full one fails with -1.
  EXPECT_EQ(Dir::Remove("/full"), -1);
  EXPECT_TRUE(HostExists("/full/file")) << "a non-empty directory stays whole";
  EXPECT_TRUE(Dir::IsExist("/full/file"));
  EXPECT_FALSE(Dir::IsDirectory("/full/file"));
  EXPECT_TRUE(Dir::IsDirectory("/full"));
  EXPECT_FALSE(Dir::IsExist("/missing"));
  EXPECT_EQ(Dir::Remove("/full/file"), 0);
  EXPECT_EQ(Dir::Remove("/empty"), 0);
  EXPECT_FALSE(HostExists("/empty"));
  Link("/nowhere", "/dangling");
  EXPECT_FALSE(Dir::IsExist("/dangling"));  // links are followed
  EXPECT_EQ(Dir::Remove("/dangling"), 0);
  EXPECT_FALSE(HostExists("/dangling"));
}

TEST_F(DirTest, RemoveRecursiveOnMissingPathAndOnAFile) {
  EXPECT_EQ(Dir::RemoveRecursive("/missing"), 0);
  root_.WriteFile("/file", "x");
  EXPECT_EQ(Dir::RemoveRecursive("/file"), 0);
  EXPECT_FALSE(HostExists("/file"));
}

TEST_F(DirTest, RemoveRecursiveRemovesAThreeLevelTree) {
  // Each round rebuilds the tree, so the second round checks that a trailing slash names the same
  // directory.
  for (const char* top : {"/tree", "/tree/"}) {
    SCOPED_TRACE(top);
    root_.WriteFile("/tree/f0", "0");
    root_.WriteFile("/tree/a/f1", "1");
    root_.WriteFile("/tree/a/b/f2", "2");
    root_.WriteFile("/tree/a/b/c/f3", "3");
    root_.WriteFile("/tree/a/b/c/g3", "3");
    root_.MakeDir("/tree/a/empty");
    root_.WriteFile("/tree/z/f1", "1");
    root_.WriteFile("/keep", "k");
    EXPECT_EQ(Dir::RemoveRecursive(top), 0);
    EXPECT_FALSE(HostExists("/tree"));
    EXPECT_TRUE(HostExists("/keep"));
  }
}

TEST_F(DirTest, RemoveRecursiveRemovesLinksNotWhatTheyPointTo) {
  root_.WriteFile("/outside/precious", "p");
  root_.WriteFile("/tree/file", "f");
  root_.MakeDir("/tree/sub");
  // These links point at absolute host paths outside /tree. The walk must remove the links and
  // leave /outside/precious intact.
  Link(root_.Path("/outside").c_str(), "/tree/sub/to_outside");
  Link(root_.Path("/outside/precious").c_str(), "/tree/to_file");
  Link("/nowhere", "/tree/dangling");
  EXPECT_EQ(Dir::RemoveRecursive("/tree"), 0);
  EXPECT_FALSE(HostExists("/tree"));
  EXPECT_EQ(root_.ReadFile("/outside/precious"), "p");

  // A link at the top is removed itself, as rm -rf does.
  Link(root_.Path("/outside").c_str(), "/top_link");
  EXPECT_EQ(Dir::RemoveRecursive("/top_link"), 0);
  EXPECT_FALSE(HostExists("/top_link"));
  EXPECT_EQ(root_.ReadFile("/outside/precious"), "p");
  // Also when named with a trailing slash.
  Link(root_.Path("/outside").c_str(), "/top_link");
  EXPECT_EQ(Dir::RemoveRecursive("/top_link/"), 0);
  EXPECT_FALSE(HostExists("/top_link"));
  EXPECT_EQ(root_.ReadFile("/outside/precious"), "p");
}

// No folder on the way to what is removed is reached through a link: a link there fails the
// removal, and nothing it names changes. The link itself is removed like a file.
TEST_F(DirTest, RemovalsNeverGoThroughALinkOnTheWay) {
  quvtest::PlantedTargets outside;
  outside.File("victim", "host bytes");
  outside.File("sub/deep", "deeper host bytes");
  Link(outside.dir().c_str(), "/via");
  // Both paths pass through /via, a link to a folder outside the root, so the walk fails to open
  // the way before anything is touched.
  EXPECT_EQ(Dir::RemoveRecursive("/via/sub"), mox::kMoxErrDirCannotOpen);
  EXPECT_EQ(Dir::RemoveRecursive("/via/victim"), mox::kMoxErrDirCannotOpen);
  EXPECT_EQ(Dir::Remove("/via/victim"), -1);
  EXPECT_EQ(Dir::Remove("/via/sub/deep"), -1);
  EXPECT_EQ(outside.Changes(), "");
  // The link itself is removed like a file, and its target stays unchanged.
  EXPECT_EQ(Dir::Remove("/via"), 0);
  EXPECT_FALSE(HostExists("/via"));
  EXPECT_EQ(outside.Changes(), "");
}

// Permissions stop only an unprivileged user: the case runs in a child process that, when the
// tests run as root, gives up root first. Returns the walk's result and whether the tree stayed.
struct Unprivileged {
  int result;
  bool kept;
};
// The child exits with code*2 + stayed, where code 0, 1 and 2 stand for the results 0, -1 and
// kMoxErrDirCannotOpen, and 3 stands for any other result. For example, -1 with the file kept
// gives 1*2+1 = 3, which the parent reads back as results[1] and true.
Unprivileged RunUnprivileged(const std::string& dir, const std::function<void()>& make_tree,
                             const char* locked, mode_t locked_mode, const char* kept) {
  ::chmod(dir.c_str(), 0777);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Sets the group before the user, because once setuid drops root, setgid is no longer
    // permitted. The child exits with 100 if either call fails.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(100);
    make_tree();
    ::chmod(platform::ResolvePath(locked).c_str(), locked_mode);
    int rc = Dir::RemoveRecursive("/tree");
    ::chmod(platform::ResolvePath(locked).c_str(), 0700);
    struct stat st;
    bool stayed = ::lstat(platform::ResolvePath(kept).c_str(), &st) == 0;
    int code = rc == 0 ? 0 : rc == -1 ? 1 : rc == mox::kMoxErrDirCannotOpen ? 2 : 3;
    // _exit leaves the child without running atexit handlers or the test framework's teardown.
    _exit(code * 2 + (stayed ? 1 : 0));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 99;
  const int results[] = {0, -1, mox::kMoxErrDirCannotOpen};
  // A code of 6 or more is not a listed result: code 3, a failed setuid, or 99 for a child that
  // did not exit normally. It is returned raw with kept false.
  if (code >= 6) return {code, false};
  return {results[code / 2], bool(code % 2)};
}

TEST_F(DirTest, RemoveRecursiveStopsAtADirectoryItCannotOpen) {
  auto u = RunUnprivileged(
      root_.dir(),
      [] {
        Dir::CreateRecursive("/tree/locked");
        Dir::CreateRecursive("/tree/open");
        ::close(::creat(platform::ResolvePath("/tree/locked/inner").c_str(), 0600));
      },
      "/tree/locked", 0, "/tree/locked/inner");
  EXPECT_EQ(u.result, mox::kMoxErrDirCannotOpen);
  EXPECT_TRUE(u.kept);
}

TEST_F(DirTest, RemoveRecursiveReportsAFailedRemoval) {
  auto u = RunUnprivileged(
      root_.dir(),
      [] {
        Dir::CreateRecursive("/tree/ro");
        ::close(::creat(platform::ResolvePath("/tree/ro/file").c_str(), 0600));
      },
      "/tree/ro", 0500, "/tree/ro/file");
  EXPECT_EQ(u.result, -1);
  EXPECT_TRUE(u.kept);
}

TEST_F(DirTest, RemoveRecursiveHandlesDeepTreesWithoutRecursion) {
  std::string path = "/deep";
  // Builds a chain of 200 nested directories, with a leaf file at the bottom.
  for (int i = 0; i < 200; ++i) path += "/d";
  ASSERT_EQ(Dir::CreateRecursive(path.c_str()), 0);
  root_.WriteFile(path + "/leaf", "x");
  EXPECT_EQ(Dir::RemoveRecursive("/deep"), 0);
  EXPECT_FALSE(HostExists("/deep"));
}

}  // namespace
