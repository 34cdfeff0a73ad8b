// HTTPS on a connection: the proxy tunnel, TLS start, the handshake, sending, receiving and
// closing through the TLS library, and the public HTTPS operations that forward to it. Every
// TLS connection of an HTTP context is made in the TLS context the HTTP context was given.
#include <algorithm>

#include "http/http_internal.h"
#include "ssl/quv_ssl.h"

namespace {

// The CONNECT request may carry the proxy's credentials.
void FreeTunnelHeader(QuvHttpRequest* req) {
  _quvHttpCtxFreeSecret(req->ctxId, req->tunnelHeader);
  req->tunnelHeader = nullptr;
  req->tunnelHeaderSize = 0;
  req->tunnelHeaderSent = 0;
}

// The CONNECT request for the request's connection, kept apart from its own header block, which
// is sent through the tunnel afterwards.
int32_t BuildTunnelHeader(QuvHttpRequest* req) {
  char* own = req->requestHeader;
  uint32_t ownSize = req->requestHeaderSize, ownSent = req->requestHeaderSent;
  req->requestHeader = nullptr;
  int32_t method = req->method;
  req->method = kQuvHttpMethodConnect;
  int32_t rc = _quvTryBuildHeader(req);
  req->method = method;
  req->tunnelHeader = req->requestHeader;
  req->tunnelHeaderSize = req->requestHeaderSize;
  req->tunnelHeaderSent = 0;
  req->requestHeader = own;
  req->requestHeaderSize = ownSize;
  req->requestHeaderSent = ownSent;
  return rc < 0 ? rc : 0;
}

}  // namespace

int32_t _quvHttpSslProxyConnect(QuvHttpRequest* req) {
  int32_t state = _quvHttpReqState(req);
  if (state != kQuvHttpReqTunnelSend && state != kQuvHttpReqTunnelRecv)
    return kQuvHttpErrorInternal;
  QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
  bool nonBlocking = req->settings.nonBlocking != 0;
  if (state == kQuvHttpReqTunnelSend) {
    if (req->tunnelHeader == nullptr) {
      if (int32_t rc = BuildTunnelHeader(req); rc < 0) return rc;
    }
    // A send cut short by would-block goes on from where it stopped with the next call.
    while (req->tunnelHeaderSent < req->tunnelHeaderSize - 1) {
      int32_t rc = _quvHttpSendAndCheckReqAbort(req, conn, req->tunnelHeader + req->tunnelHeaderSent,
                                                req->tunnelHeaderSize - 1 - req->tunnelHeaderSent,
                                                0, nonBlocking, true);
      if (rc == kQuvHttpErrorWouldBlock) return rc;
      if (rc < 0) {
        FreeTunnelHeader(req);
        return rc;
      }
      req->tunnelHeaderSent += uint32_t(rc);
    }
    FreeTunnelHeader(req);
    _quvHttpSetConnState(conn, kQuvHttpConnTunnelRequested);
    _quvHttpSetReqState(req, kQuvHttpReqTunnelRecv);
  }
  int32_t rc = _quvHttpRecvParseResponseHeader(req, conn);
  if (rc == kQuvHttpErrorWouldBlock) return rc;
  if (rc < 1) return kQuvHttpErrorBadResponse;
  if (req->statusCode == 200) {
    // The server's response comes through the tunnel into the same buffer; it is the first
    // answer of the server.
    _quvHttpReinitHeaderState(req);
    conn->answers = 0;
    return rc;
  }
  conn->sslError = kQuvHttpErrorTunnelMarker;
  return kQuvHttpErrorTunnelRefused;
}

int32_t _quvHttpSslConnectPrepare(QuvHttpRequest* req, int socket) {
  QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
  int32_t sslCtx = 0;
  if (int32_t rc = _quvHttpCtxGetLibsslCtx(req->ctxId, &sslCtx); rc != 0) return rc;
  // A connection made again (a dropped kept-alive one, a refused tunnel) starts a new session.
  if (conn->sslId != 0) _quvHttpSslClose(conn);
  int32_t id = quvSslCreateSslConnection(sslCtx, socket, conn->host);
  if (id < 0) return id;
  conn->sslId = id;
  // Exactly the request's option bits; verify callback and version are the connection's.
  if (int32_t rc = quvSslDisableOptionInternalInsecure(id, kQuvHttpsOptionsPrivateMask); rc < 0)
    return rc;
  if (int32_t rc = quvSslEnableOptionInternal(id, req->settings.httpsOptions); rc < 0) return rc;
  if (conn->settings.sslCallback != nullptr) {
    QuvSslVerifyCallback callback = conn->settings.sslCallback;
    if (int32_t rc = quvSslSetVerifyCallback(id, callback, conn->settings.sslCallbackArg); rc < 0)
      return rc;
  }
  if (conn->settings.sslVersion != 0) {
    if (int32_t rc = quvSslSetSslVersion(id, conn->settings.sslVersion); rc < 0) return rc;
  }
  return 0;
}

int32_t _quvHttpSslConnect(QuvHttpRequest* req) {
  QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
  conn->sslError = 0;
  conn->sslVerifyFlags = 0;
  int32_t rc = quvSslConnect(conn->sslId);
  if (rc >= 0) return rc;
  if (rc == kQuvSslErrorWouldBlock) return kQuvHttpErrorWouldBlock;
  int sslError = 0;
  unsigned flags = 0;
  if (quvSslGetSslError(conn->sslId, &sslError, &flags) == 0) {
    conn->sslError = sslError;
    conn->sslVerifyFlags = flags;
  }
  return rc;
}

