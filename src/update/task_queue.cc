/*
 * Keeps the ordered list of update tasks and the worker thread that runs them, and rebuilds tasks
 * from the transfer service at start. Initialize registers the listener and turns each queried
 * system-image transfer task into a Task through restoreTask, restoreDownloadTask and
 * restoreDownloadItem, then lists it with CreateTask. The worker loops GetNextTask, DoTask and
 * DelTask: the head stays listed while it runs, so GetCurrentTaskId and IsBusy see it, and it
 * leaves only after DoTask returns. Operations by id take a shared reference through refTask and
 * call the task without the queue mutex, while the cancels, the listener and Shutdown call Cancel
 * with it held. Shutdown sets the flag that makes GetNextTask return null, which ends Run.
 */
#include "update/task_queue.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "mox/file.h"
#include "update/update_task_result.h"

namespace quv::Updater::Update {

namespace {

using QueueLock = mox::thread::ScopedLock<mox::thread::Mutex>;

// The task word of a query result: bits 14 to 16 the run status, bit 26 a negative error result.
constexpr int kRunStateShift = 14;
constexpr uint32_t kRunStateMask = 0x7;
constexpr uint32_t kErrorBit = 1u << 26;
// The run status in the state word of a progress record; 1 is not named by the service but
// counts with the states before a transfer.
constexpr int kProgressRunStateShift = 2;
constexpr uint32_t kRunStateOne = 1;

// Texts of a transfer task's item are read through a buffer of this size.
constexpr size_t kItemTextSize = 512;

// Example: a word whose bits 14 to 16 hold 3 (0xC000) gives 3 with shift 14; the same helper reads
// a progress status with shift 2.
uint32_t RunStateOf(uint32_t word, int shift) {
  return (word >> shift) & kRunStateMask;
}

// Transfer tasks in these run states stay registered and get no update task; an image-ready record
// is not among them, so it still reaches restoreTask when the reboot flag is 0.
bool SkippedRunState(uint32_t run) {
  return run == QUV_PYRK_TASK_RUN_STATE_DONE || run == QUV_PYRK_TASK_RUN_STATE_UPLOADING ||
         run == QUV_PYRK_TASK_RUN_STATE_UPLOADED;
}

}  // namespace

// Tasks still listed keep their transfer tasks: the next start of the daemon restores them.
TaskQueue::~TaskQueue() {
  for (const std::shared_ptr<Task>& task : m_list) task->KeepTransferTask();
}

// ---------------------------------------------------------------------------------------------
// Start, restore and stop.

int TaskQueue::Initialize(int rebootFlag) {
  (void)quvPyrkDownloadRegisterEventCallback(pyrkCallbackFunction, this);
  // Zeroed so that records the service did not fill read as zero.
  QuvPyrkQueryTaskResult results[kPyrkQueryCount] = {};
  uint32_t count = 0;
  // Asks for at most kPyrkQueryCount tasks of the DAK sub type in queue order from offset 0, so
  // transfer tasks past the eighth are neither restored nor unregistered.
  int rc = quvPyrkDownloadQueryTask(0, kPyrkQueryCount, QUV_PYRK_TASK_SUB_TYPE_DAK,
                                    QUV_PYRK_TASK_SORT_ORDER_QUEUE, QUV_PYRK_TASK_FILTER_ALL,
                                    &count, results);
  // A failed query returns with the listener still registered; Finalize removes it.
  if (rc != 0) return rc;
  count = std::min(count, kPyrkQueryCount);
  int result = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const QuvPyrkQueryTaskResult& record = results[i];
    uint32_t run = RunStateOf(record.param, kRunStateShift);
    // With a reboot flag, an image-ready record is reported completed to the service instead of
    // being rebuilt, and the report's result becomes the running result.
    if (run == QUV_PYRK_TASK_RUN_STATE_IMAGE_READY && rebootFlag != 0) {
      result = quvPyrkNotifyEvent(QUV_PYRK_NOTIFY_EVENT_COMPLETED, record.taskId, 0);
      continue;
    }
    if (SkippedRunState(run)) continue;
    result = restoreTask(&record);
    // A record that cannot be rebuilt loses its transfer task and the licence file, while the
    // records after it are still handled.
    if (result != 0) (void)unregisterTask(record.taskId);
  }
  return result;
}

