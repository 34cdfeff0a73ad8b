// DHCP on the wire for tests, written apart from the daemon's own code: a BOOTP/DHCP message
// codec and a link-level socket that sends and receives whole Ethernet frames (UDP/IPv4 and ARP)
// on one interface of a network namespace. Scripted servers and stations are built on these.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/netns.h"

namespace quvtest {

using Mac = std::array<uint8_t, 6>;
inline constexpr Mac kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Dotted text to an address in network order, and back.
uint32_t Ipv4(const char* text);
std::string Ipv4Text(uint32_t network_order);

// One DHCP message. Numbers in host order; addresses in network order.
struct DhcpMessage {
  uint8_t op = 1;
  uint8_t htype = 1;
  uint8_t hlen = 6;
  uint8_t hops = 0;
  uint32_t xid = 0;
  uint16_t secs = 0;
  uint16_t flags = 0;
  uint32_t ciaddr = 0;
  uint32_t yiaddr = 0;
  uint32_t siaddr = 0;
  uint32_t giaddr = 0;
  Mac chaddr{};
  std::vector<std::pair<uint8_t, std::string>> options;  // in order, without pads and end
  size_t size = 0;  // bytes it took on the wire (when parsed)

  // The first option with this code, or null.
  const std::string* Option(uint8_t code) const;
  int Type() const;  // option 53, or -1
  uint32_t Address(uint8_t code) const;  // a 4-byte option (network order), 0 when absent
  uint32_t Number(uint8_t code) const;   // a 4-byte option in host order, 0 when absent
  void Add(uint8_t code, const std::string& value) { options.emplace_back(code, value); }
  void AddAddress(uint8_t code, uint32_t network_order);
  void AddNumber(uint8_t code, uint32_t host_order);
};

// Parses a message (false when it is shorter than the header and cookie or the cookie is wrong).
bool ParseDhcp(const std::string& bytes, DhcpMessage* out);
// Writes a message: header, cookie, options, end; padded to at least 300 bytes.
std::string BuildDhcp(const DhcpMessage& m);

// A received UDP/IPv4 frame.
struct UdpFrame {
  Mac source_mac{};
  Mac destination_mac{};
  uint32_t source = 0;  // network order
  uint32_t destination = 0;
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  std::string payload;
  int64_t at_us = 0;  // the daemon's monotonic clock when it was read
};

// A received ARP packet.
struct ArpFrame {
  uint16_t operation = 0;
  Mac sender_mac{};
  uint32_t sender = 0;  // network order
  Mac target_mac{};
  uint32_t target = 0;
  int64_t at_us = 0;
};

// A packet socket on one interface, made in a network namespace (the peer's, or the calling
// thread's when the name is empty) and usable from any thread afterwards. It reads the frames
// that the interface received, or (kSent) those it sent: a frame sent at the link level is
// queued to such a socket before the sender's call returns.
class LinkSocket {
 public:
  enum Frames { kReceived, kSent };
  LinkSocket(const std::string& netns, const std::string& interface, Frames frames = kReceived);
  ~LinkSocket();
  LinkSocket(const LinkSocket&) = delete;
  LinkSocket& operator=(const LinkSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  const Mac& mac() const { return mac_; }

  // An Ethernet frame with an IPv4/UDP datagram (checksums computed here).
  bool SendUdp(const Mac& destination_mac, uint32_t source, uint16_t source_port,
               uint32_t destination, uint16_t destination_port, const std::string& payload,
               const Mac* source_mac = nullptr);
  // An ARP packet (operation 1 request, 2 reply) to destination_mac.
  bool SendArp(uint16_t operation, const Mac& sender_mac, uint32_t sender, const Mac& target_mac,
               uint32_t target, const Mac& destination_mac = kBroadcastMac);

  // Waits up to timeout_ms real milliseconds for a UDP frame to `port` (0: any) of those that
  // this socket reads; the frames queued already are read to the last also when the time is up
  // (a timeout of 0 takes only those).
  bool ReceiveUdp(UdpFrame* out, int timeout_ms, uint16_t port = 0);
  bool ReceiveArp(ArpFrame* out, int timeout_ms);

 private:
  // A frame of this Ethernet type of those that this socket reads.
  bool Receive(uint16_t ethertype, int timeout_ms, std::string* frame, int64_t* at_us);
  bool sent_ = false;
  int fd_ = -1;
  int index_ = 0;
  Mac mac_{};
};

}  // namespace quvtest
