// Forced access-token updates (authorization with the sign-on cookie, token grant, user
// information: three exchanges, each on a new TLS connection) of five users through the account
// manager's workers, against the scripted account server answering each request after 20 ms, in
// one run beside curl --parallel --parallel-max 5 sending the same three requests per update on
// new connections. Each user queues its next update when its last one has finished, as a user's
// commands do; with one worker the five users share it, with five each runs on its own.
//
//   qon_workers [--updates N]   (default 100 per run, a multiple of 5)
//
// Prints `name value` lines: requests per second of ours with 1 and 5 workers and of curl, and
// the ratios the goals name (5 workers against curl, 5 workers against 1).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/qon_account_bench.h"
#include "net/ctl/quv_netctl.h"
#include "qon/common/core/quv_qon_manager_core.h"
#include "qon/common/core/quv_qon_manager_request.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/manager/qon_mgr_command.h"
#include "qon/manager/work_items.h"
#include "qon/manager/worker_thread_pool.h"
#include "tests/support/peers.h"

// Connection control is not part of this program: it reads no system proxy.
extern "C" int32_t quvNetCtlGetInfoHul(int, QuvNetCtlInfo* info) {
  info->value = 0;
  return 0;
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace QuvQonManager;

constexpr int kUsers = 5;
constexpr int kLatencyMs = 20;

// One user's update at a time: its completion wakes the user's thread.
struct UserSlot {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  int32_t result = 0;
  static void Finished(int32_t, int32_t result, void* arg) {
    auto* s = static_cast<UserSlot*>(arg);
    std::lock_guard<std::mutex> hold(s->lock);
    s->finished = true;
    s->result = result;
    s->done.notify_all();
  }
};

// `updates` forced updates of five users on `workers` workers; the seconds taken, or a negative
// number on a failure.
double RunOurs(const quvbench::BenchHttp& net, int workers, int updates) {
  WorkerThreadPool* pool = WorkerThreadPool::GetInstance();
  if (pool->InitObjectPool(workers, net.pool, net.http, net.tmpl) != 0) return -1;
  std::atomic<bool> ok{true};
  auto t0 = Clock::now();
  std::vector<std::thread> users;
  for (int u = 0; u < kUsers; ++u) {
    users.emplace_back([&, u] {
      QonMgrWorkerThread* worker = pool->object(u % workers);
      QuvQonSsoToken sso = {};
      std::strcpy(sso.token, quvbench::kBenchSso);
      UserSlot slot;
      for (int i = 0; i < updates / kUsers && ok; ++i) {
        int32_t id = quvQonManagerCoreCreateRequest();
        _quvQonManagerRequestSetHttpCtxId(id, worker->httpCtxId(), worker->httpTemplateId());
        auto* item =
            new (*_quvQonManagerGetQonMemAllocator(0)) UpdateAccessTokenWorkItem(id, u, true);
        item->SetSsoToken(&sso);
        item->SetFinish(UserSlot::Finished, &slot);
        QonMgrCommand command;
        command.m_reqId = id;
        command.m_pWorkItem = item;
        slot.finished = false;
        if (worker->Enqueue(&command) != 0) {
          delete item;
          ok = false;
        } else {
          std::unique_lock<std::mutex> hold(slot.lock);
          slot.done.wait(hold, [&] { return slot.finished; });
          if (slot.result != 0) {
            fprintf(stderr, "update failed: 0x%08X\n", unsigned(slot.result));
            ok = false;
          }
        }
        QuvQonAccessToken access = {};
        int32_t code = -1;
        if (ok && (quvQonManagerCoreUpdateAccessTokenResult(id, &code, &access, nullptr, nullptr,
                                                            nullptr, nullptr) != 0 ||
                   code != 0 || std::strcmp(access.token, quvbench::kBenchAccess) != 0)) {
          fprintf(stderr, "update brought no token\n");
          ok = false;
        }
        quvQonManagerCoreDeleteRequest(id);
      }
    });
  }
  for (std::thread& t : users) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  pool->TermObjectPool();
  return ok ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int updates = 100;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--updates") == 0) {
      updates = std::max(kUsers, atoi(argv[i + 1]) / kUsers * kUsers);
    }
  }
  const quvtest::TestCerts& certs = quvtest::TestCertificates();
  if (!certs.ok) {
    fprintf(stderr, "certificates: %s\n", certs.error.c_str());
    return 1;
  }
  quvtest::TempRoot root;
  std::string routes = root.Path("/routes.json");
  std::string delay = ", \"delay\": " + std::to_string(kLatencyMs);
  std::ofstream(routes) << "{\"POST /2.0/oauth/token\": {\"status\": 200, \"body\": \""
                        << quvbench::kBenchToken << "\"" << delay
                        << "}, \"GET /2.0/oauth/authorize\": {\"status\": 302, \"headers\": "
                           "[[\"Location\", \"zirun://local/hul?code=c\"], [\"X-QON-GRANT-CODE\", "
                           "\"GrantCode-77\"]]"
                        << delay << "}, \"GET /vl/api/v1/users/me/info\": {\"status\": 200, "
                        << "\"body\": \"" << quvbench::kBenchInfo << "\"" << delay << "}}";
  quvtest::Peer server;
  if (!server.StartPython("commerce_server.py", {"--cert", certs.Path("server-chain.pem"), "--key",
                                                 certs.Path("server.key"), "--fixtures",
                                                 root.Path("/"), "--routes", routes})) {
    fprintf(stderr, "server: %s\n", server.why().c_str());
    return 1;
  }
  if (!quvbench::SetupAccountRoot(root, certs, quvbench::BenchAccountSettings(server.port()))) {
    return 1;
  }
  quvbench::BenchHttp net;
  if (!net.Start("qon_workers")) return 1;
  if (_quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName) !=
          0 ||
      quvQonManagerCoreInit() != 0) {
    fprintf(stderr, "request core set-up failed\n");
    return 1;
  }
  size_t before = quvbench::RequestsSeen(server);
  double one = RunOurs(net, 1, updates);
  double five = RunOurs(net, kWorkerCount, updates);
  size_t ours = quvbench::RequestsSeen(server) - before;
  double curl =
      quvbench::RunCurlUpdates("https://localhost:" + std::to_string(server.port()),
                               certs.Path("ca.pem"), root.Path("/curl.conf"), updates, true);
  size_t curlSeen = quvbench::RequestsSeen(server) - before - ours;
  if (one < 0 || five < 0 || curl < 0) {
    fprintf(stderr, "a run failed\n");
    return 1;
  }
  double requests = double(updates) * quvbench::kUpdateExchanges;
  printf("updates_per_run %d\n", updates);
  printf("latency_ms %d\n", kLatencyMs);
  printf("ours_exchanges_per_update %.2f\n", double(ours) / (2.0 * updates));
  printf("curl_requests_seen %zu\n", curlSeen);
  printf("ours_requests_per_s_1_worker %.1f\n", requests / one);
  printf("ours_requests_per_s_5_workers %.1f\n", requests / five);
  printf("curl_parallel_5_requests_per_s %.1f\n", requests / curl);
  printf("ours_5_workers_vs_curl %.2f\n", curl / five);
  printf("ours_5_workers_vs_1_worker %.2f\n", one / five);
  quvQonManagerCoreTerm();
  _quvQonManagerDestroyMemory(0);
  return 0;
}
