// The DHCP client against the scripted server of tests/support in the peer namespace, on the
// daemon's clock (scaled where the protocol's timers are long): the messages on the wire, refused
// starts, selection, binding with the ARP check, renewal, rebinding, lease loss, NAK, declines,
// the discovery schedule, link-local selection, and stop.
#include <algorithm>
#include <memory>

#include "net/config/dhcp_test_support.h"
#include "tests/support/dhcp_server.h"

namespace {

using dhcp_test::DhcpClientFixture;
using dhcp_test::EventLog;
using dhcp_test::Threads;
using quvtest::DhcpMessage;
using quvtest::Ipv4;
using quvtest::ScriptedDhcpServer;
using Records = std::vector<ScriptedDhcpServer::Record>;

constexpr int64_t kSecond = 1000000;
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += char(v);
  return s;
}

std::vector<int> Codes(const DhcpMessage& m) {
  std::vector<int> codes;
  for (const auto& o : m.options) codes.push_back(o.first);
  return codes;
}

Records OfType(const Records& all, int type) {
  Records out;
  for (const auto& r : all)
    if (r.message.Type() == type) out.push_back(r);
  return out;
}

double Seconds(int64_t us) { return double(us) / kSecond; }

// A time on the daemon's clock: not before `at_least` (timers fire at most 1 ms early; a span
// measured from a message's arrival gives that message's own delay back, so such bounds leave
// 0.5 s), and late by at most `late` (what a loaded machine may take, at the clock's scale).
#define EXPECT_SECONDS(value, at_least, late) \
  do {                                        \
    double quv_s = (value);                   \
    EXPECT_GE(quv_s, (at_least));             \
    EXPECT_LE(quv_s, (at_least) + (late));    \
  } while (0)

class DhcpScriptedTest : public DhcpClientFixture {
 protected:
  void SetUp() override {
    DhcpClientFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = std::make_unique<ScriptedDhcpServer>(ns_, "p-eth0", Ipv4("10.77.0.2"));
    ASSERT_TRUE(server_->ok());
  }
  void TearDown() override {
    if (server_) server_->Stop();  // its scripts use this fixture
    server_.reset();
    quvNetDhcpStop(kQuvNetIfEth0);
    DhcpClientFixture::TearDown();
  }

  // An OFFER or ACK of `address` with the network's options and the lease times given (0: left
  // out).
  DhcpMessage Lease(const DhcpMessage& request, int type, const char* address, uint32_t lease,
                    uint32_t t1 = 0, uint32_t t2 = 0) {
    DhcpMessage r = server_->Reply(request, type, Ipv4(address));
    r.AddAddress(1, Ipv4("255.255.255.0"));
    r.AddAddress(3, Ipv4("10.77.0.1"));
    r.Add(6, std::string(reinterpret_cast<const char*>(&dns_), 8));
    if (lease) r.AddNumber(51, lease);
    if (t1) r.AddNumber(58, t1);
    if (t2) r.AddNumber(59, t2);
    return r;
  }
  // Offers 10.77.0.50 and acknowledges the selecting request with this lease.
  void ServeLease(uint32_t lease, uint32_t t1 = 0, uint32_t t2 = 0) {
    server_->SetScript([=, this](const DhcpMessage& m) -> std::vector<DhcpMessage> {
      if (m.Type() == 1) return {Lease(m, 2, "10.77.0.50", lease)};
      if (m.Type() == 3 && m.Option(54)) return {Lease(m, 5, "10.77.0.50", lease, t1, t2)};
      return {};
    });
  }
  Records Wait(int type, size_t count, int timeout_ms = 15000) {
    server_->WaitUntil([&](const Records& r) { return OfType(r, type).size() >= count; },
                       timeout_ms);
    return OfType(server_->Received(), type);
  }
  int64_t BoundAt() { return log_.Last(kQuvNetDhcpEventBound).at_us; }

  std::unique_ptr<ScriptedDhcpServer> server_;
  uint32_t dns_[2] = {Ipv4("10.77.0.2"), Ipv4("10.77.0.3")};
  // What the scripts count and remember: only the server's thread touches them, and they live
  // until the server has ended (scripts may run after a test's body has returned).
  int count_ = 0;
  bool done_ = false;
};

