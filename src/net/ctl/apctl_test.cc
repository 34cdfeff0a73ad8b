// Access-point control in the test's own namespace: "wlan1" is a veth end whose peer "p-wlan1"
// sits in the peer namespace, where stations live; "eth0" and "wlan0" are veth ends that tests
// give the addresses of a connection. The simulated wireless driver answers the access point's
// start and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "net/config/quv_netconfig.h"
#include "net/config/quv_netdhcp.h"
#include "net/ctl/apctl_internal.h"
#include "net/ctl/quv_netapctl.h"
#include "net/libnet/netif_test_support.h"
#include "platform/clock.h"
#include "platform/iflist.h"
#include "platform/netdrv.h"
#include "platform/wlan.h"
#include "tools/regwriter.h"

namespace {

namespace nd = platform::netdrv;
using netif_test::Capture;

constexpr char kWlan1Mac[] = "02:44:00:00:00:01";
constexpr uint8_t kWlan1MacBytes[6] = {0x02, 0x44, 0x00, 0x00, 0x00, 0x01};
constexpr int kWaitMs = 20000;

// One transition as the callbacks saw it, with what the information call answered inside.
struct Seen {
  int previous, state, event, error;
  int info_rc;
  QuvNetApctlInfo info;
};

struct Step {
  int previous, state, event, error;
};

class Recorder {
 public:
  static void Callback(int previous, int state, int event, int error, int zero, void* argument) {
    auto* self = static_cast<Recorder*>(argument);
    Seen s{previous, state, event, error, 0, {}};
    s.info_rc = quvNetApctlGetInfoHul(&s.info);
    EXPECT_EQ(zero, 0);
    if (self->on_step) self->on_step(s);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->seen_.push_back(s);
    }
    self->changed_.notify_all();
  }
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // Waits until the transitions after those already taken are `steps` (and takes them).
  ::testing::AssertionResult Expect(const std::vector<Step>& steps, int timeout_ms = kWaitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return seen_.size() >= taken_ + steps.size(); });
    std::string got;
    for (size_t i = taken_; i < seen_.size(); ++i)
      got += Text({seen_[i].previous, seen_[i].state, seen_[i].event, seen_[i].error});
    std::string want;
    for (const Step& s : steps) want += Text(s);
    if (got.substr(0, want.size()) != want || seen_.size() < taken_ + steps.size())
      return ::testing::AssertionFailure() << "wanted " << want << " got " << got;
    taken_ += steps.size();
    return ::testing::AssertionSuccess();
  }
  // The transition `back` steps before the last taken one (0: the last).
  Seen Taken(size_t back = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.at(taken_ - 1 - back);
  }
  // Runs on the access-point thread at each transition, before the next state's work.
  std::function<void(const Seen&)> on_step;

 private:
  static std::string Text(const Step& s) {
    char b[64];
    std::snprintf(b, sizeof b, "(%d>%d e%d 0x%x)", s.previous, s.state, s.event, unsigned(s.error));
    return b;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  size_t taken_ = 0;
};

// The switch as tests set it (the registry cannot change under a running thread).
std::atomic<int> g_switch{1};
int TestSwitch() {
  return g_switch.load();
}

const std::vector<Step> kStart = {{0, 1, 1, 0}, {1, 2, 2, 0}, {2, 3, 3, 0}};
const std::vector<Step> kStop = {{3, 0, 0, 0}};

QuvNetApctlSettings Given(const char* ssid, int security, const char* key, int dhcp = 0,
                          uint8_t option = 0) {
  QuvNetApctlSettings s{};
  std::snprintf(s.ssid, sizeof s.ssid, "%s", ssid);
  s.security = security;
  std::snprintf(s.key, sizeof s.key, "%s", key);
  s.dhcp_server = dhcp;
  s.start_option = option;
  return s;
}

