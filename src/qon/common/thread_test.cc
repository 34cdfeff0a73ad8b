/*
 * Exercises the qon threading layer with gtest, covering several areas: the Thread class from Init
 * through Start, Join, restart and Destroy; the parameters a started body actually sees; the fatal
 * checks on misuse; the mutex and condition wrappers with their C functions; the C thread-creation
 * call; and the wiping of a thread's stack and vector-register residue. Worker bodies report back
 * through atomics that the test thread polls with Eventually, so most hand-offs follow a started,
 * release and returned handshake. LookAtSelf is the one probe of priority, affinity, stack size
 * and id, shared by the Thread subclasses and the raw thread entry point.
 */
#include "qon/common/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/quv_pthread.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_thread.h"
#include "tests/support/clock_drive.h"
#include "tests/support/process_memory.h"

namespace {

using namespace std::chrono_literals;
using quv::qon::Cond;
using quv::qon::Mutex;
using quv::qon::Thread;

// Far longer than any step takes on a loaded machine; reached only when the code is wrong.
template <typename Pred>
bool Eventually(Pred pred) {
  // The standard steady clock is used, so this deadline is independent of the platform clock that
  // later tests freeze and advance.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // Polls every 200 µs, so a predicate that becomes true costs the test almost no waiting.
    std::this_thread::sleep_for(200us);
  }
  // Returns true at once when the predicate already holds on the first check.
  return true;
}

// What a thread saw of itself.
struct Seen {
  // The -1 default separates "GetPriority reported nothing" from any real priority; the creation
  // test expects it when priority 0 is passed.
  int priority = -1;  // -1: none recorded (the host's default)
  // Tests compare only the low 32 bits of this mask.
  uint64_t affinity = 0;
  size_t stack = 0;
  uint32_t id = 0;
};

Seen LookAtSelf() {
  Seen seen;
  int priority = 0;
  // Priority is overwritten only when GetPriority succeeds; otherwise the -1 default stays.
  if (platform::thread::GetPriority(quvPthreadSelf(), &priority)) seen.priority = priority;
  quvPthreadGetaffinity(quvPthreadSelf(), &seen.affinity);
  pthread_attr_t attr;
  // The attribute is destroyed only if fetching it succeeded; on failure stack stays 0, which then
  // fails every at-least-the-floor check.
  if (quvPthreadAttrGet(quvPthreadSelf(), &attr) == 0) {
    quvPthreadAttrGetstacksize(&attr, &seen.stack);
    quvPthreadAttrDestroy(&attr);
  }
  // The id is the calling thread's, which tells whether a body ran on the test thread or on its
  // own.
  quvQonThreadGetId(&seen.id);
  return seen;
}

// Runs until released; each run answers `base` plus its number.
class GatedThread : public Thread {
 public:
  // The body sets this only after seen is filled; tests read seen after Join or DoThreadMain has
  // returned.
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  std::atomic<bool> returned{false};
  int32_t base = 100;
  Seen seen;

 protected:
  // Records what the thread sees, signals started, spins until release, then returns the next
  // result.
  int32_t ThreadMain() override {
    seen = LookAtSelf();
    started = true;
    while (!release) std::this_thread::sleep_for(200us);
    // Set before the result is computed, so the test can see the body finished while IsRunning is
    // still true.
    returned = true;
    // runs starts at 0, so the first run returns 100 + 1 = 101 and the second returns 102, the
    // values the tests expect.
    return base + ++runs;
  }
};

