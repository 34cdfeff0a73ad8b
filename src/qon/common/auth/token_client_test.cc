// The token client and the request objects against a scripted account server over TLS
// (tests/support/commerce_server.py with a test-CA certificate for *.wild.example.test), reached by
// name through a scripted DNS server in the test's own network namespace; openssl s_server for
// the certificate failures; curl for the same request sent by another client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/quv_rtc.h"
#include "http/quv_http.h"
#include "json/json.h"
#include "json/parser.h"
#include "net/libnet/quv_net.h"
#include "platform/clock.h"
#include "platform/rtc.h"
#include "platform/settings.h"
#include "qon/common/auth/auth_request.h"
#include "qon/common/auth/quv_qon_auth_core.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_util.h"
#include "ssl/quv_ssl.h"
#include "ssl/ssl_test_support.h"
#include "tests/support/clock_drive.h"
#include "tests/support/dns_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/netctl_info.h"
#include "tests/support/netctl_state.h"
#include "tests/support/netns.h"
#include "tests/support/peers.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace {

constexpr const char* kHostSuffix = ".wild.example.test";
constexpr int64_t kHwUs = 1372636800500000;  // 2013-07-01 00:00:00.5 UTC
constexpr const char* kSecret = "s3cr3t+/=&Secret";
constexpr const char* kCode = "c0de&=+/ Code";
constexpr const char* kClient = "5e1f0c9d-2b7e-4d68-9f31-c07a5e2d8b13";
constexpr const char* kAccessText = "AccessTokenText-9f31";
constexpr const char* kIdText = "eyJhbGciOiJIUzI1NiJ9.eyJlbnZfaXNzX2lkIjoyNTZ9.c2ln";
constexpr int32_t kHttpInvalid = int32_t(0x804311FE);
constexpr int32_t kHttpNoRoom = int32_t(0x80431022);

// The process heap, counting the blocks it hands out; one can be made to fail. The scratch
// buffers of a grant (1,024 and 512 bytes: the URL, the body with the secret and the code, the
// escape buffer) must come back cleared.
struct CountingHeap {
  std::mutex lock;
  std::map<void*, uint32_t> live;
  size_t taken = 0;
  int failAt = -1;  // the allocation number that fails

  static void* Malloc(uint32_t size, void* user) {
    auto* h = static_cast<CountingHeap*>(user);
    std::lock_guard<std::mutex> hold(h->lock);
    if (int(h->taken++) == h->failAt) return nullptr;
    void* p = std::malloc(size);
    h->live[p] = size;
    return p;
  }
  static void Free(void* p, void* user) {
    auto* h = static_cast<CountingHeap*>(user);
    std::lock_guard<std::mutex> hold(h->lock);
    auto it = h->live.find(p);
    ASSERT_NE(it, h->live.end()) << "freed twice or never taken";
    if (it->second == 1024 || it->second == 512) {
      const auto* bytes = static_cast<const unsigned char*>(p);
      EXPECT_EQ(std::count(bytes, bytes + it->second, 0), it->second)
          << "a scratch buffer not cleared";
    }
    h->live.erase(it);
    std::free(p);
  }
  size_t Live() {
    std::lock_guard<std::mutex> hold(lock);
    return live.size();
  }
  QuvQonAllocator Allocator() { return {Malloc, nullptr, Free, this}; }
};

struct Sent {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(const std::string& name) const {
    for (const auto& h : headers) {
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    }
    return "(none)";
  }
};

std::string Str(const quv::Json::Value& v) {
  return std::string(v.getString().data(), v.getString().size());
}

class MallocJson : public quv::Json::MemAllocator {
 public:
  void* allocate(unsigned size, void*) override { return std::malloc(size ? size : 1); }
  void deallocate(void* block, void*) override { std::free(block); }
};

