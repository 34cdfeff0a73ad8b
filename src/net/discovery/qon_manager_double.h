// A test double of the account manager's internal calls: the signed-in users that a test sets.
#pragma once

#include <string>
#include <vector>

namespace quv::discovery::testing {

struct SignedInUser {
  int userId;
  std::string onlineId;
  std::string mAccountId;  // "" makes the master-account call fail as for an empty id
};

// Until the first call the account manager answers "not initialised".
void SetSignedInUsers(const std::vector<SignedInUser>& users);
void SetAccountManagerDown();

}  // namespace quv::discovery::testing