int32_t _quvHttpSslSend(QuvHttpConnection* conn, const void* data, uint32_t size) {
  int32_t rc = quvSslSend(conn->sslId, data, int(std::min<uint32_t>(size, INT32_MAX)));
  return rc == kQuvSslErrorWouldBlock ? kQuvHttpErrorWouldBlock : rc;
}

int32_t _quvHttpSslRecv(QuvHttpConnection* conn, void* buffer, uint32_t size) {
  int32_t rc = quvSslRecv(conn->sslId, buffer, int(std::min<uint32_t>(size, INT32_MAX)));
  return rc == kQuvSslErrorWouldBlock ? kQuvHttpErrorWouldBlock : rc;
}

void _quvHttpSslClose(QuvHttpConnection* conn) {
  if (conn->sslId == 0) return;
  quvSslClose(conn->sslId);
  quvSslDeleteSslConnection(conn->sslId);
  conn->sslId = 0;
}

// ---------------------------------------------------------------------------------------------
// The HTTPS operations of the public interface.

namespace {

// The TLS context of an HTTP context given to a public call.
int32_t SslCtxOf(int ctxId, bool argumentsOk, int32_t* sslCtx) {
  if (int32_t rc = _quvHttpEntry(argumentsOk); rc != 0) return rc;
  if (int32_t rc = _quvHttpCtxIdCheck(ctxId); rc != 0) return rc;
  return _quvHttpCtxGetLibsslCtx(ctxId, sslCtx);
}

// The connection behind a connection id, or a request's current one, read under the global lock
// (and the request's lock): fn(connection). A template, or a request without a connection, is
// kQuvHttpErrorBadId.
template <typename F>
int32_t WithConnection(int id, F fn) {
  int32_t kind = _quvHttpWhichId(id);
  if (kind != kQuvHttpKindConnection && kind != kQuvHttpKindRequest) return kQuvHttpErrorBadId;
  QuvHttpObject* object;
  if (int32_t rc = _quvHttpGetObjectOnCtx(id, kind, &object); rc != 0) return rc;
  int32_t rc = 0;
  if (kind == kQuvHttpKindConnection) {
    auto* conn = reinterpret_cast<QuvHttpConnection*>(object);
    {
      QuvHttpLockGuard guard(_quvHttpGlobalLock());
      fn(conn);
    }
    _quvHttpDecrementConnRefOnCtx(conn);
    return 0;
  }
  auto* req = reinterpret_cast<QuvHttpRequest*>(object);
  {
    QuvHttpLockGuard reqGuard(&req->lock);
    QuvHttpLockGuard guard(_quvHttpGlobalLock());
    QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
    if (conn == nullptr) {
      rc = kQuvHttpErrorBadId;
    } else {
      fn(conn);
    }
  }
  _quvHttpDecrementReqRefOnCtx(req);
  return rc;
}

}  // namespace

int32_t quvHttpsLoadCert(int ctxId, int caCount, QuvSslBlob** caCerts, QuvSslBlob* clientCert,
                         QuvSslBlob* privateKey) {
  int32_t sslCtx;
  if (int32_t rc = SslCtxOf(ctxId, true, &sslCtx); rc != 0) return rc;
  return quvSslLoadCert(sslCtx, caCount, caCerts, clientCert, privateKey);
}

int32_t quvHttpsUnloadCert(int ctxId) {
  int32_t sslCtx;
  if (int32_t rc = SslCtxOf(ctxId, true, &sslCtx); rc != 0) return rc;
  return quvSslUnloadCert(sslCtx);
}

int32_t quvHttpsGetCaList(int ctxId, QuvSslCaCerts* list) {
  int32_t sslCtx;
  if (int32_t rc = SslCtxOf(ctxId, list != nullptr, &sslCtx); rc != 0) return rc;
  return quvSslGetCaList(sslCtx, list);
}

int32_t quvHttpsFreeCaList(int ctxId, QuvSslCaCerts* list) {
  int32_t sslCtx;
  if (int32_t rc = SslCtxOf(ctxId, list != nullptr, &sslCtx); rc != 0) return rc;
  return quvSslFreeCaList(sslCtx, list);
}

int32_t quvHttpsSetSslCallback(int id, QuvHttpsSslCallback callback, void* arg) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  int32_t kind = _quvHttpWhichId(id);
  if (kind != kQuvHttpKindTemplate && kind != kQuvHttpKindConnection) return kQuvHttpErrorBadId;
  // A template under the global lock, a connection while its lease is held.
  QuvHttpObjectAccess access;
  if (int32_t rc = access.Open(id); rc != 0) return rc;
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  access.settings()->sslCallback = callback;
  access.settings()->sslCallbackArg = arg;
  return 0;
}

int32_t quvHttpsSetSslVersion(int id, int version) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  QuvHttpObjectAccess access;
  if (int32_t rc = access.Open(id); rc != 0) return rc;
  // Checked by the TLS library when a connection starts.
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  access.settings()->sslVersion = version;
  return 0;
}

int32_t quvHttpsGetSslError(int id, int* sslError, unsigned* verifyFlags) {
  if (int32_t rc = _quvHttpEntry(sslError != nullptr && verifyFlags != nullptr); rc != 0) return rc;
  return WithConnection(id, [&](QuvHttpConnection* conn) {
    *sslError = conn->sslError;
    *verifyFlags = conn->sslVerifyFlags;
  });
}

int32_t quvHttpSslIsCtxCreated(int id, int* created) {
  if (int32_t rc = _quvHttpEntry(created != nullptr); rc != 0) return rc;
  return WithConnection(id, [&](QuvHttpConnection* conn) { *created = conn->sslCreated != 0; });
}
