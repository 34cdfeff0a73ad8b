// The password and sign-on cookie grants and the two authorization-code requests of the
// authentication-server client.
#include <cstdio>
#include <cstring>

#include "http/quv_http.h"
#include "qon/common/auth/auth_answer.h"
#include "qon/common/auth/auth_request.h"
#include "qon/common/auth/quv_qon_auth_core.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/qon_result.h"

namespace {

using quv::qon::auth::Answer;
using quv::qon::auth::CopyServerError;
using quv::qon::auth::kRequestBufferSize;
using quv::qon::auth::Length32;
using quv::qon::auth::RequestObject;
using quv::qon::auth::Text;

// Room for the base authorize URL, scheme, host and path, that the sso cookie is added for.
constexpr uint32_t kCookieUrlSize = 256;
// The whole "qonsso=<token>; Path=/" text plus its terminator must fit, or the cookie is refused.
constexpr uint32_t kCookieSize = 512;
constexpr const char* kAuthorizePath = "/2.0/oauth/authorize";
constexpr const char* kScheme = "https://";
constexpr const char* kCookieName = "qonsso";
constexpr const char* kConsoleTokenHeader = "X-QON-CONSOLE-TOKEN";

RequestObject* Obj(QuvQonAuthCoreRequest* request) {
  return reinterpret_cast<RequestObject*>(request);
}

// RFC 6265 cookie-octet: a value that cannot break the cookie text or the Cookie field.
bool IsCookieValue(const char* text) {
  // An empty token passes, since the loop never runs.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    unsigned char c = *p;
    // The range 0x21 to 0x7E already shuts out space, control characters and every byte above
    // ASCII.
    if (c < 0x21 || c > 0x7E || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  }
  return true;
}

// The token grants.
struct TokenGrant {
  // The caller's ssoToken is set before the run; the parse fills it and serverError.
  QuvQonAuthCoreAuthenticateResponse response;
};

// The read step of the token operations: hands the answer's status and length to the authenticate
// parser with this grant's response.
int32_t ReadToken(RequestObject* object, const Answer& answer, void* user) {
  auto* g = static_cast<TokenGrant*>(user);
  return quvQonAuthCoreAuthenticateParse(reinterpret_cast<QuvQonAuthCoreRequest*>(object),
                                         answer.status, answer.noLength,
                                         Length32(answer.contentLength), &g->response);
}

// The authorization requests.
struct Authorization {
  // In quvQonAuthCoreAuthorize state stays null and redirect unused; in the redirect request the
  // code member is unused.
  const QuvQonSsoToken* ssoToken;
  const QuvQonClientId* clientId;
  const char* redirectUri;
  const char* scope;
  const char* state;
  QuvQonAuthCoreAuthorizeResponse code;
  QuvQonAuthCoreAuthorizeRedirectResponse redirect;
};

// Builds the full URL with its query (baseOnly 0).
int32_t BuildAuthorizeUrl(RequestObject* object, char* url, uint32_t size, void* user) {
  auto* a = static_cast<Authorization*>(user);
  return _buildUrlAuthorize(reinterpret_cast<QuvQonAuthCoreRequest*>(object), a->clientId,
                            a->redirectUri, a->scope, a->state, url, size, 0);
}

// Ignores the URL it is given: the cookie is added for the base authorize URL (baseOnly 1),
// scheme, host and path without the query.
int32_t SetAuthorizeCookie(RequestObject* object, const char*, void* user) {
  auto* a = static_cast<Authorization*>(user);
  auto* request = reinterpret_cast<QuvQonAuthCoreRequest*>(object);
  char cookieUrl[kCookieUrlSize] = {};
  int32_t rc = _buildUrlAuthorize(request, a->clientId, a->redirectUri, a->scope, a->state,
                                  cookieUrl, sizeof cookieUrl, 1);
  if (rc < 0) return rc;
  // A null sso token is refused here with an invalid-argument error.
  return _setSsoCookie(request, cookieUrl, a->ssoToken);
}

int32_t ReadCode(RequestObject* object, const Answer& answer, void* user) {
  auto* a = static_cast<Authorization*>(user);
  return quvQonAuthCoreAuthorizeParse(reinterpret_cast<QuvQonAuthCoreRequest*>(object),
                                      answer.status, answer.noLength,
                                      Length32(answer.contentLength), &a->code);
}

int32_t ReadRedirect(RequestObject* object, const Answer& answer, void* user) {
  auto* a = static_cast<Authorization*>(user);
  return quvQonAuthCoreAuthorizeRedirectParse(reinterpret_cast<QuvQonAuthCoreRequest*>(object),
                                              answer.status, answer.noLength,
                                              Length32(answer.contentLength), &a->redirect);
}

// Uses the URL it is given and the token this grant's answer will fill, so the same token is both
// sent as the cookie and refreshed.
int32_t SetRefreshCookie(RequestObject* object, const char* url, void* user) {
  auto* g = static_cast<TokenGrant*>(user);
  return _setSsoCookie(reinterpret_cast<QuvQonAuthCoreRequest*>(object), url, g->response.ssoToken);
}

// A POST to the token path on the host from quvQonAuthTokenGetFqdn, with request-sized buffers.
// Callers add the form fields, and for a refresh the cookie step.
quv::qon::auth::Operation TokenOperation(TokenGrant* grant) {
  quv::qon::auth::Operation op = {};
  op.host = quvQonAuthTokenGetFqdn;
  op.path = kQuvQonAuthTokenPath;
  op.method = kQuvHttpMethodPost;
  op.urlSize = kRequestBufferSize;
  op.bodySize = kRequestBufferSize;
  op.escapeSize = kRequestBufferSize;
  op.read = ReadToken;
  op.user = grant;
  return op;
}

// Either authorization request, the header offered when `withHeader`; true once sent.
bool RunAuthorization(QuvQonAuthCoreRequest* request, Authorization* a, const char* consoleToken,
                      bool withHeader, int32_t (*read)(RequestObject*, const Answer&, void*),
                      int32_t* rc) {
  // op keeps pointers to these local arrays, so they must stay alive until RunOperation returns.
  const char* names[] = {kConsoleTokenHeader};
  const char* values[] = {consoleToken};
  quv::qon::auth::Operation op = {};
  op.method = kQuvHttpMethodGet;
  op.urlSize = kRequestBufferSize;
  op.buildUrl = BuildAuthorizeUrl;
  op.prepare = SetAuthorizeCookie;
  // Without the header, headerCount stays 0 and the arrays are not handed on.
  if (withHeader) {
    op.headerCount = 1;
    op.headerNames = names;
    op.headerValues = values;
  }
  op.read = read;
  op.user = a;
  bool sent = false;
  *rc = quv::qon::auth::RunOperation(Obj(request), op, &sent);
  return sent;
}

}  // namespace

