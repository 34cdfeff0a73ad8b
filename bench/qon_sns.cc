// The social-network service in one run: link-status calls beside libcurl asking the same URL,
// each a new TLS connection to one nginx (test certificate for "localhost") whose endpoint
// answers 200 with an empty body; and the FQL permission reader on a 1 MiB answer fed in
// 1,024-byte pieces, beside the same reader on a 64 KiB answer, with the most bytes the XML core
// held and the service heap's blocks in use after each (flat memory: the same for both sizes).
// The account manager is started whole over a user with stored credentials, signed in, its system
// token fetched once from a second nginx (the account service's canned answers) and cached.
//
//   qon_sns [--calls N]   (default 300)
//
// Prints one line per figure: `name value`.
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
#include "core/quv_user_service.h"
#include "net/ctl/quv_netctl.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/manager/login_svc.h"
#include "qon/manager/quv_qon_manager.h"
#include "qon/manager/sns/quv_qon_sns.h"
#include "qon/manager/sns/sns_fb_query.h"
#include "qon/manager/sns/sns_memory.h"
#include "xml/core/zqle_mem.h"

// Connection control is not part of this program: it reads no system proxy.
extern "C" int32_t quvNetCtlGetInfoHul(int, QuvNetCtlInfo* info) {
  info->value = 0;
  return 0;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kUser = quvbench::kBenchUser;
constexpr const char* kToken = quvbench::kBenchAccess;

// kUser signed in and its system token fetched, so that the calls below find it cached.
int32_t SignIn() {
  QuvQonManager::LoginSvc* svc = QuvQonManager::LoginSvc::GetInstance();
  if (svc == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  {
    quv::qon::MutexHold hold(svc->mutex());
    QuvQonManager::UserContext* ctx = svc->user(kUser);
    if (ctx == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    int32_t rc = ctx->Login();
    if (rc != 0) return rc;
  }
  QuvQonOnlineId online = {};
  std::strcpy(online.data, "Bench_User");
  int32_t req = quvQonManagerHulCreateRequest();
  if (req <= 0) return req;
  QuvQonAccessToken access = {};
  QuvQonIdToken idToken = {};
  int32_t rc = quvQonManagerHulUpdateHulToken(req, &online, &access, &idToken);
  quvQonManagerHulDeleteRequest(req);
  return rc;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The XML core's allocator, counting the bytes it holds and their peak.
class PeakXml : public quv::zQle::MemAllocator {
 public:
  void* Malloc(unsigned int size, void*) override {
    auto* block = static_cast<size_t*>(std::malloc(size + sizeof(size_t)));
    if (block == nullptr) return nullptr;
    *block = size;
    std::lock_guard<std::mutex> hold(lock_);
    inUse_ += size;
    peak_ = std::max(peak_, inUse_);
    return block + 1;
  }
  void Free(void* p, void*) override {
    if (p == nullptr) return;
    auto* block = static_cast<size_t*>(p) - 1;
    {
      std::lock_guard<std::mutex> hold(lock_);
      inUse_ -= *block;
    }
    std::free(block);
  }
  size_t TakePeak() {
    std::lock_guard<std::mutex> hold(lock_);
    size_t p = peak_;
    peak_ = inUse_;
    return p;
  }

 private:
  std::mutex lock_;
  size_t inUse_ = 0;
  size_t peak_ = 0;
};

// An FQL answer of about `bytes` bytes: 40 permissions named again and again.
std::string FqlAnswer(size_t bytes) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<fql_query_response "
      "xmlns=\"http://api.facebook.com/1.0/\" list=\"true\">\n<permissions>\n";
  for (int i = 0; body.size() < bytes; ++i) {
    std::string name = "permission_" + std::to_string(i % 40);
    body += "  <" + name + ">" + std::to_string(i % 2) + "</" + name + ">\n";
  }
  return body + "</permissions>\n</fql_query_response>\n";
}

struct ReaderFigure {
  double mbPerS = 0;
  size_t xmlPeak = 0;
  int32_t heapBlocks = 0;
};

ReaderFigure ReadFql(const std::string& body, PeakXml& xml, int rounds) {
  std::vector<const char*> pieces;
  std::vector<uint32_t> sizes;
  for (size_t at = 0; at < body.size(); at += 1024) {
    pieces.push_back(body.data() + at);
    sizes.push_back(uint32_t(std::min<size_t>(1024, body.size() - at)));
  }
  xml.TakePeak();
  ReaderFigure f;
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    quv::qon::sns::QuvQonSnsFbCompatMap map;
    QuvQonFbApiError_t error = {0, nullptr, 0, 0};
    auto t0 = Clock::now();
    int32_t rc = fbutil::perms_query::ParsePermsQueryPieces(pieces.data(), sizes.data(),
                                                            uint32_t(pieces.size()), &map, &error);
    best = std::min(best, Seconds(t0));
    if (rc != 0) {
      fprintf(stderr, "FQL reader: 0x%08X\n", unsigned(rc));
      exit(1);
    }
    f.heapBlocks = quv::qon::sns::LiveAllocations();
  }
  f.mbPerS = double(body.size()) / (1024.0 * 1024.0) / best;
  f.xmlPeak = xml.TakePeak();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 300;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::max(10, atoi(argv[i + 1]));
  }
  const quvtest::TestCerts& certs = quvtest::TestCertificates();
  if (!certs.ok) {
    fprintf(stderr, "certificates: %s\n", certs.error.c_str());
    return 1;
  }
  quvtest::Peer nginx;
  if (!nginx.StartNginx("location = /socialnetwork/api/v1/users/me/accountlink { return 200; }", "",
                        certs.Path("server-chain.pem"), certs.Path("server.key"))) {
    fprintf(stderr, "nginx: %s\n", nginx.why().c_str());
    return 1;
  }
  // The account manager started whole over a user with stored credentials, signed in, its
  // system token fetched once from the account service's nginx and cached from then on.
  quvtest::Peer account;
  if (!quvbench::StartAccountNginx(account, certs, quvbench::kBenchToken,
                                   "zirun://local/hul?code=c", quvbench::kBenchInfo)) {
    return 1;
  }
  quvtest::TempRoot root;
  if (!quvbench::SetupBenchUser(root, certs, account.port(),
                                "sns_host_pattern = %s:" + std::to_string(nginx.port()) + "\n")) {
    return 1;
  }
  if (quvNetInit() < 0) return 1;
  if (quvQonManagerHulInit() != 0 || quvQonManagerHulInitSyncUsers() != 0) {
    fprintf(stderr, "account manager start failed\n");
    return 1;
  }
  int32_t rc = SignIn();
  if (rc != 0) {
    fprintf(stderr, "sign-in: 0x%08X\n", unsigned(rc));
    return 1;
  }
  rc = quvQonSnsHulInit();
  if (rc != 0) {
    fprintf(stderr, "quvQonSnsHulInit: 0x%08X\n", unsigned(rc));
    return 1;
  }

  // Ours and curl's in alternating rounds, so that both see the same load.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string url = "https://localhost:" + std::to_string(nginx.port()) +
                    "/socialnetwork/api/v1/users/me/accountlink?access_token=" + kToken +
                    "&service=twitter";
  std::string ca = certs.Path("ca.pem");
  double ours = 0;
  double theirs = 0;
  const int rounds = 10;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < calls / rounds; ++i) {
      int32_t id = quvQonSnsHulCreateRequest();
      int32_t linked = 0;
      rc = quvQonSnsHulLinkedStatus(id, kUser, QUV_QON_SNS_SERVICE_TWITTER, &linked);
      quvQonSnsHulDeleteRequest(id);
      if (rc != 0 || linked != 1) {
        fprintf(stderr, "link status %d: 0x%08X\n", i, unsigned(rc));
        return 1;
      }
    }
    ours += Seconds(t0);
    t0 = Clock::now();
    for (int i = 0; i < calls / rounds; ++i) {
      CURL* c = curl_easy_init();
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
      curl_easy_setopt(c, CURLOPT_USERAGENT, "QonSns-agent/1.0.0");
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, quvbench::Discard);
      CURLcode crc = curl_easy_perform(c);
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_cleanup(c);
      if (crc != CURLE_OK || status != 200) {
        fprintf(stderr, "curl %d: %s %ld\n", i, curl_easy_strerror(crc), status);
        return 1;
      }
    }
    theirs += Seconds(t0);
  }
  curl_global_cleanup();
  int done = (calls / rounds) * rounds;

  PeakXml xml;
  quv::zQle::SetAllocator(&xml, nullptr);
  int32_t heapBefore = quv::qon::sns::LiveAllocations();
  ReaderFigure big = ReadFql(FqlAnswer(1 << 20), xml, 20);
  ReaderFigure small = ReadFql(FqlAnswer(64 << 10), xml, 20);
  quv::zQle::SetDefaultAllocator();
  quvQonSnsHulTerm();
  quvQonManagerHulTerm();
  quvUserServiceTerminate();

  printf("link_status_calls %d\n", done);
  printf("ours_link_status_ops/s %.1f\n", done / ours);
  printf("curl_link_status_ops/s %.1f\n", done / theirs);
  printf("rate_vs_curl %.2f\n", theirs / ours);
  printf("fql_reader_1MiB_MB/s %.1f\n", big.mbPerS);
  printf("fql_reader_64KiB_MB/s %.1f\n", small.mbPerS);
  printf("xml_core_peak_bytes_1MiB %zu\n", big.xmlPeak);
  printf("xml_core_peak_bytes_64KiB %zu\n", small.xmlPeak);
  printf("service_heap_blocks_before %d\n", heapBefore);
  printf("service_heap_blocks_after_1MiB %d\n", big.heapBlocks);
  printf("service_heap_blocks_after_64KiB %d\n", small.heapBlocks);
  return 0;
}
