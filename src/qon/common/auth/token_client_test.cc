// The token client and the request objects against a scripted account server over TLS
// (tests/support/commerce_server.py with a test-CA certificate for *.wild.example.test), reached by
// name through a scripted DNS server in the test's own network namespace; openssl s_server for
// the certificate failures; curl for the same request sent by another client.
#include "qon/common/auth/account_server_fixture.h"

namespace {

using namespace quvtest::account;

class TokenClient : public AccountServerTest {};

TEST_F(TokenClient, GrantPostsTheFormAndReadsBothTokens) {
  Token(R"("status": 200, "fixture": "token.json")");
  Grant g = Run();
  ASSERT_EQ(g.rc, 0);
  EXPECT_STREQ(g.access.token, kAccessText);
  EXPECT_STREQ(g.id.token, kIdText);
  EXPECT_EQ(g.access.expiry, NetworkTickPlus(3600));
  EXPECT_EQ(g.id.expiry, NetworkTickPlus(3600));
  EXPECT_EQ(g.error.errorFlag, 0);
  EXPECT_EQ(g.error.httpStatus, 200);
  EXPECT_EQ(g.error.serverCode, 0);
  EXPECT_EQ(heap_.Live(), 0u) << "buffers and the object given back";

  std::vector<Sent> sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  const std::string body =
      "code=c0de%26%3D%2B%2F%20Code&grant_type=authorization_code"
      "&redirect_uri=https%3A%2F%2Fa.b%2Fc%3Fd%3D1"
      "&client_id=5e1f0c9d-2b7e-4d68-9f31-c07a5e2d8b13&client_secret=s3cr3t%2B%2F%3D%26Secret";
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/2.0/oauth/token");
  EXPECT_EQ(sent[0].body, body);
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(sent[0].Header("Host"), "auth-np.wild.example.test:" + std::to_string(server_.port()));

  // curl posting the same form is recorded alike.
  std::string host = "auth-np.wild.example.test";
  std::string port = std::to_string(server_.port());
  quvtest::Capture("curl -s -o /dev/null --cacert " + certs_.Path("ca.pem") + " --resolve " + host +
                   ":" + port + ":127.0.0.1 --data-binary '" + body + "' https://" + host + ":" +
                   port + "/2.0/oauth/token");
  sent = Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].method, sent[0].method);
  EXPECT_EQ(sent[1].target, sent[0].target);
  EXPECT_EQ(sent[1].body, sent[0].body);
  EXPECT_EQ(sent[1].Header("Content-Type"), sent[0].Header("Content-Type"));
  EXPECT_EQ(sent[1].Header("Host"), sent[0].Header("Host"));

  // With no valid time on the hardware clock the expiry counts from tick 0.
  platform::hwclock::SetValid(false);
  g = Run();
  platform::hwclock::SetValid(true);
  ASSERT_EQ(g.rc, 0);
  EXPECT_EQ(g.access.expiry, 3600u * 1000000u);
  EXPECT_EQ(g.id.expiry, 3600u * 1000000u);

  // Nothing of the secret, the code or the tokens reaches the log.
  for (const char* secret : {kSecret, "s3cr3t", kCode, "c0de", kAccessText, kIdText}) {
    EXPECT_FALSE(log_.Contains(secret)) << secret;
  }
}

TEST_F(TokenClient, FormWithoutRedirectAndTheLimitsOfItsBuffers) {
  Token(R"("status": 200, "fixture": "token.json")");
  ASSERT_EQ(Run(nullptr, nullptr).rc, 0);
  std::vector<Sent> sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].body,
      "code=c0de%26%3D%2B%2F%20Code&grant_type=authorization_code"
      "&client_id=5e1f0c9d-2b7e-4d68-9f31-c07a5e2d8b13&client_secret=s3cr3t%2B%2F%3D%26Secret");

  // 128 characters that encode to three each: the body passes 1,023 characters. A redirect that
  // encodes past the 511 characters of the escape buffer. Neither sends anything.
  std::string wide(128, '&');
  std::string redirect(171, '/');
  EXPECT_EQ(Run(nullptr, redirect.c_str() + 1, wide.c_str(), wide.c_str()).rc,
            QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(Run(nullptr, redirect.c_str()).rc, kHttpNoRoom);
  // 170 of them fit (510 characters).
  EXPECT_EQ(Run(nullptr, redirect.c_str() + 1).rc, 0);
  EXPECT_EQ(Requests().size(), 2u);
  EXPECT_EQ(heap_.Live(), 0u);
}