int TaskQueue::restoreTask(const QuvPyrkQueryTaskResult* record) {
  // -1 stands for no transfer task; unregisterTask treats the same value as nothing to unregister.
  if (record == nullptr || record->taskId == -1) return kTaskErrInvalid;
  QuvPyrkTaskProgress progress;
  std::memset(&progress, 0, sizeof(progress));
  if (int rc = quvPyrkDownloadGetProgress(record->taskId, &progress); rc != 0) return rc;
  TaskPhase phase;
  // Here the run status sits in bits 2 to 4 of the progress status, not in the query word. States
  // before and during a transfer wait for the download, a finished transfer fetches the licence, a
  // ready image waits for its acceptance; any other state gives kTaskErrRestore.
  switch (RunStateOf(progress.status, kProgressRunStateShift)) {
    case QUV_PYRK_TASK_RUN_STATE_INITIAL:
    case kRunStateOne:
    case QUV_PYRK_TASK_RUN_STATE_TRANSFERRING:
      phase = kPhaseWaitForDownload;
      break;
    case QUV_PYRK_TASK_RUN_STATE_TRANSFERRED:
      phase = kPhaseGetEula;
      break;
    case QUV_PYRK_TASK_RUN_STATE_IMAGE_READY:
      phase = kPhaseWaitForEula;
      break;
    default:
      return kTaskErrRestore;
  }
  // The error bit comes from the query word and overrides the phase the run state gave; Restore
  // then gets 1 as the task's error code, which GetErrorCode reports.
  if ((record->param & kErrorBit) != 0) phase = kPhaseFatalError;
  DownloadTask download;
  if (int rc = restoreDownloadTask(record->taskId, download); rc != 0) return rc;
  // Only a network task can resume its download after a restart; a waiting task of another source
  // type is refused, and Initialize unregisters its transfer task.
  if (phase == kPhaseWaitForDownload && download.GetSrcType() != kTaskSrcTypeNetwork) {
    return kTaskErrRestore;
  }
  // Allocated raw and handed to CreateTask(Task*), whose list entry becomes its owner;
  // kRequesterRestore marks it as rebuilt.
  Task* task = new (std::nothrow) Task();
  if (task == nullptr) return kTaskErrCreate;
  task->SetDownloadTask(download);
  task->Restore(phase, phase == kPhaseFatalError ? 1 : 0);
  task->SetRequester(kRequesterRestore);
  int id = -1;
  return CreateTask(task, &id);
}

int TaskQueue::restoreDownloadTask(int32_t pyrkTaskId, DownloadTask& task) {
  QuvPyrkDownloadTaskInfo info;
  std::memset(&info, 0, sizeof(info));
  if (int rc = quvPyrkDownloadGetTaskInfo(pyrkTaskId, &info); rc != 0) return rc;
  // Read as 64-bit integers: forced counts only when positive, and the source type is narrowed to
  // 32 bits.
  long long forced = 0;
  long long source = 0;
  if (int rc = quvPyrkGetTaskInfoValueInt(pyrkTaskId, QUV_PYRK_TASK_INFO_FORCED_UPDATE, &forced);
      rc != 0) {
    return rc;
  }
  if (int rc = quvPyrkGetTaskInfoValueInt(pyrkTaskId, QUV_PYRK_TASK_INFO_SOURCE_TYPE, &source);
      rc != 0) {
    return rc;
  }
  // Listed as a system image: the rebuilt task says so, so that FindTask matches it with the same
  // image offered again (else a second task would download the image anew).
  task.SetFileType(kTaskFileTypeSystemImage);
  task.SetSourceType(static_cast<int32_t>(source));
  task.SetForceUpdate(forced > 0);
  task.SetPyrkTaskId(pyrkTaskId);
  // The texts fill their fields without a terminator when they are that long.
  std::string title(info.title, strnlen(info.title, sizeof(info.title)));
  std::string icon(info.icon_path, strnlen(info.icon_path, sizeof(info.icon_path)));
  task.Set(title.c_str(), icon.c_str());
  long long count = 0;
  if (int rc = quvPyrkGetTaskInfoValueInt(pyrkTaskId, QUV_PYRK_TASK_INFO_ITEM_COUNT, &count);
      rc != 0) {
    return rc;
  }
  // Any item that fails to read or add fails the whole restore, and restoreTask then drops the
  // partly filled download without creating a task.
  for (long long i = 0; i < count; ++i) {
    DownloadItem item;
    if (int rc = restoreDownloadItem(pyrkTaskId, static_cast<uint32_t>(i), item); rc != 0) {
      return rc;
    }
    if (int rc = task.AddItem(item); rc != 0) return rc;
  }
  return 0;
}

