// The library's frame: global set-up, the table of 128 contexts with their memory spaces, object
// ids, lists and reference counts, the stack check, and the small shared routines.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "core/quv_kernel.h"
#include "core/quv_pthread.h"
#include "http/cookie_jar.h"
#include "http/epoll.h"
#include "http/http_internal.h"
#include "mox/heap_allocator.h"
#include "platform/log.h"

namespace {

constexpr int32_t kKindBase[kQuvHttpKindCount] = {0x10000000, 0x20000000, 0x30000000};
constexpr uint32_t kSerialMask = 0xFFFF;

// Slot states: a slot being set up or ended is neither free nor live, so that no other thread
// takes it or finds a context in it.
enum : uint8_t { kSlotFree = 0, kSlotLive = 1, kSlotBusy = 2 };

pthread_once_t g_once = PTHREAD_ONCE_INIT;
int32_t g_globalInitResult = 0;
std::atomic<bool> g_initialized{false};
pthread_mutex_t g_lock;
QuvHttpCtx g_ctxs[kQuvHttpContextMax];
int g_lastSlot = kQuvHttpContextMax - 1;  // under the global lock
bool g_tableInitialized = false;
int g_ctxCount = 0;                     // under the global lock
std::atomic<int32_t> g_defaultGzip{0};  // global parameter 16

const QuvHttpCtxPart* g_testParts = nullptr;
size_t g_testPartCount = 0;
std::atomic<const QuvHttpMemoryHooks*> g_memoryHooks{nullptr};

// The per-context parts of the library (the cookie jar, the redirect and authentication
// caches), made in this order by quvHttpInit.
constexpr QuvHttpCtxPart kCtxParts[] = {
    {"cookie jar", _quvHttpInitCookieOnCtx, _quvHttpEndCookieOnCtx},
    {"redirect cache", _quvHttpInitRedirectList, _quvHttpEndRedirectList},
    {"authentication cache", _quvHttpAuthCacheInit, _quvHttpAuthCacheTerm},
    {"event handles", nullptr, _quvHttpEndEpollOnCtx},  // those made in the context end with it
};

void Parts(const QuvHttpCtxPart** parts, size_t* count) {
  if (g_testParts != nullptr) {
    *parts = g_testParts;
    *count = g_testPartCount;
  } else {
    *parts = kCtxParts;
    *count = std::size(kCtxParts);
  }
}

void InitOnce() {
  int32_t rc = _quvHttpInitRecursiveLock(&g_lock, "QuvLibHttp");
  if (rc != 0) {
    g_globalInitResult = rc;
    return;
  }
  {
    QuvHttpLockGuard guard(&g_lock);
    std::memset(static_cast<void*>(g_ctxs), 0, sizeof g_ctxs);
    for (int i = 0; i < kQuvHttpContextMax; ++i) g_ctxs[i].id = i + 1;
    g_lastSlot = kQuvHttpContextMax - 1;
    g_tableInitialized = true;
  }
  g_globalInitResult = 1;
  g_initialized.store(true, std::memory_order_release);
}

// The program's static initialisers set the library up before any user.
const int32_t g_staticInit = quvHttpGlobalInit();

// The room left on this thread's stack is measured against its base, read once per thread.
struct StackBounds {
  uintptr_t base = 0;
  bool known = false;
  bool tried = false;
};
thread_local StackBounds t_stack;
thread_local QuvHttpStackProbe t_probe{};

void ReadStackBounds() {
  t_stack.tried = true;
  pthread_attr_t attr;
  if (quvPthreadAttrInit(&attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  if (quvPthreadAttrGet(quvPthreadSelf(), &attr) == 0 &&
      quvPthreadAttrGetstack(&attr, &addr, &size) == 0) {
    t_stack.base = reinterpret_cast<uintptr_t>(addr);
    t_stack.known = true;
  }
  quvPthreadAttrDestroy(&attr);
}

// Memory space of a slot: a zeroed block of exactly `size` bytes with a heap laid over it.
int32_t InitMemCtx(QuvHttpCtx* ctx, uint32_t size) {
  void* block = std::calloc(1, size ? size : 1);
  if (block == nullptr) return kQuvHttpErrorNoMemory;
  mox::memory::HeapAllocator::Option option;
  option.m_quiet = true;  // the library logs nothing; failures are its callers' result codes
  auto* heap = new (std::nothrow) mox::memory::HeapAllocator(block, size, "QuvLibHttp", &option);
  if (heap == nullptr || !heap->IsValid()) {
    delete heap;
    std::free(block);
    return kQuvHttpErrorNoMemory;
  }
  ctx->mspace = heap;
  ctx->memory.size = size;
  ctx->memory.base = block;
  return 0;
}

// Whatever the context's blocks held (credentials in the authentication cache, cookies, answers)
// does not outlive it in the process heap.
void EndMemCtx(QuvHttpCtx* ctx) {
  delete ctx->mspace;
  if (ctx->memory.base != nullptr) {
    const QuvHttpMemoryHooks* hooks = g_memoryHooks.load();
    if (hooks != nullptr) hooks->ended(ctx->memory.base, ctx->memory.size, false);
    explicit_bzero(ctx->memory.base, ctx->memory.size);
    if (hooks != nullptr) hooks->ended(ctx->memory.base, ctx->memory.size, true);
  }
  std::free(ctx->memory.base);
  ctx->mspace = nullptr;
  ctx->memory.size = 0;
  ctx->memory.base = nullptr;
}

void InitObjectLists(QuvHttpCtx* ctx) {
  QuvHttpLockGuard guard(&ctx->lock);
  for (int k = 0; k < kQuvHttpKindCount; ++k) {
    ctx->lists[k] = nullptr;
    ctx->counters[k].lastId = kKindBase[k];
    ctx->counters[k].count = 0;
  }
}

void SetSlot(QuvHttpCtx* ctx, uint8_t state) {
  QuvHttpLockGuard guard(&g_lock);
  ctx->inUse = state;
}

// Ends what a slot holds (memory space, lock) and frees it.
void ReleaseSlot(QuvHttpCtx* ctx) {
  if (ctx->lockCreated) {
    {
      QuvHttpLockGuard guard(&ctx->lock);
      EndMemCtx(ctx);
    }
    _quvHttpDestroyLock(&ctx->lock);
    ctx->lockCreated = false;
  } else {
    EndMemCtx(ctx);
  }
  ctx->netPoolId = 0;
  ctx->sslCtxId = 0;
  SetSlot(ctx, kSlotFree);
}

// A slot for a new context, marked busy; kQuvHttpErrorContextTableFull when none is free.
// Every slot is examined, the one taken last at the very end, so a freed slot is found even
// when it was the last one used.
int32_t CreateCtx(QuvHttpCtx** out) {
  QuvHttpLockGuard guard(&g_lock);
  if (!g_tableInitialized) return kQuvHttpErrorNotInitialized;
  for (int step = 1; step <= kQuvHttpContextMax; ++step) {
    int idx = (g_lastSlot + step) % kQuvHttpContextMax;
    if (g_ctxs[idx].inUse == kSlotFree) {
      g_ctxs[idx].inUse = kSlotBusy;
      g_lastSlot = idx;
      *out = &g_ctxs[idx];
      return 0;
    }
  }
  return kQuvHttpErrorContextTableFull;
}

void FreeObject(int kind, QuvHttpObject* object);

// Frees every object of a context whatever references are outstanding: requests first, since
// they hold connections, then connections, then templates.
void EndObjectLists(QuvHttpCtx* ctx) {
  for (int kind : {kQuvHttpKindRequest, kQuvHttpKindConnection, kQuvHttpKindTemplate}) {
    for (;;) {
      QuvHttpObject* head;
      {
        QuvHttpLockGuard guard(&ctx->lock);
        head = ctx->lists[kind];
        if (head == nullptr) break;
        ctx->lists[kind] = head->next;
        if (head->next) head->next->prev = nullptr;
        head->next = head->prev = nullptr;
        head->deleted = 1;
        head->refCount = 1;
      }
      switch (kind) {
        case kQuvHttpKindRequest:
          _quvHttpDecrementReqRefOnCtx(reinterpret_cast<QuvHttpRequest*>(head));
          break;
        case kQuvHttpKindConnection:
          _quvHttpDecrementConnRefOnCtx(reinterpret_cast<QuvHttpConnection*>(head));
          break;
        default:
          _quvHttpDecrementTemplateRefOnCtx(reinterpret_cast<QuvHttpTemplate*>(head));
          break;
      }
    }
  }
}

// Drops one reference; the last one of a deleted object frees it (outside the context lock).
void DecrementRef(int kind, QuvHttpObject* object) {
  if (object == nullptr) return;
  QuvHttpCtx* ctx = _quvHttpCtxOf(_quvHttpCtxIdOf(object->id));
  if (ctx == nullptr) return;
  bool free_it = false;
  {
    QuvHttpLockGuard guard(&ctx->lock);
    if (object->refCount > 0) --object->refCount;
    if (object->deleted == 1 && object->refCount == 0) {
      free_it = true;
      --ctx->counters[kind].count;
    }
  }
  if (free_it) FreeObject(kind, object);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Locks.

int32_t _quvHttpInitRecursiveLock(pthread_mutex_t* mutex, const char* name) {
  pthread_mutexattr_t attr;
  if (int32_t rc = quvPthreadMutexattrInit(&attr); rc != 0) return rc;
  int32_t rc = quvPthreadMutexattrSettype(&attr, QUV_PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = quvPthreadMutexInit(mutex, &attr, name);
  quvPthreadMutexattrDestroy(&attr);
  return rc;
}

void _quvHttpDestroyLock(pthread_mutex_t* mutex) {
  quvPthreadMutexDestroy(mutex);
}

QuvHttpLockGuard::QuvHttpLockGuard(pthread_mutex_t* mutex) : m_mutex(mutex) {
  quvPthreadMutexLock(m_mutex);
}
QuvHttpLockGuard::~QuvHttpLockGuard() {
  quvPthreadMutexUnlock(m_mutex);
}

void _quvHttpLock() {
  quvPthreadMutexLock(&g_lock);
}
void _quvHttpUnlock() {
  quvPthreadMutexUnlock(&g_lock);
}
pthread_mutex_t* _quvHttpGlobalLock() {
  return &g_lock;
}

// ---------------------------------------------------------------------------------------------
// Entry checks.

bool _quvHttpIsInitialized() {
  return g_initialized.load(std::memory_order_acquire);
}

uint32_t _quvHttpGetSdkVersion32() {
  return kQuvHttpSdkVersion;
}

// Not inlined: the frame measured is this call's, one level below the public call that asks.
__attribute__((noinline)) int32_t _quvHttpStackCheck() {
  if (!t_stack.tried) ReadStackBounds();
  if (!t_stack.known || _quvHttpGetSdkVersion32() < kQuvHttpSdkVersion) return 0;
  // The frame address, not a local's: under the sanitizers locals may live on a side stack.
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uintptr_t room = here > t_stack.base ? here - t_stack.base : 0;
  t_probe = {room, t_stack.base, true};
  return room < kQuvHttpStackMin ? kQuvHttpErrorStack : 0;
}

QuvHttpStackProbe _quvHttpLastStackProbe() {
  return t_probe;
}

// ---------------------------------------------------------------------------------------------
// Contexts.

int32_t _quvHttpCtxId2CtxsIdx(int ctxId) {
  if (ctxId < 1 || ctxId > kQuvHttpContextMax) return kQuvHttpErrorBadId;
  return ctxId - 1;
}

QuvHttpCtx* _quvHttpCtxOf(int ctxId) {
  int32_t idx = _quvHttpCtxId2CtxsIdx(ctxId);
  return idx < 0 ? nullptr : &g_ctxs[idx];
}

int32_t _quvHttpCtxIdCheck(int ctxId) {
  QuvHttpCtx* ctx = _quvHttpCtxOf(ctxId);
  if (ctx == nullptr || ctx->id != ctxId) return kQuvHttpErrorBadId;
  QuvHttpLockGuard guard(&g_lock);
  return ctx->inUse == kSlotLive ? 0 : kQuvHttpErrorNotInitialized;
}

namespace {

// The context check, leaving the context's lock held on success. The global lock is held across
// the check and the take, so the context cannot end in between. The per-context parts reach
// their own context while it is being set up or ended (allowBusy).
int32_t CtxIdCheckAndLock(int ctxId, QuvHttpCtx** out, bool allowBusy = false) {
  QuvHttpCtx* ctx = _quvHttpCtxOf(ctxId);
  if (ctx == nullptr || ctx->id != ctxId) return kQuvHttpErrorBadId;
  QuvHttpLockGuard guard(&g_lock);
  if (ctx->inUse != kSlotLive && !(allowBusy && ctx->inUse == kSlotBusy && ctx->lockCreated))
    return kQuvHttpErrorNotInitialized;
  quvPthreadMutexLock(&ctx->lock);
  *out = ctx;
  return 0;
}

}  // namespace

int32_t _quvHttpWhichId(int32_t id) {
  switch (uint32_t(id) >> 28) {
    case 1:
      return kQuvHttpKindTemplate;
    case 2:
      return kQuvHttpKindConnection;
    case 3:
      return kQuvHttpKindRequest;
    default:
      return kQuvHttpErrorBadId;
  }
}

int32_t _quvHttpCtxGetLibsslCtx(int ctxId, int32_t* sslCtxId) {
  QuvHttpCtx* ctx;
  if (int32_t rc = CtxIdCheckAndLock(ctxId, &ctx); rc != 0) return rc;
  *sslCtxId = ctx->sslCtxId;
  quvPthreadMutexUnlock(&ctx->lock);
  return 0;
}

int32_t _quvHttpCtxGetLibnetMemId(int ctxId, int32_t* netPoolId) {
  QuvHttpCtx* ctx;
  if (int32_t rc = CtxIdCheckAndLock(ctxId, &ctx); rc != 0) return rc;
  *netPoolId = ctx->netPoolId;
  quvPthreadMutexUnlock(&ctx->lock);
  return 0;
}

// The three per-context pointers.
#define QUV_HTTP_CTX_POINTER(Get, Set, Type, field)                            \
  int32_t Get(int ctxId, Type** out) {                                         \
    QuvHttpCtx* ctx;                                                           \
    if (int32_t rc = CtxIdCheckAndLock(ctxId, &ctx, true); rc != 0) return rc; \
    *out = ctx->field;                                                         \
    quvPthreadMutexUnlock(&ctx->lock);                                         \
    return 0;                                                                  \
  }                                                                            \
  int32_t Set(int ctxId, Type* value) {                                        \
    QuvHttpCtx* ctx;                                                           \
    if (int32_t rc = CtxIdCheckAndLock(ctxId, &ctx, true); rc != 0) return rc; \
    ctx->field = value;                                                        \
    quvPthreadMutexUnlock(&ctx->lock);                                         \
    return 0;                                                                  \
  }
QUV_HTTP_CTX_POINTER(_quvHttpCtxGetCookieCommonInfo, _quvHttpCtxSetCookieCommonInfo,
                     QuvHttpCookieCommonInfo, cookieJar)
QUV_HTTP_CTX_POINTER(_quvHttpCtxGetRedirectConf, _quvHttpCtxSetRedirectConf, QuvHttpRedirectCache,
                     redirectCache)
QUV_HTTP_CTX_POINTER(_quvHttpCtxGetAuthConf, _quvHttpCtxSetAuthConf, QuvHttpAuthCache, authCache)
#undef QUV_HTTP_CTX_POINTER

void _quvHttpSetCtxPartsForTest(const QuvHttpCtxPart* parts, size_t count) {
  g_testParts = parts;
  g_testPartCount = parts ? count : 0;
}

void _quvHttpSetMemoryHooksForTest(const QuvHttpMemoryHooks* hooks) {
  g_memoryHooks = hooks;
}

int32_t quvHttpGlobalInit() {
  pthread_once(&g_once, InitOnce);
  return g_globalInitResult;
}

int32_t quvHttpGlobalTerm() {
  return 0;
}

int32_t quvHttpInit(int netPoolId, int sslCtxId, unsigned poolSize) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  QuvHttpCtx* ctx = nullptr;
  if (int32_t rc = CreateCtx(&ctx); rc != 0) return rc;

  int32_t rc = _quvHttpInitRecursiveLock(&ctx->lock, "QuvLibHttpCtx");
  if (rc != 0) {
    SetSlot(ctx, kSlotFree);
    return rc;
  }
  ctx->lockCreated = true;
  ctx->netPoolId = netPoolId;
  ctx->sslCtxId = sslCtxId;
  rc = InitMemCtx(ctx, poolSize);
  if (rc != 0) {
    ReleaseSlot(ctx);
    return rc;
  }
  InitObjectLists(ctx);
  ctx->cookieJar = nullptr;
  ctx->redirectCache = nullptr;
  ctx->authCache = nullptr;

  const QuvHttpCtxPart* parts;
  size_t count;
  Parts(&parts, &count);
  for (size_t i = 0; i < count; ++i) {
    if (parts[i].init == nullptr) continue;
    rc = parts[i].init(ctx->id);
    if (rc != 0) {
      // Everything made so far goes, last first, and the slot is free again.
      while (i-- > 0) {
        if (parts[i].term) parts[i].term(ctx->id);
      }
      EndObjectLists(ctx);
      ReleaseSlot(ctx);
      return rc;
    }
  }
  {
    QuvHttpLockGuard guard(&g_lock);
    ++g_ctxCount;
    ctx->inUse = kSlotLive;
  }
  return ctx->id;
}

int32_t quvHttpTerm(int ctxId) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  QuvHttpCtx* ctx = _quvHttpCtxOf(ctxId);
  if (ctx == nullptr || ctx->id != ctxId) return kQuvHttpErrorBadId;
  {
    // Busy from here on: a second term, or any lookup, finds the context gone.
    QuvHttpLockGuard guard(&g_lock);
    if (ctx->inUse != kSlotLive) return kQuvHttpErrorNotInitialized;
    ctx->inUse = kSlotBusy;
    if (g_ctxCount > 0) --g_ctxCount;
  }
  const QuvHttpCtxPart* parts;
  size_t count;
  Parts(&parts, &count);
  for (size_t i = 0; i < count; ++i) {
    if (parts[i].term) parts[i].term(ctxId);
  }
  EndObjectLists(ctx);
  ReleaseSlot(ctx);
  return 0;
}

int32_t quvHttpGetMemoryPoolStats(int ctxId, QuvHttpMemoryPoolStats* stats) {
  if (int32_t rc = _quvHttpEntry(stats != nullptr); rc != 0) return rc;
  if (int32_t rc = _quvHttpCtxIdCheck(ctxId); rc != 0) return rc;
  return _quvHttpCtxMstat(ctxId, stats);
}

int32_t quvHttpSetDefaultAcceptEncodingGZIPEnabled(int enable) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  return _quvHttpSetGlobalParam(16, &enable, sizeof enable);
}

// ---------------------------------------------------------------------------------------------
// Memory.

void* _quvHttpCtxMalloc(int ctxId, size_t size) {
  QuvHttpCtx* ctx = _quvHttpCtxOf(ctxId);
  if (ctx == nullptr || ctx->mspace == nullptr || size > UINT32_MAX) return nullptr;
  return ctx->mspace->quv_mox_malloc(unsigned(size));
}

void* _quvHttpCtxRealloc(int ctxId, void* block, size_t size) {
  QuvHttpCtx* ctx = _quvHttpCtxOf(ctxId);
  if (ctx == nullptr || ctx->mspace == nullptr || size > UINT32_MAX) return nullptr;
  return ctx->mspace->quv_mox_realloc(block, unsigned(size));
}

void _quvHttpCtxFree(int ctxId, void* block) {
  QuvHttpCtx* ctx = _quvHttpCtxOf(ctxId);
  if (ctx == nullptr || ctx->mspace == nullptr || block == nullptr) return;
  if (const QuvHttpMemoryHooks* hooks = g_memoryHooks.load())
    hooks->freed(block, ctx->mspace->quv_mox_musable_size(block));
  ctx->mspace->quv_mox_free(block);
}

void _quvHttpCtxFreeSecret(int ctxId, void* block) {
  QuvHttpCtx* ctx = _quvHttpCtxOf(ctxId);
  if (ctx == nullptr || ctx->mspace == nullptr || block == nullptr) return;
  explicit_bzero(block, ctx->mspace->quv_mox_musable_size(block));
  _quvHttpCtxFree(ctxId, block);
}

void* _quvHttpCtxReallocSecret(int ctxId, void* block, size_t oldSize, size_t size) {
  void* grown = _quvHttpCtxMalloc(ctxId, size);
  if (grown == nullptr) return nullptr;
  if (block != nullptr) std::memcpy(grown, block, std::min(oldSize, size));
  _quvHttpCtxFreeSecret(ctxId, block);
  return grown;
}

void* _quvHttpCtxZalloc(int ctxId, size_t size) {
  void* p = _quvHttpCtxMalloc(ctxId, size);
  if (p) std::memset(p, 0, size);
  return p;
}

char* _quvHttpCtxStrndup(int ctxId, const char* text, size_t length) {
  auto* p = static_cast<char*>(_quvHttpCtxMalloc(ctxId, length + 1));
  if (p == nullptr) return nullptr;
  if (length) std::memcpy(p, text, length);
  p[length] = '\0';
  return p;
}

int32_t _quvHttpCtxMstat(int ctxId, QuvHttpMemoryPoolStats* stats) {
  QuvHttpCtx* ctx;
  if (int32_t rc = CtxIdCheckAndLock(ctxId, &ctx); rc != 0) return rc;
  if (ctx->mspace == nullptr) {
    quvPthreadMutexUnlock(&ctx->lock);
    return kQuvHttpErrorNoStatistics;
  }
  stats->poolSize = ctx->memory.size;
  stats->maxInuseSize = ctx->mspace->GetPeakSize();
  stats->currentInuseSize = ctx->mspace->GetInUseSize();
  quvPthreadMutexUnlock(&ctx->lock);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Ids, lists, references.

int32_t _quvHttpInsertObjectOnCtx(int ctxId, QuvHttpObject* object, int kind) {
  if (kind < 0 || kind >= kQuvHttpKindCount) return kQuvHttpErrorBadId;
  QuvHttpCtx* ctx;
  if (int32_t rc = CtxIdCheckAndLock(ctxId, &ctx); rc != 0) {
    // A context being set up has its lock already: its parts may insert nothing, so this is
    // only ever a dead context.
    return rc;
  }
  auto& counter = ctx->counters[kind];
  uint32_t next = uint32_t(counter.lastId) + 1;
  if ((next & kSerialMask) == 0) next = uint32_t(kKindBase[kind]) | 1;  // serial 0 is never used
  counter.lastId = int32_t(next);
  ++counter.count;
  object->id = int32_t(next | (uint32_t(ctxId) << 16));
  object->deleted = 0;
  object->prev = nullptr;
  object->next = ctx->lists[kind];
  if (object->next) object->next->prev = object;
  ctx->lists[kind] = object;
  quvPthreadMutexUnlock(&ctx->lock);
  return object->id;
}

namespace {

int32_t FindOnCtx(int32_t id, int kind, bool remove, QuvHttpObject** out) {
  *out = nullptr;
  if (_quvHttpWhichId(id) != kind) return kQuvHttpErrorBadId;
  QuvHttpCtx* ctx;
  if (int32_t rc = CtxIdCheckAndLock(_quvHttpCtxIdOf(id), &ctx); rc != 0) return rc;
  QuvHttpObject* o = ctx->lists[kind];
  while (o != nullptr && o->id != id) o = o->next;
  if (o != nullptr) {
    if (remove) {
      o->deleted = 1;
      if (o->prev)
        o->prev->next = o->next;
      else
        ctx->lists[kind] = o->next;
      if (o->next) o->next->prev = o->prev;
      o->next = o->prev = nullptr;
    }
    ++o->refCount;
  }
  quvPthreadMutexUnlock(&ctx->lock);
  if (o == nullptr) return kQuvHttpErrorBadId;
  *out = o;
  return 0;
}

}  // namespace

int32_t _quvHttpGetObjectOnCtx(int32_t id, int kind, QuvHttpObject** out) {
  return FindOnCtx(id, kind, false, out);
}

int32_t _quvHttpDelAndGetObjectOnCtx(int32_t id, int kind, QuvHttpObject** out) {
  return FindOnCtx(id, kind, true, out);
}

int32_t _quvHttpGetTemplate(int32_t id, QuvHttpTemplate** out) {
  return _quvHttpGetObjectOnCtx(id, kQuvHttpKindTemplate, reinterpret_cast<QuvHttpObject**>(out));
}
int32_t _quvHttpGetConn(int32_t id, QuvHttpConnection** out) {
  return _quvHttpGetObjectOnCtx(id, kQuvHttpKindConnection, reinterpret_cast<QuvHttpObject**>(out));
}
int32_t _quvHttpGetRequest(int32_t id, QuvHttpRequest** out) {
  return _quvHttpGetObjectOnCtx(id, kQuvHttpKindRequest, reinterpret_cast<QuvHttpObject**>(out));
}

void _quvHttpIncrementRefOnCtx(int ctxId, QuvHttpObject* object) {
  QuvHttpCtx* ctx = _quvHttpCtxOf(ctxId);
  if (ctx == nullptr || object == nullptr) return;
  QuvHttpLockGuard guard(&ctx->lock);
  ++object->refCount;
}

void _quvHttpDecrementTemplateRefOnCtx(QuvHttpTemplate* tmpl) {
  DecrementRef(kQuvHttpKindTemplate, &tmpl->header);
}
void _quvHttpDecrementConnRefOnCtx(QuvHttpConnection* conn) {
  DecrementRef(kQuvHttpKindConnection, &conn->header);
}
void _quvHttpDecrementReqRefOnCtx(QuvHttpRequest* req) {
  DecrementRef(kQuvHttpKindRequest, &req->header);
}

namespace {

void FreeRequest(QuvHttpRequest* req) {
  int ctx = req->ctxId;
  // Only a transaction holding its connection's lease may close it: another request may be
  // using the connection, or keeping it alive for the next one.
  QuvHttpConnection* current = _quvHttpGetCurrentConnectionFromRequest(req);
  if (current != nullptr && _quvHttpLeaseHolder(current) == req->header.id &&
      req->state != kQuvHttpReqFinished && req->state != kQuvHttpReqFailed) {
    _quvHttpCloseConnection(current);
    _quvHttpReleaseConnection(current);
  }
  _quvHttpFreeInflate(req);
  _quvHttpAuthReleaseRequest(req);
  _quvHttpFreeTmplMember(ctx, &req->settings);
  for (char* p : {req->fragment, req->methodText, req->chunkHeader, req->pendingLocation}) {
    _quvHttpCtxFree(ctx, p);
  }
  // The header blocks carry the credentials' fields, and an answer's the codes and cookies a
  // server hands out; the URL and its query (in a path given with one, too) may carry a token.
  for (char* p : {req->path, req->query, req->url, req->requestHeader, req->tunnelHeader,
                  req->responseHeader, req->allResponseHeaders})
    _quvHttpCtxFreeSecret(ctx, p);
  while (QuvHttpConnection* c = req->redirectConnections) {
    req->redirectConnections = reinterpret_cast<QuvHttpConnection*>(c->header.next);
    _quvHttpFreeConnection(c);
  }
  // The owner goes last: the request held it for its whole life.
  if (req->owner) _quvHttpDecrementConnRefOnCtx(req->owner);
  _quvHttpDestroyLock(&req->lock);
  _quvHttpCtxFree(ctx, req);
}

void FreeObject(int kind, QuvHttpObject* object) {
  switch (kind) {
    case kQuvHttpKindTemplate: {
      auto* tmpl = reinterpret_cast<QuvHttpTemplate*>(object);
      int ctx = _quvHttpCtxIdOf(object->id);
      _quvHttpFreeTmplMember(ctx, &tmpl->settings);
      _quvHttpCtxFree(ctx, tmpl);
      break;
    }
    case kQuvHttpKindConnection:
      _quvHttpFreeConnection(reinterpret_cast<QuvHttpConnection*>(object));
      break;
    case kQuvHttpKindRequest:
      FreeRequest(reinterpret_cast<QuvHttpRequest*>(object));
      break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Small routines.

void _quvHttpGetSystemSwVersion(char* out) {
  std::memset(out, 0, kQuvHttpVersionTextSize);
  QuvKernelSystemSwVersion v{};
  v.size = sizeof v;
  uint32_t word = quvKernelGetSystemSwVersion(&v) == 0 ? v.version : 0;
  // Four decimal digits, one per 4-bit field from bit 31 down to bit 16.
  int major = int((word >> 28) & 0xF) * 10 + int((word >> 24) & 0xF);
  int minor = int((word >> 20) & 0xF) * 10 + int((word >> 16) & 0xF);
  std::snprintf(out, kQuvHttpVersionTextSize, "%d.%02d", major, minor);
}

uint64_t _quvHttpGetSystemTimeWide() {
  timespec ts{};
  if (quvKernelClockGettime(QUV_KERNEL_CLOCK_MONOTONIC, &ts) != 0) return 0;
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

uint32_t _quvHttpGetSystemTimeLow() {
  return uint32_t(_quvHttpGetSystemTimeWide());
}

int32_t _quvHttpSetGlobalParam(int number, const void* value, unsigned size) {
  if (number != 16 || value == nullptr || size != sizeof(int32_t))
    return kQuvHttpErrorInvalidArgument;
  int32_t v;
  std::memcpy(&v, value, sizeof v);
  g_defaultGzip.store(v);
  return 0;
}

int32_t _quvHttpGetGlobalParam(int number, void* value, unsigned size) {
  if (number != 16 || value == nullptr || size != sizeof(int32_t))
    return kQuvHttpErrorInvalidArgument;
  int32_t v = g_defaultGzip.load();
  std::memcpy(value, &v, sizeof v);
  return 0;
}

bool _quvHttpHasCRLF(const char* text) {
  return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Debug printouts and statistics.

int32_t quvHttpDbgSetPrintf(void*) {
  return 0;
}

namespace {

// The object listing has nothing to enumerate in this library: the printouts stop after their
// count line.
void ShowObjects(const char* heading, const char* count_line) {
  platform::Printf("%s", heading);
  platform::Printf(count_line, 0);
}

void ShowMemory() {
  platform::Printf(" current      max\n");
  QuvHttpMemoryPoolStats stats{};
  // Asked for context 0, which never exists: the line says so.
  if (_quvHttpCtxMstat(0, &stats) == 0)
    platform::Printf("%8x %8x\n", stats.currentInuseSize, stats.maxInuseSize);
  else
    platform::Printf("%8s %8s\n", "-", "-");
}

}  // namespace

void quvHttpDbgShowMemoryPoolStat() {
  platform::Printf("\nMEMORY POOL\n");
  ShowMemory();
}

void quvHttpDbgShowConnectionStat() {
  ShowObjects("\nCONNECTION\n", "num. of active connection = %d\n");
}

void quvHttpDbgShowRequestStat() {
  ShowObjects("\nREQUEST\n", "num. of current request = %d\n");
}

void quvHttpDbgShowStat() {
  platform::Printf("**** libhttp debug information ****\n");
  quvHttpDbgShowMemoryPoolStat();
  quvHttpDbgShowConnectionStat();
  quvHttpDbgShowRequestStat();
}

int32_t quvHttpDbgGetConnectionStat(int connId, QuvHttpDbgConnectionStat* stat) {
  if (int32_t rc = _quvHttpEntry(stat != nullptr); rc != 0) return rc;
  QuvHttpConnection* conn;
  if (int32_t rc = _quvHttpGetConn(connId, &conn); rc != 0) return rc;
  {
    QuvHttpLockGuard guard(&g_lock);
    stat->alive = conn->state == kQuvHttpConnIdle && _quvHttpCheckConnectionAlive(conn) ? 1 : 0;
    stat->aborted = conn->aborted;
    stat->socket = conn->socket;
    stat->resolverId = conn->resolverId;
  }
  _quvHttpDecrementConnRefOnCtx(conn);
  return 0;
}

int32_t quvHttpDbgGetRequestStat(int reqId, QuvHttpDbgRequestStat* stat) {
  if (int32_t rc = _quvHttpEntry(stat != nullptr); rc != 0) return rc;
  QuvHttpRequest* req;
  if (int32_t rc = _quvHttpGetRequest(reqId, &req); rc != 0) return rc;
  {
    QuvHttpLockGuard guard(&req->lock);
    QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
    stat->socket = conn ? conn->socket : -1;
    stat->icmSocket = req->icmSocket;
    stat->resolverId = conn ? conn->resolverId : -1;
  }
  _quvHttpDecrementReqRefOnCtx(req);
  return 0;
}
