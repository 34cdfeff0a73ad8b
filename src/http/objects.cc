// Templates, connections and requests: creation with their defaults, deletion, abort, and the
// getters of a request's response.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/quv_pthread.h"
#include "http/epoll.h"
#include "http/http_internal.h"
#include "net/libnet/quv_net.h"

namespace {

// Values every new template starts with; connections copy a template's settings and requests copy
// their connection's, so these reach both unless changed in between.
constexpr int32_t kDefaultResolveRetry = 5;
constexpr uint32_t kDefaultResolveTimeout = 1000000;
constexpr uint32_t kDefaultConnectTimeout = 30000000;
constexpr uint32_t kDefaultIoTimeout = 120000000;
constexpr int32_t kDefaultRedirectLimit = 6;
constexpr int32_t kDefaultAuthRetryLimit = 6;
constexpr uint32_t kDefaultMaxResponseHeader = 5000;
constexpr uint32_t kDefaultRecvBlockSize = 1500;

// Zeroes the whole settings block first, so every field not named below starts at zero or null,
// such as the extra header list and the credentials.
void SetTemplateDefaults(QuvHttpSettings* s, int httpVersion, int autoProxyConf) {
  std::memset(s, 0, sizeof *s);
  s->httpVersion = httpVersion;
  s->autoRedirect = 1;
  s->cookieEnabled = 1;
  s->basicAuthEnabled = 1;
  s->digestAuthEnabled = 1;
  s->proxyAuthEnabled = 1;
  s->autoProxyConf = autoProxyConf;
  s->acceptHttp09 = 1;
  s->resolveRetry = kDefaultResolveRetry;
  s->resolveTimeout = kDefaultResolveTimeout;
  s->connectTimeout = kDefaultConnectTimeout;
  s->recvTimeout = kDefaultIoTimeout;
  s->sendTimeout = kDefaultIoTimeout;
  s->redirectLimit = kDefaultRedirectLimit;
  s->authRetryLimit = kDefaultAuthRetryLimit;
  s->maxResponseHeaderSize = kDefaultMaxResponseHeader;
  s->recvBlockSize = kDefaultRecvBlockSize;
  s->httpsOptions = kQuvHttpsOptionsDefault;
  s->epollId = -1;
  // gzip starts at 0, so acceptGzip stays 0 unless the global parameter read stores another value
  // into it.
  int32_t gzip = 0;
  _quvHttpGetGlobalParam(16, &gzip, sizeof gzip);
  s->acceptGzip = gzip;
  // -1 here, like epollId, is what a new template gets in place of a real choice.
  s->priorityOption = -1;
  s->policyOption = -1;
}

}  // namespace

// Only these seven method codes pass; CreateRequest turns any other code into kQuvHttpErrorMethod.
bool _quvHttpIsRequestMethod(int method) {
  switch (method) {
    case kQuvHttpMethodGet:
    case kQuvHttpMethodPost:
    case kQuvHttpMethodHead:
    case kQuvHttpMethodPut:
    case kQuvHttpMethodDelete:
    case kQuvHttpMethodTrace:
    case kQuvHttpMethodCustom:
      return true;
    default:
      return false;
  }
}