extern "C" {

int32_t _buildUrlAuthorize(QuvQonAuthCoreRequest* request, const QuvQonClientId* clientId,
                           const char* redirectUri, const char* scope, const char* state, char* out,
                           uint32_t size, int32_t baseOnly) {
  if (request == nullptr || clientId == nullptr || out == nullptr || size == 0) {
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  // out is cleared before anything is appended.
  std::memset(out, 0, size);
  char host[kQuvQonAuthHostBufferSize] = {};
  int32_t rc = quvQonAuthTokenGetFqdn(host, sizeof host);
  if (rc < 0) return rc;
  // On success rc is the host's length; a host over kQuvQonAuthHostMaxChars is refused even when
  // the buffer held it.
  if (uint32_t(rc) > kQuvQonAuthHostMaxChars) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  uint32_t length = 0;
  if (!quv::qon::auth::Append(out, size, &length, kScheme) ||
      !quv::qon::auth::Append(out, size, &length, host) ||
      !quv::qon::auth::Append(out, size, &length, kAuthorizePath)) {
    return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  }
  // baseOnly stops before any allocation, so the cookie URL needs no escape buffer.
  if (baseOnly != 0) return 0;
  RequestObject* object = Obj(request);
  // The escape buffer comes from the request's allocator; failing to get one gives
  // kQuvQonAuthErrorNoBuffer.
  char* escape =
      static_cast<char*>(object->allocator.mallocFunc(kRequestBufferSize, object->allocator.user));
  if (escape == nullptr) return kQuvQonAuthErrorNoBuffer;
  Text<sizeof clientId->id> id(clientId->id);
  const quv::qon::auth::FormField params[] = {
      {"redirect_uri", redirectUri, false},
      {"response_type", "code", true},
      {"client_id", id.c_str(), false},
      {"scope", scope, false},
      {"state", state, false},
      {"prompt", "none", true},
  };
  // The first parameter written gets '?', and every later one '&', so a skipped null parameter
  // shifts nothing.
  const char* separator = "?";
  for (const auto& p : params) {
    if (p.value == nullptr) continue;
    const char* value = p.value;
    if (!p.plain) {
      // An escape error ends the loop, and that negative value is returned.
      if ((rc = quvHttpUriEscape(escape, nullptr, kRequestBufferSize, p.value)) < 0) break;
      value = escape;
    }
    if (!quv::qon::auth::Append(out, size, &length, separator) ||
        !quv::qon::auth::Append(out, size, &length, p.name) ||
        !quv::qon::auth::Append(out, size, &length, "=") ||
        !quv::qon::auth::Append(out, size, &length, value)) {
      rc = QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
      break;
    }
    separator = "&";
    rc = 0;
  }
  // Wiped before freeing, since it last held an escaped client id, scope or state.
  quv::qon::auth::Wipe(escape, kRequestBufferSize);
  object->allocator.freeFunc(escape, object->allocator.user);
  return rc < 0 ? rc : 0;
}

int32_t _setSsoCookie(QuvQonAuthCoreRequest* request, const char* url,
                      const QuvQonSsoToken* token) {
  if (request == nullptr || url == nullptr || token == nullptr) {
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  // The token array is copied to a terminated text, so a token filling the array is still read
  // within bounds.
  Text<sizeof token->token> text(token->token);
  // A token that could break the cookie text or the Cookie field is refused before anything is
  // allocated.
  if (!IsCookieValue(text.c_str())) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  RequestObject* object = Obj(request);
  char* cookie =
      static_cast<char*>(object->allocator.mallocFunc(kCookieSize, object->allocator.user));
  if (cookie == nullptr) return kQuvQonAuthErrorNoBuffer;
  std::memset(cookie, 0, kCookieSize);
  int n = std::snprintf(cookie, kCookieSize, "%s=%s; Path=/", kCookieName, text.c_str());
  int32_t rc = QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  // A formatting error or a cut cookie (n at or above kCookieSize) stays out-of-memory and is
  // never added.
  if (n >= 0 && uint32_t(n) < kCookieSize) {
    // The context's cookies are flushed before this one is added, and the add runs only when the
    // flush succeeded.
    rc = quvHttpCookieFlush(object->httpContextId);
    if (rc >= 0) rc = quvHttpAddCookie(object->httpContextId, url, cookie, unsigned(n));
  }
  // The cookie text held the sso token, so it is wiped before the block goes back.
  quv::qon::auth::Wipe(cookie, kCookieSize);
  object->allocator.freeFunc(cookie, object->allocator.user);
  return rc;
}

int32_t quvQonAuthCoreAuthenticate(QuvQonAuthCoreRequest* request, const QuvQonClientId* clientId,
                                   const QuvQonClientSecret* clientSecret,
                                   const QuvQonLoginId* loginId, const QuvQonPassword* password,
                                   QuvQonSsoToken* ssoToken,
                                   QuvQonAuthCoreServerError* serverError) {
  // ssoToken and serverError may be null; the parse still counts the token key without a token to
  // fill.
  if (request == nullptr || clientId == nullptr || clientSecret == nullptr || loginId == nullptr ||
      password == nullptr) {
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  Text<sizeof loginId->id> login(loginId->id);
  Text<sizeof password->password> secretWord(password->password);
  Text<sizeof clientId->id> id(clientId->id);
  Text<sizeof clientSecret->secret> secret(clientSecret->secret);
  const quv::qon::auth::FormField fields[] = {
      {"username", login.c_str(), false},       {"password", secretWord.c_str(), false},
      {"grant_type", "password", true},         {"client_id", id.c_str(), false},
      {"client_secret", secret.c_str(), false}, {"scope", "openid", true},
  };
  // The grant is zeroed, so serverError starts empty before the run.
  TokenGrant grant = {};
  grant.response.ssoToken = ssoToken;
  quv::qon::auth::Operation op = TokenOperation(&grant);
  op.fields = fields;
  op.fieldCount = sizeof fields / sizeof fields[0];
  bool sent = false;
  int32_t rc = quv::qon::auth::RunOperation(Obj(request), op, &sent);
  // CopyServerError gets sent, whether an answer arrived, together with the record the parse
  // filled.
  CopyServerError(sent, grant.response.serverError, serverError);
  // The grant is wiped because its response held the token pointer and server error.
  quv::qon::auth::Wipe(&grant, sizeof grant);
  return rc;
}

int32_t quvQonAuthCoreRefreshSsoToken(QuvQonAuthCoreRequest* request, QuvQonSsoToken* ssoToken,
                                      const QuvQonClientId* clientId,
                                      const QuvQonClientSecret* clientSecret,
                                      QuvQonAuthCoreServerError* serverError) {
  // The token is required here: it is both sent as the cookie and overwritten by the answer.
  if (request == nullptr || ssoToken == nullptr || clientId == nullptr || clientSecret == nullptr) {
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  Text<sizeof clientId->id> id(clientId->id);
  Text<sizeof clientSecret->secret> secret(clientSecret->secret);
  const quv::qon::auth::FormField fields[] = {
      {"grant_type", "sso_cookie", true},
      {"client_id", id.c_str(), false},
      {"client_secret", secret.c_str(), false},
      {"scope", "openid", true},
  };
  TokenGrant grant = {};
  grant.response.ssoToken = ssoToken;
  quv::qon::auth::Operation op = TokenOperation(&grant);
  op.fields = fields;
  op.fieldCount = sizeof fields / sizeof fields[0];
  // The prepare step adds the token as the qonsso cookie before the POST is sent.
  op.prepare = SetRefreshCookie;
  bool sent = false;
  int32_t rc = quv::qon::auth::RunOperation(Obj(request), op, &sent);
  CopyServerError(sent, grant.response.serverError, serverError);
  quv::qon::auth::Wipe(&grant, sizeof grant);
  return rc;
}

int32_t quvQonAuthCoreAuthorize(QuvQonAuthCoreRequest* request, const QuvQonSsoToken* ssoToken,
                                const QuvQonClientId* clientId, const char* redirectUri,
                                const char* scope, const char* consoleToken,
                                uint32_t consoleTokenLength, QuvQonAuthorizationCode* code,
                                QuvQonAuthCoreServerError* serverError) {
  if (request == nullptr || clientId == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  Authorization a = {};
  a.ssoToken = ssoToken;
  a.clientId = clientId;
  a.redirectUri = redirectUri;
  a.scope = scope;
  int32_t rc = 0;
  bool sent = RunAuthorization(request, &a, consoleToken,
                               consoleToken != nullptr && consoleTokenLength != 0, ReadCode, &rc);
  CopyServerError(sent, a.code.serverError, serverError);
  // The code is copied out only on success and only when the caller asked for it.
  if (rc >= 0 && code != nullptr) std::memcpy(code, &a.code.code, sizeof *code);
  quv::qon::auth::Wipe(&a, sizeof a);
  return rc;
}

int32_t quvQonAuthCoreAuthorizeRedirect(
    QuvQonAuthCoreRequest* request, const QuvQonSsoToken* ssoToken, const QuvQonClientId* clientId,
    const char* redirectUri, const char* scope, const char* state, const char* consoleToken,
    uint32_t, uint32_t locationCapacity, char* location, QuvQonAuthCoreServerError* serverError) {
  if (request == nullptr || clientId == nullptr || redirectUri == nullptr ||
      locationCapacity == 0 || location == nullptr) {
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  Authorization a = {};
  a.ssoToken = ssoToken;
  a.clientId = clientId;
  a.redirectUri = redirectUri;
  a.scope = scope;
  a.state = state;
  // The answer's Location is written straight into the caller's buffer, with the capacity checked
  // there.
  a.redirect.locationCapacity = locationCapacity;
  a.redirect.location = location;
  int32_t rc = 0;
  bool sent =
      RunAuthorization(request, &a, consoleToken, consoleToken != nullptr, ReadRedirect, &rc);
  CopyServerError(sent, a.redirect.serverError, serverError);
  // Wipe clears only the local record and its pointers; the Location already written to the
  // caller's buffer stays.
  quv::qon::auth::Wipe(&a, sizeof a);
  return rc;
}

}  // extern "C"
