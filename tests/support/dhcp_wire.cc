/*
 * Encodes and decodes BOOTP/DHCP messages field by field at fixed offsets, and drives an AF_PACKET
 * raw socket bound to one interface that builds whole Ethernet/IPv4/UDP and ARP frames by hand and
 * filters what it reads by direction and Ethernet type. ParseDhcp and BuildDhcp do not touch the
 * socket: callers serialize a DhcpMessage and hand the bytes to SendUdp, or parse the payload that
 * ReceiveUdp returns. Receive is the single reading loop; ReceiveUdp and ReceiveArp sit on it and
 * share one deadline through LeftMs, and each frame taken is stamped with the daemon's monotonic
 * clock.
 */
#include "tests/support/dhcp_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/clock.h"

namespace quvtest {
namespace {

// The cookie bytes that must follow the fixed header; ParseDhcp refuses a message without them and
// BuildDhcp appends them before the options.
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
// Length of the fixed BOOTP header that precedes the cookie, so options begin at kHeader + 4 =
// 240.
constexpr size_t kHeader = 236;

// Big-endian writers at a given offset; they index rather than append, so the string must already
// be long enough.
void Put16(std::string* s, size_t at, uint16_t v) {
  (*s)[at] = char(v >> 8);
  (*s)[at + 1] = char(v);
}
void Put32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + size_t(i)] = char(v >> (24 - 8 * i));
}
// Each byte is cast through uint8_t before shifting, so a char above 127 does not sign-extend into
// the upper bits.
uint16_t Get16(const std::string& s, size_t at) {
  return uint16_t(uint8_t(s[at]) << 8 | uint8_t(s[at + 1]));
}
uint32_t Get32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
         uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}
// Copies the four bytes as they lie in memory, with no byte swap, which suits s_addr values
// already in network order; AddNumber swaps with htonl first.
std::string Raw32(uint32_t network_order) {
  return std::string(reinterpret_cast<const char*>(&network_order), 4);
}

// RFC 1071, over a byte string.
uint16_t Sum(const std::string& data, uint32_t sum = 0) {
  // Adds 16-bit big-endian words; an odd trailing byte counts as the high half of a word padded
  // with zero.
  for (size_t i = 0; i + 1 < data.size(); i += 2) sum += Get16(data, i);
  if (data.size() % 2) sum += uint32_t(uint8_t(data.back())) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The carries are folded back in before the complement, keeping 16 bits; e.g. a sum of 0x1FFFE
  // folds to 0xFFFF and yields 0.
  return uint16_t(~sum);
}

// The milliseconds left until end, 0 once it has passed: a reader whose time is up still takes
// the frames queued already (a timeout of 0 means "what is there"), however long the thread was
// kept from running while it skipped the frames it does not want.
int LeftMs(std::chrono::steady_clock::time_point end) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // Clamped at zero so that a passed deadline becomes a poll that only reports what is already
  // queued, instead of a negative timeout, which poll treats as an infinite wait.
  return int(std::max<int64_t>(0, left.count()));
}

}  // namespace

uint32_t Ipv4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

std::string Ipv4Text(uint32_t network_order) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{network_order};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

const std::string* DhcpMessage::Option(uint8_t code) const {
  for (const auto& o : options)
    if (o.first == code) return &o.second;
  return nullptr;
}

int DhcpMessage::Type() const {
  const std::string* t = Option(53);
  // Only a one-byte option 53 counts; a missing or differently sized one gives -1, which no real
  // type 0..255 can be confused with.
  return t && t->size() == 1 ? uint8_t((*t)[0]) : -1;
}

uint32_t DhcpMessage::Address(uint8_t code) const {
  const std::string* v = Option(code);
  uint32_t a = 0;
  // The bytes are copied unchanged, so the result stays in network order; a value of any length
  // other than 4 also reads as 0.
  if (v && v->size() == 4) std::memcpy(&a, v->data(), 4);
  return a;
}

// Swaps Address's network-order bytes to host order; e.g. option bytes 00 00 0E 10 give 3600.
uint32_t DhcpMessage::Number(uint8_t code) const { return ntohl(Address(code)); }

