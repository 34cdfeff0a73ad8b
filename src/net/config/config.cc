/*
 * Configures network interfaces, their IPv4 addresses, routes and ARP entries. Flag, MTU and
 * address changes put the interface name and a value in a request, then issue one ioctl on a fresh
 * datagram socket that is closed afterwards. Route changes turn IPv4 addresses into 16-byte socket
 * addresses, pack them after a routing-message header and write the message to a raw routing
 * socket. An ARP operation first sends a get for the address on its own routing socket and reads
 * until the answer with its sequence number arrives; it then reuses that socket and buffer for the
 * add or delete. Sequence numbers come from two process-wide atomic counters, one for routes and
 * one for ARP.
 */
#include <atomic>
#include <cstring>

#include "net/config/quv_netconfig.h"
#include "platform/iflist.h"
#include "platform/net.h"
#include "platform/routesock.h"

namespace {

namespace pn = platform::net;
namespace pi = platform::iflist;
namespace pr = platform::routesock;

// Interface names occupy 16 bytes; NameOf keeps the last one zero, so a name is always terminated.
constexpr int kNameBytes = 16;
constexpr int kRequestBytes = 32;
constexpr int kAliasRequestBytes = 64;
// An IPv4 socket address as built by SockaddrIn: byte 0 is the length, byte 1 the family, bytes 4
// to 7 the address, and the rest are zero.
constexpr int kSockaddrBytes = 16;
// Size of every routing-message buffer: BuildMessage clears all of it, and each receive reads at
// most this many bytes.
constexpr int kMessageBytes = 604;
// Bounds both the records copied by quvNetConfigGetIfaddr and the deletes tried by
// quvNetConfigDelIfaddr.
constexpr int kMaxAddressesPerInterface = 2;
constexpr uint32_t kMulticastNet = 0x000000E0;   // 224.0.0.0 in network order
constexpr uint32_t kMulticastMask = 0x000000F0;  // 240.0.0.0
constexpr uint32_t kRtvExpire = 0x4;
constexpr int kMetricExpire = 3;
// Byte offsets inside the link-layer socket address that an ARP answer carries as its gateway:
// interface index at 2, link type at 4, address length at 6, address data at 8.
constexpr int kDlTypeAt = 4, kDlAddressLengthAt = 6, kDlDataAt = 8, kDlIndexAt = 2;
constexpr int kHwBytes = 6;
// The ioctl result that ends quvNetConfigDelIfaddr's loop without an error.
constexpr int32_t kNoAddressLeft = QuvNetErrnoCode(49);  // EADDRNOTAVAIL

// Process-wide message sequence numbers (atomics so that concurrent callers never tear them).
std::atomic<uint32_t> g_route_seq{0};
std::atomic<uint32_t> g_arp_seq{0};

struct IfRequest {
  char name[kNameBytes];
  uint8_t value[kNameBytes];
};
static_assert(sizeof(IfRequest) == kRequestBytes);

// All 16 bytes are zeroed and at most 15 copied, so a longer name is cut short and still
// terminated.
void NameOf(int ifNumber, char* name) {
  std::memset(name, 0, kNameBytes);
  std::strncpy(name, quvNetGetIfName(ifNumber), kNameBytes - 1);
}

void SockaddrIn(uint8_t* sa, uint32_t address) {
  std::memset(sa, 0, kSockaddrBytes);
  sa[0] = kSockaddrBytes;
  sa[1] = pn::kAfInet;
  std::memcpy(sa + 4, &address, 4);
}

uint32_t AddressOf(const uint8_t* sa) {
  uint32_t a;
  std::memcpy(&a, sa + 4, 4);
  return a;
}

// Rounds an address's length up to a multiple of 4, e.g. 16 stays 16 and 18 becomes 20; a zero
// length still steps 4, so a walk always moves forward.
size_t Step(const uint8_t* sa) { return sa[0] ? (size_t(sa[0]) + 3) & ~size_t(3) : 4; }

// Reads the interface flags, changes bit 0 and writes them back.
int SetUp(int ifNumber, const char* socket_name, bool up, int32_t failure) {
  int s = quvNetSocket(socket_name, pn::kAfInet, pn::kSockDgram, 0);
  if (s < 0) return kQuvNetConfigErrorSocket;
  IfRequest req{};
  NameOf(ifNumber, req.name);
  int rc = quvNetIoctl(s, pi::kIoctlGetFlags, &req);
  // The flags are written back only when the read succeeded; the last ioctl's result decides
  // between 0 and `failure`.
  if (rc >= 0) {
    uint32_t flags;
    std::memcpy(&flags, req.value, sizeof flags);
    flags = up ? (flags | pi::kIfFlagUp) : (flags & ~pi::kIfFlagUp);
    std::memcpy(req.value, &flags, sizeof flags);
    rc = quvNetIoctl(s, pi::kIoctlSetFlags, &req);
  }
  quvNetSocketClose(s);
  return rc < 0 ? failure : 0;
}

// The three optional socket addresses follow the name at offsets 16, 32 and 48 of the 64-byte
// request; a null pointer leaves its slot zero. On success the ioctl's non-negative result is
// returned, not necessarily 0.
int Alias(int ifNumber, const uint32_t* address, const uint32_t* other, const uint32_t* netmask) {
  int s = quvNetSocket("QuvNetConfigSetIfaddr", pn::kAfInet, pn::kSockDgram, 0);
  if (s < 0) return kQuvNetConfigErrorSocket;
  uint8_t req[kAliasRequestBytes] = {};
  NameOf(ifNumber, reinterpret_cast<char*>(req));
  const uint32_t* parts[3] = {address, other, netmask};
  for (int i = 0; i < 3; ++i)
    if (parts[i]) SockaddrIn(req + kNameBytes + i * kSockaddrBytes, *parts[i]);
  int rc = quvNetIoctl(s, pi::kIoctlAddAlias, req);
  quvNetSocketClose(s);
  return rc < 0 ? kQuvNetConfigErrorAddAddress : rc;
}

// Builds the header of a routing message in `buffer` and appends the given socket addresses.
int BuildMessage(uint8_t* buffer, uint8_t type, int32_t flags, uint32_t seq,
                 const uint8_t* const addresses[3]) {
  std::memset(buffer, 0, kMessageBytes);
  pr::RtMsgHeader h{};
  h.version = pr::kRtmVersion;
  h.type = type;
  h.flags = flags;
  h.seq = int32_t(seq);
  // Addresses are packed straight after the header, each advancing by its Step; bit i of addrs
  // marks slot i as present, so an absent address leaves no gap.
  size_t at = sizeof h;
  for (int i = 0; i < 3; ++i) {
    if (!addresses[i]) continue;
    h.addrs |= 1 << i;
    std::memcpy(buffer + at, addresses[i], addresses[i][0]);
    at += Step(addresses[i]);
  }
  h.msglen = uint16_t(at);
  // The header is copied in last because msglen and addrs are known only once the addresses are
  // placed; a header of H bytes plus two 16-byte addresses gives msglen H + 32.
  std::memcpy(buffer, &h, sizeof h);
  return int(at);
}

// The shared sender of route messages: destination, gateway and netmask as socket addresses.
int SendRoute(uint8_t type, int32_t flags, const uint8_t* destination, const uint8_t* gateway,
              const uint8_t* netmask) {
  int s = quvNetSocket("QuvNetConfigSetRoute", pn::kAfRoute, pn::kSockRaw, 0);
  if (s < 0) return kQuvNetConfigErrorSocket;
  uint8_t message[kMessageBytes];
  const uint8_t* addresses[3] = {destination, gateway, netmask};
  // Pre-increment, so the first route message carries sequence 1.
  int length = BuildMessage(message, type, flags, ++g_route_seq, addresses);
  int rc = quvNetSend(s, message, unsigned(length), 0);
  quvNetSocketClose(s);
  return rc < 0 ? kQuvNetConfigErrorRouteWrite : 0;
}

// Each non-null IPv4 address becomes a socket address in a local array; null ones stay null and
// are left out of the message.
int set_route(uint8_t type, int32_t flags, const uint32_t* destination, const uint32_t* gateway,
              const uint32_t* netmask) {
  uint8_t sa[3][kSockaddrBytes];
  const uint32_t* in[3] = {destination, gateway, netmask};
  const uint8_t* out[3] = {};
  for (int i = 0; i < 3; ++i) {
    if (!in[i]) continue;
    SockaddrIn(sa[i], *in[i]);
    out[i] = sa[i];
  }
  return SendRoute(type, flags, out[0], out[1], out[2]);
}

// Writes an ARP message and reads answers until the one with its sequence number arrives.
int ArpExchange(int s, uint8_t* buffer, int length, uint32_t seq) {
  if (quvNetSend(s, buffer, unsigned(length), 0) < 0) return kQuvNetConfigErrorArpWrite;
  // Answers overwrite the request in the same buffer. Messages with another sequence number are
  // dropped, and a zero-length read ends the wait with 0, leaving the buffer as it was.
  for (;;) {
    int n = quvNetRecv(s, buffer, kMessageBytes, 0);
    if (n < 0) return kQuvNetConfigErrorArpRead;
    if (n == 0) return 0;
    pr::RtMsgHeader h;
    std::memcpy(&h, buffer, sizeof h);
    if (uint32_t(h.seq) == seq) return 0;
  }
}

// Each call takes a new ARP sequence number. For an add, the built header is patched afterwards:
// inits gets kRtvExpire and the expire metric is zeroed.
int set_arp_rtmsg(int s, uint8_t* buffer, uint8_t type, int32_t flags, const uint8_t* destination,
                  const uint8_t* gateway) {
  uint32_t seq = ++g_arp_seq;
  const uint8_t* addresses[3] = {destination, gateway, nullptr};
  int length = BuildMessage(buffer, type, flags, seq, addresses);
  if (type == pr::kRtmAdd) {
    pr::RtMsgHeader h;
    std::memcpy(&h, buffer, sizeof h);
    h.inits = kRtvExpire;
    h.metrics[kMetricExpire] = 0;
    std::memcpy(buffer, &h, sizeof h);
  }
  return ArpExchange(s, buffer, length, seq);
}

// The reply's first two socket addresses; false when the second is missing.
bool ReplyAddresses(const uint8_t* buffer, const uint8_t** destination, const uint8_t** gateway) {
  pr::RtMsgHeader h;
  std::memcpy(&h, buffer, sizeof h);
  if (!(h.addrs & pr::kRtaDst) || !(h.addrs & pr::kRtaGateway)) return false;
  *destination = buffer + sizeof h;
  *gateway = *destination + Step(*destination);
  // The gateway follows the destination at its Step; the check only needs the gateway's first two
  // bytes (length and family) to lie inside the buffer.
  return *gateway + 2 <= buffer + kMessageBytes;
}

// An entry counts as Ethernet ARP when its gateway is link-layer, the message carries link info
// but not the gateway flag, and the link type byte is Ethernet's.
bool IsEthernetArpEntry(const uint8_t* buffer, const uint8_t* gateway) {
  pr::RtMsgHeader h;
  std::memcpy(&h, buffer, sizeof h);
  return gateway[1] == pr::kAfLink && (h.flags & pr::kRtfLlinfo) &&
         !(h.flags & pr::kRtfGateway) && gateway[kDlTypeAt] == pr::kLinkTypeEthernet;
}

}  // namespace

