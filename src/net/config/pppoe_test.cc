#include "platform/pppoe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/config/quv_net_pppoe.h"
#include "net/libnet/netif_test_support.h"
#include "platform/clock.h"
#include "platform/errno.h"
#include "platform/net_dnsrecord.h"
#include "platform/netdrv.h"
#include "tests/support/log_capture.h"

namespace {

using netif_test::Ip;
namespace nd = platform::netdrv;
namespace pp = platform::pppoe;

// Events as the callback reports them, in order.
class Events {
 public:
  static void Callback(void* argument, int event, int code) {
    auto* self = static_cast<Events*>(argument);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->seen_.push_back({event, code});
    self->cond_.notify_all();
  }
  // Waits (real time, generously) until `event` was reported.
  bool Wait(int event) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (auto& e : seen_)
        if (e.first == event) return true;
      return false;
    });
  }
  std::vector<std::pair<int, int>> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::pair<int, int>> seen_;
};

using Seen = std::vector<std::pair<int, int>>;

bool RequestSent(uint32_t request) {
  for (const auto& r : nd::Requests())
    if (r.request == request) return true;
  return false;
}

bool SocketOpen(const char* name) {
  QuvNetSockInfo info[64];
  int n = quvNetGetSockInfo(-1, info, 64, 0);
  for (int i = 0; i < n && i < 64; ++i)
    if (std::strcmp(info[i].name, name) == 0) return true;
  return false;
}

class PppoeTest : public netif_test::NetifTest {
 protected:
  void SetUp() override {
    int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun < 0) GTEST_SKIP() << "no /dev/net/tun";
    close(tun);
    NetifTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    nd::Reset();
    pp::Reset();
    QuvNetInAddr none[2] = {};
    quvNetSetDnsInfoToKernel(none, 0);
    // One poll second is 20 ms.
    platform::clock::SetScale(50);
  }
  void TearDown() override {
    quvNetPppoeStop(0);
    pp::Reset();
    nd::Reset();
    platform::clock::Reset();
    NetifTest::TearDown();
  }

  static QuvNetPppoeParam Param(const char* user = "alice", const char* password = "s3cret",
                                int mtu = 0) {
    QuvNetPppoeParam p{};
    std::strcpy(p.user, user);
    std::strcpy(p.password, password);
    p.mtu = mtu;
    return p;
  }
  int Start(const QuvNetPppoeParam& p) {
    return quvNetPppoeStart(kQuvNetIfEth0, kQuvNetIfPppoe0, Events::Callback, &events_, 4096, 20,
                            &p);
  }
  // A link that fails at once, as the discovery state and failure reason say.
  static void FailAtOnce(int32_t state, uint32_t tag = 0, int32_t reason = 0) {
    pp::Step s;
    s.phase = nd::kPppPhaseDead;
    s.discovery_state = state;
    s.error_tag = tag;
    s.failure_reason = reason;
    pp::Script({s});
  }
  static pp::Step Connected() {
    pp::Step s;
    s.phase = nd::kPppPhaseNetwork;
    s.address = Ip("10.90.0.5");
    s.peer = Ip("10.90.0.1");
    s.dns[0] = Ip("10.90.0.53");
    s.dns[1] = Ip("10.90.0.54");
    return s;
  }
  std::string Routes() { return Sh("ip -n $NS -4 route show"); }
  static QuvNetDnsRecord Dns() {
    QuvNetDnsRecord r{};
    platform::net::DnsRecordRead(&r);
    return r;
  }
  bool PppoeInterfaceExists() { return quvNetGetIfList(kQuvNetIfPppoe0, nullptr, 0) == 1; }

  Events events_;
};

