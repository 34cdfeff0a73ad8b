// The DHCP client against the scripted server of tests/support in the peer namespace: the
// messages on the wire, refused starts, selection, binding with the ARP check, renewal,
// rebinding, lease loss, NAK and its back-off, declines and their pause, refused offers, the
// discovery schedule, link-local selection and its pace under conflicts, and stop.
// Schedules run on a clock that stands still and moves only when the test moves it, once the
// client's thread waits: one instant short of each time nothing has happened, at it everything
// due has, and every event and message carries the very time it came at.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "net/config/dhcp_client_internal.h"
#include "net/config/dhcp_test_support.h"
#include "platform/log.h"
#include "tests/support/clock_drive.h"
#include "tests/support/dhcp_server.h"

namespace {

using dhcp_test::DhcpClientFixture;
using dhcp_test::EventLog;
using dhcp_test::Threads;
using quvtest::DhcpMessage;
using quvtest::Ipv4;
using quvtest::ScriptedDhcpServer;
using Records = std::vector<ScriptedDhcpServer::Record>;

using platform::clock::MonotonicUs;

constexpr int64_t kMs = 1000;
constexpr int64_t kSecond = 1000000;
constexpr uint32_t kInfinite = 0xFFFFFFFFu;
// The client runs the timers due within a millisecond together: more than that before a time is
// "just short" of it.
constexpr int64_t kJustShort = kMs + 1;
// The steps in which the clock crosses the window of a random wait.
constexpr int64_t kWindowStep = 100 * kMs;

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

class DhcpScriptedTest : public DhcpClientFixture {
 protected:
  void SetUp() override {
    DhcpClientFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The pauses after NAKs and declines outlive units: none left from another test.
    dhcp_hold_clear();
    server_ = std::make_unique<ScriptedDhcpServer>(ns_, "p-eth0", Ipv4("10.77.0.2"));
    ASSERT_TRUE(server_->ok());
  }
  void TearDown() override {
    platform::SetLogSink(nullptr);
    if (server_) server_->Stop();  // its scripts use this fixture
    server_.reset();
    platform::clock::Reset();  // the stop's release pause passes in real time
    quvNetDhcpStop(kQuvNetIfEth0);
    DhcpClientFixture::TearDown();
  }

  // From here the daemon's clock stands still and moves only by MoveTo. The client's thread, once
  // started, is one timed waiter more. Taps on "eth0" read the frames the client sends (queued
  // before its send returns) and the DHCP messages that reach it.
  void Freeze() {
    quvtest::FreezeClock();
    waiters_ = platform::clock::TimedWaiters() + 1;
    origin_ = MonotonicUs();
    sent_udp_ = std::make_unique<quvtest::LinkSocket>("", "eth0", quvtest::LinkSocket::kSent);
    sent_arp_ = std::make_unique<quvtest::LinkSocket>("", "eth0", quvtest::LinkSocket::kSent);
    arrived_ = std::make_unique<quvtest::LinkSocket>("", "eth0");
    ASSERT_TRUE(sent_udp_->ok() && sent_arp_->ok() && arrived_->ok());
  }
  // The client's thread waits, having read the clock where it stands: whatever was due has run.
  void Settle() { ASSERT_TRUE(quvtest::WaitForQuiet(waiters_)) << "the client does not wait"; }
  void MoveTo(int64_t at) {
    Settle();
    const int64_t now = MonotonicUs();
    ASSERT_GE(at, now);
    platform::clock::Advance(at - now);
    Settle();
  }
  double Since(int64_t at) { return Seconds(at - origin_); }

  // The DHCP messages of `type` the client has sent so far, each at the time it was read here.
  Records Sent(int type) {
    quvtest::UdpFrame f;
    while (sent_udp_->ReceiveUdp(&f, 0, 67)) {
      DhcpMessage m;
      if (quvtest::ParseDhcp(f.payload, &m)) sent_.push_back({m, f});
    }
    return OfType(sent_, type);
  }
  // The ARP packets the client has sent so far.
  std::vector<quvtest::ArpFrame> SentArp() {
    quvtest::ArpFrame a;
    while (sent_arp_->ReceiveArp(&a, 0)) sent_arp_frames_.push_back(a);
    return sent_arp_frames_;
  }
  // Waits (real time, the clock standing) until `count()` reaches `n`: a frame that a timer sends
  // may follow the one the test saw, on the client's thread, a moment later.
  template <typename Count>
  auto AtLeast(size_t n, Count count) -> decltype(count()) {
    for (int i = 0; i < 3000 && Size(count()) < n; ++i) usleep(5000);
    return count();
  }
  static size_t Size(size_t n) { return n; }
  template <typename T>
  static size_t Size(const std::vector<T>& v) {
    return v.size();
  }
  // Waits (real time) until `count` server messages of `type` have reached the client's link. The
  // client's thread takes what has reached its socket before it runs the timers that a move of
  // the clock makes due.
  bool Arrived(int type, size_t count) {
    quvtest::UdpFrame f;
    while (arrived_count_[type] < count) {
      if (!arrived_->ReceiveUdp(&f, 15000, 68)) return false;
      DhcpMessage m;
      if (quvtest::ParseDhcp(f.payload, &m) && m.op == 2) ++arrived_count_[m.Type()];
    }
    return true;
  }

