// The request transaction (quvHttpSendRequest): a state machine kept in the request that leases
// the connection, settles the proxy, resolves, connects, sends the request header and body
// (plain or chunked) and receives the response header. In non-blocking mode each call goes as
// far as the sockets allow and returns kQuvHttpErrorWouldBlock to be called again.
#include "http/epoll.h"
#include "http/http_internal.h"
#include "net/libnet/quv_net.h"

namespace {

bool UsesProxy(const QuvHttpConnection* conn) {
  return conn->settings.proxyEnabled == 1 && _quvHttpHasValidLength(conn->settings.proxyHost);
}

bool CarriesBody(int32_t method) {
  return method == kQuvHttpMethodPost || method == kQuvHttpMethodPut ||
         method == kQuvHttpMethodDelete || method == kQuvHttpMethodCustom;
}

// The transaction goes on in the loop.
constexpr int32_t kContinue = 1;

// A failure: the request keeps the error, gives back and closes the connection it holds, and
// drops its request header. Through a proxy, a failure to reach the proxy is reported as such
// (the request keeps the underlying error for quvHttpGetLastErrno).
int32_t Fail(QuvHttpRequest* req, int32_t rc) {
  if (rc == kQuvHttpErrorWouldBlock) return rc;
  // Whatever a blocked call returned, an aborted request ends as aborted.
  if (_quvHttpIsReqAborted(req)) rc = kQuvHttpErrorAborted;
  req->error = rc;
  _quvHttpSetReqState(req, kQuvHttpReqFailed);
  QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
  if (_quvHttpLeaseHolder(conn) == req->header.id) {
    if (req->settings.nonBlocking) _quvHttpEpollUnbindNet(req, kQuvHttpBindSocket);
    _quvHttpAbortDestroyResolver(conn);
    _quvHttpCloseConnection(conn);
    _quvHttpReleaseConnection(conn);
  }
  _quvHttpFreeReqHeader(req);
  bool proxyStage = req->proxyStage != 0;
  req->proxyStage = 0;
  if (proxyStage && UsesProxy(req->owner) && rc != kQuvHttpErrorAborted) return kQuvHttpErrorProxy;
  return rc;
}

// A send or the response header failed. A kept-alive connection that the server dropped is
// replaced by a new one and the request sent again, once and silently, when it can be sent
// whole; anything else fails the request.
int32_t ResendOrFail(QuvHttpRequest* req, QuvHttpConnection* conn, int32_t rc) {
  if (rc == kQuvHttpErrorWouldBlock) return rc;
  // Only a dropped connection calls for another: a time-out is a slow server (sending again
  // would double the wait while the server may be acting on the request), a header that does
  // not parse or does not fit is the server's answer, and an abort or a shortage is ours.
  bool dropped = rc != kQuvHttpErrorTimedOut && rc != kQuvHttpErrorAborted &&
                 rc != kQuvHttpErrorMalformedHeader && rc != kQuvHttpErrorHeaderTooLarge &&
                 rc != kQuvHttpErrorNoMemory;
  if (conn->reused && dropped && !_quvHttpIsReqAborted(req) && _quvHttpBodyAtHand(req)) {
    _quvHttpFreeReqHeader(req);
    _quvHttpFinishRequestTransactionEx(req, true, false, false);
    if (int32_t r = _quvHttpPrepareResend(req, false, true, true); r < 0) return Fail(req, r);
    return kContinue;
  }
  return Fail(req, rc);
}

// The states in which a kept-alive connection that the server dropped shows: sending the
// request, and waiting for the response header.
bool SendsOrAwaitsResponse(int32_t state) {
  return (state >= kQuvHttpReqSendHeader && state <= kQuvHttpReqChunkCrlfSending) ||
         state == kQuvHttpReqRecvHeader;
}

// Sends length bytes of data, counting them in *sent, until all went or the call must return.
int32_t SendAll(QuvHttpRequest* req, QuvHttpConnection* conn, const uint8_t* data, uint32_t length,
                uint32_t* sent, bool flush, uint64_t* bodyCount) {
  bool nonBlocking = req->settings.nonBlocking != 0;
  while (*sent < length) {
    int32_t rc = _quvHttpSendAndCheckReqAbort(req, conn, data + *sent, length - *sent, 0,
                                              nonBlocking, flush);
    if (rc < 0) return rc;
    *sent += uint32_t(rc);
    if (bodyCount) *bodyCount += uint32_t(rc);
  }
  return 0;
}

int32_t Lease(QuvHttpRequest* req, QuvHttpConnection* conn) {
  uint32_t wait = req->settings.connectTimeout;
  return _quvHttpLeaseConnection(conn, req->header.id, req->settings.nonBlocking != 0, &wait);
}

// State 2: everything the request needs before a byte goes out.
int32_t Prepare(QuvHttpRequest* req) {
  QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
  req->socketEvents = 0;  // a socket from here on is one this attempt has not registered yet
  if (conn->settings.autoProxyConf) {
    if (int32_t rc = _quvHttpGetProxyInfoFromSystem(conn); rc < 0) return rc;
  }
  if (conn->settings.proxyEnabled && conn->settings.proxyAuthEnabled) {
    if (int32_t rc = _quvHttpSetProxyAuthInfo(req); rc < 0) return rc;
  }
  if (int32_t rc = _quvHttpSetAuthInfo(req); rc < 0) return rc;
  if (int32_t rc = _quvHttpReferRedirectCache(req); rc < 0) return rc;
  conn = _quvHttpGetCurrentConnectionFromRequest(req);  // a cached redirect may have moved it
  if (int32_t rc = Lease(req, conn); rc != 0) return rc;
  if (req->settings.cookieEnabled) _quvHttpAddCookieHeader(req);  // no reason to stop
  if (int32_t rc = _quvTryBuildHeader(req); rc < 0) return rc;

  conn->reused = 0;
  _quvHttpEpollForgetIdle(conn, req);
  if (conn->state != kQuvHttpConnIdle) {
    // Only an idle connection is carried over; anything else starts afresh.
    if (conn->socket >= 0) _quvHttpCloseConnection(conn);
    _quvHttpSetReqState(req, kQuvHttpReqResolving);
    return kContinue;
  }
  if (!_quvHttpCheckConnectionAlive(conn)) {
    _quvHttpCloseConnection(conn);
    _quvHttpSetReqState(req, kQuvHttpReqResolving);
    return kContinue;
  }
  if (int32_t rc = _quvHttpSetSockopt(conn->socket, &req->settings); rc < 0) {
    _quvHttpCloseConnection(conn);
    return rc;
  }
  if (req->settings.nonBlocking) {
    // The kept-alive socket becomes this request's, registered for the answer from the start:
    // the header nearly always goes at once, and every change of a registration costs system
    // calls. Writing is watched only once a send has to wait (in Run).
    if (int32_t rc = _quvHttpEpollWatchSocket(req, kQuvNetEpollIn); rc < 0) return rc;
  }
  conn->reused = 1;
  _quvHttpSetReqState(req, kQuvHttpReqSendHeader);
  return kContinue;
}

// State 3: the server's (or proxy's) address and a socket for it.
int32_t Resolve(QuvHttpRequest* req, QuvHttpConnection* conn) {
  req->proxyStage = 1;
  if (int32_t rc = _quvHttpTryResolveHostname(req, conn); rc != 0) return rc;
  conn->address.port = quvNetHtons(UsesProxy(conn) ? conn->settings.proxyPort : conn->port);
  if (int32_t rc = _quvHttpCreateSock(conn); rc < 0) return rc;
  if (int32_t rc = _quvHttpSetSockopt(conn->socket, &req->settings); rc < 0) return rc;
  if (_quvHttpIsReqAborted(req)) return kQuvHttpErrorAborted;
  _quvHttpSetReqState(req, kQuvHttpReqConnecting);
  return kContinue;
}

// States 5 and 6: the tunnel through the proxy for https.
int32_t Tunnel(QuvHttpRequest* req, QuvHttpConnection* conn) {
  int32_t rc = _quvHttpSslProxyConnect(req);
  if (rc == kQuvHttpErrorWouldBlock) return rc;
  if (rc == kQuvHttpErrorTunnelRefused) {
    req->proxyStage = 0;
    if (req->statusCode != 407) {
      _quvHttpAuthTunnelRefused(req);
      return rc;
    }
    int32_t again = _quvHttpNeedRetryTransWithAuthInfo(req);
    if (again == 1) {
      // The refused tunnel's connection cannot carry a second tunnel request in every proxy:
      // the next attempt starts from a new connection, with the proxy's credentials.
      _quvHttpFreeReqHeader(req);
      _quvHttpCloseConnection(conn);
      _quvHttpSetReqState(req, kQuvHttpReqNotStarted);
      return kContinue;
    }
    // Without credentials the refusal stands: the request fails rather than wait in a state
    // from which nothing can be read.
    return kQuvHttpErrorTunnelRefused;
  }
  if (rc < 0) return rc;
  req->proxyStage = 0;
  _quvHttpSetReqState(req, kQuvHttpReqTlsPrepare);
  return kContinue;
}

// State 18: authentication, redirects, and whether a body is left to read.
int32_t Decide(QuvHttpRequest* req) {
  _quvHttpFreeReqHeader(req);
  int32_t auth = _quvHttpNeedRetryTransWithAuthInfo(req);
  if (auth == kQuvHttpErrorAuthScheme) {
    _quvHttpSetReqState(req, kQuvHttpReqResponse);
    return auth;
  }
  if (auth == 1) {
    _quvHttpSetReqState(req, kQuvHttpReqNotStarted);
    return kContinue;
  }
  if (auth < 0) return auth;
  int32_t redirect = _quvHttpNeedRetryTransWithRedirectConn(req);
  if (redirect < 0) return redirect;
  if (redirect == 1) {
    _quvHttpSetReqState(req, kQuvHttpReqRedirect);
    return kContinue;
  }
  if (req->method != kQuvHttpMethodHead && !(req->hasLength && req->contentLength == 0)) {
    _quvHttpSetReqState(req, kQuvHttpReqResponse);
    return 0;
  }
  // No body follows: the transaction ends here, keeping or closing the connection.
  int32_t rc = _quvHttpFinishRequestTransactionEx(req, false, true, false);
  if (rc < 0 && rc != kQuvHttpErrorWouldBlock) return rc;
  return 0;
}

int32_t Run(QuvHttpRequest* req, const void* body, uint32_t size) {
  ++req->callSerial;
  bool nonBlocking = req->settings.nonBlocking != 0;
  for (;;) {
    QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
    int32_t rc = kContinue;
    switch (req->state) {
      case kQuvHttpReqNotStarted:
        rc = Lease(req, conn);
        if (rc != 0) return Fail(req, rc);
        _quvHttpSetReqState(req, kQuvHttpReqPreparing);
        continue;

      case kQuvHttpReqPreparing:
        rc = Prepare(req);
        break;

      case kQuvHttpReqResolving:
        rc = Resolve(req, conn);
        break;

      case kQuvHttpReqConnecting:
        rc = _quvHttpTryConnect(req, conn);
        if (rc != 0) break;
        if (conn->scheme != kQuvHttpSchemeHttps) {
          req->proxyStage = 0;
          _quvHttpSetReqState(req, kQuvHttpReqSendHeader);
        } else if (UsesProxy(conn)) {
          _quvHttpSetReqState(req, kQuvHttpReqTunnelSend);
        } else {
          req->proxyStage = 0;
          _quvHttpSetReqState(req, kQuvHttpReqTlsPrepare);
        }
        continue;

      case kQuvHttpReqTunnelSend:
      case kQuvHttpReqTunnelRecv:
        rc = Tunnel(req, conn);
        break;

      case kQuvHttpReqTlsPrepare:
        rc = _quvHttpSslConnectPrepare(req, conn->socket);
        if (rc < 0) break;
        _quvHttpSetReqState(req, kQuvHttpReqTlsHandshake);
        continue;

      case kQuvHttpReqTlsHandshake:
        rc = _quvHttpSslConnect(req);
        if (rc < 0) break;
        _quvHttpSetReqState(req, kQuvHttpReqSendHeader);
        continue;

      case kQuvHttpReqSendHeader: {
        _quvHttpSetConnState(conn, kQuvHttpConnInUse);
        rc = SendAll(req, conn, reinterpret_cast<const uint8_t*>(req->requestHeader),
                     req->requestHeaderSize - 1, &req->requestHeaderSent, req->bodyLength == 0,
                     nullptr);
        if (rc < 0) break;
        int32_t next = kQuvHttpReqBodyComplete;
        if (CarriesBody(req->method)) {
          if (req->settings.chunkedTransfer) {
            next = kQuvHttpReqChunkLine;
          } else if (req->bodyLength != 0) {
            next = kQuvHttpReqBodyPiece;
          }
        }
        _quvHttpSetReqState(req, next);
        continue;
      }

      case kQuvHttpReqBodyPiece: {
        if (!CarriesBody(req->method)) return Fail(req, kQuvHttpErrorMethod);
        // A call without body bytes leaves the request waiting for the piece of the next one.
        if (body == nullptr || size == 0) return kQuvHttpErrorInvalidArgument;
        uint32_t piece = size;
        if (!req->settings.chunkedTransfer && req->bodyLength - req->bodySent < piece)
          piece = uint32_t(req->bodyLength - req->bodySent);
        req->bodyPiece = static_cast<const uint8_t*>(body);
        req->bodyPieceSize = piece;
        req->bodyPieceSent = 0;
        req->pieceSerial = req->callSerial;
        req->pieceStart = req->bodySent;
        _quvHttpSetReqState(req, kQuvHttpReqSendBody);
        continue;
      }

      case kQuvHttpReqSendBody: {
        if (req->bodyPiece == nullptr || req->bodyPieceSize == 0)
          return kQuvHttpErrorInvalidArgument;
        bool chunked = req->settings.chunkedTransfer != 0;
        bool completes = !chunked && req->bodySent + (req->bodyPieceSize - req->bodyPieceSent) >=
                                         req->bodyLength;
        rc = SendAll(req, conn, req->bodyPiece, req->bodyPieceSize, &req->bodyPieceSent, completes,
                     &req->bodySent);
        if (rc < 0) break;
        if (chunked) {
          _quvHttpSetReqState(req, kQuvHttpReqChunkCrlf);
          continue;
        }
        if (req->bodySent >= req->bodyLength) {
          _quvHttpSetReqState(req, kQuvHttpReqBodyComplete);
          continue;
        }
        _quvHttpSetReqState(req, kQuvHttpReqBodyPiece);
        return 0;  // the next piece comes with the next call
      }

      case kQuvHttpReqChunkLine: {
        if (req->chunkHeader == nullptr) {
          rc = _quvHttpBuildChunkHeader(req, size);
          if (rc < 0) return Fail(req, rc);
          req->bodyLength = size;  // the chunk's own length
        }
        rc = SendAll(req, conn, reinterpret_cast<const uint8_t*>(req->chunkHeader),
                     req->chunkHeaderLength, &req->chunkHeaderSent, false, nullptr);
        if (rc < 0) break;
        _quvHttpFreeChunkHeader(req);
        _quvHttpSetReqState(req,
                            req->bodyLength == 0 ? kQuvHttpReqChunkCrlf : kQuvHttpReqBodyPiece);
        continue;
      }

      case kQuvHttpReqChunkCrlf:
        req->chunkCrlfSent = 0;
        _quvHttpSetReqState(req, kQuvHttpReqChunkCrlfSending);
        continue;

      case kQuvHttpReqChunkCrlfSending: {
        static const uint8_t kCrlf[] = {'\r', '\n'};
        rc = SendAll(req, conn, kCrlf, sizeof kCrlf, &req->chunkCrlfSent, true, nullptr);
        if (rc < 0) break;
        if (req->bodyLength == 0) {  // the last chunk
          _quvHttpSetReqState(req, kQuvHttpReqBodyComplete);
          continue;
        }
        _quvHttpSetReqState(req, kQuvHttpReqChunkLine);
        return 0;
      }

      case kQuvHttpReqBodyComplete:
        if (nonBlocking) {
          rc = _quvHttpEpollWatchSocket(req, kQuvNetEpollIn);
          if (rc < 0) break;
        }
        _quvHttpSetReqState(req, kQuvHttpReqRecvHeader);
        continue;

      case kQuvHttpReqRecvHeader:
        rc = _quvHttpRecvResponseHeader(req);
        if (rc == 0) rc = kQuvHttpErrorBadResponse;  // the peer closed before a byte
        if (rc < 0) break;
        _quvHttpSetReqState(req, kQuvHttpReqHeaderReceived);
        continue;

      case kQuvHttpReqHeaderReceived:
        rc = Decide(req);
        break;

      case kQuvHttpReqRedirect:
        rc = _quvHttpPrepareRedirect(req);
        if (rc < 0) break;
        _quvHttpFreeReqHeader(req);
        _quvHttpSetReqState(req, kQuvHttpReqNotStarted);
        continue;

      case kQuvHttpReqResponse:
        return 0;
      case kQuvHttpReqFinished:
        return kQuvHttpErrorFinished;
      case kQuvHttpReqFailed:
        return req->error;
      default:
        return kQuvHttpErrorBusy;
    }
    if (rc == kContinue) continue;
    if (rc == kQuvHttpErrorWouldBlock && nonBlocking && req->state >= kQuvHttpReqSendHeader &&
        req->state <= kQuvHttpReqChunkCrlfSending) {
      // A send has to wait: room to write is what the request waits for now.
      if (int32_t r = _quvHttpEpollWatchSocket(req, kQuvNetEpollOut); r < 0) return Fail(req, r);
    }
    if (rc == kQuvHttpErrorWouldBlock || rc == kQuvHttpErrorAuthScheme) return rc;
    if (rc < 0 && SendsOrAwaitsResponse(req->state)) rc = ResendOrFail(req, conn, rc);
    if (rc == kContinue) continue;
    if (rc < 0) return Fail(req, rc);
    return rc;
  }
}

}  // namespace

