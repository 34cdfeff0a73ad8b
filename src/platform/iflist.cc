/*
 * Implements the platform's interface calls over Linux rtnetlink and interface ioctls. A listing
 * dumps links and then IPv4 addresses into 480-byte records, and a ListState kept per namespace
 * and name carries counters between listings so that rates, peaks, uptime and the restart flag can
 * be derived. Event descriptors are eventfds registered under g_event_mutex; one netlink listener
 * per namespace feeds a single epoll monitor thread, which turns carrier and link add/remove
 * messages into pending bits through Post. SetFlags, PostDriverEvent and injected failures post
 * directly, and a read followed by an acknowledge consumes the bits.
 */
#include "platform/iflist.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bwctl.h"
#include "platform/clock.h"
#include "platform/errno.h"
#include "platform/net.h"
#include "platform/netlink.h"
#include "platform/thread.h"

namespace platform::iflist {
namespace {

// Converts the Linux errno of the call that just failed into a negated platform number, the
// convention that every entry point here returns.
int Fail() { return -FromLinuxErrno(errno); }

// Linux's carrier flag (linux/if.h, which cannot be included beside net/if.h).
constexpr unsigned kLinuxLowerUp = 0x10000;

// --- Interface listing ---------------------------------------------------------------------------

uint32_t FromLinuxFlags(unsigned f) {
  // Maps only the six flags the record defines; any other Linux flag, the carrier included, is
  // dropped, which is why the carrier goes into the record's separate link field.
  uint32_t out = 0;
  if (f & IFF_UP) out |= kIfFlagUp;
  if (f & IFF_BROADCAST) out |= kIfFlagBroadcast;
  if (f & IFF_LOOPBACK) out |= kIfFlagLoopback;
  if (f & IFF_POINTOPOINT) out |= kIfFlagPointToPoint;
  if (f & IFF_RUNNING) out |= kIfFlagRunning;
  if (f & IFF_MULTICAST) out |= kIfFlagMulticast;
  return out;
}

uint32_t FromLinuxType(unsigned short t) {
  // A type not named here reports kIfTypeOther; a tun device, which has no hardware header, counts
  // as point-to-point.
  switch (t) {
    case 1: return kIfTypeEthernet;    // ARPHRD_ETHER
    case 772: return kIfTypeLoopback;  // ARPHRD_LOOPBACK
    case 512:                          // ARPHRD_PPP
    case 65534: return kIfTypePpp;     // ARPHRD_NONE (tun)
    default: return kIfTypeOther;
  }
}

// What the platform remembers of an interface between listings (per namespace and name).
struct ListState {
  // The kernel index at the last listing; a different index under the same name means the
  // interface was made again.
  uint32_t index = 0;
  // The counters as last reported, compared with the next listing both to detect a restart and to
  // derive rates.
  uint64_t counters[16] = {};
  // The monotonic time of the last listing, the start of the span that rates are divided by.
  int64_t when_us = 0;
  uint32_t tx_peak = 0, rx_peak = 0;
  // When the carrier was first seen up; 0 while it is down or has not been seen.
  int64_t up_since_us = 0;
};
std::mutex g_list_mutex;
// Keyed by namespace and name, not by index, so a recreated interface finds its old entry and is
// flagged as restarted. Entries are never removed.
std::map<std::pair<uint64_t, std::string>, ListState> g_list_state;

void FillFromLink(const nlmsghdr* h, QuvNetIfRecord* r) {
  const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  const rtattr* tb[IFLA_MAX + 1];
  // The checks below treat a null slot of tb as an attribute the kernel did not send.
  netlink::ParseAttributes(h, sizeof *ifi, tb, IFLA_MAX);
  // Zeroing first leaves absent fields, the peer and the address slots at 0, and keeps the name
  // terminated, because strncpy copies at most 15 bytes.
  std::memset(r, 0, sizeof *r);
  if (tb[IFLA_IFNAME])
    std::strncpy(r->name, static_cast<const char*>(RTA_DATA(tb[IFLA_IFNAME])), sizeof r->name - 1);
  r->index = uint32_t(ifi->ifi_index);
  r->flags = FromLinuxFlags(ifi->ifi_flags);
  r->type = FromLinuxType(ifi->ifi_type);
  r->link = (ifi->ifi_flags & kLinuxLowerUp) ? 1 : 0;
  if (tb[IFLA_MTU]) std::memcpy(&r->mtu, RTA_DATA(tb[IFLA_MTU]), sizeof r->mtu);
  // Only a six-byte address is taken; a link with an address of another length, or with none,
  // leaves hwaddr zero.
  if (tb[IFLA_ADDRESS] && RTA_PAYLOAD(tb[IFLA_ADDRESS]) == sizeof r->hwaddr)
    std::memcpy(r->hwaddr, RTA_DATA(tb[IFLA_ADDRESS]), sizeof r->hwaddr);
  // The leading sixteen 64-bit fields of IFLA_STATS64 are copied in their order; a shorter
  // attribute leaves all counters zero.
  if (tb[IFLA_STATS64] && RTA_PAYLOAD(tb[IFLA_STATS64]) >= sizeof(r->counters))
    std::memcpy(r->counters, RTA_DATA(tb[IFLA_STATS64]), sizeof r->counters);
  if (tb[IFLA_CARRIER_CHANGES])
    std::memcpy(&r->counter32, RTA_DATA(tb[IFLA_CARRIER_CHANGES]), sizeof r->counter32);
  // Only Ethernet-type links are searched for a peer. IFLA_LINK_NETNSID marks a peer in another
  // namespace, whose index would name a different interface here, so that peer is left unnamed.
  if (tb[IFLA_LINK] && ifi->ifi_type == 1) {
    // A veth's peer: named when it lives in the same namespace.
    uint32_t peer = 0;
    std::memcpy(&peer, RTA_DATA(tb[IFLA_LINK]), sizeof peer);
    char name[IF_NAMESIZE] = {};
    if (!tb[IFLA_LINK_NETNSID] && if_indextoname(peer, name))
      std::snprintf(r->peer, sizeof r->peer, "%s", name);
  }
}

void AddAddress(const nlmsghdr* h, std::vector<QuvNetIfRecord>& records) {
  const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  // Each IPv4 entry fills the first empty slot of its interface, so a third or later address finds
  // no slot and is dropped.
  if (ifa->ifa_family != AF_INET) return;
  const rtattr* tb[IFA_MAX + 1];
  netlink::ParseAttributes(h, sizeof *ifa, tb, IFA_MAX);
  for (auto& r : records) {
    if (r.index != ifa->ifa_index) continue;
    for (auto& e : r.addresses) {
      if (e.address != 0) continue;
      uint32_t local = 0, peer = 0;
      if (tb[IFA_LOCAL]) std::memcpy(&local, RTA_DATA(tb[IFA_LOCAL]), 4);
      if (tb[IFA_ADDRESS]) std::memcpy(&peer, RTA_DATA(tb[IFA_ADDRESS]), 4);
      // On a point-to-point link IFA_LOCAL is the interface's own address and IFA_ADDRESS is the
      // peer; on other links the two are equal, so destination stays 0.
      e.address = local ? local : peer;
      if (local && peer != local) e.destination = peer;
      if (tb[IFA_BROADCAST]) std::memcpy(&e.broadcast, RTA_DATA(tb[IFA_BROADCAST]), 4);
      // Example: prefix 24 shifts all ones left by 8, giving 0xFFFFFF00, stored in network order
      // as 255.255.255.0. Prefix 0 is special-cased because a shift by 32 is undefined.
      e.netmask = ifa->ifa_prefixlen ? htonl(~uint32_t(0) << (32 - ifa->ifa_prefixlen)) : 0;
      // Linux answers the subnet's broadcast address even when none was given: report it.
      if (!e.broadcast && (r.flags & kIfFlagBroadcast) && ifa->ifa_prefixlen < 31)
        e.broadcast = e.address | ~e.netmask;
      return;
    }
  }
}

void ApplyState(uint64_t ns, QuvNetIfRecord* r) {
  int64_t now = clock::MonotonicUs();
  std::lock_guard<std::mutex> lock(g_list_mutex);
  // The first listing of a name gets a fresh entry and reports no rates, because a rate needs a
  // previous sample.
  auto [it, fresh] = g_list_state.try_emplace({ns, r->name});
  ListState& s = it->second;
  if (!fresh) {
    bool restarted = s.index != r->index;
    // Only the first four counters (packets and bytes in each direction) are checked for going
    // back; a lower value means the counters were reset, so the old sample cannot be subtracted.
    for (int i = 0; i < 4 && !restarted; ++i) restarted = r->counters[i] < s.counters[i];
    if (restarted) {
      r->flag_byte |= kIfRecordCountersRestarted;
      // After a restart the peaks and the up-since time start over too. This listing then reports
      // zero rates, because FillFromLink zeroed r.
      s = ListState{};
    } else if (now > s.when_us) {
      int64_t span = now - s.when_us;
      // counters[3] is bytes out and counters[2] is bytes in. Example: 500000 more bytes out over
      // 250000 us gives 500000*1000000/250000 = 2000000 bytes per second.
      r->tx_rate = uint32_t((r->counters[3] - s.counters[3]) * 1000000 / uint64_t(span));
      r->rx_rate = uint32_t((r->counters[2] - s.counters[2]) * 1000000 / uint64_t(span));
    }
  }
  // Peaks are kept in the state, so they last across listings until a restart clears them.
  if (r->tx_rate > s.tx_peak) s.tx_peak = r->tx_rate;
  if (r->rx_rate > s.rx_peak) s.rx_peak = r->rx_rate;
  r->tx_rate_peak = s.tx_peak;
  r->rx_rate_peak = s.rx_peak;
  // Uptime counts from the first listing that saw the carrier, not from the moment the carrier
  // came; any listing that sees the carrier down starts the count again.
  if (!r->link) s.up_since_us = 0;
  else if (!s.up_since_us) s.up_since_us = now;
  r->uptime_s = s.up_since_us ? uint64_t((now - s.up_since_us) / 1000000) : 0;
  // The sample is stored even after a restart, so the next listing measures its rates from this
  // one.
  s.index = r->index;
  std::memcpy(s.counters, r->counters, sizeof s.counters);
  s.when_us = now;
}

// --- Interface events ----------------------------------------------------------------------------

struct Registration {
  // The eventfd, which is also the map key; -1 until the first registration fills it in.
  int fd = -1;
  uint64_t ns = 0;
  // -1 registers for attach and detach events on every interface; -2 only marks an entry that has
  // not been registered yet.
  int index = -2;
  // Event bits not yet acknowledged, ORed together as they arrive.
  uint64_t pending = 0;
  // The bits handed out by the last read; an acknowledge replaces them with the callback's result.
  uint64_t delivered = 0;
  // The failure code that accompanies kEventFailure.
  uint32_t status = 0;
};

// One netlink listener per namespace with registrations, read by the monitor thread.
struct Monitor {
  uint64_t ns = 0;
  netlink::Socket socket;
  // Seeded by a dump when the listener opens, so that each message can be compared with the
  // previous flags of its index.
  std::map<int, unsigned> links;  // index -> Linux flags
};

std::mutex g_event_mutex;
std::map<int, Registration> g_registrations;         // by descriptor
std::map<uint64_t, std::unique_ptr<Monitor>> g_monitors;  // by namespace
// Set by InjectUpDownFailure and used up by the next SetFlags in that namespace on that name.
std::map<std::pair<uint64_t, std::string>, uint32_t> g_injected_failures;
// Created together with the monitor thread by the first EnsureMonitor; -1 until then.
int g_monitor_epoll = -1;

void Wake(int fd) {
  uint64_t one = 1;
  // Adding 1 to the eventfd counter makes the descriptor readable; several posts before a read
  // simply add up.
  if (write(fd, &one, sizeof one) < 0) {
    // The counter cannot overflow in practice; a full counter already reads as ready.
  }
}

void Drain(int fd) {
  uint64_t v;
  // The eventfd is nonblocking, so the first read resets the counter and the next one fails, which
  // ends the loop and leaves the descriptor not ready.
  while (read(fd, &v, sizeof v) > 0) {
  }
}

// Caller holds g_event_mutex.
void Post(uint64_t ns, int index, uint64_t bits, uint32_t status) {
  // Every registration with the same namespace and index receives the bits. Bits accumulate by OR,
  // and a zero status keeps the previous status.
  for (auto& [fd, r] : g_registrations) {
    if (r.ns != ns || r.index != index) continue;
    r.pending |= bits;
    if (status) r.status = status;
    Wake(fd);
  }
}

void HandleLinkMessage(Monitor& m, const nlmsghdr* h) {
  // Attach and detach are posted to index -1 registrations, and carrier changes to the interface's
  // own index. A NEWLINK for a known index is a flag update; for an unknown index it is a new
  // interface.
  if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) return;
  const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  int index = ifi->ifi_index;
  auto it = m.links.find(index);
  if (h->nlmsg_type == RTM_DELLINK) {
    // Deleting an index that was never seen posts nothing.
    if (it == m.links.end()) return;
    m.links.erase(it);
    Post(m.ns, -1, kEventDetached, 0);
    return;
  }
  if (it == m.links.end()) {
    m.links[index] = ifi->ifi_flags;
    Post(m.ns, -1, kEventAttached, 0);
    return;
  }
  unsigned before = it->second;
  it->second = ifi->ifi_flags;
  // Only a change of the carrier bit posts an event; a change of any other flag is only recorded.
  if ((before ^ ifi->ifi_flags) & kLinuxLowerUp)
    Post(m.ns, index, (ifi->ifi_flags & kLinuxLowerUp) ? kEventLinkUp : kEventLinkDown, 0);
}

// Handles every link message the namespace's listener holds. Caller holds g_event_mutex (which
// also guards the buffer).
void ReadMonitor(Monitor& m) {
  alignas(nlmsghdr) static char buffer[16384];
  for (;;) {
    // MSG_DONTWAIT returns at once when the socket is empty; that return, or an error, ends the
    // loop, so messages are read until none remain.
    ssize_t got = recv(m.socket.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) break;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, size_t(got));
         h = NLMSG_NEXT(h, got))
      HandleLinkMessage(m, h);
  }
}

