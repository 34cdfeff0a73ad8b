// The library's frame: global set-up, the table of 128 contexts with their pools and engine
// instances, the context check, and the pool's blocks.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/quv_pthread.h"
#include "mox/heap_allocator.h"
#include "ssl/ssl_internal.h"

namespace {

// Slot states: a slot being set up or ended is neither free nor live, so that no other thread
// takes it or finds a context in it.
enum : uint8_t { kSlotFree = 0, kSlotLive = 1, kSlotBusy = 2 };

pthread_once_t g_once = PTHREAD_ONCE_INIT;
int32_t g_globalInitResult = 0;
std::atomic<bool> g_tableReady{false};
pthread_mutex_t g_lock;
QuvSslCtx g_ctxs[kQuvSslContextMax];
int g_lastSlot = kQuvSslContextMax - 1;  // under the global lock

void InitOnce() {
  int32_t rc = _quvSslInitLock(&g_lock, QUV_PTHREAD_MUTEX_RECURSIVE, "QuvLibSsl");
  if (rc != 0) {
    g_globalInitResult = rc;
    return;
  }
  {
    QuvSslLockGuard guard(&g_lock);
    std::memset(static_cast<void*>(g_ctxs), 0, sizeof g_ctxs);
    for (int i = 0; i < kQuvSslContextMax; ++i) g_ctxs[i].id = i + 1;
    g_lastSlot = kQuvSslContextMax - 1;
  }
  rc = _nanosslGlobalInit();
  if (rc != 0) {
    g_globalInitResult = rc;
    return;
  }
  g_globalInitResult = 1;
  g_tableReady.store(true, std::memory_order_release);
}

// The program's static initialisers set the library up before any user, and its finalisers
// refuse new contexts once the program ends.
const int32_t g_staticInit = quvSslGlobalInit();
struct GlobalTerm {
  ~GlobalTerm() { quvSslGlobalTerm(); }
} g_staticTerm;

void SetSlot(QuvSslCtx* ctx, uint8_t state) {
  QuvSslLockGuard guard(&g_lock);
  ctx->inUse = state;
}

// A free slot marked busy. Every slot is examined, the one handed out last at the very end, so
// a freed slot is found even when it was the last one used.
int32_t TakeSlot(QuvSslCtx** out) {
  QuvSslLockGuard guard(&g_lock);
  if (!g_tableReady.load(std::memory_order_acquire)) return kQuvSslErrorNotInitialized;
  for (int step = 1; step <= kQuvSslContextMax; ++step) {
    int idx = (g_lastSlot + step) % kQuvSslContextMax;
    if (g_ctxs[idx].inUse == kSlotFree) {
      g_ctxs[idx].inUse = kSlotBusy;
      g_lastSlot = idx;
      *out = &g_ctxs[idx];
      return 0;
    }
  }
  return kQuvSslErrorNoSpace;
}

int32_t MakeLocks(QuvSslCtx* ctx) {
  pthread_mutex_t* locks[] = {&ctx->lock, &ctx->rootLock, &ctx->spareLock, &ctx->clientLock};
  const char* names[] = {"QuvLibSslCtx", "QuvLibSslCert", "QuvLibSslCert", "QuvLibSslCert"};
  for (int i = 0; i < 4; ++i) {
    if (int32_t rc = _quvSslInitLock(locks[i], QUV_PTHREAD_MUTEX_RECURSIVE, names[i]); rc != 0) {
      while (i-- > 0) _quvSslDestroyLock(locks[i]);
      return rc;
    }
  }
  ctx->locksMade = true;
  return 0;
}

void DestroyLocks(QuvSslCtx* ctx) {
  if (!ctx->locksMade) return;
  for (pthread_mutex_t* m : {&ctx->lock, &ctx->rootLock, &ctx->spareLock, &ctx->clientLock})
    _quvSslDestroyLock(m);
  ctx->locksMade = false;
}

// The pool: a zeroed block of exactly `size` bytes with a heap laid over it.
int32_t InitMemCtx(QuvSslCtx* ctx, uint32_t size) {
  void* block = std::calloc(1, size ? size : 1);
  if (block == nullptr) return kQuvSslErrorNoMemory;
  mox::memory::HeapAllocator::Option option;
  option.m_quiet = true;  // the library logs nothing; failures are its callers' result codes
  auto* heap = new (std::nothrow) mox::memory::HeapAllocator(block, size, "QuvLibSsl", &option);
  if (heap == nullptr || !heap->IsValid()) {
    delete heap;
    std::free(block);
    return kQuvSslErrorNoMemory;
  }
  ctx->mspace = heap;
  ctx->block = block;
  ctx->poolSize = size;
  return 0;
}

void EndMemCtx(QuvSslCtx* ctx) {
  delete ctx->mspace;
  std::free(ctx->block);
  ctx->mspace = nullptr;
  ctx->block = nullptr;
  ctx->poolSize = 0;
}

// Ends whatever a slot holds, in reverse order of making, and frees the slot.
void ReleaseSlot(QuvSslCtx* ctx) {
  if (ctx->engine) {
    _nanosslTerm(ctx->engine);
    ctx->engine = nullptr;
  }
  if (ctx->reserved) {
    _quvSslCtxFree(ctx->id, ctx->reserved);
    ctx->reserved = nullptr;
  }
  EndMemCtx(ctx);
  DestroyLocks(ctx);
  ctx->conns = nullptr;
  ctx->count = 0;
  ctx->openEngines = 0;
  ctx->roots = nullptr;
  ctx->client = nullptr;
  SetSlot(ctx, kSlotFree);
}

void _quvSslDbgInit() {}
void _quvSslDbgTerm() {}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Locks.

int32_t _quvSslInitLock(pthread_mutex_t* mutex, int type, const char* name) {
  pthread_mutexattr_t attr;
  if (int32_t rc = quvPthreadMutexattrInit(&attr); rc != 0) return rc;
  int32_t rc = quvPthreadMutexattrSettype(&attr, type);
  if (rc == 0) rc = quvPthreadMutexInit(mutex, &attr, name);
  quvPthreadMutexattrDestroy(&attr);
  return rc;
}

void _quvSslDestroyLock(pthread_mutex_t* mutex) {
  quvPthreadMutexDestroy(mutex);
}

QuvSslLockGuard::QuvSslLockGuard(pthread_mutex_t* mutex) : m_mutex(mutex) {
  quvPthreadMutexLock(m_mutex);
}
QuvSslLockGuard::~QuvSslLockGuard() {
  quvPthreadMutexUnlock(m_mutex);
}

// ---------------------------------------------------------------------------------------------
// The context check.

QuvSslCtx* _quvSslCtxOf(int ctxId) {
  if (ctxId < 1 || ctxId > kQuvSslContextMax) return nullptr;
  return &g_ctxs[ctxId - 1];
}

namespace {

// The check; on success the context lock is held when `keepLock`. The global lock is held across
// the check and the take, so the context cannot start ending in between.
int32_t CtxCheck(int ctxId, bool keepLock) {
  QuvSslCtx* ctx = _quvSslCtxOf(ctxId);
  if (ctx == nullptr) return kQuvSslErrorBadId;
  if (ctx->id != ctxId) return kQuvSslErrorInconsistent;
  if (int32_t rc = quvPthreadMutexLock(&g_lock); rc != 0) return rc;
  int32_t rc =
      ctx->inUse == kSlotLive ? quvPthreadMutexLock(&ctx->lock) : kQuvSslErrorNotInitialized;
  quvPthreadMutexUnlock(&g_lock);
  if (rc == 0 && !keepLock) quvPthreadMutexUnlock(&ctx->lock);
  return rc;
}

}  // namespace

int32_t _quvSslCtxIsInitedId(int ctxId) {
  return CtxCheck(ctxId, false);
}

int32_t _quvSslCtxIdCheckAndLock(int ctxId) {
  return CtxCheck(ctxId, true);
}

int32_t _quvSslCtxUnlock(int ctxId) {
  QuvSslCtx* ctx = _quvSslCtxOf(ctxId);
  if (ctx == nullptr) return kQuvSslErrorBadId;
  return quvPthreadMutexUnlock(&ctx->lock);
}

int32_t _quvSslCtxGetNanoModuleId(int ctxId, SSL_CTX** instance) {
  if (int32_t rc = _quvSslCtxIdCheckAndLock(ctxId); rc != 0) return rc;
  *instance = _quvSslCtxOf(ctxId)->engine;
  _quvSslCtxUnlock(ctxId);
  return 0;
}

#define QUV_SSL_CTX_LIST_LOCK(Get, Unlock, Type, field, mutex)             \
  int32_t Get(int ctxId, Type*** out) {                                    \
    if (int32_t rc = _quvSslCtxIsInitedId(ctxId); rc != 0) return rc;      \
    QuvSslCtx* ctx = _quvSslCtxOf(ctxId);                                  \
    if (int32_t rc = quvPthreadMutexLock(&ctx->mutex); rc != 0) return rc; \
    *out = &ctx->field;                                                    \
    return 0;                                                              \
  }                                                                        \
  int32_t Unlock(int ctxId) {                                              \
    QuvSslCtx* ctx = _quvSslCtxOf(ctxId);                                  \
    if (ctx == nullptr) return kQuvSslErrorBadId;                          \
    return quvPthreadMutexUnlock(&ctx->mutex);                             \
  }
QUV_SSL_CTX_LIST_LOCK(_quvSslCtxGetRootCAListTopAndLock, _quvSslCtxRootCAListUnlock, QuvSslRootNode,
                      roots, rootLock)
QUV_SSL_CTX_LIST_LOCK(_quvSslCtxGetClietCertAndLock, _quvSslCtxClietCertUnlock,
                      QuvSslClientIdentity, client, clientLock)
#undef QUV_SSL_CTX_LIST_LOCK

// ---------------------------------------------------------------------------------------------
// Pool blocks. The heap serialises its own calls; a context being ended still frees into it.

void* _quvSslCtxMalloc(int ctxId, size_t size) {
  QuvSslCtx* ctx = _quvSslCtxOf(ctxId);
  if (ctx == nullptr || ctx->mspace == nullptr || size > UINT32_MAX) return nullptr;
  return ctx->mspace->quv_mox_malloc(unsigned(size));
}

void* _quvSslCtxZalloc(int ctxId, size_t size) {
  void* p = _quvSslCtxMalloc(ctxId, size);
  if (p) std::memset(p, 0, size);
  return p;
}

void* _quvSslCtxRealloc(int ctxId, void* block, size_t size) {
  QuvSslCtx* ctx = _quvSslCtxOf(ctxId);
  if (ctx == nullptr || ctx->mspace == nullptr || size > UINT32_MAX) return nullptr;
  return ctx->mspace->quv_mox_realloc(block, unsigned(size));
}

void _quvSslCtxFree(int ctxId, void* block) {
  QuvSslCtx* ctx = _quvSslCtxOf(ctxId);
  if (ctx == nullptr || ctx->mspace == nullptr || block == nullptr) return;
  ctx->mspace->quv_mox_free(block);
}

void _quvSslCtxFreeSecret(int ctxId, void* block, size_t size) {
  if (block == nullptr) return;
  OPENSSL_cleanse(block, size);
  _quvSslCtxFree(ctxId, block);
}

uint8_t* _quvSslCtxMemdup(int ctxId, const void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(_quvSslCtxMalloc(ctxId, size ? size : 1));
  if (p && size) std::memcpy(p, data, size);
  return p;
}

// ---------------------------------------------------------------------------------------------
// Public calls.

int32_t quvSslGlobalInit() {
  pthread_once(&g_once, InitOnce);
  return g_globalInitResult;
}

// The locks stay: a thread still inside the library while the program ends must not find them
// destroyed under it.
int32_t quvSslGlobalTerm() {
  if (g_globalInitResult != 1) return 0;
  QuvSslLockGuard guard(&g_lock);
  g_tableReady.store(false, std::memory_order_release);
  return 0;
}

int32_t quvSslInit(unsigned poolSize) {
  _quvSslDbgInit();
  if (!g_tableReady.load(std::memory_order_acquire)) return kQuvSslErrorNotInitialized;
  QuvSslCtx* ctx = nullptr;
  if (int32_t rc = TakeSlot(&ctx); rc != 0) return rc;
  int32_t rc = MakeLocks(ctx);
  if (rc == 0) rc = InitMemCtx(ctx, poolSize);
  if (rc == 0) {
    ctx->reserved = _quvSslCtxMalloc(ctx->id, kQuvSslReservedBlockSize);
    if (ctx->reserved == nullptr) rc = kQuvSslErrorNoMemory;
  }
  if (rc == 0) {
    ctx->engine = _nanosslInit();
    if (ctx->engine == nullptr) rc = kQuvSslErrorNoMemory;
  }
  if (rc != 0) {
    ReleaseSlot(ctx);
    return rc;
  }
  ctx->conns = nullptr;
  ctx->count = 0;
  ctx->lastSerial = kQuvSslSerialStart;
  ctx->openEngines = 0;
  ctx->roots = nullptr;
  ctx->client = nullptr;
  SetSlot(ctx, kSlotLive);
  return ctx->id;
}

int32_t quvSslTerm(int ctxId) {
  if (int32_t rc = _quvSslCtxIsInitedId(ctxId); rc != 0) return rc;
  QuvSslCtx* ctx = _quvSslCtxOf(ctxId);
  {
    // Busy from here on: a second term, or any lookup, finds the context gone.
    QuvSslLockGuard guard(&g_lock);
    if (ctx->inUse != kSlotLive) return kQuvSslErrorNotInitialized;
    ctx->inUse = kSlotBusy;
  }
  _quvSslCertListsTerm(ctxId);
  _quvSslEndObjectListOnCtx(ctx);
  {
    // Waits for a pool or list operation that passed the check before the slot went busy.
    QuvSslLockGuard guard(&ctx->lock);
  }
  ReleaseSlot(ctx);
  _quvSslDbgTerm();
  return 0;
}

int32_t quvSslGetMemoryPoolStats(int ctxId, QuvSslPoolStats* stats) {
  if (stats == nullptr) return kQuvSslErrorInvalidArgument;
  if (int32_t rc = _quvSslCtxIdCheckAndLock(ctxId); rc != 0) return rc;
  QuvSslCtx* ctx = _quvSslCtxOf(ctxId);
  int32_t rc = kQuvSslErrorNoStatistics;
  if (ctx->mspace != nullptr) {
    stats->poolSize = ctx->poolSize;
    stats->maxInuseSize = ctx->mspace->GetPeakSize();
    stats->currentInuseSize = ctx->mspace->GetInUseSize();
    rc = 0;
  }
  _quvSslCtxUnlock(ctxId);
  return rc;
}

int32_t quvSslGetNanoSSLModuleId(int ctxId, void** instance) {
  if (instance == nullptr) return kQuvSslErrorInvalidArgument;
  SSL_CTX* engine = nullptr;
  if (int32_t rc = _quvSslCtxGetNanoModuleId(ctxId, &engine); rc != 0) return rc;
  *instance = engine;
  return 0;
}

int32_t quvSslShowMemoryStat(int) {
  return 0;
}
