// The authorization and redirect answers of the authentication-server client: a 302 whose grant
// code travels in a header (or whose Location names an error), a 302 whose Location is handed
// back, and the OAuth error answer of every other status.
#include <cstddef>
#include <cstring>

#include "http/quv_http.h"
#include "qon/common/auth/auth_answer.h"
#include "qon/common/auth/quv_qon_auth_core.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/qon_result.h"

namespace quv::qon::auth {

namespace {

constexpr int32_t kHttpFound = 302;
constexpr const char* kLocation = "Location";
constexpr const char* kGrantCode = "X-QON-GRANT-CODE";

// The readers cast both response types to ResponseHead and write serverError through that view, so
// the member must sit at the same offset in all three.
static_assert(offsetof(QuvQonAuthCoreAuthorizeResponse, serverError) ==
                  offsetof(ResponseHead, serverError) &&
              offsetof(QuvQonAuthCoreAuthorizeRedirectResponse, serverError) ==
                  offsetof(ResponseHead, serverError));

// Code and state are matched only so their values pass the length check; nothing else is done with
// them.
enum class Param { kCode, kError, kErrorCode, kErrorDescription, kState };
struct QueryName {
  const char* text;
  Param param;
};
// Every name ends in '=', and matching is a prefix test at the parameter's start, so "error="
// never matches "error_code=..." and "redirect_error=" matches nothing.
constexpr QueryName kQueryNames[] = {{"code=", Param::kCode},
                                     {"error=", Param::kError},
                                     {"error_code=", Param::kErrorCode},
                                     {"error_description=", Param::kErrorDescription},
                                     {"state=", Param::kState}};

// The OAuth error answer: status rule, the error members, the completion rule without keys.
int32_t ReadOAuthError(RequestObject* object, int32_t status, int32_t noLength,
                       uint32_t contentLength, ResponseHead* head) {
  // The status is recorded first, so it stays in the record when the body read fails.
  ApplyStatus(&head->serverError, status, false);
  int32_t lastRead = 0;
  // The body is read through the error JSON definition; lastRead receives the result of the final
  // read.
  int32_t rc = ReadJsonBody(object, AnswerOf(object, status, noLength, contentLength),
                            &authErrorJsonDef, parsecbAuthError, head, &lastRead);
  if (rc < 0) return rc;
  // A key mask of zero requires no member, so the error members and lastRead decide the result.
  return Complete(*head, 0, lastRead);
}

}  // namespace

int32_t AllHeaders(RequestObject* object, char** header, uint32_t* length) {
  unsigned size = 0;
  int32_t rc = quvHttpGetAllResponseHeaders(object->requestId, header, &size);
  if (rc < 0) return rc;
  // The size counts the terminator.
  *length = size > 0 ? uint32_t(size - 1) : 0;
  return 0;
}

int32_t Field(const char* header, uint32_t headerLength, const char* name, const char** value,
              uint32_t* length) {
  unsigned n = 0;
  *value = nullptr;
  // A negative result is passed on, and the length is n only when the parser returned a positive
  // count, otherwise 0.
  int32_t rc = quvHttpParseResponseHeader(header, headerLength, name, value, &n);
  *length = rc > 0 ? n : 0;
  return rc < 0 ? rc : 0;
}

// Walks the query one parameter at a time, skipping separators, and collects an error code and a
// description. The error record is written only after the walk, so any early return leaves it as
// it was.
int32_t ScanLocationQuery(const char* query, QuvQonAuthCoreServerError* error, bool* isError) {
  *isError = false;
  bool codeTaken = false;
  int32_t code = 0;
  char description[kDescriptionMax + 1] = {};
  bool haveDescription = false;
  const char* p = query;
  while (*p != '\0') {
    // Skipping every '&' and '?' means runs such as "&&" produce no empty parameters.
    if (*p == '&' || *p == '?') {
      ++p;
      continue;
    }
    // A parameter begins here: test its name, then pass over it whole.
    const char* end = std::strchr(p, '&');
    // The last parameter runs to the end of the string.
    if (end == nullptr) end = p + std::strlen(p);
    for (const QueryName& name : kQueryNames) {
      size_t n = std::strlen(name.text);
      // The name must fit inside this parameter, so the comparison never reaches into the next
      // one; "err&x" is shorter than "error=" and is skipped.
      if (size_t(end - p) < n || std::strncmp(p, name.text, n) != 0) continue;
      const char* value = p + n;
      size_t length = size_t(end - value);
      // Every matched name, state and code included, is held to kQueryValueMax; one value too long
      // ends the scan before anything is recorded.
      if (length > kQueryValueMax) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
      // Zero-filled, so the copied value is terminated.
      char text[kQueryValueMax + 1] = {};
      std::memcpy(text, value, length);
      // "error=" sets the code only while none is taken, and "error_code=" always sets it. So
      // error_code decides the code whichever comes first, and of two error= members the first
      // stays.
      if (name.param == Param::kError && !codeTaken) {
        code = quvQonAuthTokenParseServerError(text, kQueryErrorText);
        codeTaken = true;
        *isError = true;
      } else if (name.param == Param::kErrorCode) {
        code = quvQonAuthTokenParseServerError(text, kQueryErrorText);
        // A negative parse result ends the scan with that value.
        if (code < 0) return code;
        codeTaken = true;
        *isError = true;
      } else if (name.param == Param::kErrorDescription) {
        std::memcpy(description, text, length);
        haveDescription = true;
      }
      break;
    }
    p = end;
  }
  if (haveDescription) std::memcpy(error->message, description, sizeof description);
  // The flag and code are written only when an error name was seen; a description alone only sets
  // the message.
  if (*isError) {
    error->errorFlag = 1;
    error->serverCode = code;
  }
  return 0;
}

int32_t ReadAuthorizeHeaders(const QuvQonAllocator& allocator, const char* header,
                             uint32_t headerLength, QuvQonAuthCoreAuthorizeResponse* response) {
  const char* location = nullptr;
  uint32_t length = 0;
  int32_t rc = Field(header, headerLength, kLocation, &location, &length);
  if (rc < 0) return rc;
  // An empty Location or one longer than kLocationMax is refused; the tests show 8,192 characters
  // pass and 8,193 do not.
  if (length == 0 || length > kLocationMax) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  bool isError = false;
  {
    // The copy is one byte longer than the Location, so the URI parser gets its own copy and not
    // the header text.
    Block copy(allocator, length + 1);
    if (copy.data() == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
    std::memcpy(copy.data(), location, length);
    unsigned poolSize = 0;
    // The first call, with no element and no pool, fills poolSize; the second parses into a pool
    // of exactly that size.
    rc = quvHttpUriParse(nullptr, copy.data(), nullptr, &poolSize, 0);
    if (rc < 0) return rc;
    Block pool(allocator, poolSize);
    if (pool.data() == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
    QuvHttpUriElement uri = {};
    rc = quvHttpUriParse(&uri, copy.data(), pool.data(), &poolSize, poolSize);
    if (rc < 0) return rc;
    // Only a non-empty query is scanned, so a Location without one goes straight to the grant
    // code.
    if (uri.query != nullptr && uri.query[0] != '\0') {
      rc = ScanLocationQuery(uri.query, &response->serverError, &isError);
      if (rc < 0) return rc;
    }
  }
  QuvQonAuthCoreServerError& e = response->serverError;
  if (isError) {
    // A negative server code is passed on as the first argument; otherwise the generic
    // kQuvQonAuthServerError stands in. The tests show error_code=4165 ending as
    // kQuvQonAuthServer4165.
    int32_t c = e.serverCode < 0 ? e.serverCode : kQuvQonAuthServerError;
    return quvQonAuthTokenGetNativeError(c, kHttpFound, e.serverCode);
  }
  const char* grant = nullptr;
  // A missing grant header is an error here, after the Location showed no error.
  rc = Field(header, headerLength, kGrantCode, &grant, &length);
  if (rc < 0) return rc;
  // The tests show that 128 characters fit and 129 are refused.
  if (length > kGrantCodeMax) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  // Wiping the whole code first leaves every byte after a shorter code at zero.
  Wipe(&response->code, sizeof response->code);
  if (length > 0) std::memcpy(response->code.code, grant, length);
  return 0;
}

int32_t ReadRedirectHeaders(const char* header, uint32_t headerLength,
                            QuvQonAuthCoreAuthorizeRedirectResponse* response) {
  const char* location = nullptr;
  uint32_t length = 0;
  int32_t rc = Field(header, headerLength, kLocation, &location, &length);
  if (rc < 0) return rc;
  // An empty Location has its own error, distinct from an absent field.
  if (length == 0) return kQuvQonAuthErrorNoLocation;
  // The copy needs one more byte than the Location for the terminator, so 31 characters fit in 32
  // bytes but 32 do not; nothing is written when refused.
  if (response->location == nullptr || length >= response->locationCapacity) {
    return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  }
  std::memcpy(response->location, location, length);
  response->location[length] = '\0';
  return 0;
}

}  // namespace quv::qon::auth

namespace {

// Both readers: the OAuth error answer unless the status is 302, else `headers` over the
// response header block.
template <typename Response, typename ReadHeaders>
int32_t ReadFound(QuvQonAuthCoreRequest* request, int32_t status, int32_t noLength,
                  uint32_t contentLength, Response* response, ReadHeaders headers) {
  using namespace quv::qon::auth;
  // The public handles are the internal objects themselves, cast below; the static_assert above
  // keeps the response's serverError where ResponseHead expects it.
  if (request == nullptr || response == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  auto* object = reinterpret_cast<RequestObject*>(request);
  auto* head = reinterpret_cast<ResponseHead*>(response);
  // Every status but 302 is read as an OAuth error answer, so a 200 here is an error answer too.
  if (status != kHttpFound) return ReadOAuthError(object, status, noLength, contentLength, head);
  // Recorded before the headers are read, so a failing header read still leaves the status in the
  // record.
  response->serverError.httpStatus = status;
  char* header = nullptr;
  uint32_t length = 0;
  int32_t rc = AllHeaders(object, &header, &length);
  if (rc < 0) return rc;
  return headers(object, header, length, response);
}

}  // namespace

extern "C" {

int32_t quvQonAuthCoreAuthorizeParse(QuvQonAuthCoreRequest* request, int32_t status,
                                     int32_t noLength, uint32_t contentLength,
                                     QuvQonAuthCoreAuthorizeResponse* response) {
  // The request's own allocator is passed on, so the Location copy and URI pool come from the
  // configured allocator.
  return ReadFound(request, status, noLength, contentLength, response,
                   [](quv::qon::auth::RequestObject* object, const char* header, uint32_t length,
                      QuvQonAuthCoreAuthorizeResponse* r) {
                     return quv::qon::auth::ReadAuthorizeHeaders(object->allocator, header, length,
                                                                 r);
                   });
}

int32_t quvQonAuthCoreAuthorizeRedirectParse(QuvQonAuthCoreRequest* request, int32_t status,
                                             int32_t noLength, uint32_t contentLength,
                                             QuvQonAuthCoreAuthorizeRedirectResponse* response) {
  // The redirect reader allocates nothing; it writes into the caller's buffer in the response.
  return ReadFound(request, status, noLength, contentLength, response,
                   [](quv::qon::auth::RequestObject*, const char* header, uint32_t length,
                      QuvQonAuthCoreAuthorizeRedirectResponse* r) {
                     return quv::qon::auth::ReadRedirectHeaders(header, length, r);
                   });
}

}  // extern "C"
