// The scripted account server over TLS (tests/support/commerce_server.py with a test-CA
// certificate for *.wild.example.test), reached by name through a scripted DNS server in the
// test's own network namespace, with an HTTP client, a frozen clock and a counting heap whose
// scratch buffers must come back cleared.
#pragma once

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

namespace quvtest::account {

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
// buffers of a request (2,048, 1,024 and 512 bytes: the URL, the body with the secret and the
// code, the escape and cookie buffers) must come back cleared.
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
    if (it->second == 2048 || it->second == 1024 || it->second == 512) {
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

inline std::string Str(const quv::Json::Value& v) {
  return std::string(v.getString().data(), v.getString().size());
}

// The requests a scripted server printed ("REQ <json>" lines), in order.
inline std::vector<Sent> ParseRequests(const std::string& serverLog) {
  std::vector<Sent> out;
  std::istringstream log(serverLog);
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

class MallocJson : public quv::Json::MemAllocator {
 public:
  void* allocate(unsigned size, void*) override { return std::malloc(size ? size : 1); }
  void deallocate(void* block, void*) override { std::free(block); }
};

// The client side of every account-service test: the test root with its CA list, a frozen
// clock, the registry with an environment name, the JSON library and an HTTP client.
class AccountClientTest : public ::testing::Test {
 protected:
  // Before the HTTP client: the clock, the JSON library, the environment "np" and the CA list.
  void StartClock() {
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
  }
  // The network library (connected, no proxy) and an HTTP client with its template.
  void StartHttp() {
    ASSERT_EQ(quvNetInit(), 0);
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
  }

  void TearDown() override {
    if (template_ > 0) quvHttpDeleteTemplate(template_);
    if (http_ > 0) quvHttpTerm(http_);
    if (ssl_ > 0) quvSslTerm(ssl_);
    if (pool_ >= 0) quvNetPoolDestroy(pool_);
    quvNetTerm();
    json_.terminate();
    platform::hwclock::Reset();
    platform::clock::Reset();
    quvQonUtilResetEnvCacheForTest();
    quvRtcClearNetworkOffsetCache();
    platform::settings::Reload();
  }

  QuvQonAuthCoreRequest* NewCore() {
    QuvQonAuthCoreConfig config = {heap_.Allocator(), http_, template_};
    QuvQonAuthCoreRequest* request = nullptr;
    EXPECT_EQ(quvQonAuthCoreCreateRequest(&config, &request), 0);
    return request;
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
  // Now on the network clock, advanced by seconds.
  static QuvRtcTick NetworkTickPlus(int64_t seconds) {
    QuvRtcTick now = 0;
    EXPECT_EQ(quvRtcGetCurrentNetworkTick(&now), 0);
    QuvRtcTick out = 0;
    quvRtcTickAddSeconds(&out, &now, seconds);
    return out;
  }

  quvtest::LogCapture log_;
  quvtest::TempRoot root_;
  const quvtest::TestCerts& certs_ = quvtest::TestCertificates();
  MallocJson json_allocator_;
  quv::Json::Initializer json_;
  CountingHeap heap_;
  int pool_ = -1, ssl_ = 0, http_ = 0, template_ = 0;
};

// The scripted account server over TLS, in the test's own network namespace.
class AccountServerTest : public AccountClientTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!ns_.Start(&why)) GTEST_SKIP() << why;
    StartClock();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(dns_.Start("127.0.0.2", false));
    dns_.OnUdp([](const quvtest::DnsRequest& q) {
      bool ours = q.name.size() > std::strlen(kHostSuffix) &&
                  q.name.compare(q.name.size() - std::strlen(kHostSuffix), std::string::npos,
                                 kHostSuffix) == 0;
      if (!ours || q.qtype != 1) return std::vector<quvtest::Bytes>{quvtest::DnsReply(q, {}, 3)};
      return std::vector<quvtest::Bytes>{
          quvtest::DnsReply(q, {{"", 1, 60, quvtest::DnsA("127.0.0.1")}})};
    });
    StartHttp();
    if (HasFatalFailure()) return;
    QuvNetInAddr servers[2] = {};
    servers[0].s_addr = quvNetHtonl(0x7F000002);
    ASSERT_EQ(quvNetSetDnsInfoToKernel(servers, 0), 0);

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
    AccountClientTest::TearDown();
    server_.Stop();
    dns_.Stop();
  }

  void Hosts(const std::string& auth) {
    root_.WriteFile("/etc/yolcore.conf", "qon_auth_host_pattern = " + auth + "\n", 0600);
    platform::settings::Reload();
  }

  void Routes(const std::string& json) { std::ofstream(routes_) << json; }
  // The token endpoint answers with this route (status, then "fixture" or other members).
  void Token(const std::string& route) { Routes("{\"POST /2.0/oauth/token\": {" + route + "}}"); }

  std::vector<Sent> Requests() { return ParseRequests(server_.Log()); }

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

  // The stalls the server has reported ("stall" routes).
  size_t Stalls() {
    size_t stalls = 0;
    for (size_t at = 0; (at = server_.Log().find("STALL", at)) != std::string::npos; ++at) {
      ++stalls;
    }
    return stalls;
  }
  // Waits (real time, bounded) for a stall beyond `before`, unless `done` turns true first.
  bool WaitForStall(size_t before, const std::atomic<bool>& done) {
    for (int i = 0; i < 3000 && !done; ++i) {
      if (Stalls() > before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Stalls() > before;
  }

  quvtest::NetNs ns_;
  quvtest::DnsServer dns_;
  quvtest::Peer server_;
  std::string routes_;
};

}  // namespace quvtest::account
