// The task manager object: the static wrappers and the service lock, priorities, the restore of a
// stored task, listeners and notification events, on scripted acts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pyrk/service/manager_test_support.h"

namespace {

using namespace tasktest;
using managertest::ManagerFixture;
using obr::ObrTask;
using obr::ObrTaskDownload;
using obr::ObrTaskManager;
using obr::ObrTaskUpload;
using quvtest::ActScript;

class ManagerTest : public ManagerFixture {
 protected:
  // Takes the service lock on another thread: true when it was free.
  static bool LockIsFree() {
    bool free = false;
    std::thread other([&] {
      mox::thread::RMutex& lock = ObrTaskManager::serviceLock();
      free = !lock.TryLock();
      if (free) lock.Unlock();
    });
    other.join();
    return free;
  }
  static int StateOf(uint32_t param) { return int(param >> 8 & 3); }
  static int RunStatusOf(uint32_t param) { return int(param >> 14 & 7); }
};

int Ignore(QuvPyrkTaskEventMsg, const QuvPyrkTaskEventParam*, void*) {
  return 0;
}

// Every wrapper answers 0x80990002 while no manager exists and leaves the service lock free; once
// one exists they reach it.
TEST_F(ManagerTest, WrappersWithoutManagerAnswerNotStarted) {
  DropManager();
  QuvPyrkTaskParam param{0x1234};
  long long value = 77;
  obr::obrstring text("kept");
  int out = 55;
  struct Wrapper {
    const char* name;
    std::function<int()> call;
  } wrappers[] = {
      {"register_listener", [] { return ObrTaskManager::register_listener(&Ignore, nullptr); }},
      {"unregister_listener", [] { return ObrTaskManager::unregister_listener(&Ignore, nullptr); }},
      {"get_task_param", [&] { return ObrTaskManager::get_task_param(1, param); }},
      {"notify_event",
       [] { return ObrTaskManager::notify_event(1, QUV_PYRK_NOTIFY_EVENT_IGNORED, 0); }},
      {"get_user_id", [&] { return ObrTaskManager::get_user_id(1, out); }},
      {"get_task_info_value_int",
       [&] {
         return ObrTaskManager::get_task_info_value_int(0, QUV_PYRK_TASK_INFO_FREE_SPACE, value, 0);
       }},
      {"get_task_info_value_string",
       [&] {
         return ObrTaskManager::get_task_info_value_string(1, QUV_PYRK_TASK_INFO_TITLE_ID, text, 0);
       }},
      {"get_active_task_count", [&] { return ObrTaskManager::get_active_task_count(out); }},
      {"task_fetch_lock", [] { return ObrTaskManager::task_fetch_lock(1); }},
      {"task_fetch_unlock", [] { return ObrTaskManager::task_fetch_unlock(1); }},
      {"remove_applied_patch", [] { return ObrTaskManager::remove_applied_patch(nullptr); }},
  };
  for (const Wrapper& w : wrappers) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(w.call(), obr::kObrErrNotStarted);
    EXPECT_TRUE(LockIsFree());
  }
  EXPECT_EQ(param.value, 0x1234u);
  EXPECT_EQ(value, 77);
  EXPECT_EQ(out, 55);
  EXPECT_EQ(std::string(text.c_str()), "kept");

