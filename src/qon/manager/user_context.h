// One registered local user inside the account manager: the sign-in state of the online account
// bound to the user, the logged-in flag, the user's credential cache and command list.
//
// The state follows the cache: nearly every operation first runs the cache check
// (getCachedSsoToken, then getCachedVyrToken), which compares the cached tokens with the network
// clock and moves the state to match. Every transition goes through changeState, which queues the
// sign-in, active sign-in and user-state events for the callback manager; the login service
// delivers them after it has released its lock.
//
// No lock of its own: the login service calls every operation with its recursive mutex held. The
// command mutex guards only the command list.
#pragma once

#include <cstdint>

#include "qon/common/core/quv_qon_account_records.h"
#include "qon/common/object.h"
#include "qon/common/quv_qon_id.h"
#include "qon/common/thread.h"
#include "qon/manager/qon_mgr_command.h"
#include "qon/manager/quv_qon_manager.h"
#include "qon/manager/system_commands.h"
#include "qon/manager/user_data.h"
#include "qon/manager/work_items.h"

// Result codes of the sign-in states and queries besides those of user_data.h.
inline constexpr int32_t QUV_QON_MANAGER_ERROR_NOT_LOGGED_IN = int32_t(0x8055000C);
inline constexpr int32_t QUV_QON_MANAGER_ERROR_NOT_CACHED = int32_t(0x80559B03);
inline constexpr int32_t QUV_QON_MANAGER_ERROR_SIGNIN_REJECTED = int32_t(0x80559B0B);

namespace QuvQonManager {

// The system commands' list and operations are UserContext's statics (UserContext::SystemInit,
// UserContext::BeginBind, ...).
class UserContext : public quv::qon::Object, public UserContextSystemCommands {
 public:
  enum UserSigninState : int32_t {
    NOT_SIGN_UP = 0,
    SIGNED_OUT_INVALID_SSO = 1,
    SIGNED_OUT_VALID_SSO = 2,
    SIGNED_IN_ACTIVE = 3,
    SIGNED_IN_REFRESHING_TOKEN = 4,
    SIGNED_IN_NETWORK_DISCONNECTED = 5,  // no transition enters it
    SIGNED_IN_BG = 6,
    SIGNED_IN_WAITING = 7,
    SIGNED_IN_NOT_VALIDATED_ACTIVE = 8,
    SIGNED_IN_NOT_VALIDATED_BG = 9,
  };

  // Per-user commands 1 to 20, system commands 21 to 26.
  enum CommandType : int32_t {
    kGetHulToken = 1,
    kUpdateHulToken = 2,
    kGetTicket = 3,
    kGetWebAppTokenByRequest = 4,
    kSignin = 5,
    kValidateCredential = 6,
    kValidateQrCodeSession = 7,
    kRevalidatePassword = 8,
    kCheckSignin = 9,
    kGetAuthorizationCode = 10,
    kGetAuthorizationCodeRedirect = 11,
    kGetAppAccessToken = 12,
    kGetGildMemberType = 13,
    kCheckGild = 14,
    kGetVariableAccountInfo = 15,
    kGetParentalControlInfo = 16,
    kGetGameTitleToken = 17,
    kCheckTitleSystemUpdate = 18,
    kCheckTitlePatch = 19,
    kLoginGetWebAccessTokenByClientId = 20,
    kBind = 21,
    kBindGetWebAppToken = 22,
    kSyncLocalUser = 23,
    kPfAuth = 24,
    kLoginBindGetWebAccessTokenByClientId = 25,
    kLoginBindGetAuthorizationCode = 26,
  };

  // The head element of the login service's user list has the user id -1.
  static constexpr int kListHeadUserId = -1;
  static constexpr int kStateCount = 10;
  static constexpr int kSystemMessageFlagCount = 3;
  static constexpr int kCommandMutexNameSize = 32;

  static bool knownState(UserSigninState state) { return state >= 0 && state < kStateCount; }
  // The public states of an internal state; 0 for a value outside 0..9.
  static QuvQonSigninState convQonSigninState(UserSigninState state);
  static QuvQonActiveSigninState convQonActiveSigninState(UserSigninState state);
  // 1 signed out, 2 signed in.
  static int32_t convQonState(UserSigninState state);
  // The state's name; "UNKNOWN_STATE" for a value outside 0..9.
  static const char* getStateString(UserSigninState state);
  // The signed-in gate: 0 for states 3 to 9, else the state's refusal.
  static int32_t signedInGate(UserSigninState state);
  // Whether a failure of a command of this type can sign the user out.
  static bool needsForceSignout(int32_t type);

