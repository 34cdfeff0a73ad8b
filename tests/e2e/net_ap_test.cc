// The daemon binary in a private network: its "Net" module brings up connection control (eth0
// by DHCP from dnsmasq) and access-point control (wlan1, whose peer end is where a station lives)
// from the registry, and takes both down again when the shut-down signal comes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/regmgr_format.h"
#include "tests/e2e/net_fixture.h"
#include "tests/e2e/netns_daemon.h"
#include "tests/support/netns.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace {

using quvtools::IntEntry;
using quvtools::StrEntry;

constexpr char kBootLine[] = "[yol boot] request=1 cause=0 flags=0x08004000\n";

// Waits (real seconds) until the command's output holds the text.
bool WaitShell(const quvtest::NetNs& ns, const std::string& command, const std::string& text,
               int seconds = 30) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (e2e::Capture(ns, command).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(NetDaemon, BringsUpBothControlsAndTearsThemDownAtShutdown) {
  quvtest::NetNs ns;
  QUV_NETNS_START_OR_SKIP(ns);
  ASSERT_TRUE(e2e::StartWiredDhcp(ns));
  ASSERT_TRUE(ns.AddLink("wlan1", "", ""));
  ASSERT_EQ(ns.Shell("ip -n $NS link set wlan1 down"), 0);

  // The wired connection by DHCP, and the access point: its switches on, its name, key and start
  // option.
  quvtest::TempRoot root;
  quvtools::RegImage image;
  image.entries = e2e::WiredDhcpRegistry();
  for (auto e :
       {IntEntry(0x33412CC4, 1), IntEntry(0xECD1E024, 1), StrEntry(0x47CE261D, "QuvYolCore-AP"),
        StrEntry(0xB83023EE, "a-wpa2-passphrase"), IntEntry(0x7800C07D, 0)})
    image.entries.push_back(e);
  std::string error;
  ASSERT_TRUE(quvtools::WriteRegistry(root.Path(quv::regmgr::kRegistryPath), image, &error))
      << error;

  e2e::Daemon daemon(root.dir(), "2");
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.WaitForOutput("*** network ready. myaddr: 10.77.0.")) << daemon.Output();
  ASSERT_TRUE(daemon.WaitForOutput("[QuvYolCore] Completed initialization\n"));
  ASSERT_TRUE(WaitShell(ns, "ip -n $NS -4 -o addr show dev wlan1", "inet 192.168.52.1/24"))
      << daemon.Output();
  std::string out = daemon.Output();
  EXPECT_EQ(out.find("*CRITICAL ERROR*"), std::string::npos) << out;
  EXPECT_NE(out.find("[yoldev] wlan1 access point \"QuvYolCore-AP\" channel 6 security 4 started"),
            std::string::npos)
      << out;

  // A station behind wlan1 takes its address from the access point's DHCP server and reaches it.
  std::string script = ns.WriteFile(
      "udhcpc.sh", "#!/bin/sh\necho \"$1 $ip $subnet\" >> " + ns.dir() +
                       "/udhcpc.out\n[ \"$1\" = bound ] && ip addr add $ip/$subnet dev $interface\n"
                       "exit 0\n");
  ASSERT_EQ(ns.Shell("chmod 755 " + script), 0);
  ASSERT_EQ(ns.Shell("ip netns exec $PEER busybox udhcpc -f -q -n -i p-wlan1 -t 20 -T 1 -s " +
                     script + " > /dev/null 2>&1"),
            0);
  EXPECT_NE(
      e2e::Capture(ns, "cat " + ns.dir() + "/udhcpc.out").find("bound 192.168.52.2 255.255.255.0"),
      std::string::npos);
  EXPECT_EQ(ns.Shell("ip netns exec $PEER ping -q -c 1 -W 2 192.168.52.1 > /dev/null"), 0);

  // The shut-down stops both controls, whose terms return (their threads joined) before the
  // 10-second timer, then boots the main system.
  daemon.RequestShutdown();
  EXPECT_EQ(daemon.WaitExit(60), 0) << daemon.Output();
  out = daemon.Output();
  size_t net = out.find("[QuvYolCore] Finalize Net\n");
  size_t after = out.find("[QuvYolCore] Finalize UserService\n");
  size_t boot = out.find(kBootLine);
  ASSERT_NE(net, std::string::npos) << out;
  ASSERT_NE(after, std::string::npos) << out;
  ASSERT_NE(boot, std::string::npos) << out;
  EXPECT_LT(net, after);
  EXPECT_LT(after, boot);
  EXPECT_NE(out.find("[yoldev] wlan1 access point stopped\n", net), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed to finalize"), std::string::npos) << out;
  EXPECT_EQ(out.find("Shutdown timer has expired"), std::string::npos) << out;
  EXPECT_EQ(e2e::Capture(ns, "ip -n $NS -4 -o addr show dev eth0"), "");
  EXPECT_EQ(e2e::Capture(ns, "ip -n $NS -4 -o addr show dev wlan1"), "");
  EXPECT_EQ(e2e::Capture(ns, "ip -n $NS -o link show dev wlan1").find(",UP"), std::string::npos);
}

}  // namespace
