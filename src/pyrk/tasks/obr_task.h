// One transfer task in memory: the base of the download, upload and Tesvin task kinds
// (obr_task_download.h, obr_task_upload.h, obr_task_tesvin.h). The factory builds a task and
// fills it from its parameter database with Restore; the task manager, the queues and the
// executors hold it by pointer and Release deletes it.
//
// The object mirrors its database. State, error result and run status live in the param word
// (QuvPyrkTaskParam, obr_task_param.h) and in keys 101, 104 and 109; every change of state or
// error result is written first and then announced as message 4 through the broadcaster, so a
// callback finds the database already updated. A run-status change is written and announced
// when its caller asks for it.
//
// A worker runs a waiting task: it sets the state to running and calls Run, which creates one
// act per run (createNewActor; the acts are in pyrk/acts/) and maps the act's answer onto the
// task's state:
//   0 or more                    finished (error result untouched)
//   0x80990081, 0x8099000B       stopped, error 0
//   0x80990082                   a 100 ms pause and a new act; stopped, error 0, when the task
//                                was cancelled meanwhile; no limit on the number of retries
//   other, act pending           waiting again (error result untouched), then a pause: 100 ms,
//                                doubled by each such run in a row up to 60 s, back to 100 ms
//                                after a run that ends well or a Start
//   other, act not pending       stopped with that error
//   no act                       stopped with 0x80990050
// Once the service is shutting down a run changes nothing: the task stays running on disk and
// in memory, and the task manager's next start sets it waiting.
//
// Threads and locks:
// - The param word, the progress record, the result, the priority and the user id sit under a
//   small per-task mutex that is never held while broadcasting, calling listeners or touching
//   the database.
// - g_cancel_mutex (recursive, one for all tasks) guards the cancelled and cancel-allowed flags.
// - g_listeners_mutex (one for all tasks, not recursive) guards every listener set and is held
//   while listeners run: a listener adds or removes no task listener from inside.
// - Whether a run is in progress is kept under a lock of its own with a condition, so
//   WaitForNotRunning waits for this task's run only, never for whatever the same worker runs
//   next. Code inside a run never waits for its own task.
// - The database accessors take the task's reader/writer lock (pyrk/base/obr_param.h), which is
//   not recursive: nothing here holds an accessor while opening another for the same task.
#pragma once

#include <atomic>
#include <cstdint>

#include "mox/thread.h"
#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_rest_time.h"
#include "pyrk/service/quv_pyrk.h"
#include "pyrk/tasks/obr_task_listener.h"

namespace obr {

class ObrAct;
class ObrParamExtraction;
class ObrTaskContentId;
class ObrTaskEventBroadcaster;

class ObrTask : public ObrHeapObj, public IObrGameListener {
 public:
  // The task kinds (bits 0-3 of the param word and key 100).
  static constexpr int kTypeDownload = 1;
  static constexpr int kTypeUpload = 2;
  static constexpr int kTypeTesvin = 3;

  // Guards the cancelled and cancel-allowed flags of every task. Never destroyed.
  static mox::thread::RMutex& g_cancel_mutex;
  // Guards the listener set of every task and is held while listeners run. Never destroyed.
  static mox::thread::Mutex& g_listeners_mutex;

  // No database access; the factory calls Restore next.
  ObrTask(int taskId, ObrTaskEventBroadcaster& broadcaster);
  // The listeners are not told.
  ~ObrTask() override;
  ObrTask(const ObrTask&) = delete;
  ObrTask& operator=(const ObrTask&) = delete;

  void Release() { delete this; }

  // Game events: nothing here; the Tesvin kind passes them on.
  void GameDiscInserted(const obrstring&) override {}
  void GameDiscEjected(const obrstring&) override {}
  void GameWillStart(const obrstring&) override {}
  void GameStopped(const obrstring&) override {}
  void GameSuspended(const obrstring&) override {}
  void GameWillResume(const obrstring&) override {}

  virtual int getType() const = 0;
  // Whether a busy executor may stop this task to free a worker: as CanCancel here.
  virtual bool CanPostpone() const;
  // Calls the visitor's Visit for the concrete kind and returns its result.
  virtual int Accept(IObrTaskVisitor& visitor) = 0;
  // Rebuilds the object from the database that `extraction` has open. Required: keys 100 (1 to
  // 3), 107, 101, 120, 102, 104, and for an item index above 0 the length of every earlier
  // item; the others have defaults. 0, the first read error, or kObrErrFailed (logged) for
  // another kind. On failure the state, the progress and the priority stay as they were.
  virtual int Restore(ObrParamExtraction& extraction);
  virtual bool IsEqualContentID(const ObrTaskContentId& contentId) const;
  virtual bool IsEqualTitleID(const char* titleId) const;
  // A new act for one run, on the service heap; null when the task has none.
  virtual ObrAct* createNewActor() = 0;

