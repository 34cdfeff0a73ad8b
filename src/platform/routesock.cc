/*
 * Emulates a routing socket on Linux. Open makes a datagram socket pair and records it in g_pairs.
 * Write parses a message in the original layout, carries it out through rtnetlink in Route,
 * Neighbour or Get, and queues the answer on the platform's end for the library to read.
 * ListEntries gathers main-table unicast routes and usable IPv4 neighbours as Entry values, Render
 * turns each into a message, and Dump renders all of them for the routing sysctl. The pair table
 * is shared under g_mutex, with g_pair_count letting lookups skip the lock while the table is
 * empty.
 */
#include "platform/routesock.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/errno.h"
#include "platform/net.h"
#include "platform/netlink.h"

namespace platform::routesock {
namespace {

constexpr size_t kSockaddrInSize = 16;
// Answers longer than this are not queued, though Write still reports the write as done.
constexpr size_t kMaxMessage = 2048;

// peer is the platform's end of the pair, closed when the pair is dropped; inode is the library
// end's inode at Open, so a number that was closed and reused for another file no longer matches.
struct Pair {
  int peer = -1;
  ino_t inode = 0;
};
std::mutex g_mutex;
std::map<int, Pair> g_pairs;  // by the library's descriptor
// How many pairs are known: every send of the library asks IsRouteSocket, and while no routing
// socket exists the answer needs no lock.
std::atomic<int> g_pair_count{0};

ino_t InodeOf(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Space an address takes in a message: its length rounded up to 4, or 4 for a zero length.
// Example: 16 stays 16, 17 becomes 20 and 0 becomes 4.
size_t Rounded(uint8_t length) { return length ? (size_t(length) + 3) & ~size_t(3) : 4; }

// One IPv4 route or neighbour entry as the platform reports it.
struct Entry {
  uint32_t dst = 0;      // network order
  int prefix = 32;
  uint32_t gateway = 0;  // network order; 0 for a link-level gateway
  int index = 0;
  int32_t flags = 0;
  bool neighbour = false;
  uint8_t lladdr[6] = {};
  bool has_lladdr = false;
};

uint32_t MaskOf(int prefix) { return prefix ? htonl(~uint32_t(0) << (32 - prefix)) : 0; }

bool Covers(const Entry& e, uint32_t addr) { return (addr & MaskOf(e.prefix)) == e.dst; }

// Appends routes first, then neighbours, from two dumps on one socket. A negative result is
// returned as is, and whatever was appended before it stays in out.
int ListEntries(std::vector<Entry>* out) {
  netlink::Socket nl;
  int rc = nl.Open();
  if (rc < 0) return rc;
  rc = nl.Dump(RTM_GETROUTE, AF_INET, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    const rtattr* tb[RTA_MAX + 1];
    netlink::ParseAttributes(h, sizeof *rt, tb, RTA_MAX);
    uint32_t table = rt->rtm_table;
    // rtm_table holds one byte; the RTA_TABLE attribute, when present, carries the full table id
    // and wins.
    if (tb[RTA_TABLE]) std::memcpy(&table, RTA_DATA(tb[RTA_TABLE]), 4);
    if (table != RT_TABLE_MAIN || rt->rtm_type != RTN_UNICAST) return;
    Entry e;
    e.prefix = rt->rtm_dst_len;
    if (tb[RTA_DST]) std::memcpy(&e.dst, RTA_DATA(tb[RTA_DST]), 4);
    if (tb[RTA_OIF]) std::memcpy(&e.index, RTA_DATA(tb[RTA_OIF]), 4);
    e.flags = kRtfUp;
    if (tb[RTA_GATEWAY]) {
      std::memcpy(&e.gateway, RTA_DATA(tb[RTA_GATEWAY]), 4);
      e.flags |= kRtfGateway;
    }
    // A /32 route counts as a host route, and Render then leaves out its netmask.
    if (e.prefix == 32) e.flags |= kRtfHost;
    if (rt->rtm_protocol == RTPROT_STATIC || rt->rtm_protocol == RTPROT_BOOT) e.flags |= kRtfStatic;
    out->push_back(e);
  });
  if (rc < 0) return rc;
  return nl.Dump(RTM_GETNEIGH, AF_INET, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWNEIGH) return;
    const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
    if (nd->ndm_family != AF_INET) return;
    // Only neighbours in these states are listed, so entries that never resolved or that failed
    // are skipped.
    if (!(nd->ndm_state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT)))
      return;
    const rtattr* tb[NDA_MAX + 1];
    netlink::ParseAttributes(h, sizeof *nd, tb, NDA_MAX);
    // Entries without a 6-byte hardware address are skipped, since every link-level address built
    // here holds 6 bytes.
    if (!tb[NDA_DST] || !tb[NDA_LLADDR] || RTA_PAYLOAD(tb[NDA_LLADDR]) != 6) return;
    Entry e;
    std::memcpy(&e.dst, RTA_DATA(tb[NDA_DST]), 4);
    e.index = nd->ndm_ifindex;
    e.neighbour = true;
    e.has_lladdr = true;
    std::memcpy(e.lladdr, RTA_DATA(tb[NDA_LLADDR]), 6);
    // Neighbour entries keep prefix 32 from Entry's default, and only permanent ones count as
    // static.
    e.flags = kRtfUp | kRtfHost | kRtfLlinfo;
    if (nd->ndm_state & NUD_PERMANENT) e.flags |= kRtfStatic;
    out->push_back(e);
  });
}