void* MonitorThread(void*) {
  for (;;) {
    epoll_event ev[8];
    // Blocks until some namespace's listener is readable; a failed wait is tried again.
    int n = epoll_wait(g_monitor_epoll, ev, 8, -1);
    if (n < 0) continue;
    std::lock_guard<std::mutex> lock(g_event_mutex);
    for (int i = 0; i < n; ++i) {
      // The ready descriptor is matched to its monitor by a scan, because the epoll data holds
      // only the fd.
      for (auto& [ns, mon] : g_monitors)
        if (mon->socket.fd() == ev[i].data.fd) ReadMonitor(*mon);
    }
  }
  return nullptr;
}

// Caller holds g_event_mutex; runs on the registering thread, so the listener opens in its
// namespace.
int EnsureMonitor(uint64_t ns) {
  // One listener per namespace: later registrations in the same namespace reuse it.
  if (g_monitors.count(ns)) return 0;
  if (g_monitor_epoll < 0) {
    g_monitor_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (g_monitor_epoll < 0) return Fail();
    pthread_t t;
    int rc = thread::Create(&t, nullptr, MonitorThread, nullptr);
    if (rc != 0) {
      close(g_monitor_epoll);
      g_monitor_epoll = -1;
      return -FromLinuxErrno(rc);
    }
    // Detached, because the thread loops forever and is never joined.
    pthread_detach(t);
  }
  auto m = std::make_unique<Monitor>();
  m->ns = ns;
  // The listener subscribes before the dump, so a change that happens during the dump still
  // arrives later instead of being missed.
  int rc = m->socket.Open(RTMGRP_LINK);
  if (rc < 0) return rc;
  netlink::Socket dump;
  rc = dump.Open();
  // Seeding links with every current interface makes the first message for an existing interface
  // read as a flag change, not as an attachment.
  if (rc == 0)
    rc = dump.Dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* h) {
      const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
      m->links[ifi->ifi_index] = ifi->ifi_flags;
    });
  // On failure m is discarded and nothing is registered; the epoll instance and the thread stay
  // for later attempts.
  if (rc < 0) return rc;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = m->socket.fd();
  if (epoll_ctl(g_monitor_epoll, EPOLL_CTL_ADD, m->socket.fd(), &ev) < 0) return Fail();
  g_monitors[ns] = std::move(m);
  return 0;
}