class ApctlTest : public netif_test::NetifTest {
 protected:
  void SetUp() override {
    StartQuietNamespaces();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(ns_.AddLink("eth0", "", "10.77.0.2/24"));
    ASSERT_TRUE(ns_.AddLink("wlan0", "", ""));
    ASSERT_TRUE(ns_.AddLink("wlan1", "", ""));
    ASSERT_EQ(ns_.Shell(std::string("ip -n $NS link set wlan1 address ") + kWlan1Mac +
                        " && ip -n $NS link set wlan1 down"),
              0);
    platform::wlan::Reset();
    nd::Reset();
    g_switch = 1;
    WriteRegistry({});
  }
  void TearDown() override {
    quvNetApctlTermHul();
    apctl::SetSwitchReader(nullptr);
    platform::wlan::Reset();
    nd::Reset();
    platform::clock::Reset();
    NetifTest::TearDown();
  }

  // The access point's keys and the three switches but `omit`, then `extra` (which may override
  // them). Loaded while no thread reads the registry.
  void WriteRegistry(std::vector<quvtools::RegEntry> extra, std::vector<uint32_t> omit = {}) {
    quvtools::RegImage image;
    std::vector<quvtools::RegEntry> all = {
        quvtools::StrEntry(kQuvRegKeyApSsid, "QuvYolAP"),
        quvtools::StrEntry(kQuvRegKeyApKey, "a-wpa2-passphrase"),
        quvtools::IntEntry(kQuvRegKeyApStartOption, 0),
        quvtools::IntEntry(kQuvRegKeyApSwitch, 1),
        quvtools::IntEntry(kQuvRegKeyRemoteWake, 1),
        quvtools::IntEntry(kQuvRegKeyServiceSwitch, 1),
    };
    for (auto& e : all)
      if (std::find(omit.begin(), omit.end(), e.id) == omit.end()) image.entries.push_back(e);
    for (auto& e : extra) {
      bool replaced = false;
      for (auto& have : image.entries)
        if (have.id == e.id) have = e, replaced = true;
      if (!replaced) image.entries.push_back(e);
    }
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    ASSERT_EQ(quvRegMgrModuleStart(), 0);
  }

  // Starts access-point control with the switch read from the registry, or as the test sets it.
  void Init(bool registry_switch = false) {
    apctl::SetSwitchReader(registry_switch ? nullptr : TestSwitch);
    ASSERT_EQ(quvNetApctlInitHul(0x8000, 20), 0);
    int id = -1;
    ASSERT_EQ(quvNetApctlRegisterCallbackHul(Recorder::Callback, &recorder_, &id), 0);
    EXPECT_EQ(id, 0);
  }

  std::string Wlan1() { return Sh("ip -n $NS -4 -o addr show dev wlan1"); }
  bool Wlan1Up() { return Sh("ip -n $NS -o link show dev wlan1").find(",UP") != std::string::npos; }
  int ApStarts() {
    int n = 0;
    for (const auto& r : nd::Requests()) n += r.code == nd::kWlanApStart;
    return n;
  }
  // The access point is gone with its address, its interface and its DHCP server.
  void ExpectAllDown() {
    EXPECT_FALSE(platform::wlan::Get().ap_running);
    EXPECT_EQ(Wlan1(), "");
    EXPECT_FALSE(Wlan1Up());
    EXPECT_EQ(quvNetDhcpdStop(kQuvNetIfWlan1), kQuvNetDhcpErrorNotRunning);
  }

  Recorder recorder_;
};

