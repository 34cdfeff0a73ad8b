// The resolver against dnsmasq in the peer namespace of the test's own network.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "net/libnet/resolver_test_support.h"

namespace {

using resolver_test::Ip;
using resolver_test::Text;

// The time-out given to every lookup, in microseconds (2 s).
constexpr int kTimeout = 2000000;

class ResolverDnsmasqTest : public resolver_test::ResolverFixture {
 protected:
  void SetUp() override {
    ResolverFixture::SetUp();
    // When the base fixture skipped or failed, there is no namespace to build on, so the rest of
    // the setup is not run.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(ns_.AddLink("eth0", "10.77.0.1/24", "10.77.0.2/24"));
    std::string conf = ns_.WriteFile("dnsmasq.conf",
                                     "no-resolv\n"
                                     "no-hosts\n"
                                     "no-daemon\n"
                                     "port=53\n"
                                     "listen-address=10.77.0.2\n"
                                     "bind-interfaces\n"
                                     "pid-file=\n"
                                     "log-queries\n"
                                     "log-facility=-\n"
                                     "local=/example.test/\n"
                                     "local-ttl=300\n"
                                     "host-record=host.example.test,10.77.0.50\n"
                                     "host-record=localhost,10.77.0.60\n");
    pid_ = ns_.StartPeer({"dnsmasq", "--conf-file=" + conf, "--user=root"});
    ASSERT_GT(pid_, 0);
    // Wait until dnsmasq accepts on port 53 before the resolver is pointed at it, so that a test's
    // first query is not sent before anything listens.
    ASSERT_TRUE(ns_.WaitPeerPort("10.77.0.2", 53));
    // The peer's dnsmasq becomes the resolver's only server.
    Servers("10.77.0.2");
  }

  // dnsmasq's log of the queries it was asked.
  std::string Log() const {
    // The log is read again on each call, so comparing two reads shows whether any query reached
    // dnsmasq in between.
    std::ifstream f(ns_.dir() + "/dnsmasq.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  pid_t pid_ = -1;
};

TEST_F(ResolverDnsmasqTest, NameToAddress) {
  struct Case {
    const char* name;
    int flags;
    const char* address;
    bool asked;
  } cases[] = {
      {"host.example.test", 0, "10.77.0.50", true},
      {"HOST.Example.TEST", 0, "10.77.0.50", true},  // the echo keeps the case asked
      {"host.example.test.", 0, "10.77.0.50", true},
      {"localhost", 0, "127.0.0.1", false},
      {"localhost.", 0, "127.0.0.1", false},
      {"LOCALHOST", 0, "10.77.0.60", true},  // only the exact spelling is answered here
      {"10.0.0.1", 0, "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    QuvNetInAddr out{};
    EXPECT_EQ(quvNetResolverStartNtoa(r_, c.name, &out, kTimeout, 0, 0), 0) << c.name;
    EXPECT_EQ(Text(out), c.address) << c.name;
  }
  // The log shows which names went out: the mixed-case spelling and "LOCALHOST" reached dnsmasq as
  // asked, while lower-case "localhost" and the numeric text were answered without a query.
  std::string log = Log();
  EXPECT_NE(log.find("query[A] HOST.Example.TEST"), std::string::npos) << log;
  EXPECT_NE(log.find("query[A] LOCALHOST"), std::string::npos) << log;
  EXPECT_EQ(log.find("query[A] localhost"), std::string::npos) << log;
  EXPECT_EQ(log.find("10.0.0.1"), std::string::npos) << log;
  // "Always query" asks for numeric text too; dnsmasq knows no such name.
  QuvNetInAddr out{};
  // With "always query" the numeric text is sent as a name; dnsmasq has no record for it and no
  // upstream server, so the lookup fails with a negative code.
  EXPECT_LT(quvNetResolverStartNtoa(r_, "10.0.0.1", &out, kTimeout, 0,
                                    kQuvNetResolverAlwaysQuery),
            0);
  EXPECT_NE(Log().find("query[A] 10.0.0.1"), std::string::npos);
}

TEST_F(ResolverDnsmasqTest, NoSuchName) {
  QuvNetInAddr out{};
  // local=/example.test/ makes dnsmasq itself answer that an unknown name under example.test does
  // not exist, and that answer maps to the no-name error.
  EXPECT_EQ(quvNetResolverStartNtoa(r_, "nothing.example.test", &out, kTimeout, 0, 0),
            kQuvNetErrorResolverNoName);
  int e = 0;
  ASSERT_EQ(quvNetResolverGetError(r_, &e), 0);
  EXPECT_EQ(e, kQuvNetErrorResolverNoName);
}

TEST_F(ResolverDnsmasqTest, AddressToName) {
  QuvNetInAddr addr = Ip("10.77.0.50");
  char name[64] = {};
  ASSERT_EQ(quvNetResolverStartAton(r_, &addr, name, sizeof name, kTimeout, 0, 0), 0);
  EXPECT_STREQ(name, "host.example.test");
  EXPECT_NE(Log().find("query[PTR] 50.0.77.10.in-addr.arpa"), std::string::npos);
}

TEST_F(ResolverDnsmasqTest, NonBlockingAndCached) {
  QuvNetInAddr out{};
  // Non-blocking start returns 0 at once; the answer arrives with the resolver-step event that
  // WaitLookup waits for.
  ASSERT_EQ(quvNetResolverStartNtoa(r_, "host.example.test", &out, kTimeout, 0,
                                    kQuvNetResolverNonBlocking),
            0);
  EXPECT_NE(WaitLookup() & kQuvNetEpollResolverStep, 0u);
  EXPECT_EQ(Error(), 0);
  EXPECT_EQ(Text(out), "10.77.0.50");
  // A snapshot of the log; the same question asked again must add nothing to it.
  std::string before = Log();
  QuvNetInAddr again{};
  ASSERT_EQ(quvNetResolverStartNtoa(r_, "host.example.test", &again, kTimeout, 0, 0), 0);
  EXPECT_EQ(Text(again), "10.77.0.50");
  EXPECT_EQ(Log(), before);  // served from the cache
}

}  // namespace
