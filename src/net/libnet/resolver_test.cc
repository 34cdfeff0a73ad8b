// The resolver against the scripted DNS server: each behaviour a canned answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "net/libnet/libnet_test_support.h"
#include "net/libnet/resolver_test_support.h"
#include "tests/support/dns_server.h"

namespace {

using quvtest::Bytes;
using quvtest::DnsA;
using quvtest::DnsReply;
using quvtest::DnsRequest;
using quvtest::DnsRr;
using quvtest::DnsServer;
using quvtest::DnsWireName;
using resolver_test::Ip;
using resolver_test::Text;

constexpr int kTimeout = 2000000;

std::vector<Bytes> One(Bytes b) { return {std::move(b)}; }
DnsServer::Handler AnswerA(const std::string& address, uint32_t ttl = 60) {
  return [=](const DnsRequest& q) { return One(DnsReply(q, {{"", 1, ttl, DnsA(address)}})); };
}
DnsServer::Handler Rcode(int rcode) {
  return [=](const DnsRequest& q) { return One(DnsReply(q, {}, rcode)); };
}

class ResolverTest : public resolver_test::ResolverFixture {
 protected:
  void SetUp() override {
    ResolverFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(a_.Start("127.0.0.2", true));
    ASSERT_TRUE(b_.Start("127.0.0.3", true));
    Servers("127.0.0.2", "127.0.0.3");
  }
  void TearDown() override {
    a_.Stop();
    b_.Stop();
    ResolverFixture::TearDown();
  }

  int Lookup(const char* name, QuvNetInAddr* out, int timeout = kTimeout, int retries = 0,
             int flags = 0) {
    return quvNetResolverStartNtoa(r_, name, out, timeout, retries, flags);
  }

