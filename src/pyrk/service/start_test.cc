// Starting and stopping tasks through the task manager with no worker running: priorities and
// the counter, states, the executors each form reaches, unknown ids and empty queues.
#include <gtest/gtest.h>

#include "pyrk/service/manager_test_support.h"

namespace {

using managertest::ManagerFixture;
using obr::ObrTask;
using obr::ObrTaskDownload;
using obr::ObrTaskManager;
using obr::ObrTaskUpload;
using quvtest::ActScript;
using tasktest::Base;
using tasktest::Key;
using tasktest::Package;
using tasktest::With;

constexpr int32_t kNoSuchTask = int32_t(0x80990019u);
constexpr int kStopped = QUV_PYRK_TASK_STATE_STOPPED;
constexpr int kWaiting = QUV_PYRK_TASK_STATE_WAITING;
constexpr int kRunning = QUV_PYRK_TASK_STATE_RUNNING;

using StartTest = ManagerFixture;

TEST_F(StartTest, EveryFormOnEmptyQueuesAndUnknownIds) {
  for (int (*all)() :
       {&ObrTaskManager::start_all_task, &ObrTaskManager::start_all_download_task,
        &ObrTaskManager::start_all_upload_task, &ObrTaskManager::stop_all_task,
        &ObrTaskManager::stop_all_download_task, &ObrTaskManager::stop_all_upload_task}) {
    EXPECT_EQ(all(), 0);
  }
  Add<ObrTaskDownload>(1, Package(6, kStopped), 7);
  const uint64_t counter = manager_->getPriorityCounter();
  for (int (*one)(int) : {&ObrTaskManager::start_task, &ObrTaskManager::start_download_task,
                          &ObrTaskManager::start_upload_task, &ObrTaskManager::stop_task,
                          &ObrTaskManager::stop_download_task, &ObrTaskManager::stop_upload_task}) {
    EXPECT_EQ(one(99), kNoSuchTask);
  }
  // A download is not the upload executor's.
  EXPECT_EQ(ObrTaskManager::start_upload_task(1), kNoSuchTask);
  EXPECT_EQ(ObrTaskManager::stop_upload_task(1), kNoSuchTask);
  EXPECT_EQ(manager_->getPriorityCounter(), counter);

  DropManager();
  EXPECT_EQ(ObrTaskManager::start_task(1), int32_t(0x80990002u));
  EXPECT_EQ(ObrTaskManager::stop_all_task(), int32_t(0x80990002u));
}

// Each single start takes the next counter value, stored as key 108: the task started second
// is ahead of the first.
TEST_F(StartTest, SingleStartsRaisePriorities) {
  ObrTask* first = Add<ObrTaskDownload>(1, Package(6, kStopped), 5);
  ObrTask* second = Add<ObrTaskDownload>(2, Package(8, kStopped), 5);
  ObrTask* upload = Add<ObrTaskUpload>(3, With(Base(2, 1, kStopped), {Key::I32(300, 1)}), 5);
  const uint64_t counter = manager_->getPriorityCounter();
  ASSERT_EQ(ObrTaskManager::start_download_task(1), 0);
  ASSERT_EQ(ObrTaskManager::start_task(2), 0);
  EXPECT_EQ(manager_->getPriorityCounter(), counter + 2);
  EXPECT_EQ(first->getPriority(), counter + 1);
  EXPECT_EQ(second->getPriority(), counter + 2);
  EXPECT_EQ(Wide(1, 108), counter + 1);
  EXPECT_EQ(Wide(2, 108), counter + 2);
  EXPECT_EQ(first->getState(), kWaiting);
  EXPECT_EQ(second->getState(), kWaiting);

  // startTask reaches the upload executor after the download side finds nothing.
  ASSERT_EQ(ObrTaskManager::start_task(3), 0);
  EXPECT_EQ(upload->getState(), kWaiting);
  EXPECT_EQ(upload->getPriority(), counter + 3);
}

// A failed store of key 108 on the download side: the download start returns it, startTask
// turns it into the upload side's kObrErrNoSuchTask; the counter stays raised, the task as it
// was.
TEST_F(StartTest, FailedPriorityStore) {
  ObrTask* task = Add<ObrTaskDownload>(1, Package(6, kStopped), 5);
  const uint64_t counter = manager_->getPriorityCounter();
  BlockWrites(1);
  const int rc = ObrTaskManager::start_download_task(1);
  EXPECT_LT(rc, 0);
  EXPECT_NE(rc, kNoSuchTask);
  EXPECT_EQ(ObrTaskManager::start_task(1), kNoSuchTask);
  EXPECT_EQ(manager_->getPriorityCounter(), counter + 2);
  EXPECT_EQ(task->getPriority(), 5u);
  EXPECT_EQ(task->getState(), kStopped);
  UnblockWrites(1);
  EXPECT_EQ(ObrTaskManager::start_task(1), 0);
  EXPECT_EQ(task->getState(), kWaiting);
}

// Stops: a waiting task stopped with error 0, a second stop 0; start all brings stopped tasks
// back to waiting without touching any priority.
TEST_F(StartTest, StopsAndStartAll) {
  // The priorities stored as well: a start reads the task's database again.
  ObrTask* download = Add<ObrTaskDownload>(1, With(Package(6, kWaiting), {Key::U64(108, 4)}), 4);
  ObrTask* upload =
      Add<ObrTaskUpload>(2, With(Base(2, 1, kWaiting), {Key::I32(300, 1), Key::U64(108, 9)}), 9);
  ASSERT_EQ(ObrTaskManager::stop_task(1), 0);
  EXPECT_EQ(download->getState(), kStopped);
  EXPECT_EQ(download->getErrorResult(), 0);
  EXPECT_EQ(Int(1, 101), kStopped);
  EXPECT_EQ(ObrTaskManager::stop_task(1), 0);
  ASSERT_EQ(ObrTaskManager::stop_task(2), 0);
  EXPECT_EQ(upload->getState(), kStopped);

  const uint64_t counter = manager_->getPriorityCounter();
  ASSERT_EQ(ObrTaskManager::start_all_download_task(), 0);
  EXPECT_EQ(download->getState(), kWaiting);
  EXPECT_EQ(upload->getState(), kStopped);
  ASSERT_EQ(ObrTaskManager::start_all_task(), 0);
  EXPECT_EQ(upload->getState(), kWaiting);
  EXPECT_EQ(download->getPriority(), 4u);
  EXPECT_EQ(upload->getPriority(), 9u);
  EXPECT_EQ(manager_->getPriorityCounter(), counter);

  ASSERT_EQ(ObrTaskManager::stop_all_upload_task(), 0);
  EXPECT_EQ(upload->getState(), kStopped);
  EXPECT_EQ(download->getState(), kWaiting);
  ASSERT_EQ(ObrTaskManager::stop_all_task(), 0);
  EXPECT_EQ(download->getState(), kStopped);
}

// Five busy workers: a running task's start changes only its priority; a stopped task's start
// cancels the least important running task (lowest priority, then highest id), returns once that
// run ended and the victim is waiting again, and the started task takes the free worker. A stop
// of a running task cancels it and returns at once.
TEST_F(StartTest, BusyWorkers) {
  ActScript::Set({{.block = true}});
  ASSERT_EQ(Startup(), 0);
  ObrTask* running[6] = {};
  for (int id = 1; id <= 5; ++id) {
    running[id] = Add<ObrTaskDownload>(id, tasktest::Image());
    ASSERT_TRUE(ActScript::WaitBlocked(id));
  }
  const uint64_t counter = manager_->getPriorityCounter();
  ASSERT_EQ(ObrTaskManager::start_task(3), 0);
  EXPECT_EQ(running[3]->getState(), kRunning);
  EXPECT_EQ(running[3]->getPriority(), counter + 1);
  EXPECT_EQ(ActScript::Cancelled(), 0);

  ObrTask* started = Add<ObrTaskDownload>(6, tasktest::Image(kStopped));
  ASSERT_EQ(ObrTaskManager::start_task(6), 0);
  EXPECT_EQ(ActScript::Cancelled(), 1);
  EXPECT_EQ(running[5]->getState(), kWaiting);  // the victim, started again
  EXPECT_EQ(running[4]->getState(), kRunning);
  ASSERT_TRUE(ActScript::WaitBlocked(6));
  EXPECT_EQ(started->getState(), kRunning);

  ASSERT_EQ(ObrTaskManager::stop_task(1), 0);
  EXPECT_EQ(ActScript::Cancelled(), 2);
  EXPECT_TRUE(tasktest::Eventually([&] { return running[1]->getState() == kStopped; }));
  EXPECT_EQ(ObrTaskManager::stop_task(1), 0);
}

}  // namespace
