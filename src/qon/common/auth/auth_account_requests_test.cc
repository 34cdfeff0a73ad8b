// The account reads after a sign-in against the scripted account server: user information from
// both services, tickets, member type and subscription check, what goes on the wire and how the
// answers are read over a real exchange.
#include <set>

#include "qon/common/auth/account_server_fixture.h"

namespace {

using namespace quvtest::account;

// The +, / and = in this token must be percent-encoded in a URL or form body, so the tests can
// tell encoded text from raw: it arrives as "Acc%2B%2FToken%3D".
constexpr const char* kAccess = "Acc+/Token=";
// Route keys are the method and target the scripted server matches; the commerce ones carry
// /commerce/api before the request code's own paths.
constexpr const char* kUserInfo = "GET /vl/api/v1/users/me/info";
constexpr const char* kOldUserInfo = "GET /pelvor/api/v1/users/me/info";
constexpr const char* kTicket = "POST /nav/auth_token";
constexpr const char* kMemberType = "GET /commerce/api/v1/users/me/vyrsubscriptions";
constexpr const char* kGild = "GET /commerce/api/v1/users/me/gildpass";
// Value of the qon_userinfo_old_host setting, expected back as the older service's Host header.
constexpr const char* kOldHostField = "pelvor-old.example";

// The members every newer-service answer needs.
const std::string kFullInfo =
    R"(\"accountId\":\"123456789012\",\"communityDomain\":\"a1\",\"region\":\"GB\",)"
    R"(\"onlineId\":\"Player_One\",\"language\":\"en\",\"age\":\"300\",)"
    R"(\"parentalControl\":{\"chatRestriction\":\"Yes\",\"ugcRestriction\":\"no\",)"
    R"(\"contentRestriction\":false})";

class AccountReads : public AccountServerTest {
 protected:
  // Points every host pattern at the local scripted server's port, with %s filled by the
  // environment name as "info-np" shows. It then reloads the settings so the new file takes effect
  // before any request.
  void SetUp() override {
    AccountServerTest::SetUp();
    // A skipped or failed base setup leaves no server to configure.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string port = std::to_string(server_.port());
    root_.WriteFile("/etc/yolcore.conf",
                    "qon_auth_host_pattern = auth-%s.wild.example.test:" + port +
                        "\nqon_ticket_host_pattern = ticket-%s.wild.example.test:" + port +
                        "\nqon_commerce_host_pattern = shop-%s.wild.example.test:" + port +
                        "\nqon_userinfo_host_pattern = info-%s.wild.example.test:" + port +
                        "\nqon_userinfo_old_host = " + kOldHostField + "\n",
                    0600);
    platform::settings::Reload();
    std::strcpy(access_.token, kAccess);
    std::strcpy(id_.token, kIdText);
  }

  // Wraps one route in the JSON object the server reads, keyed by its request line.
  void Route(const std::string& key, const std::string& route) {
    Routes("{\"" + key + "\": {" + route + "}}");
  }

  struct Info {
    int32_t rc;
    QuvQonFixedAccountInfo fixed;
    QuvQonVariableAccountInfo variable;
    QuvQonParentalControlInfo parental;
    QuvQonAuthCoreServerError error;
  };
  // Each call uses a fresh request that is destroyed right after; the records are pre-filled with
  // 0x5A so fields left untouched stand out.
  Info UserInfo() {
    Info r;
    std::memset(&r, 0x5A, sizeof r);
    QuvQonAuthCoreRequest* request = NewCore();
    r.rc = quvQonAuthCoreUserInfo(request, &access_, &id_, &r.fixed, &r.variable, &r.parental,
                                  &r.error);
    EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
    return r;
  }

