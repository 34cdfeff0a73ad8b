#include "qon/manager/sns/sns_request.h"

#include <cstring>
#include <vector>

#include "http/quv_http.h"
#include "qon/common/qon_log.h"
#include "qon/common/qon_result.h"
#include "qon/common/thread.h"
#include "qon/manager/quv_qon_manager.h"
#include "qon/manager/sns/quv_qon_sns.h"
#include "qon/manager/sns/sns_memory.h"

namespace {

constexpr const char* kTag = "QonSnsReq";
constexpr const char* kListMutexName = "QuvQonSnsReqList";
constexpr const char* kDataMutexName = "QuvQonSnsReq";

bool s_isInit = false;
QuvQonSnsRequest s_head = {};
quv::qon::Mutex* s_listMutex = nullptr;
quv::qon::Mutex* s_dataMutex = nullptr;
int32_t s_live = 0;  // records allocated and not freed; under the list mutex

quv::qon::Mutex* NewMutex(const char* name) {
  QuvQonAllocator* allocator = _quvQonSnsGetQonMemAllocator(kQuvQonSnsMemTypeDefault);
  if (allocator == nullptr) return nullptr;
  auto* mutex = new (*allocator) quv::qon::Mutex();
  if (mutex == nullptr) return nullptr;
  if (mutex->Init(name, 0) != 0) {
    delete mutex;
    return nullptr;
  }
  return mutex;
}

void DeleteMutex(quv::qon::Mutex* mutex) {
  if (mutex == nullptr) return;
  mutex->Destroy();
  delete mutex;
}

class ListHold : public quv::qon::MutexHold {
 public:
  ListHold() : MutexHold(s_listMutex) {}
};

// Runs `f` on the held record under the data mutex; the lookup's failure otherwise.
template <class F>
int32_t WithRecord(int32_t reqId, F f) {
  quv::qon::sns::RequestRef ref(reqId);
  if (ref.Get() == nullptr) return ref.code();
  quv::qon::MutexHold hold(ref.Get()->dataMutex);
  return f(*ref.Get());
}

template <class T>
int32_t Read(int32_t reqId, T* out, T QuvQonSnsRequest::*field) {
  if (out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return WithRecord(reqId, [&](QuvQonSnsRequest& r) {
    *out = T(r.*field);
    return 0;
  });
}

int32_t abortRequest(int32_t reqId, int32_t cancel) {
  return WithRecord(reqId, [&](QuvQonSnsRequest& r) {
    r.aborted = 1;
    if (cancel != 0) r.canceled = 1;
    int32_t rc = 0;
    if (r.qonManagerId != 0) rc = quvQonManagerHulAbortRequest(r.qonManagerId);
    if (r.httpRequestId != 0) rc = quvHttpAbortRequest(r.httpRequestId);
    return rc;
  });
}

std::vector<int32_t> ListedIds() {
  std::vector<int32_t> ids;
  ListHold hold;
  for (QuvQonSnsRequest* r = s_head.next; r != nullptr; r = r->next) ids.push_back(r->requestId);
  return ids;
}

}  // namespace

namespace quv::qon::sns {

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

bool RequestRef::Aborted() const {
  MutexHold hold(request_->dataMutex);
  return request_->aborted != 0;
}

void DeleteAllRequests() {
  if (!s_isInit) return;
  for (int32_t id : ListedIds()) _quvQonSnsDeleteRequest(id);
}

int32_t LiveRequests() {
  if (!s_isInit) return 0;
  ListHold hold;
  return s_live;
}

}  // namespace quv::qon::sns

int32_t _quvQonSnsInitRequestList() {
  if (s_isInit) return QUV_QON_MANAGER_ERROR_ALREADY_CREATED;
  std::memset(&s_head, 0, sizeof s_head);
  s_head.requestId = kQuvQonSnsRequestIdHead;
  s_live = 0;
  s_listMutex = NewMutex(kListMutexName);
  if (s_listMutex == nullptr) {
    quv::qon::ModuleErrorLog(kTag, __func__, "Cannot allocate QuvQonSnsMutex for list\n");
    return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  }
  s_dataMutex = NewMutex(kDataMutexName);
  if (s_dataMutex == nullptr) {
    quv::qon::ModuleErrorLog(kTag, __func__, "Cannot allocate QuvQonSnsMutex for abort\n");
    DeleteMutex(s_listMutex);
    s_listMutex = nullptr;
    return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  }
  s_isInit = true;
  return 0;
}

int32_t _quvQonSnsTermRequestList() {
  if (!s_isInit) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  quv::qon::sns::DeleteAllRequests();
  DeleteMutex(s_dataMutex);
  DeleteMutex(s_listMutex);
  s_dataMutex = s_listMutex = nullptr;
  s_isInit = false;
  return 0;
}

int32_t _quvQonSnsAbortRequestList() {
  if (!s_isInit) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  for (int32_t id : ListedIds()) quvQonSnsHulAbortRequest(id);
  return 0;
}

int32_t _quvQonSnsCreateRequest() {
  if (!s_isInit) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  auto* request =
      static_cast<QuvQonSnsRequest*>(_quvQonSnsDefaultMallocImpl(sizeof(QuvQonSnsRequest)));
  if (request == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  std::memset(request, 0, sizeof *request);
  request->localUserId = -1;
  request->dataMutex = s_dataMutex;
  {
    ListHold hold;
    QuvQonSnsRequest* at = &s_head;
    while (at->next != nullptr && at->next->requestId == at->requestId + 1) at = at->next;
    if (at->requestId < kQuvQonSnsRequestIdLast) {
      request->requestId = at->requestId + 1;
      request->prev = at;
      request->next = at->next;
      if (at->next != nullptr) at->next->prev = request;
      at->next = request;
      ++s_live;
      return request->requestId;
    }
  }
  _quvQonSnsDefaultFreeImpl(request);
  return kQuvQonSnsErrorNoFreeId;
}

int32_t _quvQonSnsGetRequest(int32_t reqId, QuvQonSnsRequest** out) {
  if (out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  *out = nullptr;
  if (reqId == 0 || !s_isInit) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  ListHold hold;
  for (QuvQonSnsRequest* r = s_head.next; r != nullptr && r->requestId <= reqId; r = r->next) {
    if (r->requestId == reqId) {
      ++r->refCount;
      *out = r;
      return 0;
    }
  }
  return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
}

void _quvQonSnsDecrementRequestRef(QuvQonSnsRequest* request) {
  if (request == nullptr) return;
  {
    ListHold hold;
    if (request->refCount > 0) --request->refCount;
    if (request->refCount != 0 || request->deleted == 0) return;
    --s_live;
  }
  // Off the list and unreferenced: nobody else can reach it any more.
  delete request->result;
  std::memset(request, 0, sizeof *request);
  _quvQonSnsDefaultFreeImpl(request);
}

int32_t _quvQonSnsDeleteRequest(int32_t reqId) {
  QuvQonSnsRequest* request = nullptr;
  int32_t rc = _quvQonSnsGetRequest(reqId, &request);
  if (rc != 0) return rc;
  quvQonSnsHulAbortRequest(reqId);
  {
    ListHold hold;
    if (request->prev != nullptr) request->prev->next = request->next;
    if (request->next != nullptr) request->next->prev = request->prev;
    request->next = request->prev = nullptr;
    request->deleted = 1;
  }
  _quvQonSnsDecrementRequestRef(request);
  return 0;
}

int32_t _quvQonSnsRequestSetResultCode(int32_t reqId, int32_t code) {
  return WithRecord(reqId, [&](QuvQonSnsRequest& r) {
    r.resultCode = code;
    return 0;
  });
}

int32_t _quvQonSnsRequestSetResult(int32_t reqId, int32_t code, QuvQonSnsResult* result) {
  return WithRecord(reqId, [&](QuvQonSnsRequest& r) {
    if (r.result != nullptr) return kQuvQonSnsErrorResultSet;
    r.resultCode = code;
    r.result = result;
    return 0;
  });
}

int32_t _quvQonSnsRequestGetResultCode(int32_t reqId, int32_t* code) {
  return Read(reqId, code, &QuvQonSnsRequest::resultCode);
}

int32_t _quvQonSnsRequestSetTimeout(int32_t reqId, int32_t resolveRetry, uint32_t resolveTimeout,
                                    uint32_t connectTimeout, uint32_t sendTimeout,
                                    uint32_t recvTimeout) {
  return WithRecord(reqId, [&](QuvQonSnsRequest& r) {
    r.resolveRetry = resolveRetry;
    r.resolveTimeout = resolveTimeout;
    r.connectTimeout = connectTimeout;
    r.sendTimeout = sendTimeout;
    r.recvTimeout = recvTimeout;
    return 0;
  });
}

int32_t _quvQonSnsRequestSetLocalUserId(int32_t reqId, int32_t userId) {
  return WithRecord(reqId, [&](QuvQonSnsRequest& r) {
    if (r.localUserId != -1) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    r.localUserId = userId;
    return 0;
  });
}

int32_t _quvQonSnsRequestGetLocalUserId(int32_t reqId, int32_t* userId) {
  return Read(reqId, userId, &QuvQonSnsRequest::localUserId);
}

int32_t _quvQonSnsRequestSetProcessId(int32_t reqId, int32_t processId) {
  return WithRecord(reqId, [&](QuvQonSnsRequest& r) {
    r.processId = processId;
    return 0;
  });
}

int32_t _quvQonSnsRequestGetProcessId(int32_t reqId, int32_t* processId) {
  return Read(reqId, processId, &QuvQonSnsRequest::processId);
}

int32_t _quvQonSnsRequestSetQonManagerId(int32_t reqId, int32_t qonManagerId) {
  return WithRecord(reqId, [&](QuvQonSnsRequest& r) {
    if (r.qonManagerId != 0) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    r.qonManagerId = qonManagerId;
    return 0;
  });
}

int32_t _quvQonSnsRequestClearQonManagerId(int32_t reqId) {
  return WithRecord(reqId, [&](QuvQonSnsRequest& r) {
    r.qonManagerId = 0;
    return 0;
  });
}

int32_t _quvQonSnsRequestSetHttpRequestId(int32_t reqId, int32_t connectionId,
                                          int32_t httpRequestId) {
  return WithRecord(reqId, [&](QuvQonSnsRequest& r) {
    if (r.httpRequestId != 0) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
    r.httpConnectionId = connectionId;
    r.httpRequestId = httpRequestId;
    return 0;
  });
}

int32_t _quvQonSnsRequestClearHttpRequestId(int32_t reqId) {
  return WithRecord(reqId, [&](QuvQonSnsRequest& r) {
    r.httpConnectionId = 0;
    r.httpRequestId = 0;
    return 0;
  });
}

int32_t _quvQonSnsRequestAbort(int32_t reqId) {
  return abortRequest(reqId, 0);
}

int32_t _quvQonSnsRequestCancel(int32_t reqId) {
  return abortRequest(reqId, 1);
}

int32_t _quvQonSnsRequestIsAborted(int32_t reqId, int32_t* aborted) {
  return Read(reqId, aborted, &QuvQonSnsRequest::aborted);
}

int32_t _quvQonSnsRequestIsCanceled(int32_t reqId, int32_t* canceled) {
  return Read(reqId, canceled, &QuvQonSnsRequest::canceled);
}

int32_t _quvQonSnsRequestCheckAbortAndCanceled(int32_t reqId) {
  return WithRecord(reqId, [&](QuvQonSnsRequest& r) {
    return (r.aborted != 0 || r.canceled != 0) ? kQuvQonSnsErrorAborted : 0;
  });
}

int32_t _quvQonSnsRequestReturnAbortOrCancel(int32_t code, int32_t reqId) {
  return _quvQonSnsRequestCheckAbortAndCanceled(reqId) == kQuvQonSnsErrorAborted
             ? kQuvQonSnsErrorAborted
             : code;
}
