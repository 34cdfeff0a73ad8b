/*
 * Starts and stops the social-network service and gates its public entry points. Init builds, in
 * order, the service heap, the network stack, the Facebook and other back-ends and the request
 * list, undoing what was built when a step fails; only then does the state become on. Each gated
 * entry point holds a Call that counts it in while the state is on. Term switches to stopping,
 * deletes every request, waits for the count to reach zero and then tears down in reverse order.
 * The entry points check arguments, resolve the user's online id and forward to the back-ends.
 */
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "http/quv_http.h"
#include "net/libnet/quv_net.h"
#include "qon/common/qon_log.h"
#include "qon/common/qon_result.h"
#include "qon/manager/quv_qon_manager.h"
#include "qon/manager/sns/quv_qon_sns.h"
#include "qon/manager/sns/sns_call.h"
#include "qon/manager/sns/sns_fb_query.h"
#include "qon/manager/sns/sns_internal.h"
#include "qon/manager/sns/sns_memory.h"
#include "qon/manager/sns/sns_request.h"
#include "ssl/quv_ssl.h"

namespace {

constexpr const char* kTag = "QonSnsHul";
constexpr const char* kPoolName = "QuvQonManagerCore";
constexpr int kPoolSize = 0x4000;
constexpr unsigned kSslPoolSize = 0x40000;
constexpr unsigned kHttpPoolSize = 0xc000;
constexpr const char* kUserAgent = "QonSns-agent/1.0.0";
constexpr int kHttpVersion11 = 2;
constexpr int kAutoProxy = 1;

// What init made, released by term in reverse order.
struct Module {
  // -1 because NetworkTerm treats any pool id of 0 or more as made, while the other ids count as
  // made only above 0.
  int poolId = -1;
  int sslCtxId = 0;
  int httpCtxId = 0;
  int templateId = 0;
};
// Written only by NetworkInit and NetworkTerm; reset to defaults after each teardown so a later
// init starts clean.
Module s_module;

// The service's state and the calls running in it: a call enters only while the service runs, and
// term waits until the last one has left before it takes anything down.
enum class State { kOff, kOn, kStopping };
std::mutex s_gateMutex;
std::condition_variable s_idle;
// s_state and s_calls are read and written only under s_gateMutex.
State s_state = State::kOff;
int s_calls = 0;

class Call {
 public:
  // Entry is decided once, under the lock. A call made while the service is off or stopping is
  // neither counted nor run, so new calls cannot hold up term's wait.
  Call() {
    std::lock_guard<std::mutex> hold(s_gateMutex);
    entered_ = s_state == State::kOn;
    if (entered_) ++s_calls;
  }
  ~Call() {
    if (!entered_) return;
    std::lock_guard<std::mutex> hold(s_gateMutex);
    // The last call to leave wakes term, which waits for a count of zero.
    if (--s_calls == 0) s_idle.notify_all();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

// Declares call in the function's own scope, so the count covers the whole body until return.
#define SNS_CALL() \
  Call call;       \
  if (!call.entered()) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED

#define SNS_NET_LOG(...) quv::qon::ModuleErrorLog(kTag, "_networkInit", __VA_ARGS__)

// Each id is released only if set, so the same routine undoes a partial init and a full one.
// quvNetTerm runs in every case.
void NetworkTerm() {
  if (s_module.templateId > 0) quvHttpDeleteTemplate(s_module.templateId);
  if (s_module.httpCtxId > 0) quvHttpTerm(s_module.httpCtxId);
  if (s_module.sslCtxId > 0) quvSslTerm(s_module.sslCtxId);
  if (s_module.poolId >= 0) quvNetPoolDestroy(s_module.poolId);
  quvNetTerm();
  s_module = Module();
}

int32_t NetworkInit() {
  // Each later step runs only while rc is still non-negative. Positive results of the SSL, HTTP
  // and template steps become the ids that the next step uses.
  int32_t rc = quvNetInit();
  if (rc < 0) {
    SNS_NET_LOG("quvNetInit() failed. ret = 0x%08x \n", unsigned(rc));
    return rc;
  }
  rc = quvNetPoolCreate(kPoolName, kPoolSize, 0);
  if (rc < 0) {
    SNS_NET_LOG("quvQonPoolCreate() failed. ret = 0x%08x \n", unsigned(rc));
  } else {
    s_module.poolId = rc;
    rc = quvSslInit(kSslPoolSize);
    if (rc < 0) SNS_NET_LOG("quvSslInit() failed. ret = 0x%08x \n", unsigned(rc));
  }
  if (rc >= 0) {
    s_module.sslCtxId = rc;
    rc = quvHttpInit(s_module.poolId, s_module.sslCtxId, kHttpPoolSize);
    if (rc < 0) SNS_NET_LOG("quvHttpInit() failed. ret = 0x%08x \n", unsigned(rc));
  }
  if (rc >= 0) {
    s_module.httpCtxId = rc;
    rc = quvHttpCreateTemplate(s_module.httpCtxId, kUserAgent, kHttpVersion11, kAutoProxy);
    if (rc < 0) SNS_NET_LOG("quvHttpCreateTemplate failed. ret = 0x%08x\n", unsigned(rc));
  }
  if (rc >= 0) {
    s_module.templateId = rc;
    rc = quvHttpSetCookieEnabled(s_module.templateId, 1);
    if (rc < 0) SNS_NET_LOG("quvHttpSetCookieEnabled failed. ret = 0x%08x\n", unsigned(rc));
  }
  // A failure at any step logs, releases what was already made and returns that step's code.
  if (rc < 0) {
    NetworkTerm();
    return rc;
  }
  return 0;
}

// The online id of a local user (zeroed first), or the account manager's refusal.
int32_t OnlineIdOf(int32_t userId, QuvQonOnlineId* onlineId) {
  std::memset(onlineId, 0, sizeof *onlineId);
  return quvQonManagerHulGetOnlineId(userId, onlineId);
}

}  // namespace

// A snapshot only; the count can change as soon as the lock is released.
int quv::qon::sns::CallsInside() {
  std::lock_guard<std::mutex> hold(s_gateMutex);
  return s_calls;
}

int32_t quvQonSnsHulInit() {
  {
    std::lock_guard<std::mutex> hold(s_gateMutex);
    if (s_state != State::kOff) {
      quv::qon::ModuleErrorLog(kTag, __func__, "Already initialized\n");
      return QUV_QON_MANAGER_ERROR_ALREADY_CREATED;
    }
  }
  // Any nonzero result counts as failure here, unlike the checks for negative values below.
  int32_t rc = _quvQonSnsCreateMemoryFromKernel(kQuvQonSnsMemTypeDefault, kQuvQonSnsHeapSize,
                                                kQuvQonSnsHeapName);
  if (rc != 0) {
    quv::qon::ModuleErrorLog(kTag, __func__, "memory initialization failed. ret = 0x%08x\n",
                             unsigned(rc));
    return rc;
  }
  rc = NetworkInit();
  if (rc < 0) {
    // NetworkInit has already undone its own part, so only the heap is left to release.
    _quvQonSnsDestroyMemory(kQuvQonSnsMemTypeDefault);
    return rc;
  }
  // On failure each level undoes the steps above it in reverse: a request-list failure runs the
  // other back-end's term, then the Facebook term, then NetworkTerm and the heap's release.
  rc = _quvQonSnsFbHttpInit(s_module.templateId);
  if (rc >= 0) {
    rc = _quvQonSnsVyrSnInit(s_module.templateId);
    if (rc >= 0) {
      rc = _quvQonSnsInitRequestList();
      if (rc < 0) {
        quv::qon::ModuleErrorLog(kTag, __func__, "_quvQonSnsInitRequestList failed. ret = 0x%08x\n",
                                 unsigned(rc));
        _quvQonSnsVyrSnTerm();
      }
    }
    if (rc < 0) _quvQonSnsFbHttpTerm();
  }
  if (rc < 0) {
    NetworkTerm();
    _quvQonSnsDestroyMemory(kQuvQonSnsMemTypeDefault);
    return rc;
  }
  // The state stays off while everything is built, so gated calls are refused until this point.
  std::lock_guard<std::mutex> hold(s_gateMutex);
  s_state = State::kOn;
  return rc;
}

int32_t quvQonSnsHulTerm() {
  {
    std::lock_guard<std::mutex> hold(s_gateMutex);
    if (s_state != State::kOn) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
    // From here, new gated calls are refused while the ones already inside finish.
    s_state = State::kStopping;
  }
  // Every listed request deleted (so aborted); the calls still running on them end soon and drop
  // their records. Nothing is taken down before the last has left.
  quv::qon::sns::DeleteAllRequests();
  {
    std::unique_lock<std::mutex> hold(s_gateMutex);
    // The predicate is rechecked on every wake, so a spurious wake cannot end the wait early.
    s_idle.wait(hold, [] { return s_calls == 0; });
  }
  // Only the request list's result is returned; the other teardown steps report nothing.
  int32_t rc = _quvQonSnsTermRequestList();
  _quvQonSnsVyrSnTerm();
  _quvQonSnsFbHttpTerm();
  NetworkTerm();
  _quvQonSnsDestroyMemory(kQuvQonSnsMemTypeDefault);
  std::lock_guard<std::mutex> hold(s_gateMutex);
  // Back to off, so init can run again.
  s_state = State::kOff;
  return rc;
}

int32_t quvQonSnsHulTest(int32_t value, int32_t* out) {
  SNS_CALL();
  // Echoes value plus 2, so 5 gives 7. A null out is skipped without an error.
  if (out != nullptr) *out = value + 2;
  return 0;
}

int32_t quvQonSnsHulCreateRequest() {
  SNS_CALL();
  return _quvQonSnsCreateRequest();
}

int32_t quvQonSnsHulDeleteRequest(int32_t reqId) {
  SNS_CALL();
  return _quvQonSnsDeleteRequest(reqId);
}

// Also reached from the list's delete, during term too: no gate.
int32_t quvQonSnsHulAbortRequest(int32_t reqId) {
  return _quvQonSnsRequestAbort(reqId);
}

int32_t quvQonSnsHulPostOpenGraph(int32_t reqId, int32_t userId,
                                  const QuvQonSnsPostOpenGraphParam* param,
                                  QuvQonSnsPostOpenGraphResult* result) {
  SNS_CALL();
  // Arguments are checked before the account manager is asked for the online id.
  if (param == nullptr || result == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  QuvQonOnlineId onlineId;
  int32_t rc = OnlineIdOf(userId, &onlineId);
  if (rc < 0) return rc;
  return _quvQonSnsVyrSnPostOpenGraph(reqId, &onlineId, param, result);
}

int32_t quvQonSnsHulLinkedStatus(int32_t reqId, int32_t userId, QuvQonSnsServiceType service,
                                 int32_t* linked) {
  SNS_CALL();
  if (linked == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  QuvQonOnlineId onlineId;
  int32_t rc = OnlineIdOf(userId, &onlineId);
  if (rc < 0) return rc;
  return _quvQonSnsVyrSnLinkStatus(reqId, &onlineId, service, linked);
}

int32_t quvQonSnsHulCheckServiceAvailability(int32_t reqId, const QuvQonCountryCode* country,
                                             QuvQonSnsCheckServiceAvailabilityResult* result) {
  SNS_CALL();
  if (country == nullptr || result == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return _quvQonSnsVyrSnCheckServiceAvailability(reqId, country, result);
}

int32_t quvQonSnsHulFbGetSystemAccessToken(int32_t reqId, int32_t userId,
                                           QuvQonSnsFacebookAccessTokenResult* result) {
  SNS_CALL();
  QuvQonOnlineId onlineId;
  // Here the online id is fetched before reqId and result are checked, so a refusal from the
  // account manager takes precedence over an argument error.
  int32_t rc = OnlineIdOf(userId, &onlineId);
  if (rc < 0) return rc;
  if (reqId == 0 || result == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return _quvQonSnsVyrSnFbGetSystemAccessToken(reqId, &onlineId, result);
}

int32_t quvQonSnsHulTwGetSystemAccessToken(int32_t reqId, int32_t userId,
                                           QuvQonSnsTwitterAccessToken* result) {
  SNS_CALL();
  QuvQonOnlineId onlineId;
  int32_t rc = OnlineIdOf(userId, &onlineId);
  if (rc < 0) return rc;
  if (reqId == 0 || result == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return _quvQonSnsVyrSnTwGetSystemAccessToken(reqId, &onlineId, result);
}

int32_t quvQonSnsHulYtGetTitleAccessToken(int32_t reqId, int32_t userId,
                                          const QuvQonSnsYouTubeGetTitleAccessTokenParam* param,
                                          QuvQonSnsYouTubeAccessToken* result) {
  SNS_CALL();
  QuvQonOnlineId onlineId;
  int32_t rc = OnlineIdOf(userId, &onlineId);
  if (rc < 0) return rc;
  if (reqId == 0 || param == nullptr || result == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return _quvQonSnsVyrSnYtGetTitleAccessToken(reqId, &onlineId, param, result);
}

int32_t quvQonSnsHulFbGetUid(int32_t reqId, const char* token, char* uid, uint32_t uidSize) {
  SNS_CALL();
  return _quvQonSnsFbHttpGetUid(reqId, token, uid, uidSize);
}

int32_t quvQonSnsHulFbGetGameAccessToken(int32_t reqId, int32_t userId, const char* titleId,
                                         const char* appId, const char* scope, const char* allow,
                                         int32_t* answerFailed,
                                         QuvQonSnsFbMissingPermission* missing,
                                         QuvQonSnsFacebookAccessTokenResult* result) {
  // The checks run in order: signin state, account restriction, Facebook link, and only then the
  // token request. The first failure skips the rest but still reaches FinishCall.
  SNS_CALL();
  if (reqId == 0 || appId == nullptr || result == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // Nothing is stored on a request that could not be had; from here on every result is.
  quv::qon::sns::RequestRef ref(reqId);
  if (ref.Get() == nullptr) return ref.code();
  int32_t rc = ref.MarkUsed();
  QuvQonOnlineId onlineId;
  if (rc >= 0) rc = OnlineIdOf(userId, &onlineId);
  if (rc >= 0) {
    QuvQonSigninState state = 0;
    rc = quvQonManagerHulGetSigninState(userId, &state);
    if (rc >= 0 && state != QUV_QON_SIGNIN_STATE_SIGNED_IN) {
      // A user who is not signed up or is signed out gets a dedicated code; any other state that
      // is not signed in becomes a server error.
      rc = state == QUV_QON_SIGNIN_STATE_NOT_SIGNED_UP ? kQuvQonSnsErrorNotSignedUp
           : state == QUV_QON_SIGNIN_STATE_SIGNED_OUT  ? kQuvQonSnsErrorSignedOut
                                                       : kQuvQonSnsErrorServer;
    }
  }
  if (rc >= 0) {
    // ClearUsed runs before each back-end call that is passed reqId.
    ref.ClearUsed();
    int32_t allowed = 0;
    rc = _quvQonSnsVyrAccountGetAccountInfo(reqId, userId, &allowed);
    if (rc >= 0 && allowed == 0) rc = kQuvQonSnsErrorUgcRestricted;
  }
  if (rc >= 0) {
    ref.ClearUsed();
    int32_t linked = 0;
    // The online id is fetched again right before the link-status request.
    rc = OnlineIdOf(userId, &onlineId);
    if (rc >= 0)
      rc = _quvQonSnsVyrSnLinkStatus(reqId, &onlineId, QUV_QON_SNS_SERVICE_FACEBOOK, &linked);
    if (rc >= 0 && linked == 0) rc = kQuvQonSnsErrorFbNotLinked;
  }
  if (rc >= 0) {
    ref.ClearUsed();
    rc = _quvQonSnsVyrSnFbGetGameAccessToken(reqId, &onlineId, appId, titleId, scope, allow,
                                             answerFailed, missing, result);
  }
  rc = quv::qon::sns::FinishCall(ref, reqId, rc);
  // The final code is stored on the request as well as returned.
  _quvQonSnsRequestSetResultCode(reqId, rc);
  return rc;
}

int32_t quvQonSnsHulFbPermissionQuery(int32_t reqId, const char* uid, const char* token,
                                      const char* permissions,
                                      QuvQonSnsFbPermissionQueryResult* result, char* errorMessage,
                                      uint32_t errorMessageSize, int32_t* errorCode) {
  SNS_CALL();
  // Passed through the gate, so the query runs only while the service is on.
  return quv::qon::sns::PermissionQuery(reqId, uid, token, permissions, result, errorMessage,
                                        errorMessageSize, errorCode);
}