TEST_F(TokenClient, Answers) {
  struct Case {
    const char* name;
    std::string route;
    int32_t rc;
    int32_t flag, status, code;
    bool tokens;  // both tokens written
  } cases[] = {
      {"without scope", R"("status": 200, "fixture": "token-no-scope.json")", 0, 0, 200, 0, true},
      {"without token_type", R"("status": 200, "fixture": "token-no-type.json")",
       kQuvQonAuthErrorBadAnswer, 0, 200, 0, true},
      {"invalid_grant", R"("status": 400, "fixture": "invalid-grant.json")",
       kQuvQonAuthServerInvalidGrant, 1, 400, kQuvQonAuthServerInvalidGrant, false},
      {"401 bare", R"("status": 401, "body": "")", kQuvQonAuthServerUnauthorized, 1, 401,
       kQuvQonAuthServerUnauthorized, false},
      {"401 4165", R"("status": 401, "body": "{\"error_code\": \"4165\"}")", kQuvQonAuthServer4165,
       1, 401, kQuvQonAuthServer4165, false},
      {"204", R"("status": 204, "body": "")", kQuvQonAuthErrorBadAnswer, 0, 204, 0, false},
      {"300 of 500 bytes", R"("status": 200, "fixture": "token-300.json", "length": 500)",
       kQuvQonAuthErrorBadAnswer, 0, 200, 0, true},
      {"chunked", R"("status": 200, "fixture": "token.json", "chunked": true, "split": 5)", 0, 0,
       200, 0, true},
      {"gzip", R"("status": 200, "fixture": "token.json", "gzip": true)", 0, 0, 200, 0, true},
      {"gzip chunked",
       R"("status": 200, "fixture": "token.json", "gzip": true, "chunked": true, "split": 3)", 0, 0,
       200, 0, true},
      {"one byte a write", R"("status": 200, "fixture": "token.json", "split": 1)", 0, 0, 200, 0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Token(c.route);
    Grant g = Run();
    EXPECT_EQ(g.rc, c.rc) << std::hex << g.rc;
    EXPECT_EQ(g.error.errorFlag, c.flag);
    EXPECT_EQ(g.error.httpStatus, c.status);
    EXPECT_EQ(g.error.serverCode, c.code);
    EXPECT_EQ(g.error.messageKey[0], '\0');
    EXPECT_EQ(g.error.reserved[0] | g.error.reserved[1], 0);
    EXPECT_EQ(std::string(g.access.token), c.tokens ? kAccessText : "");
    EXPECT_EQ(std::string(g.id.token), c.tokens ? kIdText : "");
    if (c.code == kQuvQonAuthServerInvalidGrant) {
      EXPECT_STREQ(g.error.message, "The code has expired.");
    }
  }
  EXPECT_EQ(heap_.Live(), 0u);
}

TEST_F(TokenClient, RequestObjectLifeAndRefusals) {
  // Unused: freed at once.
  QuvQonAuthTokenRequest* request = NewRequest();
  EXPECT_GT(heap_.Live(), 0u);
  EXPECT_EQ(quvQonAuthTokenDestroyRequest(request), 0);
  EXPECT_EQ(heap_.Live(), 0u);

  // No free entry, no malloc entry, null arguments: refused, nothing taken.
  heap_.taken = 0;
  QuvQonAuthTokenConfig config = {heap_.Allocator(), http_, template_};
  config.allocator.freeFunc = nullptr;
  request = reinterpret_cast<QuvQonAuthTokenRequest*>(&config);
  EXPECT_EQ(quvQonAuthTokenCreateRequest(&config, &request),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(request, nullptr);
  config = {heap_.Allocator(), http_, template_};
  config.allocator.mallocFunc = nullptr;
  EXPECT_EQ(quvQonAuthTokenCreateRequest(&config, &request),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvQonAuthTokenCreateRequest(nullptr, &request),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(heap_.taken, 0u);
  // The object's block, then its mutex, refused: nothing stays taken.
  for (int failAt : {0, 1}) {
    heap_.taken = 0;
    heap_.failAt = failAt;
    config = {heap_.Allocator(), http_, template_};
    EXPECT_EQ(quvQonAuthTokenCreateRequest(&config, &request), QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(request, nullptr);
    EXPECT_EQ(heap_.Live(), 0u);
  }
  heap_.failAt = -1;
  EXPECT_EQ(quvQonAuthTokenDestroyRequest(nullptr), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvQonAuthTokenAbortRequest(nullptr), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);

  // A scratch buffer refused: the grant ends, nothing sent.
  Token(R"("status": 200, "fixture": "token.json")");
  request = NewRequest();
  heap_.taken = 0;
  heap_.failAt = 1;
  EXPECT_EQ(Run(request).rc, kQuvQonAuthErrorNoBuffer);
  heap_.failAt = -1;
  EXPECT_EQ(quvQonAuthTokenDestroyRequest(request), 0);

  // Missing required arguments.
  request = NewRequest();
  QuvQonClientId client = {};
  QuvQonClientSecret secret = {};
  QuvQonAuthorizationCode code = {};
  EXPECT_EQ(quvQonAuthTokenGetAuthToken(request, nullptr, &secret, &code, nullptr, nullptr, nullptr,
                                        nullptr),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvQonAuthTokenGetAuthToken(request, &client, nullptr, &code, nullptr, nullptr, nullptr,
                                        nullptr),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvQonAuthTokenGetAuthToken(request, &client, &secret, nullptr, nullptr, nullptr,
                                        nullptr, nullptr),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  // One grant an object: the second is refused and sends nothing.
  EXPECT_EQ(Run(request).rc, 0);
  EXPECT_EQ(Run(request).rc, QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quvQonAuthTokenDestroyRequest(request), 0);
  EXPECT_EQ(Requests().size(), 1u);

  // Aborted first: nothing sent, whatever the server would say.
  request = NewRequest();
  EXPECT_EQ(quvQonAuthTokenAbortRequest(request), 0);
  Grant g = Run(request);
  EXPECT_EQ(g.rc, kQuvQonAuthErrorAborted);
  EXPECT_EQ(g.access.token[0], '\0');
  EXPECT_EQ(quvQonAuthTokenDestroyRequest(request), 0);
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_EQ(heap_.Live(), 0u);
}

TEST_F(TokenClient, AbortOrDestroyWhileTheServerStallsMidBody) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "abort");
    Token(R"("status": 200, "fixture": "token.json", "stall": 40)");
    size_t stalls_before = Stalls();
    QuvQonAuthTokenRequest* request = NewRequest();
    std::atomic<bool> done{false};
    Grant g;
    std::thread grant([&] {
      g = Run(request);
      done = true;
    });
    ASSERT_TRUE(WaitForStall(stalls_before, done));
    EXPECT_FALSE(done) << "the grant waits for the rest of the body";
    if (destroy) {
      // The destruction aborts the read: the grant may end and free the object at once, so
      // only the end state is checked (a free under the running grant is ASan's to catch).
      EXPECT_EQ(quvQonAuthTokenDestroyRequest(request), 0);
    } else {
      EXPECT_EQ(quvQonAuthTokenAbortRequest(request), 0);
    }
    // The clock stands still: only the abort can end the read.
    EXPECT_TRUE(quvtest::WaitForDone(done));
    grant.join();
    EXPECT_EQ(g.rc, kQuvQonAuthErrorAborted);
    if (!destroy) {
      EXPECT_EQ(quvQonAuthTokenDestroyRequest(request), 0);
    }
    EXPECT_EQ(heap_.Live(), 0u) << "freed at the grant's end";
  }
}

TEST_F(TokenClient, NoHostNoExchange) {
  Token(R"("status": 200, "fixture": "token.json")");
  // No environment name: the read's error.
  Env("");
  char env[kQuvQonEnvBufferSize];
  int32_t read = quvQonUtilGetEnv(env);
  ASSERT_LT(read, 0);
  EXPECT_EQ(Run().rc, read);
  Env("np");
  // No host setting.
  root_.WriteFile("/etc/yolcore.conf", "# nothing\n", 0600);
  platform::settings::Reload();
  EXPECT_EQ(Run().rc, kQuvQonAuthErrorFormat);
  // A host longer than 126 characters is never used cut.
  Hosts(std::string(120, 'h') + ".%s.wild.example.test:" + std::to_string(server_.port()));
  EXPECT_EQ(Run().rc, QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(Requests().size(), 0u);
  EXPECT_EQ(heap_.Live(), 0u);
}

TEST_F(TokenClient, CertificateFailuresEndTheExchange) {
  struct Case {
    const char* name;
    const char* cert;
    const char* chain;  // the intermediate to present, or ""
    std::string env, pattern;
  } cases[] = {
      {"wrong name", "wronghost", "inter", "np", "auth-%s.wild.example.test"},
      {"unknown CA", "untrusted", "", "np", "auth-%s.wild.example.test"},
      // An address literal (the environment "1" makes the host 127.0.0.1) is matched against the
      // certificate's IP addresses only: a DNS name spelling the address does not serve.
      {"address literal", "dns-address", "inter", "1", "127.0.0.%s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quvtest::Peer sserver;
    std::vector<std::string> args = {"-cert", certs_.Path(std::string(c.cert) + ".pem"), "-key",
                                     certs_.Path(std::string(c.cert) + ".key"), "-www"};
    if (*c.chain != '\0') {
      args.push_back("-cert_chain");
      args.push_back(certs_.Path(std::string(c.chain) + ".pem"));
    }
    ASSERT_TRUE(sserver.StartSServer(args)) << sserver.why();
    Env(c.env);
    Hosts(c.pattern + ":" + std::to_string(sserver.port()));
    Grant g = Run();
    EXPECT_LT(g.rc, 0);
    EXPECT_EQ(uint32_t(g.rc) >> 16, 0x8095u) << std::hex << g.rc << ": the TLS library's error";
    EXPECT_EQ(g.access.token[0], '\0');
    EXPECT_EQ(g.error.errorFlag, 0x7F7F7F7F) << "nothing parsed, nothing copied";
  }
}

// The shared exchange on the authentication client's object: its time-outs and retry count.
int32_t ReadNothing(quv::qon::auth::RequestObject*, const quv::qon::auth::Answer& answer,
                    void* user) {
  *static_cast<int32_t*>(user) = answer.status;
  return 0;
}

TEST_F(TokenClient, AuthCoreObjectAppliesOnlyItsNonZeroSettings) {
  Routes(R"({"GET /2.0/oauth/token": {"status": 202, "body": "{}"}})");
  struct Case {
    int32_t retry;
    int32_t rc;
  } cases[] = {{0, 0}, {3, 0}, {-1, kHttpInvalid}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry);
    QuvQonAuthCoreConfig config = {heap_.Allocator(), http_, template_};
    QuvQonAuthCoreRequest* request = nullptr;
    ASSERT_EQ(quvQonAuthCoreCreateRequest(&config, &request), 0);
    ASSERT_EQ(quvQonAuthCoreSetTimeout(request, c.retry, 0, 0, 0, 0), 0);
    int32_t status = 0;
    quv::qon::auth::Operation op = {};
    op.host = quvQonAuthTokenGetFqdn;
    op.path = kQuvQonAuthTokenPath;
    op.method = 0;
    op.urlSize = 2048;
    op.read = ReadNothing;
    op.user = &status;
    const char* names[] = {"X-First", "X-Second", nullptr};
    const char* values[] = {"1", "2", "3"};
    op.headerCount = 3;
    op.headerNames = names;
    op.headerValues = values;
    EXPECT_EQ(quv::qon::auth::RunOperation(
                  reinterpret_cast<quv::qon::auth::RequestObject*>(request), op, nullptr),
              c.rc);
    EXPECT_EQ(status, c.rc == 0 ? 202 : 0);
    EXPECT_EQ(quvQonAuthCoreDestroyRequest(request), 0);
  }
  std::vector<Sent> sent = Requests();
  ASSERT_EQ(sent.size(), 2u) << "a negative retry count sends nothing";
  EXPECT_EQ(sent[0].Header("X-First"), "1");
  EXPECT_EQ(sent[0].Header("X-Second"), "2");
  EXPECT_EQ(sent[0].Header("Content-Type"), "(none)") << "no body, no form type";
  EXPECT_EQ(quvQonAuthCoreSetTimeout(nullptr, 0, 0, 0, 0, 0),
            QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(heap_.Live(), 0u);
}

// What the clients rely on of the HTTP client: a 401 challenge of a scheme it does not answer
// leaves the answer readable; a header field that is absent is 0x80432025.
TEST_F(TokenClient, HttpClientContract) {
  Token(R"("status": 401, "body": "{\"error_code\": \"4165\"}",)"
        R"( "headers": [["WWW-Authenticate", "Bearer realm=\"quv\""]])");
  std::string url =
      "https://auth-np.wild.example.test:" + std::to_string(server_.port()) + "/2.0/oauth/token";
  int conn = quvHttpCreateConnectionWithURL(template_, url.c_str(), 0);
  ASSERT_GT(conn, 0);
  int req = quvHttpCreateRequestWithURL(conn, 1, url.c_str(), 1);
  ASSERT_GT(req, 0);
  // A challenge of a scheme the client does not answer: the answer is readable, whether the send
  // reports it as a challenge (0x80431069) or as a plain answer.
  int32_t sent = quvHttpSendRequest(req, "x", 1);
  EXPECT_TRUE(sent == 0 || sent == int32_t(0x80431069)) << std::hex << sent;
  int status = 0;
  EXPECT_EQ(quvHttpGetStatusCode(req, &status), 0);
  EXPECT_EQ(status, 401);
  char body[64] = {};
  EXPECT_EQ(quvHttpReadData(req, body, sizeof body - 1), 22);
  EXPECT_STREQ(body, "{\"error_code\": \"4165\"}");
  char* header = nullptr;
  unsigned size = 0;
  ASSERT_EQ(quvHttpGetAllResponseHeaders(req, &header, &size), 0);
  const char* value = nullptr;
  unsigned length = 0;
  EXPECT_GE(quvHttpParseResponseHeader(header, size, "www-authenticate", &value, &length), 0);
  EXPECT_EQ(std::string(value, length), "Bearer realm=\"quv\"");
  EXPECT_EQ(quvHttpParseResponseHeader(header, size, "X-Absent", &value, &length),
            int32_t(0x80432025));
  quvHttpDeleteRequest(req);
  quvHttpDeleteConnection(conn);
  // The grant reads the same answer through the challenge.
  Grant g = Run();
  EXPECT_EQ(g.rc, kQuvQonAuthServer4165);
  EXPECT_EQ(g.error.httpStatus, 401);
}

}  // namespace
