// The work items on the workers against the scripted account server: refusals of request id 0,
// answers from the cache that send nothing, what each refresh sends on one request, the copies of
// the texts, failed TLS exchanges, items that hold secrets cleared when freed, and what a run left
// on its worker's stack wiped before its Finish.
#include "qon/manager/work_items.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qon/common/core/quv_qon_manager_core_result.h"
#include "qon/common/core/quv_qon_manager_request.h"
#include "qon/manager/account_workers_fixture.h"
#include "qon/manager/quv_qon_manager_int.h"
#include "tests/support/process_memory.h"

namespace {

using namespace quvtest::workers;
using namespace QuvQonManager;

constexpr int32_t kInvalid = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;

// An allocator over malloc that checks each block it takes back: nothing of the given secrets
// may be left in it (the 16-byte object header aside).
struct SecretCheckingHeap {
  std::mutex lock;
  std::vector<std::string> secrets;
  std::map<void*, uint32_t> live;
  int checked = 0;

  static void* Malloc(uint32_t size, void* user) {
    auto* h = static_cast<SecretCheckingHeap*>(user);
    std::lock_guard<std::mutex> hold(h->lock);
    void* p = std::malloc(size);
    h->live[p] = size;
    return p;
  }
  static void Free(void* p, void* user) {
    auto* h = static_cast<SecretCheckingHeap*>(user);
    std::lock_guard<std::mutex> hold(h->lock);
    auto it = h->live.find(p);
    ASSERT_NE(it, h->live.end());
    std::string bytes(static_cast<const char*>(p), it->second);
    for (const std::string& s : h->secrets) {
      EXPECT_EQ(bytes.find(s), std::string::npos) << "left in a freed item: " << s;
    }
    ++h->checked;
    h->live.erase(it);
    std::free(p);
  }
  QuvQonAllocator Allocator() { return {Malloc, nullptr, Free, this}; }
};

class WorkItemsTest : public AccountWorkersTest {};

TEST_F(WorkItemsTest, RequestIdZeroIsRefusedByEveryItem) {
  QuvQonAllocator& heap = Heap();
  QuvQonAccessToken access = {};
  QuvQonTitleToken title = {};
  QuvQonOnlineId online = {};
  QuvQonTitleId titleId = {};
  QuvQonQrCodeSession session = {};
  QonManagerWorkItem* items[] = {
      new (heap) UpdateAccessTokenWorkItem(0, kUser, true),
      new (heap) GetTicketWorkItem(0, kUser, &access),
      new (heap) GetAccessTokenAndTicketWorkItem(0, kUser),
      new (heap) SigninWorkItem(0, kUser),
      new (heap) ValidateCredentialWorkItem(0, kUser, &login_, &password_),
      new (heap) ValidateQrCodeSessionWorkItem(0, kUser, &session),
      new (heap) CheckSigninWorkItem(0, kUser),
      new (heap) GetAuthorizationCodeWorkItem(0, kUser, &client_, "https://a/", nullptr),
      new (heap) GetAuthorizationCodeRedirectWorkItem(0, kUser, nullptr, &client_, "https://a/",
                                                      nullptr, nullptr),
      new (heap) GetAccessTokenWorkItem(0, "https://a/", "s", false),
      new (heap) GetGildMemberTypeWorkItem(0, kUser, nullptr),
      new (heap) CheckGildWorkItem(0, kUser, 1, &title, nullptr),
      new (heap) GetAccessTokenByClientIdWorkItem(0, &client_, "https://a/", "s"),
      new (heap) GetGameTitleTokenWorkItem(0, &online, &titleId, 0),
      new (heap) CheckTitleSystemUpdateWorkItem(0, "05.000", false),
      new (heap) CheckTitlePatchWorkItem(0, "A", "B", "C", false),
      new (heap) BindWorkItem(0, nullptr, &login_, &password_),
      new (heap) BindGetWebAppTokenWorkItem(0, "https://a/", "s"),
      new (heap) PfAuthWorkItem(0, 1),
  };
  for (QonManagerWorkItem* item : items) {
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(RunOn(item), kInvalid);
  }
  EXPECT_TRUE(Requests().empty());

  // The sync item runs under its pseudo id and answers the login service's result: refused before
  // the users are loaded, then the registered users are added.
  EXPECT_EQ(RunOn(new (heap) SyncLocalUserWorkItem(0x70000001), 0),
            QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(svc_->userCount(), 0);
  ASSERT_EQ(svc_->InitLocalUsers(), 0);
  ASSERT_EQ(svc_->RemoveUser(kUser), 0);
  EXPECT_GE(RunOn(new (heap) SyncLocalUserWorkItem(0x70000002), 0), 0);
  EXPECT_EQ(svc_->userCount(), kUsers);
}

TEST_F(WorkItemsTest, TokenUpdateAnswersFromTheCacheUnlessForced) {
  CachedUser(kUser);
  // Unforced with a valid cached token: a type-2 result holding it, from the cache, nothing sent.
  int32_t cached = NewRequest();
  EXPECT_EQ(RunOn(new (Heap()) UpdateAccessTokenWorkItem(cached, kUser, false)), 0);
  EXPECT_TRUE(Requests().empty());
  int32_t flag = 0;
  EXPECT_EQ(_quvQonManagerRequestIsReturnCache(cached, &flag), 0);
  EXPECT_EQ(flag, 1);
  QuvQonManagerCoreResultType type;
  ASSERT_EQ(quvQonManagerCoreRequestGetResultType(cached, &type), 0);
  EXPECT_EQ(type, kQuvQonResultUpdateAccessToken);
  int32_t code = -1;
  QuvQonAccessToken access = {};
  QuvQonIdToken idToken = {};
  EXPECT_EQ(quvQonManagerCoreUpdateAccessTokenResult(cached, &code, &access, &idToken, nullptr,
                                                     nullptr, nullptr),
            0);
  EXPECT_EQ(code, 0);
  EXPECT_STREQ(access.token, kCachedAccess);
  EXPECT_STREQ(idToken.token, kCachedId);

  // Forced: always the service, whatever the cache holds.
  int32_t forced = NewRequest();
  auto* item = new (Heap()) UpdateAccessTokenWorkItem(forced, kUser, true);
  item->SetSsoToken(&sso_);
  EXPECT_EQ(RunOn(item), 0);
  EXPECT_FALSE(Requests().empty());
  EXPECT_EQ(Requests()[0].Header("Cookie"), std::string("qonsso=") + kSso);
  EXPECT_EQ(_quvQonManagerRequestIsReturnCache(forced, &flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(quvQonManagerCoreUpdateAccessTokenResult(forced, &code, &access, &idToken, nullptr,
                                                     nullptr, nullptr),
            0);
  EXPECT_EQ(code, 0);
  EXPECT_STREQ(access.token, kAccessText);

  // Unforced with an expired token: the service too.
  CachedUser(kUser, false);
  size_t sent = Requests().size();
  int32_t expired = NewRequest();
  item = new (Heap()) UpdateAccessTokenWorkItem(expired, kUser, false);
  item->SetSsoToken(&sso_);
  EXPECT_EQ(RunOn(item, 3), 0);
  EXPECT_GT(Requests().size(), sent);
  EXPECT_EQ(_quvQonManagerRequestIsReturnCache(expired, &flag), 0);
  EXPECT_EQ(flag, 0);
  for (int32_t id : {cached, forced, expired}) EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);
}

TEST_F(WorkItemsTest, SigninCheckSendsForATemporarilySignedOutUser) {
  struct Case {
    const char* name;
    bool temporary;
    bool signedIn;
    bool sends;
  };
  for (const Case& c : {Case{"signed in: from the cache", false, true, false},
                        Case{"temporarily signed out: sent", true, true, true},
                        Case{"signed out: sent", false, false, true}}) {
    SCOPED_TRACE(c.name);
    CachedUser(kUser, true, c.temporary);
    if (!c.signedIn) {
      EXPECT_EQ(svc_->Signout(kUser), 0);
    }
    size_t before = Requests().size();
    int32_t id = NewRequest();
    auto* item = new (Heap()) CheckSigninWorkItem(id, kUser);
    item->SetSsoToken(&sso_);
    EXPECT_EQ(RunOn(item, 2), 0);
    EXPECT_EQ(Requests().size() > before, c.sends);
    int32_t flag = -1;
    EXPECT_EQ(_quvQonManagerRequestIsReturnCache(id, &flag), 0);
    EXPECT_EQ(flag, c.sends ? 0 : 1);
    EXPECT_EQ(quvQonManagerCoreRequestIsSetResult(id), c.sends ? 1 : 0);
    EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);
  }
  // A user the login service does not know: its refusal, nothing sent.
  size_t before = Requests().size();
  int32_t id = NewRequest();
  EXPECT_EQ(RunOn(new (Heap()) CheckSigninWorkItem(id, 9)), QUV_QON_MANAGER_ERROR_NO_SUCH_USER);
  EXPECT_EQ(Requests().size(), before);
  EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);
}

TEST_F(WorkItemsTest, MemberTypeRefreshesTheTokenOnTheSameRequest) {
  int32_t id = NewRequest();
  auto* item = new (Heap()) GetGildMemberTypeWorkItem(id, kUser, nullptr);
  item->SetSsoToken(&sso_);
  EXPECT_EQ(RunOn(item), 0);
  std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), kMemberTypePath);
  // The refresh's own exchanges come first, the member type asked with the fresh token; the
  // used flag was cleared between, so the second operation could run on the same id.
  std::vector<Sent> sent = Requests();
  EXPECT_EQ(sent.back().Header("Authorization"), std::string("Bearer ") + kAccessText);
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_NE(lines[i], kMemberTypePath);
  QuvQonManagerCoreResultType type;
  ASSERT_EQ(quvQonManagerCoreRequestGetResultType(id, &type), 0);
  EXPECT_EQ(type, kQuvQonResultGetGildMemberType);
  int32_t code = -1;
  QuvQonGildMemberType member = -1;
  EXPECT_EQ(quvQonManagerCoreGetGildMemberTypeGetResult(id, &code, &member), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);

  // With an access token given: one exchange, that token.
  QuvQonAccessToken given = {};
  std::strcpy(given.token, kCachedAccess);
  size_t before = Requests().size();
  id = NewRequest();
  EXPECT_EQ(RunOn(new (Heap()) GetGildMemberTypeWorkItem(id, kUser, &given)), 0);
  sent = Requests();
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back().Header("Authorization"), std::string("Bearer ") + kCachedAccess);
  EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);

  // A refused refresh stops before the member type is asked.
  AllRoutes(400);
  before = Requests().size();
  id = NewRequest();
  item = new (Heap()) GetGildMemberTypeWorkItem(id, kUser, nullptr);
  item->SetSsoToken(&sso_);
  EXPECT_LT(RunOn(item), 0);
  lines = Lines();
  ASSERT_GT(lines.size(), before);
  for (size_t i = before; i < lines.size(); ++i) EXPECT_NE(lines[i], kMemberTypePath);
  EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);
}

