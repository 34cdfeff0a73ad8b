// Connections: records in the context's pool, their ids, the context's list, references, and the
// public calls on a connection.
#include <cstring>

#include "core/quv_pthread.h"
#include "ssl/ssl_internal.h"

namespace {

constexpr uint32_t kIdKind = 0x40000000;

// Reads the context id from bits 16 to 27 of a connection id. For example, 0x00030005 gives
// context 3.
int CtxIdOfConn(int32_t sslId) {
  return int((uint32_t(sslId) >> 16) & 0xFFF);
}

// Frees what a record holds and the record (no reference left, off the list).
void FreeConnMember(int ctxId, QuvSslConnection* record) {
  // The record's own reference to the engine connection is given up here.
  if (record->engine) {
    _quvSslEngineRelease(record->engine);
    record->engine = nullptr;
  }
  if (record->clientStore) _quvSslFreeClientStore(record->clientStore);
  _quvSslCtxFree(ctxId, record->session);
  _quvSslCtxFree(ctxId, record->reserved);
  _quvSslCtxFree(ctxId, record->hostName);
  _quvSslCtxFree(ctxId, record->verify.anchor);
  // The lock is destroyed before the record that holds it is freed.
  _quvSslDestroyLock(&record->lock);
  _quvSslCtxFree(ctxId, record);
}

// Links a record at the head of the list and gives it the next id.
int32_t InsertObjectOnCtx(int ctxId, QuvSslConnection* record) {
  if (int32_t rc = _quvSslCtxIdCheckAndLock(ctxId); rc != 0) return rc;
  QuvSslCtx* ctx = _quvSslCtxOf(ctxId);
  record->next = ctx->conns;
  record->prev = nullptr;
  if (ctx->conns) ctx->conns->prev = record;
  ctx->conns = record;
  // Once the serial passes `kQuvSslSerialLast`, it wraps to one past `kQuvSslSerialStart`.
  if (++ctx->lastSerial > kQuvSslSerialLast) ctx->lastSerial = kQuvSslSerialStart + 1;
  ++ctx->count;
  // The context id goes into bits 16 to 27 above the serial. Context 3 with serial 5 gives
  // 0x00030005, which `CtxIdOfConn` reads back.
  record->id = int32_t(ctx->lastSerial | ((uint32_t(ctxId) << 16) & 0x0FFF0000));
  // A new record starts with no reference, so it is freed only after a lookup with `remove` takes
  // one and it is given back.
  record->refs = 0;
  _quvSslCtxUnlock(ctxId);
  return record->id;
}

// Takes the record out of the context's list, which has to be locked by the caller. When the
// record is the head, the list's head moves on to the next record.
void Unlink(QuvSslCtx* ctx, QuvSslConnection* record) {
  if (record->prev)
    record->prev->next = record->next;
  else
    ctx->conns = record->next;
  if (record->next) record->next->prev = record->prev;
  record->next = record->prev = nullptr;
}

// Finds a connection, newest first, and takes a reference; with `remove` it is also deleted.
int32_t FindObjectOnCtx(int32_t sslId, bool remove, QuvSslConnection** out) {
  int ctxId = CtxIdOfConn(sslId);
  if (int32_t rc = _quvSslCtxIdCheckAndLock(ctxId); rc != 0) return rc;
  QuvSslCtx* ctx = _quvSslCtxOf(ctxId);
  QuvSslConnection* record = ctx->conns;
  while (record && record->id != sslId) record = record->next;
  if (record == nullptr) {
    _quvSslCtxUnlock(ctxId);
    return kQuvSslErrorBadId;
  }
  if (remove) {
    // A deleted record is only marked and unlinked here. It is freed when its last reference is
    // given back.
    record->deleted = 1;
    Unlink(ctx, record);
  }
  // The reference is taken under the context lock, so the record cannot be freed between the
  // lookup and the caller's use.
  ++record->refs;
  _quvSslCtxUnlock(ctxId);
  *out = record;
  return 0;
}

// A lookup, the work under the record's lock, the reference given back.
template <typename Work>
int32_t WithLockedConn(int sslId, Work work) {
  QuvSslConnection* record;
  if (int32_t rc = _quvSslGetConn(&record, sslId); rc != 0) return rc;
  // If the record's lock cannot be taken, the work is skipped and the lock's error is returned,
  // but the reference is still given back.
  int32_t rc = quvPthreadMutexLock(&record->lock);
  if (rc == 0) {
    rc = work(record);
    quvPthreadMutexUnlock(&record->lock);
  }
  _quvSslDecrementConnRefOnCtx(record);
  return rc;
}

int32_t ChangeOptions(int sslId, unsigned bits, uint32_t mask, bool enable) {
  return WithLockedConn(sslId, [&](QuvSslConnection* r) {
    // Any bit outside the allowed mask refuses the whole change and leaves the options as they
    // were.
    if ((bits & ~mask) != 0) return kQuvSslErrorInvalidArgument;
    if (enable)
      r->verify.options |= bits;
    else
      r->verify.options &= ~bits;
    return 0;
  });
}

// The first connect over a socket, or the first after a close: the engine connection, counted
// against the context's limit, with the client identity when one is loaded.
int32_t Prepare(QuvSslConnection* record) {
  int ctxId = record->verify.ctxId;
  {
    // A slot is reserved under the context lock before the engine connection is made. When
    // `kQuvSslEngineConnectionMax` are open, the call fails without preparing anything.
    if (int32_t rc = _quvSslCtxIdCheckAndLock(ctxId); rc != 0) return rc;
    QuvSslCtx* ctx = _quvSslCtxOf(ctxId);
    bool full = ctx->openEngines >= kQuvSslEngineConnectionMax;
    if (!full) ++ctx->openEngines;
    _quvSslCtxUnlock(ctxId);
    if (full) return kQuvSslEngineErrorTooManyConnections;
  }
  QuvSslEngineConn* engine = nullptr;
  int32_t rc = _nanosslConnectPrepare(record->verify.instance, record->socket, &record->verify,
                                      record->hostName, &engine);
  // No certificate loaded: no store and nothing to present. A certificate without its key
  // fails the preparation.
  if (rc == 0 && record->clientStore == nullptr)
    rc = _quvSslMakeClientStore(ctxId, &record->clientStore);
  if (rc == 0 && record->clientStore != nullptr) {
    // Both the certificate and the key have to be installed on the OpenSSL connection. Either
    // failure is reported as no memory.
    if (SSL_use_certificate(engine->ssl, record->clientStore->cert) != 1 ||
        SSL_use_PrivateKey(engine->ssl, record->clientStore->key) != 1)
      rc = kQuvSslErrorNoMemory;
  }
  // On any failure, the engine connection is released and the reserved slot is given back, so
  // `openEngines` stays balanced.
  if (rc != 0) {
    if (engine) _quvSslEngineRelease(engine);
    if (int32_t lock = _quvSslCtxIdCheckAndLock(ctxId); lock == 0) {
      --_quvSslCtxOf(ctxId)->openEngines;
      _quvSslCtxUnlock(ctxId);
    }
    return rc;
  }
  record->engine = engine;
  record->open = 1;
  return 0;
}

// Closes the engine connection of a record (its lock held). A send or receive still running
// keeps the OpenSSL connection until it returns.
void CloseEngine(QuvSslConnection* record) {
  // Closing a record that is not open does nothing, so repeated closes never lower the count
  // twice.
  if (!record->open) return;
  _quvSslEngineRelease(record->engine);
  record->engine = nullptr;
  record->open = 0;
  int ctxId = record->verify.ctxId;
  QuvSslCtx* ctx = _quvSslCtxOf(ctxId);
  if (ctx != nullptr) {
    QuvSslLockGuard guard(&ctx->lock);
    // The count is never taken below zero.
    if (ctx->openEngines > 0) --ctx->openEngines;
  }
}

// Send and receive hold the engine connection, not the record's lock, while they work.
template <typename Io>
int32_t EngineIo(int sslId, Io io) {
  QuvSslConnection* record;
  if (int32_t rc = _quvSslGetConn(&record, sslId); rc != 0) return rc;
  QuvSslEngineConn* engine = nullptr;
  int32_t rc = quvPthreadMutexLock(&record->lock);
  if (rc == 0) {
    // The engine connection is held under the record's lock, and that lock is released before the
    // I/O. A blocking receive therefore does not stop close or connect, and the hold keeps the
    // engine connection alive.
    engine = record->engine;
    if (engine) _quvSslEngineHold(engine);
    quvPthreadMutexUnlock(&record->lock);
    // A connection that was never connected, or was closed, has no engine connection.
    rc = engine ? io(engine) : kQuvSslEngineErrorProtocol;
    if (engine) _quvSslEngineRelease(engine);
  }
  _quvSslDecrementConnRefOnCtx(record);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// References.

int32_t _quvSslGetConn(QuvSslConnection** record, int sslId) {
  // Lookup without removal. The caller must give the reference back with
  // `_quvSslDecrementConnRefOnCtx`.
  return FindObjectOnCtx(sslId, false, record);
}

void _quvSslDecrementConnRefOnCtx(QuvSslConnection* record) {
  int ctxId = CtxIdOfConn(record->id);
  QuvSslCtx* ctx = _quvSslCtxOf(ctxId);
  bool free = false;
  {
    QuvSslLockGuard guard(&ctx->lock);
    // A record is freed only when its count drops to zero or below and it has already been
    // deleted. A live record just loses one reference.
    if (--record->refs <= 0 && record->deleted) {
      free = true;
      --ctx->count;
    }
  }
  if (!free) return;
  // A record freed while still open gives its engine slot back here, because `CloseEngine` never
  // ran for it.
  if (record->open) {
    QuvSslLockGuard guard(&ctx->lock);
    if (ctx->openEngines > 0) --ctx->openEngines;
  }
  // The freeing happens outside the context lock.
  FreeConnMember(ctxId, record);
}

void _quvSslEndObjectListOnCtx(QuvSslCtx* ctx) {
  for (;;) {
    QuvSslConnection* head;
    {
      QuvSslLockGuard guard(&ctx->lock);
      head = ctx->conns;
      // The loop ends when the list is empty. Each turn takes the current head under the lock.
      if (head == nullptr) return;
      Unlink(ctx, head);
      head->deleted = 1;
      // Marked deleted with one reference, so the decrement below frees it at once, outside the
      // lock.
      head->refs = 1;
    }
    _quvSslDecrementConnRefOnCtx(head);
  }
}

// ---------------------------------------------------------------------------------------------
// Public calls.

int32_t quvSslCreateSslConnection(int ctxId, int socket, const char* hostName) {
  if (int32_t rc = _quvSslCtxIsInitedId(ctxId); rc != 0) return rc;
  if (hostName == nullptr) return kQuvSslErrorInvalidArgument;
  SSL_CTX* instance = nullptr;
  if (int32_t rc = _quvSslCtxGetNanoModuleId(ctxId, &instance); rc != 0) return rc;
  // The zeroed record starts with no engine, no client store, not open, and version 0.
  auto* record = static_cast<QuvSslConnection*>(_quvSslCtxZalloc(ctxId, sizeof(QuvSslConnection)));
  if (record == nullptr) return kQuvSslErrorNoMemory;
  if (int32_t rc = _quvSslInitLock(&record->lock, QUV_PTHREAD_MUTEX_ERRORCHECK, "QuvLibSsl");
      rc != 0) {
    _quvSslCtxFree(ctxId, record);
    return rc;
  }
  // The host name is the connection's own: the caller's text may go before the connection does.
  size_t length = std::strlen(hostName);
  // The copy includes the terminator, which is why it is length + 1.
  record->hostName = reinterpret_cast<char*>(_quvSslCtxMemdup(ctxId, hostName, length + 1));
  record->reserved = _quvSslCtxMalloc(ctxId, kQuvSslReservedBlockSize);
  // If either allocation fails, everything made so far is undone.
  if (record->hostName == nullptr || record->reserved == nullptr) {
    _quvSslCtxFree(ctxId, record->hostName);
    _quvSslCtxFree(ctxId, record->reserved);
    _quvSslDestroyLock(&record->lock);
    _quvSslCtxFree(ctxId, record);
    return kQuvSslErrorNoMemory;
  }
  record->socket = socket;
  record->verify.ctxId = ctxId;
  record->verify.instance = instance;
  record->verify.hostName = record->hostName;
  record->verify.options = kQuvSslOptionsDefault;
  int32_t id = InsertObjectOnCtx(ctxId, record);
  // A negative id is the context's error, and the unlinked record is freed.
  if (id < 0) FreeConnMember(ctxId, record);
  return id;
}

int32_t quvSslConnect(int sslId) {
  return WithLockedConn(sslId, [](QuvSslConnection* r) -> int32_t {
    // The engine connection is prepared only on the first connect or after a close. The version is
    // set again on every connect.
    if (!r->open) {
      if (int32_t rc = Prepare(r); rc != 0) return rc;
    }
    if (int32_t rc = _nanosslSetSslVersion(r->engine, r->version); rc != 0) return rc;
    return _nanosslConnect(r->engine);
  });
}

int32_t quvSslSend(int sslId, const void* data, int size) {
  // Null data is allowed only with size 0, and size 0 succeeds without looking up the connection.
  if (size < 0 || (data == nullptr && size > 0)) return kQuvSslErrorInvalidArgument;
  if (size == 0) return 0;
  return EngineIo(sslId, [&](QuvSslEngineConn* e) { return _nanosslSend(e, data, size); });
}

int32_t quvSslRecv(int sslId, void* buffer, int size) {
  if (buffer == nullptr || size < 0) return kQuvSslErrorInvalidArgument;
  // A receive into zero bytes is refused with the bad-socket error, not treated as a read of
  // nothing.
  if (size == 0) return kQuvSslEngineErrorBadSocket;
  return EngineIo(sslId, [&](QuvSslEngineConn* e) { return _nanosslRecv(e, buffer, size); });
}

int32_t quvSslHasPendingData(int sslId) {
  return EngineIo(sslId, [](QuvSslEngineConn* e) { return _nanosslHasPending(e); });
}

void quvSslClose(int sslId) {
  WithLockedConn(sslId, [](QuvSslConnection* r) {
    // The record stays in the list, so a later `quvSslConnect` prepares a new engine connection.
    CloseEngine(r);
    return 0;
  });
}

void quvSslDeleteSslConnection(int sslId) {
  QuvSslConnection* record;
  // The record is marked deleted and unlinked. Giving back the lookup's reference frees it unless
  // another caller still holds one.
  if (FindObjectOnCtx(sslId, true, &record) != 0) return;
  _quvSslDecrementConnRefOnCtx(record);
}

int32_t quvSslSetVerifyCallback(int sslId, QuvSslVerifyCallback callback, void* arg) {
  return WithLockedConn(sslId, [&](QuvSslConnection* r) {
    r->verify.callback = callback;
    r->verify.callbackArg = arg;
    return 0;
  });
}

int32_t quvSslEnableOption(int sslId, unsigned bits) {
  // Public callers may change only the bits in `kQuvSslOptionMaskPublic`.
  return ChangeOptions(sslId, bits, kQuvSslOptionMaskPublic, true);
}
int32_t quvSslDisableOption(int sslId, unsigned bits) {
  return ChangeOptions(sslId, bits, kQuvSslOptionMaskPublic, false);
}
int32_t quvSslEnableOptionInternal(int sslId, unsigned bits) {
  return ChangeOptions(sslId, bits, kQuvSslOptionMaskInternal, true);
}
int32_t quvSslDisableOptionInternal(int sslId, unsigned bits) {
  return ChangeOptions(sslId, bits, kQuvSslOptionMaskInternal, false);
}
int32_t quvSslDisableOptionInternalInsecure(int sslId, unsigned bits) {
  // Takes the same path as `quvSslDisableOptionInternal`, checking the bits against the internal
  // mask.
  return ChangeOptions(sslId, bits, kQuvSslOptionMaskInternal, false);
}

int32_t quvSslSetSslVersion(int sslId, int version) {
  return WithLockedConn(sslId, [&](QuvSslConnection* r) {
    // Stored only: it takes effect at the next `quvSslConnect`, which passes it to the engine.
    r->version = version;
    return 0;
  });
}

int32_t quvSslGetSslError(int sslId, int* sslError, unsigned* verifyFlags) {
  if (sslError == nullptr || verifyFlags == nullptr) return kQuvSslErrorInvalidArgument;
  return WithLockedConn(sslId, [&](QuvSslConnection* r) {
    *sslError = r->verify.lastError;
    *verifyFlags = r->verify.lastVerifyFlags;
    return 0;
  });
}