uint64_t OwnAffinity() {
  uint64_t own = 0;
  quvPthreadGetaffinity(quvPthreadSelf(), &own);
  // Keeps the same low 32 bits that the comparisons use.
  return own & 0xFFFFFFFFu;
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST(QonThreadTest, AThreadRunsJoinsAndRunsAgain) {
  GatedThread thread;
  EXPECT_FALSE(thread.IsInit());
  // The string is 40 characters long; the expectations show that Init keeps only the first 31.
  const std::string forty = "0123456789012345678901234567890123456789";
  ASSERT_EQ(thread.Init(forty.c_str(), 0, 32 * 1024, 0), 0);
  EXPECT_EQ(std::string(thread.GetName()), forty.substr(0, 31));
  // A second Init is refused, and the name from the first Init survives.
  EXPECT_EQ(thread.Init("again", 0, 0, 0), kQuvQonWorkErrorAlreadyInit);
  EXPECT_EQ(std::string(thread.GetName()), forty.substr(0, 31));
  EXPECT_EQ(thread.GetState(), Thread::STATE_INIT);
  // Before any run, the result is the None sentinel rather than 0.
  EXPECT_EQ(thread.GetResult(), kQuvQonThreadResultNone);
  EXPECT_FALSE(thread.IsRunning());

  ASSERT_EQ(thread.Start(), 0);
  EXPECT_TRUE(thread.IsRunning());
  // Waiting for the body to start shows IsRunning while the body is parked, not merely scheduled.
  ASSERT_TRUE(Eventually([&] { return thread.started.load(); }));
  thread.release = true;
  ASSERT_TRUE(Eventually([&] { return thread.returned.load(); }));
  // Running covers the whole time from Start until Join, even after the body has returned.
  EXPECT_TRUE(thread.IsRunning()) << "running until joined";
  int32_t result = 0;
  // Join hands out the body's return value: 100 + 1 = 101.
  ASSERT_EQ(thread.Join(&result), 0);
  EXPECT_EQ(result, 101);
  EXPECT_EQ(thread.GetState(), Thread::STATE_JOINED);
  EXPECT_FALSE(thread.IsRunning());
  // Join keeps the thread initialised, which is what lets Start be called again.
  EXPECT_TRUE(thread.IsInit());
  // The workers ask 32 KiB; the platform's floor applies.
  EXPECT_GE(thread.seen.stack, platform::thread::StackFloor());

  // Started again with the same parameters; the result is the last run's until this one ends.
  thread.release = false;
  // Resets the flag so the next wait sees the second run start, not the stale flag from the first
  // run.
  thread.started = false;
  ASSERT_EQ(thread.Start(), 0);
  ASSERT_TRUE(Eventually([&] { return thread.started.load(); }));
  // While the second run is parked, GetResult still reports the first run's 101.
  EXPECT_EQ(thread.GetResult(), 101);
  thread.release = true;
  // Join accepts a null out pointer; the result, 102, is still readable through GetResult.
  ASSERT_EQ(thread.Join(nullptr), 0);
  EXPECT_EQ(thread.GetResult(), 102);

  // Destroy returns the object to the uninitialised state, so a fresh Init is accepted.
  EXPECT_EQ(thread.Destroy(), 0);
  EXPECT_FALSE(thread.IsInit());
  EXPECT_EQ(thread.Init("again", 0, 0, 0), 0);
}

TEST(QonThreadTest, ParametersReachTheThread) {
  const uint64_t own = OwnAffinity();
  ASSERT_NE(own, 0u);
  // own & ~(own - 1) keeps the lowest set bit, for example 0b1100 → 0b0100: a single CPU this
  // process may already use.
  const uint64_t one = own & ~(own - 1);
  GatedThread thread;
  // The expectations below fix the field order: name, stack size, priority, an unchecked zero,
  // then the affinity mask.
  Thread::Param param = {"QonParam", 512 * 1024, 700, 0, one};
  ASSERT_EQ(thread.Init(&param), 0);
  EXPECT_STREQ(thread.GetName(), "QonParam");
  // Releasing before Start lets the body return at once, so Join does not wait.
  thread.release = true;
  ASSERT_EQ(thread.Start(), 0);
  ASSERT_EQ(thread.Join(nullptr), 0);
  EXPECT_EQ(thread.seen.priority, 700);
  EXPECT_EQ(thread.seen.affinity & 0xFFFFFFFFu, one);
  // The thread gets at least the requested stack; the platform may round it up.
  EXPECT_GE(thread.seen.stack, size_t(512 * 1024));

  // DoThreadMain runs the body on the caller's thread and keeps its result.
  GatedThread inline_thread;
  inline_thread.release = true;
  // DoThreadMain works without Init or Start: the body runs synchronously here.
  EXPECT_EQ(inline_thread.DoThreadMain(), 101);
  EXPECT_EQ(inline_thread.GetResult(), 101);
  uint32_t me = 0;
  ASSERT_EQ(quvQonThreadGetId(&me), 0);
  // The id check proves where each body ran: the inline body on the test thread, the started one
  // elsewhere.
  EXPECT_EQ(inline_thread.seen.id, me);
  EXPECT_NE(thread.seen.id, me);
}

TEST(QonThreadTest, DestroyWaitsForTheBodyToReturn) {
  GatedThread thread;
  // The third argument is the stack size, 0x8000 = 32 KiB.
  ASSERT_EQ(thread.Init("QonDestroy", 0, 0x8000, 0), 0);
  ASSERT_EQ(thread.Start(), 0);
  ASSERT_TRUE(Eventually([&] { return thread.started.load(); }));
  std::atomic<bool> destroyed{false};
  // Destroy runs on another thread because it blocks until the body returns, and only this thread
  // can release the body.
  std::thread owner([&] {
    thread.Destroy();
    destroyed = true;
  });
  // If Destroy did not wait, 20 ms would give it time to return and flag destroyed.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(destroyed.load());
  thread.release = true;
  owner.join();
  // Once owner has joined, Destroy has returned, and returned shows the body had finished first.
  EXPECT_TRUE(thread.returned.load());
  // After Destroy the state is NONE, the same state as a thread that was never initialised.
  EXPECT_EQ(thread.GetState(), Thread::STATE_NONE);
}

// A failed check prints its line and ends the process.
class QonDeathTest : public ::testing::Test {
 protected:
  // In the threadsafe style gtest re-executes the binary for each death statement, instead of
  // forking a process that already has threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // In the child: the log goes to standard error, where the death test reads it.
  static void LogToStderr() {
    // EXPECT_DEATH matches its pattern against the child's standard error, so the log must be
    // routed there.
    platform::SetLogSink(
        [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); });
  }
};

