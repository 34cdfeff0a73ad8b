// Blocking calls of the account manager's public interface, the manager started whole
// (quvQonManagerHulInit) over a local user whose credentials are stored on disk:
// - quvQonManagerHulGetHulToken answered from the cache, by 64 threads at once, each on its own
//   request id (the 64 the blocking-request manager offers);
// - quvQonManagerHulUpdateHulToken through the network (authorization with the sign-on cookie,
//   token grant, user information: three exchanges, each on a new TLS connection) against the
//   scripted account server, one call after the other, in one run beside curl sending the same
//   three requests per call, one after the other, on new connections.
//
//   qon_blocking [--cached N] [--updates N]   (defaults: 2000 calls per thread, 100 updates)
//
// Prints `name value` lines: calls per second of each path and of curl, and the ratio the goal
// names (network path against curl).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/qon_account_bench.h"
#include "core/quv_user_service.h"
#include "net/ctl/quv_netctl.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/core/quv_qon_manager_core.h"
#include "qon/manager/quv_qon_manager.h"
#include "tests/support/peers.h"

// Connection control is not part of this program: it reads no system proxy.
extern "C" int32_t quvNetCtlGetInfoHul(int, QuvNetCtlInfo* info) {
  info->value = 0;
  return 0;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 64;
constexpr int32_t kUser = quvbench::kBenchUser;
// `calls` cached GetHulToken calls on each of 64 threads; the seconds taken, negative on a
// failure.
double RunCached(const QuvQonOnlineId& online, int calls) {
  std::atomic<bool> ok{true};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      int32_t req = quvQonManagerHulCreateRequest();
      if (req <= 0) ok = false;
      ++ready;
      while (!go) std::this_thread::yield();
      QuvQonAccessToken access = {};
      QuvQonIdToken idToken = {};
      for (int i = 0; i < calls && ok && req > 0; ++i) {
        int32_t rc = quvQonManagerHulGetHulToken(req, &online, &access, &idToken);
        if (rc != 0 || std::strcmp(access.token, quvbench::kBenchAccess) != 0) {
          fprintf(stderr, "cached call failed: 0x%08X\n", unsigned(rc));
          ok = false;
        }
        quvQonManagerHulClearUsedFlag(req);
      }
      if (req > 0) quvQonManagerHulDeleteRequest(req);
    });
  }
  while (ready < kThreads) std::this_thread::yield();
  auto t0 = Clock::now();
  go = true;
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return ok ? seconds : -1;
}

// `updates` forced token updates one after the other; the seconds taken, negative on a failure.
double RunNetwork(const QuvQonOnlineId& online, int updates) {
  int32_t req = quvQonManagerHulCreateRequest();
  if (req <= 0) return -1;
  bool ok = true;
  auto t0 = Clock::now();
  for (int i = 0; i < updates && ok; ++i) {
    QuvQonAccessToken access = {};
    QuvQonIdToken idToken = {};
    int32_t rc = quvQonManagerHulUpdateHulToken(req, &online, &access, &idToken);
    if (rc != 0 || std::strcmp(access.token, quvbench::kBenchAccess) != 0) {
      fprintf(stderr, "update failed: 0x%08X\n", unsigned(rc));
      ok = false;
    }
    quvQonManagerHulClearUsedFlag(req);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  quvQonManagerHulDeleteRequest(req);
  return ok ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int cached = 2000;
  int updates = 100;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--cached") == 0) cached = std::max(1, atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--updates") == 0) updates = std::max(1, atoi(argv[i + 1]));
  }
  const quvtest::TestCerts& certs = quvtest::TestCertificates();
  if (!certs.ok) {
    fprintf(stderr, "certificates: %s\n", certs.error.c_str());
    return 1;
  }
  quvtest::TempRoot root;
  std::string routes = root.Path("/routes.json");
  std::ofstream(routes) << "{\"POST /2.0/oauth/token\": {\"status\": 200, \"body\": \""
                        << quvbench::kBenchToken
                        << "\"}, \"GET /2.0/oauth/authorize\": {\"status\": 302, \"headers\": "
                           "[[\"Location\", \"zirun://local/hul?code=c\"], [\"X-QON-GRANT-CODE\", "
                           "\"GrantCode-77\"]]}, \"GET /vl/api/v1/users/me/info\": {\"status\": "
                           "200, \"body\": \""
                        << quvbench::kBenchInfo << "\"}}";
  quvtest::Peer server;
  if (!server.StartPython("commerce_server.py", {"--cert", certs.Path("server-chain.pem"), "--key",
                                                 certs.Path("server.key"), "--fixtures",
                                                 root.Path("/"), "--routes", routes})) {
    fprintf(stderr, "server: %s\n", server.why().c_str());
    return 1;
  }
  if (!quvbench::SetupBenchUser(root, certs, server.port())) return 1;
  if (quvQonManagerHulInit() != 0 || quvQonManagerHulInitSyncUsers() != 0) {
    fprintf(stderr, "account manager start failed\n");
    return 1;
  }
  QuvQonOnlineId online = {};
  std::strcpy(online.data, "Bench_User");
  size_t before = quvbench::RequestsSeen(server);
  double network = RunNetwork(online, updates);
  size_t ours = quvbench::RequestsSeen(server) - before;
  double curl =
      quvbench::RunCurlUpdates("https://localhost:" + std::to_string(server.port()),
                               certs.Path("ca.pem"), root.Path("/curl.conf"), updates, false);
  size_t curlSeen = quvbench::RequestsSeen(server) - before - ours;
  double fromCache = RunCached(online, cached);
  quvQonManagerHulTerm();
  quvUserServiceTerminate();
  if (network < 0 || curl < 0 || fromCache < 0) {
    fprintf(stderr, "a run failed\n");
    return 1;
  }
  printf("cached_threads %d\n", kThreads);
  printf("cached_calls %d\n", kThreads * cached);
  printf("ours_cached_calls_per_s %.0f\n", kThreads * cached / fromCache);
  printf("network_updates %d\n", updates);
  printf("ours_exchanges_per_call %.2f\n", double(ours) / updates);
  printf("curl_requests_seen %zu\n", curlSeen);
  printf("ours_network_calls_per_s %.1f\n", updates / network);
  printf("curl_calls_per_s %.1f\n", updates / curl);
  printf("ours_network_vs_curl %.2f\n", curl / network);
  return 0;
}
