// Tesvin task control through the task manager (start, create, stop with the disc copy, cancel
// permission, progress, suspension) and the game, disc and system notifications, on the daemon's
// clock driven poll by poll.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/service/tesvin_manager_test_support.h"
#include "tests/support/bdcopy_copier.h"
#include "tests/support/clock_drive.h"
#include "tests/support/granting_doubles.h"
#include "tests/support/log_capture.h"
#include "tests/support/tesvin_files.h"

namespace {

using obr::ObrTask;
using obr::ObrTaskManager;
using obr::ObrTaskTesvin;
using quvtest::ActScript;
using tasktest::Key;
using tasktest::kRunning;
using tasktest::kStopped;
using tasktest::kTitleId;
using tasktest::kWaiting;
using tesvinmanagertest::TesvinEvents;
using tesvinmanagertest::TesvinManagerFixture;

constexpr int32_t kNotStarted = int32_t(0x80990002u);
constexpr int32_t kInvalidArgument = int32_t(0x80990004u);
constexpr int32_t kRefused = int32_t(0x80990007u);
constexpr int32_t kQueueRefused = int32_t(0x80990018u);
constexpr int32_t kNoSuchTask = int32_t(0x80990019u);
constexpr int32_t kTvBadArgument = int32_t(0x80B20004u);

constexpr QuvPyrkGameBootType Boot(int type) {
  return QuvPyrkGameBootType(type);
}

// Records the game events a Tesvin task passes to its act.
class GameEvents : public obr::IObrGameListener {
 public:
  void GameDiscInserted(const obr::obrstring& t) override { Record("inserted", t); }
  void GameDiscEjected(const obr::obrstring& t) override { Record("ejected", t); }
  void GameWillStart(const obr::obrstring& t) override { Record("will start", t); }
  void GameStopped(const obr::obrstring& t) override { Record("stopped", t); }
  void GameSuspended(const obr::obrstring& t) override { Record("suspended", t); }
  void GameWillResume(const obr::obrstring& t) override { Record("will resume", t); }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }

 private:
  void Record(const char* name, const obr::obrstring& title) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(std::string(name) + " " + title.c_str());
  }
  std::mutex mutex_;
  std::vector<std::string> names_;
};

class TesvinControlTest : public TesvinManagerFixture {
 protected:
  void TearDown() override {
    if (gameListened_ && manager_) gameListened_->ResetGameListener();
    TesvinManagerFixture::TearDown();
  }

