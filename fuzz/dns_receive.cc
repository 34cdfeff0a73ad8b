// libFuzzer target: the resolver's whole receive path. A non-blocking lookup sends its query to a
// name server played here on 127.0.0.1:53 (in a network namespace of the process's own), and the
// input decides what comes back and in which order: forged datagrams, the query echoed, a query
// for another name under another id, answers to other questions, the real answer (with flags,
// address and TTL from the input, or one byte of it changed), time-outs and spurious wake-ups.
// A datagram is followed by the step that the event wait would run, or by the next datagram, so
// that one step may read several.
//
// Beyond memory errors, it traps when
// - the lookup sends two different UDP queries (nothing received may change the question),
// - the cache holds an answer under the key of the other name, which nobody asked for,
// - the cache holds more than the one answer of this lookup.
// A step that spins shows as a libFuzzer time-out. Start from fuzz/corpus/dns_receive.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "net/libnet/dns_cache.h"
#include "net/libnet/quv_net.h"
#include "net/libnet/resolver.h"
#include "platform/path.h"
#include "tests/support/dns_server.h"

namespace {

using quvtest::Bytes;

constexpr uint32_t kServer = 0x0100007F;  // 127.0.0.1 in network order

// Names of equal length: the one asked and the one a forger would like to be answered for.
struct Names {
  const char* asked;
  const char* other;
};
constexpr Names kNames[] = {
    {"host.example.test", "hack.example.test"},
    {"host.example.test.", "hack.example.test"},
    {"HOST.Example.test", "hack.example.test"},
    {"a.b", "c.d"},
};

int g_server = -1;
int g_resolver = -1;

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

// The reader of the input.
struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  Bytes Take(size_t k) {
    if (k > n) k = n;
    Bytes b(p, p + k);
    p += k;
    n -= k;
    return b;
  }
};

// The server's side of the exchange.
struct Peer {
  sockaddr_in resolver{};
  bool known = false;
  quvtest::DnsRequest query;
  Bytes first_udp_query;

  // Reads what the resolver sent; traps on a second UDP query that differs from the first.
  void Drain() {
    uint8_t buf[1024];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t got = recvfrom(g_server, buf, sizeof buf, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (got < 0) return;
      Bytes msg(buf, buf + got);
      quvtest::DnsRequest q;
      if (!quvtest::DnsParseRequest(msg, false, &q)) __builtin_trap();
      if (first_udp_query.empty()) {
        first_udp_query = msg;
      } else if (msg != first_udp_query) {
        __builtin_trap();
      }
      query = q;
      resolver = from;
      known = true;
    }
  }

  void Send(const Bytes& m) const {
    if (!known || m.empty()) return;
    sendto(g_server, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&resolver),
           sizeof resolver);
  }
};

// One step of the event wait: 1 while the lookup goes on.
int Step(uint32_t events) {
  QuvNetEpollEvent e{};
  e.events = events;
  e.descriptor = uint64_t(g_resolver);
  return libnet_resolver_descriptor_cb(&e);
}

