// The account manager's start and stop and the "VyrCore" module over it: every start step failing
// in turn leaves nothing behind, the module's order and undo, and a start after a stop that finds
// the stored credentials again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/quv_http.h"
#include "net/libnet/quv_net.h"
#include "qon/common/quv_qon_arch.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/manager/account_workers_fixture.h"
#include "qon/manager/hul_internal.h"
#include "qon/manager/quv_qon_manager.h"
#include "qon/manager/quv_vyr_core.h"
#include "ssl/quv_ssl.h"

namespace quvtest::workers {

using namespace QuvQonManager;

// The account manager started and stopped through its own interface.
class HulTest : public AccountWorkersTest {
 protected:
  bool StartsParts() const override { return false; }
  void TearDown() override {
    SetFailingInitStepForTest(HulInitStep::kNone, 0);
    SetVyrCoreStepsForTest(nullptr);
    if (IsInitialized()) {
      EXPECT_EQ(quvQonManagerHulTerm(), 0);
    }
    svc_ = nullptr;
    AccountWorkersTest::TearDown();
  }
  // The initialised manager, its users loaded; svc_ is its login service.
  void Start() {
    ASSERT_EQ(quvQonManagerHulInit(), 0);
    ASSERT_EQ(quvQonManagerHulInitSyncUsers(), 0);
    svc_ = LoginSvc::GetInstance();
  }
  void Stop() {
    svc_ = nullptr;
    ASSERT_EQ(quvQonManagerHulTerm(), 0);
  }
};

}  // namespace quvtest::workers

namespace {

using namespace quvtest::workers;
using namespace QuvQonManager;

constexpr int32_t kStepFailure = int32_t(0x80551234);
constexpr int32_t kNoMemory = QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;

// The ids that a new pool, TLS context and HTTP context get. A pool takes the lowest free slot:
// the same id after a failed start that released its pool. Context ids only grow: every id handed
// out between two probes must be ended already.
struct Ids {
  int pool;
  int ssl;
  int http;
};
Ids Probe() {
  Ids ids{quvNetPoolCreate("probe", 0x4000, 0), quvSslInit(0x60000), 0};
  ids.http = quvHttpInit(ids.pool, ids.ssl, 0xc000);
  quvHttpTerm(ids.http);
  quvSslTerm(ids.ssl);
  quvNetPoolDestroy(ids.pool);
  return ids;
}

TEST_F(HulTest, EachStartStepFailingLeavesNothingBehind) {
  EXPECT_EQ(quvQonManagerHulInitSyncUsers(), QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);
  EXPECT_TRUE(log_.Contains("[QonMgrHul\t] quvQonManagerHulInitSyncUsers() Not initialized"));
  EXPECT_EQ(quvQonManagerHulTerm(), QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);
  Ids before = Probe();
  ASSERT_GT(before.http, 0);
  auto released = [&] {
    Ids now = Probe();
    EXPECT_EQ(now.pool, before.pool) << "pool destroyed";
    for (int id = before.ssl + 1; id < now.ssl; ++id) EXPECT_LT(quvSslTerm(id), 0) << id;
    for (int id = before.http + 1; id < now.http; ++id) EXPECT_LT(quvHttpTerm(id), 0) << id;
    before = now;
  };
  struct Case {
    HulInitStep step;
    int32_t result;
    const char* line;  // "" when the step has no line of its own
  };
  const Case cases[] = {
      {HulInitStep::kHeap, kStepFailure,
       "quvQonManagerHulInit() memory initialization failed. ret = 0x80551234"},
      {HulInitStep::kNetInit, kStepFailure,
       "_quvQonManagerHulNetworkInit() quvNetInit() failed. ret = 0x80551234 "},
      {HulInitStep::kNetPool, kStepFailure, "quvQonPoolCreate() failed. ret = 0x80551234 "},
      {HulInitStep::kSsl, kStepFailure, "quvSslInit() failed. ret = 0x80551234 "},
      {HulInitStep::kHttp, kStepFailure,
       "quvQonManagerHulInit() network initialization failed. ret = 0x80551234"},
      {HulInitStep::kTemplate, kStepFailure, "quvHttpCreateTemplate failed. ret = 0x80551234"},
      {HulInitStep::kCookie, kStepFailure, "quvHttpSetCookieEnabled failed. ret = 0x80551234"},
      {HulInitStep::kCore, kStepFailure, ""},
      {HulInitStep::kLoginSvc, kStepFailure, ""},
      {HulInitStep::kMutex, kNoMemory, "quvQonManagerHulInit() malloc mutex failed"},
      {HulInitStep::kBlockingRequestMgr, kNoMemory, ""},
      {HulInitStep::kCallbacks, kStepFailure, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.step));
    SetFailingInitStepForTest(c.step, kStepFailure);
    EXPECT_EQ(quvQonManagerHulInit(), c.result);
    if (c.line[0] != '\0') {
      EXPECT_TRUE(log_.Contains(c.line)) << c.line;
    }
    EXPECT_FALSE(IsInitialized());
    EXPECT_EQ(_quvQonManagerGetQonMemAllocator(0), nullptr) << "heap destroyed";
    released();
    EXPECT_EQ(WorkerThreadPool::GetInstance()->objectCount(), 0);
    EXPECT_EQ(UserContext::m_isSystemInit.load(), 0);
    EXPECT_EQ(HulCbMgr::Instance(), nullptr);
    EXPECT_EQ(quvQonManagerHulCreateRequest(), QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);
  }
  SetFailingInitStepForTest(HulInitStep::kNone, 0);
  Start();
  EXPECT_EQ(svc_->userCount(), kUsers);
  EXPECT_EQ(WorkerThreadPool::GetInstance()->objectCount(), 5);
  EXPECT_EQ(quvQonManagerHulInit(), QUV_QON_MANAGER_ERROR_ALREADY_CREATED);
  EXPECT_TRUE(log_.Contains("[QonMgrHul\t] quvQonManagerHulInit() Already initialized"));
  EXPECT_EQ(quvQonManagerHulInitSyncUsers(), QUV_QON_MANAGER_ERROR_ALREADY_CREATED);
  Stop();
  released();
  EXPECT_EQ(_quvQonManagerGetQonMemAllocator(0), nullptr);
}