TEST_F(QonDeathTest, BrokenRulesAreFatalWithTheirCondition) {
  // Start on a thread that was never initialised fails the state check; the pattern also requires
  // the function name and a thread.cc line.
  EXPECT_DEATH(
      {
        LogToStderr();
        GatedThread thread;
        thread.Start();
      },
      "Assertion in Start\\(.*thread\\.cc:[0-9]+\\): "
      "ASSERT\\(m_state == STATE_INIT \\|\\| m_state == STATE_JOINED\\)");
  // A second Start while the first body is still parked is rejected by the same state check.
  EXPECT_DEATH(
      {
        LogToStderr();
        GatedThread thread;
        thread.Init("twice", 0, 0x8000, 0);
        thread.Start();
        thread.Start();
      },
      "ASSERT\\(m_state == STATE_INIT \\|\\| m_state == STATE_JOINED\\)");
  // Join demands a running thread, so joining one that was never started is fatal.
  EXPECT_DEATH(
      {
        LogToStderr();
        GatedThread thread;
        thread.Init("unstarted", 0, 0x8000, 0);
        thread.Join(nullptr);
      },
      "Assertion in Join\\(.*\\): ASSERT\\(m_state == STATE_RUNNING\\)");
  // The class Cond rejects a null mutex, while the C quvQonCondInit further down accepts one.
  EXPECT_DEATH(
      {
        LogToStderr();
        Cond cond;
        cond.Init("unbound", nullptr);
      },
      "Assertion in Init\\(.*\\): ASSERT\\(IsInit\\(\\)\\)");
  // A recursive mutex that this thread does not hold refuses the unlock.
  EXPECT_DEATH(
      {
        LogToStderr();
        Mutex mutex;
        mutex.Init("unheld", kQuvQonMutexRecursive);
        mutex.Unlock();
      },
      "Assertion in Unlock\\(.*\\): ASSERT\\(ret == 0\\)");
}

// ---------------------------------------------------------------------------------------------
// Mutexes and conditions

