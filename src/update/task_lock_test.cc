// The lock order of the update tasks against the transfer service: four threads create, start,
// read the progress of, and destroy update tasks while the service removes their transfer tasks
// under its service lock (its removal reports take the queue mutex and a phase mutex on the
// removing thread). Built twice: against the fake of the service, and (QUV_UPDATE_REAL_SERVICE)
// against the real one, whose image tasks fail at once against a closed port. The clock is driven
// by a thread of its own, so that the 500 ms waits pass at once; a watchdog fails a hang (a lock
// cycle) by aborting with a message. Labelled for the ThreadSanitizer build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "platform/clock.h"
#include "pyrk/service/quv_pyrk.h"
#include "tests/support/clock_drive.h"
#include "update/task_manager.h"
#include "update/update_task_result.h"
#include "update/update_task_test_support.h"

#ifdef QUV_UPDATE_REAL_SERVICE
#include <filesystem>

#include "net/libnet/quv_net.h"
#include "tests/support/netctl_state.h"
#include "tests/support/temp_root.h"
#else
#include "tests/support/pyrk_fake.h"
#endif

namespace {

using namespace quv::Updater::Update;
using update_test::Image;

constexpr int kRounds = 10000;
#ifdef QUV_UPDATE_REAL_SERVICE
// Each registration of the real service stores and syncs a task database: fewer creations (and
// destroys), the reads and the removals as many.
constexpr int kCreations = 2000;
#else
constexpr int kCreations = kRounds;
#endif
constexpr int kOutstanding = 8;
constexpr auto kHangLimit = std::chrono::minutes(8);
#ifdef QUV_UPDATE_REAL_SERVICE
// Nothing listens there: the service's image tasks fail at once.
constexpr const char* kSource = "http://127.0.0.1:9";
#else
constexpr const char* kSource = "http://cdn.example";
#endif

// Ends the process when the rounds do not finish: a hang is a lock cycle.
class Watchdog {
 public:
  Watchdog()
      : thread_([this] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!cond_.wait_for(lock, kHangLimit, [this] { return done_; })) {
            std::fprintf(stderr, "task_lock_test: no progress in %d minutes: a lock cycle\n",
                         int(std::chrono::duration_cast<std::chrono::minutes>(kHangLimit).count()));
            std::abort();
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

// The transfer service removing one of its system-image tasks on its own, under its service lock.
void ServiceRemovesOne(std::mt19937& random) {
  QuvPyrkQueryTaskResult results[8];
  uint32_t count = 0;
#ifdef QUV_UPDATE_REAL_SERVICE
  if (quvPyrkDownloadQueryTask(0, 8, QUV_PYRK_TASK_SUB_TYPE_DAK, QUV_PYRK_TASK_SORT_ORDER_QUEUE,
                               QUV_PYRK_TASK_FILTER_ALL, &count, results) != 0 ||
      count == 0) {
    return;
  }
  (void)quvPyrkDownloadUnregisterTask(results[random() % count].taskId);
#else
  std::lock_guard<std::recursive_mutex> service(quvtest::FakePyrk::Get().ServiceLock());
  if (quvPyrkDownloadQueryTask(0, 8, QUV_PYRK_TASK_SUB_TYPE_DAK, QUV_PYRK_TASK_SORT_ORDER_QUEUE,
                               QUV_PYRK_TASK_FILTER_ALL, &count, results) != 0 ||
      count == 0) {
    return;
  }
  (void)quvtest::FakePyrk::Get().Remove(results[random() % count].taskId);
#endif
}

class TaskLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef QUV_UPDATE_REAL_SERVICE
    std::filesystem::create_directories(root_.Path("/update"));
    quvtest::SetNetCtlState(3);
    ASSERT_EQ(quvNetInit(), 0);
    ASSERT_EQ(quvPyrkInit(), 0);
#else
    quvtest::FakePyrk::Get().Reset();
#endif
    quvtest::FreezeClock();
  }
  void TearDown() override {
#ifdef QUV_UPDATE_REAL_SERVICE
    (void)quvPyrkTerm();
#else
    quvtest::FakePyrk::Get().Reset();
#endif
  }
#ifdef QUV_UPDATE_REAL_SERVICE
  quvtest::TempRoot root_;
#endif
};

TEST_F(TaskLockTest, ServiceRemovalsRaceWithEveryOperation) {
  Watchdog watchdog;
  TaskManager m;
  ASSERT_EQ(m.Initialize(), 0);
  std::atomic<bool> stop{false};
  std::thread clock([&] {
    while (!stop.load()) {
      platform::clock::Advance(int64_t(kTaskLeaveWaitUs));
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });

  std::mutex idsMutex;
  std::condition_variable idsCond;
  std::deque<int> ids;
  bool created = false;
  std::atomic<int> creations{0}, destroys{0}, reads{0};

  std::thread creator([&] {
    for (int i = 0; i < kCreations; ++i) {
      {
        std::unique_lock<std::mutex> lock(idsMutex);
        idsCond.wait(lock, [&] { return ids.size() < kOutstanding; });
      }
      int id = -1;
      if (m.CreateTask(&id) != 0) continue;
      (void)m.SetDownloadTask(id, Image({100}, uint32_t(i), kSource));
      (void)m.StartTask(id);
      ++creations;
      std::lock_guard<std::mutex> lock(idsMutex);
      ids.push_back(id);
      idsCond.notify_all();
    }
    std::lock_guard<std::mutex> lock(idsMutex);
    created = true;
    idsCond.notify_all();
  });
  std::thread destroyer([&] {
    for (;;) {
      int id;
      {
        std::unique_lock<std::mutex> lock(idsMutex);
        idsCond.wait(lock, [&] { return !ids.empty() || created; });
        if (ids.empty()) break;
        id = ids.front();
        ids.pop_front();
        idsCond.notify_all();
      }
      int rc = m.DestroyTask(id);
      EXPECT_TRUE(rc == 0 || rc == kTaskErrNotFound) << std::hex << rc;
      ++destroys;
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i) {
      int id = -1;
      (void)m.GetCurrentTask(&id);
      QuvUpsrvUpdateProgressParams p;
      (void)m.GetProgress(id, &p);
      TaskPhase phase;
      (void)m.GetPhase(id, &phase);
      TaskInfo info;
      (void)m.GetTaskInfo(id + 1, info);
      (void)m.IsBusy();
      ++reads;
    }
  });
  std::thread service([&] {
    std::mt19937 random(7);
    for (int i = 0; i < kRounds; ++i) ServiceRemovesOne(random);
  });

  creator.join();
  destroyer.join();
  reader.join();
  service.join();
  EXPECT_EQ(creations.load(), kCreations);
  EXPECT_EQ(destroys.load(), kCreations);
  EXPECT_EQ(reads.load(), kRounds);
  EXPECT_EQ(m.GetNumOfTasks(), 0);
  EXPECT_EQ(m.Finalize(), 0);
  stop.store(true);
  clock.join();
}

}  // namespace
