// The account manager's internal calls that other subsystems use: a signed-in local user's online
// id and the master-account id cached for that online id. The account manager defines them; until
// it is part of the daemon, the daemon links a definition that answers "not initialised".
#pragma once

#include <cstddef>
#include <cstdint>

#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_id.h"

// Result codes of the account manager that its callers tell apart (with "not initialised" and
// "invalid argument" of the account request layer, qon/common/qon_result.h).
inline constexpr int32_t QUV_QON_MANAGER_ERROR_NOT_SIGNED_IN = int32_t(0x80550006);
inline constexpr int32_t QUV_QON_MANAGER_ERROR_NO_SUCH_USER = int32_t(0x80550007);
inline constexpr int32_t QUV_QON_MANAGER_ERROR_ACCOUNT_BOUND = int32_t(0x80559B06);
inline constexpr int32_t QUV_QON_MANAGER_ERROR_NO_MACCOUNT_ID = int32_t(0x80559B0A);

// A master-account id: at most 64 characters and a terminator.
inline constexpr size_t QUV_QON_MACCOUNT_ID_SIZE = 65;
struct QuvQonMAccountId {
  char data[QUV_QON_MACCOUNT_ID_SIZE];
};
static_assert(sizeof(QuvQonMAccountId) == 65);

extern "C" {
// 0 and the online id of a signed-in local user.
int32_t quvQonManagerIntGetOnlineId(int userId, QuvQonOnlineId* onlineId);
// 0 and the terminated master-account id (65-byte buffer) of the signed-in user with that online
// id.
int32_t quvQonManagerIntGetMAccountId(const QuvQonOnlineId* onlineId, char* mAccountId);
}  // extern "C"
