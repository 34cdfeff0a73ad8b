// The account manager's public interface: its start and stop, the sign-in states it reports, the
// records its queries fill, cached queries, commands that act at once, request ids, blocking
// operations and the registration of sign-in state callbacks.
//
// Every call checks that the account manager is initialised (QUV_QON_MANAGER_ERROR_NOT_INITIALIZED
// otherwise) and that its required pointers are given (QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT);
// a user that no local user matches gives QUV_QON_MANAGER_ERROR_NO_SUCH_USER. Any thread may call
// any operation. A blocking operation runs one command on a request id from
// quvQonManagerHulCreateRequest and waits until a worker has finished it (or answers from the
// cache at once); QuvQonManagerHulAbortRequest from another thread ends it. Term waits until every
// caller inside the interface has left; calls that start meanwhile answer "not initialised".
#pragma once

#include <cstddef>
#include <cstdint>

#include "qon/common/core/quv_qon_account_records.h"
#include "qon/common/core/quv_qon_manager_core.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_id.h"

// Result codes of the account manager that its callers tell apart (with "not initialised",
// "invalid argument" and "out of memory" of the account request layer, qon/common/qon_result.h).
inline constexpr int32_t QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN = int32_t(0x80550006);
inline constexpr int32_t QUV_QON_MANAGER_ERROR_NO_SUCH_USER = int32_t(0x80550007);
inline constexpr int32_t QUV_QON_MANAGER_ERROR_NOT_SIGNED_UP = int32_t(0x8055000A);
inline constexpr int32_t QUV_QON_MANAGER_ERROR_CANCELLED = int32_t(0x80559B02);
inline constexpr int32_t QUV_QON_MANAGER_ERROR_ACCOUNT_BOUND = int32_t(0x80559B06);
inline constexpr int32_t QUV_QON_MANAGER_ERROR_NO_MACCOUNT_ID = int32_t(0x80559B0A);

// A master-account id: at most 64 characters and a terminator.
inline constexpr size_t QUV_QON_MACCOUNT_ID_SIZE = 65;
struct QuvQonMAccountId {
  char data[QUV_QON_MACCOUNT_ID_SIZE];
};
static_assert(sizeof(QuvQonMAccountId) == 65);

// Public sign-in states.
using QuvQonSigninState = int32_t;
inline constexpr QuvQonSigninState QUV_QON_SIGNIN_STATE_NOT_SIGNED_UP = 1;
inline constexpr QuvQonSigninState QUV_QON_SIGNIN_STATE_SIGNED_OUT = 2;
inline constexpr QuvQonSigninState QUV_QON_SIGNIN_STATE_SIGNED_IN = 3;

// Public active sign-in states.
using QuvQonActiveSigninState = int32_t;
inline constexpr QuvQonActiveSigninState QUV_QON_ACTIVE_SIGNIN_STATE_NOT_SIGNED_UP = 1;
inline constexpr QuvQonActiveSigninState QUV_QON_ACTIVE_SIGNIN_STATE_SIGNED_OUT = 2;
inline constexpr QuvQonActiveSigninState QUV_QON_ACTIVE_SIGNIN_STATE_ACTIVE = 3;  // logged in
inline constexpr QuvQonActiveSigninState QUV_QON_ACTIVE_SIGNIN_STATE_BACKGROUND = 4;

// A country: two lower-case letters, a terminator and one more byte.
struct QuvQonCountryCode {
  char data[2];
  char term;
  char padding;
};
static_assert(sizeof(QuvQonCountryCode) == 4);

inline constexpr int32_t QUV_QON_MANAGER_ERROR_CALLBACK_TABLE_FULL = int32_t(0x80559B04);

// The name of a server environment: up to 16 characters and a NUL.
struct QuvQonManagerQonEnv {
  char name[17];
};
static_assert(sizeof(QuvQonManagerQonEnv) == 17);

// One local user as the account manager reports it (loggedIn: the user's logged-in flag; left 0
// by quvQonManagerHulGetUserInfo).
struct QuvQonManagerUserInfo {
  QuvQonId qonId;
  uint64_t accountId;
  int32_t activeSigninState;
  int32_t userId;
  int32_t loggedIn;
};

// An account's date of birth.
struct QuvQonManagerDateOfBirth {
  uint16_t year;
  uint8_t month;
  uint8_t day;
};
static_assert(sizeof(QuvQonManagerDateOfBirth) == 4);

// The language field of the variable account record: the code and the zero bytes after it.
inline constexpr uint32_t QUV_QON_MANAGER_LANGUAGE_SIZE = 16;

