// The pooled executor's workers, the download and upload executors and the dispatcher, on the
// task manager's members with scripted acts.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pyrk/base/obr_result.h"
#include "pyrk/service/manager_test_support.h"

namespace {

using namespace tasktest;
using obr::ObrTask;
using obr::ObrTaskDownload;
using obr::ObrTaskList;
using obr::ObrTaskTesvin;
using obr::ObrTaskUpload;
using quvtest::ActScript;
using quvtest::ActStep;

// The threads of this process: id and voluntary context switches.
std::map<std::string, long> ThreadSwitches() {
  std::map<std::string, long> out;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::ifstream status("/proc/self/task/" + name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out[name] = std::stol(line.substr(24));
    }
  }
  closedir(dir);
  return out;
}

class ExecutorTest : public managertest::ManagerFixture {
 protected:
  ObrTaskDownload* Download(int id, uint64_t priority = 0, int state = kWaiting) {
    return Add<ObrTaskDownload>(id, Image(state), priority);
  }
  static bool InState(ObrTask* task, int state) {
    return Eventually([&] { return task->getState() == state; });
  }
};

// An idle worker wakes on addTask, marks the task running (message 4, after the queue's message
// 0) and runs it; the task's answer finishes it.
TEST_F(ExecutorTest, IdleWorkerRunsAnAddedTask) {
  ASSERT_EQ(Startup(), 0);
  ActScript::Set({{.block = true}});
  ObrTask* task = Download(1);
  ASSERT_TRUE(ActScript::WaitBlocked(1));
  EXPECT_EQ(task->getState(), kRunning);
  EXPECT_EQ(manager_->downloadExecutor().GetActiveTaskCount(), 1u);
  EXPECT_EQ(Int(1, 101), kRunning);
  ActScript::Release();
  ASSERT_TRUE(InState(task, kFinished));
  ASSERT_TRUE(Eventually([&] { return manager_->downloadExecutor().GetActiveTaskCount() == 0; }));
  std::vector<Event> events = Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].msg, QUV_PYRK_TASK_EVENT_ADDED);
  EXPECT_EQ(events[1].msg, QUV_PYRK_TASK_EVENT_CHANGED);
  EXPECT_EQ(events[1].param >> 8 & 3, uint32_t(kRunning));
  EXPECT_EQ(events.back().param >> 8 & 3, uint32_t(kFinished));
  EXPECT_EQ(ActScript::Made(), std::vector<std::string>{"ObrActDlDak"});
}

// While its insertion is announced, a task is held from the idle workers (so no news of its run
// can come before "added"), and it runs once the announcement is over.
TEST_F(ExecutorTest, AddedTaskHeldWhileAnnounced) {
  struct Seen {
    ObrTask* task = nullptr;
    int fetchLocks = -1;
    int state = -1;
  } seen;
  auto listener = [](QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam* param, void* user) {
    auto* s = static_cast<Seen*>(user);
    if (msg != QUV_PYRK_TASK_EVENT_ADDED || !s->task || param->taskId != s->task->getTaskId()) {
      return 0;
    }
    s->fetchLocks = s->task->getFetchLockCount();
    s->state = s->task->getState();
    return 0;
  };
  ASSERT_EQ(manager_->broadcaster().AddListener(listener, &seen), 0);
  ASSERT_EQ(Startup(), 0);
  WriteTask(1, Image(kWaiting));
  ObrTask* task = Make<ObrTaskDownload>(1).release();
  ASSERT_NE(task, nullptr);
  seen.task = task;
  ASSERT_EQ(Dispatch(task), 0);
  EXPECT_EQ(seen.fetchLocks, 1);
  EXPECT_EQ(seen.state, kWaiting);
  ASSERT_TRUE(InState(task, kFinished));
  // The worker lowers its own hold after the run has ended.
  EXPECT_TRUE(Eventually([&] { return task->getFetchLockCount() == 0; }));
  manager_->broadcaster().RemoveListener(listener, &seen);
}

