// What the social-network service asks of the account manager's public interface: the online id
// and sign-in state of a local user, and, as blocking requests of the account manager, the user's
// system access token and parental-control record.
#pragma once

#include <cstdint>

#include "qon/common/core/quv_qon_account_records.h"
#include "qon/common/quv_qon_id.h"
#include "qon/manager/quv_qon_manager.h"

extern "C" {

int32_t quvQonManagerHulGetOnlineId(int userId, QuvQonOnlineId* onlineId);
int32_t quvQonManagerHulGetSigninState(int userId, QuvQonSigninState* state);
int32_t quvQonManagerHulCreateRequest();
int32_t quvQonManagerHulDeleteRequest(int32_t reqId);
int32_t quvQonManagerHulAbortRequest(int32_t reqId);
int32_t quvQonManagerHulGetHulToken(int32_t reqId, const QuvQonOnlineId* onlineId,
                                    QuvQonAccessToken* access, QuvQonIdToken* idToken);
int32_t quvQonManagerHulGetParentalControlInfo(int32_t reqId, const QuvQonOnlineId* onlineId,
                                               int8_t* age, QuvQonParentalControlInfo* parental);

}  // extern "C"
