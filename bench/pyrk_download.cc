// One download through the transfer service, the way the daemon runs it: a system-image task
// registered through the task factory, dispatched to the task manager's download executor and
// run by one of its workers with the image act (an ObrHttpReader on the shared client opened at
// the item's stored offset, read in 64 KiB pieces into the working file "<destination>.net.temp",
// its data synced and its offset stored by the item's store helper once a second and at least
// every 64 MiB, the working file renamed to the destination
// at the end; every failure of the transfer stops the task with its error), so that a harness
// can run it beside `curl -o` and `curl -C -` on the same URL (bench/pyrk_download_compare does):
//
//   pyrk_download [--ca PEM] URL OUT
//
// The service's files live in a device root beside OUT, named after it (".OUT.pyrk_download"),
// which stays from run to run until the download is complete. A run that is killed or fails
// leaves its task stored there; the next run restores it as the daemon does at start-up (a task
// that was running waits again, one that stopped is started again) and goes on from the offset
// the task stored, and from nowhere else. Only a task whose act completed (stopped without an
// error in run status 3) with its item stored whole becomes OUT, renamed into place; only then
// is the root removed and the exit status 0. A run that finds no root starts a new task (its
// item's size from a HEAD request); a prefix already in OUT then becomes the item's stored
// offset, as `curl -C -` takes it, and OUT is moved into the root as the task's working file
// until the download is complete. --ca names a PEM file of the root to trust for an https URL,
// which becomes that root's built-in CA list, where the daemon's transfers find their roots.
// Prints "pyrk_download bytes <n>" (the bytes this run stored), "pyrk_download MB/s <x>" (from
// the dispatch to the task's end), and its data syncs and commits per GiB and largest redo
// (bench/durable_counts.h); a failure names its cause in words beside its code (a write
// the disk refused as the act's short write, with the file system's state).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bench/durable_counts.h"
#include "bench/pyrk_head.h"
#include "net/libnet/quv_net.h"
#include "platform/path.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_http.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/tasks/obr_task.h"
#include "result_text.h"
#include "ssl/ca_list_format.h"
#include "tests/support/run_end_watch.h"
#include "tools/calist_writer.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDestination = "/update/pyrk_download.bin";
constexpr const char* kWorkingFile = "/update/pyrk_download.bin.net.temp";
constexpr const char* kRootSuffix = ".pyrk_download";

int Usage() {
  std::fprintf(stderr, "usage: pyrk_download [--ca PEM] URL OUT\n");
  return 2;
}

void Failed(const char* what, int32_t rc) {
  std::fprintf(stderr, "pyrk_download: %s: 0x%08x (%s)\n", what, unsigned(rc),
               quvbench::ResultText(rc).c_str());
}

// Whether the image act completed: the task stopped without an error in run status 3.
bool Transferred(const obr::ObrTask& task) {
  return task.getState() == QUV_PYRK_TASK_STATE_STOPPED && task.getErrorResult() == 0 &&
         task.getRunStatus() == QUV_PYRK_TASK_RUN_STATE_TRANSFERRED;
}

// A write of the working file that the disk refused: the act reports a short write; this says
// whether the file system is full.
std::string ShortWriteCause(const fs::path& root) {
  struct statvfs st {};
  if (::statvfs(root.c_str(), &st) == 0 && st.f_bavail == 0) return std::strerror(ENOSPC);
  return "the disk took fewer bytes";
}

// One item's stored size and transferred count.
struct Stored {
  unsigned long long size = 0, transferred = 0;
};
Stored StoredOf(int id) {
  Stored s;
  obr::ObrParamExtraction::get(id, obr::ObrParamItemSize(0).key, s.size, 0ULL);
  obr::ObrParamExtraction::get(id, obr::ObrParamItemTransferred(0).key, s.transferred, 0ULL);
  return s;
}

// A new task for URL in the root: registered through the factory and queued. The item's stored
// offset is `seed`, or 0 when the resource is shorter. Null on failure.
obr::ObrTask* Register(obr::ObrTaskManager& manager, const char* url, uint64_t length,
                       uint64_t seed) {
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
  if (int rc = manager.factory().CreateNewTaskDownloadDak(record, task); rc != 0) {
    Failed("registration", rc);
    return nullptr;
  }
  if (seed > 0) {
    // What a run that had stored `seed` bytes would have left. A run killed before this
    // transaction commits leaves a task that starts from 0, which is always right.
    obr::ObrParamTransaction t(task->getTaskId());
    int rc = t.open();
    if (rc == 0) rc = t.set(obr::ObrParamItemTransferred(0).key, (unsigned long long)seed);
    if (rc == 0) rc = t.set(obr::kObrParamTransferred.key, (unsigned long long)seed);
    if (rc == 0) rc = t.commit();
    if (rc != 0) {
      Failed("storing the offset", rc);
      task->Release();
      return nullptr;
    }
  }
  if (int rc = manager.dispatcher().Invoke(*task); rc != 0) {
    Failed("dispatch", rc);
    manager.factory().DeleteTaskFolder(task->getTaskId());
    task->Release();
    return nullptr;
  }
  return task;
}

