// Work queues: units of work (WorkItem) run one after the other, in the order they were
// enqueued, on the queue's own worker thread. Other threads enqueue items under an id, cancel one
// item by id or all at once, and learn each item's outcome through its Finish, which the queue
// calls exactly once, never with the queue lock held, and after which it deletes the item.
//
// Ownership: the queue owns an item from a successful Enqueue until after its Finish; the item is
// then deleted through its own allocator, so items are made with Object's operator new. An item
// serves one run.
//
// Threads: Run and the Finish of items that ran are called on the worker thread; the Finish of
// items cancelled while pending on the thread that cancelled them (Cancel, CancelAll, Destroy, the
// destructor). An item's Cancel is called with the queue lock held and must not call back into
// the queue; Finish may (for example Enqueue). Init, Start, Stop, Destroy and deletion are the
// owner's, one at a time.
#pragma once

#include <atomic>
#include <cstdint>

#include "qon/common/object.h"
#include "qon/common/thread.h"

namespace quv::qon {

enum WorkItemStatus : int32_t {
  WORK_ITEM_STATUS_INIT = 1,      // created, not queued
  WORK_ITEM_STATUS_PENDING = 3,   // waiting in the pending list
  WORK_ITEM_STATUS_RUNNING = 4,   // taken by the worker
  WORK_ITEM_STATUS_CANCELED = 5,  // finished before it ran
  WORK_ITEM_STATUS_FINISHED = 6,  // finished after running
};

class WorkQueue;

class WorkItem : public Object {
 public:
  // The name is the creator's; it is stored, not copied.
  explicit WorkItem(const char* name);
  virtual ~WorkItem();
  WorkItem(const WorkItem&) = delete;
  WorkItem& operator=(const WorkItem&) = delete;

  // Finishes a pending item at once with `error` as its result (WORK_ITEM_STATUS_CANCELED); items
  // in other states are left alone. A derived item that works on its own stops that work first
  // (its Run then ends early) and calls this form.
  virtual void Cancel(int32_t error);
  virtual int32_t Run() = 0;
  virtual void Finish(int32_t result) = 0;
  // True for an item whose Run handles secrets: the worker then wipes what Run left in its
  // registers and on its stack (WipeThreadResidue) before the item's Finish.
  virtual bool HandlesSecrets() const { return false; }

  // Status and list changes, made by the queue with its lock held; a broken rule is fatal.
  void BindQueue(WorkQueue* queue, int32_t id);
  void SetPending();
  void SetRunning();
  void SetFinished(int32_t result);
  void RemoveFromQueue();
  // Finish with the stored result.
  void FinishCallback();

  // Read under the queue lock while other threads may use the queue.
  int32_t GetId() const { return m_id; }
  const char* GetName() const { return m_name; }
  WorkItemStatus GetStatus() const { return m_status; }
  int32_t GetResult() const { return m_result; }
  WorkQueue* GetQueue() const { return m_queue; }

 private:
  friend class WorkQueue;

  int32_t m_id = -1;  // -1 until queued
  const char* m_name;
  WorkItemStatus m_status = WORK_ITEM_STATUS_INIT;
  WorkItem* m_next = nullptr;
  WorkItem* m_prev = nullptr;
  WorkItem* m_sameBucket = nullptr;  // the queue's id index: next item whose id shares a bucket
  WorkQueue* m_queue = nullptr;
  int32_t m_result = 0;
};

class WorkerThread : public Thread {
 public:
  explicit WorkerThread(WorkQueue* queue) : m_queue(queue) {}
  ~WorkerThread() override;

 protected:
  // Takes pending items and runs them until the queue stops (or a wait fails); always 0.
  int32_t ThreadMain() override;

