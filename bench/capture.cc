// Packet capture under a burst: the socket library's capture ("/dev/bpf0" over a packet socket,
// converted to the libpcap format) on eth0, and tcpdump writing pcap on the other end of the same
// veth pair, both taking the same bounded burst of UDP datagrams. Runs in namespaces of its own.
//
// Usage: capture [packets] [payload bytes] [capture buffer bytes]
// Prints "quvnet-capture <packets/s> drops <n>" and "tcpdump-capture <packets/s> drops <n>":
// the rate is captured packets over the span of their capture timestamps; drops are the packets
// of the burst that a capture does not hold.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/libnet/quv_net_if.h"
#include "platform/clock.h"
#include "tests/support/netns.h"

namespace {

struct Result {
  long packets = 0;
  double first = 0, last = 0;
};

// Counts the records of a libpcap file and the span of their timestamps.
Result Scan(const std::string& data) {
  Result r;
  for (size_t at = kQuvNetPcapHeaderSize; at + kQuvNetPcapRecordHeaderSize <= data.size();) {
    uint32_t h[4];
    std::memcpy(h, data.data() + at, sizeof h);
    double t = h[0] + h[1] / 1e6;
    if (r.packets == 0) r.first = t;
    r.last = t;
    ++r.packets;
    at += kQuvNetPcapRecordHeaderSize + h[2];
  }
  return r;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void Print(const char* name, const Result& r, long sent) {
  double span = r.last - r.first;
  std::printf("%s %.0f drops %ld\n", name, span > 0 ? double(r.packets) / span : 0.0,
              sent - r.packets);
}

}  // namespace

int main(int argc, char** argv) {
  long packets = argc > 1 ? std::atol(argv[1]) : 100000;
  int payload = argc > 2 ? std::atoi(argv[2]) : 64;
  int buffer = argc > 3 ? std::atoi(argv[3]) : (2 << 20);
  if (quvNetInit() < 0) return 1;
  quvtest::NetNs ns;
  std::string why;
  if (!ns.Start(&why)) {
    std::fprintf(stderr, "capture: %s\n", why.c_str());
    return 1;
  }
  ns.Shell("ip netns exec $NS sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
           "net.ipv6.conf.default.disable_ipv6=1; ip netns exec $PEER sysctl -qw "
           "net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
  // The burst goes to an address nobody holds, through a static entry to the peer's hardware
  // address: the peer's stack drops it silently, so the wire carries the burst and nothing else.
  if (!ns.AddLink("eth0", "10.77.0.1/24", "10.77.0.2/24") ||
      ns.Shell("ip -n $PEER link set p-eth0 address 02:11:22:33:44:02 && "
               "ip -n $NS neigh replace 10.77.0.50 lladdr 02:11:22:33:44:02 dev eth0") != 0) {
    std::fprintf(stderr, "capture: cannot set up the veth pair\n");
    return 1;
  }
  std::string theirs = ns.dir() + "/tcpdump.pcap";
  pid_t tcpdump = ns.StartPeer({"tcpdump", "-i", "p-eth0", "-n", "-s", "65535", "-B",
                                std::to_string(buffer / 1024), "-w", theirs, "udp port 9"});
  for (int i = 0; i < 500 && ReadFile(theirs).size() < size_t(kQuvNetPcapHeaderSize); ++i)
    platform::clock::SleepUs(10000);

  int id = quvNetDumpCreate("QuvNetDumpBench", buffer, 0);
  if (id < 0 || tcpdump < 0) {
    std::fprintf(stderr, "capture: cannot start the captures (%x)\n", unsigned(id));
    return 1;
  }
  std::vector<uint8_t> chunk(static_cast<size_t>(buffer));
  // Written to a file as tcpdump does, through stdio.
  std::string ours = ns.dir() + "/quvnet.pcap";
  FILE* out = std::fopen(ours.c_str(), "wb");
  if (!out) return 1;
  // Blocking reads, as a capture program makes them; an abort ends the last one.
  std::thread reader([&] {
    for (;;) {
      int n = quvNetDumpRead(id, chunk.data(), buffer, nullptr);
      if (n < 0) break;
      std::fwrite(chunk.data(), 1, size_t(n), out);
    }
  });
  int s = quvNetSocket("bench_burst", 2, 2, 0);
  QuvNetSockaddrIn to{};
  to.length = sizeof to;
  to.family = 2;
  to.port = quvNetHtons(9);
  quvNetInetPton(2, "10.77.0.50", &to.addr);
  std::vector<uint8_t> data(size_t(payload), 0x5A);
  int64_t t0 = platform::clock::MonotonicUs();
  for (long i = 0; i < packets; ++i) {
    std::memcpy(data.data(), &i, data.size() < sizeof i ? data.size() : sizeof i);
    while (quvNetSendto(s, data.data(), unsigned(payload), 0,
                        reinterpret_cast<QuvNetSockaddr*>(&to), sizeof to) < 0) {
    }
  }
  int64_t t1 = platform::clock::MonotonicUs();
  platform::clock::SleepUs(300000);  // both captures take in what the kernel still holds
  quvNetDumpAbort(id, 1);
  reader.join();
  std::fclose(out);
  quvNetSocketClose(s);
  quvNetDumpDestroy(id);
  ns.StopPeer(tcpdump);  // tcpdump writes out what it holds as it ends

  std::printf("burst %ld packets of %d bytes in %.3f s (%.0f packets/s)\n", packets, payload,
              double(t1 - t0) / 1e6, double(packets) * 1e6 / double(t1 - t0));
  Print("quvnet-capture", Scan(ReadFile(ours)), packets);
  Print("tcpdump-capture", Scan(ReadFile(theirs)), packets);
  return 0;
}
