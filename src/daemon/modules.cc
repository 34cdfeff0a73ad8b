#include "daemon/modules.h"

namespace quv::daemon {

// Each row receives its init and term when its module becomes part of the daemon; until then
// the row is skipped at start and at shut-down. The comment names what the row will call.
const ModuleEntry kModuleTable[kModuleCount] = {
    {"PowerControl", nullptr, nullptr},     // PowerControl::Init, PowerControl::Term
    {"RTC", nullptr, nullptr},              // quvRtcUtilInitialize, quvRtcUtilTerminate
    {"UserService", nullptr, nullptr},      // quvUserServiceInitialize(nullptr), ...Terminate
    {"Net", nullptr, nullptr},              // netInit, netTerm
    {"VyrCore", nullptr, nullptr},          // quvVyrCoreInit, quvVyrCoreTerm
    {"JSON", nullptr, nullptr},             // jsonInit; never finalised
    {"PYRK", nullptr, nullptr},             // pyrkInit = PyrkInitWith(quvPyrkInit); never finalised
    {"Updater", nullptr, nullptr},          // quvUpdaterYolInit, quvUpdaterYolTerm
    {"AbstractStorage", nullptr, nullptr},  // abstractStorageInit, abstractStorageTerm
    {"DeviceDiscovery", nullptr, nullptr},  // quvDeviceDiscoveryInitialize, ...Terminate
};

}  // namespace quv::daemon
