// The account-service scheme, hosts, TLS hook and error mapping.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/settings.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_util.h"

namespace {

// The only mark a host pattern may carry; HostOf replaces its first occurrence only, so any other
// "%" sequence stays as plain text in the host.
constexpr std::string_view kEnvMark = "%s";
// Bounds both the text lengths that WriteCut can return as int32_t and the values DecimalPrefix
// clamps to.
constexpr int64_t kInt32Max = 0x7FFFFFFF;

// The pattern of a host setting with its one "%s" replaced by the environment name, or nothing
// when the setting is missing or holds no "%s". The value is never logged.
std::optional<std::string> HostOf(const char* setting, const char* env) {
  std::optional<std::string> pattern = platform::settings::Get(setting);
  if (!pattern) return std::nullopt;
  // Only the first "%s" is found, so a pattern such as "a.%s.%s" keeps its second mark in the
  // host.
  size_t at = pattern->find(kEnvMark);
  if (at == std::string::npos) return std::nullopt;
  return pattern->substr(0, at) + env + pattern->substr(at + kEnvMark.size());
}

// Writes at most size - 2 characters of the text and a terminator into a cleared buffer; the
// result is the text's full length.
int32_t WriteCut(const std::string& text, char* buffer, uint32_t size) {
  std::memset(buffer, 0, size);
  // Two bytes are always held back: with size 8, room is 6, so six characters are copied and bytes
  // 6 and 7 keep the zeros from the memset.
  size_t room = size >= 2 ? size - 2 : 0;
  std::memcpy(buffer, text.data(), text.size() < room ? text.size() : room);
  // The length check comes after the copy, so even an over-long text leaves a cut, terminated copy
  // in the buffer.
  if (text.size() > size_t(kInt32Max)) return kQuvQonAuthErrorFormat;
  return int32_t(text.size());
}

// Shared by the four-style host getters: clears the buffer, reads the environment name (its error
// is returned unchanged), fills the setting's pattern, appends the suffix and returns the full
// length, which is larger than size - 2 whenever the host was cut.
int32_t BuildHost(const char* setting, const char* suffix, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  std::memset(buffer, 0, size);
  char env[kQuvQonEnvBufferSize] = {};
  int32_t rc = quvQonUtilGetEnv(env);
  if (rc < 0) return rc;
  std::optional<std::string> host = HostOf(setting, env);
  if (!host) return kQuvQonAuthErrorFormat;
  return WriteCut(*host + suffix, buffer, size);
}

// The old host table's host for an environment name: "rc", then the two settings
// "<environment name> <host>". Nothing when the table has no such name.
std::optional<std::string> OldHost(const char* env, int32_t* rc) {
  *rc = 0;
  // The environment named by kQuvQonOldHostAuthEnv takes the auth host pattern instead of a table
  // entry, and a bad pattern there is a format error rather than an unknown host.
  if (std::strcmp(env, kQuvQonOldHostAuthEnv) == 0) {
    std::optional<std::string> host = HostOf(kQuvQonAuthHostSetting, env);
    if (!host) *rc = kQuvQonAuthErrorFormat;
    return host;
  }
  for (const char* setting : {kQuvQonOldHostSetting1, kQuvQonOldHostSetting2}) {
    std::optional<std::string> entry = platform::settings::Get(setting);
    if (!entry) continue;
    // The name before the first blank must equal the whole environment name, so "legacy" matches
    // neither "legacy-a" nor "legacy-b".
    size_t blank = entry->find(' ');
    if (blank == std::string::npos || entry->compare(0, blank, env) != 0 ||
        blank != std::strlen(env)) {
      continue;
    }
    size_t start = entry->find_first_not_of(' ', blank);
    if (start == std::string::npos) continue;
    return entry->substr(start);
  }
  *rc = kQuvQonAuthErrorUnknownOldHost;
  return std::nullopt;
}

struct ErrorName {
  const char* name;
  int32_t code;
};
// Searched in order with strncmp over the caller's length, so the first entry that matches within
// that length wins.
constexpr ErrorName kErrorNames[] = {
    {"invalid_request", kQuvQonAuthServerInvalidRequest},
    {"unauthorized_client", kQuvQonAuthServerUnauthorizedClient},
    {"access_denied", kQuvQonAuthServerAccessDenied},
    {"unsupported_response_type", kQuvQonAuthServerUnsupportedResponseType},
    {"invalid_scope", kQuvQonAuthServerInvalidScope},
    {"server_error", kQuvQonAuthServerServerError},
    {"temporarily_unavailable", kQuvQonAuthServerTemporarilyUnavailable},
    {"invalid_client", kQuvQonAuthServerInvalidClient},
    {"invalid_grant", kQuvQonAuthServerInvalidGrant},
    {"unsupported_grant_type", kQuvQonAuthServerUnsupportedGrantType},
};

// A signed decimal number at the text's start (blanks and a sign allowed), over at most
// `maxLength` characters, held within 32 bits; 0 when there is none.
int32_t DecimalPrefix(const char* text, uint32_t maxLength) {
  uint32_t i = 0;
  while (i < maxLength && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < maxLength && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < maxLength && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Clamping at kInt32Max + 1 keeps the 64-bit value from overflowing on long digit runs while
    // still letting "-2147483648" come back exact; positive values are capped afterwards, so
    // twenty 9s give 0x7FFFFFFF.
    if (value > kInt32Max + 1) value = kInt32Max + 1;
  }
  if (negative) return int32_t(-value);
  return int32_t(value > kInt32Max ? kInt32Max : value);
}

struct NumberCode {
  int32_t number;
  int32_t code;
};
// Server error numbers and their codes; 4157 and 4158 both map to the internal-error code.
constexpr NumberCode kServerNumbers[] = {
    {1, kQuvQonAuthServerBadRequest},  {20, kQuvQonAuthServer20},
    {27, kQuvQonAuthServer27},         {28, kQuvQonAuthServer28},
    {29, kQuvQonAuthServer29},         {100, kQuvQonAuthServer100},
    {103, kQuvQonAuthServer103},       {4097, kQuvQonAuthServer4097},
    {4098, kQuvQonAuthServer4098},     {4099, kQuvQonAuthServer4099},
    {4100, kQuvQonAuthServer4100},     {4157, kQuvQonAuthServerInternal},
    {4158, kQuvQonAuthServerInternal}, {4162, kQuvQonAuthServer4162},
    {4165, kQuvQonAuthServer4165},
};
// Consulted only when the server gave no number; any status not listed becomes
// kQuvQonAuthErrorBadAnswer.
constexpr NumberCode kStatuses[] = {
    {400, kQuvQonAuthServerBadRequest},  {401, kQuvQonAuthServerUnauthorized},
    {410, kQuvQonAuthServerGone},        {500, kQuvQonAuthServerInternal},
    {503, kQuvQonAuthServerUnavailable},
};

}  // namespace

