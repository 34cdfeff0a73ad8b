// The game patch version check end to end: version files fetched from nginx over TLS (the test
// root in the built-in CA list's group 1) by a host name that a scripted name server answers,
// the URL's HMAC segment checked against `openssl dgst`, the server's answers, certificate
// refusals, the handle's states (abort and end during a stalled answer on a driven clock), and
// the explicit proxy (tinyproxy with Basic authentication).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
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

namespace {

using game_update_test::kContentId;
using game_update_test::Package;
using game_update_test::Pkg;
using game_update_test::VersionFile;
using quv::Updater::GameUpdate::ContextOf;
using quv::Updater::GameUpdate::HttpOf;

// Made-up test keys.
constexpr const char* kKey = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* kOtherKey =
    "ffeeddccbbaa99887766554433221100f0e1d2c3b4a5968778695a4b3c2d1e0f";
constexpr const char* kTitle = "CUSA00001_00";
constexpr const char* kDomain = ".wild.example.test";
constexpr int32_t kRegNoSuchKey = int32_t(0x800D0105);

// `openssl dgst` as the HMAC peer: the lower-case hexadecimal HMAC-SHA256 of the message.
std::string OpensslHmac(const std::string& key, const std::string& message) {
  const std::string out = quvtest::Capture(
      "printf '%s' '" + message + "' | openssl dgst -sha256 -mac HMAC -macopt hexkey:" + key);
  const size_t eq = out.rfind("= ");
  return eq == std::string::npos ? "" : out.substr(eq + 2, 64);
}

// Where the version file of a title lies for an environment.
std::string FilePath(const std::string& env, const std::string& title, bool fake = false,
                     const std::string& key = kKey) {
  return "/plo/" + env + "/" + title + "/" + OpensslHmac(key, env + "_" + title) + "/" + title +
         (fake ? "-f-ver.xml" : "-ver.xml");
}

QuvGameUpdateInitParamInternal Param(const std::string& title = kTitle,
                                     const std::string& version = "",
                                     const std::string& request = "") {
  QuvGameUpdateInitParamInternal p{};
  p.allocate = std::malloc;
  p.release = std::free;
  std::snprintf(p.titleId, sizeof p.titleId, "%s", title.c_str());
  std::snprintf(p.appVersion, sizeof p.appVersion, "%s", version.c_str());
  std::snprintf(p.contentId, sizeof p.contentId, "%s", kContentId);
  p.systemVersion = 0x01000000;
  std::snprintf(p.requestTitleId, sizeof p.requestTitleId, "%s", request.c_str());
  return p;
}

// An allocator whose release looks for a secret in each block before it frees it.
std::atomic<int> g_secretsFreed{0};
constexpr size_t kSizeHeader = 16;
void* AllocateCounted(size_t size) {
  auto* p = static_cast<uint8_t*>(std::malloc(size + kSizeHeader));
  std::memcpy(p, &size, sizeof size);
  return p + kSizeHeader;
}
void ReleaseScanned(void* block) {
  uint8_t* p = static_cast<uint8_t*>(block) - kSizeHeader;
  size_t size = 0;
  std::memcpy(&size, p, sizeof size);
  if (memmem(block, size, "gpsecret", 8) != nullptr ||
      memmem(block, size, "gpuser", 6) != nullptr) {
    ++g_secretsFreed;
  }
  std::free(p);
}

int32_t Init(QuvGameUpdateHandleInternal* h, const QuvGameUpdateInitParamInternal& p = Param()) {
  return quvGameUpdateInitInternal(&p, h);
}

// One check: Init, Run, every package, Term.
struct Check {
  int32_t init = 0;
  int32_t run = 0;
  QuvGameUpdateResultInternal result{};
  std::vector<QuvGameUpdatePkgInfo> packages;
};

Check RunCheck(const QuvGameUpdateInitParamInternal& param) {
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
  static std::vector<std::string> Seen(const quvtest::Peer& web) {
    std::vector<std::string> out;
    std::ifstream log(web.dir() + "/req.log");
    for (std::string line; std::getline(log, line);) out.push_back(line);
    return out;
  }

  quvtest::LogCapture log_;
  quvtest::NetNs ns_;
  quvtest::TempRoot root_;
  quvtest::DnsServer dns_;
  SilentServer stall_;
  quvtest::Peer web_;
};

const std::string kTwoPackages =
    VersionFile(Package({.version = "01.02",
                         .size = "2000",
                         .manifest = "http://cdn.example.test/m2.json",
                         .type = "cumulative",
                         .systemVer = "16777216",
                         .content = "<paramsfo><title>Patch 2</title></paramsfo>"
                                    "<change_info url=\"http://info.example.test/2\"/>"}) +
                    Package({.version = "01.01", .size = "1000", .sha1 = std::string(40, 'a')}),
                "name=\"release\"");

TEST_F(GameUpdateTest, FetchesTheVersionFileAtItsHmacPath) {
  // The library's HMAC and openssl's agree on the message "ENV_TITLE".
  char hmac[quv::Updater::GameUpdate::kHmacHexSize] = {};
  ASSERT_EQ(quv::Updater::GameUpdate::GameUpdateGetHmacSha256Str("np", kTitle, hmac, sizeof hmac),
            0);
  ASSERT_EQ(std::string(hmac, sizeof hmac), OpensslHmac(kKey, "np_CUSA00001_00"));
  ASSERT_EQ(OpensslHmac(kKey, "np_CUSA00001_00").size(), 64u);

  Serve(FilePath("np", kTitle), kTwoPackages);
  Check c = RunCheck(Param(kTitle, "01.00"));
  ASSERT_EQ(c.init, 0);
  ASSERT_EQ(c.run, 0);
  EXPECT_EQ(c.result.kind, kQuvGameUpdateKindPatch);
  EXPECT_STREQ(c.result.version, "01.02");
  EXPECT_EQ(c.result.requiredSystemVersion, 16777216u);
  EXPECT_STREQ(c.result.tagName, "release");
  EXPECT_STREQ(c.result.title, "Patch 2");
  EXPECT_STREQ(c.result.changeInfoUrl, "http://info.example.test/2");
  EXPECT_EQ(c.result.packageCount, 2);
  EXPECT_EQ(c.result.flags, 0u);
  ASSERT_EQ(c.packages.size(), 2u);
  EXPECT_EQ(c.packages[0].size, 1000u);
  EXPECT_EQ(c.packages[0].sha1[0], 0xAA);
  EXPECT_STREQ(c.packages[0].manifestUrl, "http://cdn.example.test/01.01.json");
  EXPECT_EQ(c.packages[0].packageType, kQuvGameUpdatePkgIncremental);
  EXPECT_EQ(c.packages[1].size, 2000u);
  EXPECT_EQ(c.packages[1].sha1[0], 0x01);
  EXPECT_STREQ(c.packages[1].manifestUrl, "http://cdn.example.test/m2.json");
  EXPECT_EQ(c.packages[1].packageType, kQuvGameUpdatePkgCumulative);

  // One GET with nothing but the user agent: no Accept fields, no credentials.
  const std::vector<std::string> seen = Seen(web_);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].substr(0, seen[0].find('|')), FilePath("np", kTitle));
  EXPECT_NE(seen[0].find("|-|-|DromGameUpdate/1.00 "), std::string::npos) << seen[0];
  EXPECT_EQ(seen[0].substr(seen[0].size() - 4), "|-|-") << seen[0];
  bool asked = false;
  for (const auto& q : dns_.Requests()) asked |= q.name == "np.wild.example.test";
  EXPECT_TRUE(asked);

  // The request title id replaces the title id in the URL; a newer system software comes first.
  Serve(FilePath("np", "CUSA09999_00"),
        VersionFile(Package({.version = "01.01", .systemVer = "16777217"})));
  c = RunCheck(Param(kTitle, "", "CUSA09999_00"));
  ASSERT_EQ(c.run, 0);
  EXPECT_EQ(c.result.kind, kQuvGameUpdateKindNeedSystem);
  EXPECT_EQ(c.result.requiredSystemVersion, 16777217u);
  EXPECT_EQ(c.packages.size(), 1u);
  EXPECT_EQ(Seen(web_).size(), 2u);

  // Another key makes another path, which the server does not know.
  Conf(kOtherKey, "%s" + std::string(kDomain) + ":" + std::to_string(web_.port()));
  c = RunCheck(Param());
  EXPECT_EQ(c.run, 0);
  EXPECT_EQ(c.result.kind, kQuvGameUpdateKindNone);
  EXPECT_EQ(c.result.flags, kQuvGameUpdateFlagMandatory);
  ASSERT_EQ(Seen(web_).size(), 3u);
  EXPECT_EQ(Seen(web_)[2].substr(0, Seen(web_)[2].find('|')),
            FilePath("np", kTitle, false, kOtherKey));
}

