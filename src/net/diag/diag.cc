/*
 * Prints network diagnostics through platform::Printf: interfaces, nameservers, memory pools and
 * statistics, routes, sockets and bandwidth-control policies. Each public quvNetShow function runs
 * one libnet_show printer under libnet_locked_call. The printer takes scratch memory from the pool
 * named by its id, or the main pool for 0, fetches platform records, and turns them into view
 * structures for the formatting functions in quv::net::diag. The WithMemory variants accept only a
 * nonzero pool id. Failed fetches mostly print a one-line notice, and several printers still
 * return 0 afterwards.
 */
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "net/diag/quv_net_diag.h"
#include "net/libnet/libnet_internal.h"
#include "net/libnet/quv_net_if.h"
#include "platform/log.h"
#include "platform/net.h"

namespace quv::net::diag {
namespace {

// Three spaces open every detail line under a heading.
constexpr char kIndent[] = "   ";
constexpr int kAfLink = 18;
// The destination and gateway columns are 20 wide and the flags column 8, matching the
// %-20s%-20s%-8s of the header.
constexpr int kRouteColumn = 20;
constexpr int kFlagsColumn = 8;
// Socket address columns are padded to 28 characters.
constexpr int kAddressColumn = 28;
// Pool ids given to libnet_pool_get start here, and CollectPools numbers its views from it.
constexpr int kPoolIdFirst = kQuvNetPoolIdBase;
constexpr int kSockInfoAllFlags = 0x10023;

// Address text, or "---" when it cannot be converted.
const char* AddressText(uint32_t address, char (&buffer)[16]) {
  // Writes into the caller's 16-byte buffer and returns it, so two addresses in one Printf need
  // two buffers.
  if (quvNetInetNtop(platform::net::kAfInet, &address, buffer, sizeof buffer) == nullptr)
    std::strcpy(buffer, "---");
  return buffer;
}

// Prints one "inet:address/netmask" line, adding the destination and peer name for point-to-point
// links and the broadcast address for broadcast links.
void PrintAddressEntry(const InterfaceView& view, const AddressEntry& entry) {
  char a[16], b[16];
  platform::Printf("inet:%s", AddressText(entry.address, a));
  platform::Printf("/%s", AddressText(entry.netmask, b));
  if (view.flags & platform::iflist::kIfFlagPointToPoint)
    platform::Printf("->%s(%s)", AddressText(entry.destination, a), view.peer_name);
  if (view.flags & platform::iflist::kIfFlagBroadcast)
    platform::Printf(" Bcast:%s", AddressText(entry.broadcast, a));
  platform::Printf("\n");
}

// Prints three lines per direction: counts with errors and drops, then broadcast and multicast,
// then current and peak rate.
void PrintTraffic(const char* label, const Traffic& t) {
  platform::Printf("%s%s%" PRIu64 "(%" PRIu64 " bytes) errors:%" PRIu64 " dropped:%" PRIu64
                   " emu:%" PRIu64 ",%" PRIu64 "\n",
                   kIndent, label, t.packets, t.bytes, t.errors, t.dropped, t.emulation[0],
                   t.emulation[1]);
  platform::Printf("   bcast:%" PRIu64 "(%" PRIu64 " bytes) mcast:%" PRIu64 "(%" PRIu64 " bytes)\n",
                   t.bcast_packets, t.bcast_bytes, t.mcast_packets, t.mcast_bytes);
  platform::Printf("   %dbps/%dbps\n", t.rate, t.rate_peak);
}

}  // namespace

// If bit 0x1 is clear there is no link; otherwise bit 0x4 is masked off before matching, so 0x17
// prints "10BaseT Full Duplex" like 0x13. ViewInterface stores only 0x1 or 0, so its interfaces
// print "(no link)" or "(valid link) 00000001".
void LinkText(uint32_t link, char* buffer, size_t size) {
  if ((link & 0x1) == 0) {
    std::snprintf(buffer, size, "(no link)");
    return;
  }
  switch (link & ~uint32_t(0x4)) {
    case 0x11:
      std::snprintf(buffer, size, "10BaseT Half Duplex");
      break;
    case 0x13:
      std::snprintf(buffer, size, "10BaseT Full Duplex");
      break;
    case 0x21:
      std::snprintf(buffer, size, "100BaseTX Half Duplex");
      break;
    case 0x23:
      std::snprintf(buffer, size, "100BaseTX Full Duplex");
      break;
    case 0x43:
      std::snprintf(buffer, size, "1000BaseT Full Duplex");
      break;
    default:
      std::snprintf(buffer, size, "(valid link) %08x", link);
      break;
  }
}

void PrintInterface(const InterfaceView& view) {
  platform::Printf("%s (index=%d)\n", view.name, view.index);
  // Indexed by view.type, so the slots must follow the order kTypeEthernet to kTypePhone, with
  // slot 0 unused.
  static const char* const kTypeWords[] = {nullptr, "Type:Ethernet ", "Type:Wlan ", "Type:BT ",
                                           "Type:Phone "};
  // Types outside that range print no hardware-address line.
  if (view.type >= kTypeEthernet && view.type <= kTypePhone) {
    char hw[18] = {};
    if (quvNetEtherNtostr(view.hwaddr, hw, sizeof hw) < 0) std::strcpy(hw, "---");
    platform::Printf("%s%sHWaddr:%s\n", kIndent, kTypeWords[view.type], hw);
  }
  platform::Printf("%s", kIndent);
  PrintAddressEntry(view, view.addresses[0]);
  // A second address line appears only when its address is nonzero.
  if (view.addresses[1].address != 0) {
    platform::Printf("%s[%s:%d] ", kIndent, view.name, 1);
    PrintAddressEntry(view, view.addresses[1]);
  }

  static const struct {
    uint32_t bit;
    const char* word;
  } kFlagWords[] = {{platform::iflist::kIfFlagUp, "UP "},
                    {platform::iflist::kIfFlagRunning, "RUNNING "},
                    {platform::iflist::kIfFlagBroadcast, "BROADCAST "},
                    {platform::iflist::kIfFlagMulticast, "MULTICAST "},
                    {platform::iflist::kIfFlagPointToPoint, "POINTOPOINT "},
                    {kIffMain, "MAIN "}};
  platform::Printf("%s", kIndent);
  for (const auto& f : kFlagWords)
    if (view.flags & f.bit) platform::Printf("%s", f.word);
  // An MTU of 0 or below leaves out the MTU words.
  if (view.mtu > 0) platform::Printf("MTU:%d(max:%d) ", view.mtu, view.mtu_max);
  platform::Printf("\n");

  if (view.type == kTypeEthernet) {
    char link[32];
    LinkText(view.link, link, sizeof link);
    platform::Printf("%sLink status: %s\n", kIndent, link);
  }
  // Loopback and point-to-point interfaces stop here, without traffic or uptime.
  if (view.flags & (platform::iflist::kIfFlagLoopback | platform::iflist::kIfFlagPointToPoint))
    return;
  PrintTraffic("RX packets:", view.rx);
  PrintTraffic("TX packets:", view.tx);
  // The seconds are split into hours, minutes and seconds, so 3725 prints "1:02:05".
  platform::Printf("%stime: %d:%02d:%02d\n", kIndent, view.seconds / 3600, view.seconds / 60 % 60,
                   view.seconds % 60);
}

// A null list, passed when the DNS query fails, prints a notice; otherwise exactly the first two
// servers are printed.
void PrintNameservers(const QuvNetInAddr* servers) {
  if (servers == nullptr) {
    platform::Printf("No dns addresses found.\n");
    return;
  }
  char a[16], b[16];
  platform::Printf("dns addresses\n%s%s, %s\n", kIndent, AddressText(servers[0].s_addr, a),
                   AddressText(servers[1].s_addr, b));
}

// Pools not in use still get a numbered line, and null statistics end the output after the pools.
void PrintStatistics(const PoolView* pools, int count, const StatisticsView* s) {
  platform::Printf("pool\n");
  for (int i = 0; i < count; ++i) {
    const PoolView& p = pools[i];
    if (p.in_use) {
      platform::Printf("%s[%d] free_size=%7d/free_min=%7d %s\n", kIndent, p.id, p.free_size,
                       p.free_min, p.name);
    } else {
      platform::Printf("%s[%d] not in use\n", kIndent, p.id);
    }
  }
  if (s == nullptr) {
    platform::Printf("No statistics found.\n");
    return;
  }
  platform::Printf("statistics\n");
  platform::Printf("%skernel: free_size=%8d/free_min=%8d\n", kIndent, s->kernel_free,
                   s->kernel_min);
  platform::Printf("%slibnet: free_size=%8d/free_min=%8d\n", kIndent, s->libnet_free,
                   s->libnet_min);
  platform::Printf("others\n");
  platform::Printf("%s eth0:tx=%d, rx=%d\n", kIndent, s->eth0_tx, s->eth0_rx);
  platform::Printf("%swlan0:tx=%d, rx=%d\n", kIndent, s->wlan0_tx, s->wlan0_rx);
}

// Fills at most count views, one per pool id from kPoolIdFirst; n advances with i even when a pool
// is absent, so such pools appear as not in use rather than being skipped.
int CollectPools(PoolView* out, int count) {
  int n = 0;
  for (int i = 0; i < kQuvNetPoolCount && n < count; ++i, ++n) {
    PoolView& v = out[n];
    v = PoolView{};
    v.id = kPoolIdFirst + i;
    LibnetPool* pool = libnet_pool_get(v.id);
    if (pool == nullptr) continue;
    v.in_use = true;
    v.free_size = pool->free_bytes;
    v.free_min = pool->min_free_bytes;
    std::snprintf(v.name, sizeof v.name, "%s", pool->name);
  }
  return n;
}

// --- Routes -------------------------------------------------------------------------------------

const RouteFlagLetter kRouteFlagLetters[20] = {
    {0x1, 'U'},      {0x2, 'G'},      {0x4, 'H'},      {0x8, 'R'},        {0x10, 'D'},
    {0x20, 'M'},     {0x40, 'D'},     {0x200, 'X'},    {0x400, 'L'},      {0x800, 'S'},
    {0x1000, 'B'},   {0x4000, '2'},   {0x8000, '1'},   {0x40000, '3'},    {0x100000, 'P'},
    {0x200000, 'l'}, {0x400000, 'b'}, {0x800000, 'm'}, {0x10000000, 's'}, {0x40000000, 'r'},
};

// Counts the leading one bits of a netmask, or returns -1 when the ones are not contiguous: FF FF
// F0 00 gives 8 + 8 + 4 = 20, FF 00 FF gives -1, and an empty mask gives 0.
int CountPrefixLength(const uint8_t* bytes, size_t length) {
  static const uint8_t kPartial[] = {0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
  int bits = 0;
  size_t i = 0;
  while (i < length && bytes[i] == 0xFF) {
    bits += 8;
    ++i;
  }
  // Every byte is 0xFF, so the whole length is ones.
  if (i == length) return bits;
  bool partial = false;
  // kPartial[k] has k + 1 leading ones, so 0xF0 at index 3 adds 4.
  for (size_t k = 0; k < sizeof kPartial; ++k) {
    if (bytes[i] == kPartial[k]) {
      bits += int(k) + 1;
      partial = true;
    }
  }
  if (partial) ++i;  // otherwise the byte itself must be 0, checked below
  for (; i < length; ++i)
    if (bytes[i] != 0) return -1;
  return bits;
}

namespace {

// Appends printf-style text to a line of at most kRouteLineSize - 1 characters.
struct Line {
  // Holds kRouteLineSize bytes, all of which FormatRoute copies out.
  char text[kRouteLineSize] = {};
  size_t used = 0;
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text + used, sizeof text - used, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, so on truncation used is clamped to the last index,
    // and later calls only rewrite the terminator.
    if (n > 0) used = std::min(sizeof text - 1, used + size_t(n));
  }
  // Pads with spaces until the column begun at start is width wide; a column that is already
  // longer gets no padding, so the next one follows directly.
  void PadTo(size_t start, int width) {
    while (used < start + size_t(width) && used < sizeof text - 1) text[used++] = ' ';
    text[used] = '\0';
  }
};

// A socket address column: IPv4 with the prefix length from the netmask (when given), or a
// link-level address. False when the netmask is not contiguous (the column is left out).
bool AddSocketAddress(Line& line, const uint8_t* sa, const uint8_t* mask) {
  // The socket address starts with its own length byte, followed by its family byte.
  const uint8_t length = sa[0], family = sa[1];
  if (family == platform::net::kAfInet) {
    int prefix = 0;
    // The mask's first byte gives its length, and the mask bytes start at offset 4, at most 4 of
    // them; a mask of length 4 or less counts as no prefix.
    if (mask != nullptr && mask[0] > 4) {
      size_t n = std::min<size_t>(mask[0] - 4, 4);
      prefix = CountPrefixLength(mask + 4, n);
      if (prefix < 0) return false;
    }
    static const uint8_t kNone[4] = {};
    // An address record shorter than 8 bytes is printed as all zeros.
    const uint8_t* a = length >= 8 ? sa + 4 : kNone;
    // An all-zero address with no prefix prints "default".
    if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && prefix == 0) {
      line.Add("default");
      return true;
    }
    int bytes = prefix == 0 || prefix > 24 ? 4 : (prefix + 7) / 8;
    line.Add("%u", a[0]);
    for (int i = 1; i < bytes; ++i) line.Add(".%u", a[i]);
    if (prefix > 0) line.Add("/%d", prefix);
    return true;
  }
  if (family == kAfLink) {
    // The interface index is stored low byte first at offsets 2 and 3; byte 5 is the name length
    // and byte 6 the address length, and the address follows the name from offset 8.
    const uint16_t index = uint16_t(sa[2] | (sa[3] << 8));
    const uint8_t nlen = sa[5], alen = sa[6];
    if (alen == 0) {
      line.Add("link#%d", index);
      return true;
    }
    const uint8_t* addr = sa + 8 + nlen;
    // The address bytes are printed in hexadecimal joined by colons, stopping before offset 56 of
    // the record.
    for (int i = 0; i < alen && 8 + nlen + i < 56; ++i) line.Add(i ? ":%02x" : "%02x", addr[i]);
    return true;
  }
  // Other families add nothing and still count as success.
  return true;
}

}  // namespace

