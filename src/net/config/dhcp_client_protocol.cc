// The DHCP client's protocol (RFC 2131): discovery, selection with retransmission, the ARP
// conflict check, binding, renewal and rebinding, and the messages it sends.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "net/config/dhcp_client_internal.h"
#include "net/config/quv_netconfig.h"
#include "net/libnet/quv_net_if.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace pn = platform::net;

namespace {

constexpr uint32_t kBroadcast = 0xFFFFFFFFu;
constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr int kArpRequestSize = 64;
constexpr uint32_t kIoctlArpRequest = 0x8040691A;
constexpr int kArpPayloadSize = 28;
constexpr int kConflictCheckMs = 500;
constexpr int kRequestsBeforeRestart = 4;
constexpr int64_t kShortWaitMs = 1500;
constexpr uint32_t kShortWaitSpreadMs = 1000;
constexpr int64_t kLongWaitMs = 20000;
// After a NAK, discovery starts again at once; after each further NAK before a lease is bound it
// waits, 4 s first, twice as long each time, 64 s at most (the back-off of RFC 2131 4.1), so that
// a server that refuses every request hears a few messages a minute.
constexpr int64_t kNakFirstWaitMs = 4000;
constexpr int64_t kNakLongestWaitMs = 64000;
// After a DECLINE, discovery waits 10 s (RFC 2131 3.1.5).
constexpr int64_t kDeclineWaitMs = 10000;
// A line that a server's messages cause is printed once a minute at most.
constexpr int64_t kRefusedLineIntervalUs = 60 * 1000000LL;
constexpr uint8_t kRequestedParameters[] = {kOptNetmask, kOptRouter, kOptDomainName, kOptDns};

uint32_t Random() {
  unsigned v = 0;
  quvNetGetRandom(&v);
  return v;
}

// A transaction id that is neither 0 nor another unit's.
uint32_t get_new_xid(const dhcp_unit* unit) {
  for (;;) {
    uint32_t x = Random();
    bool taken = x == 0;
    for (const dhcp_unit* u = g_dhcpc.first; u && !taken; u = u->next) taken = u != unit && u->xid == x;
    if (!taken) return x;
  }
}

// Whether an address can be a host's (RFC 1122 3.2.1.3): not in 0/8 or 127/8, nor 224/4 and above
// (multicast, reserved, the limited broadcast), and on a subnet of `netmask` (0: unknown) neither
// its network nor its broadcast address. Subnets of /31 and /32 have neither (RFC 3021).
bool IsHostAddress(uint32_t address, uint32_t netmask) {
  const uint32_t top = address >> 24;
  if (top == 0 || top == 127 || top >= 224) return false;
  const uint32_t hosts = ~netmask;
  if (netmask == 0 || hosts < 3) return true;
  const uint32_t host = address & hosts;
  return host != 0 && host != hosts;
}

// The lines about refused addresses: one a minute at most, naming how many were left out.
struct RefusedLines {
  bool printed = false;
  int64_t last_us = 0;
  unsigned left_out = 0;
};
RefusedLines g_refused_lines;  // under the client lock

// `what` (an address) is `done` (refused, left out).
void LogRefused(const char* what, uint32_t address, uint32_t server, const char* done) {
  RefusedLines& r = g_refused_lines;
  const int64_t now = platform::clock::MonotonicUs();
  if (r.printed && now >= r.last_us && now - r.last_us < kRefusedLineIntervalUs) {
    ++r.left_out;
    return;
  }
  char more[64] = "";
  if (r.left_out) std::snprintf(more, sizeof more, " (%u more since the last line)", r.left_out);
  platform::Printf("[LIBNET] dhcp: %s %u.%u.%u.%u from %u.%u.%u.%u %s: not a host's%s\n", what,
                   address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF,
                   server >> 24, (server >> 16) & 0xFF, (server >> 8) & 0xFF, server & 0xFF, done,
                   more);
  r = RefusedLines{true, now, 0};
}

// Discovery on the unit's interface waits at least `ms` from now.
void HoldDiscovery(const dhcp_unit* unit, int64_t ms) {
  dhcp_hold* h = dhcp_hold_of(unit->interface);
  h->discover_at_us = std::max(h->discover_at_us, platform::clock::MonotonicUs() + ms * 1000);
}

// What is left of the interface's wait, in whole milliseconds rounded up (0: none).
int64_t HeldMs(const dhcp_unit* unit) {
  const int64_t left =
      dhcp_hold_of(unit->interface)->discover_at_us - platform::clock::MonotonicUs();
  return left > 0 ? (left + 999) / 1000 : 0;
}

// What a message carries besides its type and the identity options.
struct Extra {
  uint32_t requested = 0;  // option 50 when non-zero
  uint32_t server_id = 0;  // option 54 when non-zero
  bool parameters = false;  // option 55
};

// Builds and sends one message of the unit (addresses in host order).
void dhcp_snd_msg(dhcp_unit* unit, uint8_t type, uint32_t ciaddr, uint32_t destination,
                  const Extra& extra) {
  DhcpHeader h{};
  h.op = kBootRequest;
  h.xid = unit->xid;
  h.ciaddr = ciaddr;
  std::memcpy(h.chaddr, unit->hwaddr, 6);
  DhcpOptions o;
  o.Add8(kOptMessageType, type);
  if (extra.requested) o.Add32(kOptRequestedAddress, extra.requested);
  if (extra.server_id) o.Add32(kOptServerId, extra.server_id);
  if (extra.parameters) o.Add(kOptParameterList, kRequestedParameters, sizeof kRequestedParameters);
  uint8_t id[7] = {1};
  std::memcpy(id + 1, unit->hwaddr, 6);
  o.Add(kOptClientId, id, sizeof id);
  if (unit->hostname_length) o.Add(kOptHostName, unit->hostname, unit->hostname_length);
  if (unit->vendor_class_length)
    o.Add(kOptVendorClass, unit->vendor_class, unit->vendor_class_length);
  dhcp_mb* mb = dhcp_build(h, o);
  // A failed send is not reported: the protocol's timers try again.
  if (mb) dhcp_send(g_dhcpc.dhcp_socket, mb, quvNetHtonl(destination), kDhcpServerPort, unit->ifindex);
}

void send_request_selecting(dhcp_unit* unit) {
  Extra e;
  e.requested = unit->work.address;
  e.server_id = unit->work.server_id;
  e.parameters = true;
  dhcp_snd_msg(unit, kDhcpRequest, 0, kBroadcast, e);
}

// --- Timer functions ----------------------------------------------------------------------------

void dhcp_retransmit(dhcp_unit* unit);
void t1_expire(dhcp_unit* unit);
void t2_expire(dhcp_unit* unit);
void dhcp_arp_timeout(dhcp_unit* unit);

void dhcp_init_after_pause(dhcp_unit* unit);

constexpr dhcp_timer_fn main_expired = dhcp_unit_timer<&dhcp_unit::timer_main, dhcp_init>;
constexpr dhcp_timer_fn hold_expired =
    dhcp_unit_timer<&dhcp_unit::timer_main, dhcp_init_after_pause>;
constexpr dhcp_timer_fn retransmit_expired =
    dhcp_unit_timer<&dhcp_unit::timer_main, dhcp_retransmit>;
constexpr dhcp_timer_fn t1_expired = dhcp_unit_timer<&dhcp_unit::timer_t1, t1_expire>;
constexpr dhcp_timer_fn t2_expired = dhcp_unit_timer<&dhcp_unit::timer_t2, t2_expire>;
constexpr dhcp_timer_fn arp_expired = dhcp_unit_timer<&dhcp_unit::timer_arp, dhcp_arp_timeout>;

int64_t SecondsMs(uint32_t seconds) { return int64_t(seconds) * 1000; }

// --- Protocol steps ------------------------------------------------------------------------------

// Request, count, and wait 4, 8, 16, 32 s (each -1..+1 s); after four, discovery again.
void dhcp_retransmit(dhcp_unit* unit) {
  if (unit->requests_sent == kRequestsBeforeRestart) {
    unit->retransmitting = false;
    dhcp_init(unit);
    return;
  }
  send_request_selecting(unit);
  int n = unit->requests_sent++;
  int64_t wait = (4 * (int64_t(1) << n) - 1) * 1000 + Random() % 2000;
  unit->timer_main = dhcp_arm(retransmit_expired, unit, wait);
}

void set_lease_timeouts(dhcp_unit* unit) {
  unit->timer_main = dhcp_timecan(&g_dhcpc.timers, unit->timer_main);
  unit->timer_t1 = dhcp_timecan(&g_dhcpc.timers, unit->timer_t1);
  unit->timer_t2 = dhcp_timecan(&g_dhcpc.timers, unit->timer_t2);
  if (unit->lease_time != kInfinite)
    unit->timer_main = dhcp_arm(main_expired, unit, SecondsMs(unit->lease_time));
  if (unit->t1 != kInfinite) unit->timer_t1 = dhcp_arm(t1_expired, unit, SecondsMs(unit->t1));
  if (unit->t2 != kInfinite) unit->timer_t2 = dhcp_arm(t2_expired, unit, SecondsMs(unit->t2));
  unit->t1_repeats = unit->t2_repeats = 0;
}

void bind_new_times(dhcp_unit* unit) {
  // A rebinding ACK may come from another server: renewals go to the one that answered.
  unit->server_id = unit->work.server_id;
  unit->lease_time = unit->work.lease_time;
  unit->t1 = unit->work.t1;
  unit->t2 = unit->work.t2;
  set_lease_timeouts(unit);
  unit->state = kQuvNetDhcpStateBound;
  dhcp_event(unit, kQuvNetDhcpEventRenewed, 0);
}

void t1_expire(dhcp_unit* unit) {
  unit->state = kQuvNetDhcpStateRenewing;
  if (!unit->server_id) return;
  dhcp_event(unit, kQuvNetDhcpEventRenewing, 0);
  unit->xid = get_new_xid(unit);
  dhcp_snd_msg(unit, kDhcpRequest, unit->address, unit->server_id, Extra{});
  if (unit->t1_repeats == 0 && unit->t2 > unit->t1)
    unit->timer_t1 = dhcp_arm(t1_expired, unit, SecondsMs(unit->t2 - unit->t1) / 2);
  ++unit->t1_repeats;
}

void t2_expire(dhcp_unit* unit) {
  unit->timer_t1 = dhcp_timecan(&g_dhcpc.timers, unit->timer_t1);
  unit->state = kQuvNetDhcpStateRebinding;
  dhcp_event(unit, kQuvNetDhcpEventRebinding, 0);
  unit->xid = get_new_xid(unit);
  dhcp_snd_msg(unit, kDhcpRequest, unit->address, kBroadcast, Extra{});
  if (unit->t2_repeats == 0 && unit->lease_time > unit->t2)
    unit->timer_t2 = dhcp_arm(t2_expired, unit, SecondsMs(unit->lease_time - unit->t2) / 2);
  ++unit->t2_repeats;
}

void enable_dhcp(dhcp_unit* unit) {
  dhcp_event(unit, kQuvNetDhcpEventAddressChange, 0);
  uint32_t flags = unit->param.flags;
  uint32_t autoip = quvNetHtonl(unit->autoip_address);
  uint32_t autoip_mask = quvNetHtonl(unit->autoip_netmask);
  bool autoip_installed = unit->autoip_state == kQuvNetDhcpAutoipInstalled;
  if (!(flags & kQuvNetDhcpFlagLinkLocalAlso)) {
    if (autoip_installed) {
      quvNetConfigDelIfaddr(unit->interface);
      if ((unit->flags & kUnitMulticastRoute) && unit->mroute_address == unit->autoip_address) {
        quvNetConfigDelMRoute(&autoip);
        unit->flags &= ~kUnitMulticastRoute;
      }
    }
    // Selection never starts again, and one still probing must not install its address later.
    unit->autoip_state = kQuvNetDhcpAutoipGivenUp;
    unit->timer_autoip = dhcp_timecan(&g_dhcpc.timers, unit->timer_autoip);
  }
  uint32_t address = quvNetHtonl(unit->address), netmask = quvNetHtonl(unit->netmask);
  quvNetConfigSetIfaddr(unit->interface, &address, nullptr, &netmask);
  // Setting the lease's address removes the others: the kept link-local one goes back.
  if ((flags & kQuvNetDhcpFlagLinkLocalAlso) && autoip_installed)
    quvNetConfigAddIfaddr(unit->interface, &autoip, nullptr, &autoip_mask);
  if (!(flags & kQuvNetDhcpFlagKeepRoute)) {
    if (unit->router) {
      uint32_t router = quvNetHtonl(unit->router);
      quvNetConfigSetDefaultRoute(&router);
    }
    QuvNetInAddr dns[2];
    if (flags & kQuvNetDhcpFlagOwnDns) {
      dns[0].s_addr = unit->param.dns1;
      dns[1].s_addr = unit->param.dns2;
    } else {
      dns[0].s_addr = quvNetHtonl(unit->dns1);
      dns[1].s_addr = quvNetHtonl(unit->dns2);
    }
    quvNetSetDnsInfoToKernel(dns, 0);
    if (!(unit->flags & kUnitMulticastRoute)) {
      quvNetConfigAddMRoute(&address);
      unit->flags |= kUnitMulticastRoute;
      unit->mroute_address = unit->address;
    }
  }
  dhcp_event(unit, kQuvNetDhcpEventBound, 0);
}

// 500 ms passed without another station answering for the offered address.
void dhcp_arp_timeout(dhcp_unit* unit) {
  if (unit->state != kQuvNetDhcpStateRequesting) return;
  unit->state = kQuvNetDhcpStateBound;
  // A bound lease ends the NAKs' back-off.
  dhcp_hold_of(unit->interface)->nak_wait_ms = 0;
  unit->address = unit->work.address;
  unit->netmask = unit->work.netmask;
  unit->router = unit->work.router;
  unit->dns1 = unit->work.dns1;
  unit->dns2 = unit->work.dns2;
  unit->server_id = unit->work.server_id;
  unit->lease_time = unit->work.lease_time;
  unit->t1 = unit->work.t1;
  unit->t2 = unit->work.t2;
  enable_dhcp(unit);
  set_lease_timeouts(unit);
}

// Another station answered for the offered address.
void dhcp_check_arp_reply(dhcp_unit* unit) {
  if (unit->state != kQuvNetDhcpStateRequesting) return;
  unit->timer_arp = dhcp_timecan(&g_dhcpc.timers, unit->timer_arp);
  unit->timer_main = dhcp_timecan(&g_dhcpc.timers, unit->timer_main);
  Extra e;
  e.requested = unit->work.address;
  e.server_id = unit->work.server_id;
  dhcp_snd_msg(unit, kDhcpDecline, 0, kBroadcast, e);
  HoldDiscovery(unit, kDeclineWaitMs);
  dhcp_event(unit, kQuvNetDhcpEventLost, kQuvNetDhcpErrorAddressInUse);
  unit->state = kQuvNetDhcpStateInit;
  dhcp_init(unit);
}

// A NAK from the server in use: discovery again, at once after the first since the last lease,
// later after each further one.
void dhcp_nak(dhcp_unit* unit) {
  dhcp_hold* h = dhcp_hold_of(unit->interface);
  if (h->nak_wait_ms) HoldDiscovery(unit, h->nak_wait_ms);
  h->nak_wait_ms =
      h->nak_wait_ms ? std::min(2 * h->nak_wait_ms, kNakLongestWaitMs) : kNakFirstWaitMs;
  if (unit->state == kQuvNetDhcpStateRequesting) unit->state = kQuvNetDhcpStateInit;
  dhcp_init(unit);
}

// The netmask of an address's class.
uint32_t ClassNetmask(uint32_t address) {
  switch (address >> 30) {
    case 3: return 0xFFFFFF00u;
    case 2: return 0xFFFF0000u;
    default: return 0xFF000000u;
  }
}

void TakeOffer(dhcp_unit* unit, const DhcpHeader& h, const dhcp_lease& offer) {
  // An address no host can have is refused as if the offer had not come.
  if (!IsHostAddress(h.yiaddr, offer.netmask)) {
    LogRefused("offered address", h.yiaddr, offer.server_id, "refused");
    return;
  }
  if (unit->work.address && unit->work.address != h.yiaddr) {
    // Not the address asked for: the following discoveries ask for none.
    unit->param.requested_address = 0;
    return;
  }
  if (!offer.server_id) return;
  unit->work = offer;
  unit->work.address = h.yiaddr;
  unit->work.t1 = unit->work.t2 = 0;
  unit->discover_tries = 0;
  unit->timer_main = dhcp_timecan(&g_dhcpc.timers, unit->timer_main);
  unit->retransmitting = true;
  unit->requests_sent = 0;
  unit->state = kQuvNetDhcpStateRequesting;
  dhcp_retransmit(unit);
}

void TakeSelectingAck(dhcp_unit* unit, const dhcp_lease& ack) {
  if (unit->timer_arp || !ack.server_id) return;
  // A refused ACK leaves the working lease as it was.
  dhcp_lease w = unit->work;
  if (!set_leasetimes(&w, ack)) return;
  if (!w.netmask) w.netmask = ack.netmask;
  if (!w.netmask) w.netmask = ClassNetmask(w.address);
  if (!w.router) w.router = ack.router;
  if (!w.dns1) w.dns1 = ack.dns1;
  if (!w.dns2) w.dns2 = ack.dns2;
  w.server_id = ack.server_id;
  // The netmask known at last may make the address its subnet's network or broadcast address.
  if (!IsHostAddress(w.address, w.netmask)) {
    LogRefused("offered address", w.address, w.server_id, "refused");
    return;
  }
  // A router no host can be is left out: the default route would lead nowhere (or to loopback).
  const bool router_on_subnet = (w.router & w.netmask) == (w.address & w.netmask);
  if (w.router && !IsHostAddress(w.router, router_on_subnet ? w.netmask : 0)) {
    LogRefused("offered router", w.router, w.server_id, "left out");
    w.router = 0;
  }
  unit->work = w;
  arp_snd_request(unit, unit->address, unit->work.address);
  unit->timer_arp = dhcp_arm(arp_expired, unit, kConflictCheckMs);
}

// A NAK counts when it comes from the server in use (its identifier, else its siaddr).
bool FromWorkingServer(const dhcp_unit* unit, const DhcpHeader& h, const dhcp_lease& nak) {
  return (nak.server_id ? nak.server_id : h.siaddr) == unit->work.server_id;
}

}  // namespace

