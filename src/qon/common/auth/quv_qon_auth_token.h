// The token client of the account service, and what every HTTP client of the account service
// shares: the choice of the authentication scheme, the hosts of the authentication, ticket and
// commerce endpoints for the current online environment, the per-request TLS hook and the mapping
// of error answers to result codes.
//
// Hosts. Each host is a setting of "/etc/yolcore.conf" holding one "%s" that is replaced, as
// text, by the environment name (quvQonUtilGetEnv); a ":port" may follow the name. The settings
// are never logged. The old host table maps three environment names to hosts: "rc" to the
// authentication host of "rc", and two more taken from the settings kQuvQonOldHostSetting1 and
// kQuvQonOldHostSetting2, each "<environment name> <host>".
//
// Token grant. One request object serves one authorization-code grant against
// "/2.0/oauth/token" on the authentication host, run on the caller's thread; another thread may
// abort or destroy the object meanwhile. The answer is fed to the callback JSON tokenizer in reads
// of at most 512 bytes; buffers that held the client secret, the code or a token are cleared
// before they go back to the allocator, and nothing of them is logged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qon/common/core/quv_qon_account_records.h"
#include "qon/common/quv_qon_memory.h"

// Settings of the hosts.
inline constexpr const char* kQuvQonAuthHostSetting = "qon_auth_host_pattern";
inline constexpr const char* kQuvQonTicketHostSetting = "qon_ticket_host_pattern";
inline constexpr const char* kQuvQonCommerceHostSetting = "qon_commerce_host_pattern";
inline constexpr const char* kQuvQonUserInfoHostSetting = "qon_userinfo_host_pattern";
// The "Host" field that the older user-information service expects.
inline constexpr const char* kQuvQonUserInfoOldHostSetting = "qon_userinfo_old_host";
inline constexpr const char* kQuvQonOldHostSetting1 = "qon_old_host_1";
inline constexpr const char* kQuvQonOldHostSetting2 = "qon_old_host_2";
// The environment whose old host is the authentication host of that environment.
inline constexpr const char* kQuvQonOldHostAuthEnv = "rc";
// What follows the commerce host.
inline constexpr const char* kQuvQonCommercePath = "/commerce/api";
// The host buffer of every exchange, and the characters of a host that fits it.
inline constexpr uint32_t kQuvQonAuthHostBufferSize = 128;
inline constexpr uint32_t kQuvQonAuthHostMaxChars = kQuvQonAuthHostBufferSize - 2;
// The token endpoint.
inline constexpr const char* kQuvQonAuthTokenPath = "/2.0/oauth/token";

// Result codes of the account-service clients.
inline constexpr int32_t kQuvQonAuthErrorUnknownOldHost = int32_t(0x80550606);
inline constexpr int32_t kQuvQonAuthErrorFormat = int32_t(0x80559B00);
inline constexpr int32_t kQuvQonAuthErrorBadAnswer = int32_t(0x80559B01);
inline constexpr int32_t kQuvQonAuthErrorAborted = int32_t(0x80559B02);
inline constexpr int32_t kQuvQonAuthErrorNoLocation = int32_t(0x80559B09);
inline constexpr int32_t kQuvQonAuthErrorNoBuffer = int32_t(0x80559D02);
// Error answers of the server.
inline constexpr int32_t kQuvQonAuthServerError = int32_t(0x80552A00);
inline constexpr int32_t kQuvQonAuthServerInvalidRequest = int32_t(0x80552A01);
inline constexpr int32_t kQuvQonAuthServerUnauthorizedClient = int32_t(0x80552A02);
inline constexpr int32_t kQuvQonAuthServerAccessDenied = int32_t(0x80552A03);
inline constexpr int32_t kQuvQonAuthServerUnsupportedResponseType = int32_t(0x80552A04);
inline constexpr int32_t kQuvQonAuthServerInvalidScope = int32_t(0x80552A05);
inline constexpr int32_t kQuvQonAuthServerServerError = int32_t(0x80552A06);
inline constexpr int32_t kQuvQonAuthServerTemporarilyUnavailable = int32_t(0x80552A07);
inline constexpr int32_t kQuvQonAuthServerInvalidClient = int32_t(0x80552A08);
inline constexpr int32_t kQuvQonAuthServerInvalidGrant = int32_t(0x80552A09);
inline constexpr int32_t kQuvQonAuthServerUnsupportedGrantType = int32_t(0x80552A0A);
inline constexpr int32_t kQuvQonAuthServer20 = int32_t(0x80552A10);
inline constexpr int32_t kQuvQonAuthServer28 = int32_t(0x80552A11);
inline constexpr int32_t kQuvQonAuthServer29 = int32_t(0x80552A12);
inline constexpr int32_t kQuvQonAuthServer4097 = int32_t(0x80552A13);
inline constexpr int32_t kQuvQonAuthServer4098 = int32_t(0x80552A14);
inline constexpr int32_t kQuvQonAuthServer4099 = int32_t(0x80552A15);
inline constexpr int32_t kQuvQonAuthServer4100 = int32_t(0x80552A16);
inline constexpr int32_t kQuvQonAuthServerBadRequest = int32_t(0x80552A17);
inline constexpr int32_t kQuvQonAuthServer27 = int32_t(0x80552A18);
inline constexpr int32_t kQuvQonAuthServer100 = int32_t(0x80552A19);
inline constexpr int32_t kQuvQonAuthServer103 = int32_t(0x80552A1A);
inline constexpr int32_t kQuvQonAuthServer4162 = int32_t(0x80552A1B);
inline constexpr int32_t kQuvQonAuthServer4165 = int32_t(0x80552A1C);
inline constexpr int32_t kQuvQonAuthServerGone = int32_t(0x80552A80);
inline constexpr int32_t kQuvQonAuthServerUnavailable = int32_t(0x80552A81);
inline constexpr int32_t kQuvQonAuthServerUnauthorized = int32_t(0x80552A82);
inline constexpr int32_t kQuvQonAuthServerInternal = int32_t(0x80552A83);

