// What the daemon's network tests share: a wired network whose peer end runs dnsmasq as the DHCP
// server, the registry entries of a wired DHCP connection with the network switched on, and the
// output of a shell command run with the namespaces' names.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/netns.h"
#include "tools/regwriter.h"

namespace e2e {

inline std::string Capture(const quvtest::NetNs& ns, const std::string& command) {
  std::string file = ns.dir() + "/out.txt";
  ns.Shell("(" + command + ") > " + file + " 2>&1");
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "eth0" (no address) joined to "p-eth0" (10.77.0.2/24), where dnsmasq leases 10.77.0.50 to
// .60 with 10.77.0.2 as router and name server, its leases in <dir>/dnsmasq.leases.
inline bool StartWiredDhcp(quvtest::NetNs& ns) {
  if (!ns.AddLink("eth0", "", "10.77.0.2/24")) return false;
  std::string conf = ns.WriteFile(
      "dnsmasq.conf",
      "no-resolv\nno-hosts\nno-daemon\nport=0\ninterface=p-eth0\nbind-interfaces\npid-file=\n"
      "dhcp-authoritative\nno-ping\nlog-dhcp\nlog-facility=-\n"
      "dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,2m\n"
      "dhcp-option=option:router,10.77.0.2\ndhcp-option=option:dns-server,10.77.0.2\n"
      "dhcp-leasefile=" +
          ns.dir() + "/dnsmasq.leases\n");
  return ns.StartPeer({"dnsmasq", "--conf-file=" + conf, "--user=root"}) > 0;
}

// The network switches on (the transfer service's switch among them, with the update daemon
// kept off); a wired connection by DHCP, chosen by name, with every key that the settings read.
inline std::vector<quvtools::RegEntry> WiredDhcpRegistry() {
  using quvtools::IntEntry;
  using quvtools::StrEntry;
  return {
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
  };
}

}  // namespace e2e
