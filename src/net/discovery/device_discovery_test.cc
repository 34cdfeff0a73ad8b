#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/quv_user_service.h"
#include "core/regmgr_format.h"
#include "net/discovery/qon_manager_double.h"
#include "net/discovery/quv_device_discovery.h"
#include "platform/boot.h"
#include "platform/clock.h"
#include "tests/support/clock_drive.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/peer_socket.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace {

using quv::discovery::CompanionAppService;
using quv::discovery::ParseNumericCredential;
using quv::discovery::ServiceRunner;
using quv::discovery::testing::SetAccountManagerDown;
using quv::discovery::testing::SetSignedInUsers;

constexpr char kAnswer[] =
    "HTTP/1.1 620 Server Standby\n"
    "host-id:02AABBCCDD01\n"
    "host-type:Drom\n"
    "host-name:Living-Room\n"
    "host-request-port:997\n"
    "device-discovery-protocol-version:00010010\n";
constexpr char kSearch[] = "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00010010\n";

constexpr char kConsole[] = "10.77.0.1";
constexpr char kConsoleWlan[] = "10.78.0.1";
constexpr char kPhone[] = "10.77.0.2";  // registered device address
constexpr char kPhoneMac[] = "02:00:00:00:00:22";
constexpr char kTablet[] = "10.78.0.2";        // a device whose address is not registered
constexpr char kBehindRouter[] = "10.79.0.5";  // no ARP entry can exist for it

constexpr int kUser = 0x10000001;      // registered and signed in
constexpr int kStranger = 0x10000002;  // signed in but not a registered local user
constexpr char kMAccount[] = "6f1c2d3e4b5a69788796a5b4c3d2e1f0";
constexpr char kStrangerMAccount[] = "stranger-maccount";
constexpr uint32_t kUserSlot0Id = 0x2A447CA1;
constexpr uint32_t kUserSlot0Name = 0x239D256C;
constexpr int32_t kRegisteredNumber = 4242;

std::string Wake(const std::string& auth, const std::string& credential) {
  return "WAKEUP * HTTP/1.1\nclient-type:a\n" + auth +
         "model:m\napp-type:r\nuser-credential:" + credential +
         "\ndevice-discovery-protocol-version:00010010\n";
}

const platform::boot::Record kCompanionBoot{1, 2, 0x08004100};

