// The sleep driver of tests/support/clock_drive.h: a sleep that began before the driver's first
// look is moved past all the same, however late the driving thread comes.
#include "tests/support/clock_drive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"

namespace {

// The thread under test sleeps on a standing clock before the driving thread looks at all (a
// slow driver, a fast worker): the driver, made before the thread started, moves the clock past
// that sleep at its first look, and past the next one at a later look.
TEST(SleepDriverTest, MovesPastASleepBegunBeforeTheFirstLook) {
  quvtest::FreezeClock();
  quvtest::SleepDriver sleeps(200000);
  const uint64_t before = platform::clock::SleepCount();
  std::atomic<int> woken{0};
  std::thread sleeper([&] {
    for (int i = 0; i < 2; ++i) {
      platform::clock::SleepUs(200000);
      ++woken;
    }
  });
  // Real time, bounded: the sleeper has counted its first sleep.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (platform::clock::SleepCount() == before && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(platform::clock::SleepCount(), before);
  EXPECT_EQ(woken.load(), 0);
  while (woken.load() < 2 && std::chrono::steady_clock::now() < limit) {
    sleeps.Step();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const int byDriver = woken.load();
  // A sleep the driver missed is ended here, so that the thread can be joined.
  while (woken.load() < 2) {
    platform::clock::Advance(int64_t(1) << 40);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sleeper.join();
  EXPECT_EQ(byDriver, 2);
  // Nothing begun since the last move: a look moves nothing.
  EXPECT_FALSE(sleeps.Step());
  platform::clock::Reset();
}

}  // namespace