struct LinkInfo {
  uint8_t type = kLinkTypeOther;
  uint8_t hw[6] = {};
  bool has_hw = false;
  char name[IF_NAMESIZE] = {};
  uint32_t mtu = 0;
};

// Returns MTU 0, no hardware address and kLinkTypeOther when the index has no name or the socket
// cannot be opened. Each call dumps every link on its own socket to find one index.
LinkInfo LinkOf(int index) {
  LinkInfo info;
  if (!if_indextoname(unsigned(index), info.name)) return info;
  netlink::Socket nl;
  if (nl.Open() < 0) return info;
  nl.Dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* h) {
    const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    if (h->nlmsg_type != RTM_NEWLINK || ifi->ifi_index != index) return;
    // Any link type other than these two is reported as kLinkTypeOther.
    info.type = ifi->ifi_type == 1     ? kLinkTypeEthernet
                : ifi->ifi_type == 772 ? kLinkTypeLoopback
                                       : kLinkTypeOther;
    const rtattr* tb[IFLA_MAX + 1];
    netlink::ParseAttributes(h, sizeof *ifi, tb, IFLA_MAX);
    if (tb[IFLA_ADDRESS] && RTA_PAYLOAD(tb[IFLA_ADDRESS]) == 6) {
      std::memcpy(info.hw, RTA_DATA(tb[IFLA_ADDRESS]), 6);
      info.has_hw = true;
    }
    if (tb[IFLA_MTU]) std::memcpy(&info.mtu, RTA_DATA(tb[IFLA_MTU]), 4);
  });
  return info;
}

// --- Rendering in the original layout ------------------------------------------------------------

void PutIn(std::vector<uint8_t>& m, uint32_t addr) {
  // Bytes 2 and 3 stay zero, and the address sits at offset 4, where InOf reads it back.
  uint8_t sa[kSockaddrInSize] = {};
  sa[0] = kSockaddrInSize;
  sa[1] = net::kAfInet;
  std::memcpy(sa + 4, &addr, 4);
  m.insert(m.end(), sa, sa + sizeof sa);
}

