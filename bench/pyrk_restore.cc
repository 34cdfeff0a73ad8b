// The transfer service's start-up restore with full queues: 64 unfinished and 64 finished package
// downloads, 1,000 Tesvin tasks and 64 uploads stored on disk, then the task manager built and
// every stored folder listed, read, restored and queued (what the service's start does before
// its workers start). Budget: under 2 s, and at most half of the 4 MiB service heap held.
//
//   pyrk_restore [--dir DIR] [--runs N]   (default: $TMPDIR or /tmp, 3)
//
// Prints one figure a line: `name value`.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk_service_root.h"

namespace {

constexpr int kUnfinishedDownloads = 64;
constexpr int kFinishedDownloads = 64;
constexpr int kTesvins = 1000;
constexpr int kUploads = 64;
constexpr int kTotal = kUnfinishedDownloads + kFinishedDownloads + kTesvins + kUploads;
constexpr double kTimeBudgetS = 2.0;
constexpr unsigned kHeapBudget = obr::ObrHeap::kServiceHeapSize / 2;

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void Die(const char* what, int rc) {
  std::fprintf(stderr, "pyrk_restore: %s: 0x%08x\n", what, unsigned(rc));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  umask(0);
  const std::string root = pyrkbench::StartServiceRoot(base, "pyrk_restore");
  if (root.empty()) return 1;

  int id = 1, written = 0;
  for (int i = 0; i < kUnfinishedDownloads; ++i) written |= pyrkbench::WriteStoredTask(id++, 1);
  for (int i = 0; i < kFinishedDownloads; ++i) written |= pyrkbench::WriteStoredTask(id++, 1, 3);
  for (int i = 0; i < kTesvins; ++i) written |= pyrkbench::WriteStoredTask(id++, 3);
  for (int i = 0; i < kUploads; ++i) written |= pyrkbench::WriteStoredTask(id++, 2);
  if (written != 0) Die("write", written);

  std::vector<double> times;
  unsigned held = 0;
  size_t minQueued = size_t(kTotal);
  for (int run = 0; run < runs; ++run) {
    unsigned before = obr::ObrHeap::getFreeSize();
    double t0 = Seconds();
    int rc = obr::ObrTaskManager::initialize(false);
    double elapsed = Seconds() - t0;
    if (rc != 0) Die("initialize", rc);
    obr::ObrTaskManager* manager = obr::ObrTaskManager::getInstance();
    size_t queued = manager->downloadQueue().tasks().size() +
                    manager->tesvinQueue().tasks().size() + manager->uploadQueue().tasks().size();
    // The download queue refuses every task, finished ones too, once it holds 64 unfinished: the
    // finished downloads listed after the last unfinished one stay on disk only.
    if (queued < size_t(kTotal - kFinishedDownloads)) Die("tasks queued", int(queued));
    minQueued = std::min(minQueued, queued);
    held = std::max(held, before - obr::ObrHeap::getFreeSize());
    times.push_back(elapsed);
    obr::ObrTaskManager::shutdown();
  }
  obr::ObrParamBase::term();
  obr::ObrHeap::term();
  std::filesystem::remove_all(root);

  std::sort(times.begin(), times.end());
  double median = times[times.size() / 2];
  bool ok = times.back() < kTimeBudgetS && held <= kHeapBudget;
  std::printf("tasks-stored %d\n", kTotal);
  std::printf("tasks-queued %zu\n", minQueued);
  std::printf("restore-median s %.3f\n", median);
  std::printf("restore-max s %.3f\n", times.back());
  std::printf("restore-budget s %.1f\n", kTimeBudgetS);
  std::printf("heap-held bytes %u\n", held);
  std::printf("heap-budget bytes %u\n", kHeapBudget);
  std::printf("within-budget %s\n", ok ? "yes" : "no");
  return ok ? 0 : 2;
}