namespace {

// The parts of a URL that connection and request creation use.
struct UrlParts {
  // Each pointer is borrowed: it points into the pool SplitUrl fills or into the caller's own
  // strings, and null means the URL had no such part.
  const char* host = nullptr;
  const char* scheme = nullptr;
  const char* userName = nullptr;
  const char* password = nullptr;
  const char* path = nullptr;
  const char* query = nullptr;
  const char* fragment = nullptr;
  uint16_t port = 0;
};

// Parses url in the context; *pool is the caller's to free (with _quvHttpCtxFreeSecret).
int32_t SplitUrl(int ctxId, const char* url, UrlParts* parts, void** pool) {
  QuvHttpUriElement e{};
  // The parts point into *pool, so they stay valid only until the caller frees it. Every caller
  // here frees the pool on both the success and the failure path, after the connection or request
  // has made its own copies.
  if (int32_t rc = _quvHttpUriParseOnCtx(ctxId, url, &e, pool); rc != 0) return rc;
  parts->host = e.hostname;
  parts->scheme = e.scheme;
  parts->userName = e.username;
  parts->password = e.password;
  parts->path = e.path;
  parts->query = e.query;
  parts->fragment = e.fragment;
  parts->port = e.port;
  return 0;
}

// Puts copies of a URL's user name and password (either may be null: "") in place of the
// settings' own; on failure the settings keep theirs.
int32_t ReplaceCredentials(int ctxId, QuvHttpSettings* s, const char* userName,
                           const char* password) {
  // A null name or password is copied as an empty string, so the settings always end up with two
  // non-null texts.
  char* user =
      _quvHttpCtxStrndup(ctxId, userName ? userName : "", userName ? std::strlen(userName) : 0);
  char* pass =
      _quvHttpCtxStrndup(ctxId, password ? password : "", password ? std::strlen(password) : 0);
  // Both copies are made before either old text is freed, so when one allocation fails both new
  // copies are released and the settings keep their previous credentials.
  if (user == nullptr || pass == nullptr) {
    _quvHttpCtxFreeSecret(ctxId, user);
    _quvHttpCtxFreeSecret(ctxId, pass);
    return kQuvHttpErrorNoMemory;
  }
  _quvHttpCtxFreeSecret(ctxId, s->userName);
  _quvHttpCtxFreeSecret(ctxId, s->password);
  s->userName = user;
  s->password = pass;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The User-Agent text.

int32_t _quvHttpCreateUserAgentStr(char* buffer, const char* userAgent, uint32_t* size) {
  // With userAgent "app/1", need is 5 plus kQuvHttpUserAgentExtra, and the check below keeps the
  // narrowing to uint32_t lossless.
  size_t need = (userAgent ? std::strlen(userAgent) : 0) + kQuvHttpUserAgentExtra;
  if (need > UINT32_MAX) return kQuvHttpErrorInvalidArgument;
  // A null buffer makes the call a size query: callers call once for the size, allocate it, then
  // call again to fill.
  if (buffer == nullptr) {
    *size = uint32_t(need);
    return 0;
  }
  if (*size < need) return kQuvHttpErrorBufferTooSmall;
  // Zeroing all need bytes first makes the text terminated whatever append copies.
  std::memset(buffer, 0, need);
  char version[kQuvHttpVersionTextSize];
  _quvHttpGetSystemSwVersion(version);
  // Appending never goes past the size computed above.
  size_t used = 0;
  auto append = [&](const char* text) {
    size_t n = std::strlen(text);
    // n is capped at the room left before the last byte. For example, with need 10, used 7 and a
    // five-character text, n becomes 2, used becomes 9, and byte 9 stays zero.
    if (n > need - 1 - used) n = need - 1 - used;
    std::memcpy(buffer + used, text, n);
    used += n;
  };
  if (userAgent) {
    append(userAgent);
    append(" ");
  }
  // snprintf cuts the version so that "libhttp/" and the version fit in 20 bytes with the
  // terminator, which leaves room for at most 11 version characters.
  char piece[20];
  std::snprintf(piece, sizeof piece, "libhttp/%s", version);
  append(piece);
  append(" ");
  append("(Zentrova 4)");
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Templates.

int32_t quvHttpCreateTemplate(int ctxId, const char* userAgent, int httpVersion,
                              int autoProxyConf) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  if (int32_t rc = _quvHttpCtxIdCheck(ctxId); rc != 0) return rc;
  // Only HTTP 1.0 and 1.1 templates can be made; any other value fails before anything is
  // allocated.
  if (httpVersion != kQuvHttpVersion10 && httpVersion != kQuvHttpVersion11)
    return kQuvHttpErrorVersion;
  auto* tmpl = static_cast<QuvHttpTemplate*>(_quvHttpCtxZalloc(ctxId, sizeof(QuvHttpTemplate)));
  if (tmpl == nullptr) return kQuvHttpErrorNoMemory;
  SetTemplateDefaults(&tmpl->settings, httpVersion, autoProxyConf);

  // Sizes the agent text, allocates exactly that, then fills it. rc carries the first failure
  // through the remaining steps, which each run only while rc is still 0.
  uint32_t size = 0;
  int32_t rc = _quvHttpCreateUserAgentStr(nullptr, userAgent, &size);
  char* agent = rc == 0 ? static_cast<char*>(_quvHttpCtxMalloc(ctxId, size)) : nullptr;
  if (rc == 0 && agent == nullptr) rc = kQuvHttpErrorNoMemory;
  if (rc == 0) rc = _quvHttpCreateUserAgentStr(agent, userAgent, &size);
  if (rc == 0) {
    static constexpr char kName[] = "User-Agent";
    rc = _quvHttpCreateExtraHeaderOnCtx(ctxId, kName, sizeof kName - 1, agent, std::strlen(agent),
                                        &tmpl->settings.extraHeaders);
  }
  // The temporary agent text is freed on every path once the header has been made from it.
  _quvHttpCtxFree(ctxId, agent);
  // Any non-negative result of the insert is returned as it stands. Only a negative rc counts as
  // failure, and that frees the header list built so far and then the template itself.
  if (rc == 0) rc = _quvHttpInsertObjectOnCtx(ctxId, &tmpl->header, kQuvHttpKindTemplate);
  if (rc < 0) {
    _quvHttpFreeTmplMember(ctxId, &tmpl->settings);
    _quvHttpCtxFree(ctxId, tmpl);
  }
  return rc;
}

namespace {

// Deletion of any kind: unlinked at once, freed with the last reference.
template <typename T>
int32_t DeleteObject(int32_t id, int kind, void (*drop)(T*)) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  QuvHttpObject* object;
  if (int32_t rc = _quvHttpDelAndGetObjectOnCtx(id, kind, &object); rc != 0) return rc;
  // drop gives back the reference the lookup handed over; the object itself outlives this call
  // while other holders still keep theirs.
  drop(reinterpret_cast<T*>(object));
  return 0;
}

}  // namespace

int32_t quvHttpDeleteTemplate(int tmplId) {
  return DeleteObject<QuvHttpTemplate>(tmplId, kQuvHttpKindTemplate,
                                       _quvHttpDecrementTemplateRefOnCtx);
}

// ---------------------------------------------------------------------------------------------
// Connections.

namespace {

// A connection with a copy of `from` (a template's or, for a redirect, a request's settings).
// A redirect connection gets no id: its request keeps it (*redirect).
int32_t CreateConnection(const QuvHttpSettings* from, int ctxId, const UrlParts& url,
                         int enableKeepalive, QuvHttpConnection** redirect = nullptr) {
  // Host and scheme are checked here because quvHttpCreateConnection passes the caller's strings
  // straight through without parsing.
  if (!_quvHttpHasValidLength(url.host) || !_quvHttpHasValidLength(url.scheme))
    return kQuvHttpErrorInvalidArgument;
  int scheme;
  if (int32_t rc = _quvHttpParseScheme(url.scheme, &scheme); rc != 0) return rc;
  // Credentials count only when both the name and the password are present and non-empty. A URL
  // carrying just one of them leaves the template's credentials in place.
  bool credentials = url.userName != nullptr && url.password != nullptr && *url.userName != 0 &&
                     *url.password != 0;
  size_t hostLength = std::strlen(url.host);
  if (hostLength > kQuvHttpUriHostMax ||
      (credentials && (std::strlen(url.userName) > kQuvHttpUriUserMax ||
                       std::strlen(url.password) > kQuvHttpUriUserMax)))
    return kQuvHttpErrorInvalidArgument;

  auto* conn = static_cast<QuvHttpConnection*>(_quvHttpCtxZalloc(ctxId, sizeof(QuvHttpConnection)));
  if (conn == nullptr) return kQuvHttpErrorNoMemory;
  // A lease semaphore with count 1 means one request at a time uses the connection.
  if (platform::sem::Init(&conn->lease, 1) != 0) {
    _quvHttpCtxFree(ctxId, conn);
    return kQuvHttpErrorNoMemory;
  }
  conn->ctxId = ctxId;
  // -1 marks a connection with no socket and no resolver yet.
  conn->socket = -1;
  conn->resolverId = -1;
  int32_t rc = 0;
  conn->host = _quvHttpCtxStrndup(ctxId, url.host, hostLength);
  if (conn->host == nullptr) rc = kQuvHttpErrorNoMemory;
  if (rc == 0) rc = _quvHttpCopyTmpl(ctxId, &conn->settings, from);
  if (rc == 0) {
    // The receive buffer gets the copied recvBlockSize, which is 1500 unless the template was
    // changed.
    conn->recvBufferSize = conn->settings.recvBlockSize;
    conn->recvBuffer = static_cast<uint8_t*>(_quvHttpCtxZalloc(ctxId, conn->recvBufferSize));
    if (conn->recvBuffer == nullptr) rc = kQuvHttpErrorNoMemory;
  }
  // These fields are set even when an earlier step failed, so _quvHttpFreeConnection below sees
  // them filled in either way.
  conn->scheme = scheme;
  conn->port = url.port;
  conn->settings.keepAlive = enableKeepalive;
  conn->state = kQuvHttpConnNoSocket;
  if (rc == 0 && credentials)
    rc = ReplaceCredentials(ctxId, &conn->settings, url.userName, url.password);
  // The Host field of this server replaces the one copied, at the head of the list.
  char* hostValue = nullptr;
  if (rc == 0)
    rc = _quvHttpCreateHostHeaderOnCtx(ctxId, scheme, conn->host, conn->port, &hostValue);
  if (rc == 0) {
    static constexpr char kName[] = "Host";
    QuvHttpExtraHeader* h;
    rc = _quvHttpCreateExtraHeaderOnCtx(ctxId, kName, sizeof kName - 1, hostValue,
                                        std::strlen(hostValue), &h);
    if (rc == 0) {
      // Any Host header copied from the template or request is removed, and the new one is pushed
      // at the head of the list.
      _quvHttpDeleteHttpHeaderOnCtx(ctxId, &conn->settings.extraHeaders, kName);
      h->next = conn->settings.extraHeaders;
      conn->settings.extraHeaders = h;
    }
  }
  // hostValue is freed on every path, because the header has been made from it by this point.
  _quvHttpCtxFree(ctxId, hostValue);
  // A redirect connection is returned with one reference and never inserted, so it has no id and
  // lives only on its request's list.
  if (rc == 0 && redirect != nullptr) {
    conn->header.refCount = 1;
    *redirect = conn;
    return 0;
  }
  if (rc == 0) rc = _quvHttpInsertObjectOnCtx(ctxId, &conn->header, kQuvHttpKindConnection);
  // On any failure the partly built connection is freed as a whole, including the host, settings,
  // buffer and lease already set up.
  if (rc < 0) _quvHttpFreeConnection(conn);
  return rc;
}

int32_t CreateConnectionFromTemplate(int tmplId, const UrlParts& url, int enableKeepalive) {
  QuvHttpTemplate* tmpl;
  // The lookup takes a reference on the template. It is given back right after the copy, since the
  // connection keeps its own copy of the settings.
  if (int32_t rc = _quvHttpGetTemplate(tmplId, &tmpl); rc != 0) return rc;
  int32_t rc = CreateConnection(&tmpl->settings, _quvHttpCtxIdOf(tmplId), url, enableKeepalive);
  _quvHttpDecrementTemplateRefOnCtx(tmpl);
  return rc;
}

}  // namespace

int32_t _quvHttpCreateRedirectConnection(QuvHttpRequest* req, const char* url) {
  UrlParts parts;
  void* pool = nullptr;
  QuvHttpConnection* conn = nullptr;
  // Even when parsing fails, the code falls through so that the pool is freed below.
  int32_t rc = SplitUrl(req->ctxId, url, &parts, &pool);
  // Credentials stay with the origin they were given for: neither the request's nor any in the
  // Location reach the new server.
  parts.userName = parts.password = nullptr;
  if (rc == 0)
    rc = CreateConnection(&req->settings, req->ctxId, parts, req->settings.keepAlive, &conn);
  _quvHttpCtxFreeSecret(req->ctxId, pool);
  if (rc != 0) return rc;
  // The request's own credentials were copied along with its settings; they are freed and nulled
  // so that the new server's connection carries none.
  for (char** text : {&conn->settings.userName, &conn->settings.password}) {
    _quvHttpCtxFreeSecret(req->ctxId, *text);
    *text = nullptr;
  }
  // Redirect connections are chained through header.next, newest first, and quvHttpDeleteRequest
  // walks this chain.
  conn->header.next = reinterpret_cast<QuvHttpObject*>(req->redirectConnections);
  req->redirectConnections = conn;
  return 0;
}

int32_t quvHttpCreateConnectionWithURL(int tmplId, const char* url, int enableKeepalive) {
  if (int32_t rc = _quvHttpEntry(url != nullptr); rc != 0) return rc;
  // The kind check comes before the context lookup, so a connection or request id is refused as
  // kQuvHttpErrorBadId.
  if (_quvHttpWhichId(tmplId) != kQuvHttpKindTemplate) return kQuvHttpErrorBadId;
  int ctxId = _quvHttpCtxIdOf(tmplId);
  if (int32_t rc = _quvHttpCtxIdCheck(ctxId); rc != 0) return rc;
  UrlParts parts;
  void* pool = nullptr;
  int32_t rc = SplitUrl(ctxId, url, &parts, &pool);
  if (rc == 0) rc = CreateConnectionFromTemplate(tmplId, parts, enableKeepalive);
  _quvHttpCtxFreeSecret(ctxId, pool);
  return rc;
}

int32_t quvHttpCreateConnection(int tmplId, const char* host, const char* scheme,
                                unsigned short port, int enableKeepalive) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  UrlParts parts;
  parts.host = host;
  parts.scheme = scheme;
  parts.port = port;
  // No URL is parsed here, so the connection gets the template's credentials unchanged.
  return CreateConnectionFromTemplate(tmplId, parts, enableKeepalive);
}