// Writes a full 56-byte link-level address: the name first when with_name is set, then the 6-byte
// hardware address right after it, at data + nlen, where Neighbour also looks for it.
void PutDl(std::vector<uint8_t>& m, int index, const LinkInfo& link, const uint8_t* hw,
           bool with_name) {
  SockaddrDl dl{};
  dl.length = sizeof dl;
  dl.family = kAfLink;
  dl.index = uint16_t(index);
  dl.type = link.type;
  size_t at = 0;
  if (with_name) {
    dl.nlen = uint8_t(strnlen(link.name, IF_NAMESIZE));
    std::memcpy(dl.data, link.name, dl.nlen);
    at = dl.nlen;
  }
  if (hw) {
    dl.alen = 6;
    std::memcpy(dl.data + at, hw, 6);
  }
  const auto* p = reinterpret_cast<const uint8_t*>(&dl);
  m.insert(m.end(), p, p + sizeof dl);
}

// Appends one message describing entry e; with_ifp adds the interface's link-level address.
void Render(std::vector<uint8_t>& out, const Entry& e, uint8_t type, int32_t seq, bool with_ifp) {
  LinkInfo link = LinkOf(e.index);
  // Room for the header is reserved first and filled in last, once the addresses fix msglen.
  std::vector<uint8_t> m(sizeof(RtMsgHeader), 0);
  RtMsgHeader h{};
  h.version = kRtmVersion;
  h.type = type;
  h.index = uint16_t(e.index);
  h.flags = e.flags;
  h.pid = int32_t(getpid());
  h.seq = seq;
  h.metrics[1] = link.mtu;
  // Addresses go in bit order (destination, gateway, netmask, interface), the same order in which
  // Parse walks the bits.
  h.addrs = kRtaDst | kRtaGateway;
  PutIn(m, e.dst);
  // The gateway is the neighbour's hardware address for an ARP entry, the next hop for a gateway
  // route, and otherwise an address naming only the interface.
  if (e.neighbour) PutDl(m, e.index, link, e.lladdr, false);
  else if (e.flags & kRtfGateway) PutIn(m, e.gateway);
  else PutDl(m, e.index, link, nullptr, false);
  if (!(e.flags & kRtfHost)) {
    h.addrs |= kRtaNetmask;
    PutIn(m, MaskOf(e.prefix));
  }
  if (with_ifp) {
    h.addrs |= kRtaIfp;
    PutDl(m, e.index, link, link.has_hw ? link.hw : nullptr, true);
  }
  // At most 92 + 16 + 56 + 16 + 56 = 236 bytes, well within 16 bits.
  h.msglen = uint16_t(m.size());
  std::memcpy(m.data(), &h, sizeof h);
  out.insert(out.end(), m.begin(), m.end());
}

// --- Parsing and carrying out --------------------------------------------------------------------

struct Parsed {
  RtMsgHeader h{};
  // sa[bit] points at the address for that bit of addrs, or stays null when the bit is clear.
  const uint8_t* sa[8] = {};
};

// Rejects a wrong version, a msglen below 92 or above the bytes given, and any address whose
// length runs past msglen.
int Parse(const void* data, unsigned size, Parsed* p) {
  if (size < sizeof(RtMsgHeader)) return -kEINVAL;
  std::memcpy(&p->h, data, sizeof p->h);
  if (p->h.version != kRtmVersion) return -kEPROTONOSUPPORT;
  if (p->h.msglen < sizeof(RtMsgHeader) || p->h.msglen > size) return -kEINVAL;
  const auto* base = static_cast<const uint8_t*>(data);
  size_t at = sizeof(RtMsgHeader);
  for (int bit = 0; bit < 8; ++bit) {
    if (!(p->h.addrs & (1 << bit))) continue;
    if (at + 1 > p->h.msglen) return -kEINVAL;
    size_t len = base[at];
    // Example: with msglen 100, an address at offset 92 with length 16 fails, because 108 > 100.
    if (at + (len ? len : 1) > p->h.msglen) return -kEINVAL;
    p->sa[bit] = base + at;
    at += Rounded(base[at]);
  }
  return 0;
}

