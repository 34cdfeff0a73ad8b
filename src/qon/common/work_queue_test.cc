#include "qon/common/work_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_thread.h"

namespace {

using namespace std::chrono_literals;
using quv::qon::WorkItem;
using quv::qon::WorkItemStatus;
using quv::qon::WorkQueue;

constexpr int32_t kError = int32_t(0x80551234);
constexpr auto kRealLimit = 30s;  // reached only when the code is wrong

template <typename Pred>
bool Eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + kRealLimit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

uint32_t ThreadId() {
  uint32_t id = 0;
  quvQonThreadGetId(&id);
  return id;
}

void* MallocItem(uint32_t size, void*) {
  return std::malloc(size);
}
void FreeItem(void* block, void*) {
  std::free(block);
}
QuvQonAllocator g_items = {MallocItem, nullptr, FreeItem, nullptr};

struct Event {
  std::string what;  // "run", "cancel", "finish", "delete"
  int32_t id;
  int32_t result;
  uint32_t thread;
  bool unlocked;  // finish: the queue lock could be taken from inside Finish
};

class Journal {
 public:
  void Add(const Event& e) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(e);
  }
  std::vector<Event> Of(const std::string& what) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Event> out;
    for (const Event& e : m_events)
      if (e.what == what) out.push_back(e);
    return out;
  }
  std::vector<int32_t> Ids(const std::string& what) const {
    std::vector<int32_t> ids;
    for (const Event& e : Of(what)) ids.push_back(e.id);
    return ids;
  }
  // "finish 3", "delete 3", ... in order.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> lines;
    for (const Event& e : m_events) lines.push_back(e.what + " " + std::to_string(e.id));
    return lines;
  }
  // What one thread did, in order, with the error of a cancel and the result of a finish:
  // "run 1", "cancel 2 -5", "finish 2 -5", "delete 2", ...
  std::vector<std::string> On(uint32_t thread) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> lines;
    for (const Event& e : m_events) {
      if (e.thread != thread) continue;
      std::string line = e.what + " " + std::to_string(e.id);
      if (e.what == "cancel" || e.what == "finish") line += " " + std::to_string(e.result);
      lines.push_back(line);
    }
    return lines;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Event> m_events;
};

// From Finish, the queue lock must be free to take within the limit: another thread may hold it
// a moment, but a Finish called under the lock would wait for itself.
bool LockTakeable(QuvQonMutex* lock) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (quvQonMutexTryLock(lock) != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100us);
  }
  quvQonMutexUnlock(lock);
  return true;
}

// Exposes the queue lock.
class TestQueue : public WorkQueue {
 public:
  QuvQonMutex* LockHandle() { return QueueMutex().Handle(); }
  void Lock() { QueueMutex().Lock(); }
  void Unlock() { QueueMutex().Unlock(); }
};

// Holds an item in its Run until opened.
struct Gate {
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
};

class TestItem : public WorkItem {
 public:
  TestItem(Journal* journal, TestQueue* queue, int32_t result, Gate* gate = nullptr)
      : WorkItem("QonTestItem"),
        m_journal(journal),
        m_lock(queue->LockHandle()),
        m_result(result),
        m_gate(gate) {}
  ~TestItem() override { m_journal->Add({"delete", GetId(), 0, ThreadId(), false}); }

  void Cancel(int32_t error) override {
    m_journal->Add({"cancel", GetId(), error, ThreadId(), false});
    WorkItem::Cancel(error);
  }
  int32_t Run() override {
    m_journal->Add({"run", GetId(), 0, ThreadId(), false});
    if (m_gate != nullptr) {
      m_gate->entered = true;
      while (!m_gate->open) std::this_thread::sleep_for(200us);
    }
    return m_result;
  }
  void Finish(int32_t result) override {
    bool unlocked = LockTakeable(m_lock);
    m_journal->Add({"finish", GetId(), result, ThreadId(), unlocked});
    if (onFinish && unlocked) onFinish();  // under the lock it would wait for itself
  }

  std::function<void()> onFinish;

