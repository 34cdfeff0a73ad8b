// The login service: the account manager's one object that holds a context for every local user,
// keeps that list in step with the local user service and answers per-user questions under its
// one recursive lock ("QuvQonLoginSvc"). It also owns the request ids of the account manager's
// commands and takes their completions.
//
// Threads and locks: any client thread and the five workers call in. The lock guards the user list
// and every call into a user context made through the service; what a context takes (its command
// mutex, the system command mutex, the callback manager's event mutex) is taken inside it. Queued
// callback events are delivered after the lock is released. The user service's list call, the
// worker cancellation of DeleteRequest/AbortRequest and the request core's calls run outside it.
// GetInstance and the local-users flag are set up during the module's single-threaded init.
#pragma once

#include <cstdint>

#include "qon/common/core/quv_qon_account_records.h"
#include "qon/common/object.h"
#include "qon/common/quv_qon_id.h"
#include "qon/common/thread.h"
#include "qon/manager/qon_mgr_command.h"
#include "qon/manager/quv_qon_manager.h"
#include "qon/manager/quv_qon_manager_int.h"
#include "qon/manager/user_context.h"
#include "qon/manager/user_data.h"

// What a JSON user-info text names.
struct QuvQonManagerJsonUserInfo {
  uint64_t accountId;
  QuvQonId qonId;
};

namespace QuvQonManager {

class QonMgrCommand;

// The state filter of GetUserNum and GetUserList: a user is selected when any set bit matches.
inline constexpr uint32_t kUserFilterSignedIn3 = 0x01;
inline constexpr uint32_t kUserFilterSignedIn4 = 0x02;
inline constexpr uint32_t kUserFilterState2 = 0x04;
inline constexpr uint32_t kUserFilterState1 = 0x08;
inline constexpr uint32_t kUserFilterLoggedIn = 0x10;

// A user of that logged-in flag and active sign-in state passes the filter.
bool filterState(uint32_t filter, bool loggedIn, QuvQonActiveSigninState activeState);

class LoginSvc : public quv::qon::Object {
 public:
  // The service, made on the account-manager heap by the first call; null when it cannot be made.
  static LoginSvc* GetInstance();
  // Deletes the service (after Term); the next GetInstance makes a new one.
  static void DeleteInstance();

  LoginSvc();
  virtual ~LoginSvc();
  LoginSvc(const LoginSvc&) = delete;
  LoginSvc& operator=(const LoginSvc&) = delete;

  // The system command list, the lock and the worker pool of five.
  int32_t Init(int32_t netPoolId, int32_t httpCtxId, int32_t httpTemplateId);
  // Every user removed, the pool ended, the lock deleted; the system list's term.
  int32_t Term();
  // The first synchronisation (QUV_QON_MANAGER_ERROR_ALREADY_CREATED the second time): its result
  // when not negative, else 0.
  int32_t InitLocalUsers();
  // Brings the user list in step with the local user service (QUV_QON_MANAGER_ERROR_NOT_INITIALIZED
  // before InitLocalUsers).
  int32_t SyncLocalUsers();
  // Queues the synchronisation as a system command (0 and nothing before InitLocalUsers).
  int32_t AddSyncLocalUsersJob();
  int32_t AddUser(int32_t userId);
  int32_t RemoveUser(int32_t userId);
  int32_t RemoveAllUsers();
  // 0x80559b06 when a user other than userId holds that account id.
  int32_t CheckBindingAccount(int32_t userId, const uint64_t* accountId);

  // By local user id.
  int32_t GetSigninState(int32_t userId, QuvQonSigninState* out);
  int32_t GetActiveSigninState(int32_t userId, QuvQonActiveSigninState* out);
  int32_t GetFixedAccountInfoByUserId(int32_t userId, bool requireSignedIn,
                                      QuvQonFixedAccountInfo* out);
  int32_t GetAccountQonEnv(int32_t userId, QuvQonManagerQonEnv* out);
  // The user's network-platform id (only while signed in when signedInOnly is set).
  int32_t GetQonIdNB(int32_t userId, bool signedInOnly, QuvQonId* out);
  // *out: 1 while the user is signed out with a valid single-sign-on token, else 0.
  int32_t IsTemporarySignout(int32_t userId, int32_t* out);
  int32_t TemporarySignout(int32_t userId);
  int32_t Signout(int32_t userId);
  int32_t Unbind(int32_t userId);