// A start that would be refused changes nothing in the kernel and starts nothing.
TEST_F(DhcpScriptedTest, RefusedStartsChangeNothing) {
  ASSERT_EQ(ns_.Shell("ip -n $NS addr add 10.77.0.9/24 dev eth0 && "
                      "ip -n $NS route add default via 10.77.0.2"),
            0);
  const QuvNetInAddr servers[2] = {{Ipv4("10.77.0.2")}, {Ipv4("10.77.0.3")}};
  ASSERT_EQ(quvNetSetDnsInfoToKernel(servers, 0), 0);
  std::string addresses = Addresses(), routes = Routes(), dns = Dns();
  int threads = Threads();

  struct Case {
    const char* what;
    unsigned interface;
    bool null_record;
    uint32_t flags;
    size_t hostname, vendor_class;
    int32_t result;
  } cases[] = {
      {"null record", kQuvNetIfEth0, true, 0, 0, 0, kQuvNetDhcpErrorInvalid},
      {"all interfaces", 0xFFFFFFFFu, false, 0, 0, 0, kQuvNetDhcpErrorInvalid},
      {"link-local only and also", kQuvNetIfEth0, false,
       kQuvNetDhcpFlagLinkLocalOnly | kQuvNetDhcpFlagLinkLocalAlso, 0, 0, kQuvNetDhcpErrorInvalid},
      {"host name of 255", kQuvNetIfEth0, false, 0, 255, 0, kQuvNetDhcpErrorHostName},
      {"vendor class of 15", kQuvNetIfEth0, false, 0, 0, 15, kQuvNetDhcpErrorVendorClass},
      {"vendor class without NUL", kQuvNetIfEth0, false, 0, 0, 16, kQuvNetDhcpErrorVendorClass},
      {"interface the kernel lacks", kQuvNetIfWlan1, false, 0, 0, 0, kQuvNetDhcpErrorInvalid},
      {"no such interface number", 11, false, 0, 0, 0, kQuvNetErrorInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QuvNetDhcpParam p = Param(c.flags);
    std::memset(p.hostname, 'h', c.hostname);
    std::memset(p.vendor_class, 'v', c.vendor_class);
    EXPECT_EQ(quvNetDhcpStart(c.interface, EventLog::Callback, &log_, 4096, 20,
                              c.null_record ? nullptr : &p),
              c.result);
    EXPECT_EQ(Addresses(), addresses);
    EXPECT_EQ(Routes(), routes);
    EXPECT_EQ(Dns(), dns);
    EXPECT_EQ(Threads(), threads);
  }
  QuvNetDhcpInfo info;
  EXPECT_EQ(quvNetDhcpGetInfo(kQuvNetIfEth0, &info), kQuvNetDhcpErrorNotRunning);
  EXPECT_EQ(quvNetDhcpStop(kQuvNetIfEth0), kQuvNetDhcpErrorNotRunning);
  EXPECT_TRUE(log_.Events().empty());
  EXPECT_TRUE(server_->Received().empty());
}

// What DISCOVER carries: the fixed header, the client identifier, the host name and vendor class
// with their NUL, the requested address, and the message's size.
TEST_F(DhcpScriptedTest, DiscoverOnTheWire) {
  // Another interface with an address: the broadcasts still go from 0.0.0.0.
  ASSERT_EQ(ns_.Shell("ip -n $NS link add v0 type veth peer name v1 && "
                      "ip -n $NS addr add 10.99.0.1/24 dev v0 && ip -n $NS link set v0 up && "
                      "ip -n $NS link set v1 up"),
            0);
  const std::string mac(reinterpret_cast<const char*>(netif_test::kEth0Mac.data()), 6);
  const std::string client_id = char(1) + mac;
  struct Case {
    const char* what;
    size_t hostname, vendor_class;
    uint32_t flags;
    const char* requested;
    std::vector<int> codes;
    size_t size;
  } cases[] = {
      {"defaults", 0, 0, 0, nullptr, {53, 61, 60}, 300},
      {"longest names and an address", 254, 14, 0, "10.77.0.77", {53, 50, 61, 12, 60}, 536},
      {"no vendor class", 0, 0, kQuvNetDhcpFlagNoVendorClass, nullptr, {53, 61}, 300},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QuvNetDhcpParam p = Param(c.flags);
    std::memset(p.hostname, 'h', c.hostname);
    std::memset(p.vendor_class, 'v', c.vendor_class);
    if (c.requested) p.requested_address = Ipv4(c.requested);
    ASSERT_EQ(Start(p), 0);
    Records got = Wait(1, ++seen);
    ASSERT_EQ(got.size(), seen);
    const DhcpMessage& m = got.back().message;
    const quvtest::UdpFrame& f = got.back().frame;
    EXPECT_EQ(Codes(m), c.codes);
    EXPECT_EQ(m.size, c.size);
    EXPECT_EQ(m.op, 1);
    EXPECT_EQ(m.htype, 1);
    EXPECT_EQ(m.hlen, 6);
    EXPECT_EQ(m.hops, 0);
    EXPECT_EQ(m.secs, 0);
    EXPECT_EQ(m.flags, 0);  // never asks for broadcast answers
    EXPECT_EQ(m.ciaddr, 0u);
    EXPECT_NE(m.xid, 0u);
    EXPECT_EQ(m.chaddr, netif_test::kEth0Mac);
    EXPECT_EQ(*m.Option(61), client_id);
    std::string vendor_class =
        c.vendor_class ? std::string(c.vendor_class, 'v') + '\0' : std::string("Drom") + '\0';
    if (m.Option(60)) {
      EXPECT_EQ(*m.Option(60), vendor_class);
    }
    if (m.Option(12)) {
      EXPECT_EQ(*m.Option(12), std::string(c.hostname, 'h') + '\0');
    }
    EXPECT_EQ(m.Address(50), c.requested ? Ipv4(c.requested) : 0u);
    // From no address, broadcast on the link.
    EXPECT_EQ(f.source, 0u);
    EXPECT_EQ(f.destination, 0xFFFFFFFFu);
    EXPECT_EQ(f.source_port, 68);
    EXPECT_EQ(f.destination_mac, quvtest::kBroadcastMac);
    EXPECT_EQ(f.source_mac, netif_test::kEth0Mac);
    ASSERT_EQ(quvNetDhcpStop(kQuvNetIfEth0), 0);
  }
}

// Selection, the ARP check, binding with everything installed, then a 60 s lease without T1 and
// T2: renewing at 30 s and once more at 41 s (unanswered), rebinding at 52 s (answered).
TEST_F(DhcpScriptedTest, BindsRenewsAtHalfAndRebindsAt52Seconds) {
  platform::clock::SetScale(20);
  quvtest::LinkSocket arp(ns_.peer_name(), "p-eth0");
  ASSERT_TRUE(arp.ok());
  server_->SetScript([this](const DhcpMessage& m) -> std::vector<DhcpMessage> {
    if (m.Type() == 1) return {Lease(m, 2, "10.77.0.50", 60)};
    if (m.Type() == 3 && m.Option(54)) return {Lease(m, 5, "10.77.0.50", 60)};
    // The two renewals go unanswered; the rebinding request that follows is answered.
    if (m.Type() == 3 && m.ciaddr && ++count_ == 3) return {Lease(m, 5, "10.77.0.50", 60)};
    return {};
  });
  ASSERT_EQ(Start(Param(0, "quv")), 0);
  ASSERT_TRUE(log_.WaitFor(kQuvNetDhcpEventBound, 10000));
  Records requests = OfType(server_->Received(), 3);
  ASSERT_EQ(requests.size(), 1u);
  const DhcpMessage& selecting = requests[0].message;
  EXPECT_EQ(Codes(selecting), (std::vector<int>{53, 50, 54, 55, 61, 12, 60}));
  EXPECT_EQ(selecting.Address(50), Ipv4("10.77.0.50"));
  EXPECT_EQ(selecting.Address(54), Ipv4("10.77.0.2"));
  EXPECT_EQ(*selecting.Option(55), Bytes({1, 3, 15, 6}));
  EXPECT_EQ(selecting.xid, OfType(server_->Received(), 1)[0].message.xid);
  EXPECT_EQ(requests[0].frame.destination, 0xFFFFFFFFu);
  // The conflict check: an ARP request for the offered address from 0.0.0.0, then 500 ms.
  quvtest::ArpFrame probe;
  bool probed = false;
  while (!probed && arp.ReceiveArp(&probe, 200))
    probed = probe.target == Ipv4("10.77.0.50") && probe.sender == 0;
  EXPECT_TRUE(probed);
  EXPECT_EQ(probe.sender_mac, netif_test::kEth0Mac);
  double check = Seconds(BoundAt() - requests[0].frame.at_us);
  EXPECT_SECONDS(check, 0.499, 4.5);

  EXPECT_EQ(Addresses(), "10.77.0.50/24\n");
  std::string routes = Routes();
  EXPECT_NE(routes.find("default via 10.77.0.1 dev eth0"), std::string::npos) << routes;
  EXPECT_NE(routes.find("224.0.0.0/4 dev eth0"), std::string::npos) << routes;
  EXPECT_EQ(Dns(), "10.77.0.2 10.77.0.3");
  QuvNetDhcpInfo info{};
  ASSERT_EQ(quvNetDhcpGetInfo(kQuvNetIfEth0, &info), 0);
  EXPECT_EQ(info.state, kQuvNetDhcpStateBound);
  EXPECT_EQ(info.lease_time, 60u);
  EXPECT_EQ(info.address, quvNetNtohl(Ipv4("10.77.0.50")));

  // Renewals: unicast from the lease to the server, with only the identity options.
  Records renewals = Wait(3, 3);
  ASSERT_EQ(renewals.size(), 3u);
  for (int i = 1; i <= 2; ++i) {
    const auto& r = renewals[size_t(i)];
    EXPECT_EQ(Codes(r.message), (std::vector<int>{53, 61, 12, 60}));
    EXPECT_EQ(r.message.ciaddr, Ipv4("10.77.0.50"));
    EXPECT_EQ(r.frame.source, Ipv4("10.77.0.50"));
    EXPECT_EQ(r.frame.destination, Ipv4("10.77.0.2"));
    EXPECT_EQ(r.frame.destination_mac, netif_test::kPeerMac);
  }
  EXPECT_SECONDS(Seconds(renewals[1].frame.at_us - BoundAt()), 29.99, 6.0);
  EXPECT_SECONDS(Seconds(renewals[2].frame.at_us - BoundAt()), 40.99, 6.0);
  // Rebinding: broadcast from the lease, answered.
  Records rebinding = Wait(3, 4);
  ASSERT_EQ(rebinding.size(), 4u);
  const auto& rb = rebinding[3];
  server_->SetScript(nullptr);
  EXPECT_EQ(rb.message.ciaddr, Ipv4("10.77.0.50"));
  EXPECT_EQ(rb.frame.destination, 0xFFFFFFFFu);
  EXPECT_EQ(rb.frame.source, Ipv4("10.77.0.50"));
  EXPECT_SECONDS(Seconds(rb.frame.at_us - BoundAt()), 51.99, 6.0);
  ASSERT_TRUE(log_.WaitFor(kQuvNetDhcpEventRenewed, 5000));
  EXPECT_EQ(log_.Kinds(), (std::vector<int>{7, 0, 3, 3, 4, 2}));
  ASSERT_EQ(quvNetDhcpGetInfo(kQuvNetIfEth0, &info), 0);
  EXPECT_EQ(info.state, kQuvNetDhcpStateBound);
}

// T1 and T2 from the ACK; a renewing ACK without a server identifier counts, a rebinding one does
// not, and the lease then ends: the loss is reported and discovery starts again while the old
// address stays installed.
TEST_F(DhcpScriptedTest, LeaseEndsWhenRebindingFindsNoServer) {
  platform::clock::SetScale(10);
  server_->SetScript([this](const DhcpMessage& m) -> std::vector<DhcpMessage> {
    if (m.Type() == 1 && !done_) {
      done_ = true;
      return {Lease(m, 2, "10.77.0.50", 8)};
    }
    if (m.Type() == 3 && m.Option(54)) return {Lease(m, 5, "10.77.0.50", 8, 2, 6)};
    // Requests from the lease: the first renewal and the first rebinding request (the fourth)
    // are answered without a server identifier.
    if (m.Type() == 3 && m.ciaddr && (++count_ == 1 || count_ == 4)) {
      DhcpMessage ack = Lease(m, 5, "10.77.0.50", 8, 2, 6);
      ack.options.erase(ack.options.begin() + 1);  // option 54
      return {ack};
    }
    return {};
  });
  ASSERT_EQ(Start(Param()), 0);
  ASSERT_TRUE(log_.WaitFor(kQuvNetDhcpEventRenewed, 10000));
  dhcp_test::Event renewed = log_.Last(kQuvNetDhcpEventRenewed);
  EXPECT_SECONDS(Seconds(renewed.at_us - BoundAt()), 1.99, 2.0);
  ASSERT_TRUE(log_.WaitFor(kQuvNetDhcpEventLost, 20000));
  dhcp_test::Event lost = log_.Last(kQuvNetDhcpEventLost);
  EXPECT_EQ(lost.code, kQuvNetDhcpErrorLeaseLost);
  // Renewed at 2 s, then 8 s more of lease.
  EXPECT_SECONDS(Seconds(lost.at_us - renewed.at_us), 7.95, 3.0);
  std::vector<int> kinds = log_.Kinds();
  EXPECT_EQ(std::vector<int>(kinds.begin(), kinds.begin() + 4), (std::vector<int>{7, 0, 3, 2}));
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), kQuvNetDhcpEventRebinding), kinds.end());
  EXPECT_EQ(kinds.back(), kQuvNetDhcpEventLost);
  Records discovers = Wait(1, 2);
  ASSERT_EQ(discovers.size(), 2u);
  EXPECT_NE(discovers[1].message.xid, discovers[0].message.xid);
  EXPECT_EQ(Addresses(), "10.77.0.50/24\n");
  QuvNetDhcpInfo info{};
  ASSERT_EQ(quvNetDhcpGetInfo(kQuvNetIfEth0, &info), 0);
  EXPECT_EQ(info.state, kQuvNetDhcpStateSelecting);
  EXPECT_EQ(info.address, 0u);
}