  // One step of a schedule: one instant short of `at` nothing new has happened (no event, no
  // message at the server); at `at` the events `kinds` come, each at that very time, and the
  // server has received `count` messages of `type` in all (type 0: none looked at), the new ones
  // at that time. `last`: no timer is left after it (the client then waits without a deadline).
  void Expect(int64_t at, const std::vector<int>& kinds, int type = 0, size_t count = 0,
              bool last = false) {
    SCOPED_TRACE(testing::Message() << "at " << Since(at) << " s");
    const size_t events = log_.Events().size();
    const Records received = server_->Received();
    const size_t before = OfType(received, type).size();
    MoveTo(at - kJustShort);
    EXPECT_EQ(log_.Events().size(), events) << "an event came early";
    EXPECT_EQ(server_->Received().size(), received.size()) << "a message went early";
    platform::clock::Advance(kJustShort);
    EXPECT_TRUE(log_.WaitForCount(events + kinds.size(), 15000));
    if (type) Wait(type, count);
    if (last) {
      // Once its thread has let the lock go it waits with no timer.
      QuvNetDhcpInfo info;
      quvNetDhcpGetInfo(kQuvNetIfEth0, &info);
      EXPECT_EQ(platform::clock::TimedWaiters(), waiters_ - 1) << "a timer is left";
    } else {
      Settle();
    }
    std::vector<dhcp_test::Event> all = log_.Events();
    std::vector<int> got;
    for (size_t i = events; i < all.size(); ++i) {
      got.push_back(all[i].event);
      EXPECT_EQ(all[i].at_us, at) << "event " << all[i].event;
    }
    EXPECT_EQ(got, kinds);
    if (!type) return;
    Records r = OfType(server_->Received(), type);
    EXPECT_EQ(r.size(), count);
    for (size_t i = before; i < r.size(); ++i) EXPECT_EQ(r[i].frame.at_us, at) << "message " << i;
  }
  // One instant short of `at` the server has `count - 1` messages of `type`; at `at` it has
  // `count`, the last one sent at that very time, and no more once the client waits again.
  void ExpectSent(int64_t at, int type, size_t count) {
    SCOPED_TRACE(testing::Message() << "type " << type << " at " << Since(at) << " s");
    MoveTo(at - kJustShort);
    EXPECT_EQ(OfType(server_->Received(), type).size(), count - 1) << "sent early";
    platform::clock::Advance(kJustShort);
    Records r = Wait(type, count);
    Settle();
    r = OfType(server_->Received(), type);
    ASSERT_EQ(r.size(), count);
    EXPECT_EQ(r.back().frame.at_us, at);
  }
  // Waits (real time, the clock standing) until the unit is in `state`: a server's message that
  // has reached the link is taken at the time the clock stands at only once the client has read
  // it, which its state shows.
  bool InState(uint32_t state) {
    QuvNetDhcpInfo info{};
    for (int i = 0; i < 3000; ++i) {
      if (quvNetDhcpGetInfo(kQuvNetIfEth0, &info) == 0 && info.state == state) return true;
      usleep(5000);
    }
    return false;
  }
  // The log's lines about refused addresses, from here on.
  void CaptureRefusedLines() {
    platform::SetLogSink([this](std::string_view text) {
      if (text.find("[LIBNET] dhcp: ") == std::string_view::npos) return;
      std::lock_guard<std::mutex> lock(lines_mutex_);
      refused_lines_.emplace_back(text);
    });
  }
  std::vector<std::string> RefusedLines() {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    return refused_lines_;
  }

  // A message of `type` after a random wait from `from`: one instant short of `earliest` none
  // has gone, and it has gone once the clock reaches `latest`, crossed in steps. The step at which
  // it was seen (the daemon's time of the send).
  int64_t SentWithin(int type, int64_t from, int64_t earliest, int64_t latest) {
    SCOPED_TRACE(testing::Message() << "type " << type << " after " << Since(from) << " s");
    const size_t before = Sent(type).size();
    MoveTo(from + earliest - kJustShort);
    EXPECT_EQ(Sent(type).size(), before) << "sent before " << Seconds(earliest) << " s";
    for (int64_t at = from + earliest;; at = std::min(at + kWindowStep, from + latest)) {
      MoveTo(at);
      Records now = Sent(type);
      // (An answer may have brought another one at the same time already.)
      if (now.size() > before) return now[before].frame.at_us;
      if (at == from + latest || HasFatalFailure()) break;
    }
    ADD_FAILURE() << "not sent within " << Seconds(latest) << " s";
    return from + latest;
  }
  // Starts the client (the clock standing) and binds the lease that the script serves: selection
  // runs while the clock stands, then the conflict check takes exactly 500 ms from the ACK. The
  // time bound.
  int64_t Bind(const QuvNetDhcpParam& p) {
    const int64_t start = MonotonicUs();
    EXPECT_EQ(Start(p), 0);
    return BindAfter(start, Ipv4("10.77.0.50"));
  }
  int64_t BindAfter(int64_t acked_at, uint32_t address) {
    // The ACK has been taken once its conflict probe (from 0.0.0.0) went out.
    bool probed = false;
    for (int i = 0; i < 3000 && !probed; ++i) {
      for (const quvtest::ArpFrame& a : SentArp())
        probed = probed || (a.sender == 0 && a.target == address);
      if (!probed) usleep(5000);
    }
    EXPECT_TRUE(probed) << "no conflict probe for " << quvtest::Ipv4Text(address);
    Expect(acked_at + 500 * kMs, {kQuvNetDhcpEventAddressChange, kQuvNetDhcpEventBound});
    return acked_at + 500 * kMs;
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
  // What a test changes while the server runs.
  std::atomic<int> phase_{0};
  std::mutex lines_mutex_;
  std::vector<std::string> refused_lines_;

  int waiters_ = 0;
  int64_t origin_ = 0;
  std::unique_ptr<quvtest::LinkSocket> sent_udp_, sent_arp_, arrived_;
  Records sent_;
  std::vector<quvtest::ArpFrame> sent_arp_frames_;
  size_t arrived_count_[256] = {};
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
  Freeze();
  server_->SetScript([this](const DhcpMessage& m) -> std::vector<DhcpMessage> {
    if (m.Type() == 1) return {Lease(m, 2, "10.77.0.50", 60)};
    if (m.Type() == 3 && m.Option(54)) return {Lease(m, 5, "10.77.0.50", 60)};
    // The two renewals go unanswered; the rebinding request that follows is answered.
    if (m.Type() == 3 && m.ciaddr && ++count_ == 3) return {Lease(m, 5, "10.77.0.50", 60)};
    return {};
  });
  const int64_t start = MonotonicUs();
  const int64_t bound = Bind(Param(0, "quv"));
  Records requests = OfType(server_->Received(), 3);
  ASSERT_EQ(requests.size(), 1u);
  const DhcpMessage& selecting = requests[0].message;
  EXPECT_EQ(Codes(selecting), (std::vector<int>{53, 50, 54, 55, 61, 12, 60}));
  EXPECT_EQ(selecting.Address(50), Ipv4("10.77.0.50"));
  EXPECT_EQ(selecting.Address(54), Ipv4("10.77.0.2"));
  EXPECT_EQ(*selecting.Option(55), Bytes({1, 3, 15, 6}));
  EXPECT_EQ(selecting.xid, OfType(server_->Received(), 1)[0].message.xid);
  EXPECT_EQ(requests[0].frame.destination, 0xFFFFFFFFu);
  EXPECT_EQ(requests[0].frame.at_us, start);
  // The conflict check: an ARP request for the offered address from 0.0.0.0, then 500 ms.
  std::vector<quvtest::ArpFrame> probes = SentArp();
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes[0].target, Ipv4("10.77.0.50"));
  EXPECT_EQ(probes[0].sender, 0u);
  EXPECT_EQ(probes[0].sender_mac, netif_test::kEth0Mac);
  EXPECT_EQ(probes[0].at_us, start);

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

