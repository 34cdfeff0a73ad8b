// The fixture of the game patch version check's end-to-end tests: nginx over TLS (the test root
// in the built-in CA list's group 1) reached by a host name that a scripted name server answers,
// `openssl dgst` as the HMAC peer, a server that never answers, and helpers that run whole checks.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "http/quv_http.h"
#include "net/libnet/quv_net.h"
#include "platform/clock.h"
#include "platform/settings.h"
#include "ssl/ssl_test_support.h"
#include "tests/support/clock_drive.h"
#include "tests/support/dns_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/peers.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"
#include "update/game_update_internal.h"
#include "update/game_update_port.h"
#include "update/game_update_test_support.h"
#include "update/quv_game_update.h"

namespace game_update_test {

using quv::Updater::GameUpdate::ContextOf;
using quv::Updater::GameUpdate::HttpOf;

// Made-up test keys.
inline constexpr const char* kKey =
    "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
inline constexpr const char* kOtherKey =
    "ffeeddccbbaa99887766554433221100f0e1d2c3b4a5968778695a4b3c2d1e0f";
inline constexpr const char* kTitle = "CUSA00001_00";
inline constexpr const char* kDomain = ".wild.example.test";
inline constexpr int32_t kRegNoSuchKey = int32_t(0x800D0105);

// `openssl dgst` as the HMAC peer: the lower-case hexadecimal HMAC-SHA256 of the message.
inline std::string OpensslHmac(const std::string& key, const std::string& message) {
  const std::string out = quvtest::Capture(
      "printf '%s' '" + message + "' | openssl dgst -sha256 -mac HMAC -macopt hexkey:" + key);
  const size_t eq = out.rfind("= ");
  return eq == std::string::npos ? "" : out.substr(eq + 2, 64);
}

// Where the version file of a title lies for an environment.
inline std::string FilePath(const std::string& env, const std::string& title, bool fake = false,
                            const std::string& key = kKey) {
  return "/plo/" + env + "/" + title + "/" + OpensslHmac(key, env + "_" + title) + "/" + title +
         (fake ? "-f-ver.xml" : "-ver.xml");
}

// Copies a text into a record's field, cut to fit with its terminator.
template <size_t N>
void Fill(char (&field)[N], const std::string& text) {
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

inline QuvGameUpdateInitParamInternal Param(const std::string& title = kTitle,
                                            const std::string& version = "",
                                            const std::string& request = "") {
  QuvGameUpdateInitParamInternal p{};
  p.allocate = std::malloc;
  p.release = std::free;
  Fill(p.titleId, title);
  Fill(p.appVersion, version);
  Fill(p.contentId, kContentId);
  p.systemVersion = 0x01000000;
  Fill(p.requestTitleId, request);
  return p;
}

// An allocator whose release looks for a secret in each block before it frees it.
inline std::atomic<int> g_secretsFreed{0};
inline constexpr size_t kSizeHeader = 16;
inline void* AllocateCounted(size_t size) {
  auto* p = static_cast<uint8_t*>(std::malloc(size + kSizeHeader));
  std::memcpy(p, &size, sizeof size);
  return p + kSizeHeader;
}
inline void ReleaseScanned(void* block) {
  uint8_t* p = static_cast<uint8_t*>(block) - kSizeHeader;
  size_t size = 0;
  std::memcpy(&size, p, sizeof size);
  if (memmem(block, size, "gpsecret", 8) != nullptr ||
      memmem(block, size, "gpuser", 6) != nullptr) {
    ++g_secretsFreed;
  }
  std::free(p);
}

inline int32_t Init(QuvGameUpdateHandleInternal* h,
                    const QuvGameUpdateInitParamInternal& p = Param()) {
  return quvGameUpdateInitInternal(&p, h);
}

// One check: Init, Run, every package, Term.
struct Check {
  int32_t init = 0;
  int32_t run = 0;
  QuvGameUpdateResultInternal result{};
  std::vector<QuvGameUpdatePkgInfo> packages;
};

inline Check RunCheck(const QuvGameUpdateInitParamInternal& param) {
  Check c;
  QuvGameUpdateHandleInternal h{};
  c.init = quvGameUpdateInitInternal(&param, &h);
  if (c.init < 0) {
    EXPECT_EQ(h.context, nullptr);
    return c;
  }
  c.run = quvGameUpdateRunInternal(&h, &c.result);
  for (int i = 0;; ++i) {
    QuvGameUpdatePkgInfo info{};
    const int32_t rc = quvGameUpdateGetPkgInfoInternal(&h, i, &info);
    if (rc != 0) {
      EXPECT_EQ(rc, kQuvGameUpdateErrNoPackage);
      break;
    }
    c.packages.push_back(info);
  }
  EXPECT_EQ(quvGameUpdateTermInternal(&h), 0);
  EXPECT_EQ(h.context, nullptr);
  return c;
}

// A listening socket that never answers: nginx passes a request to it and waits.
class SilentServer {
 public:
  // Listens in the calling thread's network namespace.
  void Start() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), n) == 0 && listen(fd_, 4) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentServer() {
    if (peer_ >= 0) close(peer_);
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }
  // Waits (real time, bounded) for the connection that nginx makes.
  bool Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return false;
    peer_ = accept(fd_, nullptr, nullptr);
    return peer_ >= 0;
  }

 private:
  int fd_ = -1, peer_ = -1;
  uint16_t port_ = 0;
};

// A run of the handle on a thread of its own, against the server that never answers.
struct StalledRun {
  explicit StalledRun(QuvGameUpdateHandleInternal* h)
      : thread([this, h] { result = quvGameUpdateRunInternal(h, &answer); }) {}
  std::atomic<int32_t> result{1};
  QuvGameUpdateResultInternal answer{};
  std::thread thread;
};

class GameUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!ns_.Start(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(ssl_test::Certs().ok) << ssl_test::Certs().error;
    ASSERT_TRUE(dns_.Start("127.0.0.2", false));
    dns_.OnUdp([](const quvtest::DnsRequest& q) {
      const std::string domain = kDomain;
      const bool ours = q.name.size() > domain.size() &&
                        q.name.compare(q.name.size() - domain.size(), domain.size(), domain) == 0;
      if (!ours || q.qtype != 1) return std::vector<quvtest::Bytes>{quvtest::DnsReply(q, {}, 3)};
      return std::vector<quvtest::Bytes>{
          quvtest::DnsReply(q, {{"", 1, 60, quvtest::DnsA("127.0.0.1")}})};
    });
    ASSERT_EQ(quvNetInit(), 0);
    QuvNetInAddr servers[2] = {};
    servers[0].s_addr = quvNetHtonl(0x7F000002);
    ASSERT_EQ(quvNetSetDnsInfoToKernel(servers, 0), 0);
    InstallCaList({{1, 0x01, "ca"}});
    stall_.Start();
    ASSERT_TRUE(stall_.port() != 0);
    StartWeb(&web_, "wildcard");
    Conf(kKey, "%s" + std::string(kDomain) + ":" + std::to_string(web_.port()));
    Registry("np");
  }
  void TearDown() override {
    platform::clock::Reset();
    platform::settings::Reload();
    // Nothing the library did printed a key, an HMAC or a proxy credential.
    for (const std::string& secret : {std::string(kKey), OpensslHmac(kKey, "np_CUSA00001_00"),
                                      std::string("gpsecret"), std::string("gpuser")}) {
      EXPECT_FALSE(log_.Contains(secret)) << secret;
    }
  }

  void InstallCaList(const std::vector<ssl_test::ListCert>& certs) {
    ssl_test::InstallCaList(root_, certs);
  }
  // nginx over TLS with the certificate given, logging what each request carried.
  void StartWeb(quvtest::Peer* web, const std::string& cert, const std::string& more = "") {
    const auto& certs = ssl_test::Certs();
    ASSERT_TRUE(web->StartNginx(
        "access_log req.log seen;\n"
        "location /plo/s400/ { return 400; }\n"
        "location /plo/s403/ { return 403; }\n"
        "location /plo/s404/ { return 404; }\n"
        "location /plo/s500/ { return 500; }\n"
        "location /plo/s501/ { return 501; }\n"
        "location /plo/s503/ { return 503; }\n"
        "location /plo/loop/ { return 302 /plo/loop/again; }\n"
        "location /plo/stall/ { proxy_pass http://127.0.0.1:" +
            std::to_string(stall_.port()) + "; }\n" + more,
        "log_format seen '$request_uri|$http_authorization|$http_proxy_authorization|"
        "$http_user_agent|$http_accept|$http_accept_encoding';",
        certs.Path(cert + "-chain.pem"), certs.Path(cert + ".key")))
        << web->why();
  }
  void Conf(const std::string& key, const std::string& pattern) {
    std::string text;
    if (!key.empty()) text += "game_patch_hmac_key = " + key + "\n";
    if (!pattern.empty()) text += "game_patch_host_pattern = " + pattern + "\n";
    root_.WriteFile("/etc/yolcore.conf", text, 0600);
    platform::settings::Reload();
  }
  // The registry: the environment's name ("" for none) and further entries.
  void Registry(const std::string& env, std::vector<quvtools::RegEntry> more = {}) {
    if (!env.empty()) more.push_back(quvtools::StrEntry(kQuvGameUpdateRegKeyQonEnv, env));
    quvtools::RegImage image;
    image.entries = std::move(more);
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    ASSERT_EQ(quvRegMgrModuleStart(), 0);
  }
  void Serve(const std::string& path, const std::string& body, quvtest::Peer* web = nullptr) {
    (web ? web : &web_)->WriteFile("www" + path, body);
  }
  // The request lines nginx logged: uri|authorization|proxy authorization|agent|accept|encoding.
  // nginx writes a line once the answer is out, so a client may be done before it is there:
  // SeenAtLeast waits (real time, bounded) for n lines; Seen ends the server first and reads all.
  static std::vector<std::string> ReadLog(const quvtest::Peer& web) {
    std::vector<std::string> out;
    std::ifstream log(web.dir() + "/req.log");
    for (std::string line; std::getline(log, line);) out.push_back(line);
    return out;
  }
  static std::vector<std::string> SeenAtLeast(const quvtest::Peer& web, size_t n) {
    std::vector<std::string> lines = ReadLog(web);
    for (int i = 0; i < 2000 && lines.size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lines = ReadLog(web);
    }
    return lines;
  }
  static std::vector<std::string> Seen(quvtest::Peer& web) {
    web.Stop();
    return ReadLog(web);
  }

  quvtest::LogCapture log_;
  quvtest::NetNs ns_;
  quvtest::TempRoot root_;
  quvtest::DnsServer dns_;
  SilentServer stall_;
  quvtest::Peer web_;
};

inline const std::string kTwoPackages =
    VersionFile(Package({.version = "01.02",
                         .size = "2000",
                         .manifest = "http://cdn.example.test/m2.json",
                         .type = "cumulative",
                         .systemVer = "16777216",
                         .content = "<paramsfo><title>Patch 2</title></paramsfo>"
                                    "<change_info url=\"http://info.example.test/2\"/>"}) +
                    Package({.version = "01.01", .size = "1000", .sha1 = std::string(40, 'a')}),
                "name=\"release\"");

}  // namespace game_update_test
