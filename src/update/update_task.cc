#include "update/update_task.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/settings.h"
#include "update/update_task_result.h"

namespace quv::Updater::Update {

namespace {

using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;

// The feature list lies under this path of the host that the setting names.
constexpr const char* kFeatureListHostSetting = "update_feature_list_host";
constexpr const char* kFeatureListPath = "/zvvia/feature/";

// Fields of a transfer task's progress state word.
constexpr uint32_t kStateMask = 0x3;
constexpr int kRunStateShift = 2;
constexpr uint32_t kRunStateMask = 0x7;
constexpr uint32_t kStateStopped = 0;
constexpr uint32_t kStateWaiting = 1;
constexpr uint32_t kStateRunning = 2;
constexpr uint32_t kStateFinished = 3;

bool RunComplete(uint32_t run) {
  return run == QUV_PYRK_TASK_RUN_STATE_TRANSFERRED || run == QUV_PYRK_TASK_RUN_STATE_IMAGE_READY;
}

// No failed phase recorded: a task that begins its run in phase 11 (rebuilt after a restart).
constexpr int kNoFailedPhase = -1;

std::string FeatureListUrl() {
  std::optional<std::string> host = platform::settings::Get(kFeatureListHostSetting);
  if (!host || host->empty()) return std::string();
  return "http://" + *host + kFeatureListPath;
}

}  // namespace

Task::Task() : m_featureListUrl(FeatureListUrl()) {}

Task::Task(int32_t id) : m_id(id), m_featureListUrl(FeatureListUrl()) {}

// The last reference is gone: no other thread reaches the task any more, so no lock is needed.
Task::~Task() {
  int32_t pyrkTaskId = m_downloadTask.PyrkTaskId();
  if (m_phase != kPhaseWaitForReboot && pyrkTaskId != -1 && !m_keepTransferTask) {
    (void)quvPyrkDownloadUnregisterTask(pyrkTaskId);
  }
}

// ---------------------------------------------------------------------------------------------
// The run.

int Task::DoTask() {
  {
    Lock lock(m_busyMutex);
    m_busy = true;
  }
  int result = 0;
  int failed = kNoFailedPhase;
  while (!IsCanceled()) {
    TaskPhase phase = GetPhase();
    bool endRun = false;
    switch (phase) {
      case kPhaseWaitForStart:
        result = waitForStart();
        break;
      case kPhaseStartDownload:
        result = startDownload();
        break;
      case kPhaseWaitForDownload:
        result = waitForDownload();
        endRun = true;
        break;
      case kPhaseWaitForReboot:
        result = waitForReboot();
        endRun = true;
        break;
      case kPhaseNotifyCompletion:
        result = notifyCompletion();
        endRun = true;
        break;
      case kPhaseGetEula:
        // The download is complete, and nothing moves a task on from here: the run that saw the
        // transfer complete ends here, and so does the run of a task rebuilt here after a
        // restart. The worker then deletes the task, which unregisters its transfer task.
        endRun = true;
        break;
      case kPhaseDone:
        endRun = true;
        break;
      case kPhaseFatalError:
        if (failed == kNoFailedPhase) {
          // Rebuilt after a restart from a transfer task that had stopped with an error: the run
          // that met the error had ended and its task gone, unregistering it. Nobody follows a
          // rebuilt task to cancel it, and its wait would hold the worker from every later task.
          result = kTaskErrCanceled;
          endRun = true;
          break;
        }
        result = processFatalError(static_cast<TaskPhase>(failed));
        break;
      default:  // 4 to 7: nothing to do until another thread moves the phase or cancels
        result = waitInPhase(phase);
        break;
    }
    if (endRun) break;
    if (result != 0 && result != kTaskErrCanceled) {
      Lock lock(m_phaseMutex);
      m_errorCode = result;
      failed = m_phase;
      (void)changePhase(kPhaseFatalError);
    }
  }
  Lock lock(m_busyMutex);
  if (IsCanceled()) result = kTaskErrCanceled;
  m_busy = false;
  m_busyCond.NotifyAll();
  return result;
}

int Task::DoTask(TaskPhase phase) {
  switch (phase) {
    case kPhaseWaitForStart:
      return waitForStart();
    case kPhaseStartDownload:
      return startDownload();
    case kPhaseWaitForDownload:
      return waitForDownload();
    case kPhaseNotifyCompletion:
      return notifyCompletion();
    default:
      return 0;
  }
}

int Task::changePhase(TaskPhase next) {
  bool allowed = next == kPhaseFatalError ||
                 (next >= kPhaseStartDownload && next <= kPhaseDone && m_phase == next - 1);
  if (!allowed) return kTaskErrInvalid;
  markComplete(m_phase);
  m_phase = next;
  m_phaseCond.NotifyAll();
  return 0;
}

void Task::markComplete(TaskPhase phase) {
  m_progress[phase].ratio = 1.0f;
  m_progress[phase].remainingSec = 0;
}

int Task::waitInPhase(TaskPhase phase) {
  Lock lock(m_phaseMutex);
  while (m_phase == phase && !m_canceled) m_phaseCond.Wait(0);
  return 0;
}

int Task::waitForStart() {
  (void)waitInPhase(kPhaseWaitForStart);
  return IsCanceled() ? kTaskErrCanceled : 0;
}

int Task::waitForReboot() {
  (void)waitInPhase(kPhaseWaitForReboot);
  return IsCanceled() ? kTaskErrCanceled : 0;
}

// The transfer service is called without the phase mutex: a call that unregisters reports the
// removal to the queue's listener on this thread, which takes the queue mutex and a phase mutex.
int Task::startDownload() {
  DownloadTask task = GetDownloadTask();
  std::vector<QuvPyrkDownloadItemParam> records(task.Items().size());
  for (size_t i = 0; i < records.size(); ++i) {
    std::memset(&records[i], 0, sizeof(records[i]));
    (void)task.Items()[i].Get(&records[i]);
  }
  if (IsCanceled()) return kTaskErrCanceled;
  QuvPyrkDownloadDakParam param;
  if (int rc = task.Get(&param); rc != 0) return rc;
  param.iconPath = "";
  param.items = records.empty() ? nullptr : records.data();
  param.itemCount = static_cast<uint32_t>(records.size());
  if (int rc = cleanPyrkTaskQueue(); rc != 0) return rc;
  int32_t id = -1;
  if (int rc = quvPyrkDownloadRegisterTaskDak(&param, &id); rc != 0) return rc;
  Lock lock(m_phaseMutex);
  m_downloadTask.SetPyrkTaskId(id);
  if (m_phase == kPhaseStartDownload) (void)changePhase(kPhaseWaitForDownload);
  return 0;
}

int Task::cleanPyrkTaskQueue() {
  QuvPyrkQueryTaskResult results[8] = {};
  uint32_t count = 0;
  int rc =
      quvPyrkDownloadQueryTask(0, 8, QUV_PYRK_TASK_SUB_TYPE_DAK, QUV_PYRK_TASK_SORT_ORDER_QUEUE,
                               QUV_PYRK_TASK_FILTER_ALL, &count, results);
  if (rc != 0) return rc;
  count = std::min<uint32_t>(count, 8);
  for (uint32_t i = 0; i < count; ++i) rc = quvPyrkDownloadUnregisterTask(results[i].taskId);
  return rc;
}

int Task::waitForDownload() {
  for (;;) {
    QuvUpsrvUpdateProgressParams p;
    {
      Lock lock(m_phaseMutex);
      p = m_progress[kPhaseWaitForDownload];
    }
    bool asked = false;
    int rc = getDownloadProgress(&p, &asked);
    Lock lock(m_phaseMutex);
    if (asked && m_phase == kPhaseWaitForDownload) m_progress[kPhaseWaitForDownload] = p;
    if (rc != 0) return rc;
    if (p.ratio == 1.0f) {
      if (m_phase == kPhaseWaitForDownload) (void)changePhase(kPhaseGetEula);
      return m_canceled ? kTaskErrCanceled : 0;
    }
    // The poll period, cut short by Cancel or a phase change.
    if (m_phase == kPhaseWaitForDownload && !m_canceled) {
      m_phaseCond.Wait(kDownloadPollMs, &Task::pollEnds, this);
    }
    if (m_phase != kPhaseWaitForDownload || m_canceled) return m_canceled ? kTaskErrCanceled : 0;
  }
}

// The phase mutex held.
bool Task::pollEnds(void* self) {
  Task* task = static_cast<Task*>(self);
  return task->m_canceled || task->m_phase != kPhaseWaitForDownload;
}

int Task::getDownloadProgress(QuvUpsrvUpdateProgressParams* out) {
  bool asked = false;
  return getDownloadProgress(out, &asked);
}

int Task::getDownloadProgress(QuvUpsrvUpdateProgressParams* out, bool* asked) {
  if (out == nullptr) return kTaskErrNullArgument;
  int32_t id = GetPyrkTaskId();
  QuvPyrkTaskProgress p;
  std::memset(&p, 0, sizeof(p));
  if (int rc = quvPyrkDownloadGetProgress(id, &p); rc != 0) return rc;
  *asked = true;
  if (p.length_total != 0) {
    out->ratio = p.transferred_total == p.length_total
                     ? 1.0f
                     : static_cast<float>(p.transferred_total) / static_cast<float>(p.length_total);
  }
  uint32_t state = p.status & kStateMask;
  uint32_t run = (p.status >> kRunStateShift) & kRunStateMask;
  if (state == kStateStopped && p.error_result < 0) return p.error_result;
  if (state == kStateStopped && RunComplete(run)) out->ratio = 1.0f;
  if (state == kStateWaiting) {
    if (run == QUV_PYRK_TASK_RUN_STATE_INITIAL || run == QUV_PYRK_TASK_RUN_STATE_TRANSFERRING) {
      out->ratio = 0.0f;
    } else if (RunComplete(run)) {
      out->ratio = 1.0f;
    }
  }
  if (state == kStateRunning) {
    if (run == QUV_PYRK_TASK_RUN_STATE_TRANSFERRING) {
      out->ratio = std::min(out->ratio, kRatioUntilComplete);
    } else if (RunComplete(run)) {
      out->ratio = 1.0f;
    }
  }
  if (state == kStateFinished) out->ratio = 1.0f;
  out->remainingSec = p.rest_sec_total;
  out->transferred = p.transferred_total;
  out->total = p.length_total;
  return 0;
}

int Task::getImageWriteProgress(QuvUpsrvUpdateProgressParams*) {
  Lock lock(m_phaseMutex);
  return 0;
}

// Reads the id under the phase mutex and notifies after it.
int Task::notifyCompletion() {
  int32_t id = GetPyrkTaskId();
  int rc = quvPyrkNotifyEvent(QUV_PYRK_NOTIFY_EVENT_COMPLETED, id, 0);
  if (rc != 0) return rc;
  Lock lock(m_phaseMutex);
  if (m_phase == kPhaseNotifyCompletion) (void)changePhase(kPhaseDone);
  return 0;
}

int Task::processFatalError(TaskPhase failed) {
  int32_t id = -1;
  int32_t error = 0;
  {
    Lock lock(m_phaseMutex);
    id = m_downloadTask.PyrkTaskId();
    error = m_errorCode;
  }
  switch (static_cast<int>(failed)) {
    case kPhaseWaitForEula:
    case kPhaseWaitForUpdate:
    case kPhaseDoUpdate:
    case kPhaseNotifyCompletion:
      (void)quvPyrkNotifyEvent(QUV_PYRK_NOTIFY_EVENT_COMPLETED, id, error);
      break;
    case kPhaseGetEula:
    case kPhaseWriteDakImage:
      (void)quvPyrkNotifyEvent(QUV_PYRK_NOTIFY_EVENT_IMAGE_READY, id, error);
      break;
    default:  // including a task rebuilt in phase 11: nothing to report
      break;
  }
  Lock lock(m_phaseMutex);
  while (!m_canceled) m_phaseCond.Wait(0);
  return kTaskErrCanceled;
}

// ---------------------------------------------------------------------------------------------
// Control.

int Task::Start() {
  Lock lock(m_phaseMutex);
  if (m_canceled) return kTaskErrCanceled;
  if (m_phase != kPhaseWaitForStart) return kTaskErrPhase;
  return changePhase(kPhaseStartDownload);
}

int Task::DoUpdate() {
  Lock lock(m_phaseMutex);
  if (m_canceled) return kTaskErrCanceled;
  if (m_phase != kPhaseWaitForUpdate) return kTaskErrPhase;
  return changePhase(kPhaseDoUpdate);
}

int Task::Cancel() {
  Lock lock(m_phaseMutex);
  if (!m_canceled) {
    m_canceled = true;
    m_phaseCond.NotifyAll();
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Queries.

TaskPhase Task::GetPhase() {
  Lock lock(m_phaseMutex);
  return m_phase;
}

int Task::GetProgress(QuvUpsrvUpdateProgressParams* out) {
  if (out == nullptr) return kTaskErrNullArgument;
  out->ratio = 0.0f;
  out->remainingSec = 0;
  switch (GetPhase()) {
    case kPhaseWaitForStart:
    case kPhaseStartDownload:
      return 0;
    case kPhaseWaitForDownload:
      return getDownloadProgress(out);
    case kPhaseWriteDakImage:
      return getImageWriteProgress(out);
    default:
      out->ratio = 1.0f;
      return 0;
  }
}

int Task::GetProgress(TaskPhase phase, QuvUpsrvUpdateProgressParams* out) {
  if (out == nullptr || phase < 0 || phase >= kPhaseCount) return kTaskErrNullArgument;
  if (phase == kPhaseWriteDakImage) return 0;
  Lock lock(m_phaseMutex);
  *out = m_progress[phase];
  return 0;
}

int Task::GetFeatureList(std::string& out) {
  out = m_featureListUrl;
  return 0;
}

int Task::IsEulaReuired(bool* out) {
  if (out == nullptr) return kTaskErrNullArgument;
  *out = true;
  return 0;
}

int Task::GetEula(std::string&) {
  return 0;
}

int Task::AcceptEula() {
  return 0;
}

bool Task::HasDownloadItem(const DownloadItem& item) {
  Lock lock(m_phaseMutex);
  return m_downloadTask.HasItem(item);
}

int Task::GetDownloadItems(std::vector<DownloadItem>& out) {
  Lock lock(m_phaseMutex);
  return m_downloadTask.GetItems(out);
}

TaskSrcType Task::GetSrcType() {
  Lock lock(m_phaseMutex);
  return m_downloadTask.GetSrcType();
}

void Task::SetSrcType(TaskSrcType type) {
  Lock lock(m_phaseMutex);
  m_downloadTask.SetSrcType(type);
}

TaskFileType Task::GetFileType() {
  Lock lock(m_phaseMutex);
  return m_downloadTask.GetFileType();
}

void Task::SetFileType(TaskFileType type) {
  Lock lock(m_phaseMutex);
  m_downloadTask.SetFileType(type);
}

uint32_t Task::GetSdkVersion() {
  Lock lock(m_phaseMutex);
  return m_downloadTask.GetSdkVersion();
}

TaskRequester Task::GetRequester() {
  Lock lock(m_phaseMutex);
  return m_requester;
}

void Task::SetRequester(TaskRequester requester) {
  Lock lock(m_phaseMutex);
  m_requester = requester;
}

int32_t Task::GetErrorCode() {
  Lock lock(m_phaseMutex);
  return m_errorCode;
}

DownloadTask Task::GetDownloadTask() {
  Lock lock(m_phaseMutex);
  return m_downloadTask;
}

// The transfer task id travels with the download task, as a copy of the record carries it.
void Task::SetDownloadTask(const DownloadTask& task) {
  Lock lock(m_phaseMutex);
  m_downloadTask = task;
}

int32_t Task::GetPyrkTaskId() {
  Lock lock(m_phaseMutex);
  return m_downloadTask.PyrkTaskId();
}

bool Task::IsCanceled() {
  Lock lock(m_phaseMutex);
  return m_canceled;
}

bool Task::IsBusy() {
  Lock lock(m_busyMutex);
  return m_busy;
}

void Task::KeepTransferTask() {
  Lock lock(m_phaseMutex);
  m_keepTransferTask = true;
}

void Task::Restore(TaskPhase phase, int32_t errorCode) {
  Lock lock(m_phaseMutex);
  m_phase = phase;
  m_errorCode = errorCode;
}

}  // namespace quv::Updater::Update
