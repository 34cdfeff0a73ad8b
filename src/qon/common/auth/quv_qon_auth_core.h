// The authentication-server client's request objects. Every operation of the client runs on a
// request object that the caller creates from a configuration record beforehand and destroys
// afterwards; one object carries one operation. Another thread may abort or destroy the object
// while its operation runs: the abort reaches the HTTP exchange in flight, and the memory goes
// back to the allocator when the operation lets go.
#pragma once

#include <cstdint>

#include "qon/common/core/quv_qon_account_records.h"
#include "qon/common/quv_qon_memory.h"

// The caller's configuration, read only while the object is created. malloc and free are
// required; realloc is never called.
struct QuvQonAuthCoreConfig {
  QuvQonAllocator allocator;
  int32_t httpContextId;   // the context whose cookie jar receives the sign-on cookie
  int32_t httpTemplateId;  // every connection of the object is made from it
};

// Callers hold it by pointer and never look inside.
struct QuvQonAuthCoreRequest;

// The response records of the readers, cleared by the operations before use. Each starts with
// its key bits and its server error record.
enum : uint32_t {
  kQuvQonAuthCoreKeySsoCookie = 0x1,
  kQuvQonAuthCoreKeyTokenType = 0x2,
  kQuvQonAuthCoreKeyScope = 0x4,
  kQuvQonAuthCoreKeyQonssoToken = 0x8,
};
struct QuvQonAuthCoreAuthenticateResponse {
  uint32_t keyBits;
  QuvQonAuthCoreServerError serverError;
  QuvQonSsoToken* ssoToken;  // may be null
};
struct QuvQonAuthCoreAuthorizeResponse {
  uint32_t keyBits;  // none are set
  QuvQonAuthCoreServerError serverError;
  QuvQonAuthorizationCode code;
};
struct QuvQonAuthCoreAuthorizeRedirectResponse {
  uint32_t keyBits;  // none are set
  QuvQonAuthCoreServerError serverError;
  uint32_t locationCapacity;
  char* location;  // the caller's buffer of locationCapacity bytes
};

// The user-information answer's key bits.
enum : uint32_t {
  kQuvQonUserInfoKeyAccountId = 0x1,
  kQuvQonUserInfoKeyDomain = 0x2,
  kQuvQonUserInfoKeyCountry = 0x4,
  kQuvQonUserInfoKeyOnlineId = 0x8,
  kQuvQonUserInfoKeyLanguage = 0x10,
  kQuvQonUserInfoKeyAge = 0x20,
  kQuvQonUserInfoKeyChat = 0x40,
  kQuvQonUserInfoKeyUgc = 0x80,
  kQuvQonUserInfoKeyContent = 0x100,
  kQuvQonUserInfoKeyMAccountId = 0x200,
  kQuvQonUserInfoKeyDateOfBirth = 0x400,
  kQuvQonUserInfoKeySubAccount = 0x800,
};
struct QuvQonAuthCoreUserInfoResponse {
  uint32_t keyBits;
  QuvQonAuthCoreServerError serverError;
  QuvQonFixedAccountInfo fixed;
  QuvQonVariableAccountInfo variable;
  QuvQonParentalControlInfo parental;
};
struct QuvQonAuthCoreTicketResponse {
  uint32_t keyBits;  // none are set
  QuvQonAuthCoreServerError serverError;
  uint32_t capacity;
  uint32_t* size;   // the caller's
  uint8_t* ticket;  // the caller's buffer of `capacity` bytes
};
// "member_type" and "authorized" seen.
inline constexpr uint32_t kQuvQonCommerceKeyValue = 0x1;
struct QuvQonAuthCoreGetGildMemberTypeResponse {
  uint32_t keyBits;
  QuvQonAuthCoreServerError serverError;
  QuvQonGildMemberType memberType;
};
struct QuvQonAuthCoreCheckGildResponse {
  uint32_t keyBits;
  QuvQonAuthCoreServerError serverError;
  uint8_t authorized;
};
// The features of a subscription check.
inline constexpr uint64_t kQuvQonGildFeatureOnlineMultiplayer = 0x1;
inline constexpr uint64_t kQuvQonGildFeatureAsyncMultiplayer = 0x2;
// Ticket refusals: the reason in the low byte, or kQuvQonTicketRefusedUnknown.
inline constexpr int32_t kQuvQonTicketRefused = int32_t(0x80550400);
inline constexpr int32_t kQuvQonTicketRefusedUnknown = int32_t(0x80550480);

