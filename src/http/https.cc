// HTTPS on a connection: the proxy tunnel, TLS start, the handshake, and sending, receiving and
// closing through TLS. The TLS library is not linked into the HTTP client yet, so an https
// request stops at its first TLS step with kQuvHttpErrorScheme and no TLS connection is ever
// made (the I/O routines below are then never reached).
#include "http/http_internal.h"

namespace {

void FreeTunnelHeader(QuvHttpRequest* req) {
  _quvHttpCtxFree(req->ctxId, req->tunnelHeader);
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
    // The server's response comes through the tunnel into the same buffer.
    _quvHttpReinitHeaderState(req);
    return rc;
  }
  conn->sslError = kQuvHttpErrorTunnelMarker;
  return kQuvHttpErrorTunnelRefused;
}

int32_t _quvHttpSslConnectPrepare(QuvHttpRequest*, int) {
  return kQuvHttpErrorScheme;
}

int32_t _quvHttpSslConnect(QuvHttpRequest*) {
  return kQuvHttpErrorScheme;
}

int32_t _quvHttpSslSend(QuvHttpConnection*, const void*, uint32_t) {
  return kQuvHttpErrorInternal;
}

int32_t _quvHttpSslRecv(QuvHttpConnection*, void*, uint32_t) {
  return kQuvHttpErrorInternal;
}

void _quvHttpSslClose(QuvHttpConnection* conn) {
  conn->sslId = 0;
}
