// Driving the daemon's clock from a test, so that a time-out is checked exactly and no load on
// the machine can change the outcome: the clock stands still, the call under test runs on the
// test's thread, and a driver thread moves time to one microsecond short of the time-out once the
// call waits (the call must still wait) and then past it (the call must return).
//
//   int rc = quvtest::ReturnsAfter(1'500'000, [&] { return quvNetEpollWait(ep, out, 1, 1500000); });
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace quvtest {

// The daemon's clock stands still from here on: it moves only when the test advances it.
void FreezeClock();

// Waits (real time, bounded by a generous limit) until more than `baseline` threads sit in a
// timed wait of the daemon's clock, or `done` turns true. True when a waiter was seen.
bool WaitForTimedWaiter(int baseline, const std::atomic<bool>& done);

// Waits (real time, bounded by a generous limit) until `done` turns true.
bool WaitForDone(const std::atomic<bool>& done);

// Waits (real time, bounded by a generous limit) until at least `waiters` threads sit in timed
// waits of the daemon's clock and each has read the clock since it last moved: then whatever the
// last move made due has run (a thread that ran something is back in its wait), and the clock
// may move again. True when that came.
bool WaitForQuiet(int waiters);

// Moves a standing clock past each sleep that the threads under test begin (platform::clock's
// SleepUs and SleepUntilUs): by `step_us` at every look that finds the count of sleeps begun
// risen. Made before the threads that it drives are started, so that a sleep begun before the
// first look gets its move too: a sleeper counts itself only once it has taken its deadline, so
// a move made after the count rose always reaches it.
class SleepDriver {
 public:
  explicit SleepDriver(int64_t step_us);
  // One look: true when it moved the clock.
  bool Step();

 private:
  int64_t step_us_;
  uint64_t seen_;
};

namespace internal {
// Freezes the clock, runs `body` and drives the clock from another thread as described above;
// fails the test when the call returns early or never. With a time-out of 0 the call must return
// without any advance.
void DriveTimeout(int64_t timeout_us, const std::function<void()>& body);
}  // namespace internal

// Runs `call` as described above and returns its result.
template <typename Call>
auto ReturnsAfter(int64_t timeout_us, Call call) -> decltype(call()) {
  decltype(call()) result{};
  internal::DriveTimeout(timeout_us, [&] { result = call(); });
  return result;
}

}  // namespace quvtest
