// Complete password sign-ins (quvQonManagerCoreBind: password grant, authorization with the
// sign-on cookie, token grant, user information; four exchanges, each on a new TLS connection)
// against one nginx with canned answers, beside libcurl making the same four requests with a new
// handle each, in one run. With 1 and with 5 flows at once (each flow a thread with an HTTP
// context of its own); the two take turns in rounds so that both see the same load.
//
//   qon_signin [--signins N]   (default 200 per flow count and client)
//
// Prints `name value` lines: sign-ins per second of both, their ratio, p50 and p99 of ours in
// milliseconds, and the account manager heap's high-water mark during the five-flow runs.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/qon_account_bench.h"
#include "net/ctl/quv_netctl.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/core/quv_qon_manager_core.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "tests/support/peers.h"

// Connection control is not part of this program: it reads no system proxy.
extern "C" int32_t quvNetCtlGetInfoHul(int, QuvNetCtlInfo* info) {
  // Every query, whatever its first argument, gets value 0 and a return of 0.
  info->value = 0;
  return 0;
}

namespace {

using Clock = std::chrono::steady_clock;

// Each flow count's sign-ins are split into this many rounds, ours then libcurl's in each round;
// it is also the least --signins accepts.
constexpr int kRounds = 10;
constexpr int kMaxFlows = 5;
constexpr const char* kClient = "5e1f0c9d-2b7e-4d68-9f31-c07a5e2d8b13";
// The secret, login and password hold +, /, =, & and @ so that form encoding is exercised:
// kPasswordBody shows them escaped, e.g. "pa&ss=word" as "pa%26ss%3Dword".
constexpr const char* kSecret = "s3cr3t+/=&Secret";
constexpr const char* kLogin = "user+1@mail.example";
constexpr const char* kPassword = "pa&ss=word";
// Must equal the value inside kToken's qonsso_token, since libcurl sends it back as the qonsso
// cookie to the authorize endpoint.
constexpr const char* kSso = "SsoTokenFortyCharacters-0123456789abcdef";
constexpr const char* kAccess = "AccessTokenText-9f31";
// One answer serves both grants of the token endpoint.
constexpr const char* kToken =
    R"({"token_type":"Bearer","scope":"openid","qonsso_token":"qonsso=)"
    R"(SsoTokenFortyCharacters-0123456789abcdef; Max-Age=3600; Path=/",)"
    R"("expires_in":300,"access_token":"AccessTokenText-9f31",)"
    R"("id_token":"eyJhbGciOiJIUzI1NiJ9.eyJlbnZfaXNzX2lkIjoyNTZ9.c2ln"})";
constexpr const char* kInfo =
    R"({"accountId":"42","communityDomain":"a1","region":"US","onlineId":"Bench_User",)"
    R"("language":"fr","age":"31","parentalControl":)"
    R"({"chatRestriction":false,"ugcRestriction":false,"contentRestriction":false}})";
// What our client sends, for libcurl.
constexpr const char* kPasswordBody =
    "username=user%2B1%40mail.example&password=pa%26ss%3Dword&grant_type=password"
    "&client_id=5e1f0c9d-2b7e-4d68-9f31-c07a5e2d8b13&client_secret=s3cr3t%2B%2F%3D%26Secret"
    "&scope=openid";
// libcurl posts this fixed code instead of the redirect's code=c; the token endpoint answers with
// kToken either way.
constexpr const char* kCodeBody =
    "grant_type=authorization_code&code=GrantCode-77&redirect_uri=zirun%3A%2F%2Flocal%2Fhul"
    "&client_id=5e1f0c9d-2b7e-4d68-9f31-c07a5e2d8b13&client_secret=s3cr3t%2B%2F%3D%26Secret";

// One per thread: the HTTP context and template its sign-ins use, and their latencies in
// milliseconds; flow 0 borrows net's context.
struct Flow {
  int http = 0, tmpl = 0;
  std::vector<double> ms;
};

