#include "platform/signal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/errno.h"
#include "tests/support/clock_drive.h"

namespace {

class ShutdownSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sigprocmask(SIG_SETMASK, nullptr, &saved_);
    ASSERT_EQ(platform::signal::BlockShutdown(), 0);
  }
  void TearDown() override {
    // Take a signal a test left pending before the old mask comes back.
    platform::signal::WaitShutdown(0);
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
    platform::clock::Reset();
  }
  sigset_t saved_;
};

TEST_F(ShutdownSignalTest, SignalTwoIsSigusr2) {
  EXPECT_EQ(platform::ToLinuxSignal(platform::kSignalShutdown), SIGUSR2);
}

TEST_F(ShutdownSignalTest, APendingSignalIsTakenAtOnce) {
  raise(SIGUSR2);  // blocked: stays pending
  // With the clock standing still, only the pending signal can end an hour's wait.
  EXPECT_EQ(quvtest::ReturnsAfter(0, [] { return platform::signal::WaitShutdown(3'600'000'000LL); }),
            platform::kSignalShutdown);
  // Taken: the next wait times out.
  EXPECT_EQ(platform::signal::WaitShutdown(0), 0);
}

TEST_F(ShutdownSignalTest, TimedWaitLastsTheDaemonsTime) {
  EXPECT_EQ(quvtest::ReturnsAfter(5'000'000, [] { return platform::signal::WaitShutdown(5'000'000); }),
            0);
}

TEST_F(ShutdownSignalTest, AdvancedClockEndsTheWait) {
  platform::clock::SetScale(1e-9);  // the daemon's time stands still unless advanced
  int64_t v0 = platform::clock::MonotonicUs();
  std::atomic<bool> done{false};
  std::thread driver([&] {
    while (!done) {
      platform::clock::Advance(100'000);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_EQ(platform::signal::WaitShutdown(1'000'000), 0);
  done = true;
  driver.join();
  EXPECT_GE(platform::clock::MonotonicUs() - v0, 1'000'000);
}

}  // namespace
