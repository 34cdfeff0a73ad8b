// Transfer tasks: durable state changes and the service heap that restored tasks hold.
//
//   pyrk_tasks [--dir DIR] [--changes N]   (default: $TMPDIR or /tmp, 500)
//
// State changes: one task alternates between waiting and stopped with an error, each change a
// setState2 (a transaction of keys 101 and 104, committed and synced) followed by its broadcast
// to one registered callback.
// Heap: the tasks of full queues (128 package downloads, 1,000 Tesvin tasks, 128 uploads) are
// written to their databases, then restored and held at once; the service heap's free size before
// and after gives the bytes per task. Budget: half of the 4 MiB heap for all 1,256.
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

#include "platform/path.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/tasks/obr_task_download.h"
#include "pyrk/tasks/obr_task_event_broadcaster.h"
#include "pyrk/tasks/obr_task_tesvin.h"
#include "pyrk/tasks/obr_task_upload.h"
#include "pyrk_service_root.h"

namespace {

constexpr int kDownloads = 128;
constexpr int kTesvins = 1000;
constexpr int kUploads = 128;
constexpr unsigned kBudget = obr::ObrHeap::kServiceHeapSize / 2;

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void Die(const char* what, int rc) {
  std::fprintf(stderr, "pyrk_tasks: %s: 0x%08x\n", what, unsigned(rc));
  std::exit(1);
}

int g_events = 0;
int Count(QuvPyrkTaskEventMsg, const QuvPyrkTaskEventParam*, void*) {
  ++g_events;
  return 0;
}

template <class T>
obr::ObrTask* Restore(int id, obr::ObrTaskEventBroadcaster& broadcaster) {
  T* task = new T(id, broadcaster);
  int rc = task->recovery();
  if (rc != 0) Die("restore", rc);
  return task;
}

}  // namespace

int main(int argc, char** argv) {
  int changes = 500;
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    if (std::strcmp(argv[i], "--changes") == 0) changes = std::max(2, std::atoi(argv[i + 1]));
  }
  umask(0);
  const std::string root = pyrkbench::StartServiceRoot(base, "pyrk_tasks");
  if (root.empty()) return 1;
  auto* broadcaster = new obr::ObrTaskEventBroadcaster();
  broadcaster->AddListener(&Count, nullptr);

  // State changes.
  if (int rc = pyrkbench::WriteStoredTask(1, 1); rc != 0) Die("write", rc);
  obr::ObrTask* task = Restore<obr::ObrTaskDownload>(1, *broadcaster);
  std::vector<double> each;
  double start = Seconds();
  for (int i = 0; i < changes; ++i) {
    double t0 = Seconds();
    int rc = i % 2 ? task->setState2(QUV_PYRK_TASK_STATE_WAITING, 0)
                   : task->setState2(QUV_PYRK_TASK_STATE_STOPPED, int32_t(0x80990023u));
    if (rc != 0) Die("setState2", rc);
    each.push_back((Seconds() - t0) * 1e6);
  }
  double elapsed = Seconds() - start;
  if (g_events != changes) Die("events", g_events);
  task->Release();
  std::sort(each.begin(), each.end());

  // Heap held by the tasks of full queues.
  int id = 100;
  int written = 0;
  for (int i = 0; i < kDownloads; ++i) written |= pyrkbench::WriteStoredTask(id++, 1);
  for (int i = 0; i < kTesvins; ++i) written |= pyrkbench::WriteStoredTask(id++, 3);
  for (int i = 0; i < kUploads; ++i) written |= pyrkbench::WriteStoredTask(id++, 2);
  if (written != 0) Die("write", written);
  std::vector<obr::ObrTask*> tasks;
  unsigned before = obr::ObrHeap::getFreeSize();
  id = 100;
  for (int i = 0; i < kDownloads; ++i)
    tasks.push_back(Restore<obr::ObrTaskDownload>(id++, *broadcaster));
  for (int i = 0; i < kTesvins; ++i)
    tasks.push_back(Restore<obr::ObrTaskTesvin>(id++, *broadcaster));
  for (int i = 0; i < kUploads; ++i)
    tasks.push_back(Restore<obr::ObrTaskUpload>(id++, *broadcaster));
  unsigned after = obr::ObrHeap::getFreeSize();
  unsigned held = before - after;
  for (obr::ObrTask* t : tasks) t->Release();
  delete broadcaster;
  obr::ObrParamBase::term();
  obr::ObrHeap::term();
  std::filesystem::remove_all(root);

  std::printf("state-changes ops/s %.0f\n", changes / elapsed);
  std::printf("state-change-p50 us %.0f\n", each[each.size() / 2]);
  std::printf("state-change-p99 us %.0f\n",
              each[std::min(each.size() - 1, each.size() * 99 / 100)]);
  std::printf("heap-per-task bytes %.0f\n", double(held) / double(tasks.size()));
  std::printf("heap-full-queues bytes %u\n", held);
  std::printf("heap-budget bytes %u\n", kBudget);
  std::printf("heap-within-budget %s\n", held <= kBudget ? "yes" : "no");
  return held <= kBudget ? 0 : 2;
}
