// The task manager's unregistrations: the matching tasks taken out of their queues (each removal
// announced), then each one cancelled, waited for, its folder marked deleted and released.
#include "pyrk/base/obr_app_ut.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/service/obr_task_manager.h"
#include "pyrk/tasks/obr_task_path_util.h"
#include "pyrk/service/obr_task_predicate.h"
#include "pyrk/tasks/obr_task.h"
#include "pyrk/tasks/obr_task_tesvin.h"

namespace obr {

namespace {

// How long a kill sleeps before it asks a task whose cancel is prohibited again.
constexpr unsigned kCancelRetryMs = 1000;

// The unregister-all record's kinds.
constexpr uint32_t kUnregisterAll = 0;
constexpr uint32_t kUnregisterDownload = 1;
constexpr uint32_t kUnregisterUpload = 2;
constexpr uint32_t kUnregisterTesvin = 3;

// The user id that selects every upload.
constexpr int kEveryUser = -1;

// Whether a Tesvin task's game has ended: its title is not (or no longer) a launched
// application. False for other kinds and while the set of launched applications is not kept.
bool gameOver(const ObrTask& task) {
  if (task.getType() != ObrTask::kTypeTesvin) return false;
  bool running = true;
  if (ObrAppUT::IsApplicationRunning(static_cast<const ObrTaskTesvin&>(task).getTitleId(),
                                     running) != 0) {
    return false;
  }
  return !running;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Static wrappers.

int ObrTaskManager::unregister_task(int taskId) {
  return locked([&](ObrTaskManager& m) { return m.unregisterTask(taskId); });
}
int ObrTaskManager::unregister_download_task(int taskId) {
  return locked([&](ObrTaskManager& m) { return m.unregisterDownloadTask(taskId); });
}
int ObrTaskManager::unregister_upload_task(int taskId) {
  return locked([&](ObrTaskManager& m) { return m.unregisterUploadTask(taskId); });
}
int ObrTaskManager::unregister_all_download_task() {
  return locked([](ObrTaskManager& m) { return m.unregisterAllDownloadTask(nullptr); });
}
int ObrTaskManager::unregister_all_upload_task(int userId) {
  return locked([&](ObrTaskManager& m) { return m.unregisterAllUploadTask(userId); });
}
int ObrTaskManager::unregister_all_task(const QuvPyrkUnregisterParam* param) {
  return locked([&](ObrTaskManager& m) { return m.unregisterAllTask(param); });
}

// ---------------------------------------------------------------------------------------------
// Members.

int ObrTaskManager::unregisterTask(int taskId) {
  ObrTaskList tasks;
  m_downloadExecutor.RemoveIf(tasks, ObrTaskPredicate::taskId(taskId));
  m_uploadExecutor.RemoveIf(tasks, ObrTaskPredicate::taskId(taskId));
  killAll(tasks);
  return 0;
}

int ObrTaskManager::unregisterDownloadTask(int taskId) {
  ObrTaskList tasks;
  m_downloadExecutor.RemoveIf(tasks, ObrTaskPredicate::taskId(taskId));
  killAll(tasks);
  return 0;
}

int ObrTaskManager::unregisterUploadTask(int taskId) {
  ObrTaskList tasks;
  m_uploadExecutor.RemoveIf(tasks, ObrTaskPredicate::taskId(taskId));
  killAll(tasks);
  return 0;
}

int ObrTaskManager::unregisterAllDownloadTask(const char* titleId) {
  ObrTaskList tasks;
  if (titleId) {
    m_downloadExecutor.RemoveIf(tasks, ObrTaskPredicate::titleId(ObrTask::kTypeDownload, titleId));
  } else {
    m_downloadExecutor.Remove(tasks);
  }
  killAll(tasks);
  return 0;
}

int ObrTaskManager::unregisterAllTesvinTask(const char* titleId) {
  ObrTaskList tasks;
  if (titleId) {
    m_downloadExecutor.RemoveIf(tasks, ObrTaskPredicate::titleId(ObrTask::kTypeTesvin, titleId));
  } else {
    m_downloadExecutor.Remove(tasks);
  }
  killAll(tasks);
  return 0;
}

int ObrTaskManager::unregisterAllUploadTask(int userId) {
  ObrTaskList tasks;
  if (userId == kEveryUser) {
    m_uploadExecutor.Remove(tasks);
  } else {
    m_uploadExecutor.RemoveIf(tasks, ObrTaskPredicate::owner(userId));
  }
  killAll(tasks);
  return 0;
}

int ObrTaskManager::unregisterAllTask() {
  ObrTaskList tasks;
  m_downloadExecutor.Remove(tasks);
  m_uploadExecutor.Remove(tasks);
  killAll(tasks);
  return 0;
}

int ObrTaskManager::unregisterAllTask(const QuvPyrkUnregisterParam* param) {
  if (!param) return unregisterAllTask();
  switch (param->kind) {
    case kUnregisterAll:
      return unregisterAllTask();
    case kUnregisterDownload:
      return unregisterAllDownloadTask(param->titleId);
    case kUnregisterUpload:
      return unregisterAllUploadTask(param->userId);
    case kUnregisterTesvin:
      return unregisterAllTesvinTask(param->titleId);
    default:
      return kObrErrInvalidArgument;
  }
}

void ObrTaskManager::killAll(const ObrTaskList& tasks) {
  for (ObrTask* task : tasks) killTask(*task);
}

void ObrTaskManager::killTask(ObrTask& task) {
  for (;;) {
    if (task.CanCancel() && task.Cancel() >= 0) break;
    if (gameOver(task)) {
      // The game that prohibited the cancel has stopped; its notification waits for the service
      // lock that this kill holds, so the kill lifts the prohibition itself.
      task.AllowCancel();
      task.Cancel();
      break;
    }
    ObrUT::sleep(kCancelRetryMs);
  }
  task.WaitForNotRunning(0);
  deleteTask(task.getTaskId());
  // An image's unfinished items are of no use to anyone now; each took its full size at the
  // registration.
  ObrTaskWorkDirectory::removeWorkingFiles(task.getTaskId());
  releaseRemovedTask(task);
}

void ObrTaskManager::deleteTask(int taskId) {
  m_factory.DeleteTaskFolder(taskId);
}

}  // namespace obr
