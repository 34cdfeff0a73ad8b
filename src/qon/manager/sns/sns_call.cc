/*
 * Gives each server call the same frame. An Exchange sends one request and, on leaving scope,
 * unregisters and deletes its HTTP ids. FinishCall turns the result into kQuvQonSnsErrorAborted
 * once the request was aborted. TemplateSlot keeps a template id, set once and cleared once.
 */
#include "qon/manager/sns/sns_call.h"

#include "http/quv_http.h"
#include "qon/manager/sns/quv_qon_sns.h"
#include "qon/manager/sns/sns_internal.h"

namespace quv::qon::sns {

int32_t TemplateSlot::Init(int32_t templateId) {
  // Exchanging from 0 means only the first Init after a Term stores its id; a later Init leaves
  // the stored id in place.
  int32_t expected = 0;
  return id_.compare_exchange_strong(expected, templateId) ? 0
                                                           : QUV_QON_MANAGER_ERROR_ALREADY_CREATED;
}

int32_t TemplateSlot::Term() {
  return id_.exchange(0) != 0 ? 0 : QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
}

int32_t FinishCall(RequestRef& ref, int32_t reqId, int32_t rc) {
  if (ref.Get() != nullptr && ref.Aborted()) return kQuvQonSnsErrorAborted;
  return _quvQonSnsRequestReturnAbortOrCancel(rc, reqId);
}

Exchange::~Exchange() {
  // The request stops naming the HTTP ids before they are deleted, so an abort arriving from
  // another thread no longer points at them.
  _quvQonSnsRequestClearHttpRequestId(reqId_);
  if (httpRequestId_ > 0) quvHttpDeleteRequest(httpRequestId_);
  if (connectionId_ > 0) quvHttpDeleteConnection(connectionId_);
}

int32_t Exchange::Send(int32_t templateId, int32_t method, const char* url, const char* bearer,
                       const char* body, uint32_t bodyLength) {
  const char* names[2] = {nullptr, nullptr};
  const char* values[2] = {nullptr, nullptr};
  uint32_t count = 0;
  if (body != nullptr) {
    names[count] = "Accept";
    values[count++] = "application/json";
  }
  if (bearer != nullptr) {
    names[count] = "Authorization";
    values[count++] = bearer;
  }
  return quvQonSnsHttpSendRequest(templateId, reqId_, ref_.Get(), method, url, body, bodyLength,
                                  count, names, values, 0, &httpRequestId_, &connectionId_, &status,
                                  &length, &noLength, body != nullptr ? 1 : 0);
}

}  // namespace quv::qon::sns
