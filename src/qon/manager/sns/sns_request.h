// The social-network request list: every call of the service runs on a request named by an id
// (0x30000001 to 0x3FFFFFFF, the smallest free one first). A record lives on the list from its
// creation to its deletion, and beyond that while a running call still holds it; it remembers the
// account-manager request and the HTTP exchange running on its behalf, so that an abort from any
// thread reaches them.
//
// Locks: the list lock ("QuvQonSnsReqList") guards the links, ids, reference counts and deleted
// flags; the data lock ("QuvQonSnsReq", one for all records) every other field. They are never
// held together. An abort calls the account manager's and the HTTP client's aborts under the data
// lock, so neither may call back into this list.
//
// Every operation on an id answers QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for id 0 and for an id
// not on the list.
#pragma once

#include <cstdint>

#include "qon/common/object.h"

namespace quv::qon {
class Mutex;
}

inline constexpr int32_t kQuvQonSnsRequestIdHead = 0x30000000;
inline constexpr int32_t kQuvQonSnsRequestIdLast = 0x3FFFFFFF;

// A result object attached to a request, owned by it and deleted with it.
struct QuvQonSnsResult : quv::qon::Object {
  virtual ~QuvQonSnsResult() = default;
};

struct QuvQonSnsRequest {
  uint32_t refCount;  // held by calls in progress; the list's link is not counted
  int32_t deleted;
  int32_t aborted;   // set by abort and cancel, never cleared
  int32_t canceled;  // set by cancel, never cleared
  int32_t used;      // set by the call that runs on the request: one call per request
  int32_t localUserId;
  int32_t requestId;
  int32_t processId;
  int32_t resolveRetry;  // 0 keeps the HTTP template's value, as do the time-outs
  uint32_t resolveTimeout;
  uint32_t connectTimeout;
  uint32_t sendTimeout;
  uint32_t recvTimeout;
  int32_t qonManagerId;  // the blocking account-manager request running; 0 for none
  int32_t httpConnectionId;
  int32_t httpRequestId;
  quv::qon::Mutex* dataMutex;
  int32_t resultCode;
  QuvQonSnsResult* result;
  QuvQonSnsRequest* next;
  QuvQonSnsRequest* prev;
};

extern "C" {

int32_t _quvQonSnsInitRequestList();
// Deletes every listed request (aborting them), then destroys the locks. The service's term first
// deletes them and waits until no call holds a record (see DeleteAllRequests).
int32_t _quvQonSnsTermRequestList();
int32_t _quvQonSnsAbortRequestList();

int32_t _quvQonSnsCreateRequest();
int32_t _quvQonSnsDeleteRequest(int32_t reqId);
int32_t _quvQonSnsGetRequest(int32_t reqId, QuvQonSnsRequest** out);
void _quvQonSnsDecrementRequestRef(QuvQonSnsRequest* request);

int32_t _quvQonSnsRequestSetResultCode(int32_t reqId, int32_t code);
int32_t _quvQonSnsRequestSetResult(int32_t reqId, int32_t code, QuvQonSnsResult* result);
int32_t _quvQonSnsRequestGetResultCode(int32_t reqId, int32_t* code);
int32_t _quvQonSnsRequestSetTimeout(int32_t reqId, int32_t resolveRetry, uint32_t resolveTimeout,
                                    uint32_t connectTimeout, uint32_t sendTimeout,
                                    uint32_t recvTimeout);
int32_t _quvQonSnsRequestSetLocalUserId(int32_t reqId, int32_t userId);
int32_t _quvQonSnsRequestGetLocalUserId(int32_t reqId, int32_t* userId);
int32_t _quvQonSnsRequestSetProcessId(int32_t reqId, int32_t processId);
int32_t _quvQonSnsRequestGetProcessId(int32_t reqId, int32_t* processId);
int32_t _quvQonSnsRequestSetQonManagerId(int32_t reqId, int32_t qonManagerId);
int32_t _quvQonSnsRequestClearQonManagerId(int32_t reqId);
int32_t _quvQonSnsRequestSetHttpRequestId(int32_t reqId, int32_t connectionId,
                                          int32_t httpRequestId);
int32_t _quvQonSnsRequestClearHttpRequestId(int32_t reqId);
int32_t _quvQonSnsRequestAbort(int32_t reqId);
int32_t _quvQonSnsRequestCancel(int32_t reqId);
int32_t _quvQonSnsRequestIsAborted(int32_t reqId, int32_t* aborted);
int32_t _quvQonSnsRequestIsCanceled(int32_t reqId, int32_t* canceled);
// kQuvQonSnsErrorAborted when aborted or cancelled, else 0.
int32_t _quvQonSnsRequestCheckAbortAndCanceled(int32_t reqId);
// kQuvQonSnsErrorAborted when the check gives it, else `code` (also for an id not listed).
int32_t _quvQonSnsRequestReturnAbortOrCancel(int32_t code, int32_t reqId);

}  // extern "C"

namespace quv::qon::sns {

// Deletes every listed request (each aborted), as term does before it waits for the calls.
void DeleteAllRequests();
// Records allocated and not yet freed (listed, or deleted and still held).
int32_t LiveRequests();

// Runs one call's bookkeeping: the lookup's reference for a scope (Get() is null when the id was
// not found) and the test-and-set of the used flag under the data lock.
class RequestRef {
 public:
  explicit RequestRef(int32_t reqId) : code_(_quvQonSnsGetRequest(reqId, &request_)) {}
  ~RequestRef() { _quvQonSnsDecrementRequestRef(request_); }
  RequestRef(const RequestRef&) = delete;
  RequestRef& operator=(const RequestRef&) = delete;
  QuvQonSnsRequest* Get() const { return request_; }
  int32_t code() const { return code_; }
  // QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT when the record was used already, else marks it used.
  int32_t MarkUsed();
  void ClearUsed();
  bool Aborted() const;

 private:
  QuvQonSnsRequest* request_ = nullptr;
  int32_t code_;
};

}  // namespace quv::qon::sns
