// The original platform's routing socket (family 17) and routing dump, carried out on Linux with
// rtnetlink. A routing socket is a datagram socket pair: the library holds one end; a message
// written to it is parsed and carried out at once on the writer's thread (so in its network
// namespace), and the answer, in the original layout, is queued for the library to read.
//
// Messages understood (the original layout: a 92-byte header, then socket addresses each rounded
// up to 4 bytes): RTM_ADD and RTM_DELETE of routes (destination, gateway, netmask) and of ARP
// entries (a link-level gateway, RTF_LLINFO; kept as permanent neighbours), and RTM_GET, answered
// with the neighbour entry of the address or else the route that covers it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::routesock {

// Header of a routing message (the original layout).
struct RtMsgHeader {
  uint16_t msglen;
  uint8_t version;
  uint8_t type;
  uint16_t index;
  uint16_t pad;
  int32_t flags;
  int32_t addrs;
  int32_t pid;
  int32_t seq;
  int32_t error;
  int32_t fmask;
  uint32_t inits;
  uint32_t metrics[14];  // locks, mtu, hopcount, expire, recvpipe, sendpipe, ssthresh, rtt,
                         // rttvar, pksent, weight, three fillers
};
static_assert(sizeof(RtMsgHeader) == 92);
static_assert(offsetof(RtMsgHeader, flags) == 8);
static_assert(offsetof(RtMsgHeader, addrs) == 12);
static_assert(offsetof(RtMsgHeader, seq) == 20);
static_assert(offsetof(RtMsgHeader, inits) == 32);
static_assert(offsetof(RtMsgHeader, metrics) + 4 == 40);  // the MTU

// The link-level socket address (56 bytes).
struct SockaddrDl {
  uint8_t length;
  uint8_t family;
  uint16_t index;
  uint8_t type;
  uint8_t nlen;
  uint8_t alen;
  uint8_t slen;
  uint8_t data[48];
};
static_assert(sizeof(SockaddrDl) == 56);

enum : int { kRtmVersion = 5 };
enum : uint8_t { kRtmAdd = 1, kRtmDelete = 2, kRtmGet = 4 };
enum : int32_t {
  kRtfUp = 0x1,
  kRtfGateway = 0x2,
  kRtfHost = 0x4,
  kRtfLlinfo = 0x400,
  kRtfStatic = 0x800,
};
enum : int32_t {
  kRtaDst = 0x1,
  kRtaGateway = 0x2,
  kRtaNetmask = 0x4,
  kRtaGenmask = 0x8,
  kRtaIfp = 0x10,
  kRtaIfa = 0x20,
};
enum : uint8_t { kAfLink = 18 };
enum : uint8_t { kLinkTypeEthernet = 6, kLinkTypeLoopback = 24, kLinkTypeOther = 1 };

// Makes a routing socket; returns the library's descriptor (known to net::Close and the blocking
// reads) or a negated platform error.
int Open(const char* name, int type, int protocol);
// True when s is an open routing socket made by Open.
bool IsRouteSocket(int s);
// Drops the platform's end of routing socket s as the library's end closes (any s may be given).
void Forget(int s);
// Carries out the message written to routing socket s; returns size or a negated platform error
// (as the original write would).
int Write(int s, const void* data, unsigned size);

// The routing sysctl {4, 17, 0, 2, 5, 0}: true for that name.
bool IsRouteDump(const int* name, unsigned namelength);
// Renders the IPv4 routes and neighbour entries of the calling thread's namespace in the original
// layout; sysctl conventions (old_value null asks for the size).
int Dump(void* old_value, unsigned* oldlength);

}  // namespace platform::routesock
