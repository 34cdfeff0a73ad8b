// Name-to-address lookups per second against one dnsmasq, in the same run:
//   quvnet-dns-cold  the resolver with its answer cache emptied before every lookup (a query each)
//   quvnet-dns-warm  the resolver answering from its cache
//   getaddrinfo      glibc's resolver, which has no cache of its own
// The program runs in network and mount namespaces of its own (it needs root): dnsmasq listens on
// 127.0.0.1:53 there, and /etc/resolv.conf is bind-mounted to point at it, so glibc asks the same
// server and the host's name server is never reached. Rounds alternate so that all three see the
// same machine load. Also prints the process-heap allocations per lookup of the resolver
// ("quvnet-dns-heap-allocs-per-lookup", counted when built without sanitizers).
//
//   dns_bench [seconds-per-round (default 0.5)] [rounds (default 4)]
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/malloc_count.h"
#include "net/libnet/quv_net.h"
#include "platform/clock.h"

namespace {

constexpr const char* kName = "host.bench.test";
constexpr const char* kAddress = "10.99.0.1";

int Fail(const char* what) {
  std::fprintf(stderr, "dns_bench: %s: %s\n", what, std::strerror(errno));
  return 1;
}

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fputs(text.c_str(), f);
  return std::fclose(f) == 0;
}

// A private network with loopback up, and a resolv.conf of our own over the host's.
int Isolate(const std::string& dir) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return Fail("unshare (run as root)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail("mount private");
  if (std::system("ip link set lo up") != 0) return Fail("ip link set lo up");
  std::string conf = dir + "/resolv.conf";
  if (!WriteFile(conf, "nameserver 127.0.0.1\noptions attempts:1 timeout:2\n"))
    return Fail("resolv.conf");
  if (mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return Fail("bind-mount /etc/resolv.conf");
  return 0;
}

pid_t StartDnsmasq(const std::string& dir) {
  std::string conf = dir + "/dnsmasq.conf";
  WriteFile(conf, std::string("no-resolv\nno-hosts\nno-daemon\nport=53\nlisten-address=127.0.0.1\n"
                              "bind-interfaces\npid-file=\nlocal=/bench.test/\nlocal-ttl=300\n"
                              "host-record=") +
                      kName + "," + kAddress + "\n");
  pid_t pid = fork();
  if (pid == 0) {
    std::string arg = "--conf-file=" + conf;
    FILE* log = std::freopen((dir + "/dnsmasq.log").c_str(), "w", stderr);
    (void)log;
    execlp("dnsmasq", "dnsmasq", arg.c_str(), "--user=root", nullptr);
    _exit(127);
  }
  return pid;
}

bool WaitForServer() {
  for (int i = 0; i < 200; ++i) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(kName, nullptr, &hints, &res) == 0) {
      freeaddrinfo(res);
      return true;
    }
    usleep(20000);
  }
  return false;
}

struct Quv {
  int resolver = -1;
  bool cold = false;
  bool Lookup() {
    if (cold) quvNetClearDnsCache(nullptr);
    QuvNetInAddr out{};
    return quvNetResolverStartNtoa(resolver, kName, &out, 2000000, 1, 0) == 0 && out.s_addr;
  }
};

bool Gai() {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(kName, nullptr, &hints, &res) != 0) return false;
  freeaddrinfo(res);
  return true;
}

// Lookups per second over `seconds` of real time; -1 when one failed.
template <class F>
double Rate(F&& lookup, double seconds, long* count) {
  int64_t start = platform::clock::MonotonicUs();
  int64_t end = start + int64_t(seconds * 1e6);
  long n = 0;
  int64_t now = start;
  while (now < end) {
    for (int i = 0; i < 64; ++i) {
      if (!lookup()) return -1;
    }
    n += 64;
    now = platform::clock::MonotonicUs();
  }
  if (count) *count += n;
  return double(n) / (double(now - start) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 4;
  char tmpl[] = "/tmp/dns_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return Fail("mkdtemp");
  std::string dir = tmpl;
  if (Isolate(dir) != 0) return 1;
  pid_t dnsmasq = StartDnsmasq(dir);
  if (dnsmasq < 0) return Fail("fork");
  int rc = 1;
  do {
    if (!WaitForServer()) {
      std::fprintf(stderr, "dns_bench: dnsmasq did not answer (see %s/dnsmasq.log)\n", dir.c_str());
      break;
    }
    if (quvNetInit() != 0) break;
    int pool = quvNetPoolCreate("bench_dns", 16384, 0);
    QuvNetInAddr servers[2] = {};
    servers[0].s_addr = htonl(INADDR_LOOPBACK);
    if (pool < 0 || quvNetSetDnsInfoToKernel(servers, 0) != 0) break;
    Quv cold{quvNetResolverCreate("bench_cold", pool, 0), true};
    Quv warm{quvNetResolverCreate("bench_warm", pool, 0), false};
    if (cold.resolver < 0 || warm.resolver < 0 || !warm.Lookup()) break;
    double sum_cold = 0, sum_warm = 0, sum_gai = 0;
    long warm_count = 0;
    bool ok = true;
    long mallocs_warm = 0;
    for (int r = 0; r < rounds && ok; ++r) {
      double c = Rate([&] { return cold.Lookup(); }, seconds, nullptr);
      long before = quvbench::Mallocs();
      double w = Rate([&] { return warm.Lookup(); }, seconds, &warm_count);
      mallocs_warm += quvbench::Mallocs() - before;
      double g = Rate(Gai, seconds, nullptr);
      ok = c > 0 && w > 0 && g > 0;
      sum_cold += c;
      sum_warm += w;
      sum_gai += g;
    }
    if (!ok) {
      std::fprintf(stderr, "dns_bench: a lookup failed\n");
      break;
    }
    std::printf("quvnet-dns-cold %.0f\n", sum_cold / rounds);
    std::printf("quvnet-dns-warm %.0f\n", sum_warm / rounds);
    std::printf("getaddrinfo %.0f\n", sum_gai / rounds);
    if (quvbench::CountsMallocs())
      std::printf("quvnet-dns-heap-allocs-per-lookup %.3f\n",
                  double(mallocs_warm) / double(warm_count ? warm_count : 1));
    rc = 0;
  } while (false);
  kill(dnsmasq, SIGTERM);
  waitpid(dnsmasq, nullptr, 0);
  std::string cleanup = "rm -rf " + dir;
  if (std::system(cleanup.c_str()) != 0) {
  }
  return rc;
}
