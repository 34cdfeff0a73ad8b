// The original platform's ARP socket (family 2, type 7) on Linux: a packet socket for the ARP
// protocol on every interface of the caller's network namespace. A receive gives one ARP payload
// (hardware type, protocol type, lengths, operation, then the addresses) that came in on an
// interface, never one this host sent, with the receiving-interface control message
// (net_cmsg.h) whether or not the caller asked for it. The send request asks for one ARP request
// on a named interface.
//
// Conventions as in net.h: results >= 0 on success, the negated platform error number on failure.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace platform::net::arp {

// The send request: a 64-byte record {interface name (16 bytes), sender address, target address,
// each an IPv4 socket address of 16 bytes with the address at byte 4}.
inline constexpr uint32_t kIoctlSendRequest = 0x8040691A;
inline constexpr size_t kRequestSize = 64;

// Makes an ARP socket with the platform's name (known to net::Close, the blocking calls and the
// event queues). Returns its descriptor.
int Open(const char* name);

// The ARP socket's requests: kIoctlSendRequest; -kENOTTY for others.
int Ioctl(int s, uint32_t request, void* argument);

// One non-blocking receive in the form of recvmsg(2) (-1 with errno; EAGAIN when nothing is
// queued). Fills m's iovecs, address (none), flags, and at `control` (room bytes) the
// receiving-interface message; *control_length gets the bytes written.
ssize_t ReceiveOnce(int s, msghdr* m, int linux_flags, void* control, unsigned room,
                    unsigned* control_length);

}  // namespace platform::net::arp
