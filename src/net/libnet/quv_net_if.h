// The socket library's view of the network interfaces and of kernel state: the fixed interface
// table, the kernel's interface list and counters, interface event callbacks, route and ARP
// tables, statistics, bandwidth control and packet capture in the libpcap file format.
// Conventions as in quv_net.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/libnet/quv_net.h"
#include "platform/iflist.h"  // QuvNetIfRecord (480 bytes), QuvNetConfigIfaddr, QuvNetBandwidth*

// --- Result codes ------------------------------------------------------------------------------

inline constexpr int32_t kQuvNetErrorNoRegistration = QuvNetErrnoCode(2);  // 0x80410102
inline constexpr int32_t kQuvNetErrorAborted = kQuvNetErrorInterrupted;   // 0x80410104

// --- Interfaces --------------------------------------------------------------------------------

inline constexpr int kQuvNetIfCount = 10;
inline constexpr int kQuvNetIfAll = -1;
enum : int {
  kQuvNetIfLoopback = 0,
  kQuvNetIfEth0 = 1,
  kQuvNetIfEth1 = 2,
  kQuvNetIfDbg0 = 3,
  kQuvNetIfWlan0 = 4,
  kQuvNetIfWlan1 = 5,
  kQuvNetIfGbe0 = 6,
  kQuvNetIfBt0 = 7,
  kQuvNetIfPhone0 = 8,
  kQuvNetIfPppoe0 = 9,
};

// Counter increments since the previous read: sixteen 64-bit counters, then one 32-bit.
struct QuvNetIfCounters {
  uint64_t counters[16];
  uint32_t counter32;
} __attribute__((packed));
static_assert(sizeof(QuvNetIfCounters) == 132);
static_assert(offsetof(QuvNetIfCounters, counter32) == 128);

// "" with errno 22 for a number outside 0..9.
const char* quvNetGetIfName(int ifNumber);
// -1: number of records written to out (count records at most). One interface: 1 found (record
// copied when out is not null; count must then be 1), 0 absent (out null and count 0 tests).
int quvNetGetIfList(int ifNumber, QuvNetIfRecord* out, int count);
int quvNetGetIfListOnce(int ifNumber, QuvNetIfCounters* out, int count);
// which 1: numbers 0..9 present; which 0: 1..8 only.
int quvNetGetIfnameNumList(int* out, int count, unsigned which);
// The hardware address of eth0.
int quvNetGetMacAddress(uint8_t* hwaddr, int flags);

// --- Interface event callbacks -------------------------------------------------------------------

using QuvNetEventCallback = uint64_t (*)(int ifNumber, uint64_t events, void* argument,
                                         void* wait_record);

int quvNetEventCallbackCreate(int ifNumber, QuvNetEventCallback callback, void* argument,
                              int reserved);
int quvNetEventCallbackDestroy(int ifNumber, int reserved);
int quvNetEventCallbackWaitCB(int timeout_us, void* wait_record, int reserved);
int quvNetEventCallbackGetError(int ifNumber, unsigned* status, int reserved);

// --- Routes, ARP and statistics ------------------------------------------------------------------

// One route (196 bytes).
struct QuvNetRouteInfo {
  char ifname[16];
  uint8_t destination[56];
  uint8_t netmask[56];
  uint8_t gateway[56];
  uint32_t index;
  uint32_t flags;
  uint32_t mtu;
};
static_assert(sizeof(QuvNetRouteInfo) == 196);
static_assert(offsetof(QuvNetRouteInfo, destination) == 16);
static_assert(offsetof(QuvNetRouteInfo, netmask) == 72);
static_assert(offsetof(QuvNetRouteInfo, gateway) == 128);
static_assert(offsetof(QuvNetRouteInfo, index) == 184);
static_assert(offsetof(QuvNetRouteInfo, flags) == 188);
static_assert(offsetof(QuvNetRouteInfo, mtu) == 192);
inline constexpr int kQuvNetRouteDefaultOnly = 0x1;
inline constexpr uint32_t kQuvNetRouteFlagGateway = 0x2;

// An IPv4 address and the hardware address that the ARP lookup fills.
struct QuvNetArpInfo {
  QuvNetInAddr address;
  uint8_t hwaddr[6];
};
static_assert(sizeof(QuvNetArpInfo) == 12);
inline constexpr unsigned kQuvNetArpNoPing = 0x1;
inline constexpr unsigned kQuvNetArpPingNoWait = 0x2;

struct QuvNetStatisticsInfo {
  uint32_t kernel[2];  // the kernel item's second word, then its first
  uint32_t zero[2];
  int32_t pool_free;
  int32_t pool_min_free;
};
static_assert(sizeof(QuvNetStatisticsInfo) == 24);
static_assert(offsetof(QuvNetStatisticsInfo, pool_free) == 16);

int quvNetGetRouteInfo(int family, QuvNetRouteInfo* out, int count, int flags);
QuvNetRouteInfo* quvNetAllocateAllRouteInfo(int ifNumber, int* count);
int quvNetFreeAllRouteInfo(QuvNetRouteInfo* routes);
// The ARP lookup, pinging the address once when it is not in the table yet (flags above).
int quvNetGetArpInfo(QuvNetArpInfo* info, unsigned flags);
int quvNetGetStatisticsInfo(QuvNetStatisticsInfo* out, int flags);

// Bandwidth control. A policy is selected by its number (0..19) and process; the get call fills
// the record whose number and process the caller set.
int quvNetBandwidthControlSetPolicy(const QuvNetBandwidthPolicy* policy, int flags);
int quvNetBandwidthControlGetPolicy(QuvNetBandwidthPolicy* policy, int flags);
int quvNetBandwidthControlSetDefaultParam(const void* param32, int flags);
int quvNetBandwidthControlGetDefaultParam(void* param32, int flags);
int quvNetBandwidthControlSetIfParam(int ifNumber, const void* param32, int flags);
int quvNetBandwidthControlGetIfParam(int ifNumber, void* param32, int flags);

// --- Packet capture (libpcap file format) --------------------------------------------------------

enum : int {
  kQuvNetDumpEth0 = 1,
  kQuvNetDumpWlan0 = 2,
  kQuvNetDumpWlan1 = 4,
};
inline constexpr int kQuvNetDumpNonBlocking = 0x20;  // read flag in
inline constexpr int kQuvNetDumpDropped = 0x40;      // read flag out
inline constexpr int kQuvNetPcapHeaderSize = 24;
inline constexpr int kQuvNetPcapRecordHeaderSize = 16;

int quvNetDumpCreate(const char* name, int buffer_length, int flags);
int quvNetDumpRead(int id, void* buffer, int size, int* flags);
int quvNetDumpDestroy(int id);
int quvNetDumpAbort(int id, int value);

// --- Start-up ----------------------------------------------------------------------------------

// Hands the first "nameserver" of "/etc/resolv.conf" to the kernel's DNS-server record (the
// second server cleared); a file without one, or none at all, changes nothing. Always 0.
// quvNetInit runs it once.
int ___quv_net_ctl_set_dns();