void PrintRouteHeader() {
  platform::Printf("%-20s%-20s%-8s%s\n", "Destination", "Gateway", "Flags", "I/F");
}

// out must hold kRouteLineSize bytes. A destination whose netmask is not contiguous leaves that
// column empty and unpadded, which shifts the rest of the line left.
void FormatRoute(const RouteView& route, char* out) {
  Line line;
  size_t start = line.used;
  if (AddSocketAddress(line, route.destination, route.netmask)) line.PadTo(start, kRouteColumn);
  start = line.used;
  // Gateways are printed with no prefix.
  AddSocketAddress(line, route.gateway, nullptr);
  line.PadTo(start, kRouteColumn);
  start = line.used;
  for (const auto& f : kRouteFlagLetters)
    if (route.flags & f.bit) line.Add("%c", f.letter);
  line.PadTo(start, kFlagsColumn);
  line.Add("%s", route.ifname);
  std::memcpy(out, line.text, kRouteLineSize);
}

void PrintRoute(const RouteView& route) {
  char line[kRouteLineSize];
  FormatRoute(route, line);
  platform::Printf("%s\n", line);
}

// --- Gathering the views ------------------------------------------------------------------------

void ViewInterface(const QuvNetIfRecord& r, InterfaceView* v) {
  *v = InterfaceView{};
  // Names are copied one byte short of the field, so the view's zero fill keeps them terminated.
  std::memcpy(v->name, r.name, sizeof v->name - 1);
  std::memcpy(v->peer_name, r.peer, sizeof v->peer_name - 1);
  v->index = int32_t(r.index);
  // Records of Ethernet type are split into Wlan, Bt, Phone and Ethernet by the first letters of
  // their name; other record types keep the view's initial type.
  if (r.type == platform::iflist::kIfTypeEthernet) {
    v->type = std::strncmp(r.name, "wlan", 4) == 0    ? kTypeWlan
              : std::strncmp(r.name, "bt", 2) == 0    ? kTypeBt
              : std::strncmp(r.name, "phone", 5) == 0 ? kTypePhone
                                                      : kTypeEthernet;
  }
  std::memcpy(v->hwaddr, r.hwaddr, sizeof v->hwaddr);
  for (int i = 0; i < 2; ++i) {
    v->addresses[i] = {r.addresses[i].address, r.addresses[i].destination, r.addresses[i].broadcast,
                       r.addresses[i].netmask};
  }
  v->flags = r.flags;
  v->mtu = int32_t(r.mtu);
  // The maximum MTU is reported as the current one.
  v->mtu_max = int32_t(r.mtu);
  // Only whether a link exists is kept, as bit 0x1; see LinkText.
  v->link = r.link ? 0x1 : 0x0;
  // The record's counters follow the kernel's link statistics: packets, bytes, errors and drops
  // in and out, then multicast packets received.
  v->rx.packets = r.counters[0];
  v->tx.packets = r.counters[1];
  v->rx.bytes = r.counters[2];
  v->tx.bytes = r.counters[3];
  v->rx.errors = r.counters[4];
  v->tx.errors = r.counters[5];
  v->rx.dropped = r.counters[6];
  v->tx.dropped = r.counters[7];
  v->rx.mcast_packets = r.counters[8];
  v->rx.rate = int32_t(r.rx_rate);
  v->rx.rate_peak = int32_t(r.rx_rate_peak);
  v->tx.rate = int32_t(r.tx_rate);
  v->tx.rate_peak = int32_t(r.tx_rate_peak);
  v->seconds = int32_t(r.uptime_s);
}