TEST_F(WorkItemsTest, TextsAreCopiedWithinTheirLimits) {
  std::string state1025(1025, 's');
  std::string scope1030(1030, 'c');
  std::string uri3000 = "https://app.example/" + std::string(2980, 'u');
  auto* redirect = new (Heap()) GetAuthorizationCodeRedirectWorkItem(
      5, kUser, &sso_, &client_, uri3000.c_str(), scope1030.c_str(), state1025.c_str());
  EXPECT_EQ(std::strlen(redirect->m_state), 1024u);
  EXPECT_EQ(std::strlen(redirect->m_scope), 1024u);
  EXPECT_EQ(std::strlen(redirect->m_redirectUri), 2048u);
  EXPECT_EQ(redirect->m_hasState, 1);
  EXPECT_STREQ(redirect->m_ssoToken.token, kSso);
  EXPECT_FALSE(redirect->hasSsoToken()) << "a given token does not count as the item's own";
  delete redirect;

  auto* patch = new (Heap()) CheckTitlePatchWorkItem(
      5, "ABCDEFGHIJKLMNOPQRST", std::string(60, 'v').c_str(), "123456789", true);
  EXPECT_STREQ(patch->m_titleId, "ABCDEFGHIJKL");
  EXPECT_EQ(std::strlen(patch->m_version), 47u);
  EXPECT_STREQ(patch->m_contentId, "1234567");
  delete patch;
  auto* nothing = new (Heap()) CheckTitlePatchWorkItem(5, nullptr, nullptr, nullptr, false);
  EXPECT_STREQ(nothing->m_titleId, "");
  delete nothing;

  // A null state and scope are not sent; the redirect comes back as text.
  int32_t id = NewRequest();
  redirect = new (Heap()) GetAuthorizationCodeRedirectWorkItem(
      id, kUser, nullptr, &client_, "https://app.example/cb", nullptr, nullptr);
  EXPECT_EQ(redirect->m_hasState, 0);
  EXPECT_EQ(redirect->m_hasScope, 0);
  redirect->SetSsoToken(&sso_);
  EXPECT_EQ(RunOn(redirect), 0);
  std::vector<Sent> sent = Requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().target.find("state="), std::string::npos) << sent.back().target;
  EXPECT_EQ(sent.back().target.find("scope="), std::string::npos) << sent.back().target;
  EXPECT_EQ(sent.back().Header("Cookie"), std::string("qonsso=") + kSso);
  EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);

  // The ticket item keeps its access token when the cache's SSO token is handed over.
  QuvQonAccessToken access = {};
  std::strcpy(access.token, kCachedAccess);
  auto* ticket = new (Heap()) GetTicketWorkItem(5, kUser, &access);
  ticket->SetSsoToken(&sso_);
  EXPECT_TRUE(ticket->hasSsoToken());
  EXPECT_STREQ(ticket->m_accessToken.token, kCachedAccess);
  delete ticket;
}

