// The DHCP client against real servers from Debian in the peer namespace: dnsmasq and ISC dhcpd.
// Both unicast their offers to the address offered (the client never asks for broadcasts).
#include <fstream>
#include <sstream>

#include "net/config/dhcp_test_support.h"

namespace {

using dhcp_test::DhcpClientFixture;
using quvtest::Ipv4;

// Fixture that runs a real server in the peer namespace against the client in the test's own
// namespace. ExpectBound keeps the bound address as text in bound_, so that the test bodies can
// look for it in the server's log.
class DhcpPeersTest : public DhcpClientFixture {
 protected:
  // Reads a whole file from the namespace directory. A missing file gives an empty string, so any
  // search in it just fails.
  std::string Log(const std::string& name) {
    std::ifstream f(ns_.dir() + "/" + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // dnsmasq serves DHCP only (port=0 turns its DNS off) on p-eth0, with a pool of .50 to .60 and
  // 2-minute leases, one router and two DNS servers. log-dhcp makes it log each exchange, which
  // the tests read back from dnsmasq.log.
  pid_t StartDnsmasq() {
    std::string conf = ns_.WriteFile("dnsmasq.conf",
                                     "no-resolv\nno-hosts\nno-daemon\nport=0\n"
                                     "interface=p-eth0\nbind-interfaces\npid-file=\n"
                                     "dhcp-authoritative\nno-ping\nlog-dhcp\nlog-facility=-\n"
                                     "dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,2m\n"
                                     "dhcp-option=option:router,10.77.0.1\n"
                                     "dhcp-option=option:dns-server,10.77.0.2,10.77.0.3\n"
                                     "dhcp-leasefile=" + ns_.dir() + "/dnsmasq.leases\n");
    return ns_.StartPeer({"dnsmasq", "--conf-file=" + conf, "--user=root"});
  }

  // ISC dhcpd runs in the foreground with debug output and a fresh empty lease file each time.
  // Default and maximum lease are both 600 s, so the test can expect exactly 600.
  pid_t StartDhcpd() {
    std::string conf = ns_.WriteFile("dhcpd.conf",
                                     "authoritative;\nddns-update-style none;\nping-check false;\n"
                                     "default-lease-time 600;\nmax-lease-time 600;\n"
                                     "subnet 10.77.0.0 netmask 255.255.255.0 {\n"
                                     "  range 10.77.0.70 10.77.0.80;\n"
                                     "  option routers 10.77.0.1;\n"
                                     "  option domain-name-servers 10.77.0.2, 10.77.0.3;\n"
                                     "}\n");
    std::string leases = ns_.WriteFile("dhcpd.leases", "");
    return ns_.StartPeer({"dhcpd", "-4", "-f", "-d", "-cf", conf, "-lf", leases, "-pf",
                          ns_.dir() + "/dhcpd.pid", "p-eth0"});
  }

  // Binds against the running server and checks what the kernel holds.
  void ExpectBound(const char* first, const char* last) {
    // Flags 0 and hostname "quvclient", the name both servers are expected to log.
    ASSERT_EQ(Start(Param(0, "quvclient")), 0);
    // Waits up to 20 s of real time; on a timeout the routing table is printed to help diagnosis.
    ASSERT_TRUE(log_.WaitFor(kQuvNetDhcpEventBound, 20000)) << Routes();
    // Exactly two events must have come, the address change before the bound event.
    EXPECT_EQ(log_.Kinds(), (std::vector<int>{kQuvNetDhcpEventAddressChange, kQuvNetDhcpEventBound}));
    dhcp_test::Event bound = log_.Last(kQuvNetDhcpEventBound);
    // 0 means quvNetDhcpGetInfo could read the lease while the bound callback was still running.
    ASSERT_EQ(bound.info_result, 0);  // read from inside the callback
    EXPECT_EQ(bound.info.state, kQuvNetDhcpStateBound);
    uint32_t address = bound.info.address;
    EXPECT_GE(address, quvNetNtohl(Ipv4(first)));
    EXPECT_LE(address, quvNetNtohl(Ipv4(last)));
    EXPECT_EQ(bound.info.netmask, 0xFFFFFF00u);
    // Both servers answer from the peer's address 10.77.0.2.
    EXPECT_EQ(bound.info.server_id, quvNetNtohl(Ipv4("10.77.0.2")));
    // Back to network order for the text form, which must be eth0's only IPv4 address with a /24
    // prefix.
    std::string text = quvtest::Ipv4Text(quvNetHtonl(address));
    EXPECT_EQ(Addresses(), text + "/24\n");
    std::string routes = Routes();
    EXPECT_NE(routes.find("default via 10.77.0.1 dev eth0"), std::string::npos) << routes;
    EXPECT_NE(routes.find("224.0.0.0/4 dev eth0"), std::string::npos) << routes;
    EXPECT_EQ(Dns(), "10.77.0.2 10.77.0.3");
    EXPECT_TRUE(Ping("10.77.0.2"));
    bound_ = text;
  }

  std::string bound_;
};

// Besides binding, checks that dnsmasq saw the client's vendor class and hostname. It then checks
// that stopping clears the address, routes and DNS servers and releases the lease.
TEST_F(DhcpPeersTest, BoundAgainstDnsmasqAndReleasedAtStop) {
  ASSERT_GT(StartDnsmasq(), 0);
  ASSERT_NO_FATAL_FAILURE(ExpectBound("10.77.0.50", "10.77.0.60"));
  std::string log = Log("dnsmasq.log");
  EXPECT_NE(log.find("vendor class: Drom"), std::string::npos) << log;
  EXPECT_NE(log.find("client provides name: quvclient"), std::string::npos) << log;
  ASSERT_EQ(quvNetDhcpStop(kQuvNetIfEth0), 0);
  EXPECT_EQ(log_.Kinds().back(), kQuvNetDhcpEventStopped);
  EXPECT_EQ(Addresses(), "");
  EXPECT_EQ(Routes(), "");
  EXPECT_EQ(Dns(), "0.0.0.0 0.0.0.0");
  // The release reaches the server before the stop returns.
  for (int i = 0; i < 100 && Log("dnsmasq.log").find("DHCPRELEASE") == std::string::npos; ++i)
    usleep(20000);
  // The loop above polls for up to 100 × 20 ms = 2 s for the log line. The release must name the
  // address that was bound.
  EXPECT_NE(Log("dnsmasq.log").find("DHCPRELEASE(p-eth0) " + bound_), std::string::npos);
}

TEST_F(DhcpPeersTest, BoundAgainstIscDhcpd) {
  ASSERT_GT(StartDhcpd(), 0);
  ASSERT_NO_FATAL_FAILURE(ExpectBound("10.77.0.70", "10.77.0.80"));
  // 600 comes from the lease times in dhcpd.conf.
  EXPECT_EQ(log_.Last(kQuvNetDhcpEventBound).info.lease_time, 600u);
  std::string log = Log("dhcpd.log");
  // dhcpd logs the ACK with the address, the client's fixed eth0 hardware address and its
  // hostname.
  EXPECT_NE(log.find("DHCPACK on " + bound_ + " to " + netif_test::kEth0Mac_s + " (quvclient)"),
            std::string::npos)
      << log;
}

}  // namespace
