// Link-local address selection (169.254.0.0/16) beside DHCP: a candidate drawn from the hardware
// address, three ARP requests 1 s apart, then the address is installed; another station that
// answers for the candidate, or probes for it, makes the unit draw another; after ten such
// conflicts, one candidate a minute (RFC 3927 2.2.1), so that a station claiming every candidate
// cannot make the unit probe without pause.
#include "net/config/dhcp_client_internal.h"
#include "net/config/quv_netconfig.h"

namespace {

constexpr uint32_t kLinkLocalNet = 0xA9FE0000u;  // 169.254.0.0
constexpr uint32_t kLinkLocalMask = 0xFFFF0000u;
constexpr int kProbesAfterFirst = 2;
constexpr int64_t kProbeIntervalMs = 1000;
constexpr int kMaxConflicts = 10;
constexpr int64_t kRateLimitIntervalMs = 60000;

uint32_t Random() {
  unsigned v = 0;
  quvNetGetRandom(&v);
  return v;
}

// The candidate of the unit's seed: its low 16 bits, never all zeros or all ones.
void generate_autoip_param(dhcp_unit* unit) {
  unit->autoip_probes = kProbesAfterFirst;
  uint32_t x = unit->autoip_seed & 0xFFFF;
  while (x == 0 || x == 0xFFFF) {
    unit->autoip_seed += Random();
    x = unit->autoip_seed & 0xFFFF;
  }
  unit->autoip_address = kLinkLocalNet | x;
  unit->autoip_netmask = kLinkLocalMask;
}

void autoip_retry(dhcp_unit* unit);
void autoip_send_request(dhcp_unit* unit);
constexpr dhcp_timer_fn autoip_expired = dhcp_unit_timer<&dhcp_unit::timer_autoip, autoip_retry>;
constexpr dhcp_timer_fn autoip_paused =
    dhcp_unit_timer<&dhcp_unit::timer_autoip, autoip_send_request>;

void autoip_send_request(dhcp_unit* unit) {
  if (unit->autoip_state != kQuvNetDhcpAutoipProbing) return;
  arp_snd_request(unit, unit->autoip_address, unit->autoip_address);
  unit->timer_autoip = dhcp_arm(autoip_expired, unit, kProbeIntervalMs);
}

void enable_autoip(dhcp_unit* unit) {
  dhcp_event(unit, kQuvNetDhcpEventAddressChange, 0);
  uint32_t address = quvNetHtonl(unit->autoip_address);
  uint32_t netmask = quvNetHtonl(unit->autoip_netmask);
  quvNetConfigAddIfaddr(unit->interface, &address, nullptr, &netmask);
  if (!(unit->flags & kUnitMulticastRoute)) {
    quvNetConfigAddMRoute(&address);
    unit->flags |= kUnitMulticastRoute;
    unit->mroute_address = unit->autoip_address;
  }
  bool only = unit->param.flags & kQuvNetDhcpFlagLinkLocalOnly;
  dhcp_event(unit, only ? kQuvNetDhcpEventBound : kQuvNetDhcpEventLinkLocal, 0);
}

void autoip_retry(dhcp_unit* unit) {
  // A lease may have ended the selection while this timer was due.
  if (unit->autoip_state != kQuvNetDhcpAutoipProbing) return;
  if (unit->autoip_probes > 0) {
    --unit->autoip_probes;
    autoip_send_request(unit);
    return;
  }
  unit->autoip_state = kQuvNetDhcpAutoipInstalled;
  enable_autoip(unit);
}

}  // namespace

void start_autoip(dhcp_unit* unit) {
  if (unit->autoip_state != kQuvNetDhcpAutoipNone) return;
  unit->autoip_state = kQuvNetDhcpAutoipProbing;
  uint32_t seed = 0;
  for (int i = 0; i < 6; ++i) seed += uint32_t(unit->hwaddr[i]) * (i % 2 ? 257 : 1);
  unit->autoip_seed = seed;
  generate_autoip_param(unit);
  autoip_send_request(unit);
}

bool autoip_conflicts(const dhcp_unit* unit, uint32_t sender, uint32_t target) {
  if (unit->autoip_state != kQuvNetDhcpAutoipProbing) return false;
  // The candidate in use by another station, or probed for by one.
  return sender == unit->autoip_address || (sender == 0 && target == unit->autoip_address);
}

void autoip_check_arp_reply(dhcp_unit* unit) {
  if (unit->autoip_state != kQuvNetDhcpAutoipProbing) return;
  unit->timer_autoip = dhcp_timecan(&g_dhcpc.timers, unit->timer_autoip);
  unit->autoip_seed = (unit->autoip_address & 0xFFFF) + Random();
  generate_autoip_param(unit);
  if (unit->autoip_conflict_count < kMaxConflicts) {
    ++unit->autoip_conflict_count;
    autoip_send_request(unit);
    return;
  }
  // Past the limit, a minute between candidates.
  unit->timer_autoip = dhcp_arm(autoip_paused, unit, kRateLimitIntervalMs);
}