// --- Sockets ------------------------------------------------------------------------------------

void PrintSocketHeader() {
  // Names the mark columns that PrintSocket prints after the type.
  platform::Printf("--- ID, type, [self/R/S/RE/SE//NB], ... ---\n");
}

namespace {

// Prints " address:port", with " *" for address 0, ":*" for port 0 and ":vN" for virtual ports,
// then pads to 28 characters; ports arrive in network byte order.
void PrintSocketAddress(uint32_t address, uint16_t port_net, bool virtual_port,
                        uint16_t vport_net) {
  char text[64];
  char a[16];
  int n = 0;
  if (address == 0) {
    n = std::snprintf(text, sizeof text, " *");
  } else {
    n = std::snprintf(text, sizeof text, " %s", AddressText(address, a));
  }
  uint16_t port = quvNetNtohs(port_net);
  n += port ? std::snprintf(text + n, sizeof text - size_t(n), ":%d", port)
            : std::snprintf(text + n, sizeof text - size_t(n), ":*");
  if (virtual_port) {
    uint16_t vport = quvNetNtohs(vport_net);
    n += vport ? std::snprintf(text + n, sizeof text - size_t(n), ":v%d", vport)
               : std::snprintf(text + n, sizeof text - size_t(n), ":v*");
  }
  // Text longer than the column gets no padding.
  platform::Printf("%s%*s", text, n < kAddressColumn ? kAddressColumn - n : 0, "");
}

}  // namespace

