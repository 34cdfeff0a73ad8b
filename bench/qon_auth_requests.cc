// Password grants, authorization-code requests and user-information reads through the
// authentication client, beside libcurl making the same requests, in one run, against one nginx
// over TLS (test certificate for "localhost") with canned answers: a token answer, a 302 with the
// grant code in its header, and user-information JSON. Every request is a new request object and a
// new TLS connection; libcurl gets a new handle (and so a new connection) for each too. The two
// take turns in rounds so that both see the same machine load.
//
//   qon_auth_requests [--requests N]   (default 600 of each kind and client)
//
// Prints `name ops/s` lines, one per kind and client, and each ratio to libcurl.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/qon_account_bench.h"
#include "http/quv_http.h"
#include "net/ctl/quv_netctl.h"
#include "net/libnet/quv_net.h"
#include "qon/common/auth/quv_qon_auth_core.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "ssl/quv_ssl.h"
#include "tests/support/peers.h"

// Connection control is not part of this program: it reads no system proxy.
extern "C" int32_t quvNetCtlGetInfoHul(int, QuvNetCtlInfo* info) {
  // Fills the answer with zero and returns success for any first argument, so every caller inside
  // the client sees the same result.
  info->value = 0;
  return 0;
}

namespace {

using Clock = std::chrono::steady_clock;

// The requests of each kind are split over 40 rounds: perRound = requests / 40 truncates, so 610
// runs 15 a round and 600 in all.
constexpr int kRounds = 40;
constexpr const char* kClient = "5e1f0c9d-2b7e-4d68-9f31-c07a5e2d8b13";
constexpr const char* kSecret = "s3cr3t+/=&Secret";
constexpr const char* kLogin = "user+1@mail.example";
constexpr const char* kPassword = "pa&ss=word";
// Must stay equal to the sso token inside kToken, since the grant check in Ours::Run compares the
// parsed token with it.
constexpr const char* kSso = "SsoTokenFortyCharacters-0123456789abcdef";
constexpr const char* kAccess = "AccessTokenText-9f31";
constexpr const char* kIdToken = "eyJhbGciOiJIUzI1NiJ9.eyJlbnZfaXNzX2lkIjoyNTZ9.c2ln";
constexpr const char* kToken =
    R"({"token_type":"Bearer","scope":"openid","qonsso_token":"qonsso=)"
    R"(SsoTokenFortyCharacters-0123456789abcdef; Max-Age=3600; Path=/"})";
// The accountId "42" here is the value Ours::Run checks after a user-information read.
constexpr const char* kInfo =
    R"({"accountId":"42","communityDomain":"a1","region":"US","onlineId":"Bench_User",)"
    R"("language":"fr","age":"31","dateOfBirth":"1993-11-02","parentalControl":)"
    R"({"chatRestriction":false,"ugcRestriction":false,"contentRestriction":false}})";
// The form and query that the client sends, for libcurl.
constexpr const char* kGrantBody =
    "username=user%2B1%40mail.example&password=pa%26ss%3Dword&grant_type=password"
    "&client_id=5e1f0c9d-2b7e-4d68-9f31-c07a5e2d8b13&client_secret=s3cr3t%2B%2F%3D%26Secret"
    "&scope=openid";
// Only libcurl uses this query; nginx matches "location =" on the path alone, so the query does
// not change the answer.
constexpr const char* kAuthorizeQuery =
    "?response_type=code&client_id=5e1f0c9d-2b7e-4d68-9f31-c07a5e2d8b13&prompt=none";

// Kind indexes kNames and the per-kind time totals; kKinds is their count.
enum Kind { kGrant, kAuthorize, kUserInfo, kKinds };
constexpr const char* kNames[kKinds] = {"grants", "authorizations", "userinfo_reads"};

// Allocator adapters for the client's config; the context argument is ignored, and main passes
// nullptr for it.
void* Malloc(uint32_t size, void*) {
  return std::malloc(size);
}
void Free(void* block, void*) {
  std::free(block);
}

