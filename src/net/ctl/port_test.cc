#include "net/ctl/port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/thread.h"

namespace {

constexpr uint32_t kRound = 100000;  // the controls' 100 ms wait

class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quvNcStart(), 0);
    ASSERT_EQ(quvNacStart(), 0);
  }
  void TearDown() override {
    quvNcStop();
    quvNacStop();
    platform::clock::Reset();
  }
  // Daemon time stands still until the test advances it.
  static void Freeze() { platform::clock::SetScale(1e-9); }
  template <class Condition>
  static bool Eventually(Condition c) {
    for (int i = 0; i < 5000 && !c(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return c();
  }
};

TEST_F(PortTest, TwoEventFlagsPerLayer) {
  int a = 0, b = 0, c = 0;
  ASSERT_EQ(quvNcCreateEventFlag(&a, "QuvNetCtlInet"), 0);
  ASSERT_EQ(quvNcCreateEventFlag(&b, "QuvNetCtlInet6"), 0);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(quvNcCreateEventFlag(&c, "third"), -1);
  // The other layer has its own table.
  ASSERT_EQ(quvNacCreateEventFlag(&c, "QuvNetApctl"), 0);
  EXPECT_EQ(c, 1);
  ASSERT_EQ(quvNcSetEventFlag(a, 0x1), 0);
  uint64_t bits = 0;
  EXPECT_EQ(quvNacPollEventFlag(c, ~0ull, &bits), -1);

  // A deleted flag is gone, and its slot stays unused until the layer starts again.
  ASSERT_EQ(quvNcDeleteEventFlag(a), 0);
  EXPECT_EQ(quvNcDeleteEventFlag(a), -1);
  EXPECT_EQ(quvNcSetEventFlag(a, 0x1), -1);
  EXPECT_EQ(quvNcClearEventFlag(a, 0), -1);
  EXPECT_EQ(quvNcPollEventFlag(a, 0x1, &bits), -1);
  EXPECT_EQ(quvNcWaitEventFlag(a, 0x1, &bits, &kRound), -1);
  EXPECT_EQ(quvNcCreateEventFlag(&c, "again"), -1);
  EXPECT_EQ(quvNcSetEventFlag(0, 0x1), -1);
  EXPECT_EQ(quvNcSetEventFlag(3, 0x1), -1);
  ASSERT_EQ(quvNcStop(), 0);
  ASSERT_EQ(quvNcStart(), 0);
  ASSERT_EQ(quvNcCreateEventFlag(&c, "again"), 0);
  EXPECT_EQ(c, 1);
}

TEST_F(PortTest, ALayerThatIsNotStarted) {
  ASSERT_EQ(quvNcStop(), 0);
  int id = 7;
  EXPECT_EQ(quvNcCreateEventFlag(&id, "x"), -1);
  EXPECT_EQ(quvNcDeleteEventFlag(1), -1);
  EXPECT_EQ(quvNcSetEventFlag(1, 0x1), 0);
  EXPECT_EQ(quvNcClearEventFlag(1, 0), -1);
  uint64_t bits = 0xFF;
  EXPECT_EQ(quvNcWaitEventFlag(1, 0x1, &bits, &kRound), -1);
  EXPECT_EQ(quvNcPollEventFlag(1, 0x1, &bits), 0);
  EXPECT_EQ(bits, 0u);  // an empty result, never what the caller's word held
}

TEST_F(PortTest, SetClearPollAndWait) {
  int id = 0, other = 0;
  ASSERT_EQ(quvNcCreateEventFlag(&id, "QuvNetCtlInet"), 0);
  ASSERT_EQ(quvNcCreateEventFlag(&other, "QuvNetCtlInet6"), 0);

  // A timed wait without bits returns after its round with an empty result; a set on the other
  // flag wakes it, but it waits out its round.
  Freeze();
  std::atomic<int> done{0};
  uint64_t waited = 0xFF;
  int baseline = platform::clock::TimedWaiters();
  std::thread timed([&] {
    EXPECT_EQ(quvNcWaitEventFlag(id, 0x1, &waited, &kRound), 0);
    done = 1;
  });
  // The waiter must have taken its deadline before the clock moves.
  for (int i = 0; i < 60000 && platform::clock::TimedWaiters() == baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(done, 0);
  ASSERT_EQ(quvNcSetEventFlag(other, 0x8), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(done, 0);
  platform::clock::Advance(kRound - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(done, 0);
  platform::clock::Advance(1);
  timed.join();
  EXPECT_EQ(waited, 0u);
  uint64_t taken = 0;
  ASSERT_EQ(quvNcPollEventFlag(other, ~0ull, &taken), 0);
  EXPECT_EQ(taken, 0x8u);

  // A wait without a time-out lasts until its bits come; a set on the other flag wakes it, but
  // it finds nothing and waits on.
  done = 0;
  std::thread untimed([&] {
    EXPECT_EQ(quvNcWaitEventFlag(id, 0x2, &waited, nullptr), 0);
    done = 1;
  });
  ASSERT_EQ(quvNcSetEventFlag(other, 0x2), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(done, 0);
  ASSERT_EQ(quvNcSetEventFlag(id, 0x6), 0);
  untimed.join();
  EXPECT_EQ(waited, 0x2u);
  uint64_t bits = 0;
  ASSERT_EQ(quvNcPollEventFlag(id, ~0ull, &bits), 0);
  EXPECT_EQ(bits, 0x4u);
  ASSERT_EQ(quvNcPollEventFlag(other, ~0ull, &bits), 0);
  EXPECT_EQ(bits, 0x2u);

  // Set, poll and clear.
  EXPECT_EQ(quvNcPollEventFlag(id, ~0ull, &bits), -1);
  ASSERT_EQ(quvNcSetEventFlag(id, 0x105), 0);
  ASSERT_EQ(quvNcPollEventFlag(id, 0x4, &bits), 0);
  EXPECT_EQ(bits, 0x4u);  // only the mask's bits, and they are taken
  EXPECT_EQ(quvNcPollEventFlag(id, 0x4, &bits), -1);
  ASSERT_EQ(quvNcClearEventFlag(id, 0x100), 0);  // keeps the mask's bits only
  ASSERT_EQ(quvNcWaitEventFlag(id, ~0ull, &bits, &kRound), 0);
  EXPECT_EQ(bits, 0x100u);
}

TEST_F(PortTest, SemaphoreDeadlineCarriesFromOneSecond) {
  const struct {
    timespec now;
    uint32_t timeout_us;
    timespec deadline;
  } cases[] = {
      {{100, 1000000}, 999000, {101, 0}},           {{100, 999999000}, 1, {101, 0}},
      {{100, 0}, 999999, {100, 999999000}},         {{100, 500000000}, 2500000, {103, 0}},
      {{100, 999000000}, 999999, {101, 998999000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_us);
    timespec d = _quv_net_sema_deadline(c.now, c.timeout_us);
    EXPECT_EQ(d.tv_sec, c.deadline.tv_sec);
    EXPECT_EQ(d.tv_nsec, c.deadline.tv_nsec);
  }

  // The wait of the edge case itself: started at 1,000,000 ns past a second, it times out
  // normally when the clock reaches the deadline.
  Freeze();
  platform::clock::SetRealtimeUs(1700000000LL * 1000000 + 1000);
  QuvNetPortSema sema;
  ASSERT_EQ(quvNcCreateSema(&sema), 0);
  std::atomic<int> rc{1};
  int baseline = platform::clock::TimedWaiters();
  std::thread waiter([&] {
    const uint32_t timeout = 999000;
    rc = quvNcWaitSema(&sema, &timeout);
  });
  // The waiter must have taken its deadline before the clock moves.
  for (int i = 0; i < 60000 && platform::clock::TimedWaiters() == baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(rc, 1);  // still waiting
  platform::clock::Advance(998000);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(rc, 1);
  platform::clock::Advance(1000);
  waiter.join();
  EXPECT_EQ(rc, 0);

  // Counting: a signal is taken once, by a poll or a wait.
  EXPECT_EQ(quvNcPollSema(&sema), -1);
  ASSERT_EQ(quvNcSignalSema(&sema), 0);
  ASSERT_EQ(quvNcSignalSema(&sema), 0);
  EXPECT_EQ(quvNcPollSema(&sema), 0);
  EXPECT_EQ(quvNcWaitSema(&sema, nullptr), 0);
  EXPECT_EQ(quvNcPollSema(&sema), -1);
  EXPECT_EQ(quvNcDeleteSema(&sema), 0);
}

TEST_F(PortTest, ThreadsMutexesAndTime) {
  pthread_attr_t attr;
  ASSERT_EQ(quvNcPthreadAttrInit(&attr), 0);
  ASSERT_EQ(quvNcPthreadAttrSetstacksize(&attr, 0x8000), 0);
  sched_param param{};
  param.sched_priority = 20;
  ASSERT_EQ(quvNcPthreadAttrSetschedparam(&attr, &param), 0);
  pthread_t t;
  static std::atomic<bool> release{false};
  ASSERT_EQ(quvNcPthreadCreate(
                &t, &attr,
                [](void*) -> void* {
                  while (!release) std::this_thread::yield();
                  quvNcPthreadExit(nullptr);
                },
                nullptr),
            0);
  int priority = -1;
  EXPECT_TRUE(platform::thread::GetPriority(t, &priority));
  EXPECT_EQ(priority, 20);
  release = true;
  EXPECT_EQ(quvNcPthreadJoin(t, nullptr), 0);
  EXPECT_EQ(quvNcPthreadAttrDestroy(&attr), 0);

  pthread_mutex_t m;
  ASSERT_EQ(quvNacPthreadMutexInit(&m, "QuvNetApctlInt"), 0);
  ASSERT_EQ(quvNacPthreadMutexLock(&m), 0);
  ASSERT_EQ(quvNacPthreadMutexLock(&m), 0);  // recursive
  EXPECT_EQ(quvNacPthreadMutexUnlock(&m), 0);
  EXPECT_EQ(quvNacPthreadMutexUnlock(&m), 0);
  EXPECT_EQ(quvNacPthreadMutexDestroy(&m), 0);

  Freeze();
  uint64_t before = quvNcGetSystemTimeWide();
  platform::clock::Advance(1500000);
  EXPECT_GE(quvNcGetSystemTimeWide() - before, 1500000u);
  EXPECT_LT(quvNacRtcGetAccumulativeTime() - before, 1600000u);
}

}  // namespace