  Expect(bound + 30 * kSecond, {kQuvNetDhcpEventRenewing}, 3, 2);
  ASSERT_EQ(quvNetDhcpGetInfo(kQuvNetIfEth0, &info), 0);
  EXPECT_EQ(info.state, kQuvNetDhcpStateRenewing);
  Expect(bound + 41 * kSecond, {kQuvNetDhcpEventRenewing}, 3, 3);
  Expect(bound + 52 * kSecond, {kQuvNetDhcpEventRebinding, kQuvNetDhcpEventRenewed}, 3, 4);
  // Renewals: unicast from the lease to the server, with only the identity options.
  Records renewals = OfType(server_->Received(), 3);
  ASSERT_EQ(renewals.size(), 4u);
  for (int i = 1; i <= 2; ++i) {
    const auto& r = renewals[size_t(i)];
    EXPECT_EQ(Codes(r.message), (std::vector<int>{53, 61, 12, 60}));
    EXPECT_EQ(r.message.ciaddr, Ipv4("10.77.0.50"));
    EXPECT_EQ(r.frame.source, Ipv4("10.77.0.50"));
    EXPECT_EQ(r.frame.destination, Ipv4("10.77.0.2"));
    EXPECT_EQ(r.frame.destination_mac, netif_test::kPeerMac);
  }
  // Rebinding: broadcast from the lease, answered.
  const auto& rb = renewals[3];
  EXPECT_EQ(rb.message.ciaddr, Ipv4("10.77.0.50"));
  EXPECT_EQ(rb.frame.destination, 0xFFFFFFFFu);
  EXPECT_EQ(rb.frame.source, Ipv4("10.77.0.50"));
  EXPECT_EQ(log_.Kinds(), (std::vector<int>{7, 0, 3, 3, 4, 2}));
  ASSERT_EQ(quvNetDhcpGetInfo(kQuvNetIfEth0, &info), 0);
  EXPECT_EQ(info.state, kQuvNetDhcpStateBound);
}

// T1 and T2 from the ACK; a renewing ACK without a server identifier counts, a rebinding one does
// not, and the lease then ends: the loss is reported and discovery starts again while the old
// address stays installed.
TEST_F(DhcpScriptedTest, LeaseEndsWhenRebindingFindsNoServer) {
  Freeze();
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
  const int64_t bound = Bind(Param());
  // Renewed at 2 s; from there T1 at 2 s and its repeat halfway to T2 at 6 s, T2 at 6 s and its
  // repeat halfway to the lease's end at 8 s, where the lease is lost and discovery starts.
  const int64_t renewed = bound + 2 * kSecond;
  Expect(renewed, {kQuvNetDhcpEventRenewing, kQuvNetDhcpEventRenewed}, 3, 2);
  Expect(renewed + 2 * kSecond, {kQuvNetDhcpEventRenewing}, 3, 3);
  Expect(renewed + 4 * kSecond, {kQuvNetDhcpEventRenewing}, 3, 4);
  Expect(renewed + 6 * kSecond, {kQuvNetDhcpEventRebinding}, 3, 5);
  Expect(renewed + 7 * kSecond, {kQuvNetDhcpEventRebinding}, 3, 6);
  Expect(renewed + 8 * kSecond, {kQuvNetDhcpEventLost}, 1, 2);
  EXPECT_EQ(log_.Last(kQuvNetDhcpEventLost).code, kQuvNetDhcpErrorLeaseLost);
  Records discovers = OfType(server_->Received(), 1);
  ASSERT_EQ(discovers.size(), 2u);
  EXPECT_NE(discovers[1].message.xid, discovers[0].message.xid);
  EXPECT_EQ(Addresses(), "10.77.0.50/24\n");
  QuvNetDhcpInfo info{};
  ASSERT_EQ(quvNetDhcpGetInfo(kQuvNetIfEth0, &info), 0);
  EXPECT_EQ(info.state, kQuvNetDhcpStateSelecting);
  EXPECT_EQ(info.address, 0u);
}

// An infinite lease arms no lease end: T1 and T2 still come (at 2^31 - 1 s and 7/8 of the lease,
// each repeated halfway to the next), but the lease is never reported lost.
TEST_F(DhcpScriptedTest, InfiniteLeaseNeverEnds) {
  Freeze();
  ServeLease(kInfinite);
  const int64_t bound = Bind(Param());
  QuvNetDhcpInfo info{};
  ASSERT_EQ(quvNetDhcpGetInfo(kQuvNetIfEth0, &info), 0);
  EXPECT_EQ(info.lease_time, kInfinite);
  const int64_t t1 = int64_t(kInfinite / 2) * kSecond;
  const int64_t t2 = int64_t(kInfinite / 4 * 3 + kInfinite / 2 / 4) * kSecond;
  const int64_t end = int64_t(kInfinite) * kSecond;
  Expect(bound + t1, {kQuvNetDhcpEventRenewing}, 3, 2);
  Expect(bound + t1 + (t2 - t1) / 2, {kQuvNetDhcpEventRenewing}, 3, 3);
  Expect(bound + t2, {kQuvNetDhcpEventRebinding}, 3, 4);
  // The last timer: no lease end is armed after it.
  Expect(bound + t2 + (end - t2) / 2, {kQuvNetDhcpEventRebinding}, 3, 5, true);
  platform::clock::Advance(end);
  std::vector<int> kinds = log_.Kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kQuvNetDhcpEventLost), 0) << kinds.size();
  ASSERT_EQ(quvNetDhcpGetInfo(kQuvNetIfEth0, &info), 0);
  EXPECT_EQ(info.state, kQuvNetDhcpStateRebinding);
  EXPECT_EQ(Addresses(), "10.77.0.50/24\n");
}

