// The download interface of the transfer service: pointer checks, then one task-manager
// operation each.
#include <cstring>

#include "platform/log.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/service/quv_pyrk.h"

namespace {

using obr::kObrErrInvalidArgument;
using obr::ObrTaskManager;

// A registration: both pointers checked, the id written only on success (the wrappers do so).
template <class Record>
int32_t Register(int (*wrapper)(const Record&, int&), const Record* param, int32_t* taskId) {
  // A null record or id pointer is refused here, before the task manager is reached, so the
  // wrapper is only ever given references to real objects.
  if (!param || !taskId) return kObrErrInvalidArgument;
  // The wrapper's result code is passed back unchanged, and the id is written through the caller's
  // pointer.
  return wrapper(*param, *taskId);
}

}  // namespace

// Each registration entry point differs only in the task-manager operation it hands to Register;
// the record type picks which template instance is used.
int32_t quvPyrkDownloadRegisterTask(const QuvPyrkDownloadParam* param, int32_t* taskId) {
  return Register(&ObrTaskManager::register_download_pkg, param, taskId);
}

int32_t quvPyrkDownloadRegisterTaskByStorage(const QuvPyrkDownloadParam* param, int32_t* taskId) {
  return Register(&ObrTaskManager::register_copy_pkg_from_storage, param, taskId);
}

int32_t quvPyrkDownloadRegisterTaskBDCopy(const QuvPyrkDownloadParam* param, int32_t* taskId) {
  return Register(&ObrTaskManager::register_copy_pkg_from_disc, param, taskId);
}

int32_t quvPyrkDownloadRegisterTaskAddcont(const QuvPyrkDownloadParam* param, int32_t* taskId) {
  return Register(&ObrTaskManager::register_download_game_ac, param, taskId);
}

int32_t quvPyrkDownloadRegisterTaskDak(const QuvPyrkDownloadDakParam* param, int32_t* taskId) {
  return Register(&ObrTaskManager::register_dak, param, taskId);
}

int32_t quvPyrkDownloadRegisterTaskPatch(const QuvPyrkDownloadPatchParam* param, int32_t* taskId) {
  return Register(&ObrTaskManager::register_download_game_patch, param, taskId);
}

int32_t quvPyrkDownloadRegisterTaskMediaContent(const QuvPyrkDownloadMediaContentParam* param,
                                                int32_t* taskId) {
  return Register(&ObrTaskManager::register_media_content, param, taskId);
}

// Unregister, start and stop take the id as given and do no checks of their own; any unknown id is
// judged by the task manager.
int32_t quvPyrkDownloadUnregisterTask(int32_t taskId) {
  return ObrTaskManager::unregister_download_task(taskId);
}

int32_t quvPyrkDownloadUnregisterTaskAll() {
  return ObrTaskManager::unregister_all_download_task();
}

// This entry point only logs and always returns not-supported, without touching the task manager.
int32_t quvPyrkDownloadUpdateDLList() {
  platform::Printf("[QuvPyrk] quvPyrkDownloadUpdateDLList are not implemented yet.\n");
  return obr::kObrErrNotSupported;
}

int32_t quvPyrkDownloadStartTask(int32_t taskId) {
  return ObrTaskManager::start_download_task(taskId);
}

int32_t quvPyrkDownloadStartTaskAll() {
  return ObrTaskManager::start_all_download_task();
}

int32_t quvPyrkDownloadStopTask(int32_t taskId) {
  return ObrTaskManager::stop_download_task(taskId);
}

int32_t quvPyrkDownloadStopTaskAll() {
  return ObrTaskManager::stop_all_download_task();
}

int32_t quvPyrkDownloadGetProgress(int32_t taskId, QuvPyrkTaskProgress* out) {
  if (!out) return kObrErrInvalidArgument;
  // Progress is gathered in a zeroed local and copied out only when get_progress returns 0, so on
  // failure the caller's struct is left as it was.
  QuvPyrkTaskProgress progress;
  std::memset(&progress, 0, sizeof progress);
  int rc = ObrTaskManager::get_progress(taskId, progress);
  if (rc != 0) return rc;
  *out = progress;
  return 0;
}

int32_t quvPyrkDownloadQueryTask(uint32_t offset, uint32_t count, QuvPyrkTaskSubType subType,
                                 QuvPyrkTaskSortOrder sortOrder, QuvPyrkTaskFilter filter,
                                 uint32_t* outCount, QuvPyrkQueryTaskResult* results) {
  // The count is capped because results are first gathered into a stack array of
  // kQuvPyrkDownloadQueryMax entries: a count equal to the maximum passes, one more is refused.
  if (!outCount || !results || count > kQuvPyrkDownloadQueryMax) return kObrErrInvalidArgument;
  QuvPyrkQueryTaskResult found[kQuvPyrkDownloadQueryMax];
  unsigned written = 0;
  int rc = ObrTaskManager::query_download_task(offset, count, found, written, subType, sortOrder,
                                               filter);
  if (rc != 0) return rc;
  // Only the entries actually written are copied, and outCount is set after them; on failure
  // neither results nor outCount is touched.
  std::memcpy(results, found, written * sizeof found[0]);
  *outCount = written;
  return 0;
}

int32_t quvPyrkDownloadGetTaskInfo(int32_t taskId, QuvPyrkDownloadTaskInfo* out) {
  if (!out) return kObrErrInvalidArgument;
  // Unlike progress, the info goes straight into the caller's struct, with no zeroed local copy in
  // between.
  return ObrTaskManager::get_download_info(taskId, *out);
}

int32_t quvPyrkDownloadIsFullQueue() {
  return ObrTaskManager::is_full_toph_queue();
}

int32_t quvPyrkDownloadRegisterEventCallback(QuvPyrkTaskEventCallback callback, void* user) {
  // Only the callback is checked; user may be null and is handed to the task manager unchanged.
  if (!callback) return kObrErrInvalidArgument;
  return ObrTaskManager::register_listener(callback, user);
}

int32_t quvPyrkDownloadUnregisterEventCallback(QuvPyrkTaskEventCallback callback, void* user) {
  if (!callback) return kObrErrInvalidArgument;
  return ObrTaskManager::unregister_listener(callback, user);
}

int32_t quvPyrkDownloadFindTaskByContentId(const char* contentId, QuvPyrkTaskSubType subType,
                                           int32_t* taskId) {
  if (!contentId) return kObrErrInvalidArgument;
  // Only patches are looked up here; the sub type is tested before the id pointer.
  if (subType != QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH) return obr::kObrErrNotSupported;
  if (!taskId) return kObrErrInvalidArgument;
  // The content id is matched as a patch only, and the found task's id is written straight through
  // the caller's pointer.
  return ObrTaskManager::query_download_task(contentId, QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH, *taskId);
}

int32_t quvPyrkDownloadRecoveryTesvinTask(const char* titleId) {
  // A null title id is refused before remove_applied_patch is called.
  if (!titleId) return kObrErrInvalidArgument;
  return ObrTaskManager::remove_applied_patch(titleId);
}
