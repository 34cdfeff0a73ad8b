#include <cstring>
#include <vector>

#include "http/quv_http.h"
#include "qon/common/core/quv_qon_manager_request.h"
#include "qon/common/qon_log.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/common/thread.h"

namespace {

constexpr const char* kTag = "QonMgrCoreReq";
constexpr const char* kListLockName = "QuvQonManagerReqList";
constexpr const char* kDataLockName = "QuvQonManagerReq";

// The list's state. The anchor's successor is the request with the smallest id.
bool s_isInit = false;
QuvQonManagerRequest s_anchor = {};
quv::qon::Mutex* s_listLock = nullptr;
quv::qon::Mutex* s_dataLock = nullptr;

quv::qon::Mutex* NewLock(const char* name) {
  QuvQonAllocator* allocator = _quvQonManagerGetQonMemAllocator(kQuvQonManagerMemTypeDefault);
  if (allocator == nullptr) return nullptr;
  auto* lock = new (*allocator) quv::qon::Mutex();
  if (lock == nullptr) return nullptr;
  if (lock->Init(name, 0) != 0) {
    delete lock;
    return nullptr;
  }
  return lock;
}

void DeleteLock(quv::qon::Mutex* lock) {
  if (lock == nullptr) return;
  lock->Destroy();
  delete lock;
}

class ListHold {
 public:
  ListHold() { s_listLock->Lock(); }
  ~ListHold() { s_listLock->Unlock(); }
  ListHold(const ListHold&) = delete;
  ListHold& operator=(const ListHold&) = delete;
};

// Frees a record that has left the list; its result goes first.
void FreeRecord(QuvQonManagerRequest* request) {
  delete request->result;
  std::memset(request, 0, sizeof *request);
  _quvQonManagerDefaultFreeImpl(request);
}

// Runs `f` on the held record under the data lock; the lookup's failure otherwise.
template <class F>
int32_t WithRecord(int32_t reqId, F f) {
  quv::qon::RequestRef ref(reqId);
  if (ref.Get() == nullptr) return ref.code();
  quv::qon::RequestDataHold hold(ref.Get());
  return f(*ref.Get());
}

// As WithRecord, for the login accessors: the result must be a login request's.
template <class F>
int32_t WithLoginResult(int32_t reqId, F f) {
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    if (r.result == nullptr || r.result->m_type != kQuvQonResultLoginRequest)
      return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    return f(*static_cast<QuvQonManagerCoreResultLoginRequest*>(r.result));
  });
}

template <class Record>
void CopyIfGiven(Record* out, const Record& record) {
  if (out != nullptr) std::memcpy(out, &record, sizeof record);
}

int32_t abortRequest(int32_t reqId, int32_t cancel) {
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    r.aborted = 1;
    if (cancel != 0) r.canceled = 1;
    int32_t rc = 0;
    if (r.authCoreReq != nullptr) rc = quvQonAuthCoreAbortRequest(r.authCoreReq);
    if (r.authTokenReq != nullptr) rc = quvQonAuthTokenAbortRequest(r.authTokenReq);
    if (r.httpRequestId != 0) rc = quvHttpAbortRequest(r.httpRequestId);
    return rc;
  });
}

}  // namespace

namespace quv::qon {

RequestDataHold::RequestDataHold(QuvQonManagerRequest* request) : lock_(request->dataLock) {
  lock_->Lock();
}

RequestDataHold::~RequestDataHold() {
  lock_->Unlock();
}

}  // namespace quv::qon

int32_t _quvQonManagerInitRequestList() {
  if (s_isInit) return QUV_QON_MANAGER_ERROR_ALREADY_CREATED;
  std::memset(&s_anchor, 0, sizeof s_anchor);
  s_anchor.requestId = kQuvQonManagerRequestIdAnchor;
  s_listLock = NewLock(kListLockName);
  if (s_listLock == nullptr) {
    quv::qon::ModuleLog(kTag, __func__, "Cannot allocate QuvQonManagerMutex for list\n");
    return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  }
  s_dataLock = NewLock(kDataLockName);
  if (s_dataLock == nullptr) {
    quv::qon::ModuleLog(kTag, __func__, "Cannot allocate QuvQonManagerMutex for abort\n");
    DeleteLock(s_listLock);
    s_listLock = nullptr;
    return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  }
  s_isInit = true;
  return 0;
}

int32_t _quvQonManagerTermRequestList() {
  if (!s_isInit) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  for (;;) {
    int32_t id = 0;
    {
      ListHold hold;
      if (s_anchor.next != nullptr) id = s_anchor.next->requestId;
    }
    if (id == 0) break;
    _quvQonManagerDeleteRequest(id);
  }
  DeleteLock(s_dataLock);
  DeleteLock(s_listLock);
  s_dataLock = s_listLock = nullptr;
  s_isInit = false;
  return 0;
}

int32_t _quvQonManagerAbortRequestList() {
  if (!s_isInit) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  std::vector<int32_t> ids;
  {
    ListHold hold;
    for (QuvQonManagerRequest* r = s_anchor.next; r != nullptr; r = r->next) {
      ids.push_back(r->requestId);
    }
  }
  for (int32_t id : ids) quvQonManagerCoreAbortRequest(id);
  return 0;
}

