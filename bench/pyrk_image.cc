// One system-software image download through the image act, the way a worker runs it: the task
// registered through the task factory from a list of URLs, then run (the act reads every item
// through an ObrHttpReader in 64 KiB pieces into its working file "<destination>.net.temp", its
// store helper syncing the data and storing the offset once a second and at least every 64 MiB,
// and renames the files at the end). For
// bench/pyrk_image_compare, which runs it beside wget and aria2c on the same list:
//
//   pyrk_image LIST OUTDIR
//
// LIST holds one URL a line; each item is saved in OUTDIR under the URL's last path element.
// The service's files live in a device root made next to OUTDIR for the run: each file of OUTDIR
// is moved in as its working file (the service writes only a file of one name) and each item is
// moved back when the run ends, finished or not, so OUTDIR ends with the image's items. A file that
// OUTDIR already holds is the item's stored part, as after a restart: the task resumes it with a
// Range request (the items before it must be whole). Each item's length comes from a HEAD request
// first (the registration needs it).
//
// Prints, for the run alone (from the first item's request to the renames' end):
//   pyrk_image bytes <n>              the bytes this run fetched
//   pyrk_image MB/s <x>
//   pyrk_image cpu_s <s>              user and system CPU of the process
//   pyrk_image datasyncs_per_GiB <d>  data syncs of the working files
//   pyrk_image commits_per_GiB <c>    database commits (offset stores and state changes)
//   pyrk_image largest_redo_MiB <r>   the most a crash could have cost (bench/durable_counts.h)
// Exits with 0 only when the act completed (stopped without an error in run status 3).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/pyrk_head.h"
#include "net/libnet/quv_net.h"
#include "bench/durable_counts.h"
#include "platform/path.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_http.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/tasks/obr_task.h"
#include "pyrk/tasks/obr_task_event_broadcaster.h"
#include "pyrk/tasks/obr_task_factory.h"