int32_t quvHttpDeleteConnection(int connId) {
  return DeleteObject<QuvHttpConnection>(connId, kQuvHttpKindConnection,
                                         _quvHttpDecrementConnRefOnCtx);
}

// ---------------------------------------------------------------------------------------------
// Requests.

namespace {

bool TooLong(const char* text, size_t max) {
  // A null text is never too long, so absent parts pass the length checks.
  return text && std::strlen(text) > max;
}

}  // namespace

int32_t _quvHttpBuildRequestUrl(const QuvHttpRequest* req, const QuvHttpConnection* conn,
                                char** out) {
  QuvHttpUriElement e{};
  // The scheme text is rebuilt from the connection, so any scheme other than HTTPS is written as
  // "http".
  e.scheme = conn->scheme == kQuvHttpSchemeHttps ? "https" : "http";
  e.hostname = conn->host;
  e.port = conn->port;
  e.path = req->path;
  e.query = req->query;
  e.fragment = req->fragment;
  constexpr unsigned kAll = kQuvHttpUriScheme | kQuvHttpUriHost | kQuvHttpUriPort |
                            kQuvHttpUriPath | kQuvHttpUriQuery | kQuvHttpUriFragment;
  unsigned need = 0;
  // A first build with a null buffer only reports the size in need; the second build writes into
  // exactly that many bytes.
  if (int32_t rc = quvHttpUriBuild(nullptr, &need, 0, &e, kAll); rc != 0) return rc;
  auto* url = static_cast<char*>(_quvHttpCtxMalloc(req->ctxId, need));
  if (url == nullptr) return kQuvHttpErrorNoMemory;
  if (int32_t rc = quvHttpUriBuild(url, nullptr, need, &e, kAll); rc != 0) {
    _quvHttpCtxFreeSecret(req->ctxId, url);
    return rc;
  }
  *out = url;
  return 0;
}

