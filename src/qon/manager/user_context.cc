/*
 * Keeps one local user's sign-in state in line with the credentials cached in m_userData, and
 * queues an event whenever the public view of that state changes. The static tables map the ten
 * internal states, in enum order, to public sign-in, active sign-in and online states. Most
 * operations run cacheCheck first, which may move the state, and then act on the state that
 * results. Every transition goes through changeState, which posts events to the HulCbMgr
 * singleton. Binding, sign-in and sign-out each store or destroy tokens in m_userData before they
 * move the state.
 */
#include "qon/manager/user_context.h"

#include <string.h>

#include <cstdio>
#include <new>

#include "core/quv_user_service.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/core/quv_qon_manager_core.h"
#include "qon/common/core/quv_qon_manager_request.h"
#include "qon/common/qon_log.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/manager/hul_cb_mgr.h"

namespace QuvQonManager {
namespace {

constexpr const char kLogTag[] = "QonMgrUser";
constexpr const char kCommandMutexPrefix[] = "QuvQonMgrUserCommand";
constexpr int32_t kManagerHeap = 0;
constexpr int kStateCount = UserContext::kStateCount;

// Bit (type - 1) set for the command types 1 to 21 whose failure can sign the user out.
constexpr uint32_t kForceSignoutMask = 0x10C1F7;
// Types above this are rejected before the mask is read, so system commands 22 to 26 never force a
// sign-out.
constexpr int32_t kForceSignoutLastType = 21;

// Failures after which the service no longer accepts the access token and ticket: they are
// dropped and the user keeps only the single-sign-on token.
constexpr int32_t kDropTicketCodes[] = {
    int32_t(0x8055000D), int32_t(0x80550427),    int32_t(0x80550430),  int32_t(0x80550431),
    int32_t(0x8055044F), kQuvQonAuthServerError, kQuvQonAuthServer28,  kQuvQonAuthServer29,
    kQuvQonAuthServer27, kQuvQonAuthServer100,   kQuvQonAuthServer103, kQuvQonAuthServer4162,
};

// The service rejects the sign-in itself.
bool IsSigninRejected(int32_t code) {
  return code == kQuvQonAuthServer20 || code == kQuvQonAuthServer4165;
}

// Indexed by the state value, so the order must match UserSigninState.
constexpr const char* kStateNames[kStateCount] = {
    "NOT_SIGN_UP",
    "SIGNED_OUT_INVALID_SSO",
    "SIGNED_OUT_VALID_SSO",
    "SIGNED_IN_ACTIVE",
    "SIGNED_IN_REFRESHING_TOKEN",
    "SIGNED_IN_NETWORK_DISCONNECTED",
    "SIGNED_IN_BG",
    "SIGNED_IN_WAITING",
    "SIGNED_IN_NOT_VALIDATED_ACTIVE",
    "SIGNED_IN_NOT_VALIDATED_BG",
};
// Indexed by state. For example, SIGNED_IN_BG (6) maps to sign-in state 3, active state 4 and
// online state 2, while states 1 and 2 both map to sign-in state 2.
constexpr QuvQonSigninState kSigninStates[kStateCount] = {1, 2, 2, 3, 3, 3, 3, 3, 3, 3};
constexpr QuvQonActiveSigninState kActiveStates[kStateCount] = {1, 2, 2, 3, 3, 3, 4, 4, 3, 4};
constexpr int32_t kQonStates[kStateCount] = {1, 1, 1, 2, 2, 2, 2, 2, 2, 2};

// A record and a token that can bind an account: an account id, an online id and a token text.
bool Usable(const QuvQonFixedAccountInfo& fixed, const QuvQonSsoToken& sso) {
  // Only the first character of the online id and of the token is tested, so any non-empty text
  // passes.
  return fixed.accountId != 0 && fixed.id.handle.data[0] != '\0' && sso.token[0] != '\0';
}

// The tokens and records a finished bind hands over; wiped when they go out of scope.
struct BindOutputs {
  QuvQonSsoToken sso{};
  QuvQonAccessToken access{};
  QuvQonIdToken id{};
  QuvQonFixedAccountInfo fixed{};
  QuvQonVariableAccountInfo variable{};
  QuvQonParentalControlInfo parental{};
  // Runs on every return path of BindCompleted, so the tokens it copied never outlive the call.
  ~BindOutputs() { explicit_bzero(this, sizeof *this); }
};

}  // namespace

QuvQonSigninState UserContext::convQonSigninState(UserSigninState state) {
  // knownState keeps the table index within 0..9, so values outside that range yield 0 and are not
  // read from the table.
  return UserContext::knownState(state) ? kSigninStates[state] : 0;
}

QuvQonActiveSigninState UserContext::convQonActiveSigninState(UserSigninState state) {
  return UserContext::knownState(state) ? kActiveStates[state] : 0;
}

int32_t UserContext::convQonState(UserSigninState state) {
  return UserContext::knownState(state) ? kQonStates[state] : 0;
}

const char* UserContext::getStateString(UserSigninState state) {
  return UserContext::knownState(state) ? kStateNames[state] : "UNKNOWN_STATE";
}

// For example, state 2 gives NOT_SIGNED_IN, state 6 gives 0, and 12 gives UNKNOWN_STATE.
int32_t UserContext::signedInGate(UserSigninState state) {
  if (state == NOT_SIGN_UP) return QUV_QON_MANAGER_ERROR_NOT_SIGNED_UP;
  if (state == SIGNED_OUT_INVALID_SSO || state == SIGNED_OUT_VALID_SSO) {
    return QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN;
  }
  return UserContext::knownState(state) ? 0 : QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
}

bool UserContext::needsForceSignout(int32_t type) {
  // The range check keeps the shift between 0 and 20. Type 1 tests bit 0 of 0x10C1F7, which is 1,
  // so the result is true.
  if (type < kGetHulToken || type > kForceSignoutLastType) return false;
  return ((kForceSignoutMask >> (type - 1)) & 1) != 0;
}

UserContext::UserContext(int userId) : m_userId(userId) {}

UserContext::~UserContext() {
  cleanUp();
}

// ---------------------------------------------------------------------------------------------
// Life cycle.

int32_t UserContext::Init() {
  // The list head never gets a mutex or user data, and cleanUp skips it for the same reason.
  if (m_userId == kListHeadUserId) {
    m_state = NOT_SIGN_UP;
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  }
  char name[kCommandMutexNameSize] = {};
  // For user 5 this gives "QuvQonMgrUserCommand5". snprintf cuts the name to fit the 32-byte
  // buffer.
  snprintf(name, sizeof name, "%s%d", kCommandMutexPrefix, m_userId);
  QuvQonAllocator* heap = _quvQonManagerGetQonMemAllocator(kManagerHeap);
  quv::qon::Mutex* mutex = heap ? new (*heap) quv::qon::Mutex() : nullptr;
  // A missing heap or a null allocation fails here, before the user data is touched.
  if (mutex == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  mutex->Init(name, 0);
  m_pCommandMutex = mutex;

  uint64_t accountId = 0;
  int32_t rc = quvUserServiceGetQonAccountId(m_userId, &accountId);
  // Only NO_SUCH_USER from the account-id lookup stops Init. Any other result of the lookup is
  // ignored, and its id is not used.
  if (rc == QUV_USER_SERVICE_ERROR_NO_SUCH_USER) {
    rc = QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
  } else {
    rc = m_userData.Init(m_userId);
  }
  // The mutex is freed on failure, and m_state keeps its value because no transition ran.
  if (rc < 0) {
    delete m_pCommandMutex;
    m_pCommandMutex = nullptr;
    return rc;
  }

  // An unbound user starts at 0. A valid SSO token in a matching environment starts at 9, the
  // background state because m_isLoggedIn is still 0. Anything else starts at 1.
  UserSigninState start = SIGNED_OUT_INVALID_SSO;
  if (!m_userData.hasAccountId()) {
    start = NOT_SIGN_UP;
  } else if (m_userData.ssoState() == VALID &&
             m_userData.CheckQonEnv() != QUV_QON_MANAGER_ERROR_ENV_MISMATCH) {
    start = SIGNED_IN_NOT_VALIDATED_BG;
  }
  // Because m_state starts at NOT_SIGN_UP, a start of 0 posts nothing. A start of 9 posts sign-in
  // 3 and active 4.
  changeState(start, 1);
  return rc;
}

int32_t UserContext::cleanUp() {
  if (m_userId == kListHeadUserId) return 0;
  // States 2 to 9 hold an SSO token. It is destroyed and state 1 is announced before the data is
  // terminated.
  if (m_state >= SIGNED_OUT_VALID_SSO && m_state <= SIGNED_IN_NOT_VALIDATED_BG) {
    m_userData.DestroySsoToken();
    changeState(SIGNED_OUT_INVALID_SSO, 1);
  }
  int32_t rc = m_userData.Term();
  delete m_pCommandMutex;
  m_pCommandMutex = nullptr;
  return rc;
}

int32_t UserContext::Term() {
  // cancelCommands runs only here. The destructor calls cleanUp alone, so listed commands stay
  // untouched there.
  cancelCommands();
  return cleanUp();
}

// ---------------------------------------------------------------------------------------------
// Transitions and events.

void UserContext::changeState(UserSigninState state, int32_t notify) {
  // A repeated state posts nothing, and notify 0 changes the state silently.
  if (state == m_state) return;
  UserSigninState old = m_state;
  m_state = state;
  if (notify == 0) return;
  // Events follow only changes in the public values. For example, 3 to 4 posts nothing, because
  // both map to sign-in 3 and active 3.
  if (convQonSigninState(old) != convQonSigninState(state)) {
    callHulSigninStateCallback(convQonSigninState(state));
  }
  if (convQonActiveSigninState(old) != convQonActiveSigninState(state)) {
    callHulActiveSigninStateCallback(convQonActiveSigninState(state));
  }
}

void UserContext::callHulSigninStateCallback(QuvQonSigninState state) {
  HulCbMgr* mgr = HulCbMgr::Instance();
  if (mgr == nullptr) return;
  HulCbMgr::HulEventInfo info{};
  info.kind = HulCbMgr::kSigninEvent;
  info.userId = m_userId;
  info.signinState = state;
  int32_t overflow = 0;
  // The overflow report of the queue is ignored.
  mgr->EnqueueEvent(info, overflow);
}

void UserContext::callHulActiveSigninStateCallback(QuvQonActiveSigninState state) {
  HulCbMgr* mgr = HulCbMgr::Instance();
  if (mgr == nullptr) return;
  HulCbMgr::HulEventInfo info{};
  info.kind = HulCbMgr::kActiveSigninEvent;
  info.userId = m_userId;
  info.activeSigninState = state;
  int32_t overflow = 0;
  mgr->EnqueueEvent(info, overflow);
  // The same info is reused, so the user-state event carries the user id and active state along
  // with the online id. It is skipped for not-signed-up, or when the fixed record cannot be read.
  if (state == QUV_QON_ACTIVE_SIGNIN_STATE_NOT_SIGNED_UP) return;
  QuvQonFixedAccountInfo record{};
  if (m_userData.GetFixedAccountInfo(&record, false) != 0) return;
  info.kind = HulCbMgr::kUserStateEvent;
  info.onlineId = record.id.handle;
  mgr->EnqueueEvent(info, overflow);
}

void UserContext::clearSystemMessageFlags() {
  memset(m_systemMessageFlags, 0, sizeof m_systemMessageFlags);
}

void UserContext::setupQonManagerState(int32_t code) {
  if (code == QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN) {
    changeState(SIGNED_OUT_INVALID_SSO, 1);
  } else if (code == QUV_QON_MANAGER_ERROR_NOT_BOUND) {
    changeState(NOT_SIGN_UP, 1);
  }
}

// ---------------------------------------------------------------------------------------------
// The cache check.

int32_t UserContext::getCachedSsoToken(QuvQonSsoToken* token, int32_t* expired) {
  // *expired is cleared first, so every error path leaves it at 0.
  if (expired) *expired = 0;
  if (m_state == NOT_SIGN_UP) return QUV_QON_MANAGER_ERROR_NOT_SIGNED_UP;
  if (!UserContext::knownState(m_state)) return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  int32_t rc = m_userData.GetSsoToken(token);
  // Only these two codes also move the state. Other negative results return with the state
  // unchanged.
  if (rc == QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN || rc == QUV_QON_MANAGER_ERROR_NOT_BOUND) {
    setupQonManagerState(rc);
    return rc;
  }
  if (rc < 0) return rc;
  if (rc == kCacheValid) return 0;
  // An expired SSO token is not an error. The state drops to 1 and 0 is returned with *expired
  // set.
  if (rc == kCacheExpired) {
    if (expired) *expired = 1;
    changeState(SIGNED_OUT_INVALID_SSO, 1);
    return 0;
  }
  // Any other non-negative code is logged and reported as UNKNOWN_STATE.
  quv::qon::ModuleLog(kLogTag, "getCachedSsoToken", "Invalid return code. ret = 0x%08x\n",
                      unsigned(rc));
  return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
}

int32_t UserContext::getCachedVyrToken(QuvQonAccessToken* access, QuvQonIdToken* id,
                                       int32_t* refresh, QuvQonVariableAccountInfo* variable,
                                       QuvQonParentalControlInfo* parental) {
  if (refresh) *refresh = 0;
  int32_t rc = m_userData.GetVyrToken(access, id, variable, parental);
  // Every failure is passed to setupQonManagerState, which acts only on NOT_SIGNED_IN and
  // NOT_BOUND.
  if (rc < 0) {
    setupQonManagerState(rc);
    return rc;
  }
  if (rc == kCacheValid) return 0;
  // A token that was never cached changes no state.
  if (rc == kCacheNotCached) return QUV_QON_MANAGER_ERROR_NOT_CACHED;
  if (rc == kCacheExpired) {
    if (refresh) *refresh = 1;
    // An expired token is refreshed: logged in moves to 4, background moves to 7.
    changeState(m_isLoggedIn ? SIGNED_IN_REFRESHING_TOKEN : SIGNED_IN_WAITING, 1);
    return 0;
  }
  quv::qon::ModuleLog(kLogTag, "getCachedVyrToken", "Invalid return code. ret = 0x%08x\n",
                      unsigned(rc));
  return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
}

void UserContext::cacheCheck() {
  int32_t flag = 0;
  // One flag is shared and all results are dropped. The token step runs even when the SSO step
  // failed or moved the state to 1.
  getCachedSsoToken(nullptr, &flag);
  getCachedVyrToken(nullptr, nullptr, &flag, nullptr, nullptr);
}

void UserContext::checkSignin() {
  cacheCheck();
}

// ---------------------------------------------------------------------------------------------
// Logged-in flag and sign-outs.

int32_t UserContext::Login() {
  if (m_isLoggedIn) return 0;
  // The flag is set before the state check, so an unknown state still leaves the user logged in.
  m_isLoggedIn = 1;
  if (!UserContext::knownState(m_state)) return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  // Only the three background states move. The active counterpart of each is chosen here.
  if (m_state == SIGNED_IN_BG) {
    changeState(SIGNED_IN_ACTIVE, 1);
  } else if (m_state == SIGNED_IN_WAITING) {
    changeState(SIGNED_IN_REFRESHING_TOKEN, 1);
  } else if (m_state == SIGNED_IN_NOT_VALIDATED_BG) {
    changeState(SIGNED_IN_NOT_VALIDATED_ACTIVE, 1);
  }
  cacheCheck();
  return 0;
}

int32_t UserContext::Logout() {
  if (!m_isLoggedIn) return 0;
  // The flag and the system-message flags are cleared even when the state is unknown.
  m_isLoggedIn = 0;
  clearSystemMessageFlags();
  if (!UserContext::knownState(m_state)) return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  if (m_state == SIGNED_IN_ACTIVE || m_state == SIGNED_IN_REFRESHING_TOKEN) {
    changeState(SIGNED_IN_BG, 1);
  } else if (m_state == SIGNED_IN_NETWORK_DISCONNECTED) {
    changeState(SIGNED_IN_WAITING, 1);
  } else if (m_state == SIGNED_IN_NOT_VALIDATED_ACTIVE) {
    changeState(SIGNED_IN_NOT_VALIDATED_BG, 1);
  }
  cacheCheck();
  return 0;
}

int32_t UserContext::Signout() {
  if (!UserContext::knownState(m_state)) return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  // States 0 and 1 hold no SSO token, so there is nothing to destroy.
  if (m_state < SIGNED_OUT_VALID_SSO) return 0;
  int32_t rc = m_userData.DestroySsoToken();
  changeState(SIGNED_OUT_INVALID_SSO, 1);
  // The state drops to 1 even when the destroy fails, and that failure is reported as 0.
  return rc < 0 ? 0 : rc;
}

int32_t UserContext::TemporarySignout() {
  if (!UserContext::knownState(m_state)) return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  // Only states 3 to 9 are affected. The SSO token is kept, and the ticket and access token are
  // dropped, leaving state 2.
  if (m_state < SIGNED_IN_ACTIVE) return 0;
  m_userData.DestroyTicket();
  int32_t rc = m_userData.DestroyVyrToken();
  changeState(SIGNED_OUT_VALID_SSO, 1);
  return rc < 0 ? 0 : rc;
}

int32_t UserContext::forceSignoutOnError(int32_t type, int32_t result) {
  // Successes pass through unchanged.
  if (result >= 0) return result;
  cacheCheck();
  // cacheCheck may already have signed the user out, so the public state is read after it.
  if (!needsForceSignout(type) || convQonSigninState(m_state) != QUV_QON_SIGNIN_STATE_SIGNED_IN) {
    return result;
  }
  // Codes that drop the ticket are checked first and end the call.
  for (int32_t code : kDropTicketCodes) {
    if (result != code) continue;
    m_userData.DestroyTicket();
    m_userData.DestroyVyrToken();
    changeState(SIGNED_OUT_VALID_SSO, 1);
    return result;
  }
  // A rejected sign-in also loses the SSO token, so the state falls to 1.
  if (IsSigninRejected(result)) {
    m_userData.DestroySsoToken();
    changeState(SIGNED_OUT_INVALID_SSO, 1);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Binding.

int32_t UserContext::setupBinding(const QuvQonFixedAccountInfo* fixed, const QuvQonSsoToken* sso,
                                  int32_t signin) {
  if (fixed == nullptr || sso == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  int32_t rc = m_userData.BindAccount(fixed);
  // A failed bind leaves the state unchanged. A failed SSO store below leaves the account bound
  // but the state at 1.
  if (rc < 0) return rc;
  rc = m_userData.StoreSsoToken(sso, &fixed->id);
  if (rc < 0) {
    changeState(SIGNED_OUT_INVALID_SSO, 1);
    return rc;
  }
  // The result of StoreAccountData is returned but does not stop the state change.
  rc = m_userData.StoreAccountData(fixed);
  if (signin) {
    changeState(m_isLoggedIn ? SIGNED_IN_NOT_VALIDATED_ACTIVE : SIGNED_IN_NOT_VALIDATED_BG, 1);
  } else {
    changeState(SIGNED_OUT_VALID_SSO, 1);
  }
  return rc;
}

int32_t UserContext::BindByData(const QuvQonSsoToken* sso, const QuvQonFixedAccountInfo* fixed) {
  if (sso == nullptr || fixed == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  cacheCheck();
  if (!UserContext::knownState(m_state)) return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  // Only an unbound user can bind. Any state from 1 to 9 is refused.
  if (m_state != NOT_SIGN_UP) return QUV_QON_MANAGER_ERROR_ALREADY_BOUND;
  if (!Usable(*fixed, *sso)) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return setupBinding(fixed, sso, 1);
}

int32_t UserContext::SigninByData(const QuvQonSsoToken* sso, const QuvQonFixedAccountInfo* fixed) {
  if (sso == nullptr || fixed == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  cacheCheck();
  if (m_state == NOT_SIGN_UP) return QUV_QON_MANAGER_ERROR_NOT_SIGNED_UP;
  if (!UserContext::knownState(m_state)) return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  if (!Usable(*fixed, *sso)) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // The account id must match the bound account. The old ticket and access token are then dropped,
  // so state 8 or 9 holds only the new SSO token.
  int32_t rc = m_userData.CheckAccountId(&fixed->accountId);
  if (rc < 0) return rc;
  rc = m_userData.StoreAccountData(fixed);
  if (rc < 0) return rc;
  rc = m_userData.StoreSsoToken(sso, &fixed->id);
  if (rc < 0) return rc;
  m_userData.DestroyTicket();
  m_userData.DestroyVyrToken();
  changeState(m_isLoggedIn ? SIGNED_IN_NOT_VALIDATED_ACTIVE : SIGNED_IN_NOT_VALIDATED_BG, 1);
  return rc;
}

int32_t UserContext::Unbind() {
  quv::qon::ModuleLog(kLogTag, "Unbind", "start(userId = %x, state = %d)\n", unsigned(m_userId),
                      int(m_state));
  if (!UserContext::knownState(m_state)) return QUV_QON_MANAGER_ERROR_UNKNOWN_STATE;
  // An unbound user returns success with no events.
  if (m_state == NOT_SIGN_UP) return 0;
  m_userData.DestroySsoToken();
  // From a signed-in state, listeners see state 1 before state 0. State 1 or 2 goes straight to 0.
  if (m_state >= SIGNED_IN_ACTIVE) changeState(SIGNED_OUT_INVALID_SSO, 1);
  m_userData.UnbindAccount();
  changeState(NOT_SIGN_UP, 1);
  return 0;
}

int32_t UserContext::BindCompleted(int32_t reqId) {
  BindOutputs out;
  int32_t code = 0;
  // Login requests carry the SSO token and records themselves. Other requests read everything,
  // including the service's code, from the core bind result.
  bool login = _quvQonManagerRequestIsLoginRequest(reqId) == 1;
  int32_t rc = 0;
  if (login) {
    rc = _quvQonManagerRequestGetSsoToken(reqId, &out.sso);
    if (rc >= 0) {
      rc = _quvQonManagerRequestGetAccountInfo(reqId, &out.fixed, &out.variable, &out.parental);
    }
  } else {
    rc = quvQonManagerCoreBindGetResult(reqId, &code, &out.sso, &out.access, &out.id, &out.fixed,
                                        &out.variable, &out.parental);
  }
  if (rc < 0) return rc;
  // code is set only on the core path. A rejection maps to SIGNIN_REJECTED, and any other failure
  // is returned as is.
  if (code < 0) return IsSigninRejected(code) ? QUV_QON_MANAGER_ERROR_SIGNIN_REJECTED : code;
  // Outputs that cannot bind return the non-negative code with nothing stored.
  if (!Usable(out.fixed, out.sso)) return code;
  rc = setupBinding(&out.fixed, &out.sso, 1);
  if (rc < 0) return rc;
  // A login request stops at state 8 or 9. A bind also stores the access token and moves to 3 or
  // 6.
  if (login) return code;
  rc = m_userData.StoreVyrToken(&out.access, &out.id, &out.fixed, &out.variable, &out.parental);
  if (rc < 0) return rc;
  clearSystemMessageFlags();
  changeState(m_isLoggedIn ? SIGNED_IN_ACTIVE : SIGNED_IN_BG, 1);
  return code;
}

int32_t UserContext::refreshVyrToken(const QuvQonAccessToken* access, const QuvQonIdToken* id,
                                     const QuvQonFixedAccountInfo* fixed,
                                     const QuvQonVariableAccountInfo* variable,
                                     const QuvQonParentalControlInfo* parental) {
  if (access == nullptr || id == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  int32_t rc = m_userData.StoreVyrToken(access, id, fixed, variable, parental);
  // Only an exact 0 clears the flags and moves the state. A positive result is returned with the
  // state unchanged.
  if (rc == 0) {
    clearSystemMessageFlags();
    changeState(m_isLoggedIn ? SIGNED_IN_ACTIVE : SIGNED_IN_BG, 1);
  }
  return rc;
}

}  // namespace QuvQonManager