int TaskQueue::restoreDownloadItem(int32_t pyrkTaskId, uint32_t index, DownloadItem& item) {
  // One buffer serves both texts; each reported length is clamped to the buffer, and the copy
  // takes that many bytes instead of stopping at a terminator.
  char buffer[kItemTextSize];
  size_t length = 0;
  if (int rc = quvPyrkGetTaskInfoValueStringIndex(pyrkTaskId, index, QUV_PYRK_TASK_INFO_ITEM_SOURCE,
                                                  buffer, sizeof(buffer), &length);
      rc != 0) {
    return rc;
  }
  std::string source(buffer, std::min(length, sizeof(buffer)));
  // Reset so that the destination's length never carries over the source's.
  length = 0;
  if (int rc = quvPyrkGetTaskInfoValueStringIndex(
          pyrkTaskId, index, QUV_PYRK_TASK_INFO_ITEM_DESTINATION, buffer, sizeof(buffer), &length);
      rc != 0) {
    return rc;
  }
  std::string destination(buffer, std::min(length, sizeof(buffer)));
  long long size = 0;
  long long sdkVersion = 0;
  long long version = 0;
  if (int rc =
          quvPyrkGetTaskInfoValueIntIndex(pyrkTaskId, index, QUV_PYRK_TASK_INFO_ITEM_SIZE, &size);
      rc != 0) {
    return rc;
  }
  // ITEM_WORD2 fills sdkVersion and ITEM_WORD1 fills version; both, and the size, are cast to the
  // widths Set takes.
  if (int rc = quvPyrkGetTaskInfoValueIntIndex(pyrkTaskId, index, QUV_PYRK_TASK_INFO_ITEM_WORD2,
                                               &sdkVersion);
      rc != 0) {
    return rc;
  }
  if (int rc = quvPyrkGetTaskInfoValueIntIndex(pyrkTaskId, index, QUV_PYRK_TASK_INFO_ITEM_WORD1,
                                               &version);
      rc != 0) {
    return rc;
  }
  item.Set(source.c_str(), destination.c_str(), static_cast<uint64_t>(size),
           static_cast<uint32_t>(sdkVersion), static_cast<uint32_t>(version));
  return 0;
}

// The licence file is removed whether or not there is a transfer task, and its removal's result is
// ignored: only the unregistration's result is returned.
int TaskQueue::unregisterTask(int32_t pyrkTaskId) {
  int rc = 0;
  if (pyrkTaskId != -1) rc = quvPyrkDownloadUnregisterTask(pyrkTaskId);
  (void)mox::LocalFile::RemoveFile(kEulaPath);
  return rc;
}

int TaskQueue::Finalize() {
  return quvPyrkDownloadUnregisterEventCallback(pyrkCallbackFunction, this);
}