TEST_F(PppoeTest, ConnectsAndInstallsTheLinksRoutesAndDns) {
  quvtest::LogCapture log;
  pp::Step establish, authenticate;
  authenticate.phase = nd::kPppPhaseAuthenticate;
  pp::Script({establish, authenticate, Connected()});
  ASSERT_EQ(Start(Param("alice", "s3cret", 1454)), 0);
  ASSERT_TRUE(events_.Wait(kQuvNetPppoeEventConnected));
  EXPECT_EQ(events_.Seen(), (Seen{{1, 0}}));

  pp::Session s = pp::Get();
  EXPECT_EQ(s.ether, "eth0");
  EXPECT_EQ(s.user, "alice");
  EXPECT_EQ(s.user_length, 6u);  // the NUL counted
  EXPECT_EQ(s.password_length, 7u);
  EXPECT_TRUE(pp::PasswordIs("s3cret"));
  EXPECT_EQ(s.max_auth_failures, 1);
  EXPECT_EQ(s.dns_request, 3);
  EXPECT_TRUE(s.placeholder);
  EXPECT_EQ(s.placeholder_destination, Ip("0.0.0.1"));
  EXPECT_EQ(s.mtu, 1454);
  QuvNetIfRecord record{};
  ASSERT_EQ(quvNetGetIfList(kQuvNetIfPppoe0, &record, 1), 1);
  EXPECT_EQ(record.mtu, 1454u);
  EXPECT_EQ(record.addresses[0].address, Ip("10.90.0.5"));
  EXPECT_EQ(record.addresses[0].destination, Ip("10.90.0.1"));

  std::string routes = Routes();
  EXPECT_NE(routes.find("default via 10.90.0.1 dev pppoe0"), std::string::npos) << routes;
  EXPECT_NE(routes.find("224.0.0.0/4 dev pppoe0"), std::string::npos) << routes;
  QuvNetDnsRecord dns = Dns();
  EXPECT_EQ(dns.primary.s_addr, Ip("10.90.0.53"));
  EXPECT_EQ(dns.secondary.s_addr, Ip("10.90.0.54"));
  for (const auto& r : nd::Requests()) {
    if (r.request != platform::iflist::kIoctlAddAlias &&
        r.request != platform::iflist::kIoctlDelAddress) {
      EXPECT_EQ(r.socket, "QuvNetPppoe") << std::hex << r.request;
    }
  }

  // Watched until stopped; the stop takes everything away again.
  ASSERT_EQ(quvNetPppoeStop(0), 0);
  EXPECT_EQ(events_.Seen(), (Seen{{1, 0}, {2, 0}}));
  EXPECT_FALSE(PppoeInterfaceExists());
  EXPECT_FALSE(pp::Get().exists);
  routes = Routes();
  EXPECT_EQ(routes.find("default"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("224.0.0.0"), std::string::npos) << routes;
  EXPECT_EQ(Dns().primary.s_addr, 0u);
  EXPECT_FALSE(SocketOpen("QuvNetPppoe"));
  EXPECT_EQ(quvNetPppoeStop(0), kQuvNetPppoeErrorNoInstance);
  EXPECT_FALSE(log.Contains("s3cret"));
}

TEST_F(PppoeTest, OwnDnsServersAreUsedAndThePeerIsNotAsked) {
  pp::Script({Connected()});
  QuvNetPppoeParam p = Param();
  p.flags = kQuvNetPppoeUseOwnDns;
  p.dns1 = Ip("192.0.2.53");
  p.dns2 = Ip("192.0.2.54");
  ASSERT_EQ(Start(p), 0);
  ASSERT_TRUE(events_.Wait(kQuvNetPppoeEventConnected));
  EXPECT_FALSE(RequestSent(nd::kIoctlPppDnsRequest));
  EXPECT_FALSE(RequestSent(nd::kIoctlPppGetDns));
  EXPECT_EQ(pp::Get().dns_request, -1);
  QuvNetDnsRecord dns = Dns();
  EXPECT_EQ(dns.primary.s_addr, Ip("192.0.2.53"));
  EXPECT_EQ(dns.secondary.s_addr, Ip("192.0.2.54"));
}

TEST_F(PppoeTest, MtuIsSetOnlyUpTo1491AndAnEmptyPasswordGoesWithoutPointer) {
  const struct {
    int mtu;
    bool sent;
    int32_t result;
  } cases[] = {{0, false, 0},
               {1492, false, 0},
               {-5, false, 0},
               {576, true, 0},
               {1491, true, 0},
               // Sent, and refused by the kernel, which wants 68 at least.
               {1, true, kQuvNetPppoeErrorDiscoveryParam}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    nd::ClearRequests();
    ASSERT_EQ(Start(Param("bob", "", c.mtu)), c.result);
    EXPECT_EQ(RequestSent(platform::iflist::kIoctlSetMtu), c.sent);
    if (c.result != 0) continue;
    pp::Session s = pp::Get();
    EXPECT_EQ(s.mtu, c.sent ? c.mtu : 0);
    QuvNetIfRecord record{};
    ASSERT_EQ(quvNetGetIfList(kQuvNetIfPppoe0, &record, 1), 1);
    EXPECT_EQ(record.mtu, c.sent ? uint32_t(c.mtu) : 1500u);
    EXPECT_EQ(s.password_length, 0u);
    EXPECT_TRUE(s.password_null);
    EXPECT_EQ(s.user_length, 4u);
    ASSERT_EQ(quvNetPppoeStop(0), 0);
  }
  // An empty user name goes the same way.
  ASSERT_EQ(Start(Param("", "pw")), 0);
  EXPECT_EQ(pp::Get().user_length, 0u);
  EXPECT_EQ(pp::Get().password_length, 3u);
}

TEST_F(PppoeTest, ASecondStartIsRefusedUntilTheStopEvenAfterTheThreadEnded) {
  FailAtOnce(1);
  ASSERT_EQ(Start(Param()), 0);
  ASSERT_TRUE(events_.Wait(kQuvNetPppoeEventEnded));
  EXPECT_EQ(events_.Seen(),
            (Seen{{3, kQuvNetPppoeErrorDiscovery1}, {2, kQuvNetPppoeErrorDiscovery1}}));
  EXPECT_EQ(Start(Param()), kQuvNetPppoeErrorExists);
  ASSERT_EQ(quvNetPppoeStop(0), 0);
  EXPECT_EQ(quvNetPppoeStop(0), kQuvNetPppoeErrorNoInstance);
  pp::Script({Connected()});
  events_.Clear();
  ASSERT_EQ(Start(Param()), 0);
  EXPECT_TRUE(events_.Wait(kQuvNetPppoeEventConnected));
}

TEST_F(PppoeTest, FailureCodesFromDiscoveryStateErrorTagAndReason) {
  const struct {
    int32_t state;
    uint32_t tag;
    int32_t reason;
    uint32_t fail_request;  // a read that fails, or 0
    uint32_t code;
  } cases[] = {
      {0, 0, 0, 0, 0x80411409},
      {1, 0, 1, 0, 0x8041140A},
      {3, 0, 0, 0, 0x8041140B},
      {6, 0, 0, 0, 0x8041140D},
      {2, 0x0201, 0, 0, 0x8041140F},
      {4, 0x0202, 1, 0, 0x80411410},
      {2, 0x0203, 0, 0, 0x80411411},
      {1, 0, 2, 0, 0x80411414},
      {6, 0, 3, 0, 0x80411412},
      {2, 0x0201, 4, 0, 0x80411413},
      // Nothing names the cause: still a failure, never 0.
      {5, 0, 0, 0, 0x8041140C},
      {7, 0, 1, 0, 0x8041140C},
      {4, 0x0204, 0, 0, 0x8041140C},
      // A reason beyond those known keeps what the discovery state said.
      {3, 0, 9, 0, 0x8041140B},
      // Reads that fail.
      {0, 0, 0, nd::kIoctlPppoeGetDiscoveryState, 0x80411408},
      {2, 0x0201, 0, nd::kIoctlPppoeGetErrorTag, 0x8041140E},
      {0, 0, 0, nd::kIoctlPppGetFailureReason, 0x80411407},
      {0, 0, 0, nd::kIoctlPppGetPhase, 0x80411407},
      // The configuration calls' codes pass through: the placeholder address is refused.
      {0, 0, 0, platform::iflist::kIoctlAddAlias, 0x80411307},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " tag " << c.tag << " reason "
                                    << c.reason << " failing " << std::hex << c.fail_request);
    FailAtOnce(c.state, c.tag, c.reason);
    if (c.fail_request) nd::InjectFailure(c.fail_request, -platform::kEIO);
    events_.Clear();
    ASSERT_EQ(Start(Param()), 0);
    ASSERT_TRUE(events_.Wait(kQuvNetPppoeEventEnded));
    EXPECT_EQ(events_.Seen(), (Seen{{3, int(c.code)}, {2, int(c.code)}}));
    ASSERT_EQ(quvNetPppoeStop(0), 0);
  }
}

