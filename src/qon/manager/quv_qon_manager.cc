/*
 * Keeps the account manager's initialised flag and a gate that counts the callers inside the
 * public interface, and routes the callback registration calls to the callback manager. A HulCall
 * enters only while the flag is set. The flag is changed under the same mutex that guards the
 * count, so once CloseGate returns no new caller can enter and every earlier caller is already
 * counted. WaitForCallers then blocks until the count falls to zero, and the caller that brings it
 * to zero notifies; term depends on this order before it releases anything.
 */
#include "qon/manager/quv_qon_manager.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "qon/manager/hul_cb_mgr.h"
#include "qon/manager/hul_internal.h"

namespace QuvQonManager {
namespace {

// IsInitialized reads this without the mutex, so a check made outside a HulCall may see a value
// that changes right afterwards.
std::atomic<uint8_t> g_initialized{0};
// The gate: callers inside the interface, counted under its mutex.
std::mutex g_gate;
std::condition_variable g_left;
int32_t g_callers = 0;

}  // namespace

bool IsInitialized() {
  return g_initialized.load() == 1;
}

void SetInitialized(bool initialized) {
  std::lock_guard<std::mutex> hold(g_gate);
  g_initialized.store(initialized ? 1 : 0);
}

HulCall::HulCall() {
  std::lock_guard<std::mutex> hold(g_gate);
  if (g_initialized.load() != 1) return;
  ++g_callers;
  // Only an entered call decrements the count in its destructor, so a refused call leaves the
  // count untouched.
  m_entered = true;
}

HulCall::~HulCall() {
  if (!m_entered) return;
  std::lock_guard<std::mutex> hold(g_gate);
  if (--g_callers == 0) g_left.notify_all();
}

void CloseGate() {
  SetInitialized(false);
}

void WaitForCallers() {
  std::unique_lock<std::mutex> hold(g_gate);
  // The predicate covers spurious wake-ups and a count that is already zero when the wait starts.
  g_left.wait(hold, [] { return g_callers == 0; });
}

}  // namespace QuvQonManager

namespace {

// The callback manager of an initialised account manager, else null; the call holds the gate.
QuvQonManager::HulCbMgr* CallbackManager(const QuvQonManager::HulCall& call) {
  // Taking the call by reference ties the lookup to an entered gate, so term cannot release the
  // callback manager while the call is alive.
  return call.ok() ? QuvQonManager::HulCbMgr::GetInstance() : nullptr;
}

}  // namespace

extern "C" {

int32_t quvQonManagerHulAddSigninStateCallback(int userId,
                                               QuvQonManagerSigninStateCallback callback,
                                               void* arg) {
  QuvQonManager::HulCall call;
  QuvQonManager::HulCbMgr* mgr = CallbackManager(call);
  if (mgr == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  return mgr->AddSigninStateCallback(userId, callback, arg);
}

int32_t quvQonManagerHulRemoveSigninStateCallback(int32_t id) {
  QuvQonManager::HulCall call;
  QuvQonManager::HulCbMgr* mgr = CallbackManager(call);
  if (mgr == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  return mgr->RemoveSigninStateCallback(id);
}

int32_t quvQonManagerHulAddActiveSigninStateCallback(
    int userId, QuvQonManagerActiveSigninStateCallback callback, void* arg) {
  QuvQonManager::HulCall call;
  QuvQonManager::HulCbMgr* mgr = CallbackManager(call);
  if (mgr == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  return mgr->AddActiveSigninStateCallback(userId, callback, arg);
}

int32_t quvQonManagerHulRemoveActiveSigninStateCallback(int32_t id) {
  QuvQonManager::HulCall call;
  QuvQonManager::HulCbMgr* mgr = CallbackManager(call);
  if (mgr == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  return mgr->RemoveActiveSigninStateCallback(id);
}

int32_t quvQonManagerHulAddUserStateCallback(const QuvQonOnlineId* onlineId,
                                             QuvQonManagerUserStateCallback callback, void* arg) {
  QuvQonManager::HulCall call;
  QuvQonManager::HulCbMgr* mgr = CallbackManager(call);
  if (mgr == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  return mgr->AddUserStateCallback(onlineId, callback, arg);
}

int32_t quvQonManagerHulRemoveUserStateCallback(int32_t id) {
  QuvQonManager::HulCall call;
  QuvQonManager::HulCbMgr* mgr = CallbackManager(call);
  if (mgr == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  return mgr->RemoveUserStateCallback(id);
}

}  // extern "C"
