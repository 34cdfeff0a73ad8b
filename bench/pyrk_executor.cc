// The pooled executor: how soon an idle worker takes a task, how many tasks five workers get
// through, and what idle workers cost.
//
//   pyrk_executor [--dir DIR] [--tasks N] [--idle-seconds S]   (default: /dev/shm when it is
//                                                                writable, else $TMPDIR or /tmp;
//                                                                640; 10)
//
// Every task is a download whose act does nothing; a run still stores the states running and
// finished (two synced commits), so the folder decides much of the figures: a memory file
// system by default, a disk with --dir.
// - wake-up: one task at a time into the download queue of an idle executor; the time from
//   addTask until a worker has taken it (wakeup), and until the task's run starts, its act
//   being created (run-start: after the worker has stored and announced "running"). p50, p99.
// - throughput: batches of 64 waiting tasks (the download queue's unfinished limit) through the
//   five workers, tasks per second.
// - idle CPU: the six workers of both executors idle for S seconds; the process's CPU time over
//   that time (budget 0: no polling).
//
// Prints one figure a line: `name value unit`.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/path.h"
#include "pyrk/acts/obr_act.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/tasks/obr_task_download.h"
#include "pyrk/tasks/obr_task_download_executor.h"
#include "pyrk/tasks/obr_task_event_broadcaster.h"
#include "pyrk/tasks/obr_task_factory.h"
#include "pyrk/tasks/obr_task_queue.h"
#include "pyrk/tasks/obr_task_upload_executor.h"
#include "pyrk_service_root.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const char* what, int rc) {
  std::fprintf(stderr, "pyrk_executor: %s: 0x%08x\n", what, unsigned(rc));
  std::exit(1);
}

class NopAct : public obr::ObrAct {
 public:
  using ObrAct::ObrAct;

 protected:
  int preProcess() override { return 0; }
  int mainProcess() override { return 0; }
  void postProcess() override {}
};

std::atomic<int64_t> g_runStarted{0};  // ns since the clock's epoch; 0 until a run starts
std::atomic<int> g_finished{0};

// A download whose act marks the start of its run and does nothing.
class BenchTask : public obr::ObrTaskDownload {
 public:
  using ObrTaskDownload::ObrTaskDownload;
  obr::ObrAct* createNewActor() override {
    g_runStarted = Clock::now().time_since_epoch().count();
    return new NopAct(*this);
  }
};

std::atomic<int64_t> g_fetched{0};  // the same for the worker's fetch (its preRun)

// The download executor, marking when a worker has taken a task (before it stores "running").
class BenchExecutor : public obr::ObrTaskDownloadExecutor {
 public:
  using ObrTaskDownloadExecutor::ObrTaskDownloadExecutor;

 protected:
  void preRun(obr::ObrTask& task) override {
    g_fetched = Clock::now().time_since_epoch().count();
    ObrTaskDownloadExecutor::preRun(task);
  }
};

int CountFinished(QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam* param, void*) {
  if (msg == QUV_PYRK_TASK_EVENT_CHANGED && (param->param >> 8 & 3) == QUV_PYRK_TASK_STATE_FINISHED)
    ++g_finished;
  return 0;
}

void WriteTask(int id) {
  obr::ObrParamTransaction t(id);
  int rc = t.open();
  for (auto [key, value] : {std::pair<obr::ObrParamKey, int>{100, 1}, {101, 1}, {102, 0},
                            {104, 0}, {107, 5}, {109, 0}, {112, 0}, {120, 0}}) {
    if (rc == 0) rc = t.set(key, value);
  }
  if (rc == 0) rc = t.commit();
  if (rc != 0) Die("write task", rc);
}

