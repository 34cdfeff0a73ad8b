/*
 * Implements the pool's worker threads. Each worker owns a work queue allocated from the manager's
 * default allocator and started on its own thread. Worker 0 only records the HTTP context and
 * template it is given, while every other worker builds its own chain: network, TLS context, HTTP
 * context, then a template with cookies on. The pool is one static instance; InitObjectPool
 * allocates the worker array and a mutex, then starts the workers in index order. AcquireObject
 * and ReleaseObject raise and lower a worker's reference count under that mutex, and any failure
 * during setup tears the whole pool down through TermObjectPool.
 */
#include "qon/manager/worker_thread_pool.h"

#include <cstdio>
#include <cstring>

#include "http/quv_http.h"
#include "net/libnet/quv_net.h"
#include "qon/common/qon_log.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/manager/qon_mgr_command.h"
#include "qon/manager/work_items.h"
#include "ssl/quv_ssl.h"

namespace QuvQonManager {
namespace {

constexpr const char kLogTag[] = "QonMgrWkrThread";
constexpr const char kPoolMutexName[] = "QuvQonMgrWorkerThreadPool";
constexpr const char kQueueNamePrefix[] = "QuvQonMgrWorkerThreadQueue";
// Holds the 26-character prefix, up to five digits and the terminator, for example
// "QuvQonMgrWorkerThreadQueue3" for worker 3.
constexpr size_t kQueueNameSize = 32;

// Can return null, so every allocation site checks it before using placement new.
QuvQonAllocator* Heap() {
  return _quvQonManagerGetQonMemAllocator(kQuvQonManagerMemTypeDefault);
}

}  // namespace

// Running Term again after TermObjectPool has already called it does nothing, because the queue
// pointer is null by then and networkTerm returns early.
QonMgrWorkerThread::~QonMgrWorkerThread() {
  Term();
}

int32_t QonMgrWorkerThread::InitWithHttpCtxId(const char* name, int32_t priority,
                                              uint32_t stackSize, int32_t httpCtxId,
                                              int32_t templateId) {
  // m_hasNetworkResource stays false here, so Term and networkTerm leave the borrowed context and
  // template alone.
  m_httpCtxId = httpCtxId;
  m_httpTemplateId = templateId;
  return startQueue(name, priority, stackSize);
}

int32_t QonMgrWorkerThread::Init(const char* name, int32_t priority, uint32_t stackSize,
                                 int32_t netPoolId) {
  int32_t rc = networkInit(netPoolId);
  if (rc < 0) return rc;
  return startQueue(name, priority, stackSize);
}

// On any failure Term also undoes what networkInit made, so a failed Init leaves the worker empty.
int32_t QonMgrWorkerThread::startQueue(const char* name, int32_t priority, uint32_t stackSize) {
  QuvQonAllocator* heap = Heap();
  m_workQueue = heap ? new (*heap) QonManagerWorkQueueBase() : nullptr;
  if (m_workQueue == nullptr) {
    Term();
    return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  }
  // The queue's Start runs only if its Init succeeded; Term later checks IsInit before cancelling
  // and stopping.
  int32_t rc = m_workQueue->Init(name, priority, stackSize, 0);
  if (rc >= 0) rc = m_workQueue->Start();
  if (rc < 0) {
    Term();
    return rc;
  }
  return 0;
}

// Each step depends on the one before it. On a failure the finished steps are undone in reverse
// order and their ids reset to 0, so m_hasNetworkResource is true only after the whole chain
// succeeds.
int32_t QonMgrWorkerThread::networkInit(int32_t netPoolId) {
  if (m_hasNetworkResource) {
    quv::qon::ModuleLog(kLogTag, __func__, "network resource was created already\n");
    return 0;
  }
  int32_t rc = quvNetInit();
  if (rc < 0) {
    quv::qon::ModuleLog(kLogTag, __func__, "quvNetInit() failed. ret = 0x%08x \n", unsigned(rc));
    return rc;
  }
  rc = quvSslInit(kWorkerSslPoolSize);
  if (rc < 0) {
    quv::qon::ModuleLog(kLogTag, __func__, "quvSslInit() failed. ret = 0x%08x \n", unsigned(rc));
    quvNetTerm();
    return rc;
  }
  // A non-negative return from quvSslInit is the new TLS context's id, and the HTTP context is
  // created over it.
  m_sslCtxId = rc;
  rc = quvHttpInit(netPoolId, m_sslCtxId, kWorkerHttpPoolSize);
  if (rc < 0) {
    quv::qon::ModuleLog(kLogTag, __func__, "quvHttpInit() failed. ret = 0x%08x \n", unsigned(rc));
    quvSslTerm(m_sslCtxId);
    quvNetTerm();
    m_sslCtxId = 0;
    return rc;
  }
  m_httpCtxId = rc;
  rc = quvHttpCreateTemplate(m_httpCtxId, kWorkerUserAgent, kQuvHttpVersion11, 0);
  if (rc < 0) {
    quv::qon::ModuleLog(kLogTag, __func__, "quvHttpCreateTemplate failed. ret = 0x%08x\n",
                        unsigned(rc));
    quvHttpTerm(m_httpCtxId);
    quvSslTerm(m_sslCtxId);
    quvNetTerm();
    m_httpCtxId = m_sslCtxId = 0;
    return rc;
  }
  m_httpTemplateId = rc;
  rc = quvHttpSetCookieEnabled(m_httpTemplateId, 1);
  if (rc < 0) {
    quv::qon::ModuleLog(kLogTag, __func__, "quvHttpSetCookieEnabled failed. ret = 0x%08x\n",
                        unsigned(rc));
    quvHttpDeleteTemplate(m_httpTemplateId);
    quvHttpTerm(m_httpCtxId);
    quvSslTerm(m_sslCtxId);
    quvNetTerm();
    m_httpTemplateId = m_httpCtxId = m_sslCtxId = 0;
    return rc;
  }
  m_hasNetworkResource = true;
  return 0;
}

int32_t QonMgrWorkerThread::networkTerm() {
  if (!m_hasNetworkResource) return 0;
  quvHttpDeleteTemplate(m_httpTemplateId);
  quvHttpTerm(m_httpCtxId);
  quvSslTerm(m_sslCtxId);
  int32_t rc = quvNetTerm();
  m_httpTemplateId = m_httpCtxId = m_sslCtxId = 0;
  m_hasNetworkResource = false;
  return rc;
}

int32_t QonMgrWorkerThread::Term() {
  if (m_workQueue != nullptr) {
    // A queue whose Init failed is deleted without CancelAll or Stop.
    if (m_workQueue->IsInit()) {
      m_workQueue->CancelAll(kWorkerCancelCode);
      m_workQueue->Stop();
    }
    delete m_workQueue;
    m_workQueue = nullptr;
  }
  // Resetting the count means a worker that is reused starts with no holders.
  m_refCount = 0;
  networkTerm();
  return 0;
}

void QonMgrWorkerThread::ReleaseRef() {
  // An unmatched release stops at 0 instead of making the count negative.
  if (m_refCount > 0) --m_refCount;
}

int32_t QonMgrWorkerThread::Enqueue(QonMgrCommand* command) {
  if (m_workQueue == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  return m_workQueue->Enqueue(command->m_reqId, command->m_pWorkItem);
}

int32_t QonMgrWorkerThread::Cancel(int32_t reqId, int32_t err) {
  if (m_workQueue == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  return m_workQueue->Cancel(reqId, err);
}

WorkerThreadPool* WorkerThreadPool::GetInstance() {
  // Outside the account manager's heap, which is made again at every start of the manager.
  static WorkerThreadPool instance;
  return &instance;
}

int32_t WorkerThreadPool::InitObjectPool(int32_t count, int32_t netPoolId, int32_t httpCtxId,
                                         int32_t templateId) {
  if (count < 1) {
    quv::qon::ModuleLog(kLogTag, __func__, "invalid arg\n");
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  // A second InitObjectPool call is refused while workers exist, so existing workers are never
  // overwritten.
  if (m_objects != nullptr) return QUV_QON_MANAGER_ERROR_ALREADY_CREATED;
  QuvQonAllocator* heap = Heap();
  m_objects = heap ? new (*heap) QonMgrWorkerThread[size_t(count)] : nullptr;
  if (m_objects == nullptr) {
    quv::qon::ModuleLog(kLogTag, __func__, "malloc error\n");
    TermObjectPool();
    return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  }
  // The count is set before the mutex is created, so if that allocation fails, TermObjectPool
  // still runs Term on every constructed worker.
  m_objectCount = count;
  m_mutex = new (*heap) quv::qon::Mutex();
  if (m_mutex == nullptr) {
    quv::qon::ModuleLog(kLogTag, __func__, "Cannot allocate QuvQonManagerMutex\n");
    TermObjectPool();
    return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  }
  int32_t rc = m_mutex->Init(kPoolMutexName, 0);
  // The loop stops at the first failure. Workers that never started are still passed through Term
  // by TermObjectPool, where Term does nothing for them.
  for (int32_t i = 0; rc >= 0 && i < count; ++i) {
    char name[kQueueNameSize] = {};
    // At most 31 characters: the prefix and up to five digits.
    std::snprintf(name, sizeof name, "%s%u", kQueueNamePrefix, unsigned(i) % 100000u);
    if (i == 0) {
      rc = m_objects[i].InitWithHttpCtxId(name, kWorkerPriority, kWorkerStackSize, httpCtxId,
                                          templateId);
    } else {
      rc = m_objects[i].Init(name, kWorkerPriority, kWorkerStackSize, netPoolId);
    }
  }
  if (rc < 0) {
    quv::qon::ModuleLog(kLogTag, __func__, "m_workQueue->Init failed. 0x%08x\n", unsigned(rc));
    TermObjectPool();
    return rc;
  }
  return 0;
}

int32_t WorkerThreadPool::TermObjectPool() {
  // On an empty pool the loop does not run and both deletes receive null.
  for (int32_t i = 0; i < m_objectCount; ++i) m_objects[i].Term();
  delete[] m_objects;
  m_objects = nullptr;
  delete m_mutex;
  m_mutex = nullptr;
  m_objectCount = 0;
  return 0;
}

int32_t WorkerThreadPool::AcquireObject(QonMgrWorkerThread** out, PurposeOfUseObject purpose,
                                        int32_t /*userId*/) {
  if (out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (m_objectCount < 1 || m_mutex == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  quv::qon::MutexHold hold(m_mutex);
  int32_t chosen = 0;
  // With only one worker, every purpose, including an unknown one, gets worker 0.
  if (m_objectCount > 1 && purpose != kPurposeDefault && purpose != kPurposeSystem) {
    if (purpose != kPurposeUser) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    // An idle worker, the lowest index first; else the least used, worker 1 winning a tie with
    // worker 0.
    chosen = 1;
    // For example, counts {2,1,3} choose worker 1, counts {1,1} choose worker 1 because of the tie
    // rule, and counts {2,3,0} choose worker 2, the first idle one.
    for (int32_t i = 0; i < m_objectCount; ++i) {
      if (m_objects[i].m_refCount == 0) {
        chosen = i;
        break;
      }
      if (m_objects[i].m_refCount < m_objects[chosen].m_refCount) chosen = i;
    }
  }
  ++m_objects[chosen].m_refCount;
  *out = &m_objects[chosen];
  return 0;
}

int32_t WorkerThreadPool::ReleaseObject(QonMgrWorkerThread* worker, int32_t /*userId*/) {
  if (m_objectCount < 1 || m_mutex == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  if (worker == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // Taken because the count is also changed by AcquireObject on other threads.
  quv::qon::MutexHold hold(m_mutex);
  worker->ReleaseRef();
  return 0;
}

}  // namespace QuvQonManager
