#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {

using platform::clock::MonotonicUs;

class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::clock::Reset(); }
};

// At a scale of a million, a thousand seconds of daemon time pass in a millisecond; without the
// scale the sleep would outlast the test's time limit.
TEST_F(ClockTest, ScaledSleepTakesLittleRealTime) {
  platform::clock::SetScale(1e6);
  int64_t v0 = MonotonicUs();
  platform::clock::SleepUs(1'000'000'000);
  EXPECT_GE(MonotonicUs() - v0, 1'000'000'000);
}

TEST_F(ClockTest, AdvanceWakesATimedWaiter) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  platform::clock::Advance(0);  // driven from here on
  int rc = -1;
  int baseline = platform::clock::TimedWaiters();
  std::thread t([&] {
    pthread_mutex_lock(&m);
    rc = platform::clock::CondWaitUntil(&c, &m, MonotonicUs() + 3'600'000'000LL);
    pthread_mutex_unlock(&m);
  });
  // The waiter must have taken its deadline before the clock jumps, or it waits an hour more.
  for (int i = 0; i < 60000 && platform::clock::TimedWaiters() == baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  platform::clock::Advance(3'600'000'000LL);
  t.join();
  EXPECT_EQ(rc, ETIMEDOUT);
}

// A sleeper counts as current once it has read the clock after a move: a move short of its
// deadline leaves it asleep and current, the move past it ends the sleep.
TEST_F(ClockTest, WaitersReadTheClockAfterEachMove) {
  platform::clock::SetScale(1e-9);
  const int baseline = platform::clock::TimedWaiters();
  std::atomic<bool> woke{false};
  std::thread t([&] {
    platform::clock::SleepUs(10'000'000);
    woke = true;
  });
  auto current = [&] {
    for (int i = 0; i < 30000 && !platform::clock::TimedWaitersCurrent(baseline + 1); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return platform::clock::TimedWaitersCurrent(baseline + 1);
  };
  ASSERT_TRUE(current());
  platform::clock::Advance(9'999'999);
  EXPECT_TRUE(current());
  EXPECT_FALSE(woke);
  platform::clock::Advance(1);
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(platform::clock::TimedWaitersCurrent(baseline));
}

TEST_F(ClockTest, SettingTheWallClockMovesOnlyTheOffset) {
  int64_t before = platform::clock::RealtimeUs();
  platform::clock::SetRealtimeUs(before + 86'400'000'000LL);
  int64_t after = platform::clock::RealtimeUs();
  EXPECT_NEAR(double(after - before), 86'400e6, 1e6);
  EXPECT_NEAR(double(platform::clock::RealtimeOffsetUs()), 86'400e6, 1e6);
  platform::clock::SetTimeZone({-540, 0});
  EXPECT_EQ(platform::clock::GetTimeZone().minuteswest, -540);
}

TEST_F(ClockTest, ZeroAndPastDeadlinesTimeOutAtOnce) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  pthread_mutex_lock(&m);
  EXPECT_EQ(platform::clock::CondWaitUntil(&c, &m, MonotonicUs()), ETIMEDOUT);
  EXPECT_EQ(platform::clock::CondWaitUntil(&c, &m, MonotonicUs() - 10), ETIMEDOUT);
  pthread_mutex_unlock(&m);
  EXPECT_EQ(platform::clock::RealTimeoutMs(0), 0);
  EXPECT_EQ(platform::clock::RealTimeoutMs(1), 1);
  EXPECT_EQ(platform::clock::RealTimeoutMs(1500), 2);
}

}  // namespace
