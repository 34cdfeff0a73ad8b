// Runs the transfer service's background jobs (file sizing, the patch check) one after another
// on a thread of its own, "QuvPyrkJobThread" (priority 700, 16,384 bytes of stack asked; the
// platform raises it to its floor). Jobs wait in a first-in, first-out queue of at most 10
// entries; the job being run is not counted. A job leaves the queue either to be run (Run, then
// Finished with Run's result) or dropped by a cancel, an abort or the manager's end: a dropped job
// is never run nor told Finished.
//
// One process-wide manager: the service's start-up creates it (init), its termination deletes it
// (term). The queue and the current-job slot are guarded by the queue mutex; a job's Run and
// Finished are called without it, its Cancel with it held (so a job's Cancel must not call back
// into the manager). Lock order: the queue mutex before a job's own lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "mox/shared_ptr.h"
#include "mox/thread.h"
#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_job.h"
#include "pyrk/tasks/obr_task_pooled_executor.h"

namespace obr {

class ObrJobManager : public IObrTaskRunnable {
 public:
  using JobPtr = mox::common::SharedPtr<ObrJob>;

  static constexpr unsigned kMaxQueued = 10;
  static constexpr int kThreadPriority = 700;
  static constexpr unsigned kThreadStackSize = 16384;
  static constexpr const char* kThreadName = "QuvPyrkJobThread";

  // The manager, or null before init and after term.
  static ObrJobManager* getInstance();
  // Creates the manager and starts its thread: 0; kObrErrAlreadyStarted when one exists. When
  // the thread cannot start (0x80020000 + errno) or the manager cannot be allocated
  // (kObrErrNoMemory) nothing is left behind, so init may be tried again.
  static int init();
  // Stops and joins the thread (a running job finishes first), then deletes the manager; queued
  // jobs are released without being run. Always 0, also without a manager.
  static int term();
  // Abort() on the manager when there is one. Always 0.
  static int abort();
  // PushJob and CancelJob on the manager; kObrErrNotStarted without one.
  static int Enqueue(JobPtr job);
  static int Cancel(JobPtr job);

  // A thread for this manager, started: 0, or the start's failure with no thread kept. 0 at once
  // when the manager has a thread.
  int Initialize();
  // Stops, joins and deletes the thread, keeping the manager and its queue. 0.
  int Terminate();
  // Cancel() on every queued job, which is then dropped; Cancel() on the current job unless it is
  // cancelled already; the thread woken. 0.
  int Abort();
  // Appends the job: 0. A full queue: the "[PYRK] ERROR [1009][156]" line and kObrErrFailed,
  // nothing changed. An empty pointer: 0, nothing queued.
  int PushJob(JobPtr job);
  // Drops the earliest queued entry of the job (its Cancel is not called); when none is queued
  // and it is the current job, calls its Cancel() (the job runs on and is told Finished). 0.
  int CancelJob(JobPtr job);
  // Whether the job is being run, or queued while the job thread's loop goes on: a caller
  // waiting for Finished stops waiting when the manager no longer holds the job (it was dropped,
  // or the loop has ended and will never run it).
  bool Holds(const ObrJob* job) const;

  // The job thread's loop: ends when the service's shutdown is requested or the thread is asked
  // to stop.
  void Run() override;

 private:
  class JobThread : public mox::thread::Thread {
   public:
    explicit JobThread(ObrJobManager& manager)
        : Thread(kThreadPriority, kThreadStackSize, kThreadName), m_manager(manager) {}
    void Run() override { m_manager.Run(); }

   private:
    ObrJobManager& m_manager;
  };

  ObrJobManager();
  ~ObrJobManager() override;
  ObrJobManager(const ObrJobManager&) = delete;
  ObrJobManager& operator=(const ObrJobManager&) = delete;

  // Under m_mutex: whether the loop is to end.
  bool stopRequested() const;

  static std::atomic<ObrJobManager*> m_instance;

  JobThread* m_thread = nullptr;  // changed only by the owner's thread while the loop is not on
  obrlist<JobPtr> m_queue;
  mutable mox::thread::Mutex m_mutex{kThreadName};
  mox::thread::Cond m_cond{m_mutex, kThreadName};
  JobPtr m_current;
  bool m_stop = false;   // under m_mutex; set by Terminate
  bool m_ended = false;  // under m_mutex; set when the loop returns, cleared by Initialize
};

}  // namespace obr