TEST(QonMutexTest, OnlyFlagBitZeroMakesAMutexRecursive) {
  // The platform's numbers the C layer relies on: type 2 is recursive, a held mutex is busy.
  static_assert(QUV_PTHREAD_MUTEX_RECURSIVE == 2);
  // Pins the platform's busy code, so a changed value breaks the build rather than the table
  // below.
  static_assert(kQuvKernelErrorBusy == int32_t(0x80020010));
  struct Case {
    uint32_t flags;
    // Only bit 0 changes the outcome: flags 0 and 2 give busy, while 1 and 3 let the owner lock
    // again.
    int32_t ownersTry;  // the owner's second, non-blocking lock
  } cases[] = {
      {0, kQuvKernelErrorBusy},
      {2, kQuvKernelErrorBusy},
      {1, 0},
      {3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // Each case is run through both the lightweight and the regular C functions.
    for (bool light : {false, true}) {
      QuvQonMutex mutex;
      auto init = light ? quvQonLwMutexInit : quvQonMutexInit;
      auto lock = light ? quvQonLwMutexLock : quvQonMutexLock;
      auto try_lock = light ? quvQonLwMutexTryLock : quvQonMutexTryLock;
      auto unlock = light ? quvQonLwMutexUnlock : quvQonMutexUnlock;
      ASSERT_EQ(init(&mutex, "QonMutex", c.flags), 0);
      ASSERT_EQ(lock(&mutex), 0);
      EXPECT_EQ(try_lock(&mutex), c.ownersTry);
      // A successful recursive try adds a second hold, which needs its own unlock before the final
      // one.
      if (c.ownersTry == 0) {
        EXPECT_EQ(unlock(&mutex), 0);
      }
      EXPECT_EQ(unlock(&mutex), 0);
      EXPECT_EQ((light ? quvQonLwMutexDestroy : quvQonMutexDestroy)(&mutex), 0);
    }
  }

  Mutex mutex;
  EXPECT_FALSE(mutex.IsInit());
  ASSERT_EQ(mutex.Init("QonMutex", 2), 0);
  EXPECT_EQ(mutex.Init("QonMutex", 1), kQuvQonWorkErrorAlreadyInit);
  ASSERT_EQ(mutex.Lock(), 0);
  // Handle exposes the underlying C mutex; with flags 2 the owner's try is refused, the same as
  // flags 0.
  EXPECT_EQ(quvQonMutexTryLock(mutex.Handle()), kQuvKernelErrorBusy) << "flags 2 is not recursive";
  EXPECT_EQ(mutex.Unlock(), 0);
  EXPECT_EQ(mutex.Destroy(), 0);
  EXPECT_FALSE(mutex.IsInit());
}

TEST(QonCondTest, ATimedWaitEndsAfterItsTimeOnTheDaemonsClock) {
  Mutex mutex;
  Cond cond;
  ASSERT_EQ(mutex.Init("QonCond", 0), 0);
  ASSERT_EQ(cond.Init("QonCond", &mutex), 0);
  EXPECT_EQ(cond.Init("QonCond", &mutex), kQuvQonWorkErrorAlreadyInit);
  int32_t rc = quvtest::ReturnsAfter(1000, [&] {
    mutex.Lock();
    // Nothing signals this condition, so the wait can end only by time-out, reported as the
    // library's TimedOut code.
    int32_t r = cond.Wait(1000);
    mutex.Unlock();
    return r;
  });
  EXPECT_EQ(rc, kQuvQonErrorTimedOut);
  // The C layer the same way: the platform's time-out becomes the library's.
  QuvQonMutex raw_mutex;
  QuvQonCond raw_cond;
  ASSERT_EQ(quvQonMutexInit(&raw_mutex, "QonRaw", 0), 0);
  // The C init accepts a null mutex and leaves the mutex to be given at each wait.
  ASSERT_EQ(quvQonCondInit(&raw_cond, "QonRaw", nullptr), 0);
  rc = quvtest::ReturnsAfter(2500, [&] {
    quvQonMutexLock(&raw_mutex);
    int32_t r = quvQonCondTimedwait(&raw_cond, &raw_mutex, 2500);
    quvQonMutexUnlock(&raw_mutex);
    return r;
  });
  EXPECT_EQ(rc, kQuvQonErrorTimedOut);
  // What the runtime stands on, by the platform's numbers.
  rc = quvtest::ReturnsAfter(700, [&] {
    quvQonMutexLock(&raw_mutex);
    // Called directly, the platform call returns its own raw code, not the library's TimedOut
    // value.
    int32_t r = quvPthreadCondTimedwait(&raw_cond, &raw_mutex, 700);
    quvQonMutexUnlock(&raw_mutex);
    return r;
  });
  // This platform code is what the C layer turns into kQuvQonErrorTimedOut.
  EXPECT_EQ(rc, int32_t(0x8002003C));
  EXPECT_EQ(quvQonCondDestroy(&raw_cond), 0);
  EXPECT_EQ(quvQonMutexDestroy(&raw_mutex), 0);
  EXPECT_EQ(cond.Destroy(), 0);
  EXPECT_FALSE(cond.IsInit());
}

TEST(QonCondTest, AnUnlimitedWaitEndsOnlyWhenSignalled) {
  // With the clock frozen, only Advance moves it, so any wake-up must come from a signal or from
  // time that the test itself supplies.
  quvtest::FreezeClock();
  Mutex mutex;
  Cond cond;
  ASSERT_EQ(mutex.Init("QonCond", 0), 0);
  ASSERT_EQ(cond.Init("QonCond", &mutex), 0);
  std::atomic<int> waiting{0};
  std::atomic<int> woken{0};
  // Guarded by the mutex; the wait loop also absorbs spurious wake-ups.
  bool signalled = false;  // under the mutex
  auto waiter = [&] {
    mutex.Lock();
    ++waiting;
    while (!signalled) EXPECT_EQ(cond.Wait(0), 0);
    ++woken;
    mutex.Unlock();
  };
  std::thread first(waiter), second(waiter);
  // Each waiter holds the mutex until Wait releases it, so the Lock below succeeds only once both
  // are waiting.
  ASSERT_TRUE(Eventually([&] { return waiting.load() == 2; }));
  // Advances the clock by 2^40 units, far past any finite time-out; Wait(0) has none to reach.
  platform::clock::Advance(int64_t(1) << 40);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), 0) << "no time ends an unlimited wait";
  mutex.Lock();
  signalled = true;
  // Signal wakes at least one waiter; signalled stays true, so each waiter leaves its loop once
  // woken.
  EXPECT_EQ(cond.Signal(), 0);
  mutex.Unlock();
  ASSERT_TRUE(Eventually([&] { return woken.load() >= 1; }));
  // SignalAll releases whichever waiter is still parked; if both have already woken it has no
  // effect.
  EXPECT_EQ(cond.SignalAll(), 0);
  first.join();
  second.join();
  EXPECT_EQ(woken.load(), 2);
}