TEST_F(GameUpdateTest, OnlyProdQaReadsTheFakeFinalizedFile) {
  struct Case {
    std::string env;
    int32_t fakeFinalized;  // -1: no setting
    bool fakeFile;
  };
  const Case cases[] = {
      {"PROD-QA", 1, true},  {"prod-qa", 1, true}, {"prod-qa", -1, false},
      {"prod-qa", 2, false}, {"np", 1, false},
  };
  for (const Case& c : cases) {
    Serve(FilePath(c.env, kTitle, false), VersionFile(Package({.version = "01.01"})));
    Serve(FilePath(c.env, kTitle, true), VersionFile(Package({.version = "01.02"})));
    std::vector<quvtools::RegEntry> more;
    if (c.fakeFinalized >= 0) {
      more.push_back(quvtools::IntEntry(kQuvGameUpdateRegKeyFakeFinalized, c.fakeFinalized));
    }
    Registry(c.env, more);
    Check check = RunCheck(Param());
    ASSERT_EQ(check.run, 0) << c.env;
    EXPECT_STREQ(check.result.version, c.fakeFile ? "01.02" : "01.01") << c.env;
    const std::string last = Seen(web_).back();
    EXPECT_EQ(last.substr(0, last.find('|')), FilePath(c.env, kTitle, c.fakeFile)) << c.env;
  }
}