// Times one sign-in from request creation to deletion; returns the create's negative code, the
// bind's code, or -1 for an account id other than kInfo's 42.
int32_t OurSignIn(Flow& flow) {
  QuvQonLoginId login = {};
  QuvQonPassword password = {};
  std::strcpy(login.id, kLogin);
  std::strcpy(password.password, kPassword);
  auto t0 = Clock::now();
  int32_t id = quvQonManagerCoreCreateRequest();
  if (id < 0) return id;
  _quvQonManagerRequestSetHttpCtxId(id, flow.http, flow.tmpl);
  uint64_t accountId = 0;
  int32_t rc = quvQonManagerCoreBind(id, nullptr, &login, &password, &accountId);
  if (rc == 0 && accountId != 42) rc = -1;
  // The request is deleted and the time recorded whatever rc is, so failed sign-ins also land in
  // flow.ms.
  quvQonManagerCoreDeleteRequest(id);
  flow.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  return rc;
}

// The same four exchanges through libcurl; main sets the fields once, then threads read them
// concurrently through the const SignIn.
struct Curl {
  std::string base, ca, authorizeQuery;
  std::string cookie = std::string("qonsso=") + kSso;
  std::string bearer = std::string("Authorization: Bearer ") + kAccess;

  // libcurl write callback that appends each chunk to the string given as CURLOPT_WRITEDATA;
  // returning the full size lets the transfer go on.
  static size_t Keep(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  }
  // One request on a fresh easy handle, hence a fresh TLS connection; true only on a successful
  // transfer with status expect and, unless 302 is expected, a non-empty body.
  bool One(const std::string& path, const char* post, const char* cookieText, const char* header,
           long expect) const {
    CURL* c = curl_easy_init();
    std::string body;
    curl_slist* headers = nullptr;
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Keep);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_URL, (base + path).c_str());
    if (post != nullptr) curl_easy_setopt(c, CURLOPT_POSTFIELDS, post);
    if (cookieText != nullptr) curl_easy_setopt(c, CURLOPT_COOKIE, cookieText);
    if (header != nullptr) {
      headers = curl_slist_append(headers, header);
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    }
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    curl_slist_free_all(headers);
    // libcurl follows no redirects by default, so the authorize step sees the 302 itself, whose
    // body is not needed.
    return rc == CURLE_OK && status == expect && (expect == 302 || !body.empty());
  }
  // The && chain stops at the first failed exchange.
  bool SignIn() const {
    return One("/2.0/oauth/token", kPasswordBody, nullptr, nullptr, 200) &&
           One("/2.0/oauth/authorize" + authorizeQuery, nullptr, cookie.c_str(), nullptr, 302) &&
           One("/2.0/oauth/token", kCodeBody, nullptr, nullptr, 200) &&
           One("/vl/api/v1/users/me/info", nullptr, nullptr, bearer.c_str(), 200);
  }
};

// Runs `count` sign-ins on each of `flows` threads; false on any failure.
template <class One>
bool RunFlows(int flows, int count, One one) {
  // Shared by all threads; once one sign-in fails, each thread stops before its next one.
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int f = 0; f < flows; ++f) {
    // f is copied so each thread keeps its own flow index; the references stay valid because every
    // thread is joined before return.
    threads.emplace_back([&, f] {
      for (int i = 0; i < count && ok; ++i) {
        if (!one(f)) ok = false;
      }
    });
  }
  for (auto& t : threads) t.join();
  return ok;
}

