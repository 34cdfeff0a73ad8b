/*
 * Unit tests that drive the callback manager singleton on a fresh heap 0 for each test. They cover
 * id allocation and refusal, which callbacks each event kind reaches and in what order, the
 * 256-event overflow rule, nested delivery when a callback queues events and notifies, and
 * concurrent producers racing a draining consumer. Callbacks append tagged strings to g_calls, or
 * record into a Delivered object, so each test can compare exact delivery sequences. SetUp creates
 * the heap before GetInstance because the singleton and its mutexes come from that heap; TearDown
 * deletes the singleton before destroying the heap.
 */
#include "qon/manager/hul_cb_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "tests/support/log_capture.h"

namespace {

using QuvQonManager::HulCbMgr;
using Info = HulCbMgr::HulEventInfo;

// Two different users, so per-user and kAllUsers entries can be told apart in the recorded
// strings.
constexpr int kUserA = 0x10000001;
constexpr int kUserB = 0x10000002;

// What the callbacks saw, in order: "<table>:<user or online id>:<state>".
std::vector<std::string> g_calls;

// arg is the table's tag string, which becomes the prefix of each record.
void SigninCb(int user, QuvQonSigninState state, void* arg) {
  g_calls.push_back(std::string(static_cast<const char*>(arg)) + ":" + std::to_string(user) + ":" +
                    std::to_string(state));
}
void ActiveCb(int user, QuvQonActiveSigninState state, void* arg) {
  g_calls.push_back(std::string(static_cast<const char*>(arg)) + ":" + std::to_string(user) + ":" +
                    std::to_string(state));
}
void UserStateCb(const QuvQonOnlineId* id, QuvQonActiveSigninState state, void* arg) {
  g_calls.push_back(std::string(static_cast<const char*>(arg)) + ":" + id->data + ":" +
                    std::to_string(state));
}

QuvQonOnlineId OnlineId(const char* text) {
  QuvQonOnlineId id{};
  // strncpy pads the rest with zeros, so short ids such as "bob" compare equal whole.
  strncpy(id.data, text, sizeof id.data);
  return id;
}

// The state goes into signinState for sign-in events and into activeSigninState otherwise, which
// is the field each dispatcher reads.
Info Event(int32_t kind, int user, int32_t state, const char* online = "") {
  Info info{};
  info.kind = kind;
  info.userId = user;
  info.onlineId = OnlineId(online);
  if (kind == HulCbMgr::kSigninEvent) {
    info.signinState = state;
  } else {
    info.activeSigninState = state;
  }
  return info;
}

class HulCbMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    ASSERT_EQ(
        _quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName), 0);
    mgr_ = HulCbMgr::GetInstance();
    ASSERT_NE(mgr_, nullptr);
    ASSERT_EQ(mgr_->Init(), 0);
  }
  void TearDown() override {
    HulCbMgr::DeleteInstance();
    _quvQonManagerDestroyMemory(0);
  }
  void Enqueue(const Info& info) {
    // Starting at -1 proves that EnqueueEvent wrote the 0.
    int32_t overflow = -1;
    ASSERT_EQ(mgr_->EnqueueEvent(info, overflow), 0);
    EXPECT_EQ(overflow, 0);
  }

  HulCbMgr* mgr_ = nullptr;
  quvtest::LogCapture log_;
};