TEST_F(GameUpdateTest, ServerAnswers) {
  // Bodies of 65,535 and 65,536 bytes: a version file padded with a comment.
  const std::string file = VersionFile(Package({.version = "01.01"}));
  auto padded = [&](size_t size) {
    const std::string open = "<!--", close = "-->";
    return file + open + std::string(size - file.size() - open.size() - close.size(), 'x') + close;
  };
  Serve(FilePath("max", kTitle), padded(65535));
  Serve(FilePath("big", kTitle), padded(65536));
  Serve(FilePath("empty", kTitle), "");
  struct Case {
    std::string env;
    int32_t rc;
    int32_t kind;
    uint32_t flags;
  };
  const Case cases[] = {
      {"s403", 0, kQuvGameUpdateKindNone, kQuvGameUpdateFlagMandatory},
      {"s404", 0, kQuvGameUpdateKindNone, kQuvGameUpdateFlagMandatory},
      {"s500", 0, kQuvGameUpdateKindNone, kQuvGameUpdateFlagMandatory},
      {"s501", 0, kQuvGameUpdateKindNone, kQuvGameUpdateFlagMandatory},
      {"s503", 0, kQuvGameUpdateKindNone, kQuvGameUpdateFlagMandatory},
      {"s400", kQuvGameUpdateErrBadAnswer, -1, 0},
      {"loop", kQuvGameUpdateErrBadAnswer, -1, 0},
      {"big", kQuvGameUpdateErrBadAnswer, -1, 0},
      {"max", 0, kQuvGameUpdateKindPatch, 0},
      {"empty", 0, kQuvGameUpdateKindNone, 0},
  };
  for (const Case& c : cases) {
    Registry(c.env);
    QuvGameUpdateResultInternal result{};
    result.kind = -1;
    QuvGameUpdateHandleInternal h{};
    ASSERT_EQ(Init(&h), 0) << c.env;
    EXPECT_EQ(quvGameUpdateRunInternal(&h, &result), c.rc) << c.env;
    EXPECT_EQ(result.kind, c.kind) << c.env;
    EXPECT_EQ(result.flags, c.flags) << c.env;
    QuvGameUpdatePkgInfo info{};
    EXPECT_EQ(quvGameUpdateGetPkgInfoInternal(&h, 0, &info),
              c.kind == kQuvGameUpdateKindPatch ? 0 : kQuvGameUpdateErrNoPackage)
        << c.env;
    EXPECT_EQ(quvGameUpdateTermInternal(&h), 0);
  }
}