// Holds the credentials that main copies in once; each Run builds a request from config, makes one
// call, checks the answer and destroys the request.
struct Ours {
  // Must be filled (allocator, HTTP client, template) before the first Run.
  QuvQonAuthCoreConfig config;
  QuvQonClientId client = {};
  QuvQonClientSecret secret = {};
  QuvQonLoginId login = {};
  QuvQonPassword password = {};
  QuvQonSsoToken sso = {};
  QuvQonAccessToken access = {};
  QuvQonIdToken id = {};

  int32_t Run(Kind kind) {
    QuvQonAuthCoreRequest* request = nullptr;
    int32_t rc = quvQonAuthCoreCreateRequest(&config, &request);
    if (rc < 0) return rc;
    if (kind == kGrant) {
      QuvQonSsoToken token;
      rc =
          quvQonAuthCoreAuthenticate(request, &client, &secret, &login, &password, &token, nullptr);
      // A success with the wrong token is turned into -1, so that only correct answers are timed.
      if (rc == 0 && std::strcmp(token.token, kSso) != 0) rc = -1;
    } else if (kind == kAuthorize) {
      QuvQonAuthorizationCode code;
      rc = quvQonAuthCoreAuthorize(request, &sso, &client, nullptr, nullptr, nullptr, 0, &code,
                                   nullptr);
      // The code comes from nginx's X-QON-GRANT-CODE header, set with "always" so it rides on the
      // 302.
      if (rc == 0 && std::strcmp(code.code, "GrantCode-77") != 0) rc = -1;
    } else {
      QuvQonFixedAccountInfo fixed;
      rc = quvQonAuthCoreUserInfo(request, &access, &id, &fixed, nullptr, nullptr, nullptr);
      if (rc == 0 && fixed.accountId != 42) rc = -1;
    }
    // Reached after every call, failed or not, so no request outlives Run.
    quvQonAuthCoreDestroyRequest(request);
    return rc;
  }
};

// The libcurl side: base and ca are set by main; cookie goes only with authorizations and bearer
// only with user-information reads.
struct Curl {
  std::string base;
  std::string ca;
  std::string cookie = std::string("qonsso=") + kSso;
  std::string bearer = std::string("Authorization: Bearer ") + kAccess;

  // Returning size * count tells libcurl the whole piece was taken; any other count would abort
  // the transfer.
  static size_t Keep(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }

  // A fresh easy handle per call, so no connection is reused between requests.
  bool Run(Kind kind) {
    CURL* c = curl_easy_init();
    std::string body;
    curl_slist* headers = nullptr;
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Keep);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    long expect = 200;
    if (kind == kGrant) {
      curl_easy_setopt(c, CURLOPT_URL, (base + "/2.0/oauth/token").c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, kGrantBody);
    } else if (kind == kAuthorize) {
      curl_easy_setopt(c, CURLOPT_URL, (base + "/2.0/oauth/authorize" + kAuthorizeQuery).c_str());
      curl_easy_setopt(c, CURLOPT_COOKIE, cookie.c_str());
      // libcurl does not follow redirects unless asked, so the status seen is nginx's 302.
      expect = 302;
    } else {
      curl_easy_setopt(c, CURLOPT_URL, (base + "/vl/api/v1/users/me/info").c_str());
      headers = curl_slist_append(headers, bearer.c_str());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    }
    CURLcode rc = curl_easy_perform(c);
    // Stays 0 when no response arrived, which then fails the status check.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    // Freed after cleanup, because the handle refers to this list until then.
    curl_slist_free_all(headers);
    // Grants and reads must also return a body; the 302's body is not checked.
    return rc == CURLE_OK && status == expect && (kind == kAuthorize || !body.empty());
  }
};

}  // namespace