// The IPv4 address of a socket address, reading only the bytes its length covers.
uint32_t InOf(const uint8_t* sa) {
  if (!sa) return 0;
  uint8_t bytes[4] = {};
  for (int i = 0; i < 4; ++i)
    if (4 + i < sa[0]) bytes[i] = sa[4 + i];
  uint32_t a;
  std::memcpy(&a, bytes, 4);
  return a;
}

// At least the 8 fixed bytes must be present before the family and index are read.
bool IsLink(const uint8_t* sa) { return sa && sa[0] >= 8 && sa[1] == kAfLink; }

int PrefixOf(uint32_t mask_net) {
  uint32_t mask = ntohl(mask_net);
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n))) ++n;
  return n;
}

// Returns the first interface holding addr as its local address (IFA_LOCAL, else IFA_ADDRESS), or
// 0 when none does or the socket cannot be opened.
int IndexOwning(uint32_t addr) {
  netlink::Socket nl;
  if (nl.Open() < 0) return 0;
  int found = 0;
  nl.Dump(RTM_GETADDR, AF_INET, [&](const nlmsghdr* h) {
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    const rtattr* tb[IFA_MAX + 1];
    netlink::ParseAttributes(h, sizeof *ifa, tb, IFA_MAX);
    const rtattr* a = tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS];
    if (!found && a && std::memcmp(RTA_DATA(a), &addr, 4) == 0) found = int(ifa->ifa_index);
  });
  return found;
}

int Neighbour(bool add, uint32_t dst, const uint8_t* dl) {
  SockaddrDl sdl{};
  // Copies no more than the address's own length, capped at 56 bytes; the rest stays zero.
  std::memcpy(&sdl, dl, dl[0] < sizeof sdl ? dl[0] : sizeof sdl);
  int index = sdl.index;
  // With no interface index, the index of an existing entry for dst is used (the last one listed).
  // If there is none, the result is ESRCH, and this is how a delete without an interface finds its
  // entry.
  if (index == 0) {
    std::vector<Entry> all;
    int rc = ListEntries(&all);
    if (rc < 0) return rc;
    for (const auto& e : all)
      if (e.neighbour && e.dst == dst) index = e.index;
    if (index == 0) return -kESRCH;
  }
  ndmsg nd{};
  nd.ndm_family = AF_INET;
  nd.ndm_ifindex = index;
  nd.ndm_state = NUD_PERMANENT;
  netlink::Socket nl;
  int rc = nl.Open();
  if (rc < 0) return rc;
  if (add && sdl.alen != 6) return -kEINVAL;
  rc = nl.Request(add ? RTM_NEWNEIGH : RTM_DELNEIGH,
                  add ? uint16_t(NLM_F_CREATE | NLM_F_REPLACE) : uint16_t(0), &nd, sizeof nd,
                  [&](nlmsghdr* m) {
                    netlink::AddAttribute(m, NDA_DST, &dst, 4);
                    if (add) netlink::AddAttribute(m, NDA_LLADDR, sdl.data + sdl.nlen, 6);
                  });
  if (rc == -kENOENT) return -kESRCH;
  return rc;
}