uint8_t dhcp_parse_server_options(const uint8_t* message, int length, dhcp_lease* out) {
  *out = dhcp_lease{};
  uint8_t type = 0;
  dhcp_walk_options(message, length, [&](uint8_t code, const uint8_t* d, int n) {
    switch (code) {
      case kOptNetmask:
        if (n == 4) out->netmask = dhcp_get32(d);
        break;
      case kOptRouter:
        if (n >= 4) out->router = dhcp_get32(d);
        break;
      case kOptDns:
        if (n >= 4) out->dns1 = dhcp_get32(d);
        if (n >= 8) out->dns2 = dhcp_get32(d + 4);
        break;
      case kOptLeaseTime:
        if (n == 4) out->lease_time = dhcp_get32(d);
        break;
      case kOptMessageType:
        if (n == 1) type = d[0];
        break;
      case kOptServerId:
        if (n == 4) out->server_id = dhcp_get32(d);
        break;
      case kOptT1:
        if (n == 4) out->t1 = dhcp_get32(d);
        break;
      case kOptT2:
        if (n == 4) out->t2 = dhcp_get32(d);
        break;
      default: break;
    }
  });
  return type;
}

bool set_leasetimes(dhcp_lease* lease, const dhcp_lease& ack) {
  uint32_t total = ack.lease_time;
  uint32_t t1 = (ack.t1 != 0 && ack.t1 < total) || ack.t1 == kInfinite ? ack.t1 : total / 2;
  uint32_t t2 = (ack.t2 > t1 && ack.t2 < total) || ack.t2 == kInfinite
                    ? ack.t2
                    : (total / 4) * 3 + t1 / 4;
  // Refused as a whole: the working lease keeps its times.
  if (total == 0 || t1 == 0 || t2 == 0) return false;
  lease->lease_time = total;
  lease->t1 = t1;
  lease->t2 = t2;
  return true;
}

