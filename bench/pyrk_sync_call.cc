// JSON requests against the direct C calls they stand for, in one run: the progress of one task
// (0x4000010C beside quvPyrkDownloadGetProgress) and a page of 128 tasks (0x4000010F beside
// quvPyrkDownloadQueryTask), each answer built and written as text.
//
//   pyrk_sync_call [--dir DIR] [--rounds N]   (default: /dev/shm when it is writable, else
//                                             $TMPDIR or /tmp; 20000)
//
// The download queue holds 128 tasks (64 finished, 64 waiting), queued as registrations queue
// them; no worker runs. Each figure is N calls in a row: requests per second, and the JSON form's
// cost as a multiple of the direct call's (budget: within 10x). The JSON heap's high-water mark is
// counted by its allocator over the whole run; the service heap's use is read before and after
// (what a request takes from it is given back when it ends).
//
// Prints one figure a line: `name unit value`.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "json/json.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/service/quv_pyrk.h"
#include "pyrk/tasks/obr_task_download.h"
#include "pyrk_service_root.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTasks = 128;

[[noreturn]] void Die(const char* what, int rc) {
  std::fprintf(stderr, "pyrk_sync_call: %s: 0x%08x\n", what, unsigned(rc));
  std::exit(1);
}

// The JSON heap over malloc, with its bytes in use and their high-water mark.
class CountingAllocator : public quv::Json::MemAllocator {
 public:
  void* allocate(unsigned size, void*) override {
    auto* block = static_cast<unsigned*>(std::malloc(size + 16u));
    if (block == nullptr) return nullptr;
    *block = size;
    live += size;
    peak = std::max(peak, live);
    return reinterpret_cast<char*>(block) + 16;
  }
  void deallocate(void* p, void*) override {
    if (p == nullptr) return;
    auto* block = reinterpret_cast<unsigned*>(static_cast<char*>(p) - 16);
    live -= *block;
    std::free(block);
  }
  size_t live = 0;
  size_t peak = 0;
};

// Calls per second of n calls in a row.
double Rate(int n, const std::function<void()>& call) {
  for (int i = 0; i < n / 10; ++i) call();  // warm
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) call();
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
  if (base.empty()) base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  int rounds = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(100, std::atoi(argv[i + 1]));
  }
  CountingAllocator alloc;
  quv::Json::Initializer json;
  quv::Json::InitParameter param;
  param.allocator = &alloc;
  if (int rc = json.initialize(&param); rc != 0) Die("JSON library", rc);
  const std::string root = pyrkbench::StartServiceRoot(base, "pyrk_sync_call");
  if (root.empty()) return 1;
  if (int rc = obr::ObrTaskManager::initialize(false); rc != 0) Die("manager", rc);
  obr::ObrTaskManager& manager = *obr::ObrTaskManager::getInstance();
  for (int id = 1; id <= kTasks; ++id) {
    // Queued as a registration queues them: a queue takes no more than 64 unfinished tasks.
    int rc = pyrkbench::WriteStoredTask(
        id, 1, id <= 64 ? QUV_PYRK_TASK_STATE_FINISHED : QUV_PYRK_TASK_STATE_WAITING);
    auto* task = new obr::ObrTaskDownload(id, manager.broadcaster());
    if (rc == 0) rc = task->recovery();
    if (rc == 0) rc = manager.dispatcher().Invoke(*task);
    if (rc != 0) Die("task", rc);
  }
  const unsigned heapBefore = obr::ObrHeap::getSize() - obr::ObrHeap::getFreeSize();

  bool ok = true;
  QuvPyrkTaskProgress progress{};
  double direct = Rate(rounds, [&] { ok &= quvPyrkDownloadGetProgress(100, &progress) == 0; });
  const quv::Json::String progressRequest("{\"data\":{\"task_id\":100}}");
  quv::Json::String response;
  double viaJson = Rate(rounds, [&] {
    response.clear();
    ok &= quvPyrkSyncCall(QUV_PYRK_API_GET_PROGRESS, progressRequest, response) == 0;
  });
  std::printf("get-progress-direct req/s %.0f\n", direct);
  std::printf("get-progress-json req/s %.0f\n", viaJson);
  std::printf("get-progress-json-cost x %.2f\n", direct / viaJson);

  QuvPyrkQueryTaskResult results[kTasks];
  const int pages = std::max(100, rounds / 20);
  direct = Rate(pages, [&] {
    uint32_t count = 0;
    ok &= quvPyrkDownloadQueryTask(0, kTasks, QUV_PYRK_TASK_SUB_TYPE_ANY,
                                   QUV_PYRK_TASK_SORT_ORDER_QUEUE, QUV_PYRK_TASK_FILTER_ALL, &count,
                                   results) == 0 &&
          count == kTasks;
  });
  const quv::Json::String queryRequest("{\"data\":{\"limit\":128}}");
  viaJson = Rate(pages, [&] {
    response.clear();
    ok &= quvPyrkSyncCall(QUV_PYRK_API_QUERY_TASK, queryRequest, response) == 0;
  });
  std::printf("query-128-direct req/s %.0f\n", direct);
  std::printf("query-128-json req/s %.0f\n", viaJson);
  std::printf("query-128-json-cost x %.2f\n", direct / viaJson);
  std::printf("query-128-response bytes %zu\n", response.size());
  std::printf("json-heap-peak bytes %zu\n", alloc.peak);
  std::printf("service-heap-before bytes %u\n", heapBefore);
  std::printf("service-heap-after bytes %u\n",
              obr::ObrHeap::getSize() - obr::ObrHeap::getFreeSize());
  if (!ok) Die("a call answered wrongly", -1);
  response.reset();
  obr::ObrTaskManager::shutdown();
  obr::ObrParamBase::term();
  obr::ObrHeap::term();
  std::filesystem::remove_all(root);
  return 0;
}