// Prints an ID line with type, marks, state and name, then queue and address lines unless the type
// is arp, eth or epoll, then a rate line unless it is arp or epoll.
void PrintSocket(const QuvNetSockInfo& s) {
  using namespace platform::net;
  platform::Printf("ID:%4d ", s.id);
  const char* name = nullptr;
  switch (s.type) {
    case kSockStream:
      name = "tcp";
      break;
    case kSockDgram:
      name = "udp";
      break;
    case kSockRaw:
      name = "raw";
      break;
    case kSockUdp2p:
      name = "udp2p";
      break;
    case kSockArp:
      name = "arp";
      break;
    case kSockEth:
      name = "eth";
      break;
    case kSockTcp2p:
      name = "tcp2p";
      break;
    default:
      break;
  }
  // A policy of -1 prints as N/A, and unknown types print their number in hexadecimal.
  if (name != nullptr && s.policy == -1) {
    platform::Printf("(%5s,N/A,%2d) ", name, s.priority);
  } else if (name != nullptr) {
    platform::Printf("(%5s,%3d,%2d) ", name, s.policy, s.priority);
  } else if (s.type == kSockEpoll) {
    platform::Printf("(epoll)        ");
  } else {
    platform::Printf("(0x%02x,%2d,%2d)", s.type, s.policy, s.priority);
  }
  auto mark = [](bool set) { return set ? '*' : '.'; };
  // Prints one mark per header position: self, bits 0x1, 0x2, 0x4 and 0x8, then bit 0x20 after a
  // dash; '*' means set and '.' means clear.
  platform::Printf("%c%c%c%c%c-%c", mark(s.self != 0), mark(s.state_bits & 0x1),
                   mark(s.state_bits & 0x2), mark(s.state_bits & 0x4), mark(s.state_bits & 0x8),
                   mark(s.state_bits & 0x20));
  static const char* const kStates[] = {
      " UNKNOWN",      " CLOSED",      " OPENED",     " LISTEN",     " SYN_SENT",
      " SYN_RECEIVED", " ESTABLISHED", " FIN_WAIT_1", " FIN_WAIT_2", " CLOSE_WAIT",
      " CLOSING",      " LAST_ACK",    " TIME_WAIT"};
  // kStates must list the states in numeric order up to kTcpStateTimeWait; other values print in
  // hexadecimal.
  if (s.tcp_state >= 0 && s.tcp_state <= kTcpStateTimeWait) {
    platform::Printf("%s", kStates[s.tcp_state]);
  } else {
    platform::Printf(" 0x%x", unsigned(s.tcp_state));
  }
  // One extra zero byte terminates a name that fills s.name.
  char sockname[sizeof s.name + 1] = {};
  std::memcpy(sockname, s.name, sizeof s.name);
  platform::Printf(" %s\n", sockname);

  if (s.type != kSockArp && s.type != kSockEth && s.type != kSockEpoll) {
    platform::Printf("  R-Q: %-6d/%-6d", s.recv_queued, s.recv_size);
    platform::Printf("  S-Q: %-6d/%-6d", s.send_queued, s.send_size);
    platform::Printf("\n");
    // Only udp2p and tcp2p sockets show virtual ports.
    const bool vports = s.type == kSockUdp2p || s.type == kSockTcp2p;
    platform::Printf("  Local");
    PrintSocketAddress(s.local_addr, s.local_port, vports, s.local_vport);
    platform::Printf(" Remote");
    PrintSocketAddress(s.remote_addr, s.remote_port, vports, s.remote_vport);
    platform::Printf("\n");
  }
  if (s.type != kSockArp && s.type != kSockEpoll) {
    platform::Printf("  TX:%dbps/%dbps, %dvbps", s.tx_rate, s.tx_rate_peak, s.tx_vrate);
    platform::Printf("  RX:%dbps/%dbps, %dvbps", s.rx_rate, s.rx_rate_peak, s.rx_vrate);
    platform::Printf("\n");
  }
}