 private:
  Journal* m_journal;
  QuvQonMutex* m_lock;
  int32_t m_result;
  Gate* m_gate;
};

class QonWorkQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(queue_.Init("QonTestQueue", 0, 32 * 1024, 0), 0);
    ASSERT_EQ(queue_.Start(), 0);
  }
  // A test that failed half-way lets its held item go, so that the queue can end.
  void TearDown() override { gate_.open = true; }

  TestItem* Item(int32_t result, Gate* gate = nullptr) {
    return new (g_items) TestItem(&journal_, &queue_, result, gate);
  }
  // Enqueues an item that holds the worker until gate_ opens, and waits until it runs.
  void Occupy(int32_t id) {
    ASSERT_EQ(queue_.Enqueue(id, Item(id, &gate_)), 0);
    ASSERT_TRUE(Eventually([&] { return gate_.entered.load(); }));
  }
  bool Finished(size_t count) {
    return Eventually([&] { return journal_.Of("finish").size() >= count; });
  }
  // Every Finish came with the lock free and was followed by the item's deletion.
  void ExpectCleanDeliveries() {
    for (const Event& e : journal_.Of("finish")) EXPECT_TRUE(e.unlocked) << "finish " << e.id;
    std::vector<std::string> lines = journal_.Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind("finish ", 0) != 0) continue;
      std::string deleted = "delete " + lines[i].substr(7);
      EXPECT_TRUE(i + 1 < lines.size() &&
                  std::find(lines.begin() + long(i) + 1, lines.end(), deleted) != lines.end())
          << lines[i] << " never deleted";
    }
  }

  Journal journal_;
  Gate gate_;  // outlives the queue
  TestQueue queue_;
};

TEST_F(QonWorkQueueTest, ItemsRunInEnqueueOrderAndFinishOnTheWorker) {
  Occupy(1);
  for (int32_t id = 2; id <= 5; ++id) ASSERT_EQ(queue_.Enqueue(id, Item(id * 10)), 0);
  // A Finish may call back into the queue.
  TestItem* last = Item(50);
  last->onFinish = [&] { EXPECT_EQ(queue_.Enqueue(6, Item(60)), 0); };
  ASSERT_EQ(queue_.Enqueue(7, last), 0);
  gate_.open = true;
  ASSERT_TRUE(Finished(7));
  EXPECT_EQ(journal_.Ids("run"), (std::vector<int32_t>{1, 2, 3, 4, 5, 7, 6}));
  std::vector<int32_t> results;
  const uint32_t worker = journal_.Of("run")[0].thread;
  for (const Event& e : journal_.Of("finish")) {
    results.push_back(e.result);
    EXPECT_EQ(e.thread, worker);
  }
  EXPECT_EQ(results, (std::vector<int32_t>{1, 20, 30, 40, 50, 50, 60}));
  EXPECT_NE(worker, ThreadId());
  EXPECT_EQ(queue_.Stop(), 0);
  ExpectCleanDeliveries();
}

TEST_F(QonWorkQueueTest, RefusalsLeaveTheItemWithItsCaller) {
  TestQueue idle;
  TestItem* item = Item(0);
  EXPECT_EQ(idle.Start(), kQuvQonWorkErrorNotInit);
  EXPECT_EQ(idle.Stop(), kQuvQonWorkErrorNotInit);
  ASSERT_EQ(idle.Init("QonIdle", 0, 32 * 1024, 0), 0);
  EXPECT_EQ(idle.Init("QonIdle", 0, 32 * 1024, 0), kQuvQonWorkErrorAlreadyInit);
  EXPECT_EQ(idle.Stop(), kQuvQonWorkErrorNotRunning);
  EXPECT_EQ(idle.Enqueue(1, item), kQuvQonWorkErrorNotRunning) << "before Start";
  EXPECT_EQ(item->GetStatus(), quv::qon::WORK_ITEM_STATUS_INIT);
  EXPECT_EQ(item->GetId(), -1);
  EXPECT_EQ(item->GetQueue(), nullptr);

  EXPECT_EQ(queue_.Start(), kQuvQonWorkErrorAlreadyRunning);
  Occupy(1);
  ASSERT_EQ(queue_.Enqueue(2, Item(2)), 0);
  EXPECT_EQ(queue_.Enqueue(1, item), kQuvQonWorkErrorDuplicateId) << "running";
  EXPECT_EQ(queue_.Enqueue(2, item), kQuvQonWorkErrorDuplicateId) << "pending";
  EXPECT_EQ(item->GetStatus(), quv::qon::WORK_ITEM_STATUS_INIT);
  gate_.open = true;
  ASSERT_TRUE(Finished(2));
  EXPECT_EQ(queue_.Stop(), 0);
  EXPECT_EQ(queue_.Stop(), kQuvQonWorkErrorNotRunning);
  EXPECT_EQ(queue_.Enqueue(3, item), kQuvQonWorkErrorNotRunning) << "after Stop";
  EXPECT_EQ(item->GetQueue(), nullptr);
  delete item;  // still the caller's
  EXPECT_EQ(journal_.Ids("delete"), (std::vector<int32_t>{1, 2, -1}));
}

