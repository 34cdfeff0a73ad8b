// Runs transfer tasks on a fixed pool of worker threads "QuvPyrkWorkerThread" (priority 700, a
// 32 KiB stack asked; the platform raises it to its floor). Each worker fetches the next task
// from its subclass (the download or the upload executor, which choose among their queues),
// marks it running and runs it to the end of one run; with nothing to fetch it sleeps on the
// executor's condition until woken, without a time limit and without polling.
//
// Locks, in the order they nest: the task manager's service lock; m_mutex (the executor mutex,
// with m_cond); m_rmutex (the executor recursive mutex, which every change and every walk of the
// subclass's queues holds); a queue mutex. The active-task list has a recursive mutex of its own,
// taken alone or after m_mutex. Task events (the queues' insertions and removals, StartAll's
// starts) are announced after m_mutex and m_rmutex are released, so a listener may walk the
// executors from any thread.
// A task's listeners are called under the task class's listener mutex, and the download
// executor's run-status hook, called there, takes m_mutex and m_rmutex. So nothing here holds
// m_mutex or m_rmutex while it calls into a task's listeners: ReserveWorker, Stop and StopAll
// choose their tasks under the locks and cancel or stop them after releasing them. The pointers
// stay good because the task manager calls these under its service lock, which every removal of
// a task also takes.
#pragma once

#include <atomic>
#include <functional>

#include "mox/thread.h"
#include "pyrk/base/obr_allocator.h"
#include "pyrk/tasks/obr_task_queue.h"

namespace obr {

class ObrTask;

class IObrTaskRunnable {
 public:
  virtual ~IObrTaskRunnable() = default;
  virtual void Run() = 0;
};

class ObrTaskPooledExecutor : public IObrTaskRunnable {
 public:
  static constexpr int kWorkerPriority = 700;
  static constexpr unsigned kWorkerStackSize = 32 * 1024;

  // The workers exist but are not started; the stop flag is set.
  explicit ObrTaskPooledExecutor(unsigned workerCount);
  // Shutdown (or Abort and the end of every worker) comes first.
  ~ObrTaskPooledExecutor() override;
  ObrTaskPooledExecutor(const ObrTaskPooledExecutor&) = delete;
  ObrTaskPooledExecutor& operator=(const ObrTaskPooledExecutor&) = delete;

  // Starts every worker: 0. A worker that cannot start (a thread error as 0x80020000 + errno, or
  // kObrErrNoMemory for a missing worker) shuts the executor down and is returned. After
  // Shutdown there are no workers: 0, nothing started.
  int Startup();
  // Stop flag, all woken, every worker joined and deleted. A worker running a task ends after
  // that run; nothing is cancelled.
  void Shutdown();
  // Stop flag and all woken; no new task is fetched, running ones end their run; nothing joined.
  void Abort();

  // Inserts the task into the queue, announces it (insertedTask) and then wakes one worker: 0,
  // or the queue's refusal.
  int addTask(ObrTaskQueue& queue, ObrTask& task);
  // The task's fetch-lock count up (down unless 0); one worker woken. A task that a full queue
  // dropped while this was its last hold is released by allowTaskFetch.
  void prohibitTaskFetch(ObrTask& task);
  void allowTaskFetch(ObrTask& task);
  bool isExist(const ObrTaskQueue& queue, const std::function<bool(ObrTask*)>& predicate) const;

  // Frees a worker for a task just started: when every worker is busy, the running task that
  // matters least is cancelled (a postponable one; by kind, Tesvin first; then the lowest
  // priority; then the newest id), its run waited for without a time limit and the task started
  // again (waiting). Then one worker is woken: 0. kObrErrNoSuchTask when no running task could be
  // cancelled, after as many attempts as there are running tasks; then nobody is woken.
  int ReserveWorker();
  // Start on every task of the queues (outside the executor's locks, each task held from the
  // workers and from release by a full queue meanwhile; the task manager's service lock keeps
  // removals out), then all workers woken. Always 0.
  int StartAll();
  // Stop(false) on the task with that id: its answer, or kObrErrNoSuchTask.
  int Stop(int taskId);
  // Stop(keepWaiting) on every task of the queues; nobody woken. Always 0.
  int StopAll(bool keepWaiting);
  unsigned GetActiveTaskCount() const;
  // Whether somebody other than a worker keeps the task from being fetched (a fetch lock of the
  // task manager, the patch hold): its fetch-lock count beyond a worker's own hold.
  bool IsFetchHeld(const ObrTask& task) const;
  // Returns once no worker holds the task any more: a worker that ran it touches it (its
  // listeners, its fetch lock) for a moment after WaitForNotRunning has returned, so whoever
  // releases a task taken out of the queues calls this first. At once for a task no worker
  // fetched.
  void WaitForWorkerDone(const ObrTask& task);

