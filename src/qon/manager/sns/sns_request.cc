/*
 * Binds the service's request records to the shared RequestList template and exposes them through
 * the exported C functions. SnsListTraits gives the template the record type, the id range, the
 * error codes, the lock names, the allocators and the service-wide abort hook. s_list is the one
 * list that every function here forwards to. Fields the template has no accessor for, the process
 * id and the account-manager id, are reached through WithRecord, which runs a lambda on the
 * record. Abort and cancel share abortRequest, whose lambda stops whatever the record says is
 * running on its behalf.
 */
#include "qon/manager/sns/sns_request.h"

#include "http/quv_http.h"
#include "qon/common/core/request_list.h"
#include "qon/common/qon_log.h"
#include "qon/common/qon_result.h"
#include "qon/common/thread.h"
#include "qon/manager/quv_qon_manager.h"
#include "qon/manager/sns/quv_qon_sns.h"
#include "qon/manager/sns/sns_memory.h"

namespace {

constexpr const char* kTag = "QonSnsReq";

struct SnsListTraits {
  using Record = QuvQonSnsRequest;
  // Pointer-to-member naming the lock field, so the template can lock a record without knowing the
  // layout of QuvQonSnsRequest.
  static constexpr quv::qon::Mutex* Record::*kDataLock = &Record::dataMutex;
  // The id bounds handed to the template; together with kIdLast they give the 0x30000001 to
  // 0x3FFFFFFF range that the header states.
  static constexpr int32_t kIdAnchor = kQuvQonSnsRequestIdHead;
  static constexpr int32_t kIdLast = kQuvQonSnsRequestIdLast;
  static constexpr int32_t kErrorNoFreeId = kQuvQonSnsErrorNoFreeId;
  static constexpr int32_t kErrorResultSet = kQuvQonSnsErrorResultSet;
  static constexpr int32_t kErrorAborted = kQuvQonSnsErrorAborted;
  static constexpr const char* kListLockName = "QuvQonSnsReqList";
  static constexpr const char* kDataLockName = "QuvQonSnsReq";
  // The locks come from the slot's allocator record, which is null while the service heap does not
  // exist.
  static QuvQonAllocator* Allocator() {
    return _quvQonSnsGetQonMemAllocator(kQuvQonSnsMemTypeDefault);
  }
  // The records themselves come from the default heap of memory type 0.
  static void* Malloc(uint32_t size) { return _quvQonSnsDefaultMallocImpl(size); }
  static void Free(void* block) { _quvQonSnsDefaultFreeImpl(block); }
  // Called when Init cannot make one of the two locks; `which` names the lock that was refused.
  static void LockRefused(const char* which) {
    quv::qon::ModuleErrorLog(kTag, "_quvQonSnsInitRequestList",
                             "Cannot allocate QuvQonSnsMutex for %s\n", which);
  }
  // The hook through which the list reaches the service's own abort for an id.
  static int32_t AbortRequest(int32_t reqId) { return quvQonSnsHulAbortRequest(reqId); }
};

// constinit forces static initialization, so the list does not depend on the order of other units'
// initializers. Init must still run before any id is used.
constinit quv::qon::RequestList<SnsListTraits> s_list;

// Runs `f` on the record of `reqId` and returns f's result, or the list's code for an unknown id.
template <class F>
int32_t WithRecord(int32_t reqId, F f) {
  return s_list.With(reqId, f);
}

// With cancel true the record is also marked canceled. When both ids are set, both aborts run and
// the HTTP abort's result is the one returned.
int32_t abortRequest(int32_t reqId, bool cancel) {
  return s_list.Abort(reqId, cancel, [](QuvQonSnsRequest& r) {
    int32_t rc = 0;
    if (r.qonManagerId != 0) rc = quvQonManagerHulAbortRequest(r.qonManagerId);
    if (r.httpRequestId != 0) rc = quvHttpAbortRequest(r.httpRequestId);
    return rc;
  });
}

}  // namespace

namespace quv::qon::sns {

// A test-and-set under the data lock, so two calls racing on one id cannot both pass; the second
// one gets INVALID_ARGUMENT.
int32_t RequestRef::MarkUsed() {
  MutexHold hold(request_->dataMutex);
  if (request_->used != 0) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  request_->used = 1;
  return 0;
}

void RequestRef::ClearUsed() {
  MutexHold hold(request_->dataMutex);
  request_->used = 0;
}

// Read under the data lock because an abort sets the flag from another thread.
bool RequestRef::Aborted() const {
  MutexHold hold(request_->dataMutex);
  return request_->aborted != 0;
}

void DeleteAllRequests() {
  s_list.DeleteAll();
}

int32_t LiveRequests() {
  return s_list.Live();
}

}  // namespace quv::qon::sns