// How a run ends: OUT holds the whole item; the root keeps the task for the next run; or the
// root is of no use to any run.
enum class Outcome { kComplete, kIncomplete, kDiscard };

class Run {
 public:
  Run(const char* url, fs::path out, fs::path root) : m_url(url), m_out(out), m_root(root) {}

  Outcome Go(bool fresh, uint64_t* bytes, double* seconds);

 private:
  // The stored task of the root, restored and queued; or a new one. Null on failure.
  obr::ObrTask* TaskToRun(obr::ObrTaskManager& manager, bool fresh);
  // Renames the task's file to OUT once the task finished with its item stored whole.
  bool Deliver(const Stored& s);

  const char* m_url;
  fs::path m_out, m_root;
  uint64_t m_startOffset = 0;
  bool m_tookOut = false;  // OUT was moved into the root
};

obr::ObrTask* Run::TaskToRun(obr::ObrTaskManager& manager, bool fresh) {
  if (int rc = manager.Initialize(false); rc != 0) {
    Failed("restore", rc);
    return nullptr;
  }
  obr::ObrTask* found = nullptr;
  int count = 0;
  manager.downloadExecutor().ForEach([&](obr::ObrTask* t) {
    ++count;
    found = t;
  });
  if (count > 1) {
    std::fprintf(stderr, "pyrk_download: %s holds %d tasks; remove it to start afresh\n",
                 m_root.c_str(), count);
    return nullptr;
  }
  if (found != nullptr) {
    obr::obrstring source;
    obr::ObrParamExtraction::get(found->getTaskId(), obr::ObrParamItemSource(0).key, source);
    if (source != m_url) {
      std::fprintf(stderr,
                   "pyrk_download: %s holds the download of %s; remove it to start afresh\n",
                   m_root.c_str(), source.c_str());
      return nullptr;
    }
    m_startOffset = StoredOf(found->getTaskId()).transferred;
    return found;
  }
  // No task stored (none yet, or a run killed before its registration was committed).
  uint64_t length = 0;
  if (int rc = pyrkbench::LengthOf(m_url, length); rc != 0) {
    if (rc > 0) std::fprintf(stderr, "pyrk_download: HEAD: status %d\n", rc);
    if (rc < 0) Failed("HEAD", rc);
    return nullptr;
  }
  // A prefix in OUT counts only when no run of this program has touched the root before: a
  // root's file may have been sized to the whole item by a run that wrote none of it.
  uint64_t seed = 0;
  std::error_code ec;
  std::string working = platform::ResolvePath(kWorkingFile);
  if (fresh && fs::exists(m_out, ec)) {
    seed = fs::file_size(m_out, ec);
    if (ec || seed > length) {
      std::fprintf(stderr, "pyrk_download: OUT is longer than the resource\n");
      return nullptr;
    }
    // OUT waits in the root, as the task's working file, until the item is whole.
    if (std::rename(m_out.c_str(), working.c_str()) != 0) {
      std::fprintf(stderr, "pyrk_download: %s: %s\n", m_out.c_str(), std::strerror(errno));
      return nullptr;
    }
    m_tookOut = true;
  }
  obr::ObrTask* task = Register(manager, m_url, length, seed);
  m_startOffset = seed;
  return task;
}