// An infinite lease arms no lease end: T1 and T2 still come (after 2^31 and 2^31 * 7/4 s) but the
// lease is never reported lost.
TEST_F(DhcpScriptedTest, InfiniteLeaseNeverEnds) {
  platform::clock::SetScale(1);  // driven: waits see the jumps below at once
  ServeLease(kInfinite);
  ASSERT_EQ(Start(Param()), 0);
  ASSERT_TRUE(log_.WaitFor(kQuvNetDhcpEventBound, 10000));
  QuvNetDhcpInfo info{};
  ASSERT_EQ(quvNetDhcpGetInfo(kQuvNetIfEth0, &info), 0);
  EXPECT_EQ(info.lease_time, kInfinite);
  // Jumps of 2^32 s until both have come: a jump that lands between the dispatcher reading its
  // next timer and starting its wait is seen at the next one.
  for (int i = 0; i < 20 && !log_.WaitFor(kQuvNetDhcpEventRebinding, 250); ++i)
    platform::clock::Advance(int64_t(kInfinite) * kSecond);
  ASSERT_TRUE(log_.WaitFor(kQuvNetDhcpEventRebinding, 0));
  usleep(100000);  // time for a lease end to show, were one armed
  std::vector<int> kinds = log_.Kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kQuvNetDhcpEventLost), 0) << kinds.size();
  ASSERT_EQ(quvNetDhcpGetInfo(kQuvNetIfEth0, &info), 0);
  EXPECT_EQ(info.state, kQuvNetDhcpStateRebinding);
  EXPECT_EQ(Addresses(), "10.77.0.50/24\n");
}