  DnsServer a_, b_;
};

TEST_F(ResolverTest, LocalAnswersSendNoQuery) {
  struct Case {
    const char* name;
    int flags;
    const char* address;
  } cases[] = {
      {"localhost", 0, "127.0.0.1"},
      {"localhost.", 0, "127.0.0.1"},
      {"10.0.0.1", 0, "10.0.0.1"},
  };
  for (const Case& c : cases) {
    QuvNetInAddr out{};
    EXPECT_EQ(Lookup(c.name, &out, kTimeout, 0, c.flags), 0) << c.name;
    EXPECT_EQ(Text(out), c.address) << c.name;
  }
  EXPECT_EQ(a_.Count() + b_.Count(), 0u);
  // "Always query" sends numeric text to the server.
  a_.OnUdp(AnswerA("10.9.9.9"));
  QuvNetInAddr out{};
  EXPECT_EQ(Lookup("10.0.0.1", &out, kTimeout, 0, kQuvNetResolverAlwaysQuery), 0);
  EXPECT_EQ(Text(out), "10.9.9.9");
  ASSERT_EQ(a_.Count(), 1u);
  EXPECT_EQ(a_.Requests()[0].name, "10.0.0.1");
}

TEST_F(ResolverTest, TruncatedAnswerMovesToTcpWithTheOptRecord) {
  for (int flags : {0, kQuvNetResolverNonBlocking}) {
    SCOPED_TRACE(flags);
    quvNetClearDnsCache(nullptr);
    a_.OnUdp([](const DnsRequest& q) { return One(DnsReply(q, {}, 0, true)); });
    a_.OnTcp(AnswerA("10.0.0.53"));
    size_t before = a_.Count();
    QuvNetInAddr out{};
    ASSERT_EQ(Lookup("big.example.test", &out, kTimeout, 0, flags), 0);
    if (flags) {
      EXPECT_NE(WaitLookup() & kQuvNetEpollResolverStep, 0u);
      EXPECT_EQ(Error(), 0);
    }
    EXPECT_EQ(Text(out), "10.0.0.53");
    auto reqs = a_.Requests();
    ASSERT_EQ(reqs.size(), before + 2);
    const DnsRequest& udp = reqs[before];
    const DnsRequest& tcp = reqs[before + 1];
    EXPECT_FALSE(udp.tcp);
    EXPECT_EQ(udp.additional, 0);
    EXPECT_TRUE(tcp.tcp);
    EXPECT_EQ(tcp.id, udp.id);  // one id for every query of a lookup
    EXPECT_EQ(tcp.additional, 1);
    ASSERT_EQ(tcp.bytes.size(), udp.bytes.size() + 11);
    Bytes opt(tcp.bytes.end() - 11, tcp.bytes.end());
    EXPECT_EQ(opt, (Bytes{0, 0, 41, 0x03, 0x00, 0, 0, 0, 0, 0, 0}));
  }
}

TEST_F(ResolverTest, RefusedTcpGoesBackToUdpAndTakesTheTruncatedAnswer) {
  a_.Stop();
  ASSERT_TRUE(a_.Start("127.0.0.2", false));  // no TCP listener: the connect is refused
  a_.OnUdp([](const DnsRequest& q) {
    return One(DnsReply(q, {{"", 1, 60, DnsA("10.0.0.54")}}, 0, true));
  });
  for (int flags : {0, kQuvNetResolverNonBlocking}) {
    SCOPED_TRACE(flags);
    quvNetClearDnsCache(nullptr);
    size_t before = a_.Count();
    QuvNetInAddr out{};
    ASSERT_EQ(Lookup("tc.example.test", &out, kTimeout, 0, flags), 0);
    if (flags) {
      EXPECT_NE(WaitLookup() & kQuvNetEpollResolverStep, 0u);
    }
    EXPECT_EQ(Text(out), "10.0.0.54");
    auto reqs = a_.Requests();
    ASSERT_EQ(reqs.size(), before + 2);
    EXPECT_EQ(reqs[before + 1].additional, 0);  // back on UDP without EDNS
    EXPECT_EQ(b_.Count(), 0u);
  }
}

TEST_F(ResolverTest, AnswerWithAnotherIdIsIgnored) {
  a_.OnUdp([](const DnsRequest& q) {
    DnsRequest forged = q;
    forged.id = uint16_t(q.id ^ 0x5555);
    return std::vector<Bytes>{DnsReply(forged, {{"", 1, 60, DnsA("10.6.6.6")}}),
                              DnsReply(q, {{"", 1, 60, DnsA("10.0.0.5")}})};
  });
  QuvNetInAddr out{};
  ASSERT_EQ(Lookup("id.example.test", &out), 0);
  EXPECT_EQ(Text(out), "10.0.0.5");
}

TEST_F(ResolverTest, ServerErrors) {
  struct Case {
    int rcode;
    int32_t result;
  } cases[] = {
      {1, kQuvNetErrorResolverFormat},
      {3, kQuvNetErrorResolverNoName},
      {4, kQuvNetErrorResolverNotImpl},
      {5, kQuvNetErrorResolverRefused},
  };
  for (const Case& c : cases) {
    size_t before = a_.Count() + b_.Count();
    a_.OnUdp(Rcode(c.rcode));
    b_.OnUdp(Rcode(c.rcode));
    QuvNetInAddr out{};
    EXPECT_EQ(Lookup("err.example.test", &out), c.result) << c.rcode;
    EXPECT_EQ(Error(), c.result);
    EXPECT_EQ(a_.Count() + b_.Count(), before + 1) << "ends at once: " << c.rcode;
  }
}

TEST_F(ResolverTest, ServerFailureAsksTheOtherServer) {
  a_.OnUdp(Rcode(2));
  b_.OnUdp(Rcode(2));
  QuvNetInAddr out{};
  // Every server and round answers with a failure: the last error stands.
  ASSERT_EQ(Lookup("sf.example.test", &out, kTimeout, 2), kQuvNetErrorResolverServerFail);
  EXPECT_EQ(a_.Count(), 3u);  // base 2 s with 2 retries: three rounds
  EXPECT_EQ(b_.Count(), 3u);
  // Whichever server is asked first fails; the other answers.
  a_.OnUdp(Rcode(2));
  b_.OnUdp(AnswerA("10.0.0.3"));
  ASSERT_EQ(Lookup("sf.example.test", &out), 0);
  EXPECT_EQ(Text(out), "10.0.0.3");
  // The server that answered is asked first next time.
  a_.OnUdp(AnswerA("10.0.0.2"));
  size_t a_before = a_.Count();
  ASSERT_EQ(Lookup("next.example.test", &out), 0);
  EXPECT_EQ(Text(out), "10.0.0.3");
  EXPECT_EQ(a_.Count(), a_before);
}

TEST_F(ResolverTest, PortUnreachable) {
  // Nothing listens on 127.0.0.4 and .5: each refusal comes back as port unreachable.
  Servers("127.0.0.4", "127.0.0.3");
  b_.OnUdp(AnswerA("10.0.0.3"));
  QuvNetInAddr out{};
  ASSERT_EQ(Lookup("pu.example.test", &out), 0);
  EXPECT_EQ(Text(out), "10.0.0.3");
  Servers("127.0.0.4", "127.0.0.5");
  int64_t start = platform::clock::MonotonicUs();
  EXPECT_EQ(Lookup("pu2.example.test", &out), kQuvNetErrorRefused);
  EXPECT_LT(platform::clock::MonotonicUs() - start, 1000000);  // no time-out was waited for
  // Non-blocking: the refusal arrives as an event.
  ASSERT_EQ(Lookup("pu3.example.test", &out, kTimeout, 0, kQuvNetResolverNonBlocking), 0);
  EXPECT_NE(WaitLookup() & kQuvNetEpollResolverStep, 0u);
  EXPECT_EQ(Error(), kQuvNetErrorRefused);
}

TEST_F(ResolverTest, RoundScheduleOverTwoServers) {
  platform::clock::SetScale(20);
  QuvNetInAddr out{};
  int64_t start = platform::clock::MonotonicUs();
  // Base 2 s, three rounds: 2 s each, then 4 s shared, then 8 s shared.
  EXPECT_EQ(Lookup("silent.example.test", &out, 2000000, 2), kQuvNetErrorResolverNoAnswer);
  int64_t end = platform::clock::MonotonicUs();
  std::vector<std::pair<int64_t, char>> arrivals;
  for (const auto& q : a_.Requests()) arrivals.push_back({q.at_us, 'a'});
  for (const auto& q : b_.Requests()) arrivals.push_back({q.at_us, 'b'});
  std::sort(arrivals.begin(), arrivals.end());
  arrivals.push_back({end, '-'});
  // Each query waits its attempt's time before the next one goes out (never less; a little more
  // while the machine is busy).
  const int64_t waits[] = {2000000, 2000000, 2000000, 2000000, 4000000, 4000000};
  ASSERT_EQ(arrivals.size(), std::size(waits) + 1);
  // Upper bounds leave room for a loaded machine: at this scale a second of the daemon's time is
  // 50 ms of real time.
  EXPECT_LT(arrivals[0].first - start, 1000000);
  for (size_t i = 0; i < std::size(waits); ++i) {
    int64_t waited = arrivals[i + 1].first - arrivals[i].first;
    EXPECT_GE(waited, waits[i] * 9 / 10) << i;  // arrivals are stamped by the server thread
    EXPECT_LT(waited, waits[i] * 3 / 2) << i;
    if (i + 1 < std::size(waits)) {
      EXPECT_NE(arrivals[i + 1].second, arrivals[i].second) << "servers alternate";
    }
  }
  // Every query of the lookup carries the same id.
  for (const auto& q : b_.Requests()) EXPECT_EQ(q.id, a_.Requests()[0].id);
}

TEST_F(ResolverTest, TimeOutLimits) {
  QuvNetInAddr out{};
  EXPECT_EQ(Lookup("x.test", &out, 999999, 0), kQuvNetErrorInvalid);
  EXPECT_EQ(Lookup("x.test", &out, -1, 0), kQuvNetErrorInvalid);
  EXPECT_EQ(Lookup("x.test", &out, kTimeout, -1), kQuvNetErrorInvalid);
  EXPECT_EQ(Lookup("x.test", &out, kTimeout, 0, 0x2), kQuvNetErrorInvalid);
  EXPECT_EQ(Lookup("", &out), kQuvNetErrorInvalid);
  EXPECT_EQ(Lookup(std::string(256, 'a').c_str(), &out), kQuvNetErrorInvalid);
  EXPECT_EQ(Lookup("x.test", nullptr), kQuvNetErrorInvalid);

  // One silent server: the rounds and their doubling time-outs.
  Servers("127.0.0.2");
  platform::clock::SetScale(50);
  struct Case {
    int timeout, retries;
    size_t queries;
    int64_t total_us;
  } cases[] = {
      {1500000, 0, 4, 30000000},  // base 2 s, 3 retry rounds: 2 + 4 + 8 + 16
      {1500000, 3, 3, 14000000},  // 2 retry rounds
      {0, 0, 4, 30000000},        // 0 means 1 s: base 2 s
      {3000000, 1, 2, 9000000},   // 3 + 6
  };
  for (const Case& c : cases) {
    size_t before = a_.Count();
    int64_t start = platform::clock::MonotonicUs();
    EXPECT_EQ(Lookup("slow.example.test", &out, c.timeout, c.retries),
              kQuvNetErrorResolverNoAnswer);
    EXPECT_EQ(a_.Count() - before, c.queries) << c.timeout << "/" << c.retries;
    int64_t took = platform::clock::MonotonicUs() - start;
    EXPECT_GE(took, c.total_us - 50000) << c.timeout << "/" << c.retries;
    EXPECT_LT(took, c.total_us * 6 / 5 + 2000000) << c.timeout << "/" << c.retries;
  }
}

TEST_F(ResolverTest, CnameChain) {
  auto chain = [](const DnsRequest& q) {
    return One(DnsReply(q, {{"", 5, 60, DnsWireName("alias.example.test")},
                            {"alias.example.test", 5, 60, DnsWireName("real.example.test")},
                            {"real.example.test", 1, 60, DnsA("10.0.0.77")}}));
  };
  a_.OnUdp(chain);
  b_.OnUdp(chain);
  QuvNetInAddr out{};
  ASSERT_EQ(Lookup("www.example.test", &out), 0);
  EXPECT_EQ(Text(out), "10.0.0.77");
}

TEST_F(ResolverTest, AddressToName) {
  auto ptr = [](const std::string& name) {
    return [=](const DnsRequest& q) {
      return One(DnsReply(q, {{"", 12, 60, name.empty() ? Bytes{0} : DnsWireName(name)}}));
    };
  };
  a_.OnUdp(ptr("host.example.test"));
  b_.OnUdp(ptr("host.example.test"));
  QuvNetInAddr addr = Ip("10.1.2.3");
  char name[64];
  ASSERT_EQ(quvNetResolverStartAton(r_, &addr, name, sizeof name, kTimeout, 0, 0), 0);
  EXPECT_STREQ(name, "host.example.test");
  auto reqs = a_.Requests();
  if (reqs.empty()) reqs = b_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].name, "3.2.1.10.in-addr.arpa");
  EXPECT_EQ(reqs[0].qtype, 12);
  // A name buffer too small for the answer.
  quvNetClearDnsCache(nullptr);
  EXPECT_EQ(quvNetResolverStartAton(r_, &addr, name, 5, kTimeout, 0, 0),
            kQuvNetErrorResolverNoSpace);
  // The root name alone: the empty text.
  quvNetClearDnsCache(nullptr);
  a_.OnUdp(ptr(""));
  b_.OnUdp(ptr(""));
  ASSERT_EQ(quvNetResolverStartAton(r_, &addr, name, sizeof name, kTimeout, 0, 0), 0);
  EXPECT_STREQ(name, "");
  // 127.0.0.1 is answered here, given room for "localhost" and its NUL.
  size_t asked = a_.Count() + b_.Count();
  addr = Ip("127.0.0.1");
  EXPECT_EQ(quvNetResolverStartAton(r_, &addr, name, 9, kTimeout, 0, 0),
            kQuvNetErrorResolverNoSpace);
  ASSERT_EQ(quvNetResolverStartAton(r_, &addr, name, 10, kTimeout, 0, 0), 0);
  EXPECT_STREQ(name, "localhost");
  EXPECT_EQ(a_.Count() + b_.Count(), asked);
  EXPECT_EQ(quvNetResolverStartAton(r_, &addr, name, 10, kTimeout, 0, 2), kQuvNetErrorInvalid);
}

