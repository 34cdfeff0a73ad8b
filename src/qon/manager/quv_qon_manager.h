// The account manager's public interface: the sign-in states it reports, the records its queries
// fill, and the registration of sign-in state callbacks. Each call checks that the account manager
// is initialised (QUV_QON_MANAGER_ERROR_NOT_INITIALIZED otherwise).
#pragma once

#include <cstdint>

#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_id.h"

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

using QuvQonManagerSigninStateCallback = void (*)(int userId, QuvQonSigninState state, void* arg);
using QuvQonManagerActiveSigninStateCallback = void (*)(int userId, QuvQonActiveSigninState state,
                                                        void* arg);
using QuvQonManagerUserStateCallback = void (*)(const QuvQonOnlineId* onlineId,
                                                QuvQonActiveSigninState state, void* arg);

extern "C" {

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
