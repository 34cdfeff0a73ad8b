// The task manager under concurrent use: a listener that walks the executors (as the history
// recorder does) while other threads queue and remove tasks, start them all and run them; and
// removed tasks released while their workers end their runs. Run under ThreadSanitizer as
// pyrk_manager_tsan_test as well.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "pyrk/service/manager_test_support.h"

namespace {

using namespace tasktest;
using managertest::ManagerFixture;
using obr::ObrTask;
using obr::ObrTaskDownload;
using obr::ObrTaskManager;
using obr::ObrTaskUpload;
using quvtest::ActScript;

// Every round commits a few task states; a memory file system keeps the rounds short. (A power
// loss is not what these tests are about.)
const bool kMemoryRoot = [] {
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  return true;
}();

// Ends the process when `progress` stands still for a minute: a deadlock never ends a test on
// its own. Progress is counted, so a slow machine never trips it.
class Watchdog {
 public:
  explicit Watchdog(const std::atomic<long>& progress)
      : thread_([this, &progress] {
          std::unique_lock<std::mutex> lock(mutex_);
          long seen = -1;
          while (!done_) {
            if (cond_.wait_for(lock, std::chrono::seconds(60), [&] { return done_; })) break;
            long now = progress.load();
            if (now == seen) {
              std::fprintf(stderr, "watchdog: no progress in 60 s at %ld: deadlock\n", now);
              std::abort();
            }
            seen = now;
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cond_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool done_ = false;
  std::thread thread_;
};

class ManagerRaceTest : public ManagerFixture {};

// The listener: what the history recorder asks of every event, without the service lock.
ObrTaskManager* g_manager = nullptr;
std::atomic<long> g_asked{0};
int AskOwner(QuvPyrkTaskEventMsg, const QuvPyrkTaskEventParam* param, void*) {
  int user = 0;
  long long forced = 0;
  QuvPyrkTaskParam word{0};
  g_manager->getUserId(param->taskId, user);
  g_manager->getTaskParam(param->taskId, word);
  // Now and then a database read inside the executor's walk, while workers write the same
  // task's database.
  if (g_asked.fetch_add(1) % 8 == 0) {
    g_manager->getTaskInfoValueInt(param->taskId, QUV_PYRK_TASK_INFO_FORCED_UPDATE, forced, 0);
  }
  return 0;
}

// 10,000 rounds: one thread takes a task out of its queue and queues it again, another starts
// every task of both executors, the workers run them (each run stops at once, so the next start
// runs it again), and every event reaches a listener that walks both executors. No deadlock (the
// watchdog ends the process otherwise).
TEST_F(ManagerRaceTest, ListenerWalksExecutorsWhileTasksMove) {
  constexpr long kRounds = 10000;
  g_manager = manager_;
  g_asked = 0;
  ASSERT_EQ(ObrTaskManager::register_listener(&AskOwner, nullptr), 0);
  ActScript::Set({{.answer = obr::kObrActStopQuietly, .pending = false}});
  Keys upload = With(Base(2, 1), {Key::I32(300, 1), Key::I32(117, 5)});
  std::vector<ObrTask*> tasks;
  for (int id = 1; id <= 2; ++id) {
    tasks.push_back(id == 1 ? static_cast<ObrTask*>(Add<ObrTaskDownload>(id, Package(6)))
                            : Add<ObrTaskUpload>(id, upload));
  }
  ASSERT_EQ(Startup(), 0);
  std::atomic<long> progress{0};
  Watchdog watchdog(progress);
  std::thread mover([&] {
    for (long round = 0; round < kRounds; ++round) {
      ObrTask* task = tasks[size_t(round) % tasks.size()];
      mox::thread::ScopedLock<mox::thread::RMutex> lock(ObrTaskManager::serviceLock());
      obr::ObrTaskPooledExecutor& executor =
          task->getType() == ObrTask::kTypeUpload
              ? static_cast<obr::ObrTaskPooledExecutor&>(manager_->uploadExecutor())
              : manager_->downloadExecutor();
      obr::ObrTaskList removed;
      executor.RemoveIf(removed, [&](ObrTask* t) { return t == task; });
      executor.WaitForWorkerDone(*task);
      EXPECT_EQ(manager_->dispatcher().Invoke(*task), 0);
      progress.fetch_add(1);
    }
  });
  for (long round = 0; round < kRounds; ++round) {
    mox::thread::ScopedLock<mox::thread::RMutex> lock(ObrTaskManager::serviceLock());
    manager_->downloadExecutor().StartAll();
    manager_->uploadExecutor().StartAll();
    progress.fetch_add(1);
  }
  mover.join();
  Shutdown();
  EXPECT_GT(g_asked.load(), kRounds);
  EXPECT_EQ(ObrTaskManager::unregister_listener(&AskOwner, nullptr), 0);
  g_manager = nullptr;
}

// Tasks taken out of their queue at any point of their runs and released at once through the
// manager: never while a worker still holds one (the sanitizer builds see any later touch).
TEST_F(ManagerRaceTest, RemovedTasksReleasedAfterTheirWorkers) {
  ASSERT_EQ(Startup(), 0);
  std::atomic<long> progress{0};
  Watchdog watchdog(progress);
  for (int round = 0; round < 1000; ++round) {
    int id = 1 + round % 8;
    ObrTask* task = Add<ObrTaskDownload>(id, Image());
    ASSERT_NE(task, nullptr);
    // Now and then let the worker get further into the run.
    for (int i = 0; i < round % 8; ++i) std::this_thread::yield();
    mox::thread::ScopedLock<mox::thread::RMutex> lock(ObrTaskManager::serviceLock());
    obr::ObrTaskList removed;
    manager_->downloadExecutor().RemoveIf(removed, [&](ObrTask* t) { return t == task; });
    ASSERT_EQ(removed.size(), 1u);
    manager_->releaseRemovedTask(*task);
    progress.fetch_add(1);
  }
}

}  // namespace
