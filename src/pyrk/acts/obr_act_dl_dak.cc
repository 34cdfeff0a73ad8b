#include "pyrk/acts/obr_act_dl_dak.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "core/quv_kernel.h"
#include "mox/file.h"
#include "platform/beneath.h"
#include "platform/durable.h"
#include "platform/errno.h"
#include "pyrk/base/obr_file.h"
#include "pyrk/base/obr_file_ut.h"
#include "pyrk/base/obr_http_reader.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_param_key.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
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
  // renames find it in place. A name held by a killed run is never taken for one: it is empty,
  // so the item is found short there and fetched again into its working file.
  unsigned long long length = 0, transferred = 0;
  if (movedBefore(destination, working) && ex.get(ObrParamItemSize(index), length) == 0 &&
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
  // The set goes into place whole or not at all. In a shared folder no other user's file is
  // ever taken for an item moved by an earlier run, nor replaced by the image: every item is
  // judged before anything moves. Then each item still to move has its working file judged the
  // daemon's own and noted, and its destination's name, when free, held by a file of the
  // daemon's own: in a sticky folder nobody else may take, remove or rename it, nor move or swap
  // the working file, so no other user can refuse a rename once the first one is made. A run
  // that refuses (or fails) before any item is in place leaves no held name behind; one that
  // fails later (a disk error) keeps them for the run that completes the set.
  auto fail = [&](int rc) {
    releaseHeld(items);
    return rc;
  };
  for (const Item& item : items) {
    if (int rc = checkFolderOf(item.destination); rc < 0) return fail(rc);
    if (int rc = checkEntry(item.destination); rc < 0) return fail(rc);
    if (int rc = checkEntry(item.working); rc < 0) return fail(rc);
  }
  for (Item& item : items) {
    item.moved = movedBefore(item.destination, item.working);
    if (item.moved) continue;
    if (int rc = judgeWorking(item); rc < 0) return fail(rc);
    if (int rc = holdDestination(item.destination); rc < 0) return fail(rc);
  }
  for (Item& item : items) {
    if (item.moved) continue;
    int rc = platform::durable::MoveJudgedFile(item.working.c_str(), item.destination.c_str(),
                                               item.judged);
    if (rc == platform::kEFTYPE || rc == platform::kELOOP || rc == platform::kEPERM) {
      // Only root (or a disk that fails) gets here: what stands at a name is not what was
      // judged. Trying again would find it again.
      m_pending = false;
    }
    if (rc == platform::kEPERM) return fail(ObrFileUT::EntryRefused(item.destination.c_str()));
    if (rc != 0) return fail(quvKernelError(rc));
    item.moved = true;
  }
  // The new names are on the disk before the run status says so.
  for (const Item& item : items) {
    if (int rc = syncFolderOf(item.destination); rc < 0) return rc;
  }
  return 0;
}

bool ObrActDlDak::movedBefore(const obrstring& destination, const obrstring& working) {
  return !mox::LocalFile::Exists(working.c_str()) && mox::LocalFile::Exists(destination.c_str());
}

int ObrActDlDak::judgeWorking(Item& item) {
  // Opened as its writer would, nothing written: the daemon's own regular file of one link.
  const int fd = ObrOpenBeneath(item.working.c_str(), kObrOpenReadWrite, 0);
  if (fd == quvKernelError(platform::kEFTYPE) || fd == quvKernelError(platform::kELOOP) ||
      fd == kQuvKernelErrorPerm) {
    // Not the daemon's file (a user put it there); trying again would find it again.
    m_pending = false;
  }
  if (fd < 0) return fd;
  const int rc = platform::beneath::IdentityOf(fd, &item.judged) == 0 ? 0 : quvKernelError(errno);
  quvKernelClose(fd);
  return rc;
}

int ObrActDlDak::holdDestination(const obrstring& destination) {
  // Someone may have made an entry at a free name since it was judged: judged again, another
  // user's refuses the set (theirs, first come), the daemon's own is replaced as any earlier file.
  if (mox::LocalFile::Exists(destination.c_str())) return checkEntry(destination);
  const int rc = ObrTaskWorkDirectory::holdDestination(destination.c_str());
  if (rc == quvKernelError(platform::kEEXIST)) return checkEntry(destination);
  return rc;
}

void ObrActDlDak::releaseHeld(const obrvector<Item>& items) {
  // A set partly in place keeps its names for the run that completes it.
  for (const Item& item : items) {
    if (item.moved || movedBefore(item.destination, item.working)) return;
  }
  obrvector<obrstring> folders;
  for (const Item& item : items) {
    if (!ObrTaskWorkDirectory::releaseDestination(item.destination.c_str())) continue;
    obrstring folder = ObrUT::getDirName(item.destination.c_str());
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(folder);
    }
  }
  // A refused task is never run again: its held names must not come back with a power cut.
  for (const obrstring& folder : folders) {
    platform::durable::SyncDir(folder.empty() ? "/" : folder.c_str());
  }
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
