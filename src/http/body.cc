// Reading a response body (quvHttpReadData): by Content-Length, to the peer's close or in
// chunks, gzip or zlib bodies inflated with zlib, bodies skipped before a request is sent
// again, and the end of a transaction, which keeps or closes the connection and gives back its
// lease.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "http/http_internal.h"
#include "net/libnet/quv_net.h"

// The inflate state of a request, allocated from its context like everything else of it.
struct QuvHttpInflate {
  z_stream stream;
  uint8_t* input;  // recvBlockSize bytes of compressed body
  uint32_t inputSize;
  bool inputOver;    // the read that supplied the input reached the end of the body
  bool streamEnded;  // zlib saw the end of the compressed stream
  bool bodyEnd;      // the flags of the read that ended the body, for the finish
  bool lastChunk;
};

namespace {

// Chunk decoder states.
enum : int32_t {
  kChunkLineStart = 0,
  kChunkSize = 1,
  kChunkExtension = 2,
  kChunkLf = 3,
  kChunkData = 4,
  kChunkDataEnd = 5,
  kChunkTrailer = 6,
  kChunkDone = 7,
};

// Line skipper states.
enum : int32_t { kSkipStart = 0, kSkipInLine = 1, kSkipCr = 2 };

constexpr uint64_t kChunkSizeLimit = uint64_t(1) << 31;
constexpr int kGzipOrZlibWindow = 47;  // 15-bit window, zlib or gzip header detected

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool BodyComplete(const QuvHttpRequest* req) {
  return req->hasLength && req->bodyReceived >= req->contentLength;
}

// zlib's allocation hooks: every inflate block comes from the request's context.
voidpf alloc4Z(voidpf opaque, uInt items, uInt size) {
  auto* req = static_cast<QuvHttpRequest*>(opaque);
  if (size != 0 && items > SIZE_MAX / size) return Z_NULL;
  return _quvHttpCtxMalloc(req->ctxId, size_t(items) * size);
}

void free4Z(voidpf opaque, voidpf block) {
  _quvHttpCtxFree(static_cast<QuvHttpRequest*>(opaque)->ctxId, block);
}

// Up to size body bytes, plain or de-chunked. *bodyEnd: the peer closed; *lastChunk: the
// chunked body ended.
int32_t readBlock(QuvHttpRequest* req, uint8_t* buffer, uint32_t size, bool* bodyEnd,
                  bool* lastChunk) {
  *bodyEnd = false;
  *lastChunk = false;
  uint32_t got = 0;
  while (got < size) {
    uint32_t want = size - got;
    if (req->hasLength) {
      if (req->bodyReceived >= req->contentLength) break;
      want = uint32_t(std::min<uint64_t>(want, req->contentLength - req->bodyReceived));
    }
    int32_t rc;
    if (req->chunked) {
      rc = _quvHttpChunkDecodeRecv(req, buffer + got, want, 0, lastChunk, nullptr);
    } else {
      rc = _quvHttpByteArrayRecv(req, buffer + got, want);
    }
    if (rc == kQuvHttpErrorWouldBlock) return got ? int32_t(got) : rc;
    if (rc < 0) return rc;
    got += uint32_t(rc);
    req->bodyReceived += uint32_t(rc);
    if (*lastChunk) break;
    if (rc == 0) {
      *bodyEnd = true;
      break;
    }
  }
  return int32_t(got);
}

// Reads and drops the rest of the body in small pieces. *bodyEnd as for readBlock.
int32_t SkipRest(QuvHttpRequest* req, bool* bodyEnd, bool* lastChunk) {
  uint8_t piece[kQuvHttpSkipPiece];
  for (;;) {
    if (BodyComplete(req)) return 0;
    int32_t rc = readBlock(req, piece, sizeof piece, bodyEnd, lastChunk);
    if (rc < 0) return rc;
    if (*bodyEnd || *lastChunk) return 0;
  }
}

int32_t ReadPlain(QuvHttpRequest* req, uint8_t* buf, uint32_t size) {
  bool bodyEnd, lastChunk;
  int32_t rc = readBlock(req, buf, size, &bodyEnd, &lastChunk);
  if (rc < 0) return rc;
  if (bodyEnd && req->hasLength && req->bodyReceived < req->contentLength) {
    // The peer closed before the length it announced: the body is cut short, which is no
    // complete body. What came is delivered; the next read reports the loss.
    if (rc > 0) return rc;
    return kQuvHttpErrorBadResponse;
  }
  if (int32_t f = _quvHttpFinishRequestTransactionEx(req, bodyEnd, lastChunk, false); f < 0)
    return f;
  return rc;
}

int32_t StartInflate(QuvHttpRequest* req) {
  auto* z = static_cast<QuvHttpInflate*>(_quvHttpCtxZalloc(req->ctxId, sizeof(QuvHttpInflate)));
  if (z == nullptr) return kQuvHttpErrorNoMemory;
  z->stream.zalloc = alloc4Z;
  z->stream.zfree = free4Z;
  z->stream.opaque = req;
  int zrc = inflateInit2(&z->stream, kGzipOrZlibWindow);
  if (zrc != Z_OK) {
    _quvHttpCtxFree(req->ctxId, z);
    return zrc == Z_MEM_ERROR ? kQuvHttpErrorNoMemory : kQuvHttpErrorInternal;
  }
  z->inputSize = req->settings.recvBlockSize;
  z->input = static_cast<uint8_t*>(_quvHttpCtxMalloc(req->ctxId, z->inputSize));
  req->inflate = z;
  if (z->input == nullptr) {
    _quvHttpFreeInflate(req);
    return kQuvHttpErrorNoMemory;
  }
  return 0;
}

// The inflated body into buf. zlib keeps what did not fit the caller's buffer and hands it out
// on later calls; the transaction ends only when the compressed stream has ended and the rest of
// the body (a chunked body's last chunk, say) has been read, so the connection stays in step.
int32_t ReadInflated(QuvHttpRequest* req, uint8_t* buf, uint32_t size) {
  if (req->inflate == nullptr) {
    if (int32_t rc = StartInflate(req); rc != 0) return rc;
  }
  QuvHttpInflate* z = req->inflate;
  uint32_t produced = 0;
  while (produced < size && !z->streamEnded) {
    if (z->stream.avail_in == 0) {
      if (z->inputOver) {
        // The body ended inside the compressed stream.
        if (produced > 0) return int32_t(produced);
        return kQuvHttpErrorBadResponse;
      }
      bool bodyEnd, lastChunk;
      int32_t rc = readBlock(req, z->input, z->inputSize, &bodyEnd, &lastChunk);
      if (rc == kQuvHttpErrorWouldBlock) return produced ? int32_t(produced) : rc;
      if (rc < 0) return rc;
      z->inputOver = bodyEnd || lastChunk || BodyComplete(req);
      z->bodyEnd = bodyEnd;
      z->lastChunk = lastChunk;
      z->stream.next_in = z->input;
      z->stream.avail_in = uInt(rc);
      if (rc == 0) continue;
    }
    z->stream.next_out = buf + produced;
    z->stream.avail_out = size - produced;
    int zrc = inflate(&z->stream, Z_SYNC_FLUSH);
    produced = size - z->stream.avail_out;
    if (zrc == Z_STREAM_END) {
      z->streamEnded = true;
    } else if (zrc == Z_BUF_ERROR) {
      // No progress: more input is needed, or the caller's buffer is full.
    } else if (zrc != Z_OK) {
      _quvHttpFreeInflate(req);
      if (zrc == Z_MEM_ERROR) return kQuvHttpErrorNoMemory;
      if (zrc == Z_STREAM_ERROR) return kQuvHttpErrorInternal;
      return kQuvHttpErrorBadResponse;
    }
  }
  if (z->streamEnded && !req->inflateDone) {
    if (!z->inputOver) {
      bool bodyEnd = false, lastChunk = false;
      int32_t rc = SkipRest(req, &bodyEnd, &lastChunk);
      if (rc == kQuvHttpErrorWouldBlock) return produced ? int32_t(produced) : rc;
      if (rc < 0) return rc;
      z->bodyEnd = bodyEnd;
      z->lastChunk = lastChunk;
    }
    req->inflateDone = 1;
    bool bodyEnd = z->bodyEnd, lastChunk = z->lastChunk;
    _quvHttpFreeInflate(req);
    if (int32_t f = _quvHttpFinishRequestTransactionEx(req, bodyEnd, lastChunk, false); f < 0)
      return f;
  }
  return int32_t(produced);
}

int32_t ReadData(QuvHttpRequest* req, uint8_t* buf, uint32_t size) {
  int32_t state = req->state;
  if (state <= kQuvHttpReqRedirect) return kQuvHttpErrorNoResponseHeader;
  if (state == kQuvHttpReqFailed) return req->error;
  if (req->method == kQuvHttpMethodHead) return kQuvHttpErrorReadAfterHead;
  if (state == kQuvHttpReqFinished) return 0;
  if (size == 0) return 0;
  int32_t rc = req->gzip ? ReadInflated(req, buf, size) : ReadPlain(req, buf, size);
  if (rc < 0 && rc != kQuvHttpErrorWouldBlock) {
    // A failed read ends the transaction: the connection is closed and given back.
    if (_quvHttpIsReqAborted(req)) rc = kQuvHttpErrorAborted;
    _quvHttpFreeInflate(req);
    _quvHttpFinishRequestTransactionEx(req, true, true, true);
    req->error = rc;
  }
  return rc;
}

}  // namespace

