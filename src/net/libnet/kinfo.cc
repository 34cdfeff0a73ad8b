// Kernel information: route records from the routing dump, the ARP lookup with one ping, the
// kernel's statistics with the main pool's figures, and the bandwidth-control records.
#include <cstring>

#include "net/libnet/libnet_internal.h"
#include "net/libnet/quv_net_if.h"
#include "platform/iflist.h"
#include "platform/net.h"
#include "platform/routesock.h"

namespace {

namespace pn = platform::net;
namespace pi = platform::iflist;
namespace pr = platform::routesock;

// The name passed to every Sysctl call in this file; the two-step read below depends on it.
constexpr int kRouteDump[] = {4, 17, 0, 2, 5, 0};
// At most this many bytes of an address record are copied into a result field, so destination,
// netmask and gateway must each hold at least this many. An interface record must be at least this
// long before its name is read.
constexpr int kRecordBytes = 56;
// One address-record slot for each of the low eight bits of a header's addrs mask.
constexpr int kAddrCount = 8;
// Slot indexes, which are also bit positions in the addrs mask.
constexpr int kRtaDst = 0, kRtaGateway = 1, kRtaNetmask = 2, kRtaIfp = 4;
// Byte offsets inside a link-level record: the name length, the hardware-address length, and where
// the name starts, with the hardware address straight after the name.
constexpr int kDlNameLengthAt = 5, kDlAddressLengthAt = 6, kDlDataAt = 8;
constexpr int kHwBytes = 6;
// Record lengths are padded to multiples of this.
constexpr int kAlign = 4;

// A null old_value makes it a size query that only sets *oldlength.
int Sysctl(void* old_value, unsigned* oldlength) {
  return libnet_syscall([&] {
    return pn::Sysctl(kRouteDump, std::size(kRouteDump), old_value, oldlength, nullptr, 0);
  });
}

// Library number to kernel index; a name the kernel does not know becomes kQuvNetErrorNoInterface.
int KernelIndexOf(int number) {
  int idx = pn::NameToIndex(quvNetGetIfName(number));
  return idx < 0 ? kQuvNetErrorNoInterface : idx;
}

// Length of one address record, rounded up to 4; a zero length still moves on 4 bytes. Examples:
// 16 gives 16, 17 gives 20, 6 gives 8, 0 gives 4.
size_t Step(uint8_t length) { return length ? (size_t(length) + kAlign - 1) & ~size_t(kAlign - 1) : kAlign; }

// Reads through memcpy, so p needs no particular alignment; the value stays in the byte order
// found in the record.
uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Copies as many bytes as the record's own length byte says, capped at kRecordBytes. A null record
// leaves the zeroed target untouched.
void CopyRecord(uint8_t* to, const uint8_t* sa) {
  if (!sa) return;
  std::memcpy(to, sa, sa[0] < kRecordBytes ? sa[0] : kRecordBytes);
}

}  // namespace

