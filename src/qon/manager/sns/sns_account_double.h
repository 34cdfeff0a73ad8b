// The account manager's public calls as the social-network service's tests see them, until the
// account manager's own interface links: local users with a sign-in state, an online id, a system
// access token and a parental-control record; every call counted.
#pragma once

#include <cstdint>
#include <string>

#include "qon/manager/quv_qon_manager.h"

namespace quvtest::sns {

struct User {
  int32_t userId = 0;
  QuvQonSigninState state = QUV_QON_SIGNIN_STATE_SIGNED_IN;
  std::string onlineId;
  std::string token;
  bool ugcRestricted = false;
};

void ResetUsers();
void AddUser(const User& user);
// Calls made so far: token lookups, parental lookups, aborts of account-manager requests.
int TokenCalls();
int ParentalCalls();
int Aborts();
// While held, token lookups wait (an abort does not end the wait); the count of those waiting.
void HoldTokens(bool hold);
int TokensWaiting();

}  // namespace quvtest::sns