namespace {

int32_t CreateRequest(QuvHttpConnection* conn, int ctxId, int method, const UrlParts& url,
                      uint64_t contentLength) {
  // The path is the only part a request cannot go without; query, fragment and credentials may all
  // be null.
  if (url.path == nullptr) return kQuvHttpErrorInvalidArgument;
  if (!_quvHttpIsRequestMethod(method)) return kQuvHttpErrorMethod;
  // A line break would let the text end the request line or start fields of its own.
  for (const char* text : {url.path, url.query, url.fragment, url.userName, url.password}) {
    if (_quvHttpHasCRLF(text)) return kQuvHttpErrorInvalidArgument;
  }
  if (TooLong(url.path, kQuvHttpUriPathMax) || TooLong(url.query, kQuvHttpUriPathMax) ||
      TooLong(url.fragment, kQuvHttpUriPathMax) || TooLong(url.userName, kQuvHttpUriUserMax) ||
      TooLong(url.password, kQuvHttpUriUserMax))
    return kQuvHttpErrorInvalidArgument;

  auto* req = static_cast<QuvHttpRequest*>(_quvHttpCtxZalloc(ctxId, sizeof(QuvHttpRequest)));
  if (req == nullptr) return kQuvHttpErrorNoMemory;
  // The lock is recursive, so code already holding it can take it again on the same thread.
  if (_quvHttpInitRecursiveLock(&req->lock, "QuvLibHttp") != 0) {
    _quvHttpCtxFree(ctxId, req);
    return kQuvHttpErrorNoMemory;
  }
  req->ctxId = ctxId;
  req->method = method;
  req->bodyLength = contentLength;
  req->icmSocket = -1;
  req->state = kQuvHttpReqNotStarted;

  int32_t rc = 0;
  size_t pathLength = std::strlen(url.path);
  // pathLength + 1 bytes give quvHttpUriSweepPath room for the whole path and its terminator, and
  // that same size is passed to it as the limit.
  req->path = static_cast<char*>(_quvHttpCtxMalloc(ctxId, pathLength + 1));
  if (req->path == nullptr) rc = kQuvHttpErrorNoMemory;
  if (rc == 0) rc = quvHttpUriSweepPath(req->path, url.path, unsigned(pathLength + 1));
  struct Text {
    const char* from;
    char** to;
  } texts[] = {{url.query, &req->query}, {url.fragment, &req->fragment}};
  for (const Text& t : texts) {
    // Once a step has failed, the remaining copies are skipped; texts the URL lacks are also
    // skipped and stay null.
    if (rc != 0 || t.from == nullptr) continue;
    *t.to = _quvHttpCtxStrndup(ctxId, t.from, std::strlen(t.from));
    if (*t.to == nullptr) rc = kQuvHttpErrorNoMemory;
  }
  if (rc == 0) rc = _quvHttpCopyTmpl(ctxId, &req->settings, &conn->settings);
  if (rc == 0) {
    // The response header buffer starts zeroed at kQuvHttpResponseHeaderInitial bytes, and its
    // size is kept in responseHeaderSize.
    req->responseHeaderSize = kQuvHttpResponseHeaderInitial;
    req->responseHeader = static_cast<char*>(_quvHttpCtxZalloc(ctxId, req->responseHeaderSize));
    if (req->responseHeader == nullptr) rc = kQuvHttpErrorNoMemory;
  }
  // Credentials of the URL replace the connection's when it names any.
  if (rc == 0 && (_quvHttpHasValidLength(url.userName) || _quvHttpHasValidLength(url.password)))
    rc = ReplaceCredentials(ctxId, &req->settings, url.userName, url.password);
  req->owner = conn;  // the caller's reference becomes the request's
  if (rc == 0) rc = _quvHttpBuildRequestUrl(req, conn, &req->url);
  if (rc == 0) rc = _quvHttpInsertObjectOnCtx(ctxId, &req->header, kQuvHttpKindRequest);
  // On failure, owner and id are cleared before every member is freed, and the request's own
  // cleanup runs on a half-built object that is not in any list.
  if (rc < 0) {
    req->owner = nullptr;  // the caller drops its reference itself
    req->header.id = 0;
    _quvHttpFreeTmplMember(ctxId, &req->settings);
    for (char* p : {req->fragment, req->responseHeader}) _quvHttpCtxFree(ctxId, p);
    for (char* p : {req->path, req->query, req->url}) _quvHttpCtxFreeSecret(ctxId, p);
    _quvHttpDestroyLock(&req->lock);
    _quvHttpCtxFree(ctxId, req);
  }
  return rc;
}

int32_t CreateRequestOnConnection(int connId, int method, const char* url, bool isUrl,
                                  uint64_t contentLength) {
  // The kind check comes first, and the connection lookup then takes a reference, which a
  // successful CreateRequest turns into the request's owner reference.
  if (_quvHttpWhichId(connId) != kQuvHttpKindConnection) return kQuvHttpErrorBadId;
  int ctxId = _quvHttpCtxIdOf(connId);
  QuvHttpConnection* conn;
  if (int32_t rc = _quvHttpGetConn(connId, &conn); rc != 0) return rc;
  UrlParts parts;
  void* pool = nullptr;
  int32_t rc = 0;
  if (isUrl) {
    rc = SplitUrl(ctxId, url, &parts, &pool);
  } else {
    // With a plain path, parts holds only the path, so the request keeps the connection's
    // credentials.
    parts.path = url;
  }
  if (rc == 0) rc = CreateRequest(conn, ctxId, method, parts, contentLength);
  _quvHttpCtxFreeSecret(ctxId, pool);
  // On success the lookup's reference on the connection is the request's own.
  if (rc < 0) _quvHttpDecrementConnRefOnCtx(conn);
  return rc;
}

// The "2" forms: a custom method with its text.
int32_t CreateRequestWithText(int connId, const char* methodText, const char* url, bool isUrl,
                              uint64_t contentLength) {
  // The method text goes into the request line, where a space or tab would split it into separate
  // fields and a line break would end the line, so those are refused along with empty or null
  // text.
  if (methodText == nullptr || *methodText == '\0' || _quvHttpHasCRLF(methodText) ||
      std::strpbrk(methodText, " \t") != nullptr)
    return kQuvHttpErrorInvalidArgument;
  // The request is made as a custom method first and then looked up again by its id, so the text
  // is attached under the request's own lock.
  int32_t id = CreateRequestOnConnection(connId, kQuvHttpMethodCustom, url, isUrl, contentLength);
  if (id < 0) return id;
  QuvHttpRequest* req;
  if (int32_t rc = _quvHttpGetRequest(id, &req); rc != 0) return rc;
  int32_t rc = 0;
  {
    QuvHttpLockGuard guard(&req->lock);
    req->methodText = _quvHttpCtxStrndup(req->ctxId, methodText, std::strlen(methodText));
    if (req->methodText == nullptr) rc = kQuvHttpErrorNoMemory;
  }
  _quvHttpDecrementReqRefOnCtx(req);
  if (rc != 0) {
    // When the method text cannot be copied, the new request is deleted and only the error is
    // returned; on success the id from creation is returned.
    quvHttpDeleteRequest(id);
    return rc;
  }
  return id;
}

}  // namespace

