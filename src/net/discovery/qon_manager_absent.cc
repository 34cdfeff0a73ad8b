// The account manager's internal calls while the daemon has no account manager: every call
// answers "not initialised", as the account manager itself does before its init. No user is
// signed in, so no wake request of type "C" can pass.
#include "qon/manager/quv_qon_manager_int.h"

int32_t quvQonManagerIntGetOnlineId(int, QuvQonOnlineId*) {
  return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
}

int32_t quvQonManagerIntGetMAccountId(const QuvQonOnlineId*, char*) {
  return QUV_QON_MANAGER_ERROR_NOT_INITIALIZED;
}