class TokenClient : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!ns_.Start(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(certs_.ok) << certs_.error;
    quvQonUtilResetEnvCacheForTest();
    quvRtcClearNetworkOffsetCache();
    quvtest::FreezeClock();
    platform::hwclock::Reset();
    platform::hwclock::SetUs(kHwUs);
    quv::Json::InitParameter param;
    param.allocator = &json_allocator_;
    ASSERT_EQ(json_.initialize(&param), 0);
    Env("np");

    ssl_test::InstallCaList(root_, {{1, 0x01, "ca"}});
    ASSERT_TRUE(dns_.Start("127.0.0.2", false));
    dns_.OnUdp([](const quvtest::DnsRequest& q) {
      bool ours = q.name.size() > std::strlen(kHostSuffix) &&
                  q.name.compare(q.name.size() - std::strlen(kHostSuffix), std::string::npos,
                                 kHostSuffix) == 0;
      if (!ours || q.qtype != 1) return std::vector<quvtest::Bytes>{quvtest::DnsReply(q, {}, 3)};
      return std::vector<quvtest::Bytes>{
          quvtest::DnsReply(q, {{"", 1, 60, quvtest::DnsA("127.0.0.1")}})};
    });
    ASSERT_EQ(quvNetInit(), 0);
    QuvNetInAddr servers[2] = {};
    servers[0].s_addr = quvNetHtonl(0x7F000002);
    ASSERT_EQ(quvNetSetDnsInfoToKernel(servers, 0), 0);
    quvtest::SetNetCtlState(3);
    quvtest::SetNetCtlProxy({});

    pool_ = quvNetPoolCreate("qon_auth_test", 16 * 1024, 0);
    ASSERT_GE(pool_, 0);
    ssl_ = quvSslInit(512 * 1024);
    ASSERT_GT(ssl_, 0);
    http_ = quvHttpInit(pool_, ssl_, 512 * 1024);
    ASSERT_GT(http_, 0);
    template_ = quvHttpCreateTemplate(http_, "quv-test", 2, 0);
    ASSERT_GT(template_, 0);

    routes_ = root_.Path("/routes.json");
    Routes("{}");
    ASSERT_TRUE(server_.StartPython(
        "commerce_server.py",
        {"--cert", certs_.Path("wildcard-chain.pem"), "--key", certs_.Path("wildcard.key"),
         "--fixtures", std::string(QUV_SOURCE_ROOT) + "/src/qon/common/auth/testdata", "--routes",
         routes_}))
        << server_.why();
    Hosts("auth-%s.wild.example.test:" + std::to_string(server_.port()));
  }

  void TearDown() override {
    if (template_ > 0) quvHttpDeleteTemplate(template_);
    if (http_ > 0) quvHttpTerm(http_);
    if (ssl_ > 0) quvSslTerm(ssl_);
    if (pool_ >= 0) quvNetPoolDestroy(pool_);
    quvNetTerm();
    server_.Stop();
    dns_.Stop();
    json_.terminate();
    platform::hwclock::Reset();
    platform::clock::Reset();
    quvQonUtilResetEnvCacheForTest();
    quvRtcClearNetworkOffsetCache();
    platform::settings::Reload();
  }

  void Env(const std::string& env) {
    quvQonUtilResetEnvCacheForTest();
    quvtools::RegImage image;
    if (!env.empty()) image.entries.push_back(quvtools::StrEntry(kQuvQonRegKeyEnv, env));
    int64_t offset = 0;
    image.entries.push_back(quvtools::BinEntry(
        QUV_RTC_REG_NETWORK_OFFSET, std::string(reinterpret_cast<const char*>(&offset), 8)));
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    ASSERT_EQ(quvRegMgrModuleStart(), 0);
  }
  void Hosts(const std::string& auth) {
    root_.WriteFile("/etc/yolcore.conf", "qon_auth_host_pattern = " + auth + "\n", 0600);
    platform::settings::Reload();
  }

  void Routes(const std::string& json) { std::ofstream(routes_) << json; }
  // The token endpoint answers with this route (status, then "fixture" or other members).
  void Token(const std::string& route) { Routes("{\"POST /2.0/oauth/token\": {" + route + "}}"); }

  std::vector<Sent> Requests() {
    std::vector<Sent> out;
    std::istringstream log(server_.Log());
    for (std::string line; std::getline(log, line);) {
      if (line.rfind("REQ ", 0) != 0) continue;
      quv::Json::Value v;
      EXPECT_EQ(quv::Json::Parser::parse(v, line.data() + 4, unsigned(line.size() - 4)), 0);
      Sent s{Str(v["method"]), Str(v["target"]), Str(v["body"]), {}};
      for (const quv::Json::Value& h : v["headers"].getArray()) {
        s.headers.push_back({Str(h[0]), Str(h[1])});
      }
      out.push_back(s);
    }
    return out;
  }

  QuvQonAuthTokenRequest* NewRequest() {
    QuvQonAuthTokenConfig config = {heap_.Allocator(), http_, template_};
    QuvQonAuthTokenRequest* request = nullptr;
    EXPECT_EQ(quvQonAuthTokenCreateRequest(&config, &request), 0);
    return request;
  }

  struct Grant {
    int32_t rc = 0;
    QuvQonAccessToken access = {};
    QuvQonIdToken id = {};
    QuvQonAuthCoreServerError error = {};
  };
  // One grant on `request` (a new one when null, destroyed afterwards).
  Grant Run(QuvQonAuthTokenRequest* request = nullptr, const char* redirect = "https://a.b/c?d=1",
            const char* code = kCode, const char* secret = kSecret) {
    Grant g;
    std::memset(&g.error, 0x7F, sizeof g.error);
    QuvQonClientId client = {};
    std::strncpy(client.id, kClient, 128);
    QuvQonClientSecret s = {};
    std::strncpy(s.secret, secret, 128);
    QuvQonAuthorizationCode c = {};
    std::strncpy(c.code, code, 128);
    bool own = request == nullptr;
    if (own) request = NewRequest();
    g.rc =
        quvQonAuthTokenGetAuthToken(request, &client, &s, &c, redirect, &g.access, &g.id, &g.error);
    if (own) {
      EXPECT_EQ(quvQonAuthTokenDestroyRequest(request), 0);
    }
    return g;
  }

  // Now on the network clock, advanced by seconds.
  static QuvRtcTick NetworkTickPlus(int64_t seconds) {
    QuvRtcTick now = 0;
    EXPECT_EQ(quvRtcGetCurrentNetworkTick(&now), 0);
    QuvRtcTick out = 0;
    quvRtcTickAddSeconds(&out, &now, seconds);
    return out;
  }

  quvtest::LogCapture log_;
  quvtest::NetNs ns_;
  quvtest::TempRoot root_;
  const quvtest::TestCerts& certs_ = quvtest::TestCertificates();
  MallocJson json_allocator_;
  quv::Json::Initializer json_;
  quvtest::DnsServer dns_;
  quvtest::Peer server_;
  std::string routes_;
  CountingHeap heap_;
  int pool_ = -1, ssl_ = 0, http_ = 0, template_ = 0;
};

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
    size_t stalls_before = 0;
    for (size_t at = 0; (at = server_.Log().find("STALL", at)) != std::string::npos; ++at) {
      ++stalls_before;
    }
    QuvQonAuthTokenRequest* request = NewRequest();
    std::atomic<bool> done{false};
    Grant g;
    std::thread grant([&] {
      g = Run(request);
      done = true;
    });
    // Wait for this grant's stall.
    bool stalled = false;
    for (int i = 0; i < 3000 && !stalled && !done; ++i) {
      size_t stalls = 0;
      for (size_t at = 0; (at = server_.Log().find("STALL", at)) != std::string::npos; ++at) {
        ++stalls;
      }
      stalled = stalls > stalls_before;
      if (!stalled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(stalled);
    EXPECT_FALSE(done) << "the grant waits for the rest of the body";
    if (destroy) {
      EXPECT_EQ(quvQonAuthTokenDestroyRequest(request), 0);
      EXPECT_GT(heap_.Live(), 0u) << "the grant still holds the object";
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