void DhcpMessage::AddAddress(uint8_t code, uint32_t network_order) {
  Add(code, Raw32(network_order));
}

void DhcpMessage::AddNumber(uint8_t code, uint32_t host_order) { Add(code, Raw32(htonl(host_order))); }

bool ParseDhcp(const std::string& b, DhcpMessage* m) {
  // At least 240 bytes with a matching cookie, or the call returns false before *m is touched.
  if (b.size() < kHeader + 4 || std::memcmp(b.data() + kHeader, kCookie, 4) != 0) return false;
  *m = DhcpMessage{};
  m->op = uint8_t(b[0]);
  m->htype = uint8_t(b[1]);
  m->hlen = uint8_t(b[2]);
  m->hops = uint8_t(b[3]);
  m->xid = Get32(b, 4);
  m->secs = Get16(b, 8);
  m->flags = Get16(b, 10);
  // Addresses are copied raw and stay in network order, while xid, secs and flags above were
  // decoded into host order, as DhcpMessage expects.
  std::memcpy(&m->ciaddr, b.data() + 12, 4);
  std::memcpy(&m->yiaddr, b.data() + 16, 4);
  std::memcpy(&m->siaddr, b.data() + 20, 4);
  std::memcpy(&m->giaddr, b.data() + 24, 4);
  // Only six bytes of chaddr are kept whatever hlen says; the rest of that field and sname/file
  // are not read.
  std::memcpy(m->chaddr.data(), b.data() + 28, 6);
  // size is the whole received length, padding after the end option included.
  m->size = b.size();
  size_t at = kHeader + 4;
  while (at < b.size()) {
    uint8_t code = uint8_t(b[at]);
    // Pad bytes are single bytes with no length byte; they are skipped and never recorded.
    if (code == 0) {
      ++at;
      continue;
    }
    // End (255) stops parsing; a code in the last byte with no room for its length also ends
    // quietly, keeping the options read so far.
    if (code == 255 || at + 1 >= b.size()) break;
    size_t n = uint8_t(b[at + 1]);
    // A length running past the buffer fails the whole parse; e.g. at 300 in a 302-byte message,
    // length 5 needs bytes up to 307.
    if (at + 2 + n > b.size()) return false;
    m->options.emplace_back(code, b.substr(at + 2, n));
    at += 2 + n;
  }
  return true;
}

std::string BuildDhcp(const DhcpMessage& m) {
  // The header starts zero-filled, so sname, file and the rest of chaddr go out as zeros.
  std::string b(kHeader, '\0');
  b[0] = char(m.op);
  b[1] = char(m.htype);
  b[2] = char(m.hlen);
  b[3] = char(m.hops);
  Put32(&b, 4, m.xid);
  Put16(&b, 8, m.secs);
  Put16(&b, 10, m.flags);
  std::memcpy(b.data() + 12, &m.ciaddr, 4);
  std::memcpy(b.data() + 16, &m.yiaddr, 4);
  std::memcpy(b.data() + 20, &m.siaddr, 4);
  std::memcpy(b.data() + 24, &m.giaddr, 4);
  std::memcpy(b.data() + 28, m.chaddr.data(), 6);
  b.append(reinterpret_cast<const char*>(kCookie), 4);
  for (const auto& o : m.options) {
    b += char(o.first);
    // The length is written as a single byte, so each option value must be at most 255 bytes.
    b += char(o.second.size());
    b += o.second;
  }
  b += char(255);
  // Padding to the 300-byte minimum comes after the end option, so a parser stops at 255 before
  // reaching the zeros.
  if (b.size() < 300) b.resize(300, '\0');
  return b;
}