// Cancel by id, for an item in each state, in this order.
TEST_F(QonWorkQueueTest, CancelByIdDependsOnTheItemsState) {
  Occupy(1);
  ASSERT_EQ(queue_.Enqueue(2, Item(2)), 0);
  ASSERT_EQ(queue_.Enqueue(3, Item(3)), 0);
  // Item 3 finishes after running but is not given its Finish yet: the test takes it as the
  // worker would (the worker is held by item 1).
  auto finish_undelivered = [&] {
    WorkItem* taken = nullptr;
    bool stop = false;
    ASSERT_EQ(queue_.WaitForPendingItem(&taken, &stop), 0);
    ASSERT_FALSE(stop);
    ASSERT_NE(taken, nullptr);
    ASSERT_EQ(taken->GetId(), 3);
    queue_.Lock();
    taken->SetFinished(33);
    queue_.Unlock();
  };
  struct Case {
    const char* state;
    std::function<void()> setup;
    int32_t id;
    int32_t rc;
    std::vector<std::string> added;  // to the journal by the call
  } cases[] = {
      {"pending", nullptr, 2, 0, {"cancel 2", "finish 2", "delete 2"}},
      {"finished, not delivered", finish_undelivered, 3, 0, {}},
      {"running", nullptr, 1, 0, {"cancel 1"}},  // it runs on
      {"unknown", nullptr, 99, kQuvQonWorkErrorNoSuchItem, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    if (c.setup) c.setup();
    ASSERT_FALSE(HasFatalFailure());
    size_t before = journal_.Lines().size();
    EXPECT_EQ(queue_.Cancel(c.id, kError), c.rc);
    std::vector<std::string> lines = journal_.Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + long(before), lines.end()), c.added);
  }
  // The pending item got the error, on this thread.
  std::vector<Event> finish = journal_.Of("finish");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0].result, kError);
  EXPECT_EQ(finish[0].thread, ThreadId());

  // The finished item still holds its id until it is delivered.
  TestItem* again = Item(0);
  EXPECT_EQ(queue_.Enqueue(3, again), kQuvQonWorkErrorDuplicateId);
  delete again;
  queue_.ProcFinishedItems(quv::qon::WORK_ITEM_STATUS_FINISHED);
  finish = journal_.Of("finish");
  ASSERT_EQ(finish.size(), 2u);
  EXPECT_EQ(finish[1].id, 3);
  EXPECT_EQ(finish[1].result, 33);

  gate_.open = true;
  ASSERT_TRUE(Finished(3));
  finish = journal_.Of("finish");
  EXPECT_EQ(finish[2].id, 1);
  EXPECT_EQ(finish[2].result, 1) << "the running item keeps its own result";
  EXPECT_EQ(queue_.Stop(), 0);
  ExpectCleanDeliveries();
}

