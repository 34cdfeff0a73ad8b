// The authentication client against nginx from Debian over TLS ("localhost"): fixed 302 answers
// with the grant code or an error in the Location, a token answer gzip-compressed and chunked,
// user information chunked, and a ticket and member type from canned answers.
#include "qon/common/auth/account_server_fixture.h"

namespace {

using namespace quvtest::account;

// Forty characters, the same text as the qonsso value inside kToken.
constexpr const char* kSso = "SsoTokenFortyCharacters-0123456789abcdef";
// The Path attribute after Max-Age checks that trailing cookie attributes spoil neither the token
// nor its expiry.
constexpr const char* kToken =
    R"({"token_type":"Bearer","scope":"openid","qonsso_token":"qonsso=)"
    R"(SsoTokenFortyCharacters-0123456789abcdef; Max-Age=3600; Path=/"})";
// Checked below: accountId "42" becomes 42, dateOfBirth 1993-11-02 gives birth year 1993 and day
// 2, age "31" gives 31, and ugcRestriction "yes" and contentRestriction true both read as 1.
constexpr const char* kInfo =
    R"({"accountId":"42","communityDomain":"a1","region":"US","onlineId":"Nginx_User",)"
    R"("language":"fr","age":"31","dateOfBirth":"1993-11-02",)"
    R"("parentalControl":{"chatRestriction":false,"ugcRestriction":"yes",)"
    R"("contentRestriction":true}})";
// 900 bytes, which fit the 1024-byte buffer the ticket is read into.
const std::string kTicketBytes(900, 'K');

class AuthNginx : public AccountClientTest {
 protected:
  // Order matters: the clock and HTTP client come up first, then nginx, whose port is known only
  // once it runs, then a config pointing every host pattern at that port, reloaded before the
  // credentials are filled in.
  void SetUp() override {
    StartClock();
    // A failed ASSERT inside a helper ends only that helper, so each step is checked here and
    // set-up stops.
    if (HasFatalFailure()) return;
    Env("localhost");  // the host "localhost:port" for every pattern "%s:port"
    StartHttp();
    if (HasFatalFailure()) return;
    // nginx compresses only for a client that asks.
    ASSERT_EQ(quvHttpSetAcceptEncodingGZIPEnabled(template_, 1), 0);
    // The authorize route answers 302 with an error Location when client_id is deny and with a
    // code otherwise. gzip_min_length 1 compresses even this short token answer. ssi on serves the
    // info file without a length, so it goes out chunked. The ticket and member-type answers carry
    // a length.
    std::string server =
        "access_log sent.log sent;\n"  // relative to nginx's prefix, dir()
        "location = /2.0/oauth/authorize {\n"
        "  if ($arg_client_id = deny) {\n"
        "    return 302 'https://cb.example/done?error=access_denied&error_description=x';\n"
        "  }\n"
        "  add_header X-QON-GRANT-CODE GrantCode-77 always;\n"
        "  return 302 'https://cb.example/done?code=c&state=s';\n"
        "}\n"
        "location = /2.0/oauth/token {\n"
        "  default_type application/json;\n"
        "  gzip on; gzip_types application/json; gzip_min_length 1;\n"
        "  return 200 '" +
        std::string(kToken) +
        "';\n"
        "}\n"
        "location = /vl/api/v1/users/me/info {\n"
        "  default_type application/json; ssi on; ssi_types application/json;\n"
        "  rewrite ^ /info.json break;\n"
        "}\n"
        "location = /nav/auth_token {\n"
        "  add_header X-QON-Status 'OK' always;\n"
        "  return 200 '" +
        kTicketBytes +
        "';\n"
        "}\n"
        "location = /commerce/api/v1/users/me/vyrsubscriptions {\n"
        "  default_type application/json;\n"
        "  return 200 '{\"member_type\":\"Member\",\"data\":{\"since\":1}}';\n"
        "}\n";
    // Each logged line holds the URI, the status, and the Transfer-Encoding and Content-Encoding
    // sent, with - where a header was absent.
    std::string http =
        "log_format sent '$uri $status [$sent_http_transfer_encoding] "
        "[$sent_http_content_encoding]';";
    ASSERT_TRUE(
        nginx_.StartNginx(server, http, certs_.Path("server-chain.pem"), certs_.Path("server.key")))
        << nginx_.why();
    nginx_.WriteFile("www/info.json", kInfo);  // dir() exists once nginx runs
    // Each pattern's %s takes the host set by Env, here localhost, giving localhost:<nginx port>.
    std::string host = "%s:" + std::to_string(nginx_.port());
    root_.WriteFile("/etc/yolcore.conf",
                    "qon_auth_host_pattern = " + host + "\nqon_ticket_host_pattern = " + host +
                        "\nqon_commerce_host_pattern = " + host +
                        "\nqon_userinfo_host_pattern = " + host + "\n",
                    0600);
    // Re-reads the settings so the host patterns just written apply to the calls below.
    platform::settings::Reload();
    std::strcpy(sso_.token, kSso);
    std::strcpy(client_.id, kClient);
    std::strcpy(secret_.secret, kSecret);
    std::strcpy(access_.token, kAccessText);
    std::strcpy(id_.token, kIdText);
  }
  // nginx is stopped before the base teardown runs.
  void TearDown() override {
    nginx_.Stop();
    AccountClientTest::TearDown();
  }