int Route(bool add, const Parsed& p) {
  uint32_t dst = InOf(p.sa[0]);
  const uint8_t* gw = p.sa[1];
  int prefix = (p.h.flags & kRtfHost) ? 32 : p.sa[2] ? PrefixOf(InOf(p.sa[2])) : 32;
  rtmsg rt{};
  rt.rtm_family = AF_INET;
  rt.rtm_dst_len = uint8_t(prefix);
  rt.rtm_table = RT_TABLE_MAIN;
  rt.rtm_protocol = add ? RTPROT_STATIC : 0;
  rt.rtm_type = RTN_UNICAST;
  rt.rtm_scope = add ? RT_SCOPE_UNIVERSE : RT_SCOPE_NOWHERE;
  int oif = 0;
  uint32_t via = 0;
  // A link-level gateway sends the route out of that interface with no next hop.
  if (IsLink(gw)) {
    SockaddrDl sdl{};
    std::memcpy(&sdl, gw, gw[0] < sizeof sdl ? gw[0] : sizeof sdl);
    oif = sdl.index;
  } else if (gw && gw[1] == net::kAfInet) {
    if (p.h.flags & kRtfGateway) {
      via = InOf(gw);
    } else {
      // A route without RTF_GATEWAY whose gateway is an interface address leaves through the
      // interface that holds it.
      oif = IndexOwning(InOf(gw));
      if (!oif) return -kENETUNREACH;
    }
  }
  // Routes without a next hop are added with link scope; those with one keep universe scope.
  if (add && !via) rt.rtm_scope = RT_SCOPE_LINK;
  netlink::Socket nl;
  int rc = nl.Open();
  if (rc < 0) return rc;
  rc = nl.Request(add ? RTM_NEWROUTE : RTM_DELROUTE,
                  add ? uint16_t(NLM_F_CREATE | NLM_F_EXCL) : uint16_t(0), &rt, sizeof rt,
                  [&](nlmsghdr* m) {
                    // Prefix 0 is the default route, which is sent without a destination.
                    if (prefix) netlink::AddAttribute(m, RTA_DST, &dst, 4);
                    if (via) netlink::AddAttribute(m, RTA_GATEWAY, &via, 4);
                    if (oif) netlink::AddAttribute(m, RTA_OIF, &oif, 4);
                  });
  if (rc == -kENOENT) return -kESRCH;
  return rc;
}

// RTM_GET: the neighbour entry of the address, else the longest route that covers it.
int Get(const Parsed& p, std::vector<uint8_t>* reply) {
  uint32_t addr = InOf(p.sa[0]);
  std::vector<Entry> all;
  int rc = ListEntries(&all);
  if (rc < 0) return rc;
  const Entry* best = nullptr;
  // Of several neighbour entries for addr, the last one listed wins. Among routes the longest
  // prefix wins, and at equal length the first one listed wins.
  for (const auto& e : all)
    if (e.neighbour && e.dst == addr) best = &e;
  if (!best)
    for (const auto& e : all)
      if (!e.neighbour && Covers(e, addr) && (!best || e.prefix > best->prefix)) best = &e;
  if (!best) return -kESRCH;
  // The reply echoes the request's seq and includes the interface address only when RTA_IFP was
  // asked for.
  Render(*reply, *best, kRtmGet, p.h.seq, (p.h.addrs & kRtaIfp) != 0);
  return 0;
}

int Peer(int s) {
  // While no pair exists the answer needs no lock. The inode check rejects a number that now names
  // some other file.
  if (g_pair_count.load(std::memory_order_acquire) == 0) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_pairs.find(s);
  if (it == g_pairs.end() || it->second.inode != InodeOf(s)) return -1;
  return it->second.peer;
}

}  // namespace

// Only raw sockets are made. The library end goes to net::Adopt before the pair is recorded, and
// both ends are closed if that fails.
int Open(const char* name, int type, int /*protocol*/) {
  if (type != net::kSockRaw) return -kEPROTONOSUPPORT;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) < 0)
    return -FromLinuxErrno(errno);
  int rc = net::Adopt(sv[0], type, name);
  if (rc < 0) {
    close(sv[0]);
    close(sv[1]);
    return rc;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  // Forget pairs whose library end was closed without net::Close (its number may come back).
  for (auto it = g_pairs.begin(); it != g_pairs.end();) {
    // An old entry under the new descriptor's number is dropped as well, since its socket is gone.
    if (it->first == sv[0] || InodeOf(it->first) != it->second.inode) {
      close(it->second.peer);
      it = g_pairs.erase(it);
    } else {
      ++it;
    }
  }
  g_pairs[sv[0]] = Pair{sv[1], InodeOf(sv[0])};
  g_pair_count.store(int(g_pairs.size()), std::memory_order_release);
  return sv[0];
}

bool IsRouteSocket(int s) { return Peer(s) >= 0; }