TEST(DiscoveryAuthType, ReadsTheSingleCharacterAfterTheField) {
  struct Case {
    const char* text;
    int type;
  } cases[] = {
      {"auth-type:C\n", 1},  {"auth-type:R\n", 2},  {"auth-type:Cx", 1},  {"auth-type:c\n", -1},
      {"auth-type:r", -1},   {"auth-type:X\n", -1}, {"auth-type:\n", -2}, {"auth-type:", -2},
      {"no field here", -2}, {"xauth-type:R", 2},   {"auth-type: R", -1}, {"auth-type:\rR", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompanionAppService::getAuthType(c.text), c.type) << c.text;
}

TEST(DiscoveryNumericCredential, DigitsUpToThirtyTwoBitsWithTrailingTextAllowed) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"4242", true, 4242},
      {"4242\r", true, 4242},
      {"  +17abc", true, 17},
      {"\t0", true, 0},
      {"4294967295", true, 4294967295u},
      {"4294967296", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"-5", false, 0},
      {"+", false, 0},
      {" ", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t value = 12345;
    EXPECT_EQ(ParseNumericCredential(c.text, &value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

// The service on a thread of a private network: the console's "eth0" at 10.77.0.1 with a
// registered phone behind it, a "wlan0" with an unregistered tablet, and an address behind the
// phone acting as a router.
class DiscoveryNet : public ::testing::Test {
 protected:
  void SetUp() override {
    QUV_NETNS_START_OR_SKIP(ns_);
    ASSERT_TRUE(ns_.AddLink("eth0", "10.77.0.1/24", "10.77.0.2/24"));
    ASSERT_TRUE(ns_.AddLink("wlan0", "10.78.0.1/24", "10.78.0.2/24"));
    ASSERT_EQ(ns_.Shell("ip -n $NS link set eth0 address 02:aa:bb:cc:dd:01 && "
                        "ip -n $PEER link set p-eth0 address " +
                        std::string(kPhoneMac) +
                        " && "
                        "ip -n $PEER link set p-wlan0 address 02:00:00:00:00:33 && "
                        "ip netns exec $PEER sysctl -qw net.ipv4.conf.all.arp_announce=2 && "
                        "ip -n $PEER addr add 10.79.0.5/32 dev lo && "
                        "ip -n $NS route add 10.79.0.0/24 via 10.77.0.2"),
              0);
    SetSignedInUsers(
        {{kUser, "phone-owner", kMAccount}, {kStranger, "stranger", kStrangerMAccount}});
  }

  void TearDown() override {
    runner_.Stop();
    quvUserServiceTerminate();
    SetAccountManagerDown();
    ns_.Stop();
  }

  // Writes the registry (without a wake switch when `wake_switch` is empty) and starts the user
  // service.
  void Prepare(std::optional<int> wake_switch = 1, bool with_host_name = true) {
    quvtools::RegImage image;
    image.entries = {
        quvtools::IntEntry(kUserSlot0Id, kUser),
        quvtools::StrEntry(kUserSlot0Name, "owner"),
        // Device slots: unset ones of six 0x00 and six 0xFF bytes, then the phone.
        quvtools::BinEntry(quv::discovery::kDeviceAddressKeys[0], std::string(6, '\0')),
        quvtools::BinEntry(quv::discovery::kDeviceAddressKeys[1], std::string(6, '\xff')),
        quvtools::BinEntry(quv::discovery::kDeviceAddressKeys[7],
                           std::string("\x02\x00\x00\x00\x00\x22", 6)),
    };
    image.entries.insert(image.entries.end(), numeric_.begin(), numeric_.end());
    if (wake_switch)
      image.entries.push_back(quvtools::IntEntry(quv::discovery::kKeyWakeSwitch, *wake_switch));
    if (with_host_name)
      image.entries.push_back(quvtools::StrEntry(quv::discovery::kKeyHostName, "Living-Room"));
    std::string error;
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(quv::regmgr::kRegistryPath), image, &error))
        << error;
    ASSERT_EQ(quvRegMgrModuleStart(), 0);
    ASSERT_EQ(quvUserServiceInitialize(nullptr), 0);
  }

  // Prepares and starts the discovery thread.
  void Start(std::optional<int> wake_switch = 1, bool with_host_name = true) {
    ASSERT_NO_FATAL_FAILURE(Prepare(wake_switch, with_host_name));
    ASSERT_TRUE(runner_.Start());
    ASSERT_TRUE(WaitFor([&] { return runner_.Listening(); }));
  }

  template <class Condition>
  static bool WaitFor(Condition condition) {
    for (int i = 0; i < 15000 && !condition(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return condition();
  }

  // Starts the thread on a clock that stands still while the listening socket cannot be had,
  // and checks that it tries once per second of daemon time, logs the failure once and otherwise
  // waits without using the processor.
  void ExpectRetriesOncePerSecond() {
    platform::clock::SetScale(1e-9);  // the daemon's time moves only when the test advances it
    ASSERT_TRUE(runner_.Start());
    ASSERT_TRUE(WaitFor([&] { return runner_.SocketAttempts() >= 1; }));

    double cpu = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(CpuSeconds() - cpu, 0.1);
    EXPECT_EQ(runner_.SocketAttempts(), 1);
    EXPECT_FALSE(runner_.Listening());

    for (int second = 1; second <= 3; ++second) {
      platform::clock::Advance(1'000'000);
      EXPECT_TRUE(WaitFor([&] { return runner_.SocketAttempts() >= 1 + second; }));
      EXPECT_EQ(runner_.SocketAttempts(), 1 + second);
    }
    EXPECT_FALSE(runner_.Listening());
    int lines = 0;
    for (const auto& line : log_.Lines())
      if (line.find("[DeviceDiscovery] cannot listen on UDP port 987") != std::string::npos)
        ++lines;
    EXPECT_EQ(lines, 1);
  }

  // One more second: the next attempt listens.
  void ExpectListeningAfterNextSecond() {
    platform::clock::Advance(1'000'000);
    ASSERT_TRUE(WaitFor([&] { return runner_.Listening(); }));
    EXPECT_EQ(runner_.SocketAttempts(), 5);
  }

  // The console's neighbour entry for `address` as "ip neigh" shows it ("" when none).
  std::string Neighbour(const std::string& address) {
    return quvtest::Capture("ip -n " + ns_.name() + " neigh show " + address);
  }

  static double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  }

  // Sends a search from `client` and returns the answer ("" when none came).
  std::string Search(const quvtest::PeerUdp& client, const std::string& datagram = kSearch,
                     uint16_t* from_port = nullptr, const std::string& console = kConsole) {
    EXPECT_TRUE(client.SendTo(console, 987, datagram));
    std::string answer, from;
    if (!client.Receive(&answer, 5000, &from, from_port)) return "";
    EXPECT_EQ(from, console);
    return answer;
  }

  // Sends a wake request from `address`, then a search from `search_from` (the same client when
  // empty): datagrams are handled in order, so once the search is answered the wake request has
  // been decided.
  std::vector<platform::boot::Record> WakeFrom(const std::string& address,
                                               const std::string& datagram,
                                               const std::string& search_from = "") {
    // Each device speaks to the console's address on its own link.
    auto console = [](const std::string& a) { return a == kTablet ? kConsoleWlan : kConsole; };
    quvtest::PeerUdp client(ns_, address);
    EXPECT_TRUE(client.ok());
    EXPECT_TRUE(client.SendTo(console(address), 987, datagram));
    if (search_from.empty()) {
      EXPECT_EQ(Search(client, kSearch, nullptr, console(address)), kAnswer);
    } else {
      quvtest::PeerUdp searcher(ns_, search_from);
      EXPECT_EQ(Search(searcher, kSearch, nullptr, console(search_from)), kAnswer);
    }
    return boot_.Records();
  }

  // Numeric slots: an unset one (0), then the registered number.
  std::vector<quvtools::RegEntry> numeric_ = {
      quvtools::IntEntry(quv::discovery::kNumericCredentialKeys[0], 0),
      quvtools::IntEntry(quv::discovery::kNumericCredentialKeys[5], kRegisteredNumber),
  };
  quvtest::NetNs ns_;
  quvtest::TempRoot root_;
  quvtest::LogCapture log_;
  platform::boot::Recorder boot_;
  ServiceRunner runner_;
};

TEST_F(DiscoveryNet, SearchIsAnsweredByteForByteFromAnEphemeralPortToTheSendersPort) {
  Start();
  quvtest::PeerUdp client(ns_, kPhone);
  ASSERT_TRUE(client.ok());
  uint16_t from_port = 0;
  EXPECT_EQ(Search(client, kSearch, &from_port), kAnswer);
  EXPECT_NE(from_port, 987);
  EXPECT_NE(from_port, 0);
  EXPECT_TRUE(boot_.Records().empty());
}

TEST_F(DiscoveryNet, SearchKeywordIsFoundAnywhereInTheDatagram) {
  Start();
  quvtest::PeerUdp client(ns_, kPhone);
  ASSERT_TRUE(client.ok());
  const std::string keyword = "SRCH * HTTP/1.1";
  struct Case {
    const char* name;
    std::string datagram;
    bool answered;
  } cases[] = {
      {"both request lines", Wake("auth-type:R\n", "4242") + keyword, true},
      {"wake line first", "WAKEUP * HTTP/1.1\n" + keyword + "\n", true},
      {"keyword ends at byte 4096", std::string(4096 - keyword.size(), 'x') + keyword, true},
      {"keyword at the start of 4096 bytes", keyword + std::string(4096 - keyword.size(), 'x'),
       true},
      {"keyword cut by the 4096-byte limit", std::string(4097 - keyword.size(), 'x') + keyword,
       false},
      {"lower case", "srch * http/1.1\n", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client.SendTo(kConsole, 987, c.datagram)) << c.name;
    std::string answer;
    bool got = client.Receive(&answer, c.answered ? 5000 : 300);
    EXPECT_EQ(got, c.answered) << c.name;
    if (got) {
      EXPECT_EQ(answer, kAnswer) << c.name;
    }
  }
  // The datagram with both lines was a search only.
  EXPECT_TRUE(boot_.Records().empty());
}

TEST_F(DiscoveryNet, WithoutAHostNameNothingIsSent) {
  Start(1, /*with_host_name=*/false);
  quvtest::PeerUdp client(ns_, kPhone);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.SendTo(kConsole, 987, kSearch));
  std::string answer;
  EXPECT_FALSE(client.Receive(&answer, 300));
}

TEST_F(DiscoveryNet, CompanionWakeFromARegisteredDeviceBootsTheMainSystem) {
  Start();
  EXPECT_EQ(WakeFrom(kPhone, Wake("auth-type:C\n", kMAccount)),
            std::vector<platform::boot::Record>{kCompanionBoot});
}

TEST_F(DiscoveryNet, CompanionCredentialIsCutAtSixtyFourCharacters) {
  // A 64-character master-account id followed by more text still matches.
  std::string id64(64, 'a');
  for (size_t i = 0; i < id64.size(); ++i) id64[i] = "0123456789abcdef"[i % 16];
  SetSignedInUsers({{kUser, "phone-owner", id64}});
  Start();
  EXPECT_EQ(WakeFrom(kPhone, Wake("auth-type:C\n", id64 + "TAIL")),
            std::vector<platform::boot::Record>{kCompanionBoot});
}

TEST_F(DiscoveryNet, CompanionWakeRefusals) {
  Start();
  struct Case {
    const char* name;
    const char* from;
    std::string datagram;
  } cases[] = {
      {"unregistered device address", kTablet, Wake("auth-type:C\n", kMAccount)},
      {"sender without an ARP entry", kBehindRouter, Wake("auth-type:C\n", kMAccount)},
      {"credential ending in CR", kPhone, Wake("auth-type:C\n", std::string(kMAccount) + "\r")},
      {"lower-case type", kPhone, Wake("auth-type:c\n", kMAccount)},
      {"missing type", kPhone, Wake("", kMAccount)},
      {"empty type", kPhone, Wake("auth-type:\n", kMAccount)},
      {"signed-in user who is not a local user", kPhone, Wake("auth-type:C\n", kStrangerMAccount)},
      {"unknown account", kPhone, Wake("auth-type:C\n", "someone-else")},
      {"empty credential", kPhone, Wake("auth-type:C\n", "")},
      {"no credential field", kPhone, "WAKEUP * HTTP/1.1\nauth-type:C\n"},
      {"no wake line", kPhone,
       "WAKE * HTTP/1.1\nauth-type:C\nuser-credential:" + std::string(kMAccount) + "\n"},
  };
  for (const auto& c : cases) EXPECT_TRUE(WakeFrom(c.from, c.datagram).empty()) << c.name;
}

TEST_F(DiscoveryNet, CompanionWakeNeedsTheAccountManager) {
  Start();
  SetAccountManagerDown();
  EXPECT_TRUE(WakeFrom(kPhone, Wake("auth-type:C\n", kMAccount)).empty());
}

TEST_F(DiscoveryNet, NumericWake) {
  Start();
  struct Case {
    const char* credential;
    bool boots;
  } cases[] = {
      {"", false},      {"abc", false},        {"0", false},
      {"4243", false},  {"4294967296", false}, {"4294971538", false},  // 4242 + 2^32
      {"69778", false},                                                  // 4242 + 2^16
      {"-4242", false}, {"4242\r", true},      {"4242", true},
  };
  for (const auto& c : cases) {
    size_t before = boot_.Records().size();
    auto records = WakeFrom(kTablet, Wake("auth-type:R\n", c.credential));
    EXPECT_EQ(records.size(), before + (c.boots ? 1 : 0)) << c.credential;
    if (c.boots) {
      EXPECT_EQ(records.back(), kCompanionBoot) << c.credential;
    }
  }
}

TEST_F(DiscoveryNet, CompanionWakeMatchesTheAddressThatTheLookupFound) {
  Start();
  // A neighbour whose hardware address reads as six zero bytes, with a zero device slot
  // registered: the lookup succeeds, and still an unset slot is never a device.
  ASSERT_EQ(ns_.Shell("ip -n $PEER addr add 10.77.0.9/24 dev p-eth0 && "
                      "ip -n $NS neigh replace 10.77.0.9 lladdr 00:00:00:00:00:00 dev eth0 "
                      "nud permanent"),
            0);
  EXPECT_TRUE(WakeFrom("10.77.0.9", Wake("auth-type:C\n", kMAccount), kPhone).empty());

  // The registered phone, gone from the console's neighbour table (it still knows the console):
  // the lookup's first look finds nothing, its ping brings the phone back, and the wake passes.
  ASSERT_EQ(ns_.Shell("ip -n $NS neigh flush dev eth0"), 0);
  ASSERT_EQ(Neighbour(kPhone), "");
  EXPECT_EQ(WakeFrom(kPhone, Wake("auth-type:C\n", kMAccount)),
            std::vector<platform::boot::Record>{kCompanionBoot});
  EXPECT_NE(Neighbour(kPhone).find(kPhoneMac), std::string::npos);
}

TEST_F(DiscoveryNet, WakeRequestsFromAnUnresolvableSenderNeverStallSearches) {
  Start();
  // The sender behind the router does not answer pings: a lookup of its address would ping it
  // and wait. The daemon's clock stands still here, so such a wait would outlast the test.
  ASSERT_EQ(ns_.Shell("ip netns exec $PEER sysctl -qw net.ipv4.icmp_echo_ignore_all=1"), 0);
  platform::clock::SetScale(1e-9);
  const int64_t start = platform::clock::MonotonicUs();
  EXPECT_TRUE(WakeFrom(kBehindRouter, Wake("auth-type:R\n", "4243"), kPhone).empty());
  EXPECT_TRUE(WakeFrom(kBehindRouter, Wake("auth-type:C\n", "someone-else"), kPhone).empty());
  EXPECT_EQ(WakeFrom(kBehindRouter, Wake("auth-type:R\n", "4242"), kPhone),
            std::vector<platform::boot::Record>{kCompanionBoot});
  EXPECT_EQ(platform::clock::MonotonicUs(), start);
  // Should a wait have begun after all, time moves on so that the thread can be stopped.
  platform::clock::Advance(3600LL * 1'000'000);
}

TEST_F(DiscoveryNet, WakeSwitchOffIgnoresEveryWakeRequest) {
  Start(/*wake_switch=*/0);
  EXPECT_TRUE(WakeFrom(kPhone, Wake("auth-type:R\n", "4242")).empty());
  EXPECT_TRUE(WakeFrom(kPhone, Wake("auth-type:C\n", kMAccount)).empty());
}

// A sweep of numeric credentials, from two devices as fast as they like: after the first few,
// wake requests are checked ten a second in all, a right credential among the unchecked ones does
// nothing, and once the sweep stops the right one wakes the console.
TEST_F(DiscoveryNet, WakeSweepIsCheckedTenTimesASecondAndTheRightCredentialThenWakes) {
  using quv::discovery::kWakeCheckBurst;
  using quv::discovery::kWakeCheckIntervalUs;
  // Every numeric slot holds a number, the one the tests use in slot 5.
  numeric_.clear();
  for (int slot = 0; slot < quv::discovery::kNumericCredentialSlots; ++slot) {
    numeric_.push_back(quvtools::IntEntry(quv::discovery::kNumericCredentialKeys[slot],
                                          slot == 5 ? kRegisteredNumber : 31337 + slot));
  }
  Start();
  quvtest::FreezeClock();
  quvtest::PeerUdp phone(ns_, kPhone), tablet(ns_, kTablet);
  ASSERT_TRUE(phone.ok() && tablet.ok());

  // A simulated minute in steps of one check interval; in each, 20 wrong numbers from the two
  // devices, the right one in the middle of one step, then a search from each: once both are
  // answered, every wake request before them has been handled.
  constexpr int kSteps = int(60'000'000 / kWakeCheckIntervalUs);
  constexpr int kPerStep = 20;
  uint32_t candidate = 100000;
  for (int step = 0; step < kSteps; ++step) {
    for (int i = 0; i < kPerStep; ++i) {
      std::string number = std::to_string(candidate++);
      if (step == kSteps / 2 && i == kPerStep / 2) number = std::to_string(kRegisteredNumber);
      const quvtest::PeerUdp& device = i % 2 == 0 ? phone : tablet;
      const char* console = i % 2 == 0 ? kConsole : kConsoleWlan;
      ASSERT_TRUE(device.SendTo(console, 987, Wake("auth-type:R\n", number)));
    }
    // Only the searches are answered.
    ASSERT_EQ(Search(phone), kAnswer) << step;
    ASSERT_EQ(Search(tablet, kSearch, nullptr, kConsoleWlan), kAnswer) << step;
    platform::clock::Advance(kWakeCheckIntervalUs);
  }
  EXPECT_EQ(runner_.WakeChecks(), uint64_t(kWakeCheckBurst + kSteps - 1));
  EXPECT_TRUE(boot_.Records().empty());

  // The sweep has stopped: the right number, a second later, wakes the console.
  platform::clock::Advance(1'000'000);
  EXPECT_EQ(WakeFrom(kTablet, Wake("auth-type:R\n", std::to_string(kRegisteredNumber))),
            std::vector<platform::boot::Record>{kCompanionBoot});
}

// Wrong wake requests of every kind, each one checked, with one numeric and one device slot
// registered among the sixteen of each: not a line in the log, however many come.
TEST_F(DiscoveryNet, WrongWakeRequestsWriteNoLine) {
  using quv::discovery::kWakeCheckBurst;
  using quv::discovery::kWakeCheckIntervalUs;
  Start();
  quvtest::FreezeClock();
  quvtest::PeerUdp phone(ns_, kPhone), tablet(ns_, kTablet);
  ASSERT_TRUE(phone.ok() && tablet.ok());
  struct Case {
    const char* name;
    const quvtest::PeerUdp& from;
    const char* console;
    std::string datagram;
  } cases[] = {
      {"wrong number", phone, kConsole, Wake("auth-type:R\n", "4243")},
      {"no number", tablet, kConsoleWlan, Wake("auth-type:R\n", "none")},
      {"unknown account", phone, kConsole, Wake("auth-type:C\n", "someone-else")},
      {"unregistered device", tablet, kConsoleWlan, Wake("auth-type:C\n", kMAccount)},
      {"unknown type", phone, kConsole, Wake("auth-type:X\n", "4242")},
  };
  const std::string before = log_.Text();
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    // A burst's worth, handled, then time for as many checks again.
    for (int i = 0; i < kWakeCheckBurst; ++i) {
      const Case& c = cases[(round * kWakeCheckBurst + i) % std::size(cases)];
      ASSERT_TRUE(c.from.SendTo(c.console, 987, c.datagram)) << c.name;
    }
    ASSERT_EQ(Search(phone), kAnswer);
    ASSERT_EQ(Search(tablet, kSearch, nullptr, kConsoleWlan), kAnswer);
    platform::clock::Advance(kWakeCheckBurst * kWakeCheckIntervalUs);
  }
  EXPECT_EQ(runner_.WakeChecks(), uint64_t(kRounds * kWakeCheckBurst));
  EXPECT_TRUE(boot_.Records().empty());
  EXPECT_EQ(log_.Text(), before);
}

TEST_F(DiscoveryNet, WakeRequestsWithoutAWakeSwitchWriteNoLine) {
  Start(/*wake_switch=*/std::nullopt);
  const std::string before = log_.Text();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(WakeFrom(kPhone, Wake("auth-type:R\n", "4242")).empty());
  EXPECT_EQ(runner_.WakeChecks(), 0u);
  EXPECT_EQ(log_.Text(), before);
}

TEST_F(DiscoveryNet, ListeningSocketIsRetriedOncePerSecondUntilItCanBeBound) {
  // Port 987 is taken in the console's namespace, so the service cannot bind it.
  int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(987);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Prepare();
  ExpectRetriesOncePerSecond();

  close(blocker);
  ExpectListeningAfterNextSecond();
  quvtest::PeerUdp client(ns_, kPhone);
  EXPECT_EQ(Search(client), kAnswer);
}

}  // namespace