// ---------------------------------------------------------------------------------------------
// Thread creation

void* LookAtSelfThread(void* arg) {
  *static_cast<Seen*>(arg) = LookAtSelf();
  // Returning its argument lets the join value be compared with &seen.
  return arg;
}

TEST(QonCreateThreadTest, ZeroPriorityAndMaskSetNothingWhileTheStackSizeIsAlwaysSet) {
  const uint64_t own = OwnAffinity();
  ASSERT_NE(own, 0u);
  const uint64_t one = own & ~(own - 1);
  const size_t floor = platform::thread::StackFloor();
  struct Case {
    int32_t priority;
    uint32_t stack;
    uint64_t mask;
    // -1 means GetPriority recorded nothing, which is expected when priority 0 sets none.
    int expectPriority;  // -1: none recorded
    uint64_t expectMask;
  } cases[] = {
      {0, 64 * 1024, 0, -1, own},
      {767, 64 * 1024, one, 767, one},
      {20, uint32_t(floor + 256 * 1024), 0, 20, own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.priority);
    Seen seen;
    QuvQonThreadHandle handle;
    ASSERT_EQ(quvQonCreateThread(&handle, LookAtSelfThread, &seen, c.priority, c.stack, c.mask,
                                 "QonCreate"),
              0);
    void* value = nullptr;
    ASSERT_EQ(quvQonJoinThread(handle, &value), 0);
    EXPECT_EQ(value, &seen);
    EXPECT_EQ(seen.priority, c.expectPriority);
    EXPECT_EQ(seen.affinity & 0xFFFFFFFFu, c.expectMask);
    // A 64 KiB request below the floor yields at least the floor; the third case asks 256 KiB
    // above it.
    EXPECT_GE(seen.stack, std::max<size_t>(c.stack, floor));
  }

  // A stack size of 0 is set too: the platform answers for it, and no thread starts.
  pthread_attr_t attr;
  ASSERT_EQ(quvPthreadAttrInit(&attr), 0);
  // Asks the platform directly what a stack size of 0 gives.
  const int32_t platform_answer = quvPthreadAttrSetstacksize(&attr, 0);
  quvPthreadAttrDestroy(&attr);
  Seen seen;
  QuvQonThreadHandle handle;
  // A stack size of 0 is still passed on, and the platform's error comes back unchanged.
  EXPECT_EQ(quvQonCreateThread(&handle, LookAtSelfThread, &seen, 0, 0, 0, "QonCreate"),
            platform_answer);
  EXPECT_EQ(platform_answer, kQuvKernelErrorInval);
  // seen.id is still 0, so LookAtSelfThread never ran.
  EXPECT_EQ(seen.id, 0u) << "no thread ran";

  EXPECT_EQ(quvQonThreadGetId(nullptr), kQuvQonErrorNullArgument);
  uint32_t id = 0;
  ASSERT_EQ(quvQonThreadGetId(&id), 0);
  // The qon id is the platform thread id of the same thread.
  EXPECT_EQ(int(id), quvPthreadGetthreadid());
}