int32_t quvHttpCreateRequestWithURL(int connId, int method, const char* url,
                                    uint64_t contentLength) {
  if (int32_t rc = _quvHttpEntry(url != nullptr); rc != 0) return rc;
  return CreateRequestOnConnection(connId, method, url, true, contentLength);
}

int32_t quvHttpCreateRequest(int connId, int method, const char* path, uint64_t contentLength) {
  if (int32_t rc = _quvHttpEntry(path != nullptr); rc != 0) return rc;
  return CreateRequestOnConnection(connId, method, path, false, contentLength);
}

int32_t quvHttpCreateRequestWithURL2(int connId, const char* methodText, const char* url,
                                     uint64_t contentLength) {
  if (int32_t rc = _quvHttpEntry(url != nullptr); rc != 0) return rc;
  return CreateRequestWithText(connId, methodText, url, true, contentLength);
}

int32_t quvHttpCreateRequest2(int connId, const char* methodText, const char* path,
                              uint64_t contentLength) {
  if (int32_t rc = _quvHttpEntry(path != nullptr); rc != 0) return rc;
  return CreateRequestWithText(connId, methodText, path, false, contentLength);
}

namespace {

bool IsRunningOrFailed(int32_t state) {
  // Counts states from 1 through kQuvHttpReqResponse, plus kQuvHttpReqFailed; a request in any of
  // these may still have a resolver or socket open.
  return (state >= 1 && state <= kQuvHttpReqResponse) || state == kQuvHttpReqFailed;
}

// Closes a connection that a deleted request was running on, under its lease.
int32_t StopOnConnection(QuvHttpRequest* req, QuvHttpConnection* conn) {
  uint32_t wait = req->settings.connectTimeout;
  // The lease wait uses the request's connectTimeout. When the lease cannot be had, its error is
  // returned and the connection is left as it is.
  if (int32_t rc = _quvHttpLeaseConnection(conn, req->header.id, false, &wait); rc != 0) return rc;
  _quvHttpAbortDestroyResolver(conn);
  _quvHttpCloseConnection(conn);
  _quvHttpReleaseConnection(conn);
  return 0;
}

}  // namespace

