// One download through the transfer service, the way the daemon runs it: a system-image task
// registered through the task factory, dispatched to the task manager's download executor and
// run by one of its workers with the download act's double (tests/support/download_act: an
// ObrHttpReader on the shared client opened at the item's stored offset, read in 64 KiB pieces,
// each written at its offset into the pre-sized destination, progress stored every 32 MiB).
// When OUT already holds a prefix, its length is the item's stored offset, as after a restart,
// and the run resumes with a Range request; so a harness can run it beside `curl -o` and
// `curl -C -` on the same URL (bench/pyrk_download_compare does):
//
//   pyrk_download [--ca PEM] URL OUT
//
// The task needs its item's size at registration: a HEAD request asks for it first. The
// service's files live in a device root made next to OUT for the run, where the task's
// destination is a hard link to OUT. --ca names a PEM file of the root to trust for an https
// URL, which becomes that root's built-in CA list, where the daemon's transfers find their
// roots. A run that does not finish leaves OUT holding what the task had stored, so the next run
// resumes from there. Exits with 0 only when the task finished. Prints "pyrk_download bytes <n>"
// (the bytes this run fetched) and "pyrk_download MB/s <x>" (from the dispatch to the task's
// end).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "net/ctl/quv_netctl.h"
#include "net/libnet/quv_net.h"
#include "platform/path.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_http.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/service/obr_task_manager.h"
#include "ssl/ca_list_format.h"
#include "tests/support/act_double.h"
#include "tests/support/download_act.h"
#include "tests/support/run_end_watch.h"
#include "tools/calist_writer.h"

// Connection control is not part of this program: the network has its address and no proxy.
extern "C" int32_t quvNetCtlGetStateHul(int* state) {
  *state = 3;
  return 0;
}
extern "C" int32_t quvNetCtlGetInfoHul(int, QuvNetCtlInfo* info) {
  std::memset(info, 0, sizeof *info);
  return 0;
}

