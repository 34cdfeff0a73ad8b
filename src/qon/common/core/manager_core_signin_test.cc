// The sign-in and token flows against the scripted account server: what each flow sends in which
// order, where the answers go, the system client's settings, failures at each step and aborts
// from another thread in a stalled exchange. No secret reaches the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qon/common/auth/account_server_fixture.h"
#include "qon/common/core/quv_qon_manager_core.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/common/quv_qon_util.h"
#include "tests/support/log_capture.h"

namespace {

using namespace quvtest::account;

constexpr int32_t kInvalid = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
// Short name for the invalid-argument code that these tests expect whenever a call is refused
// before or without an exchange.
constexpr const char* kSso = "SsoCookieValue-7f3a";
// Every value from here to kTicketBytes, together with the fixture's secret, access and id texts,
// is checked in TearDown never to appear in the captured log, so each is distinct enough not to
// turn up by chance.
constexpr const char* kGrant = "GrantCode-41b2";
// The password holds '&', '=', space, '+', '/' and '%', so the form body of the password grant
// must escape each one; "pa%26ss" in TearDown is its escaped start, so an escaped leak is caught
// too.
constexpr const char* kPasswordText = "pa&ss=word +/%";
constexpr const char* kLoginText = "user+1@mail.example";
constexpr const char* kTicketBytes = "TICKET-BYTES-0123";
// Route keys have the form "METHOD path" with no query; Lines() builds the same form from what was
// sent, so these constants compare directly with it.
constexpr const char* kAuthorize = "GET /2.0/oauth/authorize";
constexpr const char* kToken = "POST /2.0/oauth/token";
constexpr const char* kUserInfoPath = "GET /vl/api/v1/users/me/info";
constexpr const char* kTicketPath = "POST /nav/auth_token";

// Both grants of the token endpoint read what they need from one answer.
const std::string kTokenBody =
    std::string(R"({\"token_type\":\"Bearer\",\"scope\":\"openid\",\"qonsso_token\":\"qonsso=)") +
    kSso + R"(; Max-Age=3600\",\"expires_in\":300,\"id_token\":\")" + kIdText +
    R"(\",\"access_token\":\")" + kAccessText + R"(\"})";
// The account id here, 123456789012, is the value the sign-in tests expect back from Bind and in
// the fixed account info; the quotes are escaped because the body is embedded inside a JSON string
// of the route map.
const std::string kUserInfoBody =
    R"({\"accountId\":\"123456789012\",\"communityDomain\":\"a1\",\"region\":\"GB\",)"
    R"(\"onlineId\":\"Player_One\",\"language\":\"en\",\"age\":\"30\",)"
    R"(\"parentalControl\":{\"chatRestriction\":\"no\",\"ugcRestriction\":\"no\",)"
    R"(\"contentRestriction\":false}})";

// Reads the heap statistics of allocator 0 through its user pointer, taken as the manager's memory
// configuration; TearDown expects 0 bytes in use after the core terminates, so any allocation a
// flow leaves behind fails the test.
uint32_t HeapInUse() {
  QuvQonAllocator* allocator = _quvQonManagerGetQonMemAllocator(0);
  QuvQonHeapStat stat = {};
  quvQonHeapGetStat(&static_cast<QuvQonManagerMemoryConfig*>(allocator->user)->heap, &stat);
  return stat.inUse;
}

class SigninTest : public AccountServerTest {
 protected:
  // Order matters: the fixture may skip, then the settings file is written before the manager
  // memory is created and the core initialised; the credential structs are filled last and every
  // route is set to succeed.
  void SetUp() override {
    AccountServerTest::SetUp();
    // A skipped or failed fixture setup leaves no server to configure, so nothing further is set
    // up.
    if (IsSkipped() || HasFatalFailure()) return;
    Settings("chat.example");
    ASSERT_EQ(
        _quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName), 0);
    ASSERT_EQ(quvQonManagerCoreInit(), 0);
    // login_ and password_ feed Bind and ValidateCredential; sso_, client_ and access_ feed the
    // token, ticket and redirect calls.
    std::strcpy(login_.id, kLoginText);
    std::strcpy(password_.password, kPasswordText);
    std::strcpy(sso_.token, kSso);
    std::strcpy(client_.id, kClient);
    std::strcpy(access_.token, kAccessText);
    AllRoutes(kTokenBody);
  }
  // The heap is checked and the memory destroyed only when the core terminated with 0; the secret
  // scan runs either way, before the fixture tears down.
  void TearDown() override {
    if (quvQonManagerCoreTerm() == 0) {
      EXPECT_EQ(HeapInUse(), 0u);
      // A log capture is held only while the manager memory is destroyed.
      quvtest::LogCapture quiet;
      _quvQonManagerDestroyMemory(0);
    }
    // Nothing secret on standard output.
    for (const char* secret :
         {kPasswordText, kSecret, kSso, kGrant, kAccessText, kIdText, kTicketBytes, "pa%26ss"}) {
      // Each value is reported by name when it is found, so a failure shows which secret reached
      // the log.
      EXPECT_FALSE(log_.Contains(secret)) << secret;
    }
    AccountServerTest::TearDown();
  }
  // Writes the settings file with mode 0600, pointing the auth, ticket and user-information host
  // patterns at the fixture server's port, and reloads it; tests call it again to change the JID
  // domain, and extra is appended after the known environments.
  void Settings(const std::string& jidDomain, const std::string& extra = "") {
    std::string port = std::to_string(server_.port());
    root_.WriteFile("/etc/yolcore.conf",
                    "qon_auth_host_pattern = auth-%s.wild.example.test:" + port +
                        "\nqon_ticket_host_pattern = ticket-%s.wild.example.test:" + port +
                        "\nqon_userinfo_host_pattern = info-%s.wild.example.test:" + port +
                        "\nqon_jid_domain = " + jidDomain + "\nqon_system_client_id = " + kClient +
                        "\nqon_system_client_secret = " + kSecret +
                        "\nqon_known_environments = np sp1 prod q1 mgmt rc\n" + extra,
                    0600);
    platform::settings::Reload();
  }
  // Replaces the route map so each of the four endpoints succeeds: the token endpoint answers
  // tokenBody, authorization answers 302 with a Location and an X-QON-GRANT-CODE header, user
  // information answers its body plus any userInfoExtra members, and the ticket answers with an OK
  // status header.
  void AllRoutes(const std::string& tokenBody, const std::string& userInfoExtra = "") {
    Routes(std::string("{\"") + kToken + "\": {\"status\": 200, \"body\": \"" + tokenBody +
           "\"}, \"" + kAuthorize +
           "\": {\"status\": 302, \"headers\": [[\"Location\", \"zirun://local/hul?code=x\"], "
           "[\"X-QON-GRANT-CODE\", \"" +
           kGrant + "\"]]}, \"" + kUserInfoPath + "\": {\"status\": 200, \"body\": \"" +
           kUserInfoBody + "\"" + userInfoExtra + "}, \"" + kTicketPath +
           "\": {\"status\": 200, \"headers\": [[\"X-QON-Status\", \"OK\"]], \"body\": \"" +
           kTicketBytes + "\"}}");
  }
  // A login request is created with argument 1 and given a login result placed in allocator 0's
  // memory; both kinds are tied to the fixture's HTTP context and template.
  int32_t NewRequest(bool login = false) {
    int32_t id = login ? quvQonManagerCoreCreateLoginRequest(1) : quvQonManagerCoreCreateRequest();
    EXPECT_EQ(_quvQonManagerRequestSetHttpCtxId(id, http_, template_), 0);
    if (login) {
      EXPECT_EQ(_quvQonManagerRequestSetResult(id, 0,
                                               new (*_quvQonManagerGetQonMemAllocator(0))
                                                   QuvQonManagerCoreResultLoginRequest()),
                0);
    }
    return id;
  }
  int32_t Bind(int32_t id, uint64_t* accountId) {
    // The first argument is passed as null in every bind of these tests.
    return quvQonManagerCoreBind(id, nullptr, &login_, &password_, accountId);
  }
  // Each sent request as "METHOD path" with the query cut at the first '?', so the authorization
  // target compares equal to kAuthorize.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const Sent& s : Requests())
      out.push_back(s.method + " " + s.target.substr(0, s.target.find('?')));
    return out;
  }

  QuvQonLoginId login_ = {};
  QuvQonPassword password_ = {};
  QuvQonSsoToken sso_ = {};
  QuvQonClientId client_ = {};
  QuvQonAccessToken access_ = {};
};