TEST_F(HulCbMgrTest, TablesHandOutTheLowestFreeIdAndRefuseBadIds) {
  static char tag[] = "s";
  for (int i = 1; i <= HulCbMgr::kTableSize; ++i) {
    // Ids come back 1 to 32 in order because each add takes the lowest free slot.
    ASSERT_EQ(mgr_->AddSigninStateCallback(kUserA, SigninCb, tag), i);
  }
  EXPECT_EQ(mgr_->AddSigninStateCallback(kUserA, SigninCb, tag),
            QUV_QON_MANAGER_ERROR_CALLBACK_TABLE_FULL);
  ASSERT_EQ(mgr_->RemoveSigninStateCallback(5), 0);
  // Freeing id 5 in a full table makes 5 the next id handed out.
  EXPECT_EQ(mgr_->AddSigninStateCallback(kUserA, SigninCb, tag), 5);
  // The other tables count their ids apart.
  EXPECT_EQ(mgr_->AddActiveSigninStateCallback(kUserA, ActiveCb, tag), 1);
  EXPECT_EQ(mgr_->AddUserStateCallback(nullptr, UserStateCb, tag), 1);

  struct Case {
    const char* what;
    int32_t result;
    int32_t expected;
  } cases[] = {
      {"remove 0", mgr_->RemoveSigninStateCallback(0), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT},
      {"remove 33", mgr_->RemoveSigninStateCallback(33), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT},
      {"remove a free active", mgr_->RemoveActiveSigninStateCallback(2),
       QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT},
      {"remove a free user state", mgr_->RemoveUserStateCallback(2),
       QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT},
      {"null callback", mgr_->AddSigninStateCallback(kUserA, nullptr, tag),
       QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT},
      {"init twice", mgr_->Init(), QUV_QON_MANAGER_ERROR_ALREADY_CREATED},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;

  // After Term, every call answers not initialised.
  ASSERT_EQ(mgr_->Term(), 0);
  int32_t overflow = 0;
  EXPECT_EQ(mgr_->Term(), QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(mgr_->AddSigninStateCallback(kUserA, SigninCb, tag),
            QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(mgr_->RemoveSigninStateCallback(1), QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(mgr_->EnqueueEvent(Event(0, kUserA, 3), overflow),
            QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(mgr_->NotifyEvents(), QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);
  // Initialised again, the tables are empty.
  ASSERT_EQ(mgr_->Init(), 0);
  // Term leaves the tables alone, but Init clears them, so ids restart at 1.
  EXPECT_EQ(mgr_->AddSigninStateCallback(kUserA, SigninCb, tag), 1);
}

TEST_F(HulCbMgrTest, CallbacksSeeTheirUsersEventsOnly) {
  static char a[] = "signin-A", all[] = "signin-all", act[] = "active-all", any[] = "state-any",
              bob[] = "state-bob";
  ASSERT_EQ(mgr_->AddSigninStateCallback(kUserA, SigninCb, a), 1);
  ASSERT_EQ(mgr_->AddSigninStateCallback(HulCbMgr::kAllUsers, SigninCb, all), 2);
  ASSERT_EQ(mgr_->AddActiveSigninStateCallback(HulCbMgr::kAllUsers, ActiveCb, act), 1);
  ASSERT_EQ(mgr_->AddUserStateCallback(nullptr, UserStateCb, any), 1);
  QuvQonOnlineId bob_id = OnlineId("bob");
  ASSERT_EQ(mgr_->AddUserStateCallback(&bob_id, UserStateCb, bob), 2);

  EXPECT_EQ(mgr_->NotifyEvents(), 0);  // nothing queued: nothing called
  EXPECT_TRUE(g_calls.empty());

  Enqueue(Event(HulCbMgr::kSigninEvent, kUserB, 3));
  Enqueue(Event(HulCbMgr::kSigninEvent, kUserA, 2));
  Enqueue(Event(HulCbMgr::kActiveSigninEvent, kUserB, 1));
  Enqueue(Event(HulCbMgr::kUserStateEvent, kUserB, 4, "bob"));
  Enqueue(Event(HulCbMgr::kUserStateEvent, kUserA, 3, "alice"));
  Enqueue(Event(HulCbMgr::kUserStateEvent, kUserB, 1, "bob"));  // not signed up: nobody
  EXPECT_EQ(mgr_->NotifyEvents(), 0);
  // Events arrive in queue order and, within one event, in table order: for kUserA, signin-A (id
  // 1) comes before signin-all (id 2). The alice event reaches only state-any, because state-bob
  // compares online ids.
  std::vector<std::string> expected = {
      "signin-all:" + std::to_string(kUserB) + ":3",
      "signin-A:" + std::to_string(kUserA) + ":2",
      "signin-all:" + std::to_string(kUserA) + ":2",
      "active-all:" + std::to_string(kUserB) + ":1",
      "state-any:bob:4",
      "state-bob:bob:4",
      "state-any:alice:3",
  };
  EXPECT_EQ(g_calls, expected);
  EXPECT_EQ(mgr_->getRestNum(), 0);
}

TEST_F(HulCbMgrTest, TheQueueKeepsThe256NewestEvents) {
  // Users 0 to 255 fill the queue exactly, with no overflow.
  for (int i = 0; i < HulCbMgr::kQueueLimit; ++i) Enqueue(Event(0, i, 3));
  int32_t overflow = 0;
  // The 257th push drops user 0's event and reports overflow 1.
  ASSERT_EQ(mgr_->EnqueueEvent(Event(0, 256, 3), overflow), 0);
  EXPECT_EQ(overflow, 1);
  EXPECT_TRUE(log_.Contains("[QonMgrHulCbMgr\t] EnqueueEvent() Event queue overflow. num = 256"))
      << log_.Text();
  EXPECT_EQ(mgr_->getRestNum(), 256);
  Info info{};
  int32_t rest = -1;
  ASSERT_EQ(mgr_->dequeueEvent(&info, rest), 0);
  EXPECT_EQ(info.userId, 1);  // event 0 was dropped
  EXPECT_EQ(rest, 255);
  // dequeueEvent leaves info untouched on an empty queue, so after the loop info holds the newest
  // event, user 256.
  while (mgr_->dequeueEvent(&info, rest) == 0) {
  }
  EXPECT_EQ(info.userId, 256);
  // An empty queue answers 1 and sets rest to 0.
  EXPECT_EQ(mgr_->dequeueEvent(&info, rest), 1);
  EXPECT_EQ(rest, 0);
}

// A callback that signs a user out queues new events and delivers them before it returns.
void NestingCb(int user, QuvQonSigninState state, void*) {
  g_calls.push_back("signin:" + std::to_string(user) + ":" + std::to_string(state));
  // Only kUserA's state-3 event nests, so the state-2 event delivered inside does not nest again.
  if (user == kUserA && state == 3) {
    int32_t overflow = 0;
    HulCbMgr* mgr = HulCbMgr::GetInstance();
    mgr->EnqueueEvent(Event(HulCbMgr::kSigninEvent, kUserA, 2), overflow);
    // The nested call counts both queued events, kUserB's and the new one, and delivers both; the
    // outer loop's next dequeue finds the queue empty and stops.
    mgr->NotifyEvents();
    g_calls.push_back("nested done");
  }
}

TEST_F(HulCbMgrTest, ACallbackThatQueuesEventsDeliversThemNested) {
  ASSERT_EQ(mgr_->AddSigninStateCallback(HulCbMgr::kAllUsers, NestingCb, nullptr), 1);
  Enqueue(Event(HulCbMgr::kSigninEvent, kUserA, 3));
  Enqueue(Event(HulCbMgr::kSigninEvent, kUserB, 3));
  EXPECT_EQ(mgr_->NotifyEvents(), 0);
  std::vector<std::string> expected = {
      "signin:" + std::to_string(kUserA) + ":3",
      "signin:" + std::to_string(kUserB) + ":3",  // still queued: the nested call takes it
      "signin:" + std::to_string(kUserA) + ":2",
      "nested done",
  };
  EXPECT_EQ(g_calls, expected);
  EXPECT_EQ(mgr_->getRestNum(), 0);
}

// The deliveries of each worker's events (the user id names the worker, the state numbers the
// event).
struct Delivered {
  // Guards byWorker against concurrent callers.
  std::mutex mutex;
  std::vector<std::vector<int32_t>> byWorker;
};

void RecordDelivery(int user, QuvQonSigninState state, void* arg) {
  auto* delivered = static_cast<Delivered*>(arg);
  std::lock_guard<std::mutex> lock(delivered->mutex);
  // at() throws on a user id outside the worker range instead of writing past the vector.
  delivered->byWorker.at(size_t(user)).push_back(state);
}

// Sign-in events from several workers while the application drains the queue, then from the
// same workers with nobody draining: each worker's events arrive once each and in its order;
// every event that is missing was reported as an overflow to the worker that pushed it out, and
// what is left after a flood is the 256 newest, each worker's newest of its own.
TEST_F(HulCbMgrTest, EventsFromSeveralWorkersAreNeitherLostNorRepeated) {
  constexpr int kWorkers = 4;
  Delivered delivered;
  delivered.byWorker.resize(kWorkers);
  ASSERT_EQ(mgr_->AddSigninStateCallback(HulCbMgr::kAllUsers, RecordDelivery, &delivered), 1);

  // Each worker queues `count` events numbered from 0; returns the overflows each was told of.
  auto produce = [&](int count) {
    std::vector<int> overflows(kWorkers, 0);
    // Holds every worker until all four have started, so their enqueues overlap.
    std::latch start(kWorkers);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        start.arrive_and_wait();
        for (int i = 0; i < count; ++i) {
          int32_t overflow = -1;
          ASSERT_EQ(mgr_->EnqueueEvent(Event(HulCbMgr::kSigninEvent, w, i), overflow), 0);
          // overflow is 0 or 1 per push, so the sum counts the events this worker pushed out.
          overflows[size_t(w)] += overflow;
        }
      });
    }
    for (std::thread& t : workers) t.join();
    int total = 0;
    for (int n : overflows) total += n;
    return total;
  };
  // Each worker's deliveries must be a run of its numbers without gaps ending at count - 1, when
  // whole; returns how many were delivered in all.
  auto check = [&](int count, bool whole) {
    std::lock_guard<std::mutex> lock(delivered.mutex);
    size_t all = 0;
    for (int w = 0; w < kWorkers; ++w) {
      const std::vector<int32_t>& seen = delivered.byWorker[size_t(w)];
      for (size_t i = 1; i < seen.size(); ++i) {
        // Strictly increasing numbers for each worker show FIFO order with no repeats; gaps are
        // allowed unless whole is set.
        EXPECT_LT(seen[i - 1], seen[i]) << "worker " << w << " at " << i;
      }
      if (whole && !seen.empty()) {
        EXPECT_EQ(seen.back(), count - 1) << "worker " << w;
        // When whole, the run from first to last must be contiguous, so the survivors are the
        // worker's newest events.
        EXPECT_EQ(seen.back() - seen.front() + 1, int32_t(seen.size())) << "worker " << w;
      }
      all += seen.size();
      delivered.byWorker[size_t(w)].clear();
    }
    return int(all);
  };

  constexpr int kDrained = 3000;
  std::atomic<bool> producing{true};
  // Keeps draining while producers run and afterwards until the queue is empty, so after join
  // every kept event has been delivered.
  std::thread application([&] {
    while (producing.load() || mgr_->getRestNum() > 0) mgr_->NotifyEvents();
  });
  const int dropped = produce(kDrained);
  producing = false;
  application.join();
  // Delivered events plus reported overflows equal all pushed events, so none was both dropped and
  // delivered, and none was lost unreported.
  EXPECT_EQ(check(kDrained, false) + dropped, kWorkers * kDrained);

  constexpr int kFlood = 100;
  // With no consumer, 400 pushes against a limit of 256 must report exactly 144 overflows.
  EXPECT_EQ(produce(kFlood), kWorkers * kFlood - HulCbMgr::kQueueLimit);
  EXPECT_EQ(mgr_->NotifyEvents(), 0);
  // All 256 survivors are delivered, and each worker's survivors end at its number 99.
  EXPECT_EQ(check(kFlood, true), HulCbMgr::kQueueLimit);
  EXPECT_EQ(mgr_->getRestNum(), 0);
}

}  // namespace
