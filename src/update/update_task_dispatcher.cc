/*
 * Turns a finished check into one download task for the task manager. The system-image path asks
 * the checker whether an update is needed, whether it is forced and what the image is, then builds
 * a one-item image task whose destination depends on the image version. The patch path reads the
 * checker's answer and request, builds one item per package, and for kind 2 runs a whole system
 * check first. Initialize must come first, or CreateTask is never reached.
 */
#include "update/update_task_dispatcher.h"

#include <cinttypes>
#include <cstring>

#include "update/checker_util.h"
#include "update/download_task.h"
#include "update/patch_checker.h"
#include "update/task_manager.h"
#include "update/update_checker.h"
#include "update/update_result.h"

namespace quv::Updater::Checker {

using Update::DakDownloadTask;
using Update::DownloadItem;
using Update::PatchDownloadTask;

namespace {

// The text of a fixed-width field, which the library leaves unterminated when it is full.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  // strnlen stops at N, so a full field without a terminator gives all N characters: a char[4]
  // holding "abcd" yields "abcd".
  return std::string(field, strnlen(field, N));
}

}  // namespace

int UpdateTaskDispatcher::Initialize(Update::TaskManager* manager) {
  // A second Initialize fails and keeps the first manager.
  if (m_isInitialized) return kUpdErrDispatcherInitialized;
  if (manager == nullptr) return kUpdErrDispatcherNoManager;
  m_taskManager = manager;
  m_isInitialized = true;
  return 0;
}

int UpdateTaskDispatcher::Finalize() {
  m_taskManager = nullptr;
  m_isInitialized = false;
  return 0;
}

int UpdateTaskDispatcher::getDakLocalPath(uint32_t version, std::string& out) {
  // Only a version strictly above the limit goes to the DROM path: 0x00930000 gives
  // ZIRUNUPDATE.DAK and 0x00930001 gives DROMUPDATE.DAK.
  out = version > kDakVersionZirunLast ? kDakPathDrom : kDakPathZirun;
  return 0;
}

int UpdateTaskDispatcher::PushTask(const UpdateChecker* checker) {
  if (checker == nullptr) return kUpdErrInvalidArgument;
  bool needed = false;
  int rc = checker->CheckSystemUpdate(&needed);
  if (rc != 0) return rc;
  if (!needed) return 0;
  QuvUpsrvUpdateCheckResult forced = QUV_UPSRV_UPDATE_CHECK_RESULT_NOT_FORCED;
  rc = checker->CheckForceSystemUpdate(QUV_UPSRV_UPDATE_CHECK_FORCE_LEVEL_SYSTEM_1, &forced);
  // Only negative codes stop here; a positive result goes on with `forced` as the checker left it.
  if (rc < 0) return rc;
  dakInfo_t info;
  rc = checker->GetSystemDakInfo(&info);
  if (rc != 0) return rc;
  // The transfer service keeps an image under its name only once it has all of the listed size,
  // and it takes no image over this size: such an offer is refused before anything is made.
  if (info.size > kDakItemMaxSize) {
    LogError("system image of %" PRIu64 " bytes is over the %" PRIu64 "-byte limit", info.size,
             kDakItemMaxSize);
    return kUpdErrInvalidArgument;
  }
  std::string destination;
  getDakLocalPath(info.version, destination);

  DakDownloadTask task(info.label, "");
  task.SetForceUpdate(forced == QUV_UPSRV_UPDATE_CHECK_RESULT_FORCED);
  rc = task.AddItem(DownloadItem(info.url, destination.c_str(), info.size, info.version, 0));
  if (rc != 0) return rc;
  // The checker calls above run even without a manager; only registration needs one.
  if (m_taskManager == nullptr) return kUpdErrDispatcherNoManager;
  int32_t id = -1;
  return m_taskManager->CreateTask(&id, task);
}

int UpdateTaskDispatcher::PushTask(PatchChecker* checker) {
  if (checker == nullptr) return kUpdErrInvalidArgument;
  QuvGameUpdateResultInternal result{};
  int rc = checker->GetResult(&result);
  if (rc != 0) return rc;
  QuvGameUpdateInitParamInternal request{};
  rc = checker->GetInitParam(&request);
  if (rc != 0) return rc;

  PatchDownloadTask task(FieldText(result.title).c_str(), "");
  task.Set(QuvPyrkTaskPatchType(0), FieldText(request.appVersion).c_str(),
           FieldText(result.version).c_str(), FieldText(request.titleId).c_str(),
           FieldText(request.contentId).c_str());

  switch (result.kind) {
    case kQuvGameUpdateKindNone:
      return 0;
    case kQuvGameUpdateKindPatch:
      rc = 0;
      break;
    case kQuvGameUpdateKindNeedSystem:
      // A failing system check does not stop the patch items; its code is returned only when there
      // are no packages.
      rc = updateCheck();
      break;
    default:
      return kUpdErrPatchResultCode;
  }
  for (int i = 0; i < result.packageCount; ++i) {
    QuvGameUpdatePkgInfo package{};
    const int got = checker->GetPackageInfo(i, &package);
    if (got != 0) return got;
    const int added = task.AddItem(DownloadItem(FieldText(package.manifestUrl).c_str(), "",
                                                package.size, request.systemVersion, 0));
    if (added != 0) return added;
  }
  // With zero or negative packages, nothing is registered and the kind's code is returned: 0 for a
  // patch, the system check's result for kind 2.
  if (result.packageCount < 1) return rc;
  if (m_taskManager == nullptr) return kUpdErrDispatcherNoManager;
  int32_t id = -1;
  return m_taskManager->CreateTask(&id, task);
}

int UpdateTaskDispatcher::updateCheck() {
  UpdateChecker checker;
  int rc = checker.ParseUpdateList(false, nullptr);
  if (rc != 0) return rc;
  bool needed = false;
  rc = checker.CheckSystemUpdate(&needed);
  if (rc != 0) return rc;
  // PushTask asks CheckSystemUpdate again and makes no task when no update is needed.
  return PushTask(&checker);
}

}  // namespace quv::Updater::Checker
