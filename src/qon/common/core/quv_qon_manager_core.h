// The account request core: the C interface through which the account manager runs every
// operation against the account service. An operation is addressed by a request id of the
// request list (quv_qon_manager_request.h), runs on the calling thread through the
// authentication-server client and the token client, and leaves a result code and at most one
// typed result object in the request; the caller reads them back through the accessor that
// matches the operation, clears the used flag to run a further operation on the same id, or
// deletes the request.
//
// One thread drives a request id at a time; an abort may come from any thread and reaches the
// running exchange through the sub-request registered with the request. Log lines carry the
// prefix "[QonMgrCore\t] <function>() ".
#pragma once

#include <cstdint>

#include "qon/common/core/quv_qon_manager_request.h"

// Result codes of the request core (with those of qon/common/qon_result.h and the request list).
inline constexpr int32_t kQuvQonManagerErrorWrongType = int32_t(0x80559B00);
inline constexpr int32_t kQuvQonManagerErrorQrCodeSession = int32_t(0x80559B01);

// Deployment settings: the system OAuth client's id and secret, and the environment names the
// deployment knows (separated by blanks). Never logged.
inline constexpr const char* kQuvQonSystemClientIdSetting = "qon_system_client_id";
inline constexpr const char* kQuvQonSystemClientSecretSetting = "qon_system_client_secret";
inline constexpr const char* kQuvQonKnownEnvsSetting = "qon_known_environments";

// The level a system-update check answers with, and the levels it accepts.
inline constexpr QuvQonManagerSystemUpdateLevel kQuvQonSystemUpdateLevelNone = 6;

// A QR-code session; never read here.
struct QuvQonQrCodeSession {
  uint8_t data[1024];
};
// A title, as the title-token operation names it; never read here.
struct QuvQonTitleId {
  char id[13];
};
// A binding session; never read here.
struct QuvQonBindingSessionId {
  char id[65];
};

