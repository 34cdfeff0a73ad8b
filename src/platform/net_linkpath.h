// Interface-bound paths of datagram sockets that Linux does not offer as the original kernel does:
//
// - The receiving interface (IP_RECVIF, IP level 20): the kernel's IP_PKTINFO, rewritten into the
//   original control message (net_cmsg.h).
// - The send interface of IP_MULTICAST_IF given as "0.0.0.index" (an interface index in place of
//   an address): the original kernel also sends limited broadcasts (255.255.255.255) through it;
//   here such a send goes out with IP_PKTINFO naming the interface.
// - The DHCP client port: an interface without an IPv4 address drops unicast datagrams addressed
//   to the address that a DHCP server is about to lease (servers unicast their answers to it when
//   the client does not ask for broadcasts). A datagram socket bound to the wildcard address on
//   port 68 therefore reads its datagrams from a packet socket filtered on UDP port 68 of every
//   interface (its descriptor number becomes that packet socket; the UDP socket stays bound
//   behind it, receiving nothing, and serves options and sends). A limited broadcast through a
//   send interface that has no IPv4 address goes out as a link-level packet from 0.0.0.0.
// - The ARP socket (net_arp.h).
//
// net.cc calls in here; the calls below use Linux conventions where they stand in for a system
// call (-1 with errno).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

namespace platform::net::linkpath {

// Returned by Setsockopt and Getsockopt for options that the caller serves itself.
inline constexpr int kNotServed = 1;
// The DHCP client port.
inline constexpr uint16_t kDhcpClientPort = 68;

// True when sends and receives on s go through SendOnce and ReceiveOnce.
bool Handles(int s);
// The kernel socket that options, addresses and sends of s use: the UDP socket behind a DHCP
// client port, else s.
int KernelFd(int s);
// Marks s as an ARP socket (net_arp.cc).
void MarkArp(int s);

// The options served here (IP_RECVIF; IP_MULTICAST_IF with "0.0.0.index"): 0 or a negated
// platform error number; kNotServed for every other option.
int Setsockopt(int s, int level, int option, const void* value, unsigned length);
int Getsockopt(int s, int level, int option, void* value, unsigned* length);

// Called after a successful bind of a datagram socket.
void AfterBind(int s, const sockaddr_in& bound);

// One non-blocking send as sendto(2) would make it.
ssize_t SendOnce(int s, const void* data, size_t size, int linux_flags, const sockaddr* to,
                 socklen_t tolength);
// One non-blocking receive as recvmsg(2) would make it, with m's iovecs and address; the
// platform's control messages go to `control` (room bytes) and their length to *control_length.
ssize_t ReceiveOnce(int s, msghdr* m, int linux_flags, void* control, unsigned room,
                    unsigned* control_length);

// Drops what is kept for s (its descriptor is being closed).
void Forget(int s);

}  // namespace platform::net::linkpath