// --- Bandwidth-control policies ------------------------------------------------------------------

namespace {

// "<low>-<high> " or "<low>- " when there is no upper bound, with the unit around each.
void PrintRange(const char* open, int32_t low, int32_t high, const char* unit, const char* close) {
  // A high of 0 means no upper bound: low 100 prints "bps:100- ", and with high 200 it prints
  // "bps:100-200 ".
  if (high != 0) {
    platform::Printf("%s%d%s-%d%s%s ", open, low, unit, high, unit, close);
  } else {
    platform::Printf("%s%d%s-%s ", open, low, unit, close);
  }
}

// Prints two lines per direction: drop, delay, reorder and duplicate settings, then the rate,
// percentage and size ranges.
void PrintEmulation(const EmulationView& e) {
  platform::Printf("drop:%d%%(%dms, %dms) ", e.drop_rate, e.drop_time[0], e.drop_time[1]);
  platform::Printf("delay:%d+-%dms ", e.delay, e.jitter);
  platform::Printf("order:%d%%(%dms) ", e.order_rate, e.order_time);
  platform::Printf("dup:%d%%\n", e.dup_rate);
  platform::Printf("%s      ", kIndent);
  PrintRange("bps:", e.bps_low, e.bps_high, "", "");
  PrintRange("(", e.percent_low, e.percent_high, "%", ")");
  PrintRange("size:", e.size_low, e.size_high, "", "");
  platform::Printf("\n");
}

}  // namespace

