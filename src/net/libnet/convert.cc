// Byte order, IPv4 address text and Ethernet address text.
#include <bit>
#include <cstdio>
#include <cstring>

#include "net/libnet/libnet_internal.h"
#include "platform/errno.h"

namespace {

// Converts between host and network (big-endian) order. Swapping bytes is its own inverse, so the
// same call serves both directions, and on a big-endian host it returns v unchanged.
template <class T>
T ToBig(T v) {
  if constexpr (std::endian::native == std::endian::big) return v;
  if constexpr (sizeof(T) == 2) return T(__builtin_bswap16(v));
  if constexpr (sizeof(T) == 4) return T(__builtin_bswap32(v));
  return T(__builtin_bswap64(v));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool EndsText(char c) { return c == '\0' || c == ' ' || (c >= 9 && c <= 13); }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is at least every base used, so a non-digit ends the digit loop, and it also fails the
  // greater-than-15 test in the Ethernet parser.
  return 99;
}

// The classic dotted IPv4 text: one to four parts, each decimal, octal (leading 0) or
// hexadecimal (leading 0x). The strict form takes four decimal parts only. A part whose value
// does not fit 32 bits is refused rather than wrapped, so that no overlong number can turn into
// a different, valid address. Returns 1 and the address in host order, or 0.
int ParseIpv4(const char* cp, bool strict, uint32_t* out) {
  if (!IsDigit(*cp)) return 0;
  uint32_t parts[4];
  int n = 0;
  for (;;) {
    if (!IsDigit(*cp)) return 0;
    int base = 10;
    // A leading 0 followed by x selects hexadecimal, and a leading 0 followed by a digit selects
    // octal. A lone 0 stays decimal zero. Example: "010" reads as octal 8.
    if (*cp == '0') {
      if (cp[1] == 'x' || cp[1] == 'X') {
        base = 16;
        cp += 2;
      } else if (IsDigit(cp[1])) {
        base = 8;
        cp += 1;
      }
    }
    if (strict && base != 10) return 0;
    uint64_t value = 0;
    for (;; ++cp) {
      int d = DigitValue(*cp);
      if (d >= base) break;
      value = value * uint64_t(base) + uint64_t(d);
      // The test runs after each digit, before the value can grow large. Example: "4294967296"
      // passes 0xFFFFFFFF on its last digit and is refused instead of wrapping to 0.
      if (value > 0xFFFFFFFFull) return 0;
    }
    if (*cp == '.') {
      // A fourth dot would start a fifth part, as in "1.2.3.4.5".
      if (n == 3) return 0;
      parts[n++] = uint32_t(value);
      ++cp;
      // A dot must be followed by a digit. This refuses "1..2.3" and "1.2.3.".
      if (!IsDigit(*cp)) return 0;
      continue;
    }
    if (!EndsText(*cp)) return 0;
    parts[n++] = uint32_t(value);
    break;
  }
  uint32_t addr;
  // The last part fills all of the remaining low bits. Example: "127.1" gives (127 << 24) | 1 =
  // 0x7F000001, so a last part may reach 0xFFFFFF with two parts and 0xFFFF with three.
  switch (n) {
    case 1:
      if (strict) return 0;
      addr = parts[0];
      break;
    case 2:
      if (strict || parts[0] > 0xFF || parts[1] > 0xFFFFFF) return 0;
      addr = (parts[0] << 24) | parts[1];
      break;
    case 3:
      if (strict || parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) return 0;
      addr = (parts[0] << 24) | (parts[1] << 16) | parts[2];
      break;
    default:
      for (uint32_t p : parts)
        if (p > 0xFF) return 0;
      addr = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
  }
  *out = addr;
  return 1;
}

// Returns 1 on success, and 0 for text that is not an address, in which case neither errno nor
// *address changes. A wrong family or null text returns a negative code and sets errno. A null
// address only validates.
int Pton(int family, const char* text, void* address, bool strict) {
  if (family != platform::net::kAfInet) {
    *libnet_errno_loc() = platform::kEAFNOSUPPORT;
    return kQuvNetErrorFamily;
  }
  if (!text) {
    *libnet_errno_loc() = platform::kEINVAL;
    return kQuvNetErrorInvalid;
  }
  uint32_t host;
  if (!ParseIpv4(text, strict, &host)) return 0;
  if (address) {
    // The parser works in host order, and the caller receives the four bytes in network order.
    uint32_t net = ToBig(host);
    std::memcpy(address, &net, sizeof net);
  }
  return 1;
}

constexpr int kEtherTextLength = 17;  // "xx:xx:xx:xx:xx:xx"
constexpr unsigned kEtherBufferSize = kEtherTextLength + 1;
constexpr int kEtherBytes = 6;

}  // namespace