void dhcp_cancel_all(dhcp_unit* unit) {
  dhcp_timer_list* list = &g_dhcpc.timers;
  unit->timer_main = dhcp_timecan(list, unit->timer_main);
  unit->timer_t1 = dhcp_timecan(list, unit->timer_t1);
  unit->timer_t2 = dhcp_timecan(list, unit->timer_t2);
  unit->timer_arp = dhcp_timecan(list, unit->timer_arp);
  unit->timer_autoip = dhcp_timecan(list, unit->timer_autoip);
}

namespace {

// `dhcp_init`; `pause_over`: the pause of the interface after a NAK or a DECLINE has ended.
void Reinit(dhcp_unit* unit, bool pause_over) {
  unit->address = unit->netmask = unit->router = unit->dns1 = unit->dns2 = 0;
  unit->work = dhcp_lease{};
  unit->server_id = unit->lease_time = unit->t1 = unit->t2 = 0;
  unit->retransmitting = false;
  unit->requests_sent = 0;
  unit->timer_main = dhcp_timecan(&g_dhcpc.timers, unit->timer_main);
  unit->timer_t1 = dhcp_timecan(&g_dhcpc.timers, unit->timer_t1);
  unit->timer_t2 = dhcp_timecan(&g_dhcpc.timers, unit->timer_t2);
  unit->work.address = quvNetNtohl(unit->param.requested_address);
  switch (unit->state) {
    case kQuvNetDhcpStateBound:
    case kQuvNetDhcpStateRenewing:
    case kQuvNetDhcpStateRebinding:
      unit->state = kQuvNetDhcpStateInit;
      unit->xid = get_new_xid(unit);
      unit->discover_tries = kDiscoverTriesAfterLoss;
      dhcp_event(unit, kQuvNetDhcpEventLost, kQuvNetDhcpErrorLeaseLost);
      break;
    case kQuvNetDhcpStateInit: unit->xid = get_new_xid(unit); break;
    default: break;  // repeated discoveries keep their transaction id
  }
  uint32_t flags = unit->param.flags;
  if (flags & (kQuvNetDhcpFlagLinkLocalOnly | kQuvNetDhcpFlagLinkLocalAlso)) start_autoip(unit);
  if (flags & kQuvNetDhcpFlagLinkLocalOnly) return;
  // After a NAK or a DECLINE on the interface, also one seen by an earlier unit, the DISCOVER
  // waits; nothing that comes meanwhile is taken (the init state takes nothing).
  const int64_t wait = pause_over ? 0 : HeldMs(unit);
  if (wait > 0) {
    unit->state = kQuvNetDhcpStateInit;
    unit->timer_main = dhcp_arm(hold_expired, unit, wait);
    return;
  }
  dhcp_discover(unit);
}

void dhcp_init_after_pause(dhcp_unit* unit) { Reinit(unit, true); }

}  // namespace

