// The token client: the authorization-code grant and the id token's issuer-environment number.
#include <strings.h>

#include <cstring>

#include "core/quv_rtc.h"
#include "http/quv_http.h"
#include "qon/common/auth/auth_request.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_base64.h"
#include "qon/common/quv_qon_json_parse.h"

namespace {

using quv::qon::auth::Answer;
using quv::qon::auth::RequestObject;

// Name passed to quv::qon::auth::Create along with the allocator and HTTP ids when a request
// object is made.
constexpr const char* kMutexName = "QuvQonAuthTokenRequest";
// Sizes handed to RunOperation for the URL, the encoded form body and one escaped field; the tests
// show a body must stay below 1,024 characters and an escaped value below 512, or nothing is sent.
constexpr uint32_t kUrlSize = 1024;
constexpr uint32_t kBodySize = 1024;
constexpr uint32_t kEscapeSize = 512;
// Keys are compared over at most 32 characters, so two keys that share their first 32 characters
// count as the same member.
constexpr size_t kNameCompare = 32;
constexpr uint32_t kServerErrorText = 1536;
// Any status from 200 through 207 counts as success; any other sets the error flag before the body
// is parsed.
constexpr uint32_t kHttpOkFirst = 200;
constexpr uint32_t kHttpOkLast = 207;
// The id token's payload: its characters and its decoded bytes.
constexpr uint32_t kPayloadChars = 1536;
// Buffer for the decoded payload; a payload whose reported decoded size exceeds it is refused
// before decoding.
constexpr uint32_t kPayloadBytes = 1792;

// Members of the token answer.
enum : uint32_t {
  // One bit per member seen in the answer; scope has a bit but is left out of kRequired, so an
  // answer without scope still succeeds.
  kFoundExpiresIn = 0x01,
  kFoundTokenType = 0x02,
  kFoundIdToken = 0x04,
  kFoundAccessToken = 0x08,
  kFoundScope = 0x10,
  kRequired = kFoundExpiresIn | kFoundTokenType | kFoundIdToken | kFoundAccessToken,
};

// The parse state of one token answer.
struct TokenResponse {
  // Holds the kFound bits set by parsecbAuthToken as members arrive.
  uint32_t found;
  // Filled from the status and error members, and copied to the caller only when the request was
  // sent.
  QuvQonAuthCoreServerError error;
  // Either token pointer may be null; the member is then still counted as found but its text is
  // not stored.
  QuvQonAccessToken* accessToken;
  QuvQonIdToken* idToken;
  // Kept apart from ReadBody's result so ReadTokenAnswer can tell a parse failure from a read
  // failure.
  int32_t feedError;  // the tokenizer's (the callback's) error
  JsonParseInfo json;
};

constexpr JsonDefElm kEnd = {QUV_QON_JSON_DEF_END, nullptr, 0};
constexpr JsonDefElm kRoot[] = {{QUV_QON_JSON_DEF_MEMBER, nullptr, 1}, kEnd};
// Second level of the definition; the callbacks act only on values at depth 1, which are the
// members of the top-level object.
constexpr JsonDefElm kTokenMembers[] = {
    {QUV_QON_JSON_DEF_MEMBER, "access_token", 0}, {QUV_QON_JSON_DEF_MEMBER, "token_type", 0},
    {QUV_QON_JSON_DEF_MEMBER, "expires_in", 0},   {QUV_QON_JSON_DEF_MEMBER, "scope", 0},
    {QUV_QON_JSON_DEF_MEMBER, "id_token", 0},     {QUV_QON_JSON_DEF_MEMBER, "error_code", 0},
    {QUV_QON_JSON_DEF_MEMBER, "error", 0},        {QUV_QON_JSON_DEF_MEMBER, "error_description", 0},
    {QUV_QON_JSON_DEF_MEMBER, "description", 0},  kEnd};
constexpr const JsonDefElm* kTokenLevels[] = {kRoot, kTokenMembers};
constexpr JsonDef authTokenJsonDef = {kTokenLevels, 2};

constexpr JsonDefElm kIdTokenMembers[] = {
    {QUV_QON_JSON_DEF_MEMBER, "auth_time", 0},  {QUV_QON_JSON_DEF_MEMBER, "iat", 0},
    {QUV_QON_JSON_DEF_MEMBER, "exp", 0},        {QUV_QON_JSON_DEF_MEMBER, "iss", 0},
    {QUV_QON_JSON_DEF_MEMBER, "env_iss_id", 0}, {QUV_QON_JSON_DEF_MEMBER, "user_id", 0},
    {QUV_QON_JSON_DEF_MEMBER, "aud", 0},        {QUV_QON_JSON_DEF_MEMBER, "acr", 0},
    {QUV_QON_JSON_DEF_MEMBER, "acct_id", 0},    {QUV_QON_JSON_DEF_MEMBER, "ctry_code", 0},
    {QUV_QON_JSON_DEF_MEMBER, "lang", 0},       {QUV_QON_JSON_DEF_MEMBER, "comm_domain", 0},
    {QUV_QON_JSON_DEF_MEMBER, "online_id", 0},  {QUV_QON_JSON_DEF_MEMBER, "dob", 0},
    {QUV_QON_JSON_DEF_MEMBER, "age", 0},        kEnd};
constexpr const JsonDefElm* kIdTokenLevels[] = {kRoot, kIdTokenMembers};
constexpr JsonDef idTokenJsonDef = {kIdTokenLevels, 2};

RequestObject* Obj(QuvQonAuthTokenRequest* request) {
  return reinterpret_cast<RequestObject*>(request);
}

// A decimal number at the text's start, held within 64 bits (saturating).
uint64_t Decimal(const char* text) {
  uint64_t value = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    uint64_t digit = uint64_t(*p - '0');
    // Checked before multiplying, so a 21-digit number returns UINT64_MAX instead of wrapping.
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

// Copies at most `max` characters of the text into a cleared destination of max + 1 bytes.
void CopyText(char* out, size_t max, const char* text) {
  // Clearing max + 1 bytes keeps the result terminated; callers pass sizeof - 1, so this covers
  // exactly the array, and longer text is cut to max characters.
  std::memset(out, 0, max + 1);
  size_t n = std::strlen(text);
  std::memcpy(out, text, n < max ? n : max);
}

bool Is(const char* key, const char* name) {
  return std::strncmp(key, name, kNameCompare) == 0;
}

// The expiry ticks: the network clock (tick 0 when it has no valid time) advanced by the
// answer's seconds.
int32_t SetExpiry(TokenResponse* r, const char* text) {
  uint64_t seconds = Decimal(text);
  // Clamped so the conversion to int64_t below cannot turn negative.
  if (seconds > uint64_t(INT64_MAX)) seconds = uint64_t(INT64_MAX);
  QuvRtcTick now = 0;
  int32_t rc = quvRtcGetCurrentNetworkTick(&now);
  if (rc == QUV_RTC_ERROR_NO_VALID_TIME) {
    now = 0;
  } else if (rc < 0) {
    return rc;
  }
  QuvRtcTick expiry = 0;
  quvRtcTickAddSeconds(&expiry, &now, int64_t(seconds));
  if (r->idToken != nullptr) r->idToken->expiry = expiry;
  if (r->accessToken != nullptr) r->accessToken->expiry = expiry;
  return 0;
}

// Ignores every event except a named value at depth 1; token_type and scope are only recorded as
// present, and a description is copied into the error message.
int32_t parsecbAuthToken(JsonParseInfo*, int32_t event, uint32_t depth, int32_t, const char* key,
                         const JsonValueElm* value, int32_t, void* user) {
  if (event != QUV_QON_JSON_EVENT_VALUE || depth != 1 || key == nullptr || value == nullptr) {
    return 0;
  }
  auto* r = static_cast<TokenResponse*>(user);
  if (Is(key, "expires_in")) {
    int32_t rc = SetExpiry(r, value->text);
    if (rc < 0) return rc;
    r->found |= kFoundExpiresIn;
  } else if (Is(key, "token_type")) {
    r->found |= kFoundTokenType;
  } else if (Is(key, "id_token")) {
    if (r->idToken != nullptr) {
      CopyText(r->idToken->token, sizeof r->idToken->token - 1, value->text);
    }
    r->found |= kFoundIdToken;
  } else if (Is(key, "access_token")) {
    if (r->accessToken != nullptr) {
      CopyText(r->accessToken->token, sizeof r->accessToken->token - 1, value->text);
    }
    r->found |= kFoundAccessToken;
  } else if (Is(key, "scope")) {
    r->found |= kFoundScope;
  } else if (Is(key, "error_code") || Is(key, "error")) {
    // An "error_code" or "error" member marks the answer as failed whatever the HTTP status.
    r->error.serverCode = quvQonAuthTokenUtilParseServerError(value->text, kServerErrorText);
    r->error.errorFlag = 1;
  } else if (Is(key, "error_description") || Is(key, "description")) {
    CopyText(r->error.message, sizeof r->error.message - 1, value->text);
  }
  return 0;
}

// Called by ReadBody for each body chunk, which may be as small as one byte, feeding the
// incremental parser.
int32_t FeedToken(const char* data, uint32_t length, void* user) {
  auto* r = static_cast<TokenResponse*>(user);
  int32_t rc = quvQonJsonParse(&r->json, data, length);
  if (rc < 0) r->feedError = rc;
  return rc;
}

// quvQonAuthTokenGetTokenParse: reads the answer into the parse state.
int32_t ReadTokenAnswer(RequestObject* object, const Answer& answer, void* user) {
  auto* r = static_cast<TokenResponse*>(user);
  r->error.httpStatus = answer.status;
  if (answer.status < int32_t(kHttpOkFirst) || answer.status > int32_t(kHttpOkLast)) {
    r->error.errorFlag = 1;
  }
  quvQonJsonParseInit(&r->json, &authTokenJsonDef, parsecbAuthToken, r);
  int32_t rc = quv::qon::auth::ReadBody(object, answer, FeedToken, r);
  // The parser state may hold token text, so it is cleared before any return.
  quv::qon::auth::Wipe(&r->json, sizeof r->json);
  if (rc == kQuvQonAuthErrorAborted) return rc;
  if (r->feedError < 0) return r->feedError;
  if (answer.noLength == 0 && rc < 0) return rc;  // fewer bytes than announced
  if (r->error.errorFlag != 0) {
    // A negative code from the error parser is kept; otherwise the generic server error is mapped
    // together with the HTTP status.
    int32_t code = r->error.serverCode < 0 ? r->error.serverCode : kQuvQonAuthServerError;
    r->error.serverCode =
        quvQonAuthTokenUtilGetNativeError(code, r->error.httpStatus, r->error.serverCode);
    return r->error.serverCode;
  }
  if ((r->found & kRequired) != kRequired) return kQuvQonAuthErrorBadAnswer;
  return rc < 0 ? rc : 0;
}

// The id token payload's parse state.
struct IdTokenResponse {
  // Bit 1 is set once env_iss_id has been seen.
  uint32_t found;
  uint32_t* envIssuerId;
};

int32_t parsecbIdToken(JsonParseInfo*, int32_t event, uint32_t depth, int32_t, const char* key,
                       const JsonValueElm* value, int32_t, void* user) {
  if (event != QUV_QON_JSON_EVENT_VALUE || depth != 1 || key == nullptr || value == nullptr) {
    return 0;
  }
  // Unlike the token answer, this key is matched without regard to case.
  if (strncasecmp(key, "env_iss_id", kNameCompare) != 0) return 0;
  auto* r = static_cast<IdTokenResponse*>(user);
  // The 64-bit decimal is narrowed to its low 32 bits.
  if (r->envIssuerId != nullptr) *r->envIssuerId = uint32_t(Decimal(value->text));
  r->found |= 1;
  return 0;
}

}  // namespace

extern "C" {

// *out receives whatever Create leaves in object, which starts null.
int32_t quvQonAuthTokenCreateRequest(const QuvQonAuthTokenConfig* config,
                                     QuvQonAuthTokenRequest** out) {
  if (config == nullptr || out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  RequestObject* object = nullptr;
  int32_t rc = quv::qon::auth::Create(&config->allocator, config->httpContextId,
                                      config->httpTemplateId, kMutexName, &object);
  *out = reinterpret_cast<QuvQonAuthTokenRequest*>(object);
  return rc;
}

int32_t quvQonAuthTokenDestroyRequest(QuvQonAuthTokenRequest* request) {
  return quv::qon::auth::Destroy(Obj(request));
}

// The tests show that an abort before a grant makes the grant return kQuvQonAuthErrorAborted
// without sending.
int32_t quvQonAuthTokenAbortRequest(QuvQonAuthTokenRequest* request) {
  return quv::qon::auth::Abort(Obj(request), false);
}

int32_t quvQonAuthTokenGetAuthToken(QuvQonAuthTokenRequest* request, const QuvQonClientId* clientId,
                                    const QuvQonClientSecret* clientSecret,
                                    const QuvQonAuthorizationCode* code, const char* redirectUri,
                                    QuvQonAccessToken* accessToken, QuvQonIdToken* idToken,
                                    QuvQonAuthCoreServerError* serverError) {
  // redirectUri, both token pointers and serverError may be null; per the test, a null redirectUri
  // leaves that field out of the form.
  if (request == nullptr || clientId == nullptr || clientSecret == nullptr || code == nullptr) {
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  // Zeroing leaves found, feedError and every error field at 0 for answers that set none of them.
  TokenResponse response = {};
  response.accessToken = accessToken;
  response.idToken = idToken;
  const quv::qon::auth::FormField fields[] = {
      {"code", code->code, false},
      {"grant_type", "authorization_code", true},
      {"redirect_uri", redirectUri, false},
      {"client_id", clientId->id, false},
      {"client_secret", clientSecret->secret, false},
  };
  quv::qon::auth::Operation op = {};
  op.host = quvQonAuthTokenGetFqdn;
  op.path = kQuvQonAuthTokenPath;
  op.method = kQuvHttpMethodPost;
  op.fields = fields;
  op.fieldCount = sizeof fields / sizeof fields[0];
  op.urlSize = kUrlSize;
  op.bodySize = kBodySize;
  op.escapeSize = kEscapeSize;
  op.read = ReadTokenAnswer;
  op.user = &response;
  bool sent = false;
  int32_t rc = quv::qon::auth::RunOperation(Obj(request), op, &sent);
  // When nothing was sent, the caller's serverError is left untouched; the test checks its fill
  // bytes are unchanged after TLS failures.
  if (sent && serverError != nullptr) {
    std::memcpy(serverError, &response.error, sizeof *serverError);
  }
  // Clears the local state, which may hold error text and pointers, before returning.
  quv::qon::auth::Wipe(&response, sizeof response);
  return rc;
}

// Takes the characters between the first and second dots. "h.p.s" yields "p" and stops at 's';
// "h.p" is accepted with one dot; no dot gives invalid argument. Dots keep being counted past the
// second, so "h.p.." has three and is refused.
int32_t quvQonAuthTokenParseIdToken(const char* idToken, uint32_t* envIssuerId) {
  if (idToken == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  char payload[kPayloadChars] = {};
  uint32_t length = 0;
  uint32_t dots = 0;
  for (const char* p = idToken; *p != '\0'; ++p) {
    if (*p == '.') {
      ++dots;
      continue;
    }
    if (dots >= 2) break;  // the first character after the second dot
    if (dots == 1) {
      // Leaves room for a terminator, so a payload of 1,536 or more characters gives an
      // out-of-memory error.
      if (length + 1 >= kPayloadChars) {
        quv::qon::auth::Wipe(payload, sizeof payload);
        return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
      }
      payload[length++] = *p;
    }
  }
  int32_t rc = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  int32_t size = dots == 1 || dots == 2 ? quvQonAuthTokenBase64UrlDecodedSize(payload, length)
                                        : QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // An empty payload, as in "h..s", keeps rc at invalid argument.
  if (length > 0 && size >= 0 && uint32_t(size) <= kPayloadBytes) {
    uint8_t decoded[kPayloadBytes] = {};
    uint32_t decodedLength = 0;
    rc = quvQonAuthTokenBase64UrlDecode(payload, length, decoded, sizeof decoded, &decodedLength);
    if (rc >= 0) {
      IdTokenResponse response = {0, envIssuerId};
      JsonParseInfo json;
      quvQonJsonParseInit(&json, &idTokenJsonDef, parsecbIdToken, &response);
      rc = quvQonJsonParse(&json, reinterpret_cast<const char*>(decoded), decodedLength);
      quv::qon::auth::Wipe(&json, sizeof json);
      // Parsing can succeed without env_iss_id; that case gives kQuvQonAuthErrorBadAnswer.
      if (rc >= 0) rc = (response.found & 1) != 0 ? 0 : kQuvQonAuthErrorBadAnswer;
    }
    quv::qon::auth::Wipe(decoded, sizeof decoded);
  }
  quv::qon::auth::Wipe(payload, sizeof payload);
  return rc;
}

}  // extern "C"
