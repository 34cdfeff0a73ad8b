// One update task: the download of a system-software image through the transfer service, followed
// through a fixed sequence of phases. The task worker runs DoTask once; other threads start,
// cancel and query it through the task manager, and the queue's transfer-service listener cancels
// it when its transfer task is removed.
//
// Threads and locks: the phase mutex guards the phase, the progress table, the error code, the
// cancel flag and the download task. Nothing calls the transfer service while holding it: a call
// that can unregister a transfer task would report the removal, on the same thread, to the
// queue's listener, which takes the queue mutex and then this mutex. Notifications read what they
// send under the mutex and go out after it. The waits of phases 0, 4 to 8 and 11 are on the phase
// condition (Start, DoUpdate, Cancel and phase changes signal it); phase 2 polls every 500 ms of
// the daemon's clock on it, so that a Cancel ends the poll at once. A run ends in phase 3 (the
// download complete), also when it begins there, and at once in phase 11 when it begins there (a
// task rebuilt after a restart): nothing would ever move such a task on, and the worker it held
// runs no later task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mox/thread.h"
#include "update/download_task.h"
#include "update/quv_upsrv.h"

namespace quv::Updater::Update {

enum TaskPhase : int32_t {
  kPhaseWaitForStart = 0,
  kPhaseStartDownload = 1,
  kPhaseWaitForDownload = 2,
  kPhaseGetEula = 3,
  kPhaseWriteDakImage = 4,
  kPhaseWaitForEula = 5,
  kPhaseWaitForUpdate = 6,
  kPhaseDoUpdate = 7,
  kPhaseWaitForReboot = 8,
  kPhaseNotifyCompletion = 9,
  kPhaseDone = 10,
  kPhaseFatalError = 11,
};
inline constexpr int kPhaseCount = 12;

// Who asked for a task; a task rebuilt at start-up from a transfer task is kRequesterRestore.
enum TaskRequester : int32_t {
  kRequesterNone = 0,
  kRequesterRestore = 5,
};

// The poll period of a download, in milliseconds of the daemon's clock.
inline constexpr int kDownloadPollMs = 500;
// The ratio of a transfer that has all its bytes but is not yet reported complete.
inline constexpr float kRatioUntilComplete = 0.99f;

class Task {
 public:
  Task();
  explicit Task(int32_t id);
  // Unregisters the transfer task unless in phase 8 (waiting for the reboot).
  virtual ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // The run: on the task worker, once. 0, kTaskErrCanceled, or the failure that ended phase 2 or 9.
  int DoTask();
  // One phase's step once (0, 1, 2 and 9; others 0).
  int DoTask(TaskPhase phase);

  // 0; kTaskErrCanceled after Cancel; kTaskErrPhase when not in phase 0 (6 for DoUpdate).
  int Start();
  int DoUpdate();
  // Sets the cancel flag and wakes the run; 0 always.
  int Cancel();

  TaskPhase GetPhase();
  // Progress of the current phase (phase 2 asks the transfer service). kTaskErrNullArgument.
  int GetProgress(QuvUpsrvUpdateProgressParams* out);
  // The stored record of a phase; phase 4 leaves `out` alone. kTaskErrNullArgument for a null
  // `out` or a phase out of range.
  int GetProgress(TaskPhase phase, QuvUpsrvUpdateProgressParams* out);
  int GetFeatureList(std::string& out);
  int IsEulaReuired(bool* out);
  int GetEula(std::string& out);
  int AcceptEula();

  bool HasDownloadItem(const DownloadItem& item);
  int GetDownloadItems(std::vector<DownloadItem>& out);
  TaskSrcType GetSrcType();
  void SetSrcType(TaskSrcType type);
  TaskFileType GetFileType();
  void SetFileType(TaskFileType type);
  uint32_t GetSdkVersion();
  void Dump() {}

  // The queue's access.
  int32_t GetId() const { return m_id; }
  void SetId(int32_t id) { m_id = id; }
  TaskRequester GetRequester();
  void SetRequester(TaskRequester requester);
  int32_t GetErrorCode();
  DownloadTask GetDownloadTask();
  void SetDownloadTask(const DownloadTask& task);
  int32_t GetPyrkTaskId();
  bool IsCanceled();
  bool IsBusy();
  // A task rebuilt from a transfer task: its phase (and error 1 in phase 11), before it is listed.
  void Restore(TaskPhase phase, int32_t errorCode);
  // The destructor leaves the transfer task registered (a queue freed with tasks still listed).
  void KeepTransferTask();

 private:
  int changePhase(TaskPhase next);  // phase mutex held
  void markComplete(TaskPhase phase);
  int waitForStart();
  int startDownload();
  int waitForDownload();
  static bool pollEnds(void* self);
  int waitForReboot();
  int notifyCompletion();
  int processFatalError(TaskPhase failed);
  int waitInPhase(TaskPhase phase);
  int getDownloadProgress(QuvUpsrvUpdateProgressParams* out);
  // `asked` turns true once the transfer service answered (`out` then holds its figures).
  int getDownloadProgress(QuvUpsrvUpdateProgressParams* out, bool* asked);
  int getImageWriteProgress(QuvUpsrvUpdateProgressParams* out);
  int cleanPyrkTaskQueue();

  int32_t m_id = -1;
  TaskPhase m_phase = kPhaseWaitForStart;
  QuvUpsrvUpdateProgressParams m_progress[kPhaseCount] = {};
  TaskRequester m_requester = kRequesterNone;
  int32_t m_errorCode = 0;
  bool m_canceled = false;
  bool m_busy = false;
  bool m_keepTransferTask = false;
  mox::thread::Mutex m_phaseMutex{"quv::UpdateTask::Phase::Mutex"};
  mox::thread::Cond m_phaseCond{m_phaseMutex, "quv::UpdateTask::Phase::Cond"};
  mox::thread::Mutex m_busyMutex{"quv::UpdateTask::Busy::Mutex"};
  mox::thread::Cond m_busyCond{m_busyMutex, "quv::UpdateTask::Busy::Cond"};
  DownloadTask m_downloadTask;
  std::string m_featureListUrl;
};

}  // namespace quv::Updater::Update