  explicit UserContext(int userId);
  // The clean-up of Term when Term did not run; queued commands are left alone.
  virtual ~UserContext();
  UserContext(const UserContext&) = delete;
  UserContext& operator=(const UserContext&) = delete;

  int32_t Init();
  int32_t Term();

  void changeState(UserSigninState state, int32_t notify);
  int32_t Login();
  int32_t Logout();
  void checkSignin();
  int32_t Signout();
  int32_t TemporarySignout();

  int32_t BindByData(const QuvQonSsoToken* sso, const QuvQonFixedAccountInfo* fixed);
  int32_t SigninByData(const QuvQonSsoToken* sso, const QuvQonFixedAccountInfo* fixed);
  int32_t setupBinding(const QuvQonFixedAccountInfo* fixed, const QuvQonSsoToken* sso,
                       int32_t signin);
  int32_t Unbind();
  int32_t BindCompleted(int32_t reqId);
  int32_t refreshVyrToken(const QuvQonAccessToken* access, const QuvQonIdToken* id,
                          const QuvQonFixedAccountInfo* fixed,
                          const QuvQonVariableAccountInfo* variable,
                          const QuvQonParentalControlInfo* parental);

  // The two halves of the cache check.
  int32_t getCachedSsoToken(QuvQonSsoToken* token, int32_t* expired);
  int32_t getCachedVyrToken(QuvQonAccessToken* access, QuvQonIdToken* id, int32_t* refresh,
                            QuvQonVariableAccountInfo* variable,
                            QuvQonParentalControlInfo* parental);
  // 0x80550006 moves to state 1, 0x80559B08 to state 0; other codes change nothing.
  void setupQonManagerState(int32_t code);
  // After a command of this type failed with `result`: the cache check, then the forced sign-out
  // for the codes that drop the ticket or reject the sign-in. Returns `result`.
  int32_t forceSignoutOnError(int32_t type, int32_t result);

  void callHulSigninStateCallback(QuvQonSigninState state);
  void callHulActiveSigninStateCallback(QuvQonActiveSigninState state);
  void clearSystemMessageFlags();
  void notifySystemMessage() {}
  void callSdkCallback() {}

  // Cached queries.
  int32_t GetSigninState(QuvQonSigninState* out);
  int32_t GetActiveSigninState(QuvQonActiveSigninState* out);
  int32_t GetAccountId(bool requireSignedIn, uint64_t* out);
  int32_t GetFixedAccountInfo(bool requireSignedIn, QuvQonFixedAccountInfo* out);
  int32_t GetAccountCountry(bool requireSignedIn, QuvQonCountryCode* out);
  int32_t GetQonId(QuvQonId* out);
  int32_t GetQonIdNB(QuvQonId* out);
  int32_t GetQonIdNBInternal(QuvQonId* out);
  int32_t getQonId(QuvQonId* out, int32_t noStateChange);
  int32_t getFixedAccountInfo(QuvQonFixedAccountInfo* out, int32_t noStateChange);
  int32_t CheckQonEnv();
  int32_t GetQonEnv(QuvQonManagerQonEnv* out);
  int32_t GetHulTokenNB(QuvQonAccessToken* access, QuvQonIdToken* id);
  int32_t getValidVyrToken(QuvQonAccessToken* access, QuvQonIdToken* id,
                           QuvQonVariableAccountInfo* variable,
                           QuvQonParentalControlInfo* parental);
  int32_t getValidSsoToken(QuvQonSsoToken* token);
  int32_t CheckSigninNB();
  int32_t GetTicketNB(int32_t sizeOnly, uint32_t size, uint32_t* length, char* buffer);
  int32_t getValidTicket(uint32_t size, uint32_t* length, char* buffer);
  int32_t GetParentalControlInfoNB(int8_t* age, QuvQonParentalControlInfo* parental);
  int32_t CheckQonState(uint32_t conditions);
  int32_t CheckGildEvent();
  int32_t StoreLoginRequestInfo(int32_t reqId);
  int32_t refreshTicket(uint32_t length, const char* ticket);

