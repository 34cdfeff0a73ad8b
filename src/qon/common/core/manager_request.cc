/*
 * Keeps the account manager's request records in one process-wide list, and offers C-style entry
 * points that create, look up, flag, abort and delete them by integer id. Every entry point goes
 * through s_list, a RequestList shaped by ManagerListTraits, which supplies the record type, id
 * bounds, error codes, lock names, allocator and logging hooks. Field writers use WithRecord,
 * which runs a lambda on the record found by id and returns the lambda's code. The login accessors
 * first check that the record's result is a login result. Init must succeed before the other calls
 * work, and Term ends the list.
 */
#include <cstring>

#include "http/quv_http.h"
#include "qon/common/core/quv_qon_manager_request.h"
#include "qon/common/core/request_list.h"
#include "qon/common/qon_log.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/common/thread.h"

namespace {

// Tag at the head of each log line from here, as in "[QonMgrCoreReq\t]
// _quvQonManagerInitRequestList() ...".
constexpr const char* kTag = "QonMgrCoreReq";

// Compile-time policy for RequestList. It names the record type and where each record keeps its
// data lock. It also gives the id bounds, the codes returned for a full id space, a second result
// and an aborted request, and the memory, logging and abort hooks the list calls back into.
struct ManagerListTraits {
  using Record = QuvQonManagerRequest;
  // A member pointer, so the generic list can lock any record's own data lock without knowing the
  // record type.
  static constexpr quv::qon::Mutex* Record::*kDataLock = &Record::dataLock;
  // The first record's prev link reports this id, so the anchor sits ahead of every real request.
  static constexpr int32_t kIdAnchor = kQuvQonManagerRequestIdAnchor;
  static constexpr int32_t kIdLast = kQuvQonManagerRequestIdLast;
  static constexpr int32_t kErrorNoFreeId = kQuvQonManagerErrorNoFreeId;
  static constexpr int32_t kErrorResultSet = kQuvQonManagerErrorResultSet;
  static constexpr int32_t kErrorAborted = kQuvQonManagerErrorAborted;
  // Names handed to the list lock and to each record's data lock when they are created.
  static constexpr const char* kListLockName = "QuvQonManagerReqList";
  static constexpr const char* kDataLockName = "QuvQonManagerReq";
  static QuvQonAllocator* Allocator() {
    return _quvQonManagerGetQonMemAllocator(kQuvQonManagerMemTypeDefault);
  }
  static void* Malloc(uint32_t size) { return _quvQonManagerDefaultMallocImpl(size); }
  static void Free(void* block) { _quvQonManagerDefaultFreeImpl(block); }
  // Called with "list" or "abort" when Init cannot get that lock; Init then returns
  // QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY.
  static void LockRefused(const char* which) {
    quv::qon::ModuleLog(kTag, "_quvQonManagerInitRequestList",
                        "Cannot allocate QuvQonManagerMutex for %s\n", which);
  }
  // Hook through which the list asks the core to abort a request by id.
  static int32_t AbortRequest(int32_t reqId) { return quvQonManagerCoreAbortRequest(reqId); }
};

// constinit makes the list statically initialised, so it exists before any caller's constructors
// run. It stays unusable until _quvQonManagerInitRequestList.
constinit quv::qon::RequestList<ManagerListTraits> s_list;

// Runs f on the record with reqId and passes f's return code back, so each lambda below decides
// the accessor's result.
template <class F>
int32_t WithRecord(int32_t reqId, F f) {
  return s_list.With(reqId, f);
}

// As WithRecord, for the login accessors: the result must be a login request's.
template <class F>
int32_t WithLoginResult(int32_t reqId, F f) {
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    // This check covers two refused cases: no result at all (never set, or cleared by the core)
    // and a result of another kind, such as a bind result. Both give INVALID_ARGUMENT, and the
    // static_cast below is reached only after the type check passes.
    if (r.result == nullptr || r.result->m_type != kQuvQonResultLoginRequest)
      return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    return f(*static_cast<QuvQonManagerCoreResultLoginRequest*>(r.result));
  });
}

// A null destination is skipped, so getters can fetch only the parts the caller asks for. The copy
// is a raw byte copy of the whole struct.
template <class Record>
void CopyIfGiven(Record* out, const Record& record) {
  if (out != nullptr) std::memcpy(out, &record, sizeof record);
}

