// Connection information and interface statistics, answered from the IPv4 context's copy of the
// settings and what the connection found out.
#include <string.h>

#include <cstring>

#include "net/config/quv_netconfig_device.h"
#include "net/ctl/netctl_internal.h"
#include "net/libnet/quv_net_if.h"

namespace netctl {
namespace {

// Whether the context answers at all: in retry mode, or while a connection is requested or runs.
bool Available(const Context& c) {
  // Example: an idle context with retry mode cleared answers nothing in any state, while an idle
  // context in retry mode still answers.
  int32_t flags = c.flags.load();
  return (flags & kFlagRetry) || (c.state.load() != kQuvNetCtlStateDisconnected &&
                                  !(flags & kFlagIdle));
}

// Writes the dotted text into info->address; a failed conversion gives kQuvNetCtlErrorAddress.
int32_t Dotted(uint32_t address, QuvNetCtlInfo* info) {
  return quvNetInetNtop(platform::net::kAfInet, &address, info->address, sizeof info->address)
             ? 0
             : kQuvNetCtlErrorAddress;
}

// Copies up to the first NUL and at most field_size - 1 bytes without adding a terminator. The
// caller zeroed the output first, so the text ends in a NUL. Example: a 33-byte field with no NUL
// gives 32 characters.
void Text(const char* field, size_t field_size, char* out) {
  std::memcpy(out, field, strnlen(field, field_size - 1));
}

// The answer of every code that needs no device request; *rssi asks for the signal record.
int32_t Answer(const Context& c, int code, QuvNetCtlInfo* info, bool* rssi) {
  // The caller holds the connect lock, so settings and found values form one snapshot.
  const QuvNetCtlSettings& s = c.settings;
  int state = c.state.load();
  int32_t flags = c.flags.load();
  // Hardware address, BSSID, channel and signal answer only in the obtaining and obtained states.
  bool linked = state == kQuvNetCtlStateObtaining || state == kQuvNetCtlStateObtained;
  bool wireless = c.interface.load() == kQuvNetIfWlan0;
  // The MTU and address codes answer only once the address flag is set; otherwise they give
  // kQuvNetCtlErrorNotApplicable.
  bool addressed = (flags & kFlagAddress) != 0;
  bool aoss = s.selection_mode == kQuvNetCtlSelectAoss;
  switch (code) {
    case kQuvNetCtlInfoDevice: info->value = s.device; return 0;
    case kQuvNetCtlInfoHwAddress:
      if (!linked) return kQuvNetCtlErrorNotAvailable;
      std::memcpy(info->hwaddr, c.hwaddr, sizeof c.hwaddr);
      return 0;
    case kQuvNetCtlInfoMtu:
      if (!addressed) return kQuvNetCtlErrorNotApplicable;
      info->value = c.mtu;
      return 0;
    case kQuvNetCtlInfoLink: info->value = (flags & kFlagLinkUp) ? 1 : 0; return 0;
    case kQuvNetCtlInfoBssid:
      // Not linked is reported before not wireless, so an unlinked wired context gets
      // kQuvNetCtlErrorNotAvailable here.
      if (!linked) return kQuvNetCtlErrorNotAvailable;
      if (!wireless) return kQuvNetCtlErrorNotApplicable;
      std::memcpy(info->hwaddr, c.joined.bssid, sizeof c.joined.bssid);
      return 0;
    case kQuvNetCtlInfoSsid:
      // With AOSS selection, an empty stored name gives kQuvNetCtlErrorNotApplicable.
      if (!wireless || (aoss && s.ssid[0] == '\0')) return kQuvNetCtlErrorNotApplicable;
      Text(s.ssid, sizeof s.ssid, info->ssid);
      return 0;
    case kQuvNetCtlInfoSecurity:
      if (!wireless || (aoss && s.security == 0)) return kQuvNetCtlErrorNotApplicable;
      // While connecting, the requested security is reported; in other states, the security the
      // context detected.
      info->value = state == kQuvNetCtlStateConnecting ? s.security : c.detected_security;
      return 0;
    case kQuvNetCtlInfoRssi:
    case kQuvNetCtlInfoQuality:
      // Wireless is checked before linked here, unlike for BSSID and channel. The signal is not
      // read here; *rssi tells the caller to read it outside the lock.
      if (!wireless) return kQuvNetCtlErrorNotApplicable;
      if (!linked) return kQuvNetCtlErrorNotAvailable;
      *rssi = true;
      return 0;
    case kQuvNetCtlInfoChannel:
      if (!linked) return kQuvNetCtlErrorNotAvailable;
      if (!wireless) return kQuvNetCtlErrorNotApplicable;
      info->byte = c.joined.channel;
      return 0;
    case kQuvNetCtlInfoIpConfig: info->value = s.ip_config; return 0;
    case kQuvNetCtlInfoDhcpHostName:
      Text(s.dhcp_hostname, sizeof s.dhcp_hostname, info->text);
      return 0;
    case kQuvNetCtlInfoPppoeUser: Text(s.pppoe_user, sizeof s.pppoe_user, info->text); return 0;
    case kQuvNetCtlInfoIpAddress:
    case kQuvNetCtlInfoNetmask:
    case kQuvNetCtlInfoDefaultRoute:
    case kQuvNetCtlInfoPrimaryDns:
    case kQuvNetCtlInfoSecondaryDns: {
      if (!addressed) return kQuvNetCtlErrorNotApplicable;
      const uint32_t addresses[] = {c.address, c.netmask, c.gateway, c.dns1, c.dns2};
      // Relies on the five codes being consecutive in this order. Example: kQuvNetCtlInfoNetmask
      // is index 1 and gives c.netmask, and DefaultRoute gives c.gateway.
      return Dotted(addresses[code - kQuvNetCtlInfoIpAddress], info);
    }
    case kQuvNetCtlInfoHttpProxy: info->value = s.http_proxy; return 0;
    case kQuvNetCtlInfoProxyServer:
      Text(s.proxy_server, sizeof s.proxy_server, info->text);
      return 0;
    case kQuvNetCtlInfoProxyPort: info->proxy_port = uint16_t(s.proxy_port); return 0;
    case kQuvNetCtlInfoSelectionMode: info->value = s.selection_mode; return 0;
    default: return kQuvNetCtlErrorInfoCode;
  }
}

}  // namespace
}  // namespace netctl

