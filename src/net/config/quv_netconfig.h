// Interface, address, route and ARP configuration of the kernel's IPv4 view. Each call opens a
// short-lived named socket through the socket library, issues one interface request or one or two
// routing-socket messages, and closes the socket again.
//
// Interfaces are the socket library's numbers 0..9 (quv_net_if.h). Addresses are pointers to
// 32-bit IPv4 addresses in network order; a null pointer means absent where a call allows it.
// Results: 0 (or the positive value named) on success, a 0x804113xx code below, or a socket
// library code passed through.
#pragma once

#include <cstdint>

#include "net/libnet/quv_net_if.h"

inline constexpr int32_t kQuvNetConfigErrorSocket = int32_t(0x80411301);
inline constexpr int32_t kQuvNetConfigErrorUp = int32_t(0x80411302);
inline constexpr int32_t kQuvNetConfigErrorDown = int32_t(0x80411303);
inline constexpr int32_t kQuvNetConfigErrorMtu = int32_t(0x80411305);
inline constexpr int32_t kQuvNetConfigErrorAddAddress = int32_t(0x80411307);
inline constexpr int32_t kQuvNetConfigErrorDelAddress = int32_t(0x80411308);
inline constexpr int32_t kQuvNetConfigErrorRouteWrite = int32_t(0x80411309);
inline constexpr int32_t kQuvNetConfigErrorNoDefaultRoute = int32_t(0x8041130C);
// A device request could not be sent: no interface name, no socket, or a record too small
// (quv_netconfig_device.h).
inline constexpr int32_t kQuvNetConfigErrorDevice = int32_t(0x8041130E);
inline constexpr int32_t kQuvNetConfigErrorNoLinkRoute = int32_t(0x8041130F);
inline constexpr int32_t kQuvNetConfigErrorNotArpEntry = int32_t(0x80411310);
inline constexpr int32_t kQuvNetConfigErrorArpWrite = int32_t(0x80411311);
inline constexpr int32_t kQuvNetConfigErrorArpRead = int32_t(0x80411312);
inline constexpr int32_t kQuvNetConfigErrorRouteList = int32_t(0x80411314);

int quvNetConfigUpInterface(int ifNumber);
// Flushes the interface's routes that do not go through a gateway first.
int quvNetConfigDownInterface(int ifNumber);
int quvNetConfigCleanUpAllInterfaces();
int quvNetConfigSetIfmtu(int ifNumber, int mtu);
// count 1: one entry; 2 or more: two; below 1: none. An interface that the kernel does not list
// yields zero entries (zero reads as "no address").
int quvNetConfigGetIfaddr(int ifNumber, QuvNetConfigIfaddr* out, int count);
int quvNetConfigSetIfaddr(int ifNumber, const uint32_t* address, const uint32_t* broadcast,
                          const uint32_t* netmask);
int quvNetConfigAddIfaddr(int ifNumber, const uint32_t* address, const uint32_t* broadcast,
                          const uint32_t* netmask);
int quvNetConfigDelIfaddr(int ifNumber);
int quvNetConfigAddRoute(const uint32_t* destination, const uint32_t* gateway,
                         const uint32_t* netmask, int host);
int quvNetConfigDelRoute(const uint32_t* destination, const uint32_t* gateway,
                         const uint32_t* netmask);
int quvNetConfigAddMRoute(const uint32_t* own_address);
int quvNetConfigDelMRoute(const uint32_t* own_address);
int quvNetConfigSetDefaultRoute(const uint32_t* gateway);
int quvNetConfigDelDefaultRoute();
// 1 (not 0) with the gateway stored; kQuvNetConfigErrorNoDefaultRoute when there is none.
int quvNetConfigGetDefaultRoute(uint32_t* gateway);
int quvNetConfigFlushRoute(int ifNumber);
int quvNetConfigAddArp(const uint8_t* hwaddr, const uint32_t* address);
int quvNetConfigDelArp(const void* ignored, const uint32_t* address);

// Up with an address and optional default route, and down again (nothing in the daemon calls
// them).
int ___quv_net_ctl_up(int ifNumber, const uint32_t* address, const uint32_t* netmask,
                      const uint32_t* gateway);
int ___quv_net_ctl_down(int ifNumber);
