/*
 * Exercises the reboot call: which flag values Decode accepts, how a Recorder hook makes Reboot
 * record and return instead of ending the process, how an injected failure is used up, and, in a
 * death test, the path without a hook that flushes standard output and exits with status 0. Each
 * test that calls Reboot outside the death test keeps a Recorder alive for its whole body, because
 * without a hook the call would end the test process.
 */
#include "platform/boot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/errno.h"
#include "platform/log.h"
#include "tests/support/log_capture.h"

namespace {

using platform::boot::Record;

// Each accepted case gives request, cause and flags in Record order. The rejected cases cover two
// cause bits at once, a lone 0x4000, a cause bit without the boot value, and every bit set.
TEST(BootController, DecodesTheFiveRequestsAndNothingElse) {
  struct Case {
    int howto;
    bool known;
    Record record;
  } cases[] = {
      {0x4008, true, {0, 0, 0x4008}},
      {0x08004000, true, {1, 0, 0x08004000}},
      {0x08004080, true, {1, 1, 0x08004080}},
      {0x08004100, true, {1, 2, 0x08004100}},
      {0, true, {2, 0, 0}},
      {0x08004180, false, {}},  // two causes at once
      {0x4000, false, {}},
      {0x00000080, false, {}},  // a cause without the boot request
      {-1, false, {}},
  };
  for (const auto& c : cases) {
    Record r;
    // The hex manipulator makes a failure name the flag value that was tried.
    EXPECT_EQ(platform::boot::Decode(c.howto, &r), c.known) << std::hex << c.howto;
    if (c.known) {
      // Only accepted values are compared, so whatever Decode leaves in r for a rejected value is
      // never checked.
      EXPECT_EQ(r, c.record) << std::hex << c.howto;
    }
  }
}

TEST(BootController, WithAHookRecordsAndReturns) {
  quvtest::LogCapture log;
  platform::boot::Recorder recorder;
  EXPECT_EQ(platform::boot::Reboot(0x08004100), 0);
  EXPECT_EQ(platform::boot::Reboot(0x4008), 0);
  // 0x12345 is none of the five values, so it returns EINVAL and adds no record, as the exact
  // two-record comparison below confirms.
  EXPECT_EQ(platform::boot::Reboot(0x12345), platform::kEINVAL);
  EXPECT_EQ(recorder.Records(), (std::vector<Record>{{1, 2, 0x08004100}, {0, 0, 0x4008}}));
  EXPECT_TRUE(log.Contains("[yol boot] request=1 cause=2 flags=0x08004100\n"));
  // The %08x format pads 0x4008 to 0x00004008.
  EXPECT_TRUE(log.Contains("[yol boot] request=0 cause=0 flags=0x00004008\n"));
}

TEST(BootController, AnInjectedFailureLeavesNoRecord) {
  platform::boot::Recorder recorder;
  platform::boot::InjectFailure(platform::kEPERM);
  // Only this call fails, and it leaves nothing in the recorder.
  EXPECT_EQ(platform::boot::Reboot(0x08004000), platform::kEPERM);
  EXPECT_TRUE(recorder.Records().empty());
  // Only the next call fails.
  EXPECT_EQ(platform::boot::Reboot(0x08004000), 0);
  EXPECT_EQ(recorder.Records().size(), 1u);
}

TEST(BootControllerDeathTest, WithoutAHookFlushesOutputAndEndsWithStatusZero) {
  // The threadsafe style runs the statement in a freshly started child process rather than a plain
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern escapes the bar and the brackets. Because the text before the bar has no line
  // feed, a match shows it was flushed ahead of the log line.
  EXPECT_EXIT(
      {
        // Standard output goes where the death test reads, so the flush is visible.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        platform::Printf("pending text without a line feed|");
        platform::boot::Reboot(0x08004080);
        platform::Printf("never printed");
        _exit(3);
      },
      ::testing::ExitedWithCode(0),
      "pending text without a line feed\\|\\[yol boot\\] request=1 cause=1 flags=0x08004080");
}

}  // namespace
