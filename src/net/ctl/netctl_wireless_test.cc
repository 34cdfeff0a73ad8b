// Connection control over the air of the simulated radio: a lost link and its return without
// DHCP, WEP's second authentication, a network that is not found, retry mode's pacing, scans and
// their queries, AOSS, and the join's data blocks.
#include <fstream>
#include <sstream>
#include <thread>

#include "net/config/quv_netconfig.h"
#include "net/ctl/netctl_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using namespace netctl_test;
using T = std::vector<std::vector<int>>;

constexpr int kD = kQuvNetCtlStateDisconnected, kC = kQuvNetCtlStateConnecting,
              kO = kQuvNetCtlStateObtaining, kA = kQuvNetCtlStateObtained;

constexpr std::array<uint8_t, 6> kHome = {0x02, 0xA0, 0, 0, 0, 1};
constexpr std::array<uint8_t, 6> kOffice = {0x02, 0xA0, 0, 0, 0, 2};
constexpr std::array<uint8_t, 6> kLong = {0x02, 0xA0, 0, 0, 0, 3};
const std::string kLongName(32, 'L');

class NetCtlWirelessTest : public NetCtlTest {
 protected:
  static QuvNetCtlSettings HomeStatic(QuvNetCtlSettings s) {
    return Static(s, "10.78.0.9", "10.78.0.2", "");
  }
  std::string DnsmasqLog() {
    std::ifstream f(ns_.dir() + "/dnsmasq.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t i = text.find(needle); i != std::string::npos; i = text.find(needle, i + 1)) ++n;
    return n;
  }
  // Scans and waits for its event; its result.
  int Scan(const char (*names)[33], int count, const QuvNetCtlScanParam* param = nullptr) {
    size_t before = events_.All().size();
    int rc = quvNetCtlScanHul(names, count, param);
    if (rc != 0) return rc;
    int32_t result = 1;
    EXPECT_TRUE(events_.WaitUntil([&](const std::vector<Event>& all) {
      for (size_t i = before; i < all.size(); ++i)
        if (all[i].event == kQuvNetCtlEventScanned) {
          result = all[i].error;
          return true;
        }
      return false;
    }));
    return result;
  }
  static uint32_t LastInputLength(uint32_t code) {
    uint32_t length = 0;
    for (const nd::Request& r : nd::Requests())
      if (r.code == code) length = r.input_length;
    return length;
  }
};

TEST_F(NetCtlWirelessTest, LostLinkRejoinsWithoutAskingForTheAddressAgain) {
  ASSERT_GT(StartDnsmasq(), 0);
  pw::SetAir({pw::OpenNetwork("home", kHome, 6), pw::OpenNetwork("office", kOffice, 11)});
  QuvNetCtlSettings s = Wireless("home");
  ASSERT_EQ(quvNetCtlConnectConfHul(&s), 0);
  ASSERT_TRUE(events_.Wait(kA, kQuvNetCtlEventObtained));
  std::string address = Info(kQuvNetCtlInfoIpAddress);
  EXPECT_EQ(address.rfind("10.78.0.", 0), 0u) << address;
  EXPECT_EQ(Info(kQuvNetCtlInfoSsid), "home");
  QuvNetCtlInfo info;
  ASSERT_EQ(quvNetCtlGetInfoHul(kQuvNetCtlInfoBssid, &info), 0);
  EXPECT_EQ(0, std::memcmp(info.hwaddr, kHome.data(), 6));
  ASSERT_EQ(quvNetCtlGetInfoHul(kQuvNetCtlInfoChannel, &info), 0);
  EXPECT_EQ(info.byte, 6);
  EXPECT_EQ(InfoValue(kQuvNetCtlInfoSecurity), 0);
  EXPECT_EQ(InfoValue(kQuvNetCtlInfoRssi), -50);
  ASSERT_EQ(quvNetCtlGetInfoHul(kQuvNetCtlInfoQuality, &info), 0);
  EXPECT_EQ(info.byte, 70);
  EXPECT_EQ(InfoValue(kQuvNetCtlInfoDevice), 1);

  // The air sends the console away, then loses its beacons: each time back to connecting, the
  // same network joined again, the address kept and the interface never taken down.
  const struct {
    uint64_t bits;
    int32_t error;
  } losses[] = {{nd::kWlanEventBeaconLost, kQuvNetCtlErrorWlanLinkLost},
                {nd::kWlanEventDeauthenticated, kQuvNetCtlErrorWlanDeauth}};
  int round = 0;
  for (const auto& loss : losses) {
    ++round;
    pw::LoseLink(loss.bits);
    ASSERT_TRUE(events_.Wait(kA, kQuvNetCtlEventLinkUp, round));
    T t = events_.Transitions();
    EXPECT_EQ(T(t.end() - 2, t.end()), (T{{kA, kC, 6}, {kC, kA, 3}}));
    EXPECT_EQ(netctl::Inet().saved_error.load(), loss.error);
    EXPECT_EQ(netctl::S().use[1].count, 1);
    EXPECT_TRUE(pw::Get().associated);
  }
  EXPECT_EQ(events_.Transitions().size(), 3u + 4u);
  EXPECT_EQ(Requests(nd::kWlanInfraScanJoin), 3);
  EXPECT_EQ(Addresses("wlan0"), address + "/24\n");
  EXPECT_EQ(Count(DnsmasqLog(), "DHCPACK"), 1u) << DnsmasqLog();
  EXPECT_TRUE(Ping("10.78.0.2"));

  Disconnect();
  EXPECT_FALSE(pw::Get().associated);
  EXPECT_EQ(netctl::S().use[1].count, 0);
}

TEST_F(NetCtlWirelessTest, WepIsTriedOnceMoreWithSharedKeyAuthentication) {
  pw::Network wep = pw::WepNetwork("wep", kHome, 1, "abcde");
  wep.wep_shared_key = true;
  pw::SetAir({wep});
  QuvNetCtlSettings s = HomeStatic(Wireless("wep", 1, "abcde"));
  ASSERT_EQ(quvNetCtlConnectConfHul(&s), 0);
  ASSERT_TRUE(events_.Wait(kA, kQuvNetCtlEventObtained));
  EXPECT_EQ(Requests(nd::kWlanInfraScanJoin), 2);
  EXPECT_EQ(InfoValue(kQuvNetCtlInfoSecurity), 1);
  Disconnect();

  // A wrong key: two tries, then the refusal.
  nd::ClearRequests();
  std::strcpy(s.key, "abcdf");
  ASSERT_EQ(quvNetCtlConnectConfHul(&s), 0);
  ASSERT_TRUE(events_.Wait(kD, kQuvNetCtlEventError));
  EXPECT_EQ(events_.Last(kD, kQuvNetCtlEventError).error, nd::kWlanErrorAuth);
  EXPECT_EQ(Requests(nd::kWlanInfraScanJoin), 2);
}

TEST_F(NetCtlWirelessTest, NetworkNotFoundIsTriedFourTimesOrUntilADisconnect) {
  QuvNetCtlSettings s = HomeStatic(Wireless("nowhere"));
  ASSERT_EQ(quvNetCtlConnectConfHul(&s), 0);
  ASSERT_TRUE(events_.Wait(kD, kQuvNetCtlEventError));
  EXPECT_EQ(events_.Last(kD, kQuvNetCtlEventError).error, nd::kWlanErrorNotFound);
  EXPECT_EQ(Requests(nd::kWlanInfraScanJoin), 4);
  EXPECT_EQ(netctl::S().use[1].count, 0);

  // A disconnect request while the first join is in flight: no further join.
  nd::ClearRequests();
  nd::HoldNext(nd::kWlanInfraScanJoin);
  ASSERT_EQ(quvNetCtlConnectConfHul(&s), 0);
  ASSERT_TRUE(nd::WaitHeld(10000));
  ASSERT_EQ(quvNetCtlDisconnectHul(), 0);
  nd::ReleaseHeld();
  ASSERT_TRUE(events_.Wait(kD, kQuvNetCtlEventDisconnected));
  EXPECT_EQ(events_.Transitions().back(), (std::vector<int>{kC, kD, 1}));
  EXPECT_EQ(Requests(nd::kWlanInfraScanJoin), 1);
}

TEST_F(NetCtlWirelessTest, RetryModeCyclesAndPausesFromTheSixthQuickRetry) {
  LoadRegistry(
      RegistrySettings(kQuvNetCtlDeviceWireless, {quvtools::StrEntry(0x34F052E3, "gone")}));
  // The daemon's clock stands still and moves by one wait round (100 ms) whenever the IPv4
  // thread waits beside the IPv6 one, so every gap between retries is a count of rounds (and
  // pauses), whatever the machine's load.
  ASSERT_NO_FATAL_FAILURE(RestartScaled(1e-9));
  const int both_waiting = WaitersAtRest();
  ASSERT_GE(both_waiting, 2);
  std::atomic<bool> stop{false};
  std::thread driver([&] {
    while (!stop.load()) {
      if (platform::clock::TimedWaiters() >= both_waiting) {
        platform::clock::Advance(100000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
  // Retries, and whether each paused: a retry paused when the sleeps begun in the process (only
  // the pause sleeps here) grew since the one before.
  auto retries_of = [](const std::vector<Event>& all) {
    std::vector<std::pair<Event, bool>> r;
    for (const Event& e : all)
      if (e.event == kQuvNetCtlEventRetry)
        r.push_back({e, !r.empty() && e.sleeps > r.back().first.sleeps});
    return r;
  };
  ASSERT_EQ(quvNetCtlConnectWithRetryHul(), 0);
  bool retried = events_.WaitUntil(
      [&](const std::vector<Event>& all) {
        auto r = retries_of(all);
        int paused = 0;
        for (const auto& [e, pause] : r) paused += pause;
        return (r.size() >= 9 && paused >= 2) || r.size() >= 40;
      },
      60);
  std::vector<Event> all = events_.All();
  EXPECT_EQ(quvNetCtlDisconnectHul(), 0);
  stop = true;
  driver.join();
  // Time runs again, so that the interface waits under way end and term can join the threads.
  platform::clock::SetScale(1);
  ASSERT_TRUE(retried);

  // The cycle: requested, failed, then retry after retry, each failing.
  for (size_t i = 0; i < all.size(); ++i) {
    const Event& e = all[i];
    std::vector<int> seen = {e.previous, e.state, e.event};
    if (i == 0) {
      EXPECT_EQ(seen, std::vector<int>({kD, kC, 2}));
    } else if (i % 2 == 1) {
      EXPECT_EQ(seen, std::vector<int>({kC, kD, 5}));
      EXPECT_EQ(e.error, nd::kWlanErrorNotFound);
    } else {
      EXPECT_EQ(seen, std::vector<int>({kD, kC, 7}));
    }
  }
  // The rule, followed on the daemon's times (whole rounds and pauses): a retry less than a
  // second after the one before (not counting its pause) adds to the quick retries in a row, a
  // later one starts the count again, and from the sixth in a row each one pauses a second
  // first. A cycle takes a few rounds, so runs of quick retries are the rule here.
  auto r = retries_of(all);
  int quick = 0, paused = 0;
  for (size_t i = 1; i < r.size(); ++i) {
    bool pause = r[i].second;
    int64_t gap = r[i].first.at_us - r[i - 1].first.at_us - (pause ? 1000000 : 0);
    EXPECT_GE(gap, 0) << "retry " << i;
    paused += pause;
    quick = gap < 1000000 ? quick + 1 : 0;
    EXPECT_EQ(pause, quick >= 6) << "retry " << i << " gap " << gap;
  }
  EXPECT_GE(paused, 2);
}

TEST_F(NetCtlWirelessTest, ScansAndTheirResults) {
  pw::Network office = pw::Wpa2Network("office", kOffice, 11, "office passphrase");
  pw::SetAir({pw::OpenNetwork("home", kHome, 6), office, pw::OpenNetwork(kLongName, kLong, 1)});
  ASSERT_EQ(Scan(nullptr, 0), 0);
  EXPECT_EQ(events_.Transitions(), (T{{kD, kD, 0}}));
  uint8_t bssids[10][6];
  ASSERT_EQ(quvNetCtlGetScanInfoBssidHul(bssids, 10), 3);
  EXPECT_EQ(bssids[0][5], 1);
  EXPECT_EQ(bssids[1][5], 2);
  EXPECT_EQ(bssids[2][5], 3);
  EXPECT_EQ(quvNetCtlGetScanInfoBssidHul(bssids, 2), 2);
  EXPECT_EQ(quvNetCtlGetScanInfoBssidHul(bssids, 0), kQuvNetCtlErrorNullPointer);
  QuvNetCtlScanInfo info;
  uint8_t elements[256];
  uint32_t length = sizeof elements;
  ASSERT_EQ(quvNetCtlGetScanInfoByBssidHul(kOffice.data(), &info, elements, &length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.ssid), info.ssid_length), "office");
  EXPECT_EQ(info.security, 6u);
  EXPECT_EQ(info.channel, 11u);
  EXPECT_GT(info.time2, 0u);
  EXPECT_GE(info.time2, info.time);
  ASSERT_GT(length, 8u);
  EXPECT_EQ(elements[0], 0);  // the SSID element first
  EXPECT_EQ(std::string(reinterpret_cast<char*>(elements + 2), elements[1]), "office");
  const uint8_t absent[6] = {0x02, 0xA0, 0, 0, 0, 9};
  EXPECT_EQ(quvNetCtlGetScanInfoByBssidHul(absent, &info, nullptr, nullptr),
            kQuvNetCtlErrorNoBssid);
  // The radio was brought up for the scan and down again.
  EXPECT_EQ(netctl::S().use[1].count, 0);

  // Requests that are refused.
  char names[11][33] = {};
  for (auto& n : names) std::strcpy(n, "home");
  EXPECT_EQ(quvNetCtlScanHul(names, 11, nullptr), kQuvNetCtlErrorScanCount);
  names[1][0] = '\0';
  EXPECT_EQ(quvNetCtlScanHul(names, 2, nullptr), kQuvNetCtlErrorEmptySsid);
  std::strcpy(names[1], "office");
  QuvNetCtlScanParam param{};
  param.size = sizeof param;
  EXPECT_EQ(quvNetCtlScanHul(names, 2, &param), kQuvNetCtlErrorScanParam);

  // One name of 33 characters is cut to the 32 that the long network carries.
  char one[1][33];
  std::memset(one[0], 'L', sizeof one[0]);
  EXPECT_EQ(quvNetCtlGetScanInfoForSsidScanHul(&info, nullptr, nullptr),
            kQuvNetCtlErrorNoSsidResult);
  ASSERT_EQ(Scan(one, 1), 0);
  ASSERT_EQ(quvNetCtlGetScanInfoForSsidScanHul(&info, nullptr, nullptr), 0);
  EXPECT_EQ(info.ssid_length, 32u);
  EXPECT_EQ(0, std::memcmp(info.bssid, kLong.data(), 6));
  // A list of names fills its own area; the full scan's stays.
  ASSERT_EQ(Scan(names, 2), 0);
  ASSERT_EQ(quvNetCtlGetScanInfoBssidForSsidListScanHul(bssids, 10), 2);
  ASSERT_EQ(quvNetCtlGetScanInfoForSsidListScanHul(kHome.data(), &info, nullptr, nullptr), 0);
  EXPECT_EQ(quvNetCtlGetScanInfoForSsidListScanHul(kLong.data(), &info, nullptr, nullptr),
            kQuvNetCtlErrorNoBssid);
  EXPECT_EQ(quvNetCtlGetScanInfoBssidHul(bssids, 10), 3);

  // The parameters: the timing words and a data block go to the radio; a block beyond 1024
  // bytes is not kept and not passed.
  uint8_t block[2000] = {};
  param.size = kQuvNetCtlScanParamSize;
  param.flags = kQuvNetCtlScanData | kQuvNetCtlScanTiming;
  param.data = block;
  param.data_length = 100;
  ASSERT_EQ(Scan(nullptr, 0, &param), 0);
  EXPECT_EQ(LastInputLength(nd::kWlanScan), sizeof(QuvWlanScanRequest) + 100);
  param.data_length = sizeof block;
  ASSERT_EQ(Scan(nullptr, 0, &param), 0);
  EXPECT_EQ(LastInputLength(nd::kWlanScan), sizeof(QuvWlanScanRequest));
  EXPECT_EQ(netctl::Inet().scan_request.data_length, 0u);

  // While a scan runs: a second request is refused and its area answers busy.
  nd::HoldNext(nd::kWlanScan);
  ASSERT_EQ(quvNetCtlScanHul(nullptr, 0, nullptr), 0);
  ASSERT_TRUE(nd::WaitHeld(10000));
  EXPECT_EQ(quvNetCtlScanHul(nullptr, 0, nullptr), kQuvNetCtlErrorBusy);
  EXPECT_EQ(quvNetCtlGetScanInfoBssidHul(bssids, 10), kQuvNetCtlErrorScanBusy);
  EXPECT_EQ(quvNetCtlGetScanInfoByBssidHul(kHome.data(), &info, nullptr, nullptr),
            kQuvNetCtlErrorScanBusy);
  EXPECT_EQ(quvNetCtlGetScanInfoForSsidScanHul(&info, nullptr, nullptr), 0);  // another area
  size_t before = events_.All().size();
  nd::ReleaseHeld();
  ASSERT_TRUE(events_.WaitUntil([&](const std::vector<Event>& e) { return e.size() > before; }));
  EXPECT_EQ(quvNetCtlGetScanInfoBssidHul(bssids, 10), 3);
}

TEST_F(NetCtlWirelessTest, AossChoosesAStoredNetworkAndScansThreeTimesAtMost) {
  pw::Network aoss = pw::OpenNetwork("aoss-wpa", kOffice, 3);
  aoss.aoss = true;
  aoss.capability |= nd::kWlanCapPrivacy;
  aoss.wpa = true;
  aoss.wpa_group = aoss.wpa_pairwise = nd::kWlanCipherTkip;
  aoss.wpa_akm = nd::kWlanAkmPsk;
  aoss.passphrase = "aoss passphrase";
  pw::SetAir({pw::OpenNetwork("aoss-wep", kHome, 1), aoss});
  QuvNetCtlSettings s = HomeStatic(Wireless(""));
  s.selection_mode = kQuvNetCtlSelectAoss;
  std::strcpy(s.aoss[0].ssid, "aoss-wep");  // in the air, but not offering AOSS
  std::strcpy(s.aoss[0].key, "abcde");
  std::strcpy(s.aoss[2].ssid, "aoss-wpa");
  std::strcpy(s.aoss[2].key, "aoss passphrase");
  ASSERT_EQ(quvNetCtlConnectConfHul(&s), 0);
  ASSERT_TRUE(events_.Wait(kA, kQuvNetCtlEventObtained));
  EXPECT_EQ(Info(kQuvNetCtlInfoSsid), "aoss-wpa");
  EXPECT_EQ(InfoValue(kQuvNetCtlInfoSecurity), 3);
  EXPECT_EQ(InfoValue(kQuvNetCtlInfoSelectionMode), 1);
  EXPECT_EQ(pw::Get().ssid, "aoss-wpa");
  EXPECT_EQ(Requests(nd::kWlanScan), 1);
  Disconnect();
  // Chosen anew at each connection: disconnected, the choice is gone.
  bool cleared = false;
  for (int i = 0; i < 200 && !cleared; ++i) {
    netctl::Lock();
    cleared = netctl::Inet().settings.ssid[0] == '\0';
    netctl::Unlock();
    if (!cleared) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(cleared);

  nd::ClearRequests();
  pw::SetAir({pw::OpenNetwork("aoss-wep", kHome, 1)});
  ASSERT_EQ(quvNetCtlConnectConfHul(&s), 0);
  ASSERT_TRUE(events_.Wait(kD, kQuvNetCtlEventError));
  EXPECT_EQ(events_.Last(kD, kQuvNetCtlEventError).error, kQuvNetCtlErrorNoAoss);
  EXPECT_EQ(Requests(nd::kWlanScan), 3);
  EXPECT_EQ(Requests(nd::kWlanInfraScanJoin), 0);
}

TEST_F(NetCtlWirelessTest, JoinDataBlocksAreCopiesOrNothing) {
  pw::SetAir({pw::OpenNetwork("home", kHome, 6)});
  uint8_t small[100], large[2000];
  std::memset(small, 0x5A, sizeof small);
  QuvNetCtlSettings s = HomeStatic(Wireless("home"));
  s.data_block1 = small;
  s.data_block1_length = sizeof small;
  s.data_block2 = large;
  s.data_block2_length = sizeof large;
  ASSERT_EQ(quvNetCtlConnectConfHul(&s), 0);
  ASSERT_TRUE(events_.Wait(kA, kQuvNetCtlEventObtained));
  std::memset(small, 0, sizeof small);  // the caller's memory changes: the copy went
  netctl::Lock();
  QuvNetCtlSettings kept = netctl::Inet().settings;
  uint8_t last = netctl::Inet().data_blocks[0][99];
  netctl::Unlock();
  EXPECT_EQ(kept.data_block1, netctl::Inet().data_blocks[0]);
  EXPECT_EQ(last, 0x5A);
  EXPECT_EQ(kept.data_block2, nullptr);
  EXPECT_EQ(kept.data_block2_length, 0u);
  EXPECT_EQ(LastInputLength(nd::kWlanInfraScanJoin), sizeof(QuvWlanJoinRequest) + 100);
}

// The carrier of a veth-backed wlan0 that is brought up comes with the up completion, never
// after it (connection control would read a later one as a link loss).
TEST_F(NetCtlWirelessTest, CarrierOfAnInterfaceBroughtUpComesWithItsCompletion) {
  ASSERT_EQ(quvNetCtlTermHul(), 0);
  started_ = false;
  uint64_t seen = 0;
  auto collect = [](int, uint64_t bits, void* argument, void*) -> uint64_t {
    *static_cast<uint64_t*>(argument) |= bits;
    return 0;
  };
  ASSERT_EQ(quvNetEventCallbackCreate(kQuvNetIfWlan0, collect, &seen, 0), 0);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(quvNetConfigDownInterface(kQuvNetIfWlan0), 0);
    quvNetEventCallbackWaitCB(0, nullptr, 0);
    seen = 0;
    ASSERT_EQ(quvNetConfigUpInterface(kQuvNetIfWlan0), 0);
    quvNetEventCallbackWaitCB(0, nullptr, 0);
    EXPECT_EQ(seen, platform::iflist::kEventUpDone | platform::iflist::kEventLinkUp);
  }
  quvNetEventCallbackDestroy(kQuvNetIfWlan0, 0);

  // And so a wireless connection made again and again sees no link loss.
  ASSERT_EQ(quvNetCtlInitHul(0x8000, 20, 0x8000, 20), 0);
  started_ = true;
  ASSERT_EQ(quvNetCtlRegisterCallbackHul(Events::Handler, &events_, &callback_id_), 0);
  pw::SetAir({pw::OpenNetwork("home", kHome, 6)});
  QuvNetCtlSettings s = HomeStatic(Wireless("home"));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(quvNetCtlConnectConfHul(&s), 0);
    ASSERT_TRUE(events_.Wait(kA, kQuvNetCtlEventObtained, i));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Disconnect();
  }
  for (const auto& t : events_.Transitions()) EXPECT_NE(t[2], kQuvNetCtlEventReconnect);
}

}  // namespace
