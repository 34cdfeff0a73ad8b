// The worker pool: the choice of a worker by purpose and reference counts, refusals, a worker's
// own contexts and their undoing when the pool cannot be filled, and the end of a worker whose
// items are still queued.
#include "qon/manager/worker_thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "http/quv_http.h"
#include "net/libnet/quv_net.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/manager/qon_mgr_command.h"
#include "qon/manager/work_items.h"
#include "qon/manager/worker_test_support.h"
#include "ssl/quv_ssl.h"
#include "ssl/ssl_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/netctl_info.h"
#include "tests/support/netctl_state.h"
#include "tests/support/temp_root.h"

namespace {

using QuvQonManager::QonManagerWorkItem;
using QuvQonManager::QonMgrCommand;
using QuvQonManager::QonMgrWorkerThread;
using QuvQonManager::WorkerThreadPool;
using quvtest::workers::GatedItem;
using quvtest::workers::Journal;

constexpr int32_t kNotInit = QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
constexpr int32_t kInvalid = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;

// Live HTTP contexts, by the ids that answer their statistics.
int LiveHttpContexts() {
  int n = 0;
  for (int id = 1; id <= 128; ++id) {
    QuvHttpMemoryPoolStats stats = {};
    n += quvHttpGetMemoryPoolStats(id, &stats) == 0;
  }
  return n;
}

class WorkerPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(
        _quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName), 0);
    ASSERT_EQ(quvNetInit(), 0);
    quvtest::SetNetCtlState(3);
    quvtest::SetNetCtlProxy({});
    net_pool_ = quvNetPoolCreate("qon_worker_test", 16 * 1024, 0);
    ASSERT_GE(net_pool_, 0);
    ssl_test::InstallCaList(root_, {{1, 0x01, "ca"}});
    pool_ = WorkerThreadPool::GetInstance();
    ASSERT_NE(pool_, nullptr);
  }
  void TearDown() override {
    pool_->TermObjectPool();
    quvNetPoolDestroy(net_pool_);
    quvtest::LogCapture quiet;
    _quvQonManagerDestroyMemory(0);
  }
  // Worker index chosen for `purpose`, or the refusal (as a negative number).
  int32_t Pick(QuvQonManager::PurposeOfUseObject purpose) {
    QonMgrWorkerThread* worker = nullptr;
    int32_t rc = pool_->AcquireObject(&worker, purpose, 7);
    if (rc < 0) return rc;
    return int32_t(worker - pool_->object(0));
  }
  std::vector<int32_t> Counts() {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < pool_->objectCount(); ++i) out.push_back(pool_->object(i)->refCount());
    return out;
  }
  void SetCounts(const std::vector<int32_t>& counts) {
    for (size_t i = 0; i < counts.size(); ++i) {
      pool_->object(int32_t(i))->setRefCountForTest(counts[i]);
    }
  }
  QonMgrCommand* Command(int32_t reqId, QonManagerWorkItem* item) {
    commands_.emplace_back(new (*_quvQonManagerGetQonMemAllocator(0)) QonMgrCommand());
    commands_.back()->m_reqId = reqId;
    commands_.back()->m_pWorkItem = item;
    return commands_.back();
  }
  // Gated items wait until the journal opens; the others have it open from the start.
  GatedItem* Item(int32_t reqId) {
    return new (*_quvQonManagerGetQonMemAllocator(0)) GatedItem(reqId, &journal_);
  }
  void TearDownCommands() {
    for (QonMgrCommand* c : commands_) delete c;
    commands_.clear();
  }

  quvtest::TempRoot root_;
  int net_pool_ = -1;
  WorkerThreadPool* pool_ = nullptr;
  Journal journal_;
  std::vector<QonMgrCommand*> commands_;
};

TEST_F(WorkerPoolTest, RefusesAnEmptyPoolAndACountBelowOne) {
  quvtest::LogCapture log;
  EXPECT_EQ(pool_->InitObjectPool(0, net_pool_, 0, 0), kInvalid);
  EXPECT_TRUE(log.Contains("[QonMgrWkrThread\t] InitObjectPool() invalid arg\n")) << log.Text();
  EXPECT_EQ(pool_->objectCount(), 0);
  QonMgrWorkerThread* worker = nullptr;
  EXPECT_EQ(pool_->AcquireObject(&worker, QuvQonManager::kPurposeUser, 0), kNotInit);
  EXPECT_EQ(pool_->ReleaseObject(worker, 0), kNotInit);
  EXPECT_EQ(worker, nullptr);
}