  int getTaskId() const { return m_taskId; }

  // The param word and its fields.
  QuvPyrkTaskParam getParam() const;
  // Replaces the word in memory only.
  void setParam(const QuvPyrkTaskParam& param);
  QuvPyrkTaskState getState() const;
  QuvPyrkTaskRunState getRunStatus() const;
  QuvPyrkTaskSubType getSubType() const;
  int getExtParam() const;
  // Bit 21 (hidden) clear.
  bool isVisible() const;

  // Stores key 101 and announces; 0 and nothing else when the state already is that. A failed
  // write is returned and nothing changes.
  int setState(QuvPyrkTaskState state);
  // Stores keys 101 and 104 in one transaction, sets state, result and bit 26 and announces,
  // also when nothing changed. A failure is returned and nothing changes.
  int setState2(QuvPyrkTaskState state, int error);
  // Needs key 109 readable (its read error is returned, nothing changed); then sets the run
  // status in memory, gives it to `out` when not null, stores it, announces when `notify`,
  // tells the listeners (TaskRunStateChanged), and returns the store's result: a failed store
  // still changes memory and tells the listeners. The third argument has no effect.
  int setRunStatus(QuvPyrkTaskRunState runStatus, QuvPyrkTaskRunState* out, bool unused,
                   bool notify);
  // Needs key 109 readable; then stores the run status, the state and, when not 0, the error
  // result (with 0 the stored one stays) in one transaction, so that no crash can leave one
  // without the other. A failure is returned and nothing changes; otherwise memory follows, the
  // listeners are told and the pair is announced once.
  int setStateAndRunStatus(QuvPyrkTaskState state, QuvPyrkTaskRunState runStatus, int error);
  // Stores key 104, sets the result and bit 26; no announcement.
  int setResult(int result);
  // Sets bits 4-7, then stores key 107 and returns that write's result (the word keeps the new
  // value either way).
  int setSubType(QuvPyrkTaskSubType subType);
  // Bits 27-31 from the value's low five bits; memory only.
  void setExtParam(int value);
  int getResult() const;
  // The result while stopped, else 0.
  int getErrorResult() const;

  // A worker's run of the task, which it has set running. The worker's run mutex is held for
  // the whole run and its condition woken at the end.
  void Run(mox::thread::Mutex& runMutex, mox::thread::Cond& runCond);
  // One run: acts created, executed and their answers mapped (see the table above). Returns the
  // last act's answer, 0x80990050 without an act, 0 once shutting down, or a failed write of the
  // finished state (logged; the task then stays running).
  int execute();
  // A stopped or waiting task re-reads its database and, unless it is finished there, becomes
  // waiting with error 0 (announced even when it was waiting) and not cancelled. Running and
  // finished tasks: 0, nothing done. Errors of the re-read and of the write are returned.
  int Start();
  // Waiting and keepWaiting false: stopped with error 0. Running: Cancel's answer. Otherwise 0
  // and nothing changes.
  int Stop(bool keepWaiting);
  // Marks the task cancelled and tells the listeners the first time (the running act stops). No
  // state changes here. kObrErrInvalidState while cancelling is prohibited, unless the service
  // is shutting down.
  int Cancel();
  // Cancel allowed, or the service shutting down.
  bool CanCancel() const;
  void ProhibitCancel();
  void AllowCancel();
  bool isCanceled() const;
  // QUV_PYRK_NOTIFY_EVENT_IMAGE_READY needs run status 3, COMPLETED run status 7 (else
  // kObrErrInvalidState): a non-zero argument stops the task with it as its error; 0 moves an
  // image-ready task to run status 7 (announced) and a completed one to finished with run
  // status 4 (one announcement). COMPLETED with 0 on a task that already finished at run
  // status 4 answers 0 and changes nothing: a caller that died before it heard the answer sends
  // it again. The inner write's failure is returned. Other events: 0.
  int notifyEvent(QuvPyrkNotifyEvent event, int arg);
  // Returns once no run of this task is in progress (at once when none is). Each wait on the
  // run's end is bounded by ms when ms >= 1; the loop is not.
  void WaitForNotRunning(int ms);
  // Opens a reader on the database and restores from it: the open error or Restore's result.
  int recovery();

  // In memory only; larger runs first.
  void setPriority(uint64_t priority);
  uint64_t getPriority() const;
  // Always 0.
  int getUserId(int& out) const;
  void setUserId(int userId);
  // One-shot writes of keys 130 and 128 as 1 or 0: 0 or the write's error.
  int SetAutoDelete(bool autoDelete);
  int SetIgnored(bool ignored);

