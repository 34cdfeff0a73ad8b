#include "tests/support/clock_drive.h"

#include <chrono>

#include "platform/clock.h"

namespace quvtest {
namespace {

// Far longer than any step needs on a loaded machine; reached only when the code under test is
// wrong.
constexpr auto kRealLimit = std::chrono::seconds(30);

template <typename Pred>
bool WaitReal(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + kRealLimit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace

void FreezeClock() {
  platform::clock::SetScale(1e-9);
}

bool WaitForTimedWaiter(int baseline, const std::atomic<bool>& done) {
  return WaitReal([&] { return done.load() || platform::clock::TimedWaiters() > baseline; }) &&
         !done.load();
}

bool WaitForDone(const std::atomic<bool>& done) {
  return WaitReal([&] { return done.load(); });
}

bool WaitForQuiet(int waiters) {
  return WaitReal([&] { return platform::clock::TimedWaitersCurrent(waiters); });
}

SleepDriver::SleepDriver(int64_t step_us)
    : step_us_(step_us), seen_(platform::clock::SleepCount()) {}

bool SleepDriver::Step() {
  const uint64_t count = platform::clock::SleepCount();
  if (count == seen_) return false;
  seen_ = count;
  platform::clock::Advance(step_us_);
  return true;
}

namespace internal {

void DriveTimeout(int64_t timeout_us, const std::function<void()>& body) {
  FreezeClock();
  std::atomic<bool> done{false};
  const int baseline = platform::clock::TimedWaiters();
  // The call runs on the calling thread (its per-thread state, such as a network namespace or
  // a registration, stays its own); the clock is driven from a second thread.
  std::thread driver([&] {
    if (timeout_us <= 0) {
      EXPECT_TRUE(WaitForDone(done)) << "a zero time-out must not wait";
      return;
    }
    EXPECT_TRUE(WaitForTimedWaiter(baseline, done)) << "returned before any time passed";
    platform::clock::Advance(timeout_us - 1);
    // A driven waiter re-reads the clock every few milliseconds: give it the chance to return
    // too early, which it must not.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load()) << "returned before its time-out of " << timeout_us << " us";
    platform::clock::Advance(1);
    EXPECT_TRUE(WaitForDone(done)) << "still waiting after its time-out of " << timeout_us
                                   << " us";
    // A call that never ends is let go (and has failed above) so that the test can finish.
    while (!done.load()) {
      platform::clock::Advance(int64_t(1) << 40);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  body();
  done = true;
  driver.join();
}

}  // namespace internal
}  // namespace quvtest