  NewManager();
  EXPECT_EQ(ObrTaskManager::remove_applied_patch(nullptr), 0);
  EXPECT_EQ(ObrTaskManager::get_active_task_count(out), 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(ObrTaskManager::notify_event(12345, QUV_PYRK_NOTIFY_EVENT_IGNORED, 0), 0);
  EXPECT_TRUE(LockIsFree());
}

// A wrapper waits for the service lock that another thread holds; the lock is recursive, so a
// member holding it may call a wrapper on the same thread.
TEST_F(ManagerTest, WrappersTakeTheRecursiveServiceLock) {
  mox::thread::RMutex& lock = ObrTaskManager::serviceLock();
  lock.Lock();
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    int count = -1;
    EXPECT_EQ(ObrTaskManager::get_active_task_count(count), 0);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  int count = -1;
  EXPECT_EQ(ObrTaskManager::get_active_task_count(count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(LockIsFree());
  lock.Unlock();
  caller.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(LockIsFree());
}

// Five busy workers; two waiting tasks each given the highest priority: the later one takes the
// first worker that frees up, the earlier one the next.
TEST_F(ManagerTest, LaterHighestPriorityRunsFirst) {
  ActScript::Set({{.block = true}});
  ASSERT_EQ(Startup(), 0);
  for (int id = 1; id <= 5; ++id) {
    Add<ObrTaskDownload>(id, Image());
    ASSERT_TRUE(ActScript::WaitBlocked(id));
  }
  ObrTask* earlier = Add<ObrTaskDownload>(6, Image());
  ObrTask* later = Add<ObrTaskDownload>(7, Image());
  {
    mox::thread::ScopedLock<mox::thread::RMutex> lock(ObrTaskManager::serviceLock());
    ASSERT_EQ(manager_->setHighestPriority(6), 0);
    ASSERT_EQ(manager_->setHighestPriority(*later), 0);
  }
  EXPECT_EQ(earlier->getPriority(), 1u);
  EXPECT_EQ(later->getPriority(), 2u);
  EXPECT_EQ(Wide(6, 108), 1u);
  EXPECT_EQ(Wide(7, 108), 2u);

  ASSERT_EQ(manager_->downloadExecutor().Stop(1), 0);
  ASSERT_TRUE(ActScript::WaitBlocked(6));
  EXPECT_EQ(later->getState(), kRunning);
  EXPECT_EQ(earlier->getState(), kWaiting);
  ASSERT_EQ(manager_->downloadExecutor().Stop(2), 0);
  ASSERT_TRUE(ActScript::WaitBlocked(7));
  EXPECT_EQ(earlier->getState(), kRunning);
}

// The counter: an unknown id leaves it; a failed store of key 108 advances it and leaves the
// task; a low word of all ones carries into the high word.
TEST_F(ManagerTest, PriorityCounter) {
  ObrTask* task = Add<ObrTaskDownload>(1, Image());
  EXPECT_EQ(manager_->getPriorityCounter(), 0u);
  EXPECT_EQ(manager_->setHighestPriority(99), obr::kObrErrNoSuchTask);
  EXPECT_EQ(manager_->getPriorityCounter(), 0u);

  BlockWrites(1);
  EXPECT_LT(manager_->setHighestPriority(1), 0);
  EXPECT_EQ(manager_->getPriorityCounter(), 1u);
  EXPECT_EQ(task->getPriority(), 0u);
  unsigned long long stored = 0;
  EXPECT_EQ(obr::ObrParamExtraction::get(1, obr::kObrParamPriority, stored), obr::kObrErrKeyAbsent);
  UnblockWrites(1);
  ASSERT_EQ(manager_->setHighestPriority(1), 0);
  EXPECT_EQ(task->getPriority(), 2u);

  manager_->raisePriorityCounter(0xFFFFFFFFu);
  manager_->raisePriorityCounter(5);  // never lowered
  ASSERT_EQ(manager_->setHighestPriority(*task), 0);
  EXPECT_EQ(task->getPriority(), 0x100000000u);
  EXPECT_EQ(Wide(1, 108), 0x100000000u);
  EXPECT_EQ(manager_->getPriorityCounter(), 0x100000000u);
}

// Every row of the restore: the state it comes back in, stored and in memory, announced only when
// it changed.
TEST_F(ManagerTest, RestoreReturnsInterruptedTasksToWaiting) {
  constexpr int kError = int32_t(0x80990008u);
  struct Row {
    const char* what;
    int subType, state, runStatus, result;
    int expected;
  } rows[] = {
      {"waiting", 6, kWaiting, 2, 0, kWaiting},
      {"finished", 6, kFinished, 4, 0, kFinished},
      {"running", 7, kRunning, 2, 0, kWaiting},
      {"running with an error", 6, kRunning, 2, kError, kWaiting},
      {"stopped with an error", 6, kStopped, 2, kError, kStopped},
      {"stopped transferring", 7, kStopped, 2, 0, kWaiting},
      {"stopped uploading", 7, kStopped, 5, 0, kWaiting},
      {"stopped uploaded", 7, kStopped, 6, 0, kWaiting},
      {"game package installing", 6, kStopped, 3, 0, kWaiting},
      {"game patch installing", 8, kStopped, 3, 0, kWaiting},
      {"add-on installing", 7, kStopped, 3, 0, kStopped},
      {"automatic package installing", 12, kStopped, 3, 0, kStopped},
      {"image transferred", 5, kStopped, 3, 0, kStopped},
      {"stopped initial", 6, kStopped, 0, 0, kStopped},
      {"stopped run status 1", 6, kStopped, 1, 0, kStopped},
      // Run status 4 says the work is done, whatever state a crash left beside it.
      {"stopped done", 6, kStopped, 4, 0, kFinished},
      {"image done, stopped", 5, kStopped, 4, 0, kFinished},
      {"image done, waiting", 5, kWaiting, 4, 0, kFinished},
      {"running done", 7, kRunning, 4, 0, kFinished},
      {"stopped done with an error", 6, kStopped, 4, kError, kFinished},
      {"stopped image ready", 5, kStopped, 7, 0, kStopped},
  };
  int id = 0x40;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ++id;
    Keys keys = row.subType == 5 ? Image(row.state) : Package(row.subType, row.state);
    keys = With(Without(Without(keys, 109), 104),
                {Key::I32(109, row.runStatus), Key::I32(104, row.result)});
    WriteTask(id, keys);
    ClearEvents();
    ObrTask* task = nullptr;
    ASSERT_EQ(obr::restoreTask(manager_->factory(), id, task), 0);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->getTaskId(), id);
    EXPECT_EQ(task->getState(), row.expected);
    EXPECT_EQ(Int(id, 101), row.expected);
    bool changed = row.expected != row.state;
    std::vector<Event> events = Events();
    ASSERT_EQ(events.size(), changed ? 1u : 0u);
    if (changed) {
      EXPECT_EQ(StateOf(events[0].param), row.expected);
    }
    EXPECT_GT(manager_->factory().getNextTaskId(), id);
    task->Release();
  }

  // A refused restore (a folder marked deleted) is returned; a failed store of the waiting state
  // too, with the built task released (the service heap is back where it was).
  root_.WriteFile(Folder(id) + "/delete", "");
  ObrTask* task = nullptr;
  EXPECT_LT(obr::restoreTask(manager_->factory(), id, task), 0);
  EXPECT_EQ(task, nullptr);
  WriteTask(++id, Image(kRunning));
  BlockWrites(id);
  unsigned free = obr::ObrHeap::getFreeSize();
  EXPECT_LT(obr::restoreTask(manager_->factory(), id, task), 0);
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(obr::ObrHeap::getFreeSize(), free);
  EXPECT_EQ(Int(id, 101), kRunning);
}

// The update service's sequence on a system-software image task, and the events it refuses.
TEST_F(ManagerTest, NotifyEvents) {
  constexpr int kGivenUp = int32_t(0x80990008u);
  auto image = [&](int id, int runStatus) {
    return Add<ObrTaskDownload>(id,
                                With(Without(Image(kStopped), 109), {Key::I32(109, runStatus)}));
  };
  EXPECT_EQ(ObrTaskManager::notify_event(-7, QUV_PYRK_NOTIFY_EVENT_IGNORED, 5), 0);
  EXPECT_EQ(ObrTaskManager::notify_event(99, QUV_PYRK_NOTIFY_EVENT_IMAGE_READY, 0),
            obr::kObrErrNoSuchTask);

  ObrTask* transferring = image(1, 2);
  EXPECT_EQ(ObrTaskManager::notify_event(1, QUV_PYRK_NOTIFY_EVENT_IMAGE_READY, 0),
            obr::kObrErrInvalidState);
  EXPECT_EQ(transferring->getRunStatus(), 2);

  ObrTask* ready = image(2, 3);
  EXPECT_EQ(ObrTaskManager::notify_event(2, QUV_PYRK_NOTIFY_EVENT_COMPLETED, 0),
            obr::kObrErrInvalidState);
  ClearEvents();
  EXPECT_EQ(ObrTaskManager::notify_event(2, QUV_PYRK_NOTIFY_EVENT_IMAGE_READY, 0), 0);
  EXPECT_EQ(ready->getRunStatus(), QUV_PYRK_TASK_RUN_STATE_IMAGE_READY);
  EXPECT_EQ(ObrTaskManager::notify_event(2, QUV_PYRK_NOTIFY_EVENT_COMPLETED, 0), 0);
  QuvPyrkTaskParam param{0};
  ASSERT_EQ(ObrTaskManager::get_task_param(2, param), 0);
  EXPECT_EQ(StateOf(param.value), kFinished);
  EXPECT_EQ(RunStatusOf(param.value), QUV_PYRK_TASK_RUN_STATE_DONE);
  EXPECT_EQ(Int(2, 101), kFinished);
  EXPECT_EQ(Int(2, 109), QUV_PYRK_TASK_RUN_STATE_DONE);
  std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(RunStatusOf(events[0].param), QUV_PYRK_TASK_RUN_STATE_IMAGE_READY);
  EXPECT_EQ(StateOf(events[1].param), kFinished);
  EXPECT_EQ(RunStatusOf(events[1].param), QUV_PYRK_TASK_RUN_STATE_DONE);
  // Sent again by a caller that died before it heard the answer: 0, nothing changes; an image
  // given up after its completion is not stopped any more.
  ClearEvents();
  EXPECT_EQ(ObrTaskManager::notify_event(2, QUV_PYRK_NOTIFY_EVENT_COMPLETED, 0), 0);
  EXPECT_EQ(ObrTaskManager::notify_event(2, QUV_PYRK_NOTIFY_EVENT_COMPLETED, kGivenUp),
            obr::kObrErrInvalidState);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Int(2, 101), kFinished);

