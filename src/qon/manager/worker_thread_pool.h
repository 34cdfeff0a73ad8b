// The account manager's worker threads: a fixed pool of workers, each one work queue with its own
// thread and the HTTP context and template that the requests it runs use. Worker 0 uses the
// context and template of the account manager's public interface; every other worker sets up a
// TLS context, an HTTP context and a template of its own over the shared network memory pool.
//
// A user's commands take a worker for as long as the user has commands listed (purpose 2: an idle
// worker, else the least used one); the system commands share worker 0 (purpose 1). A worker runs
// its items one at a time in the order they were queued, so one holder's commands never overlap.
//
// Threads and locks: the pool's mutex ("QuvQonMgrWorkerThreadPool") guards the workers' reference
// counts; AcquireObject and ReleaseObject take it, from the threads that begin commands and from
// the workers that finish system commands. Enqueue and Cancel go through the queue's own lock.
// InitObjectPool and TermObjectPool run while no other thread uses the pool.
//
// Log lines: "[QonMgrWkrThread\t] <function>() <message>".
#pragma once

#include <cstdint>

#include "qon/common/object.h"
#include "qon/common/thread.h"
#include "qon/common/work_queue.h"

namespace QuvQonManager {

class QonMgrCommand;

// How AcquireObject chooses a worker.
enum PurposeOfUseObject : int32_t {
  kPurposeDefault = 0,  // worker 0
  kPurposeSystem = 1,   // worker 0: the system commands
  kPurposeUser = 2,     // an idle worker, else the least used: a user's commands
};

// What the pool asks of every worker thread, and the sizes of a worker's own contexts.
inline constexpr int32_t kWorkerPriority = 0;
inline constexpr uint32_t kWorkerStackSize = 0x8000;  // the platform raises it to its floor
inline constexpr uint32_t kWorkerSslPoolSize = 0x28000;
inline constexpr uint32_t kWorkerHttpPoolSize = 0xC000;
inline constexpr int32_t kWorkerCount = 5;
inline constexpr const char* kWorkerUserAgent = "QonManager-agent/1.0.0";

// The code that pending items finish with when a worker ends.
inline constexpr int32_t kWorkerCancelCode = int32_t(0x80559B02);

class QonManagerWorkQueueBase : public quv::qon::WorkQueue {};

class QonMgrWorkerThread : public quv::qon::Object {
 public:
  QonMgrWorkerThread() = default;
  // Term.
  virtual ~QonMgrWorkerThread();
  QonMgrWorkerThread(const QonMgrWorkerThread&) = delete;
  QonMgrWorkerThread& operator=(const QonMgrWorkerThread&) = delete;

  // Worker 0: the given context and template, then the queue and its thread.
  int32_t InitWithHttpCtxId(const char* name, int32_t priority, uint32_t stackSize,
                            int32_t httpCtxId, int32_t templateId);
  // Every other worker: networkInit, then the queue and its thread.
  int32_t Init(const char* name, int32_t priority, uint32_t stackSize, int32_t netPoolId);
  // The worker's own TLS context, HTTP context and template (cookies on); what was made is undone
  // on a failure, whose code is returned. Already made: 0, nothing new.
  int32_t networkInit(int32_t netPoolId);
  int32_t networkTerm();
  // Pending items finish with kWorkerCancelCode (a running one is asked to cancel and ends first),
  // the thread ends, the queue and the worker's own contexts go. Always 0.
  int32_t Term();
  void ReleaseRef();
  // The command's work item under its request id: 0 (the queue owns the item),
  // QUV_QON_MANAGER_ERROR_NOT_INITIALIZED without a queue, or the queue's refusal (the caller
  // keeps the item).
  int32_t Enqueue(QonMgrCommand* command);
  // The queue's cancel of the item under reqId; QUV_QON_MANAGER_ERROR_NOT_INITIALIZED without a
  // queue.
  int32_t Cancel(int32_t reqId, int32_t err);

  int32_t refCount() const { return m_refCount; }
  int32_t sslCtxId() const { return m_sslCtxId; }
  int32_t httpCtxId() const { return m_httpCtxId; }
  int32_t httpTemplateId() const { return m_httpTemplateId; }
  bool hasNetworkResource() const { return m_hasNetworkResource; }
  bool isRunning() const { return m_workQueue != nullptr && m_workQueue->IsRunning(); }
  // For tests: a count as if that many holders had taken the worker.
  void setRefCountForTest(int32_t count) { m_refCount = count; }

 private:
  friend class WorkerThreadPool;
  int32_t startQueue(const char* name, int32_t priority, uint32_t stackSize);

  int32_t m_refCount = 0;  // holders; guarded by the pool's mutex
  QonManagerWorkQueueBase* m_workQueue = nullptr;
  bool m_hasNetworkResource = false;
  int32_t m_sslCtxId = 0;
  int32_t m_httpCtxId = 0;
  int32_t m_httpTemplateId = 0;
};

class WorkerThreadPool : public quv::qon::Object {
 public:
  // The one pool of the process, empty until InitObjectPool.
  static WorkerThreadPool* GetInstance();

  // `count` workers started: 0; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for a count below 1;
  // QUV_QON_MANAGER_ERROR_ALREADY_CREATED while workers exist; QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  // a worker's failure (then no worker is left).
  int32_t InitObjectPool(int32_t count, int32_t netPoolId, int32_t httpCtxId, int32_t templateId);
  // Every worker ended (their pending items finished) and destroyed; always 0.
  int32_t TermObjectPool();
  // A worker with its count raised: 0; QUV_QON_MANAGER_ERROR_NOT_INITIALIZED for an empty pool;
  // QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for an unknown purpose (with several workers) or a null
  // output. userId does not change the choice.
  int32_t AcquireObject(QonMgrWorkerThread** out, PurposeOfUseObject purpose, int32_t userId);
  // 0; QUV_QON_MANAGER_ERROR_NOT_INITIALIZED for an empty pool.
  int32_t ReleaseObject(QonMgrWorkerThread* worker, int32_t userId);

  int32_t objectCount() const { return m_objectCount; }
  // Worker i, or null.
  QonMgrWorkerThread* object(int32_t i) {
    return i >= 0 && i < m_objectCount ? &m_objects[i] : nullptr;
  }

 private:
  WorkerThreadPool() = default;

  int32_t m_objectCount = 0;
  QonMgrWorkerThread* m_objects = nullptr;
  quv::qon::Mutex* m_mutex = nullptr;
};

}  // namespace QuvQonManager