// A fetch-locked task is passed over by idle workers until allowTaskFetch.
TEST_F(ExecutorTest, FetchLockedTaskWaitsForAllow) {
  ObrTask* locked = Download(1, 9);
  manager_->downloadExecutor().prohibitTaskFetch(*locked);
  ObrTask* other = Download(2, 1);
  ASSERT_EQ(Startup(), 0);
  ASSERT_TRUE(InState(other, kFinished));
  EXPECT_EQ(locked->getState(), kWaiting);
  EXPECT_EQ(ActScript::Made().size(), 1u);
  manager_->downloadExecutor().allowTaskFetch(*locked);
  ASSERT_TRUE(InState(locked, kFinished));
  // The worker lets the task go after its run has ended it.
  EXPECT_TRUE(Eventually([&] { return locked->getFetchLockCount() == 0; }));
}

// Every worker busy: ReserveWorker cancels the running task that matters least, waits for its
// run, starts it again (waiting) and the started task gets the freed worker.
TEST_F(ExecutorTest, ReserveWorkerChoosesTheVictim) {
  struct Running {
    int kind;  // 1 download, 3 Tesvin (network)
    uint64_t priority;
    bool cancellable;
  };
  struct Case {
    const char* what;
    std::vector<Running> running;  // ids 1 to 5 in this order
    int victim;                    // 0: none can be cancelled
  } cases[] = {
      {"lowest priority, newest id",
       {{1, 5, true}, {1, 3, true}, {1, 3, true}, {1, 7, true}, {1, 9, true}},
       3},
      {"a Tesvin task first",
       {{1, 5, true}, {3, 50, true}, {1, 1, true}, {3, 60, true}, {1, 9, true}},
       2},
      {"not postponable skipped",
       {{1, 1, false}, {1, 3, true}, {1, 2, true}, {1, 7, true}, {1, 9, true}},
       3},
      {"nothing cancellable",
       {{1, 1, false}, {1, 3, false}, {3, 2, false}, {1, 7, false}, {1, 9, false}},
       0},
  };
  int base = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewManager(/*wipe=*/true);
    ActScript::Set({{.block = true}});
    ASSERT_EQ(Startup(), 0);
    std::vector<ObrTask*> tasks;
    for (size_t i = 0; i < c.running.size(); ++i) {
      const Running& r = c.running[i];
      int id = base + int(i) + 1;
      ObrTask* task = r.kind == 3
                          ? static_cast<ObrTask*>(Add<ObrTaskTesvin>(id, Tesvin(2), r.priority))
                          : Download(id, r.priority);
      if (!r.cancellable) task->ProhibitCancel();
      tasks.push_back(task);
      ASSERT_TRUE(ActScript::WaitBlocked(int(i) + 1));
    }
    ObrTask* started = Download(base + 6, 0, kStopped);
    ASSERT_EQ(started->Start(), 0);
    started->setPriority(100);  // the task manager's next priority (Start re-reads the stored 0)
    int rc = manager_->downloadExecutor().ReserveWorker();
    if (c.victim == 0) {
      EXPECT_EQ(rc, obr::kObrErrNoSuchTask);
      EXPECT_EQ(ActScript::Cancelled(), 0);
      EXPECT_EQ(started->getState(), kWaiting);
      for (ObrTask* task : tasks) task->AllowCancel();
    } else {
      EXPECT_EQ(rc, 0);
      ObrTask* victim = tasks[size_t(c.victim - 1)];
      EXPECT_EQ(victim->getState(), kWaiting);
      EXPECT_EQ(ActScript::Cancelled(), 1);
      ASSERT_TRUE(ActScript::WaitBlocked(6));
      EXPECT_EQ(started->getState(), kRunning);
      for (ObrTask* task : tasks) {
        if (task != victim) {
          EXPECT_EQ(task->getState(), kRunning);
        }
      }
    }
    ActScript::Release();
    DropManager();
    base += 10;
  }
}