TEST_F(SigninTest, BindSignsInWithFourExchanges) {
  int32_t id = NewRequest();
  uint64_t accountId = 0;
  ASSERT_EQ(Bind(id, &accountId), 0);
  EXPECT_EQ(accountId, 123456789012u);
  // One sign-in takes four exchanges in this order: the password grant, the authorization, the
  // code grant and the user information.
  EXPECT_EQ(Lines(), (std::vector<std::string>{kToken, kAuthorize, kToken, kUserInfoPath}));
  std::vector<Sent> sent = Requests();
  ASSERT_EQ(sent.size(), 4u);
  // The password grant carries the system client id from the settings file.
  EXPECT_NE(sent[0].body.find("grant_type=password"), std::string::npos);
  EXPECT_NE(sent[0].body.find("client_id=5e1f0c9d-2b7e-4d68-9f31-c07a5e2d8b13"), std::string::npos);
  char scope[kQuvQonHulScopeListBufferSize] = {};
  ASSERT_EQ(quvQonManagerUtilGetHulScopeList(scope, sizeof scope), 0);
  // 18 commas in the list mean 19 scopes.
  EXPECT_EQ(std::count(scope, scope + std::strlen(scope), ','), 18) << "19 scopes asked for";
  // Builds the expected scope parameter by escaping only ':' and ','; the exact match below
  // therefore also shows that the list holds no other character needing an escape.
  std::string escaped;
  for (const char* c = scope; *c; ++c)
    escaped += *c == ':' ? std::string("%3A") : *c == ',' ? std::string("%2C") : std::string(1, *c);
  // The whole target is compared, so the order of the query parameters is fixed too.
  EXPECT_EQ(sent[1].target,
            "/2.0/oauth/authorize?redirect_uri=zirun%3A%2F%2Flocal%2Fhul"
            "&response_type=code&client_id=5e1f0c9d-2b7e-4d68-9f31-c07a5e2d8b13"
            "&scope=" +
                escaped + "&prompt=none");
  // The SSO token from the password grant goes back as the qonsso cookie.
  EXPECT_EQ(sent[1].Header("Cookie"), std::string("qonsso=") + kSso);
  EXPECT_NE(sent[2].body.find("grant_type=authorization_code"), std::string::npos);
  // The grant code sent is the one from the X-QON-GRANT-CODE header, not the "code=x" inside the
  // Location.
  EXPECT_NE(sent[2].body.find(std::string("code=") + kGrant), std::string::npos);
  EXPECT_EQ(sent[3].Header("Authorization"), std::string("Bearer ") + kAccessText);

  // The outputs start at values the call must overwrite, so success cannot come from untouched
  // memory.
  int32_t code = -1;
  QuvQonSsoToken sso = {};
  QuvQonAccessToken access = {};
  QuvQonIdToken idToken = {};
  QuvQonFixedAccountInfo fixed = {};
  EXPECT_EQ(
      quvQonManagerCoreBindGetResult(id, &code, &sso, &access, &idToken, &fixed, nullptr, nullptr),
      0);
  EXPECT_EQ(code, 0);
  EXPECT_STREQ(sso.token, kSso);
  EXPECT_STREQ(access.token, kAccessText);
  EXPECT_STREQ(idToken.token, kIdText);
  EXPECT_EQ(fixed.accountId, 123456789012u);
  QuvQonManagerCoreResultType type;
  EXPECT_EQ(quvQonManagerCoreRequestGetResultType(id, &type), 0);
  EXPECT_EQ(type, kQuvQonResultBind);
  // After a successful bind the request counts as used and a second bind is refused.
  EXPECT_EQ(Bind(id, &accountId), kInvalid) << "used";

  // The web-application token after the bind: two exchanges, new tokens in place.
  EXPECT_EQ(quvQonManagerCoreBindGetWebAppToken(id, "https://app.example/cb", "openid"), 0);
  sent = Requests();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[4].target,
            "/2.0/oauth/authorize?redirect_uri=https%3A%2F%2Fapp.example%2Fcb"
            "&response_type=code&client_id=5e1f0c9d-2b7e-4d68-9f31-c07a5e2d8b13"
            "&scope=openid&prompt=none");
  EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);
}