// When cancel is true the request is flagged canceled as well as aborted. The lambda aborts each
// sub-request registered on the record. rc is overwritten each time, so the last abort made
// decides the answer: HTTP over auth token over auth core. For example, a successful auth abort
// followed by an HTTP id the client does not know returns the HTTP error.
int32_t abortRequest(int32_t reqId, bool cancel) {
  return s_list.Abort(reqId, cancel, [](QuvQonManagerRequest& r) {
    int32_t rc = 0;
    if (r.authCoreReq != nullptr) rc = quvQonAuthCoreAbortRequest(r.authCoreReq);
    if (r.authTokenReq != nullptr) rc = quvQonAuthTokenAbortRequest(r.authTokenReq);
    if (r.httpRequestId != 0) rc = quvHttpAbortRequest(r.httpRequestId);
    return rc;
  });
}

}  // namespace

namespace quv::qon {

// Locks the record's data lock for the lifetime of this object; request must be non-null and must
// outlive the hold.
RequestDataHold::RequestDataHold(QuvQonManagerRequest* request) : lock_(request->dataLock) {
  lock_->Lock();
}

// Unlocks the data lock taken in the constructor, so leaving scope by any path releases it.
RequestDataHold::~RequestDataHold() {
  lock_->Unlock();
}

}  // namespace quv::qon

// A second call returns QUV_QON_MANAGER_ERROR_ALREADY_CREATED and leaves the list working. If
// either lock cannot be had, the call returns OUT_OF_MEMORY and gives back the lock already taken.
int32_t _quvQonManagerInitRequestList() {
  return s_list.Init();
}

// Deletes every request and both list locks. It returns NOT_INITIALIZED if the list is not live.
int32_t _quvQonManagerTermRequestList() {
  return s_list.Term();
}

// Flags only the requests present now; a request created afterwards starts unaborted.
int32_t _quvQonManagerAbortRequestList() {
  return s_list.AbortAll();
}

// Returns the smallest free id from 0x10000001 up, placed in id order, or a negative error such as
// NOT_INITIALIZED. The lambda fills in the creator's fields on the new record.
int32_t _quvQonManagerCreateRequest(int32_t localUserId, int32_t isLogin) {
  return s_list.Create([&](QuvQonManagerRequest& r) {
    r.localUserId = localUserId;
    r.isLogin = isLogin;
  });
}

// Clears *out before the lookup, so it is null on failure. Each success holds the record and must
// be paired with _quvQonManagerDecrementRequestRef. A null out, an unknown id or a deleted id is
// refused with INVALID_ARGUMENT.
int32_t _quvQonManagerGetRequest(int32_t reqId, QuvQonManagerRequest** out) {
  return s_list.Get(reqId, out);
}

// Accepts null. The last release of a deleted record frees it together with its result.
void _quvQonManagerDecrementRequestRef(QuvQonManagerRequest* request) {
  s_list.Release(request);
}

// The id becomes invisible at once and the record is flagged deleted and aborted. Its memory waits
// for the last holder's release.
int32_t _quvQonManagerDeleteRequest(int32_t reqId) {
  return s_list.Delete(reqId);
}

// Only the first result is kept; a second returns kQuvQonManagerErrorResultSet. In that case the
// list does not take the second result, which stays the caller's to free.
int32_t _quvQonManagerRequestSetResult(int32_t reqId, int32_t code,
                                       QuvQonManagerCoreResult* result) {
  return s_list.SetResult(reqId, code, result);
}

int32_t _quvQonManagerRequestSetResultCode(int32_t reqId, int32_t code) {
  return s_list.SetResultCode(reqId, code);
}

int32_t _quvQonManagerRequestGetResultCode(int32_t reqId, int32_t* code) {
  return s_list.GetResultCode(reqId, code);
}

int32_t _quvQonManagerRequestSetReturnCache(int32_t reqId, int32_t flag) {
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    r.returnCache = flag;
    return 0;
  });
}

int32_t _quvQonManagerRequestIsReturnCache(int32_t reqId, int32_t* flag) {
  return s_list.Read(reqId, flag, &QuvQonManagerRequest::returnCache);
}

// Both ids are overwritten on every call, with no set-once check.
int32_t _quvQonManagerRequestSetHttpCtxId(int32_t reqId, int32_t httpCtxId,
                                          int32_t httpTemplateId) {
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    r.httpCtxId = httpCtxId;
    r.httpTemplateId = httpTemplateId;
    return 0;
  });
}

