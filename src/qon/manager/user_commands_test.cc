// A user's commands against the scripted account server: the state gate of every Begin, answers
// from the cache, commands queued on the user's worker and completed into the cache and the
// state, forced sign-outs, refusals that leave nothing behind, and a user leaving the list with
// commands still queued.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/quv_user_service.h"
#include "qon/common/core/quv_qon_manager_core_result.h"
#include "qon/common/core/quv_qon_manager_request.h"
#include "qon/manager/account_workers_fixture.h"
#include "qon/manager/hul_cb_mgr.h"
#include "qon/manager/quv_qon_manager.h"
#include "qon/manager/user_context.h"

namespace {

using namespace quvtest::workers;
using namespace QuvQonManager;
using State = UserContext::UserSigninState;

constexpr int kLocalUser = kUser;
constexpr int kOtherUser = 0x10000009;
constexpr int32_t kAborted = int32_t(0x80559B02);

class UserCommandsTest : public AccountWorkersTest {
 protected:
  void TearDown() override {
    if (workers_ != nullptr) workers_->TermObjectPool();
    if (svc_ != nullptr && svc_->mutex() != nullptr) {
      quv::qon::MutexHold hold(svc_->mutex());
      for (int i = 0; i < kUsers; ++i) {
        UserContext* ctx = svc_->user(kLocalUser + i);
        if (ctx != nullptr) {
          EXPECT_EQ(ctx->commandCount(), 0);
        }
      }
    }
    AccountWorkersTest::TearDown();
  }

