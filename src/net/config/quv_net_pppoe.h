// The PPPoE client: brings up a PPP over Ethernet link through the kernel's PPPoE interface
// ("pppoe0") on top of an Ethernet or wireless interface, then watches it once a second from a
// thread of its own ("QuvNetPppoe") and reports to its caller through a callback. Once connected,
// the peer is the default route, the DNS servers (the record's or the peer's) are handed to the
// kernel and multicast goes out through the negotiated address. One instance per process.
#pragma once

#include <cstddef>
#include <cstdint>

// PPPoE result codes (family 0x804114xx). Codes of the configuration calls and of the socket
// library pass through as the code of the failure events.
inline constexpr int32_t kQuvNetPppoeErrorExists = int32_t(0x80411401);
inline constexpr int32_t kQuvNetPppoeErrorSocket = int32_t(0x80411402);
inline constexpr int32_t kQuvNetPppoeErrorCreate = int32_t(0x80411403);
inline constexpr int32_t kQuvNetPppoeErrorAuth = int32_t(0x80411404);
inline constexpr int32_t kQuvNetPppoeErrorDnsRequest = int32_t(0x80411405);
inline constexpr int32_t kQuvNetPppoeErrorNoInstance = int32_t(0x80411406);
inline constexpr int32_t kQuvNetPppoeErrorPhase = int32_t(0x80411407);  // or failure reason
inline constexpr int32_t kQuvNetPppoeErrorDiscoveryState = int32_t(0x80411408);
inline constexpr int32_t kQuvNetPppoeErrorDiscovery0 = int32_t(0x80411409);
inline constexpr int32_t kQuvNetPppoeErrorDiscovery1 = int32_t(0x8041140A);
inline constexpr int32_t kQuvNetPppoeErrorDiscovery3 = int32_t(0x8041140B);
// The link failed and neither the discovery state nor the failure reason names why.
inline constexpr int32_t kQuvNetPppoeErrorLinkFailed = int32_t(0x8041140C);
inline constexpr int32_t kQuvNetPppoeErrorDiscovery6 = int32_t(0x8041140D);
inline constexpr int32_t kQuvNetPppoeErrorTag = int32_t(0x8041140E);
inline constexpr int32_t kQuvNetPppoeErrorServiceName = int32_t(0x8041140F);
inline constexpr int32_t kQuvNetPppoeErrorAcSystem = int32_t(0x80411410);
inline constexpr int32_t kQuvNetPppoeErrorGeneric = int32_t(0x80411411);
inline constexpr int32_t kQuvNetPppoeErrorReason3 = int32_t(0x80411412);
inline constexpr int32_t kQuvNetPppoeErrorReason4 = int32_t(0x80411413);
inline constexpr int32_t kQuvNetPppoeErrorReason2 = int32_t(0x80411414);
inline constexpr int32_t kQuvNetPppoeErrorDns = int32_t(0x80411415);
inline constexpr int32_t kQuvNetPppoeErrorDiscoveryParam = int32_t(0x80411416);  // or the MTU

// The caller's start record.
struct QuvNetPppoeParam {
  uint32_t dns1;  // network order; used with kQuvNetPppoeUseOwnDns
  uint32_t dns2;
  char user[128];      // NUL-terminated, at most 127 characters
  char password[128];  // NUL-terminated, at most 127 characters
  int32_t mtu;         // applied when 1..1491; otherwise the interface keeps its default
  uint32_t flags;
};
static_assert(sizeof(QuvNetPppoeParam) == 272);
static_assert(offsetof(QuvNetPppoeParam, user) == 8);
static_assert(offsetof(QuvNetPppoeParam, password) == 136);
static_assert(offsetof(QuvNetPppoeParam, mtu) == 264);
inline constexpr uint32_t kQuvNetPppoeUseOwnDns =
    0x1;  // the record's servers; the peer is not asked
inline constexpr int32_t kQuvNetPppoeMaxMtu = 1491;

// Events of the callback (called on the PPPoE thread).
enum : int {
  kQuvNetPppoeEventConnected = 1,  // code 0: address, default route, DNS and multicast in place
  kQuvNetPppoeEventEnded = 2,      // cleaned up; code 0 after a requested stop, else the failure
  kQuvNetPppoeEventFailed = 3,     // the link failed or could not be set up; code: why
};
using QuvNetPppoeCallback = void (*)(void* argument, int event, int code);

// Starts the client on `etherInterface` (1 or 4) with the PPPoE interface `pppoeInterface` (9).
// The stack size and priority are the caller's settings; the thread gets the default ones.
// 0 when the thread runs; a failed start leaves no instance behind.
int quvNetPppoeStart(int etherInterface, int pppoeInterface, QuvNetPppoeCallback callback,
                     void* argument, int stackSize, int priority, const QuvNetPppoeParam* param);
// Requests the stop, waits for the thread (up to about two seconds), destroys the interface and
// clears the instance. kQuvNetPppoeErrorNoInstance without one.
int quvNetPppoeStop(int ignored);