// Caller holds g_event_mutex.
void DropMonitorIfUnused(uint64_t ns) {
  // Any remaining registration in the namespace keeps its listener alive.
  for (auto& [fd, r] : g_registrations)
    if (r.ns == ns) return;
  auto it = g_monitors.find(ns);
  if (it == g_monitors.end()) return;
  epoll_ctl(g_monitor_epoll, EPOLL_CTL_DEL, it->second->socket.fd(), nullptr);
  g_monitors.erase(it);
}

int EventControl(int index, int code, void* record, unsigned size) {
  std::lock_guard<std::mutex> lock(g_event_mutex);
  if (code == kControlEventRegister || code == kControlEventUnregister) {
    // Both codes take the 8-byte {descriptor, reused} record; only the descriptor word is read.
    if (!record || size < 8) return -kEINVAL;
    uint32_t fd;
    std::memcpy(&fd, record, sizeof fd);
    uint64_t ns = netlink::CurrentNamespace();
    // Unregister finds the entry by descriptor alone, whatever namespace the caller is in, and
    // drops the owner's listener once that namespace has no registrations left.
    if (code == kControlEventUnregister) {
      auto it = g_registrations.find(int(fd));
      if (it == g_registrations.end()) return -kENOENT;
      uint64_t owner_ns = it->second.ns;
      g_registrations.erase(it);
      DropMonitorIfUnused(owner_ns);
      return 0;
    }
    // Any negative index other than -1 is invalid; a non-negative index must name an existing
    // interface in the caller's namespace.
    if (index < -1) return -kEINVAL;
    if (index >= 0 && !if_indextoname(unsigned(index), std::string(IF_NAMESIZE, '\0').data()))
      return -kENXIO;
    // The listener is opened before the entry is created, so a failure leaves no registration
    // behind.
    int rc = EnsureMonitor(ns);
    if (rc < 0) return rc;
    // operator[] creates a blank entry (fd -1) on the first registration; registering the same
    // descriptor again overwrites the entry.
    Registration& r = g_registrations[int(fd)];
    if (r.fd >= 0 && r.index != index) {
      // Registered again on another index (the interface came back): old events are void.
      r.pending = r.delivered = 0;
      Drain(r.fd);
    }
    r.fd = int(fd);
    r.ns = ns;
    r.index = index;
    return 0;
  }
  // Read and acknowledge take the 32-byte EventRecord, whose descriptor selects the registration.
  if (!record || size < sizeof(EventRecord)) return -kEINVAL;
  EventRecord rec;
  std::memcpy(&rec, record, sizeof rec);
  auto it = g_registrations.find(int(rec.descriptor));
  if (it == g_registrations.end()) return -kENOENT;
  Registration& r = it->second;
  if (code == kControlEventRead) {
    // A read leaves the bits pending; delivered records which of them the callback will answer
    // for.
    r.delivered = r.pending;
    rec.value = r.pending;
    rec.status = r.status;
    std::memcpy(record, &rec, sizeof rec);
    return 0;
  }
  // Acknowledge: the delivered bits become what the callback handed back; bits that arrived
  // after the read stay.
  r.pending = (r.pending & ~r.delivered) | rec.value;
  r.delivered = 0;
  r.status = rec.status;
  // When nothing is pending the eventfd is emptied, so the descriptor stops reading ready;
  // otherwise it stays signalled for the remaining bits.
  if (r.pending == 0) Drain(r.fd);
  return 0;
}