int quvNetConfigUpInterface(int ifNumber) {
  return SetUp(ifNumber, "QuvNetConfigUpInterface", true, kQuvNetConfigErrorUp);
}

int quvNetConfigDownInterface(int ifNumber) {
  // The interface's routes are flushed first (result ignored) before the up flag is cleared.
  quvNetConfigFlushRoute(ifNumber);
  return SetUp(ifNumber, "QuvNetConfigDownInterface", false, kQuvNetConfigErrorDown);
}

// Only reads the list of each of the four interfaces; records and results are discarded, and it
// always returns 0.
int quvNetConfigCleanUpAllInterfaces() {
  static constexpr int kInterfaces[] = {kQuvNetIfEth0, kQuvNetIfWlan0, kQuvNetIfPhone0,
                                        kQuvNetIfBt0};
  QuvNetIfRecord record;
  for (int number : kInterfaces) quvNetGetIfList(number, &record, 1);
  return 0;
}

int quvNetConfigSetIfmtu(int ifNumber, int mtu) {
  int s = quvNetSocket("QuvNetConfigSetIfmtu", pn::kAfInet, pn::kSockDgram, 0);
  if (s < 0) return kQuvNetConfigErrorSocket;
  IfRequest req{};
  NameOf(ifNumber, req.name);
  std::memcpy(req.value, &mtu, sizeof mtu);
  int rc = quvNetIoctl(s, pi::kIoctlSetMtu, &req);
  quvNetSocketClose(s);
  return rc < 0 ? kQuvNetConfigErrorMtu : rc;
}