TEST_F(ResolverTest, StartAndDestroyWhileBusy) {
  QuvNetInAddr out{};
  ASSERT_EQ(Lookup("busy.example.test", &out, kTimeout, 0, kQuvNetResolverNonBlocking), 0);
  EXPECT_EQ(Lookup("busy.example.test", &out), kQuvNetErrorResolverBusy);
  QuvNetInAddr addr = Ip("10.1.2.3");
  char name[32];
  EXPECT_EQ(quvNetResolverStartAton(r_, &addr, name, sizeof name, kTimeout, 0, 0),
            kQuvNetErrorResolverBusy);
  EXPECT_EQ(quvNetResolverDestroy(r_), kQuvNetErrorResolverBusy);
  ASSERT_EQ(quvNetResolverAbort(r_, 0), 0);
  EXPECT_EQ(Error(), kQuvNetErrorInterrupted);
  // Idle now: an abort is armed for the next start of the kind asked.
  EXPECT_EQ(quvNetResolverAbort(r_, 4), kQuvNetErrorInvalid);
  ASSERT_EQ(quvNetResolverAbort(r_, kQuvNetResolverAbortNextNtoa), 0);
  EXPECT_EQ(Lookup("localhost", &out), kQuvNetErrorInterrupted);
  EXPECT_EQ(Lookup("localhost", &out), 0);
  EXPECT_EQ(quvNetResolverDestroy(r_), 0);
  r_ = -1;
  EXPECT_EQ(Lookup("localhost", &out), kQuvNetErrorBadDescriptor);
}

