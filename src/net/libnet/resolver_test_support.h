// Shared by the resolver's tests: a network namespace of the test's own (port 53 is free there),
// a root of its own (the library's start reads "/etc/resolv.conf" there), a pool and a resolver,
// the kernel's DNS record, a daemon clock that only the test moves, and a wait that runs
// non-blocking lookups.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "net/libnet/quv_net.h"
#include "platform/clock.h"
#include "tests/support/netns.h"
#include "tests/support/temp_root.h"

namespace resolver_test {

inline QuvNetInAddr Ip(const std::string& dotted) {
  QuvNetInAddr a{};
  inet_pton(AF_INET, dotted.c_str(), &a.s_addr);
  return a;
}

inline std::string Text(QuvNetInAddr a) {
  char buf[16];
  return inet_ntop(AF_INET, &a.s_addr, buf, sizeof buf) ? buf : "?";
}

// Waits up to `ms` of real time for done() (a bound for a test that has gone wrong, never a
// measurement).
template <class Done>
bool WaitReal(Done done, int ms = 10000) {
  for (int i = 0; i < ms && !done(); ++i) usleep(1000);
  return done();
}

class ResolverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!ns_.Start(&why)) {
      GTEST_SKIP() << why;
    }
    // The daemon's clock stands still: no attempt times out because the machine is busy, only
    // when the test moves the clock. Should a lookup wait for a time that the test never gives,
    // the watchdog moves the clock on by the hour after 30 s of real time, so that the test ends
    // (and fails on what it checks) instead of hanging.
    platform::clock::SetScale(1e-9);
    watchdog_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(watchdog_mutex_);
      if (watchdog_cond_.wait_for(lock, std::chrono::seconds(30), [this] { return stop_; }))
        return;
      while (!watchdog_cond_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stop_; }))
        platform::clock::Advance(3600LL * 1000000);
    });
    ASSERT_EQ(quvNetInit(), 0);
    pool_ = quvNetPoolCreate("test_dns_pool", 16384, 0);
    ASSERT_GE(pool_, 0);
    ASSERT_EQ(quvNetSetDnsInfo(nullptr, 0), 0);
    ASSERT_EQ(quvNetClearDnsCache(nullptr), 0);
    r_ = quvNetResolverCreate("test_resolver", pool_, 0);
    ASSERT_GE(r_, 0);
  }
  void TearDown() override {
    if (r_ >= 0) {
      quvNetResolverAbort(r_, 0);
      EXPECT_EQ(quvNetResolverDestroy(r_), 0);
    }
    if (pool_ >= 0) {
      EXPECT_EQ(quvNetPoolDestroy(pool_), 0);
    }
    QuvNetInAddr none[2] = {};
    quvNetSetDnsInfoToKernel(none, 0);
    quvNetClearDnsCache(nullptr);
    if (watchdog_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(watchdog_mutex_);
        stop_ = true;
      }
      watchdog_cond_.notify_all();
      watchdog_.join();
    }
    ns_.Stop();
  }

  void Servers(const std::string& a, const std::string& b = "") {
    QuvNetInAddr s[2] = {Ip(a), b.empty() ? QuvNetInAddr{} : Ip(b)};
    ASSERT_EQ(quvNetSetDnsInfoToKernel(s, 0), 0);
  }

  // Runs a started non-blocking lookup through event waits until its record comes back.
  // Returns the record's events (0 when nothing came within `limit_us` of daemon time).
  uint32_t WaitLookup(int64_t limit_us = 10000000) {
    int ep = quvNetEpollCreate("test_resolver_wait", 0);
    EXPECT_GE(ep, 0);
    QuvNetEpollEvent ev{};
    ev.events = kQuvNetEpollIn;
    ev.data.u32 = 0x5EED;
    EXPECT_EQ(quvNetEpollControl(ep, kQuvNetEpollAdd, r_, &ev), 0);
    uint32_t events = 0;
    QuvNetEpollEvent out[2];
    int n = quvNetEpollWait(ep, out, 2, int(limit_us));
    for (int i = 0; i < n; ++i) {
      if (out[i].descriptor == uint64_t(r_)) {
        EXPECT_EQ(out[i].data.u32, 0x5EEDu);
        events = out[i].events;
      }
    }
    quvNetEpollDestroy(ep);
    return events;
  }

  int Error() {
    int e = 1;
    EXPECT_EQ(quvNetResolverGetError(r_, &e), 0);
    return e;
  }

  quvtest::TempRoot root_;
  quvtest::NetNs ns_;
  int pool_ = -1;
  int r_ = -1;
  std::thread watchdog_;
  std::mutex watchdog_mutex_;
  std::condition_variable watchdog_cond_;
  bool stop_ = false;
};

}  // namespace resolver_test