  // Given up: stopped with that error, the error bit set.
  image(3, 3);
  EXPECT_EQ(ObrTaskManager::notify_event(3, QUV_PYRK_NOTIFY_EVENT_IMAGE_READY, kGivenUp), 0);
  ASSERT_EQ(ObrTaskManager::get_task_param(3, param), 0);
  EXPECT_EQ(StateOf(param.value), kStopped);
  EXPECT_NE(param.value & 1u << 26, 0u);
  EXPECT_EQ(Int(3, 104), kGivenUp);

  // A failed store is the answer on every path; the task keeps its state and error, in memory and
  // stored, and its stored run status. (A refused run-status store still moves the run status in
  // memory and tells the task's listeners, as the task object has it.)
  const struct {
    int runStatus;
    QuvPyrkNotifyEvent event;
    int arg;
  } failing[] = {
      {3, QUV_PYRK_NOTIFY_EVENT_IMAGE_READY, kGivenUp},
      {3, QUV_PYRK_NOTIFY_EVENT_IMAGE_READY, 0},
      {7, QUV_PYRK_NOTIFY_EVENT_COMPLETED, kGivenUp},
      {7, QUV_PYRK_NOTIFY_EVENT_COMPLETED, 0},
  };
  int id = 4;
  for (const auto& c : failing) {
    SCOPED_TRACE(testing::Message() << c.runStatus << " " << c.event << " " << c.arg);
    ObrTask* blocked = image(id, c.runStatus);
    BlockWrites(id);
    EXPECT_LT(ObrTaskManager::notify_event(id, c.event, c.arg), 0);
    EXPECT_EQ(blocked->getState(), kStopped);
    if (c.arg != 0) {
      EXPECT_EQ(blocked->getRunStatus(), c.runStatus);
    }
    EXPECT_EQ(blocked->getErrorResult(), 0);
    UnblockWrites(id);
    EXPECT_EQ(Int(id, 101), kStopped);
    EXPECT_EQ(Int(id, 109), c.runStatus);
    EXPECT_EQ(Int(id, 104), 0);
    ++id;
  }