namespace {

constexpr const char* kDestination = "/update/pyrk_download.bin";

int Usage() {
  std::fprintf(stderr, "usage: pyrk_download [--ca PEM] URL OUT\n");
  return 2;
}

// The resource's length from a HEAD request: 0, the first failure, or the status when it is
// not 200.
int LengthOf(const char* url, uint64_t& length) {
  obr::ObrHttpTransaction head(*obr::ObrHttpClient::shared());
  int rc = head.create(url, "HEAD", nullptr);
  if (rc == 0) rc = head.sendRequest(nullptr, 0);
  int status = 0;
  if (rc == 0) rc = head.getStatusCode(status);
  if (rc == 0 && status != 200) rc = status;
  if (rc == 0) rc = head.getContentLength(length);
  head.destroy();
  return rc;
}

// The download as one task: the bytes fetched this run in *bytes, the seconds from the dispatch
// to the task's end in *seconds; true when the task finished.
bool Download(const char* url, uint64_t offset, uint64_t* bytes, double* seconds) {
  uint64_t length = 0;
  if (int rc = LengthOf(url, length); rc != 0) {
    if (rc > 0) std::fprintf(stderr, "pyrk_download: HEAD: status %d\n", rc);
    if (rc < 0) std::fprintf(stderr, "pyrk_download: HEAD: 0x%08x\n", unsigned(rc));
    return false;
  }
  if (offset > length) {
    std::fprintf(stderr, "pyrk_download: OUT is longer than the resource\n");
    return false;
  }
  quvtest::ActScript::Set({{.run = quvtest::DownloadAct}});
  auto manager = std::make_unique<obr::ObrTaskManager>();
  QuvPyrkDownloadItemParam item{url, kDestination, length, 1, 1};
  QuvPyrkDownloadDakParam record{QUV_PYRK_TASK_SUB_TYPE_DAK,
                                 QUV_PYRK_DOWNLOAD_SOURCE_NETWORK,
                                 length,
                                 nullptr,
                                 nullptr,
                                 &item,
                                 1,
                                 0};
  obr::ObrTask* task = nullptr;
  if (int rc = manager->factory().CreateNewTaskDownloadDak(record, task); rc != 0) {
    std::fprintf(stderr, "pyrk_download: registration: 0x%08x\n", unsigned(rc));
    return false;
  }
  int id = task->getTaskId();
  if (offset > 0) {
    // What a run stopped after `offset` bytes had stored.
    obr::ObrParamTransaction t(id);
    int rc = t.open();
    if (rc == 0) rc = t.set(obr::ObrParamItemTransferred(0).key, (unsigned long long)offset);
    if (rc == 0) rc = t.commit();
    if (rc != 0) {
      std::fprintf(stderr, "pyrk_download: storing the offset: 0x%08x\n", unsigned(rc));
      task->Release();
      return false;
    }
  }
  quvtest::RunEndWatch end(manager->broadcaster());
  if (int rc = manager->downloadExecutor().Startup(); rc != 0) {
    std::fprintf(stderr, "pyrk_download: workers: 0x%08x\n", unsigned(rc));
    task->Release();
    return false;
  }
  auto start = std::chrono::steady_clock::now();
  if (int rc = manager->dispatcher().Invoke(*task); rc != 0) {
    std::fprintf(stderr, "pyrk_download: dispatch: 0x%08x\n", unsigned(rc));
    task->Release();
    return false;
  }
  int state = end.Wait();
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  unsigned long long stored = offset;
  obr::ObrParamExtraction::get(id, obr::ObrParamItemTransferred(0).key, stored, offset);
  *bytes = stored - offset;
  if (state != QUV_PYRK_TASK_STATE_FINISHED) {
    std::fprintf(stderr, "pyrk_download: the task ended in state %d\n", state);
    // The act sized the file to the whole item: keep only what the task stored.
    truncate(platform::ResolvePath(kDestination).c_str(), off_t(stored));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ca;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "--ca") == 0) {
    ca = argv[i + 1];
    i += 2;
  }
  if (argc - i != 2) return Usage();
  const char* url = argv[i];
  const std::filesystem::path out = argv[i + 1];

  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(out, ec).parent_path();
  std::string root = (folder / ".pyrk_download.XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) {
    std::perror("pyrk_download: mkdtemp");
    return 1;
  }
  setenv("QUV_ROOT", root.c_str(), 1);
  if (!ca.empty()) {
    std::ifstream in(ca);
    std::stringstream pem;
    pem << in.rdbuf();
    std::string error;
    if (!quvtools::WriteCaList(root + quv::ssl::kCaListPath, root + quv::ssl::kCaTablePath,
                               {{1, 0x01, pem.str()}}, &error)) {
      std::fprintf(stderr, "pyrk_download: %s: %s\n", ca.c_str(), error.c_str());
      std::filesystem::remove_all(root);
      return 2;
    }
  }
  std::filesystem::create_directories(root + "/update", ec);
  std::filesystem::create_directories(root + "/user/pyrk/task", ec);
  const std::string inside = platform::ResolvePath(kDestination);
  // The task's destination is a second name of OUT, so OUT holds every byte written even if
  // this program dies.
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || close(fd) != 0 || link(out.c_str(), inside.c_str()) != 0) {
    std::perror("pyrk_download: OUT");
    std::filesystem::remove_all(root);
    return 1;
  }
  uint64_t offset = uint64_t(st.st_size);

  bool whole = false;
  uint64_t bytes = 0;
  double seconds = 0;
  if (obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, obr::ObrHeap::kServiceHeapName) != 0 ||
      obr::ObrParamBase::init(false) != 0 || quvNetInit() != 0 || obr::ObrHttp::init(-1, -1) != 0) {
    std::fprintf(stderr, "pyrk_download: set-up failed\n");
  } else {
    whole = Download(url, offset, &bytes, &seconds);
    obr::ObrHttp::term();
  }
  std::filesystem::remove_all(root, ec);
  std::printf("pyrk_download bytes %llu\n", (unsigned long long)bytes);
  std::printf("pyrk_download MB/s %.1f\n", seconds > 0 ? double(bytes) / 1e6 / seconds : 0.0);
  return whole ? 0 : 1;
}