TEST_F(GameUpdateTest, CertificatesThatAreRefused) {
  Serve(FilePath("np", kTitle), kTwoPackages);
  // A certificate for another name.
  quvtest::Peer wrong;
  StartWeb(&wrong, "wronghost");
  Serve(FilePath("np", kTitle), kTwoPackages, &wrong);
  Conf(kKey, "%s" + std::string(kDomain) + ":" + std::to_string(wrong.port()));
  EXPECT_EQ(RunCheck(Param()).run, kQuvSslErrorVerifyHostName);
  Conf(kKey, "%s" + std::string(kDomain) + ":" + std::to_string(web_.port()));
  // Roots the list does not trust, or trusts outside group 1.
  InstallCaList({{1, 0x01, "other-ca"}});
  EXPECT_EQ(RunCheck(Param()).run, kQuvSslErrorVerifyNoTrustedRoot);
  InstallCaList({{2, 0x01, "ca"}});
  EXPECT_EQ(RunCheck(Param()).run, kQuvSslErrorVerifyNoTrustedRoot);
  // With the root back in group 1 the same server is taken, until its certificate has expired.
  InstallCaList({{1, 0x01, "ca"}});
  EXPECT_EQ(RunCheck(Param()).result.kind, kQuvGameUpdateKindPatch);
  platform::clock::SetRealtimeUs(platform::clock::RealtimeUs() +
                                 int64_t(20) * 366 * 86400 * 1000000);
  EXPECT_EQ(RunCheck(Param()).run, kQuvSslErrorVerifyExpired);
  EXPECT_EQ(Seen(web_).size(), 1u) << "only the trusted exchange reached the server";
  EXPECT_TRUE(Seen(wrong).empty());
}

TEST_F(GameUpdateTest, TestSwitchAnswersWithoutTheServer) {
  Registry("np", {quvtools::IntEntry(kQuvGameUpdateRegKeyTestPatch, 1)});
  QuvGameUpdateHandleInternal h{};
  ASSERT_EQ(Init(&h), 0);
  QuvGameUpdateResultInternal r{};
  r.packageCount = 77;
  std::snprintf(r.title, sizeof r.title, "kept");
  ASSERT_EQ(quvGameUpdateRunInternal(&h, &r), 0);
  EXPECT_EQ(r.kind, kQuvGameUpdateKindPatch);
  EXPECT_STREQ(r.version, "00.00");
  EXPECT_EQ(r.flags, 0x12u);
  EXPECT_EQ(r.packageCount, 77);
  EXPECT_STREQ(r.title, "kept");
  QuvGameUpdatePkgInfo info{};
  EXPECT_EQ(quvGameUpdateGetPkgInfoInternal(&h, 0, &info), kQuvGameUpdateErrNoPackage);
  EXPECT_EQ(quvGameUpdateTermInternal(&h), 0);
  EXPECT_TRUE(Seen(web_).empty());
  EXPECT_EQ(dns_.Count(), 0u);
}

