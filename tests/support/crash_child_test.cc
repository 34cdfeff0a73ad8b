// The fork-and-kill helper: where the child stops, what comes back from it, how it ended.
#include "tests/support/crash_child.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

using quvtest::CrashChild;

// Acknowledges 1, 2, ... with a point before each, up to `last` (0: forever).
void Count(uint64_t last) {
  for (uint64_t i = 1; last == 0 || i <= last; ++i) {
    CrashChild::Point("tick");
    CrashChild::Ack(i);
  }
}

TEST(CrashChildTest, StopsAtTheNthPoint) {
  auto r = CrashChild::KillAt([] { Count(0); }, "tick", 5);
  EXPECT_TRUE(r.reached);
  EXPECT_TRUE(r.killed);
  EXPECT_TRUE(r.Crashed());
  EXPECT_FALSE(r.finished);
  EXPECT_EQ(r.acks, (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(r.LastAck(), 4u);
}

TEST(CrashChildTest, EndsOnItsOwn) {
  // The point is never reached: the body runs to its end.
  auto r = CrashChild::KillAt([] { Count(3); }, "tock", 1);
  EXPECT_FALSE(r.reached);
  EXPECT_FALSE(r.killed);
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.LastAck(), 3u);
  EXPECT_EQ(quvtest::CrashResult{}.LastAck(9), 9u);  // no ack: the default
}

TEST(CrashChildTest, ReportsFailures) {
  auto r = CrashChild::KillAfter(
      [] {
        CrashChild::Ack("before");
        CrashChild::Fail("what went wrong");
      },
      30000000);
  EXPECT_FALSE(r.killed);
  EXPECT_FALSE(r.Crashed());
  EXPECT_EQ(r.failure, "what went wrong");
  EXPECT_EQ(r.acks, std::vector<std::string>{"before"});
}

TEST(CrashChildTest, KilledAfterADelay) {
  auto body = [] {
    for (uint64_t i = 1;; ++i) {
      CrashChild::Ack(i);
      usleep(1000);
    }
  };
  // A loaded machine may not run the child at all within the delay: it grows until the child
  // has acknowledged something.
  quvtest::CrashResult r;
  for (int64_t delay_us = 50000; delay_us <= 3200000 && r.acks.empty(); delay_us *= 2) {
    r = CrashChild::KillAfter(body, delay_us);
    EXPECT_TRUE(r.Crashed());
  }
  ASSERT_FALSE(r.acks.empty());
  // Every acknowledgement came back, in order.
  for (size_t i = 0; i < r.acks.size(); ++i) EXPECT_EQ(r.acks[i], std::to_string(i + 1));
  EXPECT_FALSE(CrashChild::InChild());
}

}  // namespace
