// Many system-software images in turn through the transfer service's download interface, the way
// the update service drives it: the service started (quvPyrkInit) on a device root of its own,
// each image registered with quvPyrkDownloadRegisterTaskDak, its end (stopped at run status 3)
// seen by an event callback, and the image closed by its two notify events (image ready, then
// completed) before the next is registered. For bench/pyrk_many_compare, which runs it beside
// aria2c on the same URLs:
//
//   pyrk_many LIST OUTDIR [ITEMS_PER_IMAGE]   (32)
//
// LIST holds one URL a line, taken ITEMS_PER_IMAGE at a time as the items of one image; each
// item ends in OUTDIR under the URL's last path element. Each item's length comes from a HEAD
// request first (the registration needs it), before the timing starts.
//
// Prints, from the first registration to the last image closed:
//   pyrk_many files/s <x>
//   pyrk_many MB/s <x>
//   pyrk_many cpu_s <s>     user and system CPU of the process
// Exits with 0 only when every image completed and was closed.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench/pyrk_head.h"
#include "net/libnet/quv_net.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/service/quv_pyrk.h"
#include "pyrk/tasks/obr_task_param.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned kDefaultItems = 32;
constexpr auto kImageBound = std::chrono::minutes(10);

using Item = pyrkbench::ListedItem;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What the event callback saw of the image being waited for.
struct Watch {
  std::mutex mutex;
  std::condition_variable cond;
  int id = -1;
  bool transferred = false;
  bool failed = false;
};
Watch g_watch;

// On a worker, under the broadcaster: only notes what the word says.
int OnEvent(QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam* param, void*) {
  if (msg != QUV_PYRK_TASK_EVENT_CHANGED) return 0;
  uint32_t runStatus = obr::kObrParamWordRunStatus.get(param->param);
  uint32_t state = obr::kObrParamWordState.get(param->param);
  std::lock_guard<std::mutex> lock(g_watch.mutex);
  if (param->taskId != g_watch.id) return 0;
  // The image lies ready once its run has ended there (stopped without an error at run status 3).
  if (state == QUV_PYRK_TASK_STATE_STOPPED) {
    if (obr::kObrParamWordError.get(param->param)) {
      g_watch.failed = true;
    } else if (runStatus == QUV_PYRK_TASK_RUN_STATE_TRANSFERRED) {
      g_watch.transferred = true;
    }
  }
  g_watch.cond.notify_all();
  return 0;
}