// --- Statistics --------------------------------------------------------------------------------

// The statistics item: sockets in use, TCP, UDP and raw sockets in use, from the namespace's
// socket summary.
int Statistics(void* record, unsigned size) {
  // The record is four 32-bit counts; a line missing from the file leaves its count at 0.
  if (!record || size < kStatisticsSize) return -kEINVAL;
  uint32_t words[4] = {};
  // thread-self gives the calling thread's network namespace, which can differ from the process's.
  FILE* f = std::fopen("/proc/thread-self/net/sockstat", "r");
  if (!f) return Fail();
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned v;
    if (std::sscanf(line, "sockets: used %u", &v) == 1) words[0] = v;
    else if (std::sscanf(line, "TCP: inuse %u", &v) == 1) words[1] = v;
    else if (std::sscanf(line, "UDP: inuse %u", &v) == 1) words[2] = v;
    else if (std::sscanf(line, "RAW: inuse %u", &v) == 1) words[3] = v;
  }
  std::fclose(f);
  std::memcpy(record, words, sizeof words);
  return 0;
}

// --- Interface requests --------------------------------------------------------------------------

constexpr size_t kRequestSize = 32;
constexpr size_t kAliasRequestSize = 64;

// A negated platform error when the name is unknown in the caller's namespace.
int IndexOf(const char* name) {
  unsigned idx = if_nametoindex(name);
  return idx ? int(idx) : -kENXIO;
}