  // A task taken out of its queue is no longer found.
  obr::ObrTaskList removed;
  manager_->downloadExecutor().RemoveIf(removed, [](ObrTask* t) { return t->getTaskId() == 1; });
  ASSERT_EQ(removed.size(), 1u);
  param.value = 0xABCD;
  EXPECT_EQ(ObrTaskManager::get_task_param(1, param), obr::kObrErrNoSuchTask);
  EXPECT_EQ(param.value, 0xABCDu);
  manager_->releaseRemovedTask(*removed.front());
}

// Listener slots through the wrappers: sixteen in all (the fixture's recorder holds the first);
// a freed slot is taken again and events keep slot order; a pair registered twice hears each
// event twice; removing an unknown pair answers 0.
struct Heard {
  std::mutex mutex;
  std::vector<std::string> tags;
};
Heard* g_heard = nullptr;
int Tagged(QuvPyrkTaskEventMsg, const QuvPyrkTaskEventParam*, void* user) {
  std::lock_guard<std::mutex> lock(g_heard->mutex);
  g_heard->tags.push_back(static_cast<const char*>(user));
  return 0;
}

TEST_F(ManagerTest, ListenerSlots) {
  Heard heard;
  g_heard = &heard;
  static const char* kTags[15] = {"1", "2",  "3",  "4",  "5",  "6",  "7", "8",
                                  "9", "10", "11", "12", "13", "14", "15"};
  auto fire = [&] {
    heard.tags.clear();
    manager_->notifyListener(QUV_PYRK_TASK_EVENT_CHANGED, 5, QuvPyrkTaskParam{0x42});
    return heard.tags;
  };
  for (const char* tag : kTags) {
    ASSERT_EQ(ObrTaskManager::register_listener(&Tagged, const_cast<char*>(tag)), 0);
  }
  static char kLate[] = "late";
  EXPECT_EQ(ObrTaskManager::register_listener(&Tagged, kLate), obr::kObrErrFailed);
  EXPECT_EQ(ObrTaskManager::unregister_listener(&Tagged, kLate), 0);
  EXPECT_EQ(ObrTaskManager::unregister_listener(&Ignore, nullptr), 0);
  EXPECT_EQ(fire().size(), 15u);

  EXPECT_EQ(ObrTaskManager::unregister_listener(&Tagged, const_cast<char*>(kTags[2])), 0);
  ASSERT_EQ(ObrTaskManager::register_listener(&Tagged, kLate), 0);
  std::vector<std::string> order = fire();
  ASSERT_EQ(order.size(), 15u);
  EXPECT_EQ(order[1], "2");
  EXPECT_EQ(order[2], "late");
  EXPECT_EQ(order[3], "4");
  for (const char* tag : kTags) {
    EXPECT_EQ(ObrTaskManager::unregister_listener(&Tagged, const_cast<char*>(tag)), 0);
  }
  EXPECT_EQ(fire(), std::vector<std::string>{"late"});

  ASSERT_EQ(ObrTaskManager::register_listener(&Tagged, kLate), 0);
  EXPECT_EQ(fire(), (std::vector<std::string>{"late", "late"}));
  EXPECT_EQ(ObrTaskManager::unregister_listener(&Tagged, kLate), 0);
  EXPECT_EQ(fire(), std::vector<std::string>{"late"});
  EXPECT_EQ(ObrTaskManager::unregister_listener(&Tagged, kLate), 0);
  EXPECT_TRUE(fire().empty());
  g_heard = nullptr;
}

