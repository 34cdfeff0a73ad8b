// The frame every server call of the service shares: one HTTP exchange registered with its request
// (so that an abort from another thread reaches it) and released on every path, and the call's
// result checked against the request's abort before the request is let go.
#pragma once

#include <atomic>
#include <cstdint>

#include "qon/manager/sns/sns_request.h"

namespace quv::qon::sns {

// kQuvQonSnsErrorAborted when the held request was aborted or cancelled (also once it was deleted
// meanwhile: its abort stands), else `rc`.
int32_t FinishCall(RequestRef& ref, int32_t reqId, int32_t rc);

class Exchange {
 public:
  Exchange(int32_t reqId, RequestRef& ref) : reqId_(reqId), ref_(ref) {}
  // Clears the request's HTTP ids, then deletes the HTTP request and connection.
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The send step without keep-alive: GET or POST, "Accept: application/json" and the JSON body
  // when a body is given, "Authorization" when a bearer value is given.
  int32_t Send(int32_t templateId, int32_t method, const char* url, const char* bearer,
               const char* body, uint32_t bodyLength);
  int32_t httpRequestId() const { return httpRequestId_; }

  int32_t status = 0;
  int32_t noLength = 0;
  uint64_t length = 0;

 private:
  int32_t reqId_;
  RequestRef& ref_;
  int32_t httpRequestId_ = 0;
  int32_t connectionId_ = 0;
};

// The HTTP template id of a group of calls, stored once at the service's start and cleared at its
// end; 0 while none is stored.
class TemplateSlot {
 public:
  // 0; QUV_QON_MANAGER_ERROR_ALREADY_CREATED when one is stored.
  int32_t Init(int32_t templateId);
  // 0; QUV_QON_MANAGER_ERROR_NOT_INITIALIZED when none is stored.
  int32_t Term();
  int32_t Get() const { return id_.load(); }

 private:
  std::atomic<int32_t> id_{0};
};

inline constexpr int32_t kHttpGet = 0;
inline constexpr int32_t kHttpPost = 1;
inline constexpr uint32_t kReadPiece = 512;

}  // namespace quv::qon::sns
