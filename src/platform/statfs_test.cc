/*
 * Checks StatFs against coreutils' stat -f on the same folder under a temporary root, then checks
 * its error numbers and the override. A set figure is returned for any path, a set error leaves
 * the output unchanged, and clearing the override brings back real reads.
 */
#include "platform/statfs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/errno.h"
#include "tests/support/temp_root.h"

namespace {

TEST(StatFsTest, ReadsTheFileSystemUnderTheRootAndCanBeReplaced) {
  quvtest::TempRoot root;
  root.MakeDir("/user/pyrk");
  platform::StatFsInfo info{};
  ASSERT_EQ(platform::StatFs("/user/pyrk", &info), 0);

  // coreutils reads the same file system: the fundamental block size and the available blocks
  // (which other processes may change a little in between).
  std::istringstream peer(quvtest::Capture("stat -f -c '%S %a' '" + root.Path("/user/pyrk") + "'"));
  uint64_t block_size = 0, available = 0;
  peer >> block_size >> available;
  ASSERT_GT(block_size, 0u);
  EXPECT_EQ(info.block_size, block_size);
  // Compares bytes available rather than block counts, and allows 256 MiB of drift because the
  // free space can change between the two reads.
  uint64_t ours = info.block_size * info.blocks_available, theirs = block_size * available;
  EXPECT_LT(ours > theirs ? ours - theirs : theirs - ours, 256u * 1024 * 1024);

  EXPECT_EQ(platform::StatFs("/user/missing", &info), platform::kENOENT);
  EXPECT_EQ(platform::StatFs(nullptr, &info), platform::kEFAULT);

  platform::SetStatFsOverride({512, 7});
  ASSERT_EQ(platform::StatFs("/anything", &info), 0);
  EXPECT_EQ(info.block_size, 512u);
  EXPECT_EQ(info.blocks_available, 7u);
  platform::SetStatFsOverride({}, platform::kEIO);
  EXPECT_EQ(platform::StatFs("/user/pyrk", &info), platform::kEIO);
  EXPECT_EQ(info.blocks_available, 7u);
  platform::ClearStatFsOverride();
  EXPECT_EQ(platform::StatFs("/user/pyrk", &info), 0);
}

}  // namespace
