// What the request core's operations share: the initialised state, the log, result objects from
// the account manager's heap, the server error copy, the protocol of an operation and the
// protocol of one network step.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "qon/common/core/quv_qon_manager_core.h"
#include "qon/common/qon_log.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_manager_memory.h"

namespace quv::qon::core {

inline constexpr const char* kTag = "QonMgrCore";

bool IsInit();

// Stores a result code; a refusal (the id is not in the list) is ignored.
void StoreCode(int32_t reqId, int32_t code);

// A cleared result of the kind, from the account manager's heap; null when it has no room.
template <class Result>
Result* NewResult() {
  QuvQonAllocator* allocator = _quvQonManagerGetQonMemAllocator(kQuvQonManagerMemTypeDefault);
  if (allocator == nullptr) return nullptr;
  return new (*allocator) Result();
}

// The three numbers, the description cut to 128 and the message key cut to 32 characters; a
// null source or destination copies nothing and logs "Invalid arguments\n" under `function`.
void CopyServerError(const char* function, const QuvQonAuthCoreServerError* from,
                     QuvQonManagerServerError* to);

// The claim of a plain request: QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT when used, else the flag
// is set.
int32_t ClaimUsed(QuvQonManagerRequest* request);

// One network step through the authentication client on a fresh sub-request registered with
// the request (so that an abort reaches it), with the request's time-outs; the server error goes
// to `error` (may be null: dropped) after the call, whatever it answered. The code passes the
// abort check.
template <class Call>
int32_t AuthCoreStep(int32_t reqId, QuvQonManagerRequest* request, QuvQonManagerServerError* error,
                     Call call);
// The same through the token client, without time-outs of its own.
template <class Call>
int32_t AuthTokenStep(int32_t reqId, QuvQonManagerRequest* request, QuvQonManagerServerError* error,
                      Call call);

// Stores a failure's code and returns it.
inline int32_t Stored(int32_t reqId, int32_t code) {
  StoreCode(reqId, code);
  return code;
}
// The end of every operation: the code stored, then the abort check.
inline int32_t Finish(int32_t reqId, int32_t code) {
  StoreCode(reqId, code);
  return _quvQonManagerRequestReturnAbortOrCancel(code, reqId);
}

// The operation protocol for the operations that create a result of their own. `argsOk` false
// ends with QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT before anything is made; `prepare()` runs
// before the lookup; `steps(request, result, &attach)` runs on the claimed request and may clear
// `attach` to release the result instead of attaching it.
template <class Result, class Prepare, class Steps>
int32_t RunOperation(int32_t reqId, bool argsOk, Prepare prepare, Steps steps) {
  if (!IsInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  if (reqId == 0 || !argsOk) return Finish(reqId, QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  std::unique_ptr<Result> result(NewResult<Result>());
  if (!result) return Stored(reqId, QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY);
  int32_t rc = prepare();
  if (rc < 0) return Stored(reqId, rc);
  RequestRef ref(reqId);
  if (ref.Get() == nullptr) return Stored(reqId, ref.code());
  if (ClaimUsed(ref.Get()) != 0) return Stored(reqId, QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  bool attach = true;
  rc = steps(ref.Get(), result.get(), &attach);
  if (attach && _quvQonManagerRequestSetResult(reqId, rc, result.get()) == 0) result.release();
  return Finish(reqId, rc);
}

// The attach-first variant (Bind, ValidateCredential, CheckSignin, GetAuthorizationCode): on a
// login request the steps write into its login result and the used flag is left alone; on a
// plain request a new result is attached at once with code 0, then the request is claimed.
// Only the result code is stored at the end.
template <class Result, class Prepare, class Steps>
int32_t RunAttachFirst(int32_t reqId, bool argsOk, Prepare prepare, Steps steps) {
  if (!IsInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  if (reqId == 0 || !argsOk) return Finish(reqId, QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  int32_t rc = prepare();
  if (rc < 0) return Stored(reqId, rc);
  RequestRef ref(reqId);
  if (ref.Get() == nullptr) return Stored(reqId, ref.code());
  QuvQonManagerCoreResult* result = nullptr;
  if (ref.Get()->isLogin != 0) {
    RequestDataHold hold(ref.Get());
    if (ref.Get()->result != nullptr && ref.Get()->result->m_type == kQuvQonResultLoginRequest)
      result = ref.Get()->result;
  } else {
    std::unique_ptr<Result> made(NewResult<Result>());
    if (!made) return Stored(reqId, QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY);
    if (_quvQonManagerRequestSetResult(reqId, 0, made.get()) == 0) {
      result = made.release();
      if (ClaimUsed(ref.Get()) != 0) result = nullptr;
    }
  }
  if (result == nullptr) return Stored(reqId, QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  return Finish(reqId, steps(ref.Get(), result));
}

// The no-record variant: no result made and the used flag not set; `prepare()` runs before the
// lookup, and the final code is stored.
template <class Steps, class Prepare>
int32_t RunNoRecord(int32_t reqId, bool argsOk, Steps steps, Prepare prepare) {
  if (!IsInit()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  if (reqId == 0 || !argsOk) return Finish(reqId, QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
  int32_t rc = prepare();
  if (rc < 0) return Stored(reqId, rc);
  RequestRef ref(reqId);
  if (ref.Get() == nullptr) return Stored(reqId, ref.code());
  return Finish(reqId, steps(ref.Get()));
}
template <class Steps>
int32_t RunNoRecord(int32_t reqId, bool argsOk, Steps steps) {
  return RunNoRecord(reqId, argsOk, steps, [] { return 0; });
}

// The system client's id and secret (cleared first) for the current environment: the
// environment read's code; its failure; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT when a setting
// is missing. An environment the deployment does not know is logged and served alike.
int32_t setHulClientIdForSso(QuvQonClientId* clientId, QuvQonClientSecret* secret);
// The secret of a client id: only the system client's (its id in any case) has one.
int32_t searchClientSecret(const QuvQonClientId* clientId, QuvQonClientSecret* secret);

inline int32_t NoPreparation() {
  return 0;
}

// The sub-request's registration and the request's settings, read under the data lock.
struct StepSettings {
  int32_t httpCtxId, httpTemplateId, resolveRetry;
  uint32_t resolveTimeout, connectTimeout, sendTimeout, recvTimeout;
};
StepSettings ReadStepSettings(QuvQonManagerRequest* request);

// The two kinds of sub-request: the authentication client's, and the token client's, which
// applies time-outs of its own.
struct AuthCoreSub {
  using Request = QuvQonAuthCoreRequest;
  using Config = QuvQonAuthCoreConfig;
  static constexpr const char* kCopyName = "copyAuthCoreServerError";
  static int32_t Create(const Config* config, Request** out) {
    return quvQonAuthCoreCreateRequest(config, out);
  }
  static int32_t SetTimeout(Request* sub, const StepSettings& s) {
    return quvQonAuthCoreSetTimeout(sub, s.resolveRetry, s.resolveTimeout, s.connectTimeout,
                                    s.sendTimeout, s.recvTimeout);
  }
  static int32_t Register(int32_t reqId, Request* sub) {
    return _quvQonManagerRequestSetQonAuthCoreReqId(reqId, sub);
  }
  static void Unregister(int32_t reqId) { _quvQonManagerRequestClearQonAuthCoreReqId(reqId); }
  static void Destroy(Request* sub) { quvQonAuthCoreDestroyRequest(sub); }
};
struct AuthTokenSub {
  using Request = QuvQonAuthTokenRequest;
  using Config = QuvQonAuthTokenConfig;
  static constexpr const char* kCopyName = "copyAuthTokenServerError";
  static int32_t Create(const Config* config, Request** out) {
    return quvQonAuthTokenCreateRequest(config, out);
  }
  static int32_t SetTimeout(Request*, const StepSettings&) { return 0; }
  static int32_t Register(int32_t reqId, Request* sub) {
    return _quvQonManagerRequestSetQonAuthTokenReqId(reqId, sub);
  }
  static void Unregister(int32_t reqId) { _quvQonManagerRequestClearQonAuthTokenReqId(reqId); }
  static void Destroy(Request* sub) { quvQonAuthTokenDestroyRequest(sub); }
};

template <class Sub, class Call>
int32_t SubRequestStep(int32_t reqId, QuvQonManagerRequest* request,
                       QuvQonManagerServerError* error, Call call) {
  StepSettings s = ReadStepSettings(request);
  QuvQonAllocator* allocator = _quvQonManagerGetQonMemAllocator(kQuvQonManagerMemTypeDefault);
  if (allocator == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  typename Sub::Config config = {*allocator, s.httpCtxId, s.httpTemplateId};
  typename Sub::Request* sub = nullptr;
  int32_t rc = Sub::Create(&config, &sub);
  bool registered = false;
  if (rc >= 0 && sub == nullptr) rc = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  if (rc >= 0) rc = Sub::SetTimeout(sub, s);
  if (rc >= 0) {
    rc = Sub::Register(reqId, sub);
    registered = rc >= 0;
  }
  if (rc >= 0) rc = _quvQonManagerRequestCheckAbortAndCanceled(reqId);
  if (rc >= 0) {
    QuvQonAuthCoreServerError local = {};
    rc = call(sub, &local);
    if (error != nullptr) CopyServerError(Sub::kCopyName, &local, error);
  }
  // Unregistered under the data lock before it goes, so that an abort never reaches it after.
  if (registered) Sub::Unregister(reqId);
  if (sub != nullptr) Sub::Destroy(sub);
  return _quvQonManagerRequestReturnAbortOrCancel(rc, reqId);
}

template <class Call>
int32_t AuthCoreStep(int32_t reqId, QuvQonManagerRequest* request, QuvQonManagerServerError* error,
                     Call call) {
  return SubRequestStep<AuthCoreSub>(reqId, request, error, call);
}

template <class Call>
int32_t AuthTokenStep(int32_t reqId, QuvQonManagerRequest* request, QuvQonManagerServerError* error,
                      Call call) {
  return SubRequestStep<AuthTokenSub>(reqId, request, error, call);
}

}  // namespace quv::qon::core