extern "C" {

// 1 whenever the environment name can be read, whatever that name is; 0 when reading it fails.
int32_t quvQonAuthTokenUtilIsNewAuth() {
  char env[kQuvQonEnvBufferSize] = {};
  return quvQonUtilGetEnv(env) >= 0 ? 1 : 0;
}

int32_t quvQonAuthTokenUtilIsNewHulUserInfo() {
  char env[kQuvQonEnvBufferSize] = {};
  if (quvQonUtilGetEnv(env) < 0) return 0;
  // Of the readable names, only the kQuvQonOldHostAuthEnv one keeps the old user-info scheme.
  return std::strcmp(env, kQuvQonOldHostAuthEnv) == 0 ? 0 : 1;
}

int32_t quvQonAuthTokenIsNewAuth() {
  return quvQonAuthTokenUtilIsNewAuth();
}
int32_t quvQonAuthTokenIsNewHulUserInfo() {
  return quvQonAuthTokenUtilIsNewHulUserInfo();
}

int32_t quvQonAuthTokenGetFqdn(char* buffer, uint32_t size) {
  return BuildHost(kQuvQonAuthHostSetting, "", buffer, size);
}

int32_t quvQonAuthTokenGetTicketFqdn(char* buffer, uint32_t size) {
  return BuildHost(kQuvQonTicketHostSetting, "", buffer, size);
}

int32_t quvQonAuthTokenGetCommerceFqdn(char* buffer, uint32_t size) {
  // The only builder with a suffix, so the commerce path is part of the returned length and of any
  // cut.
  return BuildHost(kQuvQonCommerceHostSetting, kQuvQonCommercePath, buffer, size);
}

int32_t quvQonAuthTokenGetUserInfoFqdn(char* buffer, uint32_t size) {
  return BuildHost(kQuvQonUserInfoHostSetting, "", buffer, size);
}

int32_t quvQonAuthTokenGetIpAddress(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  std::memset(buffer, 0, size);
  char env[kQuvQonEnvBufferSize] = {};
  int32_t rc = quvQonUtilGetEnv(env);
  if (rc < 0) return rc;
  std::optional<std::string> host = OldHost(env, &rc);
  if (!host) return rc;
  // A cut host would name another server: nothing is written then.
  if (host->size() + 1 > size) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  std::memcpy(buffer, host->data(), host->size());
  return 0;
}

// The request id is not used; the result only tells whether the environment name can be read.
int32_t quvQonAuthTokenUtilDisableSslCertIfNecessary(int32_t /*httpRequestId*/) {
  char env[kQuvQonEnvBufferSize] = {};
  int32_t rc = quvQonUtilGetEnv(env);
  return rc < 0 ? rc : 0;
}

int32_t quvQonAuthTokenDisableSslCertIfNecessary(int32_t httpRequestId) {
  return quvQonAuthTokenUtilDisableSslCertIfNecessary(httpRequestId);
}

int32_t quvQonAuthTokenUtilParseServerError(const char* text, uint32_t maxLength) {
  if (text == nullptr) return kQuvQonAuthErrorBadAnswer;
  for (const ErrorName& e : kErrorNames) {
    // Comparing over maxLength alone lets "invalid_grant!" match with 13, while "invalid_grants"
    // with a large length does not.
    if (std::strncmp(text, e.name, maxLength) == 0) return e.code;
  }
  int32_t number = DecimalPrefix(text, maxLength);
  // No digits and an explicit 0 both give kQuvQonAuthErrorBadAnswer; any other number, negative
  // ones included, is returned as parsed.
  return number == 0 ? kQuvQonAuthErrorBadAnswer : number;
}

int32_t quvQonAuthTokenParseServerError(const char* text, uint32_t maxLength) {
  return quvQonAuthTokenUtilParseServerError(text, maxLength);
}

int32_t quvQonAuthTokenUtilGetNativeError(int32_t code, int32_t httpStatus, int32_t serverNumber) {
  // Codes other than kQuvQonAuthServerError pass through unchanged, and a negative server number
  // replaces the general server error.
  if (code != kQuvQonAuthServerError || serverNumber < 0) {
    return code != kQuvQonAuthServerError ? code : serverNumber;
  }
  // With no server number, the HTTP status picks the code: 401 gives the unauthorized code, 404
  // gives kQuvQonAuthErrorBadAnswer.
  if (serverNumber == 0) {
    for (const NumberCode& s : kStatuses) {
      if (s.number == httpStatus) return s.code;
    }
    return kQuvQonAuthErrorBadAnswer;
  }
  for (const NumberCode& n : kServerNumbers) {
    if (n.number == serverNumber) return n.code;
  }
  // An unlisted number such as 2 or 4166 keeps the general server error.
  return kQuvQonAuthServerError;
}

int32_t quvQonAuthTokenGetNativeError(int32_t code, int32_t httpStatus, int32_t serverNumber) {
  return quvQonAuthTokenUtilGetNativeError(code, httpStatus, serverNumber);
}

}  // extern "C"