TEST_F(SigninTest, FailuresAtEachStepKeepWhatCameBefore) {
  // The token grant fails (its members missing): the new SSO token stays in the result.
  AllRoutes(
      std::string(R"({\"token_type\":\"Bearer\",\"scope\":\"openid\",\"qonsso_token\":\"qonsso=)") +
      kSso + R"(; Max-Age=3600\"})");
  int32_t id = NewRequest();
  uint64_t accountId = 5;
  EXPECT_EQ(Bind(id, &accountId), kQuvQonAuthErrorBadAnswer);
  // A failed bind leaves the caller's account id as it was.
  EXPECT_EQ(accountId, 5u);
  QuvQonSsoToken sso = {};
  EXPECT_EQ(quvQonManagerCoreGetTemporarySsoToken(id, &sso), 0);
  EXPECT_STREQ(sso.token, kSso);
  EXPECT_EQ(Requests().size(), 3u);
  // Not a used request with an SSO-less type-1 result, a plain unused one, a login one.
  int32_t unused = NewRequest();
  int32_t login = NewRequest(true);
  int32_t noSso = NewRequest();
  // An answer with no SSO token makes this bind fail with a result that has no SSO token, the
  // third case refused below.
  AllRoutes(R"({\"token_type\":\"Bearer\"})");
  EXPECT_EQ(Bind(noSso, &accountId), kQuvQonAuthErrorBadAnswer);
  size_t before = Requests().size();
  for (int32_t r : {unused, login, noSso}) {
    // A null scope does not rescue any of the three; each is refused with no exchange.
    EXPECT_EQ(quvQonManagerCoreBindGetWebAppToken(r, "https://a.example/", nullptr), kInvalid);
  }
  EXPECT_EQ(Requests().size(), before) << "nothing sent";

  // A network-platform id whose JID would pass 64 characters.
  Settings(std::string(50, 'd') + ".example");
  AllRoutes(kTokenBody);
  int32_t longJid = NewRequest();
  accountId = 5;
  EXPECT_EQ(Bind(longJid, &accountId), kInvalid);
  EXPECT_EQ(accountId, 5u);
  QuvQonAccessToken access = {};
  QuvQonFixedAccountInfo fixed = {};
  int32_t code = 0;
  // Null outputs are accepted for the SSO and id tokens; the stored code is the refusal while the
  // access token and account info from the earlier steps remain.
  EXPECT_EQ(quvQonManagerCoreBindGetResult(longJid, &code, nullptr, &access, nullptr, &fixed,
                                           nullptr, nullptr),
            0);
  EXPECT_EQ(code, kInvalid);
  EXPECT_STREQ(access.token, kAccessText);
  EXPECT_EQ(fixed.accountId, 123456789012u) << "the records kept";
}

