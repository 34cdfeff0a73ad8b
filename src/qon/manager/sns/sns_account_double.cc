/*
 * Serves the account manager's public calls from an in-memory table of users that tests fill with
 * AddUser and clear with ResetUsers. One mutex guards the table and every counter, and each call
 * holds it for its whole run. Token lookups can be parked with HoldTokens: they wait on the
 * condition variable, which releases the mutex, until the hold is lifted or the users are reset.
 * TokensWaiting reports how many are parked.
 */
#include "qon/manager/sns/sns_account_double.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "qon/common/qon_result.h"

namespace quvtest::sns {
namespace {

std::mutex g_mutex;
std::map<int32_t, User> g_users;
int g_nextRequest = 1;
int g_tokenCalls = 0;
int g_parentalCalls = 0;
int g_aborts = 0;
// While true, quvQonManagerHulGetHulToken waits; g_waiting counts the lookups parked there, and
// g_released wakes them.
bool g_hold = false;
int g_waiting = 0;
std::condition_variable g_released;

// Returns the first user, in userId order, whose online id matches in its first 16 characters. The
// pointer points into g_users, so callers use it only while they hold g_mutex.
const User* ByOnlineId(const QuvQonOnlineId* id) {
  for (const auto& [userId, user] : g_users) {
    if (std::strncmp(user.onlineId.c_str(), id->data, 16) == 0) return &user;
  }
  return nullptr;
}

}  // namespace

// Also lifts the hold and wakes any parked token lookups. The request counter and g_waiting are
// not reset.
void ResetUsers() {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_users.clear();
  g_hold = false;
  g_released.notify_all();
  g_tokenCalls = g_parentalCalls = g_aborts = 0;
}

void AddUser(const User& user) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_users[user.userId] = user;
}

int TokenCalls() {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_tokenCalls;
}

int ParentalCalls() {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_parentalCalls;
}

void HoldTokens(bool hold) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_hold = hold;
  if (!hold) g_released.notify_all();
}

int TokensWaiting() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_waiting;
}

int Aborts() {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_aborts;
}

}  // namespace quvtest::sns

using namespace quvtest::sns;

int32_t quvQonManagerHulGetOnlineId(int userId, QuvQonOnlineId* onlineId) {
  std::lock_guard<std::mutex> hold(g_mutex);
  auto it = g_users.find(userId);
  if (it == g_users.end()) return int32_t(0x80550007);
  // Once the user exists, the state is checked in this order: not signed up answers 0x8055000A,
  // signed out answers 0x80550006, and any other state yields the online id.
  if (it->second.state == QUV_QON_SIGNIN_STATE_NOT_SIGNED_UP) return int32_t(0x8055000A);
  if (it->second.state == QUV_QON_SIGNIN_STATE_SIGNED_OUT) return int32_t(0x80550006);
  std::memset(onlineId, 0, sizeof *onlineId);
  std::strncpy(onlineId->data, it->second.onlineId.c_str(), 16);
  return 0;
}

int32_t quvQonManagerHulGetSigninState(int userId, QuvQonSigninState* state) {
  std::lock_guard<std::mutex> hold(g_mutex);
  auto it = g_users.find(userId);
  if (it == g_users.end()) return int32_t(0x80550007);
  *state = it->second.state;
  return 0;
}

int32_t quvQonManagerHulCreateRequest() {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_nextRequest++;
}

int32_t quvQonManagerHulDeleteRequest(int32_t) {
  return 0;
}

int32_t quvQonManagerHulAbortRequest(int32_t) {
  std::lock_guard<std::mutex> hold(g_mutex);
  ++g_aborts;
  return 0;
}

int32_t quvQonManagerHulGetHulToken(int32_t, const QuvQonOnlineId* onlineId,
                                    QuvQonAccessToken* access, QuvQonIdToken* idToken) {
  std::unique_lock<std::mutex> hold(g_mutex);
  ++g_tokenCalls;
  ++g_waiting;
  // The call is counted before the wait, so TokenCalls includes parked lookups. An abort of the
  // request only bumps g_aborts and never ends this wait.
  g_released.wait(hold, [] { return !g_hold; });
  --g_waiting;
  const User* user = ByOnlineId(onlineId);
  if (user == nullptr) return int32_t(0x80550007);
  std::memset(access, 0, sizeof *access);
  std::memset(idToken, 0, sizeof *idToken);
  std::strncpy(access->token, user->token.c_str(), sizeof access->token - 1);
  return 0;
}

int32_t quvQonManagerHulGetParentalControlInfo(int32_t, const QuvQonOnlineId* onlineId, int8_t* age,
                                               QuvQonParentalControlInfo* parental) {
  std::lock_guard<std::mutex> hold(g_mutex);
  ++g_parentalCalls;
  const User* user = ByOnlineId(onlineId);
  if (user == nullptr) return int32_t(0x80550007);
  *age = 20;
  *parental = {0, 0, uint8_t(user->ugcRestricted ? 1 : 0)};
  return 0;
}
