// TCP echo over loopback: the socket library's blocking send and receive (non-blocking kernel
// sockets plus poll on the socket and its abort eventfd) against plain blocking send/recv, in the
// same run, alternating rounds so that both see the same machine load.
//
// Prints, per message size, "quvnet-echo-<size> <MB/s>" and "posix-echo-<size> <MB/s>", then the
// totals "quvnet-echo <MB/s>" and "posix-echo <MB/s>", and the process-heap allocations that the
// library made per call ("quvnet-heap-allocs-per-call", counted when built without sanitizers).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/malloc_count.h"
#include "net/libnet/quv_net.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace {

namespace pn = platform::net;

struct Api {
  int (*send)(int, const void*, unsigned);
  int (*recv)(int, void*, unsigned);
};

int QuvSend(int s, const void* d, unsigned n) {
  return quvNetSend(s, d, n, 0);
}
int QuvRecv(int s, void* b, unsigned n) {
  return quvNetRecv(s, b, n, 0);
}
int PosixSend(int s, const void* d, unsigned n) {
  return int(send(s, d, n, MSG_NOSIGNAL));
}
int PosixRecv(int s, void* b, unsigned n) {
  return int(recv(s, b, n, 0));
}

const Api kQuv{QuvSend, QuvRecv};
const Api kPosix{PosixSend, PosixRecv};

bool SendAll(const Api& api, int s, const char* p, size_t n) {
  while (n) {
    int k = api.send(s, p, unsigned(n));
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

bool RecvAll(const Api& api, int s, char* p, size_t n) {
  while (n) {
    int k = api.recv(s, p, unsigned(n));
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

struct Server {
  const Api* api;
  int s;
  size_t size;
};

void* Echo(void* arg) {
  auto* sv = static_cast<Server*>(arg);
  std::vector<char> buf(sv->size);
  for (;;) {
    int k = sv->api->recv(sv->s, buf.data(), unsigned(buf.size()));
    if (k <= 0) break;
    if (!SendAll(*sv->api, sv->s, buf.data(), size_t(k))) break;
  }
  return nullptr;
}

// A connected pair: the library's sockets or plain ones.
void MakePair(bool quv, int* client, int* server) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  int one = 1;
  if (quv) {
    QuvNetSockaddrIn qa{};
    qa.length = 16;
    qa.family = 2;
    qa.addr.s_addr = a.sin_addr.s_addr;
    int l = quvNetSocket("bench_listen", pn::kAfInet, pn::kSockStream, 0);
    quvNetBind(l, reinterpret_cast<QuvNetSockaddr*>(&qa), sizeof qa);
    quvNetListen(l, 1);
    unsigned ql = sizeof qa;
    quvNetGetsockname(l, reinterpret_cast<QuvNetSockaddr*>(&qa), &ql);
    *client = quvNetSocket("bench_client", pn::kAfInet, pn::kSockStream, 0);
    quvNetSetsockopt(*client, pn::kLevelTcp, pn::kTcpNoDelay, &one, sizeof one);
    if (quvNetConnect(*client, reinterpret_cast<QuvNetSockaddr*>(&qa), sizeof qa) != 0)
      std::exit(2);
    *server = quvNetAccept(l, nullptr, nullptr);
    quvNetSetsockopt(*server, pn::kLevelTcp, pn::kTcpNoDelay, &one, sizeof one);
    quvNetSocketClose(l);
  } else {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &al);
    *client = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(*client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(*client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(2);
    *server = accept(l, nullptr, nullptr);
    setsockopt(*server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    close(l);
  }
}

struct Result {
  double bytes = 0;
  double seconds = 0;
  long mallocs = 0;
  long calls = 0;
};

// One round: `count` messages of `size` bytes sent and echoed back.
void Round(bool quv, size_t size, int count, Result* r) {
  const Api& api = quv ? kQuv : kPosix;
  int client, server;
  MakePair(quv, &client, &server);
  Server sv{&api, server, size};
  pthread_t t;
  platform::thread::Create(&t, nullptr, Echo, &sv);
  std::vector<char> out(size, 'e'), in(size);
  long m0 = quvbench::Mallocs();
  int64_t t0 = platform::clock::MonotonicUs();
  for (int i = 0; i < count; ++i) {
    if (!SendAll(api, client, out.data(), size) || !RecvAll(api, client, in.data(), size))
      std::exit(3);
  }
  int64_t t1 = platform::clock::MonotonicUs();
  r->mallocs += quvbench::Mallocs() - m0;
  r->calls += 2L * count;
  r->bytes += 2.0 * double(size) * count;  // out and back
  r->seconds += double(t1 - t0) / 1e6;
  if (quv) {
    quvNetShutdown(client, 2);
  } else {
    shutdown(client, SHUT_RDWR);
  }
  pthread_join(t, nullptr);
  if (quv) {
    quvNetSocketClose(client);
    quvNetSocketClose(server);
  } else {
    close(client);
    close(server);
  }
}

void Add(Result* total, const Result& r) {
  total->bytes += r.bytes;
  total->seconds += r.seconds;
  total->mallocs += r.mallocs;
  total->calls += r.calls;
}

double Mbps(const Result& r) {
  return r.bytes / r.seconds / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (quvNetInit() != 0) return 1;
  int rounds = argc > 1 ? std::atoi(argv[1]) : 6;
  struct Size {
    size_t bytes;
    int count;
  } sizes[] = {{64 * 1024, 4000}, {1024, 40000}};
  Result quv_total, posix_total;
  for (const auto& sz : sizes) {
    Result q, p;
    for (int i = 0; i < rounds; ++i) {
      // Alternate which one goes first so that neither always gets the warmer machine.
      Round(i % 2 == 0, sz.bytes, sz.count, i % 2 == 0 ? &q : &p);
      Round(i % 2 != 0, sz.bytes, sz.count, i % 2 != 0 ? &q : &p);
    }
    std::printf("quvnet-echo-%zu %.1f\n", sz.bytes, Mbps(q));
    std::printf("posix-echo-%zu %.1f\n", sz.bytes, Mbps(p));
    Add(&quv_total, q);
    Add(&posix_total, p);
  }
  std::printf("quvnet-echo %.1f\n", Mbps(quv_total));
  std::printf("posix-echo %.1f\n", Mbps(posix_total));
  if (quvbench::CountsMallocs())
    std::printf("quvnet-heap-allocs-per-call %.4f\n",
                double(quv_total.mallocs) / double(quv_total.calls));
  return 0;
}