// An offer of another address than the one asked for is ignored once; the discoveries after it
// ask for none (and keep their transaction id), and the next offer is taken.
TEST_F(DhcpScriptedTest, OfferOfAnotherAddressIsIgnoredOnce) {
  platform::clock::SetScale(5);
  ServeLease(600);
  QuvNetDhcpParam p = Param();
  p.requested_address = Ipv4("10.77.0.77");
  ASSERT_EQ(Start(p), 0);
  ASSERT_TRUE(log_.WaitFor(kQuvNetDhcpEventBound, 10000));
  Records discovers = OfType(server_->Received(), 1);
  ASSERT_EQ(discovers.size(), 2u);
  EXPECT_EQ(discovers[0].message.Address(50), Ipv4("10.77.0.77"));
  EXPECT_EQ(discovers[1].message.Option(50), nullptr);
  EXPECT_EQ(discovers[1].message.xid, discovers[0].message.xid);
  Records requests = OfType(server_->Received(), 3);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].message.Address(50), Ipv4("10.77.0.50"));
}

// An ACK without a lease time is refused: the request goes out four times with the back-off of
// 4, 8 and 16 s (each -1..+1 s), and 32 s after the fourth discovery starts again, with link-local
// selection beside it since an offer was taken.
TEST_F(DhcpScriptedTest, AckWithoutLeaseTimeIsRefusedUntilDiscoveryRestarts) {
  platform::clock::SetScale(10);
  quvtest::LinkSocket arp(ns_.peer_name(), "p-eth0");
  ASSERT_TRUE(arp.ok());
  server_->SetScript([this](const DhcpMessage& m) -> std::vector<DhcpMessage> {
    if (m.Type() == 1 && !done_) {
      done_ = true;
      return {Lease(m, 2, "10.77.0.50", 0)};
    }
    if (m.Type() == 3) return {Lease(m, 5, "10.77.0.50", 0)};
    return {};
  });
  ASSERT_EQ(Start(Param()), 0);
  Records discovers = Wait(1, 2, 20000);
  ASSERT_EQ(discovers.size(), 2u);
  Records requests = OfType(server_->Received(), 3);
  ASSERT_EQ(requests.size(), 4u);
  const double waits[] = {2.5, 6.5, 14.5, 30.5};
  int64_t previous = requests[0].frame.at_us;
  for (size_t i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    int64_t at = i < 4 ? requests[i].frame.at_us : discovers[1].frame.at_us;
    EXPECT_SECONDS(Seconds(at - previous), waits[i - 1], 2.5 + 4.0);
    previous = at;
  }
  EXPECT_SECONDS(Seconds(discovers[1].frame.at_us - requests[0].frame.at_us), 55.5,
                 8.5 + 6.0);
  EXPECT_EQ(discovers[1].message.xid, requests[0].message.xid);
  // Link-local probes start beside the new discovery.
  quvtest::ArpFrame probe;
  bool probed = false;
  while (!probed && arp.ReceiveArp(&probe, 2000))
    probed = probe.sender == probe.target && (quvNetNtohl(probe.sender) >> 16) == 0xA9FE;
  EXPECT_TRUE(probed);
  EXPECT_EQ(log_.Last(kQuvNetDhcpEventBound).event, -1);
}