Bytes RealAnswer(const quvtest::DnsRequest& q, bool ptr, Input& in) {
  uint8_t flags = in.Byte();
  uint8_t ttl = in.Byte();
  std::vector<quvtest::DnsRr> rrs;
  if (ptr) {
    rrs.push_back({"", 12, ttl, quvtest::DnsWireName("name.example.test")});
  } else {
    if (flags & 0x40) rrs.push_back({"", 5, ttl, quvtest::DnsWireName("alias.example.test")});
    Bytes address = in.Take(4);
    address.resize(4);
    rrs.push_back({flags & 0x40 ? "alias.example.test" : "", 1, ttl, address});
  }
  return quvtest::DnsReply(q, rrs, flags & 0x0F, flags & 0x80);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quvfuzz::OwnNetwork("dns_receive");
  if (std::system("ip link set lo up") != 0) Die("ip link set lo up");
  quvfuzz::TempRoot("dns");  // the library's start reads "/etc/resolv.conf" there: none
  if (quvNetInit() != 0) Die("quvNetInit");
  int pool = quvNetPoolCreate("fuzz_dns", 16384, 0);
  g_resolver = quvNetResolverCreate("fuzz_resolver", pool, 0);
  QuvNetInAddr servers[2] = {};
  servers[0].s_addr = kServer;
  if (pool < 0 || g_resolver < 0 || quvNetSetDnsInfo(servers, 0) != 0) Die("resolver");
  g_server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = kServer;
  if (g_server < 0 || bind(g_server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    Die("server socket");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  uint8_t mode = in.Byte();
  const Names& names = kNames[mode % std::size(kNames)];
  bool ptr = mode & 0x10;
  int flags = kQuvNetResolverNonBlocking | ((mode & 0x20) ? kQuvNetResolverAlwaysQuery : 0);

  quvNetClearDnsCache(nullptr);
  Peer peer;
  QuvNetInAddr address{};
  char hostname[64];
  int rc;
  if (ptr) {
    QuvNetInAddr asked{};
    asked.s_addr = htonl(0x0A000001);
    rc = quvNetResolverStartAton(g_resolver, &asked, hostname, 1 + (mode >> 6) * 21, 2000000, 1,
                                 kQuvNetResolverNonBlocking);
  } else {
    rc = quvNetResolverStartNtoa(g_resolver, names.asked, &address, 2000000, 1, flags);
  }
  bool going = rc == 0;
  for (int ops = 0; going && in.n && ops < 64; ++ops) {
    peer.Drain();
    uint8_t op = in.Byte();
    const quvtest::DnsRequest& q = peer.query;
    switch (op & 7) {
      case 0:  // anything at all
        peer.Send(in.Take(in.Byte()));
        break;
      case 1:  // the answer
        if (peer.known) peer.Send(RealAnswer(q, ptr, in));
        break;
      case 2:  // the query itself
        if (peer.known) peer.Send(q.bytes);
        break;
      case 3:  // a query for the other name under another id
        if (peer.known) peer.Send(quvtest::DnsQuery(names.other, uint16_t(q.id ^ (op | 1))));
        break;
      case 4: {  // our id, the other name's question
        quvtest::DnsRequest other;
        if (peer.known &&
            quvtest::DnsParseRequest(quvtest::DnsQuery(names.other, q.id), false, &other))
          peer.Send(RealAnswer(other, ptr, in));
        break;
      }
      case 5:  // the attempt's time is up
        going = Step(kQuvNetEpollResolverStep | kQuvNetEpollResolverTimeout) == 1;
        continue;
      case 6:  // a wake-up with nothing to read
        break;
      case 7: {  // the answer with one byte changed
        if (!peer.known) break;
        Bytes m = RealAnswer(q, ptr, in);
        uint8_t at = in.Byte(), value = in.Byte();
        m[at % m.size()] = value;
        peer.Send(m);
        break;
      }
    }
    // Bit 3: the next datagram arrives before the wait looks (both wait in the socket).
    if (!(op & 0x8)) going = Step(kQuvNetEpollResolverStep) == 1;
  }
  int error = 0;
  quvNetResolverGetError(g_resolver, &error);
  if (going) quvNetResolverAbort(g_resolver, 0);
  peer.Drain();

  // Nothing received may file an answer under a question that nobody asked.
  Bytes other = quvtest::DnsQuery(names.other, 1);
  LibnetDnsCacheKey key{};
  uint8_t out[1024];
  int out_size = sizeof out;
  if (libnet_dns_cache_send_qhook(&key, kServer, other.data(), int(other.size()), out,
                                  &out_size) == 1)
    __builtin_trap();
  if (libnet_dns_cache_entries() > 1) __builtin_trap();
  (void)error;
  return 0;
}