  // Begin of command type `type` with plain arguments.
  int32_t Begin(UserContext* ctx, int32_t type, int32_t reqId, void* arg = nullptr,
                QonMgrCommandCallback cb = nullptr) {
    quv::qon::MutexHold hold(svc_->mutex());
    if (cb == nullptr) {
      arg = &journal_;
      cb = Journal::Finished;
    }
    QuvQonTitleToken title = {};
    QuvQonTitleId titleId = {};
    QuvQonQrCodeSession session = {};
    switch (type) {
      case 1:
        return ctx->BeginGetHulToken(reqId, arg, cb);
      case 2:
        return ctx->BeginUpdateHulToken(reqId, arg, cb);
      case 3:
        return ctx->BeginGetTicket(reqId, 0, arg, cb);
      case 4:
        return ctx->BeginGetWebAppTokenByRequest(reqId, "https://a/", "s", arg, cb);
      case 5:
        return ctx->BeginSignin(reqId, arg, cb);
      case 6:
        return ctx->BeginValidateCredential(reqId, &login_, &password_, arg, cb);
      case 7:
        return ctx->BeginValidateQrCodeSession(reqId, &session, arg, cb);
      case 8:
        return ctx->BeginRevalidatePassword(reqId, &login_, &password_, arg, cb);
      case 9:
        return ctx->BeginCheckSignin(reqId, arg, cb);
      case 10:
        return ctx->BeginGetAuthorizationCode(reqId, &client_, "https://a/", "s", 0, arg, cb);
      case 11:
        return ctx->BeginGetAuthorizationCodeRedirect(reqId, &client_, "https://a/", "s", "t", arg,
                                                      cb);
      case 12:
        return ctx->BeginGetAppAccessToken(reqId, "https://a/", "s", arg, cb);
      case 13:
        return ctx->BeginGetGildMemberType(reqId, arg, cb);
      case 14:
        return ctx->BeginCheckGild(reqId, 1, &title, arg, cb);
      case 15:
        return ctx->BeginGetVariableAccountInfo(reqId, arg, cb);
      case 16:
        return ctx->BeginGetParentalControlInfo(reqId, arg, cb);
      case 17:
        return ctx->BeginGetGameTitleToken(reqId, &titleId, 0, arg, cb);
      case 18:
        return ctx->BeginCheckTitleSystemUpdate(reqId, "05.000", false, arg, cb);
      case 19:
        return ctx->BeginCheckTitlePatch(reqId, "T", "V", "C", false, arg, cb);
      case 20:
        return ctx->BeginLoginGetWebAccessTokenByClientId(reqId, &client_, "https://a/", "s", arg,
                                                          cb);
    }
    return -1;
  }
  // Bytes in use once the queued sign-in events (from the same heap) are gone.
  uint32_t SettledHeapInUse() {
    HulCbMgr::HulEventInfo e{};
    int32_t rest = 0;
    while (HulCbMgr::GetInstance()->dequeueEvent(&e, rest) == 0) {
    }
    return HeapInUse();
  }
  // A gated item first on every worker.
  void HoldAllWorkers() {
    for (int32_t i = 0; i < workers_->objectCount(); ++i) {
      QonMgrCommand hold;
      hold.m_reqId = 0x6FFFFF00 + i;
      hold.m_pWorkItem = new (Heap()) GatedItem(hold.m_reqId, &journal_);
      ASSERT_EQ(workers_->object(i)->Enqueue(&hold), 0);
    }
  }
  State StateOf() {
    quv::qon::MutexHold hold(svc_->mutex());
    return svc_->user(kLocalUser)->state();
  }
};

// Every Begin by every state: the gate's refusals, or (on an id that is no request) the first
// step past the gate. Nothing is left listed or allocated.
TEST_F(UserCommandsTest, StateGateOfEveryBegin) {
  UserContext* ctx = SignedIn(true);
  constexpr int32_t kUpSide = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;  // the unknown request id
  constexpr int32_t kNoRequest = 0x1FFFFFF0;
  auto lowest = [](int type) {
    switch (type) {
      case 4:
      case 20:
        return -1;  // no gate
      case 6:
      case 7:
        return 1;
      case 5:
      case 9:
      case 12:
        return 2;
      default:
        return 3;
    }
  };
  uint32_t inUse = SettledHeapInUse();
  for (int type = 1; type <= 20; ++type) {
    for (int state = 0; state <= 10; ++state) {
      SCOPED_TRACE("type " + std::to_string(type) + " state " + std::to_string(state));
      {
        quv::qon::MutexHold hold(svc_->mutex());
        ctx->changeState(State(state), 0);
      }
      int32_t rc = Begin(ctx, type, kNoRequest);
      int32_t expected = kUpSide;
      if (lowest(type) >= 0) {
        if (state == 10) {
          expected = QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
        } else if (state == 0) {
          expected = QUV_QON_MANAGER_ERROR_NOT_SIGNED_UP;
        } else if (state < lowest(type)) {
          expected = QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN;
        }
      }
      if (expected == kUpSide && rc == 0) {
        // Answered from the cache: the callback had the attach's refusal.
        EXPECT_TRUE(type == 1 || type == 3 || type == 15 || type == 16) << rc;
      } else {
        EXPECT_EQ(rc, expected);
      }
      EXPECT_EQ(ctx->commandCount(), 0);
      EXPECT_EQ(ctx->workerThread(), nullptr);
    }
  }
  EXPECT_EQ(SettledHeapInUse(), inUse);
  for (const auto& [id, result] : Done()) {
    EXPECT_EQ(id, kNoRequest);
    EXPECT_EQ(result, kUpSide);
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(UserCommandsTest, ValidCacheAnswersBeforeBeginReturns) {
  UserContext* ctx = SignedIn(true);
  int32_t id = NewRequest();
  EXPECT_EQ(Begin(ctx, 1, id), 0);
  ASSERT_EQ(Done().size(), 1u) << "called back before Begin returned";
  EXPECT_EQ(Done()[0], std::make_pair(id, 0));
  EXPECT_EQ(ctx->commandCount(), 0);
  QuvQonAccessToken access = {};
  int32_t code = -1;
  EXPECT_EQ(quvQonManagerCoreUpdateAccessTokenResult(id, &code, &access, nullptr, nullptr, nullptr,
                                                     nullptr),
            0);
  EXPECT_STREQ(access.token, kCachedAccess);
  // Again on the same request: no second result, still 0.
  EXPECT_EQ(Begin(ctx, 1, id), 0);
  EXPECT_EQ(Done().size(), 2u);
  EXPECT_EQ(Done()[1], std::make_pair(id, 0));
  // The parental record alone for type 16, the variable one for 15.
  int32_t parental = NewRequest();
  EXPECT_EQ(Begin(ctx, 16, parental), 0);
  QuvQonParentalControlInfo p = {};
  QuvQonVariableAccountInfo v = {};
  EXPECT_EQ(
      quvQonManagerCoreUpdateAccessTokenResult(parental, &code, &access, nullptr, nullptr, &v, &p),
      0);
  EXPECT_STREQ(access.token, "");
  EXPECT_EQ(v.age, 17);
  EXPECT_EQ(p.storeContent, 1);
  EXPECT_EQ(p.ugc, 1);
  // The sign-in check in states 3 and 6: code 0 without an exchange.
  for (State s : {UserContext::SIGNED_IN_ACTIVE, UserContext::SIGNED_IN_BG}) {
    {
      quv::qon::MutexHold hold(svc_->mutex());
      ctx->changeState(s, 0);
    }
    int32_t check = NewRequest();
    size_t before = Done().size();
    EXPECT_EQ(Begin(ctx, 9, check), 0);
    EXPECT_EQ(Done().size(), before + 1);
    EXPECT_EQ(quvQonManagerCoreGetResultCode(check, &code), 0);
    EXPECT_EQ(code, 0);
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(UserCommandsTest, ExpiredTokenIsRefreshedThroughTheWorker) {
  for (bool loggedIn : {true, false}) {
    SCOPED_TRACE(loggedIn ? "logged in" : "in the background");
    UserContext* ctx = SignedIn(loggedIn, 5);
    int32_t id = NewRequest();
    size_t before = Done().size();
    {
      quv::qon::MutexHold hold(svc_->mutex());
      EXPECT_EQ(ctx->BeginGetHulToken(id, &journal_, Journal::Finished), 0);
      EXPECT_EQ(ctx->state(), loggedIn ? UserContext::SIGNED_IN_REFRESHING_TOKEN
                                       : UserContext::SIGNED_IN_WAITING);
      EXPECT_EQ(ctx->commandCount(), 1);
      EXPECT_NE(ctx->workerThread(), nullptr);
    }
    ASSERT_TRUE(journal_.WaitFinished(before + 1));
    EXPECT_EQ(Done().back(), std::make_pair(id, 0));
    EXPECT_EQ(StateOf(), loggedIn ? UserContext::SIGNED_IN_ACTIVE : UserContext::SIGNED_IN_BG);
    QuvQonAccessToken access = {};
    {
      quv::qon::MutexHold hold(svc_->mutex());
      EXPECT_EQ(ctx->GetHulTokenNB(&access, nullptr), 0);
      EXPECT_EQ(ctx->commandCount(), 0);
      EXPECT_EQ(ctx->workerThread(), nullptr);
    }
    EXPECT_STREQ(access.token, kAccessText);
    EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);
  }
}

TEST_F(UserCommandsTest, CheckSigninQueuesOutsideStatesThreeAndSix) {
  UserContext* ctx = SignedIn(false);
  for (State s :
       {UserContext::SIGNED_OUT_VALID_SSO, UserContext::SIGNED_IN_REFRESHING_TOKEN,
        UserContext::SIGNED_IN_NETWORK_DISCONNECTED, UserContext::SIGNED_IN_WAITING,
        UserContext::SIGNED_IN_NOT_VALIDATED_ACTIVE, UserContext::SIGNED_IN_NOT_VALIDATED_BG}) {
    SCOPED_TRACE(s);
    {
      quv::qon::MutexHold hold(svc_->mutex());
      ctx->changeState(s, 0);
    }
    size_t sent = Requests().size();
    size_t before = Done().size();
    int32_t id = NewRequest();
    EXPECT_EQ(Begin(ctx, 9, id), 0);
    ASSERT_TRUE(journal_.WaitFinished(before + 1));
    EXPECT_EQ(Done().back(), std::make_pair(id, 0));
    EXPECT_GT(Requests().size(), sent) << "the check reached the service";
    EXPECT_EQ(StateOf(), UserContext::SIGNED_IN_BG);
    EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);
  }
}

TEST_F(UserCommandsTest, ValidateCredentialFromStateOne) {
  UserContext* ctx = SignedIn(false);
  {
    quv::qon::MutexHold hold(svc_->mutex());
    ctx->Signout();
    EXPECT_EQ(ctx->state(), UserContext::SIGNED_OUT_INVALID_SSO);
  }
  // A wrong password: 0x80559b0b, in the request too; the state stays.
  Token(R"("status": 400, "body": "{\"error\":\"20\"}")");
  int32_t id = NewRequest();
  EXPECT_EQ(Begin(ctx, 6, id), 0);
  ASSERT_TRUE(journal_.WaitFinished(1));
  EXPECT_EQ(Done().back(), std::make_pair(id, QUV_QON_MANAGER_ERROR_SIGNIN_REJECTED));
  int32_t code = 0;
  EXPECT_EQ(quvQonManagerCoreGetResultCode(id, &code), 0);
  EXPECT_EQ(code, QUV_QON_MANAGER_ERROR_SIGNIN_REJECTED);
  EXPECT_EQ(StateOf(), UserContext::SIGNED_OUT_INVALID_SSO);
  EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);

  // The right one signs the user in with the new tokens.
  AllRoutes();
  id = NewRequest();
  EXPECT_EQ(Begin(ctx, 6, id), 0);
  ASSERT_TRUE(journal_.WaitFinished(2));
  EXPECT_EQ(Done().back(), std::make_pair(id, 0));
  EXPECT_EQ(StateOf(), UserContext::SIGNED_IN_BG);
  QuvQonAccessToken access = {};
  {
    quv::qon::MutexHold hold(svc_->mutex());
    EXPECT_EQ(ctx->GetHulTokenNB(&access, nullptr), 0);
  }
  EXPECT_STREQ(access.token, kAccessText);
  EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);
}

TEST_F(UserCommandsTest, TicketUnderBothSchemes) {
  UserContext* ctx = SignedIn(true);
  // Current scheme, no ticket cached: the ticket asked with the cached access token, stored.
  int32_t id = NewRequest();
  EXPECT_EQ(Begin(ctx, 3, id), 0);
  ASSERT_TRUE(journal_.WaitFinished(1));
  EXPECT_EQ(Done().back(), std::make_pair(id, 0));
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], kTicketPath);
  const Sent asked = Requests()[0];
  bool withToken = asked.body.find(kCachedAccess) != std::string::npos;
  for (const auto& h : asked.headers)
    withToken |= h.second.find(kCachedAccess) != std::string::npos;
  EXPECT_TRUE(withToken) << "the ticket asked with the cached access token";
  {
    quv::qon::MutexHold hold(svc_->mutex());
    EXPECT_EQ(ctx->userData().ticketState(), QuvQonManager::VALID);
  }
  QuvQonManagerCoreResultType type;
  int32_t code = -1;

