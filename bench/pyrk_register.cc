// Task registrations: durable registrations per second through the task factory, and the service
// heap that a full population of registered tasks holds.
//
//   pyrk_register [--dir DIR]   (default: $TMPDIR or /tmp)
//
// 64 package downloads, then 1,000 Tesvin tasks (each from one of the downloads, as a package act
// asks for them) and 64 photo uploads are registered; every registration writes, commits and
// syncs its new task's database and restores the task from it. All 1,128 tasks are held at once
// and the service heap's free size before and after the first registration gives the bytes they
// hold. Budget: half of the 4 MiB heap.
//
// Then through the task manager, as the service registers: with 63 package downloads queued, a
// 64th is registered (record checks, like-task search, durable write, dispatch) and unregistered
// again while it waits (removal, folder marked deleted with its sync, release), 200 times.
// Budget: p99 of the registration under 20 ms on the disk.
//
// Prints one figure a line: `name value`.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/path.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/tasks/obr_task.h"
#include "pyrk/tasks/obr_task_event_broadcaster.h"
#include "pyrk/tasks/obr_task_factory.h"
#include "pyrk_service_root.h"

namespace {

constexpr int kDownloads = 64;
constexpr int kTesvins = 1000;
constexpr int kUploads = 64;
constexpr unsigned kBudget = obr::ObrHeap::kServiceHeapSize / 2;
constexpr int kQueued = 63;
constexpr int kCycles = 200;
constexpr double kRegistrationBudgetUs = 20000;

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void Die(const char* what, int rc) {
  std::fprintf(stderr, "pyrk_register: %s: 0x%08x\n", what, unsigned(rc));
  std::exit(1);
}

// What a package act stores for its item once it knows the package: the chunk loci, where the
// package goes and its manifest. A Tesvin registration copies them.
void CompleteDownload(int id) {
  obr::ObrParamTransaction t(id);
  int rc = t.open();
  obr::obrvector<signed char> loci(400, 0);
  if (rc == 0) rc = t.set(obr::kObrParamInstalledLoci, loci);
  if (rc == 0) rc = t.set(obr::ObrParamItemDestination(0), "/user/pyrk/task/app.pkg");
  if (rc == 0) rc = t.set(obr::ObrParamItemManifest(0), "{\"pieces\":1}");
  if (rc == 0) rc = t.commit();
  if (rc != 0) Die("download keys", rc);
}

double Percentile(std::vector<double> us, unsigned p) {
  std::sort(us.begin(), us.end());
  return us[std::min(us.size() - 1, us.size() * p / 100)];
}

std::string ContentId(int n) {
  char text[48];
  std::snprintf(text, sizeof text, "XY0001-ABCD%05d_00-0123456789ABCDEF", n);
  return text;
}

// Registration and unregistration latencies through the manager, in microseconds.
void ThroughManager(std::vector<double>& registrations, std::vector<double>& unregistrations) {
  if (int rc = obr::ObrTaskManager::initialize(true); rc != 0) Die("initialize", rc);
  auto record = [](const std::string& cid) {
    return QuvPyrkDownloadParam{1,       0, cid.c_str(), "/mnt/usb0/a.pkg", "A game", nullptr,
                                nullptr, 0, nullptr};
  };
  for (int i = 0; i < kQueued; ++i) {
    const std::string cid = ContentId(i);
    int id = 0;
    if (int rc = obr::ObrTaskManager::register_download_pkg(record(cid), id); rc != 0) {
      Die("queued registration", rc);
    }
  }
  for (int i = 0; i < kCycles; ++i) {
    const std::string cid = ContentId(kQueued + i);
    int id = 0;
    double t0 = Seconds();
    int rc = obr::ObrTaskManager::register_download_pkg(record(cid), id);
    double t1 = Seconds();
    if (rc != 0) Die("registration", rc);
    rc = obr::ObrTaskManager::unregister_task(id);
    double t2 = Seconds();
    if (rc != 0) Die("unregistration", rc);
    registrations.push_back((t1 - t0) * 1e6);
    unregistrations.push_back((t2 - t1) * 1e6);
  }
  obr::ObrTaskManager::shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
  }
  umask(0);
  const std::string root = pyrkbench::StartServiceRoot(base, "pyrk_register");
  if (root.empty()) return 1;
  std::filesystem::create_directories(root + "/user/av_contents/photo");
  auto* broadcaster = new obr::ObrTaskEventBroadcaster();
  auto* factory = new obr::ObrTaskFactory(*broadcaster);
  std::vector<obr::ObrTask*> tasks;
  std::vector<double> each;
  double busy = 0;
  auto timed = [&](auto&& registration) {
    obr::ObrTask* task = nullptr;
    double t0 = Seconds();
    int rc = registration(task);
    double took = Seconds() - t0;
    if (rc != 0) Die("registration", rc);
    busy += took;
    each.push_back(took * 1e6);
    tasks.push_back(task);
  };

