// The account reads after a sign-in: user information, ticket, member type and subscription
// check, each authenticated with the user's access token.
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "http/quv_http.h"
#include "platform/settings.h"
#include "qon/common/auth/auth_answer.h"
#include "qon/common/auth/auth_request.h"
#include "qon/common/auth/quv_qon_auth_core.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_util.h"

namespace {

using quv::qon::auth::Answer;
using quv::qon::auth::CopyServerError;
using quv::qon::auth::kRequestBufferSize;
using quv::qon::auth::Length32;
using quv::qon::auth::RequestObject;
using quv::qon::auth::Text;

constexpr const char* kScheme = "https://";
constexpr const char* kUserInfoPath = "/vl/api/v1/users/me/info";
constexpr const char* kOldUserInfoPath = "/pelvor/api/v1/users/me/info";
constexpr const char* kOldUserInfoQuery = "?accessToken=";
constexpr const char* kTicketPath = "/nav/auth_token";
constexpr const char* kMemberTypePath = "/v1/users/me/vyrsubscriptions";
constexpr const char* kBearer = "Bearer ";
constexpr const char* kAuthorization = "Authorization";
constexpr const char* kTitleTokenHeader = "X-QON-TITLE-TOKEN";
// Seven characters of "Bearer ", at most 255 token characters and one terminator: 7 + 255 + 1 =
// 263.
constexpr uint32_t kBearerSize = 263;      // "Bearer " and 255 characters
// Caps the X-QON-TITLE-TOKEN value, so a title token with no terminator still gives a field of
// 1,023 characters.
constexpr uint32_t kTitleTokenMax = 1023;  // characters of the title token sent
// Bearer stops at this many token characters, even when the token array holds no terminator.
constexpr uint32_t kAccessTokenMax = 255;

// The subscription check's paths by its two feature bits.
constexpr const char* kGildPaths[] = {
    "/v1/users/me/gildpass",
    "/v1/users/me/gildpass?features=ONLINE_MULTIPLAYER",
    "/v1/users/me/gildpass?features=ASYNC_MULTIPLAYER",
    "/v1/users/me/gildpass?features=ONLINE_MULTIPLAYER&features=ASYNC_MULTIPLAYER",
};

// The public request handle and the internal RequestObject are one object seen through two types;
// each reader below casts back the other way.
RequestObject* Obj(QuvQonAuthCoreRequest* request) {
  return reinterpret_cast<RequestObject*>(request);
}

// "Bearer " and the access token's text, wiped when it goes.
class Bearer {
 public:
  // text_ starts zeroed and at most 262 characters are written, so the result always ends in a
  // terminator.
  explicit Bearer(const QuvQonAccessToken& token) {
    std::memcpy(text_, kBearer, std::strlen(kBearer));
    std::memcpy(text_ + std::strlen(kBearer), token.token, strnlen(token.token, kAccessTokenMax));
  }
  // Wiped on destruction so the access token does not stay in stack memory after the request.
  ~Bearer() { quv::qon::auth::Wipe(text_, sizeof text_); }
  // Copies are refused so the token lives only in this one buffer, the one the destructor wipes.
  Bearer(const Bearer&) = delete;
  Bearer& operator=(const Bearer&) = delete;
  const char* c_str() const { return text_; }