TEST_F(ExecutorTest, StopById) {
  auto& executor = manager_->downloadExecutor();
  EXPECT_EQ(executor.Stop(42), obr::kObrErrNoSuchTask);
  ObrTask* waiting = Download(1);
  EXPECT_EQ(executor.Stop(1), 0);
  EXPECT_EQ(waiting->getState(), kStopped);
  EXPECT_EQ(Int(1, 101), kStopped);

  ActScript::Set({{.block = true}});
  ObrTask* running = Download(2);
  ASSERT_EQ(Startup(), 0);
  ASSERT_TRUE(ActScript::WaitBlocked(1));
  EXPECT_EQ(executor.Stop(2), 0);
  EXPECT_EQ(ActScript::Cancelled(), 1);
  ASSERT_TRUE(InState(running, kStopped));
  EXPECT_EQ(running->getErrorResult(), 0);
}

// A worker has fetched the task and is making its act when the task is stopped: the act never
// heard of the cancellation (it did not listen yet), and the run ends stopped without an error
// and without the act running.
TEST_F(ExecutorTest, CancelBeforeTheActRunsStopsTheTask) {
  std::mutex mutex;
  std::condition_variable changed;
  bool making = false, stopped = false;
  ActScript::Set({{.answer = 0, .made = [&](ObrTask&) {
                     std::unique_lock<std::mutex> lock(mutex);
                     making = true;
                     changed.notify_all();
                     changed.wait(lock, [&] { return stopped; });
                   }}});
  ObrTask* task = Download(1);
  ASSERT_EQ(Startup(), 0);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return making; }));
  }
  EXPECT_EQ(task->getState(), kRunning);
  EXPECT_EQ(manager_->downloadExecutor().Stop(1), 0);
  EXPECT_TRUE(task->isCanceled());
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    changed.notify_all();
  }
  ASSERT_TRUE(InState(task, kStopped));
  EXPECT_EQ(ActScript::Ran(), 0);
  EXPECT_EQ(ActScript::Cancelled(), 0);
  EXPECT_EQ(task->getErrorResult(), 0);
  EXPECT_EQ(Int(1, 104), 0);
  ASSERT_TRUE(Eventually([&] { return ActScript::Alive() == 0; }));
}

// StartAll starts every task of both queues; StopAll(false) stops the waiting ones, StopAll(true)
// keeps them waiting.
TEST_F(ExecutorTest, StartAllAndStopAll) {
  auto& executor = manager_->downloadExecutor();
  ObrTask* a = Download(1, 0, kStopped);
  ObrTask* b = Add<ObrTaskTesvin>(2, Tesvin(2, kStopped));
  EXPECT_EQ(executor.StartAll(), 0);
  EXPECT_EQ(a->getState(), kWaiting);
  EXPECT_EQ(b->getState(), kWaiting);
  EXPECT_EQ(executor.StopAll(true), 0);
  EXPECT_EQ(a->getState(), kWaiting);
  EXPECT_EQ(executor.StopAll(false), 0);
  EXPECT_EQ(a->getState(), kStopped);
  EXPECT_EQ(b->getState(), kStopped);
  EXPECT_EQ(Int(2, 101), kStopped);
}

// Abort: no new fetch, the running task ends its run; Shutdown joins and cancels nothing.
TEST_F(ExecutorTest, AbortAndShutdown) {
  ActScript::Set({{.block = true}});
  ASSERT_EQ(Startup(), 0);
  ObrTask* running = Download(1, 9);
  ASSERT_TRUE(ActScript::WaitBlocked(1));
  manager_->downloadExecutor().Abort();
  ObrTask* waiting = Download(2, 1);
  std::atomic<bool> joined{false};
  std::thread stopper([&] {
    Shutdown();
    joined = true;
  });
  // The shut-down waits for the run, which nobody cancels.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(joined.load());
  EXPECT_EQ(ActScript::Cancelled(), 0);
  ActScript::Release();
  stopper.join();
  EXPECT_EQ(running->getState(), kFinished);
  EXPECT_EQ(waiting->getState(), kWaiting);
  EXPECT_EQ(ActScript::Made().size(), 1u);
}

