// DHCP client (`quvNetDhcp*`) and DHCP server (`quvNetDhcpd*`) of the network configuration
// library.
//
// The client obtains and keeps an IPv4 lease per interface, checks the offered address with ARP
// before binding it, falls back to a link-local address (169.254.0.0/16) when no server answers,
// installs the result in the kernel and reports its progress to a callback. One dispatcher thread
// ("QuvNetDhcp") serves every started interface; it exists from the first start to the last stop.
//
// The server hands out up to 16 addresses above its own on one interface for 60-second leases
// (the access point's network); one server runs at a time, on its thread "QuvNetDhcpd".
//
// Interfaces are the socket library's numbers (quv_net_if.h). Results: 0 or a code below, or a
// socket library code passed through.
#pragma once

#include <cstddef>
#include <cstdint>

// --- Result codes ------------------------------------------------------------------------------

// Codes of event kQuvNetDhcpEventLost.
inline constexpr int32_t kQuvNetDhcpErrorAddressInUse = int32_t(0x80411503);  // DHCPDECLINE sent
inline constexpr int32_t kQuvNetDhcpErrorLeaseLost = int32_t(0x80411504);     // discovery restarts
// Results of the calls.
inline constexpr int32_t kQuvNetDhcpErrorInvalid = int32_t(0x80411506);
inline constexpr int32_t kQuvNetDhcpErrorHostName = int32_t(0x80411508);  // more than 254 characters
inline constexpr int32_t kQuvNetDhcpErrorNoMemory = int32_t(0x80411509);
inline constexpr int32_t kQuvNetDhcpErrorNotRunning = int32_t(0x8041150A);
inline constexpr int32_t kQuvNetDhcpErrorNoUnit = int32_t(0x8041150B);   // no unit / other interface
inline constexpr int32_t kQuvNetDhcpErrorBusy = int32_t(0x8041150C);     // already started
inline constexpr int32_t kQuvNetDhcpErrorVendorClass = int32_t(0x8041150D);  // more than 14
// quvNetDhcpdStart: the server is running, or its set-up failed.
inline constexpr int32_t kQuvNetDhcpdErrorStart = -1;

// --- Client ------------------------------------------------------------------------------------

// The caller's start record (addresses in network order).
struct QuvNetDhcpParam {
  uint32_t dns1;  // used instead of the offered servers with kQuvNetDhcpFlagOwnDns
  uint32_t dns2;
  char hostname[256];     // NUL-terminated; empty: no host name option
  char vendor_class[16];  // NUL-terminated; empty: "Drom" unless kQuvNetDhcpFlagNoVendorClass
  uint32_t requested_address;  // a previous lease, 0 for none
  uint32_t flags;
};
static_assert(sizeof(QuvNetDhcpParam) == 288);
static_assert(offsetof(QuvNetDhcpParam, hostname) == 8);
static_assert(offsetof(QuvNetDhcpParam, vendor_class) == 264);
static_assert(offsetof(QuvNetDhcpParam, requested_address) == 280);
static_assert(offsetof(QuvNetDhcpParam, flags) == 284);

enum : uint32_t {
  kQuvNetDhcpFlagOwnDns = 0x1,           // the record's DNS servers, not the lease's
  kQuvNetDhcpFlagKeepRoute = 0x2,        // never touch the default route, DNS or multicast route
  kQuvNetDhcpFlagNoRelease = 0x4,        // no DHCPRELEASE at stop
  kQuvNetDhcpFlagLinkLocalOnly = 0x8,    // no DHCP at all
  kQuvNetDhcpFlagLinkLocalAlso = 0x10,   // link-local from the start, kept beside a lease
  kQuvNetDhcpFlagNoVendorClass = 0x20,
};

// Host byte order.
struct QuvNetDhcpInfo {
  uint32_t state;  // kQuvNetDhcpState*
  uint32_t lease_time;  // seconds
  uint32_t server_id;
  uint32_t address;
  uint32_t netmask;
};
static_assert(sizeof(QuvNetDhcpInfo) == 20);

enum : uint32_t {
  kQuvNetDhcpStateInit = 0,
  kQuvNetDhcpStateSelecting = 1,
  kQuvNetDhcpStateRequesting = 2,
  kQuvNetDhcpStateBound = 3,
  kQuvNetDhcpStateRenewing = 4,
  kQuvNetDhcpStateRebinding = 5,
};

// Host byte order.
struct QuvNetDhcpAutoipInfo {
  uint32_t state;  // kQuvNetDhcpAutoip*
  uint32_t address;
  uint32_t netmask;  // 255.255.0.0
};
static_assert(sizeof(QuvNetDhcpAutoipInfo) == 12);

enum : uint32_t {
  kQuvNetDhcpAutoipNone = 0,
  kQuvNetDhcpAutoipProbing = 1,
  kQuvNetDhcpAutoipInstalled = 2,
  kQuvNetDhcpAutoipGivenUp = 3,  // a lease replaced it; never selected again for the unit
};

// Events of the callback (the code is 0 unless stated).
enum : int {
  kQuvNetDhcpEventBound = 0,       // the lease is installed (link-local only: its address)
  kQuvNetDhcpEventStopped = 1,     // called on the stopping thread
  kQuvNetDhcpEventRenewed = 2,     // renewed or rebound
  kQuvNetDhcpEventRenewing = 3,    // T1
  kQuvNetDhcpEventRebinding = 4,   // T2
  kQuvNetDhcpEventLost = 5,        // kQuvNetDhcpErrorLeaseLost or kQuvNetDhcpErrorAddressInUse
  kQuvNetDhcpEventLinkLocal = 6,   // a link-local address is installed while DHCP goes on
  kQuvNetDhcpEventAddressChange = 7,  // the interface's address is about to change
};

// Called on the dispatcher thread (event 1: the stopping thread) with the client lock held. It
// may call quvNetDhcpGetInfo and quvNetDhcpGetAutoipInfo, never start or stop.
using QuvNetDhcpCallback = void (*)(void* argument, int event, int code);

// stackSize and priority are the caller's own settings; the thread gets default attributes.
int quvNetDhcpStart(unsigned interface, QuvNetDhcpCallback callback, void* argument,
                    int stackSize, int priority, QuvNetDhcpParam* param);
int quvNetDhcpStop(int interface);
int quvNetDhcpGetInfo(int interface, QuvNetDhcpInfo* out);
int quvNetDhcpGetAutoipInfo(int interface, QuvNetDhcpAutoipInfo* out);

// --- Server ------------------------------------------------------------------------------------

// The caller's start record (24 bytes; addresses in network order).
struct QuvNetDhcpdParam {
  uint32_t server_address;
  uint32_t netmask;
  uint32_t router;  // 0: the offered router is 0.0.0.0
  uint32_t dns1;    // 0: no DNS option
  uint32_t dns2;
  int32_t client_limit;  // 1 to 16, else 16
};
static_assert(sizeof(QuvNetDhcpdParam) == 24);

// interface: 1, 4 or 5. The callback hears only event 0 with the code of a failed send.
int quvNetDhcpdStart(unsigned interface, QuvNetDhcpCallback callback, void* argument,
                     int stackSize, int priority, QuvNetDhcpdParam* param);
int quvNetDhcpdStop(int interface);