// Runs on the thread that removed the transfer task, while the service holds its locks: it takes
// the queue mutex, then the task's phase mutex (Cancel), and calls nothing back.
int TaskQueue::pyrkCallbackFunction(QuvPyrkTaskEventMsg msg, const QuvPyrkTaskEventParam* param,
                                    void* user) {
  // The null checks come before the message check, so a null argument fails even with a message
  // that would otherwise be ignored.
  if (param == nullptr || user == nullptr) return kTaskErrNullArgument;
  if (msg != QUV_PYRK_TASK_EVENT_REMOVED) return 0;
  TaskQueue* queue = static_cast<TaskQueue*>(user);
  // findTaskByPyrkTaskId needs the queue mutex held; a transfer task no listed task has is ignored
  // and still answers 0.
  QueueLock lock(queue->m_mutex);
  if (Task* task = queue->findTaskByPyrkTaskId(param->taskId); task != nullptr) {
    (void)task->Cancel();
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The list.

int TaskQueue::CreateTask(int* id) {
  if (id == nullptr) return kTaskErrNullArgument;
  std::shared_ptr<Task> task(new (std::nothrow) Task());
  if (task == nullptr) return kTaskErrCreate;
  QueueLock lock(m_mutex);
  // Ids start at 1 and are not reused within one queue: m_lastId only grows, DelTask included.
  task->SetId(++m_lastId);
  *id = task->GetId();
  m_list.push_back(std::move(task));
  // Only the step from zero tasks to one wakes the worker, as an empty queue is the only state in
  // which GetNextTask waits.
  if (m_taskCount.fetch_add(1) == 0) m_cond.NotifyAll();
  return 0;
}

int TaskQueue::CreateTask(Task* task, int* id) {
  if (task == nullptr || id == nullptr) return kTaskErrNullArgument;
  QueueLock lock(m_mutex);
  task->SetId(++m_lastId);
  *id = task->GetId();
  m_list.emplace_back(task);
  if (m_taskCount.fetch_add(1) == 0) m_cond.NotifyAll();
  return 0;
}

int TaskQueue::FindTask(const DownloadTask& task, int* id, DownloadTask::ComparisonResult* result) {
  if (id == nullptr || result == nullptr) return kTaskErrInvalid;
  *id = -1;
  *result = DownloadTask::kCompareNone;
  TaskFileType type = task.GetFileType();
  QueueLock lock(m_mutex);
  // Only the first listed task of the same file type is compared; the three tests run in turn and
  // each one that holds overwrites the result. Example: a listed SDK 5 image against an offered
  // SDK 4 image gives kCompareGreater.
  for (const std::shared_ptr<Task>& listed : m_list) {
    DownloadTask other = listed->GetDownloadTask();
    if (other.GetFileType() != type) continue;
    *id = listed->GetId();
    if (other < task) *result = DownloadTask::kCompareSmaller;
    if (other > task) *result = DownloadTask::kCompareGreater;
    if (other == task) *result = DownloadTask::kCompareEqual;
    break;
  }
  return 0;
}

std::shared_ptr<Task> TaskQueue::GetNextTask() {
  QueueLock lock(m_mutex);
  while (m_taskCount.load() == 0 && !m_shutdown) m_cond.Wait(0);
  if (m_shutdown) return nullptr;
  // The head is returned as a shared reference and stays listed, so GetCurrentTaskId and IsBusy
  // report it while the worker runs it.
  return m_list.front();
}

// The entry leaves the list under the mutex; the task itself goes after it, with its last
// reference (its destructor can unregister its transfer task, whose removal report comes back
// to pyrkCallbackFunction, which takes the mutex).
int TaskQueue::DelTask(Task* task) {
  std::shared_ptr<Task> removed;
  {
    QueueLock lock(m_mutex);
    auto it = std::find_if(m_list.begin(), m_list.end(),
                           [task](const std::shared_ptr<Task>& t) { return t.get() == task; });
    if (it == m_list.end()) return kTaskErrNotFound;
    removed = std::move(*it);
    m_list.erase(it);
    m_taskCount.fetch_sub(1);
  }
  removed.reset();
  return 0;
}

int TaskQueue::GetCurrentTaskId() {
  QueueLock lock(m_mutex);
  // The head is the task the worker runs or will run next; -1 on an empty list.
  return m_list.empty() ? -1 : m_list.front()->GetId();
}

bool TaskQueue::IsBusy() {
  QueueLock lock(m_mutex);
  if (m_list.empty()) return false;
  TaskPhase phase = m_list.front()->GetPhase();
  // Only the head counts, and only in these two phases; a queue of waiting tasks is not busy.
  return phase == kPhaseGetEula || phase == kPhaseWriteDakImage;
}

bool TaskQueue::HasDownloadItem(const DownloadItem& item) {
  QueueLock lock(m_mutex);
  for (const std::shared_ptr<Task>& task : m_list) {
    if (task->HasDownloadItem(item)) return true;
  }
  return false;
}

int TaskQueue::CancelTask(int id) {
  QueueLock lock(m_mutex);
  Task* task = findTask(id);
  // Cancel runs with the queue mutex held, which puts the queue mutex before the task's; the
  // cancelled task stays listed until the worker reaches and deletes it.
  return task != nullptr ? task->Cancel() : kTaskErrNotFound;
}

int TaskQueue::CancelTaskbyQuvPyrkTaskId(int pyrkTaskId) {
  QueueLock lock(m_mutex);
  Task* task = findTaskByPyrkTaskId(pyrkTaskId);
  if (task == nullptr) return kTaskErrNotFound;
  (void)task->Cancel();
  return 0;
}

void TaskQueue::Shutdown() {
  {
    // The flag and the wake happen under one lock, so a worker between its check and its wait
    // cannot miss them; the lock is taken again to cancel the head the worker may be running.
    QueueLock lock(m_mutex);
    m_shutdown = true;
    m_cond.NotifyAll();
  }
  QueueLock lock(m_mutex);
  if (!m_list.empty()) (void)m_list.front()->Cancel();
}

void TaskQueue::Dump() {
  QueueLock lock(m_mutex);
  for (const std::shared_ptr<Task>& task : m_list) task->Dump();
}

Task* TaskQueue::findTask(int id) {
  for (const std::shared_ptr<Task>& task : m_list) {
    if (task->GetId() == id) return task.get();
  }
  return nullptr;
}

Task* TaskQueue::findTaskByPyrkTaskId(int32_t pyrkTaskId) {
  for (const std::shared_ptr<Task>& task : m_list) {
    if (task->GetPyrkTaskId() == pyrkTaskId) return task.get();
  }
  return nullptr;
}

// The reference is copied under the mutex and dropped by the caller after it.
std::shared_ptr<Task> TaskQueue::refTask(int id) {
  QueueLock lock(m_mutex);
  for (const std::shared_ptr<Task>& task : m_list) {
    if (task->GetId() == id) return task;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// By id: the task is called without the queue mutex.

int TaskQueue::GetTaskInfo(int id, TaskInfo& info) {
  // The reference from refTask keeps the task alive even if the worker deletes it from the list
  // meanwhile.
  std::shared_ptr<Task> task = refTask(id);
  if (task == nullptr) return kTaskErrNotFound;
  info.id = task->GetId();
  info.phase = task->GetPhase();
  info.srcType = task->GetSrcType();
  info.fileType = task->GetFileType();
  info.sdkVersion = task->GetSdkVersion();
  info.requester = task->GetRequester();
  return 0;
}

int TaskQueue::SetRequester(int id, TaskRequester requester) {
  std::shared_ptr<Task> task = refTask(id);
  if (task == nullptr) return kTaskErrNotFound;
  task->SetRequester(requester);
  return 0;
}

int TaskQueue::GetDownloadTask(int id, DownloadTask& out) {
  std::shared_ptr<Task> task = refTask(id);
  if (task == nullptr) return kTaskErrNotFound;
  out = task->GetDownloadTask();
  return 0;
}

int TaskQueue::SetDownloadTask(int id, const DownloadTask& download) {
  std::shared_ptr<Task> task = refTask(id);
  if (task == nullptr) return kTaskErrNotFound;
  task->SetDownloadTask(download);
  return 0;
}

int TaskQueue::GetDownloadItems(int id, std::vector<DownloadItem>& out) {
  std::shared_ptr<Task> task = refTask(id);
  return task != nullptr ? task->GetDownloadItems(out) : kTaskErrNotFound;
}

int TaskQueue::StartTask(int id) {
  std::shared_ptr<Task> task = refTask(id);
  return task != nullptr ? task->Start() : kTaskErrNotFound;
}

int TaskQueue::GetProgress(int id, QuvUpsrvUpdateProgressParams* out) {
  std::shared_ptr<Task> task = refTask(id);
  return task != nullptr ? task->GetProgress(out) : kTaskErrNotFound;
}

int TaskQueue::GetProgress(int id, TaskPhase phase, QuvUpsrvUpdateProgressParams* out) {
  std::shared_ptr<Task> task = refTask(id);
  return task != nullptr ? task->GetProgress(phase, out) : kTaskErrNotFound;
}

int TaskQueue::GetPhase(int id, TaskPhase* out) {
  std::shared_ptr<Task> task = refTask(id);
  if (task == nullptr) return kTaskErrNotFound;
  // An unknown id is reported before a null output pointer.
  if (out == nullptr) return kTaskErrNullArgument;
  *out = task->GetPhase();
  return 0;
}

int TaskQueue::GetErrorCode(int id, int* out) {
  std::shared_ptr<Task> task = refTask(id);
  if (task == nullptr) return kTaskErrNotFound;
  if (out == nullptr) return kTaskErrNullArgument;
  *out = task->GetErrorCode();
  return 0;
}

int TaskQueue::IsEulaRequired(int id, bool* out) {
  std::shared_ptr<Task> task = refTask(id);
  return task != nullptr ? task->IsEulaReuired(out) : kTaskErrNotFound;
}

int TaskQueue::GetEula(int id, std::string& out) {
  std::shared_ptr<Task> task = refTask(id);
  return task != nullptr ? task->GetEula(out) : kTaskErrNotFound;
}

int TaskQueue::GetFeatureList(int id, std::string& out) {
  std::shared_ptr<Task> task = refTask(id);
  return task != nullptr ? task->GetFeatureList(out) : kTaskErrNotFound;
}

int TaskQueue::AcceptEula(int id) {
  std::shared_ptr<Task> task = refTask(id);
  return task != nullptr ? task->AcceptEula() : kTaskErrNotFound;
}

int TaskQueue::DoUpdate(int id) {
  std::shared_ptr<Task> task = refTask(id);
  return task != nullptr ? task->DoUpdate() : kTaskErrNotFound;
}

// ---------------------------------------------------------------------------------------------
// The worker.

TaskWorker::TaskWorker(TaskQueue* queue)
    : mox::thread::Thread(kPriority, kStackSize, "quv::Updater::TWorker::Thread"), m_queue(queue) {}

// The task is dropped here, outside every lock of the queue.
void TaskWorker::Run() {
  for (;;) {
    // Null comes only after Shutdown, which ends the loop even when tasks are still listed.
    std::shared_ptr<Task> task = m_queue->GetNextTask();
    if (task == nullptr) break;
    (void)task->DoTask();
    (void)m_queue->DelTask(task.get());
    task.reset();
    // Checked only after a task has ended, so a cancel that arrives while GetNextTask waits ends
    // the loop through Shutdown's null instead.
    if (IsCanceled()) break;
  }
}

int TaskWorker::Stop() {
  if (m_queue != nullptr) {
    // Cancel marks the thread so that Run takes no further task, Shutdown wakes a waiting worker
    // and cancels the head, and Join waits for Run to return; without a queue only Join runs.
    Cancel();
    m_queue->Shutdown();
  }
  Join();
  return 0;
}

bool TaskWorker::IsBusy() {
  // A worker without a queue is never busy.
  return m_queue != nullptr && m_queue->IsBusy();
}

}  // namespace quv::Updater::Update
