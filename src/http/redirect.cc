// Redirects: whether a 3xx response is followed, moving the request to its Location (on the same
// connection for the same origin, on a new connection of the request's own otherwise), and the
// cache of permanent redirects of a context, which sends later requests for a moved URL straight
// to its target before a byte goes out.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "core/hash/quv_hash.h"
#include "core/quv_pthread.h"
#include "http/http_internal.h"

namespace {

constexpr int kRedirectEntries = 16;

}  // namespace

// One cached redirect. An entry handed out by a lookup is held (lockCount) until released; a
// held entry that is removed or flushed is only marked deleted, so its texts stay valid for the
// holder, and goes back to the free list at the last release.
struct QuvHttpRedirectEntry {
  int32_t hits;
  int32_t lockCount;
  uint8_t keyDigest[kQuvMd5DigestSize];  // of the source URL text
  char* sourceUrl;
  int32_t method;
  uint8_t extraDigest[kQuvMd5DigestSize];
  char* targetUrl;
  int32_t deleted;
  QuvHttpRedirectEntry* prev;  // the use list, most recently used first
  QuvHttpRedirectEntry* next;
  QuvHttpRedirectEntry* nextFree;
};

struct QuvHttpRedirectCache {
  pthread_mutex_t lock;  // recursive, "QuvLibHttpRedirectCache"
  QuvHttpRedirectEntry entries[kRedirectEntries];
  QuvHttpRedirectEntry* freeList;
  QuvHttpRedirectEntry* head;
  QuvHttpRedirectEntry* tail;
  int32_t initialized;
};

