/*
 * Builds and checks IPv4/UDP packets byte by byte, fills an ARP request payload, and writes a
 * classic packet filter for UDP to one port. BuildUdp and ParseUdp both go through Checksum, which
 * folds a 32-bit running sum. The UDP checksum starts from PseudoSum, so the addresses and length
 * are covered without being in the buffer. Addresses are copied as raw network-order bytes with
 * memcpy, while ports and lengths go through Put16/Get16, which is why ports are passed in host
 * order.
 */
#include "platform/net_frame.h"

#include <arpa/inet.h>

#include <cstring>

namespace platform::net::frame {
namespace {

constexpr uint8_t kProtocolUdp = 17;
constexpr uint8_t kDefaultTtl = 64;
// The low 14 bits of the flags/offset field: more-fragments (0x2000) and the 13-bit offset. The
// don't-fragment bit 0x4000 lies outside the mask, so unfragmented packets with it set still pass.
constexpr uint16_t kFragmentMask = 0x3FFF;  // more-fragments bit and offset

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// The sum of the UDP pseudo-header: addresses, protocol and UDP length.
uint32_t PseudoSum(uint32_t source, uint32_t destination, uint16_t udp_length) {
  uint8_t pseudo[12];
  // The memcpy keeps network-order addresses in wire order, so Get16 sums the same 16-bit words a
  // receiver sees.
  std::memcpy(pseudo, &source, 4);
  std::memcpy(pseudo + 4, &destination, 4);
  pseudo[8] = 0;
  pseudo[9] = kProtocolUdp;
  Put16(pseudo + 10, udp_length);
  uint32_t sum = 0;
  for (int i = 0; i < 12; i += 2) sum += Get16(pseudo + i);
  return sum;
}

}  // namespace

uint16_t Checksum(const void* data, size_t length, uint32_t sum) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (; length > 1; p += 2, length -= 2) sum += Get16(p);
  // An odd last byte counts as the high byte of a zero-padded word: bytes 01 02 03 sum as 0x0102 +
  // 0x0300.
  if (length) sum += uint32_t(p[0]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // After folding the carries, e.g. 0x1FFFE becomes 0xFFFF and its complement is 0. Summing data
  // that already holds a correct checksum therefore gives 0, which ParseUdp tests for.
  return uint16_t(~sum);
}

size_t BuildUdp(uint8_t* out, size_t room, uint32_t source, uint16_t source_port,
                uint32_t destination, uint16_t destination_port, const void* payload,
                size_t payload_length) {
  size_t total = kIpHeaderSize + kUdpHeaderSize + payload_length;
  // The IP total-length field is 16 bits, so the payload is at most 65507: 20 + 8 + 65508 = 65536
  // is refused.
  if (total > 0xFFFF || total > room) return 0;
  uint8_t* ip = out;
  std::memset(ip, 0, kIpHeaderSize);
  // Version 4, header length 5 words (20 bytes, no options).
  ip[0] = 0x45;
  Put16(ip + 2, uint16_t(total));
  ip[8] = kDefaultTtl;
  ip[9] = kProtocolUdp;
  std::memcpy(ip + 12, &source, 4);
  std::memcpy(ip + 16, &destination, 4);
  // The memset left the checksum field at zero, as the sum over the header requires.
  Put16(ip + 10, Checksum(ip, kIpHeaderSize));

  uint8_t* udp = ip + kIpHeaderSize;
  uint16_t udp_length = uint16_t(kUdpHeaderSize + payload_length);
  Put16(udp, source_port);
  Put16(udp + 2, destination_port);
  Put16(udp + 4, udp_length);
  // Zeroed before the sum, so the field does not count towards its own value.
  Put16(udp + 6, 0);
  if (payload_length) std::memcpy(udp + kUdpHeaderSize, payload, payload_length);
  uint16_t sum = Checksum(udp, udp_length, PseudoSum(source, destination, udp_length));
  Put16(udp + 6, sum ? sum : 0xFFFF);  // 0 would mean "no checksum"
  return total;
}

bool ParseUdp(const uint8_t* packet, size_t length, bool checksum_pending, UdpView* out) {
  if (length < kIpHeaderSize || (packet[0] >> 4) != 4) return false;
  size_t header = size_t(packet[0] & 0x0F) * 4;
  if (header < kIpHeaderSize || header > length) return false;
  if (Checksum(packet, header) != 0) return false;
  size_t total = Get16(packet + 2);
  // A total shorter than the buffer is allowed, so link padding after the packet is ignored.
  if (total < header || total > length) return false;
  if (packet[9] != kProtocolUdp || (Get16(packet + 6) & kFragmentMask) != 0) return false;
  const uint8_t* udp = packet + header;
  if (total - header < kUdpHeaderSize) return false;
  size_t udp_length = Get16(udp + 4);
  if (udp_length < kUdpHeaderSize || udp_length > total - header) return false;
  uint32_t source, destination;
  std::memcpy(&source, packet + 12, 4);
  std::memcpy(&destination, packet + 16, 4);
  // A zero UDP checksum means the sender sent none, so it is accepted unchecked; a pending
  // checksum is not yet filled in and is skipped.
  if (!checksum_pending && Get16(udp + 6) != 0 &&
      Checksum(udp, udp_length, PseudoSum(source, destination, uint16_t(udp_length))) != 0)
    return false;
  out->source = source;
  out->destination = destination;
  out->source_port = Get16(udp);
  out->destination_port = Get16(udp + 2);
  out->payload = udp + kUdpHeaderSize;
  out->payload_length = udp_length - kUdpHeaderSize;
  return true;
}

void BuildArpRequest(uint8_t out[kArpPayloadSize], const uint8_t sender_hw[6], uint32_t sender,
                     uint32_t target) {
  // The memset leaves the target hardware address (offset 18) at zero.
  std::memset(out, 0, kArpPayloadSize);
  Put16(out, 1);  // Ethernet
  Put16(out + 2, kEtherTypeIp);
  out[4] = 6;
  out[5] = 4;
  Put16(out + 6, 1);  // request
  std::memcpy(out + 8, sender_hw, 6);
  std::memcpy(out + 14, &sender, 4);
  std::memcpy(out + 24, &target, 4);
}

void UdpPortFilter(sock_filter program[kUdpPortFilterLength], uint16_t port) {
  constexpr uint32_t kAccept = 0x40000;  // the whole packet
  // BPF_MSH loads 4 times the low nibble of byte 0 into X, so the indirect load reads the
  // destination port at X+2 for any header length. Jump offsets count from the next instruction:
  // 1+1+6, 3+1+4 and 6+1+1 all reach the drop at 8. Halfword loads come back in host order, so
  // `port` is compared in host order.
  const sock_filter code[kUdpPortFilterLength] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),                      // 0: protocol
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kProtocolUdp, 0, 6),    // 1: not UDP: drop
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),                      // 2: flags and fragment offset
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kFragmentMask, 4, 0),  // 3: a fragment: drop
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                     // 4: X = header length
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),                      // 5: destination port
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 0, 1),            // 6
      BPF_STMT(BPF_RET | BPF_K, kAccept),                         // 7
      BPF_STMT(BPF_RET | BPF_K, 0),                               // 8: drop
  };
  std::memcpy(program, code, sizeof code);
}

}  // namespace platform::net::frame