// The star marks the current process only when the list holds more than one.
void PrintProcessHeader(uint32_t process, bool current_of_several) {
  platform::Printf(current_of_several ? "[process=%08x*]\n" : "[process=%08x]\n", process);
}

void PrintPolicy(const PolicyView& p) {
  // Policies without kPolicyFlagSet print only their number.
  if ((p.flags & kPolicyFlagSet) == 0) {
    platform::Printf("policy:%2d (unset)\n", p.policy);
    return;
  }
  platform::Printf("policy:%2d option_number:%d\n", p.policy, p.option_number);
  platform::Printf("%s flags:%08x ", kIndent, p.flags);
  if (p.flags & kPolicyFlagShare) platform::Printf("SHARE ");
  platform::Printf("\n");
  platform::Printf("%s send ", kIndent);
  PrintEmulation(p.send);
  platform::Printf("%s recv ", kIndent);
  PrintEmulation(p.recv);
}

// Copies the number, flags, option number and both directions' emulation settings.
PolicyView ViewPolicy(const QuvNetBandwidthPolicy& r) {
  return {r.number, r.flags, r.option_number, r.send, r.recv};
}

}  // namespace quv::net::diag

namespace {

// The pool a printer takes its scratch memory from: the main pool for 0.
LibnetPool* PrinterPool(int pool_id) {
  // Null for an unknown id, which each printer turns into kQuvNetErrorBadDescriptor.
  return pool_id == 0 ? libnet_pool_get_main() : libnet_pool_get(pool_id);
}

}  // namespace

int libnet_show_netstat(int pool_id) {
  LibnetPool* pool = PrinterPool(pool_id);
  if (pool == nullptr) return kQuvNetErrorBadDescriptor;
  // The first query, with no buffer, returns the number of sockets; a negative result is a negated
  // error code.
  int count = platform::net::NetGetSockInfo(-1, nullptr, 0, quv::net::diag::kSockInfoAllFlags);
  if (count < 0) return QuvNetErrnoCode(-count);
  if (count == 0) {
    platform::Printf("No socket info\n");
    return 0;
  }
  // The records are zeroed on allocation, before the second query fills them.
  auto* records = static_cast<QuvNetSockInfo*>(
      libnet_malloc(pool, int(sizeof(QuvNetSockInfo)) * count, kQuvNetMemZero));
  if (records == nullptr) {
    platform::Printf("No libnet memory\n");
    return kQuvNetErrorNoMemory;
  }
  int n = platform::net::NetGetSockInfo(-1, records, count, quv::net::diag::kSockInfoAllFlags);
  if (n < 0) {
    libnet_free(pool, records);
    return QuvNetErrnoCode(-n);
  }
  quv::net::diag::PrintSocketHeader();
  // Sockets may come or go between the two queries, so printing stops at the smaller of the two
  // counts.
  for (int i = 0; i < n && i < count; ++i) quv::net::diag::PrintSocket(records[i]);
  libnet_free(pool, records);
  return 0;
}

