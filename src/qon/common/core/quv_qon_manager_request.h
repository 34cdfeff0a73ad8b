// The account request list: every operation against the account service runs on behalf of a
// request named by a positive id (0x10000001 to 0x1FFFFFFF). The list hands out the smallest free
// id, keeps its records in id order, finds a record for any thread and keeps it alive while that
// thread holds it, and holds each request's settings, flags, result code and result object.
// An abort sets the request's flags and aborts the sub-requests registered with it, so that it
// reaches the HTTPS exchange in flight.
//
// Locks: the list lock ("QuvQonManagerReqList") guards the links, ids, reference counts and
// deleted flags; the data lock ("QuvQonManagerReq", one for all requests) every other field. The
// two are never held together. An abort calls the sub-clients' abort operations under the data
// lock, so the order is: data lock, then the sub-client's mutex, then the HTTP client's locks.
//
// Every operation on an id answers QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for id 0, an id not in
// the list and a null output that it needs. Log lines carry the prefix "[QonMgrCoreReq\t] ".
#pragma once

#include <cstdint>

#include "qon/common/auth/quv_qon_auth_core.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/core/quv_qon_manager_core_result.h"

namespace quv::qon {
class Mutex;
}

inline constexpr int32_t kQuvQonManagerRequestIdAnchor = 0x10000000;
inline constexpr int32_t kQuvQonManagerRequestIdFirst = 0x10000001;
inline constexpr int32_t kQuvQonManagerRequestIdLast = 0x1FFFFFFF;

// Result codes of the request list.
inline constexpr int32_t kQuvQonManagerErrorAborted = int32_t(0x80559B02);
inline constexpr int32_t kQuvQonManagerErrorNoFreeId = int32_t(0x80559B04);
inline constexpr int32_t kQuvQonManagerErrorResultSet = int32_t(0x80559B06);

// One request. Callers reach it only through the operations below; a lookup hands out a held
// record whose request id and login flag (written by the creator alone) may be read directly.
struct QuvQonManagerRequest {
  int32_t refCount;  // outstanding lookups; the list's link is not counted
  int32_t deleted;
  int32_t aborted;
  int32_t canceled;
  int32_t used;
  int32_t localUserId;  // -1 for a plain request
  int32_t requestId;
  int32_t isLogin;
  int32_t returnCache;
  void* session;
  int32_t httpCtxId;
  int32_t httpTemplateId;
  int32_t resolveRetry;     // 0 keeps the HTTP template's value, as do the time-outs
  uint32_t resolveTimeout;  // microseconds
  uint32_t connectTimeout;
  uint32_t sendTimeout;
  uint32_t recvTimeout;
  int32_t communityBasicId;
  QuvQonAuthCoreRequest* authCoreReq;
  QuvQonAuthTokenRequest* authTokenReq;
  int32_t httpConnectionId;
  int32_t httpRequestId;
  quv::qon::Mutex* dataLock;
  int32_t resultCode;
  QuvQonManagerCoreResult* result;  // owned
  QuvQonManagerRequest* next;
  QuvQonManagerRequest* prev;
};