  // Runs call on a thread of its own with the daemon's clock frozen; each time the call sleeps
  // (and `ready` holds) the clock moves by one poll of 100 ms. Returns the number of polls.
  int Polls(
      const std::function<int()>& call, int& rc,
      const std::function<bool()>& ready = [] { return true; }) {
    quvtest::FreezeClock();
    const int baseline = platform::clock::TimedWaiters();
    uint64_t seen = platform::clock::SleepCount();
    std::atomic<bool> done{false};
    std::thread thread([&] {
      rc = call();
      done = true;
    });
    int polls = 0;
    for (;;) {
      bool waiting = tasktest::Eventually([&] {
        return done.load() || (platform::clock::SleepCount() > seen &&
                               platform::clock::TimedWaitersCurrent(baseline + 1) && ready());
      });
      if (!waiting || done.load() || polls > 1000) break;
      ++seen;
      ++polls;
      platform::clock::Advance(100'000);
    }
    while (!done.load()) platform::clock::Advance(int64_t(1) << 40);
    thread.join();
    return polls;
  }

  // A queued Tesvin task whose game events are recorded.
  ObrTaskTesvin* AddWatched(int id, TesvinEvents& events, GameEvents& game) {
    ObrTaskTesvin* task = AddTesvin(id, events);
    if (task) {
      task->SetGameListener(game);
      gameListened_ = task;
    }
    return task;
  }

  ObrTaskTesvin* gameListened_ = nullptr;
};

// A running task only gets the next priority; one that no queue holds is restored and queued
// (message 0) and the start returns once a worker runs it.
TEST_F(TesvinControlTest, StartRunningAndUnqueued) {
  ActScript::Set({{.block = true}});
  ASSERT_EQ(Startup(), 0);
  TesvinEvents events;
  ObrTaskTesvin* running = AddTesvin(1, events);
  ASSERT_TRUE(ActScript::WaitBlocked(1));
  const uint64_t counter = manager_->getPriorityCounter();
  int rc = -1;
  EXPECT_EQ(Polls([&] { return manager_->startTesvinTask(1, false); }, rc), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(running->getPriority(), counter + 1);
  EXPECT_EQ(Wide(1, 108), counter + 1);
  EXPECT_EQ(ActScript::Ran(), 1);

  // Stored, stopped, in no queue.
  WriteTask(2, TaskKeys(kStopped));
  ClearEvents();
  EXPECT_LE(Polls([&] { return manager_->startTesvinTask(2, false); }, rc,
                  [] { return ActScript::Alive() == 2; }),
            1);
  EXPECT_EQ(rc, 0);
  ObrTask* task = nullptr;
  ASSERT_TRUE(manager_->findTask(2, task));
  EXPECT_EQ(task->getState(), kRunning);
  EXPECT_EQ(task->getPriority(), counter + 2);
  ASSERT_FALSE(Events().empty());
  EXPECT_EQ(Events().front().msg, 0);
  EXPECT_EQ(Events().front().taskId, 2);
  ActScript::Release();
  // An id with no folder: the restore's error, nothing queued.
  EXPECT_LT(manager_->startTesvinTask(77, false), 0);
  EXPECT_FALSE(manager_->findTask(77, task));
}

// A second start of a running task while downloads hold every other worker: it only gets the
// next priority; no worker is freed for it, so no act is cancelled and every task keeps running.
TEST_F(TesvinControlTest, ASecondStartWithEveryWorkerBusyChangesNothingElse) {
  ActScript::Set({{.block = true}});
  ASSERT_EQ(Startup(), 0);
  TesvinEvents events;
  std::vector<ObrTask*> running = {AddTesvin(1, events)};
  ASSERT_TRUE(ActScript::WaitBlocked(1));
  for (int id = 2; id <= 5; ++id) {
    running.push_back(Add<obr::ObrTaskDownload>(id, tasktest::Image()));
    ASSERT_TRUE(ActScript::WaitBlocked(id));
  }
  const uint64_t counter = manager_->getPriorityCounter();
  int rc = -1;
  EXPECT_EQ(Polls([&] { return manager_->startTesvinTask(1, false); }, rc), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(running.front()->getPriority(), counter + 1);
  EXPECT_EQ(ActScript::Cancelled(), 0);
  for (ObrTask* task : running) {
    EXPECT_EQ(task->getState(), kRunning) << "task " << task->getTaskId();
  }
  EXPECT_EQ(ActScript::Ran(), 5);
  ActScript::Release();
}

// The wait ends at once for a finished task and for one held from the workers, and after 100
// polls (10 s) for one that no worker takes.
TEST_F(TesvinControlTest, StartWaitIsBounded) {
  TesvinEvents events;
  AddTesvin(1, events, tasktest::With(TaskKeys(tasktest::kFinished), {}));
  AddTesvin(2, events);
  AddTesvin(3, events);
  ASSERT_EQ(manager_->taskFetchLock(2), 0);
  int rc = -1;
  EXPECT_EQ(Polls([&] { return manager_->startTesvinTask(1, false); }, rc), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Polls([&] { return manager_->startTesvinTask(2, false); }, rc), 0);
  EXPECT_EQ(rc, 0);
  // No worker runs: waiting all along.
  EXPECT_EQ(Polls([&] { return manager_->startTesvinTask(3, false); }, rc), 100);
  EXPECT_EQ(rc, 0);
  // Shutting down: no wait.
  obr::ObrUT::requestShutdown();
  EXPECT_EQ(Polls([&] { return manager_->startTesvinTask(3, false); }, rc), 0);
  obr::ObrUT::clearShutdownRequest();
}

// Started with cancelling prohibited, the running task refuses a stop until its title allows it.
TEST_F(TesvinControlTest, ProhibitedCancel) {
  ActScript::Set({{.block = true}});
  ASSERT_EQ(Startup(), 0);
  TesvinEvents events;
  AddTesvin(1, events);
  ASSERT_TRUE(ActScript::WaitBlocked(1));
  int rc = -1;
  Polls([&] { return manager_->startTesvinTask(1, true); }, rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ObrTaskManager::stop_download_task(1), kRefused);
  EXPECT_EQ(ActScript::Cancelled(), 0);
  EXPECT_EQ(manager_->allowCancelTesvinTask(nullptr), kInvalidArgument);
  EXPECT_EQ(manager_->allowCancelTesvinTask("NONE00000"), kNoSuchTask);
  EXPECT_EQ(manager_->allowCancelTesvinTask(kTitleId), 0);
  EXPECT_EQ(ObrTaskManager::stop_download_task(1), 0);
  EXPECT_TRUE(tasktest::Eventually([] { return ActScript::Cancelled() == 1; }));
}

// A new Tesvin task for a download task's package; a full Tesvin queue refuses it, which is
// printed, and it does not come back at the next start.
TEST_F(TesvinControlTest, CreateTesvinTask) {
  // What the factory copies from the download task.
  Add<obr::ObrTaskDownload>(
      1, tasktest::With(tasktest::Package(),
                        {Key::I32(112, 0), Key::I32(117, 1), Key::U64(403, 1),
                         Key::Text(405, std::string(6, '\0')), Key::I32(500, 0)}));
  ASSERT_EQ(manager_->createTesvinTask(1), 0);
  obr::ObrTaskTesvin* created = nullptr;
  ASSERT_TRUE(manager_->findTesvinTask(tasktest::kContentId, created));
  const int firstId = created->getTaskId();
  EXPECT_EQ(created->getPriority(), 0u);
  EXPECT_LT(manager_->createTesvinTask(99), 0);  // no such download task

  // Fill the Tesvin queue with unfinished tasks (in memory only).
  for (int i = 0; i < int(ObrTaskManager::kTesvinQueueUnfinishedMax) - 1; ++i) {
    ASSERT_EQ(manager_->tesvinQueue().insertTask(*new ObrTaskTesvin(5000 + i, *broadcaster_)), 0);
  }
  quvtest::LogCapture log;
  EXPECT_EQ(manager_->createTesvinTask(1), kQueueRefused);
  EXPECT_TRUE(log.Contains("Could not add new Tesvin task.\n")) << log.Text();

  NewManager();
  int found = 0;
  manager_->downloadExecutor().ForEach([&](ObrTask* t) {
    if (t->getType() == ObrTask::kTypeTesvin) ++found;
  });
  EXPECT_EQ(found, 1);  // only the first
  EXPECT_TRUE(manager_->findTesvinTask(firstId, created));
}

// Suspension is key 411 and the task's listeners; reading it; a failed store tells nobody.
TEST_F(TesvinControlTest, SuspendAndResume) {
  bool suspended = true;
  EXPECT_EQ(manager_->tesvinSuspend(nullptr), kTvBadArgument);
  EXPECT_EQ(manager_->tesvinResume(nullptr), kTvBadArgument);
  EXPECT_EQ(manager_->tesvinIsSuspended(nullptr, suspended), kTvBadArgument);
  EXPECT_EQ(manager_->tesvinSuspend("NONE00000"), kNoSuchTask);
  EXPECT_EQ(manager_->tesvinIsSuspended("NONE00000", suspended), kNoSuchTask);

  TesvinEvents events;
  AddTesvin(4, events);
  EXPECT_EQ(manager_->tesvinIsSuspended(kTitleId, suspended), 0);  // no key 411
  EXPECT_FALSE(suspended);
  ASSERT_EQ(manager_->tesvinSuspend(kTitleId), 0);
  EXPECT_EQ(Int(4, 411), 1);
  EXPECT_EQ(manager_->tesvinIsSuspended(kTitleId, suspended), 0);
  EXPECT_TRUE(suspended);
  ASSERT_EQ(manager_->tesvinResume(kTitleId), 0);
  EXPECT_EQ(Int(4, 411), 0);
  EXPECT_EQ(manager_->tesvinIsSuspended(kTitleId, suspended), 0);
  EXPECT_FALSE(suspended);
  EXPECT_EQ(events.Names(), (std::vector<std::string>{"suspended", "resumed"}));

  BlockWrites(4);
  EXPECT_LT(manager_->tesvinSuspend(kTitleId), 0);
  EXPECT_EQ(events.Names().size(), 2u);
  UnblockWrites(4);
  // A database that cannot be read is an error, not "not suspended".
  std::filesystem::remove_all(root_.Path("/user/pyrk/task/00000004"));
  EXPECT_LT(manager_->tesvinIsSuspended(kTitleId, suspended), 0);
}

// Progress by content id; sizes of a download task's id.
TEST_F(TesvinControlTest, ProgressAndSizes) {
  Add<obr::ObrTaskDownload>(1, tasktest::Package());
  TesvinEvents events;
  AddTesvin(2, events);
  QuvPyrkTaskProgress progress{};
  progress.status = 0xFFFF;
  EXPECT_EQ(manager_->getTesvinProgress(tasktest::kContentId, progress), 0);
  EXPECT_EQ(progress.status & 3u, uint32_t(kWaiting));
  EXPECT_EQ(manager_->getTesvinProgress("not a content id", progress), kNoSuchTask);
  uint64_t size = 0;
  EXPECT_EQ(manager_->tesvinGetTotalSize(1, {0}, size), int32_t(0x80B20009u));
  EXPECT_EQ(manager_->tesvinGetTransferredSize(1, {0}, size), int32_t(0x80B20009u));
}

// ---------------------------------------------------------------------------------------------
// Notifications.

using NotifyTest = TesvinControlTest;

// A title of 8 or 10 characters is refused everywhere; will-start and stopped change the
// launched applications all the same.
TEST_F(NotifyTest, BadTitles) {
  for (const char* title : {"ABCD1234", "ABCD123456"}) {
    EXPECT_EQ(ObrTaskManager::notify_game_disc_inserted(title), kInvalidArgument);
    EXPECT_EQ(ObrTaskManager::notify_game_disc_ejected(title), kInvalidArgument);
    EXPECT_EQ(ObrTaskManager::notify_game_will_delete(title), kInvalidArgument);
    for (int boot = 0; boot <= 5; ++boot) {
      EXPECT_EQ(ObrTaskManager::notify_game_start_boot(title, Boot(boot)), kInvalidArgument);
      EXPECT_EQ(ObrTaskManager::notify_game_stop_boot(title, Boot(boot)), kInvalidArgument);
      EXPECT_EQ(ObrTaskManager::notify_game_will_resume(title, Boot(boot)), kInvalidArgument);
      EXPECT_EQ(ObrTaskManager::notify_game_suspended(title, Boot(boot)), kInvalidArgument);
    }
    bool running = false;
    EXPECT_EQ(ObrTaskManager::notify_game_will_start(title, Boot(1)), kInvalidArgument);
    ASSERT_EQ(obr::ObrAppUT::IsApplicationRunning(title, running), 0);
    EXPECT_TRUE(running) << title;
    EXPECT_EQ(ObrTaskManager::notify_game_stopped(title, Boot(1)), kInvalidArgument);
    ASSERT_EQ(obr::ObrAppUT::IsApplicationRunning(title, running), 0);
    EXPECT_FALSE(running) << title;
  }
  EXPECT_EQ(ObrTaskManager::notify_game_will_start(nullptr, Boot(1)), kInvalidArgument);
  EXPECT_EQ(ObrTaskManager::notify_game_stopped(nullptr, Boot(1)), kInvalidArgument);
}

// Boot types: start and stop boot take 1 to 4 (1 drives the disc copy); will resume and
// suspended 1 and 2; stopped 1 to 3, a refused 4 after leaving the launched applications.
TEST_F(NotifyTest, BootTypes) {
  quvtest::GrantingController controller;
  obr::ObrBdScheduler::SetController(&controller);
  struct Case {
    const char* name;
    int (*notify)(const char*, QuvPyrkGameBootType);
    std::vector<int> accepted;
  };
  const Case cases[] = {
      {"start boot", &ObrTaskManager::notify_game_start_boot, {1, 2, 3, 4}},
      {"stop boot", &ObrTaskManager::notify_game_stop_boot, {1, 2, 3, 4}},
      {"will resume", &ObrTaskManager::notify_game_will_resume, {1, 2}},
      {"suspended", &ObrTaskManager::notify_game_suspended, {1, 2}},
      {"stopped", &ObrTaskManager::notify_game_stopped, {1, 2, 3}},
      {"will start", &ObrTaskManager::notify_game_will_start, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    for (int boot = 0; boot <= 5; ++boot) {
      const bool accepted =
          std::find(c.accepted.begin(), c.accepted.end(), boot) != c.accepted.end();
      EXPECT_EQ(c.notify(kTitleId, Boot(boot)), accepted ? 0 : kInvalidArgument)
          << c.name << " " << boot;
    }
  }
  EXPECT_TRUE(controller.calls.empty());  // nothing holds the drive: every call was refused
  bool running = true;
  EXPECT_EQ(ObrTaskManager::notify_game_stopped(kTitleId, Boot(4)), kInvalidArgument);
  ASSERT_EQ(obr::ObrAppUT::IsApplicationRunning(kTitleId, running), 0);
  EXPECT_FALSE(running);
  EXPECT_EQ(ObrTaskManager::notify_game_will_delete(kTitleId), 0);
}

// Will start: 4 forwards only; 3 starts the task with cancelling prohibited and leaves the
// add-ons; 1 and 2 give the title's add-ons the counter's value without advancing it.
TEST_F(NotifyTest, WillStart) {
  TesvinEvents events;
  GameEvents game;
  ObrTaskTesvin* task = AddWatched(1, events, game);
  ObrTask* addOn = Add<obr::ObrTaskDownload>(2, tasktest::Package(7), 3);
  ObrTask* other = Add<obr::ObrTaskDownload>(
      3,
      tasktest::With(tasktest::Without(tasktest::Package(7), 124), {Key::Text(124, "OTHR00000")}),
      3);
  ASSERT_EQ(manager_->taskFetchLock(1), 0);  // no wait for a worker
  const uint64_t counter = manager_->getPriorityCounter();

  EXPECT_EQ(ObrTaskManager::notify_game_will_start(kTitleId, Boot(4)), 0);
  EXPECT_EQ(task->getPriority(), 0u);
  EXPECT_EQ(manager_->getPriorityCounter(), counter);
  EXPECT_EQ(ObrTaskManager::notify_game_will_start(kTitleId, Boot(3)), 0);
  EXPECT_EQ(task->getPriority(), counter + 1);
  EXPECT_FALSE(task->CanCancel());
  EXPECT_EQ(addOn->getPriority(), 3u);
  for (int boot : {1, 2}) {
    EXPECT_EQ(ObrTaskManager::notify_game_will_start(kTitleId, Boot(boot)), 0);
    EXPECT_EQ(manager_->getPriorityCounter(), counter + 1 + boot);
    EXPECT_EQ(addOn->getPriority(), counter + 1 + boot);
  }
  EXPECT_EQ(other->getPriority(), 3u);
  EXPECT_EQ(game.Names(), std::vector<std::string>(4, "will start ABCD12345"));

  // Stopped gives cancelling back and forwards.
  EXPECT_EQ(ObrTaskManager::notify_game_stopped(kTitleId, Boot(2)), 0);
  EXPECT_TRUE(task->CanCancel());
  EXPECT_EQ(game.Names().back(), "stopped ABCD12345");
  EXPECT_EQ(ObrTaskManager::notify_game_suspended(kTitleId, Boot(2)), 0);
  EXPECT_EQ(ObrTaskManager::notify_game_will_resume(kTitleId, Boot(1)), 0);
  EXPECT_EQ(game.Names().size(), 7u);
}

// Disc inserted: without a task 0x80990019 and the facade untouched; with one, the disc copy is
// opened and ripping, the task started, the event forwarded. Ejected returns the stop's result
// (the refusing facade's without a controller) and forwards all the same.
TEST_F(NotifyTest, Disc) {
  quvtest::GrantingController controller;
  obr::ObrBdScheduler::SetController(&controller);
  EXPECT_EQ(ObrTaskManager::notify_game_disc_inserted(kTitleId), kNoSuchTask);
  EXPECT_TRUE(controller.calls.empty());

  quvtest::PkgHeader header;
  header.packageSize = 16 * tesvinmanagertest::kBlock;
  header.entries = {{0x1001, 0, 0, uint32_t(tesvinmanagertest::kBlock), 0x100}};
  quvtest::WriteDiscPackage(root_, kTitleId, header);
  std::filesystem::create_directories(root_.Path("/system_data/tesvin/ABCD12345"));
  quvtest::BdCopyCopier copier(root_.Path("/system_data/tesvin/ABCD12345/bdcopy.pbm"), 16);

  TesvinEvents events;
  GameEvents game;
  ObrTaskTesvin* task = AddWatched(1, events, game);
  ASSERT_EQ(manager_->taskFetchLock(1), 0);
  const uint64_t counter = manager_->getPriorityCounter();
  ASSERT_EQ(ObrTaskManager::notify_game_disc_inserted(kTitleId), 0);
  EXPECT_EQ(controller.calls, (std::vector<std::string>{"InsertedDisc", "StartRipping"}));
  EXPECT_EQ(task->getPriority(), counter + 1);
  EXPECT_EQ(game.Names(), std::vector<std::string>{"inserted ABCD12345"});

  controller.calls.clear();
  EXPECT_EQ(ObrTaskManager::notify_game_start_boot(kTitleId, Boot(1)), 0);
  EXPECT_EQ(ObrTaskManager::notify_game_stop_boot(kTitleId, Boot(1)), 0);
  EXPECT_EQ(ObrTaskManager::notify_game_disc_ejected(kTitleId), 0);
  EXPECT_EQ(controller.calls,
            (std::vector<std::string>{"Stop", "StartRipping", "Stop", "Stop", "EjectedDisc"}));
  EXPECT_EQ(task->getState(), kStopped);
  EXPECT_EQ(game.Names().back(), "ejected ABCD12345");

  // Nothing holds the drive now: the facade refuses the stop.
  EXPECT_EQ(ObrTaskManager::notify_game_disc_ejected(kTitleId), kRefused);
  EXPECT_EQ(game.Names().size(), 3u);
  EXPECT_EQ(manager_->stopBdCopy(kTitleId), kRefused);
}

// System ready needs no manager.
TEST_F(NotifyTest, SystemReady) {
  EXPECT_EQ(ObrTaskManager::notify_system_ready(), 0);
  DropManager();
  EXPECT_EQ(ObrTaskManager::notify_system_ready(), 0);
  EXPECT_TRUE(obr::ObrUT::isSystemReady());
  EXPECT_EQ(ObrTaskManager::notify_game_disc_inserted(kTitleId), kNotStarted);
  EXPECT_EQ(ObrTaskManager::notify_game_will_start(kTitleId, Boot(1)), kNotStarted);
}

}  // namespace