// The configuration of a token request object, copied at creation. malloc and free are required.
struct QuvQonAuthTokenConfig {
  QuvQonAllocator allocator;
  int32_t httpContextId;
  int32_t httpTemplateId;
};

// A token request object; callers hold it by pointer and never look inside.
struct QuvQonAuthTokenRequest;

extern "C" {

// Scheme: 1 when the environment name can be read, else 0; the user-information scheme also
// needs a name other than "rc".
int32_t quvQonAuthTokenIsNewAuth();
int32_t quvQonAuthTokenIsNewHulUserInfo();
int32_t quvQonAuthTokenUtilIsNewAuth();
int32_t quvQonAuthTokenUtilIsNewHulUserInfo();

// Hosts of the current environment, cleared first, written with at most size - 2 characters and
// a terminator. The full length of the host text (more than size - 2: the host was cut, and no
// exchange may use it); QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for a null buffer or size 0; the
// environment read's error; kQuvQonAuthErrorFormat when the setting is missing or holds no "%s".
// The commerce host is followed by kQuvQonCommercePath.
int32_t quvQonAuthTokenGetFqdn(char* buffer, uint32_t size);
int32_t quvQonAuthTokenGetTicketFqdn(char* buffer, uint32_t size);
int32_t quvQonAuthTokenGetCommerceFqdn(char* buffer, uint32_t size);
// The user-information host (qon_userinfo_host_pattern) of the newer service.
int32_t quvQonAuthTokenGetUserInfoFqdn(char* buffer, uint32_t size);
// The old host table's host for the environment, cleared first: 0;
// QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT; the environment read's error; kQuvQonAuthErrorFormat
// (the "rc" host's setting); kQuvQonAuthErrorUnknownOldHost for a name the table lacks;
// QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY when the host and its terminator do not fit (the buffer
// then holds nothing).
int32_t quvQonAuthTokenGetIpAddress(char* buffer, uint32_t size);

// The per-request TLS hook: reads the environment name and returns that read's result (0 on
// success). Server certificate verification and host-name checks stay on.
int32_t quvQonAuthTokenDisableSslCertIfNecessary(int32_t httpRequestId);
int32_t quvQonAuthTokenUtilDisableSslCertIfNecessary(int32_t httpRequestId);

// The result code of a server error text, compared over at most `maxLength` characters: the ten
// OAuth 2.0 error names, else the text read as a signed decimal number (kQuvQonAuthErrorBadAnswer
// when that is 0 or the text is null).
int32_t quvQonAuthTokenParseServerError(const char* text, uint32_t maxLength);
int32_t quvQonAuthTokenUtilParseServerError(const char* text, uint32_t maxLength);
// The result code of an error answer: `code` unless it is kQuvQonAuthServerError, a negative
// server number unchanged, else by the server number (and for 0 by the HTTP status).
int32_t quvQonAuthTokenGetNativeError(int32_t code, int32_t httpStatus, int32_t serverNumber);
int32_t quvQonAuthTokenUtilGetNativeError(int32_t code, int32_t httpStatus, int32_t serverNumber);

// Request objects. Create: 0; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for a null argument or a
// configuration without malloc or free (*out is null first); QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
// the mutex's failure. Destroy: aborts, marks the object destroyed and lets it go now or when the
// grant that holds it ends. Abort: sets the aborted flag and aborts the HTTP request in flight;
// 0 or the HTTP client's abort result. Both: QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for null.
int32_t quvQonAuthTokenCreateRequest(const QuvQonAuthTokenConfig* config,
                                     QuvQonAuthTokenRequest** out);
int32_t quvQonAuthTokenDestroyRequest(QuvQonAuthTokenRequest* request);
int32_t quvQonAuthTokenAbortRequest(QuvQonAuthTokenRequest* request);

// The authorization-code grant. Required: request, client id, client secret, code
// (QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT). A second grant on one object:
// QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT, nothing sent. 0 when the answer carried
// "expires_in", "token_type", "id_token" and "access_token"; the tokens go to the destinations
// given, each with the network clock advanced by "expires_in" seconds as its expiry (tick 0 when
// the clock has no valid time). The server-error output (when given) is written once the request
// was sent. An aborted object's grant ends with kQuvQonAuthErrorAborted.
int32_t quvQonAuthTokenGetAuthToken(QuvQonAuthTokenRequest* request, const QuvQonClientId* clientId,
                                    const QuvQonClientSecret* clientSecret,
                                    const QuvQonAuthorizationCode* code, const char* redirectUri,
                                    QuvQonAccessToken* accessToken, QuvQonIdToken* idToken,
                                    QuvQonAuthCoreServerError* serverError);

// The issuer-environment number ("env_iss_id") of an id token's payload, the part between its
// first and second dot (base64url JSON; the signature is not checked, and nothing else of the
// token is used): 0; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for a null text, a text with more
// than two dots or a payload that does not decode; QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY for a
// payload of 1,536 characters or more; kQuvQonAuthErrorBadAnswer without the member.
int32_t quvQonAuthTokenParseIdToken(const char* idToken, uint32_t* envIssuerId);

}  // extern "C"
