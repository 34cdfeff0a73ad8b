// The login service's calls that the account manager's workers and work items make, answered
// from a script that a test sets: users with their network-platform ids, sign-in and temporary
// sign-out flags and cached tokens, and hooks for the resynchronisation and the completion of
// user commands. Every call is counted. Thread-safe: workers call it while the test changes it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "qon/common/core/quv_qon_account_records.h"
#include "qon/common/quv_qon_id.h"
#include "qon/manager/qon_mgr_command.h"

namespace quvtest {

struct LoginDoubleUser {
  QuvQonId qonId = {};
  bool signedIn = true;
  bool temporarySignout = false;
  bool tokenValid = true;  // GetHulTokenNB answers the tokens below
  QuvQonAccessToken access = {};
  QuvQonIdToken idToken = {};
};

struct LoginDoubleCalls {
  int getQonId = 0;
  int getHulToken = 0;
  int isTemporarySignout = 0;
  int checkSignin = 0;
  int syncLocalUsers = 0;
  int commandDone = 0;
};

class LoginDouble {
 public:
  static LoginDouble& Get();
  // No users, no hooks, the counts at zero.
  void Reset();
  void SetUser(int32_t userId, const LoginDoubleUser& user);
  void RemoveUser(int32_t userId);
  LoginDoubleCalls Calls();
  // Without a hook: SyncLocalUsers answers 0, CommandDone 0x80550007 (the user is gone).
  void OnSyncLocalUsers(std::function<int32_t()> hook);
  void OnCommandDone(std::function<int32_t(int32_t userId, int32_t type, int32_t result,
                                           QuvQonManager::QonMgrCommand* command)>
                         hook);

  // The calls behind the login service's.
  int32_t GetQonIdNB(int32_t userId, bool signedInOnly, QuvQonId* out);
  int32_t GetHulTokenNB(const QuvQonOnlineId* id, QuvQonAccessToken* access,
                        QuvQonIdToken* idToken);
  int32_t IsTemporarySignout(int32_t userId, int32_t* out);
  int32_t CheckSigninNB(const QuvQonOnlineId* id);
  int32_t SyncLocalUsers();
  int32_t CommandDone(int32_t userId, int32_t type, int32_t result,
                      QuvQonManager::QonMgrCommand* command);

 private:
  const LoginDoubleUser* byOnlineId(const QuvQonOnlineId* id) const;

  std::mutex lock_;
  std::map<int32_t, LoginDoubleUser> users_;
  LoginDoubleCalls calls_;
  std::function<int32_t()> sync_;
  std::function<int32_t(int32_t, int32_t, int32_t, QuvQonManager::QonMgrCommand*)> done_;
};

}  // namespace quvtest
