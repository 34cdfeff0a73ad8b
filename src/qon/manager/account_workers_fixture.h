// The account manager's workers against the scripted account server over TLS: the account heap,
// the request core, a pool of five workers (worker 0 on the test's HTTP context, workers 1 to 4
// on their own) and the login service's double, with canned answers for every account-service
// route. Items are run on a worker and their completions collected.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "qon/common/auth/account_server_fixture.h"
#include "qon/common/core/quv_qon_manager_core.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/manager/qon_mgr_command.h"
#include "qon/manager/work_items.h"
#include "qon/manager/worker_test_support.h"
#include "qon/manager/worker_thread_pool.h"
#include "tests/support/log_capture.h"
#include "tests/support/qon_login_double.h"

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
constexpr int32_t kUser = 3;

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
    ASSERT_EQ(
        _quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName), 0);
    ASSERT_EQ(quvQonManagerCoreInit(), 0);
    workers_ = QuvQonManager::WorkerThreadPool::GetInstance();
    ASSERT_EQ(workers_->InitObjectPool(QuvQonManager::kWorkerCount, pool_, http_, template_), 0);
    LoginDouble::Get().Reset();
    std::strcpy(login_.id, kLoginText);
    std::strcpy(password_.password, kPasswordText);
    std::strcpy(sso_.token, kSso);
    std::strcpy(client_.id, kClient);
    AllRoutes();
  }
  void TearDown() override {
    if (workers_ != nullptr) workers_->TermObjectPool();
    LoginDouble::Get().Reset();
    if (quvQonManagerCoreTerm() == 0) {
      quvtest::LogCapture quiet;
      _quvQonManagerDestroyMemory(0);
    }
    for (const char* secret : {kPasswordText, kSecret, kSso, kGrant, kAccessText, kIdText,
                               kTicketBytes, kCachedAccess, kCachedId}) {
      EXPECT_FALSE(log_.Contains(secret)) << secret;
    }
    AccountServerTest::TearDown();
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
  void AllRoutes(int tokenStatus = 200, const std::string& tokenBody = TokenBody()) {
    Routes(std::string("{\"") + kToken + "\": {\"status\": " + std::to_string(tokenStatus) +
           ", \"body\": \"" + tokenBody + "\"}, \"" + kAuthorize +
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
  // A signed-in user of the double with cached tokens.
  void CachedUser(int32_t userId, bool tokenValid = true, bool temporarySignout = false) {
    LoginDoubleUser user;
    std::strcpy(user.qonId.handle.data, "Player_One");
    user.tokenValid = tokenValid;
    user.temporarySignout = temporarySignout;
    std::strcpy(user.access.token, kCachedAccess);
    std::strcpy(user.idToken.token, kCachedId);
    LoginDouble::Get().SetUser(userId, user);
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
};

}  // namespace quvtest::workers
