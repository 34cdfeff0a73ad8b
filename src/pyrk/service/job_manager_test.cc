// The job thread: order, the queue limit, cancels of queued and running jobs, abort, and the
// manager's life cycle. Jobs write what happens to them into a journal; a job can hold its Run
// until the test lets it go, so the test knows which job is running while it acts.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/service/obr_job_manager.h"
#include "tests/support/log_capture.h"

namespace {

using obr::ObrJobManager;
using JobPtr = ObrJobManager::JobPtr;
using Events = std::vector<std::string>;

// A bound on waits that only a fault can reach; correct runs end long before it.
constexpr auto kFaultBound = std::chrono::seconds(60);

class Journal {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    cond_.notify_all();
  }
  // Waits until the event has been written `times` times since the last Take.
  bool WaitFor(const std::string& event, size_t times = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, kFaultBound, [&] {
      size_t seen = 0;
      for (const std::string& e : events_) seen += e == event;
      return seen >= times;
    });
  }
  Events Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    Events out;
    out.swap(events_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  Events events_;
};

class ScriptedJob : public obr::ObrJob {
 public:
  ScriptedJob(Journal& journal, std::string name, int result, bool holds)
      : ObrJob(nullptr), journal_(journal), name_(std::move(name)), result_(result), held_(holds) {}

  int Run() override {
    journal_.Add(name_ + " run");
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait_for(lock, kFaultBound, [&] { return !held_; });
    return result_;
  }
  void Finished(int result) override {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", unsigned(result));
    journal_.Add(name_ + " finished " + hex);
  }
  void Cancel() override {
    ObrJob::Cancel();
    journal_.Add(name_ + " cancel");
  }
  void Let() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    cond_.notify_all();
  }

 private:
  Journal& journal_;
  const std::string name_;
  const int result_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool held_;
};

class JobManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
  }
  void TearDown() override {
    // Lets every held job go, so that term's join can end.
    for (ScriptedJob* job : jobs_) job->Let();
    EXPECT_EQ(ObrJobManager::term(), 0);
    handles_.clear();
    obr::ObrHeap::term();
    // The next test's thread runs again (the flag outlives a test in the same process).
    obr::ObrUT::clearShutdownRequest();
  }

  JobPtr Make(const std::string& name, int result = 0, bool holds = false) {
    auto* job = new ScriptedJob(journal_, name, result, holds);
    jobs_.push_back(job);
    handles_.emplace_back(job);
    return handles_.back();
  }
  ScriptedJob& Job(const JobPtr& ptr) { return *static_cast<ScriptedJob*>(ptr.Get()); }
  // Starts a held job and waits until the job thread runs it.
  JobPtr Running(const std::string& name, int result = 0) {
    JobPtr job = Make(name, result, true);
    EXPECT_EQ(ObrJobManager::Enqueue(job), 0);
    EXPECT_TRUE(journal_.WaitFor(name + " run"));
    return job;
  }

  Journal journal_;
  std::vector<ScriptedJob*> jobs_;
  std::vector<JobPtr> handles_;
  quvtest::LogCapture log_;
};

TEST_F(JobManagerTest, RunsInOrderEachFinishedWithItsResult) {
  ASSERT_EQ(ObrJobManager::init(), 0);
  JobPtr a = Make("A", 1), b = Make("B", int(0x80990039u)), c = Make("C", 3);
  EXPECT_EQ(ObrJobManager::Enqueue(a), 0);
  EXPECT_EQ(ObrJobManager::Enqueue(JobPtr()), 0);  // nothing queued
  EXPECT_EQ(ObrJobManager::Enqueue(b), 0);
  EXPECT_EQ(ObrJobManager::Enqueue(c), 0);
  ASSERT_TRUE(journal_.WaitFor("C finished 3"));
  EXPECT_EQ(journal_.Take(), (Events{"A run", "A finished 1", "B run", "B finished 80990039",
                                     "C run", "C finished 3"}));
  // Once the next job runs, the manager has let go of the earlier ones: the test's handles are
  // their last references.
  JobPtr next = Running("N");
  ObrJobManager* manager = ObrJobManager::getInstance();
  ASSERT_NE(manager, nullptr);
  for (const JobPtr* job : {&a, &b, &c}) {
    EXPECT_FALSE(manager->Holds(job->Get()));
    EXPECT_EQ(job->UseCount(), 2);  // the handle list's and the local one
  }
}