int32_t quvHttpDeleteRequest(int reqId) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  QuvHttpObject* object;
  // The request is unlinked first, so no new lookup can reach it, while holders that took
  // references earlier keep it alive.
  if (int32_t rc = _quvHttpDelAndGetObjectOnCtx(reqId, kQuvHttpKindRequest, &object); rc != 0)
    return rc;
  auto* req = reinterpret_cast<QuvHttpRequest*>(object);
  int32_t result = 0;
  {
    QuvHttpLockGuard guard(&req->lock);
    // The request leaves the epoll set before anything is closed.
    _quvHttpEpollForgetRequest(req);
    if (IsRunningOrFailed(req->state)) {
      // The owner connection only while this request holds it: a failed transaction has given
      // it back already, and another request may be using it or keeping it alive. Redirect
      // connections are the request's alone.
      if (_quvHttpLeaseHolder(req->owner) == req->header.id)
        result = StopOnConnection(req, req->owner);
      // Stops at the first connection that fails to stop, and that error becomes the call's
      // result.
      for (auto* c = req->redirectConnections; result == 0 && c;
           c = reinterpret_cast<QuvHttpConnection*>(c->header.next))
        result = StopOnConnection(req, c);
    }
  }
  // The reference from the lookup is given back on every path after the lock has been released.
  _quvHttpDecrementReqRefOnCtx(req);
  return result;
}