  struct Ticket {
    int32_t rc;
    uint32_t size;
    std::string bytes;
    QuvQonAuthCoreServerError error;
  };
  Ticket GetTicket(uint32_t capacity) {
    Ticket t = {};
    // 0xEEEEEEEE marks a size the call never wrote.
    t.size = 0xEEEEEEEE;
    // One byte more than capacity, so buffer.data() is never null, which quvQonAuthCoreGetTicket
    // refuses, even for a capacity of 0.
    std::vector<uint8_t> buffer(capacity + 1, 0);
    QuvQonAuthCoreRequest* request = NewCore();
    t.rc = quvQonAuthCoreGetTicket(request, &access_, capacity, &t.size, buffer.data(), &t.error);
    EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
    // The bytes are kept only when the reported size fits the capacity.
    if (t.size <= capacity) t.bytes.assign(buffer.begin(), buffer.begin() + t.size);
    return t;
  }

  // The header names of a request, without those every request of the client carries.
  static std::set<std::string> ExtraHeaders(const Sent& s) {
    std::set<std::string> names;
    for (const auto& h : s.headers) {
      std::string n = h.first;
      // Names are compared in lower case because HTTP header names ignore case.
      for (char& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (n != "host" && n != "user-agent" && n != "connection" && n != "content-length" &&
          n != "content-type" && n != "accept-encoding") {
        names.insert(n);
      }
    }
    return names;
  }

  QuvQonAccessToken access_ = {};
  QuvQonIdToken id_ = {};
};

// A chunked answer must still be read whole. The request carries only an Authorization header
// beyond the usual ones, the id token never reaches the server log, and every heap block is freed
// by the end.
TEST_F(AccountReads, UserInfoFromTheNewerService) {
  Route(kUserInfo, R"("status": 200, "chunked": true, "body": "{)" + kFullInfo +
                       R"(,\"dateOfBirth\":\"1990-05-17\"}")");
  Info r = UserInfo();
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.fixed.accountId, 123456789012u);
  EXPECT_EQ(std::string(r.fixed.id.handle.data), "Player_One");
  EXPECT_EQ(std::string(r.fixed.countryCode, 2), "gb");
  EXPECT_EQ(r.fixed.birthYear, 1990);
  EXPECT_EQ(r.fixed.birthMonth, 5);
  EXPECT_EQ(r.fixed.birthDay, 17);
  EXPECT_EQ(r.variable.age, 44);
  EXPECT_EQ(r.parental.chat, 1);
  EXPECT_EQ(r.parental.ugc, 0);
  EXPECT_EQ(r.error.httpStatus, 200);
  EXPECT_EQ(r.error.errorFlag, 0);
  std::vector<Sent> sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/vl/api/v1/users/me/info");
  EXPECT_EQ(sent[0].Header("Host"), "info-np.wild.example.test:" + std::to_string(server_.port()));
  EXPECT_EQ(ExtraHeaders(sent[0]), std::set<std::string>{"authorization"});
  EXPECT_EQ(sent[0].Header("Authorization"), std::string("Bearer ") + kAccess);
  EXPECT_EQ(server_.Log().find(kIdText), std::string::npos) << "the id token was sent";
  EXPECT_EQ(heap_.Live(), 0u);
}

// "no age", and a birth date with a sub-account but no mAccountId, are refused here, as is a body
// shorter than its declared length of 2000. An error object or a bare 503 maps to its server code.
TEST_F(AccountReads, UserInfoAnswers) {
  struct Case {
    const char* what;
    std::string route;
    int32_t rc;
  } const cases[] = {
      {"gzip", R"("status": 200, "gzip": true, "body": "{)" + kFullInfo + "}\"", 0},
      {"no age",
       R"("status": 200, "body": "{)" + kFullInfo.substr(0, kFullInfo.find("\\\"age")) +
           kFullInfo.substr(kFullInfo.find("\\\"parental")) + "}\"",
       kQuvQonAuthErrorBadAnswer},
      {"birth and sub-account without master id",
       R"("status": 200, "body": "{)" + kFullInfo +
           R"(,\"dateOfBirth\":\"1990-05-17\",\"subaccount\":true}")",
       kQuvQonAuthErrorBadAnswer},
      {"with master id",
       R"("status": 200, "body": "{)" + kFullInfo +
           R"(,\"dateOfBirth\":\"1990-05-17\",\"subaccount\":true,\"mAccountId\":\"m\"}")",
       0},
      {"sub-account alone", R"("status": 200, "body": "{)" + kFullInfo + R"(,\"subaccount\":1}")",
       0},
      {"short of its length", R"("status": 200, "length": 2000, "body": "{)" + kFullInfo + "}\"",
       kQuvQonAuthErrorBadAnswer},
      {"error object",
       R"("status": 400, "body": "{\"error\":{\"code\":\"4098\",\"message\":\"Gone away\",)"
       R"(\"messageKey\":\"key.gone\"}}")",
       kQuvQonAuthServer4098},
      {"status alone", R"("status": 503, "body": "")", kQuvQonAuthServerUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Route(kUserInfo, c.route);
    Info r = UserInfo();
    EXPECT_EQ(r.rc, c.rc);
    // A failed read leaves the caller's records as they were pre-filled.
    if (c.rc != 0) {
      EXPECT_EQ(r.fixed.accountId, 0x5A5A5A5A5A5A5A5Au) << "written on a failure";
    }
  }
  // The 503 route is still in place, so this call shows the HTTP status and error flag being
  // copied out.
  Info r = UserInfo();  // the last answer again: the error record is copied out
  EXPECT_EQ(r.error.errorFlag, 1);
  EXPECT_EQ(r.error.httpStatus, 503);
  // cases[6] is the error-object answer; its code, message and message key reach the server error
  // record.
  Route(kUserInfo, cases[6].route);
  r = UserInfo();
  EXPECT_EQ(r.error.serverCode, 4098);
  EXPECT_STREQ(r.error.message, "Gone away");
  EXPECT_STREQ(r.error.messageKey, "key.gone");
  EXPECT_EQ(heap_.Live(), 0u);
}