  // By online id (the first user bound under the current environment with that online id).
  int32_t GetAccountId(const QuvQonOnlineId* id, bool requireSignedIn, uint64_t* out);
  int32_t GetFixedAccountInfo(const QuvQonOnlineId* id, bool requireSignedIn,
                              QuvQonFixedAccountInfo* out);
  int32_t GetAccountCountry(const QuvQonOnlineId* id, bool requireSignedIn, QuvQonCountryCode* out);
  // The cached system access and id token of the signed-in user; each output may be null.
  int32_t GetHulTokenNB(const QuvQonOnlineId* id, QuvQonAccessToken* access,
                        QuvQonIdToken* idToken);
  // 0 when the user with that online id counts as signed in, else the state's code.
  int32_t CheckSigninNB(const QuvQonOnlineId* id);
  int32_t GetParentalControlInfoNB(const QuvQonOnlineId* id, int8_t* age,
                                   QuvQonParentalControlInfo* out);
  int32_t CheckQonState(const QuvQonOnlineId* id, uint32_t conditions);
  int32_t GetTicketNB(const QuvQonId* qonId, int32_t sizeOnly, uint32_t bufSize, uint32_t* len,
                      char* buf);
  int32_t GetUserState(const QuvQonOnlineId* id, QuvQonActiveSigninState* out);
  int32_t GetUserInfo(const QuvQonOnlineId* id, QuvQonManagerUserInfo* out);
  int32_t GetUserId(const QuvQonOnlineId* id, int32_t* userId);
  int32_t GetUserId(const QuvQonId* qonId, int32_t* userId);
  int32_t GetUserId(const uint64_t* accountId, int32_t* userId);
  int32_t GetUserId(const QuvQonMAccountId* id, int32_t* userId);

  // The whole list.
  int32_t GetUserNum(uint32_t filter, int32_t* num);
  int32_t GetUserList(uint32_t filter, QuvQonManagerUserInfo* list, int32_t max, int32_t* num);

  // A JSON user-info text with an SSO cookie text or token: the bind adds a missing user.
  int32_t BindByJsonUserInfo(int32_t userId, const char* ssoCookie, const char* json);
  int32_t BindByJsonUserInfo(int32_t userId, const QuvQonSsoToken* sso, const char* json);
  int32_t SigninByJsonUserInfo(int32_t userId, const char* ssoCookie, const char* json);
  int32_t SigninByJsonUserInfo(int32_t userId, const QuvQonSsoToken* sso, const char* json);
  static int32_t ParseJsonUserInfo(const char* json, QuvQonManagerJsonUserInfo* out);
  static int32_t ParseIdToken(const char* idToken, uint32_t* envIssuerId);

  int32_t CheckTitleSystemUpdate(const QuvQonTitleId* titleId);
  int32_t CheckTitlePatch(const QuvQonTitleId* titleId);
  int32_t CheckGildEvent();

  // Request ids.
  static int32_t CreateRequest();
  int32_t CreateLoginRequest(int32_t userId);
  int32_t DeleteRequest(int32_t reqId);
  int32_t AbortRequest(int32_t reqId);