BenchTask* NewTask(int id, obr::ObrTaskEventBroadcaster& broadcaster) {
  auto* task = new BenchTask(id, broadcaster);
  int rc = task->recovery();
  if (rc != 0) Die("restore task", rc);
  return task;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void WaitFor(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
  if (base.empty()) base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  int tasks = 640;
  int idleSeconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    if (std::strcmp(argv[i], "--tasks") == 0) tasks = std::max(64, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idleSeconds = std::atoi(argv[i + 1]);
  }
  const std::string root = pyrkbench::StartServiceRoot(base, "pyrk_executor");
  if (root.empty()) return 1;
  {
    auto* broadcaster = new obr::ObrTaskEventBroadcaster();
    broadcaster->AddListener(&CountFinished, nullptr);
    obr::ObrTaskFactory factory(*broadcaster);
    obr::ObrTaskQueue downloads(128, 64), tesvin(1000, 1000), uploads(128, 64);
    BenchExecutor downloadExecutor(downloads, tesvin, factory);
    obr::ObrTaskUploadExecutor uploadExecutor(uploads);
    for (int id = 1; id <= 2 * tasks; ++id) WriteTask(id);
    int rc = downloadExecutor.Startup();
    if (rc == 0) rc = uploadExecutor.Startup();
    if (rc != 0) Die("startup", rc);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the workers reach their wait

    auto release = [&] {
      obr::ObrTaskList done;
      downloadExecutor.RemoveIf(done, [](obr::ObrTask* t) {
        return t->getState() == QUV_PYRK_TASK_STATE_FINISHED;
      });
      for (obr::ObrTask* task : done) {
        downloadExecutor.WaitForWorkerDone(*task);
        task->Release();
      }
    };

    // Wake-up latency, one task at a time.
    std::vector<double> wakeups, latencies;
    for (int id = 1; id <= tasks; ++id) {
      BenchTask* task = NewTask(id, *broadcaster);
      int before = g_finished.load();
      g_runStarted = 0;
      g_fetched = 0;
      auto start = Clock::now();
      if ((rc = downloadExecutor.AddTask(*task)) != 0) Die("add task", rc);
      WaitFor([&] { return g_runStarted.load() != 0; });
      int64_t t0 = start.time_since_epoch().count();
      wakeups.push_back(double(g_fetched.load() - t0) / 1e3);
      latencies.push_back(double(g_runStarted.load() - t0) / 1e3);
      WaitFor([&] { return g_finished.load() > before; });
      // Idle again: the worker has left the run (its fetch lock is down).
      WaitFor([&] { return downloadExecutor.GetActiveTaskCount() == 0; });
      if (id % 64 == 0) release();
    }
    release();
    std::sort(wakeups.begin(), wakeups.end());
    std::sort(latencies.begin(), latencies.end());
    std::printf("wakeup-p50 us %.1f\n", wakeups[wakeups.size() / 2]);
    std::printf("wakeup-p99 us %.1f\n", wakeups[wakeups.size() * 99 / 100]);
    std::printf("run-start-p50 us %.1f\n", latencies[latencies.size() / 2]);
    std::printf("run-start-p99 us %.1f\n", latencies[latencies.size() * 99 / 100]);

    // Throughput through five workers, 64 at a time.
    int next = tasks + 1;
    auto start = Clock::now();
    int total = 0;
    while (total < tasks) {
      std::vector<BenchTask*> batch;
      for (int i = 0; i < 64; ++i) batch.push_back(NewTask(next++, *broadcaster));
      int before = g_finished.load();
      for (BenchTask* task : batch) {
        if ((rc = downloadExecutor.AddTask(*task)) != 0) Die("add task", rc);
      }
      WaitFor([&] { return g_finished.load() >= before + 64; });
      release();
      total += 64;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("tasks-5-workers ops/s %.0f\n", total / seconds);

    // Six idle workers.
    WaitFor([&] { return downloadExecutor.GetActiveTaskCount() == 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double cpu = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    std::printf("idle-cpu-6-workers-%ds ms %.1f\n", idleSeconds, (CpuSeconds() - cpu) * 1e3);

    downloadExecutor.Shutdown();
    uploadExecutor.Shutdown();
    delete broadcaster;
  }
  obr::ObrParamBase::term();
  obr::ObrHeap::term();
  std::filesystem::remove_all(root);
  std::printf("root %s\n", base.c_str());
  return 0;
}