namespace {

int32_t Abort(int reqId, bool force) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  QuvHttpRequest* req;
  if (int32_t rc = _quvHttpGetRequest(reqId, &req); rc != 0) return rc;
  {
    // Not under the request's lock: the transaction holds it while it waits.
    QuvHttpLockGuard guard(_quvHttpGlobalLock());
    // The aborted flag makes every abort after the first do nothing.
    if (!req->aborted) {
      req->aborted = 1;
      int32_t state = _quvHttpReqState(req);
      // After the preparing stage, or while no icm socket exists, the abort acts on the current
      // connection; otherwise only the icm socket is aborted, for both reading and writing.
      if (state > kQuvHttpReqPreparing || req->icmSocket < 0) {
        QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
        // Only the request holding the lease is using the connection: after a failure (or
        // before it started) another request may be, and must not lose it.
        bool using_it = conn->leaseHolder == req->header.id;
        if (conn->state == kQuvHttpConnResolving && using_it) {
          // A resolving connection aborts its resolver when it has one, and falls back to aborting
          // the connection when there is none or the resolver abort fails.
          if (conn->resolverId < 0 || quvNetResolverAbort(conn->resolverId, 1) < 0)
            _quvHttpAbortConnection(conn);
        } else if (force || (using_it && conn->state > kQuvHttpConnNoSocket &&
                             state != kQuvHttpReqFinished)) {
          _quvHttpAbortConnection(conn);
        }
      } else {
        quvNetSocketAbort(req->icmSocket, platform::net::kAbortRead | platform::net::kAbortWrite);
      }
    }
  }
  _quvHttpDecrementReqRefOnCtx(req);
  return 0;
}

}  // namespace