TEST_F(GameUpdateTest, HandleStates) {
  Serve(FilePath("np", kTitle), kTwoPackages);
  QuvGameUpdateHandleInternal empty{};
  QuvGameUpdateResultInternal r{};
  QuvGameUpdatePkgInfo info{};
  EXPECT_EQ(quvGameUpdateRunInternal(&empty, &r), kQuvGameUpdateErrNoContext);
  EXPECT_EQ(quvGameUpdateGetPkgInfoInternal(&empty, 0, &info), kQuvGameUpdateErrNoContext);
  EXPECT_EQ(quvGameUpdateAbortInternal(&empty), kQuvGameUpdateErrNoContext);
  EXPECT_EQ(quvGameUpdateTermInternal(&empty), kQuvGameUpdateErrNoContext);
  EXPECT_EQ(quvGameUpdateRunInternal(nullptr, &r), kQuvGameUpdateErrInvalidArg);
  EXPECT_EQ(quvGameUpdateRunInternal(&empty, nullptr), kQuvGameUpdateErrInvalidArg);
  EXPECT_EQ(quvGameUpdateGetPkgInfoInternal(nullptr, 0, &info), kQuvGameUpdateErrInvalidArg);
  EXPECT_EQ(quvGameUpdateGetPkgInfoInternal(&empty, 0, nullptr), kQuvGameUpdateErrInvalidArg);
  EXPECT_EQ(quvGameUpdateAbortInternal(nullptr), kQuvGameUpdateErrInvalidArg);
  EXPECT_EQ(quvGameUpdateTermInternal(nullptr), kQuvGameUpdateErrInvalidArg);
  EXPECT_EQ(quvGameUpdateInitInternal(nullptr, &empty), kQuvGameUpdateErrInvalidArg);

  QuvGameUpdateHandleInternal h{};
  ASSERT_EQ(Init(&h), 0);
  EXPECT_EQ(ContextOf(&h)->state, 1);
  EXPECT_EQ(quvGameUpdateGetPkgInfoInternal(&h, 0, &info), kQuvGameUpdateErrNoPackage);
  EXPECT_EQ(quvGameUpdateAbortInternal(&h), 0) << "nothing to abort";
  ASSERT_EQ(quvGameUpdateRunInternal(&h, &r), 0);
  EXPECT_EQ(ContextOf(&h)->state, 4);
  EXPECT_EQ(quvGameUpdateGetPkgInfoInternal(&h, 1, &info), 0);
  EXPECT_EQ(quvGameUpdateGetPkgInfoInternal(&h, 2, &info), kQuvGameUpdateErrNoPackage);
  EXPECT_EQ(quvGameUpdateGetPkgInfoInternal(&h, -1, &info), kQuvGameUpdateErrNoPackage);
  // A second run answers 0 and leaves the answer as it was.
  QuvGameUpdateResultInternal again{};
  again.kind = 9;
  EXPECT_EQ(quvGameUpdateRunInternal(&h, &again), 0);
  EXPECT_EQ(again.kind, 9);
  EXPECT_EQ(Seen(web_).size(), 1u);
  EXPECT_EQ(quvGameUpdateTermInternal(&h), 0);
  EXPECT_EQ(quvGameUpdateTermInternal(&h), kQuvGameUpdateErrNoContext);
}

TEST_F(GameUpdateTest, InitRefusesWhatCannotMakeASafeRequest) {
  struct Case {
    const char* what;
    QuvGameUpdateInitParamInternal param;
    int32_t rc;
  };
  QuvGameUpdateInitParamInternal reserved = Param();
  reserved.reserved = 1;
  QuvGameUpdateInitParamInternal noAlloc = Param();
  noAlloc.allocate = nullptr;
  QuvGameUpdateInitParamInternal unterminated = Param();
  std::memset(unterminated.titleId, 'A', sizeof unterminated.titleId);
  const Case cases[] = {
      {"a title id that climbs", Param("../x"), kQuvGameUpdateErrInvalidArg},
      {"a request title id with a slash", Param(kTitle, "", "CUSA/0001"),
       kQuvGameUpdateErrInvalidArg},
      {"an empty title id", Param(""), kQuvGameUpdateErrInvalidArg},
      {"an unterminated title id", unterminated, kQuvGameUpdateErrInvalidArg},
      {"version 1.2", Param(kTitle, "1.2"), kQuvGameUpdateErrInvalidArg},
      {"reserved word", reserved, kQuvGameUpdateErrInvalidArg},
      {"no allocation function", noAlloc, kQuvGameUpdateErrInvalidArg},
  };
  for (const Case& c : cases) {
    QuvGameUpdateHandleInternal h{&h, &h, &h};
    EXPECT_EQ(quvGameUpdateInitInternal(&c.param, &h), c.rc) << c.what;
    EXPECT_EQ(h.context, nullptr) << c.what;
    EXPECT_EQ(h.http, nullptr) << c.what;
  }
  // Settings: the environment's name, the key and the host. The URL is "https://", the host
  // (here N letters and ".np"), "/plo/np/", the title, "/", 64 digits, "/", the title and
  // "-ver.xml": 117 + N characters.
  constexpr size_t kHostFor256 = 256 - 117;
  const std::string host = "%s" + std::string(kDomain) + ":" + std::to_string(web_.port());
  struct SettingCase {
    const char* what;
    std::string env, key, pattern;
    int32_t rc;
  };
  const SettingCase settings[] = {
      {"no environment", "", kKey, host, kRegNoSuchKey},
      {"an environment with a slash", "n/p", kKey, host, kQuvGameUpdateErrInvalidArg},
      {"an environment with a dot", "n.p", kKey, host, kQuvGameUpdateErrInvalidArg},
      {"no key", "np", "", host, kQuvGameUpdateErrInvalidArg},
      {"a short key", "np", std::string(kKey).substr(2), host, kQuvGameUpdateErrInvalidArg},
      {"a key that is not hexadecimal", "np", "x" + std::string(kKey).substr(1), host,
       kQuvGameUpdateErrInvalidArg},
      {"no host", "np", kKey, "", kQuvGameUpdateErrInvalidArg},
      {"a URL of 256 characters", "np", kKey, std::string(kHostFor256, 'h') + ".%s",
       kQuvGameUpdateErrInvalidArg},
  };
  for (const SettingCase& c : settings) {
    Registry(c.env);
    Conf(c.key, c.pattern);
    QuvGameUpdateHandleInternal h{};
    EXPECT_EQ(Init(&h), c.rc) << c.what;
    EXPECT_EQ(h.context, nullptr) << c.what;
  }
  // One character less fits.
  Registry("np");
  Conf(kKey, std::string(kHostFor256 - 1, 'h') + ".%s");
  QuvGameUpdateHandleInternal h{};
  EXPECT_EQ(Init(&h), 0);
  EXPECT_EQ(quvGameUpdateTermInternal(&h), 0);
  EXPECT_TRUE(Seen(web_).empty()) << "nothing was sent";
  EXPECT_EQ(dns_.Count(), 0u);
}