TEST_F(PppoeTest, AuthenticationGivesUpOnTheEleventhPoll) {
  pp::Step s;
  s.phase = nd::kPppPhaseAuthenticate;
  s.discovery_state = 6;
  s.failure_reason = 2;
  pp::Script({s});
  ASSERT_EQ(Start(Param()), 0);
  ASSERT_TRUE(events_.Wait(kQuvNetPppoeEventEnded));
  EXPECT_EQ(events_.Seen(), (Seen{{3, int32_t(0x80411414)}, {2, int32_t(0x80411414)}}));
  EXPECT_EQ(pp::Get().phase_reads, 11);
}

TEST_F(PppoeTest, StopWhileConnectingEndsWithoutAFailure) {
  pp::Script({pp::Step{}});  // establishing, for ever
  ASSERT_EQ(Start(Param()), 0);
  for (int i = 0; i < 2000 && pp::Get().phase_reads < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GE(pp::Get().phase_reads, 2);
  ASSERT_EQ(quvNetPppoeStop(0), 0);
  EXPECT_EQ(events_.Seen(), (Seen{{2, 0}}));
  EXPECT_FALSE(PppoeInterfaceExists());
}

TEST_F(PppoeTest, CleanUpTakesOnePollAndOneSecond) {
  // The clock stands still; the test moves it only while the thread sleeps.
  platform::clock::SetScale(1e-9);
  pp::Script({pp::Step{}});
  uint64_t sleeps = platform::clock::SleepCount();
  ASSERT_EQ(Start(Param()), 0);
  std::atomic<bool> stopping{false}, stopped{false};
  auto wait_sleep = [&](uint64_t n) {
    for (int i = 0; i < 10000 && platform::clock::SleepCount() < n && !stopped; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return platform::clock::SleepCount() >= n;
  };
  ASSERT_TRUE(wait_sleep(sleeps + 1));  // the first poll's sleep
  std::thread stopper([&] {
    stopping = true;
    EXPECT_EQ(quvNetPppoeStop(0), 0);
    stopped = true;
  });
  // The stop request is set first thing; give the stopper a moment to get there.
  while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int64_t start = platform::clock::MonotonicUs();
  platform::clock::Advance(1000000);    // the poll sees the stop
  EXPECT_TRUE(wait_sleep(sleeps + 2));  // the clean-up's second
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped);
  QuvNetIfRecord record{};
  if (!stopped) {
    EXPECT_EQ(quvNetGetIfList(kQuvNetIfPppoe0, &record, 1), 1);
    EXPECT_FALSE(record.flags & platform::iflist::kIfFlagUp);  // taken down before the second
  }
  platform::clock::Advance(1000000);
  stopper.join();
  EXPECT_LT(platform::clock::MonotonicUs() - start, 2100000);
  EXPECT_EQ(events_.Seen(), (Seen{{2, 0}}));
}

TEST_F(PppoeTest, ALinkThatDropsIsReportedAndCleanedUp) {
  pp::Step dead;
  dead.phase = nd::kPppPhaseDead;
  dead.discovery_state = 3;
  pp::Script({Connected(), Connected(), dead});
  ASSERT_EQ(Start(Param()), 0);
  ASSERT_TRUE(events_.Wait(kQuvNetPppoeEventEnded));
  const int code = kQuvNetPppoeErrorDiscovery3;
  EXPECT_EQ(events_.Seen(), (Seen{{1, 0}, {3, code}, {2, code}}));
  std::string routes = Routes();
  EXPECT_EQ(routes.find("default"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("224.0.0.0"), std::string::npos) << routes;
  EXPECT_EQ(Dns().primary.s_addr, 0u);
  ASSERT_EQ(quvNetPppoeStop(0), 0);

  // The peer's DNS servers cannot be read: the link is never reported connected.
  pp::Script({Connected()});
  nd::InjectFailure(nd::kIoctlPppGetDns, -platform::kEIO);
  events_.Clear();
  ASSERT_EQ(Start(Param()), 0);
  ASSERT_TRUE(events_.Wait(kQuvNetPppoeEventEnded));
  EXPECT_EQ(events_.Seen(), (Seen{{3, kQuvNetPppoeErrorDns}, {2, kQuvNetPppoeErrorDns}}));
  routes = Routes();
  EXPECT_EQ(routes.find("default"), std::string::npos) << routes;
}

// --- Start failures -----------------------------------------------------------------------------

// Holds every slot of the socket library's thread table while it lives.
class ThreadTableFull {
 public:
  ThreadTableFull() {
    for (;;) {
      auto* p = new QuvNetThreadParam{Wait, this, 0, 0, 0};
      unsigned id;
      int rc = quvNetThreadCreate(&id, p, "filler");
      if (rc != 0) {
        failure_ = rc;
        delete p;
        break;
      }
      threads_.push_back({id, p});
    }
  }
  ~ThreadTableFull() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      release_ = true;
    }
    cond_.notify_all();
    for (auto& t : threads_) {
      quvNetThreadJoin(t.first);
      delete t.second;
    }
  }
  int failure() const { return failure_; }

 private:
  static void Wait(void* argument) {
    auto* self = static_cast<ThreadTableFull*>(argument);
    std::unique_lock<std::mutex> lock(self->mutex_);
    self->cond_.wait(lock, [&] { return self->release_; });
  }
  std::mutex mutex_;
  std::condition_variable cond_;
  bool release_ = false;
  int failure_ = 0;
  std::vector<std::pair<unsigned, QuvNetThreadParam*>> threads_;
};

