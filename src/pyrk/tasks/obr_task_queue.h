// A bounded list of tasks, kept in task-id order, from which the workers take the next task to
// run. The task manager owns three (downloads 128/64, Tesvin 1000/1000, uploads 128/64: the
// maximum total and the maximum of unfinished tasks) and listens to each, announcing a task that
// enters (message 0) or leaves (message 1). The queue runs no task and creates none; the only
// task it ever releases is a finished one that it drops to make room (insertTask).
//
// Locks: the queue mutex "task_queue_mutex" guards the list for the queue's own operations. Every
// change of the list comes through an executor holding its recursive mutex (pooled executor), so
// the executors may walk the list under that mutex alone (tasks()). Order: executor mutex,
// executor recursive mutex, queue mutex. The changes themselves tell nobody: whoever made one
// announces it with notifyInserted or notifyDeleted once it holds no lock of the transfer
// service but the service lock, so that a listener may walk the executors and the queues.
#pragma once

#include <functional>
#include <vector>

#include "mox/thread.h"
#include "pyrk/base/obr_allocator.h"

namespace obr {

class ObrTask;

// Tasks handed back by the removals and the executors' copies.
using ObrTaskList = obrlist<ObrTask*>;

class IObrTaskQueueListener {
 public:
  virtual ~IObrTaskQueueListener() = default;
  virtual void insertedTask(const ObrTask& task) = 0;
  virtual void deletedTask(const ObrTask& task) = 0;
};

class ObrTaskQueue {
 public:
  ObrTaskQueue(unsigned maxTotal, unsigned maxUnfinished);
  // Tasks and listeners are left alone.
  ~ObrTaskQueue();
  ObrTaskQueue(const ObrTaskQueue&) = delete;
  ObrTaskQueue& operator=(const ObrTaskQueue&) = delete;

  // No lock: listeners are added while the owner is being built, before any other thread runs.
  void addListener(IObrTaskQueueListener& listener);
  void removeListener(IObrTaskQueueListener& listener);

  // kObrErrQueueRefused, nothing changed, when the unfinished tasks reach their maximum, or the
  // list its total without a finished task to drop. At the total the finished task with the
  // lowest id is marked auto-delete (key 130; the next start-up does not restore it), leaves the
  // list (never announced) and is released, unless a worker or the task manager still holds it
  // (fetch-lock count above 0): then the last holder releases it (ObrTask::markDropped). The
  // task goes in before the first task whose id is not lower; 0.
  int insertTask(ObrTask& task);
  // Whether insertTask would refuse a new unfinished task now.
  bool isFull() const;
  // Removes every entry of the task.
  void deleteTask(ObrTask& task);
  // Moves the matching tasks (all tasks) to the end of out in id order.
  void deleteIfTaskExists(const std::function<bool(ObrTask*)>& predicate, ObrTaskList& out);
  void deleteAllTask(ObrTaskList& out);
  // The waiting task with a fetch-lock count of 0 and the highest priority, the lower id among
  // equals. out is null when there is none (false). The task is not changed.
  bool fetchTask(ObrTask*& out);
  // The task's fetch-lock count up, or down unless it is 0. A dropped task whose last hold this
  // was is released.
  void fetchLock(ObrTask& task);
  void fetchUnlock(ObrTask& task);
  bool isExists(const std::function<bool(ObrTask*)>& predicate) const;
  // Tell every listener, on the caller's thread.
  void notifyInserted(ObrTask& task);
  void notifyDeleted(ObrTask& task);

  // The list itself, for walks by an executor under its recursive mutex.
  const ObrTaskList& tasks() const { return m_tasks; }

 private:
  // Unlinks the matching tasks onto the end of out.
  void moveOut(const std::function<bool(ObrTask*)>& predicate, ObrTaskList& out);
  // insertTask's refusal, under m_mutex.
  bool refuses() const;

  std::vector<IObrTaskQueueListener*> m_listeners;
  const unsigned m_maxTotal;
  const unsigned m_maxUnfinished;
  mutable mox::thread::Mutex m_mutex{"task_queue_mutex"};
  ObrTaskList m_tasks;  // under m_mutex; changed only with the executor's recursive mutex held
};

}  // namespace obr