// The manager's own broadcasts: a task entering a queue (0), leaving it by a removal (1), and the
// explicit ones, with the task's param word of the moment or the given one.
TEST_F(ManagerTest, QueueEventsAndExplicitBroadcasts) {
  Keys upload = With(Base(2, 1), {Key::I32(300, 1)});
  ObrTask* down = Add<ObrTaskDownload>(1, Image());
  ObrTask* up = Add<ObrTaskUpload>(2, upload);
  uint32_t downParam = down->getParam().value, upParam = up->getParam().value;
  EXPECT_EQ(Events(), (std::vector<Event>{{0, 1, downParam}, {0, 2, upParam}}));
  ClearEvents();
  manager_->notifyListener(QUV_PYRK_TASK_EVENT_CHANGED, 2);
  manager_->notifyListener(QUV_PYRK_TASK_EVENT_CHANGED, 99);
  manager_->notifyListener(QUV_PYRK_TASK_EVENT_REMOVED, 77, QuvPyrkTaskParam{0xBEEF});
  obr::ObrTaskList removed;
  manager_->uploadExecutor().Remove(removed);
  EXPECT_EQ(Events(), (std::vector<Event>{{4, 2, upParam}, {1, 77, 0xBEEF}, {1, 2, upParam}}));
  for (ObrTask* task : removed) manager_->releaseRemovedTask(*task);
}

// Once unregister_listener has returned, the callback is not running and is never called again,
// while other threads keep broadcasting.
std::atomic<bool> g_unregistered{false};
std::atomic<int> g_late{0};
std::atomic<int> g_delivered{0};
int Counted(QuvPyrkTaskEventMsg, const QuvPyrkTaskEventParam*, void*) {
  if (g_unregistered.load()) g_late.fetch_add(1);
  // Long enough in the call for a removal to find it in flight now and then.
  for (int i = 0; i < 100; ++i) std::this_thread::yield();
  if (g_unregistered.load()) g_late.fetch_add(1);
  g_delivered.fetch_add(1);
  return 0;
}

TEST_F(ManagerTest, NoCallAfterUnregisterReturns) {
  for (int round = 0; round < 20; ++round) {
    g_unregistered = false;
    g_delivered = 0;
    ASSERT_EQ(ObrTaskManager::register_listener(&Counted, nullptr), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
      senders.emplace_back([&] {
        while (!stop.load()) {
          manager_->notifyListener(QUV_PYRK_TASK_EVENT_CHANGED, 1, QuvPyrkTaskParam{0});
          // Room for the remover on a machine with fewer processors than senders.
          std::this_thread::yield();
        }
      });
    }
    while (g_delivered.load() < 3) std::this_thread::yield();
    ClearEvents();
    ASSERT_EQ(ObrTaskManager::unregister_listener(&Counted, nullptr), 0);
    g_unregistered = true;
    int delivered = g_delivered.load();
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    stop = true;
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(g_late.load(), 0) << "round " << round;
    EXPECT_EQ(g_delivered.load(), delivered) << "round " << round;
  }
}

}  // namespace
