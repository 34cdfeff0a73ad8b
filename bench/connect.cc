// Connection control: the time from a connect request to the address obtained, against dnsmasq
// in the peer namespace of a veth pair, beside busybox udhcpc on the same interface (as it starts
// by default, and with its ARP check of the offered address, 500 ms as long as the daemon's
// client's); then the process's memory over 1,000 cycles of retry mode failing (a wireless
// network that is not there), the clock scaled so that the pauses pass quickly.
//
// The connect time covers what the daemon does for a connection: the interface brought up, the
// cable's state asked for, DHCP with its ARP check, routes and DNS read back. udhcpc only runs
// DHCP on an interface that is up.
//
// Usage: connect_bench [rounds (default 10)] [retry cycles (default 1000)]
// Prints "connect-ms-<client> <median> min <min> max <max>" for "quvnetctl", "udhcpc" and
// "udhcpc-arp500", then "retry-heap-bytes <after 50 cycles> <after all>" (the process heap in
// use, the simulated drivers' request log emptied first) and "retry-rss-kb <after 50 cycles>
// <after all>".
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "net/ctl/quv_netctl.h"
#include "net/libnet/quv_net.h"
#include "platform/clock.h"
#include "platform/netdrv.h"
#include "platform/wlan.h"
#include "tests/support/netns.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"
#include "bench/udhcpc_round.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts the callbacks by new state and event.
struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  int obtained = 0, disconnected = 0, retries = 0;

  static void Handler(int, int state, int event, int, int, void* argument) {
    auto* s = static_cast<Seen*>(argument);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (state == kQuvNetCtlStateObtained && event == kQuvNetCtlEventObtained) s->obtained++;
    if (state == kQuvNetCtlStateDisconnected && event == kQuvNetCtlEventDisconnected)
      s->disconnected++;
    if (event == kQuvNetCtlEventRetry) s->retries++;
    s->cv.notify_all();
  }
  bool Wait(int Seen::*counter, int at_least, int seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(seconds),
                       [&] { return this->*counter >= at_least; });
  }
};

// One connection by connection control; milliseconds, or -1.
double QuvnetctlRound(Seen* seen, int round) {
  QuvNetCtlSettings s{};
  s.device = kQuvNetCtlDeviceWired;
  s.ip_config = kQuvNetCtlIpDhcp;
  auto start = Clock::now();
  if (quvNetCtlConnectConfHul(&s) != 0) return -1;
  bool ok = seen->Wait(&Seen::obtained, round, 20);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  quvNetCtlDisconnectHul();
  seen->Wait(&Seen::disconnected, round, 20);
  return ok ? ms : -1;
}

long RssKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The heap in use, without the simulated drivers' request log (a test aid, bounded).
size_t HeapInUse() {
  platform::netdrv::ClearRequests();
  return mallinfo2().uordblks;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  int cycles = argc > 2 ? std::atoi(argv[2]) : 1000;
  mallopt(M_ARENA_MAX, 1);  // every thread's blocks in the one arena that mallinfo2 reports
  quvtest::TempRoot root;
  if (quvNetInit() != 0) return 1;
  quvtest::NetNs ns;
  std::string why;
  if (!ns.Start(&why)) {
    std::fprintf(stderr, "connect_bench: %s\n", why.c_str());
    return 1;
  }
  if (!ns.AddLink("eth0", "", "10.77.0.2/24") || !ns.AddLink("wlan0", "", "")) return 1;
  std::string conf = ns.WriteFile("dnsmasq.conf",
                                  "no-resolv\nno-hosts\nno-daemon\nport=0\ninterface=p-eth0\n"
                                  "bind-interfaces\npid-file=\ndhcp-authoritative\nno-ping\n"
                                  "dhcp-range=10.77.0.50,10.77.0.150,255.255.255.0,10m\n"
                                  "dhcp-option=option:router,10.77.0.2\n"
                                  "dhcp-leasefile=" + ns.dir() + "/leases\n");
  if (ns.StartPeer({"dnsmasq", "--conf-file=" + conf, "--user=root"}) <= 0) return 1;
  std::string script = ns.WriteFile(
      "udhcpc.sh", "#!/bin/sh\n[ \"$1\" = bound ] && ip addr add $ip/$subnet dev $interface\n"
                   "[ \"$1\" = deconfig ] && ip addr flush dev $interface\nexit 0\n");
  ns.Shell("chmod 755 " + script);

  // The network switch on; retry mode's settings: a wireless network that is not in the air.
  quvtools::RegImage image;
  using quvtools::IntEntry;
  using quvtools::StrEntry;
  image.entries = {
      IntEntry(0x3004216C, 1), IntEntry(0x1FA56E2D, 1), IntEntry(0x2FC37DA1, 1),
      IntEntry(0x34F754E3, 0), IntEntry(0xB80421EE, 1), StrEntry(0x34F052E3, "gone"),
      IntEntry(0xD063A3F0, 0), IntEntry(0xD063E1F1, 0), IntEntry(0xB80340EF, 0),
      StrEntry(0x093E8E51, ""), StrEntry(0x34F033E0, ""), StrEntry(0xFA4D8320, ""),
      StrEntry(0x47FD4418, ""), StrEntry(0xF73A7D21, ""), StrEntry(0x3003476B, ""),
      IntEntry(0x09390C25, 0), StrEntry(0x33724DCD, ""), StrEntry(0x7833A477, ""),
      IntEntry(0x34F0D3E2, 0), StrEntry(0xFA4D6326, ""), IntEntry(0x47FDA41E, 0)};
  std::string error;
  if (!quvtools::WriteRegistry(root.Path(quv::regmgr::kRegistryPath), image, &error)) return 1;
  quvRegMgrModuleStart();
  platform::wlan::Reset();

  Seen seen;
  int id;
  if (quvNetCtlInitHul(0x8000, 20, 0x8000, 20) != 0 ||
      quvNetCtlRegisterCallbackHul(Seen::Handler, &seen, &id) != 0)
    return 1;
  usleep(300000);  // dnsmasq up

  std::vector<double> quvnet, udhcpc, udhcpc_arp;
  for (int i = 1; i <= rounds; ++i) {
    double q = QuvnetctlRound(&seen, i);
    ns.Shell("ip -n $NS link set eth0 up");
    double u = bench::UdhcpcRound(script, false, false);
    ns.Shell("ip -n $NS addr flush dev eth0");
    double a = bench::UdhcpcRound(script, true, false);
    ns.Shell("ip -n $NS addr flush dev eth0");
    if (q >= 0) quvnet.push_back(q);
    if (u >= 0) udhcpc.push_back(u);
    if (a >= 0) udhcpc_arp.push_back(a);
  }
  bench::ReportRounds("connect-ms-", "quvnetctl", quvnet);
  bench::ReportRounds("connect-ms-", "udhcpc", udhcpc);
  bench::ReportRounds("connect-ms-", "udhcpc-arp500", udhcpc_arp);

  // Retry mode over and over: the memory after the first 50 cycles and after all. The clock is
  // rescaled while connection control is stopped.
  quvNetCtlTermHul();
  platform::clock::SetScale(200);
  if (quvNetCtlInitHul(0x8000, 20, 0x8000, 20) != 0 ||
      quvNetCtlRegisterCallbackHul(Seen::Handler, &seen, &id) != 0 ||
      quvNetCtlConnectWithRetryHul() != 0)
    return 1;
  size_t heap_start = 0;
  long rss_start = 0;
  if (seen.Wait(&Seen::retries, 50, 600)) {
    heap_start = HeapInUse();
    rss_start = RssKb();
  }
  bool done = seen.Wait(&Seen::retries, cycles, 3600);
  size_t heap_end = HeapInUse();
  long rss_end = RssKb();
  quvNetCtlDisconnectHul();
  quvNetCtlTermHul();
  platform::clock::Reset();
  if (!done) {
    std::printf("retry-cycles failed after %d\n", seen.retries);
    return 1;
  }
  std::printf("retry-heap-bytes %zu %zu\n", heap_start, heap_end);
  std::printf("retry-rss-kb %ld %ld\n", rss_start, rss_end);
  return 0;
}