// An offer of another address than the one asked for is ignored once; the discovery after it
// (1.5 to 2.5 s later) asks for none and keeps its transaction id, and its offer is taken.
TEST_F(DhcpScriptedTest, OfferOfAnotherAddressIsIgnoredOnce) {
  Freeze();
  ServeLease(600);
  QuvNetDhcpParam p = Param();
  p.requested_address = Ipv4("10.77.0.77");
  const int64_t start = MonotonicUs();
  ASSERT_EQ(Start(p), 0);
  ASSERT_TRUE(Arrived(2, 1));
  const int64_t second = SentWithin(1, start, 1500 * kMs, 2500 * kMs);
  BindAfter(second, Ipv4("10.77.0.50"));
  Records discovers = OfType(server_->Received(), 1);
  ASSERT_EQ(discovers.size(), 2u);
  EXPECT_EQ(discovers[0].message.Address(50), Ipv4("10.77.0.77"));
  EXPECT_EQ(discovers[1].message.Option(50), nullptr);
  EXPECT_EQ(discovers[1].message.xid, discovers[0].message.xid);
  Records requests = OfType(server_->Received(), 3);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].message.Address(50), Ipv4("10.77.0.50"));
  EXPECT_EQ(requests[0].frame.at_us, second);
}

// An ACK without a lease time is refused: the request goes out four times with the back-off of
// 4, 8 and 16 s (each -1..+1 s), and 32 s (-1..+1 s) after the fourth discovery starts again,
// with link-local selection beside it since an offer was taken.
TEST_F(DhcpScriptedTest, AckWithoutLeaseTimeIsRefusedUntilDiscoveryRestarts) {
  Freeze();
  server_->SetScript([this](const DhcpMessage& m) -> std::vector<DhcpMessage> {
    if (m.Type() == 1 && !done_) {
      done_ = true;
      return {Lease(m, 2, "10.77.0.50", 0)};
    }
    if (m.Type() == 3) return {Lease(m, 5, "10.77.0.50", 0)};
    return {};
  });
  const int64_t start = MonotonicUs();
  ASSERT_EQ(Start(Param()), 0);
  ASSERT_TRUE(Arrived(5, 1));
  const int64_t waits[] = {4, 8, 16, 32};
  std::vector<int64_t> at = {start};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const int type = i < 3 ? 3 : 1;
    at.push_back(SentWithin(type, at.back(), (waits[i] - 1) * kSecond, (waits[i] + 1) * kSecond));
    if (type == 3) {
      ASSERT_TRUE(Arrived(5, i + 2));  // refused as well
    }
  }
  Records requests = Sent(3), discovers = Sent(1);
  ASSERT_EQ(requests.size(), 4u);
  ASSERT_EQ(discovers.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.message.xid, requests[0].message.xid);
  EXPECT_EQ(discovers[1].message.xid, requests[0].message.xid);
  EXPECT_EQ(requests[0].frame.at_us, start);
  // Link-local probes start beside the new discovery.
  auto link_local_probes = [&] {
    size_t n = 0;
    for (const quvtest::ArpFrame& a : SentArp())
      n += a.sender == a.target && (quvNetNtohl(a.sender) >> 16) == 0xA9FE && a.at_us == at.back();
    return n;
  };
  EXPECT_EQ(AtLeast(1, link_local_probes), 1u);
  EXPECT_EQ(log_.Last(kQuvNetDhcpEventBound).event, -1);
}