// A task taken out of the queues right as its run ends can be released once WaitForWorkerDone
// returns: the worker has made its last touch (the sanitizer build sees any later one).
TEST_F(ExecutorTest, ReleaseAfterTheWorkerLetsGo) {
  auto& executor = manager_->downloadExecutor();
  ASSERT_EQ(Startup(), 0);
  // While a worker runs the task, the wait goes on; it ends after the worker's last step.
  ActScript::Set({{.block = true}});
  ObrTask* running = Download(2);
  ASSERT_TRUE(ActScript::WaitBlocked(1));
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    executor.WaitForWorkerDone(*running);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  ActScript::Release();
  waiter.join();
  EXPECT_EQ(running->getState(), kFinished);
  EXPECT_EQ(running->getFetchLockCount(), 0);
  ObrTaskList first;
  executor.RemoveIf(first, [](ObrTask*) { return true; });
  for (ObrTask* task : first) task->Release();
  ActScript::Set({});
  for (int round = 0; round < 40; ++round) {
    ObrTask* task = Download(1);
    ASSERT_TRUE(InState(task, kFinished));
    ObrTaskList removed;
    executor.RemoveIf(removed, [](ObrTask*) { return true; });
    ASSERT_EQ(removed.size(), 1u);
    task->WaitForNotRunning(0);
    executor.WaitForWorkerDone(*task);
    EXPECT_EQ(task->getFetchLockCount(), 0);
    task->Release();
  }
}

