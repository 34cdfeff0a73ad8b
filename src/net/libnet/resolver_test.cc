// The resolver against the scripted DNS server: each behaviour a canned answer.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "net/libnet/dns_cache.h"
#include "net/libnet/libnet_test_support.h"
#include "net/libnet/resolver_test_support.h"
#include "tests/support/dns_server.h"

namespace {

using quvtest::Bytes;
using quvtest::DnsA;
using quvtest::DnsQuery;
using quvtest::DnsReply;
using quvtest::DnsRequest;
using quvtest::DnsRr;
using quvtest::DnsServer;
using quvtest::DnsWireName;
using resolver_test::Ip;
using resolver_test::Text;
using resolver_test::WaitReal;

constexpr int kTimeout = 2000000;
constexpr int64_t kSecond = 1000000;

int64_t Now() { return platform::clock::MonotonicUs(); }

// The processor time that a thread has used.
int64_t CpuUs(std::thread& t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return -1;
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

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
    // A lookup's thread is the one timed waiter more while it waits for an answer.
    waiters_ = platform::clock::TimedWaiters() + 1;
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

  // A blocking lookup on a thread of its own, with what it cost that thread's processor.
  struct Background {
    std::thread thread;
    std::atomic<int> tid{0};
    std::atomic<bool> done{false};
    int result = 1;
    int64_t cpu_us = 0;
    int64_t end_us = 0;
  };
  void LookupInBackground(Background* b, const char* name, QuvNetInAddr* out, int timeout,
                          int retries) {
    b->thread = std::thread([=, this] {
      b->tid = libnet_test::ThreadId();
      int64_t cpu = ThreadCpuUs();
      b->result = Lookup(name, out, timeout, retries);
      b->cpu_us = ThreadCpuUs() - cpu;
      b->end_us = Now();
      b->done = true;
    });
  }

  size_t Queries() const { return a_.Count() + b_.Count(); }

  // Waits until the lookup's thread waits for the answer (then its deadline is set), having
  // read the clock where it stands, or has ended; bounded, so that a wrong lookup cannot hang
  // the test.
  void WaitAsleepOrDone(const Background& b) {
    WaitReal([&] { return b.done || platform::clock::TimedWaitersCurrent(waiters_); });
  }

  // One query of a lookup: which server saw it and when, from the lookup's start.
  struct Arrival {
    char server;
    int64_t at_us;
    uint16_t id;
    bool operator==(const Arrival&) const = default;
  };
  struct Driven {
    int result = 1;
    std::vector<Arrival> arrivals;
    int64_t end_us = 0;
    bool early = false;  // a query or the end came before its time had passed
    bool late = false;   // nothing came once it had
  };

  // Runs a blocking lookup on its own thread and lets the expected attempt times pass one after
  // the other on the standing clock: all but a microsecond first (nothing may follow), then the
  // last microsecond (the next query, or the end of the lookup, must follow).
  Driven Drive(const char* name, int timeout, int retries, const std::vector<int64_t>& waits) {
    Driven d;
    size_t a0 = a_.Count(), b0 = b_.Count();
    int64_t start = Now();
    Background b;
    QuvNetInAddr out{};
    LookupInBackground(&b, name, &out, timeout, retries);
    auto events = [&] { return Queries() - a0 - b0 + (b.done ? 1 : 0); };
    EXPECT_TRUE(WaitReal([&] { return events() >= 1; }));
    for (size_t i = 0; i < waits.size() && !d.late; ++i) {
      // The socket's wait runs from the moment it starts: let it start before time moves.
      WaitAsleepOrDone(b);
      platform::clock::Advance(waits[i] - 1);
      WaitAsleepOrDone(b);  // a wrong lookup has acted early by then
      if (events() > i + 1) d.early = true;
      platform::clock::Advance(1);
      d.late = !WaitReal([&] { return events() >= i + 2; });
    }
    b.thread.join();
    d.result = b.result;
    d.end_us = b.end_us - start;
    auto a = a_.Requests(), bq = b_.Requests();
    for (size_t i = a0; i < a.size(); ++i) d.arrivals.push_back({'a', a[i].at_us - start, a[i].id});
    for (size_t i = b0; i < bq.size(); ++i)
      d.arrivals.push_back({'b', bq[i].at_us - start, bq[i].id});
    std::sort(d.arrivals.begin(), d.arrivals.end(),
              [](const Arrival& x, const Arrival& y) { return x.at_us < y.at_us; });
    return d;
  }

  DnsServer a_, b_;
  int waiters_ = 0;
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

TEST_F(ResolverTest, DatagramsThatAreNotTheAnswerChangeNothing) {
  QuvNetInAddr only_a[2] = {Ip("127.0.0.2"), {}};
  ASSERT_EQ(quvNetSetDnsInfo(only_a, 0), 0);
  // Each arrives before the answer, on the exchange with the one server. The first is a query
  // for a name of the same length: read as a query, it would be the key of that other name.
  struct Case {
    const char* what;
    std::function<Bytes(const DnsRequest& q, const std::string& other)> forge;
    bool from_other_server;
  } cases[] = {
      {"another id carrying a query for another name",
       [](const DnsRequest& q, const std::string& other) {
         return DnsQuery(other, uint16_t(q.id ^ 0x5555));
       },
       false},
      {"another id answering the question",
       [](const DnsRequest& q, const std::string&) {
         DnsRequest forged = q;
         forged.id = uint16_t(q.id + 1);
         return DnsReply(forged, {{"", 1, 60, DnsA("10.6.6.6")}});
       },
       false},
      {"our id answering another question",
       [](const DnsRequest& q, const std::string& other) {
         DnsRequest forged;
         EXPECT_TRUE(quvtest::DnsParseRequest(DnsQuery(other, q.id), false, &forged));
         return DnsReply(forged, {{"", 1, 60, DnsA("10.6.6.6")}});
       },
       false},
      {"our own query", [](const DnsRequest& q, const std::string&) { return q.bytes; }, false},
      {"the answer from another address",
       [](const DnsRequest& q, const std::string&) {
         return DnsReply(q, {{"", 1, 60, DnsA("10.6.6.6")}});
       },
       true},
  };
  int n = 0;
  std::mutex mutex;
  DnsRequest held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    const std::string name = "forged-a" + std::to_string(n) + ".example.test";
    const std::string other = "forged-b" + std::to_string(n) + ".example.test";
    const std::string address = "10.0.0." + std::to_string(n);
    const std::string other_address = "10.0.1." + std::to_string(n);
    // The server's thread keeps its own copies of the names.
    a_.OnUdp([=, &c, &mutex, &held, this](const DnsRequest& q) -> std::vector<Bytes> {
      if (q.name == other) return One(DnsReply(q, {{"", 1, 60, DnsA(other_address)}}));
      if (q.name != name) return {};
      {
        std::lock_guard<std::mutex> lock(mutex);
        held = q;
      }
      Bytes forged = c.forge(q, other);
      if (c.from_other_server) {
        EXPECT_TRUE(b_.SendUdp(q, forged));
        return {};
      }
      return One(forged);  // the answer itself waits for the test
    });
    size_t before = a_.Count();
    Background lookup;
    QuvNetInAddr out{};
    LookupInBackground(&lookup, name.c_str(), &out, kTimeout, 0);
    ASSERT_TRUE(WaitReal([&] { return a_.Count() == before + 1; }));
    WaitAsleepOrDone(lookup);
    // While the lookup waits, the library is free: another thread's call goes through. And the
    // wait costs its thread next to nothing.
    int64_t cpu = CpuUs(lookup.thread);
    std::atomic<bool> answered{false};
    std::thread other_call([&] {
      QuvNetInAddr servers[2];
      EXPECT_EQ(quvNetGetDnsInfo(servers, 0), 1);
      answered = true;
    });
    EXPECT_TRUE(WaitReal([&] { return answered.load(); }));
    usleep(100000);
    if (!lookup.done) {
      EXPECT_LT(CpuUs(lookup.thread) - cpu, 20000) << "the lookup waits without spinning";
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_TRUE(a_.SendUdp(held, DnsReply(held, {{"", 1, 60, DnsA(address)}})));
    }
    lookup.thread.join();
    other_call.join();
    EXPECT_EQ(lookup.result, 0);
    EXPECT_EQ(Text(out), address);
    EXPECT_EQ(a_.Count(), before + 1);  // one query, never sent again

    // The answer went into the cache under the name asked, and only there: the other name goes
    // to the server, the name asked does not.
    Background second;
    LookupInBackground(&second, other.c_str(), &out, kTimeout, 0);
    second.thread.join();
    EXPECT_EQ(second.result, 0);
    EXPECT_EQ(Text(out), other_address);
    EXPECT_EQ(a_.Count(), before + 2);
    EXPECT_LT(second.cpu_us, 100000);  // an answer served again and again would spin
    EXPECT_EQ(Lookup(name.c_str(), &out), 0);
    EXPECT_EQ(Text(out), address);
    EXPECT_EQ(a_.Count(), before + 2);
  }
  EXPECT_EQ(b_.Count(), 0u);
}

TEST_F(ResolverTest, StoredAnswerOfAnotherQuestionIsDroppedNotServedAgain) {
  QuvNetInAddr only_a[2] = {Ip("127.0.0.2"), {}};
  ASSERT_EQ(quvNetSetDnsInfo(only_a, 0), 0);
  a_.OnUdp(AnswerA("10.0.0.41"));
  // The kernel's record has been read (a change of servers would empty the cache).
  QuvNetInAddr servers[2];
  ASSERT_EQ(quvNetGetDnsInfo(servers, 0), 1);
  // Store an answer of another question under the key of this one, as a poisoned cache would
  // hold it.
  Bytes query = DnsQuery("stored-b.example.test", 7);
  Bytes other = DnsQuery("stored-a.example.test", 7);
  DnsRequest q;
  ASSERT_TRUE(quvtest::DnsParseRequest(other, false, &q));
  Bytes wrong = DnsReply(q, {{"", 1, 60, DnsA("10.6.6.6")}});
  LibnetDnsCacheKey key{};
  Bytes scratch(768);
  int size = int(scratch.size());
  uint32_t server = Ip("127.0.0.2").s_addr;
  ASSERT_EQ(libnet_dns_cache_send_qhook(&key, server, query.data(), int(query.size()),
                                        scratch.data(), &size),
            0);
  libnet_dns_cache_send_rhook(&key, server, wrong.data(), int(wrong.size()));
  ASSERT_EQ(libnet_dns_cache_entries(), 1);

  Background lookup;
  QuvNetInAddr out{};
  LookupInBackground(&lookup, "stored-b.example.test", &out, kTimeout, 0);
  lookup.thread.join();
  EXPECT_EQ(lookup.result, 0);
  EXPECT_EQ(Text(out), "10.0.0.41");
  EXPECT_EQ(a_.Count(), 1u);
  EXPECT_LT(lookup.cpu_us, 100000);
  // The server's answer replaced the wrong one.
  ASSERT_EQ(Lookup("stored-b.example.test", &out), 0);
  EXPECT_EQ(Text(out), "10.0.0.41");
  EXPECT_EQ(a_.Count(), 1u);
}

TEST_F(ResolverTest, NamesBeyondTheLabelAndNameLimitsAreRefusedBeforeAnyQuery) {
  a_.OnUdp(AnswerA("10.0.0.63"));
  b_.OnUdp(AnswerA("10.0.0.63"));
  const std::string l63(63, 'x'), l61(61, 'y');
  struct Case {
    const char* what;
    std::string name;
    int result;
  } cases[] = {
      {"label of 63", l63 + ".example.test", 0},
      {"label of 64", std::string(64, 'x') + ".example.test", kQuvNetErrorResolverNoSpace},
      {"last label of 64", "www." + std::string(64, 'x'), kQuvNetErrorResolverNoSpace},
      {"label of 64 before the trailing dot", std::string(64, 'x') + ".", kQuvNetErrorResolverNoSpace},
      // 253 characters make 255 bytes on the wire; one more label byte is too many.
      {"name of 255 bytes", l63 + "." + l63 + "." + l63 + "." + l61, 0},
      {"name of 256 bytes", l63 + "." + l63 + "." + l63 + "." + l61 + "z",
       kQuvNetErrorResolverNoSpace},
  };
  int64_t start = Now();
  for (const Case& c : cases) {
    for (int flags : {0, kQuvNetResolverNonBlocking}) {
      SCOPED_TRACE(std::string(c.what) + (flags ? " (non-blocking)" : ""));
      quvNetClearDnsCache(nullptr);
      size_t before = Queries();
      QuvNetInAddr out{};
      int rc = Lookup(c.name.c_str(), &out, kTimeout, 0, flags);
      if (c.result != 0) {
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(Error(), c.result);
        EXPECT_EQ(Queries(), before);
        continue;
      }
      ASSERT_EQ(rc, 0);
      if (flags) {
        EXPECT_NE(WaitLookup() & kQuvNetEpollResolverStep, 0u);
      }
      EXPECT_EQ(Text(out), "10.0.0.63");
      ASSERT_EQ(Queries(), before + 1);
    }
  }
  EXPECT_EQ(Now(), start);
}

TEST_F(ResolverTest, CompressionLoopFromTheServerEndsTheLookupAtOnce) {
  auto loop = [](const DnsRequest& q) {
    Bytes msg = DnsReply(q, {});
    msg[7] = 1;  // one record, whose owner name points at itself
    size_t at = msg.size();
    msg.insert(msg.end(), {uint8_t(0xC0 | (at >> 8)), uint8_t(at & 0xFF), 0, 1, 0, 1, 0, 0, 0, 60,
                           0, 4, 10, 0, 0, 1});
    return One(msg);
  };
  a_.OnUdp(loop);
  b_.OnUdp(loop);
  int64_t start = Now();
  QuvNetInAddr out{};
  EXPECT_EQ(Lookup("loop.example.test", &out), kQuvNetErrorResolverMalformed);
  EXPECT_EQ(Error(), kQuvNetErrorResolverMalformed);
  EXPECT_EQ(Queries(), 1u);
  EXPECT_EQ(Now(), start);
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
  int64_t start = Now();
  EXPECT_EQ(Lookup("pu2.example.test", &out), kQuvNetErrorRefused);
  // Non-blocking: the refusal arrives as an event.
  ASSERT_EQ(Lookup("pu3.example.test", &out, kTimeout, 0, kQuvNetResolverNonBlocking), 0);
  EXPECT_NE(WaitLookup() & kQuvNetEpollResolverStep, 0u);
  EXPECT_EQ(Error(), kQuvNetErrorRefused);
  EXPECT_EQ(Now(), start);  // no time-out was waited for
}

TEST_F(ResolverTest, RoundScheduleOverTwoServers) {
  // Base 2 s, three rounds: 2 s for each server, then 4 s shared, then 8 s shared.
  Driven d = Drive("silent.example.test", 2000000, 2,
                   {2 * kSecond, 2 * kSecond, 2 * kSecond, 2 * kSecond, 4 * kSecond, 4 * kSecond});
  EXPECT_EQ(d.result, kQuvNetErrorResolverNoAnswer);
  EXPECT_FALSE(d.early);
  EXPECT_FALSE(d.late);
  ASSERT_EQ(d.arrivals.size(), 6u);
  const int64_t at[] = {0, 2, 4, 6, 8, 12};
  for (size_t i = 0; i < d.arrivals.size(); ++i) {
    EXPECT_EQ(d.arrivals[i].at_us, at[i] * kSecond) << i;
    // The servers alternate, and every query of the lookup carries the same id.
    if (i > 0) {
      EXPECT_NE(d.arrivals[i].server, d.arrivals[i - 1].server) << i;
      EXPECT_EQ(d.arrivals[i].id, d.arrivals[0].id) << i;
    }
  }
  EXPECT_EQ(d.end_us, 16 * kSecond);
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
  struct Case {
    int timeout, retries;
    std::vector<int64_t> waits;  // seconds
  } cases[] = {
      {1500000, 0, {2, 4, 8, 16}},  // base 2 s, 3 retry rounds
      {1500000, 3, {2, 4, 8}},      // 2 retry rounds
      {0, 0, {2, 4, 8, 16}},        // 0 means 1 s: base 2 s
      {3000000, 1, {3, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.timeout) + "/" + std::to_string(c.retries));
    std::vector<int64_t> waits;
    for (int64_t w : c.waits) waits.push_back(w * kSecond);
    Driven d = Drive("slow.example.test", c.timeout, c.retries, waits);
    EXPECT_EQ(d.result, kQuvNetErrorResolverNoAnswer);
    EXPECT_FALSE(d.early);
    EXPECT_FALSE(d.late);
    ASSERT_EQ(d.arrivals.size(), waits.size());
    int64_t at = 0;
    for (size_t i = 0; i < waits.size(); ++i) {
      EXPECT_EQ(d.arrivals[i].at_us, at) << i;
      at += waits[i];
    }
    EXPECT_EQ(d.end_us, at);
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

  // The cached name: the descriptor fires at once (the clock has not moved) and no query goes
  // out.
  QuvNetInAddr again{};
  int64_t start = Now();
  ASSERT_EQ(Lookup("nb.example.test", &again, kTimeout, 0, kQuvNetResolverNonBlocking), 0);
  events = WaitLookup();
  EXPECT_NE(events & kQuvNetEpollResolverStep, 0u);
  EXPECT_EQ(Text(again), "10.0.0.88");
  EXPECT_EQ(a_.Count() + b_.Count(), asked);

  // A local answer also fires at once.
  ASSERT_EQ(Lookup("localhost", &again, kTimeout, 0, kQuvNetResolverNonBlocking), 0);
  EXPECT_NE(WaitLookup() & kQuvNetEpollResolverStep, 0u);
  EXPECT_EQ(Error(), 0);
  EXPECT_EQ(Now(), start);
}

TEST_F(ResolverTest, WaitKeepsWaitingWhileTheLookupGoesOn) {
  QuvNetInAddr only_a[2] = {Ip("127.0.0.2"), {}};
  ASSERT_EQ(quvNetSetDnsInfo(only_a, 0), 0);
  // The first query gets no answer; the one of the next round does.
  std::atomic<int> seen{0};
  a_.OnUdp([&](const DnsRequest& q) {
    return ++seen == 1 ? std::vector<Bytes>{} : One(DnsReply(q, {{"", 1, 60, DnsA("10.0.0.99")}}));
  });
  QuvNetInAddr out{};
  ASSERT_EQ(Lookup("to.example.test", &out, kTimeout, 0, kQuvNetResolverNonBlocking), 0);
  // The first attempt's 2 s pass while the test waits; its time-out step sends the second query.
  std::atomic<bool> waited{false};
  size_t early_count = 0;
  std::thread clock([&] {
    if (!WaitReal([&] { return a_.Count() == 1; })) return;
    platform::clock::Advance(2 * kSecond - 1);
    usleep(20000);
    early_count = a_.Count();
    platform::clock::Advance(1);
    WaitReal([&] { return waited.load(); });
  });
  // One wait: the step that the time-out runs is handled inside it. Whether the answer is read in
  // that step or in the next, the record comes back once, when the lookup has ended.
  uint32_t events = WaitLookup();
  waited = true;
  clock.join();
  EXPECT_NE(events & kQuvNetEpollResolverStep, 0u);
  EXPECT_EQ(Error(), 0);
  EXPECT_EQ(Text(out), "10.0.0.99");
  EXPECT_EQ(early_count, 1u);
  auto reqs = a_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].at_us - reqs[0].at_us, 2 * kSecond);
  EXPECT_EQ(reqs[1].id, reqs[0].id);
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
        std::string name = "h";
        name += std::to_string(n) + ".example.test";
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
