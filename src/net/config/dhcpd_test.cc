// The DHCP server on "wlan1" (192.168.52.1/24) of the test namespace. Stations sit behind
// "p-wlan1" in the peer namespace: busybox udhcpc and ISC dhclient on macvlan interfaces of their
// own, and a scripted station that sends requests from any hardware address at the link level.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include "net/config/dhcp_test_support.h"
#include "tests/support/clock_drive.h"
#include "tests/support/dhcp_wire.h"

namespace {

using quvtest::DhcpMessage;
using quvtest::Ipv4;
using quvtest::Mac;

constexpr char kMv1Mac[] = "02:55:00:00:00:01";
constexpr char kMv2Mac[] = "02:55:00:00:00:02";

std::vector<int> Codes(const DhcpMessage& m) {
  std::vector<int> codes;
  for (const auto& o : m.options) codes.push_back(o.first);
  return codes;
}

Mac StationMac(int n) { return Mac{0x02, 0x66, 0x00, 0x00, uint8_t(n >> 8), uint8_t(n)}; }

class DhcpdTest : public netif_test::NetifTest {
 protected:
  void SetUp() override {
    StartQuietNamespaces();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(ns_.AddLink("wlan1", "192.168.52.1/24", ""));
    ASSERT_EQ(ns_.Shell("ip -n $NS link set wlan1 address 02:44:00:00:00:01"), 0);
    station_ = std::make_unique<quvtest::LinkSocket>(ns_.peer_name(), "p-wlan1");
    ASSERT_TRUE(station_->ok());
  }
  void TearDown() override {
    quvNetDhcpdStop(kQuvNetIfWlan1);
    station_.reset();
    platform::clock::Reset();
    NetifTest::TearDown();
  }

  int StartServer(const char* router, const char* dns1, const char* dns2, int limit = 0) {
    QuvNetDhcpdParam p{Ipv4("192.168.52.1"), Ipv4("255.255.255.0"), Ipv4(router), Ipv4(dns1),
                       Ipv4(dns2), limit};
    return quvNetDhcpdStart(kQuvNetIfWlan1, Failed, this, 4096, 20, &p);
  }
  static void Failed(void* self, int, int code) { static_cast<DhcpdTest*>(self)->failed_ = code; }

