// A user's commands: the Begin operations, the command list with its worker, and the completion
// handlers that store what an operation brought into the user's cache.
#include <string.h>

#include <cstring>

#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/core/quv_qon_manager_core.h"
#include "qon/common/core/quv_qon_manager_core_result.h"
#include "qon/common/core/quv_qon_manager_request.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/common/thread.h"
#include "qon/manager/command_list.h"
#include "qon/manager/login_svc.h"
#include "qon/manager/user_context.h"
#include "qon/manager/worker_thread_pool.h"

namespace QuvQonManager {
namespace {

// Capacity of the ticket buffer in Outputs, passed as the buffer size whenever a ticket is read
// from the store or from a request's result.
constexpr uint32_t kTicketBufferSize = 1536;

// Can return null; every Begin checks it before a placement new, and a null heap yields a null
// item or an out-of-memory result.
QuvQonAllocator* Heap() {
  return _quvQonManagerGetQonMemAllocator(kQuvQonManagerMemTypeDefault);
}

// Tokens, records and a ticket read back from a request; wiped when they go.
struct Outputs {
  QuvQonSsoToken sso{};
  QuvQonAccessToken access{};
  QuvQonIdToken id{};
  QuvQonFixedAccountInfo fixed{};
  QuvQonVariableAccountInfo variable{};
  QuvQonParentalControlInfo parental{};
  uint32_t ticketLength = 0;
  uint8_t ticket[kTicketBufferSize]{};
  Outputs() = default;
  // Clears every field, the tokens, account records and ticket bytes, whichever path leaves the
  // scope.
  ~Outputs() { explicit_bzero(this, sizeof *this); }
  // Copying is deleted so no second, unwiped object can hold the same tokens.
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;
};

// Only OnValidateDone uses this, and only for credentials: these two server codes become
// QUV_QON_MANAGER_ERROR_SIGNIN_REJECTED; any other refusal code passes through unchanged.
bool SigninRejected(int32_t code) {
  return code == kQuvQonAuthServer20 || code == kQuvQonAuthServer4165;
}

// A command's outcome: its own failure first (an abort ends it so, also one that came before it
// ran and left no result to read), then the failure to read its result, then the result's code.
int32_t Outcome(int32_t result, int32_t read, int32_t code) {
  // For example, result -5 with read -3 gives -5; result 0 with read -3 gives -3; result 0, read 0
  // and code 7 gives 7.
  return result < 0 ? result : read < 0 ? read : code;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The command list.

int32_t UserContext::queueCommand(QonManagerWorkItem* item, int32_t type, int32_t reqId, void* arg,
                                  QonMgrCommandCallback callback) {
  // A null command ends here with out-of-memory, before any record is allocated or anything
  // listed; a null completion makes addCommand use CommandFinished.
  QonMgrCommand* command = NewCommand(item, reqId, arg, callback);
  if (command == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  return addCommand(command, type, nullptr);
}

int32_t UserContext::addCommand(QonMgrCommand* command, int32_t type,
                                QonMgrFinishCallback completion) {
  // The item is taken before anything can delete the command, since every failure path below needs
  // it.
  QonManagerWorkItem* item = command->m_pWorkItem;
  // The record comes from the default allocator, not Heap(), and the completion frees it with the
  // matching free.
  auto* record = static_cast<QonMgrCommandRecord*>(
      _quvQonManagerDefaultMallocImpl(sizeof(QonMgrCommandRecord)));
  // A missing command mutex means the context has no list to join; the whole bundle is destroyed
  // so the caller never owns it after the call.
  if (record == nullptr || m_pCommandMutex == nullptr) {
    _quvQonManagerDefaultFreeImpl(record);
    delete item;
    delete command;
    return record == nullptr ? QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY
                             : QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  }
  *record = {command, m_userId, type};
  item->SetFinish(completion != nullptr ? completion : CommandFinished, record);
  // An item that already carries a token, as the request-token Begins set, keeps it; otherwise it
  // gets the user's cached SSO token and expired flag, and goes without one when the cache read
  // fails.
  if (!item->hasSsoToken()) {
    // The local copy of the cached token sits in Outputs and is wiped when this block ends.
    Outputs cached;
    int32_t expired = 0;
    if (getCachedSsoToken(&cached.sso, &expired) == 0) {
      item->SetExpiredSso(expired);
      item->SetSsoToken(&cached.sso);
    }
  }

  const int32_t reqId = command->m_reqId;
  bool listed = false;
  int32_t owner = -1;
  // The request's owner: -1 means unclaimed, so it is claimed for this user; the same user passes;
  // another user, e.g. owner 3 for user 5, is refused with UNKNOWN_STATE.
  int32_t rc = _quvQonManagerRequestGetLocalUserId(reqId, &owner);
  if (rc >= 0 && owner == -1) rc = _quvQonManagerRequestSetLocalUserId(reqId, m_userId);
  if (rc >= 0 && owner != -1 && owner != m_userId) rc = QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  QonMgrWorkerThread* worker = nullptr;
  if (rc >= 0) {
    // Links the command into the user's list and hands back the list's worker, with its status in
    // rc.
    worker = AppendCommand(m_pCommandMutex, &m_firstCommand, &m_pWorkerThread, kPurposeUser,
                           m_userId, command, &rc);
    // From here, cleanup goes through removeCommand instead of a plain delete.
    listed = true;
  }
  if (rc >= 0) {
    // Binds the request to the worker's HTTP context and template, so it runs on that worker's
    // connections.
    rc = _quvQonManagerRequestSetHttpCtxId(reqId, worker->httpCtxId(), worker->httpTemplateId());
  }
  // From a successful Enqueue on, item and command belong to the worker.
  if (rc >= 0) rc = worker->Enqueue(command);
  // On any failure nothing stays behind: the command is unlinked or deleted, the item deleted and
  // the record freed.
  if (rc < 0) {
    if (listed) {
      removeCommand(command);
    } else {
      delete command;
    }
    delete item;
    _quvQonManagerDefaultFreeImpl(record);
  }
  return rc;
}

// Completion for user commands, run on the worker.
void CommandFinished(int32_t reqId, int32_t result, void* arg) {
  auto* record = static_cast<QonMgrCommandRecord*>(arg);
  QonMgrCommand* command = record->command;
  const int32_t userId = record->userId;
  const int32_t type = record->type;
  // Callback and its argument are copied out first, because CommandDone takes the command off the
  // list and the record is freed here.
  QonMgrCommandCallback callback = command->m_callback;
  void* callbackArg = command->m_callbackArg;
  _quvQonManagerDefaultFreeImpl(record);
  LoginSvc* svc = LoginSvc::GetInstance();
  // The login service routes the result to the user context by id; without the service, or when no
  // context takes it, the result is NO_SUCH_USER.
  int32_t final = svc != nullptr ? svc->CommandDone(userId, type, result, command)
                                 : QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
  // No context took the command: it is no longer listed anywhere.
  if (final == QUV_QON_MANAGER_ERROR_NO_SUCH_USER) delete command;
  // The completion copied tokens and codes out of the request: their traces in this thread's
  // registers and dead stack go before the caller is answered.
  quv::qon::WipeThreadResidue();
  // The caller gets the mapped result, not the worker's raw one, and only after the wipe.
  if (callback != nullptr) callback(reqId, final, callbackArg);
}

int32_t UserContext::DeleteRequest(int32_t reqId) {
  // A queued or running command for this request is cancelled with result 0 before the core
  // request is deleted.
  if (m_pWorkerThread != nullptr) m_pWorkerThread->Cancel(reqId, 0);
  return quvQonManagerCoreDeleteRequest(reqId);
}

int32_t UserContext::AbortRequest(int32_t reqId) {
  if (m_pWorkerThread != nullptr) {
    // When the worker accepts the cancel its result is returned; otherwise, with no worker or a
    // refused cancel, the core aborts the request itself.
    int32_t rc = m_pWorkerThread->Cancel(reqId, kQuvQonManagerErrorAborted);
    if (rc >= 0) return rc;
  }
  return quvQonManagerCoreAbortRequest(reqId);
}

// ---------------------------------------------------------------------------------------------
// Begin operations.

int32_t UserContext::beginGate(UserSigninState lowest, bool sameEnvironment) {
  // Checks run in order, so an unknown state wins over not signed up, which wins over not signed
  // in.
  cacheCheck();
  if (!knownState(m_state)) return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  if (m_state == NOT_SIGN_UP) return QUV_QON_MANAGER_ERROR_NOT_SIGNED_UP;
  // Relies on the order of UserSigninState: any state below the lowest allowed one is refused.
  if (m_state < lowest) return QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN;
  // The extra check applies only when the caller asks for it, and its result, even a positive one,
  // stops the Begin.
  return sameEnvironment ? m_userData.CanSignin() : 0;
}

template <typename Make>
int32_t UserContext::beginQueued(UserSigninState lowest, int32_t type, int32_t reqId, void* arg,
                                 QonMgrCommandCallback callback, Make make, bool sameEnvironment) {
  // Any nonzero gate result is returned with nothing allocated and no callback.
  int32_t rc = beginGate(lowest, sameEnvironment);
  if (rc != 0) return rc;
  QuvQonAllocator* heap = Heap();
  // make runs only with a heap; a null item is still handed to queueCommand, which answers
  // out-of-memory.
  return queueCommand(heap ? make(*heap) : nullptr, type, reqId, arg, callback);
}

int32_t UserContext::answerFromCache(int32_t reqId, const QuvQonAccessToken* access,
                                     const QuvQonIdToken* id,
                                     const QuvQonVariableAccountInfo* variable,
                                     const QuvQonParentalControlInfo* parental, void* arg,
                                     QonMgrCommandCallback callback) {
  // Answers without a worker: the callback runs on the caller's thread before returning.
  int32_t code = 0;
  // A result is attached only when the request has none yet; only the non-null parts are copied
  // in, and the callback then gets 0.
  if (quvQonManagerCoreRequestIsSetResult(reqId) == 0) {
    QuvQonAllocator* heap = Heap();
    auto* result = heap ? new (*heap) QuvQonManagerCoreResultUpdateAccessToken() : nullptr;
    // Out of memory returns before the callback, so the caller gets no callback on this path.
    if (result == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
    if (access != nullptr) result->m_accessToken = *access;
    if (id != nullptr) result->m_idToken = *id;
    if (variable != nullptr) result->m_variable = *variable;
    if (parental != nullptr) result->m_parental = *parental;
    // A result the request refuses is deleted here; the refusal code goes to the callback while
    // the function still returns 0.
    code = _quvQonManagerRequestSetResult(reqId, 0, result);
    if (code < 0) delete result;
  }
  if (callback != nullptr) callback(reqId, code, arg);
  return 0;
}

int32_t UserContext::BeginGetHulToken(int32_t reqId, void* arg, QonMgrCommandCallback callback) {
  int32_t rc = beginGate(SIGNED_IN_ACTIVE);
  if (rc != 0) return rc;
  Outputs cached;
  int32_t refresh = 0;
  // A cached token that needs no refresh answers at once; a missing, stale or unreadable cache
  // falls through to the worker.
  if (getCachedVyrToken(&cached.access, &cached.id, &refresh, nullptr, nullptr) == 0 &&
      refresh == 0) {
    return answerFromCache(reqId, &cached.access, &cached.id, nullptr, nullptr, arg, callback);
  }
  QuvQonAllocator* heap = Heap();
  // Completion goes through OnTokenDone with the return-cache test, since the item may answer from
  // the cache itself.
  return queueCommand(
      heap ? new (*heap) UpdateAccessTokenWorkItem(reqId, m_userId, false) : nullptr, kGetHulToken,
      reqId, arg, callback);
}

int32_t UserContext::BeginUpdateHulToken(int32_t reqId, void* arg, QonMgrCommandCallback callback) {
  // The same item as BeginGetHulToken with its last argument true; OnTokenDone stores its result
  // without the return-cache test.
  return beginQueued(SIGNED_IN_ACTIVE, kUpdateHulToken, reqId, arg, callback,
                     [&](QuvQonAllocator& heap) -> QonManagerWorkItem* {
                       return new (heap) UpdateAccessTokenWorkItem(reqId, m_userId, true);
                     });
}

// The unnamed size argument is not used.
int32_t UserContext::BeginGetTicket(int32_t reqId, uint32_t, void* arg,
                                    QonMgrCommandCallback callback) {
  int32_t rc = beginGate(SIGNED_IN_ACTIVE);
  if (rc != 0) return rc;
  QuvQonAllocator* heap = Heap();
  if (heap == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  Outputs cached;
  int32_t refresh = 0;
  // New auth: a valid stored ticket answers directly; failing that, a usable cached access token
  // lets the item fetch only the ticket; otherwise the item fetches both.
  if (quvQonManagerCoreIsNewAuth() == 1) {
    uint32_t length = 0;
    if (getValidTicket(kTicketBufferSize, &length, reinterpret_cast<char*>(cached.ticket)) == 0) {
      // The clear-used-flag result becomes the result code attached to the request.
      int32_t code = quvQonManagerCoreRequestClearUsedFlag(reqId);
      auto* result = new (*heap) QuvQonManagerCoreResultUpdateTicket();
      if (result == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
      result->m_ticket.length = length;
      // The copy is capped at the result's data size while length keeps the stored length.
      std::memcpy(result->m_ticket.data, cached.ticket,
                  length < sizeof result->m_ticket.data ? length : sizeof result->m_ticket.data);
      int32_t attached = _quvQonManagerRequestSetResult(reqId, code, result);
      if (attached < 0) delete result;
      if (callback != nullptr) callback(reqId, attached, arg);
      return 0;
    }
    rc = getCachedVyrToken(&cached.access, nullptr, &refresh, nullptr, nullptr);
    if (rc == 0 && refresh == 0) {
      return queueCommand(new (*heap) GetTicketWorkItem(reqId, m_userId, &cached.access),
                          kGetTicket, reqId, arg, callback);
    }
    // A missing cache, or one needing refresh, leads to the combined item; any other read failure
    // is returned.
    if (rc < 0 && rc != QUV_QON_MANAGER_ERROR_NOT_CACHED) return rc;
    return queueCommand(new (*heap) GetAccessTokenAndTicketWorkItem(reqId, m_userId), kGetTicket,
                        reqId, arg, callback);
  }
  // Old auth: a cached id token that needs no refresh answers with a combined result holding only
  // that id token.
  if (getCachedVyrToken(nullptr, &cached.id, &refresh, nullptr, nullptr) == 0 && refresh == 0) {
    auto* result = new (*heap) QuvQonManagerCoreResultUpdateAccessTokenAndTicket();
    if (result == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
    result->m_idToken = cached.id;
    int32_t attached = _quvQonManagerRequestSetResult(reqId, 0, result);
    if (attached < 0) delete result;
    // A request that already holds a result counts as answered, so the callback gets 0.
    if (attached == kQuvQonManagerErrorResultSet) attached = 0;
    if (callback != nullptr) callback(reqId, attached, arg);
    return 0;
  }
  return queueCommand(new (*heap) GetAccessTokenAndTicketWorkItem(reqId, m_userId), kGetTicket,
                      reqId, arg, callback);
}

int32_t UserContext::BeginGetWebAppTokenByRequest(int32_t reqId, const char* redirectUri,
                                                  const char* scope, void* arg,
                                                  QonMgrCommandCallback callback) {
  // These Begins pass no state gate; only system initialisation is required.
  if (m_isSystemInit.load() == 0) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  Outputs request;
  // The request's temporary SSO token; a failed read returns before anything is allocated.
  int32_t rc = quvQonManagerCoreGetTemporarySsoToken(reqId, &request.sso);
  if (rc < 0) return rc;
  QuvQonAllocator* heap = Heap();
  auto* item = heap ? new (*heap) GetAccessTokenWorkItem(reqId, redirectUri, scope, true) : nullptr;
  // The item carries the request's token, so addCommand does not put the user's cached one in its
  // place.
  if (item != nullptr) item->SetSsoToken(&request.sso);
  return queueCommand(item, kGetWebAppTokenByRequest, reqId, arg, callback);
}

int32_t UserContext::BeginSignin(int32_t reqId, void* arg, QonMgrCommandCallback callback) {
  return beginQueued(SIGNED_OUT_VALID_SSO, kSignin, reqId, arg, callback,
                     [&](QuvQonAllocator& heap) -> QonManagerWorkItem* {
                       return new (heap) SigninWorkItem(reqId, m_userId);
                     });
}

int32_t UserContext::BeginValidateCredential(int32_t reqId, const QuvQonLoginId* loginId,
                                             const QuvQonPassword* password, void* arg,
                                             QonMgrCommandCallback callback) {
  // Allowed from the invalid-SSO signed-out state up, and only where the user data's CanSignin
  // check also passes.
  return beginQueued(
      SIGNED_OUT_INVALID_SSO, kValidateCredential, reqId, arg, callback,
      [&](QuvQonAllocator& heap) -> QonManagerWorkItem* {
        return new (heap) ValidateCredentialWorkItem(reqId, m_userId, loginId, password);
      },
      true);
}

int32_t UserContext::BeginValidateQrCodeSession(int32_t reqId, const QuvQonQrCodeSession* session,
                                                void* arg, QonMgrCommandCallback callback) {
  return beginQueued(
      SIGNED_OUT_INVALID_SSO, kValidateQrCodeSession, reqId, arg, callback,
      [&](QuvQonAllocator& heap) -> QonManagerWorkItem* {
        return new (heap) ValidateQrCodeSessionWorkItem(reqId, m_userId, session);
      },
      true);
}

int32_t UserContext::BeginRevalidatePassword(int32_t reqId, const QuvQonLoginId* loginId,
                                             const QuvQonPassword* password, void* arg,
                                             QonMgrCommandCallback callback) {
  // Same item as credential validation, but only for an active signed-in user; both share
  // OnValidateDone.
  return beginQueued(
      SIGNED_IN_ACTIVE, kRevalidatePassword, reqId, arg, callback,
      [&](QuvQonAllocator& heap) -> QonManagerWorkItem* {
        return new (heap) ValidateCredentialWorkItem(reqId, m_userId, loginId, password);
      },
      true);
}

int32_t UserContext::BeginCheckSignin(int32_t reqId, void* arg, QonMgrCommandCallback callback) {
  int32_t rc = beginGate(SIGNED_OUT_VALID_SSO);
  if (rc != 0) return rc;
  // Already signed in: answered at once with result code 0 set on the request and the callback run
  // on this thread.
  if (m_state == SIGNED_IN_ACTIVE || m_state == SIGNED_IN_BG) {
    rc = quvQonManagerCoreSetResultCode(reqId, 0);
    if (rc < 0) return rc;
    if (callback != nullptr) callback(reqId, 0, arg);
    return 0;
  }
  QuvQonAllocator* heap = Heap();
  // Otherwise the worker checks, and OnCheckSigninDone stores what it brings.
  return queueCommand(heap ? new (*heap) CheckSigninWorkItem(reqId, m_userId) : nullptr,
                      kCheckSignin, reqId, arg, callback);
}

int32_t UserContext::BeginGetAuthorizationCode(int32_t reqId, const QuvQonClientId* clientId,
                                               const char* redirectUri, const char* scope, int32_t,
                                               void* arg, QonMgrCommandCallback callback) {
  // The trailing int argument is not used.
  return beginQueued(SIGNED_IN_ACTIVE, kGetAuthorizationCode, reqId, arg, callback,
                     [&](QuvQonAllocator& heap) -> QonManagerWorkItem* {
                       return new (heap) GetAuthorizationCodeWorkItem(reqId, m_userId, clientId,
                                                                      redirectUri, scope);
                     });
}

int32_t UserContext::BeginGetAuthorizationCodeRedirect(int32_t reqId,
                                                       const QuvQonClientId* clientId,
                                                       const char* redirectUri, const char* scope,
                                                       const char* state, void* arg,
                                                       QonMgrCommandCallback callback) {
  return beginQueued(SIGNED_IN_ACTIVE, kGetAuthorizationCodeRedirect, reqId, arg, callback,
                     [&](QuvQonAllocator& heap) -> QonManagerWorkItem* {
                       // The third constructor argument is always null here.
                       return new (heap) GetAuthorizationCodeRedirectWorkItem(
                           reqId, m_userId, nullptr, clientId, redirectUri, scope, state);
                     });
}

int32_t UserContext::BeginGetAppAccessToken(int32_t reqId, const char* redirectUri,
                                            const char* scope, void* arg,
                                            QonMgrCommandCallback callback) {
  return beginQueued(SIGNED_OUT_VALID_SSO, kGetAppAccessToken, reqId, arg, callback,
                     [&](QuvQonAllocator& heap) -> QonManagerWorkItem* {
                       // Last argument false, where BeginGetWebAppTokenByRequest passes true.
                       return new (heap) GetAccessTokenWorkItem(reqId, redirectUri, scope, false);
                     });
}

// Sets use to the cached access token only when it is present and needs no refresh; a missing
// cache gives null so the item gets its own; other read failures are returned.
int32_t UserContext::accessForItem(QuvQonAccessToken* access, const QuvQonAccessToken** use) {
  int32_t refresh = 0;
  int32_t rc = getCachedVyrToken(access, nullptr, &refresh, nullptr, nullptr);
  if (rc < 0 && rc != QUV_QON_MANAGER_ERROR_NOT_CACHED) return rc;
  *use = rc == 0 && refresh == 0 ? access : nullptr;
  return 0;
}

int32_t UserContext::BeginGetGildMemberType(int32_t reqId, void* arg,
                                            QonMgrCommandCallback callback) {
  // Declared before the gate so the access copy that use may point to stays in wiped storage until
  // queueCommand returns.
  Outputs cached;
  const QuvQonAccessToken* use = nullptr;
  int32_t rc = beginGate(SIGNED_IN_ACTIVE);
  if (rc == 0) rc = accessForItem(&cached.access, &use);
  if (rc != 0) return rc;
  QuvQonAllocator* heap = Heap();
  return queueCommand(heap ? new (*heap) GetGildMemberTypeWorkItem(reqId, m_userId, use) : nullptr,
                      kGetGildMemberType, reqId, arg, callback);
}

int32_t UserContext::BeginCheckGild(int32_t reqId, uint64_t feature,
                                    const QuvQonTitleToken* titleToken, void* arg,
                                    QonMgrCommandCallback callback) {
  Outputs cached;
  const QuvQonAccessToken* use = nullptr;
  int32_t rc = beginGate(SIGNED_IN_ACTIVE);
  if (rc == 0) rc = accessForItem(&cached.access, &use);
  if (rc != 0) return rc;
  QuvQonAllocator* heap = Heap();
  return queueCommand(
      heap ? new (*heap) CheckGildWorkItem(reqId, m_userId, feature, titleToken, use) : nullptr,
      kCheckGild, reqId, arg, callback);
}

int32_t UserContext::beginAccountInfo(int32_t reqId, int32_t type, void* arg,
                                      QonMgrCommandCallback callback) {
  int32_t rc = beginGate(SIGNED_IN_ACTIVE);
  if (rc != 0) return rc;
  Outputs cached;
  int32_t refresh = 0;
  // The parental record is read from the cache, and answered, only for the parental-control type.
  bool parental = type == kGetParentalControlInfo;
  rc = getCachedVyrToken(nullptr, nullptr, &refresh, &cached.variable,
                         parental ? &cached.parental : nullptr);
  if (rc == 0 && refresh == 0) {
    return answerFromCache(reqId, nullptr, nullptr, &cached.variable,
                           parental ? &cached.parental : nullptr, arg, callback);
  }
  if (rc < 0 && rc != QUV_QON_MANAGER_ERROR_NOT_CACHED) return rc;
  QuvQonAllocator* heap = Heap();
  // The caller's type goes to the command, so completion reaches OnAccountInfoDone rather than
  // OnTokenDone.
  return queueCommand(
      heap ? new (*heap) UpdateAccessTokenWorkItem(reqId, m_userId, false) : nullptr, type, reqId,
      arg, callback);
}

int32_t UserContext::BeginGetVariableAccountInfo(int32_t reqId, void* arg,
                                                 QonMgrCommandCallback callback) {
  return beginAccountInfo(reqId, kGetVariableAccountInfo, arg, callback);
}

int32_t UserContext::BeginGetParentalControlInfo(int32_t reqId, void* arg,
                                                 QonMgrCommandCallback callback) {
  return beginAccountInfo(reqId, kGetParentalControlInfo, arg, callback);
}

int32_t UserContext::BeginGetGameTitleToken(int32_t reqId, const QuvQonTitleId* titleId,
                                            int32_t flag, void* arg,
                                            QonMgrCommandCallback callback) {
  int32_t rc = beginGate(SIGNED_IN_ACTIVE);
  if (rc != 0) return rc;
  QuvQonId qonId{};
  // The user's id is needed by the item; a failure to get it stops the Begin.
  rc = GetQonIdNB(&qonId);
  if (rc < 0) return rc;
  QuvQonAllocator* heap = Heap();
  return queueCommand(
      heap ? new (*heap) GetGameTitleTokenWorkItem(reqId, &qonId.handle, titleId, flag) : nullptr,
      kGetGameTitleToken, reqId, arg, callback);
}

int32_t UserContext::BeginCheckTitleSystemUpdate(int32_t reqId, const char* version, bool flag,
                                                 void* arg, QonMgrCommandCallback callback) {
  return beginQueued(SIGNED_IN_ACTIVE, kCheckTitleSystemUpdate, reqId, arg, callback,
                     [&](QuvQonAllocator& heap) -> QonManagerWorkItem* {
                       return new (heap) CheckTitleSystemUpdateWorkItem(reqId, version, flag);
                     });
}

int32_t UserContext::BeginCheckTitlePatch(int32_t reqId, const char* titleId, const char* version,
                                          const char* contentId, bool flag, void* arg,
                                          QonMgrCommandCallback callback) {
  return beginQueued(SIGNED_IN_ACTIVE, kCheckTitlePatch, reqId, arg, callback,
                     [&](QuvQonAllocator& heap) -> QonManagerWorkItem* {
                       return new (heap)
                           CheckTitlePatchWorkItem(reqId, titleId, version, contentId, flag);
                     });
}

int32_t UserContext::BeginLoginGetWebAccessTokenByClientId(int32_t reqId,
                                                           const QuvQonClientId* clientId,
                                                           const char* redirectUri,
                                                           const char* scope, void* arg,
                                                           QonMgrCommandCallback callback) {
  if (m_isSystemInit.load() == 0) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  Outputs request;
  // Uses the request's own SSO token, not the temporary one BeginGetWebAppTokenByRequest reads.
  int32_t rc = _quvQonManagerRequestGetSsoToken(reqId, &request.sso);
  if (rc < 0) return rc;
  QuvQonAllocator* heap = Heap();
  auto* item = heap ? new (*heap)
                          GetAccessTokenByClientIdWorkItem(reqId, clientId, redirectUri, scope)
                    : nullptr;
  if (item != nullptr) item->SetSsoToken(&request.sso);
  return queueCommand(item, kLoginGetWebAccessTokenByClientId, reqId, arg, callback);
}

// ---------------------------------------------------------------------------------------------
// Completion.

int32_t UserContext::CommandDone(int32_t type, int32_t result, QonMgrCommand* command) {
  // Types without a branch keep the worker's result as it is.
  int32_t final = result;
  switch (type) {
    case kGetHulToken:
      final = OnTokenDone(result, command, true);
      break;
    case kUpdateHulToken:
    case kSignin:
      final = OnTokenDone(result, command, false);
      break;
    case kGetTicket:
      final = OnGetTicketDone(result, command);
      break;
    case kGetWebAppTokenByRequest:
    case kGetGameTitleToken:
    case kCheckTitleSystemUpdate:
    case kCheckTitlePatch:
    case kLoginGetWebAccessTokenByClientId:
      // Only failures pass; any non-negative result, e.g. 5, becomes 0.
      final = result < 0 ? result : 0;
      break;
    case kValidateCredential:
    case kRevalidatePassword:
      final = OnValidateDone(result, command, false);
      break;
    case kValidateQrCodeSession:
      final = OnValidateDone(result, command, true);
      break;
    case kCheckSignin:
      final = OnCheckSigninDone(result, command);
      break;
    case kGetAuthorizationCode:
      final = OnGetAuthorizationCodeDone(result, command);
      break;
    case kGetAuthorizationCodeRedirect:
      final = OnGetAuthorizationCodeRedirectDone(result, command);
      break;
    case kGetAppAccessToken:
      final = OnGetAppAccessTokenDone(result, command);
      break;
    case kGetGildMemberType:
    case kCheckGild:
      final = OnGildDone(type, result, command);
      break;
    case kGetVariableAccountInfo:
    case kGetParentalControlInfo:
      final = OnAccountInfoDone(result, command);
      break;
    default:
      break;
  }
  // The sign-out check relies on the numeric order of the type constants: only types from
  // kGetHulToken to kLoginGetWebAccessTokenByClientId take part.
  if (final < 0 && type >= kGetHulToken && type <= kLoginGetWebAccessTokenByClientId) {
    forceSignoutOnError(type, final);
  }
  // A command of any type is taken off the list, so that none is left behind.
  removeCommand(command);
  return final;
}

// fixed is dereferenced and must not be null.
int32_t UserContext::storeAndSignin(const QuvQonAccessToken* access, const QuvQonIdToken* id,
                                    const QuvQonFixedAccountInfo* fixed,
                                    const QuvQonVariableAccountInfo* variable,
                                    const QuvQonParentalControlInfo* parental) {
  // The account id must match the user's before any token is stored.
  int32_t rc = m_userData.CheckAccountId(&fixed->accountId);
  if (rc < 0) return rc;
  return refreshVyrToken(access, id, fixed, variable, parental);
}

int32_t UserContext::OnTokenDone(int32_t result, QonMgrCommand* command, bool fromCacheTest) {
  if (result < 0) return result;
  const int32_t reqId = command->m_reqId;
  // A request the item answered from the cache has nothing new to store.
  if (fromCacheTest) {
    int32_t fromCache = 0;
    if (_quvQonManagerRequestIsReturnCache(reqId, &fromCache) == 0 && fromCache != 0) return 0;
  }
  Outputs out;
  int32_t code = 0;
  int32_t rc = quvQonManagerCoreUpdateAccessTokenResult(reqId, &code, &out.access, &out.id,
                                                        &out.fixed, &out.variable, &out.parental);
  if (rc < 0) return rc;
  // A failing result code ends the branch before anything is stored; a non-negative code is
  // returned after storing.
  if (code < 0) return code;
  rc = storeAndSignin(&out.access, &out.id, &out.fixed, &out.variable, &out.parental);
  return rc < 0 ? rc : code;
}

int32_t UserContext::OnGetTicketDone(int32_t result, QonMgrCommand* command) {
  if (result < 0) return result;
  const int32_t reqId = command->m_reqId;
  QuvQonManagerCoreResultType type;
  // The result type tells which item ran: the combined fetch or the ticket-only fetch.
  int32_t rc = quvQonManagerCoreRequestGetResultType(reqId, &type);
  if (rc < 0) return rc;
  Outputs out;
  int32_t code = 0;
  if (type == kQuvQonResultUpdateAccessTokenAndTicket) {
    rc = quvQonManagerCoreUpdateAccessTokenAndTicketGetResult(
        reqId, &code, &out.access, &out.id, &out.fixed, &out.variable, &out.parental,
        kTicketBufferSize, &out.ticketLength, out.ticket);
    if (rc < 0) return rc;
    if (code < 0) return code;
    // The combined result refreshes the tokens directly, without the account-id check that
    // storeAndSignin does.
    rc = refreshVyrToken(&out.access, &out.id, &out.fixed, &out.variable, &out.parental);
    if (rc < 0) return rc;
  } else if (type == kQuvQonResultUpdateTicket) {
    rc = quvQonManagerCoreUpdateTicketGetResult(reqId, &code, kTicketBufferSize, &out.ticketLength,
                                                out.ticket);
    if (rc < 0) return rc;
    if (code < 0) return code;
  } else {
    return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  }
  // Tickets are stored only under new auth, and an empty one is refused.
  if (quvQonManagerCoreIsNewAuth() == 1) {
    if (out.ticketLength == 0) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    rc = m_userData.StoreTicket(reinterpret_cast<const char*>(out.ticket), out.ticketLength);
    if (rc < 0) return rc;
  }
  return code;
}

int32_t UserContext::OnValidateDone(int32_t result, QonMgrCommand* command, bool qrCode) {
  const int32_t reqId = command->m_reqId;
  Outputs out;
  int32_t code = 0;
  // The result is read even when the command failed, since Outcome still ranks the failures.
  int32_t rc = qrCode ? quvQonManagerCoreValidateQrCodeSessionGetResult(
                            reqId, &code, &out.sso, &out.access, &out.id, &out.fixed, &out.variable,
                            &out.parental)
                      : quvQonManagerCoreValidateCredentialGetResult(
                            reqId, &code, &out.sso, &out.access, &out.id, &out.fixed, &out.variable,
                            &out.parental);
  int32_t final = Outcome(result, rc, code);
  // For example, a credential refusal with server code 20 reaches the caller as SIGNIN_REJECTED.
  if (final < 0 && !qrCode && SigninRejected(final)) final = QUV_QON_MANAGER_ERROR_SIGNIN_REJECTED;
  bool storeFailed = false;
  if (final >= 0) {
    // A success is only accepted with a nonzero account id, a non-empty id handle and a non-empty
    // SSO token.
    if (out.fixed.accountId == 0 || out.fixed.id.handle.data[0] == '\0' ||
        out.sso.token[0] == '\0') {
      final = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    } else if ((rc = m_userData.CheckAccountId(&out.fixed.accountId)) < 0) {
      final = rc;
    } else if ((rc = m_userData.StoreAccountData(&out.fixed)) < 0) {
      final = rc;
      storeFailed = true;
    } else if ((rc = m_userData.StoreSsoToken(&out.sso, &out.fixed.id)) < 0 ||
               (rc = refreshVyrToken(&out.access, &out.id, &out.fixed, &out.variable,
                                     &out.parental)) < 0) {
      final = rc;
    }
  }
  // Failures are written back as the request's result code, except when storing the account data
  // failed.
  if (final < 0 && !storeFailed) quvQonManagerCoreSetResultCode(reqId, final);
  return final;
}

int32_t UserContext::OnCheckSigninDone(int32_t result, QonMgrCommand* command) {
  const int32_t reqId = command->m_reqId;
  int32_t fromCache = 0;
  // A failed read of the return-cache flag is returned as is, without writing a result code.
  int32_t rc = _quvQonManagerRequestIsReturnCache(reqId, &fromCache);
  if (rc < 0) return rc;
  // A cached answer with no failure needs nothing stored.
  if (fromCache != 0 && result >= 0) return 0;
  Outputs out;
  int32_t code = 0;
  rc = quvQonManagerCoreCheckSigninGetResult(reqId, &code, &out.access, &out.id, &out.fixed,
                                             &out.variable, &out.parental);
  int32_t final = Outcome(result, rc, code);
  if (final >= 0) {
    // Unlike validation, no SSO token is required here.
    if (out.fixed.accountId == 0 || out.fixed.id.handle.data[0] == '\0') {
      final = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    } else if ((rc = storeAndSignin(&out.access, &out.id, &out.fixed, &out.variable,
                                    &out.parental)) < 0) {
      final = rc;
    }
  }
  // Every failure here is written back as the request's result code.
  if (final < 0) quvQonManagerCoreSetResultCode(reqId, final);
  return final;
}

int32_t UserContext::OnGetAuthorizationCodeDone(int32_t result, QonMgrCommand* command) {
  const int32_t reqId = command->m_reqId;
  int32_t code = 0;
  QuvQonAuthorizationCode authCode{};
  // The code is read only to check it is present, then wiped.
  int32_t rc = quvQonManagerCoreGetAuthorizationCodeGetResult(reqId, &code, &authCode);
  int32_t final = Outcome(result, rc, code);
  if (final >= 0 && authCode.code[0] == '\0') final = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  explicit_bzero(&authCode, sizeof authCode);
  if (final < 0) quvQonManagerCoreSetResultCode(reqId, final);
  return final;
}

int32_t UserContext::OnGetAuthorizationCodeRedirectDone(int32_t result, QonMgrCommand* command) {
  const int32_t reqId = command->m_reqId;
  int32_t code = 0;
  // Zero capacity and a null buffer: only the result code is read.
  int32_t rc = quvQonManagerCoreGetAuthorizationCodeRedirectGetResult(reqId, &code, 0, nullptr);
  int32_t final = Outcome(result, rc, code);
  if (final < 0) quvQonManagerCoreSetResultCode(reqId, final);
  return final;
}

int32_t UserContext::OnGetAppAccessTokenDone(int32_t result, QonMgrCommand* command) {
  if (result < 0) return result;
  int32_t code = 0;
  // Only the code is read; both token outputs are null.
  int32_t rc =
      quvQonManagerCoreGetAppAccessTokenGetResult(command->m_reqId, &code, nullptr, nullptr);
  return rc < 0 ? rc : code;
}

int32_t UserContext::OnGildDone(int32_t type, int32_t result, QonMgrCommand* command) {
  if (result < 0) return result;
  int32_t code = 0;
  int32_t rc;
  if (type == kGetGildMemberType) {
    QuvQonGildMemberType member = 0;
    // The member type and the check's answer are read only so the code can be returned; their
    // values are dropped.
    rc = quvQonManagerCoreGetGildMemberTypeGetResult(command->m_reqId, &code, &member);
  } else {
    bool answer = false;
    rc = quvQonManagerCoreCheckGildGetResult(command->m_reqId, &code, &answer);
  }
  return rc < 0 ? rc : code;
}

int32_t UserContext::OnAccountInfoDone(int32_t result, QonMgrCommand* command) {
  if (result < 0) return result;
  Outputs out;
  int32_t code = 0;
  // Read only for its code; the records land in Outputs and are wiped on return.
  int32_t rc = quvQonManagerCoreUpdateAccessTokenResult(command->m_reqId, &code, nullptr, nullptr,
                                                        &out.fixed, &out.variable, &out.parental);
  return rc < 0 ? rc : code;
}

}  // namespace QuvQonManager
