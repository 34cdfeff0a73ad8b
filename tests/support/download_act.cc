/*
 * Carries out a download task: it reads the item list from the task's parameters, then copies each
 * unfinished item from its source over HTTP into its destination file, resuming at the recorded
 * transferred offset. Progress flows from the copy loop through ObrTaskProgressUpdater into ToTask
 * and on to the task's transfer callbacks, and CrashChild::Point is passed after every written
 * piece. DownloadActCut supplies a per-item byte limit past which the item fails; DownloadAct
 * supplies UINT64_MAX.
 */
#include "tests/support/download_act.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/quv_kernel.h"
#include "http/quv_http.h"
#include "platform/errno.h"
#include "platform/path.h"
#include "pyrk/base/obr_http_reader.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_progress.h"
#include "tests/support/crash_child.h"

namespace quvtest {
namespace {

// Each read asks for at most 64 KiB, which is also the size of the reused buffer.
constexpr uint64_t kPiece = 64 * 1024;

// Passes the transfer's progress on to the task.
class ToTask : public obr::IObrTaskProgressListener {
 public:
  explicit ToTask(obr::ObrTask& task) : task_(task) {}
  void TransferStarted(const obr::ObrTaskProgressEx& p) override { task_.transferStarted(p); }
  void TransferProgressed(const obr::ObrTaskProgressEx& p) override {
    task_.transferProgressed(p);
  }
  void TransferEnded(const obr::ObrTaskProgressEx& p) override { task_.transferEnded(p); }

 private:
  obr::ObrTask& task_;
};

struct Item {
  obr::obrstring source, destination;
  unsigned long long size = 0, transferred = 0;
};

// A failed call of the system as the service reports it: the kernel family and the platform's
// errno, so that a full disk reads as such.
int SystemError() {
  // Must be called right after the failing call, before anything else can change errno.
  return kQuvKernelErrorBase | platform::FromLinuxErrno(errno);
}

// Writes all of data at offset: 0, or the system's error.
int WriteAt(int fd, const char* data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError();
    // pwrite returning 0 for a non-zero size is reported as a short write instead of looping
    // forever.
    if (n == 0) return obr::kObrErrStreamShortWrite;
    data += n;
    size -= size_t(n);
    offset += n;
  }
  return 0;
}

int Run(obr::ObrTask& task, const mox::common::cancel_obj::CancelObj& cancel, uint64_t limit) {
  int id = task.getTaskId();
  unsigned count = 0;
  int current = -1;
  // The item count is required; the current index is optional and stays -1 when absent, which the
  // loop treats as 0.
  if (int rc = obr::ObrParamExtraction::get(id, obr::kObrParamItemCount.key, count); rc < 0)
    return rc;
  obr::ObrParamExtraction::get(id, obr::kObrParamItemIndex.key, current);
  // The count is capped at kObrParamItemMax, so items beyond it are never read.
  std::vector<Item> items(std::min(count, obr::kObrParamItemMax));
  uint64_t lengthTotal = 0, transferredTotal = 0;
  for (unsigned i = 0; i < items.size(); ++i) {
    Item& it = items[i];
    if (int rc = obr::ObrParamExtraction::get(id, obr::ObrParamItemSource(i).key, it.source);
        rc < 0)
      return rc;
    if (int rc = obr::ObrParamExtraction::get(id, obr::ObrParamItemDestination(i).key,
                                              it.destination);
        rc < 0)
      return rc;
    if (int rc = obr::ObrParamExtraction::get(id, obr::ObrParamItemSize(i).key, it.size); rc < 0)
      return rc;
    obr::ObrParamExtraction::get(id, obr::ObrParamItemTransferred(i).key, it.transferred, 0);
    // The totals include every item, also those before current, so a resumed task's progress
    // starts from what was already done.
    lengthTotal += it.size;
    transferredTotal += it.transferred;
  }

  ToTask toTask(task);
  obr::ObrTaskProgressUpdater updater(toTask, id);
  std::vector<char> buffer(kPiece);
  // Items before current are skipped entirely, with no progress events.
  for (unsigned i = unsigned(std::max(current, 0)); i < items.size(); ++i) {
    Item& it = items[i];
    obr::ObrTaskProgressEx p{it.size, it.transferred, lengthTotal, transferredTotal, i,
                             unsigned(items.size())};
    updater.TransferStarted(p);
    // An item already complete reports TransferStarted but no TransferEnded.
    if (it.transferred >= it.size) continue;
    std::string path = platform::ResolvePath(it.destination.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
    // ftruncate gives the file the item's full size up front; without O_TRUNC, bytes already
    // written for a resumed item stay.
    if (fd < 0 || ::ftruncate(fd, off_t(it.size)) != 0) {
      int rc = SystemError();
      if (fd >= 0) ::close(fd);
      return rc;
    }
    obr::ObrHttpReader reader(&cancel);
    // The reader opens at the resume offset, matching where the writes continue.
    int rc = reader.open(it.source.c_str(), int64_t(it.transferred));
    uint64_t got = 0;
    while (rc == 0 && it.transferred < it.size) {
      // got counts only this item's bytes; e.g. with a limit of 100000, an item larger than 131072
      // bytes fails after two 64 KiB pieces.
      if (got >= limit) {
        rc = kQuvHttpErrorBadResponse;
        break;
      }
      uint64_t n = 0;
      rc = reader.read(buffer.data(), std::min<uint64_t>(kPiece, it.size - it.transferred), &n);
      if (rc < 0) break;
      if (n == 0) {
        rc = obr::kObrErrShortIo;  // the source ended before the item's size
        break;
      }
      // Bytes go to their absolute offset, so a resumed item keeps what precedes it.
      if ((rc = WriteAt(fd, buffer.data(), size_t(n), off_t(it.transferred))) != 0) break;
      it.transferred += n;
      transferredTotal += n;
      got += n;
      p.transferred = it.transferred;
      p.transferredTotal = transferredTotal;
      updater.TransferProgressed(p);
      CrashChild::Point("download piece");
    }
    // A close failure is reported only when the transfer had otherwise succeeded.
    if (::close(fd) != 0 && rc == 0) rc = SystemError();
    updater.TransferEnded(p);
    // A negative code ends the whole task; when the reader saw a user cancellation, canceled is
    // returned instead of that code.
    if (rc < 0) return reader.checkUserCancelled() < 0 ? obr::kObrErrCanceled : rc;
  }
  return 0;
}

}  // namespace

int DownloadAct(obr::ObrTask& task, const mox::common::cancel_obj::CancelObj& cancel) {
  // With UINT64_MAX, got never reaches the limit.
  return Run(task, cancel, UINT64_MAX);
}

int DownloadActCut(obr::ObrTask& task, const mox::common::cancel_obj::CancelObj& cancel,
                   uint64_t limit) {
  return Run(task, cancel, limit);
}

}  // namespace quvtest
