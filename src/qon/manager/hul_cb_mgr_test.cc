#include "qon/manager/hul_cb_mgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "tests/support/log_capture.h"

namespace {

using QuvQonManager::HulCbMgr;
using Info = HulCbMgr::HulEventInfo;

constexpr int kUserA = 0x10000001;
constexpr int kUserB = 0x10000002;

// What the callbacks saw, in order: "<table>:<user or online id>:<state>".
std::vector<std::string> g_calls;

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
  strncpy(id.data, text, sizeof id.data);
  return id;
}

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
    ASSERT_EQ(mgr_->AddSigninStateCallback(kUserA, SigninCb, tag), i);
  }
  EXPECT_EQ(mgr_->AddSigninStateCallback(kUserA, SigninCb, tag),
            QUV_QON_MANAGER_ERROR_CALLBACK_TABLE_FULL);
  ASSERT_EQ(mgr_->RemoveSigninStateCallback(5), 0);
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
  for (int i = 0; i < HulCbMgr::kQueueLimit; ++i) Enqueue(Event(0, i, 3));
  int32_t overflow = 0;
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
  while (mgr_->dequeueEvent(&info, rest) == 0) {
  }
  EXPECT_EQ(info.userId, 256);
  EXPECT_EQ(mgr_->dequeueEvent(&info, rest), 1);
  EXPECT_EQ(rest, 0);
}

// A callback that signs a user out queues new events and delivers them before it returns.
void NestingCb(int user, QuvQonSigninState state, void*) {
  g_calls.push_back("signin:" + std::to_string(user) + ":" + std::to_string(state));
  if (user == kUserA && state == 3) {
    int32_t overflow = 0;
    HulCbMgr* mgr = HulCbMgr::GetInstance();
    mgr->EnqueueEvent(Event(HulCbMgr::kSigninEvent, kUserA, 2), overflow);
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

}  // namespace
