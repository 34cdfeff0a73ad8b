// Handshakes against nginx serving the test chains: what each chain gives with the default
// options and with the checks turned on, the verify callback's answers and what it is handed, the
// roots that option 0x100 limits the search to, and a trust-anchor search that reads a damaged
// CA list.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "ssl/ssl_internal.h"
#include "ssl/ssl_test_support.h"
#include "tests/support/peers.h"

namespace {

using ssl_test::Certs;

// One nginx per chain, started when first asked for and kept for the suite.
class Servers {
 public:
  uint16_t Port(const std::string& name) {
    auto it = peers_.find(name);
    if (it != peers_.end()) return it->second->port();
    auto peer = std::make_unique<quvtest::Peer>();
    std::string chain = Certs().Path(name + "-chain.pem");
    if (!std::filesystem::exists(chain)) chain = Certs().Path(name + ".pem");
    // The MD5-signed intermediate is refused at OpenSSL's default security level.
    std::string server = name == "server-md5" ? "ssl_ciphers DEFAULT@SECLEVEL=0;" : "";
    if (!peer->StartNginx(server, "", chain, Certs().Path(name + ".key"))) {
      ADD_FAILURE() << "nginx with " << name << ": " << peer->why();
      return 0;
    }
    uint16_t port = peer->port();
    peers_[name] = std::move(peer);
    return port;
  }

 private:
  std::map<std::string, std::unique_ptr<quvtest::Peer>> peers_;
};

Servers* g_servers = nullptr;

struct Outcome {
  int32_t connect = 1;
  int32_t sslError = 1;
  unsigned flags = 0xFFFF;
};

class HandshakeTest : public ssl_test::SslTest {
 protected:
  static void SetUpTestSuite() { g_servers = new Servers; }
  static void TearDownTestSuite() {
    delete g_servers;
    g_servers = nullptr;
  }

