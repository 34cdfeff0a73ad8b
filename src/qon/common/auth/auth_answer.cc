// The answer readers' shared rules, the OAuth error members, the sign-on cookie rules and the
// token answer of the authentication-server client.
#include "qon/common/auth/auth_answer.h"

#include <cstddef>
#include <cstring>

#include "core/quv_rtc.h"
#include "qon/common/auth/quv_qon_auth_core.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/qon_result.h"

namespace quv::qon::auth {

namespace {

// Statuses from 200 to 207 count as success in ApplyStatus; 302 counts only when the caller allows
// it.
constexpr int32_t kHttpOkFirst = 200;
constexpr int32_t kHttpOkLast = 207;
constexpr int32_t kHttpFound = 302;
// Matched with strncmp, so the attribute name must be written exactly "Max-Age=", case included.
constexpr const char* kMaxAge = "Max-Age=";
// A token answer is complete only with all three of these bits; the "sso_cookie" bit is set when
// seen but never required.
constexpr uint32_t kRequiredTokenKeys =
    kQuvQonAuthCoreKeyTokenType | kQuvQonAuthCoreKeyScope | kQuvQonAuthCoreKeyQonssoToken;

// The authenticate response must share ResponseHead's offsets for both members, because
// quvQonAuthCoreAuthenticateParse and parsecbAuthError reinterpret it as a ResponseHead.
static_assert(offsetof(QuvQonAuthCoreAuthenticateResponse, keyBits) ==
                  offsetof(ResponseHead, keyBits) &&
              offsetof(QuvQonAuthCoreAuthenticateResponse, serverError) ==
                  offsetof(ResponseHead, serverError));

// The feeding state of ReadJsonBody.
struct JsonFeed {
  JsonParseInfo json;
  // A negative tokenizer result kept apart from ReadBody's own result, so ReadJsonBody can tell a
  // parse or callback failure from a read failure.
  int32_t callbackError;
};

// The sink handed to ReadBody: each piece goes straight to the tokenizer, and a negative result is
// both recorded and returned.
int32_t FeedJson(const char* data, uint32_t length, void* user) {
  auto* feed = static_cast<JsonFeed*>(user);
  int32_t rc = quvQonJsonParse(&feed->json, data, length);
  if (rc < 0) feed->callbackError = rc;
  return rc;
}

// An unsigned decimal number at the start of at most `max` characters, saturating.
uint64_t Decimal(const char* text, uint32_t max) {
  uint64_t value = 0;
  // Stops at the first non-digit or after `max` characters, so "3600; Path" gives 3600 and an
  // empty number gives 0.
  for (uint32_t i = 0; i < max && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t digit = uint64_t(text[i] - '0');
    // Checks before multiplying: if value * 10 + digit would pass UINT64_MAX, the result saturates
    // instead of wrapping.
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

// The Max-Age search over `cookie`, from the ";" at `from`.
int32_t MaxAgeFrom(const char* cookie, const char* from, uint64_t* seconds) {
  const char* p = from;
  // Walks the attributes one ";" at a time, skipping leading spaces; for "a=b; Path=/; Max-Age=60"
  // it passes "Path=/" and returns 60 from the next attribute.
  while (p != nullptr && *p == ';') {
    ++p;
    while (*p == ' ') ++p;
    // Ends the search at the terminator, or when an attribute would begin at or past
    // kCookieAttributeLimit counted from the cookie's start, not from `from`.
    if (*p == '\0' || uint64_t(p - cookie) >= kCookieAttributeLimit) break;
    if (std::strncmp(p, kMaxAge, std::strlen(kMaxAge)) == 0) {
      *seconds = Decimal(p + std::strlen(kMaxAge), kCookieNumberMax);
      return 0;
    }
    p = std::strchr(p, ';');
  }
  // No Max-Age attribute at all is an error, not a zero lifetime.
  return kQuvQonAuthErrorBadAnswer;
}

}  // namespace

// Only ever sets the flag; a flag already set by an earlier step stays set.
void ApplyStatus(QuvQonAuthCoreServerError* error, int32_t status, bool allow302) {
  error->httpStatus = status;
  bool ok = (status >= kHttpOkFirst && status <= kHttpOkLast) || (allow302 && status == kHttpFound);
  if (!ok) error->errorFlag = 1;
}

Answer AnswerOf(const RequestObject* object, int32_t status, int32_t noLength,
                uint32_t contentLength) {
  Answer answer = {};
  answer.httpRequestId = object->requestId;
  answer.connectionId = object->connectionId;
  answer.status = status;
  answer.contentLength = contentLength;
  // Any nonzero `noLength` becomes 1.
  answer.noLength = noLength != 0 ? 1 : 0;
  return answer;
}

int32_t ReadJsonBody(RequestObject* object, const Answer& answer, const JsonDef* def,
                     JsonParseCallback callback, void* user, int32_t* lastRead) {
  JsonFeed feed = {};
  quvQonJsonParseInit(&feed.json, def, callback, user);
  int32_t rc = ReadBody(object, answer, FeedJson, &feed);
  // The tokenizer state is wiped on every path, before the result is judged.
  Wipe(&feed.json, sizeof feed.json);
  *lastRead = 0;
  // An abort or a callback failure is passed through unchanged, with *lastRead left at 0.
  if (rc == kQuvQonAuthErrorAborted || feed.callbackError < 0) return rc;
  // With an announced length, any failed read makes the answer bad; without one, the read error is
  // only handed on in *lastRead for Complete to weigh.
  if (answer.noLength == 0 && rc < 0) return kQuvQonAuthErrorBadAnswer;
  *lastRead = rc;
  return 0;
}

int32_t Complete(const ResponseHead& head, uint32_t required, int32_t lastRead) {
  const QuvQonAuthCoreServerError& e = head.serverError;
  if (e.errorFlag != 0) {
    // A non-negative server code, such as the 0 left when a failing status came with no error
    // member, is replaced by the generic kQuvQonAuthServerError before mapping.
    int32_t code = e.serverCode < 0 ? e.serverCode : kQuvQonAuthServerError;
    return quvQonAuthTokenGetNativeError(code, e.httpStatus, e.serverCode);
  }
  // A read error of an answer without a length surfaces only when all required keys arrived; a
  // missing key outranks it as kQuvQonAuthErrorBadAnswer.
  if ((head.keyBits & required) == required) return lastRead < 0 ? lastRead : 0;
  return kQuvQonAuthErrorBadAnswer;
}

// The value is the text between the first "=" and the next ";": "sid=xyz; Max-Age=60" gives token
// "xyz" and 60 seconds.
int32_t ParseCookie(const char* cookie, char* token, uint64_t* seconds) {
  const char* eq = std::strchr(cookie, '=');
  if (eq == nullptr) return kQuvQonAuthErrorBadAnswer;  // the name (not compared) has no end
  const char* value = eq + 1;
  const char* end = std::strchr(value, ';');
  // A cookie with no attribute after its value is rejected, since Max-Age must follow.
  if (end == nullptr) return kQuvQonAuthErrorBadAnswer;
  // The Max-Age is read before the token is touched, so on failure `token` keeps its old contents.
  int32_t rc = MaxAgeFrom(cookie, end, seconds);
  if (rc < 0) return rc;
  if (token != nullptr) {
    size_t n = size_t(end - value);
    // Clearing all kCookieTokenMax + 1 bytes first leaves a terminator after a copy of up to 1024
    // characters.
    Wipe(token, kCookieTokenMax + 1);
    std::memcpy(token, value, n < kCookieTokenMax ? n : kCookieTokenMax);
  }
  return 0;
}

Block::Block(const QuvQonAllocator& allocator, uint32_t size) : allocator_(allocator), size_(size) {
  // The block is zeroed at once; a failed allocation leaves data_ null, and the destructor then
  // does nothing.
  data_ = static_cast<char*>(allocator.mallocFunc(size, allocator.user));
  if (data_ != nullptr) std::memset(data_, 0, size);
}

Block::~Block() {
  if (data_ == nullptr) return;
  // Only the size given at construction is wiped and freed, through the same allocator, which must
  // outlive the Block since only a reference is held.
  Wipe(data_, size_);
  allocator_.freeFunc(data_, allocator_.user);
}

int32_t ExpiryAfterSeconds(uint64_t seconds, QuvQonTick* out) {
  QuvRtcTick now = 0;
  int32_t rc = quvRtcGetCurrentNetworkTick(&now);
  if (rc < 0) return rc;
  // Clamped so the signed conversion below cannot turn a huge Max-Age into a negative offset.
  if (seconds > uint64_t(INT64_MAX)) seconds = uint64_t(INT64_MAX);
  QuvRtcTick expiry = 0;
  quvRtcTickAddSeconds(&expiry, &now, int64_t(seconds));
  *out = expiry;
  return 0;
}

}  // namespace quv::qon::auth

namespace {

using quv::qon::auth::kCookieTokenMax;
using quv::qon::auth::ResponseHead;

constexpr JsonDefElm kEnd = {QUV_QON_JSON_DEF_END, nullptr, 0};
constexpr JsonDefElm authenticateDef0[] = {{QUV_QON_JSON_DEF_MEMBER, nullptr, 1}, kEnd};
constexpr JsonDefElm authenticateDef1[] = {{QUV_QON_JSON_DEF_MEMBER, "access_token", 0},
                                           {QUV_QON_JSON_DEF_MEMBER, "token_type", 0},
                                           {QUV_QON_JSON_DEF_MEMBER, "expires_in", 0},
                                           {QUV_QON_JSON_DEF_MEMBER, "scope", 0},
                                           {QUV_QON_JSON_DEF_MEMBER, "id_token", 0},
                                           {QUV_QON_JSON_DEF_MEMBER, "sso_cookie", 0},
                                           {QUV_QON_JSON_DEF_MEMBER, "qonsso_token", 0},
                                           {QUV_QON_JSON_DEF_MEMBER, "error_code", 0},
                                           {QUV_QON_JSON_DEF_MEMBER, "error", 0},
                                           {QUV_QON_JSON_DEF_MEMBER, "error_description", 0},
                                           kEnd};
constexpr const JsonDefElm* authenticateDefList[] = {authenticateDef0, authenticateDef1};
constexpr JsonDefElm authErrorDef0[] = {{QUV_QON_JSON_DEF_MEMBER, nullptr, 1}, kEnd};
constexpr JsonDefElm authErrorDef1[] = {{QUV_QON_JSON_DEF_MEMBER, "error_code", 0},
                                        {QUV_QON_JSON_DEF_MEMBER, "error", 0},
                                        {QUV_QON_JSON_DEF_MEMBER, "error_description", 0},
                                        kEnd};
constexpr const JsonDefElm* authErrorDefList[] = {authErrorDef0, authErrorDef1};

// Only value events of the root object count; members of nested objects and array elements are
// passed over.
bool IsValueOfRoot(int32_t event, uint32_t depth, const char* key, const JsonValueElm* value) {
  return event == QUV_QON_JSON_EVENT_VALUE && depth == 1 && key != nullptr && value != nullptr;
}

// The token and its expiry: the clock's error is returned after the text was stored.
int32_t StoreSsoToken(QuvQonSsoToken* token, const char* text, bool hours, uint64_t seconds) {
  // The whole record, old expiry included, is cleared before the new text goes in; the text is
  // then at most kCookieTokenMax characters.
  quv::qon::auth::Wipe(token, sizeof *token);
  size_t n = strnlen(text, kCookieTokenMax);
  std::memcpy(token->token, text, n);
  QuvRtcTick now = 0;
  // A Max-Age cookie expires that many seconds from now; the hours form always gives
  // kSsoCookieHours from now.
  if (!hours) return quv::qon::auth::ExpiryAfterSeconds(seconds, &token->expiry);
  int32_t rc = quvRtcGetCurrentNetworkTick(&now);
  if (rc < 0) return rc;
  return quvRtcTickAddHours(&token->expiry, &now, quv::qon::auth::kSsoCookieHours);
}

}  // namespace

extern "C" {

const JsonDef authenticateJsonDef = {authenticateDefList, 2};
const JsonDef authErrorJsonDef = {authErrorDefList, 2};

int32_t parsecbAuthError(JsonParseInfo*, int32_t event, uint32_t depth, int32_t, const char* key,
                         const JsonValueElm* value, int32_t, void* user) {
  if (user == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (!IsValueOfRoot(event, depth, key, value)) return 0;
  QuvQonAuthCoreServerError& e = static_cast<ResponseHead*>(user)->serverError;
  // "error_code" and "error" both set the code and the flag; whichever comes last in the body
  // wins.
  if (std::strcmp(key, "error_code") == 0 || std::strcmp(key, "error") == 0) {
    e.serverCode = quvQonAuthTokenParseServerError(value->text, quv::qon::auth::kJsonErrorText);
    e.errorFlag = 1;
  } else if (std::strcmp(key, "error_description") == 0) {
    quv::qon::auth::Wipe(e.message, sizeof e.message);
    // The description replaces any earlier one and is cut at kDescriptionMax characters.
    std::memcpy(e.message, value->text, strnlen(value->text, quv::qon::auth::kDescriptionMax));
  }
  return 0;
}

int32_t parsecbAuthenticate(JsonParseInfo* info, int32_t event, uint32_t depth, int32_t entry,
                            const char* key, const JsonValueElm* value, int32_t arrayIndex,
                            void* user) {
  if (user == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (!IsValueOfRoot(event, depth, key, value)) return 0;
  auto* r = static_cast<QuvQonAuthCoreAuthenticateResponse*>(user);
  // These members are accepted and dropped: they set no key bit and store nothing.
  if (std::strcmp(key, "access_token") == 0 || std::strcmp(key, "expires_in") == 0 ||
      std::strcmp(key, "id_token") == 0) {
    return 0;
  }
  if (std::strcmp(key, "token_type") == 0) {
    r->keyBits |= kQuvQonAuthCoreKeyTokenType;
    return 0;
  }
  if (std::strcmp(key, "scope") == 0) {
    r->keyBits |= kQuvQonAuthCoreKeyScope;
    return 0;
  }
  if (std::strcmp(key, "sso_cookie") == 0) {
    // The bit is set even when there is no token record to fill.
    r->keyBits |= kQuvQonAuthCoreKeySsoCookie;
    if (r->ssoToken == nullptr) return 0;
    return StoreSsoToken(r->ssoToken, value->text, true, 0);
  }
  if (std::strcmp(key, "qonsso_token") == 0) {
    // The bit is set before the cookie is parsed; a malformed cookie then ends the parse with
    // ParseCookie's error.
    r->keyBits |= kQuvQonAuthCoreKeyQonssoToken;
    uint64_t seconds = 0;
    char token[kCookieTokenMax + 1];
    int32_t rc = quv::qon::auth::ParseCookie(value->text, token, &seconds);
    if (rc >= 0 && r->ssoToken != nullptr) rc = StoreSsoToken(r->ssoToken, token, false, seconds);
    // The stack copy of the token is wiped whatever the outcome.
    quv::qon::auth::Wipe(token, sizeof token);
    return rc;
  }
  // Any other member goes to the OAuth error reader, which works on this record only because of
  // the layout assertion above.
  return parsecbAuthError(info, event, depth, entry, key, value, arrayIndex, user);
}

int32_t _parseCookieMaxAge(const char* cookie, uint64_t* seconds) {
  if (cookie == nullptr || seconds == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // Starts from the first ";" anywhere in the text, without requiring a "name=value" before it as
  // ParseCookie does.
  const char* semicolon = std::strchr(cookie, ';');
  if (semicolon == nullptr) return kQuvQonAuthErrorBadAnswer;
  return quv::qon::auth::MaxAgeFrom(cookie, semicolon, seconds);
}

int32_t quvQonAuthCoreUtilParseSsoCookie(const char* cookie, uint32_t length,
                                         QuvQonSsoToken* token) {
  // `length` is only checked for zero; parsing relies on the terminator.
  if (cookie == nullptr || length == 0) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  uint64_t seconds = 0;
  char text[kCookieTokenMax + 1];
  int32_t rc = quv::qon::auth::ParseCookie(cookie, text, &seconds);
  // A null `token` still validates the cookie and its Max-Age.
  if (rc >= 0 && token != nullptr) rc = StoreSsoToken(token, text, false, seconds);
  quv::qon::auth::Wipe(text, sizeof text);
  return rc;
}

int32_t quvQonAuthCoreParseSsoCookie(const char* cookie, uint32_t length, QuvQonSsoToken* token) {
  return quvQonAuthCoreUtilParseSsoCookie(cookie, length, token);
}

int32_t quvQonAuthCoreAuthenticateParse(QuvQonAuthCoreRequest* request, int32_t status,
                                        int32_t noLength, uint32_t contentLength,
                                        QuvQonAuthCoreAuthenticateResponse* response) {
  if (request == nullptr || response == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  auto* object = reinterpret_cast<quv::qon::auth::RequestObject*>(request);
  // Status first, with 302 accepted, then the body, then the completion rule; a failing status
  // still lets the body's error members be read.
  quv::qon::auth::ApplyStatus(&response->serverError, status, true);
  quv::qon::auth::Answer answer = quv::qon::auth::AnswerOf(object, status, noLength, contentLength);
  int32_t lastRead = 0;
  int32_t rc = quv::qon::auth::ReadJsonBody(object, answer, &authenticateJsonDef,
                                            parsecbAuthenticate, response, &lastRead);
  if (rc < 0) return rc;
  return quv::qon::auth::Complete(*reinterpret_cast<ResponseHead*>(response),
                                  quv::qon::auth::kRequiredTokenKeys, lastRead);
}

}  // extern "C"
