// The system commands on worker 0 against the scripted account server: the bind's result mapping,
// commands of the system list running in order on one held worker, the sync commands' pseudo ids,
// the login request's token, and every refusal leaving nothing listed, queued or allocated.
#include "qon/manager/system_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "qon/common/core/quv_qon_manager_core_result.h"
#include "qon/common/core/quv_qon_manager_request.h"
#include "qon/manager/account_workers_fixture.h"
#include "qon/manager/user_context.h"

namespace {

using namespace quvtest::workers;
using namespace QuvQonManager;
using System = UserContextSystemCommands;

constexpr int32_t kNotInit = QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;

class SystemCommandsTest : public AccountWorkersTest {
 protected:
  void SetUp() override { AccountWorkersTest::SetUp(); }
  void TearDown() override {
    // The pool first: pending system commands finish while the list's mutex still exists.
    if (workers_ != nullptr) workers_->TermObjectPool();
    EXPECT_EQ(System::systemCommandCount(), 0);
    if (System::m_isSystemInit.load() != 0) {
      EXPECT_EQ(System::SystemTerm(), 0);
    }
    AccountWorkersTest::TearDown();
  }
  // Holds worker 0 with a gated item until the journal opens.
  void HoldWorker0() {
    QonMgrCommand command;
    command.m_reqId = 0x6FFFFFFF;
    command.m_pWorkItem = new (Heap()) GatedItem(command.m_reqId, &journal_);
    ASSERT_EQ(workers_->object(0)->Enqueue(&command), 0);
    ASSERT_TRUE(journal_.WaitRunning());
  }
  std::vector<int32_t> ListedIds() {
    std::vector<int32_t> ids;
    quv::qon::MutexHold hold(System::m_pSystemMutex);
    for (QonMgrCommand* c = System::m_firstSystemCommand.m_pNext; c != nullptr; c = c->m_pNext) {
      ids.push_back(c->m_reqId);
    }
    return ids;
  }
  int32_t Bind(int32_t id) {
    return System::BeginBind(id, nullptr, &login_, &password_, &journal_, Journal::Finished);
  }
};

TEST_F(SystemCommandsTest, NothingStartsOutsideInitAndTerm) {
  EXPECT_EQ(System::SystemInit(), QUV_QON_MANAGER_ERROR_ALREADY_CREATED);
  ASSERT_EQ(System::SystemTerm(), 0);
  EXPECT_EQ(System::SystemTerm(), kNotInit);
  int32_t id = NewRequest();
  EXPECT_EQ(Bind(id), kNotInit);
  EXPECT_EQ(System::BeginPfAuth(id, 1, &journal_, Journal::Finished), kNotInit);
  EXPECT_EQ(System::BeginBindGetWebAppToken(id, "https://a/", "s", &journal_, Journal::Finished),
            kNotInit);
  EXPECT_EQ(System::BeginLoginBindGetAuthorizationCode(id, &client_, "https://a/", "s", &journal_,
                                                       Journal::Finished),
            kNotInit);
  EXPECT_EQ(System::SyncLocalUser(), kNotInit);
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(Done().empty()) << "no callback";
  EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);
}

TEST_F(SystemCommandsTest, BindResultsReachTheCallbackMapped) {
  struct Case {
    const char* name;
    std::string route;  // the token endpoint's answer
    int32_t expected;
  };
  const Case cases[] = {
      {"signed in", "", 0},
      {"wrong password (20)", R"("status": 400, "body": "{\"error\":\"20\"}")",
       QUV_QON_MANAGER_ERROR_SIGNIN_REJECTED},
      {"wrong sign-in id (4165)", R"("status": 400, "body": "{\"error_code\":\"4165\"}")",
       QUV_QON_MANAGER_ERROR_SIGNIN_REJECTED},
      {"another refusal stays (28)", R"("status": 400, "body": "{\"error\":\"28\"}")",
       int32_t(0x80552A11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.route.empty()) {
      AllRoutes();
    } else {
      Token(c.route);
    }
    size_t before = Done().size();
    int32_t id = NewRequest();
    EXPECT_EQ(Bind(id), 0);
    ASSERT_TRUE(journal_.WaitFinished(before + 1));
    EXPECT_EQ(Done().back(), std::make_pair(id, c.expected));
    EXPECT_EQ(System::systemCommandCount(), 0);
    EXPECT_EQ(System::systemWorker(), nullptr);
    EXPECT_EQ(workers_->object(0)->refCount(), 0);
    EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);
  }
  // The binds ran on worker 0's connections (the test's HTTP context).
  EXPECT_FALSE(Requests().empty());
}

