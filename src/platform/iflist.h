// The original platform's interface calls, implemented on Linux over rtnetlink: `netgetiflist`
// and its 480-byte interface record, the kernel's interface-event descriptors fed by a netlink
// monitor, the interface requests (flags, MTU, addresses), the kernel's statistics item and the
// bandwidth-control records (bwctl.h).
//
// Conventions as in net.h: results >= 0 on success, the negated platform error number on
// failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bwctl.h"

// One IPv4 address entry of an interface: address, destination, broadcast, netmask (network
// order).
struct QuvNetConfigIfaddr {
  uint32_t address;
  uint32_t destination;
  uint32_t broadcast;
  uint32_t netmask;
};
static_assert(sizeof(QuvNetConfigIfaddr) == 16);

// The kernel's interface record as `netgetiflist` writes it. The name, index, flag byte, hardware
// address, sixteen 64-bit counters and the 32-bit counter sit where the socket library reads them.
// The other fields are this platform's choice, placed in the gaps:
//   flags      Linux interface flags translated to the platform's (kIfFlag*)
//   mtu        the interface MTU
//   type       link type: 6 Ethernet, 24 loopback, 23 point-to-point, 1 other
//   link       1 when the carrier is present (IFF_LOWER_UP), else 0
//   addresses  the first two IPv4 addresses (zero entries when fewer)
//   peer       the name of a veth peer when the kernel names it ("" otherwise)
//   rates      bytes per second sent and received since the previous listing, and their peaks
//   uptime_s   seconds since the interface was first listed with its carrier up (0 while down)
// counters[] holds the first sixteen fields of Linux's link statistics in their order (packets
// in, packets out, bytes in, bytes out, errors in, errors out, drops in, drops out, multicast,
// collisions, length, overrun, CRC, frame, FIFO and missed errors); counter32 holds the number
// of carrier changes. flag_byte has kIfRecordCountersRestarted in the first listing (of the
// namespace) after the interface was made again under its name or its counters went back.
struct QuvNetIfRecord {
  char name[16];
  uint32_t flags;
  uint32_t mtu;
  uint32_t type;
  uint32_t link;
  uint32_t index;
  uint8_t reserved1[38];
  uint8_t flag_byte;  // kIfRecordCountersRestarted
  uint8_t reserved2[5];
  uint8_t hwaddr[6];
  uint8_t reserved3[10];
  uint64_t counters[16];
  QuvNetConfigIfaddr addresses[2];
  char peer[16];
  uint32_t tx_rate;
  uint32_t rx_rate;
  uint32_t tx_rate_peak;
  uint32_t rx_rate_peak;
  uint64_t uptime_s;
  uint8_t reserved4[64];
  uint32_t counter32;
  uint8_t reserved5[116];
};
static_assert(sizeof(QuvNetIfRecord) == 480);
static_assert(offsetof(QuvNetIfRecord, index) == 32);
static_assert(offsetof(QuvNetIfRecord, flag_byte) == 74);
static_assert(offsetof(QuvNetIfRecord, hwaddr) == 80);
static_assert(offsetof(QuvNetIfRecord, counters) == 96);
static_assert(offsetof(QuvNetIfRecord, addresses) == 224);
static_assert(offsetof(QuvNetIfRecord, counter32) == 360);

namespace platform::iflist {

inline constexpr uint8_t kIfRecordCountersRestarted = 0x04;
// Interface flags in the record (the platform's numbering).
enum : uint32_t {
  kIfFlagUp = 0x1,
  kIfFlagBroadcast = 0x2,
  kIfFlagLoopback = 0x8,
  kIfFlagPointToPoint = 0x10,
  kIfFlagRunning = 0x40,
  kIfFlagMulticast = 0x8000,
};
inline constexpr uint32_t kIfTypeOther = 1;
inline constexpr uint32_t kIfTypeEthernet = 6;
inline constexpr uint32_t kIfTypePpp = 23;
inline constexpr uint32_t kIfTypeLoopback = 24;

// Interface event bits posted to the event descriptors. On an interface's registration: the
// carrier came (kEventLinkUp) or went (kEventLinkDown); an up or down request completed; the
// request failed (the status word then holds the failure code). On the all-interfaces
// registration (index -1): an interface appeared or disappeared.
enum : uint64_t {
  kEventLinkUp = 0x01,
  kEventLinkDown = 0x02,
  kEventAttached = 0x01,
  kEventDetached = 0x02,
  kEventFailure = 0x04000000,
  kEventUpDone = 0x20000000,
  kEventDownDone = 0x40000000,
};

// `netcontrol` codes served here.
enum : int {
  kControlStatistics = 1,                // index -1; 16 bytes
  kControlEventRead = 0x10000002,        // 32-byte event record
  kControlEventRegister = 0x20000003,    // 8-byte {descriptor, reused}
  kControlEventAcknowledge = 0x20000005, // 32-byte event record
  kControlEventUnregister = 0x20000007,  // 8-byte {descriptor, reused}
  kControlPolicyWrite = 0x20000012,
  kControlPolicyRead = 0x10000012,
  kControlDefaultParamWrite = 0x20000025,
  kControlDefaultParamRead = 0x10000025,
  kControlProcessListRead = 0x10000026,
  kControlIfParamWrite = 0x20000027,
  kControlIfParamRead = 0x10000027,
};
inline constexpr size_t kPolicySize = sizeof(QuvNetBandwidthPolicy);
inline constexpr size_t kParamSize = 32;
inline constexpr size_t kProcessListSize = sizeof(QuvNetBandwidthProcessList);
inline constexpr size_t kStatisticsSize = 16;

// The kernel's event record.
struct EventRecord {
  uint32_t descriptor;
  uint32_t reused;
  uint8_t zero1[8];
  uint64_t value;  // pending bits when read; the callback's result when acknowledged
  uint32_t status;
  uint8_t zero2[4];
};
static_assert(sizeof(EventRecord) == 32);
static_assert(offsetof(EventRecord, value) == 16);
static_assert(offsetof(EventRecord, status) == 24);

// Interface requests (the platform's ioctl numbers) understood on IPv4 datagram sockets.
enum : uint32_t {
  kIoctlSetFlags = 0x80206910,   // 32-byte request: name, flags word
  kIoctlGetFlags = 0xC0206911,
  kIoctlDelAddress = 0x80206919, // 32-byte request: name
  kIoctlAddAlias = 0x8040691A,   // 64-byte request: name, address, broadcast, netmask
  kIoctlSetMtu = 0x80206934,     // 32-byte request: name, MTU
};

// `netgetiflist`: writes up to `count` records of the calling thread's namespace, in the kernel's
// index order; returns how many were written (or, with records null, how many there are).
int NetGetIfList(QuvNetIfRecord* records, int count);

// Creates an interface-event descriptor (an eventfd known to net::Close); returns it.
int EventDescriptorCreate(const char* name);

// The interface codes of `netcontrol`; -kEOPNOTSUPP for codes that are not served here.
int Control(int index, int code, void* record, unsigned size);
// The interface requests of the platform's ioctl on socket s; -kENOTTY for other requests.
int InterfaceIoctl(int s, uint32_t request, void* argument);

// A driver's own event (a plug event, a lost association): `bits` are posted to the
// registrations of the interface with kernel index `index` in the caller's namespace.
void PostDriverEvent(int index, uint64_t bits);

// Test hooks: the next up or down request on `name` (in the caller's namespace) fails its
// completion with `status` (a failure event instead of the completion event).
void InjectUpDownFailure(const char* name, uint32_t status);

}  // namespace platform::iflist
