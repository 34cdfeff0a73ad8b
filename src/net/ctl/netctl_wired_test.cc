// Connection control over the wire: DHCP against dnsmasq, static settings, PPPoE through the
// simulated session, information by state, requests refused while busy, the cable pulled while
// obtaining an address, the network switch, and start and stop.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "net/ctl/netctl_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using namespace netctl_test;
using T = std::vector<std::vector<int>>;

// Short names for the four states as they appear in the (previous, state, event) triples.
constexpr int kD = kQuvNetCtlStateDisconnected, kC = kQuvNetCtlStateConnecting,
              kO = kQuvNetCtlStateObtaining, kA = kQuvNetCtlStateObtained;

// Each entry of /proc/self/task is one thread of the process, so the count shows which threads
// Term stops.
int Threads() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The adaptor's events, in order.
struct YolLog {
  // The handler may be called from another thread while the test reads, so every access holds the
  // mutex.
  std::mutex mutex;
  std::vector<QuvNetCtlYolEvent> events;
  static void Handler(const QuvNetCtlYolEvent* e, void* argument) {
    auto* self = static_cast<YolLog*>(argument);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->events.push_back(*e);
  }
  std::vector<QuvNetCtlYolEvent> All() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

class NetCtlWiredTest : public NetCtlTest {};

// Four registry values are changed from the empty defaults, and the assertions below read them
// back through the information calls and the lease file.
TEST_F(NetCtlWiredTest, RegistrySettingsObtainAnAddressByDhcp) {
  ASSERT_GT(StartDnsmasq(), 0);
  LoadRegistry(RegistrySettings(
      kQuvNetCtlDeviceWired,
      {quvtools::StrEntry(0x7839CC7D, "console"), quvtools::IntEntry(0x3035266C, 1),
       quvtools::StrEntry(0x34C651E3, "proxy.example"), quvtools::IntEntry(0xD055A2F0, 3128)}));
  YolLog yol;
  int yol_id = 0;
  ASSERT_EQ(quvNetCtlRegisterCallbackYol(YolLog::Handler, &yol, &yol_id), 0);
  // The first adaptor registration gets id 1; id 2 is unknown below.
  EXPECT_EQ(yol_id, 1);
  quvtest::LogCapture log;

  ASSERT_EQ(quvNetCtlConnectHul(), 0);
  ASSERT_TRUE(events_.Wait(kA, kQuvNetCtlEventObtained));
  // The three transitions carry event 2 (the request), 3 (link up) and 4 (the address obtained).
  EXPECT_EQ(events_.Transitions(), (T{{kD, kC, 2}, {kC, kO, 3}, {kO, kA, 4}}));
  EXPECT_EQ(State(), kA);
  std::string address = Info(kQuvNetCtlInfoIpAddress);
  // rfind at position 0 checks only the prefix, because dnsmasq hands out any address from .50 to
  // .60.
  EXPECT_EQ(address.rfind("10.77.0.", 0), 0u) << address;
  EXPECT_EQ(Addresses("eth0"), address + "/24\n");
  EXPECT_TRUE(log.Contains("\n*** network ready. myaddr: " + address + " ***\n")) << log.Text();
  EXPECT_EQ(Info(kQuvNetCtlInfoNetmask), "255.255.255.0");
  EXPECT_EQ(Info(kQuvNetCtlInfoDefaultRoute), "10.77.0.2");
  EXPECT_EQ(Info(kQuvNetCtlInfoPrimaryDns), "10.77.0.2");
  // dnsmasq gives one DNS server, so the secondary reads as zeros.
  EXPECT_EQ(Info(kQuvNetCtlInfoSecondaryDns), "0.0.0.0");
  // What the HTTP client reads: the proxy settings of this connection.
  EXPECT_EQ(InfoValue(kQuvNetCtlInfoHttpProxy), 1);
  EXPECT_EQ(Info(kQuvNetCtlInfoProxyServer), "proxy.example");
  QuvNetCtlInfo info;
  ASSERT_EQ(quvNetCtlGetInfoHul(kQuvNetCtlInfoProxyPort, &info), 0);
  EXPECT_EQ(info.proxy_port, 3128);
  EXPECT_EQ(InfoValue(kQuvNetCtlInfoDevice), 0);
  EXPECT_EQ(InfoValue(kQuvNetCtlInfoMtu), 1500);
  EXPECT_EQ(InfoValue(kQuvNetCtlInfoLink), 1);
  ASSERT_EQ(quvNetCtlGetInfoHul(kQuvNetCtlInfoHwAddress, &info), 0);
  EXPECT_EQ(0, std::memcmp(info.hwaddr, netif_test::kEth0Mac.data(), 6));
  // A wired connection has no SSID or BSSID, so these calls are refused rather than left empty.
  EXPECT_EQ(InfoResult(kQuvNetCtlInfoSsid), kQuvNetCtlErrorNotApplicable);
  EXPECT_EQ(InfoResult(kQuvNetCtlInfoBssid), kQuvNetCtlErrorNotApplicable);
  EXPECT_EQ(Info(kQuvNetCtlInfoDhcpHostName), "console");
  QuvNetCtlIfStat stat;
  ASSERT_EQ(quvNetCtlGetIfStatHul(&stat), 0);
  EXPECT_EQ(stat.device, 0);
  EXPECT_GT(stat.counters[0], 0u);  // the lease's packets came in
  std::ifstream leases(ns_.dir() + "/dnsmasq.leases");
  std::string lease((std::istreambuf_iterator<char>(leases)), std::istreambuf_iterator<char>());
  // The lease line holds the address followed by the host name, which shows the name went out in
  // the DHCP request.
  EXPECT_NE(lease.find(address + " console"), std::string::npos) << lease;

  Disconnect();
  EXPECT_EQ(events_.Transitions().back(), (std::vector<int>{kA, kD, 1}));
  EXPECT_EQ(State(), kD);
  EXPECT_EQ(Addresses("eth0"), "");
  EXPECT_EQ(Routes().find("default"), std::string::npos);
  EXPECT_EQ(Dns().primary.s_addr, 0u);
  // Once disconnected, the address is not available at all, which is a different code from not
  // applicable.
  EXPECT_EQ(InfoResult(kQuvNetCtlInfoIpAddress), kQuvNetCtlErrorNotAvailable);
  // The adaptor: obtaining, then the address, then the disconnection on request.
  auto y = yol.All();
  // The adaptor gets kind 2 while the address is being obtained, kind 3 with the address, and kind
  // 1 with the Disconnected error.
  ASSERT_EQ(y.size(), 3u);
  EXPECT_EQ(y[0].kind, 2);
  EXPECT_EQ(y[1].kind, 3);
  EXPECT_EQ(std::string(y[1].address), address);
  EXPECT_EQ(y[2].kind, 1);
  EXPECT_EQ(y[2].error, kQuvNetCtlErrorDisconnected);
  // A second adaptor registration is refused while one is held, and id 1 can be unregistered only
  // once.
  EXPECT_EQ(quvNetCtlRegisterCallbackYol(YolLog::Handler, &yol, &yol_id),
            kQuvNetCtlErrorYolRegistered);
  EXPECT_EQ(quvNetCtlUnregisterCallbackYol(2), kQuvNetCtlErrorYolUnknownId);
  EXPECT_EQ(quvNetCtlUnregisterCallbackYol(1), 0);
  EXPECT_EQ(quvNetCtlUnregisterCallbackYol(1), kQuvNetCtlErrorYolUnknownId);
}

TEST_F(NetCtlWiredTest, StaticSettingsAndTheirRemoval) {
  QuvNetCtlSettings s = Static(Wired(), "10.77.0.9", "10.77.0.2", "10.77.0.53");
  std::strcpy(s.secondary_dns, "10.77.0.54");
  s.mtu = 1400;
  ASSERT_EQ(quvNetCtlConnectConfHul(&s), 0);
  ASSERT_TRUE(events_.Wait(kA, kQuvNetCtlEventObtained));
  EXPECT_EQ(Addresses("eth0"), "10.77.0.9/24\n");
  std::string routes = Routes();
  EXPECT_NE(routes.find("default via 10.77.0.2 dev eth0"), std::string::npos) << routes;
  // The multicast route comes with the static configuration, beside the default route.
  EXPECT_NE(routes.find("224.0.0.0/4 dev eth0"), std::string::npos) << routes;
  EXPECT_EQ(Dns().primary.s_addr, Ip("10.77.0.53"));
  EXPECT_EQ(Dns().secondary.s_addr, Ip("10.77.0.54"));
  EXPECT_EQ(Info(kQuvNetCtlInfoIpAddress), "10.77.0.9");
  EXPECT_EQ(Info(kQuvNetCtlInfoSecondaryDns), "10.77.0.54");
  EXPECT_EQ(InfoValue(kQuvNetCtlInfoMtu), 1400);
  EXPECT_EQ(InfoValue(kQuvNetCtlInfoIpConfig), kQuvNetCtlIpStatic);
  // A ping to the peer shows the address and link work, not just that they were configured.
  EXPECT_TRUE(Ping("10.77.0.2"));

  Disconnect();
  EXPECT_EQ(Addresses("eth0"), "");
  routes = Routes();
  EXPECT_EQ(routes.find("default"), std::string::npos) << routes;
  // Both routes leave with the disconnection.
  EXPECT_EQ(routes.find("224.0.0.0"), std::string::npos) << routes;
  EXPECT_EQ(Dns().primary.s_addr, 0u);
  // The interface went down with its last user.
  EXPECT_EQ(Sh("ip -n $NS -o link show eth0").find(",UP"), std::string::npos);
}

TEST_F(NetCtlWiredTest, PppoeThroughTheSimulatedSession) {
  int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  // PPPoE needs a tun device; without one the test is skipped.
  if (tun < 0) GTEST_SKIP() << "no /dev/net/tun";
  close(tun);
  ASSERT_NO_FATAL_FAILURE(RestartScaled(20));  // the PPPoE client looks once a second
  platform::pppoe::Step connected;
  connected.phase = nd::kPppPhaseNetwork;
  connected.address = Ip("10.90.0.5");
  connected.peer = Ip("10.90.0.1");
  connected.dns[0] = Ip("10.90.0.53");
  platform::pppoe::Step establish;
  // The first step is empty; the second brings the network phase with the address, the peer and
  // the first DNS server.
  platform::pppoe::Script({establish, connected});
  QuvNetCtlSettings s = Wired(kQuvNetCtlIpPppoe);
  std::strcpy(s.pppoe_user, "alice");
  std::strcpy(s.pppoe_password, "s3cret");
  s.mtu = 1454;
  quvtest::LogCapture log;
  ASSERT_EQ(quvNetCtlConnectConfHul(&s), 0);
  ASSERT_TRUE(events_.Wait(kA, kQuvNetCtlEventObtained));
  EXPECT_EQ(Info(kQuvNetCtlInfoIpAddress), "10.90.0.5");
  EXPECT_EQ(Info(kQuvNetCtlInfoDefaultRoute), "10.90.0.1");
  EXPECT_EQ(Info(kQuvNetCtlInfoPrimaryDns), "10.90.0.53");
  EXPECT_EQ(Info(kQuvNetCtlInfoPppoeUser), "alice");
  platform::pppoe::Session session = platform::pppoe::Get();
  EXPECT_EQ(session.ether, "eth0");
  // The password is compared inside the simulation; the log check at the end shows it was never
  // printed.
  EXPECT_TRUE(platform::pppoe::PasswordIs("s3cret"));
  // The link's MTU goes to the session; the Ethernet interface carries 1500.
  EXPECT_EQ(session.mtu, 1454);
  EXPECT_NE(Sh("ip -n $NS -o link show eth0").find("mtu 1500"), std::string::npos);

  Disconnect();
  // Disconnection removes the simulated session.
  EXPECT_FALSE(platform::pppoe::Get().exists);
  EXPECT_EQ(Dns().primary.s_addr, 0u);
  EXPECT_FALSE(log.Contains("s3cret"));
}

TEST_F(NetCtlWiredTest, InformationByState) {
  // Before any request nothing is available; the codes are checked once something is.
  EXPECT_EQ(InfoResult(kQuvNetCtlInfoDevice), kQuvNetCtlErrorNotAvailable);
  EXPECT_EQ(InfoResult(22), kQuvNetCtlErrorNotAvailable);
  QuvNetCtlIfStat stat;
  EXPECT_EQ(quvNetCtlGetIfStatHul(&stat), kQuvNetCtlErrorNotAvailable);
  EXPECT_EQ(quvNetCtlGetInfoHul(kQuvNetCtlInfoDevice, nullptr), kQuvNetCtlErrorNullPointer);

  // No DHCP server: the connection stays in state 2.
  QuvNetCtlSettings wired = Wired();
  ASSERT_EQ(quvNetCtlConnectConfHul(&wired), 0);
  // No dnsmasq is started, so the connection stays in Obtaining.
  ASSERT_TRUE(events_.Wait(kO, kQuvNetCtlEventLinkUp));
  EXPECT_EQ(InfoValue(kQuvNetCtlInfoDevice), 0);
  // While obtaining, the address and MTU are not applicable, but the hardware address already
  // answers.
  EXPECT_EQ(InfoResult(kQuvNetCtlInfoIpAddress), kQuvNetCtlErrorNotApplicable);
  EXPECT_EQ(InfoResult(kQuvNetCtlInfoMtu), kQuvNetCtlErrorNotApplicable);
  EXPECT_EQ(InfoResult(kQuvNetCtlInfoHwAddress), 0);
  EXPECT_EQ(InfoResult(kQuvNetCtlInfoRssi), kQuvNetCtlErrorNotApplicable);
  // Codes 0, 22 and 24 are refused once something is available, unlike the answer to 22 before any
  // request.
  EXPECT_EQ(InfoResult(22), kQuvNetCtlErrorInfoCode);
  EXPECT_EQ(InfoResult(0), kQuvNetCtlErrorInfoCode);
  EXPECT_EQ(InfoResult(24), kQuvNetCtlErrorInfoCode);
  // Interface statistics answer once a connection exists.
  EXPECT_EQ(quvNetCtlGetIfStatHul(&stat), 0);
  Disconnect();
  EXPECT_EQ(InfoResult(kQuvNetCtlInfoDevice), kQuvNetCtlErrorNotAvailable);

  // Retry mode answers even while disconnected: the switch is off, so nothing starts.
  g_switch = 0;
  LoadRegistry(RegistrySettings(kQuvNetCtlDeviceWired,
                                {quvtools::IntEntry(0xB80927EE, kQuvNetCtlIpStatic),
                                 quvtools::StrEntry(0xD069A0F0, "10.77.0.9"),
                                 quvtools::StrEntry(0x09336E2D, "255.255.255.0")}));
  ASSERT_EQ(quvNetCtlConnectWithRetryHul(), 0);
  // The request's own attempt fails on the switch; retry mode then waits for it.
  ASSERT_TRUE(events_.Wait(kD, kQuvNetCtlEventError));
  EXPECT_EQ(events_.Last(kD, kQuvNetCtlEventError).error, kQuvNetCtlErrorSwitchOff);
  EXPECT_EQ(State(), kD);
  // The registry settings show while disconnected: the configuration is static, but there is no
  // address yet.
  EXPECT_EQ(InfoValue(kQuvNetCtlInfoIpConfig), kQuvNetCtlIpStatic);
  EXPECT_EQ(InfoResult(kQuvNetCtlInfoIpAddress), kQuvNetCtlErrorNotApplicable);
  // The switch on: retry mode starts again by itself.
  g_switch = 1;
  ASSERT_TRUE(events_.Wait(kA, kQuvNetCtlEventObtained));
  EXPECT_EQ(events_.Last(kC, kQuvNetCtlEventRetry).event, kQuvNetCtlEventRetry);
  EXPECT_EQ(Info(kQuvNetCtlInfoIpAddress), "10.77.0.9");
}

TEST_F(NetCtlWiredTest, ConnectWhileBusyIsRefusedUntilTheDisconnection) {
  QuvNetCtlSettings s = Wired();
  ASSERT_EQ(quvNetCtlConnectConfHul(&s), 0);
  // A second request during the first one is refused.
  EXPECT_EQ(quvNetCtlConnectConfHul(&s), kQuvNetCtlErrorBusy);
  ASSERT_TRUE(events_.Wait(kO, kQuvNetCtlEventLinkUp));
  Disconnect();

  // The registry is loaded only after the disconnection, while no connection reads it.
  g_switch = 0;  // retry mode without a network: every attempt fails at once
  LoadRegistry(RegistrySettings(kQuvNetCtlDeviceWired, {}));
  ASSERT_EQ(quvNetCtlConnectWithRetryHul(), 0);
  // Refused at once, before the first attempt has ended, and after it too.
  EXPECT_EQ(quvNetCtlConnectHul(), kQuvNetCtlErrorBusy);
  ASSERT_TRUE(events_.Wait(kD, kQuvNetCtlEventError));
  // Retry mode keeps control busy after its failed attempt, so every kind of connect request is
  // refused.
  EXPECT_EQ(quvNetCtlConnectConfHul(&s), kQuvNetCtlErrorBusy);
  EXPECT_EQ(quvNetCtlConnectWithRetryHul(), kQuvNetCtlErrorBusy);
  // After the disconnection, the same settings are accepted again.
  Disconnect();
  g_switch = 1;
  EXPECT_EQ(quvNetCtlConnectConfHul(&s), 0);
  // A count of 2, because the first link up of this test is still recorded.
  ASSERT_TRUE(events_.Wait(kO, kQuvNetCtlEventLinkUp, 2));

  // A settings check's refusal leaves the control idle.
  Disconnect();
  s.mtu = 1501;
  // An MTU of 1501 is refused with no transition, and the same settings with MTU 0 are then
  // accepted.
  EXPECT_EQ(quvNetCtlConnectConfHul(&s), kQuvNetCtlErrorMtu);
  s.mtu = 0;
  EXPECT_EQ(quvNetCtlConnectConfHul(&s), 0);
  ASSERT_TRUE(events_.Wait(kO, kQuvNetCtlEventLinkUp, 3));
}

TEST_F(NetCtlWiredTest, CableLostWhileObtainingReportsItsErrorLater) {
  QuvNetCtlSettings wired = Wired();
  ASSERT_EQ(quvNetCtlConnectConfHul(&wired), 0);
  ASSERT_TRUE(events_.Wait(kO, kQuvNetCtlEventLinkUp));
  // The peer end goes down, so eth0 loses its carrier while it waits for a lease.
  ASSERT_EQ(ns_.Shell("ip -n $PEER link set p-eth0 down"), 0);
  // Obtaining goes back to Connecting with event 6.
  ASSERT_TRUE(events_.Wait(kC, kQuvNetCtlEventReconnect));
  // The reconnection waits for the cable (it stays unplugged); the switch then ends it, and
  // the error reported is the link's.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The reconnection still waits for the cable after 300 ms.
  EXPECT_EQ(State(), kC);
  g_switch = 0;
  ASSERT_TRUE(events_.Wait(kD, kQuvNetCtlEventError));
  // The switch ends the reconnection with event 5.
  EXPECT_EQ(events_.Transitions(),
            (T{{kD, kC, 2}, {kC, kO, 3}, {kO, kC, 6}, {kC, kD, 5}}));
  // The error is the saved EtherLinkDown, not SwitchOff.
  EXPECT_EQ(events_.Last(kD, kQuvNetCtlEventError).error, kQuvNetCtlErrorEtherLinkDown);
  EXPECT_EQ(Addresses("eth0"), "");
}

TEST_F(NetCtlWiredTest, TheSwitchEndsAConnectionAndRefusesTheNext) {
  quvtest::LogCapture log;
  QuvNetCtlSettings s = Static(Wired(), "10.77.0.9", "10.77.0.2", "");
  ASSERT_EQ(quvNetCtlConnectConfHul(&s), 0);
  ASSERT_TRUE(events_.Wait(kA, kQuvNetCtlEventObtained));
  g_switch = 0;
  ASSERT_TRUE(events_.Wait(kD, kQuvNetCtlEventError));
  // The switch turned off ends an obtained connection as an error, event 5.
  EXPECT_EQ(events_.Transitions().back(), (std::vector<int>{kA, kD, 5}));
  EXPECT_EQ(events_.Last(kD, kQuvNetCtlEventError).error, kQuvNetCtlErrorSwitchOff);
  EXPECT_EQ(Addresses("eth0"), "");

  // The request is accepted but fails in Connecting, as a second error from Connecting.
  ASSERT_EQ(quvNetCtlConnectConfHul(&s), 0);
  ASSERT_TRUE(events_.Wait(kD, kQuvNetCtlEventError, 2));
  EXPECT_EQ(events_.Transitions().back(), (std::vector<int>{kC, kD, 5}));
  EXPECT_EQ(events_.Last(kD, kQuvNetCtlEventError).error, kQuvNetCtlErrorSwitchOff);
  int off = 0;
  // The flag call reports the switch as the test's reader sets it.
  EXPECT_EQ(quvNetCtlGetNetFlagIntHul(&off), 0);
  EXPECT_EQ(off, 0);
  // Printed once for the process (an earlier test of the process may have printed it).
  std::string text = log.Text();
  size_t first = text.find("*** network error happened");
  EXPECT_TRUE(first == std::string::npos ||
              text.find("*** network error happened", first + 1) == std::string::npos)
      << text;
}

// The calls kept for a process manager: freezing ends the connection as a disconnect request
// does, and the others change nothing that is connected. Applications see the states 1 to 3.
TEST_F(NetCtlWiredTest, FreezeEndsTheConnectionAndApplicationsSeeTheirStates) {
  int state = -1;
  ASSERT_EQ(quvNetCtlGetState(&state), 0);
  // State 0 before any connection.
  EXPECT_EQ(state, 0);
  EXPECT_EQ(quvNetCtlGetState(nullptr), kQuvNetCtlErrorNullPointer);
  QuvNetCtlSettings s = Static(Wired(), "10.77.0.9", "10.77.0.2", "");
  ASSERT_EQ(quvNetCtlConnectConfHul(&s), 0);
  ASSERT_TRUE(events_.Wait(kA, kQuvNetCtlEventObtained));
  ASSERT_EQ(quvNetCtlGetState(&state), 0);
  EXPECT_EQ(state, kA);
  // An exit of -1, an exit of an unknown process and an unfreeze with nothing frozen leave the
  // connection as it is.
  EXPECT_EQ(quvNetCtlNotifyProcessExitHul(-1), 0);
  EXPECT_EQ(quvNetCtlNotifyProcessExitHul(4321), 0);  // no such process: nothing ends
  EXPECT_EQ(quvNetCtlUnfreezeLibnetctlHul(), 0);
  EXPECT_EQ(State(), kA);

  // Freezing ends the connection with the same transition as a disconnect request.
  ASSERT_EQ(quvNetCtlFreezeLibnetctlHul(4321), 0);
  ASSERT_TRUE(events_.Wait(kD, kQuvNetCtlEventDisconnected));
  EXPECT_EQ(events_.Transitions().back(), (std::vector<int>{kA, kD, 1}));
  EXPECT_EQ(Addresses("eth0"), "");
  ASSERT_EQ(quvNetCtlGetState(&state), 0);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(quvNetCtlNotifyProcessExitHul(4321), 0);  // the frozen process ends
  ASSERT_EQ(quvNetCtlConnectConfHul(&s), 0);          // and a connection is accepted again
  ASSERT_TRUE(events_.Wait(kA, kQuvNetCtlEventObtained, 2));
}

TEST_F(NetCtlWiredTest, TermStopsBothThreadsAndTheIpv6ContextStaysDisconnected) {
  QuvNetCtlSettings s = Static(Wired(), "10.77.0.9", "10.77.0.2", "");
  ASSERT_EQ(quvNetCtlConnectConfHul(&s), 0);
  ASSERT_TRUE(events_.Wait(kA, kQuvNetCtlEventObtained));
  // The IPv6 context keeps state 0 and event 0 while the IPv4 connection is obtained.
  EXPECT_EQ(netctl::Inet6().state.load(), 0);
  EXPECT_EQ(netctl::Inet6().event.load(), 0);
  // A second Init while running is refused.
  EXPECT_EQ(quvNetCtlInitHul(0x8000, 20, 0x8000, 20), kQuvNetCtlErrorInitialized);

  int with = Threads();
  ASSERT_EQ(quvNetCtlTermHul(), 0);
  started_ = false;
  // Term stops exactly the two context threads.
  EXPECT_EQ(Threads(), with - 2);
  // Term ends the connection on its way out.
  EXPECT_EQ(events_.Transitions().back(), (std::vector<int>{kA, kD, 1}));
  EXPECT_EQ(Addresses("eth0"), "");
  int state;
  // After Term, calls are refused as not initialized, while Term itself still succeeds.
  EXPECT_EQ(quvNetCtlGetStateHul(&state), kQuvNetCtlErrorNotInitialized);
  EXPECT_EQ(quvNetCtlConnectHul(), kQuvNetCtlErrorNotInitialized);
  EXPECT_EQ(quvNetCtlTermHul(), 0);

  // Started again, from nothing.
  ASSERT_EQ(quvNetCtlInitHul(0x8000, 20, 0x8000, 20), 0);
  started_ = true;
  // Init again brings back the same number of threads, with no connection settings left.
  EXPECT_EQ(Threads(), with);
  EXPECT_EQ(State(), kD);
  EXPECT_EQ(InfoResult(kQuvNetCtlInfoDevice), kQuvNetCtlErrorNotAvailable);
}

TEST_F(NetCtlWiredTest, CallbackTableHoldsSixteen) {
  int ids[16];
  ids[0] = callback_id_;
  // The fixture's registration holds id 0, so ids 1 to 15 remain.
  EXPECT_EQ(callback_id_, 0);
  for (int i = 1; i < 16; ++i) {
    ASSERT_EQ(quvNetCtlRegisterCallbackHul(Events::Handler, &events_, &ids[i]), 0);
    EXPECT_EQ(ids[i], i);
  }
  int id = -1;
  // The seventeenth registration is refused, and so is one with no place for its id.
  EXPECT_EQ(quvNetCtlRegisterCallbackHul(Events::Handler, &events_, &id),
            kQuvNetCtlErrorCallbackFull);
  EXPECT_EQ(quvNetCtlRegisterCallbackHul(Events::Handler, &events_, nullptr),
            kQuvNetCtlErrorNullPointer);
  // Ids outside 0 to 15 are refused.
  EXPECT_EQ(quvNetCtlUnregisterCallbackHul(16), kQuvNetCtlErrorCallbackId);
  EXPECT_EQ(quvNetCtlUnregisterCallbackHul(-1), kQuvNetCtlErrorCallbackId);
  // The id freed by unregistering is the one the next registration gets.
  ASSERT_EQ(quvNetCtlUnregisterCallbackHul(7), 0);
  ASSERT_EQ(quvNetCtlRegisterCallbackHul(Events::Handler, &events_, &id), 0);
  EXPECT_EQ(id, 7);
  // Every registration hears each event.
  QuvNetCtlSettings wired = Wired();
  ASSERT_EQ(quvNetCtlConnectConfHul(&wired), 0);
  // All sixteen registrations point at the same Events object, so one link-up transition is
  // recorded sixteen times.
  ASSERT_TRUE(events_.Wait(kO, kQuvNetCtlEventLinkUp, 16));
}

}  // namespace
