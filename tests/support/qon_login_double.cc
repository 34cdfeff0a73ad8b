/*
 * A process-wide test double for the login service. Each LoginSvc method at the bottom forwards to
 * the one LoginDouble instance, which answers from a map of users keyed by user id that the test
 * fills. Every answering call first bumps its counter under lock_, so Calls() also counts calls
 * that fail. The SyncLocalUsers and CommandDone hooks are copied out under the lock and run after
 * it is released, so a hook may call back into the double (SetUser, Calls) without deadlocking on
 * the non-recursive mutex. The instance outlives single tests, so a test calls Reset first.
 */
#include "tests/support/qon_login_double.h"

#include <cstring>

#include "qon/common/qon_result.h"
#include "qon/manager/login_svc.h"
#include "qon/manager/quv_qon_manager_int.h"

namespace quvtest {

// Function-local static: built on first use (initialisation is thread-safe), shared by every test
// in the process and never rebuilt.
LoginDouble& LoginDouble::Get() {
  static LoginDouble instance;
  return instance;
}

void LoginDouble::Reset() {
  std::lock_guard<std::mutex> hold(lock_);
  users_.clear();
  // Value-initialising the struct sets every counter back to zero.
  calls_ = {};
  sync_ = nullptr;
  done_ = nullptr;
}

void LoginDouble::SetUser(int32_t userId, const LoginDoubleUser& user) {
  std::lock_guard<std::mutex> hold(lock_);
  users_[userId] = user;
}

void LoginDouble::RemoveUser(int32_t userId) {
  std::lock_guard<std::mutex> hold(lock_);
  users_.erase(userId);
}

LoginDoubleCalls LoginDouble::Calls() {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

void LoginDouble::OnSyncLocalUsers(std::function<int32_t()> hook) {
  std::lock_guard<std::mutex> hold(lock_);
  sync_ = std::move(hook);
}

void LoginDouble::OnCommandDone(
    std::function<int32_t(int32_t, int32_t, int32_t, QuvQonManager::QonMgrCommand*)> hook) {
  std::lock_guard<std::mutex> hold(lock_);
  done_ = std::move(hook);
}

// Takes no lock itself: every caller already holds lock_, and the pointer it returns stays valid
// only while that lock is held. The scan runs in user-id order, so when two users share a handle
// the lowest id wins. strncmp stops at the first NUL, so bytes after a terminator are not
// compared.
const LoginDoubleUser* LoginDouble::byOnlineId(const QuvQonOnlineId* id) const {
  if (id == nullptr) return nullptr;
  for (const auto& [userId, user] : users_) {
    if (std::strncmp(user.qonId.handle.data, id->data, sizeof id->data) == 0) return &user;
  }
  return nullptr;
}

int32_t LoginDouble::GetQonIdNB(int32_t userId, bool signedInOnly, QuvQonId* out) {
  std::lock_guard<std::mutex> hold(lock_);
  ++calls_.getQonId;
  auto it = users_.find(userId);
  // An unknown user is reported before a null out-pointer: with no such user and out == nullptr
  // the answer is NO_SUCH_USER.
  if (it == users_.end()) return QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
  if (out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // With signedInOnly false, a signed-out user's id is still handed out.
  if (signedInOnly && !it->second.signedIn) return QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN;
  *out = it->second.qonId;
  return 0;
}

int32_t LoginDouble::GetHulTokenNB(const QuvQonOnlineId* id, QuvQonAccessToken* access,
                                   QuvQonIdToken* idToken) {
  std::lock_guard<std::mutex> hold(lock_);
  ++calls_.getHulToken;
  const LoginDoubleUser* user = byOnlineId(id);
  if (user == nullptr) return QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
  // Both flags must hold; a signed-in user with tokenValid false answers NOT_SIGNED_IN.
  if (!user->signedIn || !user->tokenValid) return QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN;
  // Null out-pointers are skipped, so a caller may ask for one token only.
  if (access != nullptr) *access = user->access;
  if (idToken != nullptr) *idToken = user->idToken;
  return 0;
}

int32_t LoginDouble::IsTemporarySignout(int32_t userId, int32_t* out) {
  std::lock_guard<std::mutex> hold(lock_);
  ++calls_.isTemporarySignout;
  // Here the out-pointer is checked before the user, the reverse of GetQonIdNB's order.
  if (out == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  auto it = users_.find(userId);
  if (it == users_.end()) return QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
  *out = it->second.temporarySignout ? 1 : 0;
  return 0;
}

int32_t LoginDouble::CheckSigninNB(const QuvQonOnlineId* id) {
  std::lock_guard<std::mutex> hold(lock_);
  ++calls_.checkSignin;
  const LoginDoubleUser* user = byOnlineId(id);
  if (user == nullptr) return QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
  return user->signedIn ? 0 : QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN;
}

int32_t LoginDouble::SyncLocalUsers() {
  std::function<int32_t()> hook;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++calls_.syncLocalUsers;
    // Copied rather than called here so that the hook runs without lock_ held.
    hook = sync_;
  }
  return hook ? hook() : 0;
}

int32_t LoginDouble::CommandDone(int32_t userId, int32_t type, int32_t result,
                                 QuvQonManager::QonMgrCommand* command) {
  std::function<int32_t(int32_t, int32_t, int32_t, QuvQonManager::QonMgrCommand*)> hook;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++calls_.commandDone;
    hook = done_;
  }
  return hook ? hook(userId, type, result, command) : QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
}

}  // namespace quvtest

// The login service's calls, answered by the double.
namespace QuvQonManager {

// Every LoginSvc method below keeps no state of its own; all answers come from LoginDouble::Get(),
// so Reset and SetUser on the double govern them.
LoginSvc* LoginSvc::GetInstance() {
  static LoginSvc instance;
  return &instance;
}

int32_t LoginSvc::GetQonIdNB(int32_t userId, bool signedInOnly, QuvQonId* out) {
  return quvtest::LoginDouble::Get().GetQonIdNB(userId, signedInOnly, out);
}

int32_t LoginSvc::GetHulTokenNB(const QuvQonOnlineId* id, QuvQonAccessToken* access,
                                QuvQonIdToken* idToken) {
  return quvtest::LoginDouble::Get().GetHulTokenNB(id, access, idToken);
}

int32_t LoginSvc::IsTemporarySignout(int32_t userId, int32_t* out) {
  return quvtest::LoginDouble::Get().IsTemporarySignout(userId, out);
}

int32_t LoginSvc::CheckSigninNB(const QuvQonOnlineId* id) {
  return quvtest::LoginDouble::Get().CheckSigninNB(id);
}

int32_t LoginSvc::SyncLocalUsers() {
  return quvtest::LoginDouble::Get().SyncLocalUsers();
}

int32_t LoginSvc::CommandDone(int32_t userId, int32_t type, int32_t result,
                              QonMgrCommand* command) {
  return quvtest::LoginDouble::Get().CommandDone(userId, type, result, command);
}

}  // namespace QuvQonManager