void CopyName(const void* request, char* name) {
  // Copies all 16 bytes and forces the last one to NUL, so an unterminated name is cut to 15
  // characters.
  std::memcpy(name, request, IF_NAMESIZE);
  name[IF_NAMESIZE - 1] = '\0';
}

// The prefix length of a netmask; a mask that is absent takes the address's class.
int PrefixOf(uint32_t mask_net, uint32_t address_net) {
  uint32_t mask = ntohl(mask_net);
  if (mask == 0) {
    uint32_t a = ntohl(address_net);
    if ((a >> 31) == 0) return 8;
    if ((a >> 30) == 2) return 16;
    return 24;
  }
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n))) ++n;
  return n;
}

uint32_t InAddrOf(const uint8_t* sockaddr16) {
  // {length, family, port, address, zero}: empty (length 0) means absent.
  if (sockaddr16[0] == 0 || sockaddr16[1] != net::kAfInet) return 0;
  uint32_t a;
  std::memcpy(&a, sockaddr16 + 4, sizeof a);
  return a;
}

int AddAlias(const uint8_t* req) {
  char name[IF_NAMESIZE];
  CopyName(req, name);
  int index = IndexOf(name);
  if (index < 0) return index;
  // The request holds the name and then three 16-byte sockaddrs. The second sockaddr is the
  // broadcast address, or the peer on a point-to-point link.
  uint32_t address = InAddrOf(req + 16), other = InAddrOf(req + 32), mask = InAddrOf(req + 48);
  // 0.0.0.0 is how the original kernel lets an interface take broadcasts before it has an
  // address (a DHCP client's start). A Linux interface takes them without one, and the DHCP
  // client port reads the rest from the link (net_linkpath.h): nothing to add.
  if (!address) return 0;
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  ifa.ifa_prefixlen = uint8_t(PrefixOf(mask, address));
  ifa.ifa_index = unsigned(index);
  netlink::Socket nl;
  int rc = nl.Open();
  if (rc < 0) return rc;
  // The interface flags decide how the second address is used; if they cannot be read, the
  // interface is treated as not point-to-point.
  unsigned ifflags = 0;
  {
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name, IF_NAMESIZE);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0) ifflags = unsigned(ifr.ifr_flags);
    if (s >= 0) close(s);
  }
  // NLM_F_REPLACE makes a repeated address update the existing one instead of failing.
  return nl.Request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, &ifa, sizeof ifa, [&](nlmsghdr* m) {
    netlink::AddAttribute(m, IFA_LOCAL, &address, 4);
    if ((ifflags & IFF_POINTOPOINT) && other) {
      netlink::AddAttribute(m, IFA_ADDRESS, &other, 4);
    } else {
      netlink::AddAttribute(m, IFA_ADDRESS, &address, 4);
      uint32_t hostmask = ifa.ifa_prefixlen >= 32 ? 0 : htonl(~uint32_t(0) >> ifa.ifa_prefixlen);
      uint32_t broadcast = other ? other : (address | hostmask);
      if (ifa.ifa_prefixlen < 31) netlink::AddAttribute(m, IFA_BROADCAST, &broadcast, 4);
    }
  });
}

