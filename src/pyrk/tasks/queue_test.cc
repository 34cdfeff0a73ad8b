// The bounded task queue: its limits and the drop of a finished task, the id order, the choice of
// the next task, fetch locks and the removals (which the executors announce).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_queue.h"
#include "pyrk/tasks/task_test_support.h"

namespace {

using namespace tasktest;
using obr::ObrTask;
using obr::ObrTaskDownload;
using obr::ObrTaskList;
using obr::ObrTaskQueue;

// Records what a queue tells, as "+id" (inserted) and "-id" (deleted).
class Recorder : public obr::IObrTaskQueueListener {
 public:
  void insertedTask(const ObrTask& task) override { log.push_back("+" + Id(task)); }
  void deletedTask(const ObrTask& task) override { log.push_back("-" + Id(task)); }
  std::vector<std::string> log;

 private:
  static std::string Id(const ObrTask& task) { return std::to_string(task.getTaskId()); }
};

class QueueTest : public TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    CountedDownload::Reset();
  }
  void TearDown() override {
    for (ObrTask* task : owned_) task->Release();
    TaskFixture::TearDown();
  }

  // A task in memory only (no database): the queue reads state, id, priority and fetch lock.
  ObrTask* Task(int id, int state = QUV_PYRK_TASK_STATE_WAITING, uint64_t priority = 0) {
    ObrTask* task = new CountedDownload(id, *broadcaster_);
    task->setParam(QuvPyrkTaskParam{1u | uint32_t(state) << 8});
    task->setPriority(priority);
    owned_.push_back(task);
    return task;
  }
  // The queue takes over a task that it may drop and release.
  void Disown(ObrTask* task) { std::erase(owned_, task); }

  static std::vector<int> Ids(const ObrTaskList& list) {
    std::vector<int> ids;
    for (const ObrTask* task : list) ids.push_back(task->getTaskId());
    return ids;
  }

  std::vector<ObrTask*> owned_;
};

// The unfinished limit holds whatever the total; a queue at its total without a finished task
// refuses too; nothing changes on a refusal.
TEST_F(QueueTest, LimitsRefuse) {
  struct Case {
    unsigned maxTotal, maxUnfinished, unfinished, finished;
  } cases[] = {
      {128, 64, 64, 0},       // downloads and uploads: the 65th unfinished task
      {128, 64, 64, 10},      // ... also with room in the total
      {1000, 1000, 1000, 0},  // Tesvin
      {3, 5, 3, 0},           // at the total, nothing finished to drop
  };
  int id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxTotal << "/" << c.maxUnfinished);
    ObrTaskQueue queue(c.maxTotal, c.maxUnfinished);
    Recorder recorder;
    for (unsigned i = 0; i < c.finished; ++i) {
      ASSERT_EQ(queue.insertTask(*Task(id++, QUV_PYRK_TASK_STATE_FINISHED)), 0);
    }
    for (unsigned i = 0; i < c.unfinished; ++i) {
      EXPECT_FALSE(queue.isFull());
      ASSERT_EQ(queue.insertTask(*Task(id++)), 0);
    }
    EXPECT_TRUE(queue.isFull());
    queue.addListener(recorder);
    size_t before = queue.tasks().size();
    EXPECT_EQ(queue.insertTask(*Task(id++)), obr::kObrErrQueueRefused);
    EXPECT_EQ(queue.tasks().size(), before);
    EXPECT_TRUE(recorder.log.empty());
    ObrTaskList out;
    queue.deleteAllTask(out);
  }
}