  const unsigned before = obr::ObrHeap::getFreeSize();
  obr::ObrTaskContextPkg pkg;
  pkg.m_contentId.Assign("XY0001-ABCD12345_00-0123456789ABCDEF");
  pkg.m_userId = 1;
  pkg.m_contentUrl = "http://cdn.example/ob/XY0001-ABCD12345_00-0123456789ABCDEF/app.pkg";
  pkg.m_contentName = "A game of some length";
  pkg.m_iconPath = "/user/app/ABCD12345/icon0.png";
  pkg.m_packageFlag = true;
  pkg.m_subType = QUV_PYRK_TASK_SUB_TYPE_AUTO;
  std::vector<int> downloads;
  for (int i = 0; i < kDownloads; ++i) {
    timed([&](obr::ObrTask*& out) { return factory->CreateNewTaskDownloadPkg(pkg, out); });
    downloads.push_back(tasks.back()->getTaskId());
    CompleteDownload(downloads.back());
  }
  for (int i = 0; i < kTesvins; ++i) {
    int from = downloads[size_t(i) % downloads.size()];
    timed([&](obr::ObrTask*& out) { return factory->CreateNewTaskTesvin(from, out); });
  }
  QuvPyrkUploadItemParam item{"/av_contents/photo/a.jpg", 0, 3000000};
  QuvPyrkUploadParam upload{QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1,
                            1,
                            0,
                            nullptr,
                            "Holiday",
                            &item,
                            1,
                            1,
                            "/av_contents/photo/a.json",
                            "image/jpeg",
                            0};
  for (int i = 0; i < kUploads; ++i) {
    std::ofstream(root + "/user/av_contents/photo/a.json") << "{\"caption\":\"a day out\"}";
    timed([&](obr::ObrTask*& out) { return factory->CreateNewTaskUpload(upload, out); });
  }
  const unsigned after = obr::ObrHeap::getFreeSize();
  const unsigned held = before - after;

  for (obr::ObrTask* t : tasks) t->Release();
  delete factory;
  delete broadcaster;
  std::vector<double> registrations, unregistrations;
  ThroughManager(registrations, unregistrations);
  obr::ObrParamBase::term();
  obr::ObrHeap::term();
  std::filesystem::remove_all(root);

  std::sort(each.begin(), each.end());
  std::printf("registrations ops/s %.0f\n", double(each.size()) / busy);
  std::printf("registration-p50 us %.0f\n", each[each.size() / 2]);
  std::printf("registration-p99 us %.0f\n",
              each[std::min(each.size() - 1, each.size() * 99 / 100)]);
  std::printf("heap-per-task bytes %.0f\n", double(held) / double(tasks.size()));
  std::printf("heap-registered-tasks bytes %u\n", held);
  std::printf("heap-budget bytes %u\n", kBudget);
  std::printf("heap-within-budget %s\n", held <= kBudget ? "yes" : "no");
  const double p99 = Percentile(registrations, 99);
  std::printf("manager-registration-p50 us %.0f\n", Percentile(registrations, 50));
  std::printf("manager-registration-p99 us %.0f\n", p99);
  std::printf("manager-unregistration-p50 us %.0f\n", Percentile(unregistrations, 50));
  std::printf("manager-unregistration-p99 us %.0f\n", Percentile(unregistrations, 99));
  std::printf("manager-registration-budget us %.0f\n", kRegistrationBudgetUs);
  std::printf("manager-registration-within-budget %s\n",
              p99 <= kRegistrationBudgetUs ? "yes" : "no");
  return held <= kBudget && p99 <= kRegistrationBudgetUs ? 0 : 2;
}
