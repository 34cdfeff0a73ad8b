// The update daemon's gate and life: which registry values start it, the threads it starts and
// stops, and a task manager that fails to start. In a program of its own: it replaces the
// nothrow operator new to fail the task manager's queue.
#include "update/update_daemon.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <new>
#include <string>
#include <thread>

#include "tests/support/pyrk_fake.h"
#include "update/quv_updater.h"
#include "update/task_queue.h"
#include "update/update_checker.h"
#include "update/update_result.h"
#include "update/update_task_result.h"
#include "update/updater_fixture.h"

namespace {

// A nothrow new of this size fails (0: none).
size_t g_failNothrowSize = 0;

}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (g_failNothrowSize != 0 && size == g_failNothrowSize) return nullptr;
  return ::operator new(size);
}

namespace {

using namespace quv::Updater;
using quv::Updater::Update::UpdateDaemon;

constexpr int32_t kNoSuchKey = int32_t(0x800D0105u);

// The threads of this process (a joined thread can stay listed for a moment: callers wait).
int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class DaemonTest : public update_test::ListServerTest {
 protected:
  void SetUp() override {
    ListServerTest::SetUp();
    quvtest::FakePyrk::Get().Reset();
    ASSERT_TRUE(RuntimeThreadsStarted());
    baseline_ = Threads();
  }
  void TearDown() override {
    g_failNothrowSize = 0;
    quvtest::FakePyrk::Get().Reset();
    ListServerTest::TearDown();
  }
  // The gate's two registry values (-1: absent).
  void Gate(int32_t serviceSwitch, int32_t updaterOff) {
    std::vector<quvtools::RegEntry> entries;
    if (serviceSwitch >= 0) {
      entries.push_back(quvtools::IntEntry(Update::kRegKeyServiceSwitch, serviceSwitch));
    }
    if (updaterOff >= 0) entries.push_back(quvtools::IntEntry(Update::kRegKeyUpdaterOff, updaterOff));
    Registry(entries);
  }
  bool ThreadsAre(int n) {
    return WaitFor([&] { return Threads() == n; });
  }
  // A sanitizer's runtime may start threads of its own with the process's first other thread
  // (ThreadSanitizer does): one thread is started and joined, and waited for until it has left
  // the list, before any count is taken, so that the baselines count the runtime's threads.
  static bool RuntimeThreadsStarted() {
    static const bool started = [] {
      pid_t tid = 0;
      std::thread([&tid] { tid = gettid(); }).join();
      const std::string entry = "/proc/self/task/" + std::to_string(tid);
      return WaitFor([&] { return access(entry.c_str(), F_OK) != 0; });
    }();
    return started;
  }
  int baseline_ = 0;
};

TEST_F(DaemonTest, TheGateDecidesOnceWhetherAnythingStarts) {
  struct Case {
    const char* name;
    int32_t serviceSwitch, updaterOff;
    int init;
  };
  const Case cases[] = {
      {"switch 0", 0, 0, 0},
      {"updater off", 1, 1, 0},
      {"switch absent", -1, 0, kNoSuchKey},
      {"off absent", 1, -1, kNoSuchKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate(c.serviceSwitch, c.updaterOff);
    UpdateDaemon daemon;
    EXPECT_EQ(daemon.Initialize(), c.init);
    EXPECT_FALSE(daemon.isStarted());
    EXPECT_EQ(Threads(), baseline_);
    EXPECT_EQ(daemon.scheduler().timer(), nullptr);
    EXPECT_EQ(daemon.Finalize(), 0);
  }
  // The module entry drives the process's daemon the same way.
  Gate(0, 0);
  EXPECT_EQ(quvUpdaterYolInit(), 0);
  EXPECT_EQ(Threads(), baseline_);
  EXPECT_EQ(quvUpdaterYolTerm(), 0);
}

TEST_F(DaemonTest, AnOpenGateStartsTheWorkerTheTimerAndTheWatcher) {
  Gate(1, 0);
  UpdateDaemon daemon;
  ASSERT_EQ(daemon.Initialize(), 0);
  EXPECT_TRUE(daemon.isStarted());
  EXPECT_TRUE(daemon.taskManager().IsInitialized());
  ASSERT_NE(daemon.scheduler().timer(), nullptr);
  ASSERT_NE(daemon.scheduler().netTrigger(), nullptr);
  EXPECT_TRUE(daemon.scheduler().timer()->worker().IsAlive());
  EXPECT_TRUE(daemon.scheduler().netTrigger()->watcher().IsAlive());
  EXPECT_TRUE(ThreadsAre(baseline_ + 3));
  EXPECT_EQ(daemon.Finalize(), 0);
  EXPECT_EQ(daemon.scheduler().timer(), nullptr);
  EXPECT_EQ(daemon.scheduler().netTrigger(), nullptr);
  EXPECT_FALSE(daemon.taskManager().IsInitialized());
  EXPECT_TRUE(ThreadsAre(baseline_));
}

TEST_F(DaemonTest, ATaskManagerThatFailsLeavesTheTriggersRunning) {
  Gate(1, 0);
  UpdateDaemon daemon;
  g_failNothrowSize = sizeof(Update::TaskQueue);
  ASSERT_EQ(daemon.Initialize(), 0);
  g_failNothrowSize = 0;
  EXPECT_FALSE(daemon.taskManager().IsInitialized());
  EXPECT_TRUE(ThreadsAre(baseline_ + 2));
  // A newer image: the task it would make cannot be created.
  List(update_test::ListOffering("1.0.1", "1000", "http://127.0.0.1:1/img.dak"));
  Checker::UpdateChecker checker;
  ASSERT_EQ(checker.ParseUpdateList(false, nullptr), 0);
  EXPECT_EQ(daemon.scheduler().timer()->dispatcher().PushTask(&checker),
            Update::kTaskErrNotInitialized);
  EXPECT_EQ(daemon.Finalize(), Update::kTaskErrNotInitialized);
  EXPECT_TRUE(ThreadsAre(baseline_));
}

TEST_F(DaemonTest, TheSchedulerNeedsAManager) {
  Scheduler::UpdateScheduler scheduler;
  EXPECT_EQ(scheduler.Initialize(nullptr), kUpdErrSchedulerArgument);
  EXPECT_EQ(scheduler.Finalize(), 0);
}

}  // namespace