// A full queue drops its finished task of lowest id: marked auto-delete on disk, released,
// never announced; the new task goes in by id.
TEST_F(QueueTest, FullQueueDropsLowestFinished) {
  ObrTaskQueue queue(128, 64);
  Recorder recorder;
  queue.addListener(recorder);
  for (int id = 100; id < 160; ++id) ASSERT_EQ(queue.insertTask(*Task(id)), 0);
  WriteTask(20, Image(QUV_PYRK_TASK_STATE_FINISHED));
  ObrTask* oldest = Task(20, QUV_PYRK_TASK_STATE_FINISHED);
  Disown(oldest);
  ASSERT_EQ(queue.insertTask(*oldest), 0);
  for (int id = 21; id < 88; ++id) {
    ASSERT_EQ(queue.insertTask(*Task(id, QUV_PYRK_TASK_STATE_FINISHED)), 0);
  }
  ASSERT_EQ(queue.tasks().size(), 128u);
  recorder.log.clear();

  ASSERT_EQ(queue.insertTask(*Task(90)), 0);
  EXPECT_TRUE(recorder.log.empty());
  EXPECT_EQ(CountedDownload::Released(20), 1);
  EXPECT_EQ(Int(20, 130), 1);
  std::vector<int> ids = Ids(queue.tasks());
  ASSERT_EQ(ids.size(), 128u);
  EXPECT_EQ(ids.front(), 21);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 90), 1);
  ObrTaskList out;
  queue.deleteAllTask(out);
}

// A finished task that a worker or the task manager still holds (fetch lock above 0) leaves the
// queue the same way but is left to its holder, whose last unlock says to release it.
TEST_F(QueueTest, HeldFinishedTaskIsDroppedNotReleased) {
  ObrTaskQueue queue(2, 2);
  ObrTask* held = Task(1, QUV_PYRK_TASK_STATE_FINISHED);
  held->raiseFetchLock();
  ASSERT_EQ(queue.insertTask(*held), 0);
  ASSERT_EQ(queue.insertTask(*Task(2)), 0);
  ASSERT_EQ(queue.insertTask(*Task(3)), 0);
  EXPECT_EQ(Ids(queue.tasks()), (std::vector<int>{2, 3}));
  EXPECT_EQ(CountedDownload::Released(1), 0);
  EXPECT_TRUE(held->lowerFetchLock());  // the holder releases it (here owned_ does)
  ObrTaskList out;
  queue.deleteAllTask(out);

  // Through the queue's own unlock, the release is the queue's.
  ObrTaskQueue small(1, 1);
  ObrTask* locked = Task(4, QUV_PYRK_TASK_STATE_FINISHED);
  Disown(locked);
  ASSERT_EQ(small.insertTask(*locked), 0);
  small.fetchLock(*locked);
  ASSERT_EQ(small.insertTask(*Task(5)), 0);
  EXPECT_EQ(Ids(small.tasks()), std::vector<int>{5});
  EXPECT_EQ(CountedDownload::Released(4), 0);
  small.fetchUnlock(*locked);
  EXPECT_EQ(CountedDownload::Released(4), 1);
  small.deleteAllTask(out);
}

TEST_F(QueueTest, KeepsIdOrder) {
  ObrTaskQueue queue(128, 64);
  for (int id : {5, 2, 9, -1}) ASSERT_EQ(queue.insertTask(*Task(id)), 0);
  EXPECT_EQ(Ids(queue.tasks()), (std::vector<int>{-1, 2, 5, 9}));
  // An equal id goes before the one already there.
  ObrTask* twin = Task(5);
  ASSERT_EQ(queue.insertTask(*twin), 0);
  auto it = std::next(queue.tasks().begin(), 2);
  EXPECT_EQ(*it, twin);
  ObrTaskList out;
  queue.deleteAllTask(out);
}

// The next task: waiting, not fetch-locked, highest priority, lower id among equals.
TEST_F(QueueTest, FetchChoosesWaitingHighestPriority) {
  struct T {
    int id, state;
    uint64_t priority;
    int fetchLock;
  };
  struct Case {
    const char* what;
    std::vector<T> tasks;
    int expected;  // 0: nothing
  } cases[] = {
      {"equal priority: lower id", {{7, 1, 5, 0}, {3, 1, 5, 0}}, 3},
      {"higher priority first", {{3, 1, 5, 0}, {7, 1, 6, 0}}, 7},
      {"unsigned priorities", {{3, 1, 1, 0}, {7, 1, 1ull << 63, 0}}, 7},
      {"fetch-locked never", {{3, 1, 9, 1}, {7, 1, 1, 0}}, 7},
      {"stopped, running, finished never", {{1, 0, 9, 0}, {2, 2, 9, 0}, {3, 3, 9, 0}}, 0},
      {"negative lock counts as unlocked", {{4, 1, 0, -1}}, 4},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ObrTaskQueue queue(128, 64);
    for (const T& t : c.tasks) {
      ObrTask* task = Task(t.id, t.state, t.priority);
      for (int i = 0; i < t.fetchLock; ++i) task->raiseFetchLock();
      if (t.fetchLock < 0) {
        EXPECT_FALSE(task->lowerFetchLock());  // stays 0
      }
      ASSERT_EQ(queue.insertTask(*task), 0);
    }
    ObrTask* out = Task(999);
    bool found = queue.fetchTask(out);
    EXPECT_EQ(found, c.expected != 0);
    EXPECT_EQ(out ? out->getTaskId() : 0, c.expected);
    ObrTaskList rest;
    queue.deleteAllTask(rest);
  }
}