// Every body byte sent so far must have come from the piece this very call gave, starting at the
// body's first byte; bytes given by earlier calls are gone.
bool _quvHttpBodyAtHand(const QuvHttpRequest* req) {
  return req->bodySent == 0 || (req->pieceSerial == req->callSerial && req->pieceStart == 0);
}

int32_t _quvHttpPrepareResend(QuvHttpRequest* req, bool skipBody, bool dropProxyAuth,
                              bool dropAuth) {
  if (skipBody) {
    if (int32_t rc = _quvHttpSkipResponseBody(req); rc < 0) return rc;
  }
  _quvHttpSetReqState(req, kQuvHttpReqNotStarted);
  req->chunkState = 0;
  req->chunkLeft = 0;
  req->skipState = 0;
  req->skipCount = 0;
  _quvHttpReinitHeaderState(req);
  _quvHttpFreeChunkHeader(req);
  _quvHttpFreeInflate(req);
  req->inflateDone = 0;
  req->chunkCrlfSent = 0;
  req->bodyPieceSent = 0;
  req->bodySent = 0;
  req->bodyReceived = 0;
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  QuvHttpExtraHeader** list = &req->settings.extraHeaders;
  if (dropProxyAuth) _quvHttpDeleteHttpHeaderOnCtx(req->ctxId, list, "Proxy-Authorization");
  if (dropAuth) _quvHttpDeleteHttpHeaderOnCtx(req->ctxId, list, "Authorization");
  _quvHttpDeleteHttpHeaderOnCtx(req->ctxId, list, "Cookie");
  return 0;
}

int32_t quvHttpSendRequest(int reqId, const void* body, unsigned size) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  QuvHttpRequest* req;
  if (int32_t rc = _quvHttpGetRequest(reqId, &req); rc != 0) return rc;
  int32_t rc;
  {
    QuvHttpLockGuard guard(&req->lock);
    rc = Run(req, body, size);
  }
  _quvHttpDecrementReqRefOnCtx(req);
  return rc;
}