// A NAK while requesting counts only from the server in use (by identifier, else by siaddr) and
// restarts discovery with a new transaction id; after binding it ends the lease.
TEST_F(DhcpScriptedTest, NakFromTheServerInUseRestartsDiscovery) {
  Freeze();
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
  const int64_t start = MonotonicUs();
  ASSERT_EQ(Start(Param()), 0);
  ASSERT_TRUE(Arrived(6, 1));
  // The first NAK leaves the request to its retransmission; the second one restarts discovery.
  const int64_t second = SentWithin(3, start, 3 * kSecond, 5 * kSecond);
  const int64_t bound = BindAfter(second, Ipv4("10.77.0.50"));
  Records all = server_->Received();
  Records discovers = OfType(all, 1), requests = OfType(all, 3);
  ASSERT_EQ(discovers.size(), 2u);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].message.xid, requests[0].message.xid);
  EXPECT_NE(discovers[1].message.xid, discovers[0].message.xid);
  EXPECT_EQ(discovers[1].frame.at_us, second);
  EXPECT_EQ(log_.Kinds(), (std::vector<int>{7, 0}));
  // The renewal at 10 s is refused: the lease is lost and discovery starts again.
  Expect(bound + 10 * kSecond, {kQuvNetDhcpEventRenewing, kQuvNetDhcpEventLost}, 1, 3);
  EXPECT_EQ(log_.Last(kQuvNetDhcpEventLost).code, kQuvNetDhcpErrorLeaseLost);
}

// A server that offers and then refuses every request: after the first NAK discovery starts again
// at once, after each further one 4, 8, 16 and 32 s later, then every 64 s, so that it hears six
// DISCOVERs in the first minute; meanwhile the unit waits in the init state. A bound lease ends
// the back-off: the NAK of its renewal restarts discovery at once, and the next NAK waits 4 s.
TEST_F(DhcpScriptedTest, NakingServerHearsSixDiscoveriesAMinute) {
  Freeze();
  server_->SetScript([this](const DhcpMessage& m) -> std::vector<DhcpMessage> {
    if (m.Type() == 1) return {Lease(m, 2, "10.77.0.50", 20)};
    if (m.Type() != 3) return {};
    if (m.Option(54) && phase_ == 1) return {Lease(m, 5, "10.77.0.50", 20)};
    return {server_->Reply(m, 6, 0)};
  });
  const int64_t start = MonotonicUs();
  ASSERT_EQ(Start(Param()), 0);
  // Each DISCOVER brings an offer, its request and the NAK, at the DISCOVER's time; the unit then
  // waits in the init state.
  ASSERT_TRUE(Arrived(6, 2));
  ASSERT_TRUE(InState(kQuvNetDhcpStateInit));
  Records discovers = OfType(server_->Received(), 1);
  ASSERT_EQ(discovers.size(), 2u);
  EXPECT_EQ(discovers[1].frame.at_us, start);
  size_t count = 2;
  int64_t at = start;
  for (int64_t wait : {4, 8, 16, 32, 64}) {
    at += wait * kSecond;
    ExpectSent(at, 1, ++count);
    ASSERT_TRUE(Arrived(6, count));
    ASSERT_TRUE(InState(kQuvNetDhcpStateInit));
    if (at == start + 60 * kSecond) {
      EXPECT_EQ(count, 6u) << "in the first minute";
    }
  }
  EXPECT_EQ(OfType(server_->Received(), 3).size(), count);
  // The next request is acknowledged: bound, the back-off ends.
  phase_ = 1;
  at += 64 * kSecond;
  ExpectSent(at, 1, ++count);
  const int64_t bound = BindAfter(at, Ipv4("10.77.0.50"));
  phase_ = 2;
  // The renewal at T1 (10 s) is refused: discovery at once, then 4 s after the next NAK.
  const int64_t renewal = bound + 10 * kSecond;
  ExpectSent(renewal, 1, ++count);
  EXPECT_EQ(log_.Last(kQuvNetDhcpEventLost).at_us, renewal);
  ASSERT_TRUE(Arrived(6, count));
  ASSERT_TRUE(InState(kQuvNetDhcpStateInit));
  ExpectSent(renewal + 4 * kSecond, 1, ++count);
}

// Another station answers the ARP check for the offered address within 500 ms: DHCPDECLINE, the
// loss reported with "address in use", nothing installed, discovery again.
TEST_F(DhcpScriptedTest, ConflictWithinTheCheckDeclinesTheAddress) {
  ASSERT_EQ(ns_.Shell("ip -n $PEER addr add 10.77.0.66/24 dev p-eth0"), 0);
  Freeze();
  server_->SetScript([this](const DhcpMessage& m) -> std::vector<DhcpMessage> {
    if (m.Type() == 4) done_ = true;
    if (done_) return {};
    if (m.Type() == 1) return {Lease(m, 2, "10.77.0.66", 600)};
    if (m.Type() == 3) return {Lease(m, 5, "10.77.0.66", 600)};
    return {};
  });
  const int64_t start = MonotonicUs();
  ASSERT_EQ(Start(Param()), 0);
  // The station's answer comes while the clock stands: within the check.
  Records declines = Wait(4, 1);
  ASSERT_EQ(declines.size(), 1u);
  const DhcpMessage& d = declines[0].message;
  EXPECT_EQ(Codes(d), (std::vector<int>{53, 50, 54, 61, 60}));
  EXPECT_EQ(d.Address(50), Ipv4("10.77.0.66"));
  EXPECT_EQ(d.Address(54), Ipv4("10.77.0.2"));
  EXPECT_EQ(d.ciaddr, 0u);
  EXPECT_EQ(declines[0].frame.destination, 0xFFFFFFFFu);
  EXPECT_EQ(declines[0].frame.at_us, start);
  ASSERT_TRUE(log_.WaitFor(kQuvNetDhcpEventLost, 15000));
  EXPECT_EQ(log_.Last(kQuvNetDhcpEventLost).code, kQuvNetDhcpErrorAddressInUse);
  // Past the end the check would have had: nothing is bound.
  MoveTo(start + 500 * kMs);
  EXPECT_EQ(log_.Last(kQuvNetDhcpEventBound).event, -1);
  EXPECT_EQ(Addresses(), "");
  // Discovery again 10 s after the decline, with a new transaction id.
  ExpectSent(start + 10 * kSecond, 1, 2);
  Records discovers = OfType(server_->Received(), 1);
  ASSERT_EQ(discovers.size(), 2u);
  EXPECT_NE(discovers[1].message.xid, discovers[0].message.xid);
}