  // Command pairs: Begin finds the user and has its context queue the command (or answer from
  // its cache, calling back before it returns); negative when nothing was started. End reads the
  // command's outputs from the request; *result always holds the operation's outcome.
  int32_t BeginGetHulToken(int32_t reqId, const QuvQonOnlineId* id, void* arg,
                           QonMgrCommandCallback callback);
  int32_t BeginUpdateHulToken(int32_t reqId, const QuvQonOnlineId* id, void* arg,
                              QonMgrCommandCallback callback);
  int32_t BeginGetTicket(int32_t reqId, const QuvQonId* qonId, uint32_t bufSize, void* arg,
                         QonMgrCommandCallback callback);
  int32_t BeginCheckSignin(int32_t reqId, const QuvQonOnlineId* id, void* arg,
                           QonMgrCommandCallback callback);
  int32_t BeginGetAuthorizationCode(int32_t reqId, const QuvQonOnlineId* id,
                                    const QuvQonClientId* clientId, const char* redirectUri,
                                    const char* scope, int32_t option, void* arg,
                                    QonMgrCommandCallback callback);
  int32_t BeginGetAuthorizationCodeRedirect(int32_t reqId, const QuvQonOnlineId* id,
                                            const QuvQonClientId* clientId, const char* redirectUri,
                                            const char* scope, const char* state, void* arg,
                                            QonMgrCommandCallback callback);
  int32_t BeginGetAppAccessToken(int32_t reqId, const QuvQonOnlineId* id, const char* redirectUri,
                                 const char* scope, void* arg, QonMgrCommandCallback callback);
  int32_t BeginGetVariableAccountInfo(int32_t reqId, const QuvQonOnlineId* id, void* arg,
                                      QonMgrCommandCallback callback);
  int32_t BeginGetParentalControlInfo(int32_t reqId, const QuvQonOnlineId* id, void* arg,
                                      QonMgrCommandCallback callback);
  int32_t BeginGetGameTitleToken(int32_t reqId, const QuvQonOnlineId* id,
                                 const QuvQonTitleId* titleId, int32_t value, void* arg,
                                 QonMgrCommandCallback callback);
  int32_t BeginSignin(int32_t reqId, int32_t userId, void* arg, QonMgrCommandCallback callback);
  int32_t BeginValidateCredential(int32_t reqId, int32_t userId, const QuvQonLoginId* loginId,
                                  const QuvQonPassword* password, void* arg,
                                  QonMgrCommandCallback callback);
  int32_t BeginValidateQrCodeSession(int32_t reqId, int32_t userId,
                                     const QuvQonQrCodeSession* session, void* arg,
                                     QonMgrCommandCallback callback);
  int32_t BeginRevalidatePassword(int32_t reqId, int32_t userId, const QuvQonLoginId* loginId,
                                  const QuvQonPassword* password, void* arg,
                                  QonMgrCommandCallback callback);
  int32_t BeginGetGildMemberType(int32_t reqId, int32_t userId, void* arg,
                                 QonMgrCommandCallback callback);
  int32_t BeginCheckGild(int32_t reqId, int32_t userId, uint64_t feature,
                         const QuvQonTitleToken* titleToken, void* arg,
                         QonMgrCommandCallback callback);
  // answerAtOnce: no user is looked up; the request gets a result of its own (no update needed,
  // level 6; both flags false) and the callback runs before Begin returns, with the attach's
  // result, which Begin returns as well.
  int32_t BeginCheckTitleSystemUpdate(int32_t reqId, const QuvQonOnlineId* id, bool answerAtOnce,
                                      const char* version, bool flag, void* arg,
                                      QonMgrCommandCallback callback);
  int32_t BeginCheckTitlePatch(int32_t reqId, const QuvQonOnlineId* id, bool answerAtOnce,
                               const char* titleId, const char* version, const char* contentId,
                               bool flag, void* arg, QonMgrCommandCallback callback);
  // On the user recorded in the request.
  int32_t BeginGetWebAppTokenByRequest(int32_t reqId, const char* redirectUri, const char* scope,
                                       void* arg, QonMgrCommandCallback callback);
  // System pairs: no user, no lock.
  int32_t BeginBind(int32_t reqId, const QuvQonBindingSessionId* session,
                    const QuvQonLoginId* loginId, const QuvQonPassword* password, void* arg,
                    QonMgrCommandCallback callback);
  int32_t BeginBindGetWebAppToken(int32_t reqId, const char* redirectUri, const char* scope,
                                  void* arg, QonMgrCommandCallback callback);
  int32_t BeginPfAuth(int32_t reqId, int32_t value, void* arg, QonMgrCommandCallback callback);

