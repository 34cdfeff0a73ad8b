/*
 * Runs download and Tesvin tasks on a pool of workers that choose between the heads of two queues.
 * The executor listens to each task while it runs, so that it can hold back a title's Tesvin task
 * while that title's game patch installs. Game events are passed on to the Tesvin queue's tasks.
 * m_heldTitles, kept under the executor mutex, pairs each fetch lock that patchWillInstall raises
 * with the one that patchInstalled lowers.
 */
#include "pyrk/tasks/obr_task_download_executor.h"

#include "pyrk/base/obr_app_ut.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/tasks/obr_task_download.h"
#include "pyrk/tasks/obr_task_tesvin.h"

namespace obr {
namespace {

using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;
using RLock = mox::thread::ScopedLock<mox::thread::RMutex>;

}  // namespace

ObrTaskDownloadExecutor::ObrTaskDownloadExecutor(ObrTaskQueue& downloadQueue,
                                                 ObrTaskQueue& tesvinQueue, ObrTaskFactory& factory)
    : ObrTaskPooledExecutor(kWorkerCount),
      m_downloadQueue(downloadQueue),
      m_tesvinQueue(tesvinQueue),
      m_factory(factory) {
  (void)m_factory;
}

ObrTaskDownloadExecutor::~ObrTaskDownloadExecutor() = default;

int ObrTaskDownloadExecutor::AddTask(ObrTaskDownload& task) {
  return addTask(m_downloadQueue, task);
}

int ObrTaskDownloadExecutor::AddTask(ObrTaskTesvin& task) {
  return addTask(m_tesvinQueue, task);
}

bool ObrTaskDownloadExecutor::fetchTask(ObrTask*& out) {
  ObrTask* download = nullptr;
  ObrTask* tesvin = nullptr;
  bool hasDownload = m_downloadQueue.fetchTask(download);
  bool hasTesvin = m_tesvinQueue.fetchTask(tesvin);
  if (!hasDownload && !hasTesvin) return false;
  if (!hasTesvin) {
    out = download;
  } else if (!hasDownload) {
    out = tesvin;
  } else {
    // Only a strictly higher priority wins. For example, a Tesvin task at 5 against a download at
    // 5 gives the download, and a Tesvin task at 6 against a download at 5 gives the Tesvin task.
    out = tesvin->getPriority() > download->getPriority() ? tesvin : download;
  }
  return true;
}

// Listening starts before the run and ends after it, so TaskRunStateChanged hears only the changes
// of a task that is running here.
void ObrTaskDownloadExecutor::preRun(ObrTask& task) {
  task.AddListener(*this);
}

void ObrTaskDownloadExecutor::postRun(ObrTask& task) {
  task.RemoveListener(*this);
}

void ObrTaskDownloadExecutor::forEach(const std::function<void(ObrTask*)>& fn) {
  for (ObrTask* task : m_downloadQueue.tasks()) fn(task);
  for (ObrTask* task : m_tesvinQueue.tasks()) fn(task);
}

void ObrTaskDownloadExecutor::forEach(const std::function<void(const ObrTask*)>& fn) const {
  for (const ObrTask* task : m_downloadQueue.tasks()) fn(task);
  for (const ObrTask* task : m_tesvinQueue.tasks()) fn(task);
}

bool ObrTaskDownloadExecutor::findIf(ObrTask*& out,
                                     const std::function<bool(ObrTask*)>& predicate) const {
  // The search is short-circuited: the Tesvin queue is searched only when the download queue has
  // no match.
  return findIn(m_downloadQueue, out, predicate) || findIn(m_tesvinQueue, out, predicate);
}

void ObrTaskDownloadExecutor::copy(ObrTaskList& out) const {
  copyFrom(m_downloadQueue, out, nullptr);
  copyFrom(m_tesvinQueue, out, nullptr);
}

void ObrTaskDownloadExecutor::copyIf(ObrTaskList& out,
                                     const std::function<bool(ObrTask*)>& predicate) const {
  copyFrom(m_downloadQueue, out, predicate);
  copyFrom(m_tesvinQueue, out, predicate);
}

void ObrTaskDownloadExecutor::remove(ObrTaskList& out) {
  m_downloadQueue.deleteAllTask(out);
  m_tesvinQueue.deleteAllTask(out);
}

void ObrTaskDownloadExecutor::removeIf(ObrTaskList& out,
                                       const std::function<bool(ObrTask*)>& predicate) {
  m_downloadQueue.deleteIfTaskExists(predicate, out);
  m_tesvinQueue.deleteIfTaskExists(predicate, out);
}

ObrTaskQueue& ObrTaskDownloadExecutor::queueOf(const ObrTask& task) {
  return task.getType() == ObrTask::kTypeTesvin ? m_tesvinQueue : m_downloadQueue;
}

template <class Event>
void ObrTaskDownloadExecutor::toTesvinTasks(Event event) {
  // The recursive mutex is held for the whole walk, so the Tesvin list cannot change while each
  // task is told.
  RLock lock(recursiveMutex());
  for (ObrTask* task : m_tesvinQueue.tasks()) event(*task);
}

void ObrTaskDownloadExecutor::GameDiscInserted(const obrstring& titleId) {
  toTesvinTasks([&](ObrTask& task) { task.GameDiscInserted(titleId); });
}

void ObrTaskDownloadExecutor::GameDiscEjected(const obrstring& titleId) {
  toTesvinTasks([&](ObrTask& task) { task.GameDiscEjected(titleId); });
}

void ObrTaskDownloadExecutor::GameWillStart(const obrstring& titleId) {
  toTesvinTasks([&](ObrTask& task) { task.GameWillStart(titleId); });
}

void ObrTaskDownloadExecutor::GameStopped(const obrstring& titleId) {
  toTesvinTasks([&](ObrTask& task) { task.GameStopped(titleId); });
}

void ObrTaskDownloadExecutor::GameSuspended(const obrstring& titleId) {
  toTesvinTasks([&](ObrTask& task) { task.GameSuspended(titleId); });
}

void ObrTaskDownloadExecutor::GameWillResume(const obrstring& titleId) {
  toTesvinTasks([&](ObrTask& task) { task.GameWillResume(titleId); });
}

void ObrTaskDownloadExecutor::TaskRunStateChanged(const ObrTask& task) {
  if (task.getType() != ObrTask::kTypeDownload ||
      task.getSubType() != QUV_PYRK_TASK_SUB_TYPE_GAME_PATCH) {
    return;
  }
  QuvPyrkTaskRunState runStatus = task.getRunStatus();
  if (runStatus != QUV_PYRK_TASK_RUN_STATE_TRANSFERRED && runStatus != QUV_PYRK_TASK_RUN_STATE_DONE)
    return;
  obrstring titleId;
  // The title is read from the task's stored key 124 by task id. When it cannot be read, the event
  // is dropped.
  if (ObrParamExtraction::get(task.getTaskId(), kObrParamTitleId, titleId) != 0) return;
  if (runStatus == QUV_PYRK_TASK_RUN_STATE_TRANSFERRED) {
    patchWillInstall(titleId);
  } else {
    patchInstalled(titleId);
  }
}

void ObrTaskDownloadExecutor::patchWillInstall(const obrstring& titleId) {
  bool installed = false, running = false;
  // A failed query also returns at once, so a hold is taken only when the title is known to be
  // installed and its game is known not to be running.
  if (ObrAppUT::IsApplicationInstalled(titleId, installed) != 0 || !installed) return;
  if (ObrAppUT::IsApplicationRunning(titleId, running) != 0 || running) return;
  // The executor mutex is taken first and the recursive one second, the order the header gives for
  // this hook.
  Lock lock(executorMutex());
  RLock rlock(recursiveMutex());
  ObrTask* tesvin = nullptr;
  if (!findTesvinTaskByTitleID(titleId, tesvin)) return;
  // insert reports false when the title is already held, so a second "about to install" event does
  // not raise the lock again. The stop below still runs in that case.
  if (m_heldTitles.insert(titleId).second) {
    tesvin->raiseFetchLock();
    // A worker is woken so that the queues are looked at again under the new lock.
    wakeWorker();
  }
  if (tesvin->getState() == QUV_PYRK_TASK_STATE_WAITING) tesvin->Stop(false);
}

void ObrTaskDownloadExecutor::patchInstalled(const obrstring& titleId) {
  Lock lock(executorMutex());
  // erase returns 0 when patchWillInstall took no hold for this title, so a lock that was never
  // raised is never lowered.
  if (m_heldTitles.erase(titleId) == 0) return;
  RLock rlock(recursiveMutex());
  ObrTask* tesvin = nullptr;
  if (!findTesvinTaskByTitleID(titleId, tesvin)) return;
  // Found in the queue, so not dropped: lowering this hold releases nothing.
  static_cast<void>(tesvin->lowerFetchLock());
  // A worker is woken because the Tesvin task may now be fetched again.
  wakeWorker();
}

bool ObrTaskDownloadExecutor::findTesvinTaskByTitleID(const obrstring& titleId,
                                                      ObrTask*& out) const {
  RLock lock(recursiveMutex());
  return findIn(m_tesvinQueue, out,
                [&](ObrTask* task) { return task->IsEqualTitleID(titleId.c_str()); });
}

void ObrTaskDownloadExecutor::PrioritizeDownloadGameAc(const obrstring& titleId,
                                                       uint64_t priority) {
  ForEach([&](ObrTask* task) {
    QuvPyrkTaskSubType subType = task->getSubType();
    // The sub type is tested first, so only add-ons and automatic packages are compared by title.
    if ((subType == QUV_PYRK_TASK_SUB_TYPE_GAME_AC || subType == QUV_PYRK_TASK_SUB_TYPE_AUTO) &&
        task->IsEqualTitleID(titleId.c_str())) {
      // Only the priority held in memory changes; fetchTask compares it the next time a worker
      // looks for work.
      task->setPriority(priority);
    }
  });
}

}  // namespace obr