int32_t _quvQonSnsInitRequestList() {
  return s_list.Init();
}

int32_t _quvQonSnsTermRequestList() {
  return s_list.Term();
}

int32_t _quvQonSnsAbortRequestList() {
  return s_list.AbortAll();
}

int32_t _quvQonSnsCreateRequest() {
  // The local user starts at -1 rather than 0, so a request whose user was never set is not taken
  // as user 0.
  return s_list.Create([](QuvQonSnsRequest& r) { r.localUserId = -1; });
}

int32_t _quvQonSnsGetRequest(int32_t reqId, QuvQonSnsRequest** out) {
  return s_list.Get(reqId, out);
}

void _quvQonSnsDecrementRequestRef(QuvQonSnsRequest* request) {
  s_list.Release(request);
}

int32_t _quvQonSnsDeleteRequest(int32_t reqId) {
  return s_list.Delete(reqId);
}

int32_t _quvQonSnsRequestSetResultCode(int32_t reqId, int32_t code) {
  return s_list.SetResultCode(reqId, code);
}

int32_t _quvQonSnsRequestSetResult(int32_t reqId, int32_t code, QuvQonSnsResult* result) {
  return s_list.SetResult(reqId, code, result);
}

int32_t _quvQonSnsRequestGetResultCode(int32_t reqId, int32_t* code) {
  return s_list.GetResultCode(reqId, code);
}

int32_t _quvQonSnsRequestSetTimeout(int32_t reqId, int32_t resolveRetry, uint32_t resolveTimeout,
                                    uint32_t connectTimeout, uint32_t sendTimeout,
                                    uint32_t recvTimeout) {
  return s_list.SetTimeout(reqId, resolveRetry, resolveTimeout, connectTimeout, sendTimeout,
                           recvTimeout);
}

int32_t _quvQonSnsRequestSetLocalUserId(int32_t reqId, int32_t userId) {
  return s_list.SetLocalUserId(reqId, userId);
}

int32_t _quvQonSnsRequestGetLocalUserId(int32_t reqId, int32_t* userId) {
  return s_list.GetLocalUserId(reqId, userId);
}

int32_t _quvQonSnsRequestSetProcessId(int32_t reqId, int32_t processId) {
  // Set without any check, so a later call simply replaces the earlier value.
  return WithRecord(reqId, [&](QuvQonSnsRequest& r) {
    r.processId = processId;
    return 0;
  });
}

int32_t _quvQonSnsRequestGetProcessId(int32_t reqId, int32_t* processId) {
  return s_list.Read(reqId, processId, &QuvQonSnsRequest::processId);
}

int32_t _quvQonSnsRequestSetQonManagerId(int32_t reqId, int32_t qonManagerId) {
  return WithRecord(reqId, [&](QuvQonSnsRequest& r) {
    // Only one account-manager request may be recorded at a time: the id must be cleared before
    // another is set.
    if (r.qonManagerId != 0) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    r.qonManagerId = qonManagerId;
    return 0;
  });
}

// Cleared once the account-manager request ends, so a later abort does not reach an id that is no
// longer running.
int32_t _quvQonSnsRequestClearQonManagerId(int32_t reqId) {
  return WithRecord(reqId, [&](QuvQonSnsRequest& r) {
    r.qonManagerId = 0;
    return 0;
  });
}

// Records both the connection and the request, so an abort can reach the exchange while it runs.
int32_t _quvQonSnsRequestSetHttpRequestId(int32_t reqId, int32_t connectionId,
                                          int32_t httpRequestId) {
  return s_list.SetHttpRequestId(reqId, connectionId, httpRequestId);
}

int32_t _quvQonSnsRequestClearHttpRequestId(int32_t reqId) {
  return s_list.ClearHttpRequestId(reqId);
}

// An abort only: aborted is set and canceled stays 0.
int32_t _quvQonSnsRequestAbort(int32_t reqId) {
  return abortRequest(reqId, false);
}

// A cancel also marks the request canceled, on top of what an abort does.
int32_t _quvQonSnsRequestCancel(int32_t reqId) {
  return abortRequest(reqId, true);
}

int32_t _quvQonSnsRequestIsAborted(int32_t reqId, int32_t* aborted) {
  return s_list.IsAborted(reqId, aborted);
}

int32_t _quvQonSnsRequestIsCanceled(int32_t reqId, int32_t* canceled) {
  return s_list.IsCanceled(reqId, canceled);
}

int32_t _quvQonSnsRequestCheckAbortAndCanceled(int32_t reqId) {
  return s_list.CheckAbortAndCanceled(reqId);
}

int32_t _quvQonSnsRequestReturnAbortOrCancel(int32_t code, int32_t reqId) {
  return s_list.ReturnAbortOrCancel(code, reqId);
}