TEST_F(WorkItemsTest, ItemsHoldingSecretsAreClearedWhenFreed) {
  SecretCheckingHeap checking;
  checking.secrets = {kPasswordText, kLoginText, kSso, kCachedAccess};
  QuvQonAllocator heap = checking.Allocator();
  QuvQonAccessToken access = {};
  std::strcpy(access.token, kCachedAccess);
  // Freed after running (by the queue), after a cancel while pending, and directly.
  int32_t id = NewRequest();
  EXPECT_EQ(RunOn(new (heap) ValidateCredentialWorkItem(id, kUser, &login_, &password_)), 0);
  EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);
  auto* sso = new (heap) SigninWorkItem(7, kUser);
  sso->SetSsoToken(&sso_);
  delete sso;
  delete new (heap) GetGildMemberTypeWorkItem(7, kUser, &access);
  delete new (heap) BindWorkItem(7, nullptr, &login_, &password_);
  workers_->TermObjectPool();  // a queue frees its item after the item's callback
  EXPECT_EQ(checking.checked, 4);
  EXPECT_TRUE(checking.live.empty());
}

// An item that leaves an unwiped copy of a secret on its worker's stack, and whose Finish holds
// the worker until the test has searched the memory. As a plain queue item it says it handles no
// secret; else it answers as every account item does.
class TraceLeavingItem : public QonManagerWorkItem {
 public:
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool finishing = false;
    bool searched = false;
  };
  TraceLeavingItem(const std::string& masked, bool plain, Gate* gate)
      : QonManagerWorkItem(7), masked_(masked), plain_(plain), gate_(gate) {}
  int32_t Run() override {
    quvtest::LeaveCopyOnStack(masked_);
    return 0;
  }
  bool HandlesSecrets() const override {
    return plain_ ? false : QonManagerWorkItem::HandlesSecrets();
  }
  void Finish(int32_t result) override {
    {
      std::unique_lock<std::mutex> hold(gate_->lock);
      gate_->finishing = true;
      gate_->changed.notify_all();
      // Bounded only against a hang.
      gate_->changed.wait_for(hold, std::chrono::seconds(120), [&] { return gate_->searched; });
    }
    QonManagerWorkItem::Finish(result);
  }

 private:
  const std::string masked_;
  const bool plain_;
  Gate* gate_;
};

