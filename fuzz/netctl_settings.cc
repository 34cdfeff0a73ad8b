// Fills a connection settings record with the input's bytes (texts need not be terminated) and
// runs the checks, the key preparation of both controls and the address parsing over it. A record
// that the check accepts must also prepare its key: the two must agree.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/ctl/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QuvNetCtlSettings s;
  std::memset(&s, 0, sizeof s);
  std::memcpy(&s, data, size < sizeof s ? size : sizeof s);
  s.data_block1 = s.data_block2 = nullptr;

  int checked = _quv_net_check_settings(&s);
  QuvNetCtlKey key;
  int prepared = _quv_net_prepare_key(&s, &key);
  if (prepared == 0 && s.device == kQuvNetCtlDeviceWireless && s.security != 0) {
    if (key.length <= 0 || key.length > int(sizeof key.key)) abort();
    if (key.hex && key.length != 32) abort();
  }
  if (checked == 0 && s.device == kQuvNetCtlDeviceWireless &&
      s.selection_mode != kQuvNetCtlSelectAoss && prepared != 0)
    abort();

  uint32_t a, m, g, d1, d2;
  int addresses = _quv_net_get_manual_addresses(&s, &a, &m, &g, &d1, &d2);
  if (checked == 0 && s.ip_config == kQuvNetCtlIpStatic && addresses != 0) abort();

  _quv_net_check_ssid_security(s.ssid, s.security, s.key, false, kQuvNetApctlKeyRules);
  _quv_net_prepare_wireless_key(s.security, s.key, kQuvNetApctlKeyRules, &key);
  for (const QuvNetCtlAossEntry& e : s.aoss)
    _quv_net_check_ssid_security(e.ssid, 3, e.key, true, kQuvNetCtlKeyRules);
  return 0;
}
