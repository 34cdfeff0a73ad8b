// The system commands: operations that belong to no local user yet (binding an account by sign-in
// id and password, a bind's web token, the platform authentication step, a login request's
// commands before its account is bound, the resynchronisation of the local users). They share one
// list and run one after another on the pool's worker 0, which the list holds while it has
// commands. A system command changes no user's state and stores nothing in any cache.
//
// The user context derives from this class, so that its system operations are UserContext's own
// statics (UserContext::SystemInit, UserContext::BeginBind, ...).
//
// Threads and locks: Begin operations run on the caller's thread, completion on worker 0. The
// list's mutex ("QuvQonMgrUserCommandSystem", not recursive) guards the list, the held worker and
// the sync id; the pool's mutex is taken inside it. Callbacks run with no lock held. SystemInit
// and SystemTerm run while no other thread uses the list (the pool is terminated before
// SystemTerm, which finishes every pending system command).
#pragma once

#include <atomic>
#include <cstdint>

#include "qon/common/core/quv_qon_account_records.h"
#include "qon/common/core/quv_qon_manager_core.h"
#include "qon/common/thread.h"
#include "qon/manager/qon_mgr_command.h"
#include "qon/manager/work_items.h"

namespace QuvQonManager {

class QonMgrWorkerThread;

// The pseudo request ids of the local-user syncs: 0x70000001 up to 0x700000FF, then 0x70000000.
inline constexpr int32_t kUserSyncReqIdFirst = 0x70000000;
inline constexpr int32_t kUserSyncReqIdLast = 0x700000FF;

class UserContextSystemCommands {
 public:
  // 0; QUV_QON_MANAGER_ERROR_ALREADY_CREATED; QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY.
  static int32_t SystemInit();
  // 0; QUV_QON_MANAGER_ERROR_NOT_INITIALIZED. Leaves the list alone.
  static int32_t SystemTerm();

  // Each: 0 or more when queued (the callback then runs once, on worker 0); negative when nothing
  // was started (no callback). QUV_QON_MANAGER_ERROR_NOT_INITIALIZED outside SystemInit and
  // SystemTerm.
  static int32_t BeginBind(int32_t reqId, const QuvQonBindingSessionId* session,
                           const QuvQonLoginId* loginId, const QuvQonPassword* password, void* arg,
                           QonMgrCommandCallback callback);
  static int32_t BeginBindGetWebAppToken(int32_t reqId, const char* redirectUri, const char* scope,
                                         void* arg, QonMgrCommandCallback callback);
  static int32_t BeginPfAuth(int32_t reqId, int32_t value, void* arg,
                             QonMgrCommandCallback callback);
  // With the SSO token that the login request carries (its read's failure is returned).
  static int32_t BeginLoginBindGetWebAccessTokenByClientId(int32_t reqId,
                                                           const QuvQonClientId* clientId,
                                                           const char* redirectUri,
                                                           const char* scope, void* arg,
                                                           QonMgrCommandCallback callback);
  static int32_t BeginLoginBindGetAuthorizationCode(int32_t reqId, const QuvQonClientId* clientId,
                                                    const char* redirectUri, const char* scope,
                                                    void* arg, QonMgrCommandCallback callback);
  // The login service's resynchronisation under the next pseudo request id, without a callback.
  static int32_t SyncLocalUser();

  // Owns command and work item from the call on: on a failure both are destroyed, nothing is
  // listed or queued, and the failure is returned.
  static int32_t addSystemCommand(QonMgrCommand* command, int32_t type,
                                  QonMgrFinishCallback completion);
  // Unlinks and deletes a listed command (the worker goes back when the list is empty): 0 or the
  // release's result; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT when it is not listed.
  static int32_t RemoveSystemCommand(QonMgrCommand* command);
  static void printSystemCommands() {}

  // For tests: the number of listed commands and the held worker.
  static int32_t systemCommandCount();
  static QonMgrWorkerThread* systemWorker();

  static std::atomic<int32_t> m_isSystemInit;
  static QonMgrCommand m_firstSystemCommand;
  static quv::qon::Mutex* m_pSystemMutex;
  static QonMgrWorkerThread* m_pSystemWorkerThread;
  static int32_t m_userSyncReqId;

 private:
  // A command for the item (null when either is missing: both are freed), then addSystemCommand.
  static int32_t queue(QonManagerWorkItem* item, int32_t type, int32_t reqId, void* arg,
                       QonMgrCommandCallback callback);
  // The same for an item that runs with the login request's SSO token (its read's failure is
  // returned before anything is made).
  template <typename Make>
  static int32_t queueWithLoginSso(int32_t reqId, int32_t type, void* arg,
                                   QonMgrCommandCallback callback, Make make);
};

// The default completion of system work items: maps the result by type, removes the command and
// calls its callback with the mapped result when negative, else the item's own.
void SystemCommandFinished(int32_t reqId, int32_t result, void* record);

}  // namespace QuvQonManager