  // The subclass's walks under m_rmutex.
  void ForEach(const std::function<void(ObrTask*)>& fn);
  void ForEach(const std::function<void(const ObrTask*)>& fn) const;
  bool FindIf(ObrTask*& out, const std::function<bool(ObrTask*)>& predicate) const;
  void Copy(ObrTaskList& out) const;
  void CopyIf(ObrTaskList& out, const std::function<bool(ObrTask*)>& predicate) const;
  // Take the tasks (the matching ones) out of the queues onto the end of out, then announce
  // each removal (deletedTask) after the executor's locks, in that order. The caller owns them
  // and releases each only after WaitForWorkerDone.
  void Remove(ObrTaskList& out);
  void RemoveIf(ObrTaskList& out, const std::function<bool(ObrTask*)>& predicate);

  // The loop of every worker thread.
  void Run() override;

 protected:
  // Called by a worker with m_mutex and m_rmutex held.
  virtual bool fetchTask(ObrTask*& out) = 0;
  // On the worker, around the run, without executor locks.
  virtual void preRun(ObrTask&) {}
  virtual void postRun(ObrTask&) {}
  // The subclass's queues, read under m_rmutex held by the caller.
  virtual void forEach(const std::function<void(ObrTask*)>& fn) = 0;
  virtual void forEach(const std::function<void(const ObrTask*)>& fn) const = 0;
  virtual bool findIf(ObrTask*& out, const std::function<bool(ObrTask*)>& predicate) const = 0;
  virtual void copy(ObrTaskList& out) const = 0;
  virtual void copyIf(ObrTaskList& out, const std::function<bool(ObrTask*)>& predicate) const = 0;
  virtual void remove(ObrTaskList& out) = 0;
  virtual void removeIf(ObrTaskList& out, const std::function<bool(ObrTask*)>& predicate) = 0;
  // The queue of the subclass's that holds tasks of this one's kind.
  virtual ObrTaskQueue& queueOf(const ObrTask& task) = 0;

  mox::thread::Mutex& executorMutex() const { return m_mutex; }
  mox::thread::RMutex& recursiveMutex() const { return m_rmutex; }
  // Wakes one idle worker; the caller holds executorMutex().
  void wakeWorker() { m_cond.Notify(); }

  // The walks of one queue that both subclasses make, in id order.
  static bool findIn(const ObrTaskQueue& queue, ObrTask*& out,
                     const std::function<bool(ObrTask*)>& predicate);
  static void copyFrom(const ObrTaskQueue& queue, ObrTaskList& out,
                       const std::function<bool(ObrTask*)>& predicate);

 private:
  class Worker : public mox::thread::Thread {
   public:
    explicit Worker(IObrTaskRunnable& runnable)
        : Thread(kWorkerPriority, kWorkerStackSize, "QuvPyrkWorkerThread"), m_runnable(runnable) {}
    void Run() override { m_runnable.Run(); }

   private:
    IObrTaskRunnable& m_runnable;
  };

  // The tasks running on the workers, one slot per worker.
  class ActiveTaskList {
   public:
    explicit ActiveTaskList(unsigned capacity);
    ~ActiveTaskList();
    ActiveTaskList(const ActiveTaskList&) = delete;
    ActiveTaskList& operator=(const ActiveTaskList&) = delete;

    // Into the lowest free slot (out of any slot it held first): false when none is free.
    bool AddTask(ObrTask& task);
    // Clears the first slot holding the task: false when none does.
    bool RemoveTask(ObrTask& task);
    unsigned GetCount() const;
    // The running task to cancel first (see ReserveWorker): kObrErrNoSuchTask with none.
    int ChooseLowestPriorityTask(ObrTask*& out) const;

   private:
    mutable mox::thread::RMutex m_mutex{""};
    const unsigned m_capacity;
    ObrTask** m_slots;
    unsigned m_count = 0;
  };

  bool stopping() const;
  void stopTasks(bool keepWaiting);

  mutable mox::thread::Mutex m_mutex{"QuvObrTaskPooledExecutor"};
  mox::thread::Cond m_cond{m_mutex, "QuvObrTaskPooledExecutor"};
  // Woken under m_mutex when a worker lets go of a task (ReserveWorker, WaitForWorkerDone).
  mox::thread::Cond m_runEnded{m_mutex, "QuvObrTaskPooledExecutor"};
  // The tasks that workers hold, from their fetch to their last step; under m_mutex.
  obrvector<const ObrTask*> m_held;
  mutable mox::thread::RMutex m_rmutex{"QuvObrTaskPooledExecutor"};
  std::atomic<bool> m_stop{true};  // written under m_mutex; read without it at the loop's top
  obrvector<Worker*> m_workers;    // changed by Startup and Shutdown on the owner's thread
  ActiveTaskList m_active;
};

}  // namespace obr
