#include "mox/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "mox/mox_result.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "tests/support/clock_drive.h"

namespace {

using mox::thread::Cond;
using mox::thread::Mutex;
using mox::thread::RMutex;
using platform::clock::MonotonicUs;

class MoxThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::clock::Reset(); }
  void TearDown() override { platform::clock::Reset(); }
};

// A thread whose body is a function of the test.
class FnThread : public mox::thread::Thread {
 public:
  explicit FnThread(std::function<void(FnThread&)> body, int priority = 700,
                    unsigned stack = 16 * 1024)
      : Thread(priority, stack, "MoxTestThread"), m_body(std::move(body)) {}
  void Run() override { m_body(*this); }

 private:
  std::function<void(FnThread&)> m_body;
};

// Runs fn on its own thread while the test drives the daemon's clock forward in steps until fn
// has finished. Returns how far the daemon's clock moved while fn ran.
int64_t RunWhileAdvancing(const std::function<void()>& fn, int64_t step_us) {
  platform::clock::Advance(0);  // driven: waiters re-read the clock
  std::atomic<bool> done{false};
  int64_t start = MonotonicUs();
  int64_t end = 0;
  std::thread t([&] {
    fn();
    end = MonotonicUs();
    done = true;
  });
  while (!done) {
    platform::clock::Advance(step_us);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  return end - start;
}

TEST_F(MoxThreadTest, TimedWaitTimesOutByTheDaemonsClock) {
  Mutex m("m", 0);
  Cond c(m, "c", 0);
  int rc = -1;
  int64_t elapsed = RunWhileAdvancing(
      [&] {
        m.Lock();
        rc = c.Wait(1000);
        m.Unlock();
      },
      50'000);
  EXPECT_EQ(rc, 1);
  EXPECT_GE(elapsed, 1'000'000);
  EXPECT_LT(elapsed, 60'000'000);  // not an untimed wait either
}

TEST_F(MoxThreadTest, TimedWaitNotifiedReturnsZeroBeforeItsLimit) {
  quvtest::FreezeClock();  // only the advance below passes
  Mutex m("m", 0);
  Cond c(m, "c", 0);
  bool waiting = false;
  std::atomic<bool> done{false};
  int rc = -1;
  int64_t elapsed = 0;
  std::thread t([&] {
    m.Lock();
    int64_t start = MonotonicUs();
    waiting = true;
    rc = c.Wait(1000);
    elapsed = MonotonicUs() - start;
    m.Unlock();
    done = true;
  });
  // A driven clock's waiter re-reads the clock in short slices; a notification that lands while
  // it takes the mutex back after a slice finds nobody waiting, as with any condition, so the
  // test notifies until the waiter has returned.
  bool advanced = false;
  while (!done) {
    m.Lock();  // taken only while the waiter is inside Wait, once it said so
    if (waiting && !advanced) {
      platform::clock::Advance(100'000);
      advanced = true;
    }
    if (advanced) c.Notify();
    m.Unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  t.join();
  EXPECT_EQ(rc, 0);
  EXPECT_GE(elapsed, 100'000);
  EXPECT_LT(elapsed, 1'000'000);
}

// With a predicate the wait ends once the state under the mutex says so, even when no
// notification reaches it (one lost at the end of a slice): on a frozen clock it returns 0; the
// predicate false, it still times out by the daemon's clock.
TEST_F(MoxThreadTest, TimedWaitWithPredicateSeesTheStateWithoutANotification) {
  quvtest::FreezeClock();
  Mutex m("m", 0);
  Cond c(m, "c", 0);
  bool flag = false;
  auto ready = [](void* arg) { return *static_cast<bool*>(arg); };
  std::atomic<bool> done{false};
  int rc = -1;
  std::thread t([&] {
    m.Lock();
    rc = c.Wait(1000, ready, &flag);
    m.Unlock();
    done = true;
  });
  ASSERT_TRUE(quvtest::WaitForQuiet(1));
  m.Lock();
  flag = true;  // no Notify
  m.Unlock();
  EXPECT_TRUE(quvtest::WaitForDone(done));
  t.join();
  EXPECT_EQ(rc, 0);

  flag = false;
  int timed = quvtest::ReturnsAfter(1'000'000, [&] {
    m.Lock();
    int r = c.Wait(1000, ready, &flag);
    m.Unlock();
    return r;
  });
  EXPECT_EQ(timed, 1);
}

// Wait(0) and negative waits have no limit: an hour of daemon time passes (seen by a timed
// waiter on the same mutex) and they still wait until notified.
TEST_F(MoxThreadTest, ZeroAndNegativeWaitsHaveNoLimit) {
  for (int ms : {0, -5}) {
    SCOPED_TRACE(ms);
    platform::clock::Advance(0);
    Mutex m("m", 0);
    Cond untimed(m, "untimed", 0);
    Cond timed(m, "timed", 0);
    int untimed_state = 0;  // 1 waiting, 2 returned
    int untimed_rc = -1;
    int timed_rc = -1;
    std::thread waiter([&] {
      m.Lock();
      untimed_state = 1;
      untimed_rc = untimed.Wait(ms);
      untimed_state = 2;
      m.Unlock();
    });
    for (;;) {
      m.Lock();
      bool w = untimed_state == 1;
      m.Unlock();
      if (w) break;
      std::this_thread::yield();
    }
    std::thread timer([&] {
      m.Lock();
      timed_rc = timed.Wait(1);
      m.Unlock();
    });
    int64_t gone = 0;
    // Keep the clock moving until the timed waiter has noticed its limit.
    std::atomic<bool> timer_done{false};
    std::thread watcher([&] {
      timer.join();
      timer_done = true;
    });
    while (!timer_done) {
      platform::clock::Advance(3'600'000'000LL);
      gone += 3'600'000'000LL;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    watcher.join();
    EXPECT_EQ(timed_rc, 1);
    m.Lock();
    EXPECT_EQ(untimed_state, 1) << "returned after " << gone << " us without a notification";
    untimed.Notify();
    m.Unlock();
    waiter.join();
    EXPECT_EQ(untimed_rc, 0);
    EXPECT_EQ(untimed_state, 2);
  }
}

TEST_F(MoxThreadTest, TryLockReportsBusyNotAcquired) {
  Mutex m("m", 0);
  EXPECT_FALSE(m.TryLock());  // free: taken, so "not busy"
  bool other_busy = false;
  std::thread([&] { other_busy = m.TryLock(); }).join();
  EXPECT_TRUE(other_busy);
  EXPECT_EQ(m.Unlock(), 0);
  bool other_free = true;
  std::thread([&] {
    other_free = m.TryLock();
    m.Unlock();
  }).join();
  EXPECT_FALSE(other_free);
}

TEST_F(MoxThreadTest, RecursiveMutexNeedsOneUnlockPerLock) {
  RMutex r("r", 0);
  EXPECT_EQ(r.Lock(), 0);
  EXPECT_EQ(r.Lock(), 0);
  EXPECT_FALSE(r.TryLock());  // the owner may take it a third time
  EXPECT_EQ(r.Unlock(), 0);
  EXPECT_EQ(r.Unlock(), 0);
  bool busy = false;
  std::thread([&] { busy = r.TryLock(); }).join();
  EXPECT_TRUE(busy) << "one hold is left";
  EXPECT_EQ(r.Unlock(), 0);
  std::thread([&] {
    busy = r.TryLock();
    if (!busy) r.Unlock();
  }).join();
  EXPECT_FALSE(busy);
}

TEST_F(MoxThreadTest, SleepFollowsTheDaemonsClock) {
  EXPECT_EQ(mox::thread::Sleep(0), 0);
  int rc = -1;
  int64_t elapsed = RunWhileAdvancing([&] { rc = mox::thread::Sleep(10); }, 2'000);
  EXPECT_EQ(rc, 0);
  EXPECT_GE(elapsed, 10'000);
}

TEST_F(MoxThreadTest, StartRunsTheBodyOnceAndRecordsThePriority) {
  std::atomic<int> runs{0};
  int recorded = -1;
  bool have = false;
  FnThread t([&](FnThread& self) {
    ++runs;
    have = platform::thread::GetPriority(pthread_self(), &recorded);
    EXPECT_TRUE(pthread_equal(self.GetID(), pthread_self()));
  });
  EXPECT_FALSE(t.IsAlive());
  ASSERT_EQ(t.Start(), 0);
  t.Join();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(have);
  EXPECT_EQ(recorded, 700);
  EXPECT_FALSE(t.IsAlive());
  // A thread object runs once: again after it ended, and no second body runs.
  EXPECT_EQ(t.Start(), mox::kMoxErrThreadAlreadyStarted);
  t.Join();
  EXPECT_EQ(runs, 1);
}

TEST_F(MoxThreadTest, StartTwiceWhileRunningFails) {
  Mutex m("m", 0);
  Cond c(m, "c", 0);
  bool release = false;
  std::atomic<int> runs{0};
  FnThread t([&](FnThread& self) {
    ++runs;
    m.Lock();
    while (!release && !self.IsCanceled()) c.Wait(0);
    m.Unlock();
  });
  ASSERT_EQ(t.Start(), 0);
  EXPECT_TRUE(t.IsAlive());  // waits until released
  EXPECT_EQ(t.Start(), mox::kMoxErrThreadAlreadyStarted);
  EXPECT_TRUE(t.IsAlive());
  m.Lock();
  release = true;
  c.Notify();
  m.Unlock();
  t.Join();
  EXPECT_FALSE(t.IsAlive());
  EXPECT_EQ(runs, 1);
}

TEST_F(MoxThreadTest, CancelBeforeStartIsSeenAtTheFirstPoll) {
  int polls = 0;
  FnThread t([&](FnThread& self) {
    while (!self.IsCanceled()) ++polls;
  });
  t.Join();  // never started: returns at once
  t.Cancel();
  EXPECT_TRUE(t.IsCanceled());
  ASSERT_EQ(t.Start(), 0);
  t.Join();
  EXPECT_EQ(polls, 0);
}

TEST_F(MoxThreadTest, CancelWithTheBodysOwnWakeUpEndsAWaitingBody) {
  Mutex m("m", 0);
  Cond c(m, "c", 0);
  FnThread t([&](FnThread& self) {
    m.Lock();
    while (!self.IsCanceled()) c.Wait(0);
    m.Unlock();
  });
  ASSERT_EQ(t.Start(), 0);
  m.Lock();
  t.Cancel();
  c.NotifyAll();
  m.Unlock();
  t.Join();
  EXPECT_FALSE(t.IsAlive());
}

TEST_F(MoxThreadTest, ChangePriorityRecordsTheNewPriority) {
  Mutex m("m", 0);
  Cond c(m, "c", 0);
  bool release = false;
  FnThread t([&](FnThread&) {
    m.Lock();
    while (!release) c.Wait(0);
    m.Unlock();
  });
  ASSERT_EQ(t.Start(), 0);
  EXPECT_EQ(t.ChangePriority(767), 0);
  int p = -1;
  EXPECT_TRUE(platform::thread::GetPriority(t.GetID(), &p));
  EXPECT_EQ(p, 767);
  m.Lock();
  release = true;
  c.Notify();
  m.Unlock();
  t.Join();
}

}  // namespace