// What an item's Run left on its worker's stack is wiped before its Finish, where the caller
// learns the result.
TEST_F(WorkItemsTest, WhatRunLeftOnTheWorkersStackIsGoneBeforeFinish) {
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "a plain queue item" : "an account item");
    const std::string secret = quvtest::MaskedSecret("trace-", 40, plain ? 11 : 12);
    TraceLeavingItem::Gate gate;
    auto* item = new (Heap()) TraceLeavingItem(secret, plain, &gate);
    item->SetFinish(Journal::Finished, &journal_);
    QonMgrCommand command;
    command.m_reqId = item->reqId();
    command.m_pWorkItem = item;
    const size_t before = Done().size();
    ASSERT_EQ(workers_->object(1)->Enqueue(&command), 0);
    std::vector<std::string> found;
    {
      std::unique_lock<std::mutex> hold(gate.lock);
      EXPECT_TRUE(
          gate.changed.wait_for(hold, std::chrono::seconds(120), [&] { return gate.finishing; }));
      found = quvtest::FindInProcessMemory({secret});
      gate.searched = true;
      gate.changed.notify_all();
    }
    EXPECT_TRUE(journal_.WaitFinished(before + 1));
    if (plain) {
      EXPECT_FALSE(found.empty()) << "the search reads the worker's dead frames";
    } else {
      EXPECT_EQ(found, std::vector<std::string>{});
    }
  }
}