// A NAK while requesting counts only from the server in use (by identifier, else by siaddr) and
// restarts discovery with a new transaction id; after binding it ends the lease.
TEST_F(DhcpScriptedTest, NakFromTheServerInUseRestartsDiscovery) {
  platform::clock::SetScale(10);
  server_->SetScript([this](const DhcpMessage& m) -> std::vector<DhcpMessage> {
    if (m.Type() == 1) return {Lease(m, 2, "10.77.0.50", 20)};
    if (m.Type() == 3 && m.Option(54)) {
      ++count_;
      if (count_ == 1) {
        DhcpMessage other = server_->Reply(m, 6, 0);
        other.options[1].second = std::string(reinterpret_cast<const char*>(&dns_[1]), 4);
        return {other};  // from another server: ignored
      }
      if (count_ == 2) {
        DhcpMessage nak = server_->Reply(m, 6, 0);
        nak.options.erase(nak.options.begin() + 1);
        nak.siaddr = Ipv4("10.77.0.2");
        return {nak};  // no identifier, but the server's siaddr
      }
      return {Lease(m, 5, "10.77.0.50", 20)};
    }
    if (m.Type() == 3 && m.ciaddr) return {server_->Reply(m, 6, 0)};
    return {};
  });
  ASSERT_EQ(Start(Param()), 0);
  ASSERT_TRUE(log_.WaitFor(kQuvNetDhcpEventBound, 20000));
  Records all = server_->Received();
  Records discovers = OfType(all, 1), requests = OfType(all, 3);
  ASSERT_EQ(discovers.size(), 2u);
  ASSERT_GE(requests.size(), 3u);
  // The first NAK left the request to its retransmission; the second one restarted discovery.
  EXPECT_EQ(requests[1].message.xid, requests[0].message.xid);
  EXPECT_GE(Seconds(requests[1].frame.at_us - requests[0].frame.at_us), 2.8);
  EXPECT_NE(discovers[1].message.xid, discovers[0].message.xid);
  EXPECT_EQ(log_.Kinds(), (std::vector<int>{7, 0}));
  // The renewal at 10 s is refused: the lease is lost.
  ASSERT_TRUE(log_.WaitFor(kQuvNetDhcpEventLost, 10000));
  EXPECT_EQ(log_.Last(kQuvNetDhcpEventLost).code, kQuvNetDhcpErrorLeaseLost);
  EXPECT_EQ(log_.Kinds(), (std::vector<int>{7, 0, 3, 5}));
  EXPECT_EQ(Wait(1, 3).size(), 3u);
}

