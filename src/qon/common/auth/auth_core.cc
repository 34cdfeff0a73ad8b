// The authentication-server client's request objects, over the shared request object.
#include "qon/common/auth/auth_request.h"
#include "qon/common/auth/quv_qon_auth_core.h"
#include "qon/common/qon_result.h"

namespace {

using quv::qon::auth::RequestObject;

// Passed to Create along with the configuration.
constexpr const char* kMutexName = "QuvQonAuthCoreRequest";

// The public handle is the RequestObject pointer itself; every call below only casts it back.
RequestObject* Obj(QuvQonAuthCoreRequest* request) {
  return reinterpret_cast<RequestObject*>(request);
}

}  // namespace

extern "C" {

int32_t quvQonAuthCoreCreateRequest(const QuvQonAuthCoreConfig* config,
                                    QuvQonAuthCoreRequest** out) {
  if (config == nullptr || out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  RequestObject* object = nullptr;
  // The allocator is passed by address from within the caller's configuration.
  int32_t rc = quv::qon::auth::Create(&config->allocator, config->httpContextId,
                                      config->httpTemplateId, kMutexName, &object);
  *out = reinterpret_cast<QuvQonAuthCoreRequest*>(object);
  return rc;
}

int32_t quvQonAuthCoreDestroyRequest(QuvQonAuthCoreRequest* request) {
  return quv::qon::auth::Destroy(Obj(request));
}

int32_t quvQonAuthCoreAbortRequest(QuvQonAuthCoreRequest* request) {
  // The same call as _quvQonAuthCoreRequestAbort; the abort and cancel entry points differ only in
  // the flag passed to Abort.
  return quv::qon::auth::Abort(Obj(request), false);
}

int32_t quvQonAuthCoreSetTimeout(QuvQonAuthCoreRequest* request, int32_t resolveRetry,
                                 uint32_t resolveTimeout, uint32_t connectTimeout,
                                 uint32_t sendTimeout, uint32_t recvTimeout) {
  return quv::qon::auth::SetTimeout(Obj(request), resolveRetry, resolveTimeout, connectTimeout,
                                    sendTimeout, recvTimeout);
}

// *out is set only when Hold succeeds; each successful hold is paired with
// _quvQonAuthCoreDecrementRequestRef, which calls Release.
int32_t _quvQonAuthCoreGetRequest(QuvQonAuthCoreRequest* request, QuvQonAuthCoreRequest** out) {
  if (out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  RequestObject* held = nullptr;
  int32_t rc = quv::qon::auth::Hold(Obj(request), &held);
  if (rc >= 0) *out = reinterpret_cast<QuvQonAuthCoreRequest*>(held);
  return rc;
}

void _quvQonAuthCoreDecrementRequestRef(QuvQonAuthCoreRequest* request) {
  quv::qon::auth::Release(Obj(request));
}

int32_t _quvQonAuthCoreRequestAbort(QuvQonAuthCoreRequest* request) {
  return quv::qon::auth::Abort(Obj(request), false);
}

int32_t _quvQonAuthCoreRequestCancel(QuvQonAuthCoreRequest* request) {
  // true marks a cancel, where the two abort entry points pass false.
  return quv::qon::auth::Abort(Obj(request), true);
}

int32_t _quvQonAuthCoreRequestIsAborted(QuvQonAuthCoreRequest* request, int32_t* out) {
  return quv::qon::auth::IsAborted(Obj(request), out);
}

int32_t _quvQonAuthCoreRequestIsCanceled(QuvQonAuthCoreRequest* request, int32_t* out) {
  return quv::qon::auth::IsCanceled(Obj(request), out);
}

int32_t _quvQonAuthCoreRequestCheckAbortAndCanceled(QuvQonAuthCoreRequest* request) {
  return quv::qon::auth::CheckAbortAndCanceled(Obj(request));
}

// The caller's result and the request go to ReturnAbortOrCancel in that order.
int32_t _quvQonAuthCoreRequestReturnAbortOrCancel(int32_t result, QuvQonAuthCoreRequest* request) {
  return quv::qon::auth::ReturnAbortOrCancel(result, Obj(request));
}

int32_t _quvQonAuthCoreRequestSetHttpRequestId(QuvQonAuthCoreRequest* request, int32_t connectionId,
                                               int32_t requestId) {
  return quv::qon::auth::SetHttpRequestId(Obj(request), connectionId, requestId);
}

int32_t _quvQonAuthCoreRequestClearHttpRequestId(QuvQonAuthCoreRequest* request) {
  return quv::qon::auth::ClearHttpRequestId(Obj(request));
}

}  // extern "C"