TEST_F(ResolverTest, AbortFromAnotherThreadEndsABlockingLookup) {
  std::atomic<int> tid{0};
  std::atomic<int> result{0};
  std::thread t([&] {
    tid = libnet_test::ThreadId();
    QuvNetInAddr out{};
    result = quvNetResolverStartNtoa(r_, "hang.example.test", &out, 30000000, 1, 0);
  });
  libnet_test::WaitUntilAsleep(tid);
  ASSERT_EQ(quvNetResolverAbort(r_, 0), 0);
  t.join();
  EXPECT_EQ(result.load(), kQuvNetErrorInterrupted);
  EXPECT_EQ(Error(), kQuvNetErrorInterrupted);
}

TEST_F(ResolverTest, NonBlockingLookupThroughTheWaitAndTheCache) {
  a_.OnUdp(AnswerA("10.0.0.88", 300));
  b_.OnUdp(AnswerA("10.0.0.88", 300));
  QuvNetInAddr out{};
  ASSERT_EQ(Lookup("nb.example.test", &out, kTimeout, 0, kQuvNetResolverNonBlocking), 0);
  EXPECT_EQ(out.s_addr, 0u);  // nothing yet: the answer comes with the wait
  uint32_t events = WaitLookup();
  EXPECT_EQ(events & (kQuvNetEpollResolverStep | kQuvNetEpollResolverTimeout),
            kQuvNetEpollResolverStep);
  EXPECT_EQ(Error(), 0);
  EXPECT_EQ(Text(out), "10.0.0.88");
  size_t asked = a_.Count() + b_.Count();
  EXPECT_EQ(asked, 1u);

  // The cached name: the descriptor fires at once and no query goes out.
  QuvNetInAddr again{};
  ASSERT_EQ(Lookup("nb.example.test", &again, kTimeout, 0, kQuvNetResolverNonBlocking), 0);
  int64_t start = platform::clock::MonotonicUs();
  events = WaitLookup();
  EXPECT_LT(platform::clock::MonotonicUs() - start, 500000);
  EXPECT_NE(events & kQuvNetEpollResolverStep, 0u);
  EXPECT_EQ(Text(again), "10.0.0.88");
  EXPECT_EQ(a_.Count() + b_.Count(), asked);

  // A local answer also fires at once.
  ASSERT_EQ(Lookup("localhost", &again, kTimeout, 0, kQuvNetResolverNonBlocking), 0);
  EXPECT_NE(WaitLookup(500000) & kQuvNetEpollResolverStep, 0u);
  EXPECT_EQ(Error(), 0);
}

