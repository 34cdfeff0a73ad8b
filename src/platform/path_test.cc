#include "platform/path.h"

#include <gtest/gtest.h>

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
  platform::SetRoot("");
  EXPECT_EQ(platform::ResolvePath("/x/../y"), "/y");
  EXPECT_EQ(platform::ResolvePath("/"), "/");
}

}  // namespace
