#include "daemon/modules.h"

#include "core/power_control.h"
#include "core/quv_rtc_util.h"
#include "core/quv_user_service.h"
#include "daemon/abstract_storage_module.h"
#include "daemon/json_module.h"
#include "daemon/net_module.h"
#include "net/discovery/quv_device_discovery.h"
#include "pyrk/service/quv_pyrk.h"
#include "qon/manager/quv_vyr_core.h"
#include "update/quv_updater.h"

namespace quv::daemon {
namespace {

int32_t UserServiceInit() {
  return quvUserServiceInitialize(nullptr);
}
// The transfer service starts only when its switch is set; it is never stopped.
int32_t PyrkInit() {
  return PyrkInitWith(quvPyrkInit);
}

}  // namespace

// A row without an init and a term is skipped at start and at shut-down; its comment names
// what it will call once that module is part of the daemon.
const ModuleEntry kModuleTable[kModuleCount] = {
    {"PowerControl", PowerControl::Init, PowerControl::Term},
    {"RTC", quvRtcUtilInitialize, quvRtcUtilTerminate},
    {"UserService", UserServiceInit, quvUserServiceTerminate},
    {"Net", netInit, netTerm},
    {"VyrCore", quvVyrCoreInit, quvVyrCoreTerm},
    {"JSON", jsonInit, nullptr},    // the JSON library is never finalised
    {"PYRK", PyrkInit, nullptr},    // never finalised
    {"Updater", quvUpdaterYolInit, quvUpdaterYolTerm},
    {"AbstractStorage", abstractStorageInit, abstractStorageTerm},
    {"DeviceDiscovery", quvDeviceDiscoveryInitialize, quvDeviceDiscoveryTerminate},
};

}  // namespace quv::daemon
