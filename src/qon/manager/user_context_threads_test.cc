// State changes on several threads, each under one shared lock as the login service holds its own,
// with delivery outside it and callbacks added and removed meanwhile: every event reaches the
// callback that stays registered, once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qon/common/core/quv_qon_manager_core.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/common/thread.h"
#include "qon/manager/hul_cb_mgr.h"
#include "qon/manager/qon_manager_test_fixture.h"
#include "qon/manager/quv_qon_manager.h"
#include "qon/manager/user_context.h"

namespace {

using namespace quvtest_qon;
using QuvQonManager::HulCbMgr;
using QuvQonManager::UserContext;

constexpr int kChangers = 3;
constexpr int kRounds = 1000;

std::atomic<int> g_active{0};
std::atomic<int> g_transient{0};

void CountActive(int, QuvQonActiveSigninState, void*) {
  g_active.fetch_add(1);
}
void CountTransient(int, QuvQonActiveSigninState, void*) {
  g_transient.fetch_add(1);
}

class UserContextThreadsTest : public UserFixture {
 protected:
  void SetUp() override {
    UserFixture::SetUp();
    ASSERT_EQ(
        _quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName), 0);
    ASSERT_EQ(HulCbMgr::GetInstance()->Init(), 0);
    QuvQonManager::SetInitialized(true);
  }
  void TearDown() override {
    QuvQonManager::SetInitialized(false);
    HulCbMgr::DeleteInstance();
    _quvQonManagerDestroyMemory(0);
    UserFixture::TearDown();
  }
};

TEST_F(UserContextThreadsTest, EveryTransitionIsDeliveredOnceOutsideTheLock) {
  QuvQonAllocator* heap = _quvQonManagerGetQonMemAllocator(0);
  auto* lock = new (*heap) quv::qon::Mutex();
  ASSERT_EQ(lock->Init("QuvQonLoginSvc", 1), 0);
  auto* ctx = new (*heap) UserContext(kUser);
  ASSERT_EQ(ctx->Init(), 0);
  QuvQonSsoToken sso = Token("sso-token-1", NowPlusUs(120 * kMinuteUs));
  QuvQonFixedAccountInfo fixed = Record(kAccount, "alice");
  ASSERT_EQ(ctx->BindByData(&sso, &fixed), 0);
  HulCbMgr::GetInstance()->NotifyEvents();
  ASSERT_GT(quvQonManagerHulAddActiveSigninStateCallback(-1, CountActive, nullptr), 0);

  g_active.store(0);
  g_transient.store(0);
  std::atomic<int> transitions{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> registering{false};
  std::thread registrar([&] {
    while (!stop.load()) {
      registering.store(true);
      int32_t id = quvQonManagerHulAddActiveSigninStateCallback(kUser, CountTransient, nullptr);
      if (id > 0) quvQonManagerHulRemoveActiveSigninStateCallback(id);
    }
  });
  while (!registering.load()) std::this_thread::yield();
  std::vector<std::thread> changers;
  for (int t = 0; t < kChangers; ++t) {
    changers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        lock->Lock();
        UserContext::UserSigninState before = ctx->state();
        if (ctx->isLoggedIn()) {
          ctx->Logout();
        } else {
          ctx->Login();
        }
        if (ctx->state() != before) transitions.fetch_add(1);
        QuvQonSigninState signin = 0;
        ctx->GetSigninState(&signin);
        lock->Unlock();
        HulCbMgr::GetInstance()->NotifyEvents();
      }
    });
  }
  for (std::thread& t : changers) t.join();
  stop.store(true);
  registrar.join();
  HulCbMgr::GetInstance()->NotifyEvents();

  EXPECT_EQ(transitions.load(), kChangers * kRounds);
  EXPECT_EQ(g_active.load(), transitions.load());
  EXPECT_LE(g_transient.load(), transitions.load());
  EXPECT_EQ(HulCbMgr::GetInstance()->getRestNum(), 0);
  delete ctx;
  delete lock;
}

}  // namespace
