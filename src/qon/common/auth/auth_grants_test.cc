// The password and cookie grants and the authorization requests against the scripted account
// server: what goes on the wire, and how the answers are read over a real exchange.
#include "qon/common/auth/account_server_fixture.h"

namespace {

using namespace quvtest::account;
using quv::qon::auth::kAnswerMax;

// The password holds &, =, space, +, / and %, so the expected form body shows each one
// percent-escaped, the space as %20 rather than +: "pa&ss=word +/%" goes out as
// pa%26ss%3Dword%20%2B%2F%25.
constexpr const char* kPassword = "pa&ss=word +/%";
// The + and @ of the login go out as %2B and %40 in the username field.
constexpr const char* kLogin = "user+1@mail.example";
// Forty S characters; every scripted token answer wraps this value as qonsso=<value>, and the
// grants must hand back exactly this text.
const std::string kSso(40, 'S');

class AuthGrants : public AccountServerTest {
 protected:
  // Refills the four credential fields before each grant. The login and password copies stop one
  // byte short of their fields, so the zero these zero-initialized fields start with stays as the
  // terminator.
  void Credentials() {
    std::strncpy(client_.id, kClient, 128);
    std::strncpy(secret_.secret, kSecret, 128);
    std::strncpy(login_.id, kLogin, sizeof login_.id - 1);
    std::strncpy(password_.password, kPassword, sizeof password_.password - 1);
  }
  // Everything one password grant reports, so a loop can check the return code, token and server
  // error for each case.
  struct Result {
    int32_t rc;
    QuvQonSsoToken token;
    QuvQonAuthCoreServerError error;
  };
  // Each call builds a fresh request object and destroys it before returning, so every case in a
  // loop runs on its own object and the destroy result is checked each time.
  Result Authenticate() {
    Credentials();
    Result r = {};
    QuvQonAuthCoreRequest* request = NewCore();
    r.rc = quvQonAuthCoreAuthenticate(request, &client_, &secret_, &login_, &password_, &r.token,
                                      &r.error);
    EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
    return r;
  }
  // The scheme, host and port of the scripted server, used as the origin of cookies put into the
  // HTTP context ahead of a grant.
  std::string Origin() const {
    return "https://auth-np.wild.example.test:" + std::to_string(server_.port());
  }