// Another station answers the ARP check for the offered address within 500 ms: DHCPDECLINE, the
// loss reported with "address in use", nothing installed, discovery again.
TEST_F(DhcpScriptedTest, ConflictWithinTheCheckDeclinesTheAddress) {
  ASSERT_EQ(ns_.Shell("ip -n $PEER addr add 10.77.0.66/24 dev p-eth0"), 0);
  server_->SetScript([this](const DhcpMessage& m) -> std::vector<DhcpMessage> {
    if (m.Type() == 4) done_ = true;
    if (done_) return {};
    if (m.Type() == 1) return {Lease(m, 2, "10.77.0.66", 600)};
    if (m.Type() == 3) return {Lease(m, 5, "10.77.0.66", 600)};
    return {};
  });
  ASSERT_EQ(Start(Param()), 0);
  Records declines = Wait(4, 1);
  ASSERT_EQ(declines.size(), 1u);
  const DhcpMessage& d = declines[0].message;
  EXPECT_EQ(Codes(d), (std::vector<int>{53, 50, 54, 61, 60}));
  EXPECT_EQ(d.Address(50), Ipv4("10.77.0.66"));
  EXPECT_EQ(d.Address(54), Ipv4("10.77.0.2"));
  EXPECT_EQ(d.ciaddr, 0u);
  EXPECT_EQ(declines[0].frame.destination, 0xFFFFFFFFu);
  Records requests = OfType(server_->Received(), 3);
  ASSERT_FALSE(requests.empty());
  EXPECT_LT(Seconds(declines[0].frame.at_us - requests.back().frame.at_us), 0.5);
  ASSERT_TRUE(log_.WaitFor(kQuvNetDhcpEventLost, 5000));
  EXPECT_EQ(log_.Last(kQuvNetDhcpEventLost).code, kQuvNetDhcpErrorAddressInUse);
  Records discovers = Wait(1, 2);
  ASSERT_EQ(discovers.size(), 2u);
  EXPECT_NE(discovers[1].message.xid, discovers[0].message.xid);
  usleep(600000);  // past the end the check would have had
  EXPECT_EQ(log_.Last(kQuvNetDhcpEventBound).event, -1);
  EXPECT_EQ(Addresses(), "");
}