// An offered address that another station holds is declined each time it is offered, and the next
// DISCOVER waits 10 s, also for a unit stopped and started again meanwhile (as connection control
// does when it hears of the loss): seven DECLINEs in a minute.
TEST_F(DhcpScriptedTest, DeclinesComeTenSecondsApart) {
  ASSERT_EQ(ns_.Shell("ip -n $PEER addr add 10.77.0.66/24 dev p-eth0"), 0);
  Freeze();
  server_->SetScript([this](const DhcpMessage& m) -> std::vector<DhcpMessage> {
    if (m.Type() == 1) return {Lease(m, 2, "10.77.0.66", 600)};
    if (m.Type() == 3) return {Lease(m, 5, "10.77.0.66", 600)};
    return {};
  });
  const int64_t start = MonotonicUs();
  ASSERT_EQ(Start(Param(kQuvNetDhcpFlagNoRelease)), 0);
  ASSERT_EQ(Wait(4, 1).size(), 1u);
  for (size_t n = 1; n <= 6 && !HasFatalFailure(); ++n) {
    if (n == 3) {
      ASSERT_TRUE(log_.WaitFor(kQuvNetDhcpEventLost, 15000, 3));
      ASSERT_EQ(quvNetDhcpStop(kQuvNetIfEth0), 0);
      ASSERT_EQ(Start(Param(kQuvNetDhcpFlagNoRelease)), 0);
    }
    ExpectSent(start + int64_t(n) * 10 * kSecond, 4, n + 1);
  }
  EXPECT_EQ(OfType(server_->Received(), 1).size(), 7u);
  EXPECT_EQ(log_.Last(kQuvNetDhcpEventBound).event, -1);
  EXPECT_EQ(Addresses(), "");
}

// Offers of addresses that no host can have (RFC 1122) are refused as if they had not come, also
// where the netmask known at the ACK makes the address its subnet's network or broadcast address;
// a router that no host can be is left out and the lease bound without a default route; ordinary
// offers beside them are bound. The refusals are logged, one line a minute at most.
TEST_F(DhcpScriptedTest, OffersOfAddressesNoHostCanHaveAreRefused) {
  CaptureRefusedLines();
  Freeze();
  struct Case {
    const char* what;
    const char* address;
    const char* offer_mask;  // null: none
    const char* ack_mask;
    const char* router;  // null: none
    bool requested;      // the offer is taken
    const char* installed;
    bool default_route;
  };
  const char* const m24 = "255.255.255.0";
  const Case cases[] = {
      {"loopback", "127.0.0.1", "255.0.0.0", "255.0.0.0", "127.0.0.1", false, "", false},
      {"limited broadcast", "255.255.255.255", m24, m24, "10.77.0.1", false, "", false},
      {"multicast", "224.0.0.1", m24, m24, "10.77.0.1", false, "", false},
      {"zero", "0.0.0.0", m24, m24, "10.77.0.1", false, "", false},
      {"this network", "0.77.0.50", m24, m24, "10.77.0.1", false, "", false},
      {"reserved", "240.0.0.1", m24, m24, "10.77.0.1", false, "", false},
      {"the subnet's own address", "10.77.0.0", m24, m24, "10.77.0.1", false, "", false},
      {"the subnet's broadcast address", "10.77.0.255", m24, m24, "10.77.0.1", false, "", false},
      {"broadcast under the ACK's netmask", "10.77.0.255", nullptr, m24, "10.77.0.1", true, "",
       false},
      {"network under the class netmask", "10.0.0.0", nullptr, nullptr, nullptr, true, "", false},
      {"ordinary", "10.77.0.50", m24, m24, "10.77.0.1", true, "10.77.0.50/24", true},
      {"ordinary on a /31", "10.77.0.50", "255.255.255.254", nullptr, nullptr, true,
       "10.77.0.50/31", false},
      {"loopback router", "10.77.0.50", m24, m24, "127.0.0.1", true, "10.77.0.50/24", false},
      {"multicast router", "10.77.0.50", m24, m24, "224.0.0.1", true, "10.77.0.50/24", false},
      {"router at the broadcast address", "10.77.0.50", m24, m24, "10.77.0.255", true,
       "10.77.0.50/24", false},
  };
  auto answer = [this](const DhcpMessage& m, int type, const Case& c) {
    DhcpMessage r = server_->Reply(m, type, Ipv4(c.address));
    if (const char* mask = type == 2 ? c.offer_mask : c.ack_mask) r.AddAddress(1, Ipv4(mask));
    if (c.router) r.AddAddress(3, Ipv4(c.router));
    r.AddNumber(51, 600);
    return r;
  };
  size_t offers = 0, requests = 0, acks = 0, probes = 0, refused = 0;
  // Each case on a unit of its own for a second; the offer and the ACK come while the clock stands.
  auto run = [&](const Case& c) {
    SCOPED_TRACE(c.what);
    server_->SetScript([=](const DhcpMessage& m) -> std::vector<DhcpMessage> {
      if (m.Type() == 1) return {answer(m, 2, c)};
      if (m.Type() == 3) return {answer(m, 5, c)};
      return {};
    });
    const size_t events = log_.Events().size();
    const int64_t at = MonotonicUs();
    ASSERT_EQ(Start(Param(kQuvNetDhcpFlagNoRelease)), 0);
    ASSERT_TRUE(Arrived(2, ++offers));
    const std::string installed = c.installed;
    if (c.requested) {
      EXPECT_EQ(Wait(3, ++requests).size(), requests);
      ASSERT_TRUE(Arrived(5, ++acks));
    }
    if (!installed.empty()) {
      // The ACK is taken once its conflict probe has gone.
      auto probed = [&] {
        size_t n = 0;
        for (const quvtest::ArpFrame& a : SentArp())
          n += a.sender == 0 && a.target == Ipv4(c.address);
        return n;
      };
      ASSERT_EQ(AtLeast(++probes, probed), probes);
    }
    MoveTo(at + kSecond);
    EXPECT_EQ(OfType(server_->Received(), 3).size(), requests);
    std::vector<dhcp_test::Event> all = log_.Events();
    const bool bound = std::any_of(all.begin() + long(events), all.end(),
                                   [](const auto& e) { return e.event == kQuvNetDhcpEventBound; });
    EXPECT_EQ(bound, !installed.empty());
    EXPECT_EQ(Addresses(), installed.empty() ? "" : installed + "\n");
    EXPECT_EQ(Routes().find("default") != std::string::npos, c.default_route) << Routes();
    ASSERT_EQ(quvNetDhcpStop(kQuvNetIfEth0), 0);
    refused += installed.empty() || (c.router && !c.default_route);
  };
  const int64_t first = MonotonicUs();
  for (const Case& c : cases) {
    run(c);
    if (HasFatalFailure()) return;
  }
  ASSERT_EQ(refused, 13u);
  // All within a minute: one line, for the first.
  const std::string loopback = "[LIBNET] dhcp: offered address 127.0.0.1 from 10.77.0.2 refused: "
                               "not a host's";
  EXPECT_EQ(RefusedLines(), std::vector<std::string>{loopback + "\n"});
  // A minute after it (taken within the first second) the next one is logged, with the count of
  // those left out.
  platform::clock::Advance(first + 61 * kSecond - MonotonicUs());
  run(cases[0]);
  EXPECT_EQ(RefusedLines(), (std::vector<std::string>{
                                loopback + "\n", loopback + " (12 more since the last line)\n"}));
}