  // A connection to the nginx of `server` for `host`, set up by `setup`, connected once.
  template <typename Setup>
  Outcome Handshake(const std::string& server, const char* host, Setup setup) {
    Outcome out;
    uint16_t port = g_servers->Port(server);
    if (port == 0) return out;
    int s = ssl_test::ConnectTcp(port);
    EXPECT_GE(s, 0);
    int id = quvSslCreateSslConnection(ctx_, s, host);
    EXPECT_GT(id, 0);
    setup(id);
    out.connect = quvSslConnect(id);
    EXPECT_EQ(quvSslGetSslError(id, &out.sslError, &out.flags), 0);
    quvSslClose(id);
    quvSslDeleteSslConnection(id);
    quvNetSocketClose(s);
    return out;
  }
  Outcome Handshake(const std::string& server, const char* host = "localhost") {
    return Handshake(server, host, [](int) {});
  }
};

TEST_F(HandshakeTest, ChainsUnderDefaultAndCheckedOptions) {
  ssl_test::InstallCaList(root_, {{1, 0x01, "ca"}, {1, 0x02, "ecdsa-ca"}});
  constexpr unsigned kTimes = kQuvSslOptionNotAfter | kQuvSslOptionNotBefore;
  struct Case {
    const char* server;
    const char* host;
    int options;  // -1: the default 0x425; else exactly these bits
    int32_t connect;
    unsigned flags;
  } cases[] = {
      {"server", "localhost", -1, 0, 0},
      {"server", "LocalHost", -1, 0, 0},  // letter case is ignored
      {"server-root", "localhost", 0x43D, 0, 0},
      // The time checks are off by default: the clock may be wrong before network time.
      {"expired", "localhost", -1, 0, 0},
      {"expired", "localhost", 0x425 | kTimes, kQuvSslErrorVerifyExpired, 0x08},
      {"notyet", "localhost", -1, 0, 0},
      {"notyet", "localhost", 0x425 | kTimes, kQuvSslErrorVerifyNotYetValid, 0x10},
      // Host name first whatever else is found.
      {"expired", "other.example.test", 0x3D, kQuvSslErrorVerifyHostName, 0x0C},
      {"notyet", "other.example.test", 0x3D, kQuvSslErrorVerifyHostName, 0x14},
      {"wronghost", "localhost", -1, kQuvSslErrorVerifyHostName, 0x04},
      {"wronghost", "wrong.example.test", -1, 0, 0},
      {"wildcard", "a.wild.example.test", -1, 0, 0},
      {"wildcard", "a.b.wild.example.test", -1, kQuvSslErrorVerifyHostName, 0x04},
      {"wildcard", "wild.example.test", -1, kQuvSslErrorVerifyHostName, 0x04},
      {"untrusted", "localhost", -1, kQuvSslErrorVerifyNoTrustedRoot, 0x20},
      {"selfsigned", "localhost", -1, kQuvSslErrorVerifyNoTrustedRoot, 0x20},
      // Signature algorithms the engine counts as weak: MD5 and any ECDSA.
      {"server-md5", "localhost", -1, kQuvSslErrorVerify, 0x02},
      {"ecdsa-server", "localhost", -1, kQuvSslErrorVerify, 0x02},
      // Without the trust check no chain certificate is examined, so no weak signature either.
      {"ecdsa-server", "localhost", 0x405, 0, 0},
      {"untrusted", "localhost", 0x405, 0, 0},
      // Only the host name asked for: an untrusted chain with the right name passes.
      {"untrusted", "other.example.test", 0x405, kQuvSslErrorVerifyHostName, 0x04},
      {"untrusted", "other.example.test", -1, kQuvSslErrorVerifyHostName, 0x24},
      // A leaf signed by another key under a root of the trusted root's name, and a client's
      // certificate (its key usage is not a server's): faults of their own, whatever the names.
      {"forged", "localhost", -1, kQuvSslErrorVerify, 0x02},
      {"client", "quv-test-client", -1, kQuvSslErrorVerify, 0x02},
      // The common name counts only without DNS names; an address only against IP addresses.
      {"cn-beside-dns", "localhost", -1, kQuvSslErrorVerifyHostName, 0x04},
      {"ip-only", "localhost", -1, 0, 0},
      {"server", "127.0.0.1", -1, 0, 0},
      {"ip-only", "127.0.0.1", -1, 0, 0},
      {"dns-address", "127.0.0.1", -1, kQuvSslErrorVerifyHostName, 0x04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " " + c.host + " " + std::to_string(c.options));
    Outcome o = Handshake(c.server, c.host, [&](int id) {
      if (c.options < 0) return;
      EXPECT_EQ(quvSslDisableOptionInternalInsecure(id, kQuvSslOptionMaskInternal), 0);
      EXPECT_EQ(quvSslEnableOptionInternal(id, unsigned(c.options)), 0);
    });
    EXPECT_EQ(o.connect, c.connect);
    EXPECT_EQ(o.flags, c.flags);
    EXPECT_EQ(o.sslError, c.flags ? kQuvSslErrorVerify : 0);
  }
}

// "Now" is the daemon's clock, in UTC whatever the time zone. The expired chain's server
// certificate ends at 2011-01-01 00:00:00 UTC; only the notAfter check is asked for, since its
// intermediate is not valid before 2026.
TEST_F(HandshakeTest, ValidityIsJudgedOnTheDaemonsClockInUtc) {
  platform::clock::SetTimeZone({-9 * 60, 0});  // nine hours east
  constexpr int64_t k20110101 = 1293840000LL * 1000000;
  struct Case {
    int64_t now_us;
    int32_t connect;
    unsigned flags;
  } cases[] = {
      {k20110101 - 1800LL * 1000000, 0, 0},  // 23:30 UTC, 08:30 the next day locally
      {k20110101 + 1800LL * 1000000, kQuvSslErrorVerifyExpired, kQuvSslVerifyFlagExpired},
  };
  for (const Case& c : cases) {
    platform::clock::SetRealtimeUs(c.now_us);
    Outcome o = Handshake("expired", "localhost", [](int id) {
      EXPECT_EQ(quvSslEnableOption(id, kQuvSslOptionNotAfter), 0);
    });
    EXPECT_EQ(o.connect, c.connect) << c.now_us;
    EXPECT_EQ(o.flags, c.flags);
  }
  // Back then the valid chain was not valid yet.
  Outcome o = Handshake("server", "localhost", [](int id) {
    EXPECT_EQ(quvSslEnableOption(id, kQuvSslOptionNotBefore), 0);
  });
  EXPECT_EQ(o.connect, kQuvSslErrorVerifyNotYetValid);
}

TEST_F(HandshakeTest, VerificationOffAcceptsAnyChainWithoutCallingBack) {
  int called = 0;
  auto count = [](int, unsigned, QuvSslBlob**, int, void* arg) {
    ++*static_cast<int*>(arg);
    return -1;
  };
  Outcome o = Handshake("untrusted", "elsewhere.example.test", [&](int id) {
    EXPECT_EQ(quvSslSetVerifyCallback(id, count, &called), 0);
    EXPECT_EQ(quvSslDisableOption(id, kQuvSslOptionVerify), 0);
  });
  EXPECT_EQ(o.connect, 0);
  EXPECT_EQ(called, 0);
  EXPECT_EQ(o.sslError, 0);
  EXPECT_EQ(o.flags, 0u);
}

// What the callback saw of one handshake.
struct Seen {
  int calls = 0;
  int ctxId = 0;
  unsigned flags = 0;
  std::vector<std::string> subjects;  // of the certificates handed in, in order
  int answer = 0;
};

std::string SubjectOf(const QuvSslBlob* blob) {
  const unsigned char* p = blob->data;
  X509* x = d2i_X509(nullptr, &p, long(blob->size));
  if (x == nullptr) return "?";
  char text[256];
  X509_NAME_oneline(X509_get_subject_name(x), text, sizeof text);
  X509_free(x);
  return text;
}

int Record(int ctxId, unsigned flags, QuvSslBlob** certs, int count, void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  ++seen->calls;
  seen->ctxId = ctxId;
  seen->flags = flags;
  seen->subjects.clear();
  for (int i = 0; i < count; ++i) seen->subjects.push_back(SubjectOf(certs[i]));
  return seen->answer;
}

TEST_F(HandshakeTest, VerifyCallbackDecidesAndSeesTheExaminedChain) {
  const std::string leaf = "/CN=localhost", inter = "/CN=Quv Test Intermediate CA",
                    root = "/CN=Quv Test Root CA";
  struct Case {
    const char* server;
    int answer;
    unsigned clear;  // options cleared
    int32_t connect;
    unsigned flags;
    std::vector<std::string> subjects;
  } cases[] = {
      // The server's certificate, the intermediate sent with it, then the anchor found.
      {"server", 0, 0, 0, 0, {leaf, inter, root}},
      {"server-root", 0, 0, 0, 0, {leaf, root}},
      // No anchor: only the certificate whose issuer was searched for.
      {"untrusted", 0, 0, 0, 0x20, {leaf}},
      {"untrusted", -1, 0, -1, 0x20, {leaf}},
      {"server", -7, 0, -7, 0, {leaf, inter, root}},
      {"wronghost", 1, 0, 0, 0x04, {"/CN=wrong.example.test", inter, root}},
      // Without the trust check no search runs: nothing is handed in.
      {"server", 0, kQuvSslOptionTrustedRoot, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " answering " + std::to_string(c.answer));
    Seen seen;
    seen.answer = c.answer;
    Outcome o = Handshake(c.server, "localhost", [&](int id) {
      EXPECT_EQ(quvSslSetVerifyCallback(id, Record, &seen), 0);
      if (c.clear) {
        EXPECT_EQ(quvSslDisableOption(id, c.clear), 0);
      }
    });
    EXPECT_EQ(o.connect, c.connect);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.ctxId, ctx_);
    EXPECT_EQ(seen.flags, c.flags);
    EXPECT_EQ(o.flags, c.flags);
    EXPECT_EQ(seen.subjects, c.subjects);
  }
  EXPECT_EQ(InUse(), ssl_test::SslTest::InUse()) << "the blobs went back to the pool";
}

