// The connection settings: read from the registry, checked, and their static addresses parsed.
#include "net/ctl/settings.h"

#include <cstddef>
#include <cstring>
#include <iterator>

#include "core/quv_regmgr.h"
#include "net/libnet/quv_net.h"

namespace {

// A registry key of the settings and where its value goes: an integer, or a string read with
// `length` bytes (a stored value longer than that fails the read).
struct Field {
  uint32_t key;
  // Byte offset of the destination inside QuvNetCtlSettings.
  size_t offset;
  int32_t length;  // 0: integer
};

// An integer is stored only when the read succeeds, so a failed read leaves the field as it was (0
// after the zero-fill). A string is read straight into its field, with `length` as the room.
int Read(const Field& f, QuvNetCtlSettings* s) {
  auto* at = reinterpret_cast<uint8_t*>(s) + f.offset;
  if (f.length == 0) {
    int32_t v = 0;
    int rc = quvRegMgrGetInt(f.key, &v);
    if (rc == 0) std::memcpy(at, &v, sizeof v);
    return rc;
  }
  return quvRegMgrGetStr(f.key, reinterpret_cast<char*>(at), f.length);
}

// Stops at the first failing read and returns its code. Fields read before it stay filled.
int ReadAll(const Field* fields, size_t count, QuvNetCtlSettings* s) {
  for (size_t i = 0; i < count; ++i)
    if (int rc = Read(fields[i], s)) return rc;
  return 0;
}

#define QUV_AT(member) offsetof(QuvNetCtlSettings, member)

constexpr Field kSelection = {0x34F754E3, QUV_AT(selection_mode), 0};
constexpr Field kDevice = {0xB80421EE, QUV_AT(device), 0};
constexpr Field kSsid = {0x34F052E3, QUV_AT(ssid), 33};
constexpr Field kSecurity = {0xD063A3F0, QUV_AT(security), 0};
// The WPA and WEP keys share the key field and differ only in room, 65 against 27 bytes. The AOSS
// entries below follow suit: the first two keys are read with 27 and the last two with 65,
// matching the securities kAossSecurity gives them.
constexpr Field kWpaKey = {0xFA4DE724, QUV_AT(key), 65};
constexpr Field kWepKey = {0x09396F2D, QUV_AT(key), 27};

// AOSS entries, read from the fourth to the first, name before key.
constexpr Field kAoss[] = {
    {0x47C0251D, QUV_AT(aoss[3].ssid), 33}, {0x0903EB53, QUV_AT(aoss[3].key), 65},
    {0xB83E22EE, QUV_AT(aoss[2].ssid), 33}, {0x39E77BA1, QUV_AT(aoss[2].key), 65},
    {0x780EC77D, QUV_AT(aoss[1].ssid), 33}, {0x303E206C, QUV_AT(aoss[1].key), 27},
    {0xF7071927, QUV_AT(aoss[0].ssid), 33}, {0x34CD5BE3, QUV_AT(aoss[0].key), 27},
};

// The keys of each device, in the order they are read.
struct DeviceField {
  // Each device setting has one key for the wired device and one for the wireless device. The read
  // picks one of them by device.
  uint32_t wired, wireless;
  size_t offset;
  int32_t length;
};
constexpr DeviceField kDeviceFields[] = {
    {0xD064A9F0, 0xD063E1F1, QUV_AT(mtu), 0},
    {0xB80927EE, 0xB80340EF, QUV_AT(ip_config), 0},
    {0x7839CC7D, 0x093E8E51, QUV_AT(dhcp_hostname), 256},
    {0x30092B6C, 0x34F033E0, QUV_AT(pppoe_user), 128},
    {0x34FA5EE3, 0xFA4D8320, QUV_AT(pppoe_password), 128},
    {0xD069A0F0, 0x47FD4418, QUV_AT(ip_address), 16},
    {0x09336E2D, 0xF73A7D21, QUV_AT(netmask), 16},
    {0xFA47E024, 0x3003476B, QUV_AT(default_route), 16},
    {0x69B5F4A5, 0x09390C25, QUV_AT(dns_mode), 0},
    {0x337828C4, 0x33724DCD, QUV_AT(primary_dns), 16},
    {0x47F7221D, 0x7833A477, QUV_AT(secondary_dns), 16},
    {0x3035266C, 0x34F0D3E2, QUV_AT(http_proxy), 0},
    {0x34C651E3, 0xFA4D6326, QUV_AT(proxy_server), 256},
    {0xD055A2F0, 0x47FDA41E, QUV_AT(proxy_port), 0},
};

#undef QUV_AT

constexpr uint32_t kSwitchKeys[3] = {kQuvRegKeyNetSwitchA, kQuvRegKeyNetSwitchB,
                                     kQuvRegKeyServiceSwitch};
// (AOSS entries: WEP, WEP, WPA with TKIP, WPA with AES.)
constexpr int32_t kAossSecurity[4] = {1, 1, 3, 4};
constexpr size_t kAddressText = sizeof(QuvNetCtlSettings::ip_address);

// Parses a dotted address from a 16-byte field; false when it does not parse or is not
// terminated within the field.
bool ParseAddress(const char* field, uint32_t* out) {
  char text[kAddressText + 1] = {};
  std::memcpy(text, field, kAddressText);
  if (std::strlen(text) >= kAddressText) return false;
  uint32_t a = 0;
  // The result reaches *out only on success, so callers wanting a default must set it first.
  if (quvNetInetPton(platform::net::kAfInet, text, &a) != 1) return false;
  *out = a;
  return true;
}

}  // namespace

