// The daemon binary in a private network with dnsmasq behind eth0: its "Net" module starts
// connection control in retry mode with the registry's wired DHCP settings, obtains an address,
// and lets it go again when the daemon shuts down.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "core/regmgr_format.h"
#include "tests/e2e/netns_daemon.h"
#include "tests/support/netns.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace {

using quvtools::IntEntry;
using quvtools::StrEntry;

constexpr char kBootLine[] = "[yol boot] request=1 cause=0 flags=0x08004000\n";

std::string Capture(const quvtest::NetNs& ns, const std::string& command) {
  std::string file = ns.dir() + "/out.txt";
  ns.Shell("(" + command + ") > " + file + " 2>&1");
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(NetDaemon, ObtainsItsAddressByDhcpAndShutsDownWithinTheBound) {
  quvtest::NetNs ns;
  QUV_NETNS_START_OR_SKIP(ns);
  ASSERT_TRUE(ns.AddLink("eth0", "", "10.77.0.2/24"));
  std::string conf = ns.WriteFile(
      "dnsmasq.conf",
      "no-resolv\nno-hosts\nno-daemon\nport=0\ninterface=p-eth0\nbind-interfaces\npid-file=\n"
      "dhcp-authoritative\nno-ping\nlog-dhcp\nlog-facility=-\n"
      "dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,2m\n"
      "dhcp-option=option:router,10.77.0.2\ndhcp-option=option:dns-server,10.77.0.2\n"
      "dhcp-leasefile=" +
          ns.dir() + "/dnsmasq.leases\n");
  ASSERT_GT(ns.StartPeer({"dnsmasq", "--conf-file=" + conf, "--user=root"}), 0);

  // The network switches on; a wired connection by DHCP, chosen by name, with every key that
  // the settings read.
  quvtest::TempRoot root;
  quvtools::RegImage image;
  image.entries = {
      IntEntry(0x3004216C, 1),
      IntEntry(0x1FA56E2D, 1),
      IntEntry(0x2FC37DA1, 1),
      IntEntry(0x2F427CA1, 1),
      IntEntry(0x34F754E3, 0),
      IntEntry(0xB80421EE, 0),
      StrEntry(0x34F052E3, ""),
      IntEntry(0xD063A3F0, 0),
      IntEntry(0xD064A9F0, 0),
      IntEntry(0xB80927EE, 0),
      StrEntry(0x7839CC7D, "quvyolcore"),
      StrEntry(0x30092B6C, ""),
      StrEntry(0x34FA5EE3, ""),
      StrEntry(0xD069A0F0, ""),
      StrEntry(0x09336E2D, ""),
      StrEntry(0xFA47E024, ""),
      IntEntry(0x69B5F4A5, 0),
      StrEntry(0x337828C4, ""),
      StrEntry(0x47F7221D, ""),
      IntEntry(0x3035266C, 0),
      StrEntry(0x34C651E3, ""),
      IntEntry(0xD055A2F0, 0),
      // The access point's switches, off.
      IntEntry(0x33412CC4, 0),
      IntEntry(0xECD1E024, 0),
  };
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
