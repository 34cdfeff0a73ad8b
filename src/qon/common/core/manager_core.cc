/*
 * Keeps the manager core's initialized flag and serves the calls around a request. Creation,
 * deletion, abort, timeouts and result codes go on to the request list, and the accessors copy
 * parts of a request's stored result into caller structures. Most accessors find the request by id
 * with RequestRef and read it while RequestDataHold holds its data lock. Access bundles the shared
 * steps: it writes the result code first, then requires a stored result of the expected type
 * before the per-type copy. A result stays with its request until ClearUsedFlag detaches and
 * deletes it, which also lets ClaimUsed succeed again.
 */
#include <algorithm>
#include <atomic>
#include <cstring>

#include "qon/common/core/manager_core_internal.h"

namespace quv::qon::core {
namespace {

// Set by init and cleared by term, which the account manager runs while none of its workers
// exists; atomic so that a late reader on another thread sees a whole value.
std::atomic<uint8_t> s_isInit{0};

// Copies `n` characters at most and a terminator into `to` of `n + 1` bytes.
void CopyCut(char* to, size_t n, const char* from, size_t fromSize) {
  // The bound min(n, fromSize) stops at the source's terminator, at the destination's room or at
  // the end of the source array, whichever comes first. With n = 3 and "abcdef" it copies "abc"
  // and a terminator into 4 bytes.
  size_t length = strnlen(from, std::min(n, fromSize));
  std::memcpy(to, from, length);
  to[length] = '\0';
}

}  // namespace

bool IsInit() {
  return s_isInit.load() == 1;
}

void StoreCode(int32_t reqId, int32_t code) {
  _quvQonManagerRequestSetResultCode(reqId, code);
}

// With either pointer null it logs under the caller's function name and leaves `to` as it was.
// Each string is cut to its destination size minus one, so the terminator always fits.
void CopyServerError(const char* function, const QuvQonAuthCoreServerError* from,
                     QuvQonManagerServerError* to) {
  if (from == nullptr || to == nullptr) {
    ModuleLog(kTag, function, "Invalid arguments\n");
    return;
  }
  to->errorFlag = from->errorFlag;
  to->httpStatus = from->httpStatus;
  to->serverCode = from->serverCode;
  CopyCut(to->description, sizeof to->description - 1, from->message, sizeof from->message);
  CopyCut(to->messageKey, sizeof to->messageKey - 1, from->messageKey, sizeof from->messageKey);
}

// The test and the set share one hold of the data lock, so of two claimers only one sees used ==
// 0. The other gets an invalid-argument code until ClearUsedFlag resets the flag.
int32_t ClaimUsed(QuvQonManagerRequest* request) {
  RequestDataHold hold(request);
  if (request->used != 0) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  request->used = 1;
  return 0;
}

// All seven settings are read under one hold of the data lock.
StepSettings ReadStepSettings(QuvQonManagerRequest* request) {
  RequestDataHold hold(request);
  return {request->httpCtxId,      request->httpTemplateId, request->resolveRetry,
          request->resolveTimeout, request->connectTimeout, request->sendTimeout,
          request->recvTimeout};
}

}  // namespace quv::qon::core

using quv::qon::RequestDataHold;
using quv::qon::RequestRef;
using quv::qon::core::IsInit;
using quv::qon::core::kTag;