int32_t _quvQonManagerRequestSetTimeout(int32_t reqId, int32_t resolveRetry,
                                        uint32_t resolveTimeout, uint32_t connectTimeout,
                                        uint32_t sendTimeout, uint32_t recvTimeout) {
  return s_list.SetTimeout(reqId, resolveRetry, resolveTimeout, connectTimeout, sendTimeout,
                           recvTimeout);
}

// Refused once a user id is set. A request created with -1 accepts exactly one id; one created
// with a real id accepts none.
int32_t _quvQonManagerRequestSetLocalUserId(int32_t reqId, int32_t localUserId) {
  return s_list.SetLocalUserId(reqId, localUserId);
}

int32_t _quvQonManagerRequestGetLocalUserId(int32_t reqId, int32_t* localUserId) {
  return s_list.GetLocalUserId(reqId, localUserId);
}

int32_t _quvQonManagerRequestSetSession(int32_t reqId, void* session) {
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    r.session = session;
    return 0;
  });
}

int32_t _quvQonManagerRequestGetSession(int32_t reqId, void** session) {
  return s_list.Read(reqId, session, &QuvQonManagerRequest::session);
}

// Set-once: a non-zero id must be cleared before a new one is accepted.
int32_t _quvQonManagerRequestSetCommunityBasicId(int32_t reqId, int32_t id) {
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    if (r.communityBasicId != 0) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    r.communityBasicId = id;
    return 0;
  });
}

int32_t _quvQonManagerRequestClearCommunityBasicId(int32_t reqId) {
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    r.communityBasicId = 0;
    return 0;
  });
}

// One auth core sub-request at a time; registering the same pointer twice is refused too. This
// pointer is what an abort reaches, so clear it before destroying the sub-request.
int32_t _quvQonManagerRequestSetQonAuthCoreReqId(int32_t reqId, QuvQonAuthCoreRequest* sub) {
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    if (r.authCoreReq != nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    r.authCoreReq = sub;
    return 0;
  });
}

int32_t _quvQonManagerRequestClearQonAuthCoreReqId(int32_t reqId) {
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    r.authCoreReq = nullptr;
    return 0;
  });
}

// Same set-once rule as the auth core sub-request; this pointer is aborted after the auth core one
// and before the HTTP request.
int32_t _quvQonManagerRequestSetQonAuthTokenReqId(int32_t reqId, QuvQonAuthTokenRequest* sub) {
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    if (r.authTokenReq != nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    r.authTokenReq = sub;
    return 0;
  });
}

int32_t _quvQonManagerRequestClearQonAuthTokenReqId(int32_t reqId) {
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    r.authTokenReq = nullptr;
    return 0;
  });
}

// A second registration is refused while one is held; clear it first.
int32_t _quvQonManagerRequestSetHttpRequestId(int32_t reqId, int32_t connectionId,
                                              int32_t requestId) {
  return s_list.SetHttpRequestId(reqId, connectionId, requestId);
}

int32_t _quvQonManagerRequestClearHttpRequestId(int32_t reqId) {
  return s_list.ClearHttpRequestId(reqId);
}

// RequestRef holds the record for this scope. An unknown or deleted id yields 0, not an error
// code.
int32_t _quvQonManagerRequestIsLoginRequest(int32_t reqId) {
  quv::qon::RequestRef ref(reqId);
  return ref.Get() != nullptr && ref.Get()->isLogin != 0 ? 1 : 0;
}