TEST_F(SystemCommandsTest, CommandsRunInOrderOnWorkerZeroHeldOnce) {
  HoldWorker0();
  int32_t first = NewRequest();
  int32_t second = NewRequest();
  int32_t pf = NewRequest();
  EXPECT_EQ(Bind(first), 0);
  EXPECT_EQ(Bind(second), 0);
  EXPECT_EQ(System::BeginPfAuth(pf, 4, &journal_, Journal::Finished), 0);
  // A request id still queued is refused, nothing more listed.
  EXPECT_EQ(Bind(second), kQuvQonWorkErrorDuplicateId);
  EXPECT_EQ(ListedIds(), (std::vector<int32_t>{first, second, pf}));
  EXPECT_EQ(System::systemWorker(), workers_->object(0));
  EXPECT_EQ(workers_->object(0)->refCount(), 1) << "the list holds worker 0 once";

  journal_.Open();
  ASSERT_TRUE(journal_.WaitFinished(4));
  std::vector<std::pair<int32_t, int32_t>> expected = {
      {0x6FFFFFFF, 0x6FFFFFFF}, {first, 0}, {second, 0}, {pf, 0}};
  EXPECT_EQ(Done(), expected);
  EXPECT_TRUE(ListedIds().empty());
  EXPECT_EQ(System::systemWorker(), nullptr);
  EXPECT_EQ(workers_->object(0)->refCount(), 0);
  int32_t code = -1;
  EXPECT_EQ(quvQonManagerCorePfAuthGetResult(pf, &code), 0);
  EXPECT_EQ(code, 0);
  // Both binds signed in: the password grant twice, each on its own request.
  size_t grants = 0;
  for (const Sent& s : Requests())
    grants += s.body.find("grant_type=password") != std::string::npos;
  EXPECT_EQ(grants, 2u);
  for (int32_t id : {first, second, pf}) EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);
}