namespace {

namespace qd = quv::net::diag;

// The bandwidth parameters of an interface as the statistics print them: the record's first two
// words are the sending and receiving rates; an unreadable record prints as 0.
void IfRates(int number, int32_t* tx, int32_t* rx) {
  // On failure both rates stay 0; otherwise they are the first two words of the record.
  int32_t param[platform::iflist::kParamSize / 4] = {};
  *tx = *rx = 0;
  if (quvNetBandwidthControlGetIfParam(number, param, 0) < 0) return;
  *tx = param[0];
  *rx = param[1];
}

void ShowStatistics() {
  qd::PoolView pools[kQuvNetPoolCount];
  int n = qd::CollectPools(pools, kQuvNetPoolCount);
  QuvNetStatisticsInfo info{};
  // Without statistics the pools still print, followed by a notice.
  if (quvNetGetStatisticsInfo(&info, 0) < 0) {
    qd::PrintStatistics(pools, n, nullptr);
    return;
  }
  qd::StatisticsView view{};
  view.kernel_free = int32_t(info.kernel[0]);
  view.kernel_min = int32_t(info.kernel[1]);
  view.libnet_free = info.pool_free;
  view.libnet_min = info.pool_min_free;
  IfRates(kQuvNetIfEth0, &view.eth0_tx, &view.eth0_rx);
  IfRates(kQuvNetIfWlan0, &view.wlan0_tx, &view.wlan0_rx);
  qd::PrintStatistics(pools, n, &view);
}

}  // namespace

int libnet_show_ifconfig(int pool_id) {
  LibnetPool* pool = PrinterPool(pool_id);
  if (pool == nullptr) return kQuvNetErrorBadDescriptor;
  // The first list query, made through libnet_syscall with no buffer, gives the interface count.
  int count = libnet_syscall([] { return platform::iflist::NetGetIfList(nullptr, 0); });
  QuvNetIfRecord* records = nullptr;
  if (count >= 0) {
    records = static_cast<QuvNetIfRecord*>(
        libnet_malloc(pool, int(sizeof(QuvNetIfRecord)) * (count > 0 ? count : 1), 0));
    if (records == nullptr) {
      platform::Printf("No memory.\n");
    } else {
      count = libnet_get_if_list(kQuvNetIfAll, records, count);
    }
  }
  // A failed count prints in hexadecimal, and a failed allocation prints its notice and no
  // interfaces; in both cases the nameservers and statistics still follow, and the result is 0.
  if (count < 0) {
    platform::Printf("No interfaces found (%x).\n", unsigned(count));
  } else if (records != nullptr) {
    for (int i = 0; i < count; ++i) {
      qd::InterfaceView view;
      qd::ViewInterface(records[i], &view);
      qd::PrintInterface(view);
    }
  }
  if (records != nullptr) libnet_free(pool, records);
  QuvNetInAddr servers[2] = {};
  qd::PrintNameservers(quvNetGetDnsInfo(servers, 0) >= 0 ? servers : nullptr);
  ShowStatistics();
  return 0;
}

int libnet_show_route(int pool_id) {
  LibnetPool* pool = PrinterPool(pool_id);
  if (pool == nullptr) return kQuvNetErrorBadDescriptor;
  int count = 0;
  // Returns null when no table can be read; otherwise count holds the table's length, and the
  // table goes back through quvNetFreeAllRouteInfo even when no line buffer can be had.
  QuvNetRouteInfo* routes = quvNetAllocateAllRouteInfo(kQuvNetIfAll, &count);
  if (routes == nullptr) {
    platform::Printf("No routing table\n");
    return 0;
  }
  auto* line = static_cast<char*>(libnet_malloc(pool, int(qd::kRouteLineSize), kQuvNetMemZero));
  if (line == nullptr) {
    platform::Printf("No routing table memory\n");
  } else {
    qd::PrintRouteHeader();
    for (int i = 0; i < count; ++i) {
      const QuvNetRouteInfo& r = routes[i];
      // One extra zero byte terminates an interface name that fills r.ifname.
      char ifname[sizeof r.ifname + 1] = {};
      std::memcpy(ifname, r.ifname, sizeof r.ifname);
      qd::FormatRoute({ifname, r.destination, r.netmask, r.gateway, r.flags}, line);
      platform::Printf("%s\n", line);
    }
    libnet_free(pool, line);
  }
  quvNetFreeAllRouteInfo(routes);
  return 0;
}