int quvNetConfigGetIfaddr(int ifNumber, QuvNetConfigIfaddr* out, int count) {
  QuvNetIfRecord record;
  int rc = quvNetGetIfList(ifNumber, &record, 1);
  if (rc < 0) return rc;
  if (rc == 0) std::memset(&record, 0, sizeof record);
  // count < 1 copies nothing, 1 copies one record, and any larger count copies two, e.g. count 5
  // gives 2. When no record came back (rc 0), zeroes are copied.
  int n = count < 1 ? 0 : count == 1 ? 1 : kMaxAddressesPerInterface;
  if (out) std::memcpy(out, record.addresses, size_t(n) * sizeof *out);
  return 0;
}

int quvNetConfigSetIfaddr(int ifNumber, const uint32_t* address, const uint32_t* broadcast,
                          const uint32_t* netmask) {
  // Replaces rather than adds: existing addresses are deleted first, ignoring the result.
  quvNetConfigDelIfaddr(ifNumber);
  return Alias(ifNumber, address, broadcast, netmask);
}

int quvNetConfigAddIfaddr(int ifNumber, const uint32_t* address, const uint32_t* broadcast,
                          const uint32_t* netmask) {
  return Alias(ifNumber, address, broadcast, netmask);
}

int quvNetConfigDelIfaddr(int ifNumber) {
  int s = quvNetSocket("QuvNetConfigDelIfaddr", pn::kAfInet, pn::kSockDgram, 0);
  if (s < 0) return kQuvNetConfigErrorSocket;
  IfRequest req{};
  NameOf(ifNumber, req.name);
  int result = 0;
  // Each ioctl carries just the name and removes one address; running out of addresses ends the
  // loop quietly, and any other negative result becomes kQuvNetConfigErrorDelAddress.
  for (int i = 0; i < kMaxAddressesPerInterface; ++i) {
    int rc = quvNetIoctl(s, pi::kIoctlDelAddress, &req);
    if (rc == kNoAddressLeft) break;
    if (rc < 0) {
      result = kQuvNetConfigErrorDelAddress;
      break;
    }
  }
  quvNetSocketClose(s);
  return result;
}