using namespace netctl;

extern "C" {

int32_t quvNetCtlGetInfoHul(int code, QuvNetCtlInfo* info) {
  ApiCall call;
  if (!call.ok()) return kQuvNetCtlErrorNotInitialized;
  if (!info) return kQuvNetCtlErrorNullPointer;
  // Zeroed first, so text answers end in a NUL and unused fields read 0.
  std::memset(info, 0, sizeof *info);
  const Context& c = Inet();
  bool rssi = false;
  Lock();
  int32_t rc = Available(c) ? Answer(c, code, info, &rssi) : kQuvNetCtlErrorNotAvailable;
  Unlock();
  if (rc != 0 || !rssi) return rc;
  // The signal record is read on each call, outside the connect lock (a device request).
  QuvWlanRssi record{};
  rc = quvNetConfigWlanInfraGetRssiInfo(kQuvNetIfWlan0, &record);
  // A failed device request returns its own code, and info stays zeroed.
  if (rc != 0) return rc;
  // The RSSI goes into value and the quality into byte.
  if (code == kQuvNetCtlInfoRssi)
    info->value = record.rssi;
  else
    info->byte = record.quality;
  return 0;
}

int32_t quvNetCtlGetIfStatHul(QuvNetCtlIfStat* stat) {
  ApiCall call;
  if (!call.ok()) return kQuvNetCtlErrorNotInitialized;
  if (!stat) return kQuvNetCtlErrorNullPointer;
  // Availability, interface and device are read as one snapshot under the connect lock. The
  // interface list is queried only after the lock is released.
  const Context& c = Inet();
  Lock();
  bool available = Available(c);
  int ifnum = c.interface.load();
  int32_t device = c.settings.device;
  Unlock();
  // An interface of -1 means none is in use, even when the context is available.
  if (!available || ifnum < 0) return kQuvNetCtlErrorNotAvailable;
  QuvNetIfRecord record;
  // One record is requested. A negative result is the library's error code, and 0 means no record
  // came back.
  int rc = quvNetGetIfList(ifnum, &record, 1);
  if (rc < 0) return rc;
  if (rc == 0) return kQuvNetErrorNoInterface;
  std::memset(stat, 0, sizeof *stat);
  // Device is 1 for wireless and 0 for any other.
  stat->device = device == kQuvNetCtlDeviceWireless ? 1 : 0;
  stat->counters[0] = record.counters[0];
  stat->counters[1] = record.counters[8];
  return 0;
}

}  // extern "C"
