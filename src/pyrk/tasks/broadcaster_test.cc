// The task event broadcaster: slots, their order and limit, and removal against delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_event_broadcaster.h"
#include "tests/support/log_capture.h"

namespace {

using obr::ObrTaskEventBroadcaster;

// Records which slot answered: each callback's user data is its tag.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> tags;
  std::vector<QuvPyrkTaskEventParam> records;
  std::vector<int> msgs;
};
Calls* g_calls = nullptr;

int Tagged(QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam* param, void* user) {
  std::lock_guard<std::mutex> lock(g_calls->mutex);
  g_calls->tags.push_back(static_cast<const char*>(user));
  g_calls->records.push_back(*param);
  g_calls->msgs.push_back(msg);
  return 0;
}
int Other(QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam* param, void* user) {
  return Tagged(msg, param, user);
}

class BroadcasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
    g_calls = &calls_;
    broadcaster_ = new ObrTaskEventBroadcaster();
  }
  void TearDown() override {
    delete broadcaster_;
    g_calls = nullptr;
    obr::ObrHeap::term();
  }
  std::vector<std::string> Fire(int task = 7, uint32_t param = 0x4211) {
    calls_.tags.clear();
    broadcaster_->Broadcast(QUV_PYRK_TASK_EVENT_CHANGED, task, QuvPyrkTaskParam{param});
    return calls_.tags;
  }

  Calls calls_;
  ObrTaskEventBroadcaster* broadcaster_ = nullptr;
  quvtest::LogCapture log_;
};

// Sixteen slots: the seventeenth registration fails and is logged; a freed slot is the next one
// taken, so callbacks run in slot order, not in the order they were registered.
TEST_F(BroadcasterTest, SlotsFillInOrderAndReuseTheLowestFree) {
  static const char* kTags[16] = {"s0", "s1", "s2",  "s3",  "s4",  "s5",  "s6",  "s7",
                                  "s8", "s9", "s10", "s11", "s12", "s13", "s14", "s15"};
  for (const char* tag : kTags) {
    ASSERT_EQ(broadcaster_->AddListener(&Tagged, const_cast<char*>(tag)), 0);
  }
  EXPECT_EQ(broadcaster_->getListenerCount(), 16u);
  static char kLate[] = "late";
  EXPECT_EQ(broadcaster_->AddListener(&Tagged, kLate), obr::kObrErrFailed);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"[PYRK] ERROR [1016][44]"});

  EXPECT_EQ(broadcaster_->RemoveListener(&Tagged, const_cast<char*>(kTags[3])), 0);
  EXPECT_EQ(broadcaster_->RemoveListener(&Tagged, const_cast<char*>(kTags[9])), 0);
  EXPECT_EQ(broadcaster_->AddListener(&Other, kLate), 0);  // slot 3
  std::vector<std::string> order = Fire();
  ASSERT_EQ(order.size(), 15u);
  EXPECT_EQ(order[3], "late");
  EXPECT_EQ(order[8], "s8");
  EXPECT_EQ(order[9], "s10");

  // Every call got the same record and message.
  for (const QuvPyrkTaskEventParam& r : calls_.records) {
    EXPECT_EQ(r.taskId, 7);
    EXPECT_EQ(r.param, 0x4211u);
  }
  for (int msg : calls_.msgs) EXPECT_EQ(msg, QUV_PYRK_TASK_EVENT_CHANGED);
}

