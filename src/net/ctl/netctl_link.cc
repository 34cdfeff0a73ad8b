// Link and address set-up on a context's thread: the interfaces' users, their events as wait
// results, joining the wireless network or waiting for the cable, DHCP, static addresses and
// PPPoE, and the address information once it is there.
#include <string.h>

#include <algorithm>
#include <cstring>

#include "net/config/quv_net_pppoe.h"
#include "net/config/quv_netconfig.h"
#include "net/config/quv_netconfig_device.h"
#include "net/config/quv_netdhcp.h"
#include "net/ctl/netctl_internal.h"
#include "net/ctl/settings.h"
#include "net/libnet/quv_net_if.h"

namespace netctl {
namespace {

namespace nd = platform::netdrv;
namespace pi = platform::iflist;

// Event bits of the interface list; kUpDownFailure below joins them so that InterfaceEvent can
// strip or keep all three at once.
constexpr uint64_t kUp = pi::kEventUpDone;
constexpr uint64_t kDown = pi::kEventDownDone;
constexpr uint64_t kFailure = pi::kEventFailure;
constexpr uint64_t kUpDownFailure = kUp | kDown | kFailure;
// Mask of the link-event bits, which InterfaceEvent reads for the context's own interface and
// which kDropAll removes for eth0 and wlan0.
constexpr uint64_t kLinkBits = 0x0F;
// The wireless driver's link events (netdrv.h): sent away, beacons lost, disassociated.
constexpr uint64_t kWlanLost = nd::kWlanEventBeaconLost | nd::kWlanEventDisassociated;
constexpr uint64_t kWlanDeauth = nd::kWlanEventDeauthenticated;
// Join repeats only a not-found result, up to four scan-joins in all; the single shared-key retry
// happens inside one attempt and is not counted.
constexpr int kJoinAttempts = 4;
// Passed with the context's priority to both quvNetDhcpStart and quvNetPppoeStart.
constexpr int kProtocolStack = 4096;
// strnlen caps the copies, so a settings field with no terminator still copies at most this many
// bytes.
constexpr size_t kHostNameLimit = 255;
constexpr size_t kPppoeTextLimit = 127;

// The result bits of an interface's up, down and failure events.
struct Bits {
  uint64_t up, down, failure;
};
// Any other interface gets all zeros, and InterfaceEvent tests the up bit to tell that the
// interface has no wait results.
Bits BitsOf(int ifnum) {
  if (ifnum == kQuvNetIfWlan0) return {kEvWlanUp, kEvWlanDown, kEvWlanFailure};
  if (ifnum == kQuvNetIfEth0) return {kEvEtherUp, kEvEtherDown, kEvEtherFailure};
  return {0, 0, 0};
}

// Index into S().use: eth0 is 0, wlan0 is 1, and -1 otherwise; TakeInterface and ReleaseInterface
// turn -1 into kQuvNetCtlErrorDevice.
int UseSlot(int ifnum) {
  return ifnum == kQuvNetIfEth0 ? 0 : ifnum == kQuvNetIfWlan0 ? 1 : -1;
}

// The kind of the context that took the interface first, or -1 when the interface is unknown or
// unused; InterfaceEvent compares it with c->kind.
int Owner(int ifnum) {
  int slot = UseSlot(ifnum);
  return slot < 0 ? -1 : S().use[slot].owner.load();
}

// Hands the kernel two zeroed entries; each protocol start calls it first and each stop calls it
// afterwards, so servers from an earlier set-up do not stay in place.
void ClearDns() {
  QuvNetInAddr none[2] = {};
  quvNetSetDnsInfoToKernel(none, 0);
}

// A dotted address of a 16-byte settings field; 0 when it does not parse.
uint32_t Address(const char* field) {
  // Seventeen zeroed bytes with only 16 copied, so the text ends in a terminator even when the
  // field is full.
  char text[17] = {};
  std::memcpy(text, field, 16);
  uint32_t a = 0;
  return quvNetInetPton(platform::net::kAfInet, text, &a) == 1 ? a : 0;
}

// Waits for one of the bits, however many rounds it takes (a wait can also end for the switch).
uint64_t WaitFor(Context* c, uint64_t bits, bool scan_mode) {
  for (;;) {
    // Results that hold none of the bits are dropped here, so the caller only ever sees a result
    // that contains one of its bits.
    uint64_t r = Wait(c, bits, false, scan_mode);
    if (r & bits) return r;
  }
}

// A failure event's code: the status it left when that is an error, else the request's own code.
int FailureCode(Context* c, bool scan_mode, int32_t fallback) {
  // scan_mode picks scan_result, which InterfaceEvent fills for a scan's wait; a stored status of
  // -5 is returned as -5, while 0 or anything positive gives the fallback.
  int32_t code = scan_mode ? c->scan_result.load() : c->error.load();
  return code < 0 ? code : fallback;
}

// --- The address protocols' callbacks (on their own threads) ------------------------------------

void dhcp_cb(void* argument, int event, int value) {
  // Runs on the DHCP thread and talks to the context only through its atomics and its event flag.
  auto* c = static_cast<Context*>(argument);
  if (event == kQuvNetDhcpEventLost) {
    // The code is stored before kEvError is raised, so WaitForAddress, which reads c->error after
    // it sees the bit, gets this value.
    c->error = value;
    quvNcSetEventFlag(c->event_flag, kEvError);
  } else if (event == kQuvNetDhcpEventBound && c->state.load() == kQuvNetCtlStateObtaining) {
    // Only while the context is obtaining; a bind reported in any other state raises nothing.
    quvNcSetEventFlag(c->event_flag, kEvObtained);
  } else if (event == kQuvNetDhcpEventRenewed) {
    // On renewal the lease is read back and handed on for writing; a failed read writes nothing.
    QuvNetDhcpInfo lease{};
    if (quvNetDhcpGetInfo(c->interface.load(), &lease) == 0)
      _quv_net_write_dhcp_lease(&lease, sizeof lease);
  }
}

void poeclient_cb(void* argument, int event, int value) {
  // Same pattern as dhcp_cb: on failure the code is stored first and then kEvError is raised, and
  // kEvObtained is raised only while the context is obtaining.
  auto* c = static_cast<Context*>(argument);
  if (event == kQuvNetPppoeEventFailed) {
    c->error = value;
    quvNcSetEventFlag(c->event_flag, kEvError);
  } else if (event == kQuvNetPppoeEventConnected &&
             c->state.load() == kQuvNetCtlStateObtaining) {
    quvNcSetEventFlag(c->event_flag, kEvObtained);
  }
}

// The manual DNS servers, when the settings ask for them, with the protocol's flag for them.
void ManualDns(const QuvNetCtlSettings& s, uint32_t own_dns_flag, uint32_t* flags, uint32_t* dns1,
               uint32_t* dns2) {
  // Only dns_mode 1 selects manual servers; otherwise the flags and both addresses keep the
  // caller's zeroed values. An address that does not parse becomes 0.
  if (s.dns_mode != 1) return;
  *flags |= own_dns_flag;
  *dns1 = Address(s.primary_dns);
  *dns2 = Address(s.secondary_dns);
}

// Waits until the address protocol reports; 0 when the address is there.
int WaitForAddress(Context* c) {
  uint64_t r;
  do {
    // kEvScan is among the bits waited for but not among the exit bits, so a scan request only
    // ends one round and the loop waits again.
    r = Wait(c, kEvDisconnect | kEvScan | kEvError | kEvObtained | kEvSwitchOff);
  } while (!(r & (kEvDisconnect | kEvError | kEvObtained | kEvSwitchOff)));
  // The checks run in this order, so a disconnect wins when several bits arrive together, then
  // switch-off, then an error, and then an obtained address.
  if (r & kEvDisconnect) return kQuvNetCtlErrorAborted;
  if (r & kEvSwitchOff) {
    c->error = kQuvNetCtlErrorSwitchOff;
    return kQuvNetCtlErrorSwitchOff;
  }
  if (r & kEvError) return c->error.load();
  return 0;
}

// After the protocol's start: its address awaited, the protocol stopped again (and DNS cleared)
// when none comes, marked started when it does.
int AwaitProtocol(Context* c, int start_rc, int (*stop)(int), int stop_argument,
                  std::atomic<bool>* started) {
  // A failed start is returned as is, with no stop and no DNS clearing, and started stays false,
  // so StopProtocols will not stop that protocol.
  if (start_rc != 0) return start_rc;
  int rc = WaitForAddress(c);
  if (rc != 0) {
    // A started protocol whose address never came is stopped here and started is left false, so
    // StopProtocols does not stop it a second time.
    stop(stop_argument);
    ClearDns();
    return rc;
  }
  *started = true;
  return 0;
}

// --- Joining ---------------------------------------------------------------------------------

// The join request: the settings' network and protection, the prepared key, and (for given
// settings) the data blocks that follow the request.
uint32_t BuildJoin(const Context* c, uint8_t* buffer) {
  // The request starts zeroed, so auth, flags and the block lengths are 0 unless set below; Join
  // relies on auth being 0 for its first try.
  QuvWlanJoinRequest r{};
  const QuvNetCtlSettings& s = c->settings;
  int32_t security = s.security;
  // Security 0 is none, 1 is WEP and 2 to 6 are WPA; any other value leaves the security field at
  // zero.
  if (security == 0) {
    r.bss.security = nd::kWlanSecurityNone;
  } else if (security == 1) {
    r.bss.security = nd::kWlanSecurityWep;
    // A 5-byte key gives class 1 and any other length gives class 2; the key is copied into every
    // WEP slot, cut to the size of a slot.
    r.bss.wep_key_class = c->key.length == 5 ? 1 : 2;
    size_t n = std::min<size_t>(size_t(c->key.length), sizeof r.bss.wep_keys[0]);
    for (auto& slot : r.bss.wep_keys) std::memcpy(slot, c->key.key, n);
  } else if (security >= 2 && security <= 6) {
    r.bss.security = nd::kWlanSecurityWpa;
    // The key is cut to the size of the key field, key_length records how many bytes were copied,
    // and the hex flag selects the PSK form over the passphrase.
    size_t n = std::min<size_t>(size_t(c->key.length), sizeof r.bss.key);
    std::memcpy(r.bss.key, c->key.key, n);
    r.bss.key_length = uint32_t(n);
    r.bss.key_form = c->key.hex ? nd::kWlanKeyPsk : nd::kWlanKeyPassphrase;
  }
  // The length is bounded by the request's ssid field, so a full field with no terminator is
  // copied whole.
  size_t ssid = strnlen(s.ssid, sizeof r.bss.ssid);
  std::memcpy(r.bss.ssid, s.ssid, ssid);
  r.bss.ssid_length = uint8_t(ssid);
  r.bss.option = s.join_option;
  uint32_t length = sizeof r;
  // Only given settings append blocks; a block that is missing or kDataBlockSize or longer is
  // skipped. For example, block 1 of 100 bytes and no block 2 gives a length of sizeof r plus 100.
  // The caller's buffer must hold sizeof r plus 2 * kDataBlockSize.
  if (c->connect_type == kConnectGiven) {
    const void* blocks[2] = {s.data_block1, s.data_block2};
    const uint32_t lengths[2] = {s.data_block1_length, s.data_block2_length};
    const uint8_t present[2] = {nd::kWlanJoinBlock1, nd::kWlanJoinBlock2};
    for (int i = 0; i < 2; ++i) {
      if (!blocks[i] || lengths[i] >= kDataBlockSize) continue;
      r.bss.flags |= present[i];
      r.block_length[i] = lengths[i];
      std::memcpy(buffer + length, blocks[i], lengths[i]);
      length += lengths[i];
    }
  }
  // r goes into the buffer last because the loop still changes its flags and lengths; it holds the
  // key, so it is wiped afterwards.
  std::memcpy(buffer, &r, sizeof r);
  explicit_bzero(&r, sizeof r);
  return length;
}

int Join(Context* c) {
  // The key is prepared into c->key before anything is built; a nonzero result is returned at
  // once.
  if (int rc = _quv_net_prepare_key(&c->settings, &c->key)) return rc;
  alignas(8) uint8_t request[sizeof(QuvWlanJoinRequest) + 2 * kDataBlockSize];
  alignas(8) uint8_t answer[kJoinAreaSize];
  // The settings and the key are read under the lock, while the slow radio calls below run
  // unlocked.
  Lock();
  BuildJoin(c, request);
  bool wep = c->settings.security == 1;
  Unlock();
  // Byte offset of the auth field inside the request buffer, valid because BuildJoin copies the
  // request to the start of the buffer.
  constexpr size_t kAuthAt = offsetof(QuvWlanJoinRequest, bss) + offsetof(QuvWlanBssSettings, auth);
  int rc;
  QuvWlanBssDescription* joined = nullptr;
  for (int attempt = 1;; ++attempt) {
    rc = quvNetConfigWlanInfraScanJoin(kQuvNetIfWlan0, request, answer, sizeof answer, &joined);
    // A WEP auth error while auth is still 0 is retried once with auth 1; the byte then stays 1,
    // so later attempts use shared-key and never switch again.
    if (rc == nd::kWlanErrorAuth && wep && request[kAuthAt] == 0) {
      // Shared-key authentication, once.
      request[kAuthAt] = 1;
      rc = quvNetConfigWlanInfraScanJoin(kQuvNetIfWlan0, request, answer, sizeof answer, &joined);
    }
    // Only not-found is retried, so success and any other error end the loop at once; after the
    // fourth attempt not-found is returned.
    if (rc != nd::kWlanErrorNotFound || attempt >= kJoinAttempts) break;
    uint64_t bits = 0;
    // A poll, not a wait, so a pending disconnect aborts between attempts without blocking.
    if (quvNcPollEventFlag(c->event_flag, kEvDisconnect, &bits) == 0 && (bits & kEvDisconnect)) {
      rc = kQuvNetCtlErrorAborted;
      break;
    }
    if (!ReadSwitch(c)) {
      rc = kQuvNetCtlErrorSwitchOff;
      break;
    }
  }
  if (rc == 0) {
    // joined points into answer, so the description is copied out before answer is wiped.
    QuvWlanBssDescription d;
    std::memcpy(&d, joined, sizeof d);
    Lock();
    c->detected_security = _quv_net_detect_security(d);
    c->joined = d;
    Unlock();
  }
  // request holds the key; both buffers are wiped on every path, including failures.
  explicit_bzero(request, sizeof request);
  explicit_bzero(answer, sizeof answer);
  return rc;
}

// Waits for the cable: the plug event reports its state, a link event tells it.
int WaitForCable(Context* c) {
  // The posted plug event makes the cable state come back as a link event, which InterfaceEvent
  // turns into kEvError with a link-up or link-down code and kFlagLinkUp.
  if (int rc = quvNetConfigEtherPostPlugInOutEvent(kQuvNetIfEth0)) return rc;
  for (;;) {
    uint64_t r = Wait(c, kEvDisconnect | kEvScan | kEvError | kEvSwitchOff);
    if (r & kEvDisconnect) return kQuvNetCtlErrorAborted;
    if (r & kEvSwitchOff) {
      c->error = kQuvNetCtlErrorSwitchOff;
      return kQuvNetCtlErrorSwitchOff;
    }
    if (r & kEvError) {
      int32_t code = c->error.load();
      // Link up and link down are not failures here; with the cable out the loop keeps waiting,
      // and any other code ends the wait.
      if (code != kQuvNetCtlErrorEtherLinkDown && code != kQuvNetCtlEtherLinkUp) return code;
    }
    // Checked on every round, scan wakes included, so a link that is already up returns at once.
    if (c->flags.load() & kFlagLinkUp) return 0;
  }
}

}  // namespace

// --- Interface events --------------------------------------------------------------------------

uint64_t InterfaceEvent(int ifnum, uint64_t events, void*, void* wait_record) {
  // The returned bits stay pending and the rest are consumed. Drop records only filter: each
  // removes stale results for its interface (kDropAll for every interface) and does nothing else.
  auto* w = static_cast<IfWait*>(wait_record);
  if (!w) return events;  // not a dispatch of the context: left for it
  Context* c = w->context;
  switch (w->type) {
    // Interface up and down dispatch these before starting, so an old event cannot end the new
    // wait.
    case kDropDown: return ifnum == w->ifnum ? events & ~(kDown | kFailure) : events;
    case kDropUp: return ifnum == w->ifnum ? events & ~(kUp | kFailure) : events;
    case kDropAll: {
      uint64_t left = events & ~kUpDownFailure;
      if (ifnum == kQuvNetIfEth0 || ifnum == kQuvNetIfWlan0) left &= ~kLinkBits;
      return left;
    }
    default: break;
  }
  uint64_t updown = events & kUpDownFailure;
  bool reported = false, owner = false;
  if (updown) {
    Bits b = BitsOf(ifnum);
    // Only when the wait asks for this interface's up or down bit. A failure always sets the
    // failure bit, but a status code is fetched only when up was asked for, so a down failure
    // leaves the stored code as it was.
    if (b.up && (w->mask & (b.up | b.down))) {
      if (events & kFailure) {
        *w->result |= b.failure;
        if (w->mask & b.up) {
          unsigned status = 0;
          quvNetEventCallbackGetError(ifnum, &status, 0);
          (w->scan_mode ? c->scan_result : c->error) = int32_t(status);
        }
      }
      if (events & kUp) *w->result |= b.up;
      if (events & kDown) *w->result |= b.down;
      reported = true;
    } else {
      // Events this wait did not ask for are checked against the interface's owner.
      owner = c->kind == Owner(ifnum);
    }
  }
  // An up, down or failure event that this wait did not ask for stays for the owner's next one.
  bool keep = !reported && owner && c->kind == kInet;
  // A scan's wait consumes link-only events and, unless they are kept, the up, down and failure
  // bits.
  if (w->scan_mode) {
    if (!updown) return 0;
    return keep ? events : events & ~kUpDownFailure;
  }
  uint64_t link = events & kLinkBits;
  // Link events count only when the wait includes kEvError and the event is on the context's own
  // interface; for wlan0, loss wins over deauthentication when both bits are set.
  if (link && (w->mask & kEvError) && c->interface.load() == ifnum) {
    if (ifnum == kQuvNetIfWlan0 && (link & (kWlanLost | kWlanDeauth))) {
      c->error = (link & kWlanLost) ? kQuvNetCtlErrorWlanLinkLost : kQuvNetCtlErrorWlanDeauth;
      c->flags.fetch_and(~kFlagLinkUp);
      *w->result |= kEvError;
    } else if (ifnum == kQuvNetIfEth0) {
      // Every eth0 link event reads the link mode; a failed read reports nothing. Link up is sent
      // through kEvError with a non-error code that WaitForCable ignores.
      int mode = 0;
      if (quvNetConfigEtherGetLinkMode(kQuvNetIfEth0, &mode) == 0) {
        *w->result |= kEvError;
        if (mode & nd::kEtherLinkUp) {
          c->error = kQuvNetCtlEtherLinkUp;
          c->flags.fetch_or(kFlagLinkUp);
        } else {
          c->error = kQuvNetCtlErrorEtherLinkDown;
          c->flags.fetch_and(~kFlagLinkUp);
        }
      }
    }
  }
  // Outside a scan, link bits are always consumed; up, down and failure bits stay only when kept.
  return keep ? updown : 0;
}

// The wait record lives on this stack only for the duration of the call; the local unused word
// lets InterfaceEvent write *w->result even when the caller passed no result pointer.
void Dispatch(Context* c, int type, int ifnum, uint64_t mask, uint64_t* result, bool scan_mode) {
  uint64_t unused = 0;
  IfWait w{type, scan_mode, ifnum, c, mask, result ? result : &unused};
  quvNetEventCallbackWaitCB(0, &w, 0);
}

// --- Interface users ---------------------------------------------------------------------------

int TakeInterface(Context* c, int ifnum, bool* first) {
  // Counts the users of each interface under the lock, and the first user's kind becomes the
  // owner; an unknown interface counts nothing.
  int slot = UseSlot(ifnum);
  if (slot < 0) return kQuvNetCtlErrorDevice;
  Lock();
  InterfaceUse& u = S().use[slot];
  *first = u.count++ == 0;
  if (*first) u.owner = c->kind;
  Unlock();
  return 0;
}

// The count never drops below 0, so a release at 0 leaves last false; reaching 0 resets the owner,
// so Owner then gives -1.
int ReleaseInterface(Context*, int ifnum, bool* last) {
  *last = false;
  int slot = UseSlot(ifnum);
  if (slot < 0) return kQuvNetCtlErrorDevice;
  Lock();
  InterfaceUse& u = S().use[slot];
  if (u.count > 0 && --u.count == 0) {
    u.owner = -1;
    *last = true;
  }
  Unlock();
  return 0;
}

// Stale up and failure results are dropped from the pending events and from the event flag before
// the interface is raised, so only this request's result ends the wait. Only negative start
// results count as failure.
int InterfaceUp(Context* c, int ifnum, bool scan_mode) {
  Bits b = BitsOf(ifnum);
  Dispatch(c, kDropUp, ifnum);
  quvNcClearEventFlag(c->event_flag, ~(b.up | b.failure));
  if (int rc = quvNetConfigUpInterface(ifnum); rc < 0) return rc;
  uint64_t r = WaitFor(c, b.up | b.failure, scan_mode);
  return (r & b.failure) ? FailureCode(c, scan_mode, kQuvNetConfigErrorUp) : 0;
}

int InterfaceDown(Context* c, int ifnum, bool scan_mode) {
  Bits b = BitsOf(ifnum);
  Dispatch(c, kDropDown, ifnum);
  quvNcClearEventFlag(c->event_flag, ~(b.down | b.failure));
  if (int rc = quvNetConfigDownInterface(ifnum); rc < 0) return rc;
  uint64_t r = WaitFor(c, b.down | b.failure, scan_mode);
  return (r & b.failure) ? FailureCode(c, scan_mode, kQuvNetConfigErrorDown) : 0;
}

// --- The link ----------------------------------------------------------------------------------

int LinkUp(Context* c) {
  // The switch is read before anything is taken, so switch-off leaves no interface held.
  if (!ReadSwitch(c)) return kQuvNetCtlErrorSwitchOff;
  Lock();
  const QuvNetCtlSettings& s = c->settings;
  bool wireless = s.device == kQuvNetCtlDeviceWireless;
  // PPPoE or an MTU of 0 gives kQuvNetCtlMaxMtu and any other set value is used as is; for
  // example, static with 1400 gives 1400, and PPPoE with 1400 gives the maximum here.
  int mtu = s.ip_config == kQuvNetCtlIpPppoe || s.mtu == 0 ? kQuvNetCtlMaxMtu : s.mtu;
  Unlock();
  int ifnum = wireless ? kQuvNetIfWlan0 : kQuvNetIfEth0;
  c->interface = ifnum;
  // A reconnect still holds the interface from before, so it is neither counted nor raised again.
  if (!(c->flags.load() & kFlagReconnecting)) {
    bool first = false;
    if (int rc = TakeInterface(c, ifnum, &first)) return rc;
    c->holds_interface = true;
    if (first) {
      // Only the first user raises it. If that fails, the interface stays counted and
      // holds_interface stays true, so LinkDown still releases it.
      if (int rc = InterfaceUp(c, ifnum, false)) return rc;
    }
  }
  quvNetConfigSetIfmtu(ifnum, mtu);
  // An IPv6 context stops after the MTU: no join and no cable wait.
  if (c->kind == kInet6) return kQuvNetCtlErrorNotApplicable;
  int rc = wireless ? Join(c) : WaitForCable(c);
  if (rc != 0) return rc;
  // The hardware address is copied only when the list gives back exactly one record.
  c->flags.fetch_or(kFlagLinkUp);
  QuvNetIfRecord record;
  if (quvNetGetIfList(ifnum, &record, 1) == 1) {
    Lock();
    std::memcpy(c->hwaddr, record.hwaddr, sizeof c->hwaddr);
    Unlock();
  }
  return 0;
}

int LinkDown(Context* c) {
  // The flag is cleared and wlan0 is left even during a reconnect; only the interface itself stays
  // held then. Only the last user brings it down, and that result is ignored.
  c->flags.fetch_and(~kFlagLinkUp);
  int ifnum = c->interface.load();
  if (ifnum == kQuvNetIfWlan0) quvNetConfigWlanInfraLeave(kQuvNetIfWlan0);
  if (c->flags.load() & kFlagReconnecting) return 0;
  if (!c->holds_interface) return 0;
  c->holds_interface = false;
  bool last = false;
  if (ReleaseInterface(c, ifnum, &last) == 0 && last) InterfaceDown(c, ifnum, false);
  return 0;
}

// --- Address protocols -------------------------------------------------------------------------

int StartDhcp(Context* c) {
  // NoRelease is always set, and the host name is copied up to 255 bytes into the zeroed
  // parameter; the wait and the stop on failure happen in AwaitProtocol.
  ClearDns();
  QuvNetDhcpParam p{};
  p.flags = kQuvNetDhcpFlagNoRelease;
  Lock();
  ManualDns(c->settings, kQuvNetDhcpFlagOwnDns, &p.flags, &p.dns1, &p.dns2);
  std::memcpy(p.hostname, c->settings.dhcp_hostname,
              strnlen(c->settings.dhcp_hostname, kHostNameLimit));
  Unlock();
  int ifnum = c->interface.load();
  int rc = quvNetDhcpStart(unsigned(ifnum), dhcp_cb, c, kProtocolStack, c->priority, &p);
  return AwaitProtocol(c, rc, quvNetDhcpStop, ifnum, &S().dhcp_started);
}

// When reading or setting the address fails, the address is deleted, and only after a successful
// delete are static_set, the MRoute entry and DNS cleared.
int StartStatic(Context* c) {
  ClearDns();
  uint32_t address = 0, netmask = 0, gateway = 0, dns[2] = {0, 0};
  Lock();
  int rc = _quv_net_get_manual_addresses(&c->settings, &address, &netmask, &gateway, &dns[0],
                                         &dns[1]);
  Unlock();
  int ifnum = c->interface.load();
  if (rc == 0) rc = quvNetConfigSetIfaddr(ifnum, &address, nullptr, &netmask);
  if (rc != 0) {
    if (quvNetConfigDelIfaddr(ifnum) == 0) {
      S().static_set = false;
      if (address) quvNetConfigDelMRoute(&address);
      ClearDns();
    }
    return rc;
  }
  // A gateway of 0 adds no default route; DNS is set only when the first server is nonzero, and
  // the second may be 0.
  if (gateway) quvNetConfigSetDefaultRoute(&gateway);
  if (dns[0]) {
    QuvNetInAddr servers[2] = {{dns[0]}, {dns[1]}};
    quvNetSetDnsInfoToKernel(servers, 0);
  }
  quvNetConfigAddMRoute(&address);
  // Tells StopProtocols that an address has to be deleted.
  S().static_set = true;
  return 0;
}

int StartPppoe(Context* c) {
  // The PPPoE parameter gets the raw MTU setting, so 0 stays 0 even though LinkUp gave the
  // interface the maximum; the parameter holds the password and is wiped right after the start.
  ClearDns();
  QuvNetPppoeParam p{};
  Lock();
  ManualDns(c->settings, kQuvNetPppoeUseOwnDns, &p.flags, &p.dns1, &p.dns2);
  std::memcpy(p.user, c->settings.pppoe_user, strnlen(c->settings.pppoe_user, kPppoeTextLimit));
  std::memcpy(p.password, c->settings.pppoe_password,
              strnlen(c->settings.pppoe_password, kPppoeTextLimit));
  p.mtu = c->settings.mtu;
  Unlock();
  int rc = quvNetPppoeStart(c->interface.load(), kQuvNetIfPppoe0, poeclient_cb, c, kProtocolStack,
                            c->priority, &p);
  explicit_bzero(&p, sizeof p);
  return AwaitProtocol(c, rc, quvNetPppoeStop, kQuvNetIfPppoe0, &S().pppoe_started);
}

// Each set-up is undone only when recorded; exchange(false) makes sure a second call stops nothing
// twice. Static removal rereads the address from the settings. The address, default route and DNS
// are then cleared unconditionally, and the result is always 0.
int StopProtocols(Context* c) {
  int ifnum = c->interface.load();
  if (S().static_set.load() && ifnum >= 0 && quvNetConfigDelIfaddr(ifnum) == 0) {
    S().static_set = false;
    Lock();
    uint32_t address = Address(c->settings.ip_address);
    Unlock();
    if (address) quvNetConfigDelMRoute(&address);
    ClearDns();
  }
  if (S().dhcp_started.exchange(false)) {
    quvNetDhcpStop(ifnum);
    ClearDns();
  }
  if (S().pppoe_started.exchange(false)) {
    quvNetPppoeStop(kQuvNetIfPppoe0);
    ClearDns();
  }
  if (ifnum >= 0) quvNetConfigDelIfaddr(ifnum);
  quvNetConfigDelDefaultRoute();
  ClearDns();
  return 0;
}

int CollectAddress(Context* c) {
  Lock();
  // With PPPoE the address lives on the PPPoE interface, not on the link.
  int ifnum = c->settings.ip_config == kQuvNetCtlIpPppoe ? kQuvNetIfPppoe0 : c->interface.load();
  Unlock();
  QuvNetIfRecord record;
  int rc = quvNetGetIfList(ifnum, &record, 1);
  if (rc < 0) return rc;
  // The MTU is 0 unless exactly one record came back.
  int32_t mtu = rc == 1 ? int32_t(record.mtu) : 0;
  QuvNetConfigIfaddr entries[2] = {};
  if ((rc = quvNetConfigGetIfaddr(ifnum, entries, 2)) < 0) return rc;
  uint32_t address = 0, netmask = 0;
  // Takes the first nonzero of up to two entries; with none, the address and netmask stay 0.
  for (const QuvNetConfigIfaddr& e : entries) {
    if (!e.address) continue;
    address = e.address;
    netmask = e.netmask;
    break;
  }
  uint32_t gateway = 0;
  rc = quvNetConfigGetDefaultRoute(&gateway);
  // A missing default route means a gateway of 0; any other error returns before any field is
  // changed.
  if (rc == kQuvNetConfigErrorNoDefaultRoute)
    gateway = 0;
  else if (rc < 0)
    return rc;
  QuvNetInAddr dns[2] = {};
  if ((rc = quvNetGetDnsInfo(dns, 0)) < 0) return rc;
  char text[sizeof c->address_text] = {};
  quvNetInetNtop(platform::net::kAfInet, &address, text, sizeof text);
  // All fields are written under one lock, so readers see one consistent set.
  Lock();
  c->mtu = mtu;
  c->address = address;
  c->netmask = netmask;
  c->gateway = gateway;
  c->dns1 = dns[0].s_addr;
  c->dns2 = dns[1].s_addr;
  std::memcpy(c->address_text, text, sizeof text);
  Unlock();
  return 0;
}

}  // namespace netctl
