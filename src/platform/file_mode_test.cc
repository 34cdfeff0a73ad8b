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

}  // namespace