// ---------------------------------------------------------------------------------------------
// Residue

// Leaves the copy, wipes its residue when asked, then waits until released.
class ResidueThread : public Thread {
 public:
  ResidueThread(const std::string& masked, bool wipe) : m_masked(masked), m_wipe(wipe) {}
  std::atomic<bool> done{false};
  std::atomic<bool> release{false};

 protected:
  int32_t ThreadMain() override {
    // The copy is left in a frame that has returned by the next line, a dead frame still inside
    // the stack.
    quvtest::LeaveCopyOnStack(m_masked);
    // The wipe runs on the worker itself, after the frame has died and before done is set.
    if (m_wipe) quv::qon::WipeThreadResidue();
    done = true;
    while (!release) std::this_thread::sleep_for(200us);
    return 0;
  }

 private:
  const std::string m_masked;
  const bool m_wipe;
};

TEST(QonThreadResidueTest, ACopyInADeadFrameIsGoneOnceTheThreadWipesItsResidue) {
  for (bool wipe : {false, true}) {
    SCOPED_TRACE(wipe ? "wiped" : "left");
    // Each case its own secret: the thread of the first keeps its stack after the join.
    const std::string secret = quvtest::MaskedSecret("residue-", 40, wipe ? 2 : 1);
    ResidueThread thread(secret, wipe);
    ASSERT_EQ(thread.Init("residue", 0, 32 * 1024, 0), 0);
    ASSERT_EQ(thread.Start(), 0);
    // The result is kept but not asserted yet, so a time-out still releases and joins the worker
    // before the assertion ends the test.
    bool done = Eventually([&] { return thread.done.load(); });
    // The search runs while the worker is parked and its stack is still mapped.
    std::vector<std::string> found = quvtest::FindInProcessMemory({secret});
    thread.release = true;
    EXPECT_EQ(thread.Join(nullptr), 0);
    ASSERT_TRUE(done);
    if (wipe) {
      EXPECT_EQ(found, std::vector<std::string>{});
    } else {
      // The unwiped case proves the search can see dead-frame copies, which gives the empty result
      // of the wiped case its meaning.
      EXPECT_FALSE(found.empty()) << "the search reads a thread's dead frames";
    }
  }
}