  // Per-user commands (user_commands.cc). Each Begin answers at once from the cache (the callback
  // runs before it returns) or queues a command on the worker the user holds while commands are
  // listed; negative when nothing was started (no callback then).
  int32_t BeginGetHulToken(int32_t reqId, void* arg, QonMgrCommandCallback callback);
  int32_t BeginUpdateHulToken(int32_t reqId, void* arg, QonMgrCommandCallback callback);
  int32_t BeginGetTicket(int32_t reqId, uint32_t unused, void* arg, QonMgrCommandCallback callback);
  int32_t BeginGetWebAppTokenByRequest(int32_t reqId, const char* redirectUri, const char* scope,
                                       void* arg, QonMgrCommandCallback callback);
  int32_t BeginSignin(int32_t reqId, void* arg, QonMgrCommandCallback callback);
  int32_t BeginValidateCredential(int32_t reqId, const QuvQonLoginId* loginId,
                                  const QuvQonPassword* password, void* arg,
                                  QonMgrCommandCallback callback);
  int32_t BeginValidateQrCodeSession(int32_t reqId, const QuvQonQrCodeSession* session, void* arg,
                                     QonMgrCommandCallback callback);
  int32_t BeginRevalidatePassword(int32_t reqId, const QuvQonLoginId* loginId,
                                  const QuvQonPassword* password, void* arg,
                                  QonMgrCommandCallback callback);
  int32_t BeginCheckSignin(int32_t reqId, void* arg, QonMgrCommandCallback callback);
  int32_t BeginGetAuthorizationCode(int32_t reqId, const QuvQonClientId* clientId,
                                    const char* redirectUri, const char* scope, int32_t option,
                                    void* arg, QonMgrCommandCallback callback);
  int32_t BeginGetAuthorizationCodeRedirect(int32_t reqId, const QuvQonClientId* clientId,
                                            const char* redirectUri, const char* scope,
                                            const char* state, void* arg,
                                            QonMgrCommandCallback callback);
  int32_t BeginGetAppAccessToken(int32_t reqId, const char* redirectUri, const char* scope,
                                 void* arg, QonMgrCommandCallback callback);
  int32_t BeginGetGildMemberType(int32_t reqId, void* arg, QonMgrCommandCallback callback);
  int32_t BeginCheckGild(int32_t reqId, uint64_t feature, const QuvQonTitleToken* titleToken,
                         void* arg, QonMgrCommandCallback callback);
  int32_t BeginGetVariableAccountInfo(int32_t reqId, void* arg, QonMgrCommandCallback callback);
  int32_t BeginGetParentalControlInfo(int32_t reqId, void* arg, QonMgrCommandCallback callback);
  int32_t BeginGetGameTitleToken(int32_t reqId, const QuvQonTitleId* titleId, int32_t flag,
                                 void* arg, QonMgrCommandCallback callback);
  int32_t BeginCheckTitleSystemUpdate(int32_t reqId, const char* version, bool flag, void* arg,
                                      QonMgrCommandCallback callback);
  int32_t BeginCheckTitlePatch(int32_t reqId, const char* titleId, const char* version,
                               const char* contentId, bool flag, void* arg,
                               QonMgrCommandCallback callback);
  int32_t BeginLoginGetWebAccessTokenByClientId(int32_t reqId, const QuvQonClientId* clientId,
                                                const char* redirectUri, const char* scope,
                                                void* arg, QonMgrCommandCallback callback);
  // Owns command and work item from the call on: on a failure both are destroyed, nothing is
  // listed or queued, and the failure is returned.
  int32_t addCommand(QonMgrCommand* command, int32_t type, QonMgrFinishCallback completion);
  // Unlinks and deletes a listed command, giving the worker back when the list is empty: 0 or
  // the release's result; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT when it is not listed.
  int32_t removeCommand(QonMgrCommand* command);
  // A finished command (under the login service's lock): the type's handler, the forced
  // sign-out rules for a failure, the command removed; the final result.
  int32_t CommandDone(int32_t type, int32_t result, QonMgrCommand* command);
  int32_t DeleteRequest(int32_t reqId);
  int32_t AbortRequest(int32_t reqId);
  void printCommands() {}
  // Every listed command cancelled (their callbacks get QUV_QON_MANAGER_ERROR_NO_SUCH_USER once
  // the login service no longer finds the user) and the worker given back; Term runs it, after
  // the login service has taken the context off its list.
  void cancelCommands();
  int32_t commandCount();
  QonMgrWorkerThread* workerThread() { return m_pWorkerThread; }