extern "C" {

// Life cycle. Init: 0; QUV_QON_MANAGER_ERROR_ALREADY_CREATED; QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY
// when a lock cannot be had from the account manager's heap (logged; the list stays not
// initialised). Term deletes every request, then destroys the locks; it runs while no other
// thread uses the list. Abort aborts every request. Both: QUV_QON_MANAGER_ERROR_NOT_INITIALIZED.
int32_t _quvQonManagerInitRequestList();
int32_t _quvQonManagerTermRequestList();
int32_t _quvQonManagerAbortRequestList();

// The new id; QUV_QON_MANAGER_ERROR_NOT_INITIALIZED; QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
// kQuvQonManagerErrorNoFreeId.
int32_t _quvQonManagerCreateRequest(int32_t localUserId, int32_t isLogin);
// Aborts the request and takes it out of the list; it is freed now or by its last holder.
int32_t _quvQonManagerDeleteRequest(int32_t reqId);
// The held record in *out (cleared first); the holder releases it with the decrement.
int32_t _quvQonManagerGetRequest(int32_t reqId, QuvQonManagerRequest** out);
void _quvQonManagerDecrementRequestRef(QuvQonManagerRequest* request);

// Attaches the result and stores the code once; kQuvQonManagerErrorResultSet when one is
// attached (nothing changes, the object offered stays the caller's).
int32_t _quvQonManagerRequestSetResult(int32_t reqId, int32_t code,
                                       QuvQonManagerCoreResult* result);
int32_t _quvQonManagerRequestSetResultCode(int32_t reqId, int32_t code);
int32_t _quvQonManagerRequestGetResultCode(int32_t reqId, int32_t* code);

// Settings and state.
int32_t _quvQonManagerRequestSetReturnCache(int32_t reqId, int32_t flag);
int32_t _quvQonManagerRequestIsReturnCache(int32_t reqId, int32_t* flag);
int32_t _quvQonManagerRequestSetHttpCtxId(int32_t reqId, int32_t httpCtxId, int32_t httpTemplateId);
int32_t _quvQonManagerRequestSetTimeout(int32_t reqId, int32_t resolveRetry,
                                        uint32_t resolveTimeout, uint32_t connectTimeout,
                                        uint32_t sendTimeout, uint32_t recvTimeout);
// The setter stores only while the user is -1.
int32_t _quvQonManagerRequestSetLocalUserId(int32_t reqId, int32_t localUserId);
int32_t _quvQonManagerRequestGetLocalUserId(int32_t reqId, int32_t* localUserId);
int32_t _quvQonManagerRequestSetSession(int32_t reqId, void* session);
int32_t _quvQonManagerRequestGetSession(int32_t reqId, void** session);
// The registering setters store only while nothing is registered.
int32_t _quvQonManagerRequestSetCommunityBasicId(int32_t reqId, int32_t id);
int32_t _quvQonManagerRequestClearCommunityBasicId(int32_t reqId);
int32_t _quvQonManagerRequestSetQonAuthCoreReqId(int32_t reqId, QuvQonAuthCoreRequest* sub);
int32_t _quvQonManagerRequestClearQonAuthCoreReqId(int32_t reqId);
int32_t _quvQonManagerRequestSetQonAuthTokenReqId(int32_t reqId, QuvQonAuthTokenRequest* sub);
int32_t _quvQonManagerRequestClearQonAuthTokenReqId(int32_t reqId);
int32_t _quvQonManagerRequestSetHttpRequestId(int32_t reqId, int32_t connectionId,
                                              int32_t requestId);
int32_t _quvQonManagerRequestClearHttpRequestId(int32_t reqId);
// 1 for a login request; 0 otherwise, also for id 0 and an id not in the list.
int32_t _quvQonManagerRequestIsLoginRequest(int32_t reqId);

// Login accessors: only on a request whose result is a QuvQonManagerCoreResultLoginRequest.
int32_t _quvQonManagerRequestSetSsoToken(int32_t reqId, const QuvQonSsoToken* token);
int32_t _quvQonManagerRequestGetSsoToken(int32_t reqId, QuvQonSsoToken* token);
int32_t _quvQonManagerRequestSetAccountInfo(int32_t reqId, const QuvQonFixedAccountInfo* fixed,
                                            const QuvQonVariableAccountInfo* variable,
                                            const QuvQonParentalControlInfo* parental);
int32_t _quvQonManagerRequestGetAccountInfo(int32_t reqId, QuvQonFixedAccountInfo* fixed,
                                            QuvQonVariableAccountInfo* variable,
                                            QuvQonParentalControlInfo* parental);
int32_t _quvQonManagerRequestSetAccessToken(int32_t reqId, const QuvQonAccessToken* access,
                                            const QuvQonIdToken* id);
int32_t _quvQonManagerRequestGetAccessToken(int32_t reqId, QuvQonAccessToken* access,
                                            QuvQonIdToken* id);
int32_t _quvQonManagerRequestSetAuthCode(int32_t reqId, const QuvQonAuthorizationCode* code);
int32_t _quvQonManagerRequestGetAuthCode(int32_t reqId, QuvQonAuthorizationCode* code);
int32_t _quvQonManagerRequestSetEmail(int32_t reqId, const QuvQonLoginId* email);
// Clears the output first; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT when none was stored.
int32_t _quvQonManagerRequestGetEmail(int32_t reqId, QuvQonLoginId* email);
int32_t _quvQonManagerRequestGetAccountId(int32_t reqId, uint64_t* accountId);

// Abort (cancel also sets the cancelled flag): the flags, then the registered sub-requests'
// aborts; the last abort's answer, or 0.
int32_t _quvQonManagerRequestAbort(int32_t reqId);
int32_t _quvQonManagerRequestCancel(int32_t reqId);
int32_t _quvQonManagerRequestIsAborted(int32_t reqId, int32_t* aborted);
int32_t _quvQonManagerRequestIsCanceled(int32_t reqId, int32_t* canceled);
// kQuvQonManagerErrorAborted when aborted or cancelled, else 0.
int32_t _quvQonManagerRequestCheckAbortAndCanceled(int32_t reqId);
// kQuvQonManagerErrorAborted when the check gives it, else `code`.
int32_t _quvQonManagerRequestReturnAbortOrCancel(int32_t code, int32_t reqId);

// The request core's abort (the request list's delete and list abort go through it).
int32_t quvQonManagerCoreAbortRequest(int32_t reqId);

}  // extern "C"

namespace quv::qon {

// Holds a request's data lock for a scope: the request core reads and changes the used flag, the
// result and the settings under it.
class RequestDataHold {
 public:
  explicit RequestDataHold(QuvQonManagerRequest* request);
  ~RequestDataHold();
  RequestDataHold(const RequestDataHold&) = delete;
  RequestDataHold& operator=(const RequestDataHold&) = delete;

 private:
  quv::qon::Mutex* lock_;
};

// A lookup's reference for a scope: Get() is null when the id was not found (code() says why).
class RequestRef {
 public:
  explicit RequestRef(int32_t reqId) : code_(_quvQonManagerGetRequest(reqId, &request_)) {}
  ~RequestRef() { _quvQonManagerDecrementRequestRef(request_); }
  RequestRef(const RequestRef&) = delete;
  RequestRef& operator=(const RequestRef&) = delete;
  QuvQonManagerRequest* Get() const { return request_; }
  int32_t code() const { return code_; }

 private:
  QuvQonManagerRequest* request_ = nullptr;
  int32_t code_;
};

}  // namespace quv::qon