#if defined(__x86_64__)
// Vector registers filled with the 16 bytes at `pattern`, each, and read back into `out`.
void FillVectorRegisters0To15(const unsigned char* pattern) {
  // Loads the same 16 bytes into xmm0–15; the clobbers tell the compiler that these registers
  // change.
  asm volatile(
      "movdqu (%0), %%xmm0\n\tmovdqu (%0), %%xmm1\n\tmovdqu (%0), %%xmm2\n\t"
      "movdqu (%0), %%xmm3\n\tmovdqu (%0), %%xmm4\n\tmovdqu (%0), %%xmm5\n\t"
      "movdqu (%0), %%xmm6\n\tmovdqu (%0), %%xmm7\n\tmovdqu (%0), %%xmm8\n\t"
      "movdqu (%0), %%xmm9\n\tmovdqu (%0), %%xmm10\n\tmovdqu (%0), %%xmm11\n\t"
      "movdqu (%0), %%xmm12\n\tmovdqu (%0), %%xmm13\n\tmovdqu (%0), %%xmm14\n\t"
      "movdqu (%0), %%xmm15"
      :
      : "r"(pattern)
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
        "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}
void ReadVectorRegisters0To15(unsigned char (*out)[16]) {
  // Stores each register into the next 16-byte row of out; the memory clobber makes the compiler
  // see these writes.
  asm volatile(
      "movdqu %%xmm0, 0(%0)\n\tmovdqu %%xmm1, 16(%0)\n\tmovdqu %%xmm2, 32(%0)\n\t"
      "movdqu %%xmm3, 48(%0)\n\tmovdqu %%xmm4, 64(%0)\n\tmovdqu %%xmm5, 80(%0)\n\t"
      "movdqu %%xmm6, 96(%0)\n\tmovdqu %%xmm7, 112(%0)\n\tmovdqu %%xmm8, 128(%0)\n\t"
      "movdqu %%xmm9, 144(%0)\n\tmovdqu %%xmm10, 160(%0)\n\tmovdqu %%xmm11, 176(%0)\n\t"
      "movdqu %%xmm12, 192(%0)\n\tmovdqu %%xmm13, 208(%0)\n\tmovdqu %%xmm14, 224(%0)\n\t"
      "movdqu %%xmm15, 240(%0)"
      :
      : "r"(out)
      : "memory");
}
// xmm16–31 exist only with AVX-512 and need its encoding; the target attribute allows this one
// function, which is called only after the CPU check.
__attribute__((target("avx512f"))) void FillVectorRegisters16To31(const unsigned char* pattern) {
  asm volatile(
      "vmovdqu64 (%0), %%xmm16\n\tvmovdqu64 (%0), %%xmm17\n\tvmovdqu64 (%0), %%xmm18\n\t"
      "vmovdqu64 (%0), %%xmm19\n\tvmovdqu64 (%0), %%xmm20\n\tvmovdqu64 (%0), %%xmm21\n\t"
      "vmovdqu64 (%0), %%xmm22\n\tvmovdqu64 (%0), %%xmm23\n\tvmovdqu64 (%0), %%xmm24\n\t"
      "vmovdqu64 (%0), %%xmm25\n\tvmovdqu64 (%0), %%xmm26\n\tvmovdqu64 (%0), %%xmm27\n\t"
      "vmovdqu64 (%0), %%xmm28\n\tvmovdqu64 (%0), %%xmm29\n\tvmovdqu64 (%0), %%xmm30\n\t"
      "vmovdqu64 (%0), %%xmm31"
      :
      : "r"(pattern)
      : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25",
        "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}
__attribute__((target("avx512f"))) void ReadVectorRegisters16To31(unsigned char (*out)[16]) {
  asm volatile(
      "vmovdqu64 %%xmm16, 0(%0)\n\tvmovdqu64 %%xmm17, 16(%0)\n\tvmovdqu64 %%xmm18, 32(%0)\n\t"
      "vmovdqu64 %%xmm19, 48(%0)\n\tvmovdqu64 %%xmm20, 64(%0)\n\tvmovdqu64 %%xmm21, 80(%0)\n\t"
      "vmovdqu64 %%xmm22, 96(%0)\n\tvmovdqu64 %%xmm23, 112(%0)\n\t"
      "vmovdqu64 %%xmm24, 128(%0)\n\tvmovdqu64 %%xmm25, 144(%0)\n\t"
      "vmovdqu64 %%xmm26, 160(%0)\n\tvmovdqu64 %%xmm27, 176(%0)\n\t"
      "vmovdqu64 %%xmm28, 192(%0)\n\tvmovdqu64 %%xmm29, 208(%0)\n\t"
      "vmovdqu64 %%xmm30, 224(%0)\n\tvmovdqu64 %%xmm31, 240(%0)"
      :
      : "r"(out)
      : "memory");
}

// A copy passes through the vector registers; a signal frame or ThreadSanitizer's trace thunk
// writes them all to the stack. After the wipe none holds what it held.
TEST(QonThreadResidueTest, NoVectorRegisterKeepsWhatItHeldAfterTheWipe) {
  // The upper 16 registers are filled and checked only when the CPU reports AVX-512F.
  const bool avx512 = __builtin_cpu_supports("avx512f");
  unsigned char pattern[16];
  // 0xA5 ^ (i * 7) gives 16 distinct non-zero bytes, since i * 7 never reaches 0xA5, so a zeroed
  // register cannot match.
  for (int i = 0; i < 16; ++i) pattern[i] = static_cast<unsigned char>(0xA5 ^ (i * 7));
  unsigned char after[32][16] = {};
  if (avx512) FillVectorRegisters16To31(pattern);
  FillVectorRegisters0To15(pattern);
  // The wipe runs right after the fill and right before the read, with no other code between that
  // could reuse the registers.
  quv::qon::WipeThreadResidue();
  ReadVectorRegisters0To15(after);
  if (avx512) ReadVectorRegisters16To31(after + 16);
  for (int r = 0; r < (avx512 ? 32 : 16); ++r) {
    // Every register checked must differ from the pattern; the message names the register that
    // failed.
    EXPECT_NE(std::memcmp(after[r], pattern, sizeof pattern), 0) << "xmm" << r;
  }
}
#endif

}  // namespace