// Without a server: fifteen more discoveries 1.5 to 2.5 s apart, link-local selection with the
// sixteenth (three probes 1 s apart, the address 1 s after the third), then one every 20 s.
TEST_F(DhcpScriptedTest, NoServerDiscoveriesThenLinkLocal) {
  platform::clock::SetScale(10);
  quvtest::ArpRecorder arp(ns_, "p-eth0");
  ASSERT_TRUE(arp.ok());
  ASSERT_EQ(Start(Param()), 0);
  Records discovers = Wait(1, 17, 30000);
  ASSERT_EQ(discovers.size(), 17u);
  for (size_t i = 1; i < 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_SECONDS(Seconds(discovers[i].frame.at_us - discovers[i - 1].frame.at_us), 1.0, 5.5);
    EXPECT_EQ(discovers[i].message.xid, discovers[0].message.xid);
  }
  // The mean of fifteen waits, on the clock of the first and the sixteenth.
  double mean = Seconds(discovers[15].frame.at_us - discovers[0].frame.at_us) / 15;
  EXPECT_GE(mean, 1.49);
  EXPECT_LE(mean, 2.6);
  EXPECT_SECONDS(Seconds(discovers[16].frame.at_us - discovers[15].frame.at_us), 19.5, 5.5);

  // The candidate drawn from 02:11:22:33:44:01: 169.254.69.173.
  const uint32_t candidate = Ipv4("169.254.69.173");
  std::vector<quvtest::ArpFrame> probes;
  for (const quvtest::ArpFrame& a : arp.Frames())
    if (a.sender == candidate && a.target == candidate && a.sender_mac == netif_test::kEth0Mac)
      probes.push_back(a);
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_SECONDS(Seconds(probes[0].at_us - discovers[15].frame.at_us), -0.3, 3.0);
  EXPECT_SECONDS(Seconds(probes[1].at_us - probes[0].at_us), 0.5, 3.0);
  EXPECT_SECONDS(Seconds(probes[2].at_us - probes[1].at_us), 0.5, 3.0);
  ASSERT_TRUE(log_.WaitFor(kQuvNetDhcpEventLinkLocal, 1000));
  EXPECT_SECONDS(Seconds(log_.Last(kQuvNetDhcpEventLinkLocal).at_us - probes[0].at_us), 2.5,
                 5.5);
  EXPECT_EQ(log_.Kinds(), (std::vector<int>{7, 6}));
  EXPECT_EQ(Addresses(), "169.254.69.173/16\n");
  EXPECT_NE(Routes().find("224.0.0.0/4 dev eth0"), std::string::npos) << Routes();
  QuvNetDhcpAutoipInfo autoip{};
  ASSERT_EQ(quvNetDhcpGetAutoipInfo(kQuvNetIfEth0, &autoip), 0);
  EXPECT_EQ(autoip.state, kQuvNetDhcpAutoipInstalled);
  EXPECT_EQ(autoip.address, quvNetNtohl(candidate));
  EXPECT_EQ(autoip.netmask, 0xFFFF0000u);
}

// Link-local only: no DHCP on the wire. The candidate changes when another station answers for it
// or probes for it (sender 0.0.0.0), not for other ARP traffic about it; the address is then
// reported as the bound one.
TEST_F(DhcpScriptedTest, LinkLocalOnlyMovesOnRealConflictsAlone) {
  platform::clock::SetScale(2);
  const uint32_t first = Ipv4("169.254.69.173");
  quvtest::LinkSocket station(ns_.peer_name(), "p-eth0");
  ASSERT_TRUE(station.ok());
  auto candidate = [] {
    QuvNetDhcpAutoipInfo info{};
    quvNetDhcpGetAutoipInfo(kQuvNetIfEth0, &info);
    return quvNetHtonl(info.address);
  };
  auto moved_from = [&](uint32_t old) {
    for (int i = 0; i < 400 && candidate() == old; ++i) usleep(5000);
    return candidate();
  };
  ASSERT_EQ(Start(Param(kQuvNetDhcpFlagLinkLocalOnly)), 0);
  // A station that holds the first candidate answers its probe.
  quvtest::ArpFrame probe;
  bool probed = false;
  while (!probed && station.ReceiveArp(&probe, 2000)) probed = probe.target == first;
  ASSERT_TRUE(probed);
  ASSERT_TRUE(station.SendArp(2, station.mac(), first, netif_test::kEth0Mac, first,
                              netif_test::kEth0Mac));
  uint32_t second = moved_from(first);
  ASSERT_NE(second, first);
  // Another station probing for the new candidate.
  ASSERT_TRUE(station.SendArp(1, station.mac(), 0, quvtest::Mac{}, second));
  uint32_t third = moved_from(second);
  ASSERT_NE(third, second);
  // Not conflicts: a look-up of the candidate by a station that has an address, and an answer
  // about another address.
  ASSERT_TRUE(station.SendArp(1, station.mac(), Ipv4("10.77.0.2"), quvtest::Mac{}, third));
  ASSERT_TRUE(station.SendArp(2, station.mac(), Ipv4("169.254.1.1"), netif_test::kEth0Mac, third,
                              netif_test::kEth0Mac));
  ASSERT_TRUE(log_.WaitFor(kQuvNetDhcpEventBound, 10000));
  EXPECT_EQ(candidate(), third);
  EXPECT_EQ(log_.Kinds(), (std::vector<int>{7, 0}));
  EXPECT_EQ(Addresses(), quvtest::Ipv4Text(third) + "/16\n");
  EXPECT_TRUE(server_->Received().empty());
  QuvNetDhcpAutoipInfo info{};
  ASSERT_EQ(quvNetDhcpGetAutoipInfo(kQuvNetIfEth0, &info), 0);
  EXPECT_EQ(info.state, kQuvNetDhcpAutoipInstalled);
}