// The state filter of quvQonManagerHulGetUserNum and quvQonManagerHulGetUserList: a user passes
// when any set bit matches.
inline constexpr uint32_t QUV_QON_MANAGER_USER_FILTER_ACTIVE = 0x01;
inline constexpr uint32_t QUV_QON_MANAGER_USER_FILTER_BACKGROUND = 0x02;
inline constexpr uint32_t QUV_QON_MANAGER_USER_FILTER_SIGNED_OUT = 0x04;
inline constexpr uint32_t QUV_QON_MANAGER_USER_FILTER_NOT_SIGNED_UP = 0x08;
inline constexpr uint32_t QUV_QON_MANAGER_USER_FILTER_LOGGED_IN = 0x10;

using QuvQonManagerSigninStateCallback = void (*)(int userId, QuvQonSigninState state, void* arg);
using QuvQonManagerActiveSigninStateCallback = void (*)(int userId, QuvQonActiveSigninState state,
                                                        void* arg);
using QuvQonManagerUserStateCallback = void (*)(const QuvQonOnlineId* onlineId,
                                                QuvQonActiveSigninState state, void* arg);

extern "C" {

// Start and stop. Init: 0; QUV_QON_MANAGER_ERROR_ALREADY_CREATED;
// QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY; the failing step's code (everything made before it
// released). InitSyncUsers: the first load of the local users. Term: 0 or
// QUV_QON_MANAGER_ERROR_NOT_INITIALIZED.
int32_t quvQonManagerHulInit();
int32_t quvQonManagerHulInitSyncUsers();
int32_t quvQonManagerHulTerm();

// Cached queries: no network, answered on the caller's thread.
// The online id / whole id of a signed-in user (QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN, 0x8055000a
// not signed up); the Internal forms in any state.
int32_t quvQonManagerHulGetOnlineId(int userId, QuvQonOnlineId* out);
int32_t quvQonManagerHulGetOnlineIdInternal(int userId, QuvQonOnlineId* out);
int32_t quvQonManagerHulGetQonId(int userId, QuvQonId* out);
int32_t quvQonManagerHulGetQonIdInternal(int userId, QuvQonId* out);
int32_t quvQonManagerHulGetAccountCountry(const QuvQonOnlineId* id, QuvQonCountryCode* out);
int32_t quvQonManagerHulGetAccountDateOfBirth(const QuvQonOnlineId* id,
                                              QuvQonManagerDateOfBirth* out);
int32_t quvQonManagerHulIsSubAccount(const QuvQonOnlineId* id, uint8_t* out);
int32_t quvQonManagerHulOnlineId2QonId(const QuvQonOnlineId* id, QuvQonId* out);
int32_t quvQonManagerHulGetUserInfo(const QuvQonOnlineId* id, QuvQonManagerUserInfo* out);
int32_t quvQonManagerHulGetUserState(const QuvQonOnlineId* id, QuvQonActiveSigninState* out);
int32_t quvQonManagerHulGetUserNum(uint32_t filter, int32_t* num);
int32_t quvQonManagerHulGetUserList(uint32_t filter, QuvQonManagerUserInfo* list, int32_t max,
                                    int32_t* num);
int32_t quvQonManagerHulGetAccountId(const QuvQonOnlineId* id, uint64_t* out);
// The 65-byte master account id text; QUV_QON_MANAGER_ERROR_NO_MACCOUNT_ID when it is empty.
int32_t quvQonManagerHulGetMAccountId(const QuvQonOnlineId* id, char* out);
int32_t quvQonManagerHulGetHulTokenNB(const QuvQonOnlineId* id, QuvQonAccessToken* access,
                                      QuvQonIdToken* idToken);
// With a null buf only the length (into *len); else at most *len bytes.
int32_t quvQonManagerHulGetTicketNB(const QuvQonId* qonId, char* buf, uint32_t* len);
int32_t quvQonManagerHulOnlineId2UserId(const QuvQonOnlineId* id, int32_t* userId);
int32_t quvQonManagerHulQonId2UserId(const QuvQonId* qonId, int32_t* userId);
int32_t quvQonManagerHulAccountId2UserId(const uint64_t* accountId, int32_t* userId);
int32_t quvQonManagerHulMAccountId2UserId(const QuvQonMAccountId* id, int32_t* userId);
int32_t quvQonManagerHulGetSigninState(int userId, QuvQonSigninState* out);
int32_t quvQonManagerHulGetActiveSigninState(int userId, QuvQonActiveSigninState* out);
int32_t quvQonManagerHulGetQonEnv(QuvQonManagerQonEnv* out);
// 0 and the output untouched.
int32_t quvQonManagerHulGetGildMemberTypeNB(const QuvQonOnlineId* id, QuvQonGildMemberType* out);
int32_t quvQonManagerHulCheckQonState(const QuvQonOnlineId* id, uint32_t conditions);

// Commands that act at once.
int32_t quvQonManagerHulSignout(int userId);
int32_t quvQonManagerHulUserSignout(const QuvQonOnlineId* id);
int32_t quvQonManagerHulUnbind(int userId);
int32_t quvQonManagerHulBindCompleted(int32_t reqId, int userId);
// Queues a resynchronisation of the local users (0 and nothing before init).
int32_t quvQonManagerHulUpdateLocalUserState();

// Request ids.
int32_t quvQonManagerHulCreateRequest();
int32_t quvQonManagerHulDeleteRequest(int32_t reqId);
int32_t quvQonManagerHulAbortRequest(int32_t reqId);
int32_t quvQonManagerHulGetServerError(int32_t reqId, QuvQonManagerServerError* out);
int32_t quvQonManagerHulClearUsedFlag(int32_t reqId);
// The request core's order: resolve retries, then the resolve, connect, send and receive
// time-outs (microseconds).
int32_t quvQonManagerHulSetTimeout(int32_t reqId, int32_t resolveRetry, uint32_t resolveTimeout,
                                   uint32_t connectTimeout, uint32_t sendTimeout,
                                   uint32_t recvTimeout);

// Blocking operations: the command's own result code, or the failure that kept it from running.
int32_t quvQonManagerHulGetHulToken(int32_t reqId, const QuvQonOnlineId* id,
                                    QuvQonAccessToken* access, QuvQonIdToken* idToken);
int32_t quvQonManagerHulUpdateHulToken(int32_t reqId, const QuvQonOnlineId* id,
                                       QuvQonAccessToken* access, QuvQonIdToken* idToken);
int32_t quvQonManagerHulGetWebAppToken(int32_t reqId, const QuvQonOnlineId* id,
                                       QuvQonAccessToken* access, QuvQonIdToken* idToken);
int32_t quvQonManagerHulGetTicket(int32_t reqId, const QuvQonId* qonId, char* buf, uint32_t* len);
int32_t quvQonManagerHulBind(int32_t reqId, int32_t unused, const QuvQonBindingSessionId* session,
                             const QuvQonLoginId* loginId, const QuvQonPassword* password,
                             QuvQonId* qonId, uint64_t* accountId);
int32_t quvQonManagerHulSignin(int32_t reqId, int userId);
int32_t quvQonManagerHulUserSignin(int32_t reqId, const QuvQonOnlineId* id);
int32_t quvQonManagerHulValidateCredential(int32_t reqId, int userId, const QuvQonLoginId* loginId,
                                           const QuvQonPassword* password);
int32_t quvQonManagerHulValidateQrCodeSession(int32_t reqId, int userId,
                                              const QuvQonQrCodeSession* session);
int32_t quvQonManagerHulCheckSignin(int32_t reqId, const QuvQonOnlineId* id);
int32_t quvQonManagerHulGetAuthorizationCode(int32_t reqId, const QuvQonOnlineId* id,
                                             const QuvQonClientId* clientId,
                                             const char* redirectUri, const char* scope,
                                             QuvQonAuthorizationCode* code);
int32_t quvQonManagerHulGetGildMemberType(int32_t reqId, int userId, QuvQonGildMemberType* out);
// The 16-byte language field, copied only when the command's result is exactly 0.
int32_t quvQonManagerHulGetAccountLanguage(int32_t reqId, const QuvQonOnlineId* id, char* out);
int32_t quvQonManagerHulGetParentalControlInfo(int32_t reqId, const QuvQonOnlineId* id, int8_t* age,
                                               QuvQonParentalControlInfo* out);

// The callback's id (1 to 32); QUV_QON_MANAGER_ERROR_CALLBACK_TABLE_FULL when all 32 places are
// taken; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for a null callback. A user id of -1 and a null
// online id mean every user.
int32_t quvQonManagerHulAddSigninStateCallback(int userId,
                                               QuvQonManagerSigninStateCallback callback,
                                               void* arg);
int32_t quvQonManagerHulAddActiveSigninStateCallback(
    int userId, QuvQonManagerActiveSigninStateCallback callback, void* arg);
int32_t quvQonManagerHulAddUserStateCallback(const QuvQonOnlineId* onlineId,
                                             QuvQonManagerUserStateCallback callback, void* arg);
// 0; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for an id outside 1 to 32 or a free place.
int32_t quvQonManagerHulRemoveSigninStateCallback(int32_t id);
int32_t quvQonManagerHulRemoveActiveSigninStateCallback(int32_t id);
int32_t quvQonManagerHulRemoveUserStateCallback(int32_t id);

}  // extern "C"

namespace QuvQonManager {

// The account manager's initialised flag: set at the end of a successful start, cleared at its
// end. Public calls read it without a lock.
bool IsInitialized();
void SetInitialized(bool initialized);

}  // namespace QuvQonManager
