// The account manager's start and stop, and its public calls: cached queries and commands through
// the login service, request ids and blocking operations through the blocking-request manager.
#include <string.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "http/quv_http.h"
#include "net/libnet/quv_net.h"
#include "qon/common/core/quv_qon_manager_core.h"
#include "qon/common/qon_log.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/common/quv_qon_util.h"
#include "qon/manager/hul_cb_mgr.h"
#include "qon/manager/hul_internal.h"
#include "qon/manager/login_svc.h"
#include "qon/manager/quv_qon_manager.h"
#include "qon/manager/quv_qon_manager_int.h"
#include "qon/manager/worker_thread_pool.h"
#include "ssl/quv_ssl.h"

namespace QuvQonManager {
namespace {

constexpr const char* kTag = "QonMgrHul";
constexpr const char* kPoolName = "QuvQonManagerCore";
constexpr int kPoolSize = 0x4000;
constexpr unsigned kSslPoolSize = 0x60000;
constexpr unsigned kHttpPoolSize = 0xc000;
constexpr const char* kUserAgent = "QonManager-agent/1.0.0";
constexpr int kHttpVersion11 = 2;
constexpr int kNoAutoProxy = 0;
constexpr const char* kBlockingMutexName = "QuvQonMgrHulBlockingReqMgr";
// The redirect URI that quvQonManagerHulGetWebAppToken passes to BeginGetAppAccessToken.
constexpr const char* kSystemRedirectUri = "zirun://local/hul";

// The one HulState of the process; it holds the network ids, the blocking mutex and the
// blocking-request manager that Init fills in and Release clears.
HulState g_state;
// Fault injection for tests: the start step named here returns g_failingCode instead of its real
// result; kNone matches no step.
HulInitStep g_failingStep = HulInitStep::kNone;
int32_t g_failingCode = 0;

// The content-restriction list; its records lie in the account manager's heap.
std::mutex g_restrictionLock;
// Set by every call of _quvQonManagerIntSetContentRestriction, including one that clears the list.
uint8_t g_restrictionSet = 0;
QuvQonAgeRestriction* g_restrictions = nullptr;

// Injection where the real call has to run anyway: the argument is evaluated before Step, so the
// operation still happens and only its result is replaced. For example, with kLoginSvc set,
// svc->Init still runs and Release can still terminate the login service.
int32_t Step(HulInitStep step, int32_t rc) {
  return g_failingStep == step ? g_failingCode : rc;
}
// Injection that skips the operation entirely, so a failing step leaves nothing behind to release.
template <typename F>
int32_t Run(HulInitStep step, F&& op) {
  return g_failingStep == step ? g_failingCode : op();
}

QuvQonAllocator* Heap() {
  return _quvQonManagerGetQonMemAllocator(kQuvQonManagerMemTypeDefault);
}

// Releases in the reverse order of creation. HTTP and SSL ids count as live above 0, while a pool
// id of 0 is live too, so the pool uses -1 as its empty value. The fields are reset afterwards so
// that a second call does nothing.
void ReleaseNetwork(HulState& s) {
  if (s.httpTemplateId > 0) quvHttpDeleteTemplate(s.httpTemplateId);
  if (s.httpCtxId > 0) quvHttpTerm(s.httpCtxId);
  if (s.sslCtxId > 0) quvSslTerm(s.sslCtxId);
  if (s.netPoolId >= 0) quvNetPoolDestroy(s.netPoolId);
  s.httpTemplateId = 0;
  s.httpCtxId = 0;
  s.sslCtxId = 0;
  s.netPoolId = -1;
}

// Chains net, pool, SSL, HTTP, template and cookie setup; each step runs only if every earlier one
// gave a non-negative result, and each id is stored before the next step, so one cleanup at the
// end releases exactly what exists.
int32_t NetworkInit(HulState& s) {
  const char* function = "_quvQonManagerHulNetworkInit";
  int32_t rc = Run(HulInitStep::kNetInit, [] { return quvNetInit(); });
  // Nothing else exists yet, so a failed quvNetInit returns without quvNetTerm.
  if (rc < 0) {
    quv::qon::ModuleLog(kTag, function, "quvNetInit() failed. ret = 0x%08x \n", unsigned(rc));
    return rc;
  }
  rc = Run(HulInitStep::kNetPool, [] { return quvNetPoolCreate(kPoolName, kPoolSize, 0); });
  if (rc < 0) {
    quv::qon::ModuleLog(kTag, function, "quvQonPoolCreate() failed. ret = 0x%08x \n", unsigned(rc));
  } else {
    // The pool id is stored before SSL starts, so an SSL failure still destroys the pool in
    // ReleaseNetwork.
    s.netPoolId = rc;
    rc = Run(HulInitStep::kSsl, [] { return quvSslInit(kSslPoolSize); });
    if (rc < 0) {
      quv::qon::ModuleLog(kTag, function, "quvSslInit() failed. ret = 0x%08x \n", unsigned(rc));
    }
  }
  // Reached with rc < 0 when the pool or SSL step failed; this block and the later ones are then
  // skipped and the failure falls through to the cleanup.
  if (rc >= 0) {
    s.sslCtxId = rc;
    rc = Run(HulInitStep::kHttp,
             [&] { return quvHttpInit(s.netPoolId, s.sslCtxId, kHttpPoolSize); });
  }
  if (rc >= 0) {
    s.httpCtxId = rc;
    rc = Run(HulInitStep::kTemplate, [&] {
      return quvHttpCreateTemplate(s.httpCtxId, kUserAgent, kHttpVersion11, kNoAutoProxy);
    });
    if (rc < 0) {
      quv::qon::ModuleLog(kTag, function, "quvHttpCreateTemplate failed. ret = 0x%08x\n",
                          unsigned(rc));
    }
  }
  if (rc >= 0) {
    s.httpTemplateId = rc;
    rc = Run(HulInitStep::kCookie, [&] { return quvHttpSetCookieEnabled(s.httpTemplateId, 1); });
    if (rc < 0) {
      quv::qon::ModuleLog(kTag, function, "quvHttpSetCookieEnabled failed. ret = 0x%08x\n",
                          unsigned(rc));
    }
  }
  // quvNetInit succeeded by this point, so the net library is terminated here as well as the ids
  // being released.
  if (rc < 0) {
    ReleaseNetwork(s);
    quvNetTerm();
    return rc;
  }
  return 0;
}

// The caller holds g_restrictionLock.
void FreeRestrictions() {
  if (g_restrictions != nullptr) _quvQonManagerDefaultFreeImpl(g_restrictions);
  g_restrictions = nullptr;
}

// Everything that Init made, released in reverse order; the heap last.
void Release(HulState& s, bool loginSvc, bool core) {
  HulCbMgr* callbacks = HulCbMgr::Instance();
  if (callbacks != nullptr) callbacks->Term();
  // AbortRequests wakes any waiter before DestroyRequests; the pointer is cleared before delete so
  // AsyncCallback finds null and not a freed manager.
  BlockingRequestMgr* blocking = s.blockingRequestMgr.load();
  if (blocking != nullptr) {
    blocking->AbortRequests();
    blocking->DestroyRequests();
    s.blockingRequestMgr.store(nullptr);
    delete blocking;
  }
  delete s.blockingMutex;
  s.blockingMutex = nullptr;
  if (loginSvc && LoginSvc::GetInstance() != nullptr) LoginSvc::GetInstance()->Term();
  if (core) quvQonManagerCoreTerm();
  ReleaseNetwork(s);
  quvNetTerm();
  HulCbMgr::DeleteInstance();
  LoginSvc::DeleteInstance();
  {
    std::lock_guard<std::mutex> hold(g_restrictionLock);
    FreeRestrictions();
  }
  _quvQonManagerDestroyMemory(kQuvQonManagerMemTypeDefault);
}

// The completion of every blocking operation's command: its result kept with the request, and the
// request's bit. The manager exists until every blocked caller has left.
void AsyncCallback(int32_t reqId, int32_t result, void* /*arg*/) {
  // A completion that arrives after Release finds a null manager and is dropped.
  BlockingRequestMgr* blocking = g_state.blockingRequestMgr.load();
  if (blocking != nullptr) blocking->SetEventFlag(reqId, result);
}

// The blocking pattern: one operation at a time on the id, Begin, wait for the completion, End.
// A command that ended in a failure (an abort, a refusal of the cache, the service's error) gives
// that failure, and End does not run; else the End's failure, else the command's own result.
// EndRequest in every case.
template <typename Begin, typename End>
int32_t Blocking(int32_t reqId, Begin&& begin, End&& end) {
  BlockingRequestMgr* blocking = g_state.blockingRequestMgr.load();
  LoginSvc* svc = LoginSvc::GetInstance();
  int32_t rc = blocking->BeginRequest(reqId);
  // Term began after this caller entered: its requests are being aborted.
  if (rc >= 0 && !IsInitialized()) rc = QUV_QON_MANAGER_ERROR_CANCELLED;
  // The command's completion is AsyncCallback, which records the result and releases WaitRequest.
  if (rc >= 0) rc = begin(svc, reqId, AsyncCallback);
  int32_t completion = 0;
  if (rc >= 0) rc = blocking->WaitRequest(reqId, &completion);
  if (rc >= 0 && completion < 0) rc = completion;
  if (rc >= 0) {
    int32_t opResult = 0;
    int32_t read = end(svc, reqId, &opResult);
    rc = read < 0 ? read : opResult;
  }
  // Always runs once BeginRequest has been tried, whatever failed, so the id can be used again.
  blocking->EndRequest(reqId);
  return rc;
}

}  // namespace

HulState& Hul() {
  return g_state;
}

void SetFailingInitStepForTest(HulInitStep step, int32_t code) {
  g_failingStep = step;
  g_failingCode = code;
}

}  // namespace QuvQonManager

