// The login service: the user list, its synchronisation with the local user service, the lookups
// and the request ids.
#include "qon/manager/login_svc.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "core/quv_user_service.h"
#include "platform/settings.h"
#include "qon/common/auth/quv_qon_auth_core.h"
#include "qon/common/auth/quv_qon_auth_token.h"
#include "qon/common/core/quv_qon_manager_core.h"
#include "qon/common/core/quv_qon_manager_core_result.h"
#include "qon/common/core/quv_qon_manager_request.h"
#include "qon/common/qon_log.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_base64.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/common/quv_qon_util.h"
#include "qon/manager/hul_cb_mgr.h"
#include "qon/manager/worker_thread_pool.h"

namespace QuvQonManager {
namespace {

// Keeps the local users as a doubly linked list of UserContext objects. The list hangs off the
// member m_systemUser, whose id is -1, and only the lock-holding paths here walk, add to or remove
// from it. Public calls find a context by local user id, online id, account id or request, forward
// to it between lock() and unlock(), and then ask HulCbMgr to notify events. Begin calls start
// commands on a context or through UserContext's static variants, and End calls read the results
// back from the core request store without the lock. Init creates the mutex that lock() needs and
// must come first; Term removes every user before it deletes that mutex.
constexpr const char* kTag = "QonMgrLoginSvc";
constexpr const char* kLockName = "QuvQonLoginSvc";
// Length bound passed to every SSO cookie and JSON user-info parse in this file.
constexpr uint32_t kJsonMaxLength = 2048;
// At most this many unregistered users are removed in one pass of checkLocalUserState; any beyond
// that stay in the list until a later pass.
constexpr int kRemovalSlots = 32;
// Marks "no user". It is the id of the list head, a skipped slot in the registered id list, and
// the login-request user that selects the system variant in loginOp.
constexpr int32_t kNoUser = -1;
// Status code handed to the worker's Cancel when DeleteRequest or AbortRequest cancels a request's
// work.
constexpr int32_t kCancelled = int32_t(0x80559B02);
// strncmp bound when a master account id is compared in GetUserId.
constexpr size_t kMAccountIdCompare = 64;
// Redirect URI passed by BeginLoginGetWebAccessToken with the client id from the settings.
constexpr const char* kSystemRedirectUri = "zirun://local/hul";

// Every object this file creates with placement new comes from this allocator. A null allocator
// becomes OUT_OF_MEMORY, or a null instance in GetInstance.
QuvQonAllocator* Heap() {
  return _quvQonManagerGetQonMemAllocator(kQuvQonManagerMemTypeDefault);
}

// The parsed single-sign-on token and account records of a JSON path; wiped when they go.
struct JsonRecords {
  QuvQonSsoToken sso{};
  QuvQonFixedAccountInfo fixed{};
  QuvQonVariableAccountInfo variable{};
  QuvQonParentalControlInfo parental{};
  JsonRecords() = default;
  // Because it is a local object, the records are wiped on every return, early ones included.
  ~JsonRecords() { explicit_bzero(this, sizeof *this); }
  // Copying is deleted so that no unwiped copy of the token or account data can outlive the wipe.
  JsonRecords(const JsonRecords&) = delete;
  JsonRecords& operator=(const JsonRecords&) = delete;
};

}  // namespace

// Set lazily by GetInstance and cleared by DeleteInstance.
LoginSvc* LoginSvc::m_pInstance = nullptr;

// A user passes if any selected filter bit matches. Four bits compare with exact active states,
// and the logged-in bit checks loggedIn. Example: with filter kUserFilterSignedIn3 |
// kUserFilterLoggedIn, a logged-in user in state 2 passes by the last test, and the same user
// logged out fails.
bool filterState(uint32_t filter, bool loggedIn, QuvQonActiveSigninState activeState) {
  if ((filter & kUserFilterSignedIn3) != 0 && activeState == 3) return true;
  if ((filter & kUserFilterSignedIn4) != 0 && activeState == 4) return true;
  if ((filter & kUserFilterState2) != 0 && activeState == 2) return true;
  if ((filter & kUserFilterState1) != 0 && activeState == 1) return true;
  return (filter & kUserFilterLoggedIn) != 0 && loggedIn;
}

// Returns null when there is no allocator. Later calls then try to create the instance again.
LoginSvc* LoginSvc::GetInstance() {
  if (m_pInstance == nullptr) {
    QuvQonAllocator* heap = Heap();
    if (heap == nullptr) return nullptr;
    m_pInstance = new (*heap) LoginSvc();
  }
  return m_pInstance;
}

// Deletes the instance without calling Term, so Term has to run first if users or the mutex are
// still held.
void LoginSvc::DeleteInstance() {
  delete m_pInstance;
  m_pInstance = nullptr;
}

// The head takes the id -1, and getUser(-1) returns null before walking. Walks start at
// m_systemUser.m_pNext, so the head is never found or removed.
LoginSvc::LoginSvc() : m_systemUser(kNoUser) {}

LoginSvc::~LoginSvc() = default;

void LoginSvc::notify() {
  HulCbMgr* callbacks = HulCbMgr::Instance();
  if (callbacks != nullptr) callbacks->NotifyEvents();
}

// ---------------------------------------------------------------------------------------------
// Life cycle and the user list.

int32_t LoginSvc::Init(int32_t netPoolId, int32_t httpCtxId, int32_t httpTemplateId) {
  // The steps run in a fixed order: the UserContext system first, then the mutex, then the worker
  // object pool. Any failure returns at once.
  int32_t rc = UserContext::SystemInit();
  if (rc < 0) {
    quv::qon::ModuleLog(kTag, "Init", "UserContext::SystemInit failed. ret = 0x%08x \n",
                        uint32_t(rc));
    return rc;
  }
  QuvQonAllocator* heap = Heap();
  m_pLock = heap != nullptr ? new (*heap) quv::qon::Mutex() : nullptr;
  // A failed allocation and a failed Init of the mutex are both reported as OUT_OF_MEMORY. The
  // half-built mutex is deleted and m_pLock is reset to null, which CommandDone checks.
  if (m_pLock == nullptr || m_pLock->Init(kLockName, 1) != 0) {
    delete m_pLock;
    m_pLock = nullptr;
    quv::qon::ModuleLog(kTag, "Init", "Create mutex failed.\n");
    return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  }
  return WorkerThreadPool::GetInstance()->InitObjectPool(kWorkerCount, netPoolId, httpCtxId,
                                                         httpTemplateId);
}

// Users are removed while the lock and the worker pool still exist, because RemoveAllUsers locks
// and each context's Term runs then. The mutex is deleted last.
int32_t LoginSvc::Term() {
  RemoveAllUsers();
  WorkerThreadPool::GetInstance()->TermObjectPool();
  delete m_pLock;
  m_pLock = nullptr;
  return UserContext::SystemTerm();
}

int32_t LoginSvc::InitLocalUsers() {
  // A second call is refused so that the list is not built twice.
  if (m_isLocalUsersInit != 0) {
    quv::qon::ModuleLog(kTag, "InitLocalUsers", "Already initialized local user\n");
    return QUV_QON_MANAGER_ERROR_ALREADY_CREATED;
  }
  // The flag is set even when the sync fails, and a negative result is reported as 0. A failed
  // first sync therefore does not block SyncLocalUsers or resync from trying again later.
  int32_t rc = checkLocalUserState();
  m_isLocalUsersInit = 1;
  return rc < 0 ? 0 : rc;
}

int32_t LoginSvc::SyncLocalUsers() {
  // Before InitLocalUsers this returns NOT_INITIALIZED, and it runs the full add and remove pass
  // after it.
  if (m_isLocalUsersInit == 0) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  return checkLocalUserState();
}

int32_t LoginSvc::AddSyncLocalUsersJob() {
  // Before local users are initialised this does nothing and returns 0.
  if (m_isLocalUsersInit == 0) return 0;
  return UserContext::SyncLocalUser();
}

void LoginSvc::resync() {
  // Its result is dropped. Lookups call it so that the list reflects the user service before they
  // search it.
  if (m_isLocalUsersInit != 0) checkLocalUserState();
}

// Makes the list match the user service's registered ids in two locked phases: add the missing
// ids, then remove the contexts no longer registered. Example: registered {1, 2} with list {1, 3}
// adds 2 and removes 3. rc ends as the last add or remove result, so an earlier failure can be
// overwritten.
int32_t LoginSvc::checkLocalUserState() {
  QuvUserServiceRegisteredUserIdList ids;
  int32_t rc = quvUserServiceGetRegisteredUserIdList(&ids);
  // If the id list cannot be read, the list is left as it is, and events are still notified.
  if (rc < 0) {
    notify();
    return rc;
  }
  lock();
  for (int32_t id : ids.userId) {
    // Ids already in the list are skipped, so repeating a pass adds nothing twice.
    if (id != kNoUser && getUser(id) == nullptr) rc = addUserWithoutLock(id);
  }
  unlock();

  // The ids are collected before any removal because removal unlinks and deletes the context the
  // walk would step through. Unused slots stay -1 and are skipped below.
  int32_t removal[kRemovalSlots];
  for (int32_t& slot : removal) slot = kNoUser;
  lock();
  int taken = 0;
  for (UserContext* ctx = m_systemUser.m_pNext; ctx != nullptr && taken < kRemovalSlots;
       ctx = ctx->m_pNext) {
    bool registered = false;
    // A context counts as registered if any entry of the service's list equals its id.
    for (int32_t id : ids.userId) registered = registered || id == ctx->userId();
    if (!registered) removal[taken++] = ctx->userId();
  }
  for (int32_t id : removal) {
    if (id != kNoUser) rc = removeUserWithoutLock(id);
  }
  unlock();
  notify();
  return rc;
}

// Linear walk in list order. Every caller in this file calls it between lock() and unlock().
UserContext* LoginSvc::getUser(int32_t userId) {
  if (userId == kNoUser) return nullptr;
  for (UserContext* ctx = m_systemUser.m_pNext; ctx != nullptr; ctx = ctx->m_pNext) {
    if (ctx->userId() == userId) return ctx;
  }
  return nullptr;
}

// Contexts whose QonId cannot be read are skipped. A context with a matching online id is returned
// only if CheckQonEnv gives 0, otherwise the search goes on to later contexts.
UserContext* LoginSvc::getUser(const QuvQonOnlineId* id) {
  if (id == nullptr) return nullptr;
  for (UserContext* ctx = m_systemUser.m_pNext; ctx != nullptr; ctx = ctx->m_pNext) {
    QuvQonId qonId{};
    if (ctx->GetQonId(&qonId) != 0) continue;
    if (quvQonCmpOnlineId(id, &qonId.handle) != 0) continue;
    if (ctx->CheckQonEnv() == 0) return ctx;
  }
  return nullptr;
}

int32_t LoginSvc::addUserWithoutLock(int32_t userId) {
  // -1 and an id already present are both refused as INVALID_ARGUMENT, which keeps ids unique in
  // the list.
  if (userId == kNoUser || getUser(userId) != nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  QuvQonAllocator* heap = Heap();
  UserContext* ctx = heap != nullptr ? new (*heap) UserContext(userId) : nullptr;
  if (ctx == nullptr) return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  // A context whose Init fails is deleted and never linked in. On success Init's result, which may
  // be positive, is returned.
  int32_t rc = ctx->Init();
  if (rc < 0) {
    delete ctx;
    return rc;
  }
  // New contexts go to the tail, so list order is the order of addition, and lookups by list order
  // return the earliest match.
  UserContext* last = &m_systemUser;
  while (last->m_pNext != nullptr) last = last->m_pNext;
  last->m_pNext = ctx;
  ctx->m_pPrev = last;
  return rc;
}

// The context must be in the list. m_pPrev is never null there because the head always precedes
// it.
void LoginSvc::unlink(UserContext* ctx) {
  ctx->m_pPrev->m_pNext = ctx->m_pNext;
  if (ctx->m_pNext != nullptr) ctx->m_pNext->m_pPrev = ctx->m_pPrev;
  ctx->m_pNext = nullptr;
  ctx->m_pPrev = nullptr;
}

// The context leaves the list before its Term, so that the completions of the commands that Term
// cancels no longer find it.
int32_t LoginSvc::removeUserWithoutLock(int32_t userId) {
  // An unknown id returns NO_SUCH_USER and leaves the list untouched.
  UserContext* ctx = getUser(userId);
  if (ctx == nullptr) return QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
  unlink(ctx);
  ctx->Term();
  delete ctx;
  return 0;
}

// Events are notified only when the add succeeds.
int32_t LoginSvc::AddUser(int32_t userId) {
  lock();
  int32_t rc = addUserWithoutLock(userId);
  unlock();
  if (rc >= 0) notify();
  return rc;
}

// Events are notified only when a context was found and removed.
int32_t LoginSvc::RemoveUser(int32_t userId) {
  lock();
  int32_t rc = removeUserWithoutLock(userId);
  unlock();
  if (rc >= 0) notify();
  return rc;
}

int32_t LoginSvc::RemoveAllUsers() {
  lock();
  while (m_systemUser.m_pNext != nullptr) removeUserWithoutLock(m_systemUser.m_pNext->userId());
  unlock();
  notify();
  return 0;
}

// Reports ACCOUNT_BOUND when a user other than userId already holds the same account id. Contexts
// whose account id cannot be read are not counted, and userId holding the account itself is
// allowed.
int32_t LoginSvc::CheckBindingAccount(int32_t userId, const uint64_t* accountId) {
  if (accountId == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  int32_t rc = 0;
  lock();
  for (UserContext* ctx = m_systemUser.m_pNext; ctx != nullptr; ctx = ctx->m_pNext) {
    if (ctx->userId() == userId) continue;
    uint64_t held = 0;
    if (ctx->GetAccountId(false, &held) == 0 && held == *accountId) {
      rc = QUV_QON_MANAGER_ERROR_ACCOUNT_BOUND;
      break;
    }
  }
  unlock();
  return rc;
}

int32_t LoginSvc::userCount() {
  lock();
  int32_t count = 0;
  // Counts every context after the head.
  for (UserContext* ctx = m_systemUser.m_pNext; ctx != nullptr; ctx = ctx->m_pNext) ++count;
  unlock();
  return count;
}

// ---------------------------------------------------------------------------------------------
// Lookups.

template <typename F>
int32_t LoginSvc::byUserId(int32_t userId, bool always, F&& op) {
  // resync runs before the lock is taken, and checkLocalUserState takes and releases the lock
  // itself. The op runs under the lock, and always = true notifies events even when the user is
  // missing or the op fails.
  resync();
  lock();
  UserContext* ctx = getUser(userId);
  int32_t rc = ctx != nullptr ? op(ctx) : QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
  unlock();
  if (always || rc >= 0) notify();
  return rc;
}

// Like byUserId but searches by online id, so a null id gives NO_SUCH_USER. The flag comes last
// here, while byUserId takes it second.
template <typename F>
int32_t LoginSvc::byOnlineId(const QuvQonOnlineId* id, F&& op, bool always) {
  resync();
  lock();
  UserContext* ctx = getUser(id);
  int32_t rc = ctx != nullptr ? op(ctx) : QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
  unlock();
  if (always || rc >= 0) notify();
  return rc;
}

int32_t LoginSvc::GetSigninState(int32_t userId, QuvQonSigninState* out) {
  // Events are notified only on success.
  return byUserId(userId, false, [&](UserContext* ctx) { return ctx->GetSigninState(out); });
}

int32_t LoginSvc::GetActiveSigninState(int32_t userId, QuvQonActiveSigninState* out) {
  return byUserId(userId, false, [&](UserContext* ctx) { return ctx->GetActiveSigninState(out); });
}

int32_t LoginSvc::GetFixedAccountInfoByUserId(int32_t userId, bool requireSignedIn,
                                              QuvQonFixedAccountInfo* out) {
  return byUserId(userId, false,
                  [&](UserContext* ctx) { return ctx->GetFixedAccountInfo(requireSignedIn, out); });
}

int32_t LoginSvc::GetAccountQonEnv(int32_t userId, QuvQonManagerQonEnv* out) {
  return byUserId(userId, false, [&](UserContext* ctx) { return ctx->GetQonEnv(out); });
}

int32_t LoginSvc::GetQonIdNB(int32_t userId, bool signedInOnly, QuvQonId* out) {
  return byUserId(userId, false, [&](UserContext* ctx) {
    // signedInOnly selects GetQonIdNB; otherwise the internal variant is called.
    return signedInOnly ? ctx->GetQonIdNB(out) : ctx->GetQonIdNBInternal(out);
  });
}

int32_t LoginSvc::IsTemporarySignout(int32_t userId, int32_t* out) {
  // out is checked before the lookup because the op writes through it unconditionally.
  if (out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return byUserId(userId, true, [&](UserContext* ctx) {
    *out = ctx->state() == UserContext::SIGNED_OUT_VALID_SSO ? 1 : 0;
    return 0;
  });
}

int32_t LoginSvc::TemporarySignout(int32_t userId) {
  // Sign-out, temporary sign-out and unbind notify events whatever the outcome.
  return byUserId(userId, true, [](UserContext* ctx) { return ctx->TemporarySignout(); });
}

int32_t LoginSvc::Signout(int32_t userId) {
  return byUserId(userId, true, [](UserContext* ctx) { return ctx->Signout(); });
}

int32_t LoginSvc::Unbind(int32_t userId) {
  return byUserId(userId, true, [](UserContext* ctx) { return ctx->Unbind(); });
}

int32_t LoginSvc::GetAccountId(const QuvQonOnlineId* id, bool requireSignedIn, uint64_t* out) {
  return byOnlineId(id, [&](UserContext* ctx) { return ctx->GetAccountId(requireSignedIn, out); });
}

int32_t LoginSvc::GetFixedAccountInfo(const QuvQonOnlineId* id, bool requireSignedIn,
                                      QuvQonFixedAccountInfo* out) {
  return byOnlineId(
      id, [&](UserContext* ctx) { return ctx->GetFixedAccountInfo(requireSignedIn, out); });
}

int32_t LoginSvc::GetAccountCountry(const QuvQonOnlineId* id, bool requireSignedIn,
                                    QuvQonCountryCode* out) {
  return byOnlineId(id,
                    [&](UserContext* ctx) { return ctx->GetAccountCountry(requireSignedIn, out); });
}

int32_t LoginSvc::GetHulTokenNB(const QuvQonOnlineId* id, QuvQonAccessToken* access,
                                QuvQonIdToken* idToken) {
  return byOnlineId(id, [&](UserContext* ctx) { return ctx->GetHulTokenNB(access, idToken); });
}

int32_t LoginSvc::CheckSigninNB(const QuvQonOnlineId* id) {
  return byOnlineId(id, [](UserContext* ctx) { return ctx->CheckSigninNB(); });
}

int32_t LoginSvc::GetParentalControlInfoNB(const QuvQonOnlineId* id, int8_t* age,
                                           QuvQonParentalControlInfo* out) {
  // A null id is reported as INVALID_ARGUMENT here, rather than the NO_SUCH_USER that byOnlineId
  // would give.
  if (id == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return byOnlineId(id, [&](UserContext* ctx) { return ctx->GetParentalControlInfoNB(age, out); });
}

int32_t LoginSvc::CheckQonState(const QuvQonOnlineId* id, uint32_t conditions) {
  if (id == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return byOnlineId(id, [&](UserContext* ctx) { return ctx->CheckQonState(conditions); });
}

int32_t LoginSvc::GetTicketNB(const QuvQonId* qonId, int32_t sizeOnly, uint32_t bufSize,
                              uint32_t* len, char* buf) {
  if (qonId == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // The ticket is looked up by the handle inside the QonId.
  return byOnlineId(&qonId->handle, [&](UserContext* ctx) {
    return ctx->GetTicketNB(sizeOnly, bufSize, len, buf);
  });
}

// Unlike byOnlineId there is no resync. Events follow whenever a user was found, whether or not
// the op succeeded.
template <typename F>
int32_t LoginSvc::whenFound(const QuvQonOnlineId* id, F&& op) {
  lock();
  UserContext* ctx = getUser(id);
  int32_t rc = ctx != nullptr ? op(ctx) : QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
  unlock();
  if (ctx != nullptr) notify();
  return rc;
}

int32_t LoginSvc::GetUserState(const QuvQonOnlineId* id, QuvQonActiveSigninState* out) {
  if (id == nullptr || out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return whenFound(id, [&](UserContext* ctx) {
    int32_t rc = ctx->GetActiveSigninState(out);
    // Positive results of GetActiveSigninState are folded into 0.
    return rc >= 0 ? 0 : rc;
  });
}

int32_t LoginSvc::GetUserInfo(const QuvQonOnlineId* id, QuvQonManagerUserInfo* out) {
  if (id == nullptr || out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return whenFound(id, [&](UserContext* ctx) {
    // The output is cleared first, so fields that are not read stay zero. A failed GetQonId is
    // ignored, and the sign-in state is read only if the account id was read.
    std::memset(out, 0, sizeof *out);
    ctx->GetQonId(&out->qonId);
    out->userId = ctx->userId();
    int32_t rc = ctx->GetAccountId(false, &out->accountId);
    if (rc >= 0) {
      QuvQonActiveSigninState state = 0;
      rc = ctx->GetActiveSigninState(&state);
      out->activeSigninState = state;
    }
    return rc >= 0 ? 0 : rc;
  });
}

int32_t LoginSvc::GetUserId(const QuvQonOnlineId* id, int32_t* userId) {
  if (id == nullptr || userId == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return whenFound(id, [&](UserContext* ctx) {
    *userId = ctx->userId();
    return 0;
  });
}

int32_t LoginSvc::GetUserId(const QuvQonId* qonId, int32_t* userId) {
  if (qonId == nullptr || userId == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // Reuses the online-id lookup through the handle the QonId holds.
  return GetUserId(&qonId->handle, userId);
}

// Returns the first match in list order and writes *userId only on a hit. Events are notified
// whether or not a match was found.
template <typename F>
int32_t LoginSvc::findUserId(F&& match, int32_t* userId) {
  lock();
  UserContext* ctx = m_systemUser.m_pNext;
  while (ctx != nullptr && !match(ctx)) ctx = ctx->m_pNext;
  if (ctx != nullptr) *userId = ctx->userId();
  unlock();
  notify();
  return ctx != nullptr ? 0 : QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
}

int32_t LoginSvc::GetUserId(const uint64_t* accountId, int32_t* userId) {
  if (accountId == nullptr || userId == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return findUserId(
      [&](UserContext* ctx) {
        uint64_t held = 0;
        // Contexts whose account id cannot be read never match.
        return ctx->GetAccountId(false, &held) == 0 && held == *accountId;
      },
      userId);
}

// An empty master account id matches no user.
int32_t LoginSvc::GetUserId(const QuvQonMAccountId* id, int32_t* userId) {
  if (id == nullptr || userId == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // Returns without walking the list but still notifies events, as findUserId would after a miss.
  if (id->data[0] == '\0') {
    notify();
    return QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
  }
  return findUserId(
      [&](UserContext* ctx) {
        QuvQonFixedAccountInfo fixed{};
        bool found = ctx->GetFixedAccountInfo(false, &fixed) == 0 &&
                     std::strncmp(fixed.mAccountId, id->data, kMAccountIdCompare) == 0;
        // The account record is wiped after each comparison, match or not.
        explicit_bzero(&fixed, sizeof fixed);
        return found;
      },
      userId);
}

// Counts the users that pass filterState. Example: three users, filter kUserFilterLoggedIn, two of
// them logged in gives 2. The first failed state read ends the walk and returns that error,
// leaving *num unwritten and notifying nothing.
int32_t LoginSvc::GetUserNum(uint32_t filter, int32_t* num) {
  if (num == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  lock();
  int32_t rc = 0;
  int32_t count = 0;
  for (UserContext* ctx = m_systemUser.m_pNext; ctx != nullptr && rc >= 0; ctx = ctx->m_pNext) {
    QuvQonActiveSigninState state = 0;
    rc = ctx->GetActiveSigninState(&state);
    if (rc >= 0 && filterState(filter, ctx->isLoggedIn(), state)) ++count;
  }
  unlock();
  if (rc < 0) return rc;
  *num = count;
  notify();
  return 0;
}

int32_t LoginSvc::GetUserList(uint32_t filter, QuvQonManagerUserInfo* list, int32_t max,
                              int32_t* num) {
  // A zero max is refused. Otherwise at most max entries are written, in list order.
  if (list == nullptr || max == 0 || num == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  lock();
  int32_t rc = 0;
  int32_t filled = 0;
  for (UserContext* ctx = m_systemUser.m_pNext; ctx != nullptr; ctx = ctx->m_pNext) {
    QuvQonActiveSigninState state = 0;
    rc = ctx->GetActiveSigninState(&state);
    if (rc < 0) break;
    // A positive state result is reset to 0 so that it is not returned as the call's result.
    rc = 0;
    if (!filterState(filter, ctx->isLoggedIn(), state)) continue;
    // Matching users beyond max are dropped and not reported. Example: max 2 with three matches
    // fills two entries and sets *num to 2.
    if (filled >= max) break;
    // Only the fields set below are written; the rest of each entry keeps what the caller put
    // there.
    QuvQonManagerUserInfo& info = list[filled++];
    info.userId = ctx->userId();
    info.loggedIn = ctx->isLoggedIn() ? 1 : 0;
    info.activeSigninState = state;
    // Only states 3 and 4 get an account id and QonId. Other states get zeros, and a read failure
    // for 3 or 4 ends the call with that error.
    if (state == 3 || state == 4) {
      rc = ctx->GetAccountId(false, &info.accountId);
      if (rc >= 0) rc = ctx->GetQonId(&info.qonId);
      if (rc < 0) break;
      rc = 0;
    } else {
      info.accountId = 0;
      std::memset(&info.qonId, 0, sizeof info.qonId);
    }
  }
  unlock();
  if (rc < 0) return rc;
  *num = filled;
  notify();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The JSON user-info paths.

int32_t LoginSvc::jsonUser(int32_t userId, const QuvQonSsoToken* sso, const char* cookie,
                           const char* json, bool bind) {
  // The records are declared before the argument checks, so they are wiped on every return.
  JsonRecords records;
  if ((sso == nullptr && cookie == nullptr) || json == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  int32_t rc = 0;
  // A cookie takes precedence over a token: when both are given, the token is ignored.
  if (cookie != nullptr) {
    rc = quvQonAuthCoreParseSsoCookie(cookie, kJsonMaxLength, &records.sso);
    if (rc < 0) return rc;
  } else {
    records.sso = *sso;
  }
  rc = quvQonAuthCoreParseJsonUserInfo(json, kJsonMaxLength, &records.fixed, &records.variable,
                                       &records.parental);
  if (rc < 0) return rc;
  lock();
  UserContext* ctx = getUser(userId);
  // Binding creates the user when it is missing. Signing in requires an existing user and
  // otherwise gives NO_SUCH_USER. A failed add returns the add's error.
  if (ctx == nullptr && bind) {
    rc = addUserWithoutLock(userId);
    ctx = rc >= 0 ? getUser(userId) : nullptr;
  } else if (ctx == nullptr) {
    rc = QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
  }
  if (ctx != nullptr) {
    // The parsed SSO token and fixed account record go to the context; the variable and parental
    // records are parsed but only wiped here.
    rc = bind ? ctx->BindByData(&records.sso, &records.fixed)
              : ctx->SigninByData(&records.sso, &records.fixed);
  }
  unlock();
  notify();
  return rc;
}

int32_t LoginSvc::BindByJsonUserInfo(int32_t userId, const char* ssoCookie, const char* json) {
  // Each wrapper requires its own form to be non-null, since jsonUser accepts either form.
  if (ssoCookie == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return jsonUser(userId, nullptr, ssoCookie, json, true);
}

int32_t LoginSvc::BindByJsonUserInfo(int32_t userId, const QuvQonSsoToken* sso, const char* json) {
  if (sso == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return jsonUser(userId, sso, nullptr, json, true);
}

int32_t LoginSvc::SigninByJsonUserInfo(int32_t userId, const char* ssoCookie, const char* json) {
  if (ssoCookie == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return jsonUser(userId, nullptr, ssoCookie, json, false);
}

int32_t LoginSvc::SigninByJsonUserInfo(int32_t userId, const QuvQonSsoToken* sso,
                                       const char* json) {
  if (sso == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return jsonUser(userId, sso, nullptr, json, false);
}

// Parses only, without a user. Just the account id and the QonId are copied out, and the other
// records are wiped on return.
int32_t LoginSvc::ParseJsonUserInfo(const char* json, QuvQonManagerJsonUserInfo* out) {
  if (out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  JsonRecords records;
  int32_t rc = quvQonAuthCoreParseJsonUserInfo(json, kJsonMaxLength, &records.fixed,
                                               &records.variable, &records.parental);
  if (rc >= 0) {
    out->accountId = records.fixed.accountId;
    out->qonId = records.fixed.id;
  }
  return rc;
}

int32_t LoginSvc::ParseIdToken(const char* idToken, uint32_t* envIssuerId) {
  return quvQonAuthTokenParseIdToken(idToken, envIssuerId);
}

// The title id is only checked for null. The call resyncs users, notifies events and always
// succeeds.
int32_t LoginSvc::CheckTitleSystemUpdate(const QuvQonTitleId* titleId) {
  if (titleId == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  resync();
  notify();
  return 0;
}

int32_t LoginSvc::CheckTitlePatch(const QuvQonTitleId* titleId) {
  return CheckTitleSystemUpdate(titleId);
}

// Each context's CheckGildEvent result is ignored, and the call returns 0.
int32_t LoginSvc::CheckGildEvent() {
  resync();
  lock();
  for (UserContext* ctx = m_systemUser.m_pNext; ctx != nullptr; ctx = ctx->m_pNext)
    ctx->CheckGildEvent();
  unlock();
  notify();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Request ids.

int32_t LoginSvc::CreateRequest() {
  return quvQonManagerCoreCreateRequest();
}

int32_t LoginSvc::CreateLoginRequest(int32_t userId) {
  int32_t reqId = quvQonManagerCoreCreateLoginRequest(userId);
  // Ids below 1 are returned unchanged as errors.
  if (reqId < 1) return reqId;
  QuvQonAllocator* heap = Heap();
  auto* result = heap != nullptr ? new (*heap) QuvQonManagerCoreResultLoginRequest() : nullptr;
  if (result == nullptr) {
    quvQonManagerCoreDeleteRequest(reqId);
    return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  }
  // If the request refuses the result, the result is deleted and the request goes on without it.
  // The call still succeeds.
  if (_quvQonManagerRequestSetResult(reqId, 0, result) != 0) delete result;
  // A request for user -1 is not tied to a context; loginOp later sends it to the system variants.
  if (userId == kNoUser) return reqId;
  lock();
  UserContext* ctx = getUser(userId);
  int32_t rc =
      ctx != nullptr ? ctx->StoreLoginRequestInfo(reqId) : QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
  unlock();
  // If the context cannot store the request, or the user is missing, the request is deleted so
  // that no unusable id is left behind.
  if (rc < 0) {
    quvQonManagerCoreDeleteRequest(reqId);
    return rc;
  }
  return reqId;
}

// The request's work on the worker of its user's running command is cancelled.
void LoginSvc::cancelWork(int32_t reqId) {
  int32_t userId = kNoUser;
  // Requests with no local user, or whose user cannot be read, need no cancellation.
  if (_quvQonManagerRequestGetLocalUserId(reqId, &userId) != 0 || userId == kNoUser) return;
  lock();
  UserContext* ctx = getUser(userId);
  // The worker is taken under the lock, but Cancel runs after unlock().
  QonMgrWorkerThread* worker = ctx != nullptr ? ctx->workerThread() : nullptr;
  unlock();
  if (worker != nullptr) worker->Cancel(reqId, kCancelled);
}

int32_t LoginSvc::DeleteRequest(int32_t reqId) {
  // The user's worker is cancelled before the core request is deleted.
  cancelWork(reqId);
  return quvQonManagerCoreDeleteRequest(reqId);
}

int32_t LoginSvc::AbortRequest(int32_t reqId) {
  // Cancelled the same way before the core abort.
  cancelWork(reqId);
  return quvQonManagerCoreAbortRequest(reqId);
}

// ---------------------------------------------------------------------------------------------
// Command pairs.

int32_t LoginSvc::BeginGetHulToken(int32_t reqId, const QuvQonOnlineId* id, void* arg,
                                   QonMgrCommandCallback callback) {
  // Every Begin pair passes always = true, so events follow a failed start as well as a started
  // command.
  return byOnlineId(
      id, [&](UserContext* ctx) { return ctx->BeginGetHulToken(reqId, arg, callback); }, true);
}

int32_t LoginSvc::BeginUpdateHulToken(int32_t reqId, const QuvQonOnlineId* id, void* arg,
                                      QonMgrCommandCallback callback) {
  // A null id is reported as INVALID_ARGUMENT here; BeginGetHulToken and BeginCheckSignin would
  // get NO_SUCH_USER for it instead.
  if (id == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return byOnlineId(
      id, [&](UserContext* ctx) { return ctx->BeginUpdateHulToken(reqId, arg, callback); }, true);
}

int32_t LoginSvc::BeginGetTicket(int32_t reqId, const QuvQonId* qonId, uint32_t bufSize, void* arg,
                                 QonMgrCommandCallback callback) {
  if (qonId == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // Looked up by the QonId's handle, as in GetTicketNB.
  return byOnlineId(
      &qonId->handle,
      [&](UserContext* ctx) { return ctx->BeginGetTicket(reqId, bufSize, arg, callback); }, true);
}

int32_t LoginSvc::BeginCheckSignin(int32_t reqId, const QuvQonOnlineId* id, void* arg,
                                   QonMgrCommandCallback callback) {
  return byOnlineId(
      id, [&](UserContext* ctx) { return ctx->BeginCheckSignin(reqId, arg, callback); }, true);
}

int32_t LoginSvc::BeginGetAuthorizationCode(int32_t reqId, const QuvQonOnlineId* id,
                                            const QuvQonClientId* clientId, const char* redirectUri,
                                            const char* scope, int32_t option, void* arg,
                                            QonMgrCommandCallback callback) {
  return byOnlineId(
      id,
      [&](UserContext* ctx) {
        return ctx->BeginGetAuthorizationCode(reqId, clientId, redirectUri, scope, option, arg,
                                              callback);
      },
      true);
}

int32_t LoginSvc::BeginGetAuthorizationCodeRedirect(int32_t reqId, const QuvQonOnlineId* id,
                                                    const QuvQonClientId* clientId,
                                                    const char* redirectUri, const char* scope,
                                                    const char* state, void* arg,
                                                    QonMgrCommandCallback callback) {
  return byOnlineId(
      id,
      [&](UserContext* ctx) {
        return ctx->BeginGetAuthorizationCodeRedirect(reqId, clientId, redirectUri, scope, state,
                                                      arg, callback);
      },
      true);
}

int32_t LoginSvc::BeginGetAppAccessToken(int32_t reqId, const QuvQonOnlineId* id,
                                         const char* redirectUri, const char* scope, void* arg,
                                         QonMgrCommandCallback callback) {
  return byOnlineId(
      id,
      [&](UserContext* ctx) {
        return ctx->BeginGetAppAccessToken(reqId, redirectUri, scope, arg, callback);
      },
      true);
}

int32_t LoginSvc::BeginGetVariableAccountInfo(int32_t reqId, const QuvQonOnlineId* id, void* arg,
                                              QonMgrCommandCallback callback) {
  return byOnlineId(
      id, [&](UserContext* ctx) { return ctx->BeginGetVariableAccountInfo(reqId, arg, callback); },
      true);
}

int32_t LoginSvc::BeginGetParentalControlInfo(int32_t reqId, const QuvQonOnlineId* id, void* arg,
                                              QonMgrCommandCallback callback) {
  return byOnlineId(
      id, [&](UserContext* ctx) { return ctx->BeginGetParentalControlInfo(reqId, arg, callback); },
      true);
}

int32_t LoginSvc::BeginGetGameTitleToken(int32_t reqId, const QuvQonOnlineId* id,
                                         const QuvQonTitleId* titleId, int32_t value, void* arg,
                                         QonMgrCommandCallback callback) {
  return byOnlineId(
      id,
      [&](UserContext* ctx) {
        return ctx->BeginGetGameTitleToken(reqId, titleId, value, arg, callback);
      },
      true);
}

int32_t LoginSvc::BeginSignin(int32_t reqId, int32_t userId, void* arg,
                              QonMgrCommandCallback callback) {
  // The commands that start from a local user id search by user id, with the same resync and event
  // rules.
  return byUserId(userId, true,
                  [&](UserContext* ctx) { return ctx->BeginSignin(reqId, arg, callback); });
}

int32_t LoginSvc::BeginValidateCredential(int32_t reqId, int32_t userId,
                                          const QuvQonLoginId* loginId,
                                          const QuvQonPassword* password, void* arg,
                                          QonMgrCommandCallback callback) {
  return byUserId(userId, true, [&](UserContext* ctx) {
    return ctx->BeginValidateCredential(reqId, loginId, password, arg, callback);
  });
}

int32_t LoginSvc::BeginValidateQrCodeSession(int32_t reqId, int32_t userId,
                                             const QuvQonQrCodeSession* session, void* arg,
                                             QonMgrCommandCallback callback) {
  return byUserId(userId, true, [&](UserContext* ctx) {
    return ctx->BeginValidateQrCodeSession(reqId, session, arg, callback);
  });
}

int32_t LoginSvc::BeginRevalidatePassword(int32_t reqId, int32_t userId,
                                          const QuvQonLoginId* loginId,
                                          const QuvQonPassword* password, void* arg,
                                          QonMgrCommandCallback callback) {
  return byUserId(userId, true, [&](UserContext* ctx) {
    return ctx->BeginRevalidatePassword(reqId, loginId, password, arg, callback);
  });
}

int32_t LoginSvc::BeginGetGildMemberType(int32_t reqId, int32_t userId, void* arg,
                                         QonMgrCommandCallback callback) {
  return byUserId(userId, true, [&](UserContext* ctx) {
    return ctx->BeginGetGildMemberType(reqId, arg, callback);
  });
}

int32_t LoginSvc::BeginCheckGild(int32_t reqId, int32_t userId, uint64_t feature,
                                 const QuvQonTitleToken* titleToken, void* arg,
                                 QonMgrCommandCallback callback) {
  return byUserId(userId, true, [&](UserContext* ctx) {
    return ctx->BeginCheckGild(reqId, feature, titleToken, arg, callback);
  });
}

// ---------------------------------------------------------------------------------------------
// Title checks, the request's user, the system pairs.

template <typename F>
int32_t LoginSvc::immediateAnswer(int32_t reqId, F&& make, void* arg,
                                  QonMgrCommandCallback callback) {
  // Builds a result through make, stores it on the request, and calls the callback synchronously
  // with SetResult's code; no context is involved. On a failed store the result is deleted.
  // Without a heap or result the callback is not called and OUT_OF_MEMORY is returned.
  QuvQonAllocator* heap = Heap();
  QuvQonManagerCoreResult* result = heap != nullptr ? make(*heap) : nullptr;
  if (result == nullptr) {
    notify();
    return QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY;
  }
  int32_t rc = _quvQonManagerRequestSetResult(reqId, 0, result);
  if (rc != 0) delete result;
  if (callback != nullptr) callback(reqId, rc, arg);
  notify();
  return rc;
}

int32_t LoginSvc::BeginCheckTitleSystemUpdate(int32_t reqId, const QuvQonOnlineId* id,
                                              bool answerAtOnce, const char* version, bool flag,
                                              void* arg, QonMgrCommandCallback callback) {
  // The immediate path ignores id and answers "no update needed" at level None without a command.
  if (answerAtOnce) {
    resync();
    return immediateAnswer(
        reqId,
        [](QuvQonAllocator& heap) -> QuvQonManagerCoreResult* {
          auto* result = new (heap) QuvQonManagerCoreResultCheckSystemUpdate();
          if (result != nullptr) result->m_level = kQuvQonSystemUpdateLevelNone;
          return result;
        },
        arg, callback);
  }
  return byOnlineId(
      id,
      [&](UserContext* ctx) {
        return ctx->BeginCheckTitleSystemUpdate(reqId, version, flag, arg, callback);
      },
      true);
}

int32_t LoginSvc::BeginCheckTitlePatch(int32_t reqId, const QuvQonOnlineId* id, bool answerAtOnce,
                                       const char* titleId, const char* version,
                                       const char* contentId, bool flag, void* arg,
                                       QonMgrCommandCallback callback) {
  // The immediate path ignores id and stores a default-constructed patch result.
  if (answerAtOnce) {
    resync();
    return immediateAnswer(
        reqId,
        [](QuvQonAllocator& heap) -> QuvQonManagerCoreResult* {
          return new (heap) QuvQonManagerCoreResultCheckTitlePatch();
        },
        arg, callback);
  }
  return byOnlineId(
      id,
      [&](UserContext* ctx) {
        return ctx->BeginCheckTitlePatch(reqId, titleId, version, contentId, flag, arg, callback);
      },
      true);
}

int32_t LoginSvc::BeginGetWebAppTokenByRequest(int32_t reqId, const char* redirectUri,
                                               const char* scope, void* arg,
                                               QonMgrCommandCallback callback) {
  resync();
  // The user comes from the request, not from the caller. A request tied to -1 reaches byUserId
  // and gives NO_SUCH_USER, since getUser(-1) is null.
  int32_t userId = kNoUser;
  int32_t rc = _quvQonManagerRequestGetLocalUserId(reqId, &userId);
  if (rc < 0) {
    notify();
    return rc;
  }
  return byUserId(userId, true, [&](UserContext* ctx) {
    return ctx->BeginGetWebAppTokenByRequest(reqId, redirectUri, scope, arg, callback);
  });
}

int32_t LoginSvc::BeginBind(int32_t reqId, const QuvQonBindingSessionId* session,
                            const QuvQonLoginId* loginId, const QuvQonPassword* password, void* arg,
                            QonMgrCommandCallback callback) {
  // The binding pairs run through UserContext's static variants, which need no list context, and
  // so they take no lock here.
  int32_t rc = UserContext::BeginBind(reqId, session, loginId, password, arg, callback);
  notify();
  return rc;
}

int32_t LoginSvc::BeginBindGetWebAppToken(int32_t reqId, const char* redirectUri, const char* scope,
                                          void* arg, QonMgrCommandCallback callback) {
  int32_t rc = UserContext::BeginBindGetWebAppToken(reqId, redirectUri, scope, arg, callback);
  notify();
  return rc;
}

int32_t LoginSvc::BeginPfAuth(int32_t reqId, int32_t value, void* arg,
                              QonMgrCommandCallback callback) {
  int32_t rc = UserContext::BeginPfAuth(reqId, value, arg, callback);
  notify();
  return rc;
}

// ---------------------------------------------------------------------------------------------
// End operations: they only read the request's result, without the service's lock.

int32_t LoginSvc::endRead(int32_t rc, int32_t* result, bool always) {
  // A failed read also goes into *result. A successful read notifies events when always is set or
  // when the request's own result is non-negative. Example: rc 0 with *result negative and always
  // false notifies nothing.
  if (rc < 0) {
    if (result != nullptr) *result = rc;
  } else if (always || (result != nullptr && *result >= 0)) {
    notify();
  }
  return rc;
}

int32_t LoginSvc::EndGetHulToken(int32_t reqId, int32_t* result, QuvQonAccessToken* access,
                                 QuvQonIdToken* idToken) {
  return endRead(quvQonManagerCoreUpdateAccessTokenResult(reqId, result, access, idToken, nullptr,
                                                          nullptr, nullptr),
                 result);
}

int32_t LoginSvc::EndResultCode(int32_t reqId, int32_t* result) {
  // Always notifies after a successful read.
  return endRead(_quvQonManagerRequestGetResultCode(reqId, result), result, true);
}

int32_t LoginSvc::EndGetTicket(int32_t reqId, int32_t sizeOnly, uint32_t bufSize, int32_t* result,
                               char* buf, uint32_t* len) {
  // Failures are gathered in outcome and written to *result only at the end, and the call itself
  // always returns 0. sizeOnly turns the buffer into size 0 with a null pointer.
  int32_t outcome = 0;
  bool set = false;
  auto fail = [&](int32_t rc) {
    outcome = rc;
    set = true;
  };
  uint32_t size = sizeOnly != 0 ? 0 : bufSize;
  uint8_t* out = sizeOnly != 0 ? nullptr : reinterpret_cast<uint8_t*>(buf);
  // With new auth the request's result type picks the reader. Without it the ticket is the
  // base64url-decoded id token.
  if (quvQonManagerCoreIsNewAuth() == 1) {
    QuvQonManagerCoreResultType type{};
    int32_t rc = quvQonManagerCoreRequestGetResultType(reqId, &type);
    if (rc < 0) {
      fail(rc);
    } else if (type == kQuvQonResultUpdateAccessTokenAndTicket ||
               type == kQuvQonResultUpdateTicket) {
      rc = type == kQuvQonResultUpdateTicket
               ? quvQonManagerCoreUpdateTicketGetResult(reqId, result, size, len, out)
               : quvQonManagerCoreUpdateAccessTokenAndTicketGetResult(
                     reqId, result, nullptr, nullptr, nullptr, nullptr, nullptr, size, len, out);
      // A question for the length alone has no buffer to be too small.
      if (rc < 0 && !(sizeOnly != 0 && rc == QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY)) fail(rc);
    } else {
      fail(kQuvQonManagerErrorWrongType);
    }
  } else {
    QuvQonIdToken idToken{};
    int32_t rc = quvQonManagerCoreUpdateAccessTokenAndTicketGetResult(
        reqId, result, nullptr, &idToken, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    if (rc < 0) {
      fail(rc);
    } else if (result == nullptr || *result >= 0) {
      // The token length is bounded one short of its buffer. Its decoded size drives both modes;
      // for example eight base64url characters decode to six bytes, and a decoded size above
      // bufSize fails with OUT_OF_MEMORY.
      uint32_t n = uint32_t(strnlen(idToken.token, sizeof idToken.token - 1));
      int32_t decoded = quvQonAuthTokenBase64UrlDecodedSize(idToken.token, n);
      if (sizeOnly != 0) {
        if (len != nullptr) *len = decoded > 0 ? uint32_t(decoded) : 0;
      } else if (decoded > 0 && uint32_t(decoded) <= bufSize) {
        uint32_t written = 0;
        rc = quvQonAuthTokenBase64UrlDecode(idToken.token, n, reinterpret_cast<uint8_t*>(buf),
                                            bufSize, &written);
        if (len != nullptr) *len = written;
        if (rc < 0 || written == 0) fail(rc);
      } else {
        fail(QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY);
      }
    }
    // The id token copy is wiped on both outcomes.
    explicit_bzero(&idToken, sizeof idToken);
  }
  notify();
  // outcome replaces *result only when a failure was recorded; otherwise the reader's own value
  // stays.
  if (set && result != nullptr) *result = outcome;
  return 0;
}

int32_t LoginSvc::EndGetAuthorizationCode(int32_t reqId, int32_t* result,
                                          QuvQonAuthorizationCode* code) {
  QuvQonAuthorizationCode read{};
  int32_t rc = quvQonManagerCoreGetAuthorizationCodeGetResult(reqId, result, &read);
  // The code is copied out only when both the read and the request succeeded, and the local copy
  // is then wiped.
  if (rc >= 0 && code != nullptr && result != nullptr && *result >= 0) *code = read;
  explicit_bzero(&read, sizeof read);
  return endRead(rc, result, true);
}

int32_t LoginSvc::EndGetAuthorizationCodeRedirect(int32_t reqId, int32_t* result, uint32_t bufSize,
                                                  char* buf) {
  return endRead(
      quvQonManagerCoreGetAuthorizationCodeRedirectGetResult(reqId, result, bufSize, buf), result,
      true);
}

int32_t LoginSvc::EndGetAppAccessToken(int32_t reqId, int32_t* result, QuvQonAccessToken* access,
                                       QuvQonIdToken* idToken) {
  return endRead(quvQonManagerCoreGetAppAccessTokenGetResult(reqId, result, access, idToken),
                 result);
}

int32_t LoginSvc::EndGetVariableAccountInfo(int32_t reqId, int32_t* result,
                                            QuvQonVariableAccountInfo* out) {
  return endRead(quvQonManagerCoreUpdateAccessTokenResult(reqId, result, nullptr, nullptr, nullptr,
                                                          out, nullptr),
                 result);
}

int32_t LoginSvc::EndGetParentalControlInfo(int32_t reqId, int32_t* result, int8_t* age,
                                            QuvQonParentalControlInfo* out) {
  QuvQonVariableAccountInfo variable{};
  QuvQonParentalControlInfo parental{};
  int32_t rc = quvQonManagerCoreUpdateAccessTokenResult(reqId, result, nullptr, nullptr, nullptr,
                                                        &variable, &parental);
  if (rc >= 0 && result != nullptr && *result >= 0) {
    // Only the low byte of the variable record's age is kept.
    if (age != nullptr) *age = int8_t(variable.age & 0xFF);
    if (out != nullptr) *out = parental;
  }
  explicit_bzero(&variable, sizeof variable);
  return endRead(rc, result);
}

int32_t LoginSvc::EndGetGameTitleToken(int32_t reqId, int32_t* result, QuvQonTitleToken* token) {
  return endRead(quvQonManagerCoreGetTitleTokenGetResult(reqId, result, token), result);
}

int32_t LoginSvc::EndCheckTitleSystemUpdate(int32_t reqId, int32_t* result, bool* needed,
                                            QuvQonManagerSystemUpdateLevel* level) {
  return endRead(quvQonManagerCoreCheckSystemUpdateGetResult(reqId, result, needed, level), result);
}

int32_t LoginSvc::EndCheckTitlePatch(int32_t reqId, int32_t* result, bool* first, bool* second) {
  return endRead(quvQonManagerCoreCheckTitlePatchGetResult(reqId, result, first, second), result);
}

int32_t LoginSvc::EndGetGildMemberType(int32_t reqId, int32_t* result, QuvQonGildMemberType* out) {
  return endRead(quvQonManagerCoreGetGildMemberTypeGetResult(reqId, result, out), result);
}

int32_t LoginSvc::EndCheckGild(int32_t reqId, int32_t* result, bool* out) {
  return endRead(quvQonManagerCoreCheckGildGetResult(reqId, result, out), result);
}

int32_t LoginSvc::EndGetWebAppTokenByRequest(int32_t reqId, QuvQonAccessToken* access,
                                             int32_t* result) {
  return endRead(quvQonManagerCoreGetTemporaryAccessToken(reqId, result, access), result);
}

int32_t LoginSvc::EndBind(int32_t reqId, QuvQonId* qonId, uint64_t* accountId, int32_t* result) {
  JsonRecords records;
  // Only the fixed account record is requested. The account id and QonId are copied out of it only
  // on success.
  int32_t rc = quvQonManagerCoreBindGetResult(reqId, result, nullptr, nullptr, nullptr,
                                              &records.fixed, nullptr, nullptr);
  if (rc >= 0 && result != nullptr && *result >= 0) {
    if (accountId != nullptr) *accountId = records.fixed.accountId;
    if (qonId != nullptr) *qonId = records.fixed.id;
  }
  return endRead(rc, result);
}

int32_t LoginSvc::EndBindGetWebAppToken(int32_t reqId, QuvQonAccessToken* access, int32_t* result) {
  return endRead(quvQonManagerCoreBindGetResult(reqId, result, nullptr, access, nullptr, nullptr,
                                                nullptr, nullptr),
                 result);
}

int32_t LoginSvc::EndPfAuth(int32_t reqId, int32_t* result) {
  return endRead(quvQonManagerCorePfAuthGetResult(reqId, result), result);
}

// ---------------------------------------------------------------------------------------------
// Login requests.

int32_t LoginSvc::loginUser(int32_t reqId, int32_t* userId) {
  // Requests that are not login requests are refused before their user id is read.
  if (_quvQonManagerRequestIsLoginRequest(reqId) != 1)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  return _quvQonManagerRequestGetLocalUserId(reqId, userId);
}

// The system's variant for user -1 (null: QUV_QON_MANAGER_ERROR_NO_SUCH_USER), the user's under
// the lock otherwise; events follow the hand-over.
template <typename System, typename User>
int32_t LoginSvc::loginOp(int32_t reqId, System&& system, User&& user) {
  // resync runs first, then the login request's user decides the branch. Events are notified once
  // the branch has run, whatever its result; an error from reading the user returns without
  // events.
  resync();
  int32_t userId = kNoUser;
  int32_t rc = loginUser(reqId, &userId);
  if (rc < 0) return rc;
  if (userId == kNoUser) {
    rc = system();
  } else {
    lock();
    UserContext* ctx = getUser(userId);
    rc = ctx != nullptr ? user(ctx) : QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
    unlock();
  }
  notify();
  return rc;
}

int32_t LoginSvc::BeginLoginValidateCredential(int32_t reqId, const QuvQonLoginId* loginId,
                                               const QuvQonPassword* password, void* arg,
                                               QonMgrCommandCallback callback) {
  return loginOp(
      reqId,
      [&] {
        // The login id is stored on the request as its email in both branches, before the command
        // starts.
        _quvQonManagerRequestSetEmail(reqId, loginId);
        return UserContext::BeginBind(reqId, nullptr, loginId, password, arg, callback);
      },
      [&](UserContext* ctx) {
        _quvQonManagerRequestSetEmail(reqId, loginId);
        return ctx->BeginValidateCredential(reqId, loginId, password, arg, callback);
      });
}

int32_t LoginSvc::BeginLoginCheckSignin(int32_t reqId, void* arg, QonMgrCommandCallback callback) {
  return loginOp(
      reqId, [] { return QUV_QON_MANAGER_ERROR_NO_SUCH_USER; },
      [&](UserContext* ctx) { return ctx->BeginCheckSignin(reqId, arg, callback); });
}

int32_t LoginSvc::BeginLoginGetWebAccessToken(int32_t reqId, void* arg,
                                              QonMgrCommandCallback callback) {
  // The system client id comes from the settings. It is copied with at least one zero byte left at
  // the end, and stays all zero when the setting is absent. The string copy is wiped once it has
  // been copied.
  QuvQonClientId clientId{};
  std::optional<std::string> setting = platform::settings::Get(kQuvQonSystemClientIdSetting);
  if (setting) {
    size_t n = std::min(setting->size(), sizeof clientId.id - 1);
    std::memcpy(clientId.id, setting->data(), n);
    explicit_bzero(setting->data(), setting->size());
  }
  char scope[kQuvQonHulScopeListBufferSize] = {};
  // A failure to build the scope list is returned without starting anything. The client id is
  // wiped on both paths.
  int32_t rc = quvQonManagerUtilGetHulScopeList(scope, sizeof scope);
  if (rc >= 0) {
    rc = BeginLoginGetWebAccessTokenByClientId(reqId, &clientId, kSystemRedirectUri, scope, arg,
                                               callback);
  }
  explicit_bzero(&clientId, sizeof clientId);
  return rc;
}

int32_t LoginSvc::BeginLoginGetWebAccessTokenByClientId(int32_t reqId,
                                                        const QuvQonClientId* clientId,
                                                        const char* redirectUri, const char* scope,
                                                        void* arg, QonMgrCommandCallback callback) {
  return loginOp(
      reqId,
      [&] {
        return UserContext::BeginLoginBindGetWebAccessTokenByClientId(reqId, clientId, redirectUri,
                                                                      scope, arg, callback);
      },
      [&](UserContext* ctx) {
        return ctx->BeginLoginGetWebAccessTokenByClientId(reqId, clientId, redirectUri, scope, arg,
                                                          callback);
      });
}

int32_t LoginSvc::BeginLoginGetAuthorizationCode(int32_t reqId, const QuvQonClientId* clientId,
                                                 const char* redirectUri, const char* scope,
                                                 void* arg, QonMgrCommandCallback callback) {
  return loginOp(
      reqId,
      [&] {
        return UserContext::BeginLoginBindGetAuthorizationCode(reqId, clientId, redirectUri, scope,
                                                               arg, callback);
      },
      [&](UserContext* ctx) {
        // The user branch passes 0 as the option, which the caller cannot choose here.
        return ctx->BeginGetAuthorizationCode(reqId, clientId, redirectUri, scope, 0, arg,
                                              callback);
      });
}

int32_t LoginSvc::endLogin(int32_t reqId, int32_t* result, QuvQonAccessToken* access,
                           QuvQonAuthorizationCode* code) {
  // A failed read of the result code, or a later failed read of the token or code, is also written
  // to *result. A failed request returns at once without events.
  int32_t rc = _quvQonManagerRequestGetResultCode(reqId, result);
  if (rc < 0) {
    if (result != nullptr) *result = rc;
    return rc;
  }
  if (result != nullptr && *result < 0) return rc;
  if (access != nullptr) rc = _quvQonManagerRequestGetAccessToken(reqId, access, nullptr);
  // When both outputs are asked for, the code read's result overwrites the token read's.
  if (code != nullptr) rc = _quvQonManagerRequestGetAuthCode(reqId, code);
  if (rc < 0) {
    if (result != nullptr) *result = rc;
    return rc;
  }
  notify();
  return rc;
}

int32_t LoginSvc::LoginGetEmail(int32_t reqId, QuvQonLoginId* out) {
  if (out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // Reads the email stored by BeginLoginValidateCredential.
  return _quvQonManagerRequestGetEmail(reqId, out);
}

int32_t LoginSvc::LoginGetAccountInfo(int32_t reqId, uint64_t* accountId,
                                      QuvQonOnlineId* onlineId) {
  JsonRecords records;
  // Only the fixed record is read back from the request; the online id is its QonId's handle.
  int32_t rc = _quvQonManagerRequestGetAccountInfo(reqId, &records.fixed, nullptr, nullptr);
  if (rc >= 0) {
    if (accountId != nullptr) *accountId = records.fixed.accountId;
    if (onlineId != nullptr) *onlineId = records.fixed.id.handle;
  }
  return rc;
}

int32_t LoginSvc::LoginAddJsonInfo(int32_t reqId, const char* ssoCookie, const char* json) {
  JsonRecords records;
  if (ssoCookie == nullptr || json == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // A non-empty cookie is parsed and later stored on the request. An empty cookie reuses the SSO
  // token the request already holds.
  bool fromCookie = ssoCookie[0] != '\0';
  int32_t rc = fromCookie ? quvQonAuthCoreParseSsoCookie(ssoCookie, kJsonMaxLength, &records.sso)
                          : _quvQonManagerRequestGetSsoToken(reqId, &records.sso);
  if (rc < 0) return rc;
  rc = quvQonAuthCoreParseJsonUserInfo(json, kJsonMaxLength, &records.fixed, &records.variable,
                                       &records.parental);
  // Both inputs are parsed before the request is touched, so a parse failure leaves the request
  // unchanged.
  if (rc < 0) return rc;
  int32_t userId = kNoUser;
  rc = loginUser(reqId, &userId);
  if (rc < 0) return rc;
  if (fromCookie) {
    rc = _quvQonManagerRequestSetSsoToken(reqId, &records.sso);
    if (rc < 0) return rc;
  }
  rc = _quvQonManagerRequestSetAccountInfo(reqId, &records.fixed, &records.variable,
                                           &records.parental);
  if (rc < 0) return rc;
  // For a system request (-1) the data stays on the request only. A user's request also signs that
  // user's context in with it.
  if (userId == kNoUser) {
    notify();
    return rc;
  }
  lock();
  UserContext* ctx = getUser(userId);
  rc = ctx != nullptr ? ctx->SigninByData(&records.sso, &records.fixed)
                      : QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
  unlock();
  notify();
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Completions.

int32_t LoginSvc::BindCompleted(int32_t reqId, int32_t userId) {
  // Creates the user if the bind finished for an id not yet in the list. Events are skipped only
  // when the context's BindCompleted fails.
  lock();
  int32_t rc = 0;
  UserContext* ctx = getUser(userId);
  if (ctx == nullptr) {
    rc = addUserWithoutLock(userId);
    ctx = rc >= 0 ? getUser(userId) : nullptr;
  }
  if (ctx != nullptr) rc = ctx->BindCompleted(reqId);
  unlock();
  if (ctx == nullptr || rc >= 0) notify();
  return rc;
}

int32_t LoginSvc::CommandDone(int32_t userId, int32_t type, int32_t result,
                              QonMgrCommand* command) {
  // Before Init or after Term there is no mutex, so the call returns NO_SUCH_USER without taking a
  // lock.
  if (m_pLock == nullptr) return QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
  lock();
  UserContext* ctx = getUser(userId);
  // Completions of commands whose context was already unlinked get NO_SUCH_USER.
  int32_t rc =
      ctx != nullptr ? ctx->CommandDone(type, result, command) : QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
  unlock();
  notify();
  return rc;
}

}  // namespace QuvQonManager
