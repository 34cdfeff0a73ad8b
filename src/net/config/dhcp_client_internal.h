// The DHCP client's state, shared by its files: the public calls and the client's life
// (dhcp_client.cc), the protocol (dhcp_client_protocol.cc) and link-local selection
// (dhcp_autoip.cc). Everything here runs under the client lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/config/dhcp_common.h"

// The lease as a server message carries it (host order; 0 where absent).
struct dhcp_lease {
  uint32_t address;
  uint32_t netmask;
  uint32_t router;
  uint32_t dns1;
  uint32_t dns2;
  uint32_t server_id;
  uint32_t lease_time;
  uint32_t t1;
  uint32_t t2;
};

// One started interface.
struct dhcp_unit {
  dhcp_unit* next;
  dhcp_unit* prev;
  int interface;
  const char* hostname;  // into param; length counts the NUL, 0 = none
  int hostname_length;
  const char* vendor_class;
  int vendor_class_length;
  // The values in effect (host order).
  uint32_t address;
  uint32_t netmask;
  uint32_t router;
  uint32_t dns1;
  uint32_t dns2;
  uint32_t autoip_address;
  uint32_t autoip_netmask;
  uint8_t hwaddr[6];
  int ifindex;
  QuvNetDhcpCallback callback;
  void* argument;
  QuvNetDhcpParam param;
  uint32_t state;
  uint32_t autoip_state;
  dhcp_timer* timer_main;  // discovery retry, request retransmission, lease end
  dhcp_timer* timer_t1;
  dhcp_timer* timer_t2;
  dhcp_timer* timer_arp;  // the conflict check
  dhcp_timer* timer_autoip;
  dhcp_lease work;  // at discovery start its address is the requested address
  uint32_t xid;
  uint32_t server_id;  // bound
  uint32_t lease_time;
  uint32_t t1;
  uint32_t t2;
  bool retransmitting;
  int requests_sent;
  int discover_tries;
  int t1_repeats;
  int t2_repeats;
  int autoip_probes;
  int autoip_conflict_count;  // candidates another station held or probed (counted up to ten)
  uint32_t autoip_seed;
  uint32_t flags;            // kUnitMulticastRoute
  uint32_t mroute_address;   // the address the multicast route was added through (host order)
};

inline constexpr uint32_t kUnitMulticastRoute = 0x1;
inline constexpr int kDiscoverTriesAtStart = 15;
inline constexpr int kDiscoverTriesAfterLoss = 3;

// What outlives a unit on its interface, so that a unit that connection control starts again
// keeps the pace: the earliest time of the next DISCOVER after a NAK or a DECLINE, and the wait
// that the next NAK brings (0 for the first since the interface's last lease).
struct dhcp_hold {
  int64_t discover_at_us;  // monotonic
  int64_t nak_wait_ms;
};
// The interface's record (interfaces outside the library's numbers share one).
dhcp_hold* dhcp_hold_of(int interface);
// Forgets every interface's record.
void dhcp_hold_clear();

// The client (one per process).
struct dhcp_client {
  QuvNetThreadParam thread;
  dhcp_unit* first;
  dhcp_unit* last;
  dhcp_timer_list timers;
  int dhcp_socket;
  int arp_socket;
  int epoll;
  unsigned thread_id;
  dhcp_mb* buffer;
  dhcp_dispatcher dispatcher;
};

extern dhcp_client g_dhcpc;
// The state word (kDhcp* bits).
extern std::atomic<uint32_t> g_dhcpc_flags;

// The function of one of the unit's timers: it drops the unit's handle (the record is reused once
// it has run), then runs the step.
template <dhcp_timer* dhcp_unit::*Slot, void (*Step)(dhcp_unit*)>
void dhcp_unit_timer(void* argument) {
  auto* unit = static_cast<dhcp_unit*>(argument);
  unit->*Slot = nullptr;
  Step(unit);
}

// --- dhcp_client.cc ----------------------------------------------------------------------------

// Reports an event to the unit's callback with the in-callback mark set.
void dhcp_event(dhcp_unit* unit, int event, int code);
// The wake-up of the client's timers.
void dhcp_wake_client();
dhcp_timer* dhcp_arm(dhcp_timer_fn function, void* argument, int64_t milliseconds);

// --- dhcp_client_protocol.cc -------------------------------------------------------------------

void dhcp_init(dhcp_unit* unit);
void dhcp_discover(dhcp_unit* unit);
// A datagram from the DHCP socket that came in on kernel interface ifindex.
void dhcp_recv(uint8_t* data, int length, int ifindex);
// An ARP payload from the ARP socket that came in on kernel interface ifindex.
void arp_recv(const uint8_t* data, int length, int ifindex);
void dhcp_release(dhcp_unit* unit);
// Cancels every timer of the unit.
void dhcp_cancel_all(dhcp_unit* unit);
// Asks the kernel for an ARP request on the unit's interface (addresses in host order).
void arp_snd_request(dhcp_unit* unit, uint32_t sender, uint32_t target);
// Reads the options of a server message into a lease record; the message type or 0.
uint8_t dhcp_parse_server_options(const uint8_t* message, int length, dhcp_lease* out);
// Lease, T1 and T2 of an ACK into `lease`; false when they are refused.
bool set_leasetimes(dhcp_lease* lease, const dhcp_lease& ack);

// --- dhcp_autoip.cc ----------------------------------------------------------------------------

void start_autoip(dhcp_unit* unit);
void autoip_check_arp_reply(dhcp_unit* unit);
// True when an ARP payload's addresses show the unit's candidate in use by another station.
bool autoip_conflicts(const dhcp_unit* unit, uint32_t sender, uint32_t target);
