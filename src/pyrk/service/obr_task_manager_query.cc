// The task manager's reading operations: paged queries of the download and upload sides, the
// download by content id, the full-queue test, and the progress and information records.
#include "pyrk/base/obr_result.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/service/obr_task_predicate.h"
#include "pyrk/tasks/obr_task.h"
#include "pyrk/tasks/obr_task_content_id.h"
#include "pyrk/tasks/obr_task_param.h"

namespace obr {
namespace {

// The largest sub type a download query knows.
constexpr unsigned kMaxSubType = QUV_PYRK_TASK_SUB_TYPE_AUTO;

// Answers read-only requests about queued tasks, each static wrapper running its const member
// inside locked. The paged queries copy matching tasks from the download or upload executor into a
// local ObrTaskList. WritePage then orders that copy, filters it by sub type, skips the offset and
// fills the caller's result array. The content-id and task-id reads find one task and read from it
// inside the search itself. The full-queue test counts unfinished non-Tesvin downloads against
// kDownloadQueueUnfinishedMax.
bool IsUploadQuerySubType(QuvPyrkTaskSubType subType) {
  switch (subType) {
    case QUV_PYRK_TASK_SUB_TYPE_ANY:
    case QUV_PYRK_TASK_SUB_TYPE_UPLOAD_1:
    case QUV_PYRK_TASK_SUB_TYPE_UPLOAD_3:
    case QUV_PYRK_TASK_SUB_TYPE_UPLOAD_SAVEDATA:
    case QUV_PYRK_TASK_SUB_TYPE_UPLOAD_CRASHREPORT:
      return true;
    default:
      return false;
  }
}

// Walks the copy (reversed with sort order 1), skipping the first `offset` tasks that match and
// writing up to `count` records. The tasks stay queued meanwhile: taking one out needs the
// service lock, which the caller holds.
void WritePage(ObrTaskList& tasks, unsigned offset, unsigned count, QuvPyrkQueryTaskResult* results,
               unsigned& outCount, QuvPyrkTaskSubType subType, QuvPyrkTaskSortOrder sortOrder) {
  // Reversal acts on the local copy only, so the executor's own order is untouched.
  if (sortOrder == QUV_PYRK_TASK_SORT_ORDER_REVERSE) tasks.reverse();
  unsigned matched = 0;
  for (ObrTask* task : tasks) {
    // This is tested before any match is counted, so a count of 0 writes nothing and outCount
    // never passes count; results must hold at least count records.
    if (outCount == count) break;
    if (subType != QUV_PYRK_TASK_SUB_TYPE_ANY && task->getSubType() != subType) continue;
    // matched counts every matching task, whether written or skipped. For example, offset 2 and
    // count 3 with five matches skip matches 1 and 2 and write matches 3 to 5.
    if (matched >= offset) {
      QuvPyrkQueryTaskResult& record = results[outCount++];
      record.taskId = task->getTaskId();
      // The stored param comes back with its error word set from whether the task's error result
      // is negative.
      record.param = kObrParamWordError.set(task->getParam().value, task->getErrorResult() < 0);
    }
    ++matched;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Static wrappers

int ObrTaskManager::query_download_task(unsigned offset, unsigned count,
                                        QuvPyrkQueryTaskResult* results, unsigned& outCount,
                                        QuvPyrkTaskSubType subType, QuvPyrkTaskSortOrder sortOrder,
                                        QuvPyrkTaskFilter filter) {
  // The paged download query, like every wrapper here, returns the member's code unchanged.
  return locked([&](ObrTaskManager& m) {
    return m.downloadQueryTask(offset, count, results, outCount, subType, sortOrder, filter);
  });
}

int ObrTaskManager::query_download_task(const char* contentId, QuvPyrkTaskSubType subType,
                                        int& outTaskId) {
  return locked(
      [&](ObrTaskManager& m) { return m.downloadQueryTask(contentId, subType, outTaskId); });
}

int ObrTaskManager::query_upload_task(unsigned offset, unsigned count,
                                      QuvPyrkQueryTaskResult* results, unsigned& outCount,
                                      QuvPyrkTaskSubType subType, QuvPyrkTaskSortOrder sortOrder,
                                      QuvPyrkTaskFilter filter) {
  return locked([&](ObrTaskManager& m) {
    return m.uploadQueryTask(offset, count, results, outCount, subType, sortOrder, filter);
  });
}

int ObrTaskManager::is_full_toph_queue() {
  // The bool is mapped to kObrErrQueueRefused, the same code roomIn gives for a full queue, though
  // this test counts unfinished tasks instead.
  return locked([](ObrTaskManager& m) { return m.isFullTophQueue() ? kObrErrQueueRefused : 0; });
}

int ObrTaskManager::get_progress(int taskId, QuvPyrkTaskProgress& out) {
  return locked([&](ObrTaskManager& m) { return m.getProgress(taskId, out); });
}

int ObrTaskManager::get_upload_progress(int taskId, QuvPyrkTaskProgress& out) {
  // Upload and install progress take the same id lookup and lock as get_progress.
  return get_progress(taskId, out);
}

int ObrTaskManager::get_install_progress(int taskId, QuvPyrkTaskProgress& out) {
  return get_progress(taskId, out);
}

int ObrTaskManager::get_progress_by_content_id(const char* contentId, QuvPyrkTaskProgress& out) {
  return locked([&](ObrTaskManager& m) { return m.getDownloadProgress(contentId, out); });
}

int ObrTaskManager::get_download_info(int taskId, QuvPyrkDownloadTaskInfo& out) {
  return locked([&](ObrTaskManager& m) { return m.getTaskInfo(taskId, out); });
}

int ObrTaskManager::get_upload_info(int taskId, QuvPyrkUploadTaskInfo& out) {
  return locked([&](ObrTaskManager& m) { return m.getTaskUploadInfo(taskId, out); });
}

// ---------------------------------------------------------------------------------------------
// Members

int ObrTaskManager::downloadQueryTask(unsigned offset, unsigned count,
                                      QuvPyrkQueryTaskResult* results, unsigned& outCount,
                                      QuvPyrkTaskSubType subType, QuvPyrkTaskSortOrder sortOrder,
                                      QuvPyrkTaskFilter filter) const {
  // outCount is zeroed first, so a rejected sub type still leaves a defined count of 0.
  outCount = 0;
  // Casting to unsigned turns a negative sub type into a large value, so it fails the same bound
  // as one above kMaxSubType.
  if (unsigned(subType) > kMaxSubType) return kObrErrInvalidArgument;
  ObrTaskList tasks;
  // Only the exact VISIBLE filter narrows the copy; any other filter value copies every download,
  // and the sub type is applied later by WritePage.
  if (filter == QUV_PYRK_TASK_FILTER_VISIBLE) {
    m_downloadExecutor.CopyIf(tasks, ObrTaskPredicate::visible());
  } else {
    m_downloadExecutor.Copy(tasks);
  }
  WritePage(tasks, offset, count, results, outCount, subType, sortOrder);
  return 0;
}

int ObrTaskManager::downloadQueryTask(const char* contentId, QuvPyrkTaskSubType subType,
                                      int& outTaskId) const {
  ObrTaskContentId id;
  // Assign's failure code is returned as is, whereas getDownloadProgress maps the same failure to
  // kObrErrNoSuchTask.
  int rc = id.Assign(contentId);
  if (rc != 0) return rc;
  if (unsigned(subType) > kMaxSubType) return kObrErrInvalidArgument;
  ObrTask* found = nullptr;
  // Only the task id leaves the call, not the pointer.
  if (!findDownload(found, ObrTaskPredicate::downloadQuery(subType, id))) return kObrErrNoSuchTask;
  outTaskId = found->getTaskId();
  return 0;
}

int ObrTaskManager::uploadQueryTask(unsigned offset, unsigned count,
                                    QuvPyrkQueryTaskResult* results, unsigned& outCount,
                                    QuvPyrkTaskSubType subType, QuvPyrkTaskSortOrder sortOrder,
                                    QuvPyrkTaskFilter filter) const {
  outCount = 0;
  // Only ANY and the four upload sub types pass.
  if (!IsUploadQuerySubType(subType)) return kObrErrInvalidArgument;
  ObrTaskList tasks;
  m_uploadExecutor.CopyIf(tasks, ObrTaskPredicate::uploadQuery(
                                     subType, (unsigned(filter) & QUV_PYRK_TASK_FILTER_VISIBLE)));
  WritePage(tasks, offset, count, results, outCount, QUV_PYRK_TASK_SUB_TYPE_ANY, sortOrder);
  return 0;
}

bool ObrTaskManager::isFullTophQueue() const {
  unsigned unfinished = 0;
  m_downloadExecutor.ForEach(std::function<void(const ObrTask*)>([&](const ObrTask* task) {
    // The Tesvin queue has limits of its own.
    if (task->getType() == ObrTask::kTypeTesvin) return;
    // The bool adds 1 per unfinished task. With a limit of N, the queue counts as full once N
    // non-Tesvin tasks are not FINISHED, however many finished ones remain.
    unfinished += task->getState() != QUV_PYRK_TASK_STATE_FINISHED;
  }));
  return unfinished >= kDownloadQueueUnfinishedMax;
}

int ObrTaskManager::getProgress(int taskId, QuvPyrkTaskProgress& out) const {
  return withTask(taskId, [&](ObrTask& task) { return task.getProgress(out); });
}

int ObrTaskManager::getDownloadProgress(const char* contentId, QuvPyrkTaskProgress& out) const {
  ObrTaskContentId id;
  // An id that does not parse reads as no such task.
  if (id.Assign(contentId) != 0) return kObrErrNoSuchTask;
  // rc stays kObrErrNoSuchTask unless a matching download is seen, and then it carries
  // getProgress's own result.
  int rc = kObrErrNoSuchTask;
  ObrTask* found = nullptr;
  // Read inside the walk, as withTask does.
  ObrTaskPredicate::Fn match = ObrTaskPredicate::contentId(ObrTask::kTypeDownload, id);
  // Progress is read only for a task that passes match, and the lambda returns whether it matched.
  findDownload(found, [&](ObrTask* task) {
    if (!match(task)) return false;
    rc = task->getProgress(out);
    return true;
  });
  return rc;
}

int ObrTaskManager::getTaskInfo(int taskId, QuvPyrkDownloadTaskInfo& out) const {
  return withTask(taskId, [&](ObrTask& task) { return task.getTaskInfo(out); });
}

int ObrTaskManager::getTaskUploadInfo(int taskId, QuvPyrkUploadTaskInfo& out) const {
  return withTask(taskId, [&](ObrTask& task) { return task.getTaskUploadInfo(out); });
}

}  // namespace obr