extern "C" {

// 0 and *out; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for a null argument or a configuration
// without malloc or free (*out is null first); QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY; the mutex's
// failure. Nothing stays allocated on a failure.
int32_t quvQonAuthCoreCreateRequest(const QuvQonAuthCoreConfig* config,
                                    QuvQonAuthCoreRequest** out);
// Aborts what runs on the object and marks it destroyed; it is released at once, or when its
// operation ends. 0, or QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for null.
int32_t quvQonAuthCoreDestroyRequest(QuvQonAuthCoreRequest* request);
// Sets the aborted flag and aborts the HTTP request in flight: 0 or the HTTP client's abort
// result; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for null.
int32_t quvQonAuthCoreAbortRequest(QuvQonAuthCoreRequest* request);
// The resolve retry count and the resolve, connect, send and receive time-outs in microseconds,
// set before the operation starts; 0 keeps the HTTP template's value, a negative retry count ends
// the exchange with the HTTP client's refusal. 0, or QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT.
int32_t quvQonAuthCoreSetTimeout(QuvQonAuthCoreRequest* request, int32_t resolveRetry,
                                 uint32_t resolveTimeout, uint32_t connectTimeout,
                                 uint32_t sendTimeout, uint32_t recvTimeout);

// The operations. Each runs on a fresh object and sends one request over HTTPS to the
// authentication host of the current environment; a missing required argument (marked *) gives
// QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT before anything is taken or sent, as does a second
// operation on one object. Once the request was sent the server error output is written, even
// when the answer is refused. Buffers that held the password, the secret, a token or a cookie are
// wiped before they go back. Nothing of them is logged.
//
// The password grant (POST "/2.0/oauth/token"): request*, client id*, secret*, login id*,
// password*; the new SSO token goes to `ssoToken` when given, while the answer is read.
int32_t quvQonAuthCoreAuthenticate(QuvQonAuthCoreRequest* request, const QuvQonClientId* clientId,
                                   const QuvQonClientSecret* clientSecret,
                                   const QuvQonLoginId* loginId, const QuvQonPassword* password,
                                   QuvQonSsoToken* ssoToken,
                                   QuvQonAuthCoreServerError* serverError);
// The renewal of the SSO token* by its cookie: the renewed token replaces it in place.
int32_t quvQonAuthCoreRefreshSsoToken(QuvQonAuthCoreRequest* request, QuvQonSsoToken* ssoToken,
                                      const QuvQonClientId* clientId,
                                      const QuvQonClientSecret* clientSecret,
                                      QuvQonAuthCoreServerError* serverError);
// An authorization code (GET "/2.0/oauth/authorize") with the SSO token as the context's only
// cookie ("X-QON-CONSOLE-TOKEN" when a console token text of non-zero length is given); the code
// is copied out only on success. A null SSO token, or one with a byte that a cookie value cannot
// hold, gives QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT before anything is sent.
int32_t quvQonAuthCoreAuthorize(QuvQonAuthCoreRequest* request, const QuvQonSsoToken* ssoToken,
                                const QuvQonClientId* clientId, const char* redirectUri,
                                const char* scope, const char* consoleToken,
                                uint32_t consoleTokenLength, QuvQonAuthorizationCode* code,
                                QuvQonAuthCoreServerError* serverError);
// As above with a state, the console token header offered whenever its text is given, and the
// redirect's Location copied into the caller's buffer* of locationCapacity* (not 0) bytes.
int32_t quvQonAuthCoreAuthorizeRedirect(QuvQonAuthCoreRequest* request,
                                        const QuvQonSsoToken* ssoToken,
                                        const QuvQonClientId* clientId, const char* redirectUri,
                                        const char* scope, const char* state,
                                        const char* consoleToken, uint32_t consoleTokenLength,
                                        uint32_t locationCapacity, char* location,
                                        QuvQonAuthCoreServerError* serverError);
// The authorization URL: "https://", the host, "/2.0/oauth/authorize" and (unless baseOnly) the
// query "redirect_uri", "response_type=code", "client_id", "scope", "state", "prompt=none", the
// caller's values escaped and left out when null. QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY when it
// does not fit with its NUL; kQuvQonAuthErrorNoBuffer; the host's or the escaping's error.
int32_t _buildUrlAuthorize(QuvQonAuthCoreRequest* request, const QuvQonClientId* clientId,
                           const char* redirectUri, const char* scope, const char* state, char* out,
                           uint32_t size, int32_t baseOnly);
// Empties the context's cookie jar and stores "qonsso=<token>; Path=/" as if the URL had sent
// it: the cookie calls' result; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for a null argument or a
// token outside the cookie-octet set; QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY for a cookie over 511
// characters; kQuvQonAuthErrorNoBuffer.
int32_t _setSsoCookie(QuvQonAuthCoreRequest* request, const char* url, const QuvQonSsoToken* token);

// The token answer of the password and sign-on cookie grants, read after the exchange on the
// object received the status and the header (`noLength` 1: no Content-Length). Needs "token_type",
// "scope" and "qonsso_token"; a 302 is read like a 200. The "qonsso_token" cookie's value and its
// Max-Age, or an "sso_cookie" value with 24 hours, go to the SSO token when one is given.
int32_t quvQonAuthCoreAuthenticateParse(QuvQonAuthCoreRequest* request, int32_t status,
                                        int32_t noLength, uint32_t contentLength,
                                        QuvQonAuthCoreAuthenticateResponse* response);

// The authorization answer. A 302 is not read: the grant code comes from "X-QON-GRANT-CODE"
// (at most 128 characters, else QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY; absent: the HTTP client's
// field-not-found error), unless the query of its "Location" (at most 8,192 characters) names an
// error in "error=" or "error_code=". Any other status is read as an OAuth error answer; a
// success then leaves the code empty.
int32_t quvQonAuthCoreAuthorizeParse(QuvQonAuthCoreRequest* request, int32_t status,
                                     int32_t noLength, uint32_t contentLength,
                                     QuvQonAuthCoreAuthorizeResponse* response);
// The redirect answer: a 302's "Location" copied and terminated into the caller's buffer
// (kQuvQonAuthErrorNoLocation when empty, QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY when it and its NUL
// do not fit); any other status is read as an OAuth error answer.
int32_t quvQonAuthCoreAuthorizeRedirectParse(QuvQonAuthCoreRequest* request, int32_t status,
                                             int32_t noLength, uint32_t contentLength,
                                             QuvQonAuthCoreAuthorizeRedirectResponse* response);

// A sign-on cookie text: a name, "=", the token up to ";", then attributes, one of them
// "Max-Age=" and a number of seconds. The length only has to be non-zero (the text ends at its
// NUL). 0, with the token (at most 1,024 characters) and the network clock advanced by the
// seconds stored when `token` is given; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for a null text or
// length 0; kQuvQonAuthErrorBadAnswer for a text without "=", without ";" after it, or without a
// Max-Age attribute beginning within its first 1,018 characters; the clock's error (the token
// text then stored).
int32_t quvQonAuthCoreParseSsoCookie(const char* cookie, uint32_t length, QuvQonSsoToken* token);
int32_t quvQonAuthCoreUtilParseSsoCookie(const char* cookie, uint32_t length,
                                         QuvQonSsoToken* token);

// The account reads after a sign-in, each authenticated with the access token*; the outputs
// (may be null) are written only on success, the server error once the request was sent.
// The account records: from "https://<qon_userinfo_host_pattern>/vl/api/v1/users/me/info" with
// "Authorization: Bearer <token>", or, in the environment of the older service, from
// "https://<old host>/pelvor/api/v1/users/me/info?accessToken=<token, percent-encoded>" with the
// "Host" field of the setting qon_userinfo_old_host. The id token* is required, never sent.
int32_t quvQonAuthCoreUserInfo(QuvQonAuthCoreRequest* request, const QuvQonAccessToken* accessToken,
                               const QuvQonIdToken* idToken, QuvQonFixedAccountInfo* fixed,
                               QuvQonVariableAccountInfo* variable,
                               QuvQonParentalControlInfo* parental,
                               QuvQonAuthCoreServerError* serverError);
// A ticket (POST "/nav/auth_token" on the ticket host, the token in the form body): its bytes go
// to the buffer* and their number to *size* as the body comes; a ticket must be shorter than the
// capacity (else QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY).
int32_t quvQonAuthCoreGetTicket(QuvQonAuthCoreRequest* request,
                                const QuvQonAccessToken* accessToken, uint32_t capacity,
                                uint32_t* size, uint8_t* ticket,
                                QuvQonAuthCoreServerError* serverError);
// The subscription's member type: 1 member, 2 trial, 0 anything else.
int32_t quvQonAuthCoreGetGildMemberType(QuvQonAuthCoreRequest* request,
                                        const QuvQonAccessToken* accessToken,
                                        QuvQonGildMemberType* memberType,
                                        QuvQonAuthCoreServerError* serverError);
// Whether the subscription covers the features (kQuvQonGildFeature*, other bits not looked at)
// for the title of the title token* (at most 1,023 characters of its text are sent).
int32_t quvQonAuthCoreCheckGild(QuvQonAuthCoreRequest* request, uint64_t features,
                                const QuvQonTitleToken* titleToken,
                                const QuvQonAccessToken* accessToken, uint8_t* authorized,
                                QuvQonAuthCoreServerError* serverError);

// The answers of those four. The user information needs account id, community domain, country
// and online id, and from the newer service also language, age and the three restrictions, and a
// master account id whenever both date of birth and sub-account came. The ticket reader looks at
// "X-QON-Status" first: "OK" (or any other word) reads the body, "NG" refuses the ticket with
// kQuvQonTicketRefused and its "reason" (hexadecimal) in the low byte, or
// kQuvQonTicketRefusedUnknown; the body is not read then. The commerce readers need
// "member_type" or "authorized".
int32_t quvQonAuthCoreUserInfoParse(QuvQonAuthCoreRequest* request, int32_t status,
                                    int32_t noLength, uint32_t contentLength,
                                    QuvQonAuthCoreUserInfoResponse* response);
int32_t quvQonAuthCoreTicketParse(QuvQonAuthCoreRequest* request, int32_t status, int32_t noLength,
                                  uint32_t contentLength, QuvQonAuthCoreTicketResponse* response);
int32_t quvQonAuthCoreGetGildMemberTypeParse(QuvQonAuthCoreRequest* request, int32_t status,
                                             int32_t noLength, uint32_t contentLength,
                                             QuvQonAuthCoreGetGildMemberTypeResponse* response);
int32_t quvQonAuthCoreCheckGildParse(QuvQonAuthCoreRequest* request, int32_t status,
                                     int32_t noLength, uint32_t contentLength,
                                     QuvQonAuthCoreCheckGildResponse* response);

// User-information JSON held as text (up to its NUL or maxLength characters): the records of the
// outputs given (nothing is copied without `fixed`). 0; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for
// a null text or maxLength 0; the mapped server error of an error answer; kQuvQonAuthErrorBadAnswer
// without account id, community domain, country or online id.
int32_t quvQonAuthCoreParseJsonUserInfo(const char* json, uint32_t maxLength,
                                        QuvQonFixedAccountInfo* fixed,
                                        QuvQonVariableAccountInfo* variable,
                                        QuvQonParentalControlInfo* parental);
int32_t quvQonAuthCoreUtilParseJsonUserInfo(const char* json, uint32_t maxLength,
                                            QuvQonFixedAccountInfo* fixed,
                                            QuvQonVariableAccountInfo* variable,
                                            QuvQonParentalControlInfo* parental);

// Hexadecimal text to bytes, two characters a byte (high four bits first), stored while the
// index is below size and the buffer is given; an odd last character becomes the high four bits
// of one more byte when they are not 0. Letters are not checked: "A" to "F" and "a" to "f" read
// as hexadecimal, other characters give meaningless values.
void hexStrToBin(const char* text, uint8_t* buffer, uint32_t size);

// The object's internal operations, for the client's operations.
int32_t _quvQonAuthCoreGetRequest(QuvQonAuthCoreRequest* request, QuvQonAuthCoreRequest** out);
void _quvQonAuthCoreDecrementRequestRef(QuvQonAuthCoreRequest* request);
int32_t _quvQonAuthCoreRequestAbort(QuvQonAuthCoreRequest* request);
int32_t _quvQonAuthCoreRequestCancel(QuvQonAuthCoreRequest* request);
int32_t _quvQonAuthCoreRequestIsAborted(QuvQonAuthCoreRequest* request, int32_t* out);
int32_t _quvQonAuthCoreRequestIsCanceled(QuvQonAuthCoreRequest* request, int32_t* out);
// kQuvQonAuthErrorAborted when aborted or canceled, else 0.
int32_t _quvQonAuthCoreRequestCheckAbortAndCanceled(QuvQonAuthCoreRequest* request);
int32_t _quvQonAuthCoreRequestReturnAbortOrCancel(int32_t result, QuvQonAuthCoreRequest* request);
int32_t _quvQonAuthCoreRequestSetHttpRequestId(QuvQonAuthCoreRequest* request, int32_t connectionId,
                                               int32_t requestId);
int32_t _quvQonAuthCoreRequestClearHttpRequestId(QuvQonAuthCoreRequest* request);

}  // extern "C"
