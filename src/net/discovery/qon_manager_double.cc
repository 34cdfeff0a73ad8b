/*
 * Stands in for the account manager's internal calls in tests. SetSignedInUsers and
 * SetAccountManagerDown replace the shared state under one mutex, and the two lookup calls read it
 * under the same mutex. Both calls answer "not initialised" until SetSignedInUsers is first
 * called. GetOnlineId finds a user by number, and GetMAccountId matches an online id back to a
 * user.
 */
#include "net/discovery/qon_manager_double.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "qon/manager/quv_qon_manager_int.h"

namespace quv::discovery::testing {
namespace {

std::mutex g_mutex;
bool g_up = false;
std::vector<SignedInUser> g_users;

}  // namespace

void SetSignedInUsers(const std::vector<SignedInUser>& users) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_up = true;
  g_users = users;
}

void SetAccountManagerDown() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_up = false;
  g_users.clear();
}

}  // namespace quv::discovery::testing

using quv::discovery::testing::g_mutex;
using quv::discovery::testing::g_up;
using quv::discovery::testing::g_users;

int32_t quvQonManagerIntGetOnlineId(int userId, QuvQonOnlineId* onlineId) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_up) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  for (const auto& user : g_users) {
    if (user.userId != userId) continue;
    // The record's text need not be terminated when it fills the record.
    std::memset(onlineId, 0, sizeof *onlineId);
    // Ids longer than the record are cut to its size. Shorter ones keep the zero padding left by
    // the memset.
    std::memcpy(onlineId->data, user.onlineId.data(),
                std::min(user.onlineId.size(), sizeof onlineId->data));
    return 0;
  }
  // The manager is up, but no listed user has this number.
  return QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
}

int32_t quvQonManagerIntGetMAccountId(const QuvQonOnlineId* onlineId, char* mAccountId) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_up) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  if (onlineId == nullptr || mAccountId == nullptr) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  for (const auto& user : g_users) {
    // Compares at most the record's size, so a full record with no terminator still matches. A
    // stored id longer than the record matches on its first sizeof data bytes.
    if (std::strncmp(user.onlineId.c_str(), onlineId->data, sizeof onlineId->data) != 0) continue;
    if (user.mAccountId.empty()) return QUV_QON_MANAGER_ERROR_NO_MACCOUNT_ID;
    std::memset(mAccountId, 0, QUV_QON_MACCOUNT_ID_SIZE);
    // At most QUV_QON_MACCOUNT_ID_SIZE - 1 bytes are copied, so the memset leaves the last byte as
    // the terminator.
    std::strncpy(mAccountId, user.mAccountId.c_str(), QUV_QON_MACCOUNT_ID_SIZE - 1);
    return 0;
  }
  return QUV_QON_MANAGER_ERROR_NO_SUCH_USER;
}
