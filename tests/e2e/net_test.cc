// The daemon binary in a private network with dnsmasq behind eth0: its "Net" module starts
// connection control in retry mode with the registry's wired DHCP settings, obtains an address,
// and lets it go again when the daemon shuts down.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/regmgr_format.h"
#include "tests/e2e/net_fixture.h"
#include "tests/e2e/netns_daemon.h"
#include "tests/support/netns.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace {

using quvtools::IntEntry;

constexpr char kBootLine[] = "[yol boot] request=1 cause=0 flags=0x08004000\n";

using e2e::Capture;

TEST(NetDaemon, ObtainsItsAddressByDhcpAndShutsDownWithinTheBound) {
  quvtest::NetNs ns;
  QUV_NETNS_START_OR_SKIP(ns);
  ASSERT_TRUE(e2e::StartWiredDhcp(ns));

  // The network switches on; a wired connection by DHCP, chosen by name, with every key that
  // the settings read.
  quvtest::TempRoot root;
  quvtools::RegImage image;
  image.entries = e2e::WiredDhcpRegistry();
  // The access point's switches, off.
  image.entries.push_back(IntEntry(0x33412CC4, 0));
  image.entries.push_back(IntEntry(0xECD1E024, 0));
  std::string error;
  ASSERT_TRUE(quvtools::WriteRegistry(root.Path(quv::regmgr::kRegistryPath), image, &error))
      << error;

  e2e::Daemon daemon(root.dir(), "2");
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.WaitForOutput("*** network ready. myaddr: 10.77.0.")) << daemon.Output();
  std::string out = daemon.Output();
  EXPECT_NE(out.find("[QuvYolCore] Net "), std::string::npos) << out;
  EXPECT_EQ(out.find("*CRITICAL ERROR*"), std::string::npos) << out;
  size_t at = out.find("myaddr: ") + 8;
  std::string address = out.substr(at, out.find(' ', at) - at);
  EXPECT_EQ(Capture(ns, "ip -n $NS -4 -o addr show dev eth0 | awk '{print $4}'"),
            address + "/24\n");
  EXPECT_NE(Capture(ns, "ip -n $NS -4 route show").find("default via 10.77.0.2 dev eth0"),
            std::string::npos);
  std::ifstream leases(ns.dir() + "/dnsmasq.leases");
  std::string lease((std::istreambuf_iterator<char>(leases)), std::istreambuf_iterator<char>());
  EXPECT_NE(lease.find(address + " quvyolcore"), std::string::npos) << lease;

  // The shut-down ends the connection and boots the main system before the 10-second timer.
  ASSERT_TRUE(daemon.WaitForOutput("[QuvYolCore] Completed initialization\n"));
  daemon.RequestShutdown();
  EXPECT_EQ(daemon.WaitExit(60), 0) << daemon.Output();
  out = daemon.Output();
  size_t finalize = out.find("[QuvYolCore] Finalize Net\n");
  size_t boot = out.find(kBootLine);
  ASSERT_NE(finalize, std::string::npos) << out;
  ASSERT_NE(boot, std::string::npos) << out;
  EXPECT_LT(finalize, boot);
  EXPECT_EQ(out.find("Failed to finalize"), std::string::npos) << out;
  EXPECT_EQ(out.find("Shutdown timer has expired"), std::string::npos) << out;
  EXPECT_EQ(Capture(ns, "ip -n $NS -4 -o addr show dev eth0"), "");
}

}  // namespace