// Closes the platform end and drops the entry. Descriptors that were never routing sockets are
// ignored, without a lock while no pair exists.
void Forget(int s) {
  if (g_pair_count.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_pairs.find(s);
  if (it == g_pairs.end()) return;
  close(it->second.peer);
  g_pairs.erase(it);
  g_pair_count.store(int(g_pairs.size()), std::memory_order_release);
}

// Non-routing sockets give ENOTSOCK before the data is looked at. On success the whole size is
// returned, even when the answer is not queued.
int Write(int s, const void* data, unsigned size) {
  int peer = Peer(s);
  if (peer < 0) return -kENOTSOCK;
  if (!data) return -kEFAULT;
  Parsed p;
  int rc = Parse(data, size, &p);
  if (rc < 0) return rc;
  std::vector<uint8_t> reply;
  const uint8_t* gw = p.sa[1];
  // A message concerns an ARP entry when it carries RTF_LLINFO or a link-level gateway.
  bool arp = (p.h.flags & kRtfLlinfo) || IsLink(gw);
  switch (p.h.type) {
    case kRtmAdd:
      if (!p.sa[0]) return -kEINVAL;
      // An ARP add needs a link-level gateway to carry the hardware address; RTF_LLINFO alone
      // gives EINVAL.
      rc = arp ? (IsLink(gw) ? Neighbour(true, InOf(p.sa[0]), gw) : -kEINVAL) : Route(true, p);
      break;
    case kRtmDelete:
      if (!p.sa[0]) return -kEINVAL;
      // A delete goes to the neighbour table only with RTF_LLINFO; a link-level gateway without
      // that flag deletes a route.
      if (arp && (p.h.flags & kRtfLlinfo)) {
        // A bare link-level address with index 0, so Neighbour takes the interface from the
        // existing entry.
        static const uint8_t kNoLink[8] = {8, kAfLink};
        rc = Neighbour(false, InOf(p.sa[0]), IsLink(gw) ? gw : kNoLink);
      } else {
        rc = Route(false, p);
      }
      break;
    case kRtmGet:
      if (!p.sa[0]) return -kEINVAL;
      rc = Get(p, &reply);
      break;
    default: rc = -kEOPNOTSUPP;
  }
  if (rc < 0) return rc;
  if (reply.empty()) {
    // Add and delete are answered with the request itself, marked done and owned by us.
    reply.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + p.h.msglen);
    RtMsgHeader h;
    std::memcpy(&h, reply.data(), sizeof h);
    h.pid = int32_t(getpid());
    h.flags |= 0x40;  // RTF_DONE
    std::memcpy(reply.data(), &h, sizeof h);
  }
  if (reply.size() <= kMaxMessage && send(peer, reply.data(), reply.size(), MSG_DONTWAIT) < 0) {
    // A full queue drops the answer, as a routing socket that nobody reads does.
  }
  return int(size);
}

// Only this exact six-element name matches; a null name or another length does not.
bool IsRouteDump(const int* name, unsigned namelength) {
  static const int kDump[] = {4, 17, 0, 2, 5, 0};
  return name && namelength == 6 && std::memcmp(name, kDump, sizeof kDump) == 0;
}

// Renders every entry with its interface address. A null buffer gets the size needed. A buffer
// that is too small is filled as far as it goes, oldlength is set to the bytes copied, and ENOMEM
// is returned.
int Dump(void* old_value, unsigned* oldlength) {
  if (!oldlength) return -kEINVAL;
  std::vector<Entry> all;
  int rc = ListEntries(&all);
  if (rc < 0) return rc;
  std::vector<uint8_t> out;
  for (const auto& e : all) Render(out, e, kRtmGet, 0, true);
  if (!old_value) {
    *oldlength = unsigned(out.size());
    return 0;
  }
  unsigned n = out.size() < *oldlength ? unsigned(out.size()) : *oldlength;
  std::memcpy(old_value, out.data(), n);
  *oldlength = n;
  return n < out.size() ? -kENOMEM : 0;
}

}  // namespace platform::routesock