// Removes the interface's first IPv4 address; EADDRNOTAVAIL when it has none.
int DeleteFirstAddress(const uint8_t* req) {
  char name[IF_NAMESIZE];
  CopyName(req, name);
  int index = IndexOf(name);
  if (index < 0) return index;
  netlink::Socket nl;
  int rc = nl.Open();
  if (rc < 0) return rc;
  // The interface's first dumped IPv4 message is copied whole, because h is only valid inside the
  // callback.
  std::vector<char> victim;
  rc = nl.Dump(RTM_GETADDR, AF_INET, [&](const nlmsghdr* h) {
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (!victim.empty() || int(ifa->ifa_index) != index) return;
    victim.assign(reinterpret_cast<const char*>(h), reinterpret_cast<const char*>(h) + h->nlmsg_len);
  });
  if (rc < 0) return rc;
  if (victim.empty()) return -kEADDRNOTAVAIL;
  auto* h = reinterpret_cast<nlmsghdr*>(victim.data());
  const rtattr* tb[IFA_MAX + 1];
  // tb points into victim, which outlives the request built from it.
  netlink::ParseAttributes(h, sizeof(ifaddrmsg), tb, IFA_MAX);
  ifaddrmsg ifa = *static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  // The deletion names the address by index and prefix plus the local and peer attributes copied
  // from the dump.
  return nl.Request(RTM_DELADDR, 0, &ifa, sizeof ifa, [&](nlmsghdr* m) {
    if (tb[IFA_LOCAL]) netlink::AddAttribute(m, IFA_LOCAL, RTA_DATA(tb[IFA_LOCAL]), 4);
    if (tb[IFA_ADDRESS]) netlink::AddAttribute(m, IFA_ADDRESS, RTA_DATA(tb[IFA_ADDRESS]), 4);
  });
}

