// Tests on the task manager: the task fixture (temporary root, service heap, task databases from
// tables of keys, recorded events, scripted acts) around one manager, whose broadcaster the
// fixture's tasks use. The manager is the one the service's start builds: the instance the static
// wrappers reach, with the stored tasks restored.
#pragma once

#include "pyrk/base/obr_result.h"
#include "pyrk/service/obr_task_manager.h"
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

  obr::ObrTaskManager* manager_ = nullptr;
};

}  // namespace managertest