// The network-platform id's JID may have 64 characters, not 65: the domain is sized around what
// the rest of this account's JID takes.
TEST_F(SigninTest, TheJidMayHaveSixtyFourCharacters) {
  int32_t first = NewRequest();
  uint64_t accountId = 0;
  ASSERT_EQ(Bind(first, &accountId), 0);
  QuvQonFixedAccountInfo fixed = {};
  int32_t code = 0;
  ASSERT_EQ(quvQonManagerCoreBindGetResult(first, &code, nullptr, nullptr, nullptr, &fixed, nullptr,
                                           nullptr),
            0);
  char jid[256] = {};
  ASSERT_GE(quvQonManagerUtilConvertQonIdToJid(&fixed.id, jid, sizeof jid), 0);
  // rest is the JID length taken by everything but the domain, measured with the short
  // "chat.example" domain.
  const size_t rest = std::strlen(jid) - std::strlen("chat.example");
  // Keeps at least one 'd' in each domain built below, since ".example" takes 8 characters.
  ASSERT_LT(rest + 8, 64u);
  struct Case {
    size_t length;
    int32_t rc;
  };
  for (Case k : {Case{64, 0}, Case{65, kInvalid}}) {
    // With rest at 20, the 64 case makes 36 'd' plus ".example", a 44-character domain and a JID
    // of exactly 64; the 65 case adds one 'd'.
    Settings(std::string(k.length - rest - 8, 'd') + ".example");
    int32_t id = NewRequest();
    EXPECT_EQ(Bind(id, &accountId), k.rc) << k.length << " characters";
  }
}