// The module's steps, recorded; the one named in g_fail answers kStepFailure (a failing term
// still ends its part first).
std::vector<std::string> g_calls;
std::string g_fail;

int32_t Recorded(const char* name, int32_t (*real)()) {
  g_calls.push_back(name);
  if (g_fail == name && std::string(name).find("Term") == std::string::npos) return kStepFailure;
  int32_t rc = real();
  return g_fail == name ? kStepFailure : rc;
}
const VyrCoreSteps kRecorded = {
    [] { return Recorded("archInit", quvQonArchInit); },
    [] {
      g_calls.push_back("archTerm");
      quvQonArchTerm();
    },
    [] { return Recorded("managerInit", quvQonManagerHulInit); },
    [] { return Recorded("syncUsers", quvQonManagerHulInitSyncUsers); },
    [] { return Recorded("managerTerm", quvQonManagerHulTerm); },
    [] { return Recorded("snsInit", [] { return int32_t(0); }); },
    [] { return Recorded("snsTerm", [] { return int32_t(0); }); },
};

TEST_F(HulTest, VyrCoreStartsInOrderAndUndoesWhatItStarted) {
  SetVyrCoreStepsForTest(&kRecorded);
  using Calls = std::vector<std::string>;
  struct Case {
    std::string fail;
    Calls calls;
    const char* line;
  };
  const Case cases[] = {
      {"archInit", {"archInit"}, "quvQonArchInit() failed. ret = 0x80551234 "},
      {"managerInit",
       {"archInit", "managerInit", "archTerm"},
       "quvQonManagerHulInit() failed. ret = 0x80551234 "},
      {"syncUsers",
       {"archInit", "managerInit", "syncUsers", "managerTerm", "archTerm"},
       "quvQonManagerHulInitSyncUsers() failed. ret = 0x80551234 "},
      {"snsInit",
       {"archInit", "managerInit", "syncUsers", "snsInit", "managerTerm", "archTerm"},
       "quvQonSnsHulInit() failed. ret = 0x80551234 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    g_calls.clear();
    g_fail = c.fail;
    EXPECT_EQ(quvVyrCoreInit(), kStepFailure);
    EXPECT_EQ(g_calls, c.calls);
    EXPECT_TRUE(log_.Contains(std::string("[QuvVyrCore] _quvVyrCoreInit() ") + c.line));
    EXPECT_TRUE(log_.Contains("[QuvVyrCore] quvVyrCoreInit() Failed to init VyrCore\n"));
    EXPECT_EQ(VyrCoreStateForTest(), 0u);
    EXPECT_FALSE(IsInitialized());
    EXPECT_EQ(_quvQonManagerGetQonMemAllocator(0), nullptr);
  }

  // All started; the stop runs in the reverse order and answers 0 though the manager's failed.
  g_calls.clear();
  g_fail.clear();
  EXPECT_EQ(quvVyrCoreInit(), 0);
  EXPECT_EQ(VyrCoreStateForTest(), 0x80003u);
  for (const char* step : {"quvQonArchInit", "quvQonManagerHulInit",
                           "quvQonManagerHulInitSyncUsers", "quvQonSnsHulInit"}) {
    EXPECT_TRUE(
        log_.Contains(std::string("[QuvVyrCore] _quvVyrCoreInit() ") + step + "() finished\n"));
  }
  g_fail = "managerTerm";
  g_calls.clear();
  EXPECT_EQ(quvVyrCoreTerm(), 0);
  EXPECT_EQ(g_calls, (Calls{"snsTerm", "managerTerm", "archTerm"}));
  EXPECT_TRUE(log_.Contains(
      "[QuvVyrCore] _quvVyrCoreTerm() quvQonManagerHulTerm() failed. ret = 0x80551234 "));
  EXPECT_EQ(VyrCoreStateForTest(), 0u);
  EXPECT_FALSE(IsInitialized());
}

TEST_F(HulTest, AStartAfterAStopFindsTheStoredCredentials) {
  ASSERT_EQ(quvVyrCoreInit(), 0);
  svc_ = LoginSvc::GetInstance();
  SignedIn(true, 60, kUser + 2);
  svc_ = nullptr;
  EXPECT_EQ(quvVyrCoreTerm(), 0);
  EXPECT_EQ(VyrCoreStateForTest(), 0u);
  QuvQonSigninState state = 0;
  EXPECT_EQ(quvQonManagerHulGetSigninState(kUser + 2, &state),
            QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);

  // Loaded again from its stored credentials: signed out until it signs in, its cached id kept;
  // the others not signed up.
  ASSERT_EQ(quvVyrCoreInit(), 0);
  EXPECT_EQ(quvQonManagerHulGetSigninState(kUser + 2, &state), 0);
  EXPECT_EQ(state, QUV_QON_SIGNIN_STATE_SIGNED_OUT);
  EXPECT_EQ(quvQonManagerHulGetSigninState(kUser + 1, &state), 0);
  EXPECT_EQ(state, QUV_QON_SIGNIN_STATE_NOT_SIGNED_UP);
  QuvQonOnlineId online = {};
  EXPECT_EQ(quvQonManagerHulGetOnlineId(kUser + 2, &online), QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN);
  EXPECT_EQ(quvQonManagerHulGetOnlineIdInternal(kUser + 2, &online), 0);
  EXPECT_STREQ(online.data, "Player_One");
  EXPECT_EQ(quvVyrCoreTerm(), 0);
}

}  // namespace