int32_t _quvQonManagerCreateRequest(int32_t localUserId, int32_t isLogin) {
  auto* request = static_cast<QuvQonManagerRequest*>(
      _quvQonManagerDefaultMallocImpl(uint32_t(sizeof(QuvQonManagerRequest))));
  if (request == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  std::memset(request, 0, sizeof *request);
  request->localUserId = localUserId;
  request->isLogin = isLogin;
  request->dataLock = s_dataLock;
  ListHold hold;
  QuvQonManagerRequest* at = &s_anchor;
  while (at->next != nullptr && at->next->requestId == at->requestId + 1) at = at->next;
  if (at->requestId >= kQuvQonManagerRequestIdLast) {
    _quvQonManagerDefaultFreeImpl(request);
    return kQuvQonManagerErrorNoFreeId;
  }
  request->requestId = at->requestId + 1;
  request->prev = at;
  request->next = at->next;
  if (at->next != nullptr) at->next->prev = request;
  at->next = request;
  return request->requestId;
}

int32_t _quvQonManagerGetRequest(int32_t reqId, QuvQonManagerRequest** out) {
  if (out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  *out = nullptr;
  if (reqId == 0 || !s_isInit) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  ListHold hold;
  for (QuvQonManagerRequest* r = s_anchor.next; r != nullptr && r->requestId <= reqId;
       r = r->next) {
    if (r->requestId == reqId) {
      ++r->refCount;
      *out = r;
      return 0;
    }
  }
  return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
}

void _quvQonManagerDecrementRequestRef(QuvQonManagerRequest* request) {
  if (request == nullptr) return;
  bool free = false;
  {
    ListHold hold;
    if (request->refCount > 0) --request->refCount;
    free = request->refCount == 0 && request->deleted != 0;
  }
  if (free) FreeRecord(request);
}

int32_t _quvQonManagerDeleteRequest(int32_t reqId) {
  QuvQonManagerRequest* request = nullptr;
  int32_t rc = _quvQonManagerGetRequest(reqId, &request);
  if (rc != 0) return rc;
  quvQonManagerCoreAbortRequest(reqId);
  {
    ListHold hold;
    if (request->prev != nullptr) request->prev->next = request->next;
    if (request->next != nullptr) request->next->prev = request->prev;
    request->next = request->prev = nullptr;
    request->deleted = 1;
  }
  _quvQonManagerDecrementRequestRef(request);
  return 0;
}

int32_t _quvQonManagerRequestSetResult(int32_t reqId, int32_t code,
                                       QuvQonManagerCoreResult* result) {
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    if (r.result != nullptr) return kQuvQonManagerErrorResultSet;
    r.resultCode = code;
    r.result = result;
    return 0;
  });
}

int32_t _quvQonManagerRequestSetResultCode(int32_t reqId, int32_t code) {
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    r.resultCode = code;
    return 0;
  });
}

int32_t _quvQonManagerRequestGetResultCode(int32_t reqId, int32_t* code) {
  if (code == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    *code = r.resultCode;
    return 0;
  });
}

int32_t _quvQonManagerRequestSetReturnCache(int32_t reqId, int32_t flag) {
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    r.returnCache = flag;
    return 0;
  });
}

int32_t _quvQonManagerRequestIsReturnCache(int32_t reqId, int32_t* flag) {
  if (flag == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    *flag = r.returnCache;
    return 0;
  });
}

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
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    r.resolveRetry = resolveRetry;
    r.resolveTimeout = resolveTimeout;
    r.connectTimeout = connectTimeout;
    r.sendTimeout = sendTimeout;
    r.recvTimeout = recvTimeout;
    return 0;
  });
}

int32_t _quvQonManagerRequestSetLocalUserId(int32_t reqId, int32_t localUserId) {
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    if (r.localUserId != -1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    r.localUserId = localUserId;
    return 0;
  });
}

int32_t _quvQonManagerRequestGetLocalUserId(int32_t reqId, int32_t* localUserId) {
  if (localUserId == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    *localUserId = r.localUserId;
    return 0;
  });
}

int32_t _quvQonManagerRequestSetSession(int32_t reqId, void* session) {
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    r.session = session;
    return 0;
  });
}

int32_t _quvQonManagerRequestGetSession(int32_t reqId, void** session) {
  if (session == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    *session = r.session;
    return 0;
  });
}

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

int32_t _quvQonManagerRequestSetHttpRequestId(int32_t reqId, int32_t connectionId,
                                              int32_t requestId) {
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    if (r.httpRequestId != 0) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    r.httpConnectionId = connectionId;
    r.httpRequestId = requestId;
    return 0;
  });
}

int32_t _quvQonManagerRequestClearHttpRequestId(int32_t reqId) {
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    r.httpConnectionId = 0;
    r.httpRequestId = 0;
    return 0;
  });
}

int32_t _quvQonManagerRequestIsLoginRequest(int32_t reqId) {
  quv::qon::RequestRef ref(reqId);
  return ref.Get() != nullptr && ref.Get()->isLogin != 0 ? 1 : 0;
}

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

int32_t _quvQonManagerRequestAbort(int32_t reqId) {
  return abortRequest(reqId, 0);
}

int32_t _quvQonManagerRequestCancel(int32_t reqId) {
  return abortRequest(reqId, 1);
}

int32_t _quvQonManagerRequestIsAborted(int32_t reqId, int32_t* aborted) {
  if (aborted == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    *aborted = r.aborted != 0 ? 1 : 0;
    return 0;
  });
}

int32_t _quvQonManagerRequestIsCanceled(int32_t reqId, int32_t* canceled) {
  if (canceled == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    *canceled = r.canceled != 0 ? 1 : 0;
    return 0;
  });
}

int32_t _quvQonManagerRequestCheckAbortAndCanceled(int32_t reqId) {
  return WithRecord(reqId, [&](QuvQonManagerRequest& r) {
    return r.aborted != 0 || r.canceled != 0 ? kQuvQonManagerErrorAborted : 0;
  });
}

int32_t _quvQonManagerRequestReturnAbortOrCancel(int32_t code, int32_t reqId) {
  return _quvQonManagerRequestCheckAbortAndCanceled(reqId) == kQuvQonManagerErrorAborted
             ? kQuvQonManagerErrorAborted
             : code;
}