// The null check comes before the lookup, so a null token never reaches the record.
int32_t _quvQonManagerRequestSetSsoToken(int32_t reqId, const QuvQonSsoToken* token) {
  if (token == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return WithLoginResult(reqId, [&](QuvQonManagerCoreResultLoginRequest& l) {
    l.m_ssoToken = *token;
    return 0;
  });
}

int32_t _quvQonManagerRequestGetSsoToken(int32_t reqId, QuvQonSsoToken* token) {
  if (token == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return WithLoginResult(reqId, [&](QuvQonManagerCoreResultLoginRequest& l) {
    *token = l.m_ssoToken;
    return 0;
  });
}

// All three parts are required; one null refuses the whole write, and the stored values stay as
// they were.
int32_t _quvQonManagerRequestSetAccountInfo(int32_t reqId, const QuvQonFixedAccountInfo* fixed,
                                            const QuvQonVariableAccountInfo* variable,
                                            const QuvQonParentalControlInfo* parental) {
  if (fixed == nullptr || variable == nullptr || parental == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return WithLoginResult(reqId, [&](QuvQonManagerCoreResultLoginRequest& l) {
    l.m_fixed = *fixed;
    l.m_variable = *variable;
    l.m_parental = *parental;
    return 0;
  });
}

int32_t _quvQonManagerRequestGetAccountInfo(int32_t reqId, QuvQonFixedAccountInfo* fixed,
                                            QuvQonVariableAccountInfo* variable,
                                            QuvQonParentalControlInfo* parental) {
  return WithLoginResult(reqId, [&](QuvQonManagerCoreResultLoginRequest& l) {
    CopyIfGiven(fixed, l.m_fixed);
    CopyIfGiven(variable, l.m_variable);
    CopyIfGiven(parental, l.m_parental);
    return 0;
  });
}

int32_t _quvQonManagerRequestSetAccessToken(int32_t reqId, const QuvQonAccessToken* access,
                                            const QuvQonIdToken* id) {
  if (access == nullptr || id == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return WithLoginResult(reqId, [&](QuvQonManagerCoreResultLoginRequest& l) {
    l.m_accessToken = *access;
    l.m_idToken = *id;
    return 0;
  });
}

int32_t _quvQonManagerRequestGetAccessToken(int32_t reqId, QuvQonAccessToken* access,
                                            QuvQonIdToken* id) {
  return WithLoginResult(reqId, [&](QuvQonManagerCoreResultLoginRequest& l) {
    CopyIfGiven(access, l.m_accessToken);
    CopyIfGiven(id, l.m_idToken);
    return 0;
  });
}

int32_t _quvQonManagerRequestSetAuthCode(int32_t reqId, const QuvQonAuthorizationCode* code) {
  if (code == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return WithLoginResult(reqId, [&](QuvQonManagerCoreResultLoginRequest& l) {
    l.m_authCode = *code;
    return 0;
  });
}

int32_t _quvQonManagerRequestGetAuthCode(int32_t reqId, QuvQonAuthorizationCode* code) {
  return WithLoginResult(reqId, [&](QuvQonManagerCoreResultLoginRequest& l) {
    CopyIfGiven(code, l.m_authCode);
    return 0;
  });
}

// m_hasLoginId is what lets GetEmail tell a stored address from an empty one.
int32_t _quvQonManagerRequestSetEmail(int32_t reqId, const QuvQonLoginId* email) {
  if (email == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return WithLoginResult(reqId, [&](QuvQonManagerCoreResultLoginRequest& l) {
    l.m_loginId = *email;
    l.m_hasLoginId = 1;
    return 0;
  });
}

int32_t _quvQonManagerRequestGetEmail(int32_t reqId, QuvQonLoginId* email) {
  if (email == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // Zeroed before the lookup, so the caller's buffer is cleared even when the call is refused:
  // unknown id, no login result, or no email stored.
  std::memset(email, 0, sizeof *email);
  return WithLoginResult(reqId, [&](QuvQonManagerCoreResultLoginRequest& l) {
    if (l.m_hasLoginId == 0) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    *email = l.m_loginId;
    return 0;
  });
}

int32_t _quvQonManagerRequestGetAccountId(int32_t reqId, uint64_t* accountId) {
  if (accountId == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return WithLoginResult(reqId, [&](QuvQonManagerCoreResultLoginRequest& l) {
    *accountId = l.m_fixed.accountId;
    return 0;
  });
}

// Aborts without canceling; see abortRequest for which sub-request's answer is returned.
int32_t _quvQonManagerRequestAbort(int32_t reqId) {
  return abortRequest(reqId, false);
}

int32_t _quvQonManagerRequestCancel(int32_t reqId) {
  return abortRequest(reqId, true);
}

int32_t _quvQonManagerRequestIsAborted(int32_t reqId, int32_t* aborted) {
  return s_list.IsAborted(reqId, aborted);
}

int32_t _quvQonManagerRequestIsCanceled(int32_t reqId, int32_t* canceled) {
  return s_list.IsCanceled(reqId, canceled);
}

// Gives kQuvQonManagerErrorAborted for an aborted or canceled request, 0 otherwise, and
// INVALID_ARGUMENT for an unknown id.
int32_t _quvQonManagerRequestCheckAbortAndCanceled(int32_t reqId) {
  return s_list.CheckAbortAndCanceled(reqId);
}

// Passes code through unless the request is aborted or canceled. For example, (-9, live id) gives
// -9, and (0, aborted id) gives kQuvQonManagerErrorAborted. An id not in the list also passes code
// through.
int32_t _quvQonManagerRequestReturnAbortOrCancel(int32_t code, int32_t reqId) {
  return s_list.ReturnAbortOrCancel(code, reqId);
}
