#include "pyrk/tasks/obr_task.h"

#include <algorithm>

#include "pyrk/acts/obr_act.h"
#include "pyrk/base/obr_log.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/tasks/obr_task_event_broadcaster.h"
#include "pyrk/tasks/obr_task_param.h"

namespace obr {
namespace {

// Locations of the error lines.
constexpr int kLocBadKind = 134;
constexpr int kLocNoAct = 175;
constexpr int kLocFinishWrite = 190;

// Pause before a retried act and before a failed run gives the worker back. A failed run that
// stays waiting doubles the pause of the one before it, up to kRunPauseMaxMs, so that a failure
// that repeats (a rename that keeps failing) does not spin; a pause longer than one slice is
// slept a slice at a time and ends early once the service shuts down or the task is no longer
// waiting.
constexpr unsigned kRunPauseMs = 100;
constexpr unsigned kRunPauseMaxMs = 60000;

using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;

// An act stops listening before its destruction begins: a cancellation on another thread then
// never calls into an act whose derived parts are already gone.
void dispose(ObrAct* act) {
  act->detachFromTask();
  delete act;
}
using RLock = mox::thread::ScopedLock<mox::thread::RMutex>;

// A value read with a default: the default for an absent key, other failures returned.
template <class T>
int GetOr(const ObrParamExtraction& ex, ObrParamKey key, T& out, T dflt) {
  T value{};
  int rc = ex.get(key, value);
  if (rc == kObrErrKeyAbsent) {
    out = dflt;
    return 0;
  }
  if (rc != 0) return rc;
  out = value;
  return 0;
}

}  // namespace

mox::thread::RMutex& ObrTask::g_cancel_mutex = *new mox::thread::RMutex("QuvObrTask");
mox::thread::Mutex& ObrTask::g_listeners_mutex = *new mox::thread::Mutex("QuvObrTask");

ObrTask::ObrTask(int taskId, ObrTaskEventBroadcaster& broadcaster)
    : m_taskId(taskId), m_broadcaster(broadcaster) {
  m_itemRest.clean();
  m_totalRest.clean();
}

ObrTask::~ObrTask() = default;

bool ObrTask::CanPostpone() const {
  return CanCancel();
}

bool ObrTask::IsEqualContentID(const ObrTaskContentId&) const {
  return false;
}

bool ObrTask::IsEqualTitleID(const char*) const {
  return false;
}

int ObrTask::Restore(ObrParamExtraction& ex) {
  int kind = 0;
  int rc = ex.get(kObrParamKind, kind);
  if (rc != 0) return rc;
  if (kind < kTypeDownload || kind > kTypeTesvin) {
    ObrLogError(kObrUnitTask, kLocBadKind, "INTERNAL %x\n", unsigned(kObrParamKind.key));
    return kObrErrFailed;
  }

  int subType = 0, state = 0, hidden = 0, reserved = 0, result = 0;
  if ((rc = ex.get(kObrParamSubType, subType)) != 0) return rc;
  if ((rc = ex.get(kObrParamState, state)) != 0) return rc;
  if ((rc = ex.get(kObrParamHidden, hidden)) != 0) return rc;
  // Key 102 carries nothing, but a database without it is not a task's.
  if ((rc = ex.get(kObrParamReserved102, reserved)) != 0) return rc;
  if ((rc = ex.get(kObrParamResult, result)) != 0) return rc;

  unsigned long long priority = 0;
  if ((rc = GetOr(ex, kObrParamPriority, priority, 0ULL)) != 0) return rc;
  int runStatus = 0;
  if (ex.get(kObrParamRunStatus, runStatus) != 0) runStatus = 0;
  int bits23 = 0;
  if ((rc = GetOr(ex, kObrParamParamBits23, bits23, 0)) != 0) return rc;

  unsigned long long totalLength = 0, totalTransferred = 0;
  unsigned count = 0;
  int index = -1;
  if ((rc = GetOr(ex, kObrParamTotalSize, totalLength, 0ULL)) != 0) return rc;
  if ((rc = GetOr(ex, kObrParamTransferred, totalTransferred, 0ULL)) != 0) return rc;
  if ((rc = GetOr(ex, kObrParamItemCount, count, 0u)) != 0) return rc;
  if ((rc = GetOr(ex, kObrParamItemIndex, index, -1)) != 0) return rc;

  unsigned long long itemLength = totalLength, itemTransferred = totalTransferred;
  if (count >= 1 && index >= 0) {
    if ((rc = GetOr(ex, ObrParamItemSize(unsigned(index)), itemLength, 0ULL)) != 0) return rc;
    if ((rc = GetOr(ex, ObrParamItemTransferred(unsigned(index)), itemTransferred, 0ULL)) != 0)
      return rc;
    // The items before the current one are complete: their lengths must be there. The loop
    // ends at the first missing key, so a damaged index costs at most one pass over the keys.
    for (int k = 0; k < index; ++k) {
      unsigned long long length = 0;
      if ((rc = ex.get(ObrParamItemSize(unsigned(k)), length)) != 0) return rc;
    }
  } else {
    count = 1;
    index = 0;
  }

  uint32_t word = 0;
  word = kObrParamWordKind.set(word, uint32_t(kind));
  word = kObrParamWordSubType.set(word, uint32_t(subType));
  word = kObrParamWordState.set(word, uint32_t(state));
  word = kObrParamWordRunStatus.set(word, uint32_t(runStatus));
  word = kObrParamWordHidden.set(word, hidden == 1);
  word = kObrParamWordBits23.set(word, uint32_t(bits23));
  word = kObrParamWordError.set(word, result < 0);

  QuvPyrkTaskProgress progress{};
  progress.status = kObrProgressWordState.set(progress.status, uint32_t(state));
  progress.status = kObrProgressWordRunStatus.set(progress.status, uint32_t(runStatus));
  progress.length = itemLength;
  progress.transferred = itemTransferred;
  progress.length_total = totalLength;
  progress.transferred_total = totalTransferred;
  progress.num_index = uint32_t(index);
  progress.num_total = count;
  progress.rest_sec = -1;
  progress.rest_sec_total = -1;

  // The kind completes the word; only a complete restore replaces what the object holds, so a
  // failed re-read (Start) leaves a live task as it was.
  QuvPyrkTaskParam param{word};
  if ((rc = postrestore(ex, param)) != 0) return rc;
  Lock lock(m_paramMutex);
  m_result = result;
  m_priority = priority;
  m_param = param;
  m_progress = progress;
  return 0;
}

QuvPyrkTaskParam ObrTask::getParam() const {
  Lock lock(m_paramMutex);
  return m_param;
}

void ObrTask::setParam(const QuvPyrkTaskParam& param) {
  Lock lock(m_paramMutex);
  m_param = param;
}

QuvPyrkTaskState ObrTask::getState() const {
  return QuvPyrkTaskState(kObrParamWordState.get(getParam().value));
}

QuvPyrkTaskRunState ObrTask::getRunStatus() const {
  return QuvPyrkTaskRunState(kObrParamWordRunStatus.get(getParam().value));
}

QuvPyrkTaskSubType ObrTask::getSubType() const {
  return QuvPyrkTaskSubType(kObrParamWordSubType.get(getParam().value));
}

int ObrTask::getExtParam() const {
  return int(kObrParamWordExt.get(getParam().value));
}

bool ObrTask::isVisible() const {
  return kObrParamWordHidden.get(getParam().value) == 0;
}

void ObrTask::putState(QuvPyrkTaskState state) {
  m_param.value = kObrParamWordState.set(m_param.value, uint32_t(state));
  m_progress.status = kObrProgressWordState.set(m_progress.status, uint32_t(state));
}

void ObrTask::putRunStatus(QuvPyrkTaskRunState runStatus) {
  m_param.value = kObrParamWordRunStatus.set(m_param.value, uint32_t(runStatus));
  m_progress.status = kObrProgressWordRunStatus.set(m_progress.status, uint32_t(runStatus));
}

void ObrTask::announce() {
  QuvPyrkTaskParam param = getParam();
  m_broadcaster.Broadcast(QUV_PYRK_TASK_EVENT_CHANGED, m_taskId, param);
}

void ObrTask::tellListeners(bool cancelled) {
  Lock lock(g_listeners_mutex);
  for (IObrTaskListener* listener : m_listeners) {
    if (cancelled) {
      listener->TaskCancelled(*this);
    } else {
      listener->TaskRunStateChanged(*this);
    }
  }
}

int ObrTask::setState(QuvPyrkTaskState state) {
  if (getState() == state) return 0;
  int rc = ObrParamTransaction::set(m_taskId, kObrParamState, int(state));
  if (rc != 0) return rc;
  {
    Lock lock(m_paramMutex);
    putState(state);
  }
  announce();
  return 0;
}

int ObrTask::setState2(QuvPyrkTaskState state, int error) {
  {
    ObrParamTransaction t(m_taskId);
    int rc = t.open();
    if (rc == 0) rc = t.set(kObrParamState, int(state));
    if (rc == 0) rc = t.set(kObrParamResult, error);
    if (rc == 0) rc = t.commit();
    if (rc != 0) return rc;
  }
  {
    Lock lock(m_paramMutex);
    putState(state);
    m_param.value = kObrParamWordError.set(m_param.value, error < 0);
    m_result = error;
  }
  announce();
  return 0;
}

int ObrTask::setRunStatus(QuvPyrkTaskRunState runStatus, QuvPyrkTaskRunState* out, bool,
                          bool notify) {
  int stored = 0;
  int rc = ObrParamExtraction::get(m_taskId, kObrParamRunStatus, stored);
  if (rc != 0) return rc;
  {
    Lock lock(m_paramMutex);
    putRunStatus(runStatus);
  }
  if (out) *out = runStatus;
  int answer = ObrParamTransaction::set(m_taskId, kObrParamRunStatus, int(runStatus));
  if (notify) announce();
  tellListeners(false);
  return answer;
}

int ObrTask::setStateAndRunStatus(QuvPyrkTaskState state, QuvPyrkTaskRunState runStatus,
                                  int error) {
  // One transaction: a process that dies in between must not leave a run status that says the
  // work is done beside a state that says it is not.
  int stored = 0;
  int rc = ObrParamExtraction::get(m_taskId, kObrParamRunStatus, stored);
  if (rc != 0) return rc;
  {
    ObrParamTransaction t(m_taskId);
    rc = t.open();
    if (rc == 0) rc = t.set(kObrParamRunStatus, int(runStatus));
    if (rc == 0) rc = t.set(kObrParamState, int(state));
    if (rc == 0 && error != 0) rc = t.set(kObrParamResult, error);
    if (rc == 0) rc = t.commit();
    if (rc != 0) return rc;
  }
  {
    Lock lock(m_paramMutex);
    putRunStatus(runStatus);
    putState(state);
    if (error != 0) {
      m_param.value = kObrParamWordError.set(m_param.value, error < 0);
      m_result = error;
    }
  }
  tellListeners(false);
  announce();
  return 0;
}

int ObrTask::setResult(int result) {
  int rc = ObrParamTransaction::set(m_taskId, kObrParamResult, result);
  if (rc != 0) return rc;
  Lock lock(m_paramMutex);
  m_result = result;
  m_param.value = kObrParamWordError.set(m_param.value, result < 0);
  return 0;
}

int ObrTask::setSubType(QuvPyrkTaskSubType subType) {
  {
    Lock lock(m_paramMutex);
    m_param.value = kObrParamWordSubType.set(m_param.value, uint32_t(subType));
  }
  return ObrParamTransaction::set(m_taskId, kObrParamSubType, int(subType));
}

void ObrTask::setExtParam(int value) {
  Lock lock(m_paramMutex);
  m_param.value = kObrParamWordExt.set(m_param.value, uint32_t(value));
}

int ObrTask::getResult() const {
  Lock lock(m_paramMutex);
  return m_result;
}

int ObrTask::getErrorResult() const {
  Lock lock(m_paramMutex);
  return kObrParamWordState.get(m_param.value) == QUV_PYRK_TASK_STATE_STOPPED ? m_result : 0;
}

void ObrTask::Run(mox::thread::Mutex& runMutex, mox::thread::Cond& runCond) {
  {
    Lock lock(m_runMutex);
    m_running = true;
  }
  runMutex.Lock();
  execute();
  runCond.NotifyAll();
  {
    Lock lock(m_runMutex);
    m_running = false;
    m_runCond.NotifyAll();
  }
  runMutex.Unlock();
}

void ObrTask::WaitForNotRunning(int ms) {
  Lock lock(m_runMutex);
  while (m_running) m_runCond.Wait(ms);
}

int ObrTask::execute() {
  if (ObrUT::isShutdownRequested()) return 0;
  for (;;) {
    ObrAct* act = createNewActor();
    if (!act) {
      ObrLogError(kObrUnitTaskExecute, kLocNoAct, "\n");
      setState2(QUV_PYRK_TASK_STATE_STOPPED, kObrErrNoAct);
      return kObrErrNoAct;
    }
    // The act listens only now that it is whole. A cancellation that came before (an executor
    // freeing this worker just as the run began) never reached it: the run ends as a cancelled
    // one without the act running. One that comes later reaches the act.
    act->attachToTask();
    int answer = isCanceled() ? kObrErrCanceled : act->execute();
    if (answer >= 0 || answer == kObrActStopQuietly) m_retryPauseMs = kRunPauseMs;
    if (answer == kObrErrCanceled && ObrUT::isShutdownRequested()) {
      // Cancelled by the service's end: the task stays as stored, and the next start resumes it.
      dispose(act);
      return answer;
    }
    if (answer == kObrActStopQuietly || answer == kObrErrCanceled) {
      setState2(QUV_PYRK_TASK_STATE_STOPPED, 0);
      dispose(act);
      return answer;
    }
    if (answer == kObrActRetry) {
      dispose(act);
      ObrUT::sleep(kRunPauseMs);
      if (ObrUT::isShutdownRequested()) return 0;
      if (isCanceled()) {
        setState2(QUV_PYRK_TASK_STATE_STOPPED, 0);
        return kObrActRetry;
      }
      continue;
    }
    if (answer >= 0) {
      // The act's work is done; a task that cannot say so on disk stays running and the next
      // start runs it again.
      int rc = setState(QUV_PYRK_TASK_STATE_FINISHED);
      dispose(act);
      if (rc != 0) {
        ObrLogErrorCode(kObrUnitTaskExecute, kLocFinishWrite, rc);
        return rc;
      }
      return answer;
    }
    if (act->isPending()) {
      setState(QUV_PYRK_TASK_STATE_WAITING);
      dispose(act);
      pauseAfterFailure();
      return answer;
    }
    setState2(QUV_PYRK_TASK_STATE_STOPPED, answer);
    dispose(act);
    return answer;
  }
}

void ObrTask::pauseAfterFailure() {
  unsigned pause = m_retryPauseMs.load();
  m_retryPauseMs = std::min(pause * 2, kRunPauseMaxMs);
  for (unsigned slept = 0; slept < pause; slept += kRunPauseMs) {
    // A stop, a cancellation (an unregistration waits for this run to end) or the service's end
    // ends the pause at its next slice.
    if (slept > 0 && (ObrUT::isShutdownRequested() || isCanceled() ||
                      getState() != QUV_PYRK_TASK_STATE_WAITING))
      return;
    ObrUT::sleep(kRunPauseMs);
  }
}

int ObrTask::Start() {
  QuvPyrkTaskState state = getState();
  if (state == QUV_PYRK_TASK_STATE_RUNNING || state == QUV_PYRK_TASK_STATE_FINISHED) return 0;
  // The reader closes before the transaction below opens: task locks are not recursive.
  int rc = recovery();
  if (rc != 0) return rc;
  if (getState() == QUV_PYRK_TASK_STATE_FINISHED) return 0;
  // Cleared before the task is waiting: a worker may fetch it at once, and its run must not take
  // the last run's cancellation for its own.
  {
    RLock lock(g_cancel_mutex);
    m_cancelled = false;
  }
  m_retryPauseMs = kRunPauseMs;
  return setState2(QUV_PYRK_TASK_STATE_WAITING, 0);
}

int ObrTask::Stop(bool keepWaiting) {
  switch (getState()) {
    case QUV_PYRK_TASK_STATE_WAITING:
      if (keepWaiting) return 0;
      return setState2(QUV_PYRK_TASK_STATE_STOPPED, 0);
    case QUV_PYRK_TASK_STATE_RUNNING:
      return Cancel();
    default:
      return 0;
  }
}

int ObrTask::Cancel() {
  {
    RLock lock(g_cancel_mutex);
    if (!m_cancelAllowed && !ObrUT::isShutdownRequested()) return kObrErrInvalidState;
    if (m_cancelled) return 0;
    m_cancelled = true;
  }
  tellListeners(true);
  return 0;
}

bool ObrTask::CanCancel() const {
  RLock lock(g_cancel_mutex);
  return m_cancelAllowed || ObrUT::isShutdownRequested();
}

void ObrTask::ProhibitCancel() {
  RLock lock(g_cancel_mutex);
  m_cancelAllowed = false;
}

void ObrTask::AllowCancel() {
  RLock lock(g_cancel_mutex);
  m_cancelAllowed = true;
}

bool ObrTask::isCanceled() const {
  RLock lock(g_cancel_mutex);
  return m_cancelled;
}

int ObrTask::notifyEvent(QuvPyrkNotifyEvent event, int arg) {
  switch (event) {
    case QUV_PYRK_NOTIFY_EVENT_IMAGE_READY:
      if (getRunStatus() != QUV_PYRK_TASK_RUN_STATE_TRANSFERRED) return kObrErrInvalidState;
      if (arg != 0) return setState2(QUV_PYRK_TASK_STATE_STOPPED, arg);
      return setRunStatus(QUV_PYRK_TASK_RUN_STATE_IMAGE_READY, nullptr, false, true);
    case QUV_PYRK_NOTIFY_EVENT_COMPLETED:
      if (arg == 0 && getRunStatus() == QUV_PYRK_TASK_RUN_STATE_DONE &&
          getState() == QUV_PYRK_TASK_STATE_FINISHED) {
        return 0;
      }
      if (getRunStatus() != QUV_PYRK_TASK_RUN_STATE_IMAGE_READY) return kObrErrInvalidState;
      if (arg != 0) return setState2(QUV_PYRK_TASK_STATE_STOPPED, arg);
      return setStateAndRunStatus(QUV_PYRK_TASK_STATE_FINISHED, QUV_PYRK_TASK_RUN_STATE_DONE, 0);
    default:
      return 0;
  }
}

int ObrTask::recovery() {
  ObrParamExtraction ex(m_taskId);
  int rc = ex.open();
  if (rc != 0) return rc;
  return Restore(ex);
}

void ObrTask::setPriority(uint64_t priority) {
  Lock lock(m_paramMutex);
  m_priority = priority;
}

uint64_t ObrTask::getPriority() const {
  Lock lock(m_paramMutex);
  return m_priority;
}

int ObrTask::getUserId(int& out) const {
  Lock lock(m_paramMutex);
  out = m_userId;
  return 0;
}

void ObrTask::setUserId(int userId) {
  Lock lock(m_paramMutex);
  m_userId = userId;
}

int ObrTask::SetAutoDelete(bool autoDelete) {
  return ObrParamTransaction::set(m_taskId, kObrParamAutoDelete, autoDelete);
}

int ObrTask::SetIgnored(bool ignored) {
  return ObrParamTransaction::set(m_taskId, kObrParamIgnored, ignored);
}

void ObrTask::restoreUserId(const ObrParamExtraction& ex) {
  int userId = 0;
  if (ex.get(kObrParamUserId, userId) == 0) setUserId(userId);
}

bool ObrTask::lowerFetchLock() {
  int word = m_fetchLock.load();
  while ((word & kFetchCountMask) != 0) {
    if (m_fetchLock.compare_exchange_weak(word, word - 1)) {
      return word - 1 == kFetchDropped;
    }
  }
  return false;
}

bool ObrTask::markDropped() {
  // One atomic word for both, so that exactly one of the dropping queue and the last holder
  // sees "dropped and not held".
  int word = m_fetchLock.fetch_or(kFetchDropped);
  return word == 0;
}

void ObrTask::AddListener(IObrTaskListener& listener) {
  Lock lock(g_listeners_mutex);
  m_listeners.insert(&listener);
}

void ObrTask::RemoveListener(IObrTaskListener& listener) {
  Lock lock(g_listeners_mutex);
  m_listeners.erase(&listener);
}

}  // namespace obr