// The TLS exchange of a worker's own context fails for a server certificate of another name and
// for one under an unknown root; no token reaches the request.
TEST_F(WorkItemsTest, ServerCertificateOfAnotherNameOrUnknownRootFails) {
  dns_.OnUdp([](const quvtest::DnsRequest& q) {
    if (q.qtype != 1) return std::vector<quvtest::Bytes>{quvtest::DnsReply(q, {}, 3)};
    return std::vector<quvtest::Bytes>{
        quvtest::DnsReply(q, {{"", 1, 60, quvtest::DnsA("127.0.0.1")}})};
  });
  struct Case {
    const char* name;
    std::string cert, key, suffix;
  };
  const Case cases[] = {
      {"another name", certs_.Path("wildcard-chain.pem"), certs_.Path("wildcard.key"),
       ".other.example.test"},
      {"unknown root", certs_.Path("untrusted.pem"), certs_.Path("untrusted.key"),
       ".wild.example.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quvtest::Peer other;
    ASSERT_TRUE(other.StartPython(
        "commerce_server.py",
        {"--cert", c.cert, "--key", c.key, "--fixtures",
         std::string(QUV_SOURCE_ROOT) + "/src/qon/common/auth/testdata", "--routes", routes_}))
        << other.why();
    Settings(other.port(), c.suffix);
    int32_t id = NewRequest();
    auto* item = new (Heap()) UpdateAccessTokenWorkItem(id, kUser, true);
    item->SetSsoToken(&sso_);
    int32_t rc = RunOn(item, 4);
    EXPECT_LT(rc, 0);
    int32_t code = 0;
    EXPECT_EQ(quvQonManagerCoreGetResultCode(id, &code), 0);
    EXPECT_EQ(code, rc);
    QuvQonAccessToken access = {};
    QuvQonIdToken idToken = {};
    quvQonManagerCoreUpdateAccessTokenResult(id, nullptr, &access, &idToken, nullptr, nullptr,
                                             nullptr);
    EXPECT_STREQ(access.token, "");
    EXPECT_STREQ(idToken.token, "");
    EXPECT_EQ(other.Log().find("REQ "), std::string::npos) << "nothing reached the server";
    EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);
    other.Stop();
  }
}

}  // namespace
