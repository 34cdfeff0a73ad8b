/*
 * Holds an update task queue and its worker, published together under m_ptrMutex only after
 * Initialize has set both up. Each call copies the queue's shared_ptr through queue() and then
 * checks m_initialized, so a concurrent Finalize can take the pointers away while callers still
 * hold a live queue. Creation is split by file type: game patches go to PatchUtil without touching
 * the queue, and system images go through createDakTask, which keeps a listed image that is equal
 * or newer and replaces an older one. Most other calls forward to the queue and answer
 * kTaskErrNotInitialized when there is none.
 */
#include "update/task_manager.h"

#include <new>
#include <utility>

#include "core/quv_kernel.h"
#include "update/patch_util.h"
#include "update/update_task_result.h"

namespace quv::Updater::Update {

int TaskManager::s_reboot_flag = 0;
int TaskManager::s_idu_flag = 0;

int setReootFlag(int) {
  return 0;
}

TaskManager::~TaskManager() {
  // Finalize also clears the flag, so a manager already finalised does nothing here.
  if (m_initialized.load()) (void)Finalize();
}

std::shared_ptr<TaskQueue> TaskManager::queue() const {
  // Only the pointer copy is locked; the queue itself is used outside m_ptrMutex.
  std::lock_guard<std::mutex> lock(m_ptrMutex);
  return m_queue;
}

int TaskManager::Initialize() {
  if (m_initialized.load()) return kTaskErrAlreadyInitialized;
  std::shared_ptr<TaskQueue> q(new (std::nothrow) TaskQueue());
  if (q == nullptr) return kTaskErrNoObject;
  (void)q->Initialize(s_reboot_flag);
  std::unique_ptr<TaskWorker> worker(new (std::nothrow) TaskWorker(q.get()));
  if (worker == nullptr) {
    (void)q->Finalize();
    return kTaskErrNoObject;
  }
  if (int rc = worker->Start(); rc != 0) {
    (void)q->Finalize();
    return rc;
  }
  {
    // The pointers are published before the flag is set. A caller that copies a null queue and
    // then sees the flag true is caught by the q == nullptr checks.
    std::lock_guard<std::mutex> lock(m_ptrMutex);
    m_queue = std::move(q);
    m_worker = std::move(worker);
  }
  m_initialized.store(true);
  return 0;
}

int TaskManager::Finalize() {
  // exchange lets only one of several concurrent Finalize calls proceed; the others get
  // kTaskErrNotInitialized.
  if (!m_initialized.exchange(false)) return kTaskErrNotInitialized;
  std::shared_ptr<TaskQueue> q;
  std::unique_ptr<TaskWorker> worker;
  {
    std::lock_guard<std::mutex> lock(m_ptrMutex);
    q = std::move(m_queue);
    worker = std::move(m_worker);
  }
  (void)worker->Stop();
  worker.reset();
  return q->Finalize();
}

// ---------------------------------------------------------------------------------------------
// Creation and removal.

int TaskManager::CreateTask(int* id, const DownloadTask& task) {
  // For game patches, id is never written: PatchUtil registers the patch with the transfer
  // service, not in this queue.
  switch (task.GetFileType()) {
    case kTaskFileTypeGamePatch:
      return PatchUtil::CreateTask(task);
    case kTaskFileTypeSystemImage:
      return createDakTask(id, task);
    default:
      return kTaskErrInvalid;
  }
}

int TaskManager::CreateTask(int* id) {
  std::shared_ptr<TaskQueue> q = queue();
  if (!m_initialized.load() || q == nullptr) return kTaskErrNotInitialized;
  if (id == nullptr) return kTaskErrInvalid;
  // Makes an empty queue entry; the caller still has to set its download task and start it.
  return q->CreateTask(id);
}

int TaskManager::createTask(int* id, const DakDownloadTask& task) {
  return createDakTask(id, task);
}

int TaskManager::createTask(int*, const PatchDownloadTask& task) {
  return PatchUtil::CreateTask(task);
}

int TaskManager::createDakTask(int* id, const DownloadTask& task) {
  std::shared_ptr<TaskQueue> q = queue();
  if (!m_initialized.load() || q == nullptr) return kTaskErrNotInitialized;
  if (id == nullptr) return kTaskErrInvalid;
  DownloadTask::ComparisonResult cmp = DownloadTask::kCompareNone;
  // A failed lookup skips the comparison and then falls through to the failure path below, so no
  // task is created.
  int rc = q->FindTask(task, id, &cmp);
  if (rc == 0 && *id != -1 && cmp != DownloadTask::kCompareNone) {
    // A listed image that is equal or newer is kept: the answer is 0, with *id as FindTask left
    // it.
    if (cmp == DownloadTask::kCompareEqual || cmp == DownloadTask::kCompareGreater) return 0;
    // The listed image is older: it goes first.
    (void)q->CancelTask(*id);
    // The older image must have left the queue before the new one is created.
    if (int wait = waitForTaskLeave(*id); wait != 0) return wait;
  }
  if (rc == 0) rc = q->CreateTask(id);
  if (rc != 0) {
    *id = -1;
    return rc;
  }
  // The flag is checked again before each step because Finalize may run in between; q stays valid
  // through this call's own copy.
  rc = m_initialized.load() ? q->SetDownloadTask(*id, task) : kTaskErrNotInitialized;
  if (rc == 0) rc = m_initialized.load() ? q->StartTask(*id) : kTaskErrNotInitialized;
  if (rc == 0) return 0;
  // A task that failed to set or start is cancelled and waited out only while the manager is still
  // initialised.
  if (m_initialized.load()) {
    (void)q->CancelTask(*id);
    (void)waitForTaskLeave(*id);
  }
  *id = -1;
  return rc;
}

int TaskManager::DestroyTask(int id) {
  std::shared_ptr<TaskQueue> q = queue();
  if (!m_initialized.load() || q == nullptr) return kTaskErrNotInitialized;
  int rc = q->CancelTask(id);
  // A failed wait takes precedence; otherwise the cancel's result is returned, but only after the
  // task has left.
  if (int wait = waitForTaskLeave(id); wait != 0) return wait;
  return rc;
}

// The queue stays alive through this caller's reference while another thread finalises.
int TaskManager::waitForTaskLeave(int id) {
  // Polls GetTaskInfo every kTaskLeaveWaitUs until it reports kTaskErrNotFound. The sleep happens
  // even after the final poll, and any other code keeps the loop going until the manager is
  // finalised.
  std::shared_ptr<TaskQueue> q = queue();
  for (;;) {
    if (!m_initialized.load() || q == nullptr) return kTaskErrNotInitialized;
    TaskInfo info;
    int rc = q->GetTaskInfo(id, info);
    (void)quvKernelUsleep(kTaskLeaveWaitUs);
    if (rc == kTaskErrNotFound) return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Forwarders.

#define QUV_TASK_FORWARD(call)                 \
  std::shared_ptr<TaskQueue> q = queue();      \
  if (!m_initialized.load() || q == nullptr) { \
    return kTaskErrNotInitialized;             \
  }                                            \
  return q->call

int TaskManager::SetDownloadTask(int id, const DownloadTask& task) {
  QUV_TASK_FORWARD(SetDownloadTask(id, task));
}

int TaskManager::StartTask(int id) {
  QUV_TASK_FORWARD(StartTask(id));
}

int TaskManager::GetTaskInfo(int id, TaskInfo& info) {
  QUV_TASK_FORWARD(GetTaskInfo(id, info));
}

int TaskManager::SetRequester(int id, TaskRequester requester) {
  QUV_TASK_FORWARD(SetRequester(id, requester));
}

int TaskManager::GetDownloadTask(int id, DownloadTask& out) {
  QUV_TASK_FORWARD(GetDownloadTask(id, out));
}

int TaskManager::GetDownloadItems(int id, std::vector<DownloadItem>& out) {
  QUV_TASK_FORWARD(GetDownloadItems(id, out));
}

int TaskManager::GetProgress(int id, QuvUpsrvUpdateProgressParams* out) {
  // The null check comes before the initialisation check, so a null out answers
  // kTaskErrNullArgument even before Initialize.
  if (out == nullptr) return kTaskErrNullArgument;
  QUV_TASK_FORWARD(GetProgress(id, out));
}

int TaskManager::GetProgress(int id, TaskPhase phase, QuvUpsrvUpdateProgressParams* out) {
  if (out == nullptr) return kTaskErrNullArgument;
  QUV_TASK_FORWARD(GetProgress(id, phase, out));
}

int TaskManager::GetPhase(int id, TaskPhase* out) {
  if (out == nullptr) return kTaskErrNullArgument;
  QUV_TASK_FORWARD(GetPhase(id, out));
}

int TaskManager::GetErrorCode(int id, int* out) {
  if (out == nullptr) return kTaskErrNullArgument;
  QUV_TASK_FORWARD(GetErrorCode(id, out));
}

int TaskManager::IsEulaRequired(int id, bool* out) {
  QUV_TASK_FORWARD(IsEulaRequired(id, out));
}

int TaskManager::GetEula(int id, std::string& out) {
  QUV_TASK_FORWARD(GetEula(id, out));
}

int TaskManager::GetFeatureList(int id, std::string& out) {
  QUV_TASK_FORWARD(GetFeatureList(id, out));
}

int TaskManager::AcceptEula(int id) {
  QUV_TASK_FORWARD(AcceptEula(id));
}

int TaskManager::DoUpdate(int id) {
  QUV_TASK_FORWARD(DoUpdate(id));
}

#undef QUV_TASK_FORWARD

// ---------------------------------------------------------------------------------------------
// Queries of the whole queue.

bool TaskManager::HasDownloadItem(const DownloadItem& item) {
  std::shared_ptr<TaskQueue> q = queue();
  // Checks only that a queue exists, not m_initialized.
  return q != nullptr && q->HasDownloadItem(item);
}

bool TaskManager::IsBusy() {
  std::shared_ptr<TaskQueue> q = queue();
  return m_initialized.load() && q != nullptr && q->IsBusy();
}

int TaskManager::GetCurrentTask(int* id) {
  if (id == nullptr) return kTaskErrInvalid;
  std::shared_ptr<TaskQueue> q = queue();
  if (!m_initialized.load() || q == nullptr) return kTaskErrNotInitialized;
  *id = q->GetCurrentTaskId();
  return 0;
}

int TaskManager::GetNumOfTasks() {
  std::shared_ptr<TaskQueue> q = queue();
  if (!m_initialized.load() || q == nullptr) return kTaskErrNotInitialized;
  // The same int carries either the count or the error code.
  return q->GetTaskCount();
}

int TaskManager::WaitForTaskCompleted() {
  std::shared_ptr<TaskQueue> q = queue();
  if (!m_initialized.load() || q == nullptr) return 0;
  while (q->GetTaskCount() != 0 && m_initialized.load()) (void)quvKernelSleep(1);
  return 0;
}

void TaskManager::Dump() {
  std::shared_ptr<TaskQueue> q = queue();
  if (m_initialized.load() && q != nullptr) q->Dump();
}

int TaskManager::checkRebootFlag(int* flag) {
  return flag == nullptr ? kTaskErrInvalid : 0;
}

int TaskManager::checkIduFlag(int* flag) {
  return flag == nullptr ? kTaskErrInvalid : 0;
}

}  // namespace quv::Updater::Update