  // A request of the scripted station: from hardware address n, broadcast from 0.0.0.0.
  DhcpMessage Request(int type, int n, uint32_t xid) {
    DhcpMessage m;
    m.xid = xid;
    m.chaddr = StationMac(n);
    m.Add(53, std::string(1, char(type)));
    return m;
  }
  bool Send(const DhcpMessage& m) {
    Mac source = m.chaddr;
    return station_->SendUdp(quvtest::kBroadcastMac, m.ciaddr, 68, 0xFFFFFFFFu, 67,
                             quvtest::BuildDhcp(m), &source);
  }
  // The answer with this transaction id, or false after `timeout_ms`.
  bool Answer(uint32_t xid, DhcpMessage* m, quvtest::UdpFrame* f = nullptr, int timeout_ms = 3000) {
    quvtest::UdpFrame frame;
    while (station_->ReceiveUdp(&frame, timeout_ms, 68)) {
      DhcpMessage got;
      if (!quvtest::ParseDhcp(frame.payload, &got) || got.xid != xid) continue;
      *m = got;
      if (f) *f = frame;
      return true;
    }
    return false;
  }
  std::string Neighbours() { return Sh("ip -n $NS neigh show dev wlan1 nud permanent"); }
  // Waits up to timeout_ms real milliseconds for the ARP entries to read as expected.
  bool WaitNeighbours(const std::string& expected, int timeout_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Neighbours() != expected) {
      if (std::chrono::steady_clock::now() > end) return false;
      usleep(20000);
    }
    return true;
  }
  std::string Read(const std::string& file) {
    std::ifstream f(ns_.dir() + "/" + file);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool WaitFile(const std::string& file, const std::string& text, int timeout_ms = 15000) {
    for (int i = 0; i < timeout_ms / 50; ++i) {
      if (Read(file).find(text) != std::string::npos) return true;
      usleep(50000);
    }
    return false;
  }

  std::unique_ptr<quvtest::LinkSocket> station_;
  int failed_ = 0;
};

// Real stations get addresses upward from the server's own with the options they asked for; an
// address that a station released goes to the next new client; stop removes every ARP entry.
TEST_F(DhcpdTest, StationsGetAddressesInOrderAndReuseThem) {
  ASSERT_EQ(ns_.Shell(std::string("ip -n $PEER link add mv1 link p-wlan1 address ") + kMv1Mac +
                      " type macvlan mode bridge && ip -n $PEER link add mv2 link p-wlan1 "
                      "address " + kMv2Mac + " type macvlan mode bridge && "
                      "ip -n $PEER link set mv1 up && ip -n $PEER link set mv2 up"),
            0);
  std::string out = ns_.dir() + "/";
  // The stations' scripts record what they were given and take the address (a station
  // releases its lease from it).
  std::string udhcpc_script = ns_.WriteFile(
      "udhcpc.sh", "#!/bin/sh\necho \"$1 $ip $subnet $router $dns $lease\" >> " + out +
                       "udhcpc.out\n"
                       "[ \"$1\" = bound ] && ip addr add $ip/$subnet dev $interface\nexit 0\n");
  std::string dhclient_script = ns_.WriteFile(
      "dhclient.sh", "#!/bin/sh\necho \"$reason $new_ip_address $new_subnet_mask $new_routers "
                     "$new_domain_name_servers $new_dhcp_lease_time\" >> " + out +
                     "dhclient.out\n"
                     "[ \"$reason\" = BOUND ] && ip addr add $new_ip_address/$new_subnet_mask "
                     "dev $interface\nexit 0\n");
  ASSERT_EQ(ns_.Shell("chmod 755 " + udhcpc_script + " " + dhclient_script), 0);
  std::string dhclient_conf = ns_.WriteFile("dhclient.conf", "");

  ASSERT_EQ(StartServer("192.168.52.1", "192.168.52.1", "192.168.52.254"), 0);
  pid_t udhcpc = ns_.StartPeer({"busybox", "udhcpc", "-f", "-R", "-i", "mv1", "-s",
                                udhcpc_script, "-t", "20", "-T", "1"});
  ASSERT_GT(udhcpc, 0);
  ASSERT_TRUE(WaitFile("udhcpc.out",
                       "bound 192.168.52.2 255.255.255.0 192.168.52.1 192.168.52.1 "
                       "192.168.52.254 60"))
      << Read("udhcpc.out") << Read("busybox.log");
  ASSERT_GT(ns_.StartPeer({"dhclient", "-4", "-d", "-sf", dhclient_script, "-cf", dhclient_conf,
                           "-lf", out + "dhclient.leases", "-pf", out + "dhclient.pid", "mv2"}),
            0);
  ASSERT_TRUE(WaitFile("dhclient.out",
                       "BOUND 192.168.52.3 255.255.255.0 192.168.52.1 192.168.52.1 "
                       "192.168.52.254 60"))
      << Read("dhclient.out") << Read("dhclient.log");
  std::string entries = Neighbours();
  EXPECT_NE(entries.find(std::string("192.168.52.2 lladdr ") + kMv1Mac + " PERMANENT"),
            std::string::npos)
      << entries;
  EXPECT_NE(entries.find(std::string("192.168.52.3 lladdr ") + kMv2Mac + " PERMANENT"),
            std::string::npos)
      << entries;

  // udhcpc releases its lease as it ends: the server forgets it and its ARP entry.
  ns_.StopPeer(udhcpc);
  ASSERT_TRUE(WaitNeighbours(std::string("192.168.52.3 lladdr ") + kMv2Mac + " PERMANENT \n"))
      << Neighbours();
  ASSERT_TRUE(Send(Request(1, 1, 0x1001)));
  DhcpMessage offer;
  ASSERT_TRUE(Answer(0x1001, &offer));
  EXPECT_EQ(offer.yiaddr, Ipv4("192.168.52.2"));

  ASSERT_EQ(quvNetDhcpdStop(kQuvNetIfWlan1), 0);
  EXPECT_EQ(Neighbours(), "");
  EXPECT_EQ(failed_, 0);
}

// The answers to scripted requests: options as asked, where they go, NAKs and silence.
TEST_F(DhcpdTest, AnswersFollowTheRequest) {
  // As access-point control starts it: no router, no DNS servers.
  ASSERT_EQ(StartServer("0.0.0.0", "0.0.0.0", "0.0.0.0"), 0);
  const std::string router_none(4, '\0');
  struct Case {
    const char* what;
    int n;
    bool broadcast;
    const char* parameters;  // option 55, or null for none
    std::vector<int> codes;
  } cases[] = {
      {"no list", 1, false, nullptr, {53, 54, 51, 58, 59, 1, 3}},
      {"broadcast, netmask only", 2, true, "\x01", {53, 54, 51, 58, 59, 1}},
      {"empty list", 3, false, "", {53, 54, 51, 58, 59}},
      {"long list", 4, false, "\x01\x03\x06\x0f\x1c", {53, 54, 51, 58, 59, 1, 3}},
      {"router and DNS", 5, false, "\x03\x06", {53, 54, 51, 58, 59, 3}},
  };
  uint32_t expected = quvNetNtohl(Ipv4("192.168.52.2"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DhcpMessage d = Request(1, c.n, 0x2000 + uint32_t(c.n));
    if (c.broadcast) d.flags = 0x8000;
    if (c.parameters) d.Add(55, c.parameters);
    ASSERT_TRUE(Send(d));
    DhcpMessage offer;
    quvtest::UdpFrame f;
    ASSERT_TRUE(Answer(d.xid, &offer, &f));
    EXPECT_EQ(offer.Type(), 2);
    EXPECT_EQ(Codes(offer), c.codes);
    EXPECT_EQ(offer.size, 300u);
    EXPECT_EQ(offer.op, 2);
    EXPECT_EQ(offer.yiaddr, quvNetHtonl(expected++));
    EXPECT_EQ(offer.siaddr, Ipv4("192.168.52.1"));
    EXPECT_EQ(offer.ciaddr, 0u);
    EXPECT_EQ(offer.chaddr, StationMac(c.n));
    EXPECT_EQ(offer.Address(54), Ipv4("192.168.52.1"));
    EXPECT_EQ(offer.Number(51), 60u);
    EXPECT_EQ(offer.Number(58), 30u);
    EXPECT_EQ(offer.Number(59), 52u);
    if (offer.Option(3)) {
      EXPECT_EQ(*offer.Option(3), router_none);
    }
    EXPECT_EQ(f.source, Ipv4("192.168.52.1"));
    EXPECT_EQ(f.source_port, 67);
    if (c.broadcast) {
      EXPECT_EQ(offer.flags, 0x8000);
      EXPECT_EQ(f.destination, 0xFFFFFFFFu);
      EXPECT_EQ(f.destination_mac, quvtest::kBroadcastMac);
    } else {
      EXPECT_EQ(offer.flags, 0);
      EXPECT_EQ(f.destination, offer.yiaddr);
      EXPECT_EQ(f.destination_mac, StationMac(c.n));
    }
  }

  // The first client takes its offer: the ACK carries the lease time alone of the three.
  DhcpMessage r = Request(3, 1, 0x2001);
  r.AddAddress(50, Ipv4("192.168.52.2"));
  r.AddAddress(54, Ipv4("192.168.52.1"));
  ASSERT_TRUE(Send(r));
  DhcpMessage ack;
  ASSERT_TRUE(Answer(r.xid, &ack));
  EXPECT_EQ(Codes(ack), (std::vector<int>{53, 54, 51, 1, 3}));
  EXPECT_EQ(ack.Type(), 5);
  EXPECT_EQ(ack.yiaddr, Ipv4("192.168.52.2"));

  // Unknown clients: an address of this subnet is left to the server that gave it; another
  // subnet's, or a request naming a server, is refused (broadcast, no address).
  struct Unknown {
    const char* what;
    int n;
    const char* requested;
    bool names_server;
    bool answered;
  } unknown[] = {
      {"in the subnet", 20, "192.168.52.9", false, false},
      {"another subnet", 21, "10.1.1.1", false, true},
      {"naming a server", 22, "192.168.52.9", true, true},
      {"without an address", 23, nullptr, false, true},
  };
  for (const Unknown& u : unknown) {
    SCOPED_TRACE(u.what);
    DhcpMessage q = Request(3, u.n, 0x3000 + uint32_t(u.n));
    if (u.requested) q.AddAddress(50, Ipv4(u.requested));
    if (u.names_server) q.AddAddress(54, Ipv4("192.168.52.1"));
    ASSERT_TRUE(Send(q));
    DhcpMessage nak;
    quvtest::UdpFrame f;
    bool answered = Answer(q.xid, &nak, &f, u.answered ? 3000 : 300);
    ASSERT_EQ(answered, u.answered);
    if (!answered) continue;
    EXPECT_EQ(Codes(nak), (std::vector<int>{53, 54}));
    EXPECT_EQ(nak.Type(), 6);
    EXPECT_EQ(nak.yiaddr, 0u);
    EXPECT_EQ(nak.flags, 0x8000);
    EXPECT_EQ(f.destination, 0xFFFFFFFFu);
  }

  // Requests that carry the server's own hardware address are not answered.
  const Mac own = {0x02, 0x44, 0x00, 0x00, 0x00, 0x01};
  DhcpMessage mine = Request(1, 30, 0x4001);
  mine.chaddr = own;
  DhcpMessage posing = Request(1, 31, 0x4002);
  posing.Add(61, std::string(1, '\x01') + std::string(reinterpret_cast<const char*>(own.data()), 6));
  ASSERT_TRUE(Send(mine));
  ASSERT_TRUE(Send(posing));
  DhcpMessage none;
  EXPECT_FALSE(Answer(0x4001, &none, nullptr, 300));
  EXPECT_FALSE(Answer(0x4002, &none, nullptr, 300));

  // The bound client releases its lease: it is forgotten with its ARP entry.
  EXPECT_NE(Neighbours().find("192.168.52.2 lladdr 02:66:00:00:00:01"), std::string::npos);
  DhcpMessage release = Request(7, 1, 0x2002);
  release.ciaddr = Ipv4("192.168.52.2");
  release.AddAddress(54, Ipv4("192.168.52.1"));
  ASSERT_TRUE(Send(release));
  for (int i = 0; i < 250 && Neighbours().find("192.168.52.2 ") != std::string::npos; ++i)
    usleep(20000);
  EXPECT_EQ(Neighbours().find("192.168.52.2 "), std::string::npos) << Neighbours();
  EXPECT_NE(Neighbours().find("192.168.52.3 "), std::string::npos) << Neighbours();
}

// Sixteen clients at most; a client that takes no offer is forgotten 10 s later with its ARP
// entry, and its address goes to the next one. The clock stands while the table fills, so every
// offer goes at one time and every client is forgotten at one time.
TEST_F(DhcpdTest, SixteenClientsAtMostAndUnansweredOffersExpire) {
  quvtest::FreezeClock();
  // The server's thread waits with a deadline once it has clients.
  const int waiters = platform::clock::TimedWaiters() + 1;
  const int64_t start = platform::clock::MonotonicUs();
  ASSERT_EQ(StartServer("0.0.0.0", "0.0.0.0", "0.0.0.0", 99), 0);
  for (int n = 1; n <= 17; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(Send(Request(1, n, 0x5000 + uint32_t(n))));
    DhcpMessage offer;
    quvtest::UdpFrame f;
    bool answered = Answer(0x5000 + uint32_t(n), &offer, &f, n <= 16 ? 15000 : 300);
    ASSERT_EQ(answered, n <= 16);
    if (!answered) continue;
    EXPECT_EQ(f.at_us, start);
    EXPECT_EQ(offer.yiaddr, quvNetHtonl(quvNetNtohl(Ipv4("192.168.52.1")) + uint32_t(n)));
  }
  std::string entries = Neighbours();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), '\n'), 16) << entries;
  // One instant short of 10 s (timers due within a millisecond run together) every client is
  // still there; at 10 s all are gone.
  ASSERT_TRUE(quvtest::WaitForQuiet(waiters));
  platform::clock::Advance(10'000'000 - 1001);
  ASSERT_TRUE(quvtest::WaitForQuiet(waiters));
  EXPECT_EQ(Neighbours(), entries);
  platform::clock::Advance(1001);
  ASSERT_TRUE(WaitNeighbours("", 15000)) << Neighbours();
  ASSERT_TRUE(Send(Request(1, 17, 0x5017)));
  DhcpMessage offer;
  ASSERT_TRUE(Answer(0x5017, &offer, nullptr, 15000));
  EXPECT_EQ(offer.yiaddr, Ipv4("192.168.52.2"));
}

