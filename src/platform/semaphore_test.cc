/*
 * Tests the semaphore's counting and its timed wait on the daemon's clock, including a clock that
 * is nearly frozen and driven by hand.
 */
#include "platform/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/clock.h"

namespace {

TEST(SemaphoreTest, CountsTriesAndPosts) {
  platform::sem::Semaphore s;
  ASSERT_EQ(platform::sem::Init(&s, 1), 0);
  EXPECT_EQ(platform::sem::TryWait(&s), 0);
  EXPECT_EQ(platform::sem::TryWait(&s), EAGAIN);
  EXPECT_EQ(platform::sem::TimedWait(&s, 0), ETIMEDOUT) << "a zero wait only tries";
  EXPECT_EQ(platform::sem::Post(&s), 0);
  EXPECT_EQ(platform::sem::Value(&s), 1u);
  EXPECT_EQ(platform::sem::TimedWait(&s, 1000), 0);
  EXPECT_EQ(platform::sem::Value(&s), 0u);
  EXPECT_EQ(platform::sem::Destroy(&s), 0);
}

// The wait runs on the daemon's clock: a driven clock ends a long wait at once, and a post from
// another thread ends it before its time.
TEST(SemaphoreTest, TimedWaitOnTheDaemonClock) {
  // The daemon's clock now hardly moves on its own, so only Advance or a post can end a wait.
  platform::clock::SetScale(1e-9);
  platform::sem::Semaphore s;
  ASSERT_EQ(platform::sem::Init(&s, 0), 0);
  std::atomic<int> rc{-1};
  std::thread waiter([&] { rc = platform::sem::TimedWait(&s, 30 * 1000000); });
  while (rc == -1) {
    // Keeps advancing past the 30-second limit until the waiter returns, because the waiter may
    // not be waiting yet at the first advance.
    platform::clock::Advance(31 * 1000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  waiter.join();
  EXPECT_EQ(rc.load(), ETIMEDOUT);

  rc = -1;
  std::thread posted([&] { rc = platform::sem::TimedWait(&s, 30 * 1000000); });
  // Ten real milliseconds barely move the frozen clock, so the waiter must still be blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rc.load(), -1);
  platform::sem::Post(&s);
  posted.join();
  EXPECT_EQ(rc.load(), 0);
  EXPECT_EQ(platform::sem::Value(&s), 0u);
  platform::sem::Destroy(&s);
  // Puts the clock back for the tests that follow.
  platform::clock::Reset();
}

}  // namespace
