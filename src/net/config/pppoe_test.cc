// The PPPoE client over the simulated session. The daemon's clock stands still and the tests move
// it a poll (one second) at a time, once the client's thread sleeps: every poll and the clean-up's
// second are counted exactly.
#include "platform/pppoe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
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
#include "tests/support/clock_drive.h"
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
  }
  bool Has(int event) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& e : seen_)
      if (e.first == event) return true;
    return false;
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
  std::vector<std::pair<int, int>> seen_;
};

using Seen = std::vector<std::pair<int, int>>;

bool RequestSent(uint32_t request) {
  for (const auto& r : nd::Requests())
    if (r.request == request) return true;
  return false;
}

constexpr int64_t kPoll = 1000000;

// Whether a thread of this process is blocked (sleeping in the kernel).
bool Blocked(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() &&
         (stat[end + 2] == 'S' || stat[end + 2] == 'D');
}

// quvNetPppoeStop on a thread of its own. The stop is requested first thing in the call, which
// then joins the PPPoE thread: once the stopping thread is blocked the request is set.
class Stopper {
 public:
  Stopper()
      : thread_([this] {
          tid_ = pid_t(syscall(SYS_gettid));
          result_ = quvNetPppoeStop(0);
          done_ = true;
        }) {}
  ~Stopper() {
    if (thread_.joinable()) thread_.join();
  }
  bool WaitRequested() {
    for (int i = 0; i < 30000 && !done_; ++i) {
      if (tid_ && Blocked(tid_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done_;
  }
  const std::atomic<bool>& done() const { return done_; }
  int Join() {
    thread_.join();
    return result_;
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  int result_ = 0;
  std::thread thread_;
};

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
    quvtest::FreezeClock();
    // The client's thread is the one timed waiter more while it sleeps.
    sleeper_ = platform::clock::TimedWaiters() + 1;
  }
  void TearDown() override {
    Stop();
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

  // Waits (real time) until the client's thread sleeps having read the clock where it stands, or
  // `done` holds; true in the first case.
  template <class Done>
  bool Sleeping(Done done) {
    for (int i = 0; i < 30000; ++i) {
      if (done()) return false;
      if (platform::clock::TimedWaitersCurrent(sleeper_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the client neither sleeps nor ends";
    return false;
  }
  // Polls a second at a time, each once the client sleeps, until `event` is reported (at most
  // `polls` polls). True when it was.
  bool PollUntil(int event, int polls = 20) {
    for (int i = 0; i <= polls; ++i) {
      if (!Sleeping([&] { return events_.Has(event); })) return events_.Has(event);
      if (i < polls) platform::clock::Advance(kPoll);
    }
    return false;
  }
  // quvNetPppoeStop, its polls and clean-up passed a second at a time.
  int Stop() {
    Stopper stopper;
    while (Sleeping([&] { return stopper.done().load(); })) platform::clock::Advance(kPoll);
    return stopper.Join();
  }

  Events events_;
  int sleeper_ = 0;
};

TEST_F(PppoeTest, ConnectsAndInstallsTheLinksRoutesAndDns) {
  quvtest::LogCapture log;
  pp::Step establish, authenticate;
  authenticate.phase = nd::kPppPhaseAuthenticate;
  pp::Script({establish, authenticate, Connected()});
  const int64_t start = platform::clock::MonotonicUs();
  ASSERT_EQ(Start(Param("alice", "s3cret", 1454)), 0);
  ASSERT_TRUE(PollUntil(kQuvNetPppoeEventConnected));
  EXPECT_EQ(events_.Seen(), (Seen{{1, 0}}));
  EXPECT_EQ(platform::clock::MonotonicUs(), start + 2 * kPoll);  // at the third poll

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
  ASSERT_EQ(Stop(), 0);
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
  ASSERT_TRUE(PollUntil(kQuvNetPppoeEventConnected));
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
    ASSERT_EQ(Stop(), 0);
  }
  // An empty user name goes the same way.
  ASSERT_EQ(Start(Param("", "pw")), 0);
  EXPECT_EQ(pp::Get().user_length, 0u);
  EXPECT_EQ(pp::Get().password_length, 3u);
}

TEST_F(PppoeTest, ASecondStartIsRefusedUntilTheStopEvenAfterTheThreadEnded) {
  FailAtOnce(1);
  ASSERT_EQ(Start(Param()), 0);
  ASSERT_TRUE(PollUntil(kQuvNetPppoeEventEnded));
  EXPECT_EQ(events_.Seen(),
            (Seen{{3, kQuvNetPppoeErrorDiscovery1}, {2, kQuvNetPppoeErrorDiscovery1}}));
  EXPECT_EQ(Start(Param()), kQuvNetPppoeErrorExists);
  ASSERT_EQ(Stop(), 0);
  EXPECT_EQ(quvNetPppoeStop(0), kQuvNetPppoeErrorNoInstance);
  pp::Script({Connected()});
  events_.Clear();
  ASSERT_EQ(Start(Param()), 0);
  EXPECT_TRUE(PollUntil(kQuvNetPppoeEventConnected));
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
    ASSERT_TRUE(PollUntil(kQuvNetPppoeEventEnded));
    EXPECT_EQ(events_.Seen(), (Seen{{3, int(c.code)}, {2, int(c.code)}}));
    ASSERT_EQ(Stop(), 0);
  }
}

// A peer that keeps authenticating: polls a second apart, one instant short of each nothing is
// read; the eleventh gives up, and the clean-up ends the thread a second later.
TEST_F(PppoeTest, AuthenticationGivesUpOnTheEleventhPoll) {
  pp::Step s;
  s.phase = nd::kPppPhaseAuthenticate;
  s.discovery_state = 6;
  s.failure_reason = 2;
  pp::Script({s});
  const int64_t start = platform::clock::MonotonicUs();
  ASSERT_EQ(Start(Param()), 0);
  auto failed = [&] { return events_.Has(kQuvNetPppoeEventFailed); };
  for (int poll = 1; poll <= 10; ++poll) {
    SCOPED_TRACE(poll);
    ASSERT_TRUE(Sleeping(failed));
    EXPECT_EQ(pp::Get().phase_reads, poll);
    platform::clock::Advance(kPoll - 1);
    ASSERT_TRUE(Sleeping(failed));
    EXPECT_EQ(pp::Get().phase_reads, poll);
    platform::clock::Advance(1);
  }
  ASSERT_TRUE(Sleeping([] { return false; }));  // the clean-up's second
  EXPECT_EQ(pp::Get().phase_reads, 11);
  EXPECT_EQ(platform::clock::MonotonicUs(), start + 10 * kPoll);
  EXPECT_EQ(events_.Seen(), (Seen{{3, int32_t(0x80411414)}}));
  platform::clock::Advance(kPoll - 1);
  ASSERT_TRUE(Sleeping([] { return false; }));
  EXPECT_FALSE(events_.Has(kQuvNetPppoeEventEnded));
  platform::clock::Advance(1);
  ASSERT_TRUE(PollUntil(kQuvNetPppoeEventEnded, 0));
  EXPECT_EQ(events_.Seen(), (Seen{{3, int32_t(0x80411414)}, {2, int32_t(0x80411414)}}));
  EXPECT_EQ(pp::Get().phase_reads, 11);
}

TEST_F(PppoeTest, StopWhileConnectingEndsWithoutAFailure) {
  pp::Script({pp::Step{}});  // establishing, for ever
  ASSERT_EQ(Start(Param()), 0);
  auto never = [] { return false; };
  ASSERT_TRUE(Sleeping(never));
  EXPECT_EQ(pp::Get().phase_reads, 1);
  platform::clock::Advance(kPoll);
  ASSERT_TRUE(Sleeping(never));
  EXPECT_EQ(pp::Get().phase_reads, 2);
  ASSERT_EQ(Stop(), 0);
  EXPECT_EQ(events_.Seen(), (Seen{{2, 0}}));
  EXPECT_FALSE(PppoeInterfaceExists());
}

// A stop is seen at the next poll; the interface goes down, and a second later the thread ends
// and the stop returns.
TEST_F(PppoeTest, CleanUpTakesOnePollAndOneSecond) {
  pp::Script({pp::Step{}});
  ASSERT_EQ(Start(Param()), 0);
  auto never = [] { return false; };
  ASSERT_TRUE(Sleeping(never));  // the first poll's sleep
  const int64_t start = platform::clock::MonotonicUs();
  Stopper stopper;
  ASSERT_TRUE(stopper.WaitRequested());
  EXPECT_FALSE(stopper.done());
  platform::clock::Advance(kPoll);  // the poll sees the stop
  ASSERT_TRUE(Sleeping([&] { return stopper.done().load(); }));  // the clean-up's second
  EXPECT_EQ(pp::Get().phase_reads, 2);
  QuvNetIfRecord record{};
  EXPECT_EQ(quvNetGetIfList(kQuvNetIfPppoe0, &record, 1), 1);
  EXPECT_FALSE(record.flags & platform::iflist::kIfFlagUp);  // taken down before the second
  platform::clock::Advance(kPoll - 1);
  ASSERT_TRUE(Sleeping([&] { return stopper.done().load(); }));
  EXPECT_FALSE(stopper.done());
  platform::clock::Advance(1);
  EXPECT_EQ(stopper.Join(), 0);
  EXPECT_EQ(platform::clock::MonotonicUs() - start, 2 * kPoll);
  EXPECT_EQ(events_.Seen(), (Seen{{2, 0}}));
}

TEST_F(PppoeTest, ALinkThatDropsIsReportedAndCleanedUp) {
  pp::Step dead;
  dead.phase = nd::kPppPhaseDead;
  dead.discovery_state = 3;
  pp::Script({Connected(), Connected(), dead});
  ASSERT_EQ(Start(Param()), 0);
  ASSERT_TRUE(PollUntil(kQuvNetPppoeEventEnded));
  const int code = kQuvNetPppoeErrorDiscovery3;
  EXPECT_EQ(events_.Seen(), (Seen{{1, 0}, {3, code}, {2, code}}));
  std::string routes = Routes();
  EXPECT_EQ(routes.find("default"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("224.0.0.0"), std::string::npos) << routes;
  EXPECT_EQ(Dns().primary.s_addr, 0u);
  ASSERT_EQ(Stop(), 0);

  // The peer's DNS servers cannot be read: the link is never reported connected.
  pp::Script({Connected()});
  nd::InjectFailure(nd::kIoctlPppGetDns, -platform::kEIO);
  events_.Clear();
  ASSERT_EQ(Start(Param()), 0);
  ASSERT_TRUE(PollUntil(kQuvNetPppoeEventEnded));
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
  EXPECT_TRUE(PollUntil(kQuvNetPppoeEventConnected));
  EXPECT_EQ(Start(Param()), kQuvNetPppoeErrorExists);
  EXPECT_EQ(quvNetPppoeStart(kQuvNetIfEth0, kQuvNetIfPppoe0, nullptr, nullptr, 0, 0, nullptr),
            kQuvNetErrorInvalid);
}

}  // namespace