LinkSocket::LinkSocket(const std::string& netns, const std::string& interface, Frames frames)
    : sent_(frames == kSent) {
  // Works in whichever namespace its thread is in: opens a raw socket for every Ethernet type,
  // resolves the interface index and hardware address there and binds to that interface; on any
  // failure fd_ stays -1, so ok() reports false.
  auto make = [&] {
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) return;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, interface.c_str(), IFNAMSIZ - 1);
    unsigned index = if_nametoindex(ifr.ifr_name);
    sockaddr_ll bind_to{};
    bind_to.sll_family = AF_PACKET;
    bind_to.sll_protocol = htons(ETH_P_ALL);
    bind_to.sll_ifindex = int(index);
    // if_nametoindex gives 0 for a name unknown in this namespace; SIOCGIFHWADDR supplies mac_,
    // the default source address of SendUdp.
    if (index == 0 || ioctl(fd, SIOCGIFHWADDR, &ifr) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) {
      close(fd);
      return;
    }
    std::memcpy(mac_.data(), ifr.ifr_hwaddr.sa_data, 6);
    index_ = int(index);
    fd_ = fd;
  };
  // An empty name stays in the calling thread's namespace.
  if (netns.empty()) {
    make();
    return;
  }
  // setns changes only the calling thread: a helper thread makes the socket in the namespace.
  std::thread maker([&] {
    // Named namespaces are opened as files under /run/netns, where ip netns keeps them.
    int ns_fd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd >= 0 && setns(ns_fd, CLONE_NEWNET) == 0) make();
    if (ns_fd >= 0) close(ns_fd);
  });
  // Joining before returning keeps the captured references valid; the socket stays tied to the
  // namespace it was made in and can be used from any thread.
  maker.join();
}

LinkSocket::~LinkSocket() {
  if (fd_ >= 0) close(fd_);
}

bool LinkSocket::SendUdp(const Mac& destination_mac, uint32_t source, uint16_t source_port,
                         uint32_t destination, uint16_t destination_port,
                         const std::string& payload, const Mac* source_mac) {
  std::string udp(8, '\0');
  Put16(&udp, 0, source_port);
  Put16(&udp, 2, destination_port);
  // The UDP length covers the 8-byte header plus payload; the checksum slot at offset 6 is still
  // zero while the sum is taken.
  Put16(&udp, 4, uint16_t(8 + payload.size()));
  udp += payload;
  // The pseudo-header of source, destination, a zero byte, protocol 17 and the UDP length (filled
  // in at offset 10), over which the UDP checksum is computed.
  std::string pseudo = Raw32(source) + Raw32(destination) + std::string(1, '\0') + char(17) +
                       std::string(2, '\0');
  Put16(&pseudo, 10, uint16_t(udp.size()));
  uint16_t udp_sum = Sum(pseudo + udp);
  // A computed 0 is sent as 0xFFFF, because 0 in the UDP checksum field means no checksum.
  Put16(&udp, 6, udp_sum ? udp_sum : 0xFFFF);
  std::string ip(20, '\0');
  // Version 4 with a five-word (20-byte) header and no options; TTL 64, protocol UDP, and TOS, id
  // and fragment fields left at zero.
  ip[0] = 0x45;
  Put16(&ip, 2, uint16_t(20 + udp.size()));
  ip[8] = 64;
  ip[9] = 17;
  std::memcpy(ip.data() + 12, &source, 4);
  std::memcpy(ip.data() + 16, &destination, 4);
  // The header checksum is computed while its own field is still zero, then stored there.
  Put16(&ip, 10, Sum(ip));
  std::string frame(reinterpret_cast<const char*>(destination_mac.data()), 6);
  // A caller-given source MAC lets a frame appear to come from another station; otherwise the
  // interface's own address is used.
  frame.append(reinterpret_cast<const char*>((source_mac ? *source_mac : mac_).data()), 6);
  frame += std::string("\x08\x00", 2) + ip + udp;
  // Only a send of the whole frame counts as success.
  return send(fd_, frame.data(), frame.size(), 0) == ssize_t(frame.size());
}

bool LinkSocket::SendArp(uint16_t operation, const Mac& sender_mac, uint32_t sender,
                         const Mac& target_mac, uint32_t target, const Mac& destination_mac) {
  // ARP for Ethernet/IPv4: hardware type 1, protocol 0x0800, address lengths 6 and 4, then the
  // operation and the sender and target pairs, 28 bytes in all.
  std::string arp(8, '\0');
  Put16(&arp, 0, 1);
  Put16(&arp, 2, 0x0800);
  arp[4] = 6;
  arp[5] = 4;
  Put16(&arp, 6, operation);
  arp.append(reinterpret_cast<const char*>(sender_mac.data()), 6);
  arp += Raw32(sender);
  arp.append(reinterpret_cast<const char*>(target_mac.data()), 6);
  arp += Raw32(target);
  std::string frame(reinterpret_cast<const char*>(destination_mac.data()), 6);
  frame.append(reinterpret_cast<const char*>(sender_mac.data()), 6);
  // The frame's source MAC is the ARP sender MAC, so a packet can claim another station's address.
  frame += std::string("\x08\x06", 2) + arp;
  return send(fd_, frame.data(), frame.size(), 0) == ssize_t(frame.size());
}