TEST_F(JobManagerTest, TenWaitingFillTheQueue) {
  ASSERT_EQ(ObrJobManager::init(), 0);
  JobPtr running = Running("R");
  std::vector<JobPtr> waiting;
  for (int i = 0; i < 10; ++i) {
    waiting.push_back(Make("W" + std::to_string(i), i, i == 0));
    EXPECT_EQ(ObrJobManager::Enqueue(waiting.back()), 0);
  }
  JobPtr extra = Make("X", 42);
  EXPECT_EQ(ObrJobManager::Enqueue(extra), obr::kObrErrFailed);
  EXPECT_TRUE(log_.Contains("[PYRK] ERROR [1009][156]\n"));
  EXPECT_FALSE(ObrJobManager::getInstance()->Holds(extra.Get()));
  // The running job ends and the next is taken: room for one more.
  Job(running).Let();
  ASSERT_TRUE(journal_.WaitFor("W0 run"));
  EXPECT_EQ(ObrJobManager::Enqueue(extra), 0);
  Job(waiting[0]).Let();
  ASSERT_TRUE(journal_.WaitFor("X finished 2a"));
  Events events = journal_.Take();
  ASSERT_EQ(events.size(), 24u);
  EXPECT_EQ(events[2], "W0 run");
  EXPECT_EQ(events[21], "W9 finished 9");
  EXPECT_EQ(events[22], "X run");
}

TEST_F(JobManagerTest, CancelDropsTheEarliestQueuedEntryAndCancelsTheRunningJob) {
  ASSERT_EQ(ObrJobManager::init(), 0);
  JobPtr running = Running("R", 7);
  JobPtr x = Make("X", 1), y = Make("Y", 2), z = Make("Z", 3), stranger = Make("S");
  for (const JobPtr* job : {&x, &y, &x, &z, &z}) EXPECT_EQ(ObrJobManager::Enqueue(*job), 0);
  EXPECT_EQ(ObrJobManager::Cancel(x), 0);  // the first of X's two entries
  EXPECT_EQ(ObrJobManager::Cancel(y), 0);
  EXPECT_EQ(ObrJobManager::Cancel(y), 0);         // no longer queued: nothing
  EXPECT_EQ(ObrJobManager::Cancel(stranger), 0);  // never queued: nothing
  EXPECT_EQ(ObrJobManager::Cancel(JobPtr()), 0);
  EXPECT_FALSE(ObrJobManager::getInstance()->Holds(y.Get()));
  EXPECT_TRUE(ObrJobManager::getInstance()->Holds(x.Get()));
  // The running job is told each time and still finishes with its own result.
  EXPECT_EQ(ObrJobManager::Cancel(running), 0);
  EXPECT_EQ(ObrJobManager::Cancel(running), 0);
  Job(running).Let();
  // Z, queued twice, runs twice.
  ASSERT_TRUE(journal_.WaitFor("Z finished 3", 2));
  EXPECT_EQ(journal_.Take(),
            (Events{"R run", "R cancel", "R cancel", "R finished 7", "X run", "X finished 1",
                    "Z run", "Z finished 3", "Z run", "Z finished 3"}));
  EXPECT_FALSE(x->IsCanceled());
  EXPECT_FALSE(y->IsCanceled());
}

TEST_F(JobManagerTest, AbortCancelsAndDropsTheQueueAndCancelsTheRunningJobOnce) {
  ASSERT_EQ(ObrJobManager::init(), 0);
  JobPtr running = Running("R", 5);
  JobPtr q1 = Make("Q1"), q2 = Make("Q2"), q3 = Make("Q3");
  for (const JobPtr* job : {&q1, &q2, &q3}) EXPECT_EQ(ObrJobManager::Enqueue(*job), 0);
  EXPECT_EQ(ObrJobManager::abort(), 0);
  EXPECT_EQ(ObrJobManager::abort(), 0);  // the running job is cancelled already
  for (const JobPtr* job : {&q1, &q2, &q3}) {
    EXPECT_FALSE(ObrJobManager::getInstance()->Holds(job->Get()));
    EXPECT_EQ(job->UseCount(), 2);
  }
  Job(running).Let();
  ASSERT_TRUE(journal_.WaitFor("R finished 5"));
  // Without a shutdown the thread goes on: a job queued later runs.
  JobPtr later = Make("L", 6);
  EXPECT_EQ(ObrJobManager::Enqueue(later), 0);
  ASSERT_TRUE(journal_.WaitFor("L finished 6"));
  EXPECT_EQ(journal_.Take(), (Events{"R run", "Q1 cancel", "Q2 cancel", "Q3 cancel", "R cancel",
                                     "R finished 5", "L run", "L finished 6"}));
}