  int userId() const { return m_userId; }
  UserSigninState state() const { return m_state; }
  bool isLoggedIn() const { return m_isLoggedIn != 0; }
  UserData& userData() { return m_userData; }
  quv::qon::Mutex* commandMutex() { return m_pCommandMutex; }

  // Links of the login service's user list.
  UserContext* m_pNext = nullptr;
  UserContext* m_pPrev = nullptr;

 private:
  // The cache check, then the state gate of a Begin: 0 from `lowest` to 9 (and, when asked, a
  // network environment that still matches the stored one).
  int32_t beginGate(UserSigninState lowest, bool sameEnvironment = false);
  // The gate from `lowest`, then the item that `make` builds from the heap queued as a command.
  template <typename Make>
  int32_t beginQueued(UserSigninState lowest, int32_t type, int32_t reqId, void* arg,
                      QonMgrCommandCallback callback, Make make, bool sameEnvironment = false);
  // Types 13 and 14: *use is the cached access token while valid, null when it must be refreshed
  // first (expired or not cached); another failure of the read is returned.
  int32_t accessForItem(QuvQonAccessToken* access, const QuvQonAccessToken** use);
  // Types 15 and 16: the records from the cache, else the token update queued.
  int32_t beginAccountInfo(int32_t reqId, int32_t type, void* arg, QonMgrCommandCallback callback);
  // A command for the item (both freed when either is missing), then addCommand.
  int32_t queueCommand(QonManagerWorkItem* item, int32_t type, int32_t reqId, void* arg,
                       QonMgrCommandCallback callback);
  // The cached answer of types 1, 15 and 16: a type-2 result with the records named.
  int32_t answerFromCache(int32_t reqId, const QuvQonAccessToken* access, const QuvQonIdToken* id,
                          const QuvQonVariableAccountInfo* variable,
                          const QuvQonParentalControlInfo* parental, void* arg,
                          QonMgrCommandCallback callback);
  int32_t storeAndSignin(const QuvQonAccessToken* access, const QuvQonIdToken* id,
                         const QuvQonFixedAccountInfo* fixed,
                         const QuvQonVariableAccountInfo* variable,
                         const QuvQonParentalControlInfo* parental);
  int32_t OnTokenDone(int32_t result, QonMgrCommand* command, bool fromCacheTest);
  int32_t OnGetTicketDone(int32_t result, QonMgrCommand* command);
  int32_t OnValidateDone(int32_t result, QonMgrCommand* command, bool qrCode);
  int32_t OnCheckSigninDone(int32_t result, QonMgrCommand* command);
  int32_t OnGetAuthorizationCodeDone(int32_t result, QonMgrCommand* command);
  int32_t OnGetAuthorizationCodeRedirectDone(int32_t result, QonMgrCommand* command);
  int32_t OnGetAppAccessTokenDone(int32_t result, QonMgrCommand* command);
  int32_t OnGildDone(int32_t type, int32_t result, QonMgrCommand* command);
  int32_t OnAccountInfoDone(int32_t result, QonMgrCommand* command);

  // getCachedSsoToken and getCachedVyrToken with their results ignored.
  void cacheCheck();
  // The clean-up of Term and of the destructor.
  int32_t cleanUp();

  int32_t m_userId;
  UserSigninState m_state = NOT_SIGN_UP;
  uint32_t m_isLoggedIn = 0;
  // The per-user command list: its head element, its mutex, and the worker the user holds while
  // commands are listed.
  QonMgrCommand m_firstCommand;
  quv::qon::Mutex* m_pCommandMutex = nullptr;
  QonMgrWorkerThread* m_pWorkerThread = nullptr;
  UserData m_userData;
  uint8_t m_systemMessageFlags[kSystemMessageFlagCount] = {};
};

// The default completion of a user's work items: the login service's CommandDone, then the
// caller's callback; a command whose user is gone is deleted here.
void CommandFinished(int32_t reqId, int32_t result, void* record);

}  // namespace QuvQonManager
