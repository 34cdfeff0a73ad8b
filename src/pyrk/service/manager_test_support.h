// Tests on the task manager: the task fixture (temporary root, service heap, task databases from
// tables of keys, recorded events, scripted acts) around one manager, whose broadcaster the
// fixture's tasks use. The manager is the one the service's start builds: the instance the static
// wrappers reach, with the stored tasks restored.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "pyrk/base/obr_result.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/tasks/factory_test_support.h"
#include "pyrk/tasks/task_test_support.h"

namespace managertest {

class ManagerFixture : public tasktest::TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    if (HasFatalFailure()) return;
    NewManager();
  }
  void TearDown() override {
    quvtest::ActScript::Release();
    DropManager();
    TaskFixture::TearDown();
  }

  // A new manager in place of the last (whose tasks it releases), the stored tasks restored; with
  // wipe, "/user/pyrk" deleted first.
  void NewManager(bool wipe = false) {
    DropManager();
    ASSERT_EQ(obr::ObrTaskManager::initialize(wipe), 0);
    manager_ = obr::ObrTaskManager::getInstance();
    RecordFrom(manager_->broadcaster());
  }
  void DropManager() {
    obr::ObrTaskManager::shutdown();
    manager_ = nullptr;
  }

  // The workers of both executors: 0 or the first failure.
  int Startup() {
    int rc = manager_->downloadExecutor().Startup();
    return rc < 0 ? rc : manager_->uploadExecutor().Startup();
  }
  void Shutdown() {
    manager_->downloadExecutor().Shutdown();
    manager_->uploadExecutor().Shutdown();
  }
  // Queues a new task as a registration does: 0; a refusal marks its folder deleted, releases it
  // and is returned.
  int Dispatch(obr::ObrTask* task) {
    int rc = manager_->dispatcher().Invoke(*task);
    if (rc < 0) {
      manager_->factory().DeleteTaskFolder(task->getTaskId());
      task->Release();
    }
    return rc;
  }
  // A task written with these keys, restored and queued by the dispatcher.
  template <class T>
  T* Add(int id, const tasktest::Keys& keys, uint64_t priority = 0) {
    WriteTask(id, keys);
    T* task = Make<T>(id).release();
    EXPECT_NE(task, nullptr);
    if (!task) return nullptr;
    task->setPriority(priority);
    EXPECT_EQ(Dispatch(task), 0);
    return task;
  }

  // One round of the service's locked calls on a task of their own, as any caller may make them
  // while another call runs: a system-image registration, a query and the unregistration. 0, or
  // the first failure.
  static int OtherTaskRound() {
    factorytest::DakRecord image;
    int id = 0;
    QuvPyrkTaskParam word{};
    int rc = obr::ObrTaskManager::register_dak(image.record, id);
    if (rc == 0) rc = obr::ObrTaskManager::get_task_param(id, word);
    if (rc == 0) rc = obr::ObrTaskManager::unregister_task(id);
    return rc;
  }

  // Makes `call` on a thread of its own, again and again while something swaps what stands at its
  // file (tests/support/fifo_swap.h): at least `calls` times, and until it has met both the FIFO
  // (answered `fifoRc`) and the file (answered 0 or `fileRc`). Meanwhile this thread makes
  // rounds of other tasks' calls (OtherTaskRound) until the calls are done. Every call of either
  // must answer, whatever the other holds. The first unexpected answer of either, else 0.
  static int CallsBesideOtherTasks(int calls, const std::function<int()>& call, int fifoRc,
                                   int fileRc) {
    std::atomic<bool> done{false};
    int unexpected = 0;
    std::thread caller([&] {
      for (int n = 0, fifoMet = 0, fileMet = 0; n < calls || fifoMet == 0 || fileMet == 0; ++n) {
        const int rc = call();
        if (rc == fifoRc) {
          ++fifoMet;
        } else if (rc == 0 || rc == fileRc) {
          ++fileMet;
        } else {
          unexpected = rc;
          break;
        }
      }
      done = true;
    });
    int other = 0;
    for (int rounds = 0; !done.load() || rounds == 0; ++rounds) {
      if (int rc = OtherTaskRound(); rc != 0 && other == 0) other = rc;
    }
    caller.join();
    return unexpected != 0 ? unexpected : other;
  }

  obr::ObrTaskManager* manager_ = nullptr;
};

}  // namespace managertest