int32_t quvHttpAbortRequest(int reqId) {
  return Abort(reqId, false);
}
int32_t quvHttpAbortRequestForce(int reqId) {
  return Abort(reqId, true);
}

// ---------------------------------------------------------------------------------------------
// A request's response.

namespace {

// Runs f on the request under its lock.
template <typename F>
int32_t WithRequest(int reqId, bool argumentsOk, F f) {
  // f runs with the request's lock held, and the reference is given back only after the lock has
  // been released; whatever f returns is the caller's result.
  if (int32_t rc = _quvHttpEntry(argumentsOk); rc != 0) return rc;
  QuvHttpRequest* req;
  if (int32_t rc = _quvHttpGetRequest(reqId, &req); rc != 0) return rc;
  int32_t rc;
  {
    QuvHttpLockGuard guard(&req->lock);
    rc = f(req);
  }
  _quvHttpDecrementReqRefOnCtx(req);
  return rc;
}

}  // namespace

int32_t quvHttpSetRequestContentLength(int reqId, uint64_t length) {
  return WithRequest(reqId, true, [&](QuvHttpRequest* req) {
    // The body length can change only before the request starts. Once the state is past
    // kQuvHttpReqNotStarted, the call returns kQuvHttpErrorBusy.
    if (req->state != kQuvHttpReqNotStarted) return kQuvHttpErrorBusy;
    req->bodyLength = length;
    return 0;
  });
}

int32_t quvHttpGetStatusCode(int reqId, int* status) {
  return WithRequest(reqId, status != nullptr, [&](QuvHttpRequest* req) {
    // A failed request reports its stored error, and any state up to receiving the header reports
    // kQuvHttpErrorNoResponseHeader.
    if (req->state == kQuvHttpReqFailed) return req->error;
    if (req->state <= kQuvHttpReqRecvHeader) return kQuvHttpErrorNoResponseHeader;
    *status = req->statusCode;
    return 0;
  });
}

int32_t quvHttpGetResponseContentLength(int reqId, int* result, uint64_t* length) {
  return WithRequest(reqId, result != nullptr && length != nullptr, [&](QuvHttpRequest* req) {
    if (req->state == kQuvHttpReqNotStarted) return kQuvHttpErrorNoResponseHeader;
    if (req->state == kQuvHttpReqFailed) return req->error;
    // result is 0 with the length when one is known and the body is not gzip. Otherwise length is
    // 0 and result is 2 for chunked or 1 for any other body.
    if (req->hasLength && !req->gzip) {
      *result = 0;
      *length = req->contentLength;
    } else {
      *result = req->chunked ? 2 : 1;
      *length = 0;
    }
    return 0;
  });
}

int32_t quvHttpGetAllResponseHeaders(int reqId, char** header, unsigned* headerSize) {
  return WithRequest(reqId, header != nullptr && headerSize != nullptr, [&](QuvHttpRequest* req) {
    if (req->state == kQuvHttpReqFailed) return req->error;
    if (req->state < kQuvHttpReqHeaderReceived) return kQuvHttpErrorNoResponseHeader;
    // The copy is made on the first call and kept, so later calls return the same pointer, which
    // the request owns. Its size counts the terminator: a 120-byte header gives 121.
    if (req->allResponseHeaders == nullptr) {
      req->allResponseHeaders =
          _quvHttpCtxStrndup(req->ctxId, req->responseHeader, req->responseHeaderLength);
      if (req->allResponseHeaders == nullptr) return kQuvHttpErrorNoMemory;
      req->allResponseHeadersSize = req->responseHeaderLength + 1;
    }
    *header = req->allResponseHeaders;
    *headerSize = req->allResponseHeadersSize;
    return 0;
  });
}

int32_t quvHttpGetLastErrno(int reqId, int* err) {
  return WithRequest(reqId, err != nullptr, [&](QuvHttpRequest* req) {
    *err = req->error;
    return 0;
  });
}