  // Above 0 the task is not fetched by a worker. Atomic: the queue and the executor change it
  // under different mutexes. Each holder (a worker from its fetch to its last step, the task
  // manager's fetch lock, the patch hook) raises it once and lowers it once.
  int getFetchLockCount() const { return m_fetchLock.load() & kFetchCountMask; }
  void raiseFetchLock() { m_fetchLock.fetch_add(1); }
  // Lowers the count unless it is 0. True exactly once: when this lowers the last hold of a task
  // that a full queue dropped meanwhile (markDropped); the caller then releases the task.
  [[nodiscard]] bool lowerFetchLock();
  // A full queue let go of the task. True when nobody holds it (count 0): the caller releases it
  // now; otherwise the last holder's lowerFetchLock answers true.
  [[nodiscard]] bool markDropped();

  // Kept once each, called in address order.
  void AddListener(IObrTaskListener& listener);
  // An absent listener is ignored.
  void RemoveListener(IObrTaskListener& listener);

  // Information and progress (obr_task_progress.cc).
  // The whole record from memory: item index from 1, the error only while stopped, the sub type
  // in bits 5-8. Always 0.
  int getProgress(QuvPyrkTaskProgress& out) const;
  // Keys 105, 106, 118 (and for uploads 306, 300): a failed open is returned with the record
  // untouched; missing keys give empty texts and 0 (service type 1).
  int getTaskInfo(QuvPyrkDownloadTaskInfo& out) const;
  int getTaskUploadInfo(QuvPyrkUploadTaskInfo& out) const;
  // One value by id: kObrErrInvalidArgument for an id of the other form or an index out of
  // range (0 to 31 for ids 10 to 14, else 0); kObrErrNotSupported for the free space (id 6),
  // which the task manager answers; a failed open or read is returned with out untouched. The
  // item count (id 3) fills only the low 32 bits of out. An empty stored text leaves out as it
  // was.
  int getTaskInfoValueInt(QuvPyrkTaskInfoValueId id, long long& out, unsigned index) const;
  int getTaskInfoValueString(QuvPyrkTaskInfoValueId id, obrstring& out, unsigned index) const;
  // A new item or transfer begins: lengths, counts, item index and count are taken over and the
  // estimates restart (complete: remaining 0; otherwise -1 until an estimate exists).
  void transferStarted(const ObrTaskProgressEx& progress);
  // Takes over both transferred counts and the item index; remaining seconds move when an
  // estimator reports (never on this processor, which has no cycle counter).
  void transferProgressed(const ObrTaskProgressEx& progress);
  void transferEnded(const ObrTaskProgressEx&) {}
  // Total length not 0 and all of it transferred.
  bool isProgressFinish() const;
  // The counter the estimators use from the next transferStarted on (this processor has none).
  void setRestTimeCounter(const ObrRestTime::Counter& counter);

 protected:
  // Reads the kind's own keys at the end of Restore and completes the param word being built.
  virtual int postrestore(ObrParamExtraction& extraction, QuvPyrkTaskParam& param) = 0;

  // Key 117 becomes the user id when it can be read.
  void restoreUserId(const ObrParamExtraction& extraction);

  // The kinds keep what they restore (content and title ids) under the same lock as the word.
  mox::thread::Mutex& paramMutex() const { return m_paramMutex; }

 private:
  // Broadcasts message 4 with the word as it is now.
  void announce();
  // Calls TaskRunStateChanged or TaskCancelled on every listener under g_listeners_mutex.
  void tellListeners(bool cancelled);
  // The pause of a failed run that stays waiting; doubles the next one.
  void pauseAfterFailure();
  // Sets the state bits of the word and of the progress record; the caller holds m_paramMutex.
  void putState(QuvPyrkTaskState state);
  void putRunStatus(QuvPyrkTaskRunState runStatus);

  const int m_taskId;
  ObrTaskEventBroadcaster& m_broadcaster;

  mutable mox::thread::Mutex m_paramMutex{"QuvObrTaskParam"};
  int m_userId = -1;
  int m_result = 0;
  QuvPyrkTaskParam m_param{0};
  // Item index from 0; the sub type and the error are not kept here.
  QuvPyrkTaskProgress m_progress{};
  ObrRestTime m_itemRest;
  ObrRestTime m_totalRest;
  uint64_t m_priority = 0;

  mutable mox::thread::Mutex m_runMutex{"QuvObrTaskRun"};
  mox::thread::Cond m_runCond{m_runMutex, "QuvObrTaskRun"};
  bool m_running = false;

  // Under g_cancel_mutex.
  bool m_cancelled = false;
  bool m_cancelAllowed = true;

  // Under g_listeners_mutex.
  obrset<IObrTaskListener*> m_listeners;

  // The fetch-lock count, and kFetchDropped once a full queue has dropped the task.
  static constexpr int kFetchDropped = 1 << 30;
  static constexpr int kFetchCountMask = kFetchDropped - 1;
  std::atomic<int> m_fetchLock{0};
  // The next pause after a failed run that stays waiting (ms): the worker's, reset by Start.
  std::atomic<unsigned> m_retryPauseMs{100};
};

}  // namespace obr