// Startup after Shutdown starts no thread; idle workers make no system call while nothing
// happens (no polling): their context switches stand still.
TEST_F(ExecutorTest, IdleWorkersSleepAndRestartStartsNothing) {
  // A runtime's helper thread that starts with the process's first thread (ThreadSanitizer's)
  // is there before the count is taken, and so is not taken for a worker.
  std::thread([] {}).join();
  std::map<std::string, long> before = ThreadSwitches();
  ASSERT_EQ(Startup(), 0);
  auto workers = [&] {
    std::map<std::string, long> out;
    for (const auto& [tid, count] : ThreadSwitches()) {
      if (!before.count(tid)) out[tid] = count;
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return workers().size() == 6; }));
  // Every worker has reached its wait: each sleeps (not merely waits for a processor on a loaded
  // machine, which looks the same to the switch count) on a futex, and two readings 20 ms apart
  // agree.
  auto asleep = [](const std::string& tid) {
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string line;
    bool sleeping = false;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0) {
        size_t at = line.find_first_not_of(" \t", 6);
        sleeping = at != std::string::npos && line[at] == 'S';
      }
    }
    std::ifstream wchan("/proc/self/task/" + tid + "/wchan");
    std::string where;
    wchan >> where;
    return sleeping &&
           (where.find("futex") != std::string::npos || where == "0");  // "0": hidden here
  };
  std::map<std::string, long> settled;
  ASSERT_TRUE(Eventually([&] {
    settled = workers();
    for (const auto& entry : settled) {
      if (!asleep(entry.first)) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return settled == workers();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(workers(), settled);
  Shutdown();
  EXPECT_TRUE(workers().empty());
  EXPECT_EQ(Startup(), 0);
  EXPECT_TRUE(workers().empty());
}

// The download executor's choice between its two queues, read through a probe that calls its
// fetch directly.
struct FetchProbe : obr::ObrTaskDownloadExecutor {
  using ObrTaskDownloadExecutor::fetchTask;
  using ObrTaskDownloadExecutor::ObrTaskDownloadExecutor;
};

TEST_F(ExecutorTest, DownloadWinsPriorityTies) {
  struct Case {
    int download, tesvin;  // priorities; -1: no task
    int expected;          // id: 1 the download, 2 the Tesvin task, 0 nothing
  } cases[] = {{5, 5, 1}, {5, 6, 2}, {6, 5, 1}, {-1, 5, 2}, {5, -1, 1}, {-1, -1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.download << " " << c.tesvin);
    NewManager(/*wipe=*/true);
    FetchProbe probe(manager_->downloadQueue(), manager_->tesvinQueue(), manager_->factory());
    if (c.download >= 0) Download(1, uint64_t(c.download));
    if (c.tesvin >= 0) Add<ObrTaskTesvin>(2, Tesvin(2), uint64_t(c.tesvin));
    ObrTask* out = nullptr;
    EXPECT_EQ(probe.fetchTask(out), c.expected != 0);
    EXPECT_EQ(out ? out->getTaskId() : 0, c.expected);
  }
}

TEST_F(ExecutorTest, PrioritizeAddOnsOfOneTitle) {
  Keys otherTitle = Package(7);
  otherTitle = Without(Without(otherTitle, 116), 124);
  otherTitle.push_back(Key::Text(116, "XY0001-ZZZZ99999_00-0123456789ABCDEF"));
  otherTitle.push_back(Key::Text(124, "ZZZZ99999"));
  Keys tesvinAddOn = Tesvin(2);
  std::erase_if(tesvinAddOn, [](const Key& k) { return k.key == 107; });
  tesvinAddOn.push_back(Key::I32(107, 7));
  struct Case {
    int id;
    Keys keys;
    bool tesvin;
    uint64_t expected;
  } cases[] = {
      {1, Package(7), false, 77}, {2, Package(12), false, 77}, {3, Package(6), false, 1},
      {4, Package(8), false, 1},  {5, otherTitle, false, 1},   {6, tesvinAddOn, true, 77},
      {7, Tesvin(2), true, 1},
  };
  std::vector<ObrTask*> tasks;
  for (const Case& c : cases) {
    tasks.push_back(c.tesvin ? static_cast<ObrTask*>(Add<ObrTaskTesvin>(c.id, c.keys, 1))
                             : Add<ObrTaskDownload>(c.id, c.keys, 1));
  }
  manager_->downloadExecutor().PrioritizeDownloadGameAc(obr::obrstring(kTitleId), 77);
  for (size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(tasks[i]->getPriority(), cases[i].expected) << "task " << cases[i].id;
    EXPECT_EQ(Wide(cases[i].id, 120), 0u);  // memory only
  }
}

// Game events reach every Tesvin task; only the one of that title passes them on.
TEST_F(ExecutorTest, GameEventsReachTesvinTasks) {
  struct Listener : obr::IObrGameListener {
    std::vector<std::string> log;
    void GameDiscInserted(const obr::obrstring& t) override { log.push_back("in " + S(t)); }
    void GameDiscEjected(const obr::obrstring& t) override { log.push_back("out " + S(t)); }
    void GameWillStart(const obr::obrstring& t) override { log.push_back("start " + S(t)); }
    void GameStopped(const obr::obrstring& t) override { log.push_back("stop " + S(t)); }
    void GameSuspended(const obr::obrstring& t) override { log.push_back("suspend " + S(t)); }
    void GameWillResume(const obr::obrstring& t) override { log.push_back("resume " + S(t)); }
    static std::string S(const obr::obrstring& t) { return std::string(t.data(), t.size()); }
  } mine, other;
  Keys otherKeys = Without(Without(Tesvin(2), 116), 124);
  otherKeys.push_back(Key::Text(116, "XY0001-ZZZZ99999_00-0123456789ABCDEF"));
  otherKeys.push_back(Key::Text(124, "ZZZZ99999"));
  ObrTaskTesvin* a = Add<ObrTaskTesvin>(1, Tesvin(2));
  ObrTaskTesvin* b = Add<ObrTaskTesvin>(2, otherKeys);
  Download(3);
  a->SetGameListener(mine);
  b->SetGameListener(other);
  auto& executor = manager_->downloadExecutor();
  obr::obrstring title(kTitleId);
  executor.GameDiscInserted(title);
  executor.GameDiscEjected(title);
  executor.GameWillStart(title);
  executor.GameStopped(title);
  executor.GameSuspended(title);
  executor.GameWillResume(obr::obrstring("ZZZZ99999"));
  std::string t = kTitleId;
  EXPECT_EQ(mine.log, (std::vector<std::string>{"in " + t, "out " + t, "start " + t, "stop " + t,
                                                "suspend " + t}));
  EXPECT_EQ(other.log, std::vector<std::string>{"resume ZZZZ99999"});
  a->ResetGameListener();
  b->ResetGameListener();

  ObrTask* found = nullptr;
  EXPECT_TRUE(executor.findTesvinTaskByTitleID(title, found));
  EXPECT_EQ(found, a);
  found = nullptr;
  EXPECT_FALSE(executor.findTesvinTaskByTitleID(obr::obrstring("NONE00000"), found));
  EXPECT_EQ(found, nullptr);
}

// findIf takes a match in the download queue before one in the Tesvin queue; Copy lists the
// download queue first; RemoveIf empties both into one list, each task told once.
TEST_F(ExecutorTest, WalksPreferTheDownloadQueue) {
  Add<ObrTaskTesvin>(1, Tesvin(2));
  Download(2);
  Download(3);
  auto& executor = manager_->downloadExecutor();
  ObrTask* found = nullptr;
  EXPECT_TRUE(executor.FindIf(found, [](ObrTask*) { return true; }));
  EXPECT_EQ(found->getTaskId(), 2);
  ObrTaskList all;
  executor.Copy(all);
  std::vector<int> ids;
  for (ObrTask* task : all) ids.push_back(task->getTaskId());
  EXPECT_EQ(ids, (std::vector<int>{2, 3, 1}));
  ClearEvents();
  ObrTaskList removed;
  executor.RemoveIf(removed, [](ObrTask* t) { return t->getTaskId() != 3; });
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(Events(), (std::vector<Event>{{1, 2, removed.front()->getParam().value},
                                          {1, 1, removed.back()->getParam().value}}));
  for (ObrTask* task : removed) task->Release();
}

// The dispatcher sends each kind to its queue (an upload wakes the upload worker) and passes a
// full queue's refusal on.
TEST_F(ExecutorTest, DispatcherSendsEachKindToItsQueue) {
  ASSERT_EQ(Startup(), 0);
  Keys upload = Base(2, 1);
  upload.push_back(Key::I32(300, 1));  // Facebook
  ObrTask* up = Add<ObrTaskUpload>(1, upload);
  ObrTask* tesvin = Add<ObrTaskTesvin>(2, Tesvin(2));
  ObrTask* down = Download(3);
  EXPECT_EQ(manager_->uploadQueue().tasks().front(), up);
  EXPECT_EQ(manager_->tesvinQueue().tasks().front(), tesvin);
  EXPECT_EQ(manager_->downloadQueue().tasks().front(), down);
  for (ObrTask* task : {up, tesvin, down}) ASSERT_TRUE(InState(task, kFinished));
  Shutdown();

  // 64 unfinished downloads, in memory: the 65th is refused and marked deleted.
  for (int id = 100; id < 164; ++id) {
    ObrTask* task = new ObrTaskDownload(id, *broadcaster_);
    task->setParam(QuvPyrkTaskParam{1u | 1u << 8});
    ASSERT_EQ(Dispatch(task), 0);
  }
  WriteTask(200, Image());
  ObrTask* refused = Make<ObrTaskDownload>(200).release();
  EXPECT_EQ(manager_->dispatcher().Invoke(*refused), obr::kObrErrQueueRefused);
  EXPECT_EQ(Dispatch(refused), obr::kObrErrQueueRefused);
  EXPECT_TRUE(Exists(200, "delete"));
}

// A game patch that reaches run status 3 and 4 on a worker: the installed check answers
// "not supported", so its title's Tesvin task is never held, and the fetch lock that the task
// manager gave that task stays.
TEST_F(ExecutorTest, PatchHooksLeaveTesvinTaskAlone) {
  ObrTaskTesvin* tesvin = Add<ObrTaskTesvin>(1, Tesvin(2, kStopped));
  manager_->tesvinQueue().fetchLock(*tesvin);
  std::vector<int> seen;
  ActScript::Set({{.during = [&](ObrTask& task) {
    for (auto rs : {QUV_PYRK_TASK_RUN_STATE_TRANSFERRED, QUV_PYRK_TASK_RUN_STATE_DONE}) {
      task.setRunStatus(rs, nullptr, false, true);
      seen.push_back(tesvin->getFetchLockCount());
    }
  }}});
  ASSERT_EQ(Startup(), 0);
  ObrTask* patch = Add<ObrTaskDownload>(2, With(Package(8), {Key::I32(109, 0)}));
  ASSERT_TRUE(InState(patch, kFinished));
  EXPECT_EQ(seen, (std::vector<int>{1, 1}));
  EXPECT_EQ(tesvin->getFetchLockCount(), 1);
  EXPECT_EQ(tesvin->getState(), kStopped);
}

// In a death test's child: Startup as a user of our own allowed two more threads; exits 0 when
// it answers the platform's "try again" (35) as the kernel family's code and leaves no thread.
void StartWithTwoThreadsLeft(obr::ObrTaskPooledExecutor& executor) {
  size_t before = ThreadSwitches().size();
  uid_t user = 0x7A34 + uid_t(getpid() % 1000);
  rlimit limit{before + 2, before + 2};
  if (setrlimit(RLIMIT_NPROC, &limit) != 0 || setresgid(user, user, user) != 0 ||
      setresuid(user, user, user) != 0) {
    _exit(2);
  }
  int rc = executor.Startup();
  bool none = ThreadSwitches().size() == before;
  _exit(rc == int32_t(0x80020000u + 35) && none ? 0 : 1);
}

// A worker that cannot start: Startup shuts the executor down (the workers started so far are
// joined) and returns the thread error as the kernel family's code. The child process runs as a
// user of its own with room for two more threads.
TEST_F(ExecutorTest, FailedWorkerStartShutsDown) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a user of its own";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's own thread counts against the limit";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartWithTwoThreadsLeft(manager_->downloadExecutor()), testing::ExitedWithCode(0),
              "");
}

// Restart: the stored tasks come back through the factory, a running one set waiting, each
// queued by kind, and they finish; finished, auto-delete and deleted ones are not run.
TEST_F(ExecutorTest, RestartResumesStoredTasks) {
  WriteTask(0x10, Image(kRunning));
  WriteTask(0x11, Image(kWaiting));
  WriteTask(0x12, Tesvin(2, kRunning));
  WriteTask(0x13, Image(kFinished));
  WriteTask(0x14, With(Image(kWaiting), {Key::I32(130, 1)}));
  WriteTask(0x15, Image(kWaiting));
  root_.WriteFile(Folder(0x15) + "/delete", "");
  NewManager();
  EXPECT_GT(manager_->factory().getNextTaskId(), 0x13);
  EXPECT_EQ(Int(0x10, 101), kWaiting);
  EXPECT_EQ(Int(0x12, 101), kWaiting);
  EXPECT_EQ(manager_->downloadQueue().tasks().size(), 3u);
  EXPECT_EQ(manager_->tesvinQueue().tasks().size(), 1u);
  ASSERT_EQ(Startup(), 0);
  for (int id : {0x10, 0x11, 0x12}) {
    EXPECT_TRUE(Eventually([&] { return Int(id, 101) == kFinished; })) << id;
  }
  Shutdown();
  EXPECT_EQ(ActScript::Made().size(), 3u);
  // The folder marked "delete" stays as it was; the one whose mark 130 says its registration
  // never completed holds no task to restore and is gone.
  EXPECT_FALSE(std::filesystem::exists(root_.Path(Folder(0x14))));
  EXPECT_EQ(Int(0x15, 101), kWaiting);
}

}  // namespace
