// The transaction's connection layer: the socket and its options, name resolution, connect, and
// sending and receiving on a connection through its receive buffer.
#include <algorithm>
#include <climits>
#include <cstring>

#include "http/http_internal.h"
#include "net/libnet/quv_net.h"
#include "platform/errno.h"

namespace pn = platform::net;

namespace {

// A proxy counts only when its flag is exactly 1 and its host has a valid length; the resolver
// then looks up the proxy's host instead of the request's.
bool UsesProxy(const QuvHttpConnection* conn) {
  return conn->settings.proxyEnabled == 1 && _quvHttpHasValidLength(conn->settings.proxyHost);
}

int32_t SetInt(int socket, int level, int option, int32_t value) {
  return quvNetSetsockopt(socket, level, option, &value, sizeof value);
}

// A time-out setting for the socket layer, whose values are ints (0 or less: no limit).
int32_t TimeoutValue(uint32_t microseconds) {
  // Clamping keeps large settings from wrapping negative, which would mean no limit: 3,000,000,000
  // becomes 2147483647.
  return int32_t(std::min<uint32_t>(microseconds, INT32_MAX));
}

// Both the socket layer's and this library's would-block codes are accepted, since the TLS path
// and the plain path are read through the same callers.
bool IsWouldBlock(int32_t rc) {
  return rc == kQuvNetErrorWouldBlock || rc == kQuvHttpErrorWouldBlock;
}

// Bytes of the connection's stream: TLS once it is up (the tunnel's answer is read in clear),
// else the socket.
int32_t RawRecv(QuvHttpConnection* conn, void* buffer, uint32_t size) {
  // The TLS path needs https, an SSL session, and a state other than tunnel-requested, so a
  // proxy's answer to the tunnel request is read from the socket.
  if (conn->scheme == kQuvHttpSchemeHttps && conn->sslId != 0 &&
      conn->state != kQuvHttpConnTunnelRequested)
    return _quvHttpSslRecv(conn, buffer, size);
  return quvNetRecv(conn->socket, buffer, size, 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The socket.

int32_t _quvHttpCreateSock(QuvHttpConnection* conn) {
  // On failure, the connection is closed and the socket call's negative code is returned
  // unchanged.
  int s = quvNetSocket("QuvLibHttp", pn::kAfInet, pn::kSockStream, 0);
  if (s < 0) {
    _quvHttpCloseConnection(conn);
    return s;
  }
  // These fields are written under the global lock, the same lock the abort path in this file
  // takes to read connection fields.
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  conn->socket = s;
  conn->aborted = 0;  // an abort belonged to the socket it reached, which is gone
  conn->answers = 0;
  conn->state = kQuvHttpConnSocketCreated;
  return 0;
}

// Options are set in table order, and the first failure returns its code, leaving the later
// options and the priority reset undone.
int32_t _quvHttpSetSockopt(int socket, const QuvHttpSettings* settings) {
  struct Option {
    int level, option;
    int32_t value;
  } options[] = {
      {pn::kLevelSocket, pn::kSoRcvTimeo, TimeoutValue(settings->recvTimeout)},
      {pn::kLevelSocket, pn::kSoSndTimeo, TimeoutValue(settings->sendTimeout)},
      {pn::kLevelSocket, pn::kSoNonBlock, settings->nonBlocking},
      {pn::kLevelTcp, pn::kTcpNoDelay, settings->tcpNoDelay},
  };
  for (const Option& o : options) {
    if (int32_t rc = SetInt(socket, o.level, o.option, o.value); rc < 0) return rc;
  }
  return _quvHttpResetSockPriority(socket, settings);
}

// ---------------------------------------------------------------------------------------------
// Name resolution.

int32_t _quvHttpMapResolverError(int32_t rc) {
  // Malformed maps to the first resolve code, and the contiguous range NoServer..NoRecord maps to
  // the codes after it: NoServer+2 becomes First+3. Any other code passes through.
  if (rc == kQuvNetErrorResolverMalformed) return kQuvHttpErrorResolveFirst;
  if (rc >= kQuvNetErrorResolverNoServer && rc <= kQuvNetErrorResolverNoRecord)
    return kQuvHttpErrorResolveFirst + 1 + (rc - kQuvNetErrorResolverNoServer);
  return rc;
}

// The loop steps through resolveState (Idle, Created, Started, Done) until a case returns. A
// non-blocking caller that gets would-block re-enters later at the saved state.
int32_t _quvHttpTryResolveHostname(QuvHttpRequest* req, QuvHttpConnection* conn) {
  const char* name = UsesProxy(conn) ? conn->settings.proxyHost : conn->host;
  bool nonBlocking = req->settings.nonBlocking != 0;
  for (;;) {
    switch (conn->resolveState) {
      case kQuvHttpResolveIdle: {
        std::memset(&conn->address, 0, sizeof conn->address);
        QuvNetInAddr numeric{};
        // A numeric address is used directly, and resolveState stays Idle, so no resolver is
        // created or destroyed.
        if (quvNetInetPton(pn::kAfInet, name, &numeric) == 1) {
          // A dotted address needs no resolver.
          conn->address.addr = numeric;
          conn->address.family = pn::kAfInet;
          conn->address.length = sizeof conn->address;
          return 0;
        }
        // A resolver left from an earlier lookup is torn down before a new one is created.
        _quvHttpAbortDestroyResolver(conn);
        int32_t pool = 0;
        if (int32_t rc = _quvHttpCtxGetLibnetMemId(req->ctxId, &pool); rc != 0) return rc;
        int resolver = quvNetResolverCreate("QuvLibHttp", pool, 0);
        if (resolver < 0) return resolver;
        {
          QuvHttpLockGuard guard(_quvHttpGlobalLock());
          conn->resolverId = resolver;
          conn->state = kQuvHttpConnResolving;
          conn->resolveState = kQuvHttpResolveCreated;
        }
        // Binding the resolver for readability lets a non-blocking caller be woken when the lookup
        // progresses.
        if (nonBlocking) {
          if (int32_t rc = _quvHttpEpollBindNet(req, kQuvHttpBindResolver, kQuvNetEpollIn); rc < 0)
            return rc;
        }
        // An abort that came before the resolver existed could not reach it.
        if (_quvHttpIsReqAborted(req)) return kQuvHttpErrorAborted;
        break;
      }
      case kQuvHttpResolveCreated: {
        // The state moves to Started before the call, so a re-entry after would-block does not
        // start a second lookup.
        conn->resolveState = kQuvHttpResolveStarted;
        // The request's lock stays held: an abort reaches the lookup through the resolver, and
        // no other call may run this request's transaction meanwhile.
        int rc = quvNetResolverStartNtoa(conn->resolverId, name, &conn->address.addr,
                                         TimeoutValue(conn->settings.resolveTimeout),
                                         conn->settings.resolveRetry,
                                         nonBlocking ? kQuvNetResolverNonBlocking : 0);
        if (rc < 0) {
          _quvHttpAbortDestroyResolver(conn);
          return _quvHttpMapResolverError(rc);
        }
        break;
      }
      case kQuvHttpResolveStarted:
        // A blocking start returns only after the lookup, so the state moves straight to Done. A
        // non-blocking call reports would-block and leaves the state for a later call.
        if (nonBlocking) return kQuvHttpErrorWouldBlock;
        conn->resolveState = kQuvHttpResolveDone;
        break;
      case kQuvHttpResolveDone:
        conn->address.family = pn::kAfInet;
        conn->address.length = sizeof conn->address;
        return _quvHttpFinResolveHostname(req, conn);
      // A failed or unknown state tears the resolver down. Would-block from that teardown is
      // passed up so it is retried; otherwise the request's stored error is returned.
      case kQuvHttpResolveFailed:
      default: {
        int32_t rc = _quvHttpFinResolveHostname(req, conn);
        return rc == kQuvHttpErrorWouldBlock ? rc : req->error;
      }
    }
  }
}

// The id is read under the global lock because the abort path reads it there too. A negative id
// means no resolver exists, so the state just returns to Idle. A busy destroy leaves the id and
// state as they are for a retry. On any other failure, the resolver's own nonzero error is
// preferred over the destroy code.
int32_t _quvHttpFinResolveHostname(QuvHttpRequest* req, QuvHttpConnection* conn) {
  if (req->settings.nonBlocking) _quvHttpEpollUnbindNet(req, kQuvHttpBindResolver);
  int resolver;
  {
    QuvHttpLockGuard guard(_quvHttpGlobalLock());
    resolver = conn->resolverId;
  }
  if (resolver < 0) {
    conn->resolveState = kQuvHttpResolveIdle;
    return 0;
  }
  int rc = quvNetResolverDestroy(resolver);
  if (rc == kQuvNetErrorResolverBusy) return kQuvHttpErrorWouldBlock;
  if (rc != 0) {
    int error = 0;
    if (quvNetResolverGetError(resolver, &error) == 0 && error != 0) rc = error;
    return _quvHttpMapResolverError(rc);
  }
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  conn->resolverId = -1;
  conn->resolveState = kQuvHttpResolveIdle;
  return 0;
}

// The abort only reaches an existing resolver; with none, nothing is done.
void _quvHttpAbortResolveHostname(QuvHttpConnection* conn) {
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  if (conn->resolverId >= 0) quvNetResolverAbort(conn->resolverId, kQuvNetResolverAbortNextNtoa);
}

// ---------------------------------------------------------------------------------------------
// Connect. A blocking connect is bounded by the socket's send time-out, which stands in for the
// connect time-out while it runs.

int32_t _quvHttpTryConnect(QuvHttpRequest* req, QuvHttpConnection* conn) {
  bool nonBlocking = req->settings.nonBlocking != 0;
  switch (conn->state) {
    case kQuvHttpConnSocketCreated:
      // In blocking mode, the socket's send time-out is saved and replaced by the connect
      // time-out, then restored once the connection is Connected.
      if (!nonBlocking) {
        int32_t saved = 0;
        unsigned length = sizeof saved;
        if (int32_t rc =
                quvNetGetsockopt(conn->socket, pn::kLevelSocket, pn::kSoSndTimeo, &saved, &length);
            rc < 0)
          return rc;
        conn->savedSendTimeout = uint32_t(saved);
        if (int32_t rc = SetInt(conn->socket, pn::kLevelSocket, pn::kSoSndTimeo,
                                TimeoutValue(req->settings.connectTimeout));
            rc < 0)
          return rc;
      }
      _quvHttpSetConnState(conn, kQuvHttpConnConnectStarted);
      [[fallthrough]];
    case kQuvHttpConnConnectStarted:
    case kQuvHttpConnConnectWaiting: {
      // The connect call is repeated on every entry in Started or Waiting, and its result tells
      // whether the handshake has finished.
      int rc = quvNetConnect(conn->socket, reinterpret_cast<const QuvNetSockaddr*>(&conn->address),
                             sizeof conn->address);
      // Would-block and timed-out from the connect are both reported as timed out.
      if (rc == kQuvNetErrorWouldBlock || rc == kQuvNetErrorTimedOut) return kQuvHttpErrorTimedOut;
      if (rc == kQuvNetErrorInProgress || rc == QuvNetErrnoCode(platform::kEALREADY)) {
        // Only the first in-progress result in non-blocking mode binds the socket for writability;
        // moving to Waiting keeps later calls from binding again.
        if (nonBlocking && conn->state == kQuvHttpConnConnectStarted) {
          if (int32_t b = _quvHttpEpollBindNet(req, kQuvHttpBindSocket, kQuvNetEpollOut); b < 0)
            return b;
          _quvHttpSetConnState(conn, kQuvHttpConnConnectWaiting);
        }
        return kQuvHttpErrorWouldBlock;
      }
      // Already-connected counts as success, as when a repeated connect finds the handshake
      // finished.
      if (rc < 0 && rc != kQuvNetErrorIsConnected) return rc;
      _quvHttpSetConnState(conn, kQuvHttpConnConnected);
      [[fallthrough]];
    }
    case kQuvHttpConnConnected:
      // A non-blocking connect's outcome is read from the socket's pending error; a nonzero value
      // is returned as the result.
      if (nonBlocking) {
        int32_t pending = 0;
        unsigned length = sizeof pending;
        if (int32_t rc = quvNetGetsockopt(conn->socket, pn::kLevelSocket, pn::kSoErrorCode,
                                          &pending, &length);
            rc < 0)
          return rc;
        if (pending != 0) return pending;
        return 0;
      }
      // In blocking mode, the send time-out saved before the connect is put back.
      return SetInt(conn->socket, pn::kLevelSocket, pn::kSoSndTimeo,
                    int32_t(conn->savedSendTimeout));
    // Any other state returns busy without touching the socket.
    default:
      return kQuvHttpErrorBusy;
  }
}

// ---------------------------------------------------------------------------------------------
// Sending.

int32_t _quvHttpSend(QuvHttpConnection* conn, const void* data, uint32_t length, int flags,
                     bool nonBlocking, bool flush) {
  // Flushing means no waiting for more to fill a segment: the request is complete.
  bool toggle = flush && !conn->settings.tcpNoDelay;
  // When flushing with Nagle normally on, NoDelay is set just for this send and cleared after, so
  // the last segment leaves at once. The results of both toggles are ignored.
  if (toggle) SetInt(conn->socket, pn::kLevelTcp, pn::kTcpNoDelay, 1);
  int32_t rc;
  // TLS is used only in states ordered after Connected; earlier sends, such as a tunnel request,
  // go out in clear.
  if (conn->scheme == kQuvHttpSchemeHttps && conn->sslId != 0 &&
      conn->state > kQuvHttpConnConnected) {
    rc = _quvHttpSslSend(conn, data, length);
  } else {
    rc = quvNetSend(conn->socket, data, length, flags);
  }
  if (toggle) SetInt(conn->socket, pn::kLevelTcp, pn::kTcpNoDelay, 0);
  // In blocking mode, would-block means the send time-out elapsed, so it becomes timed out.
  if (IsWouldBlock(rc)) return nonBlocking ? kQuvHttpErrorWouldBlock : kQuvHttpErrorTimedOut;
  return rc;
}

int32_t _quvHttpSendAndCheckReqAbort(QuvHttpRequest* req, QuvHttpConnection* conn, const void* data,
                                     uint32_t length, int flags, bool nonBlocking, bool flush) {
  int32_t rc = _quvHttpSend(conn, data, length, flags, nonBlocking, flush);
  // A short blocking send, such as 100 of 400 bytes, becomes aborted when the request was aborted
  // meanwhile; non-blocking short counts are returned as they are.
  if (rc >= 0 && uint32_t(rc) < length && !nonBlocking && _quvHttpIsReqAborted(req))
    return kQuvHttpErrorAborted;
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Receiving. The connection's buffer serves the small reads (header bytes, chunk-size lines);
// a read at least as large as the buffer, finding it empty, receives straight into the caller's
// memory, so that bodies are not copied twice.

int32_t byteArrayRecv(QuvHttpRequest* req, void* buffer, uint32_t length, int flags, bool peek) {
  (void)flags;
  if (req == nullptr) return kQuvHttpErrorInvalidArgument;
  if (req->state == kQuvHttpReqFailed) return req->error;
  QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
  // A peek must fit the connection's buffer, because peeked bytes stay there unconsumed.
  if (peek && length > conn->recvBufferSize) return kQuvHttpErrorBufferTooSmall;
  if (conn->state == kQuvHttpConnNoSocket || conn->state == kQuvHttpConnClosing)
    return kQuvHttpErrorNotUsable;
  bool nonBlocking = req->settings.nonBlocking != 0;
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t got = 0;
  // A receive error: would-block hands back what came so far.
  auto failure = [&](int32_t rc) -> int32_t {
    if (IsWouldBlock(rc)) {
      // In non-blocking mode, bytes already copied are returned as a count instead of would-block.
      if (nonBlocking) return got ? int32_t(got) : kQuvHttpErrorWouldBlock;
      rc = kQuvHttpErrorTimedOut;
    }
    // Any error, timed out included, becomes aborted when the request was aborted.
    if (_quvHttpIsReqAborted(req)) return kQuvHttpErrorAborted;
    return rc;
  };

  if (peek) {
    while (conn->recvEnd - conn->recvPos < length && !conn->recvEof) {
      // Compaction happens only when the buffer's tail is full. With size 16, pos 10 and end 16,
      // the 6 held bytes move to 0, end becomes 6, and 10 bytes are free.
      if (conn->recvEnd == conn->recvBufferSize) {
        // The peeked bytes move to the start to make room behind them.
        uint32_t held = conn->recvEnd - conn->recvPos;
        std::memmove(conn->recvBuffer, conn->recvBuffer + conn->recvPos, held);
        conn->recvPos = 0;
        conn->recvEnd = held;
      }
      int32_t rc =
          RawRecv(conn, conn->recvBuffer + conn->recvEnd, conn->recvBufferSize - conn->recvEnd);
      if (rc < 0) return failure(rc);  // a peek is whole or not yet: nothing counts as got
      // A zero read marks end of stream, so the loop ends with fewer than length bytes held.
      if (rc == 0) conn->recvEof = 1;
      conn->recvEnd += uint32_t(rc);
    }
    // recvPos is not advanced, so the next read or peek sees the same bytes. At end of stream,
    // fewer than length bytes may be returned.
    uint32_t n = std::min(length, conn->recvEnd - conn->recvPos);
    std::memcpy(out, conn->recvBuffer + conn->recvPos, n);
    return int32_t(n);
  }

  while (got < length) {
    if (conn->recvPos < conn->recvEnd) {
      uint32_t n = std::min(length - got, conn->recvEnd - conn->recvPos);
      std::memcpy(out + got, conn->recvBuffer + conn->recvPos, n);
      conn->recvPos += n;
      got += n;
      continue;
    }
    // At end of stream, a read returns the short count it has, possibly 0.
    if (conn->recvEof) break;
    uint32_t want = length - got;
    int32_t rc;
    // The buffer is empty here, so a large read goes straight to the caller: with a 4096-byte
    // buffer, a 10000-byte read skips the copy.
    if (want >= conn->recvBufferSize) {
      rc = RawRecv(conn, out + got, want);
      if (rc > 0) got += uint32_t(rc);
    } else {
      // A smaller read refills the whole buffer from its start. A failed or empty receive leaves
      // it empty.
      rc = RawRecv(conn, conn->recvBuffer, conn->recvBufferSize);
      conn->recvPos = 0;
      conn->recvEnd = rc > 0 ? uint32_t(rc) : 0;
    }
    if (rc == 0) conn->recvEof = 1;
    // This check comes after the end-of-stream mark, so a zero read is recorded before the loop
    // re-checks.
    if (rc < 0) return failure(rc);
  }
  return int32_t(got);
}

int32_t _quvHttpByteArrayRecv(QuvHttpRequest* req, void* buffer, uint32_t length) {
  return byteArrayRecv(req, buffer, length, 0, false);
}

int32_t _quvHttpByteArrayPeekRecv(QuvHttpRequest* req, void* buffer, uint32_t length) {
  return byteArrayRecv(req, buffer, length, 0, true);
}

// One byte is peeked from the raw socket, bypassing both TLS and the connection's buffer.
int32_t _quvHttpRawPeekRecv(int socket, uint8_t* byte) {
  return quvNetRecv(socket, byte, 1, pn::kMsgPeek);
}