 private:
  char text_[kBearerSize] = {};
};

// Runs the operation with the server error copied out once sent; *sent tells whether it was.
template <typename Response>
int32_t Run(QuvQonAuthCoreRequest* request, quv::qon::auth::Operation* op, Response* response,
            QuvQonAuthCoreServerError* serverError) {
  // The read callback receives the response through op->user, so this must be set before the
  // operation runs.
  op->user = response;
  bool sent = false;
  int32_t rc = quv::qon::auth::RunOperation(Obj(request), *op, &sent);
  // The server error is copied out according to whether the request went out; a call that failed
  // before sending passes sent as false.
  CopyServerError(sent, response->serverError, serverError);
  return rc;
}

// Each reader adapts the operation's callback to one parse entry point. It turns the object back
// into the public handle, passes the status, the no-length flag and the content length narrowed by
// Length32, and casts user to the response that Run stored.
int32_t ReadUserInfo(RequestObject* object, const Answer& answer, void* user) {
  return quvQonAuthCoreUserInfoParse(reinterpret_cast<QuvQonAuthCoreRequest*>(object),
                                     answer.status, answer.noLength, Length32(answer.contentLength),
                                     static_cast<QuvQonAuthCoreUserInfoResponse*>(user));
}

int32_t ReadTicket(RequestObject* object, const Answer& answer, void* user) {
  return quvQonAuthCoreTicketParse(reinterpret_cast<QuvQonAuthCoreRequest*>(object), answer.status,
                                   answer.noLength, Length32(answer.contentLength),
                                   static_cast<QuvQonAuthCoreTicketResponse*>(user));
}

int32_t ReadMemberType(RequestObject* object, const Answer& answer, void* user) {
  return quvQonAuthCoreGetGildMemberTypeParse(
      reinterpret_cast<QuvQonAuthCoreRequest*>(object), answer.status, answer.noLength,
      Length32(answer.contentLength), static_cast<QuvQonAuthCoreGetGildMemberTypeResponse*>(user));
}

int32_t ReadCheckGild(RequestObject* object, const Answer& answer, void* user) {
  return quvQonAuthCoreCheckGildParse(
      reinterpret_cast<QuvQonAuthCoreRequest*>(object), answer.status, answer.noLength,
      Length32(answer.contentLength), static_cast<QuvQonAuthCoreCheckGildResponse*>(user));
}

// The older user-information URL: its host from the old host table, the token percent-encoded in
// the query; the reader gets the response, the first member.
struct OldUserInfo {
  QuvQonAuthCoreUserInfoResponse response;  // first: the reader's user pointer
  // The access token text, which BuildOldUserInfoUrl percent-encodes into the query.
  const char* token;
};

int32_t BuildOldUserInfoUrl(RequestObject* object, char* url, uint32_t size, void* user) {
  auto* info = static_cast<OldUserInfo*>(user);
  char host[kQuvQonAuthHostBufferSize] = {};
  int32_t rc = quvQonAuthTokenGetIpAddress(host, sizeof host);
  if (rc < 0) return rc;
  // The encoding goes into a scratch block of kRequestBufferSize from the request's own allocator.
  // A null block returns kQuvQonAuthErrorNoBuffer before anything is written to url.
  quv::qon::auth::Block escape(object->allocator, kRequestBufferSize);
  if (escape.data() == nullptr) return kQuvQonAuthErrorNoBuffer;
  rc = quvHttpUriEscape(escape.data(), nullptr, kRequestBufferSize, info->token);
  if (rc < 0) return rc;
  uint32_t length = 0;
  // length carries the end of the text from one Append to the next; any Append that returns false
  // is reported as out-of-memory.
  if (!quv::qon::auth::Append(url, size, &length, kScheme) ||
      !quv::qon::auth::Append(url, size, &length, host) ||
      !quv::qon::auth::Append(url, size, &length, kOldUserInfoPath) ||
      !quv::qon::auth::Append(url, size, &length, kOldUserInfoQuery) ||
      !quv::qon::auth::Append(url, size, &length, escape.data())) {
    return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  }
  return 0;
}

// Run sets user to &info.response, and BuildOldUserInfoUrl casts that pointer to OldUserInfo. The
// cast reaches token only while response stays the first member.
static_assert(offsetof(OldUserInfo, response) == 0);

// A GET with a URL buffer and the headers given.
quv::qon::auth::Operation Get(int32_t (*host)(char*, uint32_t), const char* path,
                              uint32_t headerCount, const char* const* names,
                              const char* const* values,
                              int32_t (*read)(RequestObject*, const Answer&, void*)) {
  // Starting from a zeroed Operation leaves the form fields, the body and escape sizes and the URL
  // builder empty, so only the URL buffer is sized for a GET.
  quv::qon::auth::Operation op = {};
  op.host = host;
  op.path = path;
  op.method = kQuvHttpMethodGet;
  op.headerCount = headerCount;
  op.headerNames = names;
  op.headerValues = values;
  op.urlSize = kRequestBufferSize;
  op.read = read;
  return op;
}

}  // namespace