// The registry's settings: a WPA2 access point at 192.168.52.1/24 with its DHCP server, which a
// busybox station behind wlan1 takes an address from; a stop takes everything down again.
TEST_F(ApctlTest, RegistrySettingsStartAWpa2AccessPointThatServesAStation) {
  Init(true);
  QuvNetApctlInfo info;
  EXPECT_EQ(quvNetApctlGetInfoHul(&info), kQuvNetApctlErrorNotAvailable);
  ASSERT_EQ(quvNetApctlStartHul(), 0);
  EXPECT_EQ(quvNetApctlStartHul(), kQuvNetApctlErrorBusy);
  ASSERT_TRUE(recorder_.Expect(kStart));
  int state = -1;
  ASSERT_EQ(quvNetApctlGetStateHul(&state), 0);
  EXPECT_EQ(state, kQuvNetApctlStateStarted);

  auto ap = platform::wlan::Get();
  EXPECT_TRUE(ap.ap_running);
  EXPECT_EQ(ap.ap_ssid, "QuvYolAP");
  EXPECT_EQ(ap.ap_security, nd::kWlanSecurityWpa2);
  EXPECT_NE(Wlan1().find("inet 192.168.52.1/24"), std::string::npos) << Wlan1();
  EXPECT_TRUE(Wlan1Up());

  ASSERT_EQ(quvNetApctlGetInfoHul(&info), 0);
  EXPECT_STREQ(info.ssid, "QuvYolAP");
  EXPECT_EQ(info.security, 6);
  EXPECT_EQ(info.dhcp_server, 1);
  EXPECT_EQ(0, std::memcmp(info.bssid, kWlan1MacBytes, 6));
  EXPECT_EQ(info.channel, ap.ap_channel);
  EXPECT_STREQ(info.address, "192.168.52.1");
  EXPECT_STREQ(info.netmask, "255.255.255.0");

  std::string out = ns_.dir() + "/udhcpc.out";
  std::string script = ns_.WriteFile(
      "udhcpc.sh", "#!/bin/sh\necho \"$1 $ip $subnet\" >> " + out +
                       "\n[ \"$1\" = bound ] && ip addr add $ip/$subnet dev $interface\nexit 0\n");
  ASSERT_EQ(ns_.Shell("chmod 755 " + script), 0);
  ASSERT_EQ(ns_.Shell("ip netns exec $PEER busybox udhcpc -f -q -n -i p-wlan1 -t 20 -T 1 -s " +
                      script + " > /dev/null 2>&1"),
            0);
  EXPECT_NE(Sh("cat " + out).find("bound 192.168.52.2 255.255.255.0"), std::string::npos)
      << Sh("cat " + out);
  EXPECT_EQ(ns_.Shell("ip netns exec $PEER ping -q -c 1 -W 2 192.168.52.1 > /dev/null"), 0);

  ASSERT_EQ(quvNetApctlStopHul(), 0);
  ASSERT_TRUE(recorder_.Expect(kStop));
  ExpectAllDown();
  EXPECT_EQ(quvNetApctlGetInfoHul(&info), kQuvNetApctlErrorNotAvailable);
  // Idle again: a new start is taken.
  ASSERT_EQ(quvNetApctlStartHul(), 0);
  ASSERT_TRUE(recorder_.Expect(kStart));
}

// The access point's network moves one up when the connection's network (each side under its
// own netmask) is 192.168.52.0; the wireless connection counts when the wired one has no address.
TEST_F(ApctlTest, TheAddressAvoidsTheConnectedNetwork) {
  Init();
  struct Case {
    const char* eth0;
    const char* wlan0;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, "192.168.52.1/24"},
      {"192.168.52.20/24", nullptr, "192.168.53.1/24"},
      {"192.168.52.20/16", nullptr, "192.168.52.1/24"},
      {"192.168.53.20/24", nullptr, "192.168.52.1/24"},
      {nullptr, "192.168.52.7/24", "192.168.53.1/24"},
      {"10.0.0.5/8", "192.168.52.7/24", "192.168.52.1/24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.eth0 ? c.eth0 : "-") + " " + (c.wlan0 ? c.wlan0 : "-"));
    ASSERT_EQ(ns_.Shell("ip -n $NS addr flush dev eth0 && ip -n $NS addr flush dev wlan0"), 0);
    if (c.eth0) {
      ASSERT_EQ(ns_.Shell(std::string("ip -n $NS addr add ") + c.eth0 + " dev eth0"), 0);
    }
    if (c.wlan0) {
      ASSERT_EQ(ns_.Shell(std::string("ip -n $NS addr add ") + c.wlan0 + " dev wlan0"), 0);
    }
    QuvNetApctlSettings s = Given("Moving", 0, "");
    ASSERT_EQ(quvNetApctlStartConfHul(&s), 0);
    ASSERT_TRUE(recorder_.Expect(kStart));
    EXPECT_NE(Wlan1().find(std::string("inet ") + c.expected), std::string::npos) << Wlan1();
    std::string address(c.expected, std::strchr(c.expected, '/'));
    EXPECT_EQ(address, recorder_.Taken().info.address);
    ASSERT_EQ(quvNetApctlStopHul(), 0);
    ASSERT_TRUE(recorder_.Expect(kStop));
  }
}

