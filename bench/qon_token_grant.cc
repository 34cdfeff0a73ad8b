// Authorization-code grants through the token client beside libcurl posting the same form, in
// one run, against one nginx over TLS (test certificate for "localhost") that answers the token
// endpoint with a canned token answer. Every grant is a new request object and a new TLS
// connection; libcurl gets a new handle (and so a new connection) for every post too. The
// account heap's figure is the most bytes the token client held at once from its allocator during
// one grant (object, mutex and scratch buffers).
//
//   qon_token_grant [--grants N]   (default 300)
//
// Prints one line per figure: `name value` (rates in grants per second, times in microseconds).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench/qon_account_bench.h"
#include "http/quv_http.h"
#include "net/ctl/quv_netctl.h"
#include "net/libnet/quv_net.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "ssl/quv_ssl.h"
#include "tests/support/peers.h"

// Connection control is not part of this program: it reads no system proxy.
extern "C" int32_t quvNetCtlGetInfoHul(int, QuvNetCtlInfo* info) {
  info->value = 0;
  return 0;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAnswer =
    R"({"access_token":"AccessTokenText-9f31","token_type":"bearer","expires_in":3600,)"
    R"("scope":"openid","id_token":"eyJhbGciOiJIUzI1NiJ9.eyJlbnZfaXNzX2lkIjoyNTZ9.c2ln"})";
constexpr const char* kClient = "5e1f0c9d-2b7e-4d68-9f31-c07a5e2d8b13";
constexpr const char* kSecret = "s3cr3t+/=&Secret";
constexpr const char* kCode = "c0de&=+/ Code";
constexpr const char* kRedirect = "https://a.b/c?d=1";
constexpr const char* kBody =
    "code=c0de%26%3D%2B%2F%20Code&grant_type=authorization_code"
    "&redirect_uri=https%3A%2F%2Fa.b%2Fc%3Fd%3D1"
    "&client_id=5e1f0c9d-2b7e-4d68-9f31-c07a5e2d8b13&client_secret=s3cr3t%2B%2F%3D%26Secret";

// The allocator of the token client's objects: the bytes in use and their peak.
struct PeakHeap {
  std::mutex lock;
  size_t inUse = 0;
  size_t peak = 0;

  static void* Malloc(uint32_t size, void* user) {
    auto* h = static_cast<PeakHeap*>(user);
    auto* block = static_cast<size_t*>(std::malloc(size + sizeof(size_t)));
    if (block == nullptr) return nullptr;
    *block = size;
    std::lock_guard<std::mutex> hold(h->lock);
    h->inUse += size;
    h->peak = std::max(h->peak, h->inUse);
    return block + 1;
  }
  static void Free(void* p, void* user) {
    auto* h = static_cast<PeakHeap*>(user);
    auto* block = static_cast<size_t*>(p) - 1;
    {
      std::lock_guard<std::mutex> hold(h->lock);
      h->inUse -= *block;
    }
    std::free(block);
  }
};

struct Figures {
  double rate = 0;
  double p50 = 0;
  double p99 = 0;
};

Figures Summarise(std::vector<double> us, double seconds) {
  Figures f;
  std::sort(us.begin(), us.end());
  f.rate = double(us.size()) / seconds;
  f.p50 = us[us.size() / 2];
  f.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int grants = 300;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--grants") == 0) grants = std::max(10, atoi(argv[i + 1]));
  }
  const quvtest::TestCerts& certs = quvtest::TestCertificates();
  if (!certs.ok) {
    fprintf(stderr, "certificates: %s\n", certs.error.c_str());
    return 1;
  }
  quvtest::Peer nginx;
  std::string location =
      std::string("location = /2.0/oauth/token { default_type application/json; ") +
      "return 200 '" + kAnswer + "'; }";
  if (!nginx.StartNginx(location, "", certs.Path("server-chain.pem"), certs.Path("server.key"))) {
    fprintf(stderr, "nginx: %s\n", nginx.why().c_str());
    return 1;
  }
  quvtest::TempRoot root;
  if (!quvbench::SetupAccountRoot(
          root, certs,
          std::string(kQuvQonAuthHostSetting) + " = %s:" + std::to_string(nginx.port()) + "\n")) {
    return 1;
  }
  quvbench::BenchHttp net;
  if (!net.Start("qon_token_grant")) return 1;
  int http = net.http;
  int tmpl = net.tmpl;

  QuvQonClientId client = {};
  std::strcpy(client.id, kClient);
  QuvQonClientSecret secret = {};
  std::strcpy(secret.secret, kSecret);
  QuvQonAuthorizationCode code = {};
  std::strcpy(code.code, kCode);
  PeakHeap heap;
  QuvQonAuthTokenConfig config = {{PeakHeap::Malloc, nullptr, PeakHeap::Free, &heap}, http, tmpl};

  std::vector<double> ours;
  auto start = Clock::now();
  for (int i = 0; i < grants; ++i) {
    auto t0 = Clock::now();
    QuvQonAuthTokenRequest* request = nullptr;
    QuvQonAccessToken access;
    QuvQonIdToken id;
    int32_t rc = quvQonAuthTokenCreateRequest(&config, &request);
    if (rc == 0) {
      rc = quvQonAuthTokenGetAuthToken(request, &client, &secret, &code, kRedirect, &access, &id,
                                       nullptr);
      quvQonAuthTokenDestroyRequest(request);
    }
    if (rc != 0) {
      fprintf(stderr, "grant %d: 0x%08X\n", i, unsigned(rc));
      return 1;
    }
    ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Figures f = Summarise(ours, std::chrono::duration<double>(Clock::now() - start).count());

  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string url = "https://localhost:" + std::to_string(nginx.port()) + "/2.0/oauth/token";
  std::string ca = certs.Path("ca.pem");
  std::vector<double> theirs;
  start = Clock::now();
  for (int i = 0; i < grants; ++i) {
    auto t0 = Clock::now();
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, kBody);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, quvbench::Discard);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK || status != 200) {
      fprintf(stderr, "curl %d: %s %ld\n", i, curl_easy_strerror(rc), status);
      return 1;
    }
    theirs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Figures g = Summarise(theirs, std::chrono::duration<double>(Clock::now() - start).count());
  curl_global_cleanup();

  printf("grants %d\n", grants);
  printf("ours_grants_per_s %.1f\n", f.rate);
  printf("ours_p50_us %.0f\n", f.p50);
  printf("ours_p99_us %.0f\n", f.p99);
  printf("curl_grants_per_s %.1f\n", g.rate);
  printf("curl_p50_us %.0f\n", g.p50);
  printf("curl_p99_us %.0f\n", g.p99);
  printf("rate_vs_curl %.2f\n", f.rate / g.rate);
  printf("account_heap_bytes_per_grant %zu\n", heap.peak);

  return 0;
}