using QuvQonManager::HulCall;
using QuvQonManager::HulInitStep;
using QuvQonManager::LoginSvc;
using QuvQonManager::Run;
using QuvQonManager::Step;

namespace {

constexpr int32_t kNotInit = QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
constexpr int32_t kInvalid = QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;

LoginSvc* Svc() {
  return LoginSvc::GetInstance();
}

// A call through the gate: kNotInit when the manager is not initialised, else op().
template <typename F>
int32_t Entered(F&& op) {
  HulCall call;
  if (!call.ok()) return kNotInit;
  return op();
}

using QuvQonManager::Blocking;
using Callback = QuvQonManager::QonMgrCommandCallback;
// The user id that means "no user"; the signin and validate calls refuse it, and it is the
// starting value of lookups.
constexpr int32_t kNoUser = -1;

// The fixed account record of the user with that online id, wiped after `use`.
template <typename F>
int32_t WithFixed(const QuvQonOnlineId* id, F&& use) {
  QuvQonFixedAccountInfo fixed{};
  int32_t rc = Svc()->GetFixedAccountInfo(id, false, &fixed);
  if (rc >= 0) rc = use(fixed, rc);
  explicit_bzero(&fixed, sizeof fixed);
  return rc;
}

QuvQonManager::BlockingRequestMgr* BlockingMgr() {
  return QuvQonManager::Hul().blockingRequestMgr.load();
}

// Shared by quvQonManagerHulSignin and quvQonManagerHulUserSignin; the sign-in command leaves only
// a result code to read.
int32_t SigninUser(int32_t reqId, int32_t userId) {
  return Blocking(
      reqId,
      [&](LoginSvc* svc, int32_t r, Callback cb) {
        return svc->BeginSignin(r, userId, nullptr, cb);
      },
      [](LoginSvc* svc, int32_t r, int32_t* op) { return svc->EndResultCode(r, op); });
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// Start and stop.

int32_t quvQonManagerHulInit() {
  using namespace QuvQonManager;
  const char* function = "quvQonManagerHulInit";
  // An unlocked check, so two concurrent starts are not kept apart here.
  if (IsInitialized()) {
    quv::qon::ModuleLog(kTag, function, "Already initialized\n");
    return QUV_QON_MANAGER_ERROR_ALREADY_CREATED;
  }
  HulState& s = g_state;
  // The heap comes first because the mutex, the blocking manager and the restriction list are all
  // allocated from it.
  int32_t rc = Run(HulInitStep::kHeap, [] {
    return _quvQonManagerCreateMemoryFromKernel(kQuvQonManagerMemTypeDefault,
                                                kQuvQonManagerHeapSize, kQuvQonManagerHeapName);
  });
  if (rc < 0) {
    quv::qon::ModuleLog(kTag, function, "memory initialization failed. ret = 0x%08x\n",
                        unsigned(rc));
    return rc;
  }
  rc = NetworkInit(s);
  if (rc < 0) {
    quv::qon::ModuleLog(kTag, function, "network initialization failed. ret = 0x%08x\n",
                        unsigned(rc));
    // Only the heap exists at this point; NetworkInit has already released its own partial work.
    _quvQonManagerDestroyMemory(kQuvQonManagerMemTypeDefault);
    return rc;
  }
  // These tell Release whether the core and the login service need terminating; they are set as
  // soon as each has begun, even if its Init then fails.
  bool coreUp = false;
  bool svcUp = false;
  rc = Run(HulInitStep::kCore, [] { return quvQonManagerCoreInit(); });
  if (rc >= 0) {
    coreUp = true;
    LoginSvc* svc = LoginSvc::GetInstance();
    svcUp = svc != nullptr;
    rc = svc == nullptr
             ? QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY
             : Step(HulInitStep::kLoginSvc, svc->Init(s.netPoolId, s.httpCtxId, s.httpTemplateId));
  }
  if (rc >= 0) {
    QuvQonAllocator* heap = Heap();
    // The mutex is built in the account manager's heap; a missing heap or the injected kMutex step
    // both end in out of memory.
    s.blockingMutex = g_failingStep == HulInitStep::kMutex || heap == nullptr
                          ? nullptr
                          : new (*heap) quv::qon::Mutex();
    if (s.blockingMutex == nullptr) {
      quv::qon::ModuleLog(kTag, function, "malloc mutex failed\n");
      rc = QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
    } else {
      rc = s.blockingMutex->Init(kBlockingMutexName, 0);
    }
  }
  if (rc >= 0) {
    QuvQonAllocator* heap = Heap();
    // The heap needs no check here: this block is reached only when the mutex step succeeded, and
    // that step needed a non-null heap.
    BlockingRequestMgr* blocking = g_failingStep == HulInitStep::kBlockingRequestMgr
                                       ? nullptr
                                       : new (*heap) BlockingRequestMgr(s.blockingMutex);
    if (blocking == nullptr) {
      rc = QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
    } else {
      // Stored before Init, so that when Init fails Release finds the manager and deletes it.
      s.blockingRequestMgr.store(blocking);
      rc = blocking->Init();
    }
  }
  if (rc >= 0) {
    HulCbMgr* callbacks = HulCbMgr::GetInstance();
    rc = callbacks == nullptr ? QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY
                              : Step(HulInitStep::kCallbacks, callbacks->Init());
  }
  // One Release covers every failure after the network step and frees the heap, so a failed start
  // leaves nothing behind.
  if (rc < 0) {
    Release(s, svcUp, coreUp);
    return rc;
  }
  // Set last, so no caller gets through the gate while the manager is only partly made.
  SetInitialized(true);
  return 0;
}

int32_t quvQonManagerHulInitSyncUsers() {
  HulCall call;
  if (!call.ok()) {
    quv::qon::ModuleLog(QuvQonManager::kTag, "quvQonManagerHulInitSyncUsers", "Not initialized\n");
    return kNotInit;
  }
  // The caller's HulCall keeps term from releasing the login service until this returns.
  return Svc()->InitLocalUsers();
}

// The flag is cleared first (new calls answer "not initialised"), every request of a blocking
// call is aborted, and term waits until every caller has left before it releases anything.
int32_t quvQonManagerHulTerm() {
  using namespace QuvQonManager;
  // Before init, or after a term that has already cleared the flag, a second term returns "not
  // initialised" at once.
  if (!IsInitialized()) return kNotInit;
  CloseGate();
  BlockingRequestMgr* blocking = g_state.blockingRequestMgr.load();
  // Aborting wakes every caller blocked in Blocking, which lets WaitForCallers finish; without it,
  // term would wait for network replies.
  if (blocking != nullptr) blocking->AbortRequests();
  WaitForCallers();
  Release(g_state, true, true);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Cached queries.

int32_t quvQonManagerHulGetOnlineId(int userId, QuvQonOnlineId* out) {
  return Entered([&] {
    if (out == nullptr) return kInvalid;
    QuvQonId id{};
    // The only difference from the Internal form is the true flag passed to GetQonIdNB.
    int32_t rc = Svc()->GetQonIdNB(userId, true, &id);
    // Only the handle of the whole id is copied out.
    if (rc >= 0) *out = id.handle;
    return rc;
  });
}

int32_t quvQonManagerHulGetOnlineIdInternal(int userId, QuvQonOnlineId* out) {
  return Entered([&] {
    if (out == nullptr) return kInvalid;
    QuvQonId id{};
    int32_t rc = Svc()->GetQonIdNB(userId, false, &id);
    if (rc >= 0) *out = id.handle;
    return rc;
  });
}

int32_t quvQonManagerHulGetQonId(int userId, QuvQonId* out) {
  return Entered([&] { return out == nullptr ? kInvalid : Svc()->GetQonIdNB(userId, true, out); });
}

int32_t quvQonManagerHulGetQonIdInternal(int userId, QuvQonId* out) {
  return Entered([&] { return out == nullptr ? kInvalid : Svc()->GetQonIdNB(userId, false, out); });
}

int32_t quvQonManagerHulGetAccountCountry(const QuvQonOnlineId* id, QuvQonCountryCode* out) {
  return Entered([&] {
    return id == nullptr || out == nullptr ? kInvalid : Svc()->GetAccountCountry(id, false, out);
  });
}

int32_t quvQonManagerHulGetAccountDateOfBirth(const QuvQonOnlineId* id,
                                              QuvQonManagerDateOfBirth* out) {
  return Entered([&] {
    if (id == nullptr || out == nullptr) return kInvalid;
    return WithFixed(id, [&](const QuvQonFixedAccountInfo& fixed, int32_t rc) {
      out->year = fixed.birthYear;
      out->month = fixed.birthMonth;
      out->day = fixed.birthDay;
      return rc;
    });
  });
}

int32_t quvQonManagerHulIsSubAccount(const QuvQonOnlineId* id, uint8_t* out) {
  return Entered([&] {
    if (id == nullptr || out == nullptr) return kInvalid;
    return WithFixed(id, [&](const QuvQonFixedAccountInfo& fixed, int32_t rc) {
      *out = fixed.subAccount;
      return rc;
    });
  });
}

int32_t quvQonManagerHulOnlineId2QonId(const QuvQonOnlineId* id, QuvQonId* out) {
  // These null checks come before the gate, so invalid arguments give kInvalid even before init.
  if (id == nullptr || out == nullptr) return kInvalid;
  return Entered([&] {
    QuvQonManagerUserInfo info{};
    int32_t rc = Svc()->GetUserInfo(id, &info);
    if (rc >= 0) *out = info.qonId;
    return rc;
  });
}

int32_t quvQonManagerHulGetUserInfo(const QuvQonOnlineId* id, QuvQonManagerUserInfo* out) {
  return Entered(
      [&] { return id == nullptr || out == nullptr ? kInvalid : Svc()->GetUserInfo(id, out); });
}

int32_t quvQonManagerHulGetUserState(const QuvQonOnlineId* id, QuvQonActiveSigninState* out) {
  return Entered(
      [&] { return id == nullptr || out == nullptr ? kInvalid : Svc()->GetUserState(id, out); });
}

int32_t quvQonManagerHulGetUserNum(uint32_t filter, int32_t* num) {
  return Entered([&] { return num == nullptr ? kInvalid : Svc()->GetUserNum(filter, num); });
}

int32_t quvQonManagerHulGetUserList(uint32_t filter, QuvQonManagerUserInfo* list, int32_t max,
                                    int32_t* num) {
  return Entered([&] {
    // A max of 0 is refused here; any other max, negative ones included, goes to GetUserList as it
    // is.
    return list == nullptr || num == nullptr || max == 0
               ? kInvalid
               : Svc()->GetUserList(filter, list, max, num);
  });
}

int32_t quvQonManagerHulGetAccountId(const QuvQonOnlineId* id, uint64_t* out) {
  return Entered([&] {
    return id == nullptr || out == nullptr ? kInvalid : Svc()->GetAccountId(id, false, out);
  });
}

int32_t quvQonManagerHulGetMAccountId(const QuvQonOnlineId* id, char* out) {
  return Entered([&] {
    if (id == nullptr || out == nullptr) return kInvalid;
    return WithFixed(id, [&](const QuvQonFixedAccountInfo& fixed, int32_t rc) {
      if (fixed.mAccountId[0] == '\0') return QUV_QON_MANAGER_ERROR_NO_MACCOUNT_ID;
      // out must hold sizeof fixed.mAccountId bytes; the last byte is forced to a terminator even
      // if the record's text fills the field.
      std::memcpy(out, fixed.mAccountId, sizeof fixed.mAccountId);
      out[sizeof fixed.mAccountId - 1] = '\0';
      return rc;
    });
  });
}

int32_t quvQonManagerHulGetHulTokenNB(const QuvQonOnlineId* id, QuvQonAccessToken* access,
                                      QuvQonIdToken* idToken) {
  return Entered([&] {
    return id == nullptr || access == nullptr || idToken == nullptr
               ? kInvalid
               : Svc()->GetHulTokenNB(id, access, idToken);
  });
}

int32_t quvQonManagerHulGetTicketNB(const QuvQonId* qonId, char* buf, uint32_t* len) {
  if (qonId == nullptr || len == nullptr) return kInvalid;
  return Entered([&] {
    // A null buf means the length is asked for: the size-only flag is set, the buffer size is 0,
    // and the length is written back through len.
    int32_t sizeOnly = buf == nullptr ? 1 : 0;
    uint32_t bufSize = buf == nullptr ? 0 : *len;
    return Svc()->GetTicketNB(qonId, sizeOnly, bufSize, len, buf);
  });
}

int32_t quvQonManagerHulOnlineId2UserId(const QuvQonOnlineId* id, int32_t* userId) {
  return Entered(
      [&] { return id == nullptr || userId == nullptr ? kInvalid : Svc()->GetUserId(id, userId); });
}

int32_t quvQonManagerHulQonId2UserId(const QuvQonId* qonId, int32_t* userId) {
  return Entered([&] {
    return qonId == nullptr || userId == nullptr ? kInvalid : Svc()->GetUserId(qonId, userId);
  });
}

int32_t quvQonManagerHulAccountId2UserId(const uint64_t* accountId, int32_t* userId) {
  return Entered([&] {
    return accountId == nullptr || userId == nullptr ? kInvalid
                                                     : Svc()->GetUserId(accountId, userId);
  });
}

int32_t quvQonManagerHulMAccountId2UserId(const QuvQonMAccountId* id, int32_t* userId) {
  return Entered(
      [&] { return id == nullptr || userId == nullptr ? kInvalid : Svc()->GetUserId(id, userId); });
}

int32_t quvQonManagerHulGetSigninState(int userId, QuvQonSigninState* out) {
  return Entered([&] { return out == nullptr ? kInvalid : Svc()->GetSigninState(userId, out); });
}

int32_t quvQonManagerHulGetActiveSigninState(int userId, QuvQonActiveSigninState* out) {
  return Entered(
      [&] { return out == nullptr ? kInvalid : Svc()->GetActiveSigninState(userId, out); });
}

int32_t quvQonManagerHulGetQonEnv(QuvQonManagerQonEnv* out) {
  return Entered([&] {
    if (out == nullptr) return kInvalid;
    // Zeroed first, so the bytes after the name that quvQonUtilGetEnv writes are 0.
    std::memset(out, 0, sizeof *out);
    return quvQonUtilGetEnv(out->name);
  });
}

int32_t quvQonManagerHulGetGildMemberTypeNB(const QuvQonOnlineId* /*id*/,
                                            QuvQonGildMemberType* out) {
  // The id is ignored and out is never written; only the null check can fail.
  return Entered([&] { return out == nullptr ? kInvalid : 0; });
}

int32_t quvQonManagerHulCheckQonState(const QuvQonOnlineId* id, uint32_t conditions) {
  return Entered([&] { return id == nullptr ? kInvalid : Svc()->CheckQonState(id, conditions); });
}

// ---------------------------------------------------------------------------------------------
// Commands that act at once.

int32_t quvQonManagerHulSignout(int userId) {
  return Entered([&] { return Svc()->Signout(userId); });
}

int32_t quvQonManagerHulUserSignout(const QuvQonOnlineId* id) {
  return Entered([&] {
    if (id == nullptr) return kInvalid;
    int32_t userId = kNoUser;
    int32_t rc = Svc()->GetUserId(id, &userId);
    if (rc < 0) return rc;
    // Term may have started after the lookup; the flag is checked again so no signout is begun
    // while the manager is closing.
    if (!QuvQonManager::IsInitialized()) return kNotInit;
    return Svc()->Signout(userId);
  });
}

int32_t quvQonManagerHulUnbind(int userId) {
  return Entered([&] { return Svc()->Unbind(userId); });
}

int32_t quvQonManagerHulBindCompleted(int32_t reqId, int userId) {
  return Entered([&] { return Svc()->BindCompleted(reqId, userId); });
}

int32_t quvQonManagerHulUpdateLocalUserState() {
  HulCall call;
  // Before init there is nothing to synchronise, so this answers 0 rather than "not initialised".
  if (!call.ok()) return 0;
  return Svc()->AddSyncLocalUsersJob();
}

// ---------------------------------------------------------------------------------------------
// Request ids.

int32_t quvQonManagerHulCreateRequest() {
  return Entered([] { return BlockingMgr()->CreateRequest(); });
}

int32_t quvQonManagerHulDeleteRequest(int32_t reqId) {
  return Entered([&] { return BlockingMgr()->DeleteRequest(reqId); });
}

int32_t quvQonManagerHulAbortRequest(int32_t reqId) {
  return Entered([&] { return BlockingMgr()->AbortRequest(reqId); });
}

int32_t quvQonManagerHulGetServerError(int32_t reqId, QuvQonManagerServerError* out) {
  return Entered([&] {
    if (out == nullptr) return kInvalid;
    // Zeroed first, so fields the core does not fill read as 0.
    std::memset(out, 0, sizeof *out);
    return quvQonManagerCoreGetServerError(reqId, out);
  });
}

int32_t quvQonManagerHulClearUsedFlag(int32_t reqId) {
  return Entered([&] { return quvQonManagerCoreRequestClearUsedFlag(reqId); });
}

int32_t quvQonManagerHulSetTimeout(int32_t reqId, int32_t resolveRetry, uint32_t resolveTimeout,
                                   uint32_t connectTimeout, uint32_t sendTimeout,
                                   uint32_t recvTimeout) {
  return Entered([&] {
    return quvQonManagerCoreSetTimeout(reqId, resolveRetry, resolveTimeout, connectTimeout,
                                       sendTimeout, recvTimeout);
  });
}

// ---------------------------------------------------------------------------------------------
// Blocking operations.

}  // extern "C"

namespace {

// The two token pairs: Begin on the user by online id, End reading the access and id token.
using TokenBegin = int32_t (LoginSvc::*)(int32_t, const QuvQonOnlineId*, void*, Callback);
// Serves both quvQonManagerHulGetHulToken and quvQonManagerHulUpdateHulToken: `begin` picks the
// LoginSvc member to start, and both read their result with EndGetHulToken.
int32_t TokenCall(int32_t reqId, const QuvQonOnlineId* id, QuvQonAccessToken* access,
                  QuvQonIdToken* idToken, TokenBegin begin) {
  return Entered([&] {
    if (id == nullptr || access == nullptr || idToken == nullptr) return kInvalid;
    return Blocking(
        reqId,
        [&](LoginSvc* svc, int32_t r, Callback cb) { return (svc->*begin)(r, id, nullptr, cb); },
        [&](LoginSvc* svc, int32_t r, int32_t* op) {
          return svc->EndGetHulToken(r, op, access, idToken);
        });
  });
}

}  // namespace

extern "C" {

int32_t quvQonManagerHulGetHulToken(int32_t reqId, const QuvQonOnlineId* id,
                                    QuvQonAccessToken* access, QuvQonIdToken* idToken) {
  return TokenCall(reqId, id, access, idToken, &LoginSvc::BeginGetHulToken);
}

int32_t quvQonManagerHulUpdateHulToken(int32_t reqId, const QuvQonOnlineId* id,
                                       QuvQonAccessToken* access, QuvQonIdToken* idToken) {
  return TokenCall(reqId, id, access, idToken, &LoginSvc::BeginUpdateHulToken);
}

int32_t quvQonManagerHulGetWebAppToken(int32_t reqId, const QuvQonOnlineId* id,
                                       QuvQonAccessToken* access, QuvQonIdToken* idToken) {
  return Entered([&] {
    if (id == nullptr || access == nullptr || idToken == nullptr) return kInvalid;
    // The scope list is built before the request begins, so a failure here leaves the request id
    // untouched. The array lives until Blocking returns, which covers the whole command.
    char scope[kQuvQonHulScopeListBufferSize] = {};
    int32_t rc = quvQonManagerUtilGetHulScopeList(scope, sizeof scope);
    if (rc < 0) return rc;
    return Blocking(
        reqId,
        [&](LoginSvc* svc, int32_t r, Callback cb) {
          return svc->BeginGetAppAccessToken(r, id, QuvQonManager::kSystemRedirectUri, scope,
                                             nullptr, cb);
        },
        [&](LoginSvc* svc, int32_t r, int32_t* op) {
          return svc->EndGetAppAccessToken(r, op, access, idToken);
        });
  });
}

int32_t quvQonManagerHulGetTicket(int32_t reqId, const QuvQonId* qonId, char* buf, uint32_t* len) {
  return Entered([&] {
    if (qonId == nullptr || len == nullptr) return kInvalid;
    // Example: a buf with *len of 0, or a null buf, gives bufSize 0 and so a size-only request;
    // the same sizeOnly and bufSize go to both Begin and End.
    uint32_t bufSize = buf != nullptr ? *len : 0;
    int32_t sizeOnly = bufSize == 0 ? 1 : 0;
    return Blocking(
        reqId,
        [&](LoginSvc* svc, int32_t r, Callback cb) {
          return svc->BeginGetTicket(r, qonId, bufSize, nullptr, cb);
        },
        [&](LoginSvc* svc, int32_t r, int32_t* op) {
          return svc->EndGetTicket(r, sizeOnly, bufSize, op, buf, len);
        });
  });
}

int32_t quvQonManagerHulBind(int32_t reqId, int32_t /*unused*/,
                             const QuvQonBindingSessionId* session, const QuvQonLoginId* loginId,
                             const QuvQonPassword* password, QuvQonId* qonId, uint64_t* accountId) {
  return Entered([&] {
    // Only loginId, password and accountId are required; session and qonId are passed on as given.
    if (loginId == nullptr || password == nullptr || accountId == nullptr) return kInvalid;
    return Blocking(
        reqId,
        [&](LoginSvc* svc, int32_t r, Callback cb) {
          return svc->BeginBind(r, session, loginId, password, nullptr, cb);
        },
        [&](LoginSvc* svc, int32_t r, int32_t* op) {
          return svc->EndBind(r, qonId, accountId, op);
        });
  });
}

int32_t quvQonManagerHulSignin(int32_t reqId, int userId) {
  // A user id of -1 (kNoUser) is refused before any request begins.
  return Entered([&] { return userId == kNoUser ? kInvalid : SigninUser(reqId, userId); });
}

int32_t quvQonManagerHulUserSignin(int32_t reqId, const QuvQonOnlineId* id) {
  return Entered([&] {
    if (id == nullptr) return kInvalid;
    int32_t userId = kNoUser;
    int32_t rc = Svc()->GetUserId(id, &userId);
    // A lookup failure returns before the request id is touched, so EndRequest does not run for
    // it.
    return rc < 0 ? rc : SigninUser(reqId, userId);
  });
}

int32_t quvQonManagerHulValidateCredential(int32_t reqId, int userId, const QuvQonLoginId* loginId,
                                           const QuvQonPassword* password) {
  return Entered([&] {
    if (userId == kNoUser || loginId == nullptr || password == nullptr) return kInvalid;
    return Blocking(
        reqId,
        [&](LoginSvc* svc, int32_t r, Callback cb) {
          return svc->BeginValidateCredential(r, userId, loginId, password, nullptr, cb);
        },
        [](LoginSvc* svc, int32_t r, int32_t* op) { return svc->EndResultCode(r, op); });
  });
}

int32_t quvQonManagerHulValidateQrCodeSession(int32_t reqId, int userId,
                                              const QuvQonQrCodeSession* session) {
  return Entered([&] {
    if (userId == kNoUser || session == nullptr) return kInvalid;
    return Blocking(
        reqId,
        [&](LoginSvc* svc, int32_t r, Callback cb) {
          return svc->BeginValidateQrCodeSession(r, userId, session, nullptr, cb);
        },
        [](LoginSvc* svc, int32_t r, int32_t* op) { return svc->EndResultCode(r, op); });
  });
}

int32_t quvQonManagerHulCheckSignin(int32_t reqId, const QuvQonOnlineId* id) {
  return Entered([&] {
    if (id == nullptr) return kInvalid;
    return Blocking(
        reqId,
        [&](LoginSvc* svc, int32_t r, Callback cb) {
          return svc->BeginCheckSignin(r, id, nullptr, cb);
        },
        [](LoginSvc* svc, int32_t r, int32_t* op) { return svc->EndCheckSignin(r, op); });
  });
}

int32_t quvQonManagerHulGetAuthorizationCode(int32_t reqId, const QuvQonOnlineId* id,
                                             const QuvQonClientId* clientId,
                                             const char* redirectUri, const char* scope,
                                             QuvQonAuthorizationCode* code) {
  return Entered([&] {
    if (id == nullptr || clientId == nullptr || redirectUri == nullptr || code == nullptr)
      return kInvalid;
    return Blocking(
        reqId,
        [&](LoginSvc* svc, int32_t r, Callback cb) {
          return svc->BeginGetAuthorizationCode(r, id, clientId, redirectUri, scope, 0, nullptr,
                                                cb);
        },
        [&](LoginSvc* svc, int32_t r, int32_t* op) {
          return svc->EndGetAuthorizationCode(r, op, code);
        });
  });
}

int32_t quvQonManagerHulGetGildMemberType(int32_t reqId, int userId, QuvQonGildMemberType* out) {
  return Entered([&] {
    if (out == nullptr) return kInvalid;
    return Blocking(
        reqId,
        [&](LoginSvc* svc, int32_t r, Callback cb) {
          return svc->BeginGetGildMemberType(r, userId, nullptr, cb);
        },
        [&](LoginSvc* svc, int32_t r, int32_t* op) {
          return svc->EndGetGildMemberType(r, op, out);
        });
  });
}

int32_t quvQonManagerHulGetAccountLanguage(int32_t reqId, const QuvQonOnlineId* id, char* out) {
  return Entered([&] {
    if (id == nullptr || out == nullptr) return kInvalid;
    // The variable record stays in this frame; only its language field leaves it.
    QuvQonVariableAccountInfo variable{};
    int32_t rc = Blocking(
        reqId,
        [&](LoginSvc* svc, int32_t r, Callback cb) {
          return svc->BeginGetVariableAccountInfo(r, id, nullptr, cb);
        },
        [&](LoginSvc* svc, int32_t r, int32_t* op) {
          return svc->EndGetVariableAccountInfo(r, op, &variable);
        });
    // Only an exact 0 copies the field; a positive result from EndGetVariableAccountInfo leaves
    // out untouched.
    if (rc == 0) std::memcpy(out, variable.language, QUV_QON_MANAGER_LANGUAGE_SIZE);
    return rc;
  });
}

int32_t quvQonManagerHulGetParentalControlInfo(int32_t reqId, const QuvQonOnlineId* id, int8_t* age,
                                               QuvQonParentalControlInfo* out) {
  return Entered([&] {
    if (id == nullptr || age == nullptr || out == nullptr) return kInvalid;
    return Blocking(
        reqId,
        [&](LoginSvc* svc, int32_t r, Callback cb) {
          return svc->BeginGetParentalControlInfo(r, id, nullptr, cb);
        },
        [&](LoginSvc* svc, int32_t r, int32_t* op) {
          return svc->EndGetParentalControlInfo(r, op, age, out);
        });
  });
}

// ---------------------------------------------------------------------------------------------
// The internal family's own calls.

void quvQonManagerIntStartSystemMode() {}

int32_t quvQonManagerIntIsSystem() {
  // Always reports system mode.
  return 1;
}

int32_t _quvQonManagerIntSetContentRestriction(uint8_t /*value*/, int32_t count,
                                               const QuvQonAgeRestriction* list) {
  using namespace QuvQonManager;
  // The byte size is computed in 64 bits so it cannot wrap before this comparison; passing the
  // comparison means the 32-bit product below fits. A null list is allowed only with a count of 0.
  constexpr uint64_t kLimit = 0xFFFFFFFFu;
  if (count < 0 || uint64_t(count) * sizeof(QuvQonAgeRestriction) > kLimit ||
      (list == nullptr && count > 0))
    return kInvalid;
  HulCall call;
  // Held across the free, the allocation and the copy, so two setters cannot interleave and leave
  // a half-written or freed list.
  std::lock_guard<std::mutex> hold(g_restrictionLock);
  g_restrictionSet = 1;
  // Each call replaces the whole list; a count of 0 simply leaves it empty and returns 0.
  FreeRestrictions();
  if (count == 0) return 0;
  if (!call.ok()) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  uint32_t size = uint32_t(count) * uint32_t(sizeof(QuvQonAgeRestriction));
  g_restrictions = static_cast<QuvQonAgeRestriction*>(_quvQonManagerDefaultMallocImpl(size));
  if (g_restrictions == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  std::memcpy(g_restrictions, list, size);
  return 0;
}

}  // extern "C"