 private:
  WorkQueue* m_queue;
};

class WorkQueue : public Object {
 public:
  WorkQueue();
  // Gives pending items Finish with kQuvQonWorkErrorQueueDestroyed, stops the worker.
  virtual ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // The queue lock, its condition and the worker thread: 0, or the first failure (what was made
  // is destroyed again). A second Init: kQuvQonWorkErrorAlreadyInit.
  int32_t Init(const char* name, int32_t priority, uint32_t stackSize, uint64_t affinityMask);
  int32_t Init(const Thread::Param* param);
  bool IsInit() const { return m_worker.IsInit(); }
  // kQuvQonWorkErrorNotInit; kQuvQonWorkErrorAlreadyRunning; the thread's failure; 0.
  int32_t Start();
  // Lets the running item finish (its Finish is called before Stop returns) and ends the worker;
  // pending items stay pending until the next Start. kQuvQonWorkErrorNotInit;
  // kQuvQonWorkErrorNotRunning; the join's failure; 0.
  int32_t Stop();
  // The worker runs and no stop is asked.
  bool IsRunning() const { return m_worker.IsRunning() && !m_stop.load(); }
  // CancelAll(kQuvQonWorkErrorQueueDestroyed), Stop, then the lock and condition are gone; the
  // worker keeps its parameters. Always 0.
  int32_t Destroy();

  // 0 (the queue owns the item); kQuvQonWorkErrorNotRunning when the worker does not run or the
  // queue is stopping, kQuvQonWorkErrorDuplicateId when an item with this id is still in the
  // queue (finished but not yet given Finish included): on a failure the caller keeps the item.
  int32_t Enqueue(int32_t id, WorkItem* item);
  // The first item with the id (pending, running, then finished): its Cancel unless it has
  // finished after running, then Finish for every item cancelled so far. 0, or
  // kQuvQonWorkErrorNoSuchItem.
  int32_t Cancel(int32_t id, int32_t error);
  // Cancel on every pending item, in order, then on every running one; always 0.
  int32_t CancelAll(int32_t error);

  // Lookups and list steps without locking: the caller holds the queue lock whenever other
  // threads may use the queue.
  WorkItem* GetItemById(int32_t id);
  WorkItem* GetFinishedItem(WorkItemStatus status);
  void RemoveFinishedItem(WorkItem* item);
  // Takes each finished item of that status off the list under the lock and, with the lock
  // released, calls its Finish and deletes it; in the order in which they finished.
  void ProcFinishedItems(WorkItemStatus status);
  // Under the lock: the first pending item, made running, or the stop indicator; 0, or the
  // condition wait's failure (the queue then counts as stopping).
  int32_t WaitForPendingItem(WorkItem** item, bool* stop);
  // A running item's end: WORK_ITEM_STATUS_FINISHED with its result, then delivery.
  void WorkItemFinished(WorkItem* item, int32_t result);

  void ctor();
  // CancelAll(kQuvQonWorkErrorQueueDestroyed) and Stop when running: Stop's result, else 0.
  int32_t dtor();

 protected:
  // For derived queues that look items up: the lock that guards the lists.
  Mutex& QueueMutex() { return m_mutex; }

 private:
  friend class WorkItem;
  struct List {
    WorkItem* first = nullptr;
    WorkItem* last = nullptr;
  };
  // The list that holds items of a status; null for WORK_ITEM_STATUS_INIT.
  List* ListOf(WorkItemStatus status);
  // At the end of the list of the item's status; off that list, links cleared. An item enters
  // the id index when it becomes pending and leaves it when it is taken off the finished list.
  void Append(WorkItem* item);
  void Unlink(WorkItem* item);
  static constexpr uint32_t kIdBuckets = 64;
  static uint32_t BucketOf(int32_t id) { return (uint32_t(id) * 2654435761u) >> 26; }
  void ClearLists();
  int32_t StopIfRunning();

  std::atomic<bool> m_stop{false};  // written under the lock; read by IsRunning without it
  bool m_workerWaiting = false;     // under the lock: the worker sleeps on m_cond
  Mutex m_mutex;                    // the queue lock; not recursive
  Cond m_cond;                      // bound to m_mutex: pending items and the stop flag
  List m_pending;
  List m_running;
  List m_finished;  // both finished statuses, in the order in which they finished
  // Every item on the three lists by id (ids are unique there: Enqueue refuses a second one), so
  // that Enqueue's duplicate check does not walk the lists.
  WorkItem* m_byId[kIdBuckets] = {};
  WorkerThread m_worker;
};

}  // namespace quv::qon