TEST_F(SystemCommandsTest, SyncsCycleThroughTheirPseudoIds) {
  System::m_userSyncReqId = kUserSyncReqIdFirst;
  // The users are loaded, then all removed: the resynchronisations bring them back.
  ASSERT_EQ(svc_->InitLocalUsers(), 0);
  ASSERT_EQ(svc_->RemoveAllUsers(), 0);
  HoldWorker0();
  for (int i = 0; i < 256; ++i) ASSERT_EQ(System::SyncLocalUser(), 0) << i;
  std::vector<int32_t> ids = ListedIds();
  ASSERT_EQ(ids.size(), 256u);
  for (int i = 0; i < 255; ++i) EXPECT_EQ(ids[size_t(i)], 0x70000001 + i);
  EXPECT_EQ(ids.back(), 0x70000000);
  // The next id is still queued: refused, nothing listed.
  EXPECT_EQ(System::SyncLocalUser(), kQuvQonWorkErrorDuplicateId);
  EXPECT_EQ(ListedIds().size(), 256u);

  // An item queued on worker 0 behind the syncs finishes after all of them; none had a callback
  // (the journal holds the gate's item and that one).
  QonMgrCommand tail;
  tail.m_reqId = 0x6FFFFFFE;
  tail.m_pWorkItem = new (Heap()) GatedItem(tail.m_reqId, &journal_);
  ASSERT_EQ(workers_->object(0)->Enqueue(&tail), 0);
  journal_.Open();
  ASSERT_TRUE(journal_.WaitFinished(2));
  EXPECT_EQ(Done().back().first, tail.m_reqId);
  workers_->TermObjectPool();
  EXPECT_EQ(svc_->userCount(), kUsers);
  EXPECT_TRUE(ListedIds().empty());
  EXPECT_EQ(Done().size(), 2u);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(SystemCommandsTest, LoginRequestCommandsRunWithItsToken) {
  int32_t login = quvQonManagerCoreCreateLoginRequest(-1);
  ASSERT_GT(login, 0);
  ASSERT_EQ(
      _quvQonManagerRequestSetResult(login, 0, new (Heap()) QuvQonManagerCoreResultLoginRequest()),
      0);
  ASSERT_EQ(_quvQonManagerRequestSetSsoToken(login, &sso_), 0);
  EXPECT_EQ(System::BeginLoginBindGetAuthorizationCode(login, &client_, "https://app.example/cb",
                                                       nullptr, &journal_, Journal::Finished),
            0);
  ASSERT_TRUE(journal_.WaitFinished(1));
  EXPECT_EQ(Done().back(), std::make_pair(login, 0));
  std::vector<Sent> sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Cookie"), std::string("qonsso=") + kSso);
  QuvQonAuthorizationCode code = {};
  EXPECT_EQ(_quvQonManagerRequestGetAuthCode(login, &code), 0);
  EXPECT_STREQ(code.code, kGrant);

  // A plain request carries no login token: refused before anything is made. (The pool ends
  // first: a queue frees its item only after the item's callback.)
  workers_->TermObjectPool();
  uint32_t inUse = HeapInUse();
  int32_t plain = NewRequest();
  uint32_t withRequest = HeapInUse();
  EXPECT_EQ(System::BeginLoginBindGetWebAccessTokenByClientId(plain, &client_, "https://a/", "s",
                                                              &journal_, Journal::Finished),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(HeapInUse(), withRequest);
  EXPECT_EQ(System::systemCommandCount(), 0);
  EXPECT_EQ(quvQonManagerCoreDeleteRequest(plain), 0);
  EXPECT_EQ(HeapInUse(), inUse);
  EXPECT_EQ(Done().size(), 1u);
  EXPECT_EQ(quvQonManagerCoreDeleteRequest(login), 0);
}

TEST_F(SystemCommandsTest, RefusalsLeaveNothingBehind) {
  uint32_t inUse = HeapInUse();
  // An id that is no request: the HTTP context cannot be bound.
  EXPECT_EQ(Bind(0x10000FFF), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(HeapInUse(), inUse);
  EXPECT_EQ(System::systemCommandCount(), 0);
  EXPECT_EQ(System::systemWorker(), nullptr);
  EXPECT_EQ(workers_->object(0)->refCount(), 0);
  // No worker to take: the pool is empty.
  workers_->TermObjectPool();
  int32_t id = NewRequest();
  inUse = HeapInUse();
  EXPECT_EQ(Bind(id), kNotInit);
  EXPECT_EQ(HeapInUse(), inUse);
  EXPECT_EQ(System::systemCommandCount(), 0);
  EXPECT_TRUE(Done().empty());
  // The command belongs to addSystemCommand whatever happens.
  auto* command = new (Heap()) QonMgrCommand();
  command->m_reqId = id;
  command->m_pWorkItem = new (Heap()) PfAuthWorkItem(id, 1);
  EXPECT_EQ(System::addSystemCommand(command, UserContext::kPfAuth, nullptr), kNotInit);
  EXPECT_EQ(HeapInUse(), inUse);
  EXPECT_EQ(System::RemoveSystemCommand(&System::m_firstSystemCommand),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);
}

TEST_F(SystemCommandsTest, PendingCommandsFinishWhenThePoolEnds) {
  HoldWorker0();
  int32_t id = NewRequest();
  EXPECT_EQ(Bind(id), 0);
  workers_->TermObjectPool();
  // The gate's item, cancelled while running, may finish on its thread before or after.
  std::vector<std::pair<int32_t, int32_t>> done = Done();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_NE(std::find(done.begin(), done.end(), std::make_pair(id, int32_t(0x80559B02))),
            done.end());
  EXPECT_EQ(System::systemCommandCount(), 0);
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);
#if !defined(QUV_HEAP_MALLOC)
  // No password left anywhere in the account heap once the request is gone.
  auto* config = static_cast<QuvQonManagerMemoryConfig*>(_quvQonManagerGetQonMemAllocator(0)->user);
  std::string heap(static_cast<const char*>(config->memory.address), config->memory.size);
  EXPECT_EQ(heap.find(kPasswordText), std::string::npos);
  EXPECT_EQ(heap.find(kLoginText), std::string::npos);
#endif
}

}  // namespace
