// Fixtures of the DHCP client tests: the test's own namespace with "eth0" (no address) joined to
// "p-eth0" (10.77.0.2/24) in the peer namespace, fixed hardware addresses, IPv6 off, a callback
// that records every event with the daemon's time, and reads of the kernel's view.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "net/config/quv_netconfig.h"
#include "net/config/quv_netdhcp.h"
#include "net/libnet/netif_test_support.h"
#include "platform/clock.h"
#include "tests/support/dhcp_wire.h"

namespace dhcp_test {

using quvtest::Ipv4;

// One event of the callback, with what quvNetDhcpGetInfo answered inside it.
struct Event {
  int event;
  int code;
  int64_t at_us;
  int info_result;
  QuvNetDhcpInfo info;
};

class EventLog {
 public:
  static void Callback(void* argument, int event, int code) {
    auto* log = static_cast<EventLog*>(argument);
    Event e{event, code, platform::clock::MonotonicUs(), 0, {}};
    e.info_result = quvNetDhcpGetInfo(log->interface, &e.info);
    {
      std::lock_guard<std::mutex> lock(log->mutex_);
      log->events_.push_back(e);
    }
    log->changed_.notify_all();
  }

  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<int> Kinds() {
    std::vector<int> k;
    for (const Event& e : Events()) k.push_back(e.event);
    return k;
  }
  // Waits (real milliseconds) until `count` events of this kind have come.
  bool WaitFor(int event, int timeout_ms, int count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      int n = 0;
      for (const Event& e : events_) n += e.event == event;
      return n >= count;
    });
  }
  // Waits (real milliseconds) until `count` events of any kind have come.
  bool WaitForCount(size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return events_.size() >= count; });
  }
  // The last event of this kind (event -1 when none came).
  Event Last(int event) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->event == event) return *it;
    return Event{-1, 0, 0, 0, {}};
  }

  int interface = kQuvNetIfEth0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// The threads of this process (the dispatcher threads are seen by their number: their names are
// not applied).
inline int Threads() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

class DhcpClientFixture : public netif_test::NetifTest {
 protected:
  void SetUp() override {
    StartQuietNamespaces();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(ns_.AddLink("eth0", "", "10.77.0.2/24"));
    ASSERT_EQ(ns_.Shell(std::string("ip -n $NS link set eth0 address ") + netif_test::kEth0Mac_s +
                        " && ip -n $PEER link set p-eth0 address " + netif_test::kPeerMac_s),
              0);
  }
  void TearDown() override {
    // Real time again first: the stop's release pause must pass.
    platform::clock::Reset();
    quvNetDhcpStop(kQuvNetIfEth0);
    NetifTest::TearDown();
  }

  static QuvNetDhcpParam Param(uint32_t flags = 0, const char* hostname = "") {
    QuvNetDhcpParam p{};
    std::strncpy(p.hostname, hostname, sizeof p.hostname - 1);
    p.flags = flags;
    return p;
  }
  int Start(QuvNetDhcpParam p) {
    return quvNetDhcpStart(kQuvNetIfEth0, EventLog::Callback, &log_, 4096, 20, &p);
  }

  // The kernel's view of the test namespace.
  std::string Addresses() { return Sh("ip -n $NS -4 -o addr show dev eth0 | awk '{print $4}'"); }
  std::string Routes() { return Sh("ip -n $NS -4 route show"); }
  std::string Dns() {
    QuvNetInAddr servers[2] = {};
    quvNetGetDnsInfo(servers, 0);
    return quvtest::Ipv4Text(servers[0].s_addr) + " " + quvtest::Ipv4Text(servers[1].s_addr);
  }

  EventLog log_;
};

}  // namespace dhcp_test
