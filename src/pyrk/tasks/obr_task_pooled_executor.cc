#include "pyrk/tasks/obr_task_pooled_executor.h"

#include <algorithm>

#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/tasks/obr_task.h"

namespace obr {
namespace {

using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;
using RLock = mox::thread::ScopedLock<mox::thread::RMutex>;

// A thread that cannot start answers the platform's positive error number; the service's
// callers count only negative results as failures, so it becomes the kernel family's code.
constexpr int32_t kKernelErrorBase = int32_t(0x80020000u);

}  // namespace

ObrTaskPooledExecutor::ActiveTaskList::ActiveTaskList(unsigned capacity)
    : m_capacity(capacity), m_slots(new ObrTask*[capacity]()) {}

ObrTaskPooledExecutor::ActiveTaskList::~ActiveTaskList() {
  delete[] m_slots;
}

bool ObrTaskPooledExecutor::ActiveTaskList::AddTask(ObrTask& task) {
  RLock lock(m_mutex);
  RemoveTask(task);
  for (unsigned i = 0; i < m_capacity; ++i) {
    if (!m_slots[i]) {
      m_slots[i] = &task;
      ++m_count;
      return true;
    }
  }
  return false;
}

bool ObrTaskPooledExecutor::ActiveTaskList::RemoveTask(ObrTask& task) {
  RLock lock(m_mutex);
  for (unsigned i = 0; i < m_capacity; ++i) {
    if (m_slots[i] == &task) {
      m_slots[i] = nullptr;
      --m_count;
      return true;
    }
  }
  return false;
}

unsigned ObrTaskPooledExecutor::ActiveTaskList::GetCount() const {
  RLock lock(m_mutex);
  return m_count;
}

int ObrTaskPooledExecutor::ActiveTaskList::ChooseLowestPriorityTask(ObrTask*& out) const {
  RLock lock(m_mutex);
  if (m_count == 0) return kObrErrNoSuchTask;
  // The first postponable task, else the first task at all.
  unsigned first = m_capacity;
  for (unsigned i = 0; i < m_capacity && first == m_capacity; ++i) {
    if (m_slots[i] && m_slots[i]->CanPostpone()) first = i;
  }
  for (unsigned i = 0; i < m_capacity && first == m_capacity; ++i) {
    if (m_slots[i]) first = i;
  }
  ObrTask* choice = m_slots[first];
  for (unsigned i = first + 1; i < m_capacity; ++i) {
    ObrTask* task = m_slots[i];
    if (!task || !task->CanPostpone()) continue;
    int kind = task->getType(), choiceKind = choice->getType();
    uint64_t priority = task->getPriority(), choicePriority = choice->getPriority();
    if (kind > choiceKind || (kind == choiceKind && (priority < choicePriority ||
                                                     (priority == choicePriority &&
                                                      task->getTaskId() > choice->getTaskId())))) {
      choice = task;
    }
  }
  out = choice;
  return 0;
}

ObrTaskPooledExecutor::ObrTaskPooledExecutor(unsigned workerCount) : m_active(workerCount) {
  m_workers.reserve(workerCount);
  m_held.reserve(workerCount);
  for (unsigned i = 0; i < workerCount; ++i) m_workers.push_back(new Worker(*this));
}

ObrTaskPooledExecutor::~ObrTaskPooledExecutor() {
  // A worker object is never deleted under its running thread: an executor that was only
  // aborted waits here for the last runs to end.
  Shutdown();
}

bool ObrTaskPooledExecutor::stopping() const {
  return m_stop.load() || ObrUT::isShutdownRequested();
}

int ObrTaskPooledExecutor::Startup() {
  {
    Lock lock(m_mutex);
    m_stop = false;
  }
  int rc = 0;
  for (Worker* worker : m_workers) {
    if (!worker) {
      rc = kObrErrNoMemory;
      break;
    }
    int started = worker->Start();
    if (started != 0) {
      rc = started < 0 ? started : kKernelErrorBase + started;
      break;
    }
  }
  if (rc != 0) Shutdown();
  return rc;
}

void ObrTaskPooledExecutor::Shutdown() {
  {
    Lock lock(m_mutex);
    m_stop = true;
    m_cond.NotifyAll();
  }
  for (Worker*& worker : m_workers) {
    if (!worker) continue;
    worker->Join();  // at once for a worker never started
    delete worker;
    worker = nullptr;
  }
  m_workers.clear();
}

void ObrTaskPooledExecutor::Abort() {
  Lock lock(m_mutex);
  m_stop = true;
  m_cond.NotifyAll();
}

void ObrTaskPooledExecutor::Run() {
  mox::thread::Mutex runMutex("run_mutex");
  mox::thread::Cond runCond(runMutex, "run_cond");
  while (!stopping()) {
    ObrTask* task = nullptr;
    {
      Lock lock(m_mutex);
      while (!stopping()) {
        m_rmutex.Lock();
        ObrTask* found = nullptr;
        bool fetched = fetchTask(found);
        if (fetched) {
          // No other worker fetches it while this one holds it.
          found->raiseFetchLock();
          m_held.push_back(found);
          task = found;
        }
        m_rmutex.Unlock();
        if (fetched) break;
        m_cond.Wait(0);
      }
    }
    if (!task) break;
    preRun(*task);
    task->setState(QUV_PYRK_TASK_STATE_RUNNING);
    m_active.AddTask(*task);
    task->Run(runMutex, runCond);
    m_active.RemoveTask(*task);
    postRun(*task);
    bool dropped = false;
    {
      Lock lock(m_mutex);
      dropped = task->lowerFetchLock();
      // The worker's last touch of the task, unless a full queue dropped it during the run: then
      // nobody else holds it any more.
      m_held.erase(std::find(m_held.begin(), m_held.end(), task));
      m_runEnded.NotifyAll();
    }
    if (dropped) task->Release();
  }
}

bool ObrTaskPooledExecutor::IsFetchHeld(const ObrTask& task) const {
  // A worker raises the count and records its hold in one hold of m_mutex.
  Lock lock(m_mutex);
  const bool byWorker = std::find(m_held.begin(), m_held.end(), &task) != m_held.end();
  return task.getFetchLockCount() > (byWorker ? 1 : 0);
}

int ObrTaskPooledExecutor::addTask(ObrTaskQueue& queue, ObrTask& task) {
  {
    Lock lock(m_mutex);
    RLock rlock(m_rmutex);
    int rc = queue.insertTask(task);
    if (rc != 0) return rc;
    // No worker takes it before its arrival is announced, so that the announcement comes before
    // any news of its run.
    task.raiseFetchLock();
  }
  queue.notifyInserted(task);
  allowTaskFetch(task);
  return 0;
}

void ObrTaskPooledExecutor::prohibitTaskFetch(ObrTask& task) {
  Lock lock(m_mutex);
  task.raiseFetchLock();
  m_cond.Notify();
}

void ObrTaskPooledExecutor::allowTaskFetch(ObrTask& task) {
  bool dropped = false;
  {
    Lock lock(m_mutex);
    dropped = task.lowerFetchLock();
    m_cond.Notify();
  }
  if (dropped) task.Release();
}

bool ObrTaskPooledExecutor::isExist(const ObrTaskQueue& queue,
                                    const std::function<bool(ObrTask*)>& predicate) const {
  RLock lock(m_rmutex);
  for (ObrTask* task : queue.tasks()) {
    if (predicate(task)) return true;
  }
  return false;
}

int ObrTaskPooledExecutor::ReserveWorker() {
  m_mutex.Lock();
  if (m_active.GetCount() == m_workers.size()) {
    ObrTask* victim = nullptr;
    unsigned attempts = m_active.GetCount();
    for (unsigned i = 0; i < attempts && !victim; ++i) {
      ObrTask* choice = nullptr;
      if (m_active.ChooseLowestPriorityTask(choice) != 0) break;
      // Cancel calls the task's listeners, among them the download executor's run-status hook,
      // which takes m_mutex: never cancel while holding it.
      m_mutex.Unlock();
      int rc = choice->Cancel();
      m_mutex.Lock();
      if (rc >= 0) victim = choice;
    }
    if (!victim) {
      m_mutex.Unlock();
      return kObrErrNoSuchTask;
    }
    // Until the victim's worker has let go of it (a cancellation that arrives before the run has
    // begun still ends that run at its start).
    while (std::find(m_held.begin(), m_held.end(), victim) != m_held.end()) m_runEnded.Wait(0);
    m_mutex.Unlock();
    victim->Start();  // back to waiting; its result does not matter here
    m_mutex.Lock();
  }
  m_cond.Notify();
  m_mutex.Unlock();
  return 0;
}

int ObrTaskPooledExecutor::StartAll() {
  // Started outside the executor's locks: a start is announced, and a listener may walk the
  // executors. Each task is held meanwhile, so that an insertion made during the starts (a
  // listener's, or one from a worker) which drops a finished task from a full queue leaves it to
  // us; we release it after its start.
  ObrTaskList tasks;
  {
    RLock rlock(m_rmutex);
    forEach([&](ObrTask* task) {
      task->raiseFetchLock();
      tasks.push_back(task);
    });
  }
  for (ObrTask* task : tasks) {
    task->Start();
    if (task->lowerFetchLock()) task->Release();
  }
  Lock lock(m_mutex);
  m_cond.NotifyAll();
  return 0;
}

int ObrTaskPooledExecutor::Stop(int taskId) {
  ObrTask* task = nullptr;
  {
    Lock lock(m_mutex);
    if (!FindIf(task, [taskId](ObrTask* t) { return t->getTaskId() == taskId; })) {
      return kObrErrNoSuchTask;
    }
  }
  return task->Stop(false);
}

int ObrTaskPooledExecutor::StopAll(bool keepWaiting) {
  ObrTaskList tasks;
  {
    Lock lock(m_mutex);
    Copy(tasks);
  }
  for (ObrTask* task : tasks) task->Stop(keepWaiting);
  return 0;
}

unsigned ObrTaskPooledExecutor::GetActiveTaskCount() const {
  return m_active.GetCount();
}

void ObrTaskPooledExecutor::WaitForWorkerDone(const ObrTask& task) {
  Lock lock(m_mutex);
  while (std::find(m_held.begin(), m_held.end(), &task) != m_held.end()) m_runEnded.Wait(0);
}

void ObrTaskPooledExecutor::ForEach(const std::function<void(ObrTask*)>& fn) {
  RLock lock(m_rmutex);
  forEach(fn);
}

void ObrTaskPooledExecutor::ForEach(const std::function<void(const ObrTask*)>& fn) const {
  RLock lock(m_rmutex);
  forEach(fn);
}

bool ObrTaskPooledExecutor::FindIf(ObrTask*& out,
                                   const std::function<bool(ObrTask*)>& predicate) const {
  RLock lock(m_rmutex);
  return findIf(out, predicate);
}

void ObrTaskPooledExecutor::Copy(ObrTaskList& out) const {
  RLock lock(m_rmutex);
  copy(out);
}

void ObrTaskPooledExecutor::CopyIf(ObrTaskList& out,
                                   const std::function<bool(ObrTask*)>& predicate) const {
  RLock lock(m_rmutex);
  copyIf(out, predicate);
}

void ObrTaskPooledExecutor::Remove(ObrTaskList& out) {
  RemoveIf(out, nullptr);
}

void ObrTaskPooledExecutor::RemoveIf(ObrTaskList& out,
                                     const std::function<bool(ObrTask*)>& predicate) {
  ObrTaskList removed;
  {
    RLock lock(m_rmutex);
    if (predicate) {
      removeIf(removed, predicate);
    } else {
      remove(removed);
    }
  }
  // Announced after the lock, in the order they were taken out.
  for (ObrTask* task : removed) queueOf(*task).notifyDeleted(*task);
  out.splice(out.end(), removed);
}

bool ObrTaskPooledExecutor::findIn(const ObrTaskQueue& queue, ObrTask*& out,
                                   const std::function<bool(ObrTask*)>& predicate) {
  for (ObrTask* task : queue.tasks()) {
    if (predicate(task)) {
      out = task;
      return true;
    }
  }
  return false;
}

void ObrTaskPooledExecutor::copyFrom(const ObrTaskQueue& queue, ObrTaskList& out,
                                     const std::function<bool(ObrTask*)>& predicate) {
  for (ObrTask* task : queue.tasks()) {
    if (!predicate || predicate(task)) out.push_back(task);
  }
}

}  // namespace obr
