// BOOTP/DHCP messages as both ends write and read them, in message buffers from the socket
// library's main pool.
#include <cstring>

#include "net/config/dhcp_common.h"

namespace {

// Four cookie bytes plus options under 63, then the end byte, fit the 300-byte minimum: an options
// length of 58 gives 236 + 62 + 1 = 299.
constexpr int kOptionsBeforeRounding = 63;  // cookie and options below this fit in 300 bytes
constexpr uint8_t kHardwareEthernet = 1;
constexpr uint8_t kHardwareLength = 6;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
// Reads two bytes in network order into host order.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

// Bytes 192, 168, 1, 10 give 0xC0A8010A.
uint32_t dhcp_get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

dhcp_mb* dhcp_mb_alloc(const void* source, int n) {
  if (n < 0) return nullptr;
  // One block holds the two pointers and the n data bytes after them.
  auto* mb = static_cast<dhcp_mb*>(quvNetMemoryAllocate(int(sizeof(dhcp_mb)) + n, 0));
  if (!mb) return nullptr;
  mb->head = mb->tail = mb->data;
  if (source) {
    std::memcpy(mb->data, source, size_t(n));
    mb->tail += n;
  }
  return mb;
}

void dhcp_mb_free(dhcp_mb* buffer) {
  if (buffer) quvNetMemoryFree(buffer);
}

void DhcpOptions::Add(uint8_t code, const void* data, int n) {
  // An option that is too long or would overflow the 320 bytes is dropped silently, and the length
  // stays as it was.
  if (n < 0 || n > 255 || length + 2 + n > int(sizeof bytes)) return;
  bytes[length] = code;
  bytes[length + 1] = uint8_t(n);
  if (n) std::memcpy(bytes + length + 2, data, size_t(n));
  length += 2 + n;
}

void DhcpOptions::Add32(uint8_t code, uint32_t host_value) {
  uint8_t v[4];
  Put32(v, host_value);
  Add(code, v, 4);
}

dhcp_mb* dhcp_build(const DhcpHeader& header, const DhcpOptions& options) {
  int before_end = 4 + options.length;
  // With options.length 70, before_end is 74 and 236 + 74 + 1 = 311 rounds up to 312.
  int size = before_end < kOptionsBeforeRounding
                 ? kDhcpFixedMessage
                 : (kDhcpHeaderSize + before_end + 1 + 3) & ~3;
  dhcp_mb* mb = dhcp_mb_alloc(nullptr, size);
  if (!mb) return nullptr;
  uint8_t* p = mb->data;
  // Zeroing fills sname, file, the rest of chaddr and the padding after the end option.
  std::memset(p, 0, size_t(size));
  p[0] = header.op;
  p[1] = kHardwareEthernet;
  p[2] = kHardwareLength;
  p[3] = header.hops;
  Put32(p + 4, header.xid);
  Put16(p + 8, header.secs);
  Put16(p + 10, header.flags);
  Put32(p + 12, header.ciaddr);
  Put32(p + 16, header.yiaddr);
  Put32(p + 20, header.siaddr);
  Put32(p + 24, header.giaddr);
  std::memcpy(p + 28, header.chaddr, kHardwareLength);
  std::memcpy(p + kDhcpHeaderSize, kDhcpCookie, 4);
  std::memcpy(p + kDhcpHeaderSize + 4, options.bytes, size_t(options.length));
  p[kDhcpHeaderSize + before_end] = kOptEnd;
  // The whole buffer is the message: dhcp_send sends head to tail.
  mb->tail = p + size;
  return mb;
}

void dhcp_read_header(const uint8_t* m, DhcpHeader* out) {
  // The raw copy keeps the byte fields (op, hops, chaddr, sname, file), and the number fields are
  // then rewritten in host order.
  std::memcpy(out, m, sizeof *out);
  out->xid = dhcp_get32(m + 4);
  out->secs = Get16(m + 8);
  out->flags = Get16(m + 10);
  out->ciaddr = dhcp_get32(m + 12);
  out->yiaddr = dhcp_get32(m + 16);
  out->siaddr = dhcp_get32(m + 20);
  out->giaddr = dhcp_get32(m + 24);
}

bool dhcp_has_cookie(const uint8_t* message, int length) {
  // The length check keeps memcmp inside a short message.
  return length >= kDhcpHeaderSize + 4 &&
         std::memcmp(message + kDhcpHeaderSize, kDhcpCookie, 4) == 0;
}