TEST_F(AccountReads, UserInfoFromTheOlderService) {
  // Under environment "rc" the request goes to the older path, as the target checked below shows.
  Env("rc");
  Route(kOldUserInfo, R"("status": 200, "body": "{\"account_id\":\"7\",\"domain\":\"b2\",)"
                      R"(\"country_code\":\"de\",\"online_id\":\"old\"}")");
  Info r = UserInfo();
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.fixed.accountId, 7u);
  std::vector<Sent> sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  // The token is percent-encoded into the query, the Host is the configured old host, and no
  // Authorization header is sent.
  EXPECT_EQ(sent[0].target, "/pelvor/api/v1/users/me/info?accessToken=Acc%2B%2FToken%3D");
  EXPECT_EQ(sent[0].Header("Host"), kOldHostField);
  EXPECT_EQ(ExtraHeaders(sent[0]), std::set<std::string>{});
  // Neither the raw token nor the encoded one may appear in the client's log.
  for (const char* secret : {kAccess, "Acc%2B%2FToken"}) {
    EXPECT_FALSE(log_.Contains(secret)) << secret;
  }
  // Without the older service's Host value nothing is sent.
  root_.WriteFile(
      "/etc/yolcore.conf",
      "qon_auth_host_pattern = auth-%s.wild.example.test:" + std::to_string(server_.port()) + "\n",
      0600);
  platform::settings::Reload();
  // With the old host gone from the settings the call ends with a format error, and the server has
  // still seen only the earlier request.
  EXPECT_EQ(UserInfo().rc, kQuvQonAuthErrorFormat);
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(AccountReads, TicketBytesAndRefusals) {
  // A ticket of 1,200 bytes, so the capacity cases can sit at exactly its size and one byte above.
  const std::string ticket(1200, 'T');
  struct Case {
    const char* what;
    std::string status;
    uint32_t capacity;
    int32_t rc;
  } const cases[] = {
      {"OK", "OK", 4096, 0},
      {"NG with reason", "NG; reason=1f", 4096, int32_t(0x8055041F)},
      {"NG; no space", "NG;reason=1f", 4096, int32_t(0x8055041F)},
      {"NG alone", "NG", 4096, kQuvQonTicketRefusedUnknown},
      {"as long as the capacity", "OK", 1200, QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY},
      {"one byte shorter", "OK", 1201, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Route(kTicket, R"("status": 200, "split": 500, "headers": [["X-QON-Status", ")" + c.status +
                       R"("]], "body": ")" + ticket + "\"");
    // A capacity equal to the ticket's size is refused as out-of-memory, while one byte more
    // succeeds: the reader needs room beyond the ticket itself.
    Ticket t = GetTicket(c.capacity);
    EXPECT_EQ(t.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(t.size, 1200u);
      EXPECT_EQ(t.bytes, ticket);
    } else if (c.status != "OK") {
      EXPECT_EQ(t.size, 0xEEEEEEEEu) << "the body was read";
      EXPECT_EQ(t.error.httpStatus, 0);
    }
  }
  std::vector<Sent> sent = Requests();
  ASSERT_FALSE(sent.empty());
  // Only the first request is inspected; every run sends the same form body and headers.
  EXPECT_EQ(sent[0].body, "access_token=Acc%2B%2FToken%3D");
  EXPECT_EQ(sent[0].Header("X-QON-Version"), "4.00");
  EXPECT_EQ(sent[0].Header("X-Platform-Version"), "Drom 0.91");
  EXPECT_EQ(ExtraHeaders(sent[0]), (std::set<std::string>{"x-qon-version", "x-platform-version"}));
  // Neither the start of the ticket nor the access token may appear in the log.
  EXPECT_FALSE(log_.Contains(ticket.substr(0, 64)));
  EXPECT_FALSE(log_.Contains(kAccess));

  // An error status is mapped without reading; an empty body fits a capacity of 0; no status
  // field is the HTTP client's field-not-found.
  Route(kTicket, R"("status": 401, "headers": [["X-QON-Status", "OK"]], "body": "x")");
  Ticket t = GetTicket(16);
  // A 401 maps to the unauthorized code even though X-QON-Status says OK, and the status and error
  // flag are recorded.
  EXPECT_EQ(t.rc, kQuvQonAuthServerUnauthorized);
  EXPECT_EQ(t.error.httpStatus, 401);
  EXPECT_EQ(t.error.errorFlag, 1);
  Route(kTicket, R"("status": 200, "headers": [["X-QON-Status", "OK"]], "body": "")");
  EXPECT_EQ(GetTicket(0).rc, 0);
  Route(kTicket, R"("status": 200, "body": "x")");
  // Without an X-QON-Status field, the HTTP client's field-not-found code comes back.
  EXPECT_EQ(GetTicket(16).rc, kQuvHttpErrorFieldNotFound);
  EXPECT_EQ(heap_.Live(), 0u);
}