// Makes every new descriptor fail while it lives.
class NoDescriptors {
 public:
  NoDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest = dup(0);
    close(lowest);
    rlimit low = saved_;
    low.rlim_cur = rlim_t(lowest);
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(PppoeTest, EveryFailedStartStepLeavesNoInstance) {
  const struct {
    const char* what;
    uint32_t request;
    int32_t code;
    bool created;  // the interface existed before the failure
  } cases[] = {
      {"create", nd::kIoctlIfCreate, kQuvNetPppoeErrorCreate, false},
      {"discovery", nd::kIoctlPppoeDiscovery, kQuvNetPppoeErrorDiscoveryParam, true},
      {"mtu", platform::iflist::kIoctlSetMtu, kQuvNetPppoeErrorDiscoveryParam, true},
      {"auth", nd::kIoctlPppAuth, kQuvNetPppoeErrorAuth, true},
      {"auth failures", nd::kIoctlPppMaxAuthFailures, kQuvNetPppoeErrorAuth, true},
      {"dns request", nd::kIoctlPppDnsRequest, kQuvNetPppoeErrorDnsRequest, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nd::ClearRequests();
    nd::InjectFailure(c.request, -platform::kEIO);
    EXPECT_EQ(Start(Param("alice", "pw", 1400)), c.code);
    EXPECT_EQ(RequestSent(nd::kIoctlIfDestroy), c.created);
    EXPECT_FALSE(pp::Get().exists);
    EXPECT_FALSE(PppoeInterfaceExists());
    EXPECT_FALSE(SocketOpen("QuvNetPppoe"));
    EXPECT_EQ(quvNetPppoeStop(0), kQuvNetPppoeErrorNoInstance);
  }
  {
    SCOPED_TRACE("socket");
    int rc;
    {
      NoDescriptors none;
      rc = Start(Param());
    }
    EXPECT_EQ(rc, kQuvNetPppoeErrorSocket);
    EXPECT_EQ(quvNetPppoeStop(0), kQuvNetPppoeErrorNoInstance);
  }
  {
    SCOPED_TRACE("thread");
    ThreadTableFull full;
    ASSERT_NE(full.failure(), 0);
    EXPECT_EQ(Start(Param()), full.failure());
    EXPECT_FALSE(PppoeInterfaceExists());
    EXPECT_FALSE(SocketOpen("QuvNetPppoe"));
    EXPECT_EQ(quvNetPppoeStop(0), kQuvNetPppoeErrorNoInstance);
  }
  // Nothing was left behind: the next start runs.
  pp::Script({Connected()});
  ASSERT_EQ(Start(Param()), 0);
  EXPECT_TRUE(events_.Wait(kQuvNetPppoeEventConnected));
  EXPECT_EQ(Start(Param()), kQuvNetPppoeErrorExists);
  EXPECT_EQ(quvNetPppoeStart(kQuvNetIfEth0, kQuvNetIfPppoe0, nullptr, nullptr, 0, 0, nullptr),
            kQuvNetErrorInvalid);
}

}  // namespace
