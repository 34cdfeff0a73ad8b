/*
 * Runs one HTTP request over the platform's net, SSL and HTTP libraries. Init brings the three up
 * in order and Term takes them down in reverse. In between, SendHttpRequest opens a request,
 * SendData sends its body, and ReceiveResponse reads the status, headers and body, all through ids
 * the object keeps. OpenTransaction and CloseTransaction create an initialized object on the heap
 * and destroy it.
 */
#include "storage/http_transaction.h"

#include <cstring>
#include <new>

#include "http/quv_http.h"
#include "net/libnet/quv_net.h"
#include "platform/log.h"
#include "ssl/quv_ssl.h"
#include "storage/storage_result.h"

namespace AbstractStorage {

namespace {
constexpr char kPoolName[] = "abstract_storage";
constexpr char kUserAgent[] = "AbstractHttp/1.0";
constexpr unsigned kPiece = 1499;
}  // namespace

int HttpTransaction::Init() {
  // A second Init on a live object fails with -1 instead of creating a second pool and contexts.
  if (m_initialized == 1) return -1;
  int r = quvNetInit();
  if (r < 0) {
    platform::Printf("[HttpTransaction] %s,%d ret=%x\n", "Init", 36, unsigned(r));
    return r;
  }
  int pool = quvNetPoolCreate(kPoolName, kNetPoolSize, 0);
  if (pool < 0) {
    quvNetTerm();
    return pool;
  }
  // Holds the code to return once the partial setup below has been undone.
  int failed;
  int ssl = quvSslInit(kSslPoolSize);
  if (ssl < 0) {
    platform::Printf("[HttpTransaction]quvSslInit() error: 0x%08X\n", unsigned(ssl));
    failed = ssl;
  } else {
    int http = quvHttpInit(pool, ssl, kHttpPoolSize);
    if (http >= 0) {
      m_netPoolId = pool;
      m_sslCtxId = ssl;
      m_httpCtxId = http;
      m_initialized = 1;
      return 0;
    }
    platform::Printf("[HttpTransaction]quvHttpInit() error: 0x%08X\n", unsigned(http));
    failed = http;
    int t = quvSslTerm(ssl);
    if (t < 0) platform::Printf("[HttpTransaction]quvSslTerm() error: 0x%08X\n", unsigned(t));
  }
  // Both failure paths reach this point. The pool and the net library are released in reverse
  // order, and the object's ids and m_initialized are left unset.
  int d = quvNetPoolDestroy(pool);
  if (d < 0) platform::Printf("[HttpTransaction] %s,%d ret=%x\n", "Init", 73, unsigned(d));
  quvNetTerm();
  return failed;
}

int HttpTransaction::Term() {
  // Term on an object that is not initialized does nothing and returns 0.
  if (m_initialized == 0) return 0;
  int r = quvHttpTerm(m_httpCtxId);
  if (r < 0) platform::Printf("[HttpTransaction]quvHttpTerm() error: 0x%08X\n", unsigned(r));
  r = quvSslTerm(m_sslCtxId);
  if (r < 0) platform::Printf("[HttpTransaction]quvSslTerm() error: 0x%08X\n", unsigned(r));
  r = quvNetPoolDestroy(m_netPoolId);
  if (r < 0) platform::Printf("[HttpTransaction] %s,%d ret=%x\n", "Term", 101, unsigned(r));
  // Only quvNetTerm's result is returned; failures of the earlier steps are logged but do not
  // change the return value.
  r = quvNetTerm();
  if (r < 0) platform::Printf("[HttpTransaction] %s,%d ret=%x\n", "Term", 105, unsigned(r));
  m_initialized = 0;
  m_templateId = m_connectionId = m_requestId = 0;
  return r;
}

int HttpTransaction::SendHttpRequest(const string& url, int method,
                                     const std::map<string, string>& headers,
                                     unsigned int contentLength) {
  if (m_initialized == 0) {
    platform::Printf("[HttpTransaction] %s,%d NOINIT\n", "SendHttpRequest", 118);
    return -1;
  }
  // Each call makes a new template, connection and request. Each id is stored as soon as it
  // exists, so SendData and ReceiveResponse act on the latest request.
  int tmpl = quvHttpCreateTemplate(m_httpCtxId, kUserAgent, 2, 1);
  if (tmpl < 0) {
    platform::Printf("[HttpTransaction]quvHttpCreateTemplate() error: 0x%08X\n", unsigned(tmpl));
    return tmpl;
  }
  m_templateId = tmpl;
  int conn = quvHttpCreateConnectionWithURL(tmpl, url.c_str(), 1);
  if (conn < 0) {
    platform::Printf("[HttpTransaction]quvHttpCreateConnectionWithURL() error: 0x%08X\n",
                     unsigned(conn));
    return conn;
  }
  m_connectionId = conn;
  // contentLength goes to the library as the request's body length, and SendData supplies those
  // bytes.
  int req = quvHttpCreateRequestWithURL(conn, method, url.c_str(), uint64_t(contentLength));
  if (req < 0) {
    platform::Printf("[HttpTransaction]quvHttpCreateRequestWithURL() error: 0x%08X\n",
                     unsigned(req));
    return req;
  }
  m_requestId = req;
  // Headers are added in the map's sorted key order; the first header the library refuses ends the
  // call with its code.
  for (const auto& [name, value] : headers) {
    int r = quvHttpAddRequestHeader(req, name.c_str(), value.c_str(), 0);
    if (r < 0) {
      platform::Printf("[HttpTransaction]quvHttpAddRequestHeader() error: 0x%08X\n", unsigned(r));
      return r;
    }
  }
  return 0;
}

int HttpTransaction::SendData(const void* data, unsigned int length) {
  if (m_initialized == 0) {
    platform::Printf("[HttpTransaction] %s,%d NOINIT\n", "SendData", 162);
    return -1;
  }
  return quvHttpSendRequest(m_requestId, data, length);
}

int HttpTransaction::ReceiveResponse(string& headers, int& status, string& body) {
  if (m_initialized == 0) {
    platform::Printf("[HttpTransaction] %s,%d NOINIT\n", "ReceiveResponse", 194);
    return -1;
  }
  // The status is read first and the header block second. A failure at either step returns the
  // library's code and leaves headers and body untouched.
  int r = quvHttpGetStatusCode(m_requestId, &status);
  if (r < 0) {
    platform::Printf("[HttpTransaction]quvHttpGetStatusCode() error: 0x%08X\n", unsigned(r));
    return r;
  }
  char* block = nullptr;
  unsigned size = 0;
  r = quvHttpGetAllResponseHeaders(m_requestId, &block, &size);
  if (r < 0) {
    platform::Printf("[HttpTransaction]quvHttpGetAllResponseHeaders() error: 0x%08X\n",
                     unsigned(r));
    return r;
  }
  // The header block may be null or lack a terminator, so strnlen limits the copy to the size the
  // library reports.
  headers.assign(block != nullptr ? block : "", block != nullptr ? strnlen(block, size) : 0);
  body.clear();
  // The buffer is one byte larger than a piece, so the terminator written after a full read stays
  // in bounds.
  char buffer[kPiece + 1];
  for (;;) {
    int got = quvHttpReadData(m_requestId, buffer, kPiece);
    if (got < 0) return got;
    // A read of zero bytes marks the end of the answer.
    if (got == 0) return 0;
    buffer[got] = '\0';
    // strlen keeps only the bytes before the first NUL of each piece.
    size_t text = strlen(buffer);
    // The whole answer stays in the storage heap: a server that sends without end must not
    // fill it.
    if (body.size() + text > kMaxBody) {
      platform::Printf("[HttpTransaction]answer over %u bytes\n", kMaxBody);
      // The partial body is dropped, so a caller given the error never sees a cut-off answer.
      body.clear();
      return kStorageErrRequest;
    }
    body.append(buffer, text);
  }
}

int OpenTransaction(HttpTransaction** out) {
  *out = nullptr;
  HttpTransaction* t = new (std::nothrow) HttpTransaction();
  if (t == nullptr) return kStorageErrNoMemory;
  if (t->Init() != 0) {
    delete t;
    // Init's own error code is replaced by kStorageErrRequest.
    return kStorageErrRequest;
  }
  *out = t;
  return 0;
}

int CloseTransaction(HttpTransaction** t) {
  if (*t == nullptr) return 0;
  // When Term fails, the object is neither deleted nor cleared, and *t still points to it.
  if ((*t)->Term() < 0) return kStorageErrRequest;
  delete *t;
  *t = nullptr;
  return 0;
}

}  // namespace AbstractStorage
