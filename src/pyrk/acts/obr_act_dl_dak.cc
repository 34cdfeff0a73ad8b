#include "pyrk/acts/obr_act_dl_dak.h"

#include <new>

#include "core/quv_kernel.h"
#include "mox/file.h"
#include "platform/durable.h"
#include "platform/errno.h"
#include "pyrk/base/obr_file.h"
#include "pyrk/base/obr_file_ut.h"
#include "pyrk/base/obr_http_reader.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_path_util.h"

namespace obr {
namespace {

constexpr int kSourceNetwork = QUV_PYRK_DOWNLOAD_SOURCE_NETWORK;
constexpr int kSourceDisc = QUV_PYRK_DOWNLOAD_SOURCE_DISC;
constexpr int kSourceUsb = QUV_PYRK_DOWNLOAD_SOURCE_USB;

const char* WorkingSuffix(int sourceType) {
  return ObrTaskWorkDirectory::getWorkingFileSuffix(sourceType);
}

// The length of the file at path, or -1 when it has none to read. The destination is the
// caller's to name: a link there (or on the way) has no length, whatever it leads to, as the
// rename that follows refuses it.
int64_t LengthOf(const char* path) {
  unsigned long long length = 0;
  return ObrFileLengthBeneath(path, length) == 0 ? int64_t(length) : -1;
}

}  // namespace

ObrActDlDak::~ObrActDlDak() {
  destroyReader();
}

int ObrActDlDak::preProcess() {
  return createReader(m_reader);
}

void ObrActDlDak::postProcess() {
  destroyReader();
}

int ObrActDlDak::createReader(ObrReader*& reader) {
  int sourceType = kSourceNetwork;
  int rc = getValue(kObrParamSourceType, sourceType);
  if (rc == kObrErrKeyAbsent) {
    sourceType = kSourceNetwork;
  } else if (rc != 0) {
    return rc;
  }
  switch (sourceType) {
    case kSourceNetwork:
      reader = new (std::nothrow) ObrHttpReader(&m_cancel);
      break;
    case kSourceDisc:
    case kSourceUsb:
      reader = new (std::nothrow) ObrFileReader(&m_cancel);
      break;
    default:
      // No later run reads another source type.
      m_pending = false;
      return kObrErrNoMemory;
  }
  return reader ? 0 : kObrErrNoMemory;
}

int ObrActDlDak::getDstUri(const ObrParamExtraction& ex, obrstring& out, unsigned index) {
  int sourceType = 0;
  int rc = ex.get(kObrParamSourceType, sourceType);
  if (rc != 0) return rc;
  obrstring destination;
  if ((rc = ex.get(ObrParamItemDestination(index), destination)) != 0) return rc;
  obrstring working = destination + WorkingSuffix(sourceType);
  // A complete item whose working file an earlier run already moved (the daemon stopped between
  // the renames and run status 3) is its destination now: opened there, nothing read, the
  // renames find it in place.
  unsigned long long length = 0, transferred = 0;
  if (!mox::LocalFile::Exists(working.c_str()) && mox::LocalFile::Exists(destination.c_str()) &&
      ex.get(ObrParamItemSize(index), length) == 0 &&
      ex.get(ObrParamItemTransferred(index), transferred) == 0 && transferred == length) {
    out = destination;
    return 0;
  }
  out = working;
  return 0;
}

int ObrActDlDak::mainProcess() {
  int runStatus = 0;
  if (int rc = getStoredRunStatus(runStatus); rc < 0) return rc;
  switch (runStatus) {
    case QUV_PYRK_TASK_RUN_STATE_INITIAL:
    case QUV_PYRK_TASK_RUN_STATE_TRANSFERRING:
      if (int rc = checkFolders(); rc < 0) return rc;
      if (int rc = transferFrom(runStatus); rc < 0) return rc;
      if (int rc = renameFiles(); rc < 0) return rc;
      [[fallthrough]];
    case QUV_PYRK_TASK_RUN_STATE_TRANSFERRED:
      if (int rc = setRunState(QUV_PYRK_TASK_RUN_STATE_TRANSFERRED); rc < 0) return rc;
      return kObrActStopQuietly;
    case QUV_PYRK_TASK_RUN_STATE_IMAGE_READY:
      return kObrActStopQuietly;
    default:
      return wrongRunStatus();
  }
}

int ObrActDlDak::renameFiles() {
  struct Item {
    obrstring destination;
    obrstring working;
  };
  obrvector<Item> items;
  {
    ObrParamExtraction ex(m_task.getTaskId());
    int rc = ex.open();
    if (rc != 0) return rc;
    int sourceType = 0;
    unsigned count = 0;
    if ((rc = ex.get(kObrParamSourceType, sourceType)) != 0) return rc;
    if ((rc = ex.get(kObrParamItemCount, count)) != 0) return rc;
    for (unsigned j = 0; j < count; ++j) {
      Item item;
      unsigned long long length = 0, transferred = 0;
      if ((rc = ex.get(ObrParamItemDestination(j), item.destination)) != 0) return rc;
      if ((rc = ex.get(ObrParamItemSize(j), length)) != 0) return rc;
      if ((rc = ex.get(ObrParamItemTransferred(j), transferred)) != 0) return rc;
      item.working = item.destination + WorkingSuffix(sourceType);
      // Only whole items are moved; the record holds lengths, not digests. A file missing
      // altogether is left to the rename, whose error lets the task try again.
      int64_t have = LengthOf(item.working.c_str());
      if (have < 0) have = LengthOf(item.destination.c_str());
      if (transferred != length || (have >= 0 && uint64_t(have) != length)) {
        m_pending = false;
        return kObrErrShortRead;
      }
      items.push_back(item);
    }
  }
  // In a shared folder no other user's file is ever taken for an item moved by an earlier run,
  // nor replaced by the image: every item is judged before anything moves.
  for (const Item& item : items) {
    if (int rc = checkFolderOf(item.destination); rc < 0) return rc;
    if (int rc = checkEntry(item.destination); rc < 0) return rc;
    if (int rc = checkEntry(item.working); rc < 0) return rc;
  }
  for (const Item& item : items) {
    // A destination without its working file was moved by an earlier run.
    if (mox::LocalFile::Exists(item.destination.c_str()) &&
        !mox::LocalFile::Exists(item.working.c_str())) {
      continue;
    }
    int rc = platform::durable::Rename(item.working.c_str(), item.destination.c_str());
    if (rc == platform::kEFTYPE || rc == platform::kELOOP || rc == platform::kEPERM) {
      // What stands at the working name is not the daemon's file (a user put it there), or a
      // user's file took the destination's name meanwhile: it is never moved into place, nor
      // replaced, and trying again would find it again.
      m_pending = false;
    }
    if (rc == platform::kEPERM) return ObrFileUT::EntryRefused(item.destination.c_str());
    if (rc != 0) return quvKernelError(rc);
  }
  // The new names are on the disk before the run status says so.
  for (const Item& item : items) {
    if (int rc = syncFolderOf(item.destination); rc < 0) return rc;
  }
  return 0;
}

int ObrActDlDak::checkFolders() {
  ObrParamExtraction ex(m_task.getTaskId());
  unsigned count = 0;
  if (ex.open() != 0 || ex.get(kObrParamItemCount, count) != 0) return 0;
  for (unsigned j = 0; j < count; ++j) {
    obrstring destination;
    if (ex.get(ObrParamItemDestination(j), destination) != 0) continue;
    if (int rc = checkFolderOf(destination); rc < 0) return rc;
  }
  return 0;
}

ObrAct* NewObrActDlDak(ObrTask& task) {
  return new ObrActDlDak(task);
}

}  // namespace obr