namespace {

constexpr int kPoliciesPerProcess = 16;  // 0..15 for each listed process
constexpr uint32_t kSystemProcess = 0;   // whose policies 16..19 close the listing

// One policy: cleared, selected by number and process, read and printed. The read's result.
int ShowPolicy(QuvNetBandwidthPolicy* record, int number, uint32_t process) {
  // Clearing first leaves every field except number and process zero for the query.
  std::memset(record, 0, sizeof *record);
  record->number = number;
  record->process = process;
  int rc = quvNetBandwidthControlGetPolicy(record, 0);
  if (rc >= 0) qd::PrintPolicy(qd::ViewPolicy(*record));
  return rc;
}

}  // namespace

int libnet_show_policy(int pool_id) {
  LibnetPool* pool = PrinterPool(pool_id);
  if (pool == nullptr) return kQuvNetErrorBadDescriptor;
  // A single allocation holds both the policy being read and the process list.
  struct Scratch {
    QuvNetBandwidthPolicy policy;
    QuvNetBandwidthProcessList list;
  };
  auto* scratch = static_cast<Scratch*>(libnet_malloc(pool, int(sizeof(Scratch)), 0));
  if (scratch == nullptr) {
    platform::Printf("No memory\n");
    return 0;
  }
  int rc = libnet_bandwidth_control_get_process_list(&scratch->list, 0);
  if (rc < 0) {
    libnet_free(pool, scratch);
    return rc;
  }
  platform::Printf("---\n");
  const QuvNetBandwidthProcessList& list = scratch->list;
  // The count is clamped to 0..kQuvNetBandwidthProcessMax, so a bad count cannot index beyond the
  // list.
  const int count = std::clamp(list.count, 0, kQuvNetBandwidthProcessMax);
  for (int i = 0; i < count; ++i) {
    qd::PrintProcessHeader(list.process[i], count > 1 && i == list.current);
    for (int number = 0; number < kPoliciesPerProcess; ++number) {
      rc = ShowPolicy(&scratch->policy, number, list.process[i]);
      // The first failing read among a process's policies ends the listing with that read's code.
      if (rc < 0) {
        libnet_free(pool, scratch);
        return rc;
      }
    }
  }
  platform::Printf("---\n");
  // The system policies run up to kPolicyCount - 1 without stopping on a failure, and the result
  // returned is that of the last read.
  for (int number = kPoliciesPerProcess; number < platform::bwctl::kPolicyCount; ++number)
    rc = ShowPolicy(&scratch->policy, number, kSystemProcess);
  libnet_free(pool, scratch);
  return rc;
}

namespace {

// Runs the printer under libnet_locked_call and returns its result.
int ShowLocked(int (*printer)(int), int pool_id) {
  return libnet_locked_call([&] { return printer(pool_id); });
}
int ShowWithMemory(int (*printer)(int), int pool_id) {
  // Pool 0 is refused, with a not-initialized code before libnet is set up and as invalid
  // afterwards.
  if (pool_id == 0) {
    if (!libnet_initialized()) return libnet_make_errno(kQuvNetErrorNotInitialized);
    return libnet_make_errno(kQuvNetErrorInvalid);
  }
  return ShowLocked(printer, pool_id);
}

}  // namespace

// Pool 0 makes the printer use the main pool.
int quvNetShowIfconfig() {
  return ShowLocked(libnet_show_ifconfig, 0);
}
int quvNetShowRoute() {
  return ShowLocked(libnet_show_route, 0);
}
int quvNetShowNetstat() {
  return ShowLocked(libnet_show_netstat, 0);
}
int quvNetShowPolicy() {
  return ShowLocked(libnet_show_policy, 0);
}
int quvNetShowIfconfigWithMemory(int pool_id) {
  return ShowWithMemory(libnet_show_ifconfig, pool_id);
}
int quvNetShowRouteWithMemory(int pool_id) {
  return ShowWithMemory(libnet_show_route, pool_id);
}
int quvNetShowNetstatWithMemory(int pool_id) {
  return ShowWithMemory(libnet_show_netstat, pool_id);
}
int quvNetShowPolicyWithMemory(int pool_id) {
  return ShowWithMemory(libnet_show_policy, pool_id);
}
