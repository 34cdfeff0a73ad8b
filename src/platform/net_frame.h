// IPv4/UDP packets and ARP payloads as they travel on a link, for the platform's link-level paths
// (the DHCP client port's packet socket and the ARP socket). Packets start at the IPv4 header:
// the packet sockets used here add and strip the Ethernet header themselves.
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>

namespace platform::net::frame {

inline constexpr size_t kIpHeaderSize = 20;
inline constexpr size_t kUdpHeaderSize = 8;
inline constexpr size_t kArpPayloadSize = 28;
inline constexpr uint16_t kEtherTypeIp = 0x0800;
inline constexpr uint16_t kEtherTypeArp = 0x0806;

// The Internet checksum (RFC 1071) of data, continuing from `sum` (a partial sum of earlier data).
uint16_t Checksum(const void* data, size_t length, uint32_t sum = 0);

// Writes an IPv4 header and a UDP header (both checksums computed) followed by the payload into
// out. Addresses in network order, ports in host order. Returns the packet length, or 0 when it
// does not fit in `room` or the payload is too large for one datagram.
size_t BuildUdp(uint8_t* out, size_t room, uint32_t source, uint16_t source_port,
                uint32_t destination, uint16_t destination_port, const void* payload,
                size_t payload_length);

// A received UDP datagram inside an IPv4 packet.
struct UdpView {
  uint32_t source;  // network order
  uint32_t destination;
  uint16_t source_port;  // host order
  uint16_t destination_port;
  const uint8_t* payload;
  size_t payload_length;
};

// Checks an IPv4 packet as the kernel's input path would (version, header length and checksum,
// total length, no fragment, UDP length and, unless `checksum_pending`, the UDP checksum) and
// finds its UDP datagram. False for anything else.
bool ParseUdp(const uint8_t* packet, size_t length, bool checksum_pending, UdpView* out);

// An ARP request for Ethernet and IPv4 (28 bytes): sender hardware address and both protocol
// addresses (network order); the target hardware address is zero.
void BuildArpRequest(uint8_t out[kArpPayloadSize], const uint8_t sender_hw[6], uint32_t sender,
                     uint32_t target);

// A classic packet filter for packets that start at the IPv4 header: UDP, not a fragment, to
// `port`. Fills `program` (kUdpPortFilterLength instructions).
inline constexpr int kUdpPortFilterLength = 9;
void UdpPortFilter(sock_filter program[kUdpPortFilterLength], uint16_t port);

}  // namespace platform::net::frame
