// What the account-service benchmarks share: the test root's CA list, a registry whose
// environment is "localhost" (so that every host pattern "%s:port" names the local nginx), the
// deployment settings, and a libcurl sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/quv_rtc.h"
#include "core/quv_user_service.h"
#include "http/quv_http.h"
#include "net/libnet/quv_net.h"
#include "platform/settings.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/core/quv_qon_manager_core.h"
#include "qon/common/quv_qon_util.h"
#include "ssl/ca_list_format.h"
#include "ssl/quv_ssl.h"
#include "tests/support/peers.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_certs.h"
#include "tools/calist_writer.h"
#include "tools/regwriter.h"

namespace quvbench {

// `settings`: the "name = value" lines of the settings file; `extra`: further registry entries.
inline bool SetupAccountRoot(quvtest::TempRoot& root, const quvtest::TestCerts& certs,
                             const std::string& settings,
                             const std::vector<quvtools::RegEntry>& extra = {}) {
  std::string error;
  if (!quvtools::WriteCaList(root.Path(quv::ssl::kCaListPath), root.Path(quv::ssl::kCaTablePath),
                             {{1, 1, quvtest::ReadHostFile(certs.Path("ca.pem"))}}, &error)) {
    fprintf(stderr, "CA list: %s\n", error.c_str());
    return false;
  }
  quvtools::RegImage image;
  int64_t offset = 0;
  image.entries = {quvtools::StrEntry(kQuvQonRegKeyEnv, "localhost"),
                   quvtools::BinEntry(QUV_RTC_REG_NETWORK_OFFSET,
                                      std::string(reinterpret_cast<const char*>(&offset), 8))};
  image.entries.insert(image.entries.end(), extra.begin(), extra.end());
  if (!quvtools::WriteRegistry(root.Path(quv::regmgr::kRegistryPath), image, &error)) {
    fprintf(stderr, "registry: %s\n", error.c_str());
    return false;
  }
  root.WriteFile("/etc/yolcore.conf", settings, 0600);
  platform::settings::Reload();
  return quvRegMgrModuleStart() == 0;
}

// nginx over TLS ("localhost") with the canned answers of the account service: `token` at the
// token endpoint, a 302 to `location` with the grant code "GrantCode-77" at the authorization
// endpoint, and `info` as the user information. False (and why on stderr) when it cannot start.
inline bool StartAccountNginx(quvtest::Peer& nginx, const quvtest::TestCerts& certs,
                              const std::string& token, const std::string& location,
                              const std::string& info) {
  if (!certs.ok) {
    fprintf(stderr, "certificates: %s\n", certs.error.c_str());
    return false;
  }
  std::string server =
      "location = /2.0/oauth/token { default_type application/json; return 200 '" + token +
      "'; }\nlocation = /2.0/oauth/authorize { add_header X-QON-GRANT-CODE GrantCode-77 always; "
      "return 302 '" +
      location +
      "'; }\nlocation = /vl/api/v1/users/me/info { default_type application/json; return 200 '" +
      info + "'; }\n";
  if (!nginx.StartNginx(server, "", certs.Path("server-chain.pem"), certs.Path("server.key"))) {
    fprintf(stderr, "nginx: %s\n", nginx.why().c_str());
    return false;
  }
  return true;
}

// The network library and an HTTP client with one template, ended on destruction.
struct BenchHttp {
  int pool = -1, ssl = 0, http = 0, tmpl = 0;
  bool Start(const char* name) {
    if (quvNetInit() < 0) return false;
    pool = quvNetPoolCreate(name, 16 * 1024, 0);
    ssl = quvSslInit(512 * 1024);
    http = quvHttpInit(pool, ssl, 512 * 1024);
    tmpl = quvHttpCreateTemplate(http, "quv-bench", 2, 0);
    if (pool < 0 || ssl <= 0 || http <= 0 || tmpl <= 0) {
      fprintf(stderr, "HTTP set-up failed\n");
      return false;
    }
    return true;
  }
  ~BenchHttp() {
    if (tmpl > 0) quvHttpDeleteTemplate(tmpl);
    if (http > 0) quvHttpTerm(http);
    if (ssl > 0) quvSslTerm(ssl);
    if (pool >= 0) quvNetPoolDestroy(pool);
    quvNetTerm();
  }
};

inline size_t Discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// The canned account of the update benchmarks: system client, sign-on token, the token
// endpoint's answer (a JSON string's text), the user information, and the token grant's body.
constexpr int kUpdateExchanges = 3;
constexpr const char* kBenchClient = "5e1f0c9d-2b7e-4d68-9f31-c07a5e2d8b13";
constexpr const char* kBenchSecret = "s3cr3t+/=&Secret";
constexpr const char* kBenchSso = "SsoTokenFortyCharacters-0123456789abcdef";
constexpr const char* kBenchAccess = "AccessTokenText-9f31";
constexpr const char* kBenchToken =
    R"({\"token_type\":\"Bearer\",\"scope\":\"openid\",\"qonsso_token\":\"qonsso=)"
    R"(SsoTokenFortyCharacters-0123456789abcdef; Max-Age=3600; Path=/\",)"
    R"(\"expires_in\":3600,\"access_token\":\"AccessTokenText-9f31\",)"
    R"(\"id_token\":\"eyJhbGciOiJIUzI1NiJ9.eyJlbnZfaXNzX2lkIjoyNTZ9.c2ln\"})";
constexpr const char* kBenchInfo =
    R"({\"accountId\":\"42\",\"communityDomain\":\"a1\",\"region\":\"US\",)"
    R"(\"onlineId\":\"Bench_User\",\"language\":\"fr\",\"age\":\"31\",\"parentalControl\":)"
    R"({\"chatRestriction\":false,\"ugcRestriction\":false,\"contentRestriction\":false}})";
constexpr const char* kBenchCodeBody =
    "grant_type=authorization_code&code=GrantCode-77&redirect_uri=zirun%3A%2F%2Flocal%2Fhul"
    "&client_id=5e1f0c9d-2b7e-4d68-9f31-c07a5e2d8b13&client_secret=s3cr3t%2B%2F%3D%26Secret";

// The user of the benchmarks that start the account manager whole: registry slot 0, its account
// and online id those of kBenchInfo.
constexpr int32_t kBenchUser = 0x10000001;
constexpr uint64_t kBenchAccountId = 42;
constexpr uint64_t kFarExpiry = 70000000000000000u;  // about the year 2200

template <typename T>
void Put(std::string& image, size_t at, T value) {
  std::memcpy(image.data() + at, &value, sizeof value);
}
inline void PutText(std::string& image, size_t at, const char* text) {
  std::memcpy(image.data() + at, text, std::strlen(text));
}

// kBenchUser's stored credentials: "auth.dat" (version 2) with the sign-on token and
// "account.dat" (version 1) with the fixed account record.
inline void StoreCredentials(const quvtest::TempRoot& root) {
  std::string auth(1176, '\0');
  Put<uint32_t>(auth, 0, 2);
  PutText(auth, 4, "localhost");
  PutText(auth, 24, kBenchSso);
  Put<uint64_t>(auth, 1056, kFarExpiry);
  PutText(auth, 1064, "Bench_User");
  PutText(auth, 1064 + 24, "drom");
  root.WriteFile("/system_data/priv/home/10000001/qon/auth.dat", auth, 0600);
  std::string account(200, '\0');
  Put<uint32_t>(account, 0, 1);
  Put<uint64_t>(account, 8, kBenchAccountId);
  PutText(account, 8 + 73, "Bench_User");
  PutText(account, 8 + 73 + 24, "drom");
  root.WriteFile("/user/home/10000001/qon/account.dat", account, 0600);
}

// The account service's settings for the hosts "%s:port" (the environment "localhost" names the
// local server), the system client, and the `extra` lines.
inline std::string BenchAccountSettings(int port, const std::string& extra = "") {
  std::string host = "%s:" + std::to_string(port);
  return std::string(kQuvQonAuthHostSetting) + " = " + host + "\n" + kQuvQonUserInfoHostSetting +
         " = " + host + "\nqon_jid_domain = chat.example\n" + kQuvQonSystemClientIdSetting + " = " +
         kBenchClient + "\n" + kQuvQonSystemClientSecretSetting + " = " + kBenchSecret + "\n" +
         kQuvQonKnownEnvsSetting + " = localhost\n" + extra;
}

// kBenchUser in registry slot 0 with its stored credentials, the account service's settings for
// the server on `port` and the `extra` lines, and the user service started.
inline bool SetupBenchUser(quvtest::TempRoot& root, const quvtest::TestCerts& certs, int port,
                           const std::string& extra = "") {
  StoreCredentials(root);
  uint64_t account = kBenchAccountId;
  if (!SetupAccountRoot(
          root, certs, BenchAccountSettings(port, extra),
          {quvtools::IntEntry(0x2A447CA1, kBenchUser), quvtools::StrEntry(0x239D256C, "Bench"),
           quvtools::BinEntry(0x1AA7692D,
                              std::string(reinterpret_cast<const char*>(&account), 8))}) ||
      quvUserServiceInitialize(nullptr) != 0) {
    fprintf(stderr, "root set-up failed\n");
    return false;
  }
  return true;
}

// The three requests of `updates` token updates through curl, each on a connection of its own,
// in parallel (at most five at once) or one after the other; the seconds taken, negative on a
// failure.
inline double RunCurlUpdates(const std::string& base, const std::string& ca,
                             const std::string& config, int updates, bool parallel) {
  std::ofstream out(config);
  if (parallel) out << "parallel\nparallel-max = 5\n";
  out << "no-progress-meter\n";
  bool first = true;
  for (int i = 0; i < updates; ++i) {
    for (int e = 0; e < kUpdateExchanges; ++e) {
      if (!first) out << "next\n";
      first = false;
      out << "silent\nshow-error\nfail\noutput = /dev/null\ncacert = \"" << ca << "\"\n"
          << "header = \"Connection: close\"\n";
      if (e == 0) {
        out << "url = \"" << base
            << "/2.0/oauth/authorize?response_type=code&client_id=" << kBenchClient
            << "&redirect_uri=zirun%3A%2F%2Flocal%2Fhul&prompt=none\"\n"
            << "cookie = \"qonsso=" << kBenchSso << "\"\n";
      } else if (e == 1) {
        out << "url = \"" << base << "/2.0/oauth/token\"\ndata = \"" << kBenchCodeBody << "\"\n";
      } else {
        out << "url = \"" << base << "/vl/api/v1/users/me/info\"\n"
            << "header = \"Authorization: Bearer " << kBenchAccess << "\"\n";
      }
    }
  }
  out.close();
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(("curl -K '" + config + "'").c_str());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return rc == 0 ? seconds : -1;
}

// The requests the scripted server has logged so far.
inline size_t RequestsSeen(const quvtest::Peer& server) {
  std::string log = server.Log();
  size_t n = 0;
  for (size_t at = 0; (at = log.find("REQ ", at)) != std::string::npos; ++at) ++n;
  return n;
}

}  // namespace quvbench