int quvNetConfigAddRoute(const uint32_t* destination, const uint32_t* gateway,
                         const uint32_t* netmask, int host) {
  // A non-zero `host` turns the route into a host route; gateway and static are always set.
  int32_t flags = pr::kRtfUp | pr::kRtfGateway | pr::kRtfStatic | (host ? pr::kRtfHost : 0);
  return set_route(pr::kRtmAdd, flags, destination, gateway, netmask);
}

int quvNetConfigDelRoute(const uint32_t* destination, const uint32_t* gateway,
                         const uint32_t* netmask) {
  return set_route(pr::kRtmDelete, pr::kRtfGateway | pr::kRtfStatic, destination, gateway,
                   netmask);
}

int quvNetConfigAddMRoute(const uint32_t* own_address) {
  return set_route(pr::kRtmAdd, pr::kRtfUp | pr::kRtfStatic, &kMulticastNet, own_address,
                   &kMulticastMask);
}

int quvNetConfigDelMRoute(const uint32_t* own_address) {
  return set_route(pr::kRtmDelete, pr::kRtfStatic, &kMulticastNet, own_address, &kMulticastMask);
}

int quvNetConfigSetDefaultRoute(const uint32_t* gateway) {
  static constexpr uint32_t kAny = 0;
  // Any existing default route is deleted first (result ignored); destination 0 with mask 0 is
  // then added as a network route.
  quvNetConfigDelDefaultRoute();
  return quvNetConfigAddRoute(&kAny, gateway, &kAny, 0);
}

int quvNetConfigDelDefaultRoute() {
  static constexpr uint32_t kAny = 0;
  return set_route(pr::kRtmDelete, pr::kRtfGateway | pr::kRtfStatic, &kAny, nullptr, &kAny);
}

int quvNetConfigGetDefaultRoute(uint32_t* gateway) {
  QuvNetRouteInfo route;
  int rc = quvNetGetRouteInfo(pn::kAfInet, &route, 1, kQuvNetRouteDefaultOnly);
  if (rc < 0) return rc;
  // Exactly one default route must come back; success returns 1, not 0.
  if (rc != 1) return kQuvNetConfigErrorNoDefaultRoute;
  if (gateway) *gateway = AddressOf(route.gateway);
  return 1;
}

int quvNetConfigFlushRoute(int ifNumber) {
  int count = 0;
  QuvNetRouteInfo* routes = quvNetAllocateAllRouteInfo(ifNumber, &count);
  if (!routes) return kQuvNetConfigErrorRouteList;
  for (int i = 0; i < count; ++i) {
    const QuvNetRouteInfo& r = routes[i];
    // Routes flagged as gateway routes are kept. The others are sent as deletes carrying their own
    // flags, with any address whose length byte is zero left out; send failures are ignored.
    if (r.flags & kQuvNetRouteFlagGateway) continue;
    SendRoute(pr::kRtmDelete, int32_t(r.flags), r.destination[0] ? r.destination : nullptr,
              r.gateway[0] ? r.gateway : nullptr, r.netmask[0] ? r.netmask : nullptr);
  }
  quvNetFreeAllRouteInfo(routes);
  return 0;
}