uint16_t quvNetHtons(uint16_t v) { return ToBig(v); }
uint16_t quvNetNtohs(uint16_t v) { return ToBig(v); }
uint32_t quvNetHtonl(uint32_t v) { return ToBig(v); }
uint32_t quvNetNtohl(uint32_t v) { return ToBig(v); }
uint64_t quvNetHtonll(uint64_t v) { return ToBig(v); }
uint64_t quvNetNtohll(uint64_t v) { return ToBig(v); }

int quvNetInetPton(int family, const char* text, void* address) {
  return Pton(family, text, address, true);
}

int quvNetInetPtonEx(int family, const char* text, void* address) {
  return Pton(family, text, address, false);
}

char* quvNetInetNtop(int family, const void* address, char* buffer, unsigned size) {
  if (family != platform::net::kAfInet) {
    *libnet_errno_loc() = platform::kEAFNOSUPPORT;
    return nullptr;
  }
  // A null address or null buffer gets kENOSPC, the same errno as a buffer that is too small.
  if (!address || !buffer) {
    *libnet_errno_loc() = platform::kENOSPC;
    return nullptr;
  }
  uint8_t b[4];
  std::memcpy(b, address, sizeof b);
  char text[16];
  int len = std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  if (size <= unsigned(len)) {
    *libnet_errno_loc() = platform::kENOSPC;
    return nullptr;
  }
  std::memcpy(buffer, text, size_t(len) + 1);
  return buffer;
}

int quvNetEtherStrton(const char* text, uint8_t* hardware_address) {
  if (!libnet_initialized()) return libnet_make_errno(kQuvNetErrorNotInitialized);
  // Requiring at least 17 characters keeps the reads at offsets up to 16 in bounds. Longer text is
  // accepted and its tail ignored.
  if (!text || !hardware_address || std::strlen(text) < size_t(kEtherTextLength))
    return libnet_make_errno(kQuvNetErrorInvalid);
  // Pairs at offsets 0, 3, ..., 15; the characters between them are not examined. A character
  // that is not a hexadecimal digit makes the text invalid.
  uint8_t out[kEtherBytes];
  for (int i = 0; i < kEtherBytes; ++i) {
    int hi = DigitValue(text[i * 3]), lo = DigitValue(text[i * 3 + 1]);
    // The bytes are collected in out and copied only after all six pairs pass, so a bad pair
    // leaves the caller's array unchanged.
    if (hi > 15 || lo > 15) return libnet_make_errno(kQuvNetErrorInvalid);
    out[i] = uint8_t(hi * 16 + lo);
  }
  std::memcpy(hardware_address, out, sizeof out);
  return 0;
}

int quvNetEtherNtostr(const uint8_t* hardware_address, char* buffer, unsigned size) {
  if (!libnet_initialized()) return libnet_make_errno(kQuvNetErrorNotInitialized);
  // With at least 18 bytes, the fixed-size snprintf always writes the full 17 characters and the
  // terminator.
  if (!hardware_address || !buffer || size < kEtherBufferSize)
    return libnet_make_errno(kQuvNetErrorInvalid);
  const uint8_t* a = hardware_address;
  std::snprintf(buffer, kEtherBufferSize, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3],
                a[4], a[5]);
  return 0;
}
