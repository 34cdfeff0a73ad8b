#include "pyrk/tasks/obr_task_factory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "mox/dir.h"
#include "mox/file.h"
#include "mox/mox_result.h"
#include "platform/beneath.h"
#include "platform/durable.h"
#include "platform/errno.h"
#include "pyrk/acts/obr_cdn.h"
#include "pyrk/acts/obr_tesvin_ut.h"
#include "pyrk/base/obr_file.h"
#include "pyrk/base/obr_file_ut.h"
#include "pyrk/base/obr_log.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_rtc.h"
#include "pyrk/base/obr_task_path.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/tasks/obr_task.h"
#include "pyrk/tasks/obr_task_download.h"
#include "pyrk/tasks/obr_task_path_util.h"
#include "pyrk/tasks/obr_task_result.h"
#include "pyrk/tasks/obr_task_tesvin.h"
#include "pyrk/tasks/obr_task_upload.h"

namespace obr {
namespace {

// Locations of the error lines.
constexpr int kLocRestoreDeleted = 43;
constexpr int kLocRestoreIgnored = 55;
constexpr int kLocRestoreBadKind = 134;  // reported as the task object's
constexpr int kLocNoFreeId = 1626;
constexpr int kLocWorkingFolderNull = 1634;

constexpr unsigned kTaskIdLowBits = 0xFFFFFF;
// A system-image item holds at most 2 GiB.
constexpr uint64_t kDakItemMaxSize = 1ULL << 31;
// The most items of a system-image task: its item values are read by index 0 to 31.
constexpr uint32_t kMaxDakItems = 32;
constexpr uint64_t kAllLanguages = ~0ULL;

constexpr uint32_t kOptionUploadFlag = QUV_PYRK_OPTION_UPLOAD_FLAG;
constexpr uint32_t kOptionHidden = QUV_PYRK_OPTION_HIDDEN;
constexpr uint32_t kOptionForcedUpdate = QUV_PYRK_OPTION_FORCED_UPDATE;

using RLock = mox::thread::ScopedLock<mox::thread::RMutex>;

bool StartsWith(const obrstring& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Inside the folder that the prefix names (which ends with "/"): something must follow it, so
// that a path never names the folder itself.
bool Inside(const obrstring& path, const char* prefix) {
  return StartsWith(path, prefix) && path.size() > std::strlen(prefix);
}

// Nothing stands at a path a caller named. A link counts as itself and a walk stopped by a link on
// the way as something there: what a link leads to is never looked at, so an upload's answers
// tell nobody whether a file they cannot read exists (the checks that follow refuse the link).
bool Missing(const char* path) {
  return platform::beneath::StatBeneath(path, nullptr, nullptr, nullptr) != 0 &&
         errno == platform::kENOENT;
}

bool HasText(const char* text) {
  return text && *text;
}

// Collects the keys of one writer in order; the first failure ends the writing and is kept.
class KeyWriter {
 public:
  explicit KeyWriter(ObrParamTransaction& t) : m_t(t) {}

  void i32(ObrParamKey key, int32_t value) {
    if (m_rc == 0) m_rc = m_t.set(key, int(value));
  }
  void u32(ObrParamKey key, uint32_t value) {
    if (m_rc == 0) m_rc = m_t.set(key, (unsigned int)value);
  }
  void u64(ObrParamKey key, uint64_t value) {
    if (m_rc == 0) m_rc = m_t.set(key, (unsigned long long)value);
  }
  void i64(ObrParamKey key, int64_t value) {
    if (m_rc == 0) m_rc = m_t.set(key, (long long)value);
  }
  void flag(ObrParamKey key, bool value) { i32(key, value ? 1 : 0); }
  template <class V>
  void put(ObrParamKey key, const V& value) {
    if (m_rc == 0) m_rc = m_t.set(key, value);
  }
  // The current tick, or its failure.
  void now(ObrParamKey key) {
    if (m_rc != 0) return;
    QuvRtcTick tick = 0;
    m_rc = ObrRtc::getCurrentTick(&tick);
    u64(key, uint64_t(tick));
  }
  // 116 and its title id, 124.
  void contentId(const ObrTaskContentId& id) {
    put(kObrParamContentId, id.str());
    obrstring titleId;
    if (m_rc == 0) fail(id.GetTitleId(titleId));
    put(kObrParamTitleId, titleId);
  }
  void fail(int rc) {
    if (m_rc == 0 && rc < 0) m_rc = rc;
  }
  bool ok() const { return m_rc == 0; }
  int rc() const { return m_rc; }

 private:
  ObrParamTransaction& m_t;
  int m_rc = 0;
};

// Every new task starts with no result, priority 0 and no run status.
void WriteNoRunYet(KeyWriter& w) {
  w.i32(kObrParamResult, 0);
  w.u64(kObrParamPriority, 0);
  w.i32(kObrParamRunStatus, 0);
}

// The package writers' shared keys: the package and add-on writers differ only in the sub type,
// the scenario id and the auto-delete flag.
template <class C>
int WritePackage(const C& c, ObrParamTransaction& t, int32_t subType, const obrstring* scenarioId,
                 bool autoDelete) {
  KeyWriter w(t);
  w.i32(kObrParamKind, ObrTask::kTypeDownload);
  w.i32(kObrParamState, QUV_PYRK_TASK_STATE_WAITING);
  w.i32(kObrParamReserved102, 0);
  w.i32(kObrParamSubType, subType);
  WriteNoRunYet(w);
  w.i32(kObrParamParamBits23, 0);
  w.i32(kObrParamUserId, c.m_userId);
  w.contentId(c.m_contentId);
  w.put(kObrParamIconPath, c.m_iconPath);
  w.put(kObrParamTitle, c.m_contentName);
  w.i32(kObrParamSourceType, c.m_sourceType);
  // The scenario id is a hint for the install order; a task without it still installs.
  if (w.ok() && scenarioId && !scenarioId->empty()) t.set(kObrParamScenarioId, *scenarioId);
  w.u64(kObrParamLanguageMask, ObrTesvinUT::getSystemLanguageBit());
  w.u32(kObrParamItemCount, 1);
  w.put(ObrParamItemSource(0), c.m_contentUrl);
  w.u64(kObrParamContextTick, c.m_contextTick);
  w.flag(kObrParamHidden, c.m_hidden);
  w.flag(kObrParamNoScenarioId, !c.m_hasScenarioId);
  w.now(kObrParamRegisterTime);
  w.flag(kObrParamPackageFlag, c.m_packageFlag);
  if (autoDelete) w.i32(kObrParamAutoDelete, 1);
  if (w.ok() && !c.m_skipCdnQuery) {
    // Without a query string the acts fetch the plain URL: not a reason to refuse the task.
    obrstring query;
    if (ObrCdn::getCdnQueryGamePkg(c.m_userId, query) >= 0) w.put(kObrParamCdnQuery, query);
  }
  return w.rc();
}

// The first keys of both Tesvin writers: a hidden waiting task of sub type 6.
void WriteTesvinHead(KeyWriter& w, const ObrTaskContentId& contentId) {
  w.i32(kObrParamKind, ObrTask::kTypeTesvin);
  w.i32(kObrParamSubType, QUV_PYRK_TASK_SUB_TYPE_GAME);
  w.i32(kObrParamState, QUV_PYRK_TASK_STATE_WAITING);
  w.i32(kObrParamHidden, 1);
  w.i32(kObrParamReserved102, 0);
  WriteNoRunYet(w);
  w.now(kObrParamRegisterTime);
  w.i32(kObrParamTesvin, 1);
  w.contentId(contentId);
}

// The keys that the registration of a form writes whatever its record holds (the writers
// below), and the keys that it writes for every item; the keys that every form writes and the
// items' sources are checked for all. A form names its task by kind and sub type (a package's
// sub type may change once its header is read, so the package forms share one list), a Tesvin
// task by its Tesvin type. Keep in step with the writers: the factory's tests check that every
// registration's database holds its list.
constexpr ObrParamKey kEveryTaskKeys[] = {
    kObrParamKind,    kObrParamState,    kObrParamReserved102, kObrParamResult,
    kObrParamSubType, kObrParamPriority, kObrParamRunStatus,   kObrParamRegisterTime,
    kObrParamHidden,  kObrParamItemCount};
constexpr ObrParamKey kPackageKeys[] = {
    kObrParamTitle,        kObrParamIconPath,    kObrParamSourceType,
    kObrParamParamBits23,  kObrParamContentId,   kObrParamTitleId,
    kObrParamNoScenarioId, kObrParamPackageFlag, kObrParamLanguageMask};
constexpr ObrParamKey kImageKeys[] = {kObrParamSourceType,   kObrParamParamBits23,
                                      kObrParamTransferred,  kObrParamTotalSize,
                                      kObrParamForcedUpdate, kObrParamItemIndex};
constexpr ObrParamKey kImageItemKeys[] = {ObrParamItemDestination(0), ObrParamItemSize(0),
                                          ObrParamItemTransferred(0), ObrParamItemImageWord1(0),
                                          ObrParamItemImageWord2(0)};
constexpr ObrParamKey kMediaKeys[] = {kObrParamParamBits23, kObrParamItemIndex};
constexpr ObrParamKey kMediaItemKeys[] = {ObrParamItemSize(0)};
constexpr ObrParamKey kUploadKeys[] = {
    kObrParamUploadFlag,    kObrParamUserId,          kObrParamTotalSize, kObrParamAutoDelete,
    kObrParamUploadService, kObrParamUploadParamFile, kObrParamItemIndex};
constexpr ObrParamKey kUploadItemKeys[] = {ObrParamItemSize(0), ObrParamItemTransferred(0)};
constexpr ObrParamKey kDiscCopyKeys[] = {
    kObrParamContentId,    kObrParamTitleId,       kObrParamTesvin,     kObrParamTesvinType,
    kObrParamLanguageMask, kObrParamInstalledLoci, kObrParamTesvinToDo, kObrParamItemIndex};
constexpr ObrParamKey kDiscCopyItemKeys[] = {ObrParamItemDestination(0), ObrParamItemSize(0),
                                             ObrParamItemBitmapPath(0),
                                             ObrParamItemDiscCopyText(0)};
constexpr ObrParamKey kTesvinKeys[] = {
    kObrParamContentId, kObrParamTitleId,    kObrParamTesvin,       kObrParamTesvinType,
    kObrParamUserId,    kObrParamScenarioId, kObrParamLanguageMask, kObrParamInstalledLoci,
    kObrParamChunkLoci, kObrParamSourceType};
constexpr ObrParamKey kTesvinItemKeys[] = {ObrParamItemDestination(0), ObrParamItemManifest(0)};

struct RegistrationForm {
  std::span<const ObrParamKey> keys;
  std::span<const ObrParamKey> itemKeys;  // item 0's; item i's lie kObrParamItemStride * i on
};

RegistrationForm FormOf(const ObrParamView& copy) {
  uint32_t kind = 0, subType = 0, tesvinType = 0;
  copy.get(kObrParamKind, kind);
  copy.get(kObrParamSubType, subType);
  switch (kind) {
    case ObrTask::kTypeDownload:
      switch (subType) {
        case QUV_PYRK_TASK_SUB_TYPE_DAK:
          return {kImageKeys, kImageItemKeys};
        case QUV_PYRK_TASK_SUB_TYPE_GAME:
        case QUV_PYRK_TASK_SUB_TYPE_GAME_AC:
        case QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH:
        case QUV_PYRK_TASK_SUB_TYPE_AUTO:
          return {kPackageKeys, {}};
        case QUV_PYRK_TASK_SUB_TYPE_ANY:
          return {kMediaKeys, kMediaItemKeys};
        default:
          return {};
      }
    case ObrTask::kTypeUpload:
      return {kUploadKeys, kUploadItemKeys};
    case ObrTask::kTypeTesvin:
      copy.get(kObrParamTesvinType, tesvinType);
      if (tesvinType == OBR_TESVIN_TYPE_BD_COPY) return {kDiscCopyKeys, kDiscCopyItemKeys};
      return {kTesvinKeys, kTesvinItemKeys};
    default:
      return {};
  }
}

bool HasAll(const ObrParamView& copy, std::span<const ObrParamKey> keys) {
  return std::all_of(keys.begin(), keys.end(), [&](ObrParamKey key) { return copy.has(key); });
}

}  // namespace

bool ObrTaskFactory::HoldsRegistration(const ObrParamView& copy) {
  if (!HasAll(copy, kEveryTaskKeys)) return false;
  const RegistrationForm form = FormOf(copy);
  if (!HasAll(copy, form.keys)) return false;
  uint32_t count = 0, index = 0;
  if (copy.get(kObrParamItemCount, count) != 0) return false;
  // Absent reads as -1: no item is current yet.
  const bool current = copy.get(kObrParamItemIndex, index) == 0 && int32_t(index) >= 0;
  // Keys address the first kObrParamItemMax items only; no act goes past them.
  for (unsigned i = 0; i < std::min(count, kObrParamItemMax); ++i) {
    if (!copy.has(ObrParamItemSource(i))) return false;
    for (ObrParamKey key : form.itemKeys) {
      if (!copy.has(key + kObrParamItemStride * i)) return false;
    }
    if (current && i < index && !copy.has(ObrParamItemSize(i))) return false;
  }
  return true;
}

ObrTaskFactory::ObrTaskFactory(ObrTaskEventBroadcaster& broadcaster) : m_broadcaster(broadcaster) {}

ObrTaskFactory::~ObrTaskFactory() = default;

void ObrTaskFactory::ReassignTaskID() {
  RLock lock(m_mutex);
  m_nextTaskId = 1;
}

int ObrTaskFactory::getNextTaskId() {
  RLock lock(m_mutex);
  return m_nextTaskId;
}

int ObrTaskFactory::assignNewTaskId(int& out) {
  RLock lock(m_mutex);
  // A task keeps its files in its folder, made in the task root: both the daemon's own.
  if (int rc = ObrFileUT::CheckOwnFolder(ObrTaskPath::kTaskRoot); rc < 0) return rc;
  for (int tries = 0; tries < kIdSearchLimit; ++tries) {
    const int id = m_nextTaskId;
    ObrTaskPath path;
    int rc = path.initialize(id, ObrFolderType::kTask);
    if (rc != 0) return rc;
    m_nextTaskId = int(unsigned(m_nextTaskId) + 1);
    const char* folder = path.getDir();
    if (path.isExist(folder)) continue;
    // An exclusive mkdir, made without following a link on the way: a folder made by anyone
    // since the check is somebody else's.
    rc = ObrFileUT::createDir(folder, kObrFileMode, false);
    if (rc != 0 && !ObrFileUT::IsDirectoryExists(ObrTaskPath::kTaskRoot) &&
        ObrFileUT::CreateDirectory(ObrTaskPath::kTaskRoot) == 0) {
      rc = ObrFileUT::createDir(folder, kObrFileMode, false);
    }
    if (rc != 0) continue;
    out = id;
    return 0;
  }
  ObrLogError(kObrUnitFactory, kLocNoFreeId, "\n");
  return kObrErrFailed;
}

int ObrTaskFactory::DeleteTaskFolder(int taskId) {
  obrstring folder;
  int rc = ObrTaskPathUtil::GetTaskWorkDirectoryName(taskId, folder);
  if (rc != 0) return rc;
  if (!ObrFileUT::IsDirectoryExists(folder.c_str())) return 0;
  obrstring flag;
  if (ObrTaskWorkDirectory::getDeleteFlagFilePath(taskId, flag) != 0) return 0;
  if (!mox::LocalFile::Exists(flag.c_str())) ObrFileUT::CreateFile(flag.c_str());
  // The flag must be on the disk before anyone takes the registration as gone: a flag lost in a
  // crash would bring a deleted task back at the next start-up.
  platform::durable::SyncDir(folder.c_str());
  return 0;
}

int ObrTaskFactory::RestoreTask(int taskId, ObrTask*& out, bool raiseNextId) {
  obrstring flag;
  if (ObrTaskWorkDirectory::getDeleteFlagFilePath(taskId, flag) == 0 &&
      mox::LocalFile::Exists(flag.c_str())) {
    ObrLogError(kObrUnitFactory, kLocRestoreDeleted, "%x\n", unsigned(taskId));
    return kObrErrFailed;
  }

  ObrParamExtraction ex(taskId);
  int rc = ex.open();
  if (rc != 0) return rc;
  int ignored = 0;
  if (ex.get(kObrParamIgnored, ignored) == 0 && ignored == 1) {
    ObrLogError(kObrUnitFactory, kLocRestoreIgnored, "%x\n", unsigned(taskId));
    return kObrErrFailed;
  }
  int kind = 0;
  if ((rc = ex.get(kObrParamKind, kind)) != 0) return rc;

  ObrTask* task = nullptr;
  switch (kind) {
    case ObrTask::kTypeDownload:
      task = new ObrTaskDownload(taskId, m_broadcaster);
      break;
    case ObrTask::kTypeUpload:
      task = new ObrTaskUpload(taskId, m_broadcaster);
      break;
    case ObrTask::kTypeTesvin:
      task = new ObrTaskTesvin(taskId, m_broadcaster);
      break;
    default:
      ObrLogError(kObrUnitTask, kLocRestoreBadKind, "INTERNAL %x\n", unsigned(kObrParamKind.key));
      return kObrErrFailed;
  }

  if (raiseNextId) {
    RLock lock(m_mutex);
    const int low = int(unsigned(taskId) & kTaskIdLowBits);
    if (m_nextTaskId <= low) m_nextTaskId = low + 1;
  }

  rc = task->Restore(ex);
  if (rc != 0) {
    task->Release();
    return rc;
  }
  out = task;
  return 0;
}

template <class T>
int ObrTaskFactory::generateTaskInfo(const T& record, int& out) {
  int taskId = 0;
  int rc = assignNewTaskId(taskId);
  if (rc != 0) return rc;
  {
    ObrParamTransaction t(taskId);
    rc = t.open();
    if (rc == 0) rc = generateTaskInfo(taskId, record, t);
    if (rc >= 0) rc = t.commit();
  }  // a failed transaction is released uncommitted
  if (rc < 0) {
    DeleteTaskFolder(taskId);
    return rc;
  }
  out = taskId;
  return 0;
}

int ObrTaskFactory::restoreNewTask(int taskId, ObrTask*& out) {
  int rc = RestoreTask(taskId, out, false);
  // A registration reported as failed must not come back at the next start-up.
  if (rc < 0) DeleteTaskFolder(taskId);
  return rc < 0 ? rc : 0;
}

template <class T>
int ObrTaskFactory::createTask(const T& record, ObrTask*& out) {
  int taskId = 0;
  int rc = generateTaskInfo(record, taskId);
  if (rc != 0) return rc;
  return restoreNewTask(taskId, out);
}

int ObrTaskFactory::CreateNewTaskDownloadPkg(const ObrTaskContextPkg& context, ObrTask*& out) {
  return createTask(context, out);
}

int ObrTaskFactory::CreateNewTaskCopyPkg(const ObrTaskContextPkg& context, ObrTask*& out) {
  if (context.m_sourceType == QUV_PYRK_DOWNLOAD_SOURCE_DISC) return kObrErrNotSupported;
  if (context.m_sourceType != QUV_PYRK_DOWNLOAD_SOURCE_USB) return kObrErrInvalidArgument;
  return createTask(context, out);
}

int ObrTaskFactory::CreateNewTaskDownloadGameAc(const ObrTaskContextGameAc& context,
                                                ObrTask*& out) {
  return createTask(context, out);
}

int ObrTaskFactory::CreateNewTaskDownloadGamePatch(const ObrTaskContextGamePatch& context,
                                                   ObrTask*& out) {
  return createTask(context, out);
}

int ObrTaskFactory::CreateNewTaskDownloadDak(const QuvPyrkDownloadDakParam& record, ObrTask*& out) {
  return createTask(record, out);
}

int ObrTaskFactory::CreateNewTaskDownloadMediaContent(
    const QuvPyrkDownloadMediaContentParam& record, ObrTask*& out) {
  return createTask(record, out);
}

int ObrTaskFactory::CreateNewTaskTesvinBdCopy(const ObrTaskContextTesvinBdCopy& context,
                                              ObrTask*& out) {
  return createTask(context, out);
}

int ObrTaskFactory::CreateNewTaskTesvinWithEmufs(const ObrTaskContextTesvinWithEmuFs&, ObrTask*&) {
  return kTesvinErrNotSupported;
}

int ObrTaskFactory::CreateNewTaskUpload(const QuvPyrkUploadParam& record, ObrTask*& out) {
  return createTask(record, out);
}

int ObrTaskFactory::CreateNewTaskTesvin(int downloadTaskId, ObrTask*& out) {
  if (downloadTaskId == -1) return kTesvinErrInvalidArgument;
  ObrTaskContextTesvin context;
  context.m_downloadTaskId = downloadTaskId;
  {
    ObrParamExtraction ex(downloadTaskId);
    int rc = ex.open();
    if (rc != 0) return rc;
    int sourceType = 0;
    if ((rc = ex.get(kObrParamSourceType, sourceType)) != 0) return rc;
    context.m_tesvinType = sourceType == QUV_PYRK_DOWNLOAD_SOURCE_NETWORK ? OBR_TESVIN_TYPE_NETWORK
                                                                          : OBR_TESVIN_TYPE_LOCAL;
    obrstring contentId;
    if ((rc = ex.get(kObrParamContentId, contentId)) != 0) return rc;
    if ((rc = context.m_contentId.Assign(contentId)) != 0) return rc;
  }  // the download task's reader lock goes before the new task's writer lock is taken
  return createTask(context, out);
}

// ---------------------------------------------------------------------------------------------
// The writers.

int ObrTaskFactory::generateTaskInfo(int, const ObrTaskContextPkg& c, ObrParamTransaction& t) {
  return WritePackage(c, t, c.m_subType, &c.m_scenarioId, c.m_autoDelete);
}

int ObrTaskFactory::generateTaskInfo(int, const ObrTaskContextGameAc& c, ObrParamTransaction& t) {
  return WritePackage(c, t, QUV_PYRK_TASK_SUB_TYPE_GAME_AC, nullptr, false);
}

int ObrTaskFactory::generateTaskInfo(int, const ObrTaskContextGamePatch& c,
                                     ObrParamTransaction& t) {
  KeyWriter w(t);
  w.i32(kObrParamKind, ObrTask::kTypeDownload);
  w.i32(kObrParamState, QUV_PYRK_TASK_STATE_WAITING);
  w.i32(kObrParamReserved102, 0);
  w.i32(kObrParamSubType, QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH);
  WriteNoRunYet(w);
  w.i32(kObrParamParamBits23, 0);
  w.contentId(c.m_contentId);
  w.put(kObrParamIconPath, c.m_iconPath);
  w.put(kObrParamTitle, c.m_contentName);
  w.i32(kObrParamSourceType, c.m_sourceType);
  w.u64(kObrParamLanguageMask, ObrTesvinUT::getSystemLanguageBit());
  unsigned i = 0;
  for (const obrstring& url : c.m_urls) w.put(ObrParamItemSource(i++), url);
  w.u32(kObrParamItemCount, i);
  w.put(kObrParamPatchVersion, c.m_patchVersion.str());
  w.flag(kObrParamHidden, c.m_hidden);
  w.flag(kObrParamNoScenarioId, !c.m_hasScenarioId);
  w.now(kObrParamRegisterTime);
  w.flag(kObrParamPackageFlag, c.m_packageFlag);
  if (w.ok() && !c.m_skipCdnQuery) {
    obrstring query;
    if (ObrCdn::getCdnQueryGamePatch(query) >= 0) w.put(kObrParamCdnQuery, query);
  }
  return w.rc();
}

int ObrTaskFactory::generateTaskInfo(int, const QuvPyrkDownloadDakParam& r,
                                     ObrParamTransaction& t) {
  // The item values are read by index 0 to 31: more items than that could never be named, and
  // the count would size lists on the service heap before a single item is checked.
  if (r.totalSize == 0 || r.itemCount == 0 || r.itemCount > kMaxDakItems || !r.items ||
      r.sourceType < QUV_PYRK_DOWNLOAD_SOURCE_NETWORK ||
      r.sourceType > QUV_PYRK_DOWNLOAD_SOURCE_USB ||
      r.subType != uint32_t(QUV_PYRK_TASK_SUB_TYPE_DAK)) {
    return kObrErrInvalidArgument;
  }
  KeyWriter w(t);
  const bool hidden = (r.option & kOptionHidden) != 0 || r.sourceType != 0;
  w.i32(kObrParamKind, ObrTask::kTypeDownload);
  w.i32(kObrParamSubType, int32_t(r.subType));
  w.i32(kObrParamState, QUV_PYRK_TASK_STATE_WAITING);
  w.flag(kObrParamHidden, hidden);
  w.i32(kObrParamReserved102, 0);
  WriteNoRunYet(w);
  w.i32(kObrParamParamBits23, 0);
  w.now(kObrParamRegisterTime);
  if (!w.ok()) return w.rc();

  // Every item is checked before any of them is written; the sources and destinations are kept
  // in their normalised forms.
  obrvector<obrstring> sources(r.itemCount), destinations(r.itemCount);
  for (uint32_t i = 0; i < r.itemCount; ++i) {
    const QuvPyrkDownloadItemParam& item = r.items[i];
    if (item.size == 0 || item.size > kDakItemMaxSize) return kObrErrInvalidArgument;
    if (!HasText(item.source) || !HasText(item.destination)) return kObrErrInvalidArgument;
    obrstring source(item.source);
    switch (r.sourceType) {
      case QUV_PYRK_DOWNLOAD_SOURCE_NETWORK:
        if (!StartsWith(source, "http://") && !StartsWith(source, "https://"))
          return kObrErrInvalidArgument;
        break;
      case QUV_PYRK_DOWNLOAD_SOURCE_DISC:
        if (ObrUT::normalize(source) != 0 || !StartsWith(source, "/mnt/disc"))
          return kObrErrInvalidArgument;
        break;
      default:
        if (ObrUT::normalize(source) != 0 || !StartsWith(source, "/mnt/usb"))
          return kObrErrInvalidArgument;
        break;
    }
    obrstring destination(item.destination);
    if (ObrUT::normalize(destination) != 0 || !StartsWith(destination, "/update/"))
      return kObrErrInvalidArgument;
    sources[i] = std::move(source);
    destinations[i] = std::move(destination);
  }
  // The image is kept only in folders of the daemon's own; a folder that is missing, or a link
  // on the way, is met as before: no working file is made there, and the act stops.
  // In a shared folder (a sticky "/update" that every user may write) the image and its working
  // file are never another user's file: the act would have to empty it and move the image over
  // it.
  const char* tempSuffix = ObrTaskWorkDirectory::getWorkingFileSuffix(r.sourceType);
  for (const obrstring& destination : destinations) {
    const obrstring folder = ObrUT::getDirName(destination.c_str());
    if (int rc = ObrFileUT::CheckOwnFolder(folder.c_str()); rc < 0) return rc;
    if (int rc = ObrFileUT::CheckOwnEntry(destination.c_str()); rc < 0) return rc;
    const obrstring working = destination + tempSuffix;
    if (int rc = ObrFileUT::CheckOwnEntry(working.c_str()); rc < 0) return rc;
  }

  if (HasText(r.title)) w.put(kObrParamTitle, r.title);
  if (r.iconPath) w.put(kObrParamIconPath, r.iconPath);
  w.flag(kObrParamForcedUpdate, (r.option & kOptionForcedUpdate) != 0);
  w.u32(kObrParamItemCount, r.itemCount);
  w.i32(kObrParamItemIndex, 0);
  w.i32(kObrParamSourceType, r.sourceType);
  obrvector<obrstring> folders;  // of the working files made
  for (uint32_t i = 0; i < r.itemCount && w.ok(); ++i) {
    const QuvPyrkDownloadItemParam& item = r.items[i];
    w.u64(ObrParamItemSize(i), item.size);
    w.u64(ObrParamItemTransferred(i), 0);
    w.put(ObrParamItemSource(i), sources[i]);
    w.put(ObrParamItemDestination(i), destinations[i]);
    w.u32(ObrParamItemImageWord1(i), item.version);
    w.u32(ObrParamItemImageWord2(i), item.sdkVersion);
    // The download file is sized now so that its space is taken at registration. Without it the
    // act grows the file as it goes, so a failure here refuses nothing, and the next items are
    // written all the same: an item without its keys would fail every run of the task.
    if (w.ok() && ObrFileUT::truncate((destinations[i] + tempSuffix).c_str(), item.size) == 0) {
      obrstring folder = ObrUT::getDirName(destinations[i].c_str());
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
        folders.push_back(folder);
      }
    }
  }
  // The working files' names are on the disk before the committed task names them. A folder
  // that cannot be synced refuses nothing either: the act makes a working file that is gone
  // again.
  for (const obrstring& folder : folders) platform::durable::SyncDir(folder.c_str());
  w.u64(kObrParamTotalSize, r.totalSize);
  w.u64(kObrParamTransferred, 0);
  return w.rc();
}

int ObrTaskFactory::generateTaskInfo(int, const QuvPyrkDownloadMediaContentParam& r,
                                     ObrParamTransaction& t) {
  if (!HasText(r.source) || !HasText(r.text5)) return kObrErrInvalidArgument;
  KeyWriter w(t);
  w.i32(kObrParamKind, ObrTask::kTypeDownload);
  w.i32(kObrParamSubType, QUV_PYRK_TASK_SUB_TYPE_ANY);
  w.i32(kObrParamState, QUV_PYRK_TASK_STATE_WAITING);
  w.i32(kObrParamHidden, 0);
  w.i32(kObrParamReserved102, 0);
  WriteNoRunYet(w);
  w.i32(kObrParamParamBits23, 0);
  w.now(kObrParamRegisterTime);
  w.u32(kObrParamItemCount, 1);
  w.i32(kObrParamItemIndex, 0);
  w.i64(ObrParamItemSize(0), 0);
  w.put(ObrParamItemSource(0), r.source);
  if (HasText(r.text2)) w.put(kObrParamMediaText2, r.text2);
  if (HasText(r.text3)) w.put(kObrParamMediaText3, r.text3);
  if (HasText(r.text4)) w.put(kObrParamMediaText4, r.text4);
  return w.rc();
}

int ObrTaskFactory::generateTaskInfo(int, const ObrTaskContextTesvin& c, ObrParamTransaction& t) {
  KeyWriter w(t);
  WriteTesvinHead(w, c.m_contentId);
  w.i32(kObrParamTesvinType, c.m_tesvinType);
  if (!w.ok()) return w.rc();

  // The rest comes from the download task, copied as it is stored there.
  ObrParamExtraction ex(c.m_downloadTaskId);
  int rc = ex.open();
  if (rc != 0) return rc;
  auto copy = [&](ObrParamKey key) {
    if (!w.ok()) return;
    ObrBuffer value;
    int got = ex.get(key, value);
    if (got != 0) return w.fail(got);
    w.put(key, value);
  };
  copy(kObrParamUserId);
  if (w.ok()) {
    ObrBuffer scenario;
    rc = ex.get(kObrParamScenarioId, scenario);
    if (rc == kObrErrKeyAbsent) {
      w.put(kObrParamScenarioId, "");
    } else if (rc != 0) {
      w.fail(rc);
    } else {
      w.put(kObrParamScenarioId, scenario);
    }
  }
  copy(kObrParamLanguageMask);
  if (w.ok()) {
    ObrBuffer loci;
    w.fail(ex.get(kObrParamInstalledLoci, loci));
    w.put(kObrParamInstalledLoci, loci);
    w.put(kObrParamChunkLoci, loci);
  }
  copy(kObrParamSourceType);
  obrstring downloadTitleId;
  if (w.ok()) {
    w.fail(ex.get(kObrParamTitleId, downloadTitleId));
    w.put(kObrParamTitleId, downloadTitleId);
  }
  if (w.ok()) {
    ObrBuffer query;
    if (ex.get(kObrParamCdnQuery, query) == 0) w.put(kObrParamCdnQuery, query);
  }
  unsigned count = 0;
  if (w.ok()) w.fail(ex.get(kObrParamItemCount, count));
  obrstring appFolder;
  if (w.ok() && count > 0) w.fail(ObrTaskPathUtil::GetAppDirectoryName(downloadTitleId, appFolder));
  for (unsigned i = 0; i < count && w.ok(); ++i) {
    copy(ObrParamItemManifest(i));
    obrstring destination, moved;
    if (w.ok()) w.fail(ex.get(ObrParamItemDestination(i), destination));
    if (w.ok()) w.fail(ObrTaskPathUtil::ChangeDirectoryName(destination, appFolder, moved));
    w.put(ObrParamItemDestination(i), moved);
    copy(ObrParamItemSource(i));
  }
  w.u32(kObrParamItemCount, count);
  return w.rc();
}

int ObrTaskFactory::generateTaskInfo(int, const ObrTaskContextTesvinBdCopy& c,
                                     ObrParamTransaction& t) {
  KeyWriter w(t);
  WriteTesvinHead(w, c.m_contentId);
  w.i32(kObrParamTesvinType, OBR_TESVIN_TYPE_BD_COPY);
  w.put(kObrParamInstalledLoci, c.m_locusList);
  w.u64(kObrParamLanguageMask, kAllLanguages);
  w.put(kObrParamTesvinToDo, c.m_scenarioToDos);
  w.u32(kObrParamItemCount, 1);
  w.u32(kObrParamItemIndex, 0);
  w.u64(ObrParamItemSize(0), c.m_size);
  w.put(ObrParamItemSource(0), c.m_sourcePath);
  w.put(ObrParamItemDestination(0), c.m_destinationPath);
  w.put(ObrParamItemBitmapPath(0), c.m_bdCopyBitmapPath);
  w.put(ObrParamItemDiscCopyText(0), c.m_extraPath);
  return w.rc();
}

int ObrTaskFactory::generateTaskInfo(int taskId, const QuvPyrkUploadParam& r,
                                     ObrParamTransaction& t) {
  KeyWriter w(t);
  // An upload is never taken up again after a restart.
  w.i32(kObrParamAutoDelete, 1);
  w.i32(kObrParamKind, ObrTask::kTypeUpload);
  const auto subType = QuvPyrkTaskSubType(r.subType);
  switch (r.subType) {
    case QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1:
    case QUV_PYRK_TASK_SUB_TYPE_UPLOAD_3:
    case QUV_PYRK_TASK_SUB_TYPE_UPLOAD_SAVEDATA:
    case QUV_PYRK_TASK_SUB_TYPE_UPLOAD_CRASHREPORT:
      break;
    default:
      w.fail(kObrErrInvalidArgument);
      return w.rc();
  }
  w.i32(kObrParamSubType, int32_t(r.subType));
  w.i32(kObrParamState, QUV_PYRK_TASK_STATE_WAITING);
  w.flag(kObrParamHidden, (uint32_t(r.option) & kOptionHidden) != 0);
  w.i32(kObrParamReserved102, 0);
  WriteNoRunYet(w);
  w.now(kObrParamRegisterTime);
  if (HasText(r.title)) w.put(kObrParamTitle, r.title);
  const bool media =
      subType == QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1 || subType == QUV_PYRK_TASK_SUB_TYPE_UPLOAD_3;
  if (media && (r.serviceType < 1 || r.serviceType > 3)) w.fail(kObrErrInvalidArgument);
  w.i32(kObrParamUploadService, r.serviceType);
  if (r.itemCount != 1 || !r.items) w.fail(kObrErrInvalidArgument);
  w.u32(kObrParamItemCount, 1);
  if (HasText(r.mimeType)) w.put(kObrParamUploadText, r.mimeType);
  w.flag(kObrParamUploadFlag, (uint32_t(r.option) & kOptionUploadFlag) != 0);
  w.u64(ObrParamItemTransferred(0), 0);
  w.i32(kObrParamItemIndex, 0);
  w.i32(kObrParamUserId, r.userId);
  if (!w.ok()) return w.rc();

  // The icon and the item may be moved out of the caller's folders below: everything that would
  // refuse the registration afterwards is checked first, so that a refused upload moves nothing
  // into a folder that is then marked deleted.
  if (!HasText(r.metadataPath)) return kObrErrInvalidArgument;
  obrstring metadata;
  int rc = toActualPath(subType, r.metadataPath, metadata);
  if (rc != 0) return rc;
  if (Missing(metadata.c_str())) return mox::kMoxErrFileNotFound;
  if (!media && (rc = checkMovedFile(subType, r.userId, metadata)) != 0) return rc;
  const QuvPyrkUploadItemParam& item = r.items[0];
  if (!item.path) return kObrErrInvalidArgument;
  obrstring actual;
  if ((rc = toActualPath(subType, item.path, actual)) != 0) return rc;
  if (!media && Missing(actual.c_str())) return mox::kMoxErrFileNotFound;
  if (!media && (rc = checkMovedFile(subType, r.userId, actual)) != 0) return rc;
  uint64_t size = item.size;
  if (size == 0 && subType != QUV_PYRK_TASK_SUB_TYPE_UPLOAD_CRASHREPORT) {
    // Measured as the act will read it: a link (at the name or on the way) or anything but a
    // regular file is refused, so the size of a file that a link leads to is never stored for
    // the caller to query. A size that cannot be read would be stored as all ones, which no
    // transfer can finish.
    unsigned long long fileSize = 0;
    if (ObrFileLengthBeneath(actual.c_str(), fileSize) != 0) return kObrErrInvalidArgument;
    size = fileSize;
  }

  if (HasText(r.iconPath)) {
    if (subType == QUV_PYRK_TASK_SUB_TYPE_UPLOAD_SAVEDATA) {
      obrstring destination;
      w.fail(ObrTaskPathUtil::GetFullPath(taskId, "icon.dat", destination));
      if (!w.ok()) return w.rc();
      // The icon is moved like the save data, so it must pass the same check; an icon that
      // cannot be brought in leaves the task without one.
      obrstring icon;
      bool brought = toActualPath(subType, r.iconPath, icon) == 0 &&
                     checkMovedFile(subType, r.userId, icon) == 0 &&
                     toWorkingFolder(icon.c_str(), destination.c_str()) == 0;
      w.put(kObrParamIconPath, brought ? destination : obrstring());
    } else {
      w.put(kObrParamIconPath, r.iconPath);
    }
  }

  w.u64(ObrParamItemSize(0), size);
  if (media) {
    w.put(ObrParamItemSource(0), item.path);
  } else if (w.ok()) {
    const char* name =
        subType == QUV_PYRK_TASK_SUB_TYPE_UPLOAD_CRASHREPORT ? "crashreport" : "savdata.dat";
    obrstring stored;
    w.fail(ObrTaskPathUtil::GetFullPath(taskId, name, stored));
    if (w.ok()) w.fail(toWorkingFolder(actual.c_str(), stored.c_str()));
    w.put(ObrParamItemSource(0), stored);
  }
  w.u64(kObrParamTotalSize, r.totalSize != 0 ? r.totalSize : size);
  if (!w.ok()) return w.rc();

  obrstring destination;
  w.fail(ObrTaskPathUtil::GetFullPath(taskId, "upload_param.json", destination));
  if (w.ok()) w.fail(toWorkingFolder(metadata.c_str(), destination.c_str()));
  w.put(kObrParamUploadParamFile, "upload_param.json");
  return w.rc();
}

// ---------------------------------------------------------------------------------------------
// Upload files.

int ObrTaskFactory::toActualPath(QuvPyrkTaskSubType subType, const char* path, obrstring& out) {
  if (!path) return kObrErrInvalidArgument;
  if (subType == QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1 || subType == QUV_PYRK_TASK_SUB_TYPE_UPLOAD_3) {
    return ObrTaskPathUtil::GetAvContentsPath(path, out) ? 0 : kObrErrInvalidArgument;
  }
  obrstring normalized(path);
  if (ObrUT::normalize(normalized) != 0) return kObrErrInvalidArgument;
  switch (subType) {
    case QUV_PYRK_TASK_SUB_TYPE_UPLOAD_SAVEDATA:
      if (!Inside(normalized, "/user/home/")) return kObrErrInvalidArgument;
      out = normalized;
      return 0;
    case QUV_PYRK_TASK_SUB_TYPE_UPLOAD_CRASHREPORT:
      if (!Inside(normalized, "/user/data/quv_coredumps/")) return kObrErrInvalidArgument;
      out = normalized;
      return 0;
    default:
      return kObrErrInvalidArgument;
  }
}

int ObrTaskFactory::checkMovedFile(QuvPyrkTaskSubType subType, int32_t userId,
                                   const obrstring& actual) {
  if (subType == QUV_PYRK_TASK_SUB_TYPE_UPLOAD_SAVEDATA) {
    char home[32];
    std::snprintf(home, sizeof home, "/user/home/%08x/", uint32_t(userId));
    if (!Inside(actual, home)) return kObrErrInvalidArgument;
  }
  if (platform::beneath::CheckRegularBeneath(actual.c_str()) != 0)
    return errno == platform::kENOENT ? mox::kMoxErrFileNotFound : kObrErrInvalidArgument;
  // Moved, so another user's file in a folder that is not the service's own stays theirs.
  return ObrFileUT::CheckOwnEntry(actual.c_str());
}

int ObrTaskFactory::toWorkingFolder(const char* source, const char* destination) {
  if (!source || !destination) {
    ObrLogError(kObrUnitFactory, kLocWorkingFolderNull, "\n");
    return kObrErrFailed;
  }
  if (Missing(source)) return mox::kMoxErrFileNotFound;
  // On the hard disk already: moved, not copied; only a regular file, never through a link.
  if (std::strncmp(source, "/user/", 6) == 0) return ObrFileUT::moveFile(source, destination);
  if (mox::Dir::IsDirectory(source)) return ObrFileUT::copyFiles(source, destination, false);
  return ObrFileUT::copy(source, destination);
}

}  // namespace obr
