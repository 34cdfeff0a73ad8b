// The task manager's walks over full queues and its broadcast: how long one lookup, one
// predicate walk and one event to sixteen listeners take.
//
//   pyrk_manager [--dir DIR] [--samples N]   (default: /dev/shm when it is writable, else
//                                             $TMPDIR or /tmp; 20000)
//
// The queues are full as the service allows them: 128 downloads (64 finished game packages, then
// 64 waiting ones: a queue takes nothing more once 64 of its tasks are unfinished), 1,000 Tesvin
// tasks and 128 uploads (64 finished, 64 waiting), each restored from its parameter database; no
// worker runs. Each figure is one call timed alone, repeated N
// times: p50 and p99 in nanoseconds.
// - find-task-upload: findTask of the last upload, after both queues of the download executor
//   (the longest walk by id); find-task-missing: an id that no queue holds.
// - find-download-by-content-id: findDownloadTaskByContentId (family 6) of a content id that no
//   task has: the id checked, then every task of the download executor tested and the 128
//   downloads' content ids compared; find-tesvin-by-content-id: findTesvinTask of that id, the
//   1,000 Tesvin tasks' content ids compared.
// - find-tesvin-by-title: findTesvinTaskId of the last Tesvin task's title.
// - active-count: getActiveTaskCount over every task.
// - broadcast-16: one event to sixteen listeners that do nothing.
// Budget: a full-queue lookup under 50 us, a broadcast under 10 us.
//
// Prints one figure a line: `name unit value`.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/path.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/tasks/obr_task.h"
#include "pyrk/tasks/obr_task_download.h"
#include "pyrk/tasks/obr_task_tesvin.h"
#include "pyrk/tasks/obr_task_upload.h"
#include "pyrk_service_root.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDownloads = 128;
constexpr int kTesvins = 1000;
constexpr int kUploads = 128;

[[noreturn]] void Die(const char* what, int rc) {
  std::fprintf(stderr, "pyrk_manager: %s: 0x%08x\n", what, unsigned(rc));
  std::exit(1);
}

// The n-th content id and title id: "XY0001-A" plus four digits of n, then fixed parts.
std::string TitleOf(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "ABCD%05d", n);
  return text;
}
std::string ContentOf(int n) {
  return "XY0001-" + TitleOf(n) + "_00-0123456789ABCDEF";
}

void WriteTask(int id, int kind, int subType, int state, int n) {
  obr::ObrParamTransaction t(id);
  int rc = t.open();
  for (auto [key, value] : {std::pair<obr::ObrParamKey, int>{100, kind},
                            {101, state},
                            {102, 0},
                            {104, 0},
                            {107, subType},
                            {109, 0},
                            {120, 0},
                            {300, 1},
                            {410, 2}}) {
    if (rc == 0) rc = t.set(key, value);
  }
  if (kind != obr::ObrTask::kTypeUpload) {
    std::string content = ContentOf(n), title = TitleOf(n);
    if (rc == 0) rc = t.set(116, content.data(), unsigned(content.size()));
    if (rc == 0) rc = t.set(124, title.data(), unsigned(title.size()));
  }
  if (rc == 0) rc = t.commit();
  if (rc != 0) Die("write task", rc);
}

template <class T>
void Queue(obr::ObrTaskManager& manager, int id, int kind, int subType, int state, int n) {
  WriteTask(id, kind, subType, state, n);
  auto* task = new T(id, manager.broadcaster());
  int rc = task->recovery();
  if (rc == 0) rc = manager.dispatcher().Invoke(*task);
  if (rc != 0) {
    std::fprintf(stderr, "pyrk_manager: task %d\n", id);
    Die("queue task", rc);
  }
}

int Quiet(QuvPyrkTaskEventMsg, const QuvPyrkTaskEventParam*, void*) {
  return 0;
}

// p50 and p99 of one call, in nanoseconds.
void Measure(const char* name, int samples, const std::function<void()>& call) {
  std::vector<double> ns;
  ns.reserve(size_t(samples));
  for (int i = 0; i < samples / 10; ++i) call();  // warm
  for (int i = 0; i < samples; ++i) {
    auto start = Clock::now();
    call();
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  std::sort(ns.begin(), ns.end());
  std::printf("%s-p50 ns %.0f\n", name, ns[ns.size() / 2]);
  std::printf("%s-p99 ns %.0f\n", name, ns[ns.size() * 99 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
  if (base.empty()) base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  int samples = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    if (std::strcmp(argv[i], "--samples") == 0) samples = std::max(100, std::atoi(argv[i + 1]));
  }
  const std::string root = pyrkbench::StartServiceRoot(base, "pyrk_manager");
  if (root.empty()) return 1;
  {
    auto* manager = new obr::ObrTaskManager();
    constexpr int kWaiting = QUV_PYRK_TASK_STATE_WAITING, kFinished = QUV_PYRK_TASK_STATE_FINISHED;
    int id = 1;
    for (int i = 0; i < kDownloads; ++i, ++id) {
      Queue<obr::ObrTaskDownload>(*manager, id, obr::ObrTask::kTypeDownload,
                                  QUV_PYRK_TASK_SUB_TYPE_GAME, i < 64 ? kFinished : kWaiting, id);
    }
    for (int i = 0; i < kTesvins; ++i, ++id) {
      Queue<obr::ObrTaskTesvin>(*manager, id, obr::ObrTask::kTypeTesvin,
                                QUV_PYRK_TASK_SUB_TYPE_GAME, kWaiting, id);
    }
    for (int i = 0; i < kUploads; ++i, ++id) {
      Queue<obr::ObrTaskUpload>(*manager, id, obr::ObrTask::kTypeUpload,
                                QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1, i < 64 ? kFinished : kWaiting, 0);
    }
    const int lastUpload = id - 1, lastTesvin = kDownloads + kTesvins;
    const std::string missing = ContentOf(99999), lastTitle = TitleOf(lastTesvin);
    for (int i = 0; i < 16; ++i) {
      if (int rc = manager->registListener(&Quiet, reinterpret_cast<void*>(intptr_t(i))); rc != 0)
        Die("listener", rc);
    }

    bool ok = true;
    obr::ObrTask* task = nullptr;
    Measure("find-task-upload", samples, [&] { ok &= manager->findTask(lastUpload, task); });
    Measure("find-task-missing", samples, [&] { ok &= !manager->findTask(0x7FFFFFFF, task); });
    Measure("find-download-by-content-id", samples, [&] {
      ok &=
          !manager->findDownloadTaskByContentId(missing.c_str(), QUV_PYRK_TASK_SUB_TYPE_GAME, task);
    });
    obr::ObrTaskTesvin* tesvin = nullptr;
    Measure("find-tesvin-by-content-id", samples,
            [&] { ok &= !manager->findTesvinTask(missing.c_str(), tesvin); });
    Measure("find-tesvin-by-title", samples, [&] {
      int found = 0;
      ok &= manager->findTesvinTaskId(lastTitle.c_str(), found) == 0 && found == lastTesvin;
    });
    Measure("active-count", samples, [&] {
      int count = -1;
      ok &= manager->getActiveTaskCount(count) == 0 && count == 0;
    });
    Measure("broadcast-16", samples, [&] {
      manager->notifyListener(QUV_PYRK_TASK_EVENT_CHANGED, 1, QuvPyrkTaskParam{0x100});
    });
    if (!ok) Die("a lookup answered wrongly", -1);
    delete manager;
  }
  obr::ObrParamBase::term();
  obr::ObrHeap::term();
  std::filesystem::remove_all(root);
  std::printf("root %s\n", base.c_str());
  return 0;
}