bool Run::Deliver(const Stored& s) {
  std::error_code ec;
  std::string destination = platform::ResolvePath(kDestination);
  if (!fs::exists(destination, ec)) {
    // A run killed after the rename below and before the root was removed: OUT is the item.
    return fs::file_size(m_out, ec) == s.size && !ec;
  }
  if (fs::file_size(destination, ec) != s.size || ec) {
    std::fprintf(stderr, "pyrk_download: the task's file is not the item's size\n");
    return false;
  }
  if (std::rename(destination.c_str(), m_out.c_str()) != 0) {
    std::fprintf(stderr, "pyrk_download: %s: %s\n", m_out.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

Outcome Run::Go(bool fresh, uint64_t* bytes, double* seconds) {
  auto owner = std::make_unique<obr::ObrTaskManager>();
  obr::ObrTaskManager& manager = *owner;
  obr::ObrTask* task = TaskToRun(manager, fresh);
  // A new root that holds nothing yet (no task, not OUT) is of no use to the next run.
  if (task == nullptr) return fresh && !m_tookOut ? Outcome::kDiscard : Outcome::kIncomplete;
  int id = task->getTaskId();
  if (!Transferred(*task)) {
    quvtest::RunEndWatch end(manager.broadcaster());
    // A task that stopped (failed, say) is started again, as a user would.
    manager.downloadExecutor().StartAll();
    auto start = std::chrono::steady_clock::now();
    quvbench::DurableCounts::Start();
    if (int rc = manager.downloadExecutor().Startup(); rc != 0) {
      Failed("workers", rc);
      return Outcome::kIncomplete;
    }
    end.Wait();
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    quvbench::DurableCounts::Stop();
    manager.downloadExecutor().Shutdown();
  }
  Stored s = StoredOf(id);
  *bytes = s.transferred > m_startOffset ? s.transferred - m_startOffset : 0;
  QuvPyrkTaskState state = task->getState();
  if (!Transferred(*task)) {
    int result = task->getErrorResult();
    if (result == obr::kObrErrStreamShortWrite) {
      std::fprintf(stderr, "pyrk_download: the download stopped: 0x%08x (%s: %s)\n",
                   unsigned(result), quvbench::ResultText(result).c_str(),
                   ShortWriteCause(m_root).c_str());
    } else if (result < 0) {
      Failed("the download stopped", result);
    } else {
      std::fprintf(stderr, "pyrk_download: the task ended in state %d\n", int(state));
    }
    std::fprintf(stderr, "pyrk_download: %llu of %llu bytes stored; the next run goes on\n",
                 s.transferred, s.size);
    return Outcome::kIncomplete;
  }
  if (s.transferred != s.size) {
    // Nothing tells which of the item's bytes are there: the next run starts afresh.
    std::fprintf(stderr, "pyrk_download: the task completed with %llu of %llu bytes stored\n",
                 s.transferred, s.size);
    return Outcome::kDiscard;
  }
  return Deliver(s) ? Outcome::kComplete : Outcome::kIncomplete;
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
  std::error_code failed;
  const fs::path out = fs::absolute(argv[i + 1], failed);
  if (failed || out.filename().empty()) return Usage();
  // One root per OUT, beside it, so that the task's file can become OUT by a rename.
  std::string name = ".";
  name.append(out.filename().string()).append(kRootSuffix);
  const fs::path root = out.parent_path() / name;
  // A root on its way out is renamed first, so that a run killed while removing it leaves no
  // half of one for the next run to take for a task; whatever such a run left goes now.
  const fs::path removed = root.string() + ".removed";
  std::error_code ec;
  fs::remove_all(removed, ec);

  bool fresh = ::mkdir(root.c_str(), 0770) == 0;
  if (!fresh && errno != EEXIST) {
    std::fprintf(stderr, "pyrk_download: %s: %s\n", root.c_str(), std::strerror(errno));
    return 1;
  }
  // One run at a time per root; the lock goes with the process, however it ends.
  int lock = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "pyrk_download: %s: %s\n", root.c_str(),
                 errno == EWOULDBLOCK ? "another run uses it" : std::strerror(errno));
    return 1;
  }
  setenv("QUV_ROOT", root.c_str(), 1);
  if (!ca.empty()) {
    std::ifstream in(ca);
    std::stringstream pem;
    pem << in.rdbuf();
    std::string error;
    if (!quvtools::WriteCaList(root.string() + quv::ssl::kCaListPath,
                               root.string() + quv::ssl::kCaTablePath, {{1, 0x01, pem.str()}},
                               &error)) {
      std::fprintf(stderr, "pyrk_download: %s: %s\n", ca.c_str(), error.c_str());
      return 2;
    }
  }
  fs::create_directories(root / "update", ec);
  fs::create_directories(root / "user/pyrk/task", ec);

  Outcome outcome = Outcome::kIncomplete;
  uint64_t bytes = 0;
  double seconds = 0;
  if (obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, obr::ObrHeap::kServiceHeapName) != 0 ||
      obr::ObrParamBase::init(false) != 0 || quvNetInit() != 0 || obr::ObrHttp::init(-1, -1) != 0) {
    std::fprintf(stderr, "pyrk_download: set-up failed\n");
  } else {
    outcome = Run(url, out, root).Go(fresh, &bytes, &seconds);
    obr::ObrHttp::term();
  }
  // The root goes only with the download complete (or of no use); until then it holds what the
  // next run needs.
  if (outcome != Outcome::kIncomplete && std::rename(root.c_str(), removed.c_str()) == 0)
    fs::remove_all(removed, ec);
  std::printf("pyrk_download bytes %llu\n", (unsigned long long)bytes);
  std::printf("pyrk_download MB/s %.1f\n", seconds > 0 ? double(bytes) / 1e6 / seconds : 0.0);
  quvbench::DurableCounts::Print("pyrk_download", bytes);
  return outcome == Outcome::kComplete ? 0 : 1;
}