  quvtest::Peer nginx_;
  QuvQonSsoToken sso_ = {};
  QuvQonClientId client_ = {};
  QuvQonClientSecret secret_ = {};
  QuvQonAccessToken access_ = {};
  QuvQonIdToken id_ = {};
};

TEST_F(AuthNginx, FixedFoundAnswers) {
  QuvQonAuthorizationCode code = {};
  QuvQonAuthCoreServerError error = {};
  QuvQonAuthCoreRequest* request = NewCore();
  EXPECT_EQ(quvQonAuthCoreAuthorize(request, &sso_, &client_, nullptr, nullptr, nullptr, 0, &code,
                                    &error),
            0);
  EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
  // add_header with always is what puts the code header on a 302.
  EXPECT_STREQ(code.code, "GrantCode-77");
  EXPECT_EQ(error.httpStatus, 302);

  char location[64];
  request = NewCore();
  EXPECT_EQ(
      quvQonAuthCoreAuthorizeRedirect(request, &sso_, &client_, "https://cb.example/done", nullptr,
                                      "s", nullptr, 0, sizeof location, location, nullptr),
      0);
  EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
  // This Location is 38 characters long and needs 39 bytes with its terminator.
  EXPECT_STREQ(location, "https://cb.example/done?code=c&state=s");

  // The same Location is one character too long for a buffer of its length.
  request = NewCore();
  // A 38-byte buffer has no room for the terminator, so the call answers out of memory.
  EXPECT_EQ(quvQonAuthCoreAuthorizeRedirect(request, &sso_, &client_, "https://cb.example/done",
                                            nullptr, "s", nullptr, 0, 38, location, nullptr),
            QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);

  // The route now answers 302 with error=access_denied, and the error_description x lands in the
  // error message.
  std::strcpy(client_.id, "deny");
  request = NewCore();
  EXPECT_EQ(quvQonAuthCoreAuthorize(request, &sso_, &client_, nullptr, nullptr, nullptr, 0, &code,
                                    &error),
            kQuvQonAuthServerAccessDenied);
  EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
  EXPECT_STREQ(error.message, "x");
  EXPECT_EQ(heap_.Live(), 0u);
}

TEST_F(AuthNginx, ChunkedAndCompressedAnswers) {
  QuvQonLoginId login = {};
  std::strcpy(login.id, "user@mail.example");
  QuvQonPassword password = {};
  std::strcpy(password.password, "pass");
  QuvQonSsoToken token = {};
  QuvQonAuthCoreRequest* request = NewCore();
  EXPECT_EQ(
      quvQonAuthCoreAuthenticate(request, &client_, &secret_, &login, &password, &token, nullptr),
      0);
  EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
  EXPECT_STREQ(token.token, kSso);
  // The Path attribute after Max-Age does not change the expiry.
  EXPECT_EQ(token.expiry, NetworkTickPlus(3600));

  QuvQonFixedAccountInfo fixed = {};
  QuvQonVariableAccountInfo variable = {};
  QuvQonParentalControlInfo parental = {};
  request = NewCore();
  EXPECT_EQ(quvQonAuthCoreUserInfo(request, &access_, &id_, &fixed, &variable, &parental, nullptr),
            0);
  EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
  EXPECT_EQ(fixed.accountId, 42u);
  EXPECT_EQ(std::string(fixed.id.handle.data), "Nginx_User");
  EXPECT_EQ(fixed.birthYear, 1993);
  EXPECT_EQ(fixed.birthDay, 2);
  EXPECT_EQ(variable.age, 31);
  EXPECT_EQ(parental.ugc, 1);
  EXPECT_EQ(parental.storeContent, 1);

  std::vector<uint8_t> ticket(1024);
  uint32_t size = 0;
  request = NewCore();
  // The ticket route's 900 bytes arrive with their length, and size reports how many were written.
  EXPECT_EQ(quvQonAuthCoreGetTicket(request, &access_, uint32_t(ticket.size()), &size,
                                    ticket.data(), nullptr),
            0);
  EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
  EXPECT_EQ(std::string(ticket.begin(), ticket.begin() + size), kTicketBytes);

  QuvQonGildMemberType type = 0;
  request = NewCore();
  EXPECT_EQ(quvQonAuthCoreGetGildMemberType(request, &access_, &type, nullptr), 0);
  EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
  // The member type "Member" reads as 1.
  EXPECT_EQ(type, 1);

  // What nginx sent: the token chunked and compressed, the user information chunked. nginx
  // logs a request once the client has its answer: the last line may come a moment later.
  std::string sent;
  // Polls up to 1000 rounds of 10 ms for four log lines; the first round reads without waiting.
  for (int i = 0; i < 1000 && std::count(sent.begin(), sent.end(), '\n') < 4; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream file(nginx_.dir() + "/sent.log");
    sent.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  // Only the token was compressed, since only its route turns gzip on; the info answer is logged
  // under /info.json because of the rewrite.
  EXPECT_EQ(sent,
            "/2.0/oauth/token 200 [chunked] [gzip]\n"
            "/info.json 200 [chunked] [-]\n"
            "/nav/auth_token 200 [-] [-]\n"
            "/commerce/api/v1/users/me/vyrsubscriptions 200 [-] [-]\n");
  EXPECT_EQ(heap_.Live(), 0u);
  // The first sixteen bytes of the ticket stand for it in the log check.
  for (const char* secret : {kSso, kSecret, kAccessText, "KKKKKKKKKKKKKKKK"}) {
    EXPECT_FALSE(log_.Contains(secret)) << secret;
  }
}

}  // namespace