int SetFlags(int s, const uint8_t* req) {
  char name[IF_NAMESIZE];
  CopyName(req, name);
  uint32_t wanted;
  // Only the up bit of the requested word is used; every other Linux flag is written back as it
  // was read.
  std::memcpy(&wanted, req + 16, sizeof wanted);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name, IF_NAMESIZE);
  if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) return Fail();
  bool up = wanted & kIfFlagUp;
  if (up) ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
  else ifr.ifr_flags = short(ifr.ifr_flags & ~IFF_UP);
  if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) return Fail();
  // The platform's kernel reports the end of every up or down request as an interface event.
  uint64_t ns = netlink::CurrentNamespace();
  int index = IndexOf(name);
  std::lock_guard<std::mutex> lock(g_event_mutex);
  // The kernel queued the link messages of this request (a veth's carrier comes and goes with
  // it) before the ioctl returned: posting them now, ahead of the completion, lets a caller that
  // waits for the completion consume them there, instead of meeting them later from the monitor
  // thread as a change of the link.
  auto monitor = g_monitors.find(ns);
  if (monitor != g_monitors.end()) ReadMonitor(*monitor->second);
  // An injected failure is used up by this single request and replaces the completion event,
  // although the flag change has already taken effect and 0 is still returned.
  auto injected = g_injected_failures.find({ns, name});
  if (injected != g_injected_failures.end()) {
    uint32_t status = injected->second;
    g_injected_failures.erase(injected);
    Post(ns, index, kEventFailure, status);
  } else {
    Post(ns, index, up ? kEventUpDone : kEventDownDone, 0);
  }
  return 0;
}

}  // namespace

