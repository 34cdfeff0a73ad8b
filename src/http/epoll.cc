// Event handles of non-blocking mode: a network event queue with the requests attached to it,
// the registrations that the transaction makes of its sockets and resolvers, and the wait that
// turns the queue's readiness into request events, moving connects and name lookups on.
//
// A registration carries the request's id as its user word (an idle kept-alive connection's
// carries the connection's id, which no listener has), so the wait finds the request of each
// event by id and works on it under the request's lock.
#include "http/epoll.h"

#include <algorithm>

#include "core/quv_pthread.h"
#include "net/libnet/quv_net.h"
#include "platform/net.h"

namespace pn = platform::net;

struct QuvHttpEpollListener {
  int32_t id;
  void* userArg;
  QuvHttpEpollListener* next;
};

struct QuvHttpEpoll {
  int32_t ctxId;
  int32_t epollId;                  // the network event queue
  QuvHttpEpollListener* listeners;  // in order of first attachment, one per id
  pthread_mutex_t listLock;         // recursive, "QuvLibHttpEhList"
  int32_t aborted;
  pthread_mutex_t lock;  // recursive, "QuvLibHttpEh"
  // Under the global lock: the live handles, and the uses in progress (the creation counts as
  // one until the handle is destroyed; the last one frees it).
  QuvHttpEpoll* nextLive;
  int32_t holders;
  bool live;
};

namespace {

constexpr int kWaitBatch = 64;  // network records per wait, on the stack

QuvHttpEpoll* g_live = nullptr;  // under the global lock

void FreeHandle(QuvHttpEpoll* h) {
  quvNetEpollDestroy(h->epollId);
  while (QuvHttpEpollListener* l = h->listeners) {
    h->listeners = l->next;
    _quvHttpCtxFree(h->ctxId, l);
  }
  _quvHttpDestroyLock(&h->listLock);
  _quvHttpDestroyLock(&h->lock);
  _quvHttpCtxFree(h->ctxId, h);
}

void Release(QuvHttpEpoll* h) {
  bool last;
  {
    QuvHttpLockGuard guard(_quvHttpGlobalLock());
    last = --h->holders == 0 && !h->live;
  }
  if (last) FreeHandle(h);
}

// One use of a handle: it stays whole (memory, locks, queue) while the use runs. A pointer that
// is not a live handle (never made, or destroyed) gives nothing.
class HandleRef {
 public:
  explicit HandleRef(QuvHttpEpoll* h) {
    if (h == nullptr) return;
    QuvHttpLockGuard guard(_quvHttpGlobalLock());
    for (QuvHttpEpoll* p = g_live; p != nullptr; p = p->nextLive) {
      if (p == h) {
        ++h->holders;
        m_handle = h;
        return;
      }
    }
  }
  ~HandleRef() {
    if (m_handle) Release(m_handle);
  }
  HandleRef(const HandleRef&) = delete;
  HandleRef& operator=(const HandleRef&) = delete;
  explicit operator bool() const { return m_handle != nullptr; }

