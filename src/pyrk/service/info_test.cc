// The task manager's answers about single tasks and the service (owner, integer and text values,
// the free space, the active count) and its fetch locks, on scripted acts. Run once more under
// ThreadSanitizer as pyrk_manager_tsan_test.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/statfs.h"
#include "pyrk/service/manager_test_support.h"

namespace {

using namespace tasktest;
using managertest::ManagerFixture;
using obr::ObrTask;
using obr::ObrTaskDownload;
using obr::ObrTaskManager;
using obr::ObrTaskUpload;
using quvtest::ActScript;

constexpr int kBad = obr::kObrErrInvalidArgument;
constexpr int kNone = obr::kObrErrNoSuchTask;

class InfoTest : public ManagerFixture {
 protected:
  void TearDown() override {
    platform::ClearStatFsOverride();
    ManagerFixture::TearDown();
  }
  static bool InState(ObrTask* task, int state) {
    return Eventually([&] { return task->getState() == state; });
  }
  // An upload of a media file; it finishes at once under an empty act script.
  static Keys Upload() { return With(Base(2, 1), {Key::I32(300, 1)}); }
};

// Integer values by id, with the item index rule, through the wrapper.
TEST_F(InfoTest, IntegerValues) {
  Add<ObrTaskDownload>(
      1, With(Image(), {Key::I32(500, 3), Key::U64(123, 5000000000u), Key::I32(129, 2),
                        Key::U64(5994, 123456789012u), Key::I32(5075, -2), Key::I32(5076, 9)}));
  Add<ObrTaskDownload>(2, With(Without(Image(), 112), {Key::I32(112, 2), Key::I32(129, 1)}));
  constexpr long long kUntouched = 0x700000000LL;
  struct Case {
    int task;
    int id;
    unsigned index;
    int rc;
    long long value;
  } cases[] = {
      {1, QUV_PYRK_TASK_INFO_ITEM_COUNT, 0, 0, 0x700000003LL},  // the low half only
      {1, QUV_PYRK_TASK_INFO_TOTAL_SIZE, 0, 0, 5000000000LL},
      {1, QUV_PYRK_TASK_INFO_FORCED_UPDATE, 0, 0, 0},  // stored 2
      {2, QUV_PYRK_TASK_INFO_FORCED_UPDATE, 0, 0, 1},
      {1, QUV_PYRK_TASK_INFO_SOURCE_TYPE, 0, 0, 0},
      {2, QUV_PYRK_TASK_INFO_SOURCE_TYPE, 0, 0, 2},
      {1, QUV_PYRK_TASK_INFO_ITEM_SIZE, 31, 0, 123456789012LL},  // key 5994
      {1, QUV_PYRK_TASK_INFO_ITEM_SIZE, 32, kBad, kUntouched},
      {1, QUV_PYRK_TASK_INFO_ITEM_WORD1, 2, 0, 0xFFFFFFFELL},  // key 5075, zero-extended
      {1, QUV_PYRK_TASK_INFO_ITEM_WORD2, 2, 0, 9},             // key 5076
      {1, QUV_PYRK_TASK_INFO_ITEM_WORD2, 3, obr::kObrErrKeyAbsent, kUntouched},
      {1, QUV_PYRK_TASK_INFO_ITEM_COUNT, 1, kBad, kUntouched},
      {2, QUV_PYRK_TASK_INFO_ITEM_COUNT, 0, obr::kObrErrKeyAbsent, kUntouched},
      {99, QUV_PYRK_TASK_INFO_ITEM_COUNT, 0, kNone, kUntouched},
      // Ids of no integer value answer before any lookup, for a task or none.
      {1, QUV_PYRK_TASK_INFO_UPLOADED_ITEM, 0, kBad, kUntouched},
      {99, QUV_PYRK_TASK_INFO_UPLOADED_ITEM, 0, kBad, kUntouched},
      {99, QUV_PYRK_TASK_INFO_ITEM_SOURCE, 0, kBad, kUntouched},
      {99, 15, 0, kBad, kUntouched},
      {99, -1, 0, kBad, kUntouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "task " << c.task << " id " << c.id << " index " << c.index);
    long long value = kUntouched;
    EXPECT_EQ(ObrTaskManager::get_task_info_value_int(c.task, QuvPyrkTaskInfoValueId(c.id), value,
                                                      c.index),
              c.rc);
    EXPECT_EQ(value, c.value);
  }
}

// Value 6: the free space of "/user/pyrk" above the reserve of 1,000,000,000 bytes, for any task
// id; none above the reserve is 0; a failed query is returned with the value untouched.
TEST_F(InfoTest, FreeSpace) {
  struct Case {
    uint64_t blockSize, blocks;
    int error;
    int rc;
    long long value;
  } cases[] = {
      {4096, 1000000, 0, 0, 4096000000LL - 1000000000LL},
      {1000, 1000001, 0, 0, 1000},
      {1000, 1000000, 0, 0, 0},
      {512, 10, 0, 0, 0},
      {4096, 1000000, 5, int32_t(0x80020000u + 5), -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.blockSize << " x " << c.blocks << " error " << c.error);
    platform::SetStatFsOverride({c.blockSize, c.blocks}, c.error);
    long long value = -3;
    EXPECT_EQ(ObrTaskManager::get_task_info_value_int(0, QUV_PYRK_TASK_INFO_FREE_SPACE, value, 0),
              c.rc);
    EXPECT_EQ(value, c.value);
  }
}

// Text values by id and index; an empty stored text leaves the caller's string; the owner.
TEST_F(InfoTest, TextValuesAndOwner) {
  Add<ObrTaskDownload>(
      1, With(Package(8),
              {Key::Text(307, "uploaded"), Key::Text(306, "text"), Key::Text(5000, "http://a/0"),
               Key::Text(132, "01.02"), Key::Text(5064, "http://a/2"),
               Key::Text(5065, "/update/b2"), Key::I32(117, 0x10000001)}));
  Add<ObrTaskDownload>(2, With(Package(6), {Key::Text(132, "")}));
  struct Case {
    int task;
    int id;
    unsigned index;
    int rc;
    const char* value;  // "kept": untouched
  } cases[] = {
      {1, QUV_PYRK_TASK_INFO_TITLE_ID, 0, 0, kTitleId},
      {1, QUV_PYRK_TASK_INFO_UPLOADED_ITEM, 0, 0, "uploaded"},
      {1, QUV_PYRK_TASK_INFO_UPLOAD_TEXT, 0, 0, "text"},
      {1, QUV_PYRK_TASK_INFO_FIRST_SOURCE, 0, 0, "http://a/0"},
      {1, QUV_PYRK_TASK_INFO_PATCH_VERSION, 0, 0, "01.02"},
      {1, QUV_PYRK_TASK_INFO_ITEM_SOURCE, 2, 0, "http://a/2"},       // key 5064
      {1, QUV_PYRK_TASK_INFO_ITEM_DESTINATION, 2, 0, "/update/b2"},  // key 5065
      {1, QUV_PYRK_TASK_INFO_ITEM_SOURCE, 32, kBad, "kept"},
      {1, QUV_PYRK_TASK_INFO_TITLE_ID, 1, kBad, "kept"},
      {1, QUV_PYRK_TASK_INFO_ITEM_COUNT, 0, kBad, "kept"},
      {1, QUV_PYRK_TASK_INFO_ITEM_SOURCE, 3, obr::kObrErrKeyAbsent, "kept"},
      {2, QUV_PYRK_TASK_INFO_PATCH_VERSION, 0, 0, "kept"},  // stored empty
      {99, QUV_PYRK_TASK_INFO_TITLE_ID, 0, kNone, "kept"},
      {99, QUV_PYRK_TASK_INFO_ITEM_COUNT, 0, kNone, "kept"},  // the lookup comes first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "task " << c.task << " id " << c.id << " index " << c.index);
    obr::obrstring value("kept");
    EXPECT_EQ(ObrTaskManager::get_task_info_value_string(c.task, QuvPyrkTaskInfoValueId(c.id),
                                                         value, c.index),
              c.rc);
    EXPECT_EQ(std::string(value.c_str()), c.value);
  }
  int user = 0;
  EXPECT_EQ(ObrTaskManager::get_user_id(1, user), 0);
  EXPECT_EQ(user, 0x10000001);
  user = 7;
  EXPECT_EQ(ObrTaskManager::get_user_id(99, user), kNone);
  EXPECT_EQ(user, 7);
}

// A running upload and a running download both count; the count follows the tasks' states.
TEST_F(InfoTest, ActiveTaskCount) {
  ActScript::Set({{.block = true}});
  ASSERT_EQ(Startup(), 0);
  ObrTask* down = Add<ObrTaskDownload>(1, Image());
  ObrTask* up = Add<ObrTaskUpload>(2, Upload());
  Add<ObrTaskDownload>(3, Image(QUV_PYRK_TASK_STATE_STOPPED));
  ASSERT_TRUE(ActScript::WaitBlocked(2));
  int count = -1;
  EXPECT_EQ(ObrTaskManager::get_active_task_count(count), 0);
  EXPECT_EQ(count, 2);
  ActScript::Release();
  ASSERT_TRUE(InState(down, kFinished));
  ASSERT_TRUE(InState(up, kFinished));
  EXPECT_EQ(ObrTaskManager::get_active_task_count(count), 0);
  EXPECT_EQ(count, 0);
}

// Fetch locks nest: with two locks and one unlock the task is passed over by a worker that runs
// a task of lower priority (which it would not take while the locked one could be had); the
// second unlock wakes a worker that runs it. The same for an upload in the upload queue.
TEST_F(InfoTest, FetchLocksNest) {
  ObrTask* locked = Add<ObrTaskDownload>(1, Image(), 9);
  ObrTask* upload = Add<ObrTaskUpload>(2, Upload(), 9);
  EXPECT_EQ(ObrTaskManager::task_fetch_lock(1), 0);
  EXPECT_EQ(ObrTaskManager::task_fetch_lock(1), 0);
  EXPECT_EQ(ObrTaskManager::task_fetch_lock(2), 0);
  EXPECT_EQ(ObrTaskManager::task_fetch_lock(99), kNone);
  EXPECT_EQ(ObrTaskManager::task_fetch_unlock(99), kNone);
  ASSERT_EQ(Startup(), 0);

  ObrTask* low = Add<ObrTaskDownload>(3, Image(), 1);
  ObrTask* lowUp = Add<ObrTaskUpload>(4, Upload(), 1);
  ASSERT_TRUE(InState(low, kFinished));
  ASSERT_TRUE(InState(lowUp, kFinished));
  EXPECT_EQ(ObrTaskManager::task_fetch_unlock(1), 0);
  ObrTask* lower = Add<ObrTaskDownload>(5, Image(), 1);
  ASSERT_TRUE(InState(lower, kFinished));
  EXPECT_EQ(locked->getState(), kWaiting);
  EXPECT_EQ(upload->getState(), kWaiting);
  EXPECT_EQ(locked->getFetchLockCount(), 1);

  EXPECT_EQ(ObrTaskManager::task_fetch_unlock(1), 0);
  EXPECT_EQ(ObrTaskManager::task_fetch_unlock(2), 0);
  ASSERT_TRUE(InState(locked, kFinished));
  ASSERT_TRUE(InState(upload, kFinished));
  // Nothing of the manager's is left to take back; the queued tasks are still found.
  EXPECT_EQ(ObrTaskManager::task_fetch_unlock(1), 0);
  // The worker lets its own hold go just after the run has ended.
  EXPECT_TRUE(Eventually([&] { return locked->getFetchLockCount() == 0; }));
  EXPECT_EQ(locked->getFetchLockCount(), 0);
}

// An unlock that the manager holds no lock for never lowers a worker's own hold.
TEST_F(InfoTest, UnlockWithoutLockLeavesTheWorkersHold) {
  ActScript::Set({{.block = true}});
  ASSERT_EQ(Startup(), 0);
  ObrTask* running = Add<ObrTaskDownload>(1, Image());
  ASSERT_TRUE(ActScript::WaitBlocked(1));
  EXPECT_EQ(running->getFetchLockCount(), 1);
  EXPECT_EQ(ObrTaskManager::task_fetch_unlock(1), 0);
  EXPECT_EQ(running->getFetchLockCount(), 1);
}

// Fills the download queue to its total: 66 finished tasks (ids 1 to 66) and 62 waiting ones, in
// memory only.
void FillDownloadQueue(obr::ObrTaskManager& manager, obr::ObrTaskEventBroadcaster& broadcaster) {
  for (int id = 1; id <= 128; ++id) {
    ObrTask* task = new CountedDownload(id, broadcaster);
    task->setParam(QuvPyrkTaskParam{1u | uint32_t(id <= 66 ? kFinished : kWaiting) << 8});
    ASSERT_EQ(manager.dispatcher().Invoke(*task), 0);
  }
}

// A finished task that a full queue drops while the manager holds it is released at the last
// unlock, exactly once; the next unlock no longer finds it. One still locked when the manager
// goes is released then.
TEST_F(InfoTest, DroppedWhileLockedReleasedAtTheLastUnlock) {
  CountedDownload::Reset();
  FillDownloadQueue(*manager_, *broadcaster_);
  ASSERT_EQ(ObrTaskManager::task_fetch_lock(1), 0);
  ASSERT_EQ(ObrTaskManager::task_fetch_lock(1), 0);
  ASSERT_EQ(ObrTaskManager::task_fetch_lock(2), 0);
  WriteTask(200, Image());
  ASSERT_EQ(Dispatch(Make<ObrTaskDownload>(200).release()), 0);
  ObrTask* found = nullptr;
  EXPECT_FALSE(manager_->findTask(1, found));
  QuvPyrkTaskParam param{0};
  EXPECT_EQ(ObrTaskManager::get_task_param(1, param), kNone);
  EXPECT_EQ(CountedDownload::Released(1), 0);

  EXPECT_EQ(ObrTaskManager::task_fetch_unlock(1), 0);  // one lock left
  EXPECT_EQ(CountedDownload::Released(1), 0);
  EXPECT_EQ(ObrTaskManager::task_fetch_unlock(1), 0);
  EXPECT_EQ(CountedDownload::Released(1), 1);
  EXPECT_EQ(ObrTaskManager::task_fetch_unlock(1), kNone);
  EXPECT_EQ(CountedDownload::Released(1), 1);

  // Task 2 is dropped by the next insertion while locked, and never unlocked.
  WriteTask(201, Image());
  ASSERT_EQ(Dispatch(Make<ObrTaskDownload>(201).release()), 0);
  EXPECT_FALSE(manager_->findTask(2, found));
  EXPECT_EQ(CountedDownload::Released(2), 0);
  DropManager();
  EXPECT_EQ(CountedDownload::Released(2), 1);
  EXPECT_EQ(CountedDownload::Released(1), 1);
}

// A finished task that a full queue drops while StartAll has yet to start it (an insertion made
// while StartAll runs: here by a listener that hears the first start) is started and then
// released by StartAll, once.
TEST_F(InfoTest, DroppedDuringStartAllReleasedAfterItsStart) {
  CountedDownload::Reset();
  // Task 1 stopped and stored, so that its start re-reads it and is announced; 2 to 66 finished
  // and 67 to 128 waiting, in memory only (their starts change nothing).
  WriteTask(1, Image(kStopped));
  ObrTask* first = Make<CountedDownload>(1).release();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(manager_->dispatcher().Invoke(*first), 0);
  for (int id = 2; id <= 128; ++id) {
    ObrTask* task = new CountedDownload(id, *broadcaster_);
    task->setParam(QuvPyrkTaskParam{1u | uint32_t(id <= 66 ? kFinished : kWaiting) << 8});
    ASSERT_EQ(manager_->dispatcher().Invoke(*task), 0);
  }
  WriteTask(200, Image());
  struct Insert {
    obr::ObrTaskDispatcher* dispatcher;
    obr::ObrTask* task;
    int releasedAtDrop = -1;
  } insert{&manager_->dispatcher(), Make<ObrTaskDownload>(200).release()};
  auto listener = [](QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam* param, void* user) {
    auto* in = static_cast<Insert*>(user);
    if (msg != QUV_PYRK_TASK_EVENT_CHANGED || param->taskId != 1 || !in->task) return 0;
    EXPECT_EQ(in->dispatcher->Invoke(*in->task), 0);  // drops task 2
    in->task = nullptr;
    in->releasedAtDrop = CountedDownload::Released(2);
    return 0;
  };
  ASSERT_EQ(manager_->broadcaster().AddListener(listener, &insert), 0);
  EXPECT_EQ(manager_->downloadExecutor().StartAll(), 0);
  manager_->broadcaster().RemoveListener(listener, &insert);
  EXPECT_EQ(insert.releasedAtDrop, 0);
  EXPECT_EQ(first->getState(), kWaiting);
  ObrTask* found = nullptr;
  EXPECT_FALSE(manager_->findTask(2, found));
  EXPECT_EQ(CountedDownload::Released(2), 1);
  DropManager();
  EXPECT_EQ(CountedDownload::Released(2), 1);
}

// A finished task that a full queue drops while its worker is in the run's last steps is released
// by that worker when it lets go, once.
struct HoldOnFinish {
  int taskId = 0;
  std::mutex mutex;
  std::condition_variable cond;
  bool holding = false, go = false;
};
HoldOnFinish* g_hold = nullptr;
int HoldWorker(QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam* param, void*) {
  if (msg != QUV_PYRK_TASK_EVENT_CHANGED || param->taskId != g_hold->taskId ||
      (param->param >> 8 & 3) != uint32_t(kFinished)) {
    return 0;
  }
  std::unique_lock<std::mutex> lock(g_hold->mutex);
  g_hold->holding = true;
  g_hold->cond.notify_all();
  g_hold->cond.wait(lock, [] { return g_hold->go; });
  return 0;
}

TEST_F(InfoTest, DroppedWhileItsWorkerHoldsItReleasedByTheWorker) {
  HoldOnFinish hold;
  hold.taskId = 300;
  g_hold = &hold;
  ASSERT_EQ(ObrTaskManager::register_listener(&HoldWorker, nullptr), 0);
  // In memory, never run: 63 stopped tasks and 64 finished ones with ids above the worker's task.
  for (int id = 1; id <= 127; ++id) {
    ObrTask* task = new ObrTaskDownload(id < 64 ? id : id + 400, *broadcaster_);
    task->setParam(QuvPyrkTaskParam{1u | uint32_t(id < 64 ? 0 : kFinished) << 8});
    ASSERT_EQ(manager_->dispatcher().Invoke(*task), 0);
  }
  CountedDownload::Reset();
  ObrTask* task = Add<CountedDownload>(hold.taskId, Image());
  ASSERT_EQ(manager_->downloadQueue().tasks().size(), 128u);
  ASSERT_EQ(Startup(), 0);
  {
    std::unique_lock<std::mutex> lock(hold.mutex);
    hold.cond.wait(lock, [&] { return hold.holding; });
  }
  // Finished, its worker still in the run: the next insertion drops it (lowest finished id).
  EXPECT_EQ(task->getFetchLockCount(), 1);
  ObrTask* extra = new ObrTaskDownload(1000, *broadcaster_);
  extra->setParam(QuvPyrkTaskParam{1u});
  ASSERT_EQ(manager_->dispatcher().Invoke(*extra), 0);
  ObrTask* found = nullptr;
  EXPECT_FALSE(manager_->findTask(hold.taskId, found));
  EXPECT_EQ(CountedDownload::Released(hold.taskId), 0);
  {
    std::lock_guard<std::mutex> lock(hold.mutex);
    hold.go = true;
    hold.cond.notify_all();
  }
  Shutdown();
  EXPECT_EQ(CountedDownload::Released(hold.taskId), 1);
  EXPECT_EQ(ObrTaskManager::unregister_listener(&HoldWorker, nullptr), 0);
  g_hold = nullptr;
}

}  // namespace