namespace {

// One ARP exchange on its own routing socket: the RTM_GET for an address and its answer.
struct ArpQuery {
  // The destructor closes the socket, so every early return in the ARP calls releases it. dst and
  // gw point into buffer, and the follow-up add or delete reuses both the socket and the buffer.
  int s = -1;
  uint8_t buffer[kMessageBytes];
  uint8_t destination[kSockaddrBytes];
  const uint8_t* dst = nullptr;  // the answer's destination and gateway (null when absent)
  const uint8_t* gw = nullptr;

  // 0 with the answer in buffer, or the failure.
  int Start(const char* name, uint32_t address) {
    s = quvNetSocket(name, pn::kAfRoute, pn::kSockRaw, 0);
    if (s < 0) return kQuvNetConfigErrorSocket;
    SockaddrIn(destination, address);
    int rc = set_arp_rtmsg(s, buffer, pr::kRtmGet, 0, destination, nullptr);
    // When the answer lacks a destination or a gateway, both pointers are nulled, so callers need
    // test only one of them.
    if (rc == 0 && !ReplyAddresses(buffer, &dst, &gw)) dst = gw = nullptr;
    return rc;
  }
  ~ArpQuery() {
    if (s >= 0) quvNetSocketClose(s);
  }
};

}  // namespace

int quvNetConfigAddArp(const uint8_t* hwaddr, const uint32_t* address) {
  if (!hwaddr || !address) return kQuvNetErrorInvalid;
  ArpQuery q;
  int rc = q.Start("QuvNetConfigAddArp", *address);
  if (rc < 0) return rc;
  // The answer's gateway must be link-layer. If the answer is for the address itself, it must
  // already be an Ethernet ARP entry; an answer for a covering route passes.
  if (!q.gw || q.gw[1] != pr::kAfLink) return kQuvNetConfigErrorNoLinkRoute;
  if (AddressOf(q.dst) == *address && !IsEthernetArpEntry(q.buffer, q.gw))
    return kQuvNetConfigErrorNoLinkRoute;
  // The new gateway is a link-layer address built from the answer's interface index and link type,
  // plus the 6-byte hardware address.
  pr::SockaddrDl link{};
  link.length = sizeof link;
  link.family = pr::kAfLink;
  std::memcpy(&link.index, q.gw + kDlIndexAt, sizeof link.index);
  link.type = q.gw[kDlTypeAt];
  link.alen = kHwBytes;
  std::memcpy(link.data, hwaddr, kHwBytes);
  return set_arp_rtmsg(q.s, q.buffer, pr::kRtmAdd, pr::kRtfHost | pr::kRtfLlinfo | pr::kRtfStatic,
                       q.destination, reinterpret_cast<const uint8_t*>(&link));
}

int quvNetConfigDelArp(const void*, const uint32_t* address) {
  if (!address) return kQuvNetErrorInvalid;
  ArpQuery q;
  int rc = q.Start("QuvNetConfigDelArp", *address);
  if (rc < 0) return rc;
  // An answer for a covering route instead of the address itself: no entry of its own.
  if (!q.dst || AddressOf(q.dst) != *address) return 0;
  if (!IsEthernetArpEntry(q.buffer, q.gw)) return kQuvNetConfigErrorNotArpEntry;
  // The answer itself, turned into a delete, is the request.
  pr::RtMsgHeader h;
  std::memcpy(&h, q.buffer, sizeof h);
  h.type = pr::kRtmDelete;
  h.seq = int32_t(++g_arp_seq);
  std::memcpy(q.buffer, &h, sizeof h);
  // The answer's own msglen serves as the length; the fresh sequence number makes the read loop
  // wait for this delete's reply.
  return ArpExchange(q.s, q.buffer, h.msglen, uint32_t(h.seq));
}

int ___quv_net_ctl_up(int ifNumber, const uint32_t* address, const uint32_t* netmask,
                      const uint32_t* gateway) {
  // The first failure stops the chain and leaves earlier steps in effect. No broadcast address is
  // set, and a null or zero gateway skips the default route.
  int rc = quvNetConfigUpInterface(ifNumber);
  if (rc < 0) return rc;
  rc = quvNetConfigSetIfaddr(ifNumber, address, nullptr, netmask);
  if (rc < 0) return rc;
  if (gateway && *gateway != 0) {
    rc = quvNetConfigSetDefaultRoute(gateway);
    if (rc < 0) return rc;
  }
  return 0;
}

int ___quv_net_ctl_down(int ifNumber) {
  // Both results are ignored and 0 is always returned; taking the interface down also flushes its
  // routes.
  quvNetConfigDelIfaddr(ifNumber);
  quvNetConfigDownInterface(ifNumber);
  return 0;
}
