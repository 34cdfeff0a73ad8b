// The account manager's workers against the scripted account server over TLS: the account heap,
// the request core, the local user service with five registered users, and the login service with
// its pool of five workers (worker 0 on the test's HTTP context, workers 1 to 4 on their own), with
// canned answers for every account-service route. Items are run on a worker and their completions
// collected.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/quv_user_service.h"
#include "qon/common/auth/account_server_fixture.h"
#include "qon/common/core/quv_qon_manager_core.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/manager/hul_cb_mgr.h"
#include "qon/manager/login_svc.h"
#include "qon/manager/qon_mgr_command.h"
#include "qon/manager/quv_qon_manager.h"
#include "qon/manager/work_items.h"
#include "qon/manager/worker_test_support.h"
#include "qon/manager/worker_thread_pool.h"
#include "tests/support/log_capture.h"

namespace quvtest::workers {

using namespace quvtest::account;

constexpr const char* kSso = "SsoCookieValue-7f3a";
constexpr const char* kGrant = "GrantCode-41b2";
constexpr const char* kPasswordText = "pa&ss=word +/%";
constexpr const char* kLoginText = "user+1@mail.example";
constexpr const char* kTicketBytes = "TICKET-BYTES-0123";
constexpr const char* kCachedAccess = "CachedAccessToken-55e1";
constexpr const char* kCachedId = "CachedIdToken-9d02";
constexpr const char* kAuthorize = "GET /2.0/oauth/authorize";
constexpr const char* kToken = "POST /2.0/oauth/token";
constexpr const char* kUserInfoPath = "GET /vl/api/v1/users/me/info";
constexpr const char* kTicketPath = "POST /nav/auth_token";
constexpr const char* kMemberTypePath = "GET /commerce/api/v1/users/me/vyrsubscriptions";
// The registered users: kUser and the four after it.
constexpr int32_t kUser = 0x10000003;
constexpr uint64_t kAccountId = 123456789012u;  // the server's user information
constexpr int kUsers = 5;
// The user service's registry keys of slots 0 to 4: user id, name, account id.
constexpr uint32_t kSlots[kUsers][3] = {{0x2A447CA1, 0x239D256C, 0x1AA7692D},
                                        {0xAB9C21EE, 0x6BACC67D, 0x2A4578A1},
                                        {0xE9D1E224, 0x7A23F2A5, 0xAB9F25EE},
                                        {0x239E266C, 0x276D51E3, 0xE9D0E624},
                                        {0x6BA9C57D, 0xE4A01F27, 0x2399226C}};
constexpr int64_t kMinuteUs = 60'000'000;

inline const std::string& TokenBody() {
  static const std::string body =
      std::string(R"({\"token_type\":\"Bearer\",\"scope\":\"openid\",\"qonsso_token\":\"qonsso=)") +
      kSso + R"(; Max-Age=3600\",\"expires_in\":3600,\"id_token\":\")" + kIdText +
      R"(\",\"access_token\":\")" + kAccessText + R"(\"})";
  return body;
}
inline const char* UserInfoBody() {
  return R"({\"accountId\":\"123456789012\",\"communityDomain\":\"a1\",\"region\":\"GB\",)"
         R"(\"onlineId\":\"Player_One\",\"language\":\"en\",\"age\":\"30\",)"
         R"(\"parentalControl\":{\"chatRestriction\":\"no\",\"ugcRestriction\":\"no\",)"
         R"(\"contentRestriction\":false}})";
}

// Bytes in use in the account manager's heap.
inline uint32_t HeapInUse() {
  QuvQonAllocator* allocator = _quvQonManagerGetQonMemAllocator(0);
  QuvQonHeapStat stat = {};
  quvQonHeapGetStat(&static_cast<QuvQonManagerMemoryConfig*>(allocator->user)->heap, &stat);
  return stat.inUse;
}

class AccountWorkersTest : public AccountServerTest {
 protected:
  void SetUp() override {
    AccountServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Settings(server_.port());
    root_.MakeDir("/user/home");
    root_.MakeDir("/system_data/priv/home");
    std::strcpy(login_.id, kLoginText);
    std::strcpy(password_.password, kPasswordText);
    std::strcpy(sso_.token, kSso);
    std::strcpy(client_.id, kClient);
    AllRoutes();
    // The test starts the account manager through its own interface.
    if (!StartsParts()) {
      UserRegistry("np");
      return;
    }
    ASSERT_EQ(
        _quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName), 0);
    ASSERT_EQ(quvQonManagerCoreInit(), 0);
    UserRegistry("np");
    if (HasFatalFailure()) return;
    ASSERT_NE(QuvQonManager::HulCbMgr::GetInstance(), nullptr);
    ASSERT_EQ(QuvQonManager::HulCbMgr::GetInstance()->Init(), 0);
    svc_ = QuvQonManager::LoginSvc::GetInstance();
    ASSERT_NE(svc_, nullptr);
    ASSERT_EQ(svc_->Init(pool_, http_, template_), 0);
    workers_ = QuvQonManager::WorkerThreadPool::GetInstance();
  }
  // Whether SetUp makes the account heap, the request core, the callback manager and the login
  // service itself (else the test starts the account manager whole).
  virtual bool StartsParts() const { return true; }
  void TearDown() override {
    if (svc_ != nullptr) {
      svc_->Term();
      QuvQonManager::LoginSvc::DeleteInstance();
    }
    QuvQonManager::HulCbMgr::DeleteInstance();
    QuvQonManager::SetInitialized(false);
    if (quvQonManagerCoreTerm() == 0) {
      quvtest::LogCapture quiet;
      _quvQonManagerDestroyMemory(0);
    }
    for (const char* secret : {kPasswordText, kSecret, kSso, kGrant, kAccessText, kIdText,
                               kTicketBytes, kCachedAccess, kCachedId}) {
      EXPECT_FALSE(log_.Contains(secret)) << secret;
    }
    AccountServerTest::TearDown();
    quvUserServiceTerminate();
  }
  // The registry: the first `count` slots hold the users kUser and those after it, with the
  // environment (none when empty).
  void UserRegistry(const std::string& env, int count = kUsers) {
    quvUserServiceTerminate();
    quvQonUtilResetEnvCacheForTest();
    quvRtcClearNetworkOffsetCache();
    quvtools::RegImage image;
    int64_t offset = 0;
    uint64_t account = 0;
    image.entries = {quvtools::BinEntry(QUV_RTC_REG_NETWORK_OFFSET,
                                        std::string(reinterpret_cast<char*>(&offset), 8))};
    for (int i = 0; i < count; ++i) {
      image.entries.push_back(quvtools::IntEntry(kSlots[i][0], kUser + i));
      image.entries.push_back(quvtools::StrEntry(kSlots[i][1], "User" + std::to_string(i)));
      image.entries.push_back(
          quvtools::BinEntry(kSlots[i][2], std::string(reinterpret_cast<char*>(&account), 8)));
    }
    if (!env.empty()) image.entries.push_back(quvtools::StrEntry(kQuvQonRegKeyEnv, env));
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    ASSERT_EQ(quvRegMgrModuleStart(), 0);
    ASSERT_EQ(quvUserServiceInitialize(nullptr), 0);
  }
  static QuvRtcTick NowPlusUs(int64_t us) {
    QuvRtcTick now = 0;
    EXPECT_EQ(quvRtcGetCurrentNetworkTick(&now), 0);
    return now + uint64_t(us);
  }
  void Settings(int port, const std::string& hostSuffix = ".wild.example.test") {
    std::string p = std::to_string(port);
    root_.WriteFile("/etc/yolcore.conf",
                    "qon_auth_host_pattern = auth-%s" + hostSuffix + ":" + p +
                        "\nqon_ticket_host_pattern = ticket-%s" + hostSuffix + ":" + p +
                        "\nqon_userinfo_host_pattern = info-%s" + hostSuffix + ":" + p +
                        "\nqon_commerce_host_pattern = shop-%s" + hostSuffix + ":" + p +
                        "\nqon_jid_domain = chat.example\nqon_system_client_id = " + kClient +
                        "\nqon_system_client_secret = " + kSecret +
                        "\nqon_known_environments = np sp1 prod q1 mgmt rc\n",
                    0600);
    platform::settings::Reload();
  }
  // Every route answered; the token endpoint with this status and body (a JSON string's text).
  // `tokenExtra`: further members of the token route (", \"stall\": 10").
  void AllRoutes(int tokenStatus = 200, const std::string& tokenBody = TokenBody(),
                 const std::string& tokenExtra = "") {
    Routes(std::string("{\"") + kToken + "\": {\"status\": " + std::to_string(tokenStatus) +
           ", \"body\": \"" + tokenBody + "\"" + tokenExtra + "}, \"" + kAuthorize +
           "\": {\"status\": 302, \"headers\": [[\"Location\", \"zirun://local/hul?code=x\"], "
           "[\"X-QON-GRANT-CODE\", \"" +
           kGrant + "\"]]}, \"" + kUserInfoPath + "\": {\"status\": 200, \"body\": \"" +
           UserInfoBody() + "\"}, \"" + kTicketPath +
           "\": {\"status\": 200, \"headers\": [[\"X-QON-Status\", \"OK\"]], \"body\": \"" +
           kTicketBytes + "\"}, \"" + kMemberTypePath +
           "\": {\"status\": 200, \"body\": \"{\\\"member_type\\\":\\\"trial\\\"}\"}}");
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const Sent& s : Requests())
      out.push_back(s.method + " " + s.target.substr(0, s.target.find('?')));
    return out;
  }
  // The user (added to the login service, or made anew) bound to the server's account with an SSO
  // token for two hours and cached tokens valid for `accessMinutes` (within ten minutes they count
  // as expired); logged in or not. The service's lock is held while the context changes.
  QuvQonManager::UserContext* SignedIn(bool loggedIn, int64_t accessMinutes = 60,
                                       int32_t user = kUser) {
    svc_->RemoveUser(user);
    EXPECT_EQ(svc_->AddUser(user), 0);
    quv::qon::MutexHold hold(svc_->mutex());
    QuvQonManager::UserContext* ctx = svc_->user(user);
    if (ctx == nullptr) {
      ADD_FAILURE() << "no context for " << user;
      return nullptr;
    }
    ctx->Unbind();  // what an earlier context of the test left on disk
    QuvQonSsoToken sso = sso_;
    sso.expiry = NowPlusUs(120 * kMinuteUs);
    fixed_ = {};
    fixed_.accountId = kAccountId;
    std::strcpy(fixed_.id.handle.data, "Player_One");
    std::memcpy(fixed_.id.platform, "drom", 4);
    std::strncpy(fixed_.mAccountId, mAccountId_.c_str(), sizeof fixed_.mAccountId - 1);
    EXPECT_EQ(ctx->BindByData(&sso, &fixed_), 0);
    QuvQonAccessToken access = {};
    std::strcpy(access.token, kCachedAccess);
    access.expiry = NowPlusUs(accessMinutes * kMinuteUs);
    QuvQonIdToken id = {};
    std::strcpy(id.token, kCachedId);
    id.expiry = access.expiry;
    QuvQonVariableAccountInfo variable{};
    variable.age = 17;
    QuvQonParentalControlInfo parental{1, 0, 1};
    EXPECT_EQ(ctx->refreshVyrToken(&access, &id, &fixed_, &variable, &parental), 0);
    if (loggedIn) {
      EXPECT_EQ(ctx->Login(), 0);
    }
    return ctx;
  }
  // A signed-in user with cached tokens (expired unless tokenValid), temporarily signed out when
  // asked.
  QuvQonManager::UserContext* CachedUser(int32_t userId, bool tokenValid = true,
                                         bool temporarySignout = false) {
    QuvQonManager::UserContext* ctx = SignedIn(true, tokenValid ? 60 : 5, userId);
    if (ctx != nullptr && temporarySignout) {
      EXPECT_EQ(svc_->TemporarySignout(userId), 0);
    }
    return ctx;
  }
  int32_t NewRequest() { return quvQonManagerCoreCreateRequest(); }
  QuvQonAllocator& Heap() { return *_quvQonManagerGetQonMemAllocator(0); }

  // Runs the item on worker `index` under its request id and waits for its completion.
  int32_t RunOn(QuvQonManager::QonManagerWorkItem* item, int32_t index = 1) {
    QuvQonManager::QonMgrWorkerThread* worker = workers_->object(index);
    int32_t reqId = item->reqId();
    if (reqId > 0 && reqId < 0x70000000) {  // not a sync's pseudo id
      EXPECT_EQ(
          _quvQonManagerRequestSetHttpCtxId(reqId, worker->httpCtxId(), worker->httpTemplateId()),
          0);
    }
    item->SetFinish(Journal::Finished, &journal_);
    QuvQonManager::QonMgrCommand command;
    command.m_reqId = reqId;
    command.m_pWorkItem = item;
    size_t before = Done().size();
    int32_t rc = worker->Enqueue(&command);
    EXPECT_EQ(rc, 0);
    if (rc < 0) {
      delete item;
      return rc;
    }
    EXPECT_TRUE(journal_.WaitFinished(before + 1));
    std::lock_guard<std::mutex> hold(journal_.lock);
    EXPECT_EQ(journal_.finished.back().first, reqId);
    return journal_.finished.back().second;
  }

  QuvQonManager::LoginSvc* svc_ = nullptr;
  QuvQonManager::WorkerThreadPool* workers_ = nullptr;
  // The finished items so far.
  std::vector<std::pair<int32_t, int32_t>> Done() {
    std::lock_guard<std::mutex> hold(journal_.lock);
    return journal_.finished;
  }

  Journal journal_;
  QuvQonLoginId login_ = {};
  QuvQonPassword password_ = {};
  QuvQonSsoToken sso_ = {};
  QuvQonClientId client_ = {};
  QuvQonFixedAccountInfo fixed_ = {};
  // The master account id that SignedIn gives its user (none when empty).
  std::string mAccountId_;
};

}  // namespace quvtest::workers
