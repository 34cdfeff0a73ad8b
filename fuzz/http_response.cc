// libFuzzer target: a server's response as the HTTP client reads it. The public status-line and
// field parsers, the walk over repeated fields and the transfer codings run on the raw text; then
// the text is what a connection delivers before the server closes it, and the client's transaction
// receives and interprets the header, decodes the body (chunks, gzip) and ends the transaction. The
// first byte chooses the method and settings, the second the size of the caller's reads. Every
// block the request took from its context must be back once it is deleted and the redirect cache
// is emptied.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "http/http_internal.h"
#include "http/quv_http.h"
#include "net/libnet/quv_net.h"
#include "platform/net.h"

namespace {

int g_ctx = 0;
int g_conn = 0;

uint32_t InUse() {
  QuvHttpMemoryPoolStats stats{};
  if (quvHttpGetMemoryPoolStats(g_ctx, &stats) != 0) abort();
  return stats.currentInuseSize;
}

void Parsers(const char* text, unsigned n) {
  int major, minor, code, reasonLen;
  const char* reason;
  int32_t rc = quvHttpParseStatusLine(text, n, &major, &minor, &code, &reason, &reasonLen);
  if (rc > 0 && (unsigned(rc) > n || reason < text || reason + reasonLen > text + n)) abort();
  for (const char* name : {"Content-Length", "Transfer-Encoding", "Location", "Connection", "X"}) {
    const char* value;
    unsigned length;
    rc = quvHttpParseResponseHeader(text, n, name, &value, &length);
    if (rc > 0 && (value < text || value + length != text + rc || unsigned(rc) > n)) abort();
    // Every field of the name in turn: each value within the text, the walk always going on.
    uint32_t at = 0;
    while (_quvHttpNextField(text, n, name, &at, &value, &length)) {
      if (at > n || (value && (value < text || value + length > text + at))) abort();
      if (value == nullptr && length != 0) abort();
    }
  }
  QuvHttpTransferCodings codings;
  if (_quvHttpParseTransferCodings(text, n, &codings) && codings.chunked && !codings.present)
    abort();
}

// A descriptor that yields the text and then the end of the stream.
int Feed(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) abort();
  for (size_t at = 0; at < size;) {
    ssize_t n = write(fds[1], data + at, size - at);
    if (n <= 0) break;  // the socket's buffer is full: the rest is cut off
    at += size_t(n);
  }
  close(fds[1]);
  if (platform::net::Adopt(fds[0], platform::net::kSockStream, "fuzz") < 0) abort();
  return fds[0];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (quvNetInit() != 0) abort();
  g_ctx = quvHttpInit(0, 0, 4 << 20);
  int tmpl = quvHttpCreateTemplate(g_ctx, "fuzz", kQuvHttpVersion11, 0);
  g_conn = quvHttpCreateConnection(tmpl, "127.0.0.1", "http", 80, 1);
  if (g_ctx <= 0 || tmpl <= 0 || g_conn <= 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  uint8_t flags = data[0];
  unsigned piece = 1u + unsigned(data[1]) * 37u;
  const char* text = reinterpret_cast<const char*>(data + 2);
  unsigned n = unsigned(size - 2);
  Parsers(text, n);

  QuvHttpConnection* conn;
  if (_quvHttpGetConn(g_conn, &conn) != 0) abort();
  _quvHttpCloseConnection(conn);  // a connection kept alive by the last input
  uint32_t before = InUse();
  int req =
      quvHttpCreateRequest(g_conn, (flags & 1) ? kQuvHttpMethodHead : kQuvHttpMethodGet, "/", 0);
  QuvHttpRequest* r;
  if (req <= 0 || _quvHttpGetRequest(req, &r) != 0) abort();
  r->settings.acceptHttp09 = (flags & 2) ? 1 : 0;
  r->settings.maxResponseHeaderSize = (flags & 4) ? 1600 : 5000;
  r->settings.cookieEnabled = 0;
  // The request has sent its header: the connection is its, and the response is next.
  uint32_t wait = 0;
  if (_quvHttpLeaseConnection(conn, req, true, &wait) != 0) abort();
  conn->socket = Feed(data + 2, n);
  _quvHttpSetConnState(conn, kQuvHttpConnInUse);
  _quvHttpSetReqState(r, kQuvHttpReqRecvHeader);

  if (quvHttpSendRequest(req, nullptr, 0) == 0) {
    std::vector<uint8_t> buf(piece);
    for (int i = 0; i < 100000; ++i) {
      int32_t got = quvHttpReadData(req, buf.data(), piece);
      if (got > int32_t(piece)) abort();
      if (got <= 0) break;
    }
  }
  _quvHttpDecrementReqRefOnCtx(r);
  if (quvHttpDeleteRequest(req) != 0) abort();
  _quvHttpCloseConnection(conn);
  _quvHttpDecrementConnRefOnCtx(conn);
  // A permanent redirect leaves its entry in the context's redirect cache, which is not a leak.
  if (quvHttpRedirectCacheFlush(g_ctx) != 0) abort();
  if (InUse() != before) abort();
  return 0;
}