 private:
  QuvHttpEpoll* m_handle = nullptr;
};

// Takes a handle out of the live list (under the global lock); false when it was not there.
bool Unlink(QuvHttpEpoll* h) {
  for (QuvHttpEpoll** link = &g_live; *link != nullptr; link = &(*link)->nextLive) {
    if (*link == h) {
      *link = h->nextLive;
      h->nextLive = nullptr;
      h->live = false;
      return true;
    }
  }
  return false;
}

// Ends a handle taken out of the live list: a wait in progress returns, the last use frees it.
void EndHandle(QuvHttpEpoll* h) {
  {
    QuvHttpLockGuard guard(&h->lock);
    quvNetEpollAbort(h->epollId, 1);
    h->aborted = 1;
  }
  Release(h);
}

bool Attached(QuvHttpEpoll* h, int32_t id) {
  QuvHttpLockGuard guard(&h->listLock);
  for (QuvHttpEpollListener* l = h->listeners; l != nullptr; l = l->next) {
    if (l->id == id) return true;
  }
  return false;
}

// What one registration names: the handle, the descriptor and the id its events carry.
struct Target {
  QuvHttpEpoll* handle = nullptr;
  int descriptor = -1;
  int32_t id = 0;
  bool checkAttached = true;
};

Target TargetOf(void* object, int kind) {
  Target t;
  if (kind == kQuvHttpBindConnection) {
    auto* conn = static_cast<QuvHttpConnection*>(object);
    t.handle = conn->settings.epollHandle;
    t.descriptor = conn->socket;
    t.id = conn->header.id;
    t.checkAttached = false;  // a connection's id is never attached
    return t;
  }
  auto* req = static_cast<QuvHttpRequest*>(object);
  QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
  t.handle = req->settings.epollHandle;
  t.id = req->header.id;
  switch (kind) {
    case kQuvHttpBindSocket:
      t.descriptor = conn ? conn->socket : -1;
      break;
    case kQuvHttpBindResolver:
      t.descriptor = conn ? conn->resolverId : -1;
      break;
    default:
      t.descriptor = req->icmSocket;
      break;
  }
  return t;
}

int32_t Control(void* object, int kind, int operation, uint32_t events) {
  if (object == nullptr) return kQuvHttpErrorInvalidArgument;
  Target t = TargetOf(object, kind);
  if (t.handle == nullptr) return kQuvHttpErrorInvalidArgument;
  HandleRef ref(t.handle);
  if (!ref) return kQuvHttpErrorInvalidArgument;
  QuvHttpLockGuard guard(&t.handle->lock);
  if (t.checkAttached && !Attached(t.handle, t.id)) return kQuvHttpErrorInvalidArgument;
  if (t.descriptor < 0) return kQuvHttpErrorInvalidArgument;
  QuvNetEpollEvent record{};
  record.events = events;
  record.descriptor = uint64_t(int64_t(t.descriptor));
  record.data.u32 = uint32_t(t.id);
  int rc = quvNetEpollControl(t.handle->epollId, operation, t.descriptor,
                              operation == kQuvNetEpollDelete ? nullptr : &record);
  if (rc < 0) return rc;
  if (kind == kQuvHttpBindSocket)
    static_cast<QuvHttpRequest*>(object)->socketEvents =
        operation == kQuvNetEpollDelete ? 0 : events;
  return 0;
}

// The request's state as the event records report it.
uint32_t Summary(const QuvHttpRequest* req) {
  int32_t state = _quvHttpReqState(req);
  if (state == kQuvHttpReqFailed) return kQuvHttpWaitStatusFailed;
  uint32_t status = 0;
  bool body = req->chunked || req->contentLength != 0;
  if (state < kQuvHttpReqResponse) status |= kQuvHttpWaitStatusSending;
  if (state == kQuvHttpReqResponse || state == kQuvHttpReqFinished)
    status |= kQuvHttpWaitStatusResponse;
  if (state <= kQuvHttpReqResponse && body) status |= kQuvHttpWaitStatusBodyToRead;
  if (state == kQuvHttpReqFinished && body) status |= kQuvHttpWaitStatusFinishedWithBody;
  return status;
}

// Has an idle connection's socket something to say now: an error, the peer's close, or bytes
// nobody asked for? An event may have been taken while a request was still reading its answer
// and looked at only after that request ended; such an event is out of date, and the lease must
// not be taken for it, or the connection's next request would find it busy.
bool IdleConnectionSpeaks(QuvHttpConnection* conn) {
  int socket;
  {
    QuvHttpLockGuard guard(_quvHttpGlobalLock());
    socket = conn->socket;
  }
  return socket >= 0 && _quvHttpSocketSpeaks(socket);
}

// An event of an idle kept-alive connection: the server closed it, or sent what nobody asked
// for; either way it is closed. A connection that a request has taken meanwhile is left to it.
void IdleConnectionEvent(int32_t id) {
  QuvHttpConnection* conn;
  if (_quvHttpWhichId(id) != kQuvHttpKindConnection || _quvHttpGetConn(id, &conn) != 0) return;
  if (IdleConnectionSpeaks(conn) &&
      _quvHttpLeaseConnection(conn, conn->header.id, true, nullptr) == 0) {
    if (conn->state == kQuvHttpConnIdle) {
      _quvHttpEpollUnbindNet(conn, kQuvHttpBindConnection);
      _quvHttpCloseConnection(conn);
    }
    _quvHttpReleaseConnection(conn);
  }
  _quvHttpDecrementConnRefOnCtx(conn);
}

// The events of one request, under its lock. False when the request is gone.
bool RequestEvent(int32_t id, uint32_t net, QuvHttpWaitEvent* out) {
  QuvHttpRequest* req;
  if (_quvHttpGetRequest(id, &req) != 0) return false;
  {
    QuvHttpLockGuard guard(&req->lock);
    out->status = Summary(req);
    out->events = 0;
    QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
    if (net & kQuvNetEpollOut) {
      out->events |= kQuvHttpWaitWritable;
      QuvHttpLockGuard global(_quvHttpGlobalLock());
      if (conn->state == kQuvHttpConnConnectStarted || conn->state == kQuvHttpConnConnectWaiting)
        conn->state = kQuvHttpConnConnected;
    }
    // A name lookup's record is readable too: that is its resolver's, not the socket's.
    if ((net & kQuvNetEpollIn) && !(net & kQuvNetEpollResolverStep))
      out->events |= kQuvHttpWaitReadable;
    if (net & kQuvNetEpollAborted) {
      // The socket was aborted: the transaction ends as if the peer had closed, which closes
      // the connection and gives its lease back.
      _quvHttpFinishRequestTransactionEx(req, true, false, false);
      out->events |= kQuvHttpWaitEnded;
    } else if (net & kQuvNetEpollResolverStep) {
      int error = 0;
      int rc = conn->resolverId >= 0 ? quvNetResolverGetError(conn->resolverId, &error)
                                     : kQuvHttpErrorInvalidArgument;
      QuvHttpLockGuard global(_quvHttpGlobalLock());
      if (conn->resolveState == kQuvHttpResolveStarted) {
        if (rc < 0 || error != 0) {
          req->error = _quvHttpMapResolverError(rc < 0 ? rc : error);
          conn->resolveState = kQuvHttpResolveFailed;
          out->events |= kQuvHttpWaitResolveFailed;
        } else {
          conn->resolveState = kQuvHttpResolveDone;
          out->events |= kQuvHttpWaitResolved;
        }
      }
    }
    if (net & kQuvNetEpollError) {
      int socket = _quvHttpReqState(req) < kQuvHttpReqPreparing && req->icmSocket >= 0
                       ? req->icmSocket
                       : conn->socket;
      int32_t pending = 0;
      unsigned length = sizeof pending;
      int rc = quvNetGetsockopt(socket, pn::kLevelSocket, pn::kSoErrorCode, &pending, &length);
      // A failure with nothing pending still fails: the request must not look successful.
      req->error = rc < 0 ? rc : pending != 0 ? pending : kQuvHttpErrorNotUsable;
      _quvHttpFinishRequestTransactionEx(req, true, true, true);
      out->events |= kQuvHttpWaitFailed;
    }
  }
  _quvHttpDecrementReqRefOnCtx(req);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listeners.

int32_t _quvHttpEpollAddId(QuvHttpEpoll* h, int32_t id, void* userArg) {
  QuvHttpLockGuard guard(&h->listLock);
  QuvHttpEpollListener** link = &h->listeners;
  for (; *link != nullptr; link = &(*link)->next) {
    if ((*link)->id == id) {
      (*link)->userArg = userArg;
      return 0;
    }
  }
  auto* l =
      static_cast<QuvHttpEpollListener*>(_quvHttpCtxZalloc(h->ctxId, sizeof(QuvHttpEpollListener)));
  if (l == nullptr) return kQuvHttpErrorNoMemory;
  l->id = id;
  l->userArg = userArg;
  *link = l;
  return 0;
}

int32_t _quvHttpEpollDelId(QuvHttpEpoll* h, int32_t id) {
  QuvHttpLockGuard guard(&h->listLock);
  for (QuvHttpEpollListener** link = &h->listeners; *link != nullptr; link = &(*link)->next) {
    if ((*link)->id == id) {
      QuvHttpEpollListener* l = *link;
      *link = l->next;
      _quvHttpCtxFree(h->ctxId, l);
      return 0;
    }
  }
  return kQuvHttpErrorInvalidArgument;
}

// The user argument of an attached id; kQuvHttpErrorInvalidArgument when it is not attached.
int32_t _quvHttpEpollGetEventListnerById(QuvHttpEpoll* h, int32_t id, void** userArg) {
  QuvHttpLockGuard guard(&h->listLock);
  for (QuvHttpEpollListener* l = h->listeners; l != nullptr; l = l->next) {
    if (l->id == id) {
      *userArg = l->userArg;
      return 0;
    }
  }
  return kQuvHttpErrorInvalidArgument;
}

// ---------------------------------------------------------------------------------------------
// Registrations.

int32_t _quvHttpEpollBindNet(QuvHttpRequest* req, int kind, uint32_t events) {
  return Control(req, kind, kQuvNetEpollAdd, events);
}

int32_t _quvHttpEpollRebindNet(void* object, int kind, uint32_t events) {
  return Control(object, kind, kQuvNetEpollModify, events);
}

int32_t _quvHttpEpollUnbindNet(void* object, int kind) {
  return Control(object, kind, kQuvNetEpollDelete, 0);
}

int32_t _quvHttpEpollWatchSocket(QuvHttpRequest* req, uint32_t events) {
  if (req->socketEvents == events) return 0;
  return _quvHttpEpollRebindNet(req, kQuvHttpBindSocket, events);
}

void _quvHttpUnbindAllIdsFromReq(QuvHttpRequest* req) {
  if (!req->settings.nonBlocking || req->settings.epollHandle == nullptr) return;
  QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
  if (conn != nullptr && conn->socket >= 0 && _quvHttpLeaseHolder(conn) == req->header.id &&
      conn->state >= kQuvHttpConnConnectStarted && conn->state <= kQuvHttpConnInUse)
    _quvHttpEpollUnbindNet(req, kQuvHttpBindSocket);
  if (conn != nullptr && conn->resolverId >= 0) _quvHttpEpollUnbindNet(req, kQuvHttpBindResolver);
  if (req->icmSocket >= 0) _quvHttpEpollUnbindNet(req, kQuvHttpBindIcm);
}

void _quvHttpEpollForgetRequest(QuvHttpRequest* req) {
  _quvHttpUnbindAllIdsFromReq(req);
  QuvHttpEpoll* handle = req->settings.epollHandle;
  HandleRef ref(handle);
  if (ref) _quvHttpEpollDelId(handle, req->header.id);
}

void _quvHttpEpollForgetIdle(QuvHttpConnection* conn, const QuvHttpRequest* req) {
  QuvHttpEpoll* handle = conn->settings.epollHandle;
  if (handle == nullptr || conn->socket < 0) return;
  // A non-blocking request on the same handle registers the socket under its own id in place
  // of the connection's.
  if (req->settings.nonBlocking && req->settings.epollHandle == handle) return;
  _quvHttpEpollUnbindNet(conn, kQuvHttpBindConnection);
}

// ---------------------------------------------------------------------------------------------
// Handles.

int32_t _quvHttpCreateEpoll(int ctxId, QuvHttpEpoll** out) {
  auto* h = static_cast<QuvHttpEpoll*>(_quvHttpCtxZalloc(ctxId, sizeof(QuvHttpEpoll)));
  if (h == nullptr) return kQuvHttpErrorNoMemory;
  h->ctxId = ctxId;
  int32_t rc = _quvHttpInitRecursiveLock(&h->listLock, "QuvLibHttpEhList");
  if (rc != 0) {
    _quvHttpCtxFree(ctxId, h);
    return rc;
  }
  rc = _quvHttpInitRecursiveLock(&h->lock, "QuvLibHttpEh");
  if (rc != 0) {
    _quvHttpDestroyLock(&h->listLock);
    _quvHttpCtxFree(ctxId, h);
    return rc;
  }
  int epoll = quvNetEpollCreate("QuvLibHttp", 0);
  if (epoll < 0) {
    _quvHttpDestroyLock(&h->lock);
    _quvHttpDestroyLock(&h->listLock);
    _quvHttpCtxFree(ctxId, h);
    return epoll;
  }
  h->epollId = epoll;
  h->holders = 1;
  h->live = true;
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  h->nextLive = g_live;
  g_live = h;
  *out = h;
  return 0;
}

int32_t _quvHttpDestroyEpoll(int ctxId, QuvHttpEpoll* h) {
  {
    QuvHttpLockGuard guard(_quvHttpGlobalLock());
    bool live = false;
    for (QuvHttpEpoll* p = g_live; p != nullptr; p = p->nextLive) live |= p == h;
    if (!live || h->ctxId != ctxId) return kQuvHttpErrorInvalidArgument;
    Unlink(h);
  }
  EndHandle(h);
  return 0;
}

int32_t _quvHttpEndEpollOnCtx(int ctxId) {
  for (;;) {
    QuvHttpEpoll* h = nullptr;
    {
      QuvHttpLockGuard guard(_quvHttpGlobalLock());
      for (QuvHttpEpoll* p = g_live; p != nullptr && h == nullptr; p = p->nextLive) {
        if (p->ctxId == ctxId) h = p;
      }
      if (h == nullptr) return 0;
      Unlink(h);
    }
    EndHandle(h);
  }
}

// One wait of the network queue: kQuvHttpErrorAborted once the handle was aborted.
int32_t _quvHttpEpollWait(QuvHttpEpoll* h, QuvNetEpollEvent* records, int max, int timeout) {
  int epoll;
  {
    QuvHttpLockGuard guard(&h->lock);
    if (h->aborted) return kQuvHttpErrorAborted;
    epoll = h->epollId;
  }
  return quvNetEpollWait(epoll, records, max, timeout);
}

int32_t _quvHttpEpollAbort(QuvHttpEpoll* h) {
  QuvHttpLockGuard guard(&h->lock);
  if (h->aborted) return 0;
  int rc = quvNetEpollAbort(h->epollId, 1);
  if (rc < 0) return rc;
  h->aborted = 1;
  return 0;
}

int32_t _quvHttpWaitRequest(QuvHttpEpoll* h, QuvHttpWaitEvent* events, int maxEvents, int timeout) {
  QuvNetEpollEvent records[kWaitBatch];
  int64_t remaining = timeout;
  for (;;) {
    uint64_t start = _quvHttpGetSystemTimeWide();
    int wait = remaining < 0 ? -1 : int(std::min<int64_t>(remaining, INT32_MAX));
    int n = _quvHttpEpollWait(h, records, std::min(maxEvents, kWaitBatch), wait);
    if (n < 1) return n;
    if (remaining > 0) {
      int64_t spent = int64_t(_quvHttpGetSystemTimeWide() - start);
      remaining = spent >= remaining ? 0 : remaining - spent;
    }
    int produced = 0;
    for (int i = 0; i < n; ++i) {
      auto id = int32_t(records[i].data.u32);
      void* userArg = nullptr;
      if (_quvHttpEpollGetEventListnerById(h, id, &userArg) != 0) {
        IdleConnectionEvent(id);
        continue;
      }
      QuvHttpWaitEvent* out = &events[produced];
      // A request deleted since its event came has nothing more to report.
      if (!RequestEvent(id, records[i].events, out)) continue;
      out->id = id;
      out->userArg = userArg;
      ++produced;
    }
    if (produced > 0 || remaining == 0) return produced;
  }
}

int32_t _quvHttpAbortWaitRequest(QuvHttpEpoll* h) {
  return _quvHttpEpollAbort(h);
}

// ---------------------------------------------------------------------------------------------
// Public calls.

int32_t quvHttpCreateEpoll(int ctxId, QuvHttpEpoll** handle) {
  if (int32_t rc = _quvHttpEntry(handle != nullptr); rc != 0) return rc;
  if (int32_t rc = _quvHttpCtxIdCheck(ctxId); rc != 0) return rc;
  return _quvHttpCreateEpoll(ctxId, handle);
}

int32_t quvHttpDestroyEpoll(int ctxId, QuvHttpEpoll* handle) {
  if (int32_t rc = _quvHttpEntry(handle != nullptr); rc != 0) return rc;
  if (int32_t rc = _quvHttpCtxIdCheck(ctxId); rc != 0) return rc;
  return _quvHttpDestroyEpoll(ctxId, handle);
}

int32_t quvHttpSetEpoll(int id, QuvHttpEpoll* handle, void* userArg) {
  if (int32_t rc = _quvHttpEntry(handle != nullptr); rc != 0) return rc;
  HandleRef ref(handle);
  if (!ref) return kQuvHttpErrorInvalidArgument;
  if (int32_t rc = _quvHttpSetParam(id, 9, &handle, sizeof handle, &userArg, sizeof userArg);
      rc != 0)
    return rc;
  return _quvHttpEpollAddId(handle, id, userArg);
}

int32_t quvHttpUnsetEpoll(int reqId) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  QuvHttpRequest* req;
  if (int32_t rc = _quvHttpGetRequest(reqId, &req); rc != 0) return rc;
  int32_t rc = 0;
  {
    QuvHttpLockGuard guard(&req->lock);
    _quvHttpEpollForgetRequest(req);
    QuvHttpEpoll* none = nullptr;
    rc = _quvHttpSetParam(reqId, 9, &none, sizeof none, nullptr, 0);
  }
  _quvHttpDecrementReqRefOnCtx(req);
  return rc;
}

int32_t quvHttpGetEpoll(int, QuvHttpEpoll** handle, void**) {
  if (int32_t rc = _quvHttpEntry(handle != nullptr); rc != 0) return rc;
  return kQuvHttpErrorInvalidArgument;
}

int32_t quvHttpWaitRequest(QuvHttpEpoll* handle, QuvHttpWaitEvent* events, int maxEvents,
                           int timeout) {
  if (int32_t rc = _quvHttpEntry(handle != nullptr && events != nullptr && maxEvents > 0); rc != 0)
    return rc;
  HandleRef ref(handle);
  if (!ref) return kQuvHttpErrorInvalidArgument;
  return _quvHttpWaitRequest(handle, events, maxEvents, timeout);
}

int32_t quvHttpAbortWaitRequest(QuvHttpEpoll* handle) {
  if (int32_t rc = _quvHttpEntry(handle != nullptr); rc != 0) return rc;
  HandleRef ref(handle);
  if (!ref) return kQuvHttpErrorInvalidArgument;
  return _quvHttpAbortWaitRequest(handle);
}