TEST_F(ResolverTest, WaitKeepsWaitingWhileTheLookupGoesOn) {
  // Slow enough that the second round's answer always arrives well inside its time-out, even on
  // a loaded machine (a round is 200 ms of real time).
  platform::clock::SetScale(10);
  QuvNetInAddr only_a[2] = {Ip("127.0.0.2"), {}};
  ASSERT_EQ(quvNetSetDnsInfo(only_a, 0), 0);
  // The first query gets no answer; the one of the next round does.
  std::atomic<int> seen{0};
  a_.OnUdp([&](const DnsRequest& q) {
    return ++seen == 1 ? std::vector<Bytes>{} : One(DnsReply(q, {{"", 1, 60, DnsA("10.0.0.99")}}));
  });
  QuvNetInAddr out{};
  int64_t start = platform::clock::MonotonicUs();
  ASSERT_EQ(Lookup("to.example.test", &out, kTimeout, 0, kQuvNetResolverNonBlocking), 0);
  // One wait: the time-out's step (the second query) is handled inside it.
  uint32_t events = WaitLookup(20000000);
  EXPECT_GE(platform::clock::MonotonicUs() - start, 2000000);
  EXPECT_EQ(events & (kQuvNetEpollResolverStep | kQuvNetEpollResolverTimeout),
            kQuvNetEpollResolverStep);
  EXPECT_EQ(Error(), 0);
  EXPECT_EQ(Text(out), "10.0.0.99");
  EXPECT_EQ(a_.Count(), 2u);
}

