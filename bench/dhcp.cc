// Time to a bound lease: from the start call to the lease installed, against dnsmasq in the peer
// namespace of a veth pair, the daemon's DHCP client and busybox udhcpc taking turns on the same
// interface, each round from an interface without address, each lease released afterwards.
// udhcpc runs twice: as it starts by default, and with its ARP check of the offered address
// (500 ms, as long as the daemon's own check, which it always makes).
//
// Usage: dhcp_bench [rounds (default 10)]
// Prints "dhcp-bound-ms-<client> <median> min <min> max <max>" for "quvnet", "udhcpc" and
// "udhcpc-arp500".
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "net/config/quv_netconfig.h"
#include "net/config/quv_netdhcp.h"
#include "net/libnet/quv_net_if.h"
#include "tests/support/netns.h"
#include "tests/support/temp_root.h"
#include "bench/udhcpc_round.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Bound {
  std::mutex mutex;
  std::condition_variable cv;
  bool bound = false;
};

void OnEvent(void* argument, int event, int) {
  auto* b = static_cast<Bound*>(argument);
  if (event != kQuvNetDhcpEventBound) return;
  std::lock_guard<std::mutex> lock(b->mutex);
  b->bound = true;
  b->cv.notify_all();
}

// One lease by the daemon's client; milliseconds, or -1.
double QuvnetRound() {
  Bound b;
  QuvNetDhcpParam p{};
  auto start = Clock::now();
  if (quvNetDhcpStart(kQuvNetIfEth0, OnEvent, &b, 4096, 20, &p) != 0) return -1;
  bool bound;
  {
    std::unique_lock<std::mutex> lock(b.mutex);
    bound = b.cv.wait_for(lock, std::chrono::seconds(20), [&] { return b.bound; });
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  quvNetDhcpStop(kQuvNetIfEth0);  // releases the lease
  return bound ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  quvtest::TempRoot root;
  if (quvNetInit() != 0) return 1;
  quvtest::NetNs ns;
  std::string why;
  if (!ns.Start(&why)) {
    std::fprintf(stderr, "dhcp_bench: %s\n", why.c_str());
    return 1;
  }
  if (!ns.AddLink("eth0", "", "10.77.0.2/24")) return 1;
  std::string conf = ns.WriteFile("dnsmasq.conf",
                                  "no-resolv\nno-hosts\nno-daemon\nport=0\ninterface=p-eth0\n"
                                  "bind-interfaces\npid-file=\ndhcp-authoritative\nno-ping\n"
                                  "dhcp-range=10.77.0.50,10.77.0.150,255.255.255.0,10m\n"
                                  "dhcp-option=option:router,10.77.0.1\n"
                                  "dhcp-leasefile=" + ns.dir() + "/leases\n");
  if (ns.StartPeer({"dnsmasq", "--conf-file=" + conf, "--user=root"}) <= 0) return 1;
  // udhcpc's script takes the address as the daemon's client does (its release goes from it).
  std::string script = ns.WriteFile(
      "udhcpc.sh", "#!/bin/sh\n[ \"$1\" = bound ] && ip addr add $ip/$subnet dev $interface\n"
                   "[ \"$1\" = deconfig ] && ip addr flush dev $interface\nexit 0\n");
  ns.Shell("chmod 755 " + script);
  usleep(300000);  // dnsmasq up

  std::vector<double> quvnet, udhcpc, udhcpc_arp;
  for (int i = 0; i < rounds; ++i) {
    double q = QuvnetRound();
    ns.Shell("ip -n $NS addr flush dev eth0");
    double u = bench::UdhcpcRound(script, false, true);
    ns.Shell("ip -n $NS addr flush dev eth0");
    double a = bench::UdhcpcRound(script, true, true);
    ns.Shell("ip -n $NS addr flush dev eth0");
    if (q >= 0) quvnet.push_back(q);
    if (u >= 0) udhcpc.push_back(u);
    if (a >= 0) udhcpc_arp.push_back(a);
  }
  bench::ReportRounds("dhcp-bound-ms-", "quvnet", quvnet);
  bench::ReportRounds("dhcp-bound-ms-", "udhcpc", udhcpc);
  bench::ReportRounds("dhcp-bound-ms-", "udhcpc-arp500", udhcpc_arp);
  return 0;
}