TEST_F(SigninTest, LoginRequestsTakeSeveralFlowsInTurn) {
  int32_t id = NewRequest(true);
  uint64_t accountId = 0;
  // Validating a credential on a login request runs the full four-exchange sign-in but leaves the
  // request unused, so it can run again: two rounds, eight exchanges.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(quvQonManagerCoreValidateCredential(id, &login_, &password_, &accountId), 0);
    EXPECT_EQ(quvQonManagerCoreRequestIsUsed(id), 0);
  }
  EXPECT_EQ(Requests().size(), 8u);
  QuvQonSsoToken sso = {};
  // The SSO token and account id from the last round are stored in the request itself.
  EXPECT_EQ(_quvQonManagerRequestGetSsoToken(id, &sso), 0);
  EXPECT_STREQ(sso.token, kSso);
  uint64_t stored = 0;
  EXPECT_EQ(_quvQonManagerRequestGetAccountId(id, &stored), 0);
  EXPECT_EQ(stored, 123456789012u);

  // The system client's id in capitals is accepted; any other sends nothing.
  QuvQonClientId upper = client_;
  for (char* c = upper.id; *c; ++c) *c = char(std::toupper(*c));
  EXPECT_EQ(quvQonManagerCoreGetAppAccessTokenByClientId(id, &sso_, &upper, "https://a/", "s"), 0);
  QuvQonClientId other = {};
  std::strcpy(other.id, "0000-other");
  size_t before = Requests().size();
  EXPECT_EQ(quvQonManagerCoreGetAppAccessTokenByClientId(id, &sso_, &other, "https://a/", "s"),
            kInvalid);
  EXPECT_EQ(Requests().size(), before);
  int32_t code = 0;
  EXPECT_EQ(quvQonManagerCoreGetResultCode(id, &code), 0);
  EXPECT_EQ(code, kInvalid);
  // A plain request cannot keep the token: refused, not success with the token lost.
  int32_t plain = NewRequest();
  EXPECT_EQ(quvQonManagerCoreGetAppAccessTokenByClientId(plain, &sso_, &client_, "https://a/", "s"),
            kInvalid);
  EXPECT_EQ(quvQonManagerCoreGetAppAccessTokenByRequest(plain, &sso_, "https://a/", "s"), kInvalid);
}

TEST_F(SigninTest, TokensAndTicketsAndRedirects) {
  // Refresh in place.
  int32_t id = NewRequest();
  QuvQonSsoToken sso = {};
  std::strcpy(sso.token, "OldSso");
  // The refresh overwrites the caller's SSO token with the one from the token answer and leaves
  // the request unused.
  EXPECT_EQ(quvQonManagerCoreRefreshSsoToken(id, &sso), 0);
  EXPECT_STREQ(sso.token, kSso);
  EXPECT_EQ(quvQonManagerCoreRequestIsUsed(id), 0);

  // The access token and the ticket, read back.
  EXPECT_EQ(quvQonManagerCoreUpdateAccessTokenAndTicket(id, &sso_), 0);
  uint8_t ticket[64] = {};
  uint32_t len = 0;
  int32_t code = -1;
  QuvQonAccessToken access = {};
  EXPECT_EQ(
      quvQonManagerCoreUpdateAccessTokenAndTicketGetResult(
          id, &code, &access, nullptr, nullptr, nullptr, nullptr, sizeof ticket, &len, ticket),
      0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ticket), len), kTicketBytes);
  EXPECT_STREQ(access.token, kAccessText);
  EXPECT_EQ(Lines().back(), kTicketPath);
  // The request is used now: a refresh on it is refused, nothing sent, the token untouched.
  size_t sent = Requests().size();
  EXPECT_EQ(quvQonManagerCoreRefreshSsoToken(id, &sso), kInvalid);
  EXPECT_STREQ(sso.token, kSso);
  EXPECT_EQ(Requests().size(), sent);
  EXPECT_EQ(quvQonManagerCoreGetResultCode(id, &code), 0);
  EXPECT_EQ(code, kInvalid);

  // ByRequest puts the access token into the result the request holds.
  EXPECT_EQ(quvQonManagerCoreGetAppAccessTokenByRequest(id, &sso_, "https://a/", nullptr), 0);

  // The redirect form: a 100-character URI and no state make a 484-byte text buffer.
  ASSERT_EQ(quvQonManagerCoreRequestClearUsedFlag(id), 0);
  // Only the authorization route remains, answering 302 with no grant code header.
  Routes(std::string("{\"") + kAuthorize +
         "\": {\"status\": 302, \"headers\": [[\"Location\", \"zirun://cb?code=Z\"]]}}");
  const std::string uri = "https://" + std::string(92, 'r');
  EXPECT_EQ(
      quvQonManagerCoreGetAuthorizationCodeRedirect(id, &sso_, &client_, uri.c_str(), "", nullptr),
      0);
  QuvQonManagerRequest* request = nullptr;
  // Reaches the request's result directly; the get takes a reference that the decrement below
  // gives back.
  ASSERT_EQ(_quvQonManagerGetRequest(id, &request), 0);
  EXPECT_EQ(static_cast<QuvQonManagerCoreResultGetAuthorizationCodeRedirect*>(request->result)
                ->m_redirectSize,
            484u);
  _quvQonManagerDecrementRequestRef(request);
  // One byte more than the 484-byte buffer the result reports.
  char text[485];
  EXPECT_EQ(quvQonManagerCoreGetAuthorizationCodeRedirectGetResult(id, &code, sizeof text, text),
            0);
  EXPECT_STREQ(text, "zirun://cb?code=Z");
  // The empty state and null scope add no scope parameter to the authorization target.
  EXPECT_EQ(Requests().back().target.find("scope"), std::string::npos) << "an empty scope not sent";
}

