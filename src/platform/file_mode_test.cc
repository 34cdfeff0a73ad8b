/*
 * Runs both calls against a temporary root. Chmod's new bits are read back through coreutils stat,
 * and lstat's type bits are compared for a regular file, a directory and a symbolic link. Each
 * failing case must return -1 with errno set to the platform's number rather than Linux's.
 */
#include "platform/file_mode.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/errno.h"
#include "tests/support/temp_root.h"

namespace {

TEST(FileModeTest, ChangesTheModeUnderTheRootAndReportsThePlatformsNumbers) {
  quvtest::TempRoot root;
  root.WriteFile("/user/f.txt", "f", 0600);
  ASSERT_EQ(platform::Chmod("/user/f.txt", 0640), 0);
  // coreutils reads the mode back.
  EXPECT_EQ(quvtest::Capture("stat -c %a '" + root.Path("/user/f.txt") + "'"), "640\n");

  // A path that goes through a regular file fails with ENOTDIR, and a null path fails with EFAULT
  // before any lookup.
  struct Case {
    const char* path;
    int error;
  } cases[] = {{"/user/missing", platform::kENOENT},
               {"/user/f.txt/x", platform::kENOTDIR},
               {nullptr, platform::kEFAULT}};
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(platform::Chmod(c.path, 0600), -1);
    EXPECT_EQ(errno, c.error) << (c.path ? c.path : "null");
  }
}

TEST(FileModeTest, LstatReportsALinkAsALinkAndTheTypeAndBitsOfOthers) {
  quvtest::TempRoot root;
  root.WriteFile("/user/f.txt", "f", 0640);
  root.MakeDir("/user/d");
  ASSERT_EQ(quvtest::Run("ln -s f.txt '" + root.Path("/user/link") + "'"), 0);
  unsigned mode = 0;
  ASSERT_EQ(platform::LstatMode("/user/f.txt", &mode), 0);
  // 0x8000 is the regular-file type; together with the 0640 given at creation, the whole mode must
  // match exactly.
  EXPECT_EQ(mode, 0x8000u | 0640u);
  ASSERT_EQ(platform::LstatMode("/user/d", &mode), 0);
  // Only the type nibble is compared: 0x4000 is a directory, and its permission bits are not
  // checked.
  EXPECT_EQ(mode & 0xF000u, 0x4000u);
  ASSERT_EQ(platform::LstatMode("/user/link", &mode), 0);
  // 0xA000 is a symbolic link: LstatMode must report the link itself, not the f.txt it points to.
  EXPECT_EQ(mode & 0xF000u, 0xA000u);

  struct Case {
    const char* path;
    unsigned* out;
    int error;
  } cases[] = {{"/user/missing", &mode, platform::kENOENT},
               {"/user/f.txt/x", &mode, platform::kENOTDIR},
               {nullptr, &mode, platform::kEFAULT},
               {"/user/f.txt", nullptr, platform::kEFAULT}};
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(platform::LstatMode(c.path, c.out), -1);
    EXPECT_EQ(errno, c.error) << (c.path ? c.path : "null");
  }
}

}  // namespace