TEST_F(HandshakeTest, LoadedRootsComeFirstAndOption100LimitsTheList) {
  // The test CA only in group 2 of the built-in list.
  ssl_test::InstallCaList(root_, {{1, 0x01, "other-ca"}, {2, 0x01, "ca"}});
  EXPECT_EQ(Handshake("server").connect, 0);
  auto group1Only = [](int id) {
    EXPECT_EQ(quvSslEnableOptionInternal(id, kQuvSslOptionGroup1Only), 0);
  };
  EXPECT_EQ(Handshake("server", "localhost", group1Only).connect, kQuvSslErrorVerifyNoTrustedRoot);

  // A root loaded into the context counts under 0x100 too, and is found before the list.
  std::string pem = ssl_test::Pem("ca.pem");
  QuvSslBlob blob = ssl_test::Blob(pem);
  QuvSslBlob* roots[] = {&blob};
  ASSERT_EQ(quvSslLoadCert(ctx_, 1, roots, nullptr, nullptr), 0);
  EXPECT_EQ(Handshake("server", "localhost", group1Only).connect, 0);

  // A loaded intermediate is an anchor of its own (matched by its subject): the search stops at
  // it, and the callback gets the server's certificate and that anchor.
  ASSERT_EQ(quvSslUnloadCert(ctx_), 0);
  std::string inter = ssl_test::Pem("inter.pem");
  blob = ssl_test::Blob(inter);
  ASSERT_EQ(quvSslLoadCert(ctx_, 1, roots, nullptr, nullptr), 0);
  Seen seen;
  Outcome o = Handshake("server", "localhost", [&](int id) {
    group1Only(id);
    EXPECT_EQ(quvSslSetVerifyCallback(id, Record, &seen), 0);
  });
  EXPECT_EQ(o.connect, 0);
  EXPECT_EQ(seen.flags, 0u);
  EXPECT_EQ(seen.subjects,
            (std::vector<std::string>{"/CN=localhost", "/CN=Quv Test Intermediate CA"}));
}