  // The earlier scheme (no environment name): the cached id token alone, type 3, nothing sent.
  UserRegistry("");
  ASSERT_EQ(quvQonManagerCoreIsNewAuth(), 0);
  int32_t old = NewRequest();
  EXPECT_EQ(Begin(ctx, 3, old), 0);
  EXPECT_EQ(Done().back(), std::make_pair(old, 0));
  ASSERT_EQ(quvQonManagerCoreRequestGetResultType(old, &type), 0);
  EXPECT_EQ(type, kQuvQonResultUpdateAccessTokenAndTicket);
  QuvQonIdToken idToken = {};
  QuvQonAccessToken access = {};
  EXPECT_EQ(quvQonManagerCoreUpdateAccessTokenAndTicketGetResult(
                old, &code, &access, &idToken, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
            0);
  EXPECT_STREQ(idToken.token, kCachedId);
  EXPECT_STREQ(access.token, "");
  EXPECT_EQ(Requests().size(), 1u) << "nothing sent";
  for (int32_t r : {id, old}) EXPECT_EQ(quvQonManagerCoreDeleteRequest(r), 0);
}

TEST_F(UserCommandsTest, RefusalsLeaveNothingListed) {
  UserContext* ctx = SignedIn(true);
  uint32_t inUse = SettledHeapInUse();
  // A request of another user.
  int32_t other = quvQonManagerCoreCreateRequest();
  ASSERT_EQ(_quvQonManagerRequestSetLocalUserId(other, kOtherUser), 0);
  EXPECT_EQ(Begin(ctx, 2, other), QUV_QON_MANAGER_ERROR_UNKNOWN_STATE);
  EXPECT_EQ(ctx->commandCount(), 0);
  EXPECT_EQ(ctx->workerThread(), nullptr);
  // A request id still queued: the queue's refusal, one command listed.
  int32_t id = NewRequest();
  {
    quv::qon::MutexHold hold(svc_->mutex());
    EXPECT_EQ(ctx->BeginUpdateHulToken(id, &journal_, Journal::Finished), 0);
    EXPECT_EQ(ctx->BeginUpdateHulToken(id, &journal_, Journal::Finished),
              kQuvQonWorkErrorDuplicateId);
    EXPECT_EQ(ctx->commandCount(), 1);
  }
  ASSERT_TRUE(journal_.WaitFinished(1));
  EXPECT_EQ(Done().size(), 1u);
  EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);
  EXPECT_EQ(quvQonManagerCoreDeleteRequest(other), 0);
  // A queue frees its item after the item's callback: the pool ends first (and is made again,
  // from the same heap).
  workers_->TermObjectPool();
  ASSERT_EQ(workers_->InitObjectPool(kWorkerCount, pool_, http_, template_), 0);
  EXPECT_EQ(SettledHeapInUse(), inUse);
  // Types 4 and 20 need the system list.
  UserContext::SystemTerm();
  EXPECT_EQ(Begin(ctx, 4, NewRequest()), QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(Begin(ctx, 20, NewRequest()), QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);
  {
    quv::qon::MutexHold hold(svc_->mutex());
    EXPECT_EQ(ctx->removeCommand(nullptr), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  }
}

TEST_F(UserCommandsTest, TwoCommandsShareTheWorkerUntilTheSecondEnds) {
  UserContext* ctx = SignedIn(true);
  // The user's worker is held with a gated item first in its queue.
  int32_t first = NewRequest();
  int32_t second = NewRequest();
  QonMgrWorkerThread* worker = nullptr;
  {
    quv::qon::MutexHold hold(svc_->mutex());
    EXPECT_EQ(ctx->BeginUpdateHulToken(first, &journal_, Journal::Finished), 0);
    worker = ctx->workerThread();
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(worker->refCount(), 1);
    EXPECT_EQ(ctx->BeginSignin(second, &journal_, Journal::Finished), 0);
    EXPECT_EQ(ctx->workerThread(), worker);
    EXPECT_EQ(worker->refCount(), 1);
  }
  ASSERT_TRUE(journal_.WaitFinished(2));
  EXPECT_EQ(Done()[0].first, first);
  EXPECT_EQ(Done()[1].first, second);
  {
    quv::qon::MutexHold hold(svc_->mutex());
    EXPECT_EQ(ctx->workerThread(), nullptr);
  }
  EXPECT_EQ(worker->refCount(), 0);
  for (int32_t r : {first, second}) EXPECT_EQ(quvQonManagerCoreDeleteRequest(r), 0);
}

TEST_F(UserCommandsTest, FailuresSignTheUserOut) {
  struct Case {
    const char* name;
    const char* error;  // the token endpoint's refusal
    int32_t result;
    State after;
  };
  const Case cases[] = {
      {"28: tokens dropped, the SSO token kept", "28", int32_t(0x80552A11),
       UserContext::SIGNED_OUT_VALID_SSO},
      {"20: signed out, the SSO token erased", "20", int32_t(0x80552A10),
       UserContext::SIGNED_OUT_INVALID_SSO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserContext* ctx = SignedIn(true);
    AllRoutes(400, std::string(R"({\"error\":\")") + c.error + R"(\"})");
    int32_t id = NewRequest();
    size_t before = Done().size();
    EXPECT_EQ(Begin(ctx, 2, id), 0);
    ASSERT_TRUE(journal_.WaitFinished(before + 1));
    EXPECT_EQ(Done().back(), std::make_pair(id, c.result));
    EXPECT_EQ(StateOf(), c.after);
    {
      quv::qon::MutexHold hold(svc_->mutex());
      EXPECT_EQ(ctx->userData().accessTokenState(), QuvQonManager::NO_CACHED);
      EXPECT_EQ(ctx->userData().ssoState() == QuvQonManager::NO_CACHED,
                c.after == UserContext::SIGNED_OUT_INVALID_SSO);
    }
    EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);
    AllRoutes();
  }
}

TEST_F(UserCommandsTest, ALeavingUserHasItsCommandsCancelled) {
  UserContext* ctx = SignedIn(true);
  // Every worker is busy with a gated item, so the user's commands stay pending.
  HoldAllWorkers();
  std::vector<int32_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(NewRequest());
    EXPECT_EQ(Begin(ctx, 2, ids.back()), 0);
  }
  QonMgrWorkerThread* worker = ctx->workerThread();
  ASSERT_NE(worker, nullptr);
  {
    // The login service takes the user off its list, then ends its context.
    quv::qon::MutexHold hold(svc_->mutex());
    EXPECT_EQ(svc_->RemoveUser(kLocalUser), 0);
    EXPECT_EQ(svc_->user(kLocalUser), nullptr);
  }
  EXPECT_EQ(worker->refCount(), 0);
  std::vector<std::pair<int32_t, int32_t>> done = Done();
  ASSERT_EQ(done.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(done[i], std::make_pair(ids[i], QUV_QON_MANAGER_ERROR_NO_SUCH_USER));
  }
  journal_.Open();
  ASSERT_TRUE(journal_.WaitFinished(3 + size_t(workers_->objectCount())));
  EXPECT_TRUE(Requests().empty());
  for (int32_t r : ids) EXPECT_EQ(quvQonManagerCoreDeleteRequest(r), 0);
}

TEST_F(UserCommandsTest, DeleteAndAbortOfAPendingCommand) {
  UserContext* ctx = SignedIn(true);
  HoldAllWorkers();
  int32_t deleted = NewRequest();
  int32_t aborted = NewRequest();
  EXPECT_EQ(Begin(ctx, 18, deleted), 0);
  EXPECT_EQ(Begin(ctx, 18, aborted), 0);
  {
    quv::qon::MutexHold hold(svc_->mutex());
    // Delete: the pending item finishes with 0, then the request goes.
    EXPECT_EQ(ctx->DeleteRequest(deleted), 0);
    EXPECT_EQ(ctx->AbortRequest(aborted), 0);
    EXPECT_EQ(ctx->commandCount(), 0);
  }
  std::vector<std::pair<int32_t, int32_t>> done = Done();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0], std::make_pair(deleted, 0));
  EXPECT_EQ(done[1], std::make_pair(aborted, kAborted));
  journal_.Open();
  ASSERT_TRUE(journal_.WaitFinished(2 + size_t(workers_->objectCount())));
  EXPECT_EQ(quvQonManagerCoreDeleteRequest(aborted), 0);
}

}  // namespace