// Many ids at once, negative and far apart ones among them, so that the queue's lookup by id
// meets ids that share its buckets: each id is found for exactly as long as its item is queued.
// One item at a time: the worker has mostly gone back to sleep before the next one comes, and
// must be woken for it.
TEST_F(QonWorkQueueTest, EachItemWakesASleepingWorker) {
  for (int32_t id = 1; id <= 50; ++id) {
    ASSERT_EQ(queue_.Enqueue(id, Item(id)), 0);
    ASSERT_TRUE(Finished(size_t(id))) << id;
  }
  EXPECT_EQ(queue_.Stop(), 0);
  ExpectCleanDeliveries();
}

TEST_F(QonWorkQueueTest, EveryQueuedIdIsFoundUntilItsItemIsDelivered) {
  Occupy(0);
  std::vector<int32_t> ids;
  for (int32_t i = 1; i <= 300; ++i) ids.push_back(i % 3 == 0 ? -i * 4099 : i * 64);
  for (int32_t id : ids) ASSERT_EQ(queue_.Enqueue(id, Item(id)), 0) << id;
  // 0: queued again (its id was free); else the refusal.
  auto enqueue = [&](int32_t id) {
    TestItem* item = Item(id);
    int32_t rc = queue_.Enqueue(id, item);
    if (rc != 0) delete item;
    return rc;
  };
  // Every other item leaves the queue, wherever it stands in its bucket.
  for (size_t i = 0; i < ids.size(); i += 2) ASSERT_EQ(queue_.Cancel(ids[i], kError), 0);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(enqueue(ids[i]), i % 2 == 0 ? 0 : kQuvQonWorkErrorDuplicateId) << ids[i];
    EXPECT_EQ(queue_.Cancel(ids[i] + 1, kError), kQuvQonWorkErrorNoSuchItem) << ids[i] + 1;
  }
  EXPECT_EQ(enqueue(0), kQuvQonWorkErrorDuplicateId) << "the running item";
  gate_.open = true;
  size_t finished = 1 + ids.size() + ids.size() / 2;
  ASSERT_TRUE(Finished(finished));
  // Delivered items free their ids.
  for (int32_t id : ids) EXPECT_EQ(enqueue(id), 0) << id;
  ASSERT_TRUE(Finished(finished + ids.size()));
  EXPECT_EQ(queue_.Stop(), 0);
  ExpectCleanDeliveries();
}

TEST_F(QonWorkQueueTest, CancelAllFinishesEveryPendingItemInOrder) {
  Occupy(1);
  for (int32_t id : {4, 2, 3}) ASSERT_EQ(queue_.Enqueue(id, Item(id)), 0);
  EXPECT_EQ(queue_.CancelAll(kError), 0);
  std::vector<Event> finish = journal_.Of("finish");
  ASSERT_EQ(finish.size(), 3u);
  for (const Event& e : finish) {
    EXPECT_EQ(e.result, kError);
    EXPECT_EQ(e.thread, ThreadId());
  }
  EXPECT_EQ(journal_.Ids("finish"), (std::vector<int32_t>{4, 2, 3}));
  EXPECT_EQ(journal_.Ids("cancel"), (std::vector<int32_t>{4, 2, 3, 1}));
  gate_.open = true;
  ASSERT_TRUE(Finished(4));
  EXPECT_EQ(journal_.Of("finish")[3].result, 1);
  EXPECT_EQ(journal_.Ids("run"), std::vector<int32_t>{1});
  EXPECT_EQ(queue_.Stop(), 0);
  ExpectCleanDeliveries();
}