bool LinkSocket::Receive(uint16_t ethertype, int timeout_ms, std::string* frame, int64_t* at_us) {
  // One deadline for the whole call, so frames skipped below do not restart the wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // A poll error or timeout ends the call with false.
    if (poll(&p, 1, LeftMs(end)) != 1) return false;
    char buf[4096];
    sockaddr_ll from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Frames shorter than an Ethernet header plus 28 bytes are dropped, which keeps the fixed ARP
    // offsets and the IPv4 header reads of the callers in range; frames of the other direction are
    // dropped too, since a packet socket sees both outgoing and incoming ones.
    if (n < 14 + 28 || (from.sll_pkttype == PACKET_OUTGOING) != sent_) continue;
    frame->assign(buf, size_t(n));
    if (Get16(*frame, 12) != ethertype) continue;
    *at_us = platform::clock::MonotonicUs();
    return true;
  }
}

bool LinkSocket::ReceiveUdp(UdpFrame* out, int timeout_ms, uint16_t port) {
  // This deadline is passed down as the time left, so all Receive calls of one ReceiveUdp share
  // it.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string f;
  int64_t at = 0;
  for (;;) {
    if (!Receive(0x0800, LeftMs(end), &f, &at)) return false;
    // The IP header length comes from the IHL nibble; e.g. 0x45 gives 5 * 4 = 20 bytes, so UDP
    // starts at offset 34.
    size_t ip = 14, header = size_t(uint8_t(f[ip]) & 0x0F) * 4;
    if (uint8_t(f[ip + 9]) != 17 || f.size() < ip + header + 8) continue;
    size_t total = Get16(f, ip + 2);
    size_t udp = ip + header;
    size_t udp_length = Get16(f, udp + 4);
    // The IP total length and the UDP length must fit inside what was captured; Ethernet padding
    // beyond them is allowed, and the payload is cut by the UDP length.
    if (total > f.size() - ip || udp_length < 8 || udp + udp_length > f.size()) continue;
    UdpFrame u;
    std::memcpy(u.destination_mac.data(), f.data(), 6);
    std::memcpy(u.source_mac.data(), f.data() + 6, 6);
    std::memcpy(&u.source, f.data() + ip + 12, 4);
    std::memcpy(&u.destination, f.data() + ip + 16, 4);
    u.source_port = Get16(f, udp);
    u.destination_port = Get16(f, udp + 2);
    // Port 0 accepts any destination port; a frame to another port is consumed and is not seen by
    // later calls.
    if (port && u.destination_port != port) continue;
    u.payload = f.substr(udp + 8, udp_length - 8);
    u.at_us = at;
    *out = u;
    return true;
  }
}

bool LinkSocket::ReceiveArp(ArpFrame* out, int timeout_ms) {
  std::string f;
  int64_t at = 0;
  // Receive has already required 42 bytes, enough for the 28-byte ARP body after the 14-byte
  // Ethernet header; hardware type, protocol and address lengths are not checked.
  if (!Receive(0x0806, timeout_ms, &f, &at)) return false;
  ArpFrame a;
  // Offsets within the ARP body: operation at 6, sender MAC at 8, sender address at 14, target MAC
  // at 18, target address at 24.
  a.operation = Get16(f, 14 + 6);
  std::memcpy(a.sender_mac.data(), f.data() + 14 + 8, 6);
  std::memcpy(&a.sender, f.data() + 14 + 14, 4);
  std::memcpy(a.target_mac.data(), f.data() + 14 + 18, 6);
  std::memcpy(&a.target, f.data() + 14 + 24, 4);
  a.at_us = at;
  *out = a;
  return true;
}

}  // namespace quvtest
