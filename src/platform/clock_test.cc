#include "platform/clock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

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

// A real sleep lasts at least the time asked although signals keep cutting the kernel's sleep
// short, and the sleeping thread's timers fire without the kernel's default slack of 50 us.
TEST_F(ClockTest, RealSleepLastsItsTimeWithExactTimers) {
  constexpr int64_t kSleepUs = 10'000;
  constexpr unsigned long kDefaultSlackNs = 50'000;
  struct sigaction quiet {};
  struct sigaction old {};
  quiet.sa_handler = [](int) {};
  ASSERT_EQ(sigaction(SIGUSR1, &quiet, &old), 0);  // no SA_RESTART: a signal ends a sleep
  const uint64_t sleeps = platform::clock::SleepCount();
  std::atomic<bool> done{false};
  int64_t slept = 0;
  int slack = -1;
  std::thread t([&] {
    prctl(PR_SET_TIMERSLACK, kDefaultSlackNs, 0, 0, 0);
    const auto start = std::chrono::steady_clock::now();
    platform::clock::SleepUs(kSleepUs);
    slept = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
    slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    done = true;
  });
  while (!done) {
    if (platform::clock::SleepCount() > sleeps) pthread_kill(t.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  t.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(slept, kSleepUs);
  EXPECT_EQ(slack, 1);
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