int NetGetIfList(QuvNetIfRecord* records, int count) {
  // A null records pointer asks only for the count, so count is checked only when records are
  // given.
  if (records && count < 0) return -kEINVAL;
  netlink::Socket nl;
  int rc = nl.Open();
  if (rc < 0) return rc;
  std::vector<QuvNetIfRecord> all;
  rc = nl.Dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    all.emplace_back();
    FillFromLink(h, &all.back());
  });
  if (rc < 0) return rc;
  // Counting skips the address dump and ApplyState, so it does not disturb the rate samples.
  if (!records) return int(all.size());
  rc = nl.Dump(RTM_GETADDR, AF_INET, [&](const nlmsghdr* h) {
    if (h->nlmsg_type == RTM_NEWADDR) AddAddress(h, all);
  });
  if (rc < 0) return rc;
  uint64_t ns = netlink::CurrentNamespace();
  int n = 0;
  // ApplyState runs only for records actually written, so interfaces beyond count keep their
  // previous sample.
  for (auto& r : all) {
    if (n >= count) break;
    ApplyState(ns, &r);
    records[n++] = r;
  }
  return n;
}

int EventDescriptorCreate(const char* name) {
  // Nonblocking, so that Drain ends. The descriptor is registered with net under kSockResolver and
  // the given name; if that fails it is closed and the error is returned.
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Fail();
  int rc = net::Adopt(fd, net::kSockResolver, name);
  if (rc < 0) {
    close(fd);
    return rc;
  }
  return fd;
}

int Control(int index, int code, void* record, unsigned size) {
  switch (code) {
    case kControlStatistics:
      // Statistics exist only for the whole namespace, index -1.
      return index == -1 ? Statistics(record, size) : -kEINVAL;
    case kControlEventRead:
    case kControlEventRegister:
    case kControlEventAcknowledge:
    case kControlEventUnregister: return EventControl(index, code, record, size);
    // Every other code goes to bandwidth control.
    default: return bwctl::Control(index, code, record, size);
  }
}

int InterfaceIoctl(int s, uint32_t request, void* argument) {
  if (!argument) return -kEFAULT;
  auto* req = static_cast<uint8_t*>(argument);
  char name[IF_NAMESIZE];
  // Each request holds the interface name in its first 16 bytes and its value at byte 16.
  switch (request) {
    case kIoctlGetFlags: {
      CopyName(req, name);
      ifreq ifr{};
      std::memcpy(ifr.ifr_name, name, IF_NAMESIZE);
      if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) return Fail();
      // ifr_flags is a short; the mask keeps its sign extension out of the translated word.
      uint32_t flags = FromLinuxFlags(unsigned(ifr.ifr_flags) & 0xFFFF);
      std::memcpy(req + 16, &flags, sizeof flags);
      return 0;
    }
    case kIoctlSetFlags: return SetFlags(s, req);
    case kIoctlSetMtu: {
      CopyName(req, name);
      ifreq ifr{};
      std::memcpy(ifr.ifr_name, name, IF_NAMESIZE);
      // The MTU at byte 16 is passed through without checks here; a value the interface refuses
      // fails the ioctl.
      std::memcpy(&ifr.ifr_mtu, req + 16, sizeof ifr.ifr_mtu);
      return ioctl(s, SIOCSIFMTU, &ifr) < 0 ? Fail() : 0;
    }
    case kIoctlAddAlias: return AddAlias(req);
    case kIoctlDelAddress: return DeleteFirstAddress(req);
    default: return -kENOTTY;
  }
}

// Posted only to the caller's namespace, under the same lock that the monitor thread posts under.
void PostDriverEvent(int index, uint64_t bits) {
  uint64_t ns = netlink::CurrentNamespace();
  std::lock_guard<std::mutex> lock(g_event_mutex);
  Post(ns, index, bits, 0);
}

// Keyed by namespace and name; a second injection before the request replaces the first status.
void InjectUpDownFailure(const char* name, uint32_t status) {
  std::lock_guard<std::mutex> lock(g_event_mutex);
  g_injected_failures[{netlink::CurrentNamespace(), name}] = status;
}

}  // namespace platform::iflist