  int32_t EndGetHulToken(int32_t reqId, int32_t* result, QuvQonAccessToken* access,
                         QuvQonIdToken* idToken);
  // Always 0; the outcome is in *result (QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY for a buffer
  // smaller than the ticket). sizeOnly: only *len.
  int32_t EndGetTicket(int32_t reqId, int32_t sizeOnly, uint32_t bufSize, int32_t* result,
                       char* buf, uint32_t* len);
  int32_t EndCheckSignin(int32_t reqId, int32_t* result) { return EndResultCode(reqId, result); }
  int32_t EndGetAuthorizationCode(int32_t reqId, int32_t* result, QuvQonAuthorizationCode* code);
  int32_t EndGetAuthorizationCodeRedirect(int32_t reqId, int32_t* result, uint32_t bufSize,
                                          char* buf);
  int32_t EndGetAppAccessToken(int32_t reqId, int32_t* result, QuvQonAccessToken* access,
                               QuvQonIdToken* idToken);
  int32_t EndGetVariableAccountInfo(int32_t reqId, int32_t* result, QuvQonVariableAccountInfo* out);
  // *age: the low 8 bits of the account's age.
  int32_t EndGetParentalControlInfo(int32_t reqId, int32_t* result, int8_t* age,
                                    QuvQonParentalControlInfo* out);
  int32_t EndGetGameTitleToken(int32_t reqId, int32_t* result, QuvQonTitleToken* token);
  int32_t EndCheckTitleSystemUpdate(int32_t reqId, int32_t* result, bool* needed,
                                    QuvQonManagerSystemUpdateLevel* level);
  int32_t EndCheckTitlePatch(int32_t reqId, int32_t* result, bool* first, bool* second);
  int32_t EndGetGildMemberType(int32_t reqId, int32_t* result, QuvQonGildMemberType* out);
  int32_t EndCheckGild(int32_t reqId, int32_t* result, bool* out);
  int32_t EndGetWebAppTokenByRequest(int32_t reqId, QuvQonAccessToken* access, int32_t* result);
  int32_t EndBind(int32_t reqId, QuvQonId* qonId, uint64_t* accountId, int32_t* result);
  int32_t EndBindGetWebAppToken(int32_t reqId, QuvQonAccessToken* access, int32_t* result);
  int32_t EndPfAuth(int32_t reqId, int32_t* result);

  // Login requests (QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT on any other request): the request's
  // user, or the system commands for user -1.
  int32_t BeginLoginValidateCredential(int32_t reqId, const QuvQonLoginId* loginId,
                                       const QuvQonPassword* password, void* arg,
                                       QonMgrCommandCallback callback);
  int32_t BeginLoginCheckSignin(int32_t reqId, void* arg, QonMgrCommandCallback callback);
  // With the system client id setting, "zirun://local/hul" and the built-in scope list.
  int32_t BeginLoginGetWebAccessToken(int32_t reqId, void* arg, QonMgrCommandCallback callback);
  int32_t BeginLoginGetWebAccessTokenByClientId(int32_t reqId, const QuvQonClientId* clientId,
                                                const char* redirectUri, const char* scope,
                                                void* arg, QonMgrCommandCallback callback);
  int32_t BeginLoginGetAuthorizationCode(int32_t reqId, const QuvQonClientId* clientId,
                                         const char* redirectUri, const char* scope, void* arg,
                                         QonMgrCommandCallback callback);
  int32_t EndLoginValidateCredential(int32_t reqId, int32_t* result) {
    return endLogin(reqId, result, nullptr, nullptr);
  }
  int32_t EndLoginCheckSignin(int32_t reqId, int32_t* result) {
    return endLogin(reqId, result, nullptr, nullptr);
  }
  int32_t EndLoginGetWebAccessToken(int32_t reqId, int32_t* result, QuvQonAccessToken* access) {
    return endLogin(reqId, result, access, nullptr);
  }
  int32_t EndLoginGetWebAccessTokenByClientId(int32_t reqId, int32_t* result,
                                              QuvQonAccessToken* access) {
    return endLogin(reqId, result, access, nullptr);
  }
  int32_t EndLoginGetAuthorizationCode(int32_t reqId, int32_t* result,
                                       QuvQonAuthorizationCode* code) {
    return endLogin(reqId, result, nullptr, code);
  }
  int32_t LoginGetEmail(int32_t reqId, QuvQonLoginId* out);
  int32_t LoginGetAccountInfo(int32_t reqId, uint64_t* accountId, QuvQonOnlineId* onlineId);
  // The SSO cookie text (empty: the token the request holds) and the JSON user information go
  // into the login request; a local user is then signed in with them.
  int32_t LoginAddJsonInfo(int32_t reqId, const char* ssoCookie, const char* json);