TEST_F(JobManagerTest, AfterShutdownAndAbortTheThreadEndsAndLaterJobsNeverRun) {
  ASSERT_EQ(ObrJobManager::init(), 0);
  JobPtr running = Running("R", 5);
  obr::ObrUT::requestShutdown();
  EXPECT_EQ(ObrJobManager::abort(), 0);
  JobPtr later = Make("L");
  EXPECT_EQ(ObrJobManager::Enqueue(later), 0);  // accepted, never run: the thread ends after R
  Job(running).Let();
  ASSERT_TRUE(journal_.WaitFor("R finished 5"));
  EXPECT_EQ(ObrJobManager::term(), 0);
  EXPECT_EQ(later.UseCount(), 2);
  EXPECT_EQ(journal_.Take(), (Events{"R run", "R cancel", "R finished 5"}));
}

TEST_F(JobManagerTest, LifeCycle) {
  JobPtr job = Make("J");
  EXPECT_EQ(ObrJobManager::getInstance(), nullptr);
  EXPECT_EQ(ObrJobManager::Enqueue(job), obr::kObrErrNotStarted);
  EXPECT_EQ(ObrJobManager::Cancel(job), obr::kObrErrNotStarted);
  EXPECT_EQ(ObrJobManager::abort(), 0);
  EXPECT_EQ(ObrJobManager::term(), 0);
  ASSERT_EQ(ObrJobManager::init(), 0);
  ObrJobManager* first = ObrJobManager::getInstance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ObrJobManager::init(), obr::kObrErrAlreadyStarted);
  EXPECT_EQ(ObrJobManager::getInstance(), first);

  // A new manager after term.
  EXPECT_EQ(ObrJobManager::term(), 0);
  EXPECT_EQ(ObrJobManager::getInstance(), nullptr);
  ASSERT_EQ(ObrJobManager::init(), 0);
  EXPECT_EQ(ObrJobManager::Enqueue(job), 0);
  ASSERT_TRUE(journal_.WaitFor("J finished 0"));

  // The service's termination: shutdown requested, then term, which waits for the running job
  // to finish and drops the queued ones unrun.
  JobPtr running = Running("R", 9);
  JobPtr queued = Make("Q");
  EXPECT_EQ(ObrJobManager::Enqueue(queued), 0);
  obr::ObrUT::requestShutdown();
  std::thread terminator([] { EXPECT_EQ(ObrJobManager::term(), 0); });
  Job(running).Let();
  terminator.join();
  EXPECT_EQ(ObrJobManager::getInstance(), nullptr);
  EXPECT_EQ(queued.UseCount(), 2);
  EXPECT_EQ(journal_.Take(), (Events{"J run", "J finished 0", "R run", "R finished 9"}));
}

// Jobs submitted from several threads while others cancel them: every job is either run and
// finished once or dropped, and the manager keeps no reference.
TEST_F(JobManagerTest, SubmittersOnSeveralThreads) {
  ASSERT_EQ(ObrJobManager::init(), 0);
  constexpr int kThreads = 4, kPerThread = 50;
  std::vector<std::thread> threads;
  std::vector<std::vector<JobPtr>> made(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) made[t].push_back(Make("T" + std::to_string(t)));
  }
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        JobPtr job = made[t][i];
        while (ObrJobManager::Enqueue(job) == obr::kObrErrFailed) std::this_thread::yield();
        if (i % 3 == 0) ObrJobManager::Cancel(job);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  JobPtr last = Make("last");
  while (ObrJobManager::Enqueue(last) == obr::kObrErrFailed) std::this_thread::yield();
  ASSERT_TRUE(journal_.WaitFor("last finished 0"));
  Events events = journal_.Take();
  size_t runs = 0, finishes = 0;
  for (const std::string& e : events) {
    runs += e.find(" run") != std::string::npos;
    finishes += e.find(" finished") != std::string::npos;
  }
  EXPECT_EQ(runs, finishes);
  EXPECT_GE(runs, size_t(kThreads * (kPerThread - (kPerThread + 2) / 3) + 1));
  for (auto& list : made) {
    for (JobPtr& job : list) EXPECT_EQ(job.UseCount(), 2);  // handles_ and made only
  }
}

}  // namespace
