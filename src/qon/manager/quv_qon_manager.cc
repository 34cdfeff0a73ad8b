#include "qon/manager/quv_qon_manager.h"

#include <atomic>

#include "qon/manager/hul_cb_mgr.h"

namespace QuvQonManager {
namespace {

std::atomic<uint8_t> g_initialized{0};

// The callback manager of an initialised account manager, else null.
HulCbMgr* CallbackManager() {
  return IsInitialized() ? HulCbMgr::GetInstance() : nullptr;
}

}  // namespace

bool IsInitialized() {
  return g_initialized.load() == 1;
}

void SetInitialized(bool initialized) {
  g_initialized.store(initialized ? 1 : 0);
}

}  // namespace QuvQonManager

using QuvQonManager::CallbackManager;

extern "C" {

int32_t quvQonManagerHulAddSigninStateCallback(int userId,
                                               QuvQonManagerSigninStateCallback callback,
                                               void* arg) {
  QuvQonManager::HulCbMgr* mgr = CallbackManager();
  if (mgr == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  return mgr->AddSigninStateCallback(userId, callback, arg);
}

int32_t quvQonManagerHulRemoveSigninStateCallback(int32_t id) {
  QuvQonManager::HulCbMgr* mgr = CallbackManager();
  if (mgr == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  return mgr->RemoveSigninStateCallback(id);
}

int32_t quvQonManagerHulAddActiveSigninStateCallback(
    int userId, QuvQonManagerActiveSigninStateCallback callback, void* arg) {
  QuvQonManager::HulCbMgr* mgr = CallbackManager();
  if (mgr == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  return mgr->AddActiveSigninStateCallback(userId, callback, arg);
}

int32_t quvQonManagerHulRemoveActiveSigninStateCallback(int32_t id) {
  QuvQonManager::HulCbMgr* mgr = CallbackManager();
  if (mgr == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  return mgr->RemoveActiveSigninStateCallback(id);
}

int32_t quvQonManagerHulAddUserStateCallback(const QuvQonOnlineId* onlineId,
                                             QuvQonManagerUserStateCallback callback, void* arg) {
  QuvQonManager::HulCbMgr* mgr = CallbackManager();
  if (mgr == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  return mgr->AddUserStateCallback(onlineId, callback, arg);
}

int32_t quvQonManagerHulRemoveUserStateCallback(int32_t id) {
  QuvQonManager::HulCbMgr* mgr = CallbackManager();
  if (mgr == nullptr) return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
  return mgr->RemoveUserStateCallback(id);
}

}  // extern "C"