TEST_F(DhcpdTest, StartAndStopResults) {
  QuvNetDhcpdParam p{Ipv4("192.168.52.1"), Ipv4("255.255.255.0"), 0, 0, 0, 0};
  EXPECT_EQ(quvNetDhcpdStart(kQuvNetIfEth1, nullptr, nullptr, 4096, 20, &p),
            kQuvNetDhcpErrorInvalid);
  EXPECT_EQ(quvNetDhcpdStart(kQuvNetIfWlan1, nullptr, nullptr, 4096, 20, nullptr),
            kQuvNetDhcpErrorInvalid);
  EXPECT_EQ(quvNetDhcpdStop(kQuvNetIfWlan1), kQuvNetDhcpErrorNotRunning);
  // The kernel has no "wlan0" here: the set-up fails and leaves nothing open.
  int threads = dhcp_test::Threads();
  EXPECT_EQ(quvNetDhcpdStart(kQuvNetIfWlan0, nullptr, nullptr, 4096, 20, &p),
            kQuvNetDhcpdErrorStart);
  EXPECT_EQ(quvNetDhcpdStop(kQuvNetIfWlan0), kQuvNetDhcpErrorNotRunning);
  ASSERT_EQ(quvNetDhcpdStart(kQuvNetIfWlan1, nullptr, nullptr, 4096, 20, &p), 0);
  EXPECT_EQ(dhcp_test::Threads(), threads + 1);
  EXPECT_EQ(quvNetDhcpdStart(kQuvNetIfWlan1, nullptr, nullptr, 4096, 20, &p),
            kQuvNetDhcpErrorBusy);
  EXPECT_EQ(quvNetDhcpdStop(kQuvNetIfEth0), kQuvNetDhcpErrorNoUnit);
  EXPECT_EQ(quvNetDhcpdStop(kQuvNetIfWlan1), 0);
  EXPECT_EQ(dhcp_test::Threads(), threads);
  EXPECT_EQ(quvNetDhcpdStop(kQuvNetIfWlan1), kQuvNetDhcpErrorNotRunning);
}

}  // namespace
