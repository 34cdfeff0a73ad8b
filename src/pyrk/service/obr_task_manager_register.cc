// The task manager's registrations: record checks, the like-task search, the factory's new task
// and its dispatch.
#include <cstring>

#include "core/quv_kernel.h"
#include "platform/errno.h"
#include "pyrk/base/obr_file_ut.h"
#include "pyrk/base/obr_qon_resolver.h"
#include "pyrk/base/obr_qon_util.h"
#include "pyrk/base/obr_reader.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_rtc.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/service/obr_task_predicate.h"
#include "pyrk/tasks/obr_task.h"
#include "pyrk/tasks/obr_task_result.h"
#include "pyrk/tasks/obr_task_value_validator.h"

namespace obr {

namespace {

// Put before the name of a task whose manifest url the fake-finalized mode rewrote.
constexpr const char kFakeFinalizedMark[] = "[★]";
// The patch version given to a patch copied from storage.
constexpr const char kStoragePatchVersion[] = "99.99";

// Checks registration records and turns each into a queued task. It checks free space and ids, and
// refuses content that conflicts with tasks already in the download or Tesvin queue. It then fills
// a task context, asks m_factory for the task once the target queue has room, and hands it to
// queueNewTask, which dispatches it or deletes it again. Package and add-on downloads share
// fillDownloadContext. A copy from storage reads the package file first, then branches on its kind
// to copyPackage or copyPatch. The static wrappers run each member inside locked.
const char* orEmpty(const char* text) {
  return text ? text : "";
}

// In the fake-finalized mode, rewrites the manifest url in place: whether it did.
bool rewriteManifest(obrstring& url) {
  // The && short-circuits: outside the fake-finalized mode the url is never passed to the rewrite.
  return ObrUT::isFakeFinalized() && ObrQonDebugUT::fakeFinalizedPackageManifest(url);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Static wrappers.

int ObrTaskManager::register_download_pkg(const QuvPyrkDownloadParam& record, int& outTaskId) {
  return locked([&](ObrTaskManager& m) { return m.registerDownloadPkg(record, outTaskId); });
}

int ObrTaskManager::register_download_game_ac(const QuvPyrkDownloadParam& record, int& outTaskId) {
  return locked([&](ObrTaskManager& m) { return m.registerDownloadGameAc(record, outTaskId); });
}

int ObrTaskManager::register_download_game_patch(const QuvPyrkDownloadPatchParam& record,
                                                 int& outTaskId) {
  return locked([&](ObrTaskManager& m) { return m.registerDownloadGamePatch(record, outTaskId); });
}

int ObrTaskManager::register_tesvin_host(const QuvPyrkDownloadParam& record, int& outTaskId) {
  return locked([&](ObrTaskManager& m) { return m.registerTesvinHost(record, outTaskId); });
}

int ObrTaskManager::register_copy_pkg_from_storage(const QuvPyrkDownloadParam& record,
                                                   int& outTaskId) {
  return locked([&](ObrTaskManager& m) { return m.registerCopyPkgFromStorage(record, outTaskId); });
}

int ObrTaskManager::register_dak(const QuvPyrkDownloadDakParam& record, int& outTaskId) {
  return locked([&](ObrTaskManager& m) { return m.registerDak(record, outTaskId); });
}

int ObrTaskManager::register_media_content(const QuvPyrkDownloadMediaContentParam&, int&) {
  // Media content is refused inside locked without reading the record.
  return locked([](ObrTaskManager&) { return kObrErrNotSupported; });
}

int ObrTaskManager::register_upload(const QuvPyrkUploadParam& record, int& outTaskId) {
  return locked([&](ObrTaskManager& m) { return m.registerUpload(record, outTaskId); });
}

// ---------------------------------------------------------------------------------------------
// Members.

int ObrTaskManager::roomIn(const ObrTaskQueue& queue) const {
  return queue.isFull() ? kObrErrQueueRefused : 0;
}

int ObrTaskManager::queueNewTask(int created, ObrTask* task, int& outTaskId) {
  // A failed create returns its own code without touching task.
  if (created < 0) return created;
  // The id is read before dispatch so that both the folder deletion and outTaskId can use it;
  // outTaskId is written only on success.
  const int taskId = task->getTaskId();
  int rc = m_dispatcher.Invoke(*task);
  if (rc < 0) {
    // Marked before the release: a crash between the two leaves a folder the next start skips.
    m_factory.DeleteTaskFolder(taskId);
    task->Release();
    return rc;
  }
  outTaskId = taskId;
  return 0;
}

// Shared by the package and add-on registrations, this fills the context's common fields and
// leaves the caller's own fields and the room check to the caller.
template <class Context>
int ObrTaskManager::fillDownloadContext(const QuvPyrkDownloadParam& record, Context& context) {
  // Free space is checked first, before any id is parsed.
  int rc = ObrFileUT::CheckUserFreeSpace();
  if (rc < 0) return rc;
  if (!ObrTaskValueValidator::isValidUserId(record.userId)) return kObrErrInvalidArgument;
  rc = context.m_contentId.Assign(record.id);
  if (rc < 0) return rc;
  const ObrTaskContentId& id = context.m_contentId;
  // An id is refused if it conflicts with a package already in the download queue or matches
  // content already held by a Tesvin task.
  if (m_downloadQueue.isExists(ObrTaskPredicate::packageConflict(id)) ||
      m_tesvinQueue.isExists(ObrTaskPredicate::sameContent(id))) {
    return kObrErrAlreadyQueued;
  }
  context.m_userId = record.userId;
  // With a usable content url, the record supplies the name and icon and a tick is taken.
  // Otherwise the url, name and icon all come from the entitlement meta looked up by user and id,
  // and m_contextTick is left as constructed.
  if (ObrTaskValueValidator::isValidContentUrl(record.contentUrl)) {
    context.m_contentUrl = record.contentUrl;
    context.m_contentName = orEmpty(record.contentName);
    context.m_iconPath = orEmpty(record.iconPath);
    QuvRtcTick tick = 0;
    rc = ObrRtc::getCurrentTick(&tick);
    if (rc < 0) return rc;
    context.m_contextTick = tick;
    // Only the record-url path can be rewritten; the mark goes in front, so a name Foo becomes
    // [★]Foo.
    if (rewriteManifest(context.m_contentUrl)) context.m_contentName.insert(0, kFakeFinalizedMark);
  } else {
    ObrNewEntitlementMeta meta;
    rc = ObrQonResolver::getNewEntitlementMeta(record.userId, record.id, meta);
    if (rc < 0) return rc;
    context.m_contentUrl = meta.m_packageUrl;
    context.m_contentName = meta.m_name;
    context.m_iconPath = meta.m_iconUrl;
  }
  // Source type here is 0, whereas copies from storage use QUV_PYRK_DOWNLOAD_SOURCE_USB.
  context.m_sourceType = 0;
  context.m_hidden = (record.option & QUV_PYRK_OPTION_HIDDEN) != 0;
  context.m_packageFlag = (record.option & QUV_PYRK_OPTION_PACKAGE_FLAG) != 0;
  context.m_skipCdnQuery = (record.option & QUV_PYRK_OPTION_NO_CDN_QUERY) != 0;
  return 0;
}

int ObrTaskManager::registerDownloadPkg(const QuvPyrkDownloadParam& record, int& outTaskId) {
  ObrTaskContextPkg context;
  int rc = fillDownloadContext(record, context);
  if (rc < 0) return rc;
  // The option bit alone sets m_hasScenarioId; the id itself is copied only when the pointer is
  // also non-null.
  context.m_hasScenarioId = (record.option & QUV_PYRK_OPTION_SCENARIO_ID) != 0;
  if (context.m_hasScenarioId && record.scenarioId) context.m_scenarioId = record.scenarioId;
  context.m_subType = QUV_PYRK_TASK_SUB_TYPE_AUTO;
  ObrTask* task = nullptr;
  // Room is checked after every record check, so a conflicting record reports kObrErrAlreadyQueued
  // even when the queue is full.
  if ((rc = roomIn(m_downloadQueue)) < 0) return rc;
  rc = m_factory.CreateNewTaskDownloadPkg(context, task);
  return queueNewTask(rc, task, outTaskId);
}

int ObrTaskManager::registerDownloadGameAc(const QuvPyrkDownloadParam& record, int& outTaskId) {
  ObrTaskContextGameAc context;
  int rc = fillDownloadContext(record, context);
  if (rc < 0) return rc;
  ObrTask* task = nullptr;
  if ((rc = roomIn(m_downloadQueue)) < 0) return rc;
  rc = m_factory.CreateNewTaskDownloadGameAc(context, task);
  return queueNewTask(rc, task, outTaskId);
}

int ObrTaskManager::registerDownloadGamePatch(const QuvPyrkDownloadPatchParam& record,
                                              int& outTaskId) {
  int rc = ObrFileUT::CheckUserFreeSpace();
  if (rc < 0) return rc;
  // An empty patch is refused, and patch types up to 1 take a single item; for example, patchType
  // 1 with itemCount 2 gives kObrErrNotSupported.
  if (record.itemCount == 0) return kObrErrInvalidArgument;
  if (record.patchType <= 1 && record.itemCount > 1) return kObrErrNotSupported;
  ObrTaskContextGamePatch context;
  rc = context.m_contentId.Assign(record.contentId);
  if (rc < 0) return rc;
  // The conflict check runs before the title and items are checked, so a queued patch reports
  // kObrErrAlreadyQueued even for a record without a title.
  if (m_downloadQueue.isExists(ObrTaskPredicate::patchConflict(context.m_contentId))) {
    return kObrErrAlreadyQueued;
  }
  if (!record.title || !*record.title) return kObrErrInvalidArgument;
  // Every item source is checked before any url is stored, so one bad item leaves the context
  // without urls.
  for (uint32_t i = 0; i < record.itemCount; ++i) {
    const char* source = record.items[i].source;
    if (!source || !*source) return kObrErrInvalidArgument;
  }
  context.m_contentName = record.title;
  context.m_iconPath = orEmpty(record.iconPath);
  // An unfit version is stored empty, as the record gave it.
  context.m_patchVersion.Assign(reinterpret_cast<const unsigned char(&)[6]>(record.patchVersion2));
  context.m_sourceType = 0;
  context.m_hidden = (record.option & QUV_PYRK_OPTION_HIDDEN) != 0;
  for (uint32_t i = 0; i < record.itemCount; ++i) {
    obrstring url = record.items[i].source;
    // Each rewritten url adds another mark, so two rewritten items prefix the name twice.
    if (rewriteManifest(url)) context.m_contentName.insert(0, kFakeFinalizedMark);
    context.m_urls.push_back(url);
  }
  ObrTask* task = nullptr;
  if ((rc = roomIn(m_downloadQueue)) < 0) return rc;
  rc = m_factory.CreateNewTaskDownloadGamePatch(context, task);
  return queueNewTask(rc, task, outTaskId);
}

int ObrTaskManager::registerTesvinHost(const QuvPyrkDownloadParam&, int&) {
  // Host tasks need the development mode, which this system never reports.
  return ObrUT::isDevelopmentMode() ? kObrErrNotSupported : kTesvinErrRefused;
}

int ObrTaskManager::registerCopyPkgFromStorage(const QuvPyrkDownloadParam& record, int& outTaskId) {
  int rc = ObrFileUT::CheckUserFreeSpace();
  if (rc < 0) return rc;
  if (!ObrTaskValueValidator::isValidUserId(record.userId)) return kObrErrInvalidArgument;
  // A missing path is reported as a bad package file rather than as an invalid argument.
  if (!record.contentUrl) return kObrErrBadPackageFile;
  ObrPkgInformation info;
  {
    // The file lies on storage that users fill: it is judged through the one descriptor that is
    // read, never by a look at its name first (the name could be swapped in between, for a FIFO
    // that would hold the service lock, or for a link to a file of root's).
    ObrFileReader reader(nullptr);
    rc = reader.open(record.contentUrl, 0);
    // Nothing there, or nothing that is a regular file (a FIFO, a device, a folder): no package.
    if (rc == kQuvKernelErrorNoent || rc == quvKernelError(platform::kEFTYPE)) {
      return kObrErrBadPackageFile;
    }
    if (rc < 0) return rc;
    uint64_t size = 0;
    if ((rc = reader.getLength(&size)) < 0) return rc;
    // An empty file is refused before its header is parsed.
    if (size == 0) return kObrErrBadPackageFile;
    rc = ObrQonResolver::GetPkgInfo(reader, info);
    if (rc < 0) return rc;
    // The size declared in the header must equal the file's length, so a truncated or padded file
    // is refused.
    if (info.m_packageSize != size) return kObrErrBadPackageFile;
  }
  // The content id comes from the package header; the record's id is not read on this path.
  const ObrTaskContentId& id = info.m_contentId;
  // Add-ons check only for the same content in the download queue. Applications also check package
  // conflicts and the Tesvin queue, patches check patch conflicts, and any other kind is not
  // supported.
  switch (info.m_kind) {
    case ObrPkgInformation::kKindAdditionalContent:
    case ObrPkgInformation::kKindAdditionalContentData:
      if (m_downloadQueue.isExists(ObrTaskPredicate::sameContent(id))) return kObrErrAlreadyQueued;
      return copyPackage(record, id, QUV_PYRK_TASK_SUB_TYPE_GAME_AC, outTaskId);
    case ObrPkgInformation::kKindApplication:
      if (m_downloadQueue.isExists(ObrTaskPredicate::packageConflict(id)) ||
          m_tesvinQueue.isExists(ObrTaskPredicate::sameContent(id))) {
        return kObrErrAlreadyQueued;
      }
      return copyPackage(record, id, QUV_PYRK_TASK_SUB_TYPE_GAME, outTaskId);
    case ObrPkgInformation::kKindPatch:
      if (m_downloadQueue.isExists(ObrTaskPredicate::patchConflict(id))) {
        return kObrErrAlreadyQueued;
      }
      return copyPatch(record, id, outTaskId);
    default:
      return kObrErrNotSupported;
  }
}

int ObrTaskManager::copyPackage(const QuvPyrkDownloadParam& record,
                                const ObrTaskContentId& contentId, int32_t subType,
                                int& outTaskId) {
  ObrTaskContextPkg context;
  context.m_contentId = contentId;
  context.m_userId = record.userId;
  // The storage path itself becomes the content url the task copies from.
  context.m_contentUrl = record.contentUrl;
  context.m_contentName = orEmpty(record.contentName);
  context.m_iconPath = orEmpty(record.iconPath);
  context.m_sourceType = QUV_PYRK_DOWNLOAD_SOURCE_USB;
  QuvRtcTick tick = 0;
  int rc = ObrRtc::getCurrentTick(&tick);
  if (rc < 0) return rc;
  context.m_contextTick = tick;
  context.m_hidden = (record.option & QUV_PYRK_OPTION_HIDDEN) != 0;
  // Unlike registerDownloadPkg, the scenario id here does not depend on the option bit, and
  // m_hasScenarioId stays as constructed.
  if (record.scenarioId) context.m_scenarioId = record.scenarioId;
  context.m_autoDelete = true;
  context.m_subType = subType;
  ObrTask* task = nullptr;
  if ((rc = roomIn(m_downloadQueue)) < 0) return rc;
  rc = m_factory.CreateNewTaskCopyPkg(context, task);
  return queueNewTask(rc, task, outTaskId);
}

int ObrTaskManager::copyPatch(const QuvPyrkDownloadParam& record, const ObrTaskContentId& contentId,
                              int& outTaskId) {
  ObrTaskContextGamePatch context;
  context.m_contentId = contentId;
  context.m_contentName = orEmpty(record.contentName);
  context.m_iconPath = orEmpty(record.iconPath);
  // A storage patch gets the fixed version 99.99, since no record field supplies one.
  context.m_patchVersion.Assign(kStoragePatchVersion);
  context.m_sourceType = QUV_PYRK_DOWNLOAD_SOURCE_USB;
  context.m_hidden = (record.option & QUV_PYRK_OPTION_HIDDEN) != 0;
  context.m_urls.push_back(obrstring(record.contentUrl));
  ObrTask* task = nullptr;
  int rc = roomIn(m_downloadQueue);
  if (rc < 0) return rc;
  // A patch copy uses the same factory call as a downloaded patch; only its USB source, fixed
  // version and single url differ.
  rc = m_factory.CreateNewTaskDownloadGamePatch(context, task);
  return queueNewTask(rc, task, outTaskId);
}

int ObrTaskManager::registerDak(const QuvPyrkDownloadDakParam& record, int& outTaskId) {
  // The source type must be one the validator accepts before any queue is searched.
  if (!ObrTaskValueValidator::isValid(QuvPyrkDownloadSourceType(record.sourceType))) {
    return kObrErrInvalidArgument;
  }
  const bool network = record.sourceType == QUV_PYRK_DOWNLOAD_SOURCE_NETWORK;
  // The conflict test sees only whether the source is the network, not the rest of the record.
  if (m_downloadQueue.isExists(ObrTaskPredicate::imageConflict(network))) {
    return kObrErrAlreadyQueued;
  }
  ObrTask* task = nullptr;
  int rc = roomIn(m_downloadQueue);
  if (rc < 0) return rc;
  rc = m_factory.CreateNewTaskDownloadDak(record, task);
  return queueNewTask(rc, task, outTaskId);
}

int ObrTaskManager::registerMediaContent(const QuvPyrkDownloadMediaContentParam&, int&) {
  return kObrErrNotSupported;
}

int ObrTaskManager::registerUpload(const QuvPyrkUploadParam& record, int& outTaskId) {
  ObrTask* task = nullptr;
  // No record checks happen before the factory here; room is the only test.
  int rc = roomIn(m_uploadQueue);
  if (rc < 0) return rc;
  rc = m_factory.CreateNewTaskUpload(record, task);
  if (rc < 0) return rc;
  rc = queueNewTask(rc, task, outTaskId);
  // A dispatch failure has already released the task, so SetAutoDelete is reached only for a
  // queued task.
  if (rc < 0) return rc;
  // Queued: from now on the upload survives a restart. The task is the queue's, good while the
  // service lock is held.
  task->SetAutoDelete(false);
  return 0;
}

}  // namespace obr
