// The account manager's internal family: each quvQonManagerInt<Op> calls quvQonManagerHul<Op>
// with the same arguments and returns its result (quv_qon_manager.h). The discovery service's
// wake check uses quvQonManagerIntGetOnlineId and quvQonManagerIntGetMAccountId.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_id.h"
#include "qon/manager/quv_qon_manager.h"

// One content-restriction record, kept byte for byte.
struct QuvQonAgeRestriction {
  uint8_t data[8];
};
static_assert(sizeof(QuvQonAgeRestriction) == 8);

extern "C" {

int32_t quvQonManagerIntGetOnlineId(int userId, QuvQonOnlineId* onlineId);
int32_t quvQonManagerIntGetQonId(int userId, QuvQonId* out);
int32_t quvQonManagerIntGetAccountCountry(const QuvQonOnlineId* id, QuvQonCountryCode* out);
int32_t quvQonManagerIntOnlineId2QonId(const QuvQonOnlineId* id, QuvQonId* out);
int32_t quvQonManagerIntGetUserInfo(const QuvQonOnlineId* id, QuvQonManagerUserInfo* out);
int32_t quvQonManagerIntGetUserState(const QuvQonOnlineId* id, QuvQonActiveSigninState* out);
int32_t quvQonManagerIntGetUserNum(uint32_t filter, int32_t* num);
int32_t quvQonManagerIntGetUserList(uint32_t filter, QuvQonManagerUserInfo* list, int32_t max,
                                    int32_t* num);
int32_t quvQonManagerIntGetAccountId(const QuvQonOnlineId* id, uint64_t* out);
// 0 and the terminated master-account id (65-byte buffer) of the user with that online id.
int32_t quvQonManagerIntGetMAccountId(const QuvQonOnlineId* onlineId, char* mAccountId);
int32_t quvQonManagerIntGetHulTokenNB(const QuvQonOnlineId* id, QuvQonAccessToken* access,
                                      QuvQonIdToken* idToken);
int32_t quvQonManagerIntGetTicketNB(const QuvQonId* qonId, char* buf, uint32_t* len);
int32_t quvQonManagerIntOnlineId2UserId(const QuvQonOnlineId* id, int32_t* userId);
int32_t quvQonManagerIntQonId2UserId(const QuvQonId* qonId, int32_t* userId);
int32_t quvQonManagerIntAccountId2UserId(const uint64_t* accountId, int32_t* userId);
int32_t quvQonManagerIntMAccountId2UserId(const QuvQonMAccountId* id, int32_t* userId);
int32_t quvQonManagerIntGetSigninState(int userId, QuvQonSigninState* out);
int32_t quvQonManagerIntGetActiveSigninState(int userId, QuvQonActiveSigninState* out);
int32_t quvQonManagerIntGetGildMemberTypeNB(const QuvQonOnlineId* id, QuvQonGildMemberType* out);
int32_t quvQonManagerIntGetQonEnv(QuvQonManagerQonEnv* out);
int32_t quvQonManagerIntSignout(int userId);
int32_t quvQonManagerIntUserSignout(const QuvQonOnlineId* id);
int32_t quvQonManagerIntUnbind(int userId);
int32_t quvQonManagerIntCreateRequest();
int32_t quvQonManagerIntDeleteRequest(int32_t reqId);
int32_t quvQonManagerIntAbortRequest(int32_t reqId);
int32_t quvQonManagerIntGetServerError(int32_t reqId, QuvQonManagerServerError* out);
int32_t quvQonManagerIntClearUsedFlag(int32_t reqId);
int32_t quvQonManagerIntSetTimeout(int32_t reqId, int32_t resolveRetry, uint32_t resolveTimeout,
                                   uint32_t connectTimeout, uint32_t sendTimeout,
                                   uint32_t recvTimeout);
int32_t quvQonManagerIntGetHulToken(int32_t reqId, const QuvQonOnlineId* id,
                                    QuvQonAccessToken* access, QuvQonIdToken* idToken);
int32_t quvQonManagerIntUpdateHulToken(int32_t reqId, const QuvQonOnlineId* id,
                                       QuvQonAccessToken* access, QuvQonIdToken* idToken);
int32_t quvQonManagerIntGetWebAppToken(int32_t reqId, const QuvQonOnlineId* id,
                                       QuvQonAccessToken* access, QuvQonIdToken* idToken);
int32_t quvQonManagerIntGetTicket(int32_t reqId, const QuvQonId* qonId, char* buf, uint32_t* len);
int32_t quvQonManagerIntSignin(int32_t reqId, int userId);
int32_t quvQonManagerIntUserSignin(int32_t reqId, const QuvQonOnlineId* id);
int32_t quvQonManagerIntCheckSignin(int32_t reqId, const QuvQonOnlineId* id);
int32_t quvQonManagerIntGetAuthorizationCode(int32_t reqId, const QuvQonOnlineId* id,
                                             const QuvQonClientId* clientId,
                                             const char* redirectUri, const char* scope,
                                             QuvQonAuthorizationCode* code);
int32_t quvQonManagerIntGetGildMemberType(int32_t reqId, int userId, QuvQonGildMemberType* out);
int32_t quvQonManagerIntGetAccountLanguage(int32_t reqId, const QuvQonOnlineId* id, char* out);
int32_t quvQonManagerIntGetParentalControlInfo(int32_t reqId, const QuvQonOnlineId* id, int8_t* age,
                                               QuvQonParentalControlInfo* out);

// Nothing to start; the caller is always the system (1).
void quvQonManagerIntStartSystemMode();
int32_t quvQonManagerIntIsSystem();
// Replaces the stored content-restriction list with a copy of `count` records (the value is not
// read): 0; QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT for a negative count, a list size past 32
// bits or a null list with a count (the old list kept); QUV_QON_MANAGER_ERROR_OUT_OF_MEMORY (no
// list left).
int32_t _quvQonManagerIntSetContentRestriction(uint8_t value, int32_t count,
                                               const QuvQonAgeRestriction* list);

}  // extern "C"
