// The fixture of connection control's tests: the test's own namespace with "eth0" and "wlan0"
// (no address) joined to "p-eth0" (10.77.0.2/24) and "p-wlan0" (10.78.0.2/24) in the peer
// namespace, fixed hardware addresses, IPv6 off, simulated drivers reset, the network switch in
// the test's hand, connection control started with a callback that records every event with the
// daemon's time, and dnsmasq on both links when a test asks for it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "net/ctl/netctl_internal.h"
#include "net/ctl/quv_netctl.h"
#include "net/libnet/netif_test_support.h"
#include "platform/clock.h"
#include "platform/ether.h"
#include "platform/net_dnsrecord.h"
#include "platform/netdrv.h"
#include "platform/pppoe.h"
#include "platform/wlan.h"
#include "tools/regwriter.h"

namespace netctl_test {

using netif_test::Ip;
namespace nd = platform::netdrv;
namespace pw = platform::wlan;

inline constexpr char kWlan0Mac[] = "02:11:22:33:44:41";

// One callback: the transition, its event and error, and when it came.
struct Event {
  int previous, state, event, error;
  int64_t at_us;
  uint64_t sleeps;  // sleeps begun in the process by then
};

class Events {
 public:
  static void Handler(int previous, int state, int event, int error, int, void* argument) {
    auto* self = static_cast<Events*>(argument);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->events_.push_back({previous, state, event, error, platform::clock::MonotonicUs(),
                               platform::clock::SleepCount()});
    }
    self->changed_.notify_all();
  }

  std::vector<Event> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // (previous, state, event) of each callback.
  std::vector<std::vector<int>> Transitions() {
    std::vector<std::vector<int>> t;
    for (const Event& e : All()) t.push_back({e.previous, e.state, e.event});
    return t;
  }
  // Waits (real seconds) until `count` callbacks of this new state and event have come.
  bool Wait(int state, int event, int count = 1, int seconds = 20) {
    return WaitUntil(
        [&](const std::vector<Event>& all) {
          int n = 0;
          for (const Event& e : all) n += e.state == state && e.event == event;
          return n >= count;
        },
        seconds);
  }
  bool WaitUntil(const std::function<bool(const std::vector<Event>&)>& done, int seconds = 20) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return done(events_); });
  }
  // The last callback with this new state and event (event -1 when none).
  Event Last(int state, int event) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->state == state && it->event == event) return *it;
    return Event{0, 0, -1, 0, 0, 0};
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// The network switch as the tests set it.
inline std::atomic<int> g_switch{1};
inline int TestSwitch(int* out) {
  *out = g_switch.load();
  return 0;
}

