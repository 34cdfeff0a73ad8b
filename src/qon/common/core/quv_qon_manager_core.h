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
