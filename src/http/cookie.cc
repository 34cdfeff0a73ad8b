// Cookies on the wire: the Cookie field a request carries and the Set-Cookie fields of its
// response, with the application's callbacks. The jar itself is cookie_jar.cc.
//
// Both sides work for the request's current connection (after a redirect, the one it moved to)
// and its current path; the callbacks are told the URL the request was made with. No callback
// runs under the jar's lock.
#include <strings.h>

#include <cstring>

#include "http/cookie_jar.h"
#include "http/http_internal.h"

namespace {

const char* SchemeText(int32_t scheme) {
  switch (scheme) {
    case kQuvHttpSchemeHttp:
      return "http";
    case kQuvHttpSchemeHttps:
      return "https";
    default:
      return nullptr;
  }
}

}  // namespace

int _quvHttpIsCookie(const char* name) {
  return name != nullptr && strcasecmp(name, "Set-Cookie") == 0 ? 1 : 0;
}

int32_t _quvHttpQueryRecvCookie(QuvHttpRequest* req, const char* cookie, uint32_t length) {
  if (!req->settings.cookieEnabled) return kQuvHttpErrorInvalidArgument;
  QuvHttpCookieRecvCallback callback = req->settings.cookieRecvCallback;
  if (callback == nullptr) return 0;
  return callback(req->header.id, req->url, cookie, length, req->settings.cookieRecvArg);
}

int32_t _quvHttpQuerySendCookie(QuvHttpRequest* req, const char* cookieHeader) {
  if (!req->settings.cookieEnabled) return kQuvHttpErrorInvalidArgument;
  QuvHttpCookieSendCallback callback = req->settings.cookieSendCallback;
  if (callback == nullptr) return 0;
  return callback(req->header.id, req->url, cookieHeader, req->settings.cookieSendArg);
}

int32_t _quvHttpCookieReceive(QuvHttpRequest* req, const char* value, uint32_t length) {
  QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
  QuvHttpCookieList list{};
  int32_t rc = _quvHttpCookieParse(req->ctxId, value, length, conn->host, req->path, &list);
  if (rc != 0 || list.num == 0) return rc;
  // The application sees the field as it came, and may refuse it.
  if (_quvHttpQueryRecvCookie(req, value, length) != 0) {
    _quvHttpCookieFreeCookieList(req->ctxId, list.head);
    return 0;
  }
  return _quvHttpCookieInsert(req->ctxId, &list);
}

int32_t _quvHttpRecvCookies(QuvHttpRequest* req, QuvHttpConnection*) {
  if (_quvHttpGetConfCookieMaxNumEveryDomain(req->ctxId) == 0) return 0;
  const char* block = req->responseHeader;
  uint32_t length = req->responseHeaderLength;
  uint32_t at = 0;
  const char* value = nullptr;
  unsigned valueLength = 0;
  while (_quvHttpNextField(block, length, "Set-Cookie", &at, &value, &valueLength)) {
    // An empty field holds no cookie: the response is refused as malformed.
    if (int32_t rc = _quvHttpCookieReceive(req, value, valueLength); rc < 0) return rc;
  }
  return 0;
}

int32_t _quvHttpAddCookieHeader(QuvHttpRequest* req) {
  if (!req->settings.cookieEnabled) return 0;
  QuvHttpConnection* conn = _quvHttpGetCurrentConnectionFromRequest(req);
  const char* scheme = SchemeText(conn->scheme);
  if (scheme == nullptr) return kQuvHttpErrorScheme;
  int ctx = req->ctxId;
  QuvHttpCookieSearch search;
  if (int32_t rc = _quvHttpSearchCookie(ctx, conn->host, req->path, scheme, &search); rc != 0)
    return rc;
  unsigned need = 0;
  char* value = nullptr;
  int32_t rc = _quvHttpCreateCookieHeader(&search, nullptr, &need, 0);
  if (rc == 0) {
    value = static_cast<char*>(_quvHttpCtxMalloc(ctx, need));
    rc = value ? _quvHttpCreateCookieHeader(&search, value, nullptr, need) : kQuvHttpErrorNoMemory;
  }
  _quvHttpCookieFreeSortBlock(&search);
  if (rc == 0 && _quvHttpQuerySendCookie(req, value) >= 0)
    rc = _quvHttpAddExtraHeaderById(req->header.id, "Cookie", 6, value, std::strlen(value), 0);
  _quvHttpCtxFreeSecret(ctx, value);
  return rc;
}