// The driver's refusal of a start option costs one more start without it; a second refusal,
// or any other error, ends the start.
TEST_F(ApctlTest, AStartOptionTheDriverRefusesIsDroppedOnce) {
  Init();
  platform::wlan::SetSupportedApOptions(0x01);
  QuvNetApctlSettings s = Given(
      "Optional", 5, "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef", 0, 0x03);
  ASSERT_EQ(quvNetApctlStartConfHul(&s), 0);
  ASSERT_TRUE(recorder_.Expect(kStart));
  EXPECT_EQ(platform::wlan::Get().ap_option, 0);
  EXPECT_EQ(platform::wlan::Get().ap_security, nd::kWlanSecurityWpa2);
  EXPECT_EQ(ApStarts(), 2);
  ASSERT_EQ(quvNetApctlStopHul(), 0);
  ASSERT_TRUE(recorder_.Expect(kStop));

  // An option the driver takes goes through as it is.
  s.start_option = 0x01;
  nd::ClearRequests();
  ASSERT_EQ(quvNetApctlStartConfHul(&s), 0);
  ASSERT_TRUE(recorder_.Expect(kStart));
  EXPECT_EQ(platform::wlan::Get().ap_option, 0x01);
  EXPECT_EQ(ApStarts(), 1);
  ASSERT_EQ(quvNetApctlStopHul(), 0);
  ASSERT_TRUE(recorder_.Expect(kStop));

  struct Case {
    const char* what;
    int32_t refusal;
    int refusals;
    int starts;
  } cases[] = {
      {"refused twice", nd::kWlanErrorApOption, 2, 2},
      {"another error", int32_t(0x80410110), 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nd::ClearRequests();
    nd::InjectFailure(nd::kWlanApStart, c.refusal, c.refusals);
    ASSERT_EQ(quvNetApctlStartConfHul(&s), 0);
    ASSERT_TRUE(recorder_.Expect({{0, 1, 1, 0}, {1, 0, 4, c.refusal}}));
    EXPECT_EQ(ApStarts(), c.starts);
    ExpectAllDown();
  }
}

// Settings are checked before a start is taken; a refused start leaves control idle.
TEST_F(ApctlTest, StartRequestsCheckTheirSettings) {
  QuvNetApctlInfo info;
  int state = 0, id = 0;
  bool conflict = false;
  uint32_t a = 0;
  QuvNetApctlSettings s = Given("x", 0, "");
  // Nothing answers before init.
  for (int rc :
       {quvNetApctlGetStateHul(&state), quvNetApctlGetInfoHul(&info), quvNetApctlStartHul(),
        quvNetApctlStartWithRetryHul(), quvNetApctlStartConfHul(&s), quvNetApctlStopHul(),
        quvNetApctlRestartHul(), quvNetApctlRegisterCallbackHul(Recorder::Callback, nullptr, &id),
        quvNetApctlUnregisterCallbackHul(0), quvNetApctlCheckIpAddrConflictHul(&a, &a, &conflict)})
    EXPECT_EQ(rc, kQuvNetApctlErrorNotInitialized);
  EXPECT_EQ(quvNetApctlTermHul(), 0);

  Init();
  EXPECT_EQ(quvNetApctlInitHul(0x8000, 20), kQuvNetApctlErrorAlreadyInitialized);
  struct Case {
    const char* what;
    QuvNetApctlSettings settings;
    int32_t rc;
  } cases[] = {
      {"empty name", Given("", 0, ""), kQuvNetApctlErrorEmptySsid},
      {"a connection's WPA", Given("n", 2, "passphrase"), kQuvNetApctlErrorSecurity},
      {"security 7", Given("n", 7, "passphrase"), kQuvNetApctlErrorSecurity},
      {"negative security", Given("n", -1, "passphrase"), kQuvNetApctlErrorSecurity},
      {"short WPA key", Given("n", 6, "1234567"), kQuvNetApctlErrorKeyLength},
      {"WEP of 6", Given("n", 1, "abcdef"), kQuvNetApctlErrorKeyLength},
      {"WEP with a tab", Given("n", 1, "abc\td"), kQuvNetCtlErrorKeyCharacter},
      {"64 digits not hex", Given("n", 3, std::string(63, 'a').append("g").c_str()),
       kQuvNetCtlErrorKeyCharacter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(quvNetApctlStartConfHul(&c.settings), c.rc);
  }
  // A name that fills its field without a terminator is read within it.
  QuvNetApctlSettings full = Given("n", 0, "");
  std::memset(full.ssid, 'N', sizeof full.ssid);
  EXPECT_EQ(quvNetApctlStartConfHul(&full), 0);
  ASSERT_TRUE(recorder_.Expect(kStart));
  EXPECT_EQ(platform::wlan::Get().ap_ssid, std::string(32, 'N'));
  ASSERT_EQ(quvNetApctlGetInfoHul(&info), 0);
  EXPECT_EQ(std::string(info.ssid), std::string(32, 'N'));
  ASSERT_EQ(quvNetApctlStopHul(), 0);
  ASSERT_TRUE(recorder_.Expect(kStop));

  EXPECT_EQ(quvNetApctlStartConfHul(nullptr), kQuvNetApctlErrorNullPointer);
  EXPECT_EQ(quvNetApctlGetStateHul(nullptr), kQuvNetApctlErrorNullPointer);
  EXPECT_EQ(quvNetApctlGetInfoHul(nullptr), kQuvNetApctlErrorNullPointer);
  EXPECT_EQ(quvNetApctlRegisterCallbackHul(Recorder::Callback, nullptr, nullptr),
            kQuvNetApctlErrorNullPointer);
  EXPECT_EQ(quvNetApctlRegisterCallbackHul(nullptr, nullptr, &id), kQuvNetApctlErrorNullPointer);
  EXPECT_EQ(quvNetApctlUnregisterCallbackHul(16), kQuvNetApctlErrorCallbackId);
  EXPECT_EQ(quvNetApctlUnregisterCallbackHul(-1), kQuvNetApctlErrorCallbackId);
  // Fifteen more fit beside the recorder; the seventeenth does not.
  for (int i = 1; i < 16; ++i) {
    ASSERT_EQ(quvNetApctlRegisterCallbackHul(Recorder::Callback, nullptr, &id), 0);
    EXPECT_EQ(id, i);
  }
  EXPECT_EQ(quvNetApctlRegisterCallbackHul(Recorder::Callback, nullptr, &id),
            kQuvNetApctlErrorCallbackFull);
  ASSERT_EQ(quvNetApctlUnregisterCallbackHul(7), 0);
  ASSERT_EQ(quvNetApctlRegisterCallbackHul(Recorder::Callback, &recorder_, &id), 0);
  EXPECT_EQ(id, 7);
  for (int i = 1; i < 16; ++i) ASSERT_EQ(quvNetApctlUnregisterCallbackHul(i), 0);

  // The registry's settings: a missing key is the registry's error, and nothing starts. (The
  // thread reads no registry here: the switch comes from the test.)
  WriteRegistry({}, {kQuvRegKeyApStartOption});
  EXPECT_EQ(quvNetApctlStartHul(), kQuvRegMgrErrNoSuchKey);
  WriteRegistry({}, {kQuvRegKeyApSsid});
  EXPECT_EQ(quvNetApctlStartWithRetryHul(), kQuvRegMgrErrNoSuchKey);
  EXPECT_EQ(quvNetApctlGetInfoHul(&info), kQuvNetApctlErrorNotAvailable);
  WriteRegistry({quvtools::StrEntry(kQuvRegKeyApKey, "short")});
  EXPECT_EQ(quvNetApctlStartHul(), kQuvNetApctlErrorKeyLength);
  ASSERT_EQ(quvNetApctlGetStateHul(&state), 0);
  EXPECT_EQ(state, kQuvNetApctlStateStopped);
}

// What the information call answers in each state, seen from the callbacks: the settings first,
// the access point's own BSSID and channel once it runs, the LAN's address and DHCP switch once
// it is set up. A WEP access point without a DHCP server.
TEST_F(ApctlTest, InformationFollowsTheState) {
  Init();
  QuvNetApctlSettings s = Given("Wep", 1, "abcde");
  ASSERT_EQ(quvNetApctlStartConfHul(&s), 0);
  ASSERT_TRUE(recorder_.Expect(kStart));
  EXPECT_EQ(platform::wlan::Get().ap_security, nd::kWlanSecurityWep);
  EXPECT_EQ(quvNetDhcpdStop(kQuvNetIfWlan1), kQuvNetDhcpErrorNotRunning);
  const uint8_t none[6] = {};
  struct Expected {
    const uint8_t* bssid;
    int channel;
    int dhcp;
    const char* address;
    const char* netmask;
  } expected[] = {
      {none, 1, 1, "", ""},
      {kWlan1MacBytes, platform::wlan::Get().ap_channel, 1, "", ""},
      {kWlan1MacBytes, platform::wlan::Get().ap_channel, 0, "192.168.52.1", "255.255.255.0"},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i + 1);
    Seen seen = recorder_.Taken(2 - size_t(i));
    ASSERT_EQ(seen.info_rc, 0);
    EXPECT_STREQ(seen.info.ssid, "Wep");
    EXPECT_EQ(seen.info.security, 1);
    EXPECT_EQ(0, std::memcmp(seen.info.bssid, expected[i].bssid, 6));
    EXPECT_EQ(seen.info.channel, expected[i].channel);
    EXPECT_EQ(seen.info.dhcp_server, expected[i].dhcp);
    EXPECT_STREQ(seen.info.address, expected[i].address);
    EXPECT_STREQ(seen.info.netmask, expected[i].netmask);
  }
  ASSERT_EQ(quvNetApctlStopHul(), 0);
  ASSERT_TRUE(recorder_.Expect(kStop));
  // Idle as soon as it stopped.
  EXPECT_EQ(recorder_.Taken().info_rc, kQuvNetApctlErrorNotAvailable);
}

// The access point gives its address up when another interface's network is its own.
TEST_F(ApctlTest, TheConflictCheckComparesNetworks) {
  Init();
  bool conflict = true;
  uint32_t a = netif_test::Ip("192.168.52.77"), m24 = netif_test::Ip("255.255.255.0"),
           m16 = netif_test::Ip("255.255.0.0");
  EXPECT_EQ(quvNetApctlCheckIpAddrConflictHul(&a, &m24, &conflict), 0);
  EXPECT_FALSE(conflict);  // no address yet
  EXPECT_EQ(quvNetApctlCheckIpAddrConflictHul(nullptr, &m24, &conflict),
            kQuvNetApctlErrorNullPointer);
  EXPECT_EQ(quvNetApctlCheckIpAddrConflictHul(&a, nullptr, &conflict),
            kQuvNetApctlErrorNullPointer);
  EXPECT_EQ(quvNetApctlCheckIpAddrConflictHul(&a, &m24, nullptr), kQuvNetApctlErrorNullPointer);

  QuvNetApctlSettings s = Given("Conflict", 0, "");
  ASSERT_EQ(quvNetApctlStartConfHul(&s), 0);
  ASSERT_TRUE(recorder_.Expect(kStart));
  uint32_t other = netif_test::Ip("10.0.0.1");
  EXPECT_EQ(quvNetApctlCheckIpAddrConflictHul(&other, &m24, &conflict), 0);
  EXPECT_FALSE(conflict);
  EXPECT_EQ(quvNetApctlCheckIpAddrConflictHul(&a, &m16, &conflict), 0);
  EXPECT_FALSE(conflict);  // 192.168.0.0 is another network
  EXPECT_NE(Wlan1().find("192.168.52.1/24"), std::string::npos);
  EXPECT_EQ(quvNetApctlCheckIpAddrConflictHul(&a, &m24, &conflict), 0);
  EXPECT_TRUE(conflict);
  EXPECT_EQ(Wlan1(), "");
  ASSERT_EQ(quvNetApctlStopHul(), 0);
  ASSERT_TRUE(recorder_.Expect(kStop));
  EXPECT_EQ(quvNetApctlCheckIpAddrConflictHul(&a, &m24, &conflict), 0);
  EXPECT_FALSE(conflict);
}

// What ends a running access point besides a stop: the switch turning off, the driver stopping
// it, and a failed interface; the switch also refuses a start.
TEST_F(ApctlTest, SwitchOffDriverEventsAndInterfaceFailuresEndIt) {
  Init();
  QuvNetApctlSettings s = Given("Ends", 6, "a-wpa2-passphrase", 1);
  ASSERT_EQ(quvNetApctlStartConfHul(&s), 0);
  ASSERT_TRUE(recorder_.Expect(kStart));
  g_switch = 0;
  ASSERT_TRUE(recorder_.Expect({{3, 0, 4, kQuvNetApctlErrorSwitchOff}}));
  ExpectAllDown();
  ASSERT_EQ(quvNetApctlStartConfHul(&s), 0);
  ASSERT_TRUE(recorder_.Expect({{0, 1, 1, 0}, {1, 0, 4, kQuvNetApctlErrorSwitchOff}}));
  EXPECT_EQ(ApStarts(), 1);

  g_switch = 1;
  ASSERT_EQ(quvNetApctlStartConfHul(&s), 0);
  ASSERT_TRUE(recorder_.Expect(kStart));
  platform::wlan::StopAp();
  ASSERT_TRUE(recorder_.Expect({{3, 0, 4, kQuvNetApctlErrorApEvent}}));
  ExpectAllDown();

  // wlan1 fails to come up: the failure's own code ends the start, or 0x80411302 when it has
  // none.
  const int32_t failure = kQuvNetConfigErrorUp + 7;
  platform::iflist::InjectUpDownFailure("wlan1", uint32_t(failure));
  ASSERT_EQ(quvNetApctlStartConfHul(&s), 0);
  ASSERT_TRUE(recorder_.Expect({{0, 1, 1, 0}, {1, 0, 4, failure}}));
  platform::iflist::InjectUpDownFailure("wlan1", 0);
  ASSERT_EQ(quvNetApctlStartConfHul(&s), 0);
  ASSERT_TRUE(recorder_.Expect({{0, 1, 1, 0}, {1, 0, 4, kQuvNetConfigErrorUp}}));
  EXPECT_EQ(ApStarts(), 2);

  // The switch turns off while wlan1 comes up (the start saw it on): the access point still
  // starts, and the switch-off ends it as soon as it runs.
  recorder_.on_step = [](const Seen& step) {
    if (step.state == kQuvNetApctlStateStarting) g_switch = 0;
  };
  ASSERT_EQ(quvNetApctlStartConfHul(&s), 0);
  ASSERT_TRUE(recorder_.Expect(kStart));
  ASSERT_TRUE(recorder_.Expect({{3, 0, 4, kQuvNetApctlErrorSwitchOff}}));
  recorder_.on_step = nullptr;
  ExpectAllDown();
  g_switch = 1;

  // A switch that is off in the registry refuses starts too.
  WriteRegistry({quvtools::IntEntry(kQuvRegKeyRemoteWake, 0)});
  apctl::SetSwitchReader(nullptr);
  ASSERT_EQ(quvNetApctlStartConfHul(&s), 0);
  ASSERT_TRUE(recorder_.Expect({{0, 1, 1, 0}, {1, 0, 4, kQuvNetApctlErrorSwitchOff}}));
}

// A restart always ends in the stopped state; retry mode starts again from there by itself,
// after a failure too, and waits while the switch is off.
TEST_F(ApctlTest, RestartAndRetryMode) {
  Init(true);
  ASSERT_EQ(quvNetApctlStartHul(), 0);
  ASSERT_TRUE(recorder_.Expect(kStart));
  ASSERT_EQ(quvNetApctlRestartHul(), 0);
  ASSERT_TRUE(recorder_.Expect({{3, 0, 6, 0}}));
  ExpectAllDown();
  QuvNetApctlInfo info;
  EXPECT_EQ(quvNetApctlGetInfoHul(&info), kQuvNetApctlErrorNotAvailable);
  // A restart while stopped is reported too.
  ASSERT_EQ(quvNetApctlRestartHul(), 0);
  ASSERT_TRUE(recorder_.Expect({{0, 0, 6, 0}}));

  ASSERT_EQ(quvNetApctlStartWithRetryHul(), 0);
  ASSERT_TRUE(recorder_.Expect(kStart));
  EXPECT_EQ(quvNetApctlStartHul(), kQuvNetApctlErrorBusy);
  ASSERT_EQ(quvNetApctlRestartHul(), 0);
  ASSERT_TRUE(recorder_.Expect({{3, 0, 6, 0}, {0, 1, 5, 0}, {1, 2, 2, 0}, {2, 3, 3, 0}}));
  // In retry mode the information answers in the stopped state as well.
  EXPECT_EQ(recorder_.Taken(3).info_rc, 0);

  nd::InjectFailure(nd::kWlanApStart, int32_t(0x80410110), 1);
  ASSERT_EQ(quvNetApctlRestartHul(), 0);
  ASSERT_TRUE(recorder_.Expect({{3, 0, 6, 0},
                                {0, 1, 5, 0},
                                {1, 0, 4, int32_t(0x80410110)},
                                {0, 1, 5, 0},
                                {1, 2, 2, 0},
                                {2, 3, 3, 0}}));

  // The registry cannot change under the thread: the switch comes from the test from here.
  apctl::SetSwitchReader(TestSwitch);
  g_switch = 0;
  ASSERT_TRUE(recorder_.Expect({{3, 0, 4, kQuvNetApctlErrorSwitchOff}}));
  EXPECT_EQ(quvNetApctlStartHul(), kQuvNetApctlErrorBusy);  // still in retry mode
  g_switch = 1;
  ASSERT_TRUE(recorder_.Expect({{0, 1, 5, 0}, {1, 2, 2, 0}, {2, 3, 3, 0}}));

  ASSERT_EQ(quvNetApctlStopHul(), 0);
  ASSERT_TRUE(recorder_.Expect(kStop));
  ASSERT_EQ(quvNetApctlStartHul(), 0);  // retry mode is over
  ASSERT_TRUE(recorder_.Expect(kStart));
}

// Term ends a start that waits for wlan1 to come up (the daemon's clock stands still, so the
// wait's rounds never end by themselves) as a stop, without starting the access point.
TEST_F(ApctlTest, TermEndsAStartThatWaitsForWlan1) {
  Init();
  recorder_.on_step = [](const Seen& step) {
    if (step.state == kQuvNetApctlStateStarting) platform::clock::SetScale(1e-9);
  };
  QuvNetApctlSettings s = Given("Held", 0, "");
  ASSERT_EQ(quvNetApctlStartConfHul(&s), 0);
  ASSERT_TRUE(recorder_.Expect({{0, 1, 1, 0}}));
  ASSERT_EQ(quvNetApctlTermHul(), 0);
  ASSERT_TRUE(recorder_.Expect({{1, 0, 0, 0}}));
  recorder_.on_step = nullptr;
  platform::clock::Reset();
  EXPECT_EQ(ApStarts(), 0);
  ExpectAllDown();
}

// Term stops a running access point, joins the thread and frees everything; init works again.
TEST_F(ApctlTest, TermStopsARunningAccessPoint) {
  Init();
  ASSERT_EQ(quvNetApctlStartWithRetryHul(), 0);
  ASSERT_TRUE(recorder_.Expect(kStart));
  ASSERT_EQ(quvNetApctlTermHul(), 0);
  ASSERT_TRUE(recorder_.Expect(kStop));
  ExpectAllDown();
  int state;
  EXPECT_EQ(quvNetApctlGetStateHul(&state), kQuvNetApctlErrorNotInitialized);
  EXPECT_EQ(quvNetApctlTermHul(), 0);
  ASSERT_EQ(quvNetApctlInitHul(0x8000, 20), 0);
  ASSERT_EQ(quvNetApctlGetStateHul(&state), 0);
  EXPECT_EQ(state, kQuvNetApctlStateStopped);
}

}  // namespace