int32_t quvHttpReadData(int reqId, void* buf, unsigned size) {
  if (int32_t rc = _quvHttpEntry(buf != nullptr); rc != 0) return rc;
  QuvHttpRequest* req;
  if (int32_t rc = _quvHttpGetRequest(reqId, &req); rc != 0) return rc;
  int32_t rc;
  {
    QuvHttpLockGuard guard(&req->lock);
    // A count must fit the result.
    rc = ReadData(req, static_cast<uint8_t*>(buf), std::min<unsigned>(size, INT32_MAX));
  }
  _quvHttpDecrementReqRefOnCtx(req);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Chunks.

int32_t _quvHttpSkipLineWithCRLF(QuvHttpRequest* req) {
  for (;;) {
    char c;
    int32_t rc = _quvHttpByteArrayRecv(req, &c, 1);
    if (rc < 0) return rc;  // would-block keeps the state
    if (rc == 0) {
      _quvHttpCloseConnection(_quvHttpGetCurrentConnectionFromRequest(req));
      return kQuvHttpErrorBadResponse;
    }
    ++req->skipCount;
    if (req->skipState == kSkipCr && c == '\n') {
      int32_t length = int32_t(req->skipCount);
      req->skipState = kSkipStart;
      req->skipCount = 0;
      return length;
    }
    req->skipState = c == '\r' ? kSkipCr : kSkipInLine;
  }
}

int32_t _quvHttpChunkDecodeRecv(QuvHttpRequest* req, void* buffer, uint32_t size, int flags,
                                bool* lastChunk, uint64_t* chunkSize) {
  (void)flags;
  if (req->state <= kQuvHttpReqRecvHeader) return kQuvHttpErrorNotUsable;
  bool sizeOnly = buffer == nullptr && chunkSize != nullptr;
  if (!sizeOnly && size == 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t got = 0;
  auto end = [&](int32_t rc) -> int32_t {
    if (rc == kQuvHttpErrorWouldBlock) return got ? int32_t(got) : rc;
    req->chunked = 0;
    req->chunkLeft = 0;
    return rc;
  };
  auto badLine = [&]() {
    _quvHttpCloseConnection(_quvHttpGetCurrentConnectionFromRequest(req));
    return end(kQuvHttpErrorBadResponse);
  };
  // The size line is complete: its text must be hexadecimal digits only, below 2^31.
  auto takeSize = [&]() -> int32_t {
    if (req->chunkLineFill == 0) return -1;
    uint64_t value = 0;
    for (uint32_t i = 0; i < req->chunkLineFill; ++i) {
      int d = HexValue(req->chunkLine[i]);
      if (d < 0) return -1;
      value = value * 16 + uint64_t(d);  // at most 11 digits: no overflow in 64 bits
    }
    if (value >= kChunkSizeLimit) return -1;
    req->chunkLeft = value;
    req->chunkState = value == 0 ? kChunkTrailer : kChunkData;
    return 0;
  };

  for (;;) {
    switch (req->chunkState) {
      case kChunkLineStart:
        req->chunkLineFill = 0;
        req->chunkState = kChunkSize;
        break;

      case kChunkSize: {
        char c;
        int32_t rc = _quvHttpByteArrayRecv(req, &c, 1);
        if (rc < 0) return end(rc);
        if (rc == 0) return badLine();
        if (c == '\r') {
          req->chunkState = kChunkLf;
        } else if (c == ' ' || c == '\t' || c == ';') {
          req->chunkState = kChunkExtension;  // blanks or an extension up to the line's end
        } else {
          // Eleven characters without the line's end: no size the decoder takes is that long.
          req->chunkLine[req->chunkLineFill++] = c;
          if (req->chunkLineFill == kQuvHttpChunkLineMax) return badLine();
        }
        break;
      }

      case kChunkExtension: {
        int32_t rc = _quvHttpSkipLineWithCRLF(req);
        if (rc < 0) return end(rc);
        if (takeSize() < 0) return badLine();
        if (sizeOnly) {
          *chunkSize = req->chunkLeft;
          return 0;
        }
        break;
      }

      case kChunkLf: {
        char c;
        int32_t rc = _quvHttpByteArrayRecv(req, &c, 1);
        if (rc < 0) return end(rc);
        if (rc == 0 || c != '\n') return badLine();
        if (takeSize() < 0) return badLine();
        if (sizeOnly) {
          *chunkSize = req->chunkLeft;
          return 0;
        }
        break;
      }

      case kChunkData: {
        if (sizeOnly) {
          *chunkSize = req->chunkLeft;
          return 0;
        }
        if (got == size) return int32_t(got);
        uint32_t want = uint32_t(std::min<uint64_t>(size - got, req->chunkLeft));
        int32_t rc = _quvHttpByteArrayRecv(req, out + got, want);
        if (rc < 0) return end(rc);
        if (rc == 0) return end(kQuvHttpErrorBadResponse);  // closed inside the chunk
        got += uint32_t(rc);
        req->chunkLeft -= uint32_t(rc);
        if (req->chunkLeft == 0) req->chunkState = kChunkDataEnd;
        break;
      }

      case kChunkDataEnd: {
        int32_t rc = _quvHttpSkipLineWithCRLF(req);
        if (rc < 0) return end(rc);
        req->chunkState = kChunkLineStart;
        if (got == size) return int32_t(got);
        break;
      }

      case kChunkTrailer: {
        int32_t rc = _quvHttpSkipLineWithCRLF(req);
        if (rc < 0) return end(rc);
        if (rc == 2) {  // the empty line
          req->chunkState = kChunkDone;
          if (lastChunk) *lastChunk = true;
          return int32_t(got);
        }
        break;
      }

      default:
        return kQuvHttpErrorNotUsable;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The end of a transaction.

int32_t _quvHttpRequestHasResponseHeader(QuvHttpRequest* req) {
  if (req->state < kQuvHttpReqHeaderReceived) return kQuvHttpErrorNoResponseHeader;
  if (req->state == kQuvHttpReqFailed) return req->error;
  return 0;
}

int32_t _quvHttpFinishRequestTransactionEx(QuvHttpRequest* req, bool peerClosed, bool lastChunk,
                                           bool failed) {
  bool complete =
      peerClosed || lastChunk || (req->gzip ? req->inflateDone != 0 : BodyComplete(req));
  if (complete) {
    req->chunked = 0;
    _quvHttpSetReqState(req, failed ? kQuvHttpReqFailed : kQuvHttpReqFinished);
  }
  if (req->state != kQuvHttpReqFinished && req->state != kQuvHttpReqFailed) return 0;
  QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
  if (_quvHttpLeaseHolder(conn) != req->header.id) return 0;  // ended before
  bool nonBlocking = req->settings.nonBlocking != 0;
  {
    QuvHttpLockGuard guard(_quvHttpGlobalLock());
    if (conn->state == kQuvHttpConnInUse) conn->state = kQuvHttpConnIdle;
  }
  if (nonBlocking && conn == req->owner) {
    // An idle connection is watched under its own id, so that the server closing it is seen.
    conn->settings.epollHandle = req->settings.epollHandle;
    _quvHttpEpollRebindNet(conn, kQuvHttpBindConnection, kQuvNetEpollIn);
  }
  if (!conn->settings.keepAlive || req->close || peerClosed) {
    if (nonBlocking) _quvHttpEpollUnbindNet(conn, kQuvHttpBindConnection);
    _quvHttpAbortDestroyResolver(conn);
    _quvHttpCloseConnection(conn);
  }
  _quvHttpReleaseConnection(conn);
  return 0;
}

int32_t _quvHttpFinishRequestTransaction(QuvHttpRequest* req, bool peerClosed, bool lastChunk) {
  return _quvHttpFinishRequestTransactionEx(req, peerClosed, lastChunk, false);
}

int32_t _quvHttpSkipResponseBody(QuvHttpRequest* req) {
  bool bodyEnd = false, lastChunk = false;
  if (req->method != kQuvHttpMethodHead) {
    if (int32_t rc = SkipRest(req, &bodyEnd, &lastChunk); rc < 0) return rc;
  }
  // The body is over, whatever its coding: nothing of it is wanted.
  return _quvHttpFinishRequestTransaction(req, bodyEnd, true);
}

void _quvHttpFreeInflate(QuvHttpRequest* req) {
  QuvHttpInflate* z = req->inflate;
  if (z == nullptr) return;
  inflateEnd(&z->stream);
  _quvHttpCtxFree(req->ctxId, z->input);
  _quvHttpCtxFree(req->ctxId, z);
  req->inflate = nullptr;
}