  QuvQonClientId client_ = {};
  QuvQonClientSecret secret_ = {};
  QuvQonLoginId login_ = {};
  QuvQonPassword password_ = {};
};

TEST_F(AuthGrants, PasswordGrantSendsTheFormAndStoresTheSsoToken) {
  // The token rides in the JSON as a cookie string: the grant keeps only the value after qonsso=
  // and turns Max-Age=3600 into an expiry 3600 after the network tick.
  Token(R"("status": 200, "body": "{\"token_type\":\"Bearer\",\"scope\":\"openid\",)"
        R"(\"qonsso_token\":\"qonsso=)" +
        kSso + R"(; Max-Age=3600\"}")");
  Result r = Authenticate();
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(std::string(r.token.token), kSso);
  EXPECT_EQ(r.token.expiry, NetworkTickPlus(3600));
  EXPECT_EQ(r.error.httpStatus, 200);
  // Every block taken through the test allocator during the grant has been given back.
  EXPECT_EQ(heap_.Live(), 0u);
  std::vector<Sent> sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/2.0/oauth/token");
  // The fields go out in this order: username, password, grant_type, client_id, client_secret,
  // scope, with the client secret escaped the same way as the password.
  EXPECT_EQ(sent[0].body,
            "username=user%2B1%40mail.example&password=pa%26ss%3Dword%20%2B%2F%25"
            "&grant_type=password&client_id=5e1f0c9d-2b7e-4d68-9f31-c07a5e2d8b13"
            "&client_secret=s3cr3t%2B%2F%3D%26Secret&scope=openid");
  // Neither the password, its partly escaped form, the client secret nor the token may show up in
  // the client's log.
  for (const char* secret : {kPassword, kSecret, "pa%26ss", kSso.c_str()}) {
    EXPECT_FALSE(log_.Contains(secret)) << secret;
  }
}

// A route whose body (JSON-escaped) is followed by `spaces` spaces, gzip-compressed as it is sent.
std::string Bomb(const std::string& body, uint64_t spaces) {
  // The body is pasted inside a JSON string unchanged, so it must already carry its backslash
  // escapes.
  return R"("status": 200, "bomb": )" + std::to_string(spaces) + R"(, "body": ")" + body + "\"";
}
// Length of the body as the server sends it, with each backslash of a JSON escape dropped: \"a\"
// is five characters here and three on the wire.
size_t Unescaped(const std::string& body) {
  return body.size() - size_t(std::count(body.begin(), body.end(), '\\'));
}

TEST_F(AuthGrants, TokenAnswersOverTheWire) {
  const std::string body = R"({\"token_type\":\"Bearer\",\"scope\":\"openid\",)"
                           R"(\"qonsso_token\":\"qonsso=)" +
                           kSso + R"(; Max-Age=60\"})";
  // Each case replaces the token route, runs one grant and names itself in the trace. The two
  // bound cases are sized so that the inflated answer, body plus spaces, is exactly kAnswerMax
  // bytes, which is read whole, and then one byte more, which the reader refuses as a bad answer.
  struct Case {
    const char* what;
    std::string route;
    int32_t rc;
  } const cases[] = {
      {"chunked", R"("status": 200, "chunked": true, "split": 5, "body": ")" + body + "\"", 0},
      {"gzip", R"("status": 200, "gzip": true, "body": ")" + body + "\"", 0},
      {"in pieces", R"("status": 200, "split": 3, "body": ")" + body + "\"", 0},
      {"a 302 is JSON", R"("status": 302, "body": ")" + body + "\"", 0},
      {"short of its length", R"("status": 200, "length": 400, "body": ")" + body + "\"",
       kQuvQonAuthErrorBadAnswer},
      {"invalid_grant", R"("status": 400, "body": "{\"error\":\"invalid_grant\"}")",
       kQuvQonAuthServerInvalidGrant},
      {"no cookie key", R"("status": 200, "body": "{\"token_type\":\"a\",\"scope\":\"b\"}")",
       kQuvQonAuthErrorBadAnswer},
      // Answers are parsed whole: bounded after inflation, at 4 MiB read whole.
      {"4 MiB inflated", Bomb(body, kAnswerMax - Unescaped(body)), 0},
      {"past 4 MiB inflated", Bomb(body, kAnswerMax - Unescaped(body) + 1),
       kQuvQonAuthErrorBadAnswer},
      {"a 2 GiB gzip bomb", Bomb(body, uint64_t(2) << 30), kQuvQonAuthErrorBadAnswer},
  };
  // A 302 answer is still parsed as token JSON because redirects are not followed. An announced
  // length of 400 over a shorter body ends on the short read as a bad answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Token(c.route);
    Result r = Authenticate();
    EXPECT_EQ(r.rc, c.rc);
    // The token is checked only where the grant succeeded; failed cases leave it unread.
    if (c.rc == 0) {
      EXPECT_EQ(std::string(r.token.token), kSso);
      EXPECT_EQ(r.token.expiry, NetworkTickPlus(60));
    }
  }
  // This also holds for the cases cut off at the bound, whose partly read answers are dropped.
  EXPECT_EQ(heap_.Live(), 0u);
  // The 2 GiB bomb's server, the last of three, saw the hang-up long before its end (bounded
  // real time). It counts the spaces it compressed: the socket's buffers alone hold hundreds of
  // MiB of them (a KiB each), however soon the client hangs up.
  std::string log;
  // Counts the BOMB lines in the latest copy of the log; each of the three bomb cases writes one
  // when its connection ends.
  auto bombs = [&] {
    size_t n = 0;
    for (size_t at = log.find("BOMB "); at != std::string::npos; at = log.find("BOMB ", at + 1))
      ++n;
    return n;
  };
  // Polls the server log for up to 3000 rounds of 10 ms, about 30 seconds, until all three BOMB
  // lines are there.
  for (int i = 0; i < 3000 && bombs() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = server_.Log();
  }
  ASSERT_EQ(bombs(), 3u) << "the server never saw the hang-up";
  // The last BOMB line belongs to the 2 GiB case. The number after the five characters "BOMB " is
  // how many spaces that case compressed, and it must stay under 1 GiB, half of what it set out to
  // send.
  const size_t at = log.rfind("BOMB ");
  EXPECT_LT(std::stoull(log.substr(at + 5)), uint64_t(1) << 30) << "read on after the bound";
}