TEST_F(QonWorkQueueTest, StopLetsTheRunningItemFinishAndKeepsThePendingOnes) {
  Occupy(1);
  ASSERT_EQ(queue_.Enqueue(2, Item(2)), 0);
  ASSERT_EQ(queue_.Enqueue(3, Item(3)), 0);
  std::vector<std::string> at_return;
  std::thread owner([&] {
    EXPECT_EQ(queue_.Stop(), 0);
    at_return = journal_.Lines();
  });
  ASSERT_TRUE(Eventually([&] { return !queue_.IsRunning(); }));
  // A queue that is stopping takes nothing more.
  TestItem* late = Item(9);
  EXPECT_EQ(queue_.Enqueue(9, late), kQuvQonWorkErrorNotRunning);
  delete late;
  gate_.open = true;
  owner.join();
  EXPECT_EQ(at_return, (std::vector<std::string>{"run 1", "delete -1", "finish 1", "delete 1"}));
  queue_.Lock();
  EXPECT_EQ(queue_.GetItemById(2)->GetStatus(), quv::qon::WORK_ITEM_STATUS_PENDING);
  EXPECT_EQ(queue_.GetItemById(3)->GetStatus(), quv::qon::WORK_ITEM_STATUS_PENDING);
  queue_.Unlock();

  ASSERT_EQ(queue_.Start(), 0);
  ASSERT_TRUE(Finished(3));
  EXPECT_EQ(journal_.Ids("run"), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(queue_.Stop(), 0);
  ExpectCleanDeliveries();
}

TEST_F(QonWorkQueueTest, ItemsLeftPendingAreFinishedWhenTheQueueGoes) {
  for (bool by_destructor : {false, true}) {
    SCOPED_TRACE(by_destructor ? "destructor" : "Destroy");
    Journal journal;
    auto* queue = new (g_items) TestQueue();
    ASSERT_NE(queue, nullptr);
    ASSERT_EQ(queue->Init("QonGoing", 0, 32 * 1024, 0), 0);
    ASSERT_EQ(queue->Start(), 0);
    gate_.entered = false;
    gate_.open = false;
    ASSERT_EQ(queue->Enqueue(1, new (g_items) TestItem(&journal, queue, 1, &gate_)), 0);
    ASSERT_TRUE(Eventually([&] { return gate_.entered.load(); }));
    ASSERT_EQ(queue->Enqueue(2, new (g_items) TestItem(&journal, queue, 2)), 0);
    auto* third = new (g_items) TestItem(&journal, queue, 3);
    // The worker is let go only once the pending items are finished, so none of them runs.
    third->onFinish = [&] { gate_.open = true; };
    ASSERT_EQ(queue->Enqueue(3, third), 0);
    // Were item 3 never finished, the worker would hold the queue's end for ever: let go after
    // the limit, it ends and the failure shows.
    std::thread guard([&] {
      Eventually([&] { return gate_.open.load(); });
      gate_.open = true;
    });
    if (by_destructor) {
      delete queue;
    } else {
      EXPECT_EQ(queue->Destroy(), 0);
      EXPECT_TRUE(queue->IsInit()) << "the worker keeps its parameters";
    }
    guard.join();
    // Once item 3's Finish lets the worker go, the two threads deliver side by side: each
    // thread's own deeds are ordered, not one thread's against the other's. This thread cancels
    // the pending items, then the running one (which runs on), and gives the pending ones Finish
    // with the queue's result, each followed by its deletion; the worker, which runs nothing
    // more, gives the running item its own result and deletes it. Each item is finished and
    // deleted once.
    std::vector<Event> run = journal.Of("run");
    ASSERT_EQ(run.size(), 1u);
    const uint32_t worker = run[0].thread;
    EXPECT_NE(worker, ThreadId());
    const std::string destroyed = " " + std::to_string(kQuvQonWorkErrorQueueDestroyed);
    EXPECT_EQ(journal.On(ThreadId()),
              (std::vector<std::string>{"cancel 2" + destroyed, "cancel 3" + destroyed,
                                        "cancel 1" + destroyed, "finish 2" + destroyed, "delete 2",
                                        "finish 3" + destroyed, "delete 3"}));
    EXPECT_EQ(journal.On(worker), (std::vector<std::string>{"run 1", "finish 1 1", "delete 1"}));
    EXPECT_EQ(journal.Lines().size(), journal.On(ThreadId()).size() + journal.On(worker).size())
        << "a third thread took part";
    for (const Event& e : journal.Of("finish")) EXPECT_TRUE(e.unlocked) << "finish " << e.id;
    if (!by_destructor) delete queue;
  }
  EXPECT_EQ(queue_.Stop(), 0);
}

}  // namespace