// Without a server: fifteen more discoveries 1.5 to 2.5 s apart, link-local selection with the
// sixteenth (three probes 1 s apart, the address 1 s after the third), then one every 20 s.
TEST_F(DhcpScriptedTest, NoServerDiscoveriesThenLinkLocal) {
  Freeze();
  const int64_t start = MonotonicUs();
  ASSERT_EQ(Start(Param()), 0);
  std::vector<int64_t> at = {start};
  for (int i = 1; i < 16 && !HasFatalFailure(); ++i)
    at.push_back(SentWithin(1, at.back(), 1500 * kMs, 2500 * kMs));
  ASSERT_EQ(at.size(), 16u);
  // The mean of fifteen random waits (each seen at the step after it, 0.1 s at most late).
  const double mean = Seconds(at[15] - at[0]) / 15;
  EXPECT_GE(mean, 1.5);
  EXPECT_LE(mean, 2.6);
  Records discovers = Sent(1);
  ASSERT_EQ(discovers.size(), 16u);
  for (const auto& d : discovers) EXPECT_EQ(d.message.xid, discovers[0].message.xid);

  // The candidate drawn from 02:11:22:33:44:01: 169.254.69.173.
  const uint32_t candidate = Ipv4("169.254.69.173");
  auto probes = [&] {
    std::vector<int64_t> times;
    for (const quvtest::ArpFrame& a : SentArp())
      if (a.sender == candidate && a.target == candidate && a.sender_mac == netif_test::kEth0Mac)
        times.push_back(a.at_us);
    return times;
  };
  EXPECT_EQ(AtLeast(1, probes), (std::vector<int64_t>{at[15]}));
  for (int64_t n = 1; n <= 2; ++n) {
    MoveTo(at[15] + n * kSecond - kJustShort);
    EXPECT_EQ(probes().size(), size_t(n));
    MoveTo(at[15] + n * kSecond);
    ASSERT_EQ(AtLeast(n + 1, probes).size(), size_t(n + 1));
    EXPECT_EQ(probes().back(), at[15] + n * kSecond);
  }
  Expect(at[15] + 3 * kSecond, {kQuvNetDhcpEventAddressChange, kQuvNetDhcpEventLinkLocal});
  EXPECT_EQ(Addresses(), "169.254.69.173/16\n");
  EXPECT_NE(Routes().find("224.0.0.0/4 dev eth0"), std::string::npos) << Routes();
  QuvNetDhcpAutoipInfo autoip{};
  ASSERT_EQ(quvNetDhcpGetAutoipInfo(kQuvNetIfEth0, &autoip), 0);
  EXPECT_EQ(autoip.state, kQuvNetDhcpAutoipInstalled);
  EXPECT_EQ(autoip.address, quvNetNtohl(candidate));
  EXPECT_EQ(autoip.netmask, 0xFFFF0000u);
  // The next discovery 20 s after the sixteenth.
  MoveTo(at[15] + 20 * kSecond - kJustShort);
  EXPECT_EQ(Sent(1).size(), 16u);
  MoveTo(at[15] + 20 * kSecond);
  ASSERT_EQ(AtLeast(17, [&] { return Sent(1); }).size(), 17u);
  EXPECT_EQ(Sent(1).back().frame.at_us, at[15] + 20 * kSecond);
  EXPECT_EQ(log_.Kinds(), (std::vector<int>{7, 6}));
}

