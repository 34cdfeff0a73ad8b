/*
 * Exercises the library's OS layer: sync objects used as events and as a lock, thread creation and
 * joining, sleeping, the unique-name filler, system time and random numbers. Each test starts the
 * library in SetUp, and TearDown calls platform::clock::Reset afterwards. Timing checks go through
 * quvtest::ReturnsAfter with microsecond counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "net/libnet/libnet_internal.h"
#include "platform/clock.h"
#include "tests/support/clock_drive.h"
#include "tests/support/log_capture.h"

namespace {

class LibnetOs : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(quvNetInit(), 0); }
  void TearDown() override { platform::clock::Reset(); }
};

TEST_F(LibnetOs, SignalsAreOredAndConsumedOnce) {
  QuvNetSync sync;
  ASSERT_EQ(quvNetSyncCreate(&sync, 0, "test"), 0);
  EXPECT_EQ(quvNetSyncSignal(&sync, 1), 0);
  EXPECT_EQ(quvNetSyncSignal(&sync, 4), 0);
  // Signals 1 and 4 are ORed into one word, so a single wait with no time-out takes 5 and leaves
  // the word empty.
  EXPECT_EQ(quvNetSyncWait(&sync, nullptr), 5u);
  // The second wait finds nothing and times out, at its time-out and not before.
  int timeout = 2'000'000;
  EXPECT_EQ(quvtest::ReturnsAfter(2'000'000, [&] { return quvNetSyncWait(&sync, &timeout); }), 0u);
  // On a time-out the wait returns 0 and writes -1 through the time-out pointer.
  EXPECT_EQ(timeout, -1);
  EXPECT_EQ(quvNetSyncDestroy(&sync), 0);
}

TEST_F(LibnetOs, WaitWakesOnASignalFromAnotherThread) {
  QuvNetSync sync;
  ASSERT_EQ(quvNetSyncCreate(&sync, 0, "test"), 0);
  uint32_t got = 0;
  std::thread waiter([&] {
    int timeout = 30'000'000;
    got = quvNetSyncWait(&sync, &timeout);
  });
  // The signal may land before or after the waiter blocks. The word keeps the value until a wait
  // consumes it, so the waiter gets 2 either way.
  EXPECT_EQ(quvNetSyncSignal(&sync, 2), 0);
  waiter.join();
  EXPECT_EQ(got, 2u);
  quvNetSyncDestroy(&sync);
}

TEST_F(LibnetOs, SyncsHandedOutByNumber) {
  QuvNetSync* dhcp = quvNetSyncGet(0);
  QuvNetSync* dhcpd = quvNetSyncGet(1);
  ASSERT_NE(dhcp, nullptr);
  ASSERT_NE(dhcpd, nullptr);
  EXPECT_NE(dhcp, dhcpd);
  EXPECT_EQ(quvNetSyncGet(2), nullptr);
  EXPECT_EQ(quvNetSyncGet(-1), nullptr);
  // Used as a lock: created free, a wait enters, a signal of 1 leaves.
  EXPECT_EQ(quvNetSyncWait(dhcp, nullptr), 1u);
  EXPECT_EQ(quvNetSyncSignal(dhcp, 1), 0);
}

TEST_F(LibnetOs, NegativeSleepIsRefusedAndLogged) {
  quvtest::LogCapture log;
  EXPECT_EQ(quvNetUsleep(-1), kQuvNetErrorInvalid);
  // 22 is the error number inside kQuvNetErrorInvalid, which is 0x80410100 | 22, left in the
  // thread's error word.
  EXPECT_EQ(*quvNetErrnoLoc(), 22);
  EXPECT_TRUE(log.Contains("[LIBNET] usleep -1\n"));
  EXPECT_EQ(quvtest::ReturnsAfter(500'000, [] { return quvNetUsleep(500'000); }), 0);
}

TEST_F(LibnetOs, UniqueNames) {
  struct Case {
    uint32_t value;
    const char* tmpl;
    int last;
    const char* expect;
  } cases[] = {
      {0x1A2B3C4D, "QuvNetEventCallback********", 31, "QuvNetEventCallback1A2B3C4D"},
      {0xFEDCBA98, "QuvNetEventCallback********", 31, "QuvNetEventCallbackFEDCBA98"},
      {0x5, "QuvNetEventCallback********", 31, "QuvNetEventCallback00000005"},
      {0xABC, "*x*y*", 4, "*xByC"},  // index 0 is never examined
      {0x1234, "ab**cd**", 7, "ab12cd34"},
  };
  for (const auto& c : cases) {
    char field[32] = {};
    // The zeroed 32-byte field keeps a terminator, and lets a last index of 31 run past the
    // template into zero padding.
    std::strncpy(field, c.tmpl, sizeof field - 1);
    libnet_make_unique_name(c.value, field, c.last);
    // Positions are walked from last down to 1, and each '*' takes the next hex digit of value
    // from the low end, in upper case. For "ab**cd**" with 0x1234 and last 7, positions 7, 6, 3
    // and 2 get 4, 3, 2 and 1. A value with fewer digits, such as 0x5, fills the remaining stars
    // with 0.
    EXPECT_STREQ(field, c.expect);
  }
}

TEST_F(LibnetOs, SystemTime) {
  quvNetGetSystemTime(nullptr);  // does nothing
  uint64_t t = 0;
  quvNetGetSystemTime(&t);
  int64_t now = platform::clock::RealtimeUs();
  // The time must fall within the five seconds before a later realtime reading, so it is on the
  // same microsecond scale.
  EXPECT_LE(int64_t(t), now);
  EXPECT_GT(int64_t(t), now - 5'000'000);
}

void SetFlag(void* arg) { static_cast<std::atomic<int>*>(arg)->store(1); }

TEST_F(LibnetOs, ThreadsRunAndJoin) {
  // Each thread runs once without the explicit-exit flag and once with it.
  for (uint32_t flags : {0u, kQuvNetThreadExitExplicit}) {
    std::atomic<int> ran{0};
    // Fields in order: entry, argument, stack size 32768, priority 20, flags.
    QuvNetThreadParam param{SetFlag, &ran, 32768, 20, flags};
    unsigned id = 0;
    ASSERT_EQ(quvNetThreadCreate(&id, &param, "QuvNetTest"), 0);
    EXPECT_NE(id, 0u);
    // The join returns only after the entry has run, so the flag is already set when it is read.
    EXPECT_EQ(quvNetThreadJoin(id), 0);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_LT(quvNetThreadJoin(id), 0);  // joined already
  }
  EXPECT_EQ(quvNetThreadCreate(nullptr, nullptr, "x"), kQuvNetErrorInvalid);
}

TEST_F(LibnetOs, RandomNumbers) {
  EXPECT_EQ(quvNetGetRandom(nullptr), kQuvNetErrorInvalid);
  unsigned a = 0, b = 0, c = 0;
  EXPECT_EQ(quvNetGetRandom(&a), 0);
  EXPECT_EQ(quvNetGetRandom(&b), 0);
  EXPECT_EQ(quvNetGetRandom(&c), 0);
  // Only three equal results fail, because two of three may match by chance.
  EXPECT_FALSE(a == b && b == c);
}

}  // namespace
