// The connection layer that the objects, the transaction and the body reader share: the lease
// that lets one request at a time use a connection, closing and aborting, and the socket options
// a request carries.
#include <algorithm>
#include <utility>

#include "http/http_internal.h"
#include "net/libnet/quv_net.h"
#include "ssl/quv_ssl.h"

QuvHttpConnection* _quvHttpGetCurrentConnectionFromRequest(QuvHttpRequest* req) {
  return req->redirectConnections ? req->redirectConnections : req->owner;
}

int32_t _quvHttpLeaseConnection(QuvHttpConnection* conn, int32_t holderId, bool nonBlocking,
                                const uint32_t* timeoutUs) {
  // A request that holds the lease already goes on (its own lock keeps it to one thread at a
  // time). Anyone else waits, even under the same id: two settings changes on one connection
  // from two threads must not both go ahead.
  if (_quvHttpWhichId(holderId) == kQuvHttpKindRequest) {
    QuvHttpLockGuard guard(_quvHttpGlobalLock());
    if (conn->leaseHolder == holderId) return 0;
  }
  int rc = nonBlocking ? platform::sem::TryWait(&conn->lease)
                       : platform::sem::TimedWait(&conn->lease, timeoutUs ? *timeoutUs : 0);
  if (rc != 0) return kQuvHttpErrorBusy;
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  conn->leaseHolder = holderId;
  return 0;
}

void _quvHttpReleaseConnection(QuvHttpConnection* conn) {
  {
    QuvHttpLockGuard guard(_quvHttpGlobalLock());
    if (conn->leaseHolder == 0) return;  // a second release must not raise the count above 1
    conn->leaseHolder = 0;
  }
  platform::sem::Post(&conn->lease);
}

int32_t _quvHttpLeaseHolder(QuvHttpConnection* conn) {
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  return conn->leaseHolder;
}

bool _quvHttpIsConnectionLeased(QuvHttpConnection* conn) {
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  return conn->leaseHolder != 0;
}

bool _quvHttpIsConnectionActive(QuvHttpConnection* conn) {
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  return conn->state >= kQuvHttpConnConnectStarted && conn->state <= kQuvHttpConnInUse;
}

void _quvHttpSetConnState(QuvHttpConnection* conn, int32_t state) {
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  conn->state = state;
}

bool _quvHttpIsReqAborted(QuvHttpRequest* req) {
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  return req->aborted != 0;
}

void _quvHttpCloseConnection(QuvHttpConnection* conn) {
  int socket;
  {
    QuvHttpLockGuard guard(_quvHttpGlobalLock());
    if (conn->state == kQuvHttpConnNoSocket || conn->state == kQuvHttpConnClosing) return;
    conn->state = kQuvHttpConnClosing;
    // The number is given up under the lock: an abort must never reach a descriptor that has
    // been closed and perhaps handed to someone else.
    socket = conn->socket;
    conn->socket = -1;
  }
  if (conn->sslId != 0) _quvHttpSslClose(conn);
  if (socket >= 0) quvNetSocketClose(socket);
  if (conn->recvBuffer) std::fill_n(conn->recvBuffer, conn->recvBufferSize, uint8_t(0));
  conn->recvPos = conn->recvEnd = 0;
  conn->recvEof = 0;
  conn->answers = 0;
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  conn->state = kQuvHttpConnNoSocket;
}

void _quvHttpAbortConnection(QuvHttpConnection* conn) {
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  conn->aborted = 1;
  if (conn->socket >= 0)
    quvNetSocketAbort(conn->socket, platform::net::kAbortRead | platform::net::kAbortWrite);
}

void _quvHttpAbortDestroyResolver(QuvHttpConnection* conn) {
  int resolver;
  {
    // An abort reads the id under the global lock; once it is -1 no abort reaches the resolver.
    QuvHttpLockGuard guard(_quvHttpGlobalLock());
    resolver = conn->resolverId;
    conn->resolverId = -1;
    conn->resolveState = kQuvHttpResolveIdle;
  }
  if (resolver < 0) return;
  quvNetResolverAbort(resolver, 1);
  quvNetResolverDestroy(resolver);
}

bool _quvHttpSocketSpeaks(int socket) {
  int32_t pending = 0;
  unsigned length = sizeof pending;
  if (quvNetGetsockopt(socket, platform::net::kLevelSocket, platform::net::kSoErrorCode, &pending,
                       &length) < 0 ||
      pending != 0)
    return true;
  uint8_t byte;
  int rc = quvNetRecv(socket, &byte, 1, platform::net::kMsgPeek | platform::net::kMsgDontWait);
  return rc != kQuvNetErrorWouldBlock;
}

bool _quvHttpCheckConnectionAlive(QuvHttpConnection* conn) {
  if (conn->aborted || conn->socket < 0) return false;
  // Bytes that arrived after the last answer (a body longer than its Content-Length, an answer
  // nobody asked for) would be read as the next request's answer: such a connection is not
  // carried over, whether the bytes wait in its buffer, in the socket or in the TLS engine.
  if (conn->recvPos < conn->recvEnd || conn->recvEof) return false;
  QuvNetSockInfo info{};
  if (quvNetGetSockInfo(conn->socket, &info, 1, 0) < 0) return false;
  if (info.tcp_state != platform::net::kTcpStateEstablished) return false;
  if (_quvHttpSocketSpeaks(conn->socket)) return false;
  if (conn->sslId != 0 && quvSslHasPendingData(conn->sslId) != 0) return false;
  int32_t nonBlocking = conn->settings.nonBlocking;
  return quvNetSetsockopt(conn->socket, platform::net::kLevelSocket, platform::net::kSoNonBlock,
                          &nonBlocking, sizeof nonBlocking) >= 0;
}

int32_t _quvHttpResetSockPriority(int socket, const QuvHttpSettings* settings) {
  for (auto [option, value] : {std::pair{platform::net::kSoPriority, settings->priorityOption},
                               std::pair{platform::net::kSoPolicy, settings->policyOption}}) {
    if (value < 0) continue;
    int rc = quvNetSetsockopt(socket, platform::net::kLevelSocket, option, &value, sizeof value);
    if (rc < 0) return rc;
  }
  return 0;
}

int32_t _quvHttpResetSockPriorityToReq(QuvHttpRequest* req) {
  if (req->state < kQuvHttpReqConnecting) return 0;
  QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
  if (conn == nullptr || conn->socket < 0) return 0;
  return _quvHttpResetSockPriority(conn->socket, &req->settings);
}

void _quvHttpFreeConnection(QuvHttpConnection* conn) {
  int ctx = conn->ctxId;
  _quvHttpAbortDestroyResolver(conn);
  _quvHttpCloseConnection(conn);
  _quvHttpFreeTmplMember(ctx, &conn->settings);
  _quvHttpCtxFree(ctx, conn->recvBuffer);
  _quvHttpCtxFree(ctx, conn->host);
  platform::sem::Destroy(&conn->lease);
  _quvHttpCtxFree(ctx, conn);
}