// A run of the handle on a thread of its own, against the server that never answers.
struct StalledRun {
  explicit StalledRun(QuvGameUpdateHandleInternal* h)
      : thread([this, h] { result = quvGameUpdateRunInternal(h, &answer); }) {}
  std::atomic<int32_t> result{1};
  QuvGameUpdateResultInternal answer{};
  std::thread thread;
};

TEST_F(GameUpdateTest, AbortEndsAStalledRun) {
  Registry("stall");
  QuvGameUpdateHandleInternal h{};
  ASSERT_EQ(Init(&h), 0);
  StalledRun runner(&h);
  std::atomic<int32_t>& run = runner.result;
  EXPECT_TRUE(stall_.Accept()) << "the request reached the server";
  QuvGameUpdateResultInternal other{};
  EXPECT_EQ(quvGameUpdateRunInternal(&h, &other), kQuvGameUpdateErrBusy);
  EXPECT_EQ(quvGameUpdateAbortInternal(&h), 0);
  runner.thread.join();
  EXPECT_EQ(run.load(), kQuvGameUpdateErrAborted);
  EXPECT_EQ(ContextOf(&h)->state, 4);
  QuvGameUpdatePkgInfo info{};
  EXPECT_EQ(quvGameUpdateGetPkgInfoInternal(&h, 0, &info), kQuvGameUpdateErrNoPackage);
  EXPECT_EQ(quvGameUpdateTermInternal(&h), 0);
}