TEST_F(ResolverTest, TruncatedOverTcpEndsTheLookup) {
  auto truncated = [](const DnsRequest& q) { return One(DnsReply(q, {}, 0, true)); };
  a_.OnUdp(truncated);
  a_.OnTcp(truncated);
  b_.OnUdp(truncated);
  b_.OnTcp(truncated);
  QuvNetInAddr out{};
  EXPECT_EQ(Lookup("tc2.example.test", &out), kQuvNetErrorResolverMalformed);
  EXPECT_EQ(a_.Count() + b_.Count(), 2u);  // one over UDP, one over TCP
}

TEST_F(ResolverTest, CacheSpareTheSecondQueryPerServer) {
  a_.OnUdp(AnswerA("10.0.0.21", 30));
  b_.OnUdp(AnswerA("10.0.0.22", 30));
  QuvNetInAddr only_a[2] = {Ip("127.0.0.2"), {}};
  QuvNetInAddr only_b[2] = {Ip("127.0.0.3"), {}};
  ASSERT_EQ(quvNetSetDnsInfo(only_a, 0), 0);
  QuvNetInAddr out{};
  ASSERT_EQ(Lookup("c.example.test", &out), 0);
  ASSERT_EQ(Lookup("C.EXAMPLE.TEST", &out), 0);  // another question: its own entry
  ASSERT_EQ(Lookup("c.example.test", &out), 0);
  EXPECT_EQ(Text(out), "10.0.0.21");
  EXPECT_EQ(a_.Count(), 2u);
  // The same question to the other server is its own entry.
  ASSERT_EQ(quvNetSetDnsInfo(only_b, 0), 0);
  ASSERT_EQ(Lookup("c.example.test", &out), 0);
  EXPECT_EQ(Text(out), "10.0.0.22");
  EXPECT_EQ(b_.Count(), 1u);
  // Past the TTL on the daemon's clock the server is asked again.
  platform::clock::Advance(31 * 1000000);
  ASSERT_EQ(Lookup("c.example.test", &out), 0);
  EXPECT_EQ(b_.Count(), 2u);
  // A changed kernel record clears the cache (the override stays in use).
  Servers("127.0.0.3", "127.0.0.2");
  ASSERT_EQ(Lookup("c.example.test", &out), 0);
  EXPECT_EQ(b_.Count(), 3u);
}