extern "C" {

// Life cycle. Init: the request list's code; QUV_QON_MANAGER_ERROR_ALREADY_CREATED ("Already
// initialized\n"). Term: the list's code; QUV_QON_MANAGER_ERROR_NOT_INITIALIZED.
int32_t quvQonManagerCoreInit();
int32_t quvQonManagerCoreTerm();

// Requests. Create: the new id. Every operation but abort, the time-outs and the result code
// answers QUV_QON_MANAGER_ERROR_NOT_INITIALIZED before init.
int32_t quvQonManagerCoreCreateRequest();
int32_t quvQonManagerCoreCreateLoginRequest(int32_t localUserId);
int32_t quvQonManagerCoreDeleteRequest(int32_t reqId);
// The resolve retry count, then the resolve, connect, send and receive time-outs in
// microseconds, for the request's network steps; 0 keeps the HTTP template's value, a negative
// retry count ends the exchange with the HTTP client's refusal.
int32_t quvQonManagerCoreSetTimeout(int32_t reqId, int32_t resolveRetries, uint32_t resolveTimeout,
                                    uint32_t connectTimeout, uint32_t sendTimeout,
                                    uint32_t recvTimeout);
int32_t quvQonManagerCoreGetResultCode(int32_t reqId, int32_t* code);
int32_t quvQonManagerCoreSetResultCode(int32_t reqId, int32_t code);
// 1 or 0; 0 for an id not in the list.
int32_t quvQonManagerCoreRequestIsSetResult(int32_t reqId);
int32_t quvQonManagerCoreRequestIsUsed(int32_t reqId);
int32_t quvQonManagerCoreRequestGetResultType(int32_t reqId, QuvQonManagerCoreResultType* type);
// Clears the used flag and releases the attached result.
int32_t quvQonManagerCoreRequestClearUsedFlag(int32_t reqId);
int32_t quvQonManagerCoreGetServerError(int32_t reqId, QuvQonManagerServerError* error);
// The SSO token of a result of type 1, 5, 6 or 17 (the output cleared first).
int32_t quvQonManagerCoreGetTemporarySsoToken(int32_t reqId, QuvQonSsoToken* token);
// Stores the code, then the token into the result's access token.
int32_t quvQonManagerCoreSetTemporaryAccessToken(int32_t reqId, int32_t code,
                                                 const QuvQonAccessToken* token);
// Writes the code, then copies the result's access token (the output cleared first).
int32_t quvQonManagerCoreGetTemporaryAccessToken(int32_t reqId, int32_t* code,
                                                 QuvQonAccessToken* token);
int32_t quvQonManagerCoreIsNewAuth();

// Accessors. Each looks the request up (QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT, nothing
// written), writes the stored result code when `code` is given, needs a result
// (QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT) of its type where it names one
// (kQuvQonManagerErrorWrongType), then copies each output given.
int32_t quvQonManagerCoreBindGetResult(int32_t reqId, int32_t* code, QuvQonSsoToken* sso,
                                       QuvQonAccessToken* access, QuvQonIdToken* id,
                                       QuvQonFixedAccountInfo* fixed,
                                       QuvQonVariableAccountInfo* variable,
                                       QuvQonParentalControlInfo* parental);
int32_t quvQonManagerCoreValidateCredentialGetResult(int32_t reqId, int32_t* code,
                                                     QuvQonSsoToken* sso, QuvQonAccessToken* access,
                                                     QuvQonIdToken* id,
                                                     QuvQonFixedAccountInfo* fixed,
                                                     QuvQonVariableAccountInfo* variable,
                                                     QuvQonParentalControlInfo* parental);
int32_t quvQonManagerCoreCheckSigninGetResult(int32_t reqId, int32_t* code,
                                              QuvQonAccessToken* access, QuvQonIdToken* id,
                                              QuvQonFixedAccountInfo* fixed,
                                              QuvQonVariableAccountInfo* variable,
                                              QuvQonParentalControlInfo* parental);
int32_t quvQonManagerCoreGetAuthorizationCodeGetResult(int32_t reqId, int32_t* code,
                                                       QuvQonAuthorizationCode* authCode);
int32_t quvQonManagerCoreUpdateAccessTokenResult(int32_t reqId, int32_t* code,
                                                 QuvQonAccessToken* access, QuvQonIdToken* id,
                                                 QuvQonFixedAccountInfo* fixed,
                                                 QuvQonVariableAccountInfo* variable,
                                                 QuvQonParentalControlInfo* parental);
// The ticket only under the current scheme; QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY when bufSize is
// below its length (the earlier outputs and len written).
int32_t quvQonManagerCoreUpdateAccessTokenAndTicketGetResult(
    int32_t reqId, int32_t* code, QuvQonAccessToken* access, QuvQonIdToken* id,
    QuvQonFixedAccountInfo* fixed, QuvQonVariableAccountInfo* variable,
    QuvQonParentalControlInfo* parental, uint32_t bufSize, uint32_t* len, uint8_t* buf);
int32_t quvQonManagerCoreUpdateTicketGetResult(int32_t reqId, int32_t* code, uint32_t bufSize,
                                               uint32_t* len, uint8_t* buf);
int32_t quvQonManagerCoreValidateQrCodeSessionGetResult(
    int32_t reqId, int32_t* code, QuvQonSsoToken* sso, QuvQonAccessToken* access, QuvQonIdToken* id,
    QuvQonFixedAccountInfo* fixed, QuvQonVariableAccountInfo* variable,
    QuvQonParentalControlInfo* parental);
// The redirect text and a terminator; bufSize must exceed the text's stored size.
int32_t quvQonManagerCoreGetAuthorizationCodeRedirectGetResult(int32_t reqId, int32_t* code,
                                                               uint32_t bufSize, char* buf);
int32_t quvQonManagerCoreGetAppAccessTokenGetResult(int32_t reqId, int32_t* code,
                                                    QuvQonAccessToken* access, QuvQonIdToken* id);
int32_t quvQonManagerCoreGetGildMemberTypeGetResult(int32_t reqId, int32_t* code,
                                                    QuvQonGildMemberType* memberType);
int32_t quvQonManagerCoreCheckGildGetResult(int32_t reqId, int32_t* code, bool* answer);
// Answers the stored code instead of its own failure when that code is negative.
int32_t quvQonManagerCoreGetTitleTokenGetResult(int32_t reqId, int32_t* code,
                                                QuvQonTitleToken* token);
int32_t quvQonManagerCoreCheckSystemUpdateGetResult(int32_t reqId, int32_t* code, bool* needed,
                                                    QuvQonManagerSystemUpdateLevel* level);
int32_t quvQonManagerCoreCheckTitlePatchGetResult(int32_t reqId, int32_t* code, bool* first,
                                                  bool* second);
int32_t quvQonManagerCorePfAuthGetResult(int32_t reqId, int32_t* code);

// Sign-in and token flows; each returns its final code, or kQuvQonManagerErrorAborted when the
// request was aborted or cancelled. A scope or state that is null or empty is not sent. The
// system client's flows fail with the environment read's code, or with
// QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT when its settings are missing, before anything is sent.
//
// Password sign-in: SSO, access and id tokens and the account records in a type-1 result (type
// 5 for the validation), or in a login request's login result; the account id to accountId.
int32_t quvQonManagerCoreBind(int32_t reqId, const QuvQonBindingSessionId* bindingSessionId,
                              const QuvQonLoginId* loginId, const QuvQonPassword* password,
                              uint64_t* accountId);
int32_t quvQonManagerCoreValidateCredential(int32_t reqId, const QuvQonLoginId* loginId,
                                            const QuvQonPassword* password, uint64_t* accountId);
// New access and id tokens for the caller's redirect URI and scope in a used request's type-1
// result that holds an SSO token.
int32_t quvQonManagerCoreBindGetWebAppToken(int32_t reqId, const char* redirectUri,
                                            const char* scope);
// The SSO token renewed in place.
int32_t quvQonManagerCoreRefreshSsoToken(int32_t reqId, QuvQonSsoToken* sso);
// Access and id tokens and the account records (type 2); and the ticket (type 3).
int32_t quvQonManagerCoreUpdateAccessToken(int32_t reqId, const QuvQonSsoToken* sso);
int32_t quvQonManagerCoreUpdateAccessTokenAndTicket(int32_t reqId, const QuvQonSsoToken* sso);
// The ticket alone (type 4), under either scheme.
int32_t quvQonManagerCoreUpdateTicket(int32_t reqId, const QuvQonAccessToken* access);
// As the access-token update, in a type-7 result or a login request's login result.
int32_t quvQonManagerCoreCheckSignin(int32_t reqId, const QuvQonSsoToken* sso);
// An authorization code for the caller's client (type 8 or the login result; also to authCode).
int32_t quvQonManagerCoreGetAuthorizationCode(int32_t reqId, const QuvQonSsoToken* sso,
                                              const QuvQonClientId* clientId,
                                              const char* redirectUri, const char* scope,
                                              QuvQonAuthorizationCode* authCode);
// The redirect location as text (type 9).
int32_t quvQonManagerCoreGetAuthorizationCodeRedirect(int32_t reqId, const QuvQonSsoToken* sso,
                                                      const QuvQonClientId* clientId,
                                                      const char* redirectUri, const char* scope,
                                                      const char* state);
// Access and id tokens of the system client for the caller's redirect URI and scope (type 10);
// into the request's existing result (ByRequest), or into a login request's login result for the
// system client named by the caller (ByClientId); both fail with
// QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT when the request cannot keep the new token.
int32_t quvQonManagerCoreGetAppAccessToken(int32_t reqId, const QuvQonSsoToken* sso,
                                           const char* redirectUri, const char* scope);
int32_t quvQonManagerCoreGetAppAccessTokenByRequest(int32_t reqId, const QuvQonSsoToken* sso,
                                                    const char* redirectUri, const char* scope);
int32_t quvQonManagerCoreGetAppAccessTokenByClientId(int32_t reqId, const QuvQonSsoToken* sso,
                                                     const QuvQonClientId* clientId,
                                                     const char* redirectUri, const char* scope);

// Subscription and fixed-answer operations. Each returns its final code, or
// kQuvQonManagerErrorAborted when the request was aborted or cancelled.
int32_t quvQonManagerCoreGetGildMemberType(int32_t reqId, const QuvQonAccessToken* access);
int32_t quvQonManagerCoreCheckGild(int32_t reqId, uint64_t features,
                                   const QuvQonTitleToken* titleToken,
                                   const QuvQonAccessToken* access, bool* answer);
// Returns 0 and does nothing: no title token is issued on this processor.
int32_t quvQonManagerCoreGetTitleToken(int32_t reqId, const QuvQonOnlineId* onlineId,
                                       const QuvQonTitleId* titleId, int32_t flag,
                                       const QuvQonAccessToken* access,
                                       QuvQonTitleToken* titleToken);
// No update needed, level kQuvQonSystemUpdateLevelNone; only levels 2 and 3 are accepted.
int32_t quvQonManagerCoreCheckSystemUpdate(int32_t reqId, QuvQonManagerSystemUpdateLevel level,
                                           const char* version, bool flag, bool* needed,
                                           QuvQonManagerSystemUpdateLevel* answerLevel);
// False and false.
int32_t quvQonManagerCoreCheckTitlePatch(int32_t reqId, const char* titleId, const char* version,
                                         const char* contentId, bool flag, bool* first,
                                         bool* second);
int32_t quvQonManagerCorePfAuth(int32_t reqId, int32_t value);
// Always kQuvQonManagerErrorQrCodeSession.
int32_t quvQonManagerCoreValidateQrCodeSession(int32_t reqId, const QuvQonQrCodeSession* session,
                                               uint64_t* accountId);

}  // extern "C"