namespace {

namespace fs = std::filesystem;

using Item = pyrkbench::ListedItem;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Stores what OUTDIR already holds as the items' transferred parts: the first item not whole is
// the current one.
int StoreParts(int id, const std::vector<Item>& items) {
  obr::ObrParamTransaction t(id);
  int rc = t.open();
  unsigned current = 0;
  uint64_t total = 0;
  for (unsigned i = 0; rc == 0 && i < items.size(); ++i) {
    rc = t.set(obr::ObrParamItemTransferred(i), (unsigned long long)items[i].stored);
    total += items[i].stored;
    if (items[i].stored == items[i].length && current == i && i + 1 < items.size()) ++current;
  }
  if (rc == 0) rc = t.set(obr::kObrParamItemIndex, int(current));
  if (rc == 0) rc = t.set(obr::kObrParamTransferred, (unsigned long long)total);
  if (rc == 0) rc = t.commit();
  return rc;
}

bool Download(std::vector<Item>& items, uint64_t* bytes, double* seconds, double* cpu) {
  std::vector<QuvPyrkDownloadItemParam> params;
  uint64_t total = 0, before = 0;
  for (Item& item : items) {
    if (int rc = pyrkbench::LengthOf(item.url.c_str(), item.length); rc != 0) {
      std::fprintf(stderr, "pyrk_image: HEAD %s: 0x%08x\n", item.url.c_str(), unsigned(rc));
      return false;
    }
    if (item.stored > item.length) {
      std::fprintf(stderr, "pyrk_image: %s is longer than the resource\n", item.name.c_str());
      return false;
    }
    params.push_back({item.url.c_str(), item.destination.c_str(), item.length, 1, 1});
    total += item.length;
    before += item.stored;
  }
  obr::ObrTaskEventBroadcaster broadcaster;
  obr::ObrTaskFactory factory(broadcaster);
  QuvPyrkDownloadDakParam record{QUV_PYRK_TASK_SUB_TYPE_DAK,
                                 QUV_PYRK_DOWNLOAD_SOURCE_NETWORK,
                                 total,
                                 nullptr,
                                 nullptr,
                                 params.data(),
                                 uint32_t(params.size()),
                                 0};
  obr::ObrTask* task = nullptr;
  if (int rc = factory.CreateNewTaskDownloadDak(record, task); rc != 0) {
    std::fprintf(stderr, "pyrk_image: registration: 0x%08x\n", unsigned(rc));
    return false;
  }
  int id = task->getTaskId();
  if (before > 0) {
    if (int rc = StoreParts(id, items); rc != 0 || (rc = task->recovery()) != 0) {
      std::fprintf(stderr, "pyrk_image: storing the parts: 0x%08x\n", unsigned(rc));
      task->Release();
      return false;
    }
  }
  task->setState(QUV_PYRK_TASK_STATE_RUNNING);
  quvbench::DurableCounts::Start();
  double cpu0 = CpuSeconds();
  auto start = std::chrono::steady_clock::now();
  task->execute();
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *cpu = CpuSeconds() - cpu0;
  quvbench::DurableCounts::Stop();
  unsigned long long transferred = 0;
  obr::ObrParamExtraction::get(id, obr::kObrParamTransferred, transferred);
  *bytes = transferred - before;
  bool whole = task->getState() == QUV_PYRK_TASK_STATE_STOPPED && task->getErrorResult() == 0 &&
               task->getRunStatus() == QUV_PYRK_TASK_RUN_STATE_TRANSFERRED;
  if (!whole) {
    std::fprintf(stderr, "pyrk_image: the task ended in state %d, error 0x%08x\n",
                 int(task->getState()), unsigned(task->getErrorResult()));
  }
  task->Release();
  return whole;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pyrk_image LIST OUTDIR\n");
    return 2;
  }
  std::vector<Item> items = pyrkbench::ReadList(argv[1]);
  if (items.empty() || items.size() > obr::kObrParamItemMax) {
    std::fprintf(stderr, "pyrk_image: LIST names 1 to %u URLs\n", obr::kObrParamItemMax);
    return 2;
  }
  const fs::path out = fs::absolute(argv[2]);
  std::error_code ec;
  fs::create_directories(out, ec);
  std::string root = (out.parent_path() / ".pyrk_image.XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) {
    std::perror("pyrk_image: mkdtemp");
    return 1;
  }
  setenv("QUV_ROOT", root.c_str(), 1);
  fs::create_directories(root + "/update", ec);
  fs::create_directories(root + "/user/pyrk/task", ec);
  // Each working file is its file of OUTDIR, moved in.
  for (Item& item : items) {
    std::string file = (out / item.name).string();
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    struct stat st {};
    std::string working = platform::ResolvePath((item.destination + ".net.temp").c_str());
    if (fd < 0 || fstat(fd, &st) != 0 || close(fd) != 0 ||
        rename(file.c_str(), working.c_str()) != 0) {
      std::perror("pyrk_image: OUTDIR");
      fs::remove_all(root, ec);
      return 1;
    }
    item.stored = uint64_t(st.st_size);
  }

  bool whole = false;
  uint64_t bytes = 0;
  double seconds = 0, cpu = 0;
  if (obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, obr::ObrHeap::kServiceHeapName) != 0 ||
      obr::ObrParamBase::init(false) != 0 || quvNetInit() != 0 || obr::ObrHttp::init(-1, -1) != 0) {
    std::fprintf(stderr, "pyrk_image: set-up failed\n");
  } else {
    whole = Download(items, &bytes, &seconds, &cpu);
    obr::ObrHttp::term();
  }
  // Every item back into OUTDIR: the destination when the act gave it its name, else the
  // working file as far as it got.
  for (const Item& item : items) {
    std::string file = (out / item.name).string();
    std::string done = platform::ResolvePath(item.destination.c_str());
    std::string working = platform::ResolvePath((item.destination + ".net.temp").c_str());
    if (rename(done.c_str(), file.c_str()) != 0 && rename(working.c_str(), file.c_str()) != 0) {
      std::perror("pyrk_image: OUTDIR");
      whole = false;
    }
  }
  fs::remove_all(root, ec);
  std::printf("pyrk_image bytes %llu\n", (unsigned long long)bytes);
  std::printf("pyrk_image MB/s %.1f\n", seconds > 0 ? double(bytes) / 1e6 / seconds : 0.0);
  std::printf("pyrk_image cpu_s %.3f\n", cpu);
  quvbench::DurableCounts::Print("pyrk_image", bytes);
  return whole ? 0 : 1;
}