// One image: registered, waited for, closed. False with a message on any failure.
bool RunImage(std::vector<Item>& items, size_t first, size_t count) {
  std::vector<QuvPyrkDownloadItemParam> params;
  uint64_t total = 0;
  for (size_t i = first; i < first + count; ++i) {
    params.push_back({items[i].url.c_str(), items[i].destination.c_str(), items[i].length, 1, 1});
    total += items[i].length;
  }
  QuvPyrkDownloadDakParam record{};
  record.subType = QUV_PYRK_TASK_SUB_TYPE_DAK;
  record.sourceType = 0;
  record.totalSize = total;
  record.items = params.data();
  record.itemCount = uint32_t(params.size());
  int32_t id = -1;
  {
    std::lock_guard<std::mutex> lock(g_watch.mutex);
    g_watch.transferred = g_watch.failed = false;
    g_watch.id = -1;
  }
  int32_t rc = quvPyrkDownloadRegisterTaskDak(&record, &id);
  if (rc != 0) {
    std::fprintf(stderr, "pyrk_many: registration: 0x%08x\n", unsigned(rc));
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(g_watch.mutex);
    g_watch.id = id;
  }
  // Woken by the callback; the progress record covers events sent before the id was known.
  auto deadline = std::chrono::steady_clock::now() + kImageBound;
  for (;;) {
    bool transferred = false, failed = false;
    QuvPyrkTaskProgress p{};
    if (quvPyrkDownloadGetProgress(id, &p) == 0) {
      bool stopped = obr::kObrProgressWordState.get(p.status) == QUV_PYRK_TASK_STATE_STOPPED;
      failed = stopped && p.error_result != 0;
      transferred =
          stopped && !failed &&
          obr::kObrProgressWordRunStatus.get(p.status) == QUV_PYRK_TASK_RUN_STATE_TRANSFERRED;
    }
    std::unique_lock<std::mutex> lock(g_watch.mutex);
    transferred = transferred || g_watch.transferred;
    failed = failed || g_watch.failed;
    if (failed || std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "pyrk_many: image %d did not complete\n", id);
      return false;
    }
    if (transferred) break;
    g_watch.cond.wait_for(lock, std::chrono::milliseconds(100),
                          [] { return g_watch.transferred || g_watch.failed; });
  }
  rc = obr::ObrTaskManager::notify_event(id, QUV_PYRK_NOTIFY_EVENT_IMAGE_READY, 0);
  if (rc == 0) rc = obr::ObrTaskManager::notify_event(id, QUV_PYRK_NOTIFY_EVENT_COMPLETED, 0);
  QuvPyrkTaskParam param{};
  if (rc == 0) rc = obr::ObrTaskManager::get_task_param(id, param);
  if (rc != 0 || obr::kObrParamWordState.get(param.value) != QUV_PYRK_TASK_STATE_FINISHED) {
    std::fprintf(stderr, "pyrk_many: closing image %d: 0x%08x\n", id, unsigned(rc));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: pyrk_many LIST OUTDIR [ITEMS_PER_IMAGE]\n");
    return 2;
  }
  unsigned perImage = argc == 4 ? unsigned(std::strtoul(argv[3], nullptr, 10)) : kDefaultItems;
  if (perImage == 0 || perImage > obr::kObrParamItemMax) {
    std::fprintf(stderr, "pyrk_many: 1 to %u items per image\n", obr::kObrParamItemMax);
    return 2;
  }
  std::vector<Item> items = pyrkbench::ReadList(argv[1]);
  if (items.empty()) {
    std::fprintf(stderr, "pyrk_many: LIST names no URL\n");
    return 2;
  }
  const fs::path out = fs::absolute(argv[2]);
  std::error_code ec;
  fs::create_directories(out, ec);
  std::string root = (out.parent_path() / ".pyrk_many.XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) {
    std::perror("pyrk_many: mkdtemp");
    return 1;
  }
  setenv("QUV_ROOT", root.c_str(), 1);
  fs::create_directories(root + "/update", ec);

  bool whole = false;
  uint64_t bytes = 0;
  double seconds = 0, cpu = 0;
  int rc = quvNetInit();
  if (rc == 0) rc = quvPyrkInit();
  if (rc != 0) {
    std::fprintf(stderr, "pyrk_many: the service did not start: 0x%08x\n", unsigned(rc));
  } else {
    whole = true;
    for (Item& item : items) {
      if (int head = pyrkbench::LengthOf(item.url.c_str(), item.length); head != 0) {
        std::fprintf(stderr, "pyrk_many: HEAD %s: 0x%08x\n", item.url.c_str(), unsigned(head));
        whole = false;
        break;
      }
      bytes += item.length;
    }
    if (whole && quvPyrkDownloadRegisterEventCallback(&OnEvent, nullptr) != 0) whole = false;
    double cpu0 = CpuSeconds();
    auto start = std::chrono::steady_clock::now();
    for (size_t first = 0; whole && first < items.size(); first += perImage) {
      whole = RunImage(items, first, std::min<size_t>(perImage, items.size() - first));
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = CpuSeconds() - cpu0;
    quvPyrkDownloadUnregisterEventCallback(&OnEvent, nullptr);
    quvPyrkTerm();
  }
  for (const Item& item : items) {
    fs::rename(fs::path(root) / ("." + item.destination), out / item.name, ec);
    if (ec) whole = false;
  }
  fs::remove_all(root, ec);
  std::printf("pyrk_many files/s %.1f\n",
              whole && seconds > 0 ? double(items.size()) / seconds : 0);
  std::printf("pyrk_many MB/s %.1f\n", whole && seconds > 0 ? double(bytes) / 1e6 / seconds : 0);
  std::printf("pyrk_many cpu_s %.3f\n", cpu);
  return whole ? 0 : 1;
}