// Sorts a copy and picks index floor(p × size), clamped to the last: 200 values give index 100 for
// p50 and 198 for p99.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int signins = 200;
  // Reads only "--signins N" pairs; a trailing flag without a value is skipped, and text atoi
  // reads as 0 becomes kRounds.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--signins") == 0) signins = std::max(kRounds, atoi(argv[i + 1]));
  }
  const quvtest::TestCerts& certs = quvtest::TestCertificates();
  quvtest::Peer nginx;
  if (!quvbench::StartAccountNginx(nginx, certs, kToken, "zirun://local/hul?code=c", kInfo))
    return 1;
  quvtest::TempRoot root;
  std::string host = "%s:" + std::to_string(nginx.port());
  if (!quvbench::SetupAccountRoot(
          root, certs,
          std::string(kQuvQonAuthHostSetting) + " = " + host + "\n" + kQuvQonUserInfoHostSetting +
              " = " + host + "\nqon_jid_domain = chat.example\n" + kQuvQonSystemClientIdSetting +
              " = " + kClient + "\n" + kQuvQonSystemClientSecretSetting + " = " + kSecret + "\n" +
              kQuvQonKnownEnvsSetting + " = localhost\n")) {
    return 1;
  }
  quvbench::BenchHttp net;
  if (!net.Start("qon_signin")) return 1;
  if (_quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName) !=
          0 ||
      quvQonManagerCoreInit() != 0) {
    fprintf(stderr, "request core set-up failed\n");
    return 1;
  }
  // flows[0] reuses net's context; the others get a new one each, and a tmpl of 0 or less covers a
  // failure of either call.
  Flow flows[kMaxFlows];
  flows[0].http = net.http;
  flows[0].tmpl = net.tmpl;
  for (int f = 1; f < kMaxFlows; ++f) {
    flows[f].http = quvHttpInit(net.pool, net.ssl, 128 * 1024);
    flows[f].tmpl = flows[f].http > 0 ? quvHttpCreateTemplate(flows[f].http, "quv-bench", 2, 0) : 0;
    if (flows[f].tmpl <= 0) {
      fprintf(stderr, "HTTP context %d failed\n", f);
      return 1;
    }
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  Curl curl;
  curl.base = "https://localhost:" + std::to_string(nginx.port());
  curl.ca = certs.Path("ca.pem");
  // The authorize query carries the same scope list our client builds, URL-escaped (a length of 0
  // makes curl_easy_escape use strlen).
  char scope[kQuvQonHulScopeListBufferSize] = {};
  quvQonManagerUtilGetHulScopeList(scope, sizeof scope);
  char* escaped = curl_easy_escape(nullptr, scope, 0);
  curl.authorizeQuery = std::string("?redirect_uri=zirun%3A%2F%2Flocal%2Fhul&response_type=code") +
                        "&client_id=" + kClient + "&scope=" + escaped + "&prompt=none";
  curl_free(escaped);

  // The allocator's user data is the memory config holding the heap; its statistics are read once,
  // after both flow counts.
  QuvQonHeap* heap =
      &static_cast<QuvQonManagerMemoryConfig*>(_quvQonManagerGetQonMemAllocator(0)->user)->heap;
  for (int n : {1, kMaxFlows}) {
    for (Flow& f : flows) f.ms.clear();
    // Sign-ins per flow per round, at least 1: the default 200 gives 20 with one flow and 4 with
    // five, 200 in all either way; 30 with five flows gives 0, raised to 1, so 50 in all.
    int perRound = std::max(1, signins / kRounds / n);
    double ourSeconds = 0, curlSeconds = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto t0 = Clock::now();
      int32_t failed = 0;
      if (!RunFlows(n, perRound, [&](int f) {
            int32_t rc = OurSignIn(flows[f]);
            if (rc != 0) failed = rc;
            return rc == 0;
          })) {
        fprintf(stderr, "sign-in failed: 0x%08X\n", unsigned(failed));
        return 1;
      }
      auto t1 = Clock::now();
      // libcurl runs right after ours in the same round with the same n and perRound, so both
      // complete the same count.
      if (!RunFlows(n, perRound, [&](int) { return curl.SignIn(); })) {
        fprintf(stderr, "curl sign-in failed\n");
        return 1;
      }
      auto t2 = Clock::now();
      ourSeconds += std::chrono::duration<double>(t1 - t0).count();
      curlSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    std::vector<double> all;
    for (Flow& f : flows) all.insert(all.end(), f.ms.begin(), f.ms.end());
    double total = double(perRound) * n * kRounds;
    printf("signins_%d_flows %.0f\n", n, total);
    printf("ours_signins_per_s_%d_flows %.1f\n", n, total / ourSeconds);
    printf("curl_signins_per_s_%d_flows %.1f\n", n, total / curlSeconds);
    // Above 1 means ours took less time than libcurl for the same count.
    printf("ours_vs_curl_%d_flows %.2f\n", n, curlSeconds / ourSeconds);
    printf("ours_p50_ms_%d_flows %.2f\n", n, Percentile(all, 0.50));
    printf("ours_p99_ms_%d_flows %.2f\n", n, Percentile(all, 0.99));
  }
  QuvQonHeapStat stat = {};
  quvQonHeapGetStat(heap, &stat);
  printf("heap_high_water_bytes %u\n", stat.peak);
  printf("heap_size_bytes %u\n", kQuvQonManagerHeapSize);
  curl_global_cleanup();
  for (int f = 1; f < kMaxFlows; ++f) {
    quvHttpDeleteTemplate(flows[f].tmpl);
    quvHttpTerm(flows[f].http);
  }
  quvQonManagerCoreTerm();
  _quvQonManagerDestroyMemory(0);
  return 0;
}