int _quv_net_read_settings(QuvNetCtlSettings* out) {
  if (!out) return kQuvNetCtlErrorDevice;
  std::memset(out, 0, sizeof *out);
  if (int rc = Read(kSelection, out)) return rc;
  if (int rc = Read(kDevice, out)) return rc;
  // Only the by-name mode reads a single network. Security 2 reads the key with WPA room, 1 with
  // WEP room, and any other value reads no key.
  if (out->selection_mode == kQuvNetCtlSelectBySsid) {
    if (int rc = Read(kSsid, out)) return rc;
    if (int rc = Read(kSecurity, out)) return rc;
    if (out->security == 2) {
      if (int rc = Read(kWpaKey, out)) return rc;
    } else if (out->security == 1) {
      if (int rc = Read(kWepKey, out)) return rc;
    }
  } else if (out->selection_mode == kQuvNetCtlSelectAoss) {
    if (int rc = ReadAll(kAoss, std::size(kAoss), out)) return rc;
  }
  // Any other device stops here with 0, so the device keys stay zero and the check reports the
  // device.
  if (out->device != kQuvNetCtlDeviceWired && out->device != kQuvNetCtlDeviceWireless) return 0;
  bool wireless = out->device == kQuvNetCtlDeviceWireless;
  for (const DeviceField& d : kDeviceFields) {
    Field f{wireless ? d.wireless : d.wired, d.offset, d.length};
    if (int rc = Read(f, out)) return rc;
  }
  return 0;
}

int _quv_net_check_settings(const QuvNetCtlSettings* s) {
  if (!s) return kQuvNetCtlErrorDevice;
  // AOSS checks all four entries, each with its fixed security and an empty name allowed. By-name
  // checks the one network and refuses an empty name.
  if (s->device == kQuvNetCtlDeviceWireless) {
    if (s->selection_mode == kQuvNetCtlSelectAoss) {
      for (int i = 0; i < 4; ++i) {
        int rc = _quv_net_check_ssid_security(s->aoss[i].ssid, kAossSecurity[i], s->aoss[i].key,
                                              true, kQuvNetCtlKeyRules);
        if (rc) return rc;
      }
    } else if (int rc = _quv_net_check_ssid_security(s->ssid, s->security, s->key, false,
                                                     kQuvNetCtlKeyRules)) {
      return rc;
    }
  } else if (s->device != kQuvNetCtlDeviceWired) {
    return kQuvNetCtlErrorDevice;
  }
  if (s->mtu > kQuvNetCtlMaxMtu) return kQuvNetCtlErrorMtu;
  // Only a static configuration needs parsable addresses, and only the address and netmask. The
  // gateway and DNS texts are not checked here.
  if (s->ip_config == kQuvNetCtlIpStatic) {
    uint32_t a;
    if (!ParseAddress(s->ip_address, &a) || !ParseAddress(s->netmask, &a))
      return kQuvNetCtlErrorAddress;
  } else if (s->ip_config != kQuvNetCtlIpDhcp && s->ip_config != kQuvNetCtlIpPppoe) {
    return kQuvNetCtlErrorIpConfig;
  }
  // Values above 1 are refused for the DNS mode and for the proxy switch.
  if (s->dns_mode > 1) return kQuvNetCtlErrorDnsMode;
  if (s->http_proxy >= 2) return kQuvNetCtlErrorProxy;
  return 0;
}

int _quv_net_get_manual_addresses(const QuvNetCtlSettings* s, uint32_t* address, uint32_t* netmask,
                                  uint32_t* gateway, uint32_t* dns1, uint32_t* dns2) {
  if (!s) return kQuvNetCtlErrorAddress;
  // The address and netmask go to locals first, so no output is touched when either fails.
  uint32_t a = 0, m = 0;
  if (!ParseAddress(s->ip_address, &a) || !ParseAddress(s->netmask, &m))
    return kQuvNetCtlErrorAddress;
  if (address) *address = a;
  if (netmask) *netmask = m;
  // The gateway is zeroed first because ParseAddress leaves its output alone on failure.
  if (gateway) {
    *gateway = 0;
    ParseAddress(s->default_route, gateway);
  }
  if (dns1 && dns2) {
    *dns1 = *dns2 = 0;
    if (ParseAddress(s->primary_dns, dns1) && *dns1 != 0) ParseAddress(s->secondary_dns, dns2);
  } else {
    if (dns1) *dns1 = 0;
    if (dns2) *dns2 = 0;
  }
  return 0;
}

int _quv_net_read_switch(const uint32_t keys[3], int* out) {
  if (!keys || !out) return kQuvRegMgrErrInvalidParam;
  int on = 1;
  // Every key is read even after a 0, so a later failing read still returns its code, and *out
  // then stays unwritten.
  for (int i = 0; i < 3; ++i) {
    int32_t v = 0;
    if (int rc = quvRegMgrGetInt(keys[i], &v)) return rc;
    if (v == 0) on = 0;
  }
  *out = on;
  return 0;
}

int _quv_net_get_net_flag(int* out) {
  return _quv_net_read_switch(kSwitchKeys, out);
}

int _quv_net_read_dhcp_lease(void*, int) {
  return 0;
}
int _quv_net_write_dhcp_lease(const void*, int) {
  return 0;
}
