/*
 * Checks that device paths resolve under the root set by SetRoot, normalized lexically and never
 * above it, and that FolderChainHasLink reports a link only among the folders before the last part
 * of a path.
 */
#include "platform/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/temp_root.h"

namespace {

TEST(Path, ResolvesUnderTheRootAndNeverLeavesIt) {
  platform::SetRoot("/tmp/r");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/user/pyrk/task", "/tmp/r/user/pyrk/task"},
      {"/etc/resolv.conf", "/tmp/r/etc/resolv.conf"},
      {"/update/", "/tmp/r/update"},
      {"//a/./b//c", "/tmp/r/a/b/c"},
      {"/../../etc/passwd", "/tmp/r/etc/passwd"},
      {"/a/../../b", "/tmp/r/b"},
      {"relative/x", "/tmp/r/relative/x"},
      {"/", "/tmp/r"},
      {"", "/tmp/r"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ResolvePath(c.in), c.out) << c.in;
  // With an empty root, resolution is plain normalization. Resetting the root here also keeps
  // "/tmp/r" out of later tests.
  platform::SetRoot("");
  EXPECT_EQ(platform::ResolvePath("/x/../y"), "/y");
  EXPECT_EQ(platform::ResolvePath("/"), "/");
}

TEST(Path, FoldersThatAreLinks) {
  quvtest::TempRoot root;
  root.MakeDir("/a/b");
  root.MakeDir("/elsewhere");
  // The links are made at host paths (root.Path), while the checks below take device paths.
  ASSERT_EQ(symlink(root.Path("/elsewhere").c_str(), root.Path("/a/link").c_str()), 0);
  ASSERT_EQ(symlink(root.Path("/elsewhere/f").c_str(), root.Path("/a/b/file").c_str()), 0);
  EXPECT_FALSE(platform::FolderChainHasLink("/a/b/x"));
  EXPECT_FALSE(platform::FolderChainHasLink("/a/b/file"));  // the last part is not a folder
  EXPECT_TRUE(platform::FolderChainHasLink("/a/link/x"));
  // The link is met before the missing folder, so the gap after it does not matter.
  EXPECT_TRUE(platform::FolderChainHasLink("/a/link/missing/x"));
  EXPECT_TRUE(platform::FolderChainHasLink("/a/b/../link/x"));
  EXPECT_FALSE(platform::FolderChainHasLink("/missing/link/x"));  // the walk ends at a gap
  EXPECT_FALSE(platform::FolderChainHasLink("/x"));
}

}  // namespace