int main(int argc, char** argv) {
  int requests = 600;
  // The last "--requests" wins; the floor at kRounds keeps perRound at least 1, and a non-numeric
  // value (atoi gives 0) becomes 40.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--requests") == 0) {
      requests = std::max(kRounds, atoi(argv[i + 1]));
    }
  }
  const quvtest::TestCerts& certs = quvtest::TestCertificates();
  if (!certs.ok) {
    fprintf(stderr, "certificates: %s\n", certs.error.c_str());
    return 1;
  }
  quvtest::Peer nginx;
  std::string server = std::string(
                           "location = /2.0/oauth/token { default_type application/json; "
                           "return 200 '") +
                       kToken +
                       "'; }\n"
                       "location = /2.0/oauth/authorize { add_header X-QON-GRANT-CODE "
                       "GrantCode-77 always; return 302 'https://cb.example/done?code=c'; }\n"
                       "location = /vl/api/v1/users/me/info { default_type application/json; "
                       "return 200 '" +
                       kInfo + "'; }\n";
  if (!nginx.StartNginx(server, "", certs.Path("server-chain.pem"), certs.Path("server.key"))) {
    fprintf(stderr, "nginx: %s\n", nginx.why().c_str());
    return 1;
  }
  quvtest::TempRoot root;
  // "%s" is filled from the registry's environment "localhost", so both hosts name this nginx.
  std::string host = "%s:" + std::to_string(nginx.port());
  if (!quvbench::SetupAccountRoot(root, certs,
                                  std::string(kQuvQonAuthHostSetting) + " = " + host + "\n" +
                                      kQuvQonUserInfoHostSetting + " = " + host + "\n")) {
    return 1;
  }
  // Its destructor tears the network stack down on every return from main, the early failure exits
  // included.
  quvbench::BenchHttp net;
  if (!net.Start("qon_auth_requests")) return 1;
  int http = net.http;
  int tmpl = net.tmpl;

  Ours ours;
  // Allocator callbacks with null contexts, then the HTTP client and template that every request
  // is built on.
  ours.config = {{Malloc, nullptr, Free, nullptr}, http, tmpl};
  std::strcpy(ours.client.id, kClient);
  std::strcpy(ours.secret.secret, kSecret);
  std::strcpy(ours.login.id, kLogin);
  std::strcpy(ours.password.password, kPassword);
  std::strcpy(ours.sso.token, kSso);
  std::strcpy(ours.access.token, kAccess);
  std::strcpy(ours.id.token, kIdToken);
  // Must come before the first easy handle is made.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Curl curl;
  curl.base = "https://localhost:" + std::to_string(nginx.port());
  curl.ca = certs.Path("ca.pem");

  double ourSeconds[kKinds] = {};
  double curlSeconds[kKinds] = {};
  int perRound = requests / kRounds;
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < kKinds; ++k) {
      Kind kind = Kind(k);
      // Within a round both clients run the same kind back to back, so drift in machine load falls
      // on both.
      auto t0 = Clock::now();
      for (int i = 0; i < perRound; ++i) {
        int32_t rc = ours.Run(kind);
        if (rc != 0) {
          // The first failure ends the whole run; partial timings are never printed.
          fprintf(stderr, "%s %d: 0x%08X\n", kNames[k], i, unsigned(rc));
          return 1;
        }
      }
      auto t1 = Clock::now();
      for (int i = 0; i < perRound; ++i) {
        if (!curl.Run(kind)) {
          fprintf(stderr, "curl %s %d failed\n", kNames[k], i);
          return 1;
        }
      }
      auto t2 = Clock::now();
      // Per-kind totals add up across all rounds; rates are taken only at the end.
      ourSeconds[k] += std::chrono::duration<double>(t1 - t0).count();
      curlSeconds[k] += std::chrono::duration<double>(t2 - t1).count();
    }
  }
  curl_global_cleanup();

  // The count actually run, which can be below the one asked for, as with 610.
  printf("requests_each %d\n", perRound * kRounds);
  for (int k = 0; k < kKinds; ++k) {
    // For example, 600 requests in 2.0 seconds gives 300.0 ops/s.
    double ourRate = perRound * kRounds / ourSeconds[k];
    double curlRate = perRound * kRounds / curlSeconds[k];
    printf("ours_%s %.1f ops/s\n", kNames[k], ourRate);
    printf("curl_%s %.1f ops/s\n", kNames[k], curlRate);
    // Above 1.00 means the client beat libcurl on this kind.
    printf("%s_vs_curl %.2f\n", kNames[k], ourRate / curlRate);
  }

  return 0;
}
