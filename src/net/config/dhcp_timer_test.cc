// The DHCP timer list on a driven clock, and the lease times taken from an ACK.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/config/dhcp_client_internal.h"
#include "platform/clock.h"
#include "tests/support/temp_root.h"

namespace {

std::string g_ran;
int g_wakes = 0;

void Mark(void* argument) { g_ran += *static_cast<const char*>(argument); }
void Wake() { ++g_wakes; }

class DhcpTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quvNetInit(), 0);
    platform::clock::SetScale(1e-9);  // as good as stopped: only Advance moves it
    g_ran.clear();
    g_wakes = 0;
  }
  void TearDown() override {
    dhcp_timefree(&list_);
    platform::clock::Reset();
  }
  quvtest::TempRoot root_;  // the library's start reads "/etc/resolv.conf" there
  dhcp_timer_list list_{};
};

TEST_F(DhcpTimerTest, RunsInExpiryOrderAndReportsTheNextWait) {
  static const char a = 'a', b = 'b', c = 'c', d = 'd';
  EXPECT_EQ(dhcp_timeprocess(&list_), -1);
  dhcp_timeout(&list_, Mark, const_cast<char*>(&b), 2000, Wake);
  EXPECT_EQ(g_wakes, 1);  // the first timer
  dhcp_timeout(&list_, Mark, const_cast<char*>(&c), 2000, Wake);  // after b: same expiry
  EXPECT_EQ(g_wakes, 1);
  dhcp_timeout(&list_, Mark, const_cast<char*>(&a), 500, Wake);
  EXPECT_EQ(g_wakes, 2);
  dhcp_timer* late = dhcp_timeout(&list_, Mark, const_cast<char*>(&d), 3000, Wake);
  int wait = dhcp_timeprocess(&list_);
  EXPECT_GE(wait, 498);
  EXPECT_LE(wait, 500);
  // Due within 1 ms counts as due.
  platform::clock::Advance(499500);
  EXPECT_LE(dhcp_timeprocess(&list_), 1500);
  EXPECT_EQ(g_ran, "a");
  // Cancelling an active timer, then a record that is not active, changes nothing else.
  EXPECT_EQ(dhcp_timecan(&list_, late), nullptr);
  EXPECT_EQ(dhcp_timecan(&list_, late), nullptr);
  EXPECT_EQ(dhcp_timecan(&list_, nullptr), nullptr);
  platform::clock::Advance(10 * 1000000);
  EXPECT_EQ(dhcp_timeprocess(&list_), -1);
  EXPECT_EQ(g_ran, "abc");
}

TEST_F(DhcpTimerTest, FarTimersCapTheWaitAndRecordsAreReused) {
  static const char x = 'x';
  dhcp_timer* far = dhcp_timeout(&list_, Mark, const_cast<char*>(&x), int64_t(1) << 40, nullptr);
  EXPECT_EQ(dhcp_timeprocess(&list_), 2147483);
  dhcp_timecan(&list_, far);
  // Just below 2^31 microseconds is still told as it is.
  dhcp_timer* near = dhcp_timeout(&list_, Mark, const_cast<char*>(&x), 2147483, nullptr);
  EXPECT_EQ(near, far);  // the cancelled record serves again
  int wait = dhcp_timeprocess(&list_);
  EXPECT_GE(wait, 2147482);
  EXPECT_LE(wait, 2147483);
}

// A timer's function may arm timers (its own record is off the list while it runs).
TEST_F(DhcpTimerTest, FunctionsMayArmTimers) {
  static dhcp_timer_list* list = nullptr;
  list = &list_;
  static int runs = 0;
  runs = 0;
  dhcp_timer_fn again = [](void*) {
    if (++runs < 3) dhcp_timeout(list, +[](void*) { ++runs; }, nullptr, 0, nullptr);
  };
  dhcp_timeout(&list_, again, nullptr, 0, nullptr);
  EXPECT_EQ(dhcp_timeprocess(&list_), -1);
  EXPECT_EQ(runs, 2);
}

TEST(DhcpLeaseTimes, FromTheAck) {
  constexpr uint32_t kInf = 0xFFFFFFFFu;
  struct Case {
    const char* what;
    uint32_t lease, t1, t2;  // as the ACK carries them (0: absent)
    bool accepted;
    uint32_t want_t1, want_t2;
  } cases[] = {
      {"60 s alone", 60, 0, 0, true, 30, 52},
      {"both given", 3600, 1000, 2000, true, 1000, 2000},
      {"T1 not below the lease", 60, 60, 0, true, 30, 52},
      {"T2 not above T1", 600, 300, 300, true, 300, 525},
      {"T2 not below the lease", 600, 0, 600, true, 300, 525},
      {"infinite T1 and T2", 60, kInf, kInf, true, kInf, kInf},
      {"infinite lease", kInf, 0, 0, true, kInf / 2, (kInf / 4) * 3 + (kInf / 2) / 4},
      {"no lease time", 0, 30, 52, false, 0, 0},
      {"a 1 s lease", 1, 0, 0, false, 0, 0},  // T1 would be 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dhcp_lease work{};
    work.lease_time = 77;
    dhcp_lease ack{};
    ack.lease_time = c.lease;
    ack.t1 = c.t1;
    ack.t2 = c.t2;
    EXPECT_EQ(set_leasetimes(&work, ack), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(work.lease_time, 77u);  // a refused ACK leaves the working lease as it was
      continue;
    }
    EXPECT_EQ(work.lease_time, c.lease);
    EXPECT_EQ(work.t1, c.want_t1);
    EXPECT_EQ(work.t2, c.want_t2);
  }
}

}  // namespace
