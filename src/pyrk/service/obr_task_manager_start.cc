// The task manager's start and stop operations, on one task or on all tasks of an executor.
#include "pyrk/base/obr_result.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/service/obr_task_predicate.h"
#include "pyrk/tasks/obr_task.h"

namespace obr {

namespace {

// The all-task operations' result over both executors: the first failure, else 0.
int combine(int download, int upload) {
  // Both callers have already run both executors before this runs. A download failure wins over an
  // upload one, so download -5 and upload -3 give -5, and positive results become 0.
  if (download < 0) return download;
  return upload < 0 ? upload : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Static wrappers.

int ObrTaskManager::start_task(int taskId) {
  // Each static wrapper passes its member call to locked as a lambda and returns the member's
  // result unchanged.
  return locked([&](ObrTaskManager& m) { return m.startTask(taskId); });
}
int ObrTaskManager::start_download_task(int taskId) {
  return locked([&](ObrTaskManager& m) { return m.startDownloadTask(taskId); });
}
int ObrTaskManager::start_upload_task(int taskId) {
  return locked([&](ObrTaskManager& m) { return m.startUploadTask(taskId); });
}
int ObrTaskManager::start_all_task() {
  return locked([](ObrTaskManager& m) { return m.startAllTask(); });
}
int ObrTaskManager::start_all_download_task() {
  return locked([](ObrTaskManager& m) { return m.startAllDownloadTask(); });
}
int ObrTaskManager::start_all_upload_task() {
  return locked([](ObrTaskManager& m) { return m.startAllUploadTask(); });
}
int ObrTaskManager::stop_task(int taskId) {
  return locked([&](ObrTaskManager& m) { return m.stopTask(taskId); });
}
int ObrTaskManager::stop_download_task(int taskId) {
  return locked([&](ObrTaskManager& m) { return m.stopDownloadTask(taskId); });
}
int ObrTaskManager::stop_upload_task(int taskId) {
  return locked([&](ObrTaskManager& m) { return m.stopUploadTask(taskId); });
}
int ObrTaskManager::stop_all_task() {
  return locked([](ObrTaskManager& m) { return m.stopAllTask(); });
}
int ObrTaskManager::stop_all_download_task() {
  return locked([](ObrTaskManager& m) { return m.stopAllDownloadTask(); });
}
int ObrTaskManager::stop_all_upload_task() {
  return locked([](ObrTaskManager& m) { return m.stopAllUploadTask(); });
}

// ---------------------------------------------------------------------------------------------
// Members.

int ObrTaskManager::startOn(ObrTaskPooledExecutor& executor, int taskId) {
  // The task stays in its queue while the service lock is held: only an unregistration, under
  // that lock, releases it.
  ObrTask* task = nullptr;
  // A missing task gives kObrErrNoSuchTask, which startTask treats like any other failure before
  // moving on to the upload executor.
  if (!executor.FindIf(task, ObrTaskPredicate::taskId(taskId))) return kObrErrNoSuchTask;
  // Priority is raised even for a task that is already running; such a task then returns 0 without
  // another Start.
  int rc = setHighestPriority(*task);
  if (rc < 0) return rc;
  if (task->getState() == QUV_PYRK_TASK_STATE_RUNNING) return 0;
  rc = task->Start();
  if (rc < 0) return rc;
  // Start comes before the worker reservation, and a positive result from either is folded into 0.
  rc = executor.ReserveWorker();
  return rc < 0 ? rc : 0;
}

int ObrTaskManager::startDownloadTask(int taskId) {
  return startOn(m_downloadExecutor, taskId);
}

int ObrTaskManager::startUploadTask(int taskId) {
  return startOn(m_uploadExecutor, taskId);
}

int ObrTaskManager::startTask(int taskId) {
  // Any failure on the download side, not only a missing task, is dropped and the upload executor
  // is tried, so only the upload error can reach the caller.
  if (startDownloadTask(taskId) >= 0) return 0;
  int rc = startUploadTask(taskId);
  return rc < 0 ? rc : 0;
}

int ObrTaskManager::startAllDownloadTask() {
  return m_downloadExecutor.StartAll();
}

int ObrTaskManager::startAllUploadTask() {
  return m_uploadExecutor.StartAll();
}

int ObrTaskManager::startAllTask() {
  // Download runs first, and upload runs even when download failed; combine then reports the
  // download failure ahead of the upload one.
  int download = startAllDownloadTask();
  return combine(download, startAllUploadTask());
}

int ObrTaskManager::stopDownloadTask(int taskId) {
  return m_downloadExecutor.Stop(taskId);
}

int ObrTaskManager::stopUploadTask(int taskId) {
  return m_uploadExecutor.Stop(taskId);
}

int ObrTaskManager::stopTask(int taskId) {
  // Same fallback as startTask: the download-side error is discarded, and the upload executor's
  // Stop decides the result.
  if (stopDownloadTask(taskId) >= 0) return 0;
  int rc = stopUploadTask(taskId);
  return rc < 0 ? rc : 0;
}

int ObrTaskManager::stopAllDownloadTask() {
  return m_downloadExecutor.StopAll(false);
}

int ObrTaskManager::stopAllUploadTask() {
  return m_uploadExecutor.StopAll(false);
}

int ObrTaskManager::stopAllTask() {
  // Both executors are stopped whatever the first call returns.
  int download = stopAllDownloadTask();
  return combine(download, stopAllUploadTask());
}

}  // namespace obr