// A second start leaves the running lease alone. Stop releases the lease (unless told not to),
// undoes what was installed, reports the stop and ends the thread with the last unit.
TEST_F(DhcpScriptedTest, StopReleasesAndEndsTheThread) {
  int threads = Threads();
  ServeLease(600);
  ASSERT_EQ(Start(Param(0, "quv")), 0);
  ASSERT_TRUE(log_.WaitFor(kQuvNetDhcpEventBound, 10000));
  EXPECT_EQ(Threads(), threads + 1);
  std::string routes = Routes();
  EXPECT_EQ(Start(Param()), kQuvNetDhcpErrorBusy);
  EXPECT_EQ(Addresses(), "10.77.0.50/24\n");
  EXPECT_EQ(Routes(), routes);
  EXPECT_EQ(Dns(), "10.77.0.2 10.77.0.3");
  EXPECT_EQ(log_.Kinds(), (std::vector<int>{7, 0}));
  QuvNetDhcpAutoipInfo autoip{};
  ASSERT_EQ(quvNetDhcpGetAutoipInfo(kQuvNetIfEth0, &autoip), 0);
  EXPECT_EQ(autoip.state, kQuvNetDhcpAutoipGivenUp);
  EXPECT_EQ(quvNetDhcpStop(-1), kQuvNetDhcpErrorInvalid);
  EXPECT_EQ(quvNetDhcpStop(kQuvNetIfWlan0), kQuvNetDhcpErrorNoUnit);
  QuvNetDhcpInfo info{};
  EXPECT_EQ(quvNetDhcpGetInfo(kQuvNetIfWlan0, &info), kQuvNetDhcpErrorNoUnit);
  EXPECT_EQ(quvNetDhcpGetInfo(kQuvNetIfEth0, nullptr), kQuvNetDhcpErrorInvalid);

  ASSERT_EQ(quvNetDhcpStop(kQuvNetIfEth0), 0);
  Records releases = OfType(server_->Received(), 7);
  ASSERT_EQ(releases.size(), 1u);  // sent before the stop returns
  EXPECT_EQ(Codes(releases[0].message), (std::vector<int>{53, 54, 61, 12, 60}));
  EXPECT_EQ(releases[0].message.ciaddr, Ipv4("10.77.0.50"));
  EXPECT_EQ(releases[0].message.Address(54), Ipv4("10.77.0.2"));
  EXPECT_EQ(releases[0].frame.destination, Ipv4("10.77.0.2"));
  EXPECT_EQ(log_.Kinds().back(), kQuvNetDhcpEventStopped);
  EXPECT_EQ(Addresses(), "");
  EXPECT_EQ(Routes(), "");
  EXPECT_EQ(Dns(), "0.0.0.0 0.0.0.0");
  EXPECT_EQ(Threads(), threads);
  EXPECT_EQ(quvNetDhcpGetInfo(kQuvNetIfEth0, &info), kQuvNetDhcpErrorNotRunning);
  EXPECT_EQ(quvNetDhcpStop(kQuvNetIfEth0), kQuvNetDhcpErrorNotRunning);

  // Told not to release: nothing more reaches the server.
  ASSERT_EQ(Start(Param(kQuvNetDhcpFlagNoRelease)), 0);
  ASSERT_TRUE(log_.WaitFor(kQuvNetDhcpEventBound, 10000, 2));
  ASSERT_EQ(quvNetDhcpStop(kQuvNetIfEth0), 0);
  usleep(200000);
  EXPECT_EQ(OfType(server_->Received(), 7).size(), 1u);
  EXPECT_EQ(Threads(), threads);
}

}  // namespace