TEST_F(WorkerPoolTest, ChoosesByPurposeAndCounts) {
  int http = LiveHttpContexts();
  ASSERT_EQ(pool_->InitObjectPool(5, net_pool_, 0, 0), 0);
  EXPECT_TRUE(pool_->object(0)->isRunning());
  // Worker 0 shares the caller's context; workers 1 to 4 have their own.
  EXPECT_EQ(LiveHttpContexts(), http + 4);
  EXPECT_FALSE(pool_->object(0)->hasNetworkResource());
  for (int32_t i = 1; i < 5; ++i) {
    const QonMgrWorkerThread* w = pool_->object(i);
    EXPECT_TRUE(w->hasNetworkResource());
    EXPECT_GT(w->httpCtxId(), 0);
    EXPECT_GT(w->httpTemplateId(), 0);
    EXPECT_GT(w->sslCtxId(), 0);
    EXPECT_TRUE(w->isRunning());
  }
  EXPECT_EQ(pool_->InitObjectPool(5, net_pool_, 0, 0), QUV_QON_MANAGER_ERROR_ALREADY_CREATED);

  struct Case {
    const char* name;
    std::vector<int32_t> counts;
    QuvQonManager::PurposeOfUseObject purpose;
    int32_t expected;  // worker index or refusal
  };
  const Case cases[] = {
      {"five idle: the first idle", {0, 0, 0, 0, 0}, QuvQonManager::kPurposeUser, 0},
      {"worker 0 held: the next idle", {1, 0, 0, 0, 0}, QuvQonManager::kPurposeUser, 1},
      {"an idle worker before the least used", {2, 3, 1, 0, 4}, QuvQonManager::kPurposeUser, 3},
      {"worker 1 wins a tie with worker 0", {1, 1, 2, 2, 2}, QuvQonManager::kPurposeUser, 1},
      {"the least used, lowest index first", {3, 2, 1, 1, 1}, QuvQonManager::kPurposeUser, 2},
      {"worker 0 when it is the least used", {1, 2, 2, 2, 2}, QuvQonManager::kPurposeUser, 0},
      {"purpose 0: worker 0", {5, 0, 0, 0, 0}, QuvQonManager::kPurposeDefault, 0},
      {"purpose 1: worker 0", {5, 0, 0, 0, 0}, QuvQonManager::kPurposeSystem, 0},
      {"purpose 3: refused", {1, 2, 3, 4, 5}, QuvQonManager::PurposeOfUseObject(3), kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetCounts(c.counts);
    EXPECT_EQ(Pick(c.purpose), c.expected);
    std::vector<int32_t> after = c.counts;
    if (c.expected >= 0) ++after[size_t(c.expected)];
    EXPECT_EQ(Counts(), after);
  }

  // Release lowers one count, never below 0.
  SetCounts({0, 1, 0, 0, 0});
  EXPECT_EQ(pool_->ReleaseObject(pool_->object(1), 7), 0);
  EXPECT_EQ(pool_->ReleaseObject(pool_->object(1), 7), 0);
  EXPECT_EQ(Counts(), (std::vector<int32_t>{0, 0, 0, 0, 0}));
  QonMgrWorkerThread* worker = nullptr;
  EXPECT_EQ(pool_->AcquireObject(nullptr, QuvQonManager::kPurposeUser, 0), kInvalid);
  EXPECT_EQ(pool_->AcquireObject(&worker, QuvQonManager::kPurposeUser, 0), 0);

  // A worker that has its resources makes nothing again.
  quvtest::LogCapture log;
  EXPECT_EQ(pool_->object(1)->networkInit(net_pool_), 0);
  EXPECT_TRUE(
      log.Contains("[QonMgrWkrThread\t] networkInit() network resource was created "
                   "already\n"));
  EXPECT_EQ(LiveHttpContexts(), http + 4);

  EXPECT_EQ(pool_->TermObjectPool(), 0);
  EXPECT_EQ(pool_->objectCount(), 0);
  EXPECT_EQ(LiveHttpContexts(), http);
}

TEST_F(WorkerPoolTest, OneWorkerServesEveryPurpose) {
  ASSERT_EQ(pool_->InitObjectPool(1, net_pool_, 0, 0), 0);
  for (int32_t purpose : {0, 1, 2, 3, -1}) {
    SCOPED_TRACE(purpose);
    EXPECT_EQ(Pick(QuvQonManager::PurposeOfUseObject(purpose)), 0);
  }
  EXPECT_EQ(Counts(), std::vector<int32_t>{5});
}

TEST_F(WorkerPoolTest, AFailingThirdWorkerLeavesNoWorkerAndNoContext) {
  // Every TLS context slot taken but one: worker 1 takes it, worker 2's set-up fails.
  std::vector<int> taken;
  for (;;) {
    int id = quvSslInit(32 * 1024);
    if (id < 0) {
      ASSERT_EQ(id, kQuvSslErrorNoSpace);
      break;
    }
    taken.push_back(id);
  }
  ASSERT_FALSE(taken.empty());
  ASSERT_EQ(quvSslTerm(taken.back()), 0);
  taken.pop_back();
  int http = LiveHttpContexts();

  quvtest::LogCapture log;
  EXPECT_EQ(pool_->InitObjectPool(5, net_pool_, 0, 0), kQuvSslErrorNoSpace);
  EXPECT_TRUE(log.Contains("[QonMgrWkrThread\t] networkInit() quvSslInit() failed. ret = 0x"))
      << log.Text();
  EXPECT_TRUE(log.Contains("[QonMgrWkrThread\t] InitObjectPool() m_workQueue->Init failed. 0x"));
  EXPECT_EQ(pool_->objectCount(), 0);
  EXPECT_EQ(pool_->object(0), nullptr);
  EXPECT_EQ(LiveHttpContexts(), http);
  // Worker 1's TLS context went back: its slot can be taken again, and only it.
  int again = quvSslInit(32 * 1024);
  EXPECT_GT(again, 0);
  EXPECT_EQ(quvSslInit(32 * 1024), kQuvSslErrorNoSpace);
  if (again > 0) taken.push_back(again);
  for (int id : taken) quvSslTerm(id);

  // With the slots back the pool fills.
  EXPECT_EQ(pool_->InitObjectPool(5, net_pool_, 0, 0), 0);
}

TEST_F(WorkerPoolTest, TermFinishesQueuedItemsBeforeItReturns) {
  ASSERT_EQ(pool_->InitObjectPool(2, net_pool_, 0, 0), 0);
  QonMgrWorkerThread* worker = pool_->object(1);
  // No queue: refused, the caller keeps the item.
  QonMgrWorkerThread idle;
  GatedItem* kept = Item(99);
  EXPECT_EQ(idle.Enqueue(Command(99, kept)), kNotInit);
  EXPECT_EQ(idle.Cancel(99, 0), kNotInit);
  delete kept;

  ASSERT_EQ(worker->Enqueue(Command(1, Item(1))), 0);
  ASSERT_TRUE(journal_.WaitRunning());
  for (int32_t id : {2, 3, 4}) ASSERT_EQ(worker->Enqueue(Command(id, Item(id))), 0);
  GatedItem* duplicate = Item(3);
  EXPECT_EQ(worker->Enqueue(Command(3, duplicate)), kQuvQonWorkErrorDuplicateId);
  delete duplicate;
  // A pending item cancelled by id finishes at once with the code given.
  EXPECT_EQ(worker->Cancel(4, 0), 0);
  EXPECT_EQ(worker->Cancel(44, 0), kQuvQonWorkErrorNoSuchItem);

  EXPECT_EQ(pool_->TermObjectPool(), 0);
  // Every item finished before Term returned: the pending ones with the cancel code, in order,
  // and the running one (asked to cancel, finishing on its own thread) with its own result.
  std::lock_guard<std::mutex> hold(journal_.lock);
  std::vector<std::pair<int32_t, int32_t>> finished = journal_.finished;
  auto running = std::find(finished.begin(), finished.end(), std::make_pair(1, 1));
  ASSERT_NE(running, finished.end());
  finished.erase(running);
  std::vector<std::pair<int32_t, int32_t>> expected = {
      {4, 0}, {2, int32_t(0x80559B02)}, {3, int32_t(0x80559B02)}};
  EXPECT_EQ(finished, expected);
  TearDownCommands();
}

}  // namespace