TEST_F(SigninTest, EnvironmentNames) {
  // An unknown environment name still lets the app token call succeed and is only logged.
  Env("x");
  int32_t id = NewRequest();
  EXPECT_EQ(quvQonManagerCoreGetAppAccessToken(id, &sso_, "https://a/", "s"), 0);
  EXPECT_TRUE(log_.Contains("[QonMgrCore\t] setHulClientIdForSso() Unknown QON Env(x)\n"));

  // No environment: the read's code, stored, no result, nothing sent; the ticket still runs.
  Env("");
  size_t before = Requests().size();
  int32_t none = NewRequest();
  int32_t rc = quvQonManagerCoreUpdateAccessToken(none, &sso_);
  EXPECT_LT(rc, 0);
  EXPECT_NE(rc, kInvalid);
  int32_t code = 0;
  EXPECT_EQ(quvQonManagerCoreGetResultCode(none, &code), 0);
  EXPECT_EQ(code, rc);
  EXPECT_EQ(quvQonManagerCoreRequestIsSetResult(none), 0);
  EXPECT_EQ(Requests().size(), before);
  EXPECT_TRUE(log_.Contains("setHulClientIdForSso() quvQonUtilGetEnv() failed."));

  // Settings missing: refused before anything is sent.
  Env("np");
  root_.WriteFile(
      "/etc/yolcore.conf",
      "qon_auth_host_pattern = auth-%s.wild.example.test:" + std::to_string(server_.port()) + "\n",
      0600);
  platform::settings::Reload();
  EXPECT_EQ(quvQonManagerCoreUpdateAccessToken(none, &sso_), kInvalid);
  EXPECT_EQ(Requests().size(), before);
}

