// Tasks used from several threads at once: a worker running acts while others cancel, query and
// wait, and forwarded engine calls while the act links and destroys engines. Run under
// ThreadSanitizer as pyrk_task_tsan_test as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mox/thread.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_result.h"
#include "pyrk/tasks/task_test_support.h"

namespace {

using namespace tasktest;
using obr::ObrTaskDownload;
using obr::ObrTaskProgressEx;
using obr::ObrTaskTesvin;
using quvtest::ActScript;
using quvtest::TesvinDouble;

class ConcurrencyTest : public TaskFixture {};

// A forwarded call never meets an engine that its act has unlinked and destroyed.
TEST_F(ConcurrencyTest, ForwardersAgainstLinkAndUnlink) {
  auto task = Restored<ObrTaskTesvin>(1, Tesvin(2));
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread act([&] {
    for (int round = 0; round < 2000; ++round) {
      auto* engine = new TesvinDouble();
      task->linkTesvin(*engine);
      std::this_thread::yield();
      task->unlinkTesvin();
      delete engine;
    }
    stop = true;
  });
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      unsigned long long mask = 0;
      while (!stop.load()) {
        int set = task->setLanguageMask(1);
        int get = task->getLanguageMask(mask);
        EXPECT_TRUE(set == 0 || set == obr::kTesvinErrNoState);
        EXPECT_TRUE(get == 0 || get == obr::kTesvinErrNoState);
        if (set == 0) ++answered;
      }
    });
  }
  act.join();
  for (std::thread& t : callers) t.join();
  EXPECT_FALSE(task->hasTesvin());
}

// A cancellation that races the end of a run never reaches a deleted act, and the run ends
// either way: finished or stopped.
TEST_F(ConcurrencyTest, CancelAgainstTheEndOfARun) {
  WriteTask(1, Image(2));
  ActScript::Set({{.answer = 0}});
  for (int round = 0; round < 50; ++round) {
    auto task = Make<ObrTaskDownload>(1);
    ASSERT_TRUE(task);
    // Running in memory: the run's one write is its end.
    task->setParam(QuvPyrkTaskParam{task->getParam().value | 2u << 8});
    std::thread canceller([&] { task->Cancel(); });
    task->execute();
    canceller.join();
    QuvPyrkTaskState state = task->getState();
    EXPECT_TRUE(state == QUV_PYRK_TASK_STATE_FINISHED || state == QUV_PYRK_TASK_STATE_STOPPED);
  }
  EXPECT_EQ(ActScript::Alive(), 0);
}

// Queries on service threads while the worker moves the progress and the state.
TEST_F(ConcurrencyTest, QueriesAgainstARun) {
  auto task = Restored<ObrTaskDownload>(1, Image(2));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    QuvPyrkTaskProgress p{};
    while (!stop.load()) {
      task->getProgress(p);
      EXPECT_LE(p.transferred_total, p.length_total);
      task->getParam();
      task->getErrorResult();
      task->getPriority();
      task->isProgressFinish();
    }
  });
  for (uint64_t n = 0; n < 20000; ++n) {
    if (n % 1000 == 0) task->transferStarted(ObrTaskProgressEx{1000, 0, 1000000, n, 0, 1});
    task->transferProgressed(ObrTaskProgressEx{1000, n % 1000, 1000000, n, 0, 1});
    task->setPriority(n);
  }
  stop = true;
  reader.join();
}

// Waiting for the end of runs while a worker runs the task again and again.
TEST_F(ConcurrencyTest, WaitForNotRunningAgainstRuns) {
  auto task = Restored<ObrTaskDownload>(1, Image(1));
  ActScript::Set({{.answer = obr::kObrActStopQuietly}});
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    mox::thread::Mutex runMutex("run_mutex");
    mox::thread::Cond runCond(runMutex, "run_cond");
    for (int round = 0; round < 40; ++round) {
      task->setState(QUV_PYRK_TASK_STATE_RUNNING);
      task->Run(runMutex, runCond);
    }
    stop = true;
  });
  int waits = 0;
  while (!stop.load()) {
    task->WaitForNotRunning(waits % 2);
    ++waits;
  }
  worker.join();
  task->WaitForNotRunning(0);
  EXPECT_EQ(task->getState(), QUV_PYRK_TASK_STATE_STOPPED);
}

}  // namespace
