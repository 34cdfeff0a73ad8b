// The access point's settings from the registry, their check and the access-point switch.
#include <atomic>
#include <cstring>

#include "core/quv_regmgr.h"
#include "net/ctl/apctl_internal.h"
#include "net/ctl/settings.h"

namespace apctl {
namespace {

constexpr int32_t kRegistrySecurity = 6;  // WPA2 with AES

constexpr uint32_t kSwitchKeys[3] = {kQuvRegKeyApSwitch, kQuvRegKeyRemoteWake,
                                     kQuvRegKeyServiceSwitch};

int RegistrySwitch() {
  int on = 0;
  return _quv_net_read_switch(kSwitchKeys, &on) == 0 ? on : 0;
}

std::atomic<SwitchReader> g_switch_reader{nullptr};

}  // namespace

int ReadSettings(QuvNetApctlSettings* out) {
  std::memset(out, 0, sizeof *out);
  if (int rc = quvRegMgrGetStr(kQuvRegKeyApSsid, out->ssid, sizeof out->ssid)) return rc;
  if (int rc = quvRegMgrGetStr(kQuvRegKeyApKey, out->key, sizeof out->key)) return rc;
  int32_t option = 0;
  if (int rc = quvRegMgrGetInt(kQuvRegKeyApStartOption, &option)) return rc;
  out->start_option = uint8_t(option);
  out->security = kRegistrySecurity;
  out->dhcp_server = 1;
  return 0;
}

int CheckSettings(const QuvNetApctlSettings* s) {
  // The access point's rules take WPA from 3 on: 2, a connection's WPA, is refused like 7.
  return _quv_net_check_ssid_security(s->ssid, s->security, s->key, false, kQuvNetApctlKeyRules);
}

int ReadSwitch() {
  SwitchReader reader = g_switch_reader.load();
  return reader ? reader() : RegistrySwitch();
}

void SetSwitchReader(SwitchReader reader) {
  g_switch_reader.store(reader);
}

}  // namespace apctl