namespace {

// A null destination means the caller does not want that field; otherwise the record is copied
// byte for byte.
template <class Record>
void CopyIfGiven(Record* out, const Record& record) {
  if (out != nullptr) std::memcpy(out, &record, sizeof record);
}

// The accessors' common rule: look up (nothing written on failure), write the code, need a
// result, and of `type` unless it is 0; then `copy(result)` under the data lock.
template <class Copy>
int32_t Access(int32_t reqId, int32_t* code, QuvQonManagerCoreResultType type, Copy copy) {
  RequestRef ref(reqId);
  if (ref.Get() == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  RequestDataHold hold(ref.Get());
  QuvQonManagerRequest& r = *ref.Get();
  // The code is written before the result check, so a caller learns the result code even when no
  // result is stored and the call fails.
  if (code != nullptr) *code = r.resultCode;
  if (r.result == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // Type 0 skips this check. The lambdas that static_cast the result to a derived type are reached
  // only after this check has matched their type.
  if (type != 0 && r.result->m_type != type) return kQuvQonManagerErrorWrongType;
  return copy(*r.result);
}

// Passed to Access wherever any result type is accepted.
constexpr QuvQonManagerCoreResultType kAnyType = QuvQonManagerCoreResultType(0);

// The ticket part of the ticket accessors, under the current scheme only.
int32_t CopyTicket(const QuvQonTicketArea& ticket, uint32_t bufSize, uint32_t* len, uint8_t* buf) {
  // Under the other scheme it reports success without touching `len` or `buf`.
  if (quvQonAuthTokenIsNewAuth() != 1) return 0;
  // The length is written before the room check, so a caller with too small a buffer learns the
  // size it needs. A 40-byte ticket with bufSize 32 sets *len to 40 and returns out of memory.
  if (len != nullptr) *len = ticket.length;
  if (bufSize < ticket.length) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  // A null buffer with enough room only reports the length. The copy is capped at the ticket
  // area's size.
  if (buf != nullptr) std::memcpy(buf, ticket.data, std::min(ticket.length, kQuvQonTicketAreaSize));
  return 0;
}

// Always returns 0. Each destination is handed to its getter as given, null included.
int32_t CopyTokensAndAccount(const QuvQonManagerCoreResult& result, QuvQonAccessToken* access,
                             QuvQonIdToken* id, QuvQonFixedAccountInfo* fixed,
                             QuvQonVariableAccountInfo* variable,
                             QuvQonParentalControlInfo* parental) {
  result.GeAccessToken(access);
  result.GetIdToken(id);
  result.GetAccountInfo(fixed, variable, parental);
  return 0;
}

}  // namespace

int32_t quvQonManagerCoreInit() {
  if (IsInit()) {
    quv::qon::ModuleLog(kTag, __func__, "Already initialized\n");
    return QUV_QON_MANAGER_ERROR_ALREADY_CREATED;
  }
  int32_t rc = _quvQonManagerInitRequestList();
  // The flag is set only when the request list starts, so a failed init can be tried again.
  if (rc >= 0) quv::qon::core::s_isInit.store(1);
  return rc;
}

int32_t quvQonManagerCoreTerm() {
  if (!IsInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  int32_t rc = _quvQonManagerTermRequestList();
  // The flag is cleared whatever the request list returns, so a failed term still allows a new
  // init.
  quv::qon::core::s_isInit.store(0);
  return rc;
}

int32_t quvQonManagerCoreCreateRequest() {
  if (!IsInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  return _quvQonManagerCreateRequest(-1, 0);
}

int32_t quvQonManagerCoreCreateLoginRequest(int32_t localUserId) {
  if (!IsInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  return _quvQonManagerCreateRequest(localUserId, 1);
}

int32_t quvQonManagerCoreDeleteRequest(int32_t reqId) {
  if (!IsInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  return _quvQonManagerDeleteRequest(reqId);
}

// Unlike create and delete, abort, timeouts and result codes do not test the initialized flag
// here.
int32_t quvQonManagerCoreAbortRequest(int32_t reqId) {
  return _quvQonManagerRequestAbort(reqId);
}

int32_t quvQonManagerCoreSetTimeout(int32_t reqId, int32_t resolveRetries, uint32_t resolveTimeout,
                                    uint32_t connectTimeout, uint32_t sendTimeout,
                                    uint32_t recvTimeout) {
  return _quvQonManagerRequestSetTimeout(reqId, resolveRetries, resolveTimeout, connectTimeout,
                                         sendTimeout, recvTimeout);
}

int32_t quvQonManagerCoreGetResultCode(int32_t reqId, int32_t* code) {
  return _quvQonManagerRequestGetResultCode(reqId, code);
}

int32_t quvQonManagerCoreSetResultCode(int32_t reqId, int32_t code) {
  return _quvQonManagerRequestSetResultCode(reqId, code);
}

// 0 covers both an unknown id and a request with no result yet.
int32_t quvQonManagerCoreRequestIsSetResult(int32_t reqId) {
  RequestRef ref(reqId);
  if (ref.Get() == nullptr) return 0;
  RequestDataHold hold(ref.Get());
  return ref.Get()->result != nullptr ? 1 : 0;
}

int32_t quvQonManagerCoreRequestIsUsed(int32_t reqId) {
  RequestRef ref(reqId);
  if (ref.Get() == nullptr) return 0;
  RequestDataHold hold(ref.Get());
  return ref.Get()->used != 0 ? 1 : 0;
}

int32_t quvQonManagerCoreRequestGetResultType(int32_t reqId, QuvQonManagerCoreResultType* type) {
  // A null destination is refused before the lookup, so this happens even for an unknown id.
  if (type == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return Access(reqId, nullptr, kAnyType, [&](const QuvQonManagerCoreResult& result) {
    *type = result.m_type;
    return 0;
  });
}

// The result is detached under the lock and deleted after the lock is released, so its destructor
// never runs under the data lock; deleting a null result does nothing. Afterwards ClaimUsed
// succeeds again and IsSetResult returns 0.
int32_t quvQonManagerCoreRequestClearUsedFlag(int32_t reqId) {
  RequestRef ref(reqId);
  if (ref.Get() == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  QuvQonManagerCoreResult* result = nullptr;
  {
    RequestDataHold hold(ref.Get());
    ref.Get()->used = 0;
    result = ref.Get()->result;
    ref.Get()->result = nullptr;
  }
  delete result;
  return 0;
}

int32_t quvQonManagerCoreGetServerError(int32_t reqId, QuvQonManagerServerError* error) {
  if (error == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // Cleared first, so the caller sees zeros whenever the lookup or the result check fails.
  std::memset(error, 0, sizeof *error);
  return Access(reqId, nullptr, kAnyType, [&](const QuvQonManagerCoreResult& result) {
    *error = result.m_serverError;
    return 0;
  });
}

int32_t quvQonManagerCoreGetTemporarySsoToken(int32_t reqId, QuvQonSsoToken* token) {
  if (token == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  std::memset(token, 0, sizeof *token);
  return Access(reqId, nullptr, kAnyType, [&](const QuvQonManagerCoreResult& result) {
    // Only results of these four types are copied; any other stored type gives invalid argument.
    switch (result.m_type) {
      case kQuvQonResultBind:
      case kQuvQonResultValidateCredential:
      case kQuvQonResultValidateQrCodeSession:
      case kQuvQonResultLoginRequest:
        result.GetSsoToken(token);
        return 0;
      default:
        return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    }
  });
}

int32_t quvQonManagerCoreSetTemporaryAccessToken(int32_t reqId, int32_t code,
                                                 const QuvQonAccessToken* token) {
  if (token == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  RequestRef ref(reqId);
  if (ref.Get() == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  RequestDataHold hold(ref.Get());
  QuvQonManagerRequest& r = *ref.Get();
  if (r.result == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // The code is stored before the access token is checked, so a result without an access token
  // still takes the new code while the call returns invalid argument.
  r.resultCode = code;
  QuvQonAccessToken* access = r.result->AccessToken();
  if (access == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  *access = *token;
  return 0;
}

int32_t quvQonManagerCoreGetTemporaryAccessToken(int32_t reqId, int32_t* code,
                                                 QuvQonAccessToken* token) {
  if (token == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // Cleared first, so a failed lookup leaves zeros. *code is still written whenever the request
  // exists.
  std::memset(token, 0, sizeof *token);
  return Access(reqId, code, kAnyType, [&](QuvQonManagerCoreResult& result) {
    QuvQonAccessToken* access = result.AccessToken();
    if (access == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    *token = *access;
    return 0;
  });
}

int32_t quvQonManagerCoreIsNewAuth() {
  return quvQonAuthTokenIsNewAuth();
}

int32_t quvQonManagerCoreBindGetResult(int32_t reqId, int32_t* code, QuvQonSsoToken* sso,
                                       QuvQonAccessToken* access, QuvQonIdToken* id,
                                       QuvQonFixedAccountInfo* fixed,
                                       QuvQonVariableAccountInfo* variable,
                                       QuvQonParentalControlInfo* parental) {
  // Accepts any result type, and each destination goes to its getter as given.
  return Access(reqId, code, kAnyType, [&](const QuvQonManagerCoreResult& result) {
    result.GetSsoToken(sso);
    return CopyTokensAndAccount(result, access, id, fixed, variable, parental);
  });
}

int32_t quvQonManagerCoreValidateCredentialGetResult(int32_t reqId, int32_t* code,
                                                     QuvQonSsoToken* sso, QuvQonAccessToken* access,
                                                     QuvQonIdToken* id,
                                                     QuvQonFixedAccountInfo* fixed,
                                                     QuvQonVariableAccountInfo* variable,
                                                     QuvQonParentalControlInfo* parental) {
  // Takes the same steps as the bind accessor, with no type check of its own.
  return quvQonManagerCoreBindGetResult(reqId, code, sso, access, id, fixed, variable, parental);
}

int32_t quvQonManagerCoreCheckSigninGetResult(int32_t reqId, int32_t* code,
                                              QuvQonAccessToken* access, QuvQonIdToken* id,
                                              QuvQonFixedAccountInfo* fixed,
                                              QuvQonVariableAccountInfo* variable,
                                              QuvQonParentalControlInfo* parental) {
  return Access(reqId, code, kAnyType, [&](const QuvQonManagerCoreResult& result) {
    return CopyTokensAndAccount(result, access, id, fixed, variable, parental);
  });
}

int32_t quvQonManagerCoreGetAuthorizationCodeGetResult(int32_t reqId, int32_t* code,
                                                       QuvQonAuthorizationCode* authCode) {
  return Access(reqId, code, kAnyType, [&](const QuvQonManagerCoreResult& result) {
    result.GetAuthCode(authCode);
    return 0;
  });
}

int32_t quvQonManagerCoreUpdateAccessTokenResult(int32_t reqId, int32_t* code,
                                                 QuvQonAccessToken* access, QuvQonIdToken* id,
                                                 QuvQonFixedAccountInfo* fixed,
                                                 QuvQonVariableAccountInfo* variable,
                                                 QuvQonParentalControlInfo* parental) {
  // Unlike the bind and check-signin accessors, this one needs the update-access-token type.
  return Access(reqId, code, kQuvQonResultUpdateAccessToken,
                [&](const QuvQonManagerCoreResult& result) {
                  return CopyTokensAndAccount(result, access, id, fixed, variable, parental);
                });
}

int32_t quvQonManagerCoreUpdateAccessTokenAndTicketGetResult(
    int32_t reqId, int32_t* code, QuvQonAccessToken* access, QuvQonIdToken* id,
    QuvQonFixedAccountInfo* fixed, QuvQonVariableAccountInfo* variable,
    QuvQonParentalControlInfo* parental, uint32_t bufSize, uint32_t* len, uint8_t* buf) {
  return Access(reqId, code, kQuvQonResultUpdateAccessTokenAndTicket,
                [&](const QuvQonManagerCoreResult& result) {
                  // Tokens and account information are copied even if the ticket copy then fails
                  // for lack of room.
                  CopyTokensAndAccount(result, access, id, fixed, variable, parental);
                  const auto& r =
                      static_cast<const QuvQonManagerCoreResultUpdateAccessTokenAndTicket&>(result);
                  return CopyTicket(r.m_ticket, bufSize, len, buf);
                });
}

int32_t quvQonManagerCoreUpdateTicketGetResult(int32_t reqId, int32_t* code, uint32_t bufSize,
                                               uint32_t* len, uint8_t* buf) {
  return Access(reqId, code, kQuvQonResultUpdateTicket, [&](const QuvQonManagerCoreResult& result) {
    const auto& r = static_cast<const QuvQonManagerCoreResultUpdateTicket&>(result);
    return CopyTicket(r.m_ticket, bufSize, len, buf);
  });
}

int32_t quvQonManagerCoreValidateQrCodeSessionGetResult(
    int32_t reqId, int32_t* code, QuvQonSsoToken* sso, QuvQonAccessToken* access, QuvQonIdToken* id,
    QuvQonFixedAccountInfo* fixed, QuvQonVariableAccountInfo* variable,
    QuvQonParentalControlInfo* parental) {
  return Access(reqId, code, kQuvQonResultValidateQrCodeSession,
                [&](const QuvQonManagerCoreResult& result) {
                  result.GetSsoToken(sso);
                  return CopyTokensAndAccount(result, access, id, fixed, variable, parental);
                });
}

int32_t quvQonManagerCoreGetAuthorizationCodeRedirectGetResult(int32_t reqId, int32_t* code,
                                                               uint32_t bufSize, char* buf) {
  return Access(
      reqId, code, kQuvQonResultGetAuthorizationCodeRedirect,
      [&](const QuvQonManagerCoreResult& result) {
        const auto& r =
            static_cast<const QuvQonManagerCoreResultGetAuthorizationCodeRedirect&>(result);
        // The terminator needs one byte beyond the text: a 10-character redirect needs bufSize 11,
        // and 10 is refused.
        if (bufSize <= r.m_redirectSize) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
        if (buf != nullptr) {
          if (r.m_redirect != nullptr) std::memcpy(buf, r.m_redirect, r.m_redirectSize);
          // A null redirect leaves an empty string.
          buf[r.m_redirect != nullptr ? r.m_redirectSize : 0] = '\0';
        }
        return 0;
      });
}

int32_t quvQonManagerCoreGetAppAccessTokenGetResult(int32_t reqId, int32_t* code,
                                                    QuvQonAccessToken* access, QuvQonIdToken* id) {
  return Access(reqId, code, kQuvQonResultGetAppAccessToken,
                [&](const QuvQonManagerCoreResult& result) {
                  result.GeAccessToken(access);
                  result.GetIdToken(id);
                  return 0;
                });
}

int32_t quvQonManagerCoreGetGildMemberTypeGetResult(int32_t reqId, int32_t* code,
                                                    QuvQonGildMemberType* memberType) {
  return Access(
      reqId, code, kQuvQonResultGetGildMemberType, [&](const QuvQonManagerCoreResult& result) {
        CopyIfGiven(
            memberType,
            static_cast<const QuvQonManagerCoreResultGetGildMemberType&>(result).m_memberType);
        return 0;
      });
}

int32_t quvQonManagerCoreCheckGildGetResult(int32_t reqId, int32_t* code, bool* answer) {
  return Access(reqId, code, kQuvQonResultCheckGild, [&](const QuvQonManagerCoreResult& result) {
    CopyIfGiven(answer, static_cast<const QuvQonManagerCoreResultCheckGild&>(result).m_answer);
    return 0;
  });
}

// Does the lookup and type check by hand, so that a failure can report the stored result code.
// With no result and resultCode -5 it returns -5; with no result and resultCode 0 it returns
// invalid argument; a wrong type also gives way to a negative resultCode.
int32_t quvQonManagerCoreGetTitleTokenGetResult(int32_t reqId, int32_t* code,
                                                QuvQonTitleToken* token) {
  RequestRef ref(reqId);
  if (ref.Get() == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  RequestDataHold hold(ref.Get());
  const QuvQonManagerRequest& r = *ref.Get();
  if (code != nullptr) *code = r.resultCode;
  int32_t rc = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (r.result != nullptr && r.result->m_type != kQuvQonResultGetTitleToken) {
    rc = kQuvQonManagerErrorWrongType;
  } else if (r.result != nullptr) {
    CopyIfGiven(token,
                static_cast<const QuvQonManagerCoreResultGetTitleToken*>(r.result)->m_titleToken);
    return 0;
  }
  return r.resultCode < 0 ? r.resultCode : rc;
}

int32_t quvQonManagerCoreCheckSystemUpdateGetResult(int32_t reqId, int32_t* code, bool* needed,
                                                    QuvQonManagerSystemUpdateLevel* level) {
  return Access(
      reqId, code, kQuvQonResultCheckSystemUpdate, [&](const QuvQonManagerCoreResult& result) {
        const auto& r = static_cast<const QuvQonManagerCoreResultCheckSystemUpdate&>(result);
        CopyIfGiven(needed, r.m_needed);
        CopyIfGiven(level, r.m_level);
        return 0;
      });
}

int32_t quvQonManagerCoreCheckTitlePatchGetResult(int32_t reqId, int32_t* code, bool* first,
                                                  bool* second) {
  return Access(
      reqId, code, kQuvQonResultCheckTitlePatch, [&](const QuvQonManagerCoreResult& result) {
        const auto& r = static_cast<const QuvQonManagerCoreResultCheckTitlePatch&>(result);
        CopyIfGiven(first, r.m_answer1);
        CopyIfGiven(second, r.m_answer2);
        return 0;
      });
}

// Copies nothing: it only confirms that the request has a stored result of the PfAuth type, and
// writes *code.
int32_t quvQonManagerCorePfAuthGetResult(int32_t reqId, int32_t* code) {
  return Access(reqId, code, kQuvQonResultPfAuth,
                [&](const QuvQonManagerCoreResult&) { return 0; });
}
