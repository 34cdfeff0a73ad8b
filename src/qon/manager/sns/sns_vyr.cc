// The calls to the account service's social-network endpoint: the send step, the common frame of
// the seven calls, their answer readers, and the two account-manager lookups they need.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/quv_http.h"
#include "platform/settings.h"
#include "qon/common/quv_qon_json_parse.h"
#include "qon/common/quv_qon_util.h"
#include "qon/manager/quv_qon_manager.h"
#include "qon/manager/sns/sns_call.h"
#include "qon/manager/sns/sns_internal.h"
#include "qon/manager/sns/sns_text.h"

namespace {

using quv::qon::sns::RequestRef;
using quv::qon::sns::UrlBuffer;

using quv::qon::sns::kHttpGet;
using quv::qon::sns::kHttpPost;
using quv::qon::sns::kReadPiece;
// A send result that does not end the exchange: quvQonSnsHttpSendRequest goes on to read the
// status and the length after it.
constexpr int32_t kHttpAuthNotHandled = int32_t(0x80431069);
constexpr const char* kBasePath = "/socialnetwork/api/v1/";
// Feed writes a terminator at index ogLength, which can reach 4,095, so the result's text field
// must hold at least 4,096 bytes.
constexpr size_t kOpenGraphTextMax = 4095;
// Store's cap for a Facebook token. The other texts (Twitter and YouTube tokens, the secret, the
// missing permissions) use kTextMax.
constexpr size_t kFbTokenMax = 4096;
constexpr size_t kTextMax = 1023;
constexpr int32_t kStatusLinked = 200;
constexpr int32_t kStatusNotLinked = 204;
// With auto-redirect turned off, this status reaches quvQonSnsVyrSnCheckServerError and becomes a
// not-linked error.
constexpr int32_t kStatusRedirect = 307;
// Either code, on a status-200 answer, turns a game-token failure into
// kQuvQonSnsErrorMissingPermission.
constexpr int32_t kCodeMissingPermission = 1001;
constexpr int32_t kCodeMissingPermissionLong = 0x305911;

// Indexed by QuvQonSnsServiceType. The names go into link-status URLs and are matched
// case-insensitively in availability answers.
const char* const kServiceNames[QUV_QON_SNS_SERVICE_COUNT] = {"facebook", "twitter", "youtube",
                                                              "ustream"};

// Holds 0 until _quvQonSnsVyrSnInit runs; every call checks this and answers NOT_INITIALIZED
// first.
quv::qon::sns::TemplateSlot s_httpTmplId;

// Answer tables.
constexpr JsonDefElm kEnd = {QUV_QON_JSON_DEF_END, nullptr, 0};
constexpr JsonDefElm kRootObject[] = {{QUV_QON_JSON_DEF_MEMBER, nullptr, 1}, kEnd};
constexpr JsonDefElm kStrings[] = {{QUV_QON_JSON_DEF_ELEMENT, nullptr, 0}, kEnd};
constexpr JsonDefElm errorDef1[] = {{QUV_QON_JSON_DEF_MEMBER, "code", 0},
                                    {QUV_QON_JSON_DEF_MEMBER, "message", 0},
                                    {QUV_QON_JSON_DEF_MEMBER, "data", 0},
                                    {QUV_QON_JSON_DEF_MEMBER, "uuid", 0},
                                    kEnd};
// The tables are given in the order root object, its named members, then string elements. The
// callback collects the "data" array's strings through the last of these.
constexpr const JsonDefElm* errorDefList[] = {kRootObject, errorDef1, kStrings};
// The availability callback takes only array elements at depth 1, so this answer is read as a list
// of service names.
constexpr JsonDefElm checkServiceDef0[] = {{QUV_QON_JSON_DEF_MEMBER, nullptr, 0}, kEnd};
constexpr const JsonDefElm* checkServiceDefList[] = {checkServiceDef0, kStrings};
constexpr JsonDefElm masterTokenDef1[] = {{QUV_QON_JSON_DEF_MEMBER, "token", 0},
                                          {QUV_QON_JSON_DEF_MEMBER, "secret", 0},
                                          {QUV_QON_JSON_DEF_MEMBER, "ttlSecs", 0},
                                          {QUV_QON_JSON_DEF_MEMBER, "refreshToken", 0},
                                          {QUV_QON_JSON_DEF_MEMBER, "code", 0},
                                          {QUV_QON_JSON_DEF_MEMBER, "message", 0},
                                          {QUV_QON_JSON_DEF_MEMBER, "data", 0},
                                          {QUV_QON_JSON_DEF_MEMBER, "uuid", 0},
                                          kEnd};
constexpr const JsonDefElm* masterTokenDefList[] = {kRootObject, masterTokenDef1, kStrings};
constexpr JsonDefElm tokenDef1[] = {
    {QUV_QON_JSON_DEF_MEMBER, "token", 0},   {QUV_QON_JSON_DEF_MEMBER, "secret", 0},
    {QUV_QON_JSON_DEF_MEMBER, "ttlSecs", 0}, {QUV_QON_JSON_DEF_MEMBER, "code", 0},
    {QUV_QON_JSON_DEF_MEMBER, "message", 0}, {QUV_QON_JSON_DEF_MEMBER, "data", 0},
    {QUV_QON_JSON_DEF_MEMBER, "uuid", 0},    kEnd};
constexpr const JsonDefElm* tokenDefList[] = {kRootObject, tokenDef1, kStrings};

const JsonDef s_errorJsonDef = {errorDefList, 3};
const JsonDef s_checkServiceJsonDef = {checkServiceDefList, 2};
const JsonDef s_masterTokenJsonDef = {masterTokenDefList, 3};
const JsonDef s_tokenJsonDef = {tokenDefList, 3};

// A signed decimal as the endpoint writes it; saturated to 32 or 64 bits.
int64_t Decimal(const char* text) {
  // strtoll gives LLONG_MAX or LLONG_MIN on overflow and 0 for text that is not a number. For
  // example, "99999999999999999999" gives INT64_MAX.
  errno = 0;
  long long v = std::strtoll(text, nullptr, 10);
  return int64_t(v);
}

int32_t Decimal32(const char* text) {
  // Clamped to 32 bits, so "3000000000" gives 2147483647.
  int64_t v = Decimal(text);
  return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// A text into a fixed field: cleared, then at most `max` bytes.
void Store(char* field, size_t size, size_t max, const char* text) {
  // The whole field is cleared, so nothing of an earlier value remains after a shorter one. `size`
  // must exceed `max` for the terminator to survive.
  std::memset(field, 0, size);
  std::memcpy(field, text, strnlen(text, max));
}

// Joins texts with commas. `max` must be the size minus 1, because the terminator is written at
// index used + n, which can reach max. For example, list "a" plus "bc" gives "a,bc".
void AppendListed(char* list, size_t max, const char* text) {
  size_t used = strnlen(list, max);
  if (used != 0 && used < max) list[used++] = ',';
  size_t n = std::min(strlen(text), max - used);
  std::memcpy(list + used, text, n);
  list[used + n] = '\0';
}

// Remembers the current top-level key in r->member, so that array strings at depth 2 can be added
// to error.data only while inside "data". A "code" member marks the answer as failed whatever its
// HTTP status.
int32_t parsecbError(JsonParseInfo*, int32_t event, uint32_t depth, int32_t, const char* key,
                     const JsonValueElm* value, int32_t arrayIndex, void* user) {
  auto* r = static_cast<QuvQonSnsVyrSnResponse*>(user);
  if (r == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (event == QUV_QON_JSON_EVENT_KEY && depth == 1 && key != nullptr) {
    Store(r->member, sizeof r->member, sizeof r->member - 1, key);
    return 0;
  }
  if (event != QUV_QON_JSON_EVENT_VALUE || value == nullptr) return 0;
  // Only strings of the "data" array are kept; other element types are skipped.
  if (depth == 2 && arrayIndex >= 0 && std::strcmp(r->member, "data") == 0) {
    if (value->type == QUV_QON_JSON_TYPE_STRING)
      AppendListed(r->error.data, sizeof r->error.data - 1, value->text);
    return 0;
  }
  if (depth != 1 || key == nullptr) return 0;
  if (strcasecmp(key, "code") == 0) {
    r->error.serverCode = Decimal32(value->text);
    r->error.errorFlag = 1;
  } else if (strcasecmp(key, "message") == 0) {
    Store(r->error.message, sizeof r->error.message, sizeof r->error.message - 1, value->text);
  }
  return 0;
}

// The link-status and Open Graph readers see the error members alone.
int32_t parsecbErrorOnly(JsonParseInfo* info, int32_t event, uint32_t depth, int32_t entry,
                         const char* key, const JsonValueElm* value, int32_t arrayIndex,
                         void* user) {
  return parsecbError(info, event, depth, entry, key, value, arrayIndex, user);
}

// Each element that names a known service adds that service's index to the result. Unknown names
// are skipped, and a repeated name is added again. The cap at QUV_QON_SNS_SERVICE_COUNT keeps the
// services array from overflowing.
int32_t parsecbCheckService(JsonParseInfo*, int32_t event, uint32_t depth, int32_t, const char*,
                            const JsonValueElm* value, int32_t arrayIndex, void* user) {
  auto* r = static_cast<QuvQonSnsVyrSnResponse*>(user);
  if (r == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (event != QUV_QON_JSON_EVENT_VALUE || depth != 1 || arrayIndex < 0 || value == nullptr ||
      value->type != QUV_QON_JSON_TYPE_STRING)
    return 0;
  auto* result = static_cast<QuvQonSnsCheckServiceAvailabilityResult*>(r->result);
  if (result->count >= uint32_t(QUV_QON_SNS_SERVICE_COUNT)) return 0;
  for (int32_t s = 0; s < QUV_QON_SNS_SERVICE_COUNT; ++s) {
    if (strcasecmp(value->text, kServiceNames[s]) == 0) {
      result->services[result->count++] = s;
      break;
    }
  }
  return 0;
}

// The token members of the three token answers; what each keeps differs.
enum class TokenKind { kFacebook, kTwitter, kYouTube };

// Returns 0 when the member was consumed and 1 to pass it on to parsecbError, which is how "code"
// and "message" still reach the error fields. A found bit is set even when this kind does not keep
// the value, as happens with Twitter's ttlSecs.
int32_t TokenMember(TokenKind kind, int32_t event, uint32_t depth, const char* key,
                    const JsonValueElm* value, QuvQonSnsVyrSnResponse* r) {
  if (event != QUV_QON_JSON_EVENT_VALUE || depth != 1 || key == nullptr || value == nullptr)
    return 1;
  if (strcasecmp(key, "token") == 0) {
    r->found |= kQuvQonSnsFoundToken;
    if (kind == TokenKind::kFacebook) {
      auto* t = static_cast<QuvQonSnsFacebookAccessTokenResult*>(r->result);
      Store(t->token, sizeof t->token, kFbTokenMax, value->text);
    } else if (kind == TokenKind::kTwitter) {
      auto* t = static_cast<QuvQonSnsTwitterAccessToken*>(r->result);
      Store(t->token, sizeof t->token, kTextMax, value->text);
    } else {
      auto* t = static_cast<QuvQonSnsYouTubeAccessToken*>(r->result);
      Store(t->token, sizeof t->token, kTextMax, value->text);
    }
    return 0;
  }
  if (strcasecmp(key, "ttlSecs") == 0) {
    r->found |= kQuvQonSnsFoundTtl;
    if (kind == TokenKind::kFacebook)
      static_cast<QuvQonSnsFacebookAccessTokenResult*>(r->result)->ttlSecs = Decimal(value->text);
    else if (kind == TokenKind::kYouTube)
      static_cast<QuvQonSnsYouTubeAccessToken*>(r->result)->ttlSecs = Decimal(value->text);
    return 0;
  }
  if (strcasecmp(key, "secret") == 0) {
    r->found |= kQuvQonSnsFoundSecret;
    if (kind == TokenKind::kTwitter) {
      auto* t = static_cast<QuvQonSnsTwitterAccessToken*>(r->result);
      Store(t->secret, sizeof t->secret, kTextMax, value->text);
    }
    return 0;
  }
  // Accepted and dropped, so it never reaches the error reader.
  if (strcasecmp(key, "refreshToken") == 0) return 0;
  return 1;
}

// Each token reader tries the token members first and falls back to the error members.
template <TokenKind kind>
int32_t parsecbToken(JsonParseInfo* info, int32_t event, uint32_t depth, int32_t entry,
                     const char* key, const JsonValueElm* value, int32_t arrayIndex, void* user) {
  auto* r = static_cast<QuvQonSnsVyrSnResponse*>(user);
  if (r == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (TokenMember(kind, event, depth, key, value, r) == 0) return 0;
  return parsecbError(info, event, depth, entry, key, value, arrayIndex, user);
}

// One reader's rules.
struct Reader {
  const JsonDef* def;
  JsonParseCallback callback;
  bool linkStatus;               // 200 linked, 204 not linked; a short body is kShortBody
  bool openGraph;                // keeps the body's first 4,095 characters
  uint32_t needed;               // kQuvQonSnsFound* bits a success needs
  QuvQonSnsServiceType service;  // for the error codes
};

// Indexed by ReaderIndex: the order of the rows must match the enum below.
const Reader kReaders[] = {
    {&s_errorJsonDef, parsecbErrorOnly, false, true, 0, QUV_QON_SNS_SERVICE_FACEBOOK},
    {&s_errorJsonDef, parsecbErrorOnly, true, false, 0, QUV_QON_SNS_SERVICE_TWITTER},
    {&s_checkServiceJsonDef, parsecbCheckService, false, false, 0, QUV_QON_SNS_SERVICE_TWITTER},
    {&s_masterTokenJsonDef, parsecbToken<TokenKind::kFacebook>, false, false,
     kQuvQonSnsFoundToken | kQuvQonSnsFoundTtl, QUV_QON_SNS_SERVICE_FACEBOOK},
    {&s_tokenJsonDef, parsecbToken<TokenKind::kTwitter>, false, false,
     kQuvQonSnsFoundToken | kQuvQonSnsFoundSecret, QUV_QON_SNS_SERVICE_TWITTER},
    {&s_tokenJsonDef, parsecbToken<TokenKind::kYouTube>, false, false, kQuvQonSnsFoundToken,
     QUV_QON_SNS_SERVICE_YOUTUBE},
    {&s_tokenJsonDef, parsecbToken<TokenKind::kFacebook>, false, false,
     kQuvQonSnsFoundToken | kQuvQonSnsFoundTtl, QUV_QON_SNS_SERVICE_FACEBOOK},
};
enum ReaderIndex {
  kOpenGraph,
  kLinkStatus,
  kAvailability,
  kFbSystem,
  kTwSystem,
  kYtTitle,
  kFbGame
};

// The status rule of step 1.
void ApplyStatus(const Reader& reader, int32_t status, QuvQonSnsVyrSnResponse* r) {
  // Link status maps 200 to 1 and 204 to 0; any other status (307 included) flags an error. Other
  // readers accept 200 to 207, so 404 flags an error. A "code" member in the body can still flag
  // one afterwards.
  r->error.httpStatus = status;
  if (reader.linkStatus) {
    if (status == kStatusLinked || status == kStatusNotLinked)
      *static_cast<int32_t*>(r->result) = status == kStatusLinked ? 1 : 0;
    else
      r->error.errorFlag = 1;
    return;
  }
  if (status < 200 || status > 207) r->error.errorFlag = 1;
}

// The reading state shared by the HTTP loop and the fuzz target's feeder.
struct Reading {
  const Reader& reader;
  QuvQonSnsVyrSnResponse* r;
  JsonParseInfo info;
  // Kept both for a read error and for a parse result, so Complete can report it.
  int32_t last = 0;  // the last read's or parse's result
  size_t ogLength = 0;

  Reading(const Reader& rd, QuvQonSnsVyrSnResponse* response) : reader(rd), r(response) {
    quvQonJsonParseInit(&info, reader.def, reader.callback, r);
  }
  // A piece of the body; a negative parse result ends the reading.
  int32_t Feed(const char* bytes, uint32_t n) {
    // Open Graph keeps the raw body before parsing, so the text survives a parse failure. For
    // example, pieces of 4,000 and then 200 bytes take 4,000 and 95.
    if (reader.openGraph && ogLength < kOpenGraphTextMax) {
      auto* text = static_cast<QuvQonSnsPostOpenGraphResult*>(r->result)->text;
      size_t take = std::min<size_t>(n, kOpenGraphTextMax - ogLength);
      std::memcpy(text + ogLength, bytes, take);
      ogLength += take;
      text[ogLength] = '\0';
    }
    last = quvQonJsonParse(&info, bytes, n);
    return last;
  }
  // Steps 7 and 8.
  int32_t Complete() const {
    // Without an error flag, success needs every required found bit: a Twitter answer with a token
    // but no secret gives kQuvQonSnsErrorServer. A parse error is reported only when those bits
    // are present.
    if (r->error.errorFlag == 0) {
      if ((r->found & reader.needed) != reader.needed) return kQuvQonSnsErrorServer;
      return last < 0 ? last : 0;
    }
    return quvQonSnsVyrSnCheckServerError(&r->error, reader.service);
  }
};

// Reads the answer of the exchange named in the request record.
int32_t ReadAnswer(ReaderIndex which, RequestRef& ref, int32_t status, int32_t noLength,
                   uint64_t length, QuvQonSnsVyrSnResponse* r) {
  const Reader& reader = kReaders[which];
  ApplyStatus(reader, status, r);
  Reading reading(reader, r);
  // Without a Content-Length, remaining is never decreased, so the loop runs until a read returns
  // 0 or fails.
  uint64_t remaining = noLength ? kReadPiece : length;
  int32_t httpRequestId = ref.Get()->httpRequestId;
  char buffer[kReadPiece];
  bool aborted = false;
  while (remaining > 0) {
    // Checked before each piece, so an abort from another thread stops the read within one piece.
    if (ref.Aborted()) {
      aborted = true;
      break;
    }
    uint32_t want = uint32_t(std::min<uint64_t>(remaining, kReadPiece));
    int32_t n = quvHttpReadData(httpRequestId, buffer, want);
    if (n <= 0) {
      if (n < 0) reading.last = n;
      break;
    }
    if (reading.Feed(buffer, uint32_t(n)) < 0) return reading.last;
    if (!noLength) remaining -= uint64_t(n);
  }
  if (aborted) return kQuvQonSnsErrorReadAborted;
  // For example, a length of 100 with the reads ending after 60 leaves 40 remaining: link status
  // gives kShortBody, the others kQuvQonSnsErrorServer.
  if (!noLength && remaining > 0)
    return reader.linkStatus ? kQuvQonSnsErrorShortBody : kQuvQonSnsErrorServer;
  return reading.Complete();
}

// The endpoint's host: the setting with "%s" replaced by the environment name, as text.
int32_t BuildUrl(UrlBuffer& url, const char* path) {
  // For example, the pattern "x.%s.y" with the environment "np" gives the host "x.np.y". A pattern
  // without "%s" is used as it is, and a second "%s" is refused.
  std::optional<std::string> pattern = platform::settings::Get("sns_host_pattern");
  if (!pattern || pattern->empty()) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  size_t at = pattern->find("%s");
  std::string host = *pattern;
  if (at != std::string::npos) {
    if (pattern->find("%s", at + 2) != std::string::npos)
      return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    char env[17] = {};
    int32_t rc = quvQonUtilGetEnv(env);
    if (rc < 0) return rc;
    host = pattern->substr(0, at) + env + pattern->substr(at + 2);
  }
  url.Append("https://");
  url.Append(host.c_str());
  url.Append(kBasePath);
  url.Append(path);
  // Any piece that did not fit makes ok() false, and the whole URL is refused rather than cut.
  return url.ok() ? 0 : QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
}

// The send step, then the reader on success.
int32_t RunExchange(quv::qon::sns::Exchange& exchange, RequestRef& ref, ReaderIndex which,
                    int32_t method, const char* url, const char* bearer, const char* body,
                    QuvQonSnsVyrSnResponse* r) {
  // The body length is capped at kQuvQonSnsOpenGraphMax by strnlen.
  uint32_t bodyLength = body != nullptr ? uint32_t(strnlen(body, kQuvQonSnsOpenGraphMax)) : 0;
  int32_t rc = exchange.Send(s_httpTmplId.Get(), method, url, bearer, body, bodyLength);
  if (rc < 0) return rc;
  return ReadAnswer(which, ref, exchange.status, exchange.noLength, exchange.length, r);
}

// "Bearer <token>" in a buffer that is wiped when it goes.
struct Bearer {
  // Sized for the prefix plus a full token field, so snprintf never cuts the token.
  char text[sizeof("Bearer ") + sizeof(QuvQonAccessToken::token)] = {};
  QuvQonAccessToken token = {};
  ~Bearer() {
    quv::qon::sns::Wipe(text, sizeof text);
    quv::qon::sns::Wipe(&token, sizeof token);
  }
  void Make() { std::snprintf(text, sizeof text, "Bearer %s", token.token); }
};

using quv::qon::sns::FinishCall;

// Steps 1 to 3 of the frame: the template, then the call's own argument checks (done by the
// caller), then the reference and the used flag.
int32_t Begin(RequestRef& ref) {
  // The template is checked before the lookup. When MarkUsed fails, the caller still finishes the
  // call through FinishCall, because the record was found.
  if (s_httpTmplId.Get() == 0) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  if (ref.Get() == nullptr) return ref.code();
  return ref.MarkUsed();
}

}  // namespace

namespace quv::qon::sns {

// The same status rule and reader as ReadAnswer, fed from memory: there is no abort check and no
// short-body check.
int32_t FeedAnswer(int which, const char* const* pieces, const uint32_t* sizes, uint32_t count,
                   int32_t status, QuvQonSnsVyrSnResponse* response) {
  if (which < 0 || which > kFbGame) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  const Reader& reader = kReaders[which];
  ApplyStatus(reader, status, response);
  Reading reading(reader, response);
  for (uint32_t i = 0; i < count; ++i) {
    if (reading.Feed(pieces[i], sizes[i]) < 0) return reading.last;
  }
  return reading.Complete();
}

}  // namespace quv::qon::sns

int32_t _quvQonSnsVyrSnInit(int32_t templateId) {
  return s_httpTmplId.Init(templateId);
}

int32_t _quvQonSnsVyrSnTerm() {
  return s_httpTmplId.Term();
}

int32_t quvQonSnsHttpSendRequest(int32_t templateId, int32_t reqId, QuvQonSnsRequest* request,
                                 int32_t method, const char* url, const void* body,
                                 uint32_t bodyLength, uint32_t headerCount,
                                 const char* const* headerNames, const char* const* headerValues,
                                 int32_t keepAlive, int32_t* httpRequestId,
                                 int32_t* httpConnectionId, int32_t* status,
                                 uint64_t* contentLength, int32_t* noLength, int32_t jsonBody) {
  // Connection and request ids are positive, so a result below 1, 0 included, is returned
  // unchanged.
  if (reqId == 0 || request == nullptr || url == nullptr || status == nullptr ||
      contentLength == nullptr || noLength == nullptr || httpRequestId == nullptr ||
      httpConnectionId == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  int32_t rc = quvHttpCreateConnectionWithURL(templateId, url, keepAlive);
  if (rc < 1) return rc;
  *httpConnectionId = rc;
  rc =
      quvHttpCreateRequestWithURL(*httpConnectionId, method, url, body != nullptr ? bodyLength : 0);
  if (rc < 1) return rc;
  *httpRequestId = rc;
  // All five values are read under one hold of the data lock, so a concurrent SetTimeout is seen
  // whole. A 0 keeps the template's value.
  int32_t resolveRetry;
  uint32_t timeouts[4];
  {
    quv::qon::MutexHold hold(request->dataMutex);
    resolveRetry = request->resolveRetry;
    timeouts[0] = request->resolveTimeout;
    timeouts[1] = request->connectTimeout;
    timeouts[2] = request->sendTimeout;
    timeouts[3] = request->recvTimeout;
  }
  if (resolveRetry != 0 && (rc = quvHttpSetResolveRetry(*httpRequestId, resolveRetry)) < 0)
    return rc;
  using Setter = int32_t (*)(int, unsigned);
  const Setter setters[4] = {quvHttpSetResolveTimeOut, quvHttpSetConnectTimeOut,
                             quvHttpSetSendTimeOut, quvHttpSetRecvTimeOut};
  for (int i = 0; i < 4; ++i) {
    if (timeouts[i] != 0 && (rc = setters[i](*httpRequestId, timeouts[i])) < 0) return rc;
  }
  // The ids are recorded before the abort check: an abort that comes later reaches the HTTP
  // request, and the check catches one that came earlier.
  rc = _quvQonSnsRequestSetHttpRequestId(reqId, *httpConnectionId, *httpRequestId);
  if (rc < 0) return rc;
  rc = _quvQonSnsRequestCheckAbortAndCanceled(reqId);
  if (rc < 0) return rc;
  // Redirects are not followed, so a 307 reaches the reader as a status.
  rc = quvHttpSetAutoRedirect(*httpRequestId, 0);
  if (rc < 0) return rc;
  for (uint32_t i = 0; i < headerCount; ++i) {
    // Null arrays stop adding headers altogether; a null name or value skips only that one header.
    if (headerNames == nullptr || headerValues == nullptr) break;
    if (headerNames[i] == nullptr || headerValues[i] == nullptr) continue;
    rc = quvHttpAddRequestHeader(*httpRequestId, headerNames[i], headerValues[i], 0);
    if (rc < 0) return rc;
  }
  if (body != nullptr) {
    rc = quvHttpAddRequestHeader(
        *httpRequestId, "Content-Type",
        jsonBody ? "application/json" : "application/x-www-form-urlencoded", 0);
    if (rc < 0) return rc;
  }
  rc = quvHttpSendRequest(*httpRequestId, body, body != nullptr ? bodyLength : 0);
  if (rc < 0 && rc != kHttpAuthNotHandled) return rc;
  rc = quvHttpGetStatusCode(*httpRequestId, status);
  if (rc < 0) return rc;
  int lengthResult = 0;
  rc = quvHttpGetResponseContentLength(*httpRequestId, &lengthResult, contentLength);
  if (rc < 0) return rc;
  *noLength = lengthResult == 0 ? 0 : 1;
  return 0;
}

// A negative server code is returned as it is. For example, "code": 1001 on status 200 is neither
// negative nor 307, so Facebook gets kQuvQonSnsErrorServer and the others
// kQuvQonSnsErrorServerOther.
int32_t quvQonSnsVyrSnCheckServerError(const QuvQonSnsVyrSnServerError* error,
                                       QuvQonSnsServiceType service) {
  if (error == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (error->serverCode < 0) return error->serverCode;
  bool facebook = service == QUV_QON_SNS_SERVICE_FACEBOOK;
  if (error->httpStatus == kStatusRedirect)
    return facebook ? kQuvQonSnsErrorFbNotLinked : kQuvQonSnsErrorNotLinked;
  return facebook ? kQuvQonSnsErrorServer : kQuvQonSnsErrorServerOther;
}

// Does not mark the record used: it runs inside a call that already has, and its RequestRef is a
// second reference to the same record.
int32_t _quvQonSnsVyrAccountGetAccessToken(int32_t reqId, const QuvQonOnlineId* onlineId,
                                           QuvQonAccessToken* token) {
  if (reqId == 0 || token == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  RequestRef ref(reqId);
  if (ref.Get() == nullptr) return ref.code();
  int32_t qonReq = quvQonManagerHulCreateRequest();
  int32_t rc = qonReq;
  if (qonReq > 0) {
    // Recorded so that an abort reaches the blocking lookup. It is cleared and the account-manager
    // request deleted whatever the result.
    rc = _quvQonSnsRequestSetQonManagerId(reqId, qonReq);
    if (rc >= 0) rc = _quvQonSnsRequestCheckAbortAndCanceled(reqId);
    if (rc >= 0) {
      QuvQonIdToken idToken = {};
      rc = quvQonManagerHulGetHulToken(qonReq, onlineId, token, &idToken);
      // Only the access token is wanted; the id token is wiped at once.
      quv::qon::sns::Wipe(&idToken, sizeof idToken);
    }
    _quvQonSnsRequestClearQonManagerId(reqId);
    quvQonManagerHulDeleteRequest(qonReq);
  }
  return FinishCall(ref, reqId, rc);
}

int32_t _quvQonSnsVyrAccountGetAccountInfo(int32_t reqId, int32_t userId, int32_t* allowed) {
  if (reqId == 0 || allowed == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  QuvQonOnlineId onlineId = {};
  // The online id is looked up before the reference, so an unknown user fails without touching the
  // record.
  int32_t rc = quvQonManagerHulGetOnlineId(userId, &onlineId);
  if (rc < 0) return rc;
  RequestRef ref(reqId);
  if (ref.Get() == nullptr) return ref.code();
  rc = ref.MarkUsed();
  if (rc < 0) return FinishCall(ref, reqId, rc);
  int32_t qonReq = quvQonManagerHulCreateRequest();
  rc = qonReq;
  if (qonReq > 0) {
    rc = _quvQonSnsRequestSetQonManagerId(reqId, qonReq);
    if (rc >= 0) rc = _quvQonSnsRequestCheckAbortAndCanceled(reqId);
    if (rc >= 0) {
      int8_t age = 0;
      QuvQonParentalControlInfo parental = {};
      rc = quvQonManagerHulGetParentalControlInfo(qonReq, &onlineId, &age, &parental);
      // Allowed only when the parental record does not restrict user-generated content.
      if (rc >= 0) *allowed = parental.ugc == 0 ? 1 : 0;
    }
    _quvQonSnsRequestClearQonManagerId(reqId);
    quvQonManagerHulDeleteRequest(qonReq);
  }
  return FinishCall(ref, reqId, rc);
}

namespace {

// The frame of the calls that act for a user: reference and used flag, the user's token, the URL,
// the exchange and its reader.
template <class BuildPath>
int32_t UserCall(int32_t reqId, const QuvQonOnlineId* onlineId, ReaderIndex which, int32_t method,
                 const char* body, void* result, BuildPath buildPath,
                 QuvQonSnsVyrSnResponse* response = nullptr) {
  RequestRef ref(reqId);
  int32_t rc = Begin(ref);
  // When the lookup failed there is no record, so the code is returned without FinishCall.
  if (rc < 0) return ref.Get() != nullptr ? FinishCall(ref, reqId, rc) : rc;
  Bearer bearer;
  rc = _quvQonSnsVyrAccountGetAccessToken(reqId, onlineId, &bearer.token);
  if (rc < 0) return FinishCall(ref, reqId, rc);
  UrlBuffer path;
  // Gets the token because link status puts it, escaped, into the query.
  rc = buildPath(path, bearer.token.token);
  UrlBuffer url;
  if (rc >= 0) rc = path.ok() ? BuildUrl(url, path.text()) : QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (rc < 0) return FinishCall(ref, reqId, rc);
  bearer.Make();
  // The local answer is wiped whether or not it was used. Callers that pass `response` read it
  // after the call and wipe it themselves.
  QuvQonSnsVyrSnResponse local = {};
  QuvQonSnsVyrSnResponse* r = response != nullptr ? response : &local;
  r->result = result;
  {
    // The exchange ends with its scope, before FinishCall runs.
    quv::qon::sns::Exchange exchange(reqId, ref);
    // Link status carries the token in its URL and sends no Authorization header.
    rc = RunExchange(exchange, ref, which, method, url.text(),
                     which == kLinkStatus ? nullptr : bearer.text, body, r);
  }
  quv::qon::sns::Wipe(&local, sizeof local);
  return FinishCall(ref, reqId, rc);
}

}  // namespace

int32_t _quvQonSnsVyrSnPostOpenGraph(int32_t reqId, const QuvQonOnlineId* onlineId,
                                     const QuvQonSnsPostOpenGraphParam* param,
                                     QuvQonSnsPostOpenGraphResult* result) {
  if (s_httpTmplId.Get() == 0) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  if (reqId == 0 || param == nullptr || result == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // An empty body writes nothing, so clearing here leaves an empty text.
  std::memset(result->text, 0, sizeof result->text);
  return UserCall(reqId, onlineId, kOpenGraph, kHttpPost, param->action, result,
                  [](UrlBuffer& path, const char*) {
                    path.Append("users/me/opengraph");
                    return 0;
                  });
}

int32_t _quvQonSnsVyrSnLinkStatus(int32_t reqId, const QuvQonOnlineId* onlineId,
                                  QuvQonSnsServiceType service, int32_t* linked) {
  if (s_httpTmplId.Get() == 0) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  if (reqId == 0 || linked == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return UserCall(reqId, onlineId, kLinkStatus, kHttpGet, nullptr, linked,
                  [service](UrlBuffer& path, const char* token) {
                    // Checked inside the builder, after the token fetch, so a bad service is still
                    // finished through FinishCall.
                    if (service < 0 || service >= QUV_QON_SNS_SERVICE_COUNT)
                      return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
                    path.Append("users/me/accountlink?access_token=");
                    int32_t rc = path.AppendEscaped(token);
                    if (rc < 0) return rc;
                    path.Append("&service=");
                    path.Append(kServiceNames[service]);
                    return 0;
                  });
}

int32_t _quvQonSnsVyrSnFbGetSystemAccessToken(int32_t reqId, const QuvQonOnlineId* onlineId,
                                              QuvQonSnsFacebookAccessTokenResult* result) {
  if (s_httpTmplId.Get() == 0) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  if (reqId == 0 || onlineId == nullptr || result == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return UserCall(reqId, onlineId, kFbSystem, kHttpGet, nullptr, result,
                  [](UrlBuffer& path, const char*) {
                    path.Append("users/me/accountlink/mastertoken?service=facebook");
                    return 0;
                  });
}

int32_t _quvQonSnsVyrSnTwGetSystemAccessToken(int32_t reqId, const QuvQonOnlineId* onlineId,
                                              QuvQonSnsTwitterAccessToken* result) {
  if (s_httpTmplId.Get() == 0) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  if (onlineId == nullptr || result == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return UserCall(reqId, onlineId, kTwSystem, kHttpGet, nullptr, result,
                  [](UrlBuffer& path, const char*) {
                    path.Append("users/me/accountlink/mastertoken?service=twitter");
                    return 0;
                  });
}

namespace {

// "&scope=" and "&allow=" with their escaped texts, each when not empty.
int32_t AppendScopeAllow(UrlBuffer& path, const char* scope, const char* allow) {
  // For example, scope "a b" appends "&scope=a%20b"; an empty or null text appends nothing.
  int32_t rc = 0;
  if (scope != nullptr && scope[0] != '\0') {
    path.Append("&scope=");
    rc = path.AppendEscaped(scope);
  }
  if (rc >= 0 && allow != nullptr && allow[0] != '\0') {
    path.Append("&allow=");
    rc = path.AppendEscaped(allow);
  }
  return rc;
}

}  // namespace

int32_t _quvQonSnsVyrSnYtGetTitleAccessToken(int32_t reqId, const QuvQonOnlineId* onlineId,
                                             const QuvQonSnsYouTubeGetTitleAccessTokenParam* param,
                                             QuvQonSnsYouTubeAccessToken* result) {
  if (s_httpTmplId.Get() == 0) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  if (onlineId == nullptr || param == nullptr || result == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return UserCall(reqId, onlineId, kYtTitle, kHttpGet, nullptr, result,
                  [param](UrlBuffer& path, const char*) {
                    path.Append("users/me/accountlink/token?service=youtube&appId=");
                    // The fixed parameter fields need not be terminated, so each is copied into a
                    // zeroed buffer one byte larger before it is escaped.
                    char appId[sizeof param->appId + 1] = {};
                    std::memcpy(appId, param->appId, strnlen(param->appId, sizeof param->appId));
                    int32_t rc = path.AppendEscaped(appId);
                    char scope[sizeof param->scope + 1] = {};
                    std::memcpy(scope, param->scope, strnlen(param->scope, sizeof param->scope));
                    char allow[sizeof param->allow + 1] = {};
                    std::memcpy(allow, param->allow, strnlen(param->allow, sizeof param->allow));
                    if (rc >= 0) rc = AppendScopeAllow(path, scope, allow);
                    return rc;
                  });
}

int32_t _quvQonSnsVyrSnFbGetGameAccessToken(int32_t reqId, const QuvQonOnlineId* onlineId,
                                            const char* appId, const char* titleId,
                                            const char* scope, const char* allow,
                                            int32_t* answerFailed,
                                            QuvQonSnsFbMissingPermission* missing,
                                            QuvQonSnsFacebookAccessTokenResult* result) {
  // The outputs are reset first, so they are defined on every return, early ones included.
  if (answerFailed != nullptr) *answerFailed = 0;
  if (missing != nullptr) std::memset(missing, 0, sizeof *missing);
  if (s_httpTmplId.Get() == 0) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  if (reqId == 0 || onlineId == nullptr || appId == nullptr || titleId == nullptr ||
      result == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  QuvQonSnsVyrSnResponse response = {};
  int32_t rc = UserCall(
      reqId, onlineId, kFbGame, kHttpGet, nullptr, result,
      [&](UrlBuffer& path, const char*) {
        path.Append("users/me/accountlink/token?service=facebook&appId=");
        int32_t r = path.AppendEscaped(appId);
        if (r >= 0) {
          path.Append("&titleId=");
          r = path.AppendEscaped(titleId);
        }
        if (r >= 0) r = AppendScopeAllow(path, scope, allow);
        return r;
      },
      &response);
  // The answer's own failure (not the frame's): the flag, and the missing permissions.
  if (rc < 0 && response.error.httpStatus != 0) {
    if (answerFailed != nullptr) *answerFailed = 1;
    const QuvQonSnsVyrSnServerError& e = response.error;
    if (e.errorFlag != 0 && e.httpStatus == 200 &&
        (e.serverCode == kCodeMissingPermission || e.serverCode == kCodeMissingPermissionLong) &&
        rc != kQuvQonSnsErrorAborted) {
      rc = kQuvQonSnsErrorMissingPermission;
      if (missing != nullptr) {
        // Prefers the permissions the answer listed; otherwise it uses the requested scope, or
        // empty text when there was none.
        const char* text = e.data[0] != '\0' ? e.data : (scope != nullptr ? scope : "");
        Store(missing->text, sizeof missing->text, kTextMax, text);
      }
    }
  }
  quv::qon::sns::Wipe(&response, sizeof response);
  return rc;
}

int32_t _quvQonSnsVyrSnCheckServiceAvailability(int32_t reqId, const QuvQonCountryCode* country,
                                                QuvQonSnsCheckServiceAvailabilityResult* result) {
  if (s_httpTmplId.Get() == 0) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  if (reqId == 0 || country == nullptr || result == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  RequestRef ref(reqId);
  int32_t rc = Begin(ref);
  if (rc < 0) return ref.Get() != nullptr ? FinishCall(ref, reqId, rc) : rc;
  // Exactly two letters, made upper case: "jp" gives "countries/JP".
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(country->data[0]) || !letter(country->data[1]))
    return FinishCall(ref, reqId, QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  char path[] = {'c',
                 'o',
                 'u',
                 'n',
                 't',
                 'r',
                 'i',
                 'e',
                 's',
                 '/',
                 char(std::toupper(country->data[0])),
                 char(std::toupper(country->data[1])),
                 '\0'};
  UrlBuffer url;
  rc = BuildUrl(url, path);
  if (rc < 0) return FinishCall(ref, reqId, rc);
  // The services are appended at the count: it starts at 0 whatever the caller left there.
  std::memset(result, 0, sizeof *result);
  QuvQonSnsVyrSnResponse r = {};
  r.result = result;
  {
    quv::qon::sns::Exchange exchange(reqId, ref);
    // Availability is read without a token or an Authorization header.
    rc = RunExchange(exchange, ref, kAvailability, kHttpGet, url.text(), nullptr, nullptr, &r);
  }
  return FinishCall(ref, reqId, rc);
}