extern "C" {

// The id token must be non-null, but nothing from it is sent. The newer service gets the access
// token as a Bearer header; the older one gets it in the query, with the Host taken from settings.
int32_t quvQonAuthCoreUserInfo(QuvQonAuthCoreRequest* request, const QuvQonAccessToken* accessToken,
                               const QuvQonIdToken* idToken, QuvQonFixedAccountInfo* fixed,
                               QuvQonVariableAccountInfo* variable,
                               QuvQonParentalControlInfo* parental,
                               QuvQonAuthCoreServerError* serverError) {
  if (request == nullptr || accessToken == nullptr || idToken == nullptr) {
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  char env[kQuvQonEnvBufferSize] = {};
  int32_t rc = quvQonUtilGetEnv(env);
  if (rc < 0) return rc;
  Bearer bearer(*accessToken);
  Text<sizeof accessToken->token> token(accessToken->token, kAccessTokenMax);
  // Declared outside the branch so the Host value stays alive until Run has sent the request.
  std::optional<std::string> oldHost;
  const char* names[1] = {};
  const char* values[1] = {};
  OldUserInfo info = {};
  info.token = token.c_str();
  quv::qon::auth::Operation op =
      Get(quvQonAuthTokenGetUserInfoFqdn, kUserInfoPath, 1, names, values, ReadUserInfo);
  // When this check is non-zero the newer service is used. Otherwise the URL builder supplies the
  // old host and path, and the Host header carries the configured old host.
  if (quvQonAuthTokenIsNewHulUserInfo() != 0) {
    names[0] = kAuthorization;
    values[0] = bearer.c_str();
  } else {
    oldHost = platform::settings::Get(kQuvQonUserInfoOldHostSetting);
    // A missing or empty old-host setting stops the call with kQuvQonAuthErrorFormat before any
    // request goes out.
    if (!oldHost || oldHost->empty()) return kQuvQonAuthErrorFormat;
    op.buildUrl = BuildOldUserInfoUrl;
    names[0] = "Host";
    values[0] = oldHost->c_str();
  }
  rc = Run(request, &op, &info.response, serverError);
  // Outputs are written only on success and only where the pointer is non-null, so a failed call
  // leaves the caller's records as they were.
  if (rc >= 0) {
    if (fixed != nullptr) std::memcpy(fixed, &info.response.fixed, sizeof *fixed);
    if (variable != nullptr) std::memcpy(variable, &info.response.variable, sizeof *variable);
    if (parental != nullptr) std::memcpy(parental, &info.response.parental, sizeof *parental);
  }
  return rc;
}

// Posts the access token as the form field access_token with two version headers. The reader
// writes the ticket straight into the caller's buffer, and writes *size through the response
// record.
int32_t quvQonAuthCoreGetTicket(QuvQonAuthCoreRequest* request,
                                const QuvQonAccessToken* accessToken, uint32_t capacity,
                                uint32_t* size, uint8_t* ticket,
                                QuvQonAuthCoreServerError* serverError) {
  if (request == nullptr || accessToken == nullptr || size == nullptr || ticket == nullptr) {
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  Text<sizeof accessToken->token> token(accessToken->token, kAccessTokenMax);
  const quv::qon::auth::FormField fields[] = {{"access_token", token.c_str(), false}};
  const char* names[] = {"X-QON-Version", "X-Platform-Version"};
  const char* values[] = {"4.00", "Drom 0.91"};
  QuvQonAuthCoreTicketResponse response = {};
  // The response carries the caller's capacity, size pointer and buffer, so nothing needs copying
  // after Run returns.
  response.capacity = capacity;
  response.size = size;
  response.ticket = ticket;
  quv::qon::auth::Operation op = {};
  op.host = quvQonAuthTokenGetTicketFqdn;
  op.path = kTicketPath;
  op.method = kQuvHttpMethodPost;
  op.fields = fields;
  op.fieldCount = 1;
  op.headerCount = 2;
  op.headerNames = names;
  op.headerValues = values;
  op.urlSize = kRequestBufferSize;
  // Unlike the GETs, this POST sizes a body buffer and an escape buffer for the form field.
  op.bodySize = kRequestBufferSize;
  op.escapeSize = kRequestBufferSize;
  op.read = ReadTicket;
  return Run(request, &op, &response, serverError);
}

// memberType may be null; it is set only when the call succeeds.
int32_t quvQonAuthCoreGetGildMemberType(QuvQonAuthCoreRequest* request,
                                        const QuvQonAccessToken* accessToken,
                                        QuvQonGildMemberType* memberType,
                                        QuvQonAuthCoreServerError* serverError) {
  if (request == nullptr || accessToken == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  Bearer bearer(*accessToken);
  const char* names[] = {kAuthorization};
  const char* values[] = {bearer.c_str()};
  QuvQonAuthCoreGetGildMemberTypeResponse response = {};
  quv::qon::auth::Operation op =
      Get(quvQonAuthTokenGetCommerceFqdn, kMemberTypePath, 1, names, values, ReadMemberType);
  int32_t rc = Run(request, &op, &response, serverError);
  if (rc >= 0 && memberType != nullptr) *memberType = response.memberType;
  return rc;
}

int32_t quvQonAuthCoreCheckGild(QuvQonAuthCoreRequest* request, uint64_t features,
                                const QuvQonTitleToken* titleToken,
                                const QuvQonAccessToken* accessToken, uint8_t* authorized,
                                QuvQonAuthCoreServerError* serverError) {
  if (request == nullptr || titleToken == nullptr || accessToken == nullptr) {
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  Bearer bearer(*accessToken);
  // The title token data is read up to 1,023 characters, so data with no terminator still gives a
  // bounded header value.
  Text<kTitleTokenMax> title(reinterpret_cast<const char*>(titleToken->data), kTitleTokenMax);
  const char* names[] = {kAuthorization, kTitleTokenHeader};
  const char* values[] = {bearer.c_str(), title.c_str()};
  QuvQonAuthCoreCheckGildResponse response = {};
  // Masking with the two feature bits keeps the index between 0 and 3 whatever else is set in
  // features. The tests check that 1 selects online, 2 async, 3 both, and 4 the plain path.
  const char* path = kGildPaths[features & (kQuvQonGildFeatureOnlineMultiplayer |
                                            kQuvQonGildFeatureAsyncMultiplayer)];
  quv::qon::auth::Operation op =
      Get(quvQonAuthTokenGetCommerceFqdn, path, 2, names, values, ReadCheckGild);
  int32_t rc = Run(request, &op, &response, serverError);
  // authorized is left untouched on failure and may be null.
  if (rc >= 0 && authorized != nullptr) *authorized = response.authorized;
  return rc;
}

}  // extern "C"
