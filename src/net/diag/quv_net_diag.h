// The socket library's diagnostics printers: interfaces with their addresses, flags, link and
// counters, the DNS servers, the memory pools and statistics, the IPv4 route table and the
// library's socket table, in the style of the classic ifconfig and netstat tools. The text goes
// to standard output through the platform's formatted print; it is for people.
//
// The printers work on plain views of the library's records, so that what they print does not
// depend on where the figures came from; the libnet_show_* calls gather the views from the
// library and the kernel and print them. The bandwidth-control records are the platform's
// (platform/bwctl.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/libnet/quv_net.h"
#include "net/libnet/quv_net_if.h"
#include "platform/bwctl.h"
#include "platform/iflist.h"

namespace quv::net::diag {

// --- Interfaces -------------------------------------------------------------------------------

enum InterfaceType : int {
  kTypeNone = 0,  // no "Type:" line
  kTypeEthernet = 1,
  kTypeWlan = 2,
  kTypeBt = 3,
  kTypePhone = 4,
};

// Interface flags are the records' (platform::iflist::kIfFlag*), with the main-interface mark.
inline constexpr uint32_t kIffMain = 0x800000;

struct AddressEntry {  // network order
  uint32_t address;
  uint32_t destination;
  uint32_t broadcast;
  uint32_t netmask;
};

struct Traffic {
  uint64_t packets, bytes, errors, dropped;
  uint64_t emulation[2];
  uint64_t bcast_packets, bcast_bytes;
  uint64_t mcast_packets, mcast_bytes;
  int32_t rate, rate_peak;  // bits per second
};

struct InterfaceView {
  char name[16];
  char peer_name[16];  // the other end of a point-to-point link
  int32_t index;
  int32_t type;  // InterfaceType
  uint8_t hwaddr[6];
  AddressEntry addresses[2];
  uint32_t flags;
  int32_t mtu, mtu_max;
  uint32_t link;  // bit 0 link present; 0x10/0x20/0x40 speed, bit 1 full duplex; bit 2 ignored
  Traffic rx, tx;
  int32_t seconds;
};

// One interface as show_interface prints it.
void PrintInterface(const InterfaceView& view);
// The link word as text ("(no link)", "100BaseTX Full Duplex", ...) into a buffer of 32 bytes.
void LinkText(uint32_t link, char* buffer, size_t size);

// DNS servers; null when they could not be read.
void PrintNameservers(const QuvNetInAddr* servers /* two */);

// --- Pools and statistics ---------------------------------------------------------------------

struct PoolView {
  int32_t id;
  bool in_use;
  int32_t free_size, free_min;
  char name[32];
};
struct StatisticsView {
  int32_t kernel_free, kernel_min;
  int32_t libnet_free, libnet_min;
  int32_t eth0_tx, eth0_rx;
  int32_t wlan0_tx, wlan0_rx;
};
// The "pool" block for the 32 pool ids, then the statistics (null: "No statistics found.").
void PrintStatistics(const PoolView* pools, int count, const StatisticsView* statistics);
// The pools 3000 to 3031 as the library holds them now.
int CollectPools(PoolView* out, int count);

// --- Routes -----------------------------------------------------------------------------------

// Route flag letters in print order.
struct RouteFlagLetter {
  uint32_t bit;
  char letter;
};
extern const RouteFlagLetter kRouteFlagLetters[20];

// One route in the kernel's terms: its interface name and the socket address records as the
// kernel gave them (own length byte first; a length of 0 means absent).
struct RouteView {
  const char* ifname;
  const uint8_t* destination;
  const uint8_t* netmask;
  const uint8_t* gateway;
  uint32_t flags;
};
// The prefix length of a netmask's address bytes: -1 when it is not contiguous.
int CountPrefixLength(const uint8_t* bytes, size_t length);
void PrintRouteHeader();
// One route line (at most 127 characters) into `line` (kRouteLineSize bytes), and printed.
inline constexpr size_t kRouteLineSize = 128;
void FormatRoute(const RouteView& route, char* line);
void PrintRoute(const RouteView& route);

// --- Gathering the views -----------------------------------------------------------------------

// The printers' view of a kernel interface record. The record's link word only tells whether a
// carrier is present, and it counts no broadcast, emulation or multicast bytes: those print as 0.
void ViewInterface(const QuvNetIfRecord& record, InterfaceView* view);

// --- Sockets ----------------------------------------------------------------------------------

void PrintSocketHeader();
void PrintSocket(const QuvNetSockInfo& info);

// --- Bandwidth-control policies ----------------------------------------------------------------

// One direction's emulation data as the policy record holds it.
using EmulationView = QuvNetEmulationData;
inline constexpr uint32_t kPolicyFlagSet = platform::bwctl::kPolicyFlagSet;
inline constexpr uint32_t kPolicyFlagShare = platform::bwctl::kPolicyFlagShare;
struct PolicyView {
  int32_t policy;
  uint32_t flags;
  int32_t option_number;
  EmulationView send, recv;
};
// A process's header line ("*" marks the current one when the list has several).
void PrintProcessHeader(uint32_t process, bool current_of_several);
void PrintPolicy(const PolicyView& policy);
// The printers' view of a policy record.
PolicyView ViewPolicy(const QuvNetBandwidthPolicy& record);

}  // namespace quv::net::diag

// The printers' entry points, run by the library's show calls under the library lock with the
// pool whose id is given (0: the main pool) for their scratch memory. 0x80410109 for a pool that
// does not exist, before anything is printed.
//
// Interfaces, then DNS servers, pools and statistics: 0.
int libnet_show_ifconfig(int pool_id);
// The IPv4 route table: 0.
int libnet_show_route(int pool_id);
// The socket table: 0, a negative socket-library code when the socket list cannot be read, or
// 0x804101C9 when the pool has no room for it.
int libnet_show_netstat(int pool_id);
// The bandwidth-control policies: 0..15 of every process in the kernel's process list, then
// 16..19 of process 0. The last policy read's result (0 or positive); the process list's or a
// process policy's negative code when that read fails (the listing stops there; a failed read of
// 16..19 is left out and the listing goes on); 0 after "No memory" when the pool has no room.
int libnet_show_policy(int pool_id);

// The socket library's show calls: the printers with the main pool, or with the given pool
// (0x80410116 for 0), under the library lock.
int quvNetShowIfconfig();
int quvNetShowRoute();
int quvNetShowNetstat();
int quvNetShowPolicy();
int quvNetShowIfconfigWithMemory(int pool_id);
int quvNetShowRouteWithMemory(int pool_id);
int quvNetShowNetstatWithMemory(int pool_id);
int quvNetShowPolicyWithMemory(int pool_id);
