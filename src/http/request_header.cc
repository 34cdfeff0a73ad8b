// The request header block that a transaction sends, the chunk-size lines of a chunked request
// body, and the list of fields a request will send (quvHttpRequestGetAllHeaders).
#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "http/http_internal.h"

namespace {

// Indexed directly by req->method in PutHeader, so the order must follow the method constants; the
// custom method takes its text from the request instead.
const char* const kMethodNames[] = {"GET", "POST",   "HEAD",  "OPTIONS",
                                    "PUT", "DELETE", "TRACE", "CONNECT"};

// Methods that get a Content-Length field when the body is not chunked.
bool CarriesBody(int32_t method) {
  return method == kQuvHttpMethodPost || method == kQuvHttpMethodPut ||
         method == kQuvHttpMethodDelete || method == kQuvHttpMethodCustom;
}

bool UsesProxy(const QuvHttpConnection* conn) {
  return conn->settings.proxyEnabled == 1 && _quvHttpHasValidLength(conn->settings.proxyHost);
}

// "Proxy-Connection" replaces "Connection" where the proxy reads it: plain http through a proxy,
// and the tunnel request itself.
bool ProxyConnectionField(const QuvHttpRequest* req, const QuvHttpConnection* conn) {
  return conn->settings.proxyEnabled &&
         (conn->scheme == kQuvHttpSchemeHttp || req->method == kQuvHttpMethodConnect);
}

using Writer = QuvHttpTextWriter;

// Appends the request target: host:port for CONNECT, an absolute URI for plain http through a
// proxy, otherwise path, query and fragment. The URI is measured with no output first, then built
// into the writer's buffer when it has one.
int32_t PutTarget(const QuvHttpRequest* req, const QuvHttpConnection* conn, Writer* w) {
  QuvHttpUriElement e{};
  unsigned option;
  const char* path = req->path;
  // An empty, missing or single-space path becomes "/".
  if (path == nullptr || path[0] == '\0' || std::strcmp(path, " ") == 0) path = "/";
  if (req->method == kQuvHttpMethodConnect) {
    // No scheme, so no default port: always host:port.
    e.opaque = 1;
    e.hostname = conn->host;
    e.port = conn->port;
    option = kQuvHttpUriHost | kQuvHttpUriPort;
  } else if (UsesProxy(conn) && conn->scheme == kQuvHttpSchemeHttp) {
    e.scheme = "http";
    e.hostname = conn->host;
    e.port = conn->port;
    e.path = path;
    e.query = req->query;
    e.fragment = req->fragment;
    option = kQuvHttpUriScheme | kQuvHttpUriHost | kQuvHttpUriPort | kQuvHttpUriPath |
             kQuvHttpUriQuery | kQuvHttpUriFragment;
  } else {
    e.opaque = 1;
    e.path = path;
    e.query = req->query;
    e.fragment = req->fragment;
    option = kQuvHttpUriPath | kQuvHttpUriQuery | kQuvHttpUriFragment;
  }
  unsigned need = 0;
  if (int32_t rc = quvHttpUriBuild(nullptr, &need, 0, &e, option); rc != 0) return rc;
  if (w->out != nullptr) {
    if (int32_t rc = quvHttpUriBuild(w->out + w->n, nullptr, need, &e, option); rc != 0) return rc;
  }
  // need counts the terminating NUL, so the writer advances by need - 1 and the next Put
  // overwrites it; for "/a?b" need is 5 and n grows by 4.
  w->n += need - 1;
  return 0;
}

// Runs twice per block with identical inputs, once with a null buffer to count bytes and once to
// write them.
int32_t PutHeader(const QuvHttpRequest* req, const QuvHttpConnection* conn, Writer* w) {
  if (req->method == kQuvHttpMethodCustom) {
    w->Put(req->methodText ? req->methodText : "");
  } else {
    w->Put(kMethodNames[req->method]);
  }
  w->Put(" ");
  if (int32_t rc = PutTarget(req, conn, w); rc != 0) return rc;
  w->Put(req->settings.httpVersion == kQuvHttpVersion10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");

  // On a CONNECT only Host and Proxy-Authorization are kept; on https Proxy-Authorization is
  // dropped.
  for (const QuvHttpExtraHeader* h = req->settings.extraHeaders; h; h = h->next) {
    bool proxyAuth = strcasecmp(h->name, "Proxy-Authorization") == 0;
    if (req->method == kQuvHttpMethodConnect) {
      // The tunnel request tells the proxy only where to go and who asks.
      if (!proxyAuth && strcasecmp(h->name, "Host") != 0) continue;
    } else if (conn->scheme == kQuvHttpSchemeHttps && proxyAuth) {
      // Inside a tunnel the proxy's credentials would reach the server.
      continue;
    }
    w->Put(h->name);
    w->Put(": ");
    w->Put(h->value);
    w->Put("\r\n");
  }

  w->Put(ProxyConnectionField(req, conn) ? "Proxy-Connection: " : "Connection: ");
  w->Put(conn->settings.keepAlive ? "Keep-Alive\r\n" : "close\r\n");
  // A chunked body sends Transfer-Encoding instead; with bodyLength 5 this writes "Content-Length:
  // 5\r\n".
  if (CarriesBody(req->method) && !req->settings.chunkedTransfer) {
    char length[32];
    int n =
        std::snprintf(length, sizeof length, "Content-Length: %" PRIu64 "\r\n", req->bodyLength);
    w->Put(length, size_t(n));
  }
  if (req->settings.chunkedTransfer) w->Put("Transfer-Encoding: chunked\r\n");
  if (req->settings.acceptGzip) w->Put("Accept-Encoding: gzip\r\n");
  w->Put("\r\n");
  return 0;
}

}  // namespace

// Replaces any earlier header and chunk-size line, measures the block, allocates it zeroed and
// writes it; returns the size including the NUL.
int32_t _quvTryBuildHeader(QuvHttpRequest* req) {
  _quvHttpFreeReqHeader(req);
  QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
  // Extra header lists change under the global lock.
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  Writer count{nullptr};
  if (int32_t rc = PutHeader(req, conn, &count); rc != 0) return rc;
  // The extra byte is the terminating NUL, already zero from the zeroed allocation.
  size_t size = count.n + 1;
  if (size > INT32_MAX) return kQuvHttpErrorNoMemory;
  auto* block = static_cast<char*>(_quvHttpCtxZalloc(req->ctxId, size));
  if (block == nullptr) return kQuvHttpErrorNoMemory;
  Writer write{block};
  if (int32_t rc = PutHeader(req, conn, &write); rc != 0) {
    // A partly written block may already hold credentials, so it is freed like a finished one.
    _quvHttpCtxFreeSecret(req->ctxId, block);
    return rc;
  }
  req->requestHeader = block;
  req->requestHeaderSize = uint32_t(size);
  req->requestHeaderSent = 0;
  return int32_t(size);
}

// The block carries every field sent, credentials and cookies among them.
void _quvHttpFreeReqHeader(QuvHttpRequest* req) {
  _quvHttpCtxFreeSecret(req->ctxId, req->requestHeader);
  req->requestHeader = nullptr;
  req->requestHeaderSize = 0;
  req->requestHeaderSent = 0;
  // Also drops the chunk-size line.
  _quvHttpFreeChunkHeader(req);
}

// Formats size in hex followed by CRLF, or only measures when out is null. For 4096 this gives
// "1000\r\n" and returns 6; memcpy also copies the NUL, so out needs length + 1 bytes.
uint32_t _buildChunkHeader(char* out, uint64_t size) {
  char text[24];
  int n = std::snprintf(text, sizeof text, "%" PRIx64 "\r\n", size);
  if (out != nullptr) std::memcpy(out, text, size_t(n) + 1);
  return uint32_t(n);
}

// On allocation failure the request is left with no chunk-size line.
int32_t _quvHttpBuildChunkHeader(QuvHttpRequest* req, uint64_t size) {
  _quvHttpFreeChunkHeader(req);
  uint32_t length = _buildChunkHeader(nullptr, size);
  auto* text = static_cast<char*>(_quvHttpCtxMalloc(req->ctxId, length + 1));
  if (text == nullptr) return kQuvHttpErrorNoMemory;
  _buildChunkHeader(text, size);
  req->chunkHeader = text;
  req->chunkHeaderLength = length;
  req->chunkHeaderSent = 0;
  return 0;
}

void _quvHttpFreeChunkHeader(QuvHttpRequest* req) {
  _quvHttpCtxFree(req->ctxId, req->chunkHeader);
  req->chunkHeader = nullptr;
  req->chunkHeaderLength = 0;
  req->chunkHeaderSent = 0;
}

// ---------------------------------------------------------------------------------------------
// The fields a request will send.

int32_t quvHttpRequestGetAllHeaders(int reqId, QuvHttpHeaderPair* items, int* count, char* buf,
                                    int* bufSize) {
  // The caller's item array has no size of its own: *count gives it, so items needs count.
  if (int32_t rc = _quvHttpEntry(count != nullptr && (items == nullptr || *count >= 0)); rc != 0)
    return rc;
  if (_quvHttpWhichId(reqId) != kQuvHttpKindRequest) return kQuvHttpErrorBadId;
  QuvHttpRequest* req;
  if (int32_t rc = _quvHttpGetRequest(reqId, &req); rc != 0) return rc;
  // With no items array the call only counts and never reports a too-small array.
  int capacity = items ? *count : 0;
  int n = 0;
  // Counts every field but stores only those that fit, so the final count tells the caller how
  // many entries it needs.
  auto add = [&](const char* name, const char* value) {
    if (n < capacity) items[n] = QuvHttpHeaderPair{name, value};
    ++n;
  };
  {
    QuvHttpLockGuard reqGuard(&req->lock);
    QuvHttpLockGuard guard(_quvHttpGlobalLock());
    QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
    // Every extra field is listed, without the filtering PutHeader applies.
    for (const QuvHttpExtraHeader* h = req->settings.extraHeaders; h; h = h->next)
      add(h->name, h->value);
    add(ProxyConnectionField(req, conn) ? "Proxy-Connection" : "Connection",
        conn->settings.keepAlive ? "Keep-Alive" : "close");
    // Unlike the header block, custom methods get no Content-Length here, and chunked requests
    // still do.
    if (req->method == kQuvHttpMethodPost || req->method == kQuvHttpMethodPut ||
        req->method == kQuvHttpMethodDelete) {
      const char* value = nullptr;
      if (bufSize != nullptr) {
        // A null buf asks for the size: *bufSize becomes 21 and the field is listed with a null
        // value.
        if (buf == nullptr) {
          *bufSize = 21;  // 20 digits and the NUL
        } else if (*bufSize > 0) {
          // A buffer shorter than the digits gets a truncated, NUL-terminated number.
          std::snprintf(buf, size_t(*bufSize), "%" PRIu64, req->bodyLength);
          value = buf;
        }
      }
      add("Content-Length", value);
    }
    if (req->settings.acceptGzip) add("Accept-Encoding", "gzip");
  }
  _quvHttpDecrementReqRefOnCtx(req);
  *count = n;
  // *count is set even on failure; with capacity 2 and 4 fields, two entries are filled, *count
  // becomes 4 and BufferTooSmall is returned.
  return n > capacity && items != nullptr ? kQuvHttpErrorBufferTooSmall : 0;
}
