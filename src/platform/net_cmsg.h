// The original platform's ancillary data on received datagrams: control messages of a 12-byte
// header {length, level, type} (each message rounded up to 4 bytes), and the receiving-interface
// message (IP level, IP_RECVIF) whose data is the interface's link-level address with the kernel
// index at byte 2.
//
// On Linux the same fact comes as IP_PKTINFO (UDP sockets) or in the packet socket's address
// (ARP and link-level sockets); platform/ rewrites it into this form.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::net {

// IP-level option and control-message type of the receiving interface.
inline constexpr int kIpRecvIf = 20;

// One control message's header; the data follows at byte 12.
struct CmsgHeader {
  uint32_t length;  // header and data
  int32_t level;
  int32_t type;
};
static_assert(sizeof(CmsgHeader) == 12);

inline constexpr size_t CmsgAlign(size_t n) { return (n + 3) & ~size_t(3); }

// The receiving-interface message carries the interface's link-level address (routesock.h
// SockaddrDl: length, family 18, kernel index, link type, name length, address length, selector
// length, then the name and the address), cut to its length.
inline constexpr size_t kRecvIfAddressHead = 8;

// Writes the receiving-interface message for the Linux interface `ifindex` into control (room
// bytes). Returns the bytes used (header and address, rounded up to 4), or 0 when it does not fit.
size_t WriteRecvIf(void* control, size_t room, int ifindex);

// The kernel index carried by the first receiving-interface message of a control area, or -1.
int ReadRecvIf(const void* control, size_t length);

}  // namespace platform::net
