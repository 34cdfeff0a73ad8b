/*
 * Golden-output tests for the network diagnostic printers: route, socket, interface, nameserver,
 * pool, statistics and bandwidth-policy listings. Most tests build view records by hand, call a
 * printer and compare everything `LogCapture` collected with an exact expected text. `DiagPolicy`
 * drives the `libnet_show_policy` entry points against the real bandwidth control, and its
 * `TearDown` unsets every policy a test set. `DiagNet` runs in a private network namespace and
 * skips when one cannot be started. Pools and sockets created in a test are destroyed or closed
 * before it ends, so later tests see the same pool table.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "net/diag/quv_net_diag.h"
#include "net/libnet/libnet_internal.h"
#include "net/libnet/quv_net_if.h"
#include "platform/bwctl.h"
#include "platform/errno.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"

namespace {

using namespace quv::net::diag;

// A socket address record as the routing table gives it.
struct Sa {
  // Zero-filled, so any byte a helper does not write reads as zero. Its 56 bytes are also the
  // length `Link` records in its first byte.
  uint8_t bytes[56] = {};
};
// Byte 0 is the record length and byte 1 its kind. The address goes at offset 4, and only `length
// - 4` of its bytes are copied (at most 4). For example `Inet(255, 0, 0, 0, 5)` keeps just the
// 255, and a length of 0 keeps nothing. The golden test uses this to give netmasks of every stored
// length.
Sa Inet(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t length = 16) {
  Sa sa;
  sa.bytes[0] = length;
  sa.bytes[1] = 2;
  uint8_t addr[4] = {a, b, c, d};
  // The ternary keeps `length - 4` from wrapping below zero when the length is under 4.
  std::memcpy(sa.bytes + 4, addr, std::min<size_t>(4, length > 4 ? length - 4 : 0));
  return sa;
}
// The interface index is stored low byte first at offset 2. The address length goes at offset 6
// and the address bytes start at offset 8. With no address the route printer shows `link#<index>`;
// with one it shows the bytes as colon-separated hex.
Sa Link(uint16_t index, std::vector<uint8_t> address = {}) {
  Sa sa;
  sa.bytes[0] = 56;
  sa.bytes[1] = 18;
  sa.bytes[2] = uint8_t(index);
  sa.bytes[3] = uint8_t(index >> 8);
  sa.bytes[4] = 6;
  sa.bytes[5] = 0;  // no name
  sa.bytes[6] = uint8_t(address.size());
  if (!address.empty()) std::memcpy(sa.bytes + 8, address.data(), address.size());
  return sa;
}
// An all-zero record stands for an absent field. In the golden table such a netmask prints the
// destination without a `/prefix`.
Sa None() {
  return Sa{};
}

// The bytes are copied in the order given, so the value holds them in that memory order whatever
// the host's endianness. This is the layout the printers read addresses in.
uint32_t Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

// `log_` is built with the fixture, before `SetUp`, so it captures everything the test prints.
// `SetUp` fails the test at once if the library cannot be initialised.
class Diag : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(quvNetInit(), 0); }
  quvtest::LogCapture log_;
};

TEST(DiagPrefix, CountsContiguousMasksAndRefusesOthers) {
  struct Case {
    std::vector<uint8_t> mask;
    int bits;
  } cases[] = {
      {{}, 0},
      {{0, 0, 0, 0}, 0},
      {{255, 255, 255, 0}, 24},
      {{255, 255, 255, 255}, 32},
      {{255, 240, 0, 0}, 12},
      {{255, 255, 255, 128}, 25},
      {{255, 254}, 15},
      {{255, 0, 255, 0}, -1},
      {{255, 255, 1, 0}, -1},
      {{255, 192, 128, 0}, -1},
      {{128, 0, 0, 1}, -1},
  };
  // The mask size is streamed so that a failure shows which case it was.
  for (const auto& c : cases)
    EXPECT_EQ(CountPrefixLength(c.mask.data(), c.mask.size()), c.bits) << c.mask.size();
}

TEST_F(Diag, RouteTableGolden) {
  struct Row {
    const char* ifname;
    Sa destination, netmask, gateway;
    uint32_t flags;
  } rows[] = {
      {"eth0", Inet(0, 0, 0, 0), Inet(0, 0, 0, 0, 0), Inet(192, 168, 1, 1), 0x803},
      {"eth0", Inet(192, 168, 1, 0), Inet(255, 255, 255, 0, 8), Link(2), 0x1},
      {"eth0", Inet(192, 168, 1, 7), None(), Link(2, {0x02, 0, 0, 0, 0, 0x22}), 0x405},
      {"wlan0", Inet(10, 0, 0, 0), Inet(255, 0, 0, 0, 5), Inet(10, 0, 0, 1), 0x3},
      {"wlan0", Inet(172, 16, 0, 0), Inet(255, 240, 0, 0, 6), Inet(10, 0, 0, 1), 0x3},
      {"wlan0", Inet(10, 1, 2, 128), Inet(255, 255, 255, 128), Inet(10, 0, 0, 1), 0x3},
      {"eth0", Inet(192, 168, 2, 0), Inet(255, 0, 255, 0), Inet(192, 168, 1, 1), 0x803},
      {"lo0", Inet(127, 0, 0, 1), None(), Inet(127, 0, 0, 1), 0x200045},
      {"pppoe0", Inet(224, 0, 0, 0), Inet(240, 0, 0, 0), Inet(0, 0, 0, 0), 0x40000000 | 0x801},
  };
  // The header is printed separately, so a caller prints it once before any number of rows.
  PrintRouteHeader();
  for (const auto& r : rows)
    PrintRoute({r.ifname, r.destination.bytes, r.netmask.bytes, r.gateway.bytes, r.flags});
  EXPECT_EQ(log_.Text(),
            "Destination         Gateway             Flags   I/F\n"
            "default             192.168.1.1         UGS     eth0\n"
            "192.168.1/24        link#2              U       eth0\n"
            "192.168.1.7         02:00:00:00:00:22   UHL     eth0\n"
            "10/8                10.0.0.1            UG      wlan0\n"
            "172.16/12           10.0.0.1            UG      wlan0\n"
            "10.1.2.128/25       10.0.0.1            UG      wlan0\n"
            "192.168.1.1         UGS     eth0\n"
            "127.0.0.1           127.0.0.1           UHDl    lo0\n"
            "224/4               default             USr     pppoe0\n");
}

// Every bit in `kRouteFlagLetters` is set at once. The letters must come out in the table's order.
TEST_F(Diag, RouteFlagLettersInTheirOrder) {
  Sa d = Inet(10, 0, 0, 1), g = Inet(10, 0, 0, 2);
  uint32_t all = 0;
  for (const auto& f : kRouteFlagLetters) all |= f.bit;
  // A null netmask prints the destination as a bare address, like an all-zero record does.
  PrintRoute({"eth0", d.bytes, nullptr, g.bytes, all});
  // Twenty letters do not fit the eight-character column: the interface follows at once.
  EXPECT_EQ(log_.Text(), "10.0.0.1            10.0.0.2            UGHRDMDXLSB213Plbmsreth0\n");
}

// `s{}` zeroes every field first. A policy of -1 prints as `N/A`, and `self = 1` gives the leading
// `*` of the state column. `strncpy` is bounded by the name field's size.
QuvNetSockInfo Socket(int id, int type, const char* name) {
  QuvNetSockInfo s{};
  s.id = id;
  s.type = type;
  s.policy = -1;
  s.priority = 0;
  std::strncpy(s.name, name, sizeof s.name);
  s.self = 1;
  return s;
}

// Six sockets covering each distinct form of output. Types 2, 1, 6 and 7 print as `udp`, `tcp`,
// `udp2p` and `arp`. Type 11 prints as `epoll` with no policy field and no detail lines; type 7
// also prints only its first line. The unknown type 0x21 prints in hex in a narrower field.
TEST_F(Diag, SocketTableGolden) {
  QuvNetSockInfo udp = Socket(3, 2, "DeviceDiscoveryService");  // bound to port 0, any address
  // The expected text shows state 2 printing as `OPENED`, state 6 as `ESTABLISHED`, and the
  // unlisted 42 as `0x2a`.
  udp.tcp_state = 2;
  udp.recv_size = 41600;
  udp.send_size = 9216;

  QuvNetSockInfo tcp = Socket(12, 1, "http");
  tcp.policy = 3;
  tcp.priority = 7;
  // The expected line shows these three bits as `*`s in state-column positions 2, 5 and 7
  // (`**..*-*`).
  tcp.state_bits = 0x1 | 0x8 | 0x20;
  tcp.tcp_state = 6;
  tcp.local_addr = Addr(10, 77, 0, 1);
  // Ports are stored in network order, as `quvNetHtons` gives them. Zero addresses and ports print
  // as `*`.
  tcp.local_port = quvNetHtons(49152);
  tcp.remote_addr = Addr(10, 77, 0, 2);
  tcp.remote_port = quvNetHtons(80);
  tcp.recv_queued = 17;
  tcp.tx_rate = 1000;
  tcp.tx_rate_peak = 2000;
  tcp.rx_vrate = 5;

  QuvNetSockInfo p2p = Socket(7, 6, "p2p");
  p2p.self = 0;
  p2p.local_port = quvNetHtons(3658);
  // A virtual port adds a `:v` suffix. A zero one on the remote side prints as `:v*`.
  p2p.local_vport = quvNetHtons(1);
  p2p.tcp_state = 42;

  QuvNetSockInfo epoll = Socket(9, 11, "QuvNetEpoll");
  QuvNetSockInfo arp = Socket(10, 7, "arp");
  QuvNetSockInfo odd = Socket(11, 0x21, "odd");
  odd.policy = 4;

  PrintSocketHeader();
  for (const auto& s : {udp, tcp, p2p, epoll, arp, odd}) PrintSocket(s);
  EXPECT_EQ(log_.Text(),
            "--- ID, type, [self/R/S/RE/SE//NB], ... ---\n"
            "ID:   3 (  udp,N/A, 0) *....-. OPENED DeviceDiscoveryService\n"
            "  R-Q: 0     /41600   S-Q: 0     /9216  \n"
            "  Local *:*                         Remote *:*                        \n"
            "  TX:0bps/0bps, 0vbps  RX:0bps/0bps, 0vbps\n"
            "ID:  12 (  tcp,  3, 7) **..*-* ESTABLISHED http\n"
            "  R-Q: 17    /0       S-Q: 0     /0     \n"
            "  Local 10.77.0.1:49152             Remote 10.77.0.2:80               \n"
            "  TX:1000bps/2000bps, 0vbps  RX:0bps/0bps, 5vbps\n"
            "ID:   7 (udp2p,N/A, 0) .....-. 0x2a p2p\n"
            "  R-Q: 0     /0       S-Q: 0     /0     \n"
            "  Local *:3658:v1                   Remote *:*:v*                     \n"
            "  TX:0bps/0bps, 0vbps  RX:0bps/0bps, 0vbps\n"
            "ID:   9 (epoll)        *....-. UNKNOWN QuvNetEpoll\n"
            "ID:  10 (  arp,N/A, 0) *....-. UNKNOWN arp\n"
            "ID:  11 (0x21, 4, 0)*....-. UNKNOWN odd\n"
            "  R-Q: 0     /0       S-Q: 0     /0     \n"
            "  Local *:*                         Remote *:*                        \n"
            "  TX:0bps/0bps, 0vbps  RX:0bps/0bps, 0vbps\n");
}

// Pool 0 selects the library's default pool. The checks use substrings because other sockets the
// library holds may also be listed.
TEST_F(Diag, NetstatListsTheLibrarysSocketsFromTheGivenPool) {
  int s = quvNetSocket("diag-udp", 2, 2, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(libnet_show_netstat(0), 0);
  EXPECT_TRUE(log_.Contains("--- ID, type, [self/R/S/RE/SE//NB], ... ---\n")) << log_.Text();
  EXPECT_TRUE(log_.Contains("(  udp,N/A,")) << log_.Text();
  EXPECT_TRUE(log_.Contains(" diag-udp\n")) << log_.Text();
  EXPECT_TRUE(log_.Contains("  Local *:*  ")) << log_.Text();

  // An unknown pool prints nothing; a pool too small for the records prints its line.
  log_.Clear();
  // `kQuvNetPoolIdBase + 31` is an id with no pool behind it. It is refused before any output.
  EXPECT_EQ(libnet_show_netstat(kQuvNetPoolIdBase + 31), kQuvNetErrorBadDescriptor);
  EXPECT_EQ(log_.Text(), "");
  int pool = quvNetPoolCreate("diag-tiny", kQuvNetPoolMinSize, 0);
  ASSERT_GE(pool, kQuvNetPoolIdBase);
  std::vector<int> extra;
  // Forty more sockets make the records outgrow the minimum-size pool. The listing then prints
  // only its memory line and returns the memory error.
  for (int i = 0; i < 40; ++i) extra.push_back(quvNetSocket("diag-fill", 2, 2, 0));
  EXPECT_EQ(libnet_show_netstat(pool), kQuvNetErrorNoMemory);
  EXPECT_EQ(log_.Text(), "No libnet memory\n");
  // Closing the sockets before destroying the pool returns the library to its starting state for
  // later tests.
  for (int e : extra) quvNetSocketClose(e);
  quvNetPoolDestroy(pool);
  quvNetSocketClose(s);
}

// The fields of `rx` and `tx` map onto the expected text in this order: packets, bytes, errors,
// dropped, the `emu` pair, broadcast packets and bytes, multicast packets and bytes, then rate and
// peak rate in bps.
InterfaceView Ethernet() {
  InterfaceView v{};
  std::strcpy(v.name, "eth0");
  v.index = 2;
  v.type = kTypeEthernet;
  const uint8_t hw[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
  std::memcpy(v.hwaddr, hw, 6);
  // Addresses are given as local, peer, broadcast, netmask. A zero peer prints no `->` part.
  v.addresses[0] = {Addr(192, 168, 1, 10), 0, Addr(192, 168, 1, 255), Addr(255, 255, 255, 0)};
  v.flags = platform::iflist::kIfFlagUp | platform::iflist::kIfFlagRunning |
            platform::iflist::kIfFlagBroadcast | platform::iflist::kIfFlagMulticast | kIffMain;
  v.mtu = 1500;
  v.mtu_max = 1500;
  v.link = 0x27;  // 100BaseTX full duplex, bit 2 ignored
  v.rx = {100, 64000, 1, 2, {3, 4}, 5, 320, 6, 384, 800, 1600};
  v.tx = {50, 3200, 0, 0, {0, 0}, 0, 0, 0, 0, 100, 200};
  // 3*3600 + 7*60 + 9 = 11229 seconds, which prints as `3:07:09`.
  v.seconds = 3 * 3600 + 7 * 60 + 9;
  return v;
}

TEST_F(Diag, InterfaceWithOneAddressGolden) {
  PrintInterface(Ethernet());
  EXPECT_EQ(log_.Text(),
            "eth0 (index=2)\n"
            "   Type:Ethernet HWaddr:02:aa:bb:cc:dd:01\n"
            "   inet:192.168.1.10/255.255.255.0 Bcast:192.168.1.255\n"
            "   UP RUNNING BROADCAST MULTICAST MAIN MTU:1500(max:1500) \n"
            "   Link status: 100BaseTX Full Duplex\n"
            "   RX packets:100(64000 bytes) errors:1 dropped:2 emu:3,4\n"
            "   bcast:5(320 bytes) mcast:6(384 bytes)\n"
            "   800bps/1600bps\n"
            "   TX packets:50(3200 bytes) errors:0 dropped:0 emu:0,0\n"
            "   bcast:0(0 bytes) mcast:0(0 bytes)\n"
            "   100bps/200bps\n"
            "   time: 3:07:09\n");
}

// Four variants pin the optional parts of an interface listing.
TEST_F(Diag, InterfaceWithTwoAddressesAndPointToPointGolden) {
  InterfaceView wlan = Ethernet();
  std::strcpy(wlan.name, "wlan0");
  wlan.type = kTypeWlan;
  // A second address gets an `[<name>:1]` prefix.
  wlan.addresses[1] = {Addr(10, 0, 0, 5), 0, Addr(10, 0, 0, 255), Addr(255, 0, 0, 0)};
  // Without the running flag, this interface prints no link-status line, yet its counters still
  // follow.
  wlan.flags = platform::iflist::kIfFlagUp | platform::iflist::kIfFlagBroadcast;
  // An MTU of 0 drops the `MTU:` field from the flags line.
  wlan.mtu = 0;
  wlan.seconds = 59;

  // The zeroed view has type 0 and no hardware address, so no `Type:` line is printed. The peer
  // address follows `->` with `peer_name` in parentheses, and a zero broadcast prints no `Bcast:`.
  InterfaceView ppp{};
  std::strcpy(ppp.name, "pppoe0");
  std::strcpy(ppp.peer_name, "eth0");
  ppp.index = 9;
  ppp.addresses[0] = {Addr(100, 64, 0, 2), Addr(100, 64, 0, 1), 0, Addr(255, 255, 255, 255)};
  ppp.flags = platform::iflist::kIfFlagUp | platform::iflist::kIfFlagRunning |
              platform::iflist::kIfFlagPointToPoint;
  ppp.mtu = 1492;
  ppp.mtu_max = 1500;

  InterfaceView lo{};
  std::strcpy(lo.name, "lo0");
  lo.index = 1;
  lo.addresses[0] = {Addr(127, 0, 0, 1), 0, 0, Addr(255, 0, 0, 0)};
  lo.flags = platform::iflist::kIfFlagUp | platform::iflist::kIfFlagRunning |
             platform::iflist::kIfFlagLoopback;
  lo.mtu = 65536;
  lo.mtu_max = 65536;

  InterfaceView nolink = Ethernet();
  // A link word that prints as `(no link)`, checked together with the loopback-only flags.
  nolink.link = 0x22;
  nolink.flags = platform::iflist::kIfFlagLoopback;  // stops after the link line

  for (const auto& v : {wlan, ppp, lo, nolink}) PrintInterface(v);
  EXPECT_EQ(log_.Text(),
            "wlan0 (index=2)\n"
            "   Type:Wlan HWaddr:02:aa:bb:cc:dd:01\n"
            "   inet:192.168.1.10/255.255.255.0 Bcast:192.168.1.255\n"
            "   [wlan0:1] inet:10.0.0.5/255.0.0.0 Bcast:10.0.0.255\n"
            "   UP BROADCAST \n"
            "   RX packets:100(64000 bytes) errors:1 dropped:2 emu:3,4\n"
            "   bcast:5(320 bytes) mcast:6(384 bytes)\n"
            "   800bps/1600bps\n"
            "   TX packets:50(3200 bytes) errors:0 dropped:0 emu:0,0\n"
            "   bcast:0(0 bytes) mcast:0(0 bytes)\n"
            "   100bps/200bps\n"
            "   time: 0:00:59\n"
            "pppoe0 (index=9)\n"
            "   inet:100.64.0.2/255.255.255.255->100.64.0.1(eth0)\n"
            "   UP RUNNING POINTOPOINT MTU:1492(max:1500) \n"
            "lo0 (index=1)\n"
            "   inet:127.0.0.1/255.0.0.0\n"
            "   UP RUNNING MTU:65536(max:65536) \n"
            "eth0 (index=2)\n"
            "   Type:Ethernet HWaddr:02:aa:bb:cc:dd:01\n"
            "   inet:192.168.1.10/255.255.255.0\n"
            "   MTU:1500(max:1500) \n"
            "   Link status: (no link)\n");
}

// Recognised link words print a speed and duplex. Unrecognised ones print either `(no link)` or
// `(valid link)` followed by the value as eight hex digits.
TEST(DiagLink, LinkWords) {
  struct Case {
    uint32_t link;
    const char* text;
  } cases[] = {
      {0x0, "(no link)"},
      {0x42, "(no link)"},
      {0x11, "10BaseT Half Duplex"},
      {0x13, "10BaseT Full Duplex"},
      {0x25, "100BaseTX Half Duplex"},
      {0x23, "100BaseTX Full Duplex"},
      {0x47, "1000BaseT Full Duplex"},
      {0x41, "(valid link) 00000041"},
      {0x1, "(valid link) 00000001"},
  };
  for (const auto& c : cases) {
    char text[32];
    // The result is written into the caller's buffer, bounded by the size passed in.
    LinkText(c.link, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.link;
  }
}

TEST_F(Diag, NameserversAndStatisticsGolden) {
  QuvNetInAddr dns[2] = {{Addr(10, 77, 0, 2)}, {0}};
  PrintNameservers(dns);
  PrintNameservers(nullptr);
  // `PoolView` fields are id, in-use flag, free size, minimum free size and name. A pool not in
  // use prints only its id and `not in use`.
  PoolView pools[3] = {{3000, true, 12000, 11000, "QuvPyrkNet"},
                       {3001, false, 0, 0, ""},
                       {3002, true, 4096, 0, "tiny"}};
  // The eight values are kernel free and minimum, library free and minimum, then tx and rx for
  // `eth0` and for `wlan0`.
  StatisticsView stats{1234567, 1200000, 30000, 28000, 10, 20, 30, 40};
  PrintStatistics(pools, 3, &stats);
  // A null statistics pointer still prints the pools before the not-found line.
  PrintStatistics(pools + 1, 1, nullptr);
  EXPECT_EQ(log_.Text(),
            "dns addresses\n"
            "   10.77.0.2, 0.0.0.0\n"
            "No dns addresses found.\n"
            "pool\n"
            "   [3000] free_size=  12000/free_min=  11000 QuvPyrkNet\n"
            "   [3001] not in use\n"
            "   [3002] free_size=   4096/free_min=      0 tiny\n"
            "statistics\n"
            "   kernel: free_size= 1234567/free_min= 1200000\n"
            "   libnet: free_size=   30000/free_min=   28000\n"
            "others\n"
            "    eth0:tx=10, rx=20\n"
            "   wlan0:tx=30, rx=40\n"
            "pool\n"
            "   [3001] not in use\n"
            "No statistics found.\n");
}

// `PolicyView` is number, flags, option number, send and recv. A record without `kPolicyFlagSet`
// prints only `(unset)`, whatever its other flag bits, here 0x100. Flags print as eight hex
// digits. Zero upper limits of the bps and percent pairs, and of the size pair, print as nothing
// after the dash.
TEST_F(Diag, PolicyGolden) {
  PolicyView unset{3, 0x100, 9, {}, {}};
  PolicyView shared{0,
                    kPolicyFlagSet | kPolicyFlagShare,
                    2,
                    {5, {10, 20}, 30, 4, 1, 50, 0, 1000000, 2000000, 10, 90, 64, 1500},
                    {0, {0, 0}, 0, 0, 0, 0, 0, 64000, 0, 5, 0, 0, 0}};
  PolicyView plain{16, kPolicyFlagSet, 0, {}, {}};
  // The second argument adds a `*` after the process id.
  PrintProcessHeader(0x1234, false);
  PrintPolicy(unset);
  PrintPolicy(shared);
  PrintProcessHeader(0xabcdef01, true);
  PrintPolicy(plain);
  EXPECT_EQ(log_.Text(),
            "[process=00001234]\n"
            "policy: 3 (unset)\n"
            "policy: 0 option_number:2\n"
            "    flags:00000101 SHARE \n"
            "    send drop:5%(10ms, 20ms) delay:30+-4ms order:1%(50ms) dup:0%\n"
            "         bps:1000000-2000000 (10%-90%) size:64-1500 \n"
            "    recv drop:0%(0ms, 0ms) delay:0+-0ms order:0%(0ms) dup:0%\n"
            "         bps:64000- (5%-) size:0- \n"
            "[process=abcdef01*]\n"
            "policy:16 option_number:0\n"
            "    flags:00000001 \n"
            "    send drop:0%(0ms, 0ms) delay:0+-0ms order:0%(0ms) dup:0%\n"
            "         bps:0- (0%-) size:0- \n"
            "    recv drop:0%(0ms, 0ms) delay:0+-0ms order:0%(0ms) dup:0%\n"
            "         bps:0- (0%-) size:0- \n");
}

// The policy listing as libnet_show_policy gathers it from the bandwidth control.
class DiagPolicy : public Diag {
 protected:
  // Every policy a test set is written back with all flags clear, which unsets it. Otherwise it
  // would stay in the bandwidth control and show up in later listings.
  void TearDown() override {
    for (auto [number, process] : set_) {
      QuvNetBandwidthPolicy clear{};
      clear.number = number;
      clear.process = process;
      quvNetBandwidthControlSetPolicy(&clear, 0);
    }
  }
  // The pair is recorded only after the set succeeded. A failed `ASSERT` returns from this helper
  // alone, so the test goes on without the entry.
  void Set(QuvNetBandwidthPolicy policy) {
    ASSERT_EQ(quvNetBandwidthControlSetPolicy(&policy, 0), 0);
    set_.push_back({policy.number, policy.process});
  }
  // Builds the same header line `PrintProcessHeader` produces.
  static std::string Process(uint32_t process, bool star = false) {
    char line[32];
    std::snprintf(line, sizeof line, star ? "[process=%08x*]\n" : "[process=%08x]\n", process);
    return line;
  }
  static std::string Self(bool star = false) {
    return Process(platform::bwctl::CurrentProcess(), star);
  }
  // "policy:NN (unset)" for the numbers from..to.
  static std::string Unset(int from, int to) {
    std::string text;
    for (int n = from; n <= to; ++n) {
      char line[32];
      std::snprintf(line, sizeof line, "policy:%2d (unset)\n", n);
      text += line;
    }
    return text;
  }
  std::vector<std::pair<int32_t, uint32_t>> set_;
};

TEST_F(DiagPolicy, UnsetTableGolden) {
  // With nothing set, the listing is the current process's numbers 0 to 15, then a separator and
  // the system-wide numbers 16 to 19.
  EXPECT_EQ(quvNetShowPolicy(), 0);
  EXPECT_EQ(log_.Text(), "---\n" + Self() + Unset(0, 15) + "---\n" + Unset(16, 19));
}

TEST_F(DiagPolicy, SetPoliciesGolden) {
  QuvNetBandwidthPolicy shared{};
  shared.number = 2;
  shared.process = platform::bwctl::CurrentProcess();
  // The extra 0x10000 bit is not interpreted. It shows up only in the hex flags (`00010101`).
  shared.flags = kPolicyFlagSet | kPolicyFlagShare | 0x10000;
  shared.option_number = 7;
  shared.send = {5, {10, 20}, 30, 4, 1, 50, 2, 1000000, 2000000, 10, 90, 64, 1500};
  shared.recv = {0, {0, 0}, 100, 0, 0, 0, 0, 64000, 0, 5, 0, 128, 0};
  Set(shared);
  QuvNetBandwidthPolicy system{};
  // `process` stays 0 for a system-wide number.
  system.number = 17;
  system.flags = kPolicyFlagSet;
  system.option_number = 1;
  system.recv = {1, {2, 3}, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  Set(system);
  // Clearing the set bit unsets a policy whatever else its record holds.
  QuvNetBandwidthPolicy cleared = shared;
  cleared.number = 3;
  cleared.flags = kPolicyFlagShare;
  Set(cleared);

  // Pool 0 again selects the default pool.
  EXPECT_EQ(libnet_show_policy(0), 0);
  EXPECT_EQ(log_.Text(),
            "---\n" + Self() + Unset(0, 1) +
                "policy: 2 option_number:7\n"
                "    flags:00010101 SHARE \n"
                "    send drop:5%(10ms, 20ms) delay:30+-4ms order:1%(50ms) dup:2%\n"
                "         bps:1000000-2000000 (10%-90%) size:64-1500 \n"
                "    recv drop:0%(0ms, 0ms) delay:100+-0ms order:0%(0ms) dup:0%\n"
                "         bps:64000- (5%-) size:128- \n" +
                Unset(3, 15) + "---\n" + Unset(16, 16) +
                "policy:17 option_number:1\n"
                "    flags:00000001 \n"
                "    send drop:0%(0ms, 0ms) delay:0+-0ms order:0%(0ms) dup:0%\n"
                "         bps:0- (0%-) size:0- \n"
                "    recv drop:1%(2ms, 3ms) delay:4+-5ms order:6%(7ms) dup:8%\n"
                "         bps:9-10 (11%-12%) size:13-14 \n" +
                Unset(18, 19));
}

TEST_F(DiagPolicy, TwoProcessesStarTheCurrentOne) {
  QuvNetBandwidthPolicy other{};
  other.number = 15;
  // The process with the lower id is listed first, and with two listed the current one's header
  // carries the `*`.
  other.process = 1;  // below any process id the test runs under, so listed first
  other.flags = kPolicyFlagSet;
  other.option_number = 4;
  Set(other);
  EXPECT_EQ(libnet_show_policy(0), 0);
  EXPECT_EQ(log_.Text(),
            "---\n" + Process(1) + Unset(0, 14) +
                "policy:15 option_number:4\n"
                "    flags:00000001 \n"
                "    send drop:0%(0ms, 0ms) delay:0+-0ms order:0%(0ms) dup:0%\n"
                "         bps:0- (0%-) size:0- \n"
                "    recv drop:0%(0ms, 0ms) delay:0+-0ms order:0%(0ms) dup:0%\n"
                "         bps:0- (0%-) size:0- \n" +
                Self(true) + Unset(0, 15) + "---\n" + Unset(16, 19));
}

// `InjectFailure` makes one read fail: the read point, then which item, then the error to return.
TEST_F(DiagPolicy, FailedReads) {
  namespace bw = platform::bwctl;
  namespace pi = platform::iflist;
  const LibnetPool* main = libnet_pool_get_main();
  // The main pool's free bytes are remembered so the end can check that no failing path leaked
  // records.
  const int free_before = main->free_bytes;
  // The process list: its code, nothing printed.
  bw::InjectFailure(pi::kControlProcessListRead, 0, platform::kEIO);
  // A failed process-list read returns that error mapped by `QuvNetErrnoCode`, with nothing
  // printed.
  EXPECT_EQ(libnet_show_policy(0), QuvNetErrnoCode(platform::kEIO));
  EXPECT_EQ(log_.Text(), "");

  // A process's policy: the listing stops there with its code.
  bw::InjectFailure(pi::kControlPolicyRead, 5, platform::kENOMEM);
  EXPECT_EQ(libnet_show_policy(0), QuvNetErrnoCode(platform::kENOMEM));
  // The per-process listing stops just before the failed number 5.
  EXPECT_EQ(log_.Text(), "---\n" + Self() + Unset(0, 4));

  // A system-wide policy: left out, the listing goes on.
  log_.Clear();
  bw::InjectFailure(pi::kControlPolicyRead, 17, platform::kEIO);
  EXPECT_EQ(libnet_show_policy(0), 0);
  // Number 17 is skipped with no line, and 18 and 19 still follow.
  EXPECT_EQ(log_.Text(), "---\n" + Self() + Unset(0, 15) + "---\n" + Unset(16, 16) +
                             Unset(18, 19));

  // The last read's code is the listing's result.
  log_.Clear();
  bw::InjectFailure(pi::kControlPolicyRead, 19, platform::kEIO);
  // Even with the earlier lines printed, a failure on the last read becomes the result.
  EXPECT_EQ(libnet_show_policy(0), QuvNetErrnoCode(platform::kEIO));
  EXPECT_EQ(log_.Text(), "---\n" + Self() + Unset(0, 15) + "---\n" + Unset(16, 18));
  EXPECT_EQ(main->free_bytes, free_before);  // every path gave the records back
}

// Filling the pool with 64-byte blocks until `libnet_malloc` fails leaves no room for the records.
// The listing then prints `No memory` but still returns 0.
TEST_F(DiagPolicy, PoolArguments) {
  // A pool without room for the two records.
  int pool = quvNetPoolCreate("diag-policy", kQuvNetPoolMinSize, 0);
  ASSERT_GE(pool, kQuvNetPoolIdBase);
  LibnetPool* p = libnet_pool_get(pool);
  ASSERT_NE(p, nullptr);
  std::vector<void*> taken;
  while (void* block = libnet_malloc(p, 64, 0)) taken.push_back(block);
  EXPECT_EQ(quvNetShowPolicyWithMemory(pool), 0);
  EXPECT_EQ(log_.Text(), "No memory\n");
  for (void* block : taken) libnet_free(p, block);
  log_.Clear();
  // After the blocks are freed, the same call succeeds, and free bytes must be back where they
  // started.
  const int free_before = p->free_bytes;
  EXPECT_EQ(quvNetShowPolicyWithMemory(pool), 0);
  EXPECT_EQ(log_.Text(), "---\n" + Self() + Unset(0, 15) + "---\n" + Unset(16, 19));
  EXPECT_EQ(p->free_bytes, free_before);  // the records were given back
  quvNetPoolDestroy(pool);

  // An unknown pool, and 0 for the variant with a pool: nothing printed.
  log_.Clear();
  // An unused id and an id below the base (42) are both bad descriptors. Zero is accepted as the
  // default pool only by `libnet_show_policy`. The `WithMemory` variant refuses it as invalid.
  EXPECT_EQ(libnet_show_policy(kQuvNetPoolIdBase + 31), kQuvNetErrorBadDescriptor);
  EXPECT_EQ(quvNetShowPolicyWithMemory(kQuvNetPoolIdBase + 31), kQuvNetErrorBadDescriptor);
  EXPECT_EQ(quvNetShowPolicyWithMemory(42), kQuvNetErrorBadDescriptor);
  EXPECT_EQ(quvNetShowPolicyWithMemory(0), kQuvNetErrorInvalid);
  EXPECT_EQ(log_.Text(), "");
}

// `CollectPools` returns one entry per pool slot, with ids consecutive from `kQuvNetPoolIdBase`. A
// created pool is reported in use with its name and a free size no larger than it was created
// with.
TEST_F(Diag, PoolsInUseAreCollectedWithTheirNames) {
  int id = quvNetPoolCreate("diag-pool", 8192, 0);
  ASSERT_GE(id, kQuvNetPoolIdBase);
  PoolView pools[kQuvNetPoolCount];
  ASSERT_EQ(CollectPools(pools, kQuvNetPoolCount), kQuvNetPoolCount);
  for (int i = 0; i < kQuvNetPoolCount; ++i) {
    EXPECT_EQ(pools[i].id, kQuvNetPoolIdBase + i);
    if (pools[i].id == id) {
      EXPECT_TRUE(pools[i].in_use);
      EXPECT_STREQ(pools[i].name, "diag-pool");
      EXPECT_GT(pools[i].free_size, 0);
      EXPECT_LE(pools[i].free_size, 8192);
    }
  }
  quvNetPoolDestroy(id);
  ASSERT_EQ(CollectPools(pools, kQuvNetPoolCount), kQuvNetPoolCount);
  // Once destroyed, the same slot is reported not in use.
  EXPECT_FALSE(pools[id - kQuvNetPoolIdBase].in_use);
}

}  // namespace

namespace {

// The printers on a private network: what the kernel holds, gathered and printed.
class DiagNet : public ::testing::Test {
 protected:
  void SetUp() override {
    QUV_NETNS_START_OR_SKIP(ns_);
    ASSERT_EQ(quvNetInit(), 0);
    ASSERT_TRUE(ns_.AddLink("eth0", "10.77.0.1/24", "10.77.0.2/24"));
    ASSERT_EQ(ns_.Shell("ip -n $NS link set eth0 address 02:aa:bb:cc:dd:01 && "
                        "ip -n $NS addr add 10.77.0.9/24 dev eth0 && "
                        "ip -n $NS route add default via 10.77.0.2 && "
                        "ip -n $NS route add 192.168.5.0/24 via 10.77.0.2"),
              0);
  }
  quvtest::NetNs ns_;
  quvtest::LogCapture log_;
};

TEST_F(DiagNet, ShowRoutePrintsTheKernelsTable) {
  EXPECT_EQ(quvNetShowRoute(), 0);
  EXPECT_EQ(log_.Text(),
            "Destination         Gateway             Flags   I/F\n"
            "default             10.77.0.2           UGS     eth0\n"
            "10.77.0/24          link#2              U       eth0\n"
            "192.168.5/24        10.77.0.2           UGS     eth0\n");
}

TEST_F(DiagNet, ShowIfconfigPrintsInterfacesNameserversAndStatistics) {
  int pool = quvNetPoolCreate("diag-net", 8192, 0);
  ASSERT_GE(pool, kQuvNetPoolIdBase);
  const QuvNetInAddr dns[2] = {{Addr(10, 77, 0, 2)}, {0}};
  // The DNS server set here is cleared again right after the listing, so later tests start without
  // one.
  ASSERT_EQ(quvNetSetDnsInfo(dns, 0), 0);
  EXPECT_EQ(quvNetShowIfconfigWithMemory(pool), 0);
  quvNetSetDnsInfo(nullptr, 0);
  quvNetPoolDestroy(pool);

  // The interfaces, up to the time line whose seconds depend on how long the link has been up.
  std::string text = log_.Text();
  const std::string interfaces =
      "lo0 (index=1)\n"
      "   inet:127.0.0.1/255.0.0.0\n"
      "   UP RUNNING MTU:65536(max:65536) \n"
      "eth0 (index=2)\n"
      "   Type:Ethernet HWaddr:02:aa:bb:cc:dd:01\n"
      "   inet:10.77.0.1/255.255.255.0 Bcast:10.77.0.255\n"
      "   [eth0:1] inet:10.77.0.9/255.255.255.0 Bcast:10.77.0.255\n"
      "   UP RUNNING BROADCAST MULTICAST MTU:1500(max:1500) \n"
      "   Link status: (valid link) 00000001\n"
      "   RX packets:";
  ASSERT_EQ(text.substr(0, interfaces.size()), interfaces) << text;
  size_t time = text.find("   time: ");
  ASSERT_NE(time, std::string::npos) << text;
  std::string rest = text.substr(text.find('\n', time) + 1);
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = rest.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(rest.substr(at, end - at));
  // Three lines for the DNS and pool headers, one per pool slot, then six statistics lines. The
  // indexes below assume 32 slots.
  ASSERT_EQ(lines.size(), 3u + 32u + 6u) << rest;
  EXPECT_EQ(lines[0], "dns addresses");
  EXPECT_EQ(lines[1], "   10.77.0.2, 0.0.0.0");
  EXPECT_EQ(lines[2], "pool");
  for (int i = 0; i < kQuvNetPoolCount; ++i) {
    const std::string& line = lines[3 + size_t(i)];
    const std::string id = "   [" + std::to_string(kQuvNetPoolIdBase + i) + "] ";
    EXPECT_EQ(line.rfind(id, 0), 0u) << line;
    if (kQuvNetPoolIdBase + i == pool) {
      // The pool's name ends the line, so the leading space plus 8 name characters sit at `size()
      // - 9`.
      EXPECT_EQ(line.find(" diag-net"), line.size() - 9) << line;
      EXPECT_NE(line.find(" free_size="), std::string::npos) << line;
    } else {
      EXPECT_EQ(line, id + "not in use");
    }
  }
  EXPECT_EQ(lines[35], "statistics");
  EXPECT_EQ(lines[36].rfind("   kernel: free_size=", 0), 0u);
  EXPECT_EQ(lines[37].rfind("   libnet: free_size=", 0), 0u);
  EXPECT_EQ(lines[38], "others");
  // Counters for interfaces this namespace does not drive stay zero.
  EXPECT_EQ(lines[39], "    eth0:tx=0, rx=0");
  EXPECT_EQ(lines[40], "   wlan0:tx=0, rx=0");
}

// Each variant refuses 0 as invalid, and an unused or below-base id as a bad descriptor, before
// printing anything.
TEST_F(DiagNet, PoolArgumentsAreCheckedBeforeAnythingIsPrinted) {
  for (auto show : {quvNetShowIfconfigWithMemory, quvNetShowRouteWithMemory,
                    quvNetShowNetstatWithMemory, quvNetShowPolicyWithMemory}) {
    EXPECT_EQ(show(0), kQuvNetErrorInvalid);
    EXPECT_EQ(show(kQuvNetPoolIdBase + 30), kQuvNetErrorBadDescriptor);
    EXPECT_EQ(show(42), kQuvNetErrorBadDescriptor);
  }
  EXPECT_EQ(log_.Text(), "");
}

}  // namespace