TEST_F(ResolverTest, ServerInformation) {
  QuvNetInAddr got[2];
  EXPECT_EQ(quvNetGetDnsInfo(got, 0), 2);
  EXPECT_EQ(Text(got[0]), "127.0.0.2");
  EXPECT_EQ(quvNetGetDnsInfo(nullptr, 0), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetGetDnsInfo(got, 1), kQuvNetErrorInvalid);
  QuvNetInAddr over[2] = {Ip("10.5.5.5"), {}};
  ASSERT_EQ(quvNetSetDnsInfo(over, 0), 0);
  EXPECT_EQ(quvNetGetDnsInfo(got, 0), 1);
  EXPECT_EQ(Text(got[0]), "10.5.5.5");
  QuvNetInAddr zero[2] = {};
  EXPECT_EQ(quvNetSetDnsInfo(zero, 0), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetSetDnsInfo(over, 1), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetSetDnsInfoToKernel(nullptr, 0), kQuvNetErrorInvalid);
  ASSERT_EQ(quvNetSetDnsInfo(nullptr, 0), 0);
  ASSERT_EQ(quvNetSetDnsInfoToKernel(zero, 0), 0);
  EXPECT_EQ(quvNetGetDnsInfo(got, 0), 0);
  QuvNetInAddr out{};
  EXPECT_EQ(quvNetResolverStartNtoa(r_, "none.test", &out, kTimeout, 0, 0),
            kQuvNetErrorResolverNoServer);
  EXPECT_EQ(quvNetResolverStartNtoa6(r_, "x", nullptr, 0, 0, 0), kQuvNetErrorFamily);
  EXPECT_EQ(*quvNetErrnoLoc(), 47);
  EXPECT_EQ(quvNetResolverStartAton6(r_, nullptr, nullptr, 0, 0, 0, 0), kQuvNetErrorFamily);
}

TEST_F(ResolverTest, CreateRules) {
  EXPECT_EQ(quvNetResolverCreate("a_name_of_thirty_two_characters!", pool_, 0),
            kQuvNetErrorNameTooLong);
  EXPECT_EQ(quvNetResolverCreate("r", 12345, 0), kQuvNetErrorBadDescriptor);
  EXPECT_EQ(quvNetResolverCreate("r", pool_, 1), kQuvNetErrorInvalid);
  // A pool fills up with resolver records; the one that does not fit leaves nothing behind.
  int small = quvNetPoolCreate("test_small", 4096, 0);
  ASSERT_GE(small, 0);
  std::vector<int> made;
  int rc;
  while ((rc = quvNetResolverCreate("r", small, 0)) >= 0 && made.size() < 8) made.push_back(rc);
  EXPECT_EQ(rc, kQuvNetErrorNoMemory);
  EXPECT_GE(made.size(), 1u);
  for (int id : made) EXPECT_EQ(quvNetResolverDestroy(id), 0);
  EXPECT_EQ(quvNetPoolDestroy(small), 0);
}

TEST_F(ResolverTest, WaitsInSeveralThreadsTakeTurnsInTheSteps) {
  auto answer = [](const DnsRequest& q) {
    // Every name answers with its own first label's number: "h7.example.test" -> 10.0.0.7.
    std::string n = q.name.substr(1, q.name.find('.') - 1);
    return One(DnsReply(q, {{"", 1, 60, DnsA("10.0.0." + n)}}));
  };
  a_.OnUdp(answer);
  b_.OnUdp(answer);
  constexpr int kThreads = 4;
  constexpr int kLookups = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int r = quvNetResolverCreate("test_thread", pool_, 0);
      int ep = quvNetEpollCreate("test_thread_ep", 0);
      QuvNetEpollEvent ev{};
      ev.events = kQuvNetEpollIn;
      if (r < 0 || ep < 0 || quvNetEpollControl(ep, kQuvNetEpollAdd, r, &ev) != 0) {
        ++wrong;
        return;
      }
      for (int i = 0; i < kLookups; ++i) {
        int n = 1 + t * kLookups + i;
        std::string name = "h" + std::to_string(n) + ".example.test";
        QuvNetInAddr out{};
        if (quvNetResolverStartNtoa(r, name.c_str(), &out, kTimeout, 0,
                                    kQuvNetResolverNonBlocking) != 0) {
          ++wrong;
          continue;
        }
        QuvNetEpollEvent got[1];
        int e = 1;
        if (quvNetEpollWait(ep, got, 1, 5000000) != 1 || quvNetResolverGetError(r, &e) != 0 ||
            e != 0 || Text(out) != "10.0.0." + std::to_string(n))
          ++wrong;
      }
      quvNetEpollDestroy(ep);
      if (quvNetResolverDestroy(r) != 0) ++wrong;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(a_.Count() + b_.Count(), size_t(kThreads * kLookups));
}

}  // namespace
