/*
 * Tests the quv thread wrappers against the host threads library and the daemon's drivable clock.
 * Each test gets a fresh mutex and condition variable, plus a TempRoot that resets the clock.
 * Timed tests freeze daemon time and start a waiter on another thread. Only once the waiter holds
 * its deadline do they advance the clock, first to just short of the deadline, then onto it. Other
 * tests check that the platform's numbers for mutex types, thread attributes, cancel states and
 * clocks round-trip, that recorded priorities and low-word affinity read back, and that the
 * platform-only calls answer not-supported.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "core/quv_pthread.h"
#include "platform/clock.h"
#include "tests/support/temp_root.h"

namespace {

using namespace std::chrono_literals;

// Raw kernel-family codes compared directly with the wrappers' answers; kTrue is also what the
// truth-value calls give for true.
constexpr int32_t kTimedOut = int32_t(0x8002003C);
constexpr int32_t kBusy = int32_t(0x80020010);
constexpr int32_t kTrue = int32_t(0x80020001);
constexpr int32_t kInvalid = int32_t(0x80020016);

class PthreadTest : public ::testing::Test {
 protected:
  // An assertion failing here stops the test before its body runs.
  void SetUp() override {
    ASSERT_EQ(quvPthreadMutexInit(&mutex_, nullptr, "QuvTestMutex"), 0);
    ASSERT_EQ(quvPthreadCondInit(&cond_, nullptr, "QuvTestCond"), 0);
  }
  void TearDown() override {
    quvPthreadCondDestroy(&cond_);
    quvPthreadMutexDestroy(&mutex_);
  }

  // Daemon time stands still unless the test advances it.
  static void FreezeClock() { platform::clock::SetScale(1e-9); }

  // Starts a timed wait of `us` on another thread and returns once the waiter has computed its
  // deadline and released the mutex inside the wait.
  std::thread StartTimedWait(uint32_t us, std::atomic<int32_t>* result, std::atomic<bool>* done) {
    // ready lives on this stack frame and the lambda takes it by reference, which holds because
    // the function waits for it to be set before returning.
    std::atomic<bool> ready{false};
    // result and done belong to the caller and must outlive the thread; ExpectTimeoutAfter joins
    // it.
    std::thread t([this, us, result, done, &ready] {
      quvPthreadMutexLock(&mutex_);
      // Set with the mutex already held, so the creator's lock below cannot finish before the
      // waiter has entered the wait and fixed its deadline.
      ready = true;
      *result = quvPthreadCondTimedwait(&cond_, &mutex_, us);
      quvPthreadMutexUnlock(&mutex_);
      *done = true;
    });
    while (!ready) std::this_thread::yield();
    // The mutex is free only once the waiter sits in the wait.
    quvPthreadMutexLock(&mutex_);
    // Released at once so the waiter can take the mutex back when its wait ends.
    quvPthreadMutexUnlock(&mutex_);
    return t;
  }

  // Advances daemon time by `before` (the waiter must still wait), then by `rest` (it must have
  // timed out).
  void ExpectTimeoutAfter(std::thread t, std::atomic<int32_t>* result, std::atomic<bool>* done,
                          int64_t before, int64_t rest) {
    // The 30 ms real sleep gives a waiter that wrongly expired time to set done before the check.
    platform::clock::Advance(before);
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(done->load()) << "woke before its deadline";
    // This step reaches the deadline exactly; join then waits in real time for the waiter to
    // notice.
    platform::clock::Advance(rest);
    t.join();
    EXPECT_EQ(result->load(), kTimedOut);
  }

  quvtest::TempRoot root_;  // resets the clock at both ends
  pthread_mutex_t mutex_;
  pthread_cond_t cond_;
};

TEST_F(PthreadTest, TimedWaitOfZeroTimesOutAtOnce) {
  quvPthreadMutexLock(&mutex_);
  // With a zero wait the deadline is now itself, so the wait ends with the timeout code without
  // another thread or a clock step.
  EXPECT_EQ(quvPthreadCondTimedwait(&cond_, &mutex_, 0), kTimedOut);
  quvPthreadMutexUnlock(&mutex_);
}

TEST_F(PthreadTest, TimedWaitOfTwoAndAHalfSecondsOnTheDaemonsClock) {
  FreezeClock();
  std::atomic<int32_t> result{1};
  std::atomic<bool> done{false};
  std::thread t = StartTimedWait(2'500'000, &result, &done);
  // The clock moves to 1 us short of the 2500000 us deadline, then onto it.
  ExpectTimeoutAfter(std::move(t), &result, &done, 2'499'999, 1);
}

TEST_F(PthreadTest, DeadlineOnAWholeSecondIsNormalised) {
  FreezeClock();
  // Now is x.500000 s; 0.5 s later the nanoseconds add up to exactly 1e9.
  const int64_t whole = 1'800'000'000LL * 1'000'000;
  struct Case {
    int64_t now_fraction_us;
    // Each case lands the deadline's nanoseconds on exactly one second: 0.5 + 0.5, 0.999999 +
    // 0.000001, and 0.25 + 1.75, where the wait's whole second adds 1 as well.
    uint32_t wait_us;
  } cases[] = {{500'000, 500'000}, {999'999, 1}, {250'000, 1'750'000}};
  for (const auto& c : cases) {
    // Wall-clock time is set directly while daemon time stays frozen.
    platform::clock::SetRealtimeUs(whole + c.now_fraction_us);
    std::atomic<int32_t> result{1};
    std::atomic<bool> done{false};
    std::thread t = StartTimedWait(c.wait_us, &result, &done);
    // A fresh waiter for each case, left one microsecond short and then moved onto its deadline.
    ExpectTimeoutAfter(std::move(t), &result, &done, int64_t(c.wait_us) - 1, 1);
  }
}

TEST_F(PthreadTest, SignalEndsATimedWaitWithZero) {
  FreezeClock();
  std::atomic<int32_t> result{1};
  std::atomic<bool> done{false};
  std::thread t = StartTimedWait(2'500'000, &result, &done);
  // A driven clock's waiter re-reads the clock in short slices; a signal that lands while it
  // takes the mutex back after a slice finds nobody waiting, as with any condition, so the test
  // signals until the waiter has returned.
  while (!done) {
    quvPthreadMutexLock(&mutex_);
    EXPECT_EQ(quvPthreadCondSignal(&cond_), 0);
    quvPthreadMutexUnlock(&mutex_);
    // The 200 us real pause gives the waiter time to re-enter the wait between signals.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  t.join();
  // A signalled wait answers 0 rather than the timeout code, with daemon time never advanced.
  EXPECT_EQ(result.load(), 0);
}

TEST_F(PthreadTest, MutexTypesAreThePlatformsNumbers) {
  struct Case {
    int type;
    int32_t owner_trylock;
  } cases[] = {
      {QUV_PTHREAD_MUTEX_ERRORCHECK, kBusy},
      {QUV_PTHREAD_MUTEX_RECURSIVE, 0},
      {QUV_PTHREAD_MUTEX_NORMAL, kBusy},
  };
  // The owner's trylock tells the types apart on the host: busy for error-checking and normal,
  // success for recursive.
  for (const auto& c : cases) {
    pthread_mutexattr_t attr;
    ASSERT_EQ(quvPthreadMutexattrInit(&attr), 0);
    ASSERT_EQ(quvPthreadMutexattrSettype(&attr, c.type), 0);
    int type = 0;
    EXPECT_EQ(quvPthreadMutexattrGettype(&attr, &type), 0);
    EXPECT_EQ(type, c.type);
    // The kind getter returns the type wrapped as a kernel code, not through a pointer.
    EXPECT_EQ(quvPthreadMutexattrGetkind(&attr), quvKernelError(c.type));
    pthread_mutex_t m;
    ASSERT_EQ(quvPthreadMutexInit(&m, &attr, nullptr), 0);
    ASSERT_EQ(quvPthreadMutexLock(&m), 0);
    int32_t rc = quvPthreadMutexTrylock(&m);
    EXPECT_EQ(rc, c.owner_trylock) << "type " << c.type;
    // A recursive mutex taken twice needs two unlocks.
    if (rc == 0) quvPthreadMutexUnlock(&m);
    quvPthreadMutexUnlock(&m);
    quvPthreadMutexDestroy(&m);
    quvPthreadMutexattrDestroy(&attr);
  }
  pthread_mutexattr_t attr;
  quvPthreadMutexattrInit(&attr);
  // 7 is not one of the platform's mutex types and is refused.
  EXPECT_EQ(quvPthreadMutexattrSettype(&attr, 7), kInvalid);
  quvPthreadMutexattrDestroy(&attr);
}

TEST_F(PthreadTest, RecursiveMutexIsHeldUntilTheLastUnlock) {
  pthread_mutexattr_t attr;
  quvPthreadMutexattrInit(&attr);
  // The raw type 2 must behave as recursive for the checks below to hold.
  quvPthreadMutexattrSettype(&attr, 2);
  pthread_mutex_t m;
  ASSERT_EQ(quvPthreadMutexInit(&m, &attr, "QuvRecursive"), 0);
  // The try runs on another thread, since the owner of a recursive mutex would simply take it
  // again; a winning try unlocks at once.
  auto try_elsewhere = [&m] {
    int32_t rc = 1;
    std::thread([&] {
      rc = quvPthreadMutexTrylock(&m);
      if (rc == 0) quvPthreadMutexUnlock(&m);
    }).join();
    return rc;
  };
  ASSERT_EQ(quvPthreadMutexLock(&m), 0);
  ASSERT_EQ(quvPthreadMutexLock(&m), 0);
  EXPECT_EQ(try_elsewhere(), kBusy);
  EXPECT_EQ(quvPthreadMutexUnlock(&m), 0);
  // After one of two unlocks the mutex is still held, so another thread still sees busy.
  EXPECT_EQ(try_elsewhere(), kBusy);
  EXPECT_EQ(quvPthreadMutexUnlock(&m), 0);
  EXPECT_EQ(try_elsewhere(), 0);
  quvPthreadMutexDestroy(&m);
  quvPthreadMutexattrDestroy(&attr);
}

TEST_F(PthreadTest, TimedMutexLockGivesUpAtNowPlusItsMicroseconds) {
  FreezeClock();
  quvPthreadMutexLock(&mutex_);
  std::atomic<int32_t> result{1};
  std::atomic<bool> done{false};
  // The loop below polls until TimedWaiters moves off this baseline, at most 60000 times 1 ms of
  // real time.
  int baseline = platform::clock::TimedWaiters();
  std::thread t([&] {
    result = quvPthreadMutexTimedlock(&mutex_, 1'000'000);
    done = true;
  });
  // The waiter must have taken its deadline before the clock moves.
  for (int i = 0; i < 60000 && platform::clock::TimedWaiters() == baseline; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  // 999999 us is one short of the 1 s limit.
  platform::clock::Advance(999'999);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(done.load()) << "gave up before now + 1 s";
  platform::clock::Advance(1);
  t.join();
  EXPECT_EQ(result.load(), kTimedOut);
  quvPthreadMutexUnlock(&mutex_);
  // A free mutex is taken at once.
  EXPECT_EQ(quvPthreadMutexTimedlock(&mutex_, 0), 0);
  quvPthreadMutexUnlock(&mutex_);
}

TEST_F(PthreadTest, ReadWriteLocksAndTheirTimedForms) {
  pthread_rwlock_t lock;
  ASSERT_EQ(quvPthreadRwlockInit(&lock, nullptr, "QuvRw"), 0);
  ASSERT_EQ(quvPthreadRwlockWrlock(&lock), 0);
  int32_t rd = 1, wr = 1;
  // Both tries run on another thread while this one holds the write lock; the zero-wait timed form
  // makes one attempt and then times out.
  std::thread([&] {
    rd = quvPthreadRwlockTryrdlock(&lock);
    wr = quvPthreadRwlockTimedwrlock(&lock, 0);
  }).join();
  EXPECT_EQ(rd, kBusy);
  EXPECT_EQ(wr, kTimedOut);
  ASSERT_EQ(quvPthreadRwlockUnlock(&lock), 0);
  // Once the write lock is gone, read locks stack: the timed form takes one at once and a plain
  // read lock a second, each needing its own unlock.
  EXPECT_EQ(quvPthreadRwlockTimedrdlock(&lock, 0), 0);
  EXPECT_EQ(quvPthreadRwlockRdlock(&lock), 0);
  quvPthreadRwlockUnlock(&lock);
  quvPthreadRwlockUnlock(&lock);
  quvPthreadRwlockDestroy(&lock);
}

TEST_F(PthreadTest, PredicatesComeBackThroughTheMapping) {
  pthread_t self = quvPthreadSelf();
  EXPECT_EQ(quvPthreadEqual(self, self), kTrue);
  EXPECT_EQ(quvPthreadMain(), kTrue) << "tests run on the process's first thread";
  int32_t other_equal = 1, other_main = 1;
  std::thread([&] {
    other_equal = quvPthreadEqual(quvPthreadSelf(), self);
    other_main = quvPthreadMain();
  }).join();
  EXPECT_EQ(other_equal, 0);
  EXPECT_EQ(other_main, 0);
  EXPECT_EQ(quvPthreadSetconcurrency(3), 0);
  // A concurrency level comes back wrapped as a kernel code, so 3 reads as this value and 0 as 0.
  EXPECT_EQ(quvPthreadGetconcurrency(), int32_t(0x80020003));
  quvPthreadSetconcurrency(0);
  EXPECT_EQ(quvPthreadGetconcurrency(), 0);
}

// Shared between a test and the thread it starts: running and release are the handshake, and name
// holds what the thread reads as its own name.
struct Started {
  std::atomic<bool> running{false};
  std::atomic<bool> release{false};
  char name[16] = {};
};

void* HoldUntilReleased(void* arg) {
  auto* s = static_cast<Started*>(arg);
  // Reads the host's name for the thread, so a test can check that the name given at creation was
  // not applied.
  pthread_getname_np(pthread_self(), s->name, sizeof s->name);
  s->running = true;
  while (!s->release) std::this_thread::sleep_for(1ms);
  // Returning arg lets a join check the exit value.
  return arg;
}

TEST_F(PthreadTest, ThreadWithPriority700StartsAndKeepsItsPriority) {
  pthread_attr_t attr;
  ASSERT_EQ(quvPthreadAttrInit(&attr), 0);
  ASSERT_EQ(quvPthreadAttrSetstacksize(&attr, 32768), 0);
  sched_param param{};
  param.sched_priority = 700;
  // 700 is recorded rather than applied, and reads back from the attribute object.
  ASSERT_EQ(quvPthreadAttrSetschedparam(&attr, &param), 0);
  sched_param read{};
  ASSERT_EQ(quvPthreadAttrGetschedparam(&attr, &read), 0);
  EXPECT_EQ(read.sched_priority, 700);

  Started s;
  pthread_t thread;
  ASSERT_EQ(quvPthreadCreate(&thread, &attr, HoldUntilReleased, &s, "QuvPyrkExecutor"), 0);
  while (!s.running) std::this_thread::sleep_for(1ms);
  int priority = 0;
  // The priority recorded at creation comes back, although the host scheduler was never given it.
  EXPECT_EQ(quvPthreadGetprio(thread, &priority), 0);
  EXPECT_EQ(priority, 700);
  // A new recorded value is what the next Getprio returns.
  EXPECT_EQ(quvPthreadSetprio(thread, 767), 0);
  EXPECT_EQ(quvPthreadGetprio(thread, &priority), 0);
  EXPECT_EQ(priority, 767);
  EXPECT_STRNE(s.name, "QuvPyrkExecutor") << "the name is not applied";
  s.release = true;
  void* value = nullptr;
  EXPECT_EQ(quvPthreadJoin(thread, &value), 0);
  EXPECT_EQ(value, &s);
  EXPECT_EQ(quvPthreadAttrDestroy(&attr), 0);
}

TEST_F(PthreadTest, AffinityCarriesTheLowWordAndRepeatsItsTopBit) {
  pthread_attr_t attr;
  ASSERT_EQ(quvPthreadAttrInit(&attr), 0);
  struct Case {
    uint64_t set;
    uint64_t read;
  } cases[] = {
      {0x1, 0x1},
      {0xFFFFFFFF00000003ull, 0x3},  // the high half is not used
      {0x80000001ull, 0xFFFFFFFF80000001ull},
  };
  // Each set overwrites the last; in the third case bit 31 is set, so the read-back gains the
  // whole high half.
  for (const auto& c : cases) {
    ASSERT_EQ(quvPthreadAttrSetaffinity(&attr, c.set), 0);
    uint64_t mask = 0;
    ASSERT_EQ(quvPthreadAttrGetaffinity(&attr, &mask), 0);
    EXPECT_EQ(mask, c.read) << std::hex << c.set;
  }
  quvPthreadAttrDestroy(&attr);
}

// A thread created with an attribute object's affinity runs on those processors; without one it
// keeps its creator's.
TEST_F(PthreadTest, ThreadsTakeTheAffinityOfTheirAttributeObject) {
  uint64_t own = 0;
  ASSERT_EQ(quvPthreadGetaffinity(quvPthreadSelf(), &own), 0);
  // The test needs at least one processor among the low 32, the only ones the wrappers carry.
  ASSERT_NE(own & 0xFFFFFFFFu, 0u);
  // own & ~(own - 1) isolates the lowest set bit: 0b1100 gives 0b0100.
  const uint64_t one = own & ~(own - 1);  // the lowest processor this test may run on
  // A zero mask stands for no affinity set, so the new thread keeps its creator's.
  for (uint64_t wanted : {one, uint64_t(0)}) {
    SCOPED_TRACE(wanted);
    pthread_attr_t attr;
    ASSERT_EQ(quvPthreadAttrInit(&attr), 0);
    if (wanted != 0) {
      ASSERT_EQ(quvPthreadAttrSetaffinity(&attr, wanted), 0);
    }
    Started s;
    pthread_t thread;
    ASSERT_EQ(quvPthreadCreate(&thread, &attr, HoldUntilReleased, &s, "affinity"), 0);
    uint64_t mask = 0;
    EXPECT_EQ(quvPthreadGetaffinity(thread, &mask), 0);
    // Only the low words are compared, since the read-back's high half comes from bit 31.
    EXPECT_EQ(mask & 0xFFFFFFFFu, (wanted != 0 ? wanted : own) & 0xFFFFFFFFu);
    s.release = true;
    EXPECT_EQ(quvPthreadJoin(thread, nullptr), 0);
    quvPthreadAttrDestroy(&attr);
  }
}

// Scope, inherit-scheduler, policy and detach state go in and come out as the platform's
// numbers (2 system scope, 4 inherit, 2 other, 1 detached), never as Linux's.
TEST_F(PthreadTest, ThreadAttributesAreThePlatformsNumbers) {
  constexpr int32_t kNotSupported = int32_t(0x8002002D);
  // Process scope (0) is refused with the not-supported code rather than as invalid, and the
  // initial value stays.
  struct Case {
    const char* name;
    int32_t (*set)(pthread_attr_t*, int);
    int32_t (*get)(const pthread_attr_t*, int*);
    int initial;  // what a fresh attribute object answers
    int value;
    int32_t set_result;
    int invalid;  // a number the platform does not have
  } cases[] = {
      {"scope system", quvPthreadAttrSetscope, quvPthreadAttrGetscope, 2, 2, 0, 1},
      {"scope process", quvPthreadAttrSetscope, quvPthreadAttrGetscope, 2, 0, kNotSupported, 1},
      {"inherit", quvPthreadAttrSetinheritsched, quvPthreadAttrGetinheritsched, 4, 4, 0, 1},
      {"explicit", quvPthreadAttrSetinheritsched, quvPthreadAttrGetinheritsched, 4, 0, 0, 1},
      {"policy other", quvPthreadAttrSetschedpolicy, quvPthreadAttrGetschedpolicy, 2, 2, 0, 0},
      {"policy FIFO", quvPthreadAttrSetschedpolicy, quvPthreadAttrGetschedpolicy, 2, 1, 0, 0},
      {"policy round-robin", quvPthreadAttrSetschedpolicy, quvPthreadAttrGetschedpolicy, 2, 3, 0,
       0},
      {"detached", quvPthreadAttrSetdetachstate, quvPthreadAttrGetdetachstate, 0, 1, 0, 2},
  };
  // For each case: read a fresh object's initial value, set a value and read it back (or the
  // initial one when the set is refused), then check that an invalid number answers kInvalid.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pthread_attr_t attr;
    ASSERT_EQ(quvPthreadAttrInit(&attr), 0);
    int read = -1;
    ASSERT_EQ(c.get(&attr, &read), 0);
    EXPECT_EQ(read, c.initial);
    EXPECT_EQ(c.set(&attr, c.value), c.set_result);
    ASSERT_EQ(c.get(&attr, &read), 0);
    EXPECT_EQ(read, c.set_result == 0 ? c.value : c.initial);
    EXPECT_EQ(c.set(&attr, c.invalid), kInvalid);
    quvPthreadAttrDestroy(&attr);
  }

  // A thread created detached cannot be joined; its own policy reads as the platform's other.
  pthread_attr_t attr;
  ASSERT_EQ(quvPthreadAttrInit(&attr), 0);
  ASSERT_EQ(quvPthreadAttrSetdetachstate(&attr, 1), 0);
  static Started s;  // a detached thread cannot be waited for: its record outlives the test
  pthread_t thread;
  ASSERT_EQ(quvPthreadCreate(&thread, &attr, HoldUntilReleased, &s, nullptr), 0);
  while (!s.running) std::this_thread::sleep_for(1ms);
  int policy = -1;
  sched_param param{};
  EXPECT_EQ(quvPthreadGetschedparam(thread, &policy, &param), 0);
  EXPECT_EQ(policy, 2);
  EXPECT_EQ(quvPthreadJoin(thread, nullptr), kInvalid) << "detached";
  // Released only after the checks, so the thread is alive while queried; it then ends on its own.
  s.release = true;
  quvPthreadAttrDestroy(&attr);
}

TEST_F(PthreadTest, CancelStateAndTypeAreThePlatformsNumbers) {
  // A fresh thread, so changing its cancel state and type leaves the test's own thread untouched.
  std::thread([] {
    int old = -1;
    EXPECT_EQ(quvPthreadSetcancelstate(1, &old), 0);  // disabled
    EXPECT_EQ(old, 0);
    EXPECT_EQ(quvPthreadSetcancelstate(0, &old), 0);
    EXPECT_EQ(old, 1);
    EXPECT_EQ(quvPthreadSetcancelstate(2, &old), kInvalid);
    EXPECT_EQ(quvPthreadSetcanceltype(2, &old), 0);  // asynchronous
    EXPECT_EQ(old, 0);
    EXPECT_EQ(quvPthreadSetcanceltype(0, &old), 0);
    EXPECT_EQ(old, 2);
    EXPECT_EQ(quvPthreadSetcanceltype(1, &old), kInvalid);
  }).join();
}

TEST_F(PthreadTest, BarrierNamesOneSerialThread) {
  pthread_barrier_t barrier;
  ASSERT_EQ(quvPthreadBarrierInit(&barrier, nullptr, 2, "QuvBarrier"), 0);
  int32_t other = 1;
  // With a count of 2, neither wait returns until both threads have arrived.
  std::thread t([&] { other = quvPthreadBarrierWait(&barrier); });
  int32_t mine = quvPthreadBarrierWait(&barrier);
  t.join();
  EXPECT_EQ(mine + other, -1) << "one 0 and one -1";
  EXPECT_EQ(quvPthreadBarrierDestroy(&barrier), 0);
}

TEST_F(PthreadTest, ConditionClocksAreThePlatformsIds) {
  pthread_condattr_t attr;
  ASSERT_EQ(quvPthreadCondattrInit(&attr), 0);
  int clock = -1;
  ASSERT_EQ(quvPthreadCondattrSetclock(&attr, QUV_KERNEL_CLOCK_MONOTONIC), 0);
  ASSERT_EQ(quvPthreadCondattrGetclock(&attr, &clock), 0);
  EXPECT_EQ(clock, QUV_KERNEL_CLOCK_MONOTONIC);
  ASSERT_EQ(quvPthreadCondattrSetclock(&attr, QUV_KERNEL_CLOCK_REALTIME), 0);
  ASSERT_EQ(quvPthreadCondattrGetclock(&attr, &clock), 0);
  EXPECT_EQ(clock, QUV_KERNEL_CLOCK_REALTIME);
  // 3 is not accepted as a condition clock.
  EXPECT_EQ(quvPthreadCondattrSetclock(&attr, 3), kInvalid);
  quvPthreadCondattrDestroy(&attr);
}

TEST_F(PthreadTest, PlatformOnlyExtensionsAnswerNotSupported) {
  constexpr int32_t kNotSupported = int32_t(0x8002002D);
  pthread_attr_t attr;
  quvPthreadAttrInit(&attr);
  pthread_t self = quvPthreadSelf();
  int count = 0;
  const std::function<int32_t()> calls[] = {
      [&] { return quvPthreadAttrSetcreatesuspend(&attr); },
      [&] { return quvPthreadResume(self); },
      [&] { return quvPthreadSuspend(self); },
      [] { return quvPthreadResumeAll(); },
      [] { return quvPthreadSuspendAll(); },
      [] { return quvPthreadMulti(); },
      [] { return quvPthreadSingle(); },
      [&] { return quvPthreadMutexIsowned(&mutex_); },
      [&] { return quvPthreadMutexGetspinloops(&mutex_, &count); },
      [&] { return quvPthreadMutexSetspinloops(&mutex_, 1); },
      [&] { return quvPthreadMutexGetyieldloops(&mutex_, &count); },
      [&] { return quvPthreadMutexSetyieldloops(&mutex_, 1); },
  };
  // The index in the message names the failing call.
  for (size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(calls[i](), kNotSupported) << i;
  quvPthreadAttrDestroy(&attr);
}

}  // namespace