namespace {

using Entry = QuvHttpRedirectEntry;
using Cache = QuvHttpRedirectCache;

void Md5Text(const char* text, uint8_t* out) {
  quvMd5Digest(text, unsigned(std::strlen(text)), out);
}

// Back to the free list: unlinked, texts freed (wiped: a URL's query may carry a token), record
// cleared.
void FreeEntry(int ctxId, Cache* c, Entry* e) {
  _quvHttpListUnlink(c, e);
  _quvHttpCtxFreeSecret(ctxId, e->sourceUrl);
  _quvHttpCtxFreeSecret(ctxId, e->targetUrl);
  std::memset(e, 0, sizeof *e);
  e->nextFree = c->freeList;
  c->freeList = e;
}

void UnlockUrlInfo(int ctxId, Cache* c, Entry* e) {
  if (e->lockCount > 0) --e->lockCount;
  if (e->deleted && e->lockCount == 0) FreeEntry(ctxId, c, e);
}

void DeleteUrlInfo(int ctxId, Cache* c, Entry* e) {
  e->deleted = 1;
  if (e->lockCount == 0) FreeEntry(ctxId, c, e);
}

bool SameKey(const Entry* e, const uint8_t* key, const char* url, int32_t method) {
  return !e->deleted && e->method == method &&
         std::memcmp(e->keyDigest, key, sizeof e->keyDigest) == 0 &&
         std::strcmp(e->sourceUrl, url) == 0;
}

// The caller holds the cache lock. A match is held, counted and becomes the most recent.
Entry* SearchUrlInfoFromRedirectList(Cache* c, const char* url, int32_t method,
                                     const uint8_t* digest) {
  uint8_t key[kQuvMd5DigestSize];
  Md5Text(url, key);
  for (Entry* e = c->head; e; e = e->next) {
    if (!SameKey(e, key, url, method)) continue;
    if (digest && std::memcmp(e->extraDigest, digest, sizeof e->extraDigest) != 0) continue;
    ++e->lockCount;
    ++e->hits;
    _quvHttpListUnlink(c, e);
    _quvHttpListLinkAtHead(c, e);
    return e;
  }
  return nullptr;
}

// The cache of a live context, or null.
Cache* CacheOf(int ctxId) {
  Cache* c = nullptr;
  if (_quvHttpCtxGetRedirectConf(ctxId, &c) != 0 || c == nullptr || !c->initialized) return nullptr;
  return c;
}

Entry* _quvHttpSearchRedirectUrlInfo(int ctxId, const char* url, int32_t method) {
  Cache* c = CacheOf(ctxId);
  if (c == nullptr) return nullptr;
  QuvHttpLockGuard guard(&c->lock);
  return SearchUrlInfoFromRedirectList(c, url, method, nullptr);
}

// The entry for the request's current URL and method, held; null when none.
Entry* _quvHttpGetRedirectUrlInfo(QuvHttpRequest* req) {
  char* url = nullptr;
  if (_quvHttpBuildRequestUrl(req, _quvHttpGetCurrentConnectionFromRequest(req), &url) != 0)
    return nullptr;
  Entry* e = _quvHttpSearchRedirectUrlInfo(req->ctxId, url, req->method);
  _quvHttpCtxFreeSecret(req->ctxId, url);
  return e;
}

void _quvHttpUnlockRedirectUrlInfo(int ctxId, Entry* e) {
  Cache* c = CacheOf(ctxId);
  if (c == nullptr || e == nullptr) return;
  QuvHttpLockGuard guard(&c->lock);
  UnlockUrlInfo(ctxId, c, e);
}

// Adds or updates url (for method) -> target. With every entry held nothing is added (0).
int32_t _quvHttpAddRedirectUrlInfo(int ctxId, const char* url, int32_t method,
                                   const uint8_t* digest, const char* target) {
  Cache* c = CacheOf(ctxId);
  if (c == nullptr) return kQuvHttpErrorNotInitialized;
  uint8_t extra[kQuvMd5DigestSize] = {};
  if (digest) std::memcpy(extra, digest, sizeof extra);
  uint8_t key[kQuvMd5DigestSize];
  Md5Text(url, key);
  QuvHttpLockGuard guard(&c->lock);
  for (Entry* e = c->head; e; e = e->next) {
    if (!SameKey(e, key, url, method) || std::memcmp(e->extraDigest, extra, sizeof extra) != 0)
      continue;
    if (std::strcmp(e->targetUrl, target) == 0) return 0;
    DeleteUrlInfo(ctxId, c, e);
    break;
  }
  if (c->freeList == nullptr) {
    // The least recently used entry that nobody holds makes room.
    for (Entry* e = c->tail; e; e = e->prev) {
      if (e->lockCount == 0) {
        DeleteUrlInfo(ctxId, c, e);
        break;
      }
    }
  }
  Entry* e = c->freeList;
  if (e == nullptr) return 0;
  c->freeList = e->nextFree;
  e->nextFree = nullptr;
  e->sourceUrl = _quvHttpCtxStrndup(ctxId, url, std::strlen(url));
  e->targetUrl = _quvHttpCtxStrndup(ctxId, target, std::strlen(target));
  if (e->sourceUrl == nullptr || e->targetUrl == nullptr) {
    _quvHttpCtxFreeSecret(ctxId, e->sourceUrl);
    _quvHttpCtxFreeSecret(ctxId, e->targetUrl);
    std::memset(e, 0, sizeof *e);
    e->nextFree = c->freeList;
    c->freeList = e;
    return kQuvHttpErrorNoMemory;
  }
  std::memcpy(e->keyDigest, key, sizeof key);
  std::memcpy(e->extraDigest, extra, sizeof extra);
  e->method = method;
  _quvHttpListLinkAtHead(c, e);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Moving a request.

bool IsRedirectStatus(int status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307;
}

bool CarriesBody(int32_t method) {
  return method == kQuvHttpMethodPost || method == kQuvHttpMethodPut ||
         method == kQuvHttpMethodDelete || method == kQuvHttpMethodCustom;
}

// The redirect callback may veto (a negative answer: 1 here) or change *method. A method no
// request can be made with would go into the request line unchecked, so it fails the request.
int32_t AskCallback(QuvHttpRequest* req, int status, const char* location, int32_t* method) {
  QuvHttpRedirectCallback callback = req->settings.redirectCallback;
  if (callback == nullptr) return 0;
  int m = *method;
  if (callback(req->header.id, status, &m, location, req->settings.redirectArg) < 0) return 1;
  if (m != *method) {
    if (!_quvHttpIsRequestMethod(m) || (m == kQuvHttpMethodCustom && req->methodText == nullptr))
      return kQuvHttpErrorMethod;
    *method = m;
  }
  return 0;
}

// A copy of the Location value without the blanks that may close a field. A value holding a byte
// that has no place in a URL reference sent in a field (CR and LF of a folded field, blanks, other
// control bytes) is refused: what follows such a byte is not the server's reference.
int32_t CopyLocation(QuvHttpRequest* req, char** out) {
  uint32_t n = req->locationLength;
  while (n > 0 && (req->location[n - 1] == ' ' || req->location[n - 1] == '\t')) --n;
  for (uint32_t i = 0; i < n; ++i) {
    auto c = uint8_t(req->location[i]);
    if (c <= 0x20 || c == 0x7F) return kQuvHttpErrorBadResponse;
  }
  *out = _quvHttpCtxStrndup(req->ctxId, req->location, n);
  return *out ? 0 : kQuvHttpErrorNoMemory;
}

// A text of the context, or null for an empty one; *failed on a shortage or a text too long.
char* CopyPart(int ctxId, const char* text, bool* failed) {
  size_t n = text ? std::strlen(text) : 0;
  if (n == 0) return nullptr;
  if (n > kQuvHttpUriPathMax) {
    *failed = true;
    return nullptr;
  }
  char* copy = _quvHttpCtxStrndup(ctxId, text, n);
  if (copy == nullptr) *failed = true;
  return copy;
}

// The path of a reference without authority against the request's path: an absolute path
// replaces it, a relative one replaces its last segment, an empty one keeps it; dot segments
// are removed.
int32_t MergePath(QuvHttpRequest* req, const QuvHttpUriElement& loc, char** out) {
  int ctx = req->ctxId;
  unsigned need = 0;
  constexpr unsigned kOption = kQuvHttpUriHost | kQuvHttpUriPath;
  if (int32_t rc = quvHttpUriBuild(nullptr, &need, 0, &loc, kOption); rc != 0) return rc;
  const char* base = req->path ? req->path : "";
  size_t baseLength = std::strlen(base);
  const char* slash = std::strrchr(base, '/');
  size_t keep = slash ? size_t(slash - base) + 1 : baseLength;
  size_t size = std::max(keep + 1 + need, baseLength + 1);  // the merge, or the path kept
  auto* path = static_cast<char*>(_quvHttpCtxMalloc(ctx, size));
  if (path == nullptr) return kQuvHttpErrorNoMemory;
  char* tail = path + keep + (slash ? 0 : 1);
  if (int32_t rc = quvHttpUriBuild(tail, nullptr, need, &loc, kOption); rc != 0) {
    _quvHttpCtxFree(ctx, path);
    return rc;
  }
  if (tail[0] == '\0') {
    std::memcpy(path, base, baseLength + 1);
  } else if (tail[0] == '/') {
    std::memmove(path, tail, std::strlen(tail) + 1);
  } else {
    std::memcpy(path, base, keep);
    if (slash == nullptr) path[keep] = '/';
  }
  size_t length = std::strlen(path);
  if (path[0] == '/') quvHttpUriSweepPath(path, path, unsigned(length + 1));
  if (std::strlen(path) > kQuvHttpUriPathMax) {
    _quvHttpCtxFree(ctx, path);
    return kQuvHttpErrorBadResponse;
  }
  *out = path;
  return 0;
}

// Credentials belong to the origin they were given for. Once the request leaves it, the URL's
// user name and password and every Authorization field it carries are dropped (and wiped).
void DropCredentials(QuvHttpRequest* req) {
  QuvHttpLockGuard guard(_quvHttpGlobalLock());
  for (char** text : {&req->settings.userName, &req->settings.password}) {
    _quvHttpCtxFreeSecret(req->ctxId, *text);
    *text = nullptr;
  }
  while (_quvHttpDeleteHttpHeaderOnCtx(req->ctxId, &req->settings.extraHeaders, "Authorization") ==
         0) {
  }
}

// A connection to another origin: the request's Host field names it, and the connection left
// behind is given back (and closed when it was one of the request's own).
int32_t MoveToConnection(QuvHttpRequest* req, const char* location, const QuvHttpUriElement& loc,
                         int32_t scheme, uint16_t port) {
  int ctx = req->ctxId;
  QuvHttpConnection* old = _quvHttpGetCurrentConnectionFromRequest(req);
  char* host = nullptr;
  if (int32_t rc = _quvHttpCreateHostHeaderOnCtx(ctx, scheme, loc.hostname, port, &host); rc != 0)
    return rc;
  QuvHttpExtraHeader* field;
  int32_t rc = _quvHttpCreateExtraHeaderOnCtx(ctx, "Host", 4, host, std::strlen(host), &field);
  _quvHttpCtxFree(ctx, host);
  if (rc != 0) return rc;
  // A reference without a scheme ("//host/path") keeps the scheme of the connection.
  char* url = nullptr;
  if (*loc.scheme == '\0') {
    const char* prefix = old->scheme == kQuvHttpSchemeHttps ? "https:" : "http:";
    size_t p = std::strlen(prefix), n = std::strlen(location);
    url = static_cast<char*>(_quvHttpCtxMalloc(ctx, p + n + 1));
    if (url == nullptr) rc = kQuvHttpErrorNoMemory;
    if (url) {
      std::memcpy(url, prefix, p);
      std::memcpy(url + p, location, n + 1);
    }
  }
  DropCredentials(req);
  if (rc == 0) rc = _quvHttpCreateRedirectConnection(req, url ? url : location);
  _quvHttpCtxFreeSecret(ctx, url);
  if (rc != 0) {
    _quvHttpFreeHeaderListOnCtx(ctx, &field);
    return rc;
  }
  {
    QuvHttpLockGuard guard(_quvHttpGlobalLock());
    _quvHttpPutExtraHeaderOnCtx(ctx, &req->settings.extraHeaders, field, 0);
  }
  // A cached redirect moves the request before it sent anything, still holding the lease of the
  // connection it leaves.
  if (_quvHttpLeaseHolder(old) == req->header.id) _quvHttpReleaseConnection(old);
  if (old != req->owner) _quvHttpCloseConnection(old);
  return 0;
}

// prepareRedirect: the request goes to location. A 301 answer (remember) is added to the cache
// with the method it was given for.
int32_t prepareRedirect(QuvHttpRequest* req, const char* location, int status, bool remember) {
  int ctx = req->ctxId;
  QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
  int32_t method = req->method;
  char* source = nullptr;
  if (remember && status == 301) {
    if (int32_t rc = _quvHttpBuildRequestUrl(req, conn, &source); rc != 0) return rc;
  }
  QuvHttpUriElement loc{};
  void* pool = nullptr;
  char *path = nullptr, *query = nullptr, *fragment = nullptr;
  int32_t rc = _quvHttpUriParseOnCtx(ctx, location, &loc, &pool);
  bool failed = false;
  if (rc == 0) {
    query = CopyPart(ctx, loc.query, &failed);
    fragment = CopyPart(ctx, loc.fragment, &failed);
    if (failed) rc = kQuvHttpErrorBadResponse;
  }
  if (rc == 0 && loc.opaque) {
    rc = MergePath(req, loc, &path);
  } else if (rc == 0) {
    path = CopyPart(ctx, loc.path, &failed);
    int32_t scheme = conn->scheme;
    if (*loc.scheme != '\0') rc = _quvHttpParseScheme(loc.scheme, &scheme);
    // A reference without a port names the scheme's default port.
    uint16_t port = loc.port;
    if (port == 0) port = scheme == kQuvHttpSchemeHttps ? 443 : 80;
    if (failed || *loc.hostname == '\0') rc = kQuvHttpErrorBadResponse;
    bool sameOrigin = scheme == conn->scheme && port == conn->port &&
                      strncasecmp(loc.hostname, conn->host, kQuvHttpUriHostMax + 1) == 0;
    if (rc == 0 && !sameOrigin) {
      if (req->method == kQuvHttpMethodPost && status != 307 &&
          conn->scheme == kQuvHttpSchemeHttps && scheme == kQuvHttpSchemeHttp)
        req->method = kQuvHttpMethodGet;
      rc = MoveToConnection(req, location, loc, scheme, port);
    }
  }
  _quvHttpCtxFreeSecret(ctx, pool);
  if (rc != 0) {
    for (char* p : {source, path, query, fragment}) _quvHttpCtxFreeSecret(ctx, p);
    return rc;
  }
  // An empty path is sent as "/".
  _quvHttpCtxFreeSecret(ctx, req->path);
  _quvHttpCtxFreeSecret(ctx, req->query);
  _quvHttpCtxFree(ctx, req->fragment);
  req->path = path;
  req->query = query;
  req->fragment = fragment;
  if (source != nullptr) {
    char* target = nullptr;
    rc = _quvHttpBuildRequestUrl(req, _quvHttpGetCurrentConnectionFromRequest(req), &target);
    if (rc == 0) rc = _quvHttpAddRedirectUrlInfo(ctx, source, method, nullptr, target);
    _quvHttpCtxFreeSecret(ctx, target);
    _quvHttpCtxFreeSecret(ctx, source);
  }
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The cache of a context.

int32_t _quvHttpInitRedirectList(int ctxId) {
  Cache* c = nullptr;
  if (int32_t rc = _quvHttpCtxGetRedirectConf(ctxId, &c); rc != 0) return rc;
  if (c != nullptr) return kQuvHttpErrorAlreadyInitialized;
  c = static_cast<Cache*>(_quvHttpCtxZalloc(ctxId, sizeof(Cache)));
  if (c == nullptr) return kQuvHttpErrorNoMemory;
  if (_quvHttpInitRecursiveLock(&c->lock, "QuvLibHttpRedirectCache") != 0) {
    _quvHttpCtxFree(ctxId, c);
    return kQuvHttpErrorNoMemory;
  }
  for (int i = kRedirectEntries - 1; i >= 0; --i) {
    c->entries[i].nextFree = c->freeList;
    c->freeList = &c->entries[i];
  }
  c->initialized = 1;
  if (int32_t rc = _quvHttpCtxSetRedirectConf(ctxId, c); rc != 0) {
    _quvHttpDestroyLock(&c->lock);
    _quvHttpCtxFree(ctxId, c);
    return rc;
  }
  return 0;
}

int32_t _quvHttpEndRedirectList(int ctxId) {
  Cache* c = CacheOf(ctxId);
  if (c == nullptr) return kQuvHttpErrorNotInitialized;
  _quvHttpCtxSetRedirectConf(ctxId, nullptr);
  // The context ends: no request holds an entry any more.
  while (c->head) FreeEntry(ctxId, c, c->head);
  _quvHttpDestroyLock(&c->lock);
  _quvHttpCtxFree(ctxId, c);
  return 0;
}

int32_t _quvHttpFlushRedirectList(int ctxId) {
  Cache* c = CacheOf(ctxId);
  if (c == nullptr) return kQuvHttpErrorNotInitialized;
  QuvHttpLockGuard guard(&c->lock);
  for (Entry* e = c->head; e;) {
    Entry* next = e->next;
    DeleteUrlInfo(ctxId, c, e);
    e = next;
  }
  return 0;
}

int32_t quvHttpRedirectCacheFlush(int ctxId) {
  if (int32_t rc = _quvHttpEntry(true); rc != 0) return rc;
  if (int32_t rc = _quvHttpCtxIdCheck(ctxId); rc != 0) return rc;
  return _quvHttpFlushRedirectList(ctxId);
}

// ---------------------------------------------------------------------------------------------
// What the transaction calls.

int32_t _quvHttpReferRedirectCache(QuvHttpRequest* req) {
  Entry* entry = _quvHttpGetRedirectUrlInfo(req);
  Entry* accepted = nullptr;
  int32_t rc = 0;
  while (entry != nullptr) {
    // Cached hops count against the limit like those the server answers.
    if (req->redirectCount + 1 > req->settings.redirectLimit) {
      _quvHttpUnlockRedirectUrlInfo(req->ctxId, entry);
      break;
    }
    int32_t method = req->method;
    rc = AskCallback(req, 301, entry->targetUrl, &method);
    if (rc != 0) {
      _quvHttpUnlockRedirectUrlInfo(req->ctxId, entry);
      break;
    }
    req->method = method;
    ++req->redirectCount;
    if (accepted) _quvHttpUnlockRedirectUrlInfo(req->ctxId, accepted);
    accepted = entry;
    entry = _quvHttpSearchRedirectUrlInfo(req->ctxId, accepted->targetUrl, req->method);
  }
  if (rc < 0) {
    if (accepted) _quvHttpUnlockRedirectUrlInfo(req->ctxId, accepted);
    return rc;
  }
  if (accepted == nullptr) return 0;
  rc = prepareRedirect(req, accepted->targetUrl, 301, false);
  _quvHttpUnlockRedirectUrlInfo(req->ctxId, accepted);
  return rc;
}

int32_t _quvHttpNeedRetryTransWithRedirectConn(QuvHttpRequest* req) {
  if (_quvHttpReqState(req) != kQuvHttpReqHeaderReceived || req->settings.autoRedirect != 1 ||
      !IsRedirectStatus(req->statusCode) || req->redirectCount >= req->settings.redirectLimit)
    return 0;
  int32_t method = req->method;
  if (req->statusCode == 303 && method != kQuvHttpMethodHead) method = kQuvHttpMethodGet;
  if (req->location == nullptr) return kQuvHttpErrorBadResponse;
  char* location = nullptr;
  if (int32_t rc = CopyLocation(req, &location); rc != 0) return rc;
  int32_t rc = AskCallback(req, req->statusCode, location, &method);
  // A body that earlier calls gave cannot be sent again: the 3xx answer goes to the caller.
  if (rc == 0 && CarriesBody(method) && !_quvHttpBodyAtHand(req)) rc = 1;
  if (rc != 0) {
    _quvHttpCtxFree(req->ctxId, location);
    return rc < 0 ? rc : 0;
  }
  _quvHttpCtxFree(req->ctxId, req->pendingLocation);
  req->pendingLocation = location;
  req->pendingMethod = method;
  return 1;
}

int32_t _quvHttpPrepareRedirect(QuvHttpRequest* req) {
  // The rest of the 3xx body is read first, with the method it was answered for.
  int32_t rc = _quvHttpPrepareResend(req, true, true, true);
  if (rc == kQuvHttpErrorWouldBlock) return rc;
  if (rc == 0) {
    req->method = req->pendingMethod;
    rc = prepareRedirect(req, req->pendingLocation, req->statusCode, true);
  }
  _quvHttpCtxFree(req->ctxId, req->pendingLocation);
  req->pendingLocation = nullptr;
  if (rc != 0) return rc;
  ++req->redirectCount;
  return 0;
}