TEST_F(AccountReads, MemberTypeAndSubscriptionCheck) {
  struct Member {
    const char* body;
    int32_t rc;
    QuvQonGildMemberType type;
  } const members[] = {
      {R"({\"member_type\":\"trial\"})", 0, 2},
      {R"({\"member_type\":\"MEMBER\"})", 0, 1},
      {R"({\"data\":{\"a\":1},\"member_type\":\"member\"})", 0, 1},
      {R"({\"uuid\":\"u\"})", kQuvQonAuthErrorBadAnswer, -7},
  };
  for (const Member& c : members) {
    SCOPED_TRACE(c.body);
    Route(kMemberType, std::string(R"("status": 200, "body": ")") + c.body + "\"");
    // -7 marks a member type the call never wrote; a bad answer must leave it in place.
    QuvQonGildMemberType type = -7;
    QuvQonAuthCoreRequest* request = NewCore();
    // A null server error record is accepted.
    EXPECT_EQ(quvQonAuthCoreGetGildMemberType(request, &access_, &type, nullptr), c.rc);
    EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
    EXPECT_EQ(type, c.type);
  }
  std::vector<Sent> sent = Requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].Header("Authorization"), std::string("Bearer ") + kAccess);
  EXPECT_EQ(sent[0].Header("Host"), "shop-np.wild.example.test:" + std::to_string(server_.port()));

  QuvQonTitleToken title = {};
  std::memset(title.data, 'x', sizeof title.data);  // no terminator: 1,023 characters go
  struct Check {
    uint64_t features;
    const char* query;
  } const checks[] = {
      {3, "?features=ONLINE_MULTIPLAYER&features=ASYNC_MULTIPLAYER"},
      {1, "?features=ONLINE_MULTIPLAYER"},
      {2, "?features=ASYNC_MULTIPLAYER"},
      {0, ""},
      {4, ""},
  };
  // One route serves every feature combination; only the query part of the target changes.
  Route(kGild, R"("status": 200, "body": "{\"authorized\":true}")");
  for (const Check& c : checks) {
    SCOPED_TRACE(c.features);
    size_t before = Requests().size();
    uint8_t authorized = 9;
    QuvQonAuthCoreRequest* request = NewCore();
    EXPECT_EQ(quvQonAuthCoreCheckGild(request, c.features, &title, &access_, &authorized, nullptr),
              0);
    EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
    EXPECT_EQ(authorized, 1);
    sent = Requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().target, std::string("/commerce/api/v1/users/me/gildpass") + c.query);
    // The whole 1,023-byte title token is sent, even though it has no terminator.
    EXPECT_EQ(sent.back().Header("X-QON-TITLE-TOKEN"), std::string(1023, 'x'));
    EXPECT_EQ(ExtraHeaders(sent.back()),
              (std::set<std::string>{"authorization", "x-qon-title-token"}));
  }
  // A 403 with code 4162 becomes kQuvQonAuthServer4162. authorized keeps its value of 9, and the
  // message is copied out.
  Route(kGild, R"("status": 403, "body": "{\"code\":\"4162\",\"message\":\"not yours\"}")");
  uint8_t authorized = 9;
  QuvQonAuthCoreServerError error = {};
  QuvQonAuthCoreRequest* request = NewCore();
  EXPECT_EQ(quvQonAuthCoreCheckGild(request, 1, &title, &access_, &authorized, &error),
            kQuvQonAuthServer4162);
  EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
  EXPECT_EQ(authorized, 9);
  EXPECT_STREQ(error.message, "not yours");
  EXPECT_EQ(heap_.Live(), 0u);
}