// Reads the routing dump in two steps, first the size and then the data, and walks its messages.
// It returns how many IPv4 routes it found or wrote, or a negative error. With a null out, it
// counts every route whose destination is in family, whatever the number or flags. With a buffer,
// it fills records that pass the default-only and interface filters, stopping when count are
// filled. The dump buffer is freed on every return after it was allocated.
int libnet_get_route_info(int number, int family, void* out, int count, int flags) {
  auto* records = static_cast<QuvNetRouteInfo*>(out);
  if (family != pn::kAfInet) return kQuvNetErrorInvalid;
  // The default-only form must have room for exactly one record.
  if ((flags & kQuvNetRouteDefaultOnly) && (!records || count != 1)) return kQuvNetErrorInvalid;
  int index = -1;
  if (number != kQuvNetIfAll) {
    if (number < 0 || number >= kQuvNetIfCount) return kQuvNetErrorInvalid;
    // A single interface is matched by kernel index, so an absent interface fails before the dump
    // is read.
    index = KernelIndexOf(number);
    if (index < 0) return index;
  }
  unsigned size = 0;
  int rc = Sysctl(nullptr, &size);
  if (rc < 0) return rc;
  // An empty dump counts as zero routes, not an error.
  if (size == 0) return 0;
  // Rounded up to a multiple of 4, e.g. 1001 becomes 1004.
  size = (size + kAlign - 1) & ~unsigned(kAlign - 1);
  auto* table = static_cast<uint8_t*>(libnet_malloc_main(int(size), 0));
  if (!table) return kQuvNetErrorNoMemory;
  // After this call, size is the bound for the walk below.
  rc = Sysctl(table, &size);
  if (rc < 0) {
    libnet_free_main(table);
    return rc;
  }
  int found = 0;
  // The walk stops when fewer bytes than a header remain.
  for (size_t at = 0; at + sizeof(pr::RtMsgHeader) <= size;) {
    pr::RtMsgHeader h;
    std::memcpy(&h, table + at, sizeof h);
    // The claimed length is rounded down to a multiple of 4, e.g. 110 becomes 108. A length
    // shorter than a header, or one that runs past the data, ends the walk.
    size_t length = h.msglen & ~size_t(kAlign - 1);
    if (length < sizeof h || at + length > size) break;
    const uint8_t* sa[kAddrCount] = {};
    size_t p = at + sizeof h;
    // Address records follow the header in bit order, one for each set bit of addrs, and none may
    // start past the end of the message. Slots for clear bits stay null.
    for (int bit = 0; bit < kAddrCount && p < at + length; ++bit) {
      if (!(h.addrs & (1 << bit))) continue;
      sa[bit] = table + p;
      p += Step(table[p]);
    }
    // Moves on before the filters, so every continue below still reaches the next message.
    at += length;
    // The family is byte 1 of the destination record; messages with no destination are skipped.
    if (!sa[kRtaDst] || sa[kRtaDst][1] != family) continue;
    if (!records) {
      ++found;
      continue;
    }
    // A full buffer ends the walk, and the routes found so far are returned.
    if (found >= count) break;
    if (flags & kQuvNetRouteDefaultOnly) {
      // A default route needs the gateway flag and an all-zero destination address, read at byte 4
      // of the record.
      if (!(h.flags & pr::kRtfGateway) || Read32(sa[kRtaDst] + 4) != 0) continue;
    }
    if (index >= 0 && h.index != index) continue;
    QuvNetRouteInfo& r = records[found++];
    // Zeroing first means absent address records read as zeros and the copied name stays
    // terminated.
    std::memset(&r, 0, sizeof r);
    const uint8_t* ifp = sa[kRtaIfp];
    // The name is copied only from a long enough link-level record, capped one byte short of
    // ifname. Example: "eth0" with length 4 copies 4 bytes, and the zero after them stays.
    if (ifp && ifp[0] >= kRecordBytes && ifp[1] == pr::kAfLink) {
      size_t n = ifp[kDlNameLengthAt] < sizeof r.ifname - 1 ? ifp[kDlNameLengthAt] : sizeof r.ifname - 1;
      std::memcpy(r.ifname, ifp + kDlDataAt, n);
    }
    CopyRecord(r.destination, sa[kRtaDst]);
    CopyRecord(r.netmask, sa[kRtaNetmask]);
    CopyRecord(r.gateway, sa[kRtaGateway]);
    r.index = h.index;
    r.flags = uint32_t(h.flags);
    r.mtu = h.metrics[1];
  }
  libnet_free_main(table);
  return found;
}

// Same as the internal call for all interfaces, taken under the library lock.
int quvNetGetRouteInfo(int family, QuvNetRouteInfo* out, int count, int flags) {
  return libnet_locked_call(
      [&] { return libnet_get_route_info(kQuvNetIfAll, family, out, count, flags); });
}

// Counts every IPv4 route, allocates that many records, and fills only the routes of ifNumber into
// them. When nothing matches, or anything fails, the result is null, *count is left unchanged, and
// the allocation is freed. A non-null result must be given back with quvNetFreeAllRouteInfo.
QuvNetRouteInfo* quvNetAllocateAllRouteInfo(int ifNumber, int* count) {
  if (!libnet_initialized()) {
    libnet_make_errno(kQuvNetErrorNotInitialized);
    return nullptr;
  }
  libnet_enter();
  QuvNetRouteInfo* result = nullptr;
  int n = libnet_get_route_info(kQuvNetIfAll, pn::kAfInet, nullptr, 0, 0);
  // The count over all interfaces bounds how many routes one interface can have, so the second
  // call cannot run out of room.
  if (n >= 1) {
    auto* routes = static_cast<QuvNetRouteInfo*>(
        libnet_malloc_main(n * int(sizeof(QuvNetRouteInfo)), kQuvNetMemIgnoreReserve));
    if (routes) {
      int got = libnet_get_route_info(ifNumber, pn::kAfInet, routes, n, 0);
      if (got >= 1) {
        if (count) *count = got;
        result = routes;
      } else {
        libnet_free_main(routes);
      }
    }
  }
  return static_cast<QuvNetRouteInfo*>(libnet_leave_with_ptr(result));
}

// A null pointer is accepted and still returns 0.
int quvNetFreeAllRouteInfo(QuvNetRouteInfo* routes) {
  return libnet_locked_call([&] {
    if (routes) libnet_free_main(routes);
    return 0;
  });
}