  int32_t EndUpdateHulToken(int32_t reqId, int32_t* result, QuvQonAccessToken* access,
                            QuvQonIdToken* idToken) {
    return EndGetHulToken(reqId, result, access, idToken);
  }
  // The pairs whose End reads the result code only (Signin, ValidateCredential,
  // ValidateQrCodeSession, RevalidatePassword, CheckSignin).
  int32_t EndResultCode(int32_t reqId, int32_t* result);

  // A finished bind on reqId handed to the local user (added when missing).
  int32_t BindCompleted(int32_t reqId, int32_t userId);
  int32_t LoginBind(int32_t reqId, int32_t userId) { return BindCompleted(reqId, userId); }
  // A user's command has finished: the user's context takes the result under the service's
  // lock; the final result, or QUV_QON_MANAGER_ERROR_NO_SUCH_USER when the user is gone.
  int32_t CommandDone(int32_t userId, int32_t type, int32_t result, QonMgrCommand* command);

  // For tests: the number of user contexts in the list; the lock; the context of a user (the
  // caller holds the lock).
  int32_t userCount();
  quv::qon::Mutex* mutex() { return m_pLock; }
  UserContext* user(int32_t userId) { return getUser(userId); }

 private:
  // The caller holds the lock.
  UserContext* getUser(int32_t userId);
  UserContext* getUser(const QuvQonOnlineId* id);
  int32_t addUserWithoutLock(int32_t userId);
  int32_t removeUserWithoutLock(int32_t userId);
  void unlink(UserContext* ctx);
  void printUsers() {}
  void cancelWork(int32_t reqId);

  int32_t checkLocalUserState();
  void resync();
  // Before Init and after Term there is no lock (and no other thread): nothing to take.
  void lock() {
    if (m_pLock != nullptr) m_pLock->Lock();
  }
  void unlock() {
    if (m_pLock != nullptr) m_pLock->Unlock();
  }
  static void notify();
  // A lookup by online id: resync when asked, find, run `op` on the context, deliver events when
  // the result is not negative.
  template <typename F>
  int32_t byOnlineId(const QuvQonOnlineId* id, F&& op, bool always = false);
  // A lookup by local user id; `always` delivers events whatever the result.
  template <typename F>
  int32_t byUserId(int32_t userId, bool always, F&& op);
  // A lookup by online id without resynchronisation; events delivered when a user matched.
  template <typename F>
  int32_t whenFound(const QuvQonOnlineId* id, F&& op);
  template <typename F>
  int32_t findUserId(F&& match, int32_t* userId);
  // Reads the outcome of an End: a failed read goes into *result; events follow a successful
  // read when *result is not negative, or always.
  int32_t endRead(int32_t rc, int32_t* result, bool always = false);
  template <typename F>
  int32_t immediateAnswer(int32_t reqId, F&& make, void* arg, QonMgrCommandCallback callback);
  // A login request's user id (its kind checked first).
  static int32_t loginUser(int32_t reqId, int32_t* userId);
  template <typename System, typename User>
  int32_t loginOp(int32_t reqId, System&& system, User&& user);
  int32_t endLogin(int32_t reqId, int32_t* result, QuvQonAccessToken* access,
                   QuvQonAuthorizationCode* code);
  int32_t jsonUser(int32_t userId, const QuvQonSsoToken* sso, const char* cookie, const char* json,
                   bool bind);

  uint32_t m_isLocalUsersInit = 0;
  UserContext m_systemUser;
  quv::qon::Mutex* m_pLock = nullptr;

  static LoginSvc* m_pInstance;
};

}  // namespace QuvQonManager