// Link-local only: no DHCP on the wire. The candidate changes when another station answers for it
// or probes for it (sender 0.0.0.0), not for other ARP traffic about it; the address is then
// reported as the bound one, after three probes 1 s apart and 1 s more.
TEST_F(DhcpScriptedTest, LinkLocalOnlyMovesOnRealConflictsAlone) {
  Freeze();
  const uint32_t first = Ipv4("169.254.69.173");
  quvtest::LinkSocket station(ns_.peer_name(), "p-eth0");
  ASSERT_TRUE(station.ok());
  auto candidate = [] {
    QuvNetDhcpAutoipInfo info{};
    quvNetDhcpGetAutoipInfo(kQuvNetIfEth0, &info);
    return quvNetHtonl(info.address);
  };
  auto moved_from = [&](uint32_t old) {
    for (int i = 0; i < 3000 && candidate() == old; ++i) usleep(5000);
    return candidate();
  };
  // What reaches the client: taken before the clock moves.
  size_t arrived = 0;
  auto arrive = [&](size_t count) {
    quvtest::ArpFrame a;
    while (arrived < count && arrived_->ReceiveArp(&a, 15000))
      if (a.sender_mac == station.mac()) ++arrived;
    return arrived == count;
  };
  const int64_t start = MonotonicUs();
  ASSERT_EQ(Start(Param(kQuvNetDhcpFlagLinkLocalOnly)), 0);
  // A station that holds the first candidate answers its probe.
  quvtest::ArpFrame probe;
  bool probed = false;
  while (!probed && station.ReceiveArp(&probe, 15000)) probed = probe.target == first;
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
  ASSERT_TRUE(arrive(4));
  // The third candidate's probes, all from the start: 1 and 2 s later the others, at 3 s the
  // address.
  auto probes = [&] {
    size_t n = 0;
    for (const quvtest::ArpFrame& a : SentArp()) n += a.sender == third && a.target == third;
    return n;
  };
  EXPECT_EQ(AtLeast(1, probes), 1u);
  for (int64_t n = 1; n <= 2; ++n) {
    MoveTo(start + n * kSecond - kJustShort);
    EXPECT_EQ(probes(), size_t(n));
    MoveTo(start + n * kSecond);
    EXPECT_EQ(AtLeast(n + 1, probes), size_t(n + 1));
    EXPECT_EQ(SentArp().back().at_us, start + n * kSecond);
  }
  Expect(start + 3 * kSecond, {kQuvNetDhcpEventAddressChange, kQuvNetDhcpEventBound}, 0, 0, true);
  EXPECT_EQ(candidate(), third);
  EXPECT_EQ(log_.Kinds(), (std::vector<int>{7, 0}));
  EXPECT_EQ(Addresses(), quvtest::Ipv4Text(third) + "/16\n");
  EXPECT_TRUE(server_->Received().empty());
  QuvNetDhcpAutoipInfo info{};
  ASSERT_EQ(quvNetDhcpGetAutoipInfo(kQuvNetIfEth0, &info), 0);
  EXPECT_EQ(info.state, kQuvNetDhcpAutoipInstalled);
}

// A station that claims every link-local candidate: after ten conflicts, each with a new candidate
// probed at once, one candidate a minute is probed (RFC 3927), however fast the claims come; one
// left alone is installed after its three probes.
TEST_F(DhcpScriptedTest, LinkLocalConflictsSlowToOneCandidateAMinute) {
  Freeze();
  quvtest::LinkSocket station(ns_.peer_name(), "p-eth0");
  ASSERT_TRUE(station.ok());
  auto is_probe = [](const quvtest::ArpFrame& a) {
    return a.sender == a.target && (quvNetNtohl(a.sender) >> 16) == 0xA9FE &&
           a.sender_mac == netif_test::kEth0Mac;
  };
  auto probes = [&] {
    std::vector<int64_t> times;
    for (const quvtest::ArpFrame& a : SentArp())
      if (is_probe(a)) times.push_back(a.at_us);
    return times;
  };
  auto candidate = [] {
    QuvNetDhcpAutoipInfo info{};
    quvNetDhcpGetAutoipInfo(kQuvNetIfEth0, &info);
    return quvNetHtonl(info.address);
  };
  // Claims the probes that reach the station until `total` are claimed; the client has taken the
  // last claim (its candidate has moved) before the clock moves.
  size_t claimed = 0;
  auto claim = [&](size_t total) {
    quvtest::ArpFrame a;
    uint32_t last = 0;
    while (claimed < total && station.ReceiveArp(&a, 15000)) {
      if (!is_probe(a)) continue;
      last = a.target;
      if (!station.SendArp(2, station.mac(), last, netif_test::kEth0Mac, last,
                           netif_test::kEth0Mac))
        return false;
      ++claimed;
    }
    for (int i = 0; i < 3000 && candidate() == last; ++i) usleep(5000);
    return claimed == total && candidate() != last;
  };
  const int64_t start = MonotonicUs();
  ASSERT_EQ(Start(Param(kQuvNetDhcpFlagLinkLocalOnly)), 0);
  ASSERT_TRUE(claim(11));
  // (Probes are read before the clock moves: each carries the time it was read.)
  std::vector<int64_t> sent = AtLeast(11, probes);
  ASSERT_EQ(sent.size(), 11u);
  for (int64_t t : sent) EXPECT_EQ(t, start);
  for (int64_t minute = 1; minute <= 2; ++minute) {
    SCOPED_TRACE(minute);
    MoveTo(start + minute * 60 * kSecond - kJustShort);
    EXPECT_EQ(probes().size(), size_t(10 + minute));
    MoveTo(start + minute * 60 * kSecond);
    ASSERT_EQ(AtLeast(size_t(11 + minute), probes).size(), size_t(11 + minute));
    EXPECT_EQ(probes().back(), start + minute * 60 * kSecond);
    if (minute == 1) {
      ASSERT_TRUE(claim(12));
    }
  }
  for (int64_t n = 1; n <= 2; ++n) {
    MoveTo(start + (120 + n) * kSecond);
    EXPECT_EQ(AtLeast(size_t(13 + n), probes).size(), size_t(13 + n));
  }
  Expect(start + 123 * kSecond, {kQuvNetDhcpEventAddressChange, kQuvNetDhcpEventBound}, 0, 0, true);
  EXPECT_EQ(probes().size(), 15u);
  EXPECT_TRUE(server_->Received().empty());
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