TEST_F(GameUpdateTest, TermWaitsForTheRunInStepsOf100ms) {
  Registry("stall");
  QuvGameUpdateHandleInternal h{};
  ASSERT_EQ(Init(&h), 0);
  StalledRun runner(&h);
  std::atomic<int32_t>& run = runner.result;
  EXPECT_TRUE(stall_.Accept());
  quvtest::FreezeClock();
  const uint64_t sleeps = platform::clock::SleepCount();
  std::atomic<bool> ended{false};
  std::atomic<int32_t> term{1};
  std::thread ender([&] {
    term = quvGameUpdateTermInternal(&h);
    ended = true;
  });
  // The end aborts the run, which returns at once; the end itself sleeps its first step.
  runner.thread.join();
  EXPECT_EQ(run.load(), kQuvGameUpdateErrAborted);
  for (int i = 0; i < 20000 && platform::clock::SleepCount() == sleeps; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(platform::clock::SleepCount(), sleeps);
  EXPECT_TRUE(quvtest::WaitForQuiet(1));
  platform::clock::Advance(99'999);
  EXPECT_TRUE(quvtest::WaitForQuiet(1));
  EXPECT_FALSE(ended.load()) << "still in its first step";
  platform::clock::Advance(1);
  EXPECT_TRUE(quvtest::WaitForDone(ended));
  ender.join();
  EXPECT_EQ(term.load(), 0);
  EXPECT_EQ(h.context, nullptr);
}

// The explicit proxy of the registry, and a server that asks for credentials.
class GameUpdateProxyTest : public GameUpdateTest {
 protected:
  void SetUp() override {
    GameUpdateTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The proxy resolves the server's name itself: "localhost", with the certificate for it.
    StartWeb(&local_, "server",
             "location /plo/localhost/AUTH00001_00/ { auth_basic \"gp\"; "
             "auth_basic_user_file users; }\n");
    local_.WriteFile("users", "gpuser:{PLAIN}gpsecret\n");
    ASSERT_TRUE(proxy_.StartTinyproxy("BasicAuth gpuser gpsecret")) << proxy_.why();
    Conf(kKey, "%s:" + std::to_string(local_.port()));
    Serve(FilePath("localhost", kTitle), kTwoPackages, &local_);
    Serve(FilePath("localhost", "AUTH00001_00"), kTwoPackages, &local_);
  }
  void Proxy(int32_t port, const std::string& password = "gpsecret") {
    Registry("localhost", {quvtools::IntEntry(kQuvGameUpdateRegKeyProxyFlag, 1),
                           quvtools::StrEntry(kQuvGameUpdateRegKeyProxyServer, "127.0.0.1"),
                           quvtools::IntEntry(kQuvGameUpdateRegKeyProxyPort, port),
                           quvtools::StrEntry(kQuvGameUpdateRegKeyProxyUser, "gpuser"),
                           quvtools::StrEntry(kQuvGameUpdateRegKeyProxyPassword, password)});
  }
  size_t Tunnels() const {
    std::istringstream log(quvtest::ReadHostFile(proxy_.dir() + "/tinyproxy.log"));
    size_t n = 0;
    for (std::string line; std::getline(log, line);) {
      n += line.find("CONNECT localhost:" + std::to_string(local_.port())) != std::string::npos;
    }
    return n;
  }

  quvtest::Peer local_;
  quvtest::Peer proxy_;
};

TEST_F(GameUpdateProxyTest, ProxyCredentialsGoOnlyToTheProxy) {
  Proxy(proxy_.port());
  // The credentials are wiped before their block is given back.
  QuvGameUpdateInitParamInternal scanned = Param();
  scanned.allocate = AllocateCounted;
  scanned.release = ReleaseScanned;
  g_secretsFreed = 0;
  Check c = RunCheck(scanned);
  EXPECT_EQ(g_secretsFreed.load(), 0);
  ASSERT_EQ(c.run, 0);
  EXPECT_EQ(c.result.kind, kQuvGameUpdateKindPatch);
  EXPECT_GE(Tunnels(), 1u);
  // A wrong password: the proxy refuses the tunnel.
  const size_t tunnels = Tunnels();
  Proxy(proxy_.port(), "wrong");
  EXPECT_LT(RunCheck(Param()).run, 0);
  // The server asks for credentials: none are given, and the run fails.
  Proxy(proxy_.port());
  EXPECT_EQ(RunCheck(Param("AUTH00001_00")).run, kQuvGameUpdateErrBadAnswer);
  const std::vector<std::string> seen = Seen(local_);
  ASSERT_EQ(seen.size(), 2u);
  for (const std::string& line : seen) {
    EXPECT_NE(line.find("|-|-|DromGameUpdate"), std::string::npos) << line;
  }
  EXPECT_GT(Tunnels(), tunnels);
}

TEST_F(GameUpdateProxyTest, PortsOutOfRangeMeanNoProxy) {
  for (int32_t port : {0, 65536, -1}) {
    Proxy(port);
    const size_t tunnels = Tunnels();
    Check c = RunCheck(Param());
    ASSERT_EQ(c.run, 0) << port;
    EXPECT_EQ(c.result.kind, kQuvGameUpdateKindPatch) << port;
    EXPECT_EQ(Tunnels(), tunnels) << port;
  }
  EXPECT_EQ(Seen(local_).size(), 3u);
}

}  // namespace