// An abort from another thread while a step waits for the rest of its answer ends the flow at
// once with 0x80559b02, whichever step it is: the password grant, the authorization, the token
// grant, the user information and the ticket.
TEST_F(SigninTest, AbortInEachStalledStep) {
  // The route fragments below leave their closing brace open so a case can close them plainly or
  // with the stall member.
  const std::string token =
      std::string("\"") + kToken + "\": {\"status\": 200, \"body\": \"" + kTokenBody + "\"";
  const std::string authorize =
      std::string("\"") + kAuthorize +
      "\": {\"status\": 302, \"headers\": [[\"Location\", \"zirun://l/h?code=x\"], "
      "[\"X-QON-GRANT-CODE\", \"" +
      kGrant + "\"]]}";
  const std::string info = std::string("\"") + kUserInfoPath +
                           "\": {\"status\": 200, \"body\": \"" + kUserInfoBody + "\"";
  const std::string ticket = std::string("\"") + kTicketPath +
                             "\": {\"status\": 200, \"headers\": [[\"X-QON-Status\", \"OK\"]], "
                             "\"body\": \"" +
                             kTicketBytes + "\"";
  // Five bytes of each body, then nothing more: every body here is longer.
  const std::string stall = ", \"stall\": 5}";
  enum Op { kBindOp, kAppTokenOp, kUpdateOp };
  struct Case {
    const char* what;
    Op op;
    std::string routes;
  } const cases[] = {
      {"password grant", kBindOp, "{" + token + stall + "}"},
      {"authorization", kBindOp,
       "{" + token + "}, \"" + kAuthorize +
           "\": {\"status\": 400, \"body\": \"{}          \"" + stall + "}"},
      {"token grant", kAppTokenOp, "{" + authorize + ", " + token + stall + "}"},
      {"user information", kBindOp, "{" + token + "}, " + authorize + ", " + info + stall + "}"},
      {"ticket", kUpdateOp,
       "{" + token + "}, " + authorize + ", " + info + "}, " + ticket + stall + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Routes(c.routes);
    int32_t id = NewRequest();
    size_t before = Stalls();
    // done stays false until the worker's call returns, so WaitForStall can tell a stall from an
    // early return.
    std::atomic<bool> done{false};
    int32_t rc = 0;
    // rc is written on the worker and read only after join, which orders the two.
    std::thread worker([&] {
      uint64_t accountId = 0;
      switch (c.op) {
        case kBindOp:
          rc = Bind(id, &accountId);
          break;
        case kAppTokenOp:
          rc = quvQonManagerCoreGetAppAccessToken(id, &sso_, "https://a/", "s");
          break;
        case kUpdateOp:
          rc = quvQonManagerCoreUpdateAccessTokenAndTicket(id, &sso_);
          break;
      }
      done = true;
    });
    // Waits for the fixture's stall count to rise past before; the call must still be running when
    // the abort is sent.
    bool stalled = WaitForStall(before, done);
    EXPECT_TRUE(stalled);
    EXPECT_FALSE(done);
    EXPECT_EQ(quvQonManagerCoreAbortRequest(id), 0);
    worker.join();
    EXPECT_EQ(rc, kQuvQonManagerErrorAborted);
    EXPECT_EQ(quvQonManagerCoreDeleteRequest(id), 0);
  }
}

// Five sign-ins at once, each on its own thread with its own HTTP context (the cookie jar carries
// the sign-on cookie), all within the account manager's 180,224-byte heap.
TEST_F(SigninTest, FiveSignInsOnFiveThreadsFitTheHeap) {
  constexpr int kFlows = 5;
  // Each flow gets its own HTTP context, template and request so none shares a cookie jar with
  // another.
  int contexts[kFlows] = {}, templates[kFlows] = {}, ids[kFlows] = {};
  for (int i = 0; i < kFlows; ++i) {
    contexts[i] = quvHttpInit(pool_, ssl_, 64 * 1024);
    ASSERT_GT(contexts[i], 0);
    templates[i] = quvHttpCreateTemplate(contexts[i], "quv-test", 2, 0);
    ASSERT_GT(templates[i], 0);
    ids[i] = quvQonManagerCoreCreateRequest();
    ASSERT_EQ(_quvQonManagerRequestSetHttpCtxId(ids[i], contexts[i], templates[i]), 0);
  }
  int32_t rcs[kFlows] = {};
  uint64_t accounts[kFlows] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kFlows; ++i) {
    // i is captured by value so each thread binds its own request; the arrays outlive the threads,
    // which are joined before any check.
    threads.emplace_back([&, i] { rcs[i] = Bind(ids[i], &accounts[i]); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kFlows; ++i) {
    EXPECT_EQ(rcs[i], 0) << i;
    EXPECT_EQ(accounts[i], 123456789012u) << i;
    EXPECT_EQ(quvQonManagerCoreDeleteRequest(ids[i]), 0);
    quvHttpDeleteTemplate(templates[i]);
    quvHttpTerm(contexts[i]);
  }
  // Four exchanges per sign-in, twenty in all.
  EXPECT_EQ(Requests().size(), 4u * kFlows);
  QuvQonHeapStat stat = {};
  quvQonHeapGetStat(
      &static_cast<QuvQonManagerMemoryConfig*>(_quvQonManagerGetQonMemAllocator(0)->user)->heap,
      &stat);
  // The peak, not the current use, is checked so the moment all five flows overlapped is covered.
  EXPECT_LE(stat.peak, kQuvQonManagerHeapSize);
  std::printf("five sign-ins: heap peak %u bytes\n", stat.peak);
}

}  // namespace