TEST_F(AccountReads, RefusedBeforeAnythingIsSent) {
  // Each call below is refused for a null argument before anything reaches the server.
  QuvQonAuthCoreRequest* request = NewCore();
  QuvQonTitleToken title = {};
  uint32_t size = 0;
  uint8_t byte = 0;
  EXPECT_EQ(quvQonAuthCoreUserInfo(request, &access_, nullptr, nullptr, nullptr, nullptr, nullptr),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvQonAuthCoreUserInfo(request, nullptr, &id_, nullptr, nullptr, nullptr, nullptr),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvQonAuthCoreGetTicket(request, &access_, 1, nullptr, &byte, nullptr),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvQonAuthCoreGetTicket(request, &access_, 1, &size, nullptr, nullptr),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvQonAuthCoreGetGildMemberType(request, nullptr, nullptr, nullptr),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvQonAuthCoreCheckGild(request, 1, nullptr, &access_, nullptr, nullptr),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
  // A token that would break its header field.
  for (const char* bad : {"tok\r\nX-Evil: 1", "tok\nen"}) {
    SCOPED_TRACE(bad);
    std::strcpy(access_.token, bad);
    // Both calls fail when the token contains a line break, with no other argument at fault.
    EXPECT_LT(UserInfo().rc, 0);
    request = NewCore();
    EXPECT_LT(quvQonAuthCoreCheckGild(request, 1, &title, &access_, nullptr, nullptr), 0);
    EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
  }
  // None of the refused calls, including those with line breaks in the token, sent anything to the
  // server.
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(heap_.Live(), 0u);
}

}  // namespace