// --- ARP lookup ----------------------------------------------------------------------------------

namespace {

// Any value above the two flags combined is refused.
constexpr unsigned kArpFlagsMax = kQuvNetArpNoPing | kQuvNetArpPingNoWait;
// Eight bytes of echo header (type, code, checksum, identifier, sequence) and one random payload
// byte.
constexpr int kPingBytes = 9;
// Three seconds, in microseconds.
constexpr int kPingTimeoutUs = 3000000;
constexpr int kIcmpProtocol = 1;
constexpr uint8_t kIcmpEcho = 8;

// One pass over the route records; the record count or kQuvNetErrorNoRegistration.
int LookupOnce(QuvNetArpInfo* info) {
  int n = libnet_get_route_info(kQuvNetIfAll, pn::kAfInet, nullptr, 0, 0);
  if (n < 1) return kQuvNetErrorNoRegistration;
  auto* routes = static_cast<QuvNetRouteInfo*>(
      libnet_malloc_main(n * int(sizeof(QuvNetRouteInfo)), 0));
  if (!routes) return kQuvNetErrorNoMemory;
  int result = kQuvNetErrorNoRegistration;
  int got = libnet_get_route_info(kQuvNetIfAll, pn::kAfInet, routes, n, 0);
  for (int i = 0; i < got; ++i) {
    const QuvNetRouteInfo& r = routes[i];
    if (r.destination[1] != pn::kAfInet || Read32(r.destination + 4) != info->address.s_addr)
      continue;
    if (r.gateway[1] == pr::kAfLink && r.gateway[kDlAddressLengthAt] != 0) {
      // The hardware address follows the name. Example: a name length of 4 puts it at bytes 12 to
      // 17.
      std::memcpy(info->hwaddr, r.gateway + kDlDataAt + r.gateway[kDlNameLengthAt], kHwBytes);
      result = n;
    }
    break;
  }
  libnet_free_main(routes);
  return result;
}

uint16_t InternetChecksum(const uint8_t* data, int size) {
  uint32_t sum = 0;
  // Summed as 16-bit words in network order; an odd last byte is padded with a zero byte after it
  // (RFC 1071), which is the same sum as adding it as the low-order byte of a little-endian word.
  for (int i = 0; i + 1 < size; i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
  if (size & 1) sum += uint32_t(data[size - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// Sends one echo request on a raw ICMP socket. Unless no_wait is set, it then waits up to three
// seconds for one datagram of up to kPingBytes; what it reads is not examined. The result is 0 or
// a negative error. The socket and the packet are released on every path after they were made.
int SendPing(QuvNetInAddr address, bool no_wait) {
  int s = libnet_syscall_socket("QuvNetPing", pn::kAfInet, pn::kSockRaw, kIcmpProtocol);
  if (s < 0) return s;
  auto* packet = static_cast<uint8_t*>(libnet_malloc_main(kPingBytes, kQuvNetMemZero));
  if (!packet) {
    libnet_syscall_close(s);
    return kQuvNetErrorNoMemory;
  }
  uint16_t id = uint16_t(libnet_get_random()), seq = uint16_t(libnet_get_random());
  packet[0] = kIcmpEcho;
  packet[4] = uint8_t(id >> 8);
  packet[5] = uint8_t(id);
  packet[6] = uint8_t(seq >> 8);
  packet[7] = uint8_t(seq);
  packet[8] = uint8_t(libnet_get_random());
  // The checksum is taken while bytes 2 and 3 are still zero from kQuvNetMemZero, then stored
  // there.
  uint16_t sum = InternetChecksum(packet, kPingBytes);
  packet[2] = uint8_t(sum >> 8);
  packet[3] = uint8_t(sum);
  QuvNetSockaddrIn to{};
  to.length = sizeof to;
  to.family = pn::kAfInet;
  to.addr = address;
  int rc = libnet_syscall_sendto(s, packet, kPingBytes, 0,
                                 reinterpret_cast<const QuvNetSockaddr*>(&to), sizeof to);
  // A positive byte count means success, so it becomes 0.
  if (rc >= 0) rc = 0;
  if (rc == 0 && !no_wait) {
    int timeout = kPingTimeoutUs;
    rc = libnet_syscall_setsockopt(s, pn::kLevelSocket, pn::kSoRcvTimeoUs, &timeout,
                                   sizeof timeout);
    if (rc >= 0) rc = libnet_syscall_recvfrom(s, packet, kPingBytes, 0, nullptr, nullptr);
    if (rc >= 0) rc = 0;
  }
  libnet_free_main(packet);
  libnet_syscall_close(s);
  return rc;
}

}  // namespace

// On a miss it sends one ping so the kernel can learn the peer, then looks again. The library lock
// is dropped only around the ping, so the caller must hold it on entry. With kQuvNetArpNoPing the
// first result is final. With kQuvNetArpPingNoWait the ping is sent but the second lookup is
// skipped, so a miss stays kQuvNetErrorNoRegistration.
int libnet_get_arp_info(void* record, unsigned flags) {
  auto* info = static_cast<QuvNetArpInfo*>(record);
  if (!info || flags > kArpFlagsMax) return kQuvNetErrorInvalid;
  int rc = LookupOnce(info);
  if (rc != kQuvNetErrorNoRegistration || (flags & kQuvNetArpNoPing)) return rc;
  libnet_unlock();
  int ping = SendPing(info->address, flags & kQuvNetArpPingNoWait);
  libnet_lock();
  if (ping == 0 && !(flags & kQuvNetArpPingNoWait)) rc = LookupOnce(info);
  return rc;
}

int quvNetGetArpInfo(QuvNetArpInfo* info, unsigned flags) {
  return libnet_locked_call([&] { return libnet_get_arp_info(info, flags); });
}

// --- Statistics and bandwidth control ------------------------------------------------------------

int quvNetGetStatisticsInfo(QuvNetStatisticsInfo* out, int flags) {
  // Fills the kernel's first two statistics words in swapped order, adds the main pool's free and
  // minimum-free figures, and returns the control call's non-negative result.
  return libnet_locked_call([&] {
    if (!out || flags != 0) return kQuvNetErrorInvalid;
    uint32_t item[pi::kStatisticsSize / 4] = {};
    int rc = libnet_syscall_control(-1, pi::kControlStatistics, item, sizeof item);
    if (rc < 0) return rc;
    std::memset(out, 0, sizeof *out);
    out->kernel[0] = item[1];
    out->kernel[1] = item[0];
    LibnetPool* pool = libnet_pool_get_main();
    out->pool_free = pool->free_bytes;
    out->pool_min_free = pool->min_free_bytes;
    return rc;
  });
}

namespace {

// Shared path for the bandwidth calls: the record is passed to the kernel control call under the
// library lock. The default number means no interface (index -1). An absent interface is refused
// as invalid here, unlike the route path, which reports kQuvNetErrorNoInterface.
int Bandwidth(int code, void* record, unsigned size, int flags, int number = kQuvNetIfAll) {
  return libnet_locked_call([&] {
    if (!record || flags != 0) return kQuvNetErrorInvalid;
    int index = -1;
    if (number != kQuvNetIfAll) {
      if (number < 0 || number >= kQuvNetIfCount) return kQuvNetErrorInvalid;
      index = KernelIndexOf(number);
      if (index < 0) return kQuvNetErrorInvalid;
    }
    return libnet_syscall_control(index, code, record, size);
  });
}

}  // namespace

int quvNetBandwidthControlSetPolicy(const QuvNetBandwidthPolicy* policy, int flags) {
  return Bandwidth(pi::kControlPolicyWrite, const_cast<QuvNetBandwidthPolicy*>(policy),
                   pi::kPolicySize, flags);
}
int quvNetBandwidthControlGetPolicy(QuvNetBandwidthPolicy* policy, int flags) {
  return Bandwidth(pi::kControlPolicyRead, policy, pi::kPolicySize, flags);
}
int quvNetBandwidthControlSetDefaultParam(const void* param, int flags) {
  return Bandwidth(pi::kControlDefaultParamWrite, const_cast<void*>(param), pi::kParamSize, flags);
}
int quvNetBandwidthControlGetDefaultParam(void* param, int flags) {
  return Bandwidth(pi::kControlDefaultParamRead, param, pi::kParamSize, flags);
}
int quvNetBandwidthControlSetIfParam(int ifNumber, const void* param, int flags) {
  return Bandwidth(pi::kControlIfParamWrite, const_cast<void*>(param), pi::kParamSize, flags,
                   ifNumber);
}
int quvNetBandwidthControlGetIfParam(int ifNumber, void* param, int flags) {
  return Bandwidth(pi::kControlIfParamRead, param, pi::kParamSize, flags, ifNumber);
}

// Reads the process list with the same checks as the bandwidth calls but without taking the
// library lock.
int libnet_bandwidth_control_get_process_list(QuvNetBandwidthProcessList* list, int flags) {
  if (!list || flags != 0) return kQuvNetErrorInvalid;
  return libnet_syscall_control(-1, pi::kControlProcessListRead, list, pi::kProcessListSize);
}
