/*
 * A single worker thread runs WorkItems that are queued under integer ids. Each item moves from
 * init to pending to running and ends as finished or, if cancelled while pending, canceled. The
 * queue tracks items in three intrusive doubly linked lists (pending, running, finished) and in
 * hash buckets keyed by id, all guarded by m_mutex. Once an item is done, its Finish callback and
 * its delete run with the lock released, so the queue owns every enqueued item and frees it. The
 * calls run in order: Init, Start, Enqueue or Cancel while running, then Stop or Destroy.
 */
#include "qon/common/work_queue.h"

#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_arch.h"

namespace quv::qon {

// ---------------------------------------------------------------------------------------------
// WorkItem

WorkItem::WorkItem(const char* name) : m_name(name) {}

WorkItem::~WorkItem() = default;

// Only a pending item is cancelled. A running item is left alone and reports its own result when
// Run returns.
void WorkItem::Cancel(int32_t error) {
  if (m_status == WORK_ITEM_STATUS_PENDING) SetFinished(error);
}

void WorkItem::BindQueue(WorkQueue* queue, int32_t id) {
  QUV_QON_ASSERT(m_queue == NULL);
  m_id = id;
  m_queue = queue;
}

// The status is set before Append so that Append also links the item into its id bucket, which
// happens only for pending items.
void WorkItem::SetPending() {
  QUV_QON_ASSERT(m_queue != NULL);
  QUV_QON_ASSERT(m_status == WORK_ITEM_STATUS_INIT);
  m_status = WORK_ITEM_STATUS_PENDING;
  m_queue->Append(this);
}

// The item is unlinked while still pending so that Unlink finds the pending list, and only then
// moved to the running list.
void WorkItem::SetRunning() {
  QUV_QON_ASSERT(m_queue != NULL);
  QUV_QON_ASSERT(m_status == WORK_ITEM_STATUS_PENDING);
  RemoveFromQueue();
  m_status = WORK_ITEM_STATUS_RUNNING;
  m_queue->Append(this);
}

// A pending item ends as canceled and a running one as finished. Both go to the finished list,
// where they stay until delivered.
void WorkItem::SetFinished(int32_t result) {
  QUV_QON_ASSERT(m_queue != NULL);
  QUV_QON_ASSERT(m_status == WORK_ITEM_STATUS_PENDING || m_status == WORK_ITEM_STATUS_RUNNING);
  RemoveFromQueue();
  m_status =
      m_status == WORK_ITEM_STATUS_PENDING ? WORK_ITEM_STATUS_CANCELED : WORK_ITEM_STATUS_FINISHED;
  m_queue->Append(this);
  m_result = result;
}

void WorkItem::RemoveFromQueue() {
  QUV_QON_ASSERT(m_queue != NULL);
  m_queue->Unlink(this);
}

void WorkItem::FinishCallback() {
  Finish(m_result);
}

// ---------------------------------------------------------------------------------------------
// WorkerThread

WorkerThread::~WorkerThread() = default;

// The loop ends when the wait fails or a stop is requested. Run executes without the lock, so
// Enqueue and Cancel stay usable meanwhile.
int32_t WorkerThread::ThreadMain() {
  for (;;) {
    WorkItem* item = nullptr;
    bool stop = false;
    if (m_queue->WaitForPendingItem(&item, &stop) != 0 || stop) return 0;
    const int32_t result = item->Run();
    // Called from this frame, the wipe reaches every frame that Run's calls used.
    if (item->HandlesSecrets()) WipeThreadResidue();
    m_queue->WorkItemFinished(item, result);
  }
}

// ---------------------------------------------------------------------------------------------
// WorkQueue

WorkQueue::WorkQueue() : m_worker(this) {}

WorkQueue::~WorkQueue() {
  // Without a lock nothing was ever queued (Enqueue needs a running worker).
  if (m_mutex.IsInit()) CancelAll(kQuvQonWorkErrorQueueDestroyed);
  StopIfRunning();
  // The members go next: the worker (joined were it still running), the condition, the mutex.
}

// Each failure destroys what was already initialised, in reverse order, so a failed Init leaves
// nothing set up.
int32_t WorkQueue::Init(const char* name, int32_t priority, uint32_t stackSize,
                        uint64_t affinityMask) {
  int32_t rc = m_mutex.Init(name, 0);
  if (rc != 0) return rc;
  rc = m_cond.Init(name, &m_mutex);
  if (rc != 0) {
    m_mutex.Destroy();
    return rc;
  }
  rc = m_worker.Init(name, priority, stackSize, affinityMask);
  if (rc != 0) {
    m_cond.Destroy();
    m_mutex.Destroy();
    return rc;
  }
  return 0;
}

int32_t WorkQueue::Init(const Thread::Param* param) {
  return Init(param->name, param->priority, param->stackSize, param->affinityMask);
}

// m_stop is cleared under the lock so a queue that was stopped can be started again. Positive
// results from the thread start count as success.
int32_t WorkQueue::Start() {
  if (!m_worker.IsInit()) return kQuvQonWorkErrorNotInit;
  if (m_worker.IsRunning()) return kQuvQonWorkErrorAlreadyRunning;
  m_mutex.Lock();
  m_stop = false;
  m_mutex.Unlock();
  int32_t rc = m_worker.Start();
  return rc < 0 ? rc : 0;
}

// The flag is set under the lock and the condition signalled, so a sleeping worker wakes and sees
// it. Join then waits until the item in progress has finished. Items still pending stay queued.
int32_t WorkQueue::Stop() {
  if (!m_worker.IsInit()) return kQuvQonWorkErrorNotInit;
  if (!m_worker.IsRunning()) return kQuvQonWorkErrorNotRunning;
  m_mutex.Lock();
  m_stop = true;
  m_mutex.Unlock();
  m_cond.Signal();
  int32_t rc = m_worker.Join(nullptr);
  return rc < 0 ? rc : 0;
}

int32_t WorkQueue::StopIfRunning() {
  return m_worker.IsRunning() ? Stop() : 0;
}

// ClearLists only resets the list heads and buckets. Any items are freed before that, through
// cancellation or completion.
int32_t WorkQueue::Destroy() {
  if (m_mutex.IsInit()) CancelAll(kQuvQonWorkErrorQueueDestroyed);
  StopIfRunning();
  m_cond.Destroy();
  m_mutex.Destroy();
  ClearLists();
  return 0;
}

// Duplicate ids are checked against every item still in a bucket, which includes items that have
// finished but not yet been delivered.
int32_t WorkQueue::Enqueue(int32_t id, WorkItem* item) {
  m_mutex.Lock();
  if (!m_worker.IsRunning() || m_stop) {
    m_mutex.Unlock();
    return kQuvQonWorkErrorNotRunning;
  }
  if (GetItemById(id) != nullptr) {
    m_mutex.Unlock();
    return kQuvQonWorkErrorDuplicateId;
  }
  item->BindQueue(this, id);
  item->SetPending();
  // Only a worker that sleeps on the condition needs waking: one that is busy takes the item
  // when it next looks at the pending list, under this lock.
  const bool wake = m_workerWaiting;
  m_mutex.Unlock();
  // The item is queued whatever the signal answers.
  return wake ? m_cond.Signal() : 0;
}

// The callback for the cancelled item runs after the lock is released, through ProcFinishedItems.
int32_t WorkQueue::Cancel(int32_t id, int32_t error) {
  m_mutex.Lock();
  WorkItem* item = GetItemById(id);
  if (item == nullptr) {
    m_mutex.Unlock();
    return kQuvQonWorkErrorNoSuchItem;
  }
  if (item->m_status != WORK_ITEM_STATUS_FINISHED) item->Cancel(error);
  m_mutex.Unlock();
  ProcFinishedItems(WORK_ITEM_STATUS_CANCELED);
  return 0;
}

int32_t WorkQueue::CancelAll(int32_t error) {
  m_mutex.Lock();
  // The next item is taken before each Cancel, which may move the item to the finished list.
  for (List* list : {&m_pending, &m_running}) {
    for (WorkItem* item = list->first; item != nullptr;) {
      WorkItem* next = item->m_next;
      item->Cancel(error);
      item = next;
    }
  }
  m_mutex.Unlock();
  ProcFinishedItems(WORK_ITEM_STATUS_CANCELED);
  return 0;
}

WorkItem* WorkQueue::GetItemById(int32_t id) {
  for (WorkItem* item = m_byId[BucketOf(id)]; item != nullptr; item = item->m_sameBucket) {
    if (item->m_id == id) return item;
  }
  return nullptr;
}

WorkItem* WorkQueue::GetFinishedItem(WorkItemStatus status) {
  for (WorkItem* item = m_finished.first; item != nullptr; item = item->m_next) {
    if (item->m_status == status) return item;
  }
  return nullptr;
}

void WorkQueue::RemoveFinishedItem(WorkItem* item) {
  item->RemoveFromQueue();
}

// Each item is taken off the finished list under the lock, so no other caller delivers it twice.
// Its callback and delete then run without the lock.
void WorkQueue::ProcFinishedItems(WorkItemStatus status) {
  for (;;) {
    m_mutex.Lock();
    WorkItem* item = GetFinishedItem(status);
    if (item != nullptr) RemoveFinishedItem(item);
    m_mutex.Unlock();
    if (item == nullptr) return;
    item->FinishCallback();
    delete item;
  }
}

// m_workerWaiting is true only while the worker sleeps in Wait. That is how Enqueue knows whether
// a signal is needed.
int32_t WorkQueue::WaitForPendingItem(WorkItem** item, bool* stop) {
  int32_t rc = 0;
  m_mutex.Lock();
  for (;;) {
    if (m_stop) {
      *stop = true;
      break;
    }
    if (m_pending.first != nullptr) {
      *item = m_pending.first;
      (*item)->SetRunning();
      break;
    }
    m_workerWaiting = true;
    rc = m_cond.Wait(0);
    m_workerWaiting = false;
    if (rc != 0) {
      // Nobody takes items any more: Enqueue refuses them from now on.
      m_stop = true;
      break;
    }
  }
  m_mutex.Unlock();
  return rc;
}

void WorkQueue::WorkItemFinished(WorkItem* item, int32_t result) {
  // The first delivery is taken under the same lock that marks the item finished. Only the worker
  // makes items WORK_ITEM_STATUS_FINISHED, so when none other was waiting nothing is left to look
  // for afterwards.
  m_mutex.Lock();
  item->SetFinished(result);
  WorkItem* first = GetFinishedItem(WORK_ITEM_STATUS_FINISHED);
  RemoveFinishedItem(first);
  const bool more = GetFinishedItem(WORK_ITEM_STATUS_FINISHED) != nullptr;
  m_mutex.Unlock();
  first->FinishCallback();
  delete first;
  if (more) ProcFinishedItems(WORK_ITEM_STATUS_FINISHED);
}

void WorkQueue::ctor() {
  ClearLists();
}

int32_t WorkQueue::dtor() {
  if (m_mutex.IsInit()) CancelAll(kQuvQonWorkErrorQueueDestroyed);
  return StopIfRunning();
}

// Canceled and finished items share one list, and an item in the init state is on none.
WorkQueue::List* WorkQueue::ListOf(WorkItemStatus status) {
  switch (status) {
    case WORK_ITEM_STATUS_PENDING:
      return &m_pending;
    case WORK_ITEM_STATUS_RUNNING:
      return &m_running;
    case WORK_ITEM_STATUS_CANCELED:
    case WORK_ITEM_STATUS_FINISHED:
      return &m_finished;
    default:
      return nullptr;
  }
}

// Items are appended at the tail, so the worker, which always takes m_pending.first, runs items in
// the order they were enqueued.
void WorkQueue::Append(WorkItem* item) {
  if (item->m_status == WORK_ITEM_STATUS_PENDING) {
    WorkItem*& bucket = m_byId[BucketOf(item->m_id)];
    item->m_sameBucket = bucket;
    bucket = item;
  }
  List* list = ListOf(item->m_status);
  item->m_next = nullptr;
  item->m_prev = list->last;
  (list->last ? list->last->m_next : list->first) = item;
  list->last = item;
}

// An item leaves its id bucket only when it leaves the finished list, so its id stays taken until
// delivery.
void WorkQueue::Unlink(WorkItem* item) {
  List* list = ListOf(item->m_status);
  if (list == nullptr) return;  // WORK_ITEM_STATUS_INIT: on no list
  if (list == &m_finished) {
    WorkItem** link = &m_byId[BucketOf(item->m_id)];
    while (*link != nullptr && *link != item) link = &(*link)->m_sameBucket;
    if (*link != nullptr) *link = item->m_sameBucket;
    item->m_sameBucket = nullptr;
  }
  (item->m_prev ? item->m_prev->m_next : list->first) = item->m_next;
  (item->m_next ? item->m_next->m_prev : list->last) = item->m_prev;
  item->m_next = nullptr;
  item->m_prev = nullptr;
}

void WorkQueue::ClearLists() {
  m_pending = {};
  m_running = {};
  m_finished = {};
  for (WorkItem*& bucket : m_byId) bucket = nullptr;
}

}  // namespace quv::qon