// Five users, each on a thread of its own, twenty commands each under the login service's lock,
// some requests deleted or aborted at once: every accepted command calls back exactly once, a
// refused one never.
TEST_F(UserCommandsTest, FiveUsersOnFiveThreadsCompleteEachCommandOnce) {
  for (int i = 0; i < kUsers; ++i) SignedIn(i % 2 == 0, 60, kLocalUser + i);
  constexpr int kCommands = 20;
  const int32_t kTypes[] = {2, 18, 13, 1, 12, 19, 2, 13};
  // One slot per command: its callbacks counted (request ids are reused once deleted).
  struct Slot {
    Journal* journal;
    std::atomic<int> calls{0};
    bool accepted = false;
  };
  static auto counted = [](int32_t reqId, int32_t result, void* arg) {
    auto* slot = static_cast<Slot*>(arg);
    ++slot->calls;
    Journal::Finished(reqId, result, slot->journal);
  };
  std::vector<Slot> slots(kUsers * kCommands);
  std::mutex lock;
  std::vector<int32_t> all;
  std::vector<std::thread> threads;
  for (int u = 0; u < kUsers; ++u) {
    threads.emplace_back([&, u] {
      UserContext* ctx = nullptr;
      {
        quv::qon::MutexHold hold(svc_->mutex());
        ctx = svc_->user(kLocalUser + u);
      }
      for (int c = 0; c < kCommands; ++c) {
        Slot& slot = slots[size_t(u * kCommands + c)];
        slot.journal = &journal_;
        int32_t id = NewRequest();
        if (id < 0) {
          // The account heap may also run out before the request exists: nothing to begin.
          EXPECT_EQ(id, QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY);
          continue;
        }
        int32_t rc = Begin(ctx, kTypes[(u + c) % 8], id, &slot, counted);
        slot.accepted = rc >= 0;
        // The account heap (176 KiB, which also holds the login service and its users) may run
        // out with a hundred commands queued: refused, nothing started.
        if (rc < 0) {
          EXPECT_EQ(rc, QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY);
        }
        quv::qon::MutexHold hold(svc_->mutex());
        if (c % 7 == 3) ctx->AbortRequest(id);
        if (c % 7 == 5) {
          ctx->DeleteRequest(id);
        } else {
          std::lock_guard<std::mutex> listed(lock);
          all.push_back(id);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  size_t accepted = 0;
  for (const Slot& slot : slots) accepted += slot.accepted;
  ASSERT_GT(accepted, 0u);
  ASSERT_TRUE(journal_.WaitFinished(accepted));
  workers_->TermObjectPool();  // nothing is left to run; a late callback would show below
  for (size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(slots[i].calls.load(), slots[i].accepted ? 1 : 0) << "command " << i;
  }
  EXPECT_EQ(Done().size(), accepted);
  {
    quv::qon::MutexHold hold(svc_->mutex());
    for (int i = 0; i < kUsers; ++i) {
      UserContext* ctx = svc_->user(kLocalUser + i);
      ASSERT_NE(ctx, nullptr);
      EXPECT_EQ(ctx->commandCount(), 0);
      EXPECT_EQ(ctx->workerThread(), nullptr);
    }
  }
  for (int32_t id : all) quvQonManagerCoreDeleteRequest(id);
}