TEST_F(AuthGrants, RefreshSendsTheCookieAndKeepsTheTokenOnABadAnswer) {
  Credentials();
  // A cookie of the context from before: the grant's cookie replaces every one.
  ASSERT_EQ(quvHttpAddCookie(http_, Origin().c_str(), "other=1; Path=/", 0), 0);
  // An answer with no qonsso_token key, which the refresh refuses as a bad answer.
  Token(R"("status": 200, "body": "{\"token_type\":\"a\"}")");
  QuvQonSsoToken token = {};
  std::strcpy(token.token, "OldToken");
  token.expiry = 5;
  QuvQonAuthCoreRequest* request = NewCore();
  EXPECT_EQ(quvQonAuthCoreRefreshSsoToken(request, &token, &client_, &secret_, nullptr),
            kQuvQonAuthErrorBadAnswer);
  EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
  // A refused answer leaves the caller's token and expiry as they were.
  EXPECT_STREQ(token.token, "OldToken");
  EXPECT_EQ(token.expiry, 5u);
  std::vector<Sent> sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Cookie"), "qonsso=OldToken");
  // The cookie grant sends no username or password, only grant_type=sso_cookie and the client
  // fields.
  EXPECT_EQ(sent[0].body,
            "grant_type=sso_cookie&client_id=5e1f0c9d-2b7e-4d68-9f31-c07a5e2d8b13"
            "&client_secret=s3cr3t%2B%2F%3D%26Secret&scope=openid");
  EXPECT_EQ(heap_.Live(), 0u);
}

TEST_F(AuthGrants, AuthorizeSendsOnlyItsQueryAndCookie) {
  Credentials();
  ASSERT_EQ(quvHttpAddCookie(http_, Origin().c_str(), "other=1; Path=/", 0), 0);
  // The code is read from the X-QON-GRANT-CODE header of the 302, not from its Location.
  Routes(R"({"GET /2.0/oauth/authorize": {"status": 302, "headers": [)"
         R"(["Location", "https://cb.example/done?state=s"], ["X-QON-GRANT-CODE", "G1"]]}})");
  QuvQonSsoToken token = {};
  std::strcpy(token.token, "SsoTokenText");
  QuvQonAuthorizationCode code = {};
  QuvQonAuthCoreServerError error = {};
  QuvQonAuthCoreRequest* request = NewCore();
  // With no redirect URI or scope and 0 after the console text, the query holds only the fixed
  // fields and the console text is not sent as a header; with 7 below, it is sent.
  EXPECT_EQ(quvQonAuthCoreAuthorize(request, &token, &client_, nullptr, nullptr, "console", 0,
                                    &code, &error),
            0);
  EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
  EXPECT_STREQ(code.code, "G1");
  EXPECT_EQ(error.httpStatus, 302);
  std::vector<Sent> sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  // Unset parameters are left out of the query, which ends with prompt=none.
  EXPECT_EQ(sent[0].target,
            "/2.0/oauth/authorize?response_type=code&client_id=5e1f0c9d-2b7e-4d68-9f31-"
            "c07a5e2d8b13&prompt=none");
  EXPECT_EQ(sent[0].Header("Cookie"), "qonsso=SsoTokenText");
  EXPECT_EQ(sent[0].Header("X-QON-CONSOLE-TOKEN"), "(none)");

  // With every parameter, and the console header.
  request = NewCore();
  EXPECT_EQ(quvQonAuthCoreAuthorize(request, &token, &client_, "https://r.example/a?b=c", "s p",
                                    "console", 7, &code, nullptr),
            0);
  EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
  sent = Requests();
  ASSERT_EQ(sent.size(), 2u);
  // The redirect URI is escaped and comes first; the scope "s p" goes out as s%20p.
  EXPECT_EQ(sent[1].target,
            "/2.0/oauth/authorize?redirect_uri=https%3A%2F%2Fr.example%2Fa%3Fb%3Dc"
            "&response_type=code&client_id=5e1f0c9d-2b7e-4d68-9f31-c07a5e2d8b13&scope=s%20p"
            "&prompt=none");
  EXPECT_EQ(sent[1].Header("X-QON-CONSOLE-TOKEN"), "console");
  EXPECT_EQ(heap_.Live(), 0u);
}

// Bad arguments and unsafe token text are refused before anything goes on the wire, as the empty
// request list below shows.
TEST_F(AuthGrants, RefusalsSendNothing) {
  Credentials();
  Routes(R"({"GET /2.0/oauth/authorize": {"status": 302, "headers": [["Location", "x:y"]]}})");
  char location[64];
  QuvQonSsoToken token = {};
  std::strcpy(token.token, "Good");
  QuvQonAuthCoreRequest* request = NewCore();
  // A location buffer of size 0 is refused, and so are a size given without a buffer and a missing
  // token.
  EXPECT_EQ(quvQonAuthCoreAuthorizeRedirect(request, &token, &client_, "https://r", nullptr,
                                            nullptr, nullptr, 0, 0, location, nullptr),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvQonAuthCoreAuthorizeRedirect(request, &token, &client_, "https://r", nullptr,
                                            nullptr, nullptr, 0, sizeof location, nullptr, nullptr),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvQonAuthCoreAuthorize(request, nullptr, &client_, nullptr, nullptr, nullptr, 0,
                                    nullptr, nullptr),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
  // Each token holds a character that would break the Cookie header (semicolon, CR, LF, space,
  // double quote or comma), and both the authorize and the refresh calls refuse it.
  for (const char* bad : {"a;b", "a\rb", "a\nb", "a b", "a\"b", "a,b"}) {
    SCOPED_TRACE(bad);
    std::strcpy(token.token, bad);
    request = NewCore();
    EXPECT_EQ(quvQonAuthCoreAuthorize(request, &token, &client_, nullptr, nullptr, nullptr, 0,
                                      nullptr, nullptr),
              QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(quvQonAuthCoreRefreshSsoToken(request, &token, &client_, &secret_, nullptr),
              QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
  }
  EXPECT_EQ(Requests().size(), 0u);

  // The redirect reader over the wire.
  std::strcpy(token.token, "Good");
  request = NewCore();
  // Once the arguments are good, the redirect call copies the Location header of the 302 into the
  // caller's buffer, here "x:y".
  EXPECT_EQ(quvQonAuthCoreAuthorizeRedirect(request, &token, &client_, "https://r", nullptr, "st",
                                            "", 0, sizeof location, location, nullptr),
            0);
  EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
  EXPECT_STREQ(location, "x:y");
  std::vector<Sent> sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("X-QON-CONSOLE-TOKEN"), "");
  // The state parameter is sent just before prompt=none.
  EXPECT_NE(sent[0].target.find("&state=st&prompt=none"), std::string::npos) << sent[0].target;
  EXPECT_EQ(heap_.Live(), 0u);
}

}  // namespace

namespace {

TEST_F(AuthGrants, AbortEndsAStalledRead) {
  Credentials();
  // The scripted answer stalls partway through its body, so the grant blocks in its read.
  Token(
      R"("status": 200, "body": "{\"token_type\":\"Bearer\",\"scope\":\"openid\"}", "stall": 10)");
  size_t before = Stalls();
  QuvQonAuthCoreRequest* request = NewCore();
  // done is written by the grant thread and polled here, hence atomic; rc is read only after join.
  std::atomic<bool> done{false};
  int32_t rc = 0;
  QuvQonSsoToken token = {};
  std::thread grant([&] {
    rc = quvQonAuthCoreAuthenticate(request, &client_, &secret_, &login_, &password_, &token,
                                    nullptr);
    done = true;
  });
  // Waits until the server's stall count rises past its value from before the grant.
  ASSERT_TRUE(WaitForStall(before, done));
  EXPECT_FALSE(done) << "the grant waits for the rest of the body";
  // Sets the aborted flag and aborts the HTTP request registered on the object, which ends the
  // blocked read.
  EXPECT_EQ(quvQonAuthCoreAbortRequest(request), 0);
  // The clock stands still: only the abort can end the read.
  EXPECT_TRUE(quvtest::WaitForDone(done));
  grant.join();
  // The abort result wins over whatever the read returned.
  EXPECT_EQ(rc, kQuvQonAuthErrorAborted);
  EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
  EXPECT_EQ(heap_.Live(), 0u);
}

}  // namespace