TEST_F(QueueTest, FetchLockAndUnlock) {
  ObrTaskQueue queue(128, 64);
  ObrTask* task = Task(1);
  ASSERT_EQ(queue.insertTask(*task), 0);
  queue.fetchLock(*task);
  queue.fetchLock(*task);
  ObrTask* out = nullptr;
  EXPECT_FALSE(queue.fetchTask(out));
  queue.fetchUnlock(*task);
  EXPECT_FALSE(queue.fetchTask(out));
  queue.fetchUnlock(*task);
  EXPECT_TRUE(queue.fetchTask(out));
  EXPECT_EQ(out, task);
  queue.fetchUnlock(*task);  // at 0 it stays 0
  EXPECT_EQ(task->getFetchLockCount(), 0);
  queue.fetchLock(*task);
  EXPECT_FALSE(queue.fetchTask(out));
  ObrTaskList rest;
  queue.deleteAllTask(rest);
}

// Removals from two queues into one list, in id order after what the list held; a predicate
// matching nothing changes nothing; nothing is announced (the executor does that once it has
// released its locks), and an announcement reaches every listener.
TEST_F(QueueTest, RemovalsMoveTasksSilently) {
  ObrTaskQueue downloads(128, 64), tesvin(1000, 1000);
  Recorder recorder;
  downloads.addListener(recorder);
  tesvin.addListener(recorder);
  for (int id : {1, 2, 3}) ASSERT_EQ(downloads.insertTask(*Task(id)), 0);
  for (int id : {4, 5}) ASSERT_EQ(tesvin.insertTask(*Task(id)), 0);
  EXPECT_TRUE(downloads.isExists([](ObrTask* t) { return t->getTaskId() == 2; }));
  EXPECT_FALSE(downloads.isExists([](ObrTask* t) { return t->getTaskId() == 4; }));
  recorder.log.clear();

  ObrTaskList out{Task(77)};
  auto none = [](ObrTask* t) { return t->getTaskId() > 100; };
  downloads.deleteIfTaskExists(none, out);
  tesvin.deleteIfTaskExists(none, out);
  EXPECT_EQ(Ids(out), std::vector<int>{77});
  EXPECT_EQ(downloads.tasks().size(), 3u);
  EXPECT_TRUE(recorder.log.empty());

  auto odd = [](ObrTask* t) { return t->getTaskId() % 2 == 1; };
  downloads.deleteIfTaskExists(odd, out);
  tesvin.deleteIfTaskExists(odd, out);
  EXPECT_EQ(Ids(out), (std::vector<int>{77, 1, 3, 5}));
  EXPECT_EQ(Ids(downloads.tasks()), std::vector<int>{2});

  downloads.deleteAllTask(out);
  tesvin.deleteAllTask(out);
  EXPECT_EQ(Ids(out), (std::vector<int>{77, 1, 3, 5, 2, 4}));
  EXPECT_TRUE(downloads.tasks().empty() && tesvin.tasks().empty());
  EXPECT_TRUE(recorder.log.empty());

  Recorder second;
  downloads.addListener(second);
  downloads.notifyInserted(*out.back());
  downloads.notifyDeleted(*out.front());
  EXPECT_EQ(recorder.log, (std::vector<std::string>{"+4", "-77"}));
  EXPECT_EQ(second.log, recorder.log);
}

}  // namespace
