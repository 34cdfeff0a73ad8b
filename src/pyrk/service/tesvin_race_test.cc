// Three threads of callers (game notifications, reverts, calls by handle and by title) against
// one Tesvin task whose act installs on a worker, while another worker's act creates Tesvin
// tasks without the service lock, as the package install act does. Built once more for a
// ThreadSanitizer build (ctest -L tsan there).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pyrk/acts/obr_tesvin_state.h"
#include "pyrk/service/tesvin_manager_test_support.h"
#include "tests/support/granting_doubles.h"

namespace {

using obr::ObrTaskManager;
using obr::ObrTaskTesvin;
using obr::obrvector;
using quvtest::ActScript;
using tasktest::Key;
using tasktest::kTitleId;
using tesvinmanagertest::TesvinEvents;

// The Tesvin task whose act repeatedly links and unlinks the engine; the callers' by-handle calls
// all address this id.
constexpr int kInstallingTask = 1;
constexpr int kDownloadTask = 2;
// The number of createTesvinTask calls the download act makes. Each must return 0, because the
// test waits until created reaches this count.
constexpr int kCreated = 20;
// Rounds for the notification and revert threads; the by-handle thread runs ten times as many,
// 400.
constexpr int kRounds = 40;

class TesvinRaceTest : public tesvinmanagertest::TesvinManagerFixture {};

TEST_F(TesvinRaceTest, CallersAgainstAnInstallingActAndACreatingWorker) {
  WritePackage();
  quvtest::LaunchHookDouble hook;
  quvtest::GrantingController controller;
  // Registered with the scheduler so the acts get to run; the fixture's TearDown clears it again.
  obr::ObrBdScheduler::SetController(&controller);

  // The installing act's engine: the package's six chunks.
  obr::ObrTesvinState engine;
  // Six valid chunks for all languages at requested locus 3, matching the package's six; mask 1 is
  // set only after the list.
  obrvector<obr::ObrTesvinChunk> chunks(6);
  for (uint16_t i = 0; i < chunks.size(); ++i) {
    chunks[i].id = i;
    chunks[i].valid = true;
    chunks[i].language = ~0ull;
    chunks[i].reqLocus = 3;
  }
  ASSERT_EQ(engine.setChunkList(chunks), 0);
  ASSERT_EQ(engine.setLanguageMask(1), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> installed{0};
  std::atomic<int> created{0};
  std::atomic<bool> go{false};  // the callers have begun
  // One script serves both acts: the during hook runs on each act's worker and branches on the
  // task id.
  ActScript::Set({{.during = [&](obr::ObrTask& task) {
    if (task.getTaskId() == kInstallingTask) {
      auto& tesvin = static_cast<ObrTaskTesvin&>(task);
      // Links and unlinks as runs do, bringing chunks in between.
      while (!stop.load()) {
        tesvin.linkTesvin(engine);
        for (uint16_t id = 0; id < 6; ++id) engine.setLocusValue(id, int8_t(installed % 2 ? 3 : 0));
        ++installed;
        tesvin.unlinkTesvin();
      }
    } else if (task.getTaskId() == kDownloadTask) {
      // Creates while the callers call.
      tasktest::Eventually([&] { return go.load(); });
      for (int i = 0; i < kCreated; ++i) {
        if (manager_->createTesvinTask(kDownloadTask) == 0) ++created;
      }
    }
  }}});
  TesvinEvents events;
  AddTesvin(kInstallingTask, events);
  Add<obr::ObrTaskDownload>(
      kDownloadTask, tasktest::With(tasktest::Package(),
                                    {Key::I32(112, 0), Key::I32(117, 1), Key::U64(403, 1),
                                     Key::Text(405, std::string(6, '\0')), Key::I32(500, 0)}));
  ASSERT_EQ(Startup(), 0);
  // Callers start only after one full link/unlink pass, so the installing act is surely running.
  ASSERT_TRUE(tasktest::Eventually([&] { return installed.load() > 0; }));

  std::vector<std::thread> callers;
  callers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Cycles the boot type through 1 to 4; for example, i = 5 gives type 2.
      const QuvPyrkGameBootType boot = QuvPyrkGameBootType(1 + i % 4);
      ObrTaskManager::notify_game_will_start(kTitleId, boot);
      ObrTaskManager::notify_game_suspended(kTitleId, QUV_PYRK_GAME_BOOT_TYPE_2);
      ObrTaskManager::notify_game_will_resume(kTitleId, QUV_PYRK_GAME_BOOT_TYPE_DISC);
      ObrTaskManager::notify_game_stopped(kTitleId, boot);
      ObrTaskManager::notify_game_stop_boot(kTitleId, QUV_PYRK_GAME_BOOT_TYPE_DISC);
    }
  });
  callers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The manager's own methods run under the service lock, with the instance looked up inside
      // it. The static wrappers on the other threads take no such lock here.
      ObrTaskManager::serviceLock().Lock();
      if (ObrTaskManager* m = ObrTaskManager::getInstance()) {
        // Odd rounds revert to scenario "sp", even rounds to "mp".
        EXPECT_EQ(m->tesvinRevertToInitialState(kTitleId, i % 2 ? "sp" : "mp"), 0);
        EXPECT_EQ(m->tesvinRevertToFullState(kTitleId, "", tesvinmanagertest::kSystemLanguage), 0);
        EXPECT_EQ(m->tesvinResume(kTitleId), 0);
      }
      ObrTaskManager::serviceLock().Unlock();
    }
  });
  callers.emplace_back([&] {
    const obrvector<uint16_t> ids{0, 3, 5};
    for (int i = 0; i < kRounds * 10; ++i) {
      obrvector<int8_t> loci;
      const int rc = ObrTaskManager::tesvin_get_locus(kInstallingTask, ids, loci);
      // Only two answers are allowed: 0 while the engine is linked, or no-state while it is not.
      EXPECT_TRUE(rc == 0 || rc == int32_t(0x80B20008u)) << std::hex << rc;
      long long seconds = 0;
      // These results go unchecked; the calls only have to coexist with the other threads.
      ObrTaskManager::tesvin_get_eta(kInstallingTask, ids, seconds);
      ObrTaskManager::tesvin_prefetch(kInstallingTask, ids, 2);
      ObrTaskManager::tesvin_set_install_speed(kInstallingTask, i % 3);
      obrvector<QuvTesvinToDo> todo;
      ObrTaskManager::tesvin_get_todo_list(kInstallingTask, todo, 10);
      QuvTesvinProgress progress{};
      ObrTaskManager::tesvin_get_progress(kInstallingTask, ids, progress);
      unsigned requested = 0;
      ObrTaskManager::tesvin_request_next_chunk_by_host(kTitleId, 1, requested);
    }
  });
  // Set after all three threads are started; this releases the creating act.
  go = true;
  for (std::thread& t : callers) t.join();
  // All creations must succeed before the installing loop is stopped.
  ASSERT_TRUE(tasktest::Eventually([&] { return created.load() == kCreated; }));
  stop = true;
  // Every created task is queued once.
  int tesvinTasks = 0;
  // Counts the queued Tesvin tasks. A lost or doubled enqueue from the unlocked creations would
  // change the expected total of one plus kCreated.
  manager_->downloadExecutor().ForEach([&](obr::ObrTask* t) {
    if (t->getType() == obr::ObrTask::kTypeTesvin) ++tesvinTasks;
  });
  EXPECT_EQ(tesvinTasks, 1 + kCreated);
  // The launch hook double must have counted no prohibitions across all the notifications.
  EXPECT_EQ(hook.Prohibited(), 0);
  // Every scripted act must have ended before Shutdown, so neither loop still touches the task or
  // the engine.
  ASSERT_TRUE(tasktest::Eventually([] { return ActScript::Alive() == 0; }));
  Shutdown();
}

}  // namespace