// A pair is one callback with one user datum: the callback with other data frees nothing; a pair
// added twice is called twice and needs two removals.
TEST_F(BroadcasterTest, PairsMatchWhole) {
  static char kA[] = "a", kB[] = "b";
  ASSERT_EQ(broadcaster_->AddListener(&Tagged, kA), 0);
  ASSERT_EQ(broadcaster_->AddListener(&Tagged, kA), 0);
  ASSERT_EQ(broadcaster_->AddListener(&Tagged, kB), 0);
  EXPECT_EQ(broadcaster_->RemoveListener(&Tagged, nullptr), 0);
  EXPECT_EQ(broadcaster_->RemoveListener(&Other, kB), 0);
  EXPECT_EQ(broadcaster_->getListenerCount(), 3u);
  EXPECT_EQ(Fire(), (std::vector<std::string>{"a", "a", "b"}));

  // Slot 1 freed: slots 0 and 2 are called, in that order.
  EXPECT_EQ(broadcaster_->RemoveListener(&Tagged, kA), 0);
  EXPECT_EQ(Fire(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(broadcaster_->RemoveListener(&Tagged, kA), 0);
  EXPECT_EQ(broadcaster_->RemoveListener(&Tagged, kB), 0);
  EXPECT_EQ(broadcaster_->getListenerCount(), 0u);
  EXPECT_TRUE(Fire().empty());

  EXPECT_EQ(broadcaster_->AddListener(nullptr, kA), obr::kObrErrInvalidArgument);
  EXPECT_EQ(broadcaster_->getListenerCount(), 0u);
}

// Once RemoveListener has returned, the callback is never called again, however busy the
// broadcasting thread is.
std::atomic<bool> g_removed{false};
std::atomic<int> g_late_calls{0};
std::atomic<int> g_calls_made{0};
int Watched(QuvPyrkTaskEventMsg, const QuvPyrkTaskEventParam*, void*) {
  if (g_removed.load()) g_late_calls.fetch_add(1);
  g_calls_made.fetch_add(1);
  return 0;
}

TEST_F(BroadcasterTest, NoCallAfterRemovalReturns) {
  ASSERT_EQ(broadcaster_->AddListener(&Watched, nullptr), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread sender([&] {
    while (!stop.load()) {
      broadcaster_->Broadcast(QUV_PYRK_TASK_EVENT_CHANGED, 1, QuvPyrkTaskParam{0});
      rounds.fetch_add(1);
    }
  });
  while (g_calls_made.load() < 100) std::this_thread::yield();
  ASSERT_EQ(broadcaster_->RemoveListener(&Watched, nullptr), 0);
  g_removed = true;
  // More rounds after the removal; none may reach the callback.
  int after = rounds.load() + 100;
  while (rounds.load() < after) std::this_thread::yield();
  stop = true;
  sender.join();
  EXPECT_EQ(g_late_calls.load(), 0);
}

// A removal waits for a delivery in flight to that pair on another thread, and the pair is
// called no more once it has returned.
struct Gate {
  std::mutex mutex;
  std::condition_variable cond;
  bool inside = false, open = false;
  std::atomic<int> calls{0};
};
Gate* g_gate = nullptr;
int Blocking(QuvPyrkTaskEventMsg, const QuvPyrkTaskEventParam*, void*) {
  g_gate->calls.fetch_add(1);
  std::unique_lock<std::mutex> lock(g_gate->mutex);
  g_gate->inside = true;
  g_gate->cond.notify_all();
  g_gate->cond.wait(lock, [] { return g_gate->open; });
  return 0;
}

TEST_F(BroadcasterTest, RemovalWaitsForTheCallInFlight) {
  Gate gate;
  g_gate = &gate;
  static char kOther[] = "other";
  ASSERT_EQ(broadcaster_->AddListener(&Blocking, nullptr), 0);
  ASSERT_EQ(broadcaster_->AddListener(&Tagged, kOther), 0);
  std::thread sender(
      [&] { broadcaster_->Broadcast(QUV_PYRK_TASK_EVENT_CHANGED, 1, QuvPyrkTaskParam{0}); });
  {
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.cond.wait(lock, [&] { return gate.inside; });
  }
  std::atomic<bool> returned{false};
  std::thread remover([&] {
    broadcaster_->RemoveListener(&Blocking, nullptr);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.open = true;
  }
  gate.cond.notify_all();
  remover.join();
  sender.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(broadcaster_->getListenerCount(), 1u);
  EXPECT_EQ(Fire(), std::vector<std::string>{"other"});
  EXPECT_EQ(gate.calls.load(), 1);
  g_gate = nullptr;
}

// A callback may broadcast, add and remove pairs, itself included: no deadlock, and a pair it
// removed is not called again by the broadcast in progress.
ObrTaskEventBroadcaster* g_broadcaster = nullptr;
char g_victim[] = "victim";
int Nested(QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam* param, void* user) {
  Tagged(msg, param, user);
  if (param->taskId == 1) {
    static char kInner[] = "inner";
    g_broadcaster->Broadcast(QUV_PYRK_TASK_EVENT_ADDED, 2, QuvPyrkTaskParam{0});
    g_broadcaster->AddListener(&Other, kInner);
    g_broadcaster->RemoveListener(&Tagged, g_victim);
    g_broadcaster->RemoveListener(&Nested, user);
  }
  return 0;
}

TEST_F(BroadcasterTest, CallbacksMayChangeTheSlots) {
  g_broadcaster = broadcaster_;
  static char kNested[] = "nested";
  ASSERT_EQ(broadcaster_->AddListener(&Nested, kNested), 0);
  ASSERT_EQ(broadcaster_->AddListener(&Tagged, g_victim), 0);
  // Slot 0 hears event 1, broadcasts event 2 (heard by itself and the victim), adds "inner" in
  // slot 2, removes the victim and itself; the rest of event 1 reaches "inner" only.
  EXPECT_EQ(Fire(1), (std::vector<std::string>{"nested", "nested", "victim", "inner"}));
  EXPECT_EQ(broadcaster_->getListenerCount(), 1u);
  EXPECT_EQ(Fire(1), std::vector<std::string>{"inner"});
  g_broadcaster = nullptr;
}

}  // namespace
