// The executors under concurrent use: ReserveWorker against a game patch's run-status hook (the
// two take the executor mutex and the tasks' listener mutex in opposite orders), and
// registrations against title walks and game events. Run under ThreadSanitizer as
// pyrk_executor_tsan_test as well.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "pyrk/service/manager_test_support.h"

namespace {

using namespace tasktest;
using obr::ObrTask;
using obr::ObrTaskDownload;
using obr::ObrTaskTesvin;
using quvtest::ActScript;

// Every round commits a few task states; a memory file system keeps the thousand rounds short.
// (A power loss is not what these tests are about.)
const bool kMemoryRoot = [] {
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  return true;
}();

class ExecutorRaceTest : public managertest::ManagerFixture {};

// A thousand rounds of ReserveWorker (each cancels a running task, waits for its run and starts
// it again) while a patch's run-status hook, called the way a task calls its listeners, takes
// the executor mutex under the listener mutex.
TEST_F(ExecutorRaceTest, ReserveWorkerAgainstPatchHook) {
  auto& executor = manager_->downloadExecutor();
  ActScript::Set({{.block = true}});
  ASSERT_EQ(Startup(), 0);
  for (int id = 1; id <= 5; ++id) {
    WriteTask(id, Package(8));
    ObrTask* task = Make<ObrTaskDownload>(id).release();
    ASSERT_EQ(Dispatch(task), 0);
  }
  ASSERT_TRUE(ActScript::WaitBlocked(5));

  // The patch: installed (run status 4) in memory, its title in its database.
  auto patch = Restored<ObrTaskDownload>(9, Package(8, QUV_PYRK_TASK_STATE_RUNNING));
  patch->setParam(QuvPyrkTaskParam{patch->getParam().value | 4u << 14});
  std::atomic<bool> done{false};
  std::atomic<int> hooks{0};
  std::thread hook([&] {
    while (!done.load()) {
      {
        mox::thread::ScopedLock<mox::thread::Mutex> lock(ObrTask::g_listeners_mutex);
        executor.TaskRunStateChanged(*patch);
        ++hooks;
      }
      // A patch changes its run status now and then, not without pause.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int round = 0; round < 1000; ++round) {
    ASSERT_EQ(executor.ReserveWorker(), 0) << "round " << round;
    // The task put back to waiting is fetched again and blocks: five busy workers again.
    ASSERT_TRUE(ActScript::WaitBlocked(6 + round)) << "round " << round;
  }
  done = true;
  hook.join();
  EXPECT_GT(hooks.load(), 0);
  EXPECT_EQ(ActScript::Cancelled(), 1000);
}

// Tasks queued and removed on one thread while others walk the Tesvin queue by title, pass game
// events and raise priorities.
TEST_F(ExecutorRaceTest, RegistrationsAgainstWalksAndGameEvents) {
  auto& executor = manager_->downloadExecutor();
  std::atomic<bool> done{false};
  std::thread registrar([&] {
    int id = 1;
    for (int round = 0; round < 100; ++round) {
      for (int i = 0; i < 10; ++i, ++id) {
        ObrTask* task = i % 2 ? static_cast<ObrTask*>(new ObrTaskTesvin(id, *broadcaster_))
                              : new ObrTaskDownload(id, *broadcaster_);
        task->setParam(QuvPyrkTaskParam{uint32_t(task->getType()) | 1u << 8});
        EXPECT_EQ(Dispatch(task), 0);
      }
      obr::ObrTaskList removed;
      executor.RemoveIf(removed, [](ObrTask* t) { return t->getTaskId() % 50 != 0; });
      for (ObrTask* task : removed) task->Release();
    }
    done = true;
  });
  std::vector<std::thread> walkers;
  for (int w = 0; w < 2; ++w) {
    walkers.emplace_back([&] {
      obr::obrstring title(kTitleId);
      while (!done.load()) {
        executor.GameStopped(title);
        executor.GameWillStart(title);
        ObrTask* found = nullptr;
        executor.findTesvinTaskByTitleID(title, found);
        executor.PrioritizeDownloadGameAc(title, 5);
        executor.FindIf(found, [](ObrTask* t) { return t->getTaskId() == 7; });
      }
    });
  }
  registrar.join();
  for (std::thread& t : walkers) t.join();
  obr::ObrTaskList rest;
  executor.Copy(rest);
  for (ObrTask* task : rest) EXPECT_EQ(task->getTaskId() % 50, 0);
}

}  // namespace