void dhcp_init(dhcp_unit* unit) { Reinit(unit, false); }

void dhcp_discover(dhcp_unit* unit) {
  Extra e;
  e.requested = unit->work.address;
  dhcp_snd_msg(unit, kDhcpDiscover, 0, kBroadcast, e);
  int64_t wait;
  if (unit->discover_tries > 0) {
    --unit->discover_tries;
    wait = kShortWaitMs + Random() % kShortWaitSpreadMs;
  } else {
    start_autoip(unit);
    wait = kLongWaitMs;
  }
  unit->state = kQuvNetDhcpStateSelecting;
  unit->timer_main = dhcp_arm(main_expired, unit, wait);
}

void dhcp_recv(uint8_t* data, int length, int ifindex) {
  if (length < kDhcpMinMessage) return;
  DhcpHeader h;
  dhcp_read_header(data, &h);
  if (h.op != kBootReply || h.htype != 1 || h.hlen != 6) return;
  dhcp_unit* unit = g_dhcpc.first;
  while (unit && !(unit->xid == h.xid && unit->ifindex == ifindex)) unit = unit->next;
  if (!unit || !dhcp_has_cookie(data, length)) return;
  dhcp_lease m;
  uint8_t type = dhcp_parse_server_options(data, length, &m);
  if (!type) return;
  switch (unit->state) {
    case kQuvNetDhcpStateSelecting:
      if (type == kDhcpOffer) TakeOffer(unit, h, m);
      break;
    case kQuvNetDhcpStateRequesting:
      if (type == kDhcpNak && !unit->timer_arp && FromWorkingServer(unit, h, m)) {
        dhcp_nak(unit);
      } else if (type == kDhcpAck) {
        TakeSelectingAck(unit, m);
      }
      break;
    case kQuvNetDhcpStateRenewing:
    case kQuvNetDhcpStateRebinding: {
      bool rebinding = unit->state == kQuvNetDhcpStateRebinding;
      if (type == kDhcpAck) {
        if (rebinding && !m.server_id) break;
        if (!set_leasetimes(&unit->work, m)) break;
        if (rebinding) unit->work.server_id = m.server_id;
        bind_new_times(unit);
      } else if (type == kDhcpNak && FromWorkingServer(unit, h, m)) {
        dhcp_nak(unit);
      }
      break;
    }
    default: break;  // bound: nothing is expected
  }
}