class NetCtlTest : public netif_test::NetifTest {
 protected:
  void SetUp() override {
    StartQuietNamespaces();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(ns_.AddLink("eth0", "", "10.77.0.2/24"));
    ASSERT_TRUE(ns_.AddLink("wlan0", "", "10.78.0.2/24"));
    ASSERT_EQ(ns_.Shell(std::string("ip -n $NS link set eth0 address ") + netif_test::kEth0Mac_s +
                        " && ip -n $PEER link set p-eth0 address " + netif_test::kPeerMac_s +
                        " && ip -n $NS link set wlan0 address " + kWlan0Mac),
              0);
    ResetDevices();
    QuvNetInAddr none[2] = {};
    quvNetSetDnsInfoToKernel(none, 0);
    g_switch = 1;
    netctl::SetSwitchReader(TestSwitch);
    ASSERT_EQ(quvNetCtlInitHul(0x8000, 20, 0x8000, 20), 0);
    started_ = true;
    ASSERT_EQ(quvNetCtlRegisterCallbackHul(Events::Handler, &events_, &callback_id_), 0);
  }
  void TearDown() override {
    if (started_) quvNetCtlTermHul();
    netctl::SetSwitchReader(nullptr);
    ResetDevices();
    platform::clock::Reset();
    NetifTest::TearDown();
  }
  // Starts connection control again on a clock of this scale (the clock is rescaled only while
  // none of its threads runs).
  void RestartScaled(double scale) {
    ASSERT_EQ(quvNetCtlTermHul(), 0);
    // Term may have reported its disconnect request (0 to 0, event 1): the test starts afresh.
    events_.Clear();
    platform::clock::SetScale(scale);
    ASSERT_EQ(quvNetCtlInitHul(0x8000, 20, 0x8000, 20), 0);
    ASSERT_EQ(quvNetCtlRegisterCallbackHul(Events::Handler, &events_, &callback_id_), 0);
  }
  // The threads in a timed wait of the daemon's clock once both context threads wait, idle, on a
  // clock that stands still (real time, bounded).
  static int WaitersAtRest() {
    for (int i = 0; i < 2000 && platform::clock::TimedWaiters() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return platform::clock::TimedWaiters();
  }
  static void ResetDevices() {
    nd::Reset();
    platform::ether::Reset();
    pw::Reset();
    platform::pppoe::Reset();
  }

  // dnsmasq on both links: 10.77.0.50-60 on the wire, 10.78.0.50-60 over the air, each link's
  // peer its router and DNS server.
  pid_t StartDnsmasq() {
    std::string conf = ns_.WriteFile(
        "dnsmasq.conf",
        "no-resolv\nno-hosts\nno-daemon\nport=0\ninterface=p-eth0\ninterface=p-wlan0\n"
        "bind-interfaces\npid-file=\ndhcp-authoritative\nno-ping\nlog-dhcp\nlog-facility=-\n"
        "dhcp-range=set:wire,10.77.0.50,10.77.0.60,255.255.255.0,2m\n"
        "dhcp-range=set:air,10.78.0.50,10.78.0.60,255.255.255.0,2m\n"
        "dhcp-option=tag:wire,option:router,10.77.0.2\n"
        "dhcp-option=tag:wire,option:dns-server,10.77.0.2\n"
        "dhcp-option=tag:air,option:router,10.78.0.2\n"
        "dhcp-option=tag:air,option:dns-server,10.78.0.2\n"
        "dhcp-leasefile=" + ns_.dir() + "/dnsmasq.leases\n");
    return ns_.StartPeer({"dnsmasq", "--conf-file=" + conf, "--user=root"});
  }

  // Settings of a wired connection by DHCP.
  static QuvNetCtlSettings Wired(int ip_config = kQuvNetCtlIpDhcp) {
    QuvNetCtlSettings s{};
    s.device = kQuvNetCtlDeviceWired;
    s.ip_config = ip_config;
    return s;
  }
  // A static configuration on either device.
  static QuvNetCtlSettings Static(QuvNetCtlSettings s, const char* address, const char* gateway,
                                  const char* dns) {
    s.ip_config = kQuvNetCtlIpStatic;
    std::strcpy(s.ip_address, address);
    std::strcpy(s.netmask, "255.255.255.0");
    std::strcpy(s.default_route, gateway);
    std::strcpy(s.primary_dns, dns);
    return s;
  }
  static QuvNetCtlSettings Wireless(const char* ssid, int security = 0, const char* key = "") {
    QuvNetCtlSettings s{};
    s.device = kQuvNetCtlDeviceWireless;
    std::strcpy(s.ssid, ssid);
    s.security = security;
    std::strcpy(s.key, key);
    return s;
  }

  // Every key that a connection chosen by name reads from the registry, with empty or zero
  // values, the `changes` in their place.
  static std::vector<quvtools::RegEntry> RegistrySettings(
      int device, const std::vector<quvtools::RegEntry>& changes) {
    bool wired = device == kQuvNetCtlDeviceWired;
    auto key = [&](uint32_t wired_key, uint32_t wireless_key) {
      return wired ? wired_key : wireless_key;
    };
    std::vector<quvtools::RegEntry> all = {
        quvtools::IntEntry(0x34F754E3, 0),  // by name
        quvtools::IntEntry(0xB80421EE, device),
        quvtools::StrEntry(0x34F052E3, ""),  // network name and security, for either device
        quvtools::IntEntry(0xD063A3F0, 0),
        quvtools::IntEntry(key(0xD064A9F0, 0xD063E1F1), 0),
        quvtools::IntEntry(key(0xB80927EE, 0xB80340EF), 0),
        quvtools::StrEntry(key(0x7839CC7D, 0x093E8E51), ""),
        quvtools::StrEntry(key(0x30092B6C, 0x34F033E0), ""),
        quvtools::StrEntry(key(0x34FA5EE3, 0xFA4D8320), ""),
        quvtools::StrEntry(key(0xD069A0F0, 0x47FD4418), ""),
        quvtools::StrEntry(key(0x09336E2D, 0xF73A7D21), ""),
        quvtools::StrEntry(key(0xFA47E024, 0x3003476B), ""),
        quvtools::IntEntry(key(0x69B5F4A5, 0x09390C25), 0),
        quvtools::StrEntry(key(0x337828C4, 0x33724DCD), ""),
        quvtools::StrEntry(key(0x47F7221D, 0x7833A477), ""),
        quvtools::IntEntry(key(0x3035266C, 0x34F0D3E2), 0),
        quvtools::StrEntry(key(0x34C651E3, 0xFA4D6326), ""),
        quvtools::IntEntry(key(0xD055A2F0, 0x47FDA41E), 0),
    };
    for (const quvtools::RegEntry& c : changes)
      for (quvtools::RegEntry& e : all)
        if (e.id == c.id) e = c;
    return all;
  }

  // Writes the registry and loads it (only while no other thread reads it: the context threads
  // read the switch through the test's reader).
  void LoadRegistry(const std::vector<quvtools::RegEntry>& entries) {
    quvtools::RegImage image;
    image.entries = entries;
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    ASSERT_EQ(quvRegMgrModuleStart(), 0);
  }

  // How many requests with this control code reached the drivers.
  static int Requests(uint32_t code) {
    int n = 0;
    for (const nd::Request& r : nd::Requests()) n += r.code == code;
    return n;
  }
  static int State() {
    int s = -1;
    EXPECT_EQ(quvNetCtlGetStateHul(&s), 0);
    return s;
  }
  static std::string Info(int code, int32_t* rc = nullptr) {
    QuvNetCtlInfo info;
    int32_t r = quvNetCtlGetInfoHul(code, &info);
    if (rc) *rc = r;
    return r == 0 ? std::string(info.address) : "";
  }
  static int32_t InfoResult(int code) {
    QuvNetCtlInfo info;
    return quvNetCtlGetInfoHul(code, &info);
  }
  static int32_t InfoValue(int code) {
    QuvNetCtlInfo info;
    EXPECT_EQ(quvNetCtlGetInfoHul(code, &info), 0) << code;
    return info.value;
  }
  std::string Addresses(const char* dev) {
    return Sh(std::string("ip -n $NS -4 -o addr show dev ") + dev + " | awk '{print $4}'");
  }
  std::string Routes() { return Sh("ip -n $NS -4 route show"); }
  static QuvNetDnsRecord Dns() {
    QuvNetDnsRecord r{};
    platform::net::DnsRecordRead(&r);
    return r;
  }
  // Disconnects and waits for the disconnected callback.
  void Disconnect() {
    size_t before = events_.All().size();
    ASSERT_EQ(quvNetCtlDisconnectHul(), 0);
    ASSERT_TRUE(events_.WaitUntil([&](const std::vector<Event>& all) {
      for (size_t i = before; i < all.size(); ++i)
        if (all[i].state == 0 && all[i].event == kQuvNetCtlEventDisconnected) return true;
      return false;
    }));
  }

  Events events_;
  int callback_id_ = -1;
  bool started_ = false;
};

}  // namespace netctl_test