TEST_F(HandshakeTest, DamagedCaListFailsTheSearchAMissingOneIsEmpty) {
  std::string list = root_.ReadFile(quv::ssl::kCaListPath);
  size_t at = list.find("-----\n") + 10;  // a byte inside the first body line
  list[at] = list[at] == 'A' ? 'B' : 'A';
  root_.WriteFile(quv::ssl::kCaListPath, list);
  EXPECT_EQ(Handshake("server").connect, kQuvSslErrorInvalidArgument);
  // A table whose list file is gone is damaged too.
  std::filesystem::remove(root_.Path(quv::ssl::kCaListPath));
  EXPECT_EQ(Handshake("server").connect, int32_t(0x80020002)) << "the list's open error";

  // Without any list the search goes through the loaded roots only: a chain that leads to one
  // through the intermediate the server sends is accepted, and the others are refused for
  // what they are, not for the list's absence.
  std::filesystem::remove(root_.Path(quv::ssl::kCaTablePath));
  EXPECT_EQ(Handshake("server").connect, kQuvSslErrorVerifyNoTrustedRoot);
  std::string pem = ssl_test::Pem("ca.pem");
  QuvSslBlob blob = ssl_test::Blob(pem);
  QuvSslBlob* roots[] = {&blob};
  ASSERT_EQ(quvSslLoadCert(ctx_, 1, roots, nullptr, nullptr), 0);
  Outcome chain = Handshake("server");
  EXPECT_EQ(chain.connect, 0);
  EXPECT_EQ(chain.flags, 0u);
  for (const char* server : {"untrusted", "selfsigned"}) {
    Outcome o = Handshake(server);
    EXPECT_EQ(o.connect, kQuvSslErrorVerifyNoTrustedRoot) << server;
    EXPECT_EQ(o.flags, 0x20u) << server;
  }
  for (const auto& [name, flag] : {std::pair{"wronghost", 0x04u}, {"expired", 0x08u}}) {
    Outcome o = Handshake(name, "localhost", [](int id) {
      EXPECT_EQ(quvSslEnableOption(id, kQuvSslOptionHostName | kQuvSslOptionNotAfter), 0);
    });
    EXPECT_NE(o.connect, 0) << name;
    EXPECT_EQ(o.flags, flag) << name;
  }
}

}  // namespace