void arp_recv(const uint8_t* data, int length, int ifindex) {
  if (length < kArpPayloadSize) return;
  if (data[0] != 0 || data[1] != 1 || data[2] != 0x08 || data[3] != 0x00 || data[4] != 6 ||
      data[5] != 4)
    return;
  const uint8_t* sender_hw = data + 8;
  uint32_t sender = dhcp_get32(data + 14), target = dhcp_get32(data + 24);
  for (dhcp_unit* unit = g_dhcpc.first; unit; unit = unit->next) {
    // Another station, on the unit's own link.
    if (std::memcmp(unit->hwaddr, sender_hw, 6) == 0 || unit->ifindex != ifindex) continue;
    bool autoip = autoip_conflicts(unit, sender, target);
    bool lease = unit->work.address != 0 && sender == unit->work.address;
    if (autoip) autoip_check_arp_reply(unit);
    if (lease) dhcp_check_arp_reply(unit);
    if (autoip || lease) return;
  }
}

void dhcp_release(dhcp_unit* unit) {
  Extra e;
  e.server_id = unit->server_id;
  dhcp_snd_msg(unit, kDhcpRelease, unit->work.address, unit->server_id, e);
}

void arp_snd_request(dhcp_unit* unit, uint32_t sender, uint32_t target) {
  // Shaped like the alias request: the name, then the two addresses as socket addresses.
  uint8_t req[kArpRequestSize] = {};
  std::strncpy(reinterpret_cast<char*>(req), quvNetGetIfName(unit->interface), 15);
  uint32_t s = quvNetHtonl(sender), t = quvNetHtonl(target);
  std::memcpy(req + 16 + 4, &s, 4);
  std::memcpy(req + 32 + 4, &t, 4);
  quvNetIoctl(g_dhcpc.arp_socket, kIoctlArpRequest, req);
}
