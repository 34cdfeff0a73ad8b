/*
 * Keeps tasks in a list sorted by id, guarded by a mutex, with two limits: how many tasks it holds
 * in all and how many of them are unfinished. Insertion is refused when the unfinished limit is
 * reached, or when the total limit is reached with no finished task to drop. Past the total limit,
 * the lowest-id finished task is dropped and released outside the mutex when markDropped allows
 * it. fetchTask picks the highest-priority waiting task that has no fetch lock, and fetch-lock
 * counts change under the same mutex. Listeners hear of tasks only through notifyInserted and
 * notifyDeleted, which callers invoke on their own.
 */
#include "pyrk/tasks/obr_task_queue.h"

#include <algorithm>
#include <iterator>

#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task.h"

namespace obr {
namespace {

using Lock = mox::thread::ScopedLock<mox::thread::Mutex>;

bool IsFinished(const ObrTask* task) {
  return task->getState() == QUV_PYRK_TASK_STATE_FINISHED;
}

}  // namespace

ObrTaskQueue::ObrTaskQueue(unsigned maxTotal, unsigned maxUnfinished)
    : m_maxTotal(maxTotal), m_maxUnfinished(maxUnfinished) {}

ObrTaskQueue::~ObrTaskQueue() = default;

void ObrTaskQueue::addListener(IObrTaskQueueListener& listener) {
  m_listeners.push_back(&listener);
}

void ObrTaskQueue::removeListener(IObrTaskQueueListener& listener) {
  // std::erase drops every copy of the pointer, so a listener added twice is removed by one call.
  std::erase(m_listeners, &listener);
}

bool ObrTaskQueue::isFull() const {
  Lock lock(m_mutex);
  return refuses();
}

bool ObrTaskQueue::refuses() const {
  // With maxTotal 10 and maxUnfinished 5, five unfinished tasks refuse. Ten tasks of which three
  // are unfinished accept, since a finished one can be dropped.
  size_t unfinished = size_t(std::count_if(m_tasks.begin(), m_tasks.end(),
                                           [](const ObrTask* t) { return !IsFinished(t); }));
  if (unfinished >= m_maxUnfinished) return true;
  return m_tasks.size() >= m_maxTotal &&
         std::find_if(m_tasks.begin(), m_tasks.end(), IsFinished) == m_tasks.end();
}

int ObrTaskQueue::insertTask(ObrTask& task) {
  ObrTask* dropped = nullptr;
  {
    Lock lock(m_mutex);
    if (refuses()) return kObrErrQueueRefused;
    if (m_tasks.size() >= m_maxTotal) {
      // refuses() answered false with the list at the total limit, so a finished task exists and
      // oldest is never end().
      auto oldest = std::find_if(m_tasks.begin(), m_tasks.end(), IsFinished);
      dropped = *oldest;
      dropped->SetAutoDelete(true);  // its result does not matter: the task is dropped anyway
      m_tasks.erase(oldest);
    }
    // Lower bound by id: an equal id goes before the task already there.
    auto place = std::partition_point(m_tasks.begin(), m_tasks.end(), [&](const ObrTask* t) {
      return t->getTaskId() < task.getTaskId();
    });
    m_tasks.insert(place, &task);
  }
  // A dropped task is no longer in any queue, so nothing finds it again. A worker ending its run
  // and the task manager's fetch lock keep the count above 0 while they hold the task, and then
  // the last of them releases it.
  if (dropped && dropped->markDropped()) dropped->Release();
  return 0;
}

void ObrTaskQueue::deleteTask(ObrTask& task) {
  Lock lock(m_mutex);
  // Every entry equal to the task goes; nothing is released and no listener is told.
  m_tasks.remove(&task);
}

void ObrTaskQueue::moveOut(const std::function<bool(ObrTask*)>& predicate, ObrTaskList& out) {
  Lock lock(m_mutex);
  for (auto it = m_tasks.begin(); it != m_tasks.end();) {
    // next is taken before the splice, which moves the node into out; stepping from it afterwards
    // would walk out instead.
    auto next = std::next(it);
    if (predicate(*it)) out.splice(out.end(), m_tasks, it);
    it = next;
  }
}

void ObrTaskQueue::deleteIfTaskExists(const std::function<bool(ObrTask*)>& predicate,
                                      ObrTaskList& out) {
  moveOut(predicate, out);
}

void ObrTaskQueue::deleteAllTask(ObrTaskList& out) {
  moveOut([](ObrTask*) { return true; }, out);
}

bool ObrTaskQueue::fetchTask(ObrTask*& out) {
  out = nullptr;
  Lock lock(m_mutex);
  for (ObrTask* task : m_tasks) {
    if (task->getState() != QUV_PYRK_TASK_STATE_WAITING || task->getFetchLockCount() > 0) continue;
    if (!out) {
      out = task;
      continue;
    }
    uint64_t priority = task->getPriority(), best = out->getPriority();
    // Higher priority wins, and a tie goes to the lower id: priority 5 at id 3 and priority 7 at
    // ids 4 and 9 yield id 4.
    if (priority > best || (priority == best && task->getTaskId() < out->getTaskId())) out = task;
  }
  return out != nullptr;
}

void ObrTaskQueue::fetchLock(ObrTask& task) {
  Lock lock(m_mutex);
  task.raiseFetchLock();
}

void ObrTaskQueue::fetchUnlock(ObrTask& task) {
  bool release = false;
  {
    Lock lock(m_mutex);
    release = task.lowerFetchLock();
  }
  // Release runs only after the queue mutex is let go.
  if (release) task.Release();
}

bool ObrTaskQueue::isExists(const std::function<bool(ObrTask*)>& predicate) const {
  Lock lock(m_mutex);
  return std::any_of(m_tasks.begin(), m_tasks.end(), predicate);
}

void ObrTaskQueue::notifyInserted(ObrTask& task) {
  // Listeners run on the caller's thread without the queue mutex.
  for (IObrTaskQueueListener* listener : m_listeners) listener->insertedTask(task);
}

void ObrTaskQueue::notifyDeleted(ObrTask& task) {
  for (IObrTaskQueueListener* listener : m_listeners) listener->deletedTask(task);
}

}  // namespace obr
