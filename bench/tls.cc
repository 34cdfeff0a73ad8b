// Full TLS handshakes per second against one nginx (RSA-2048 server certificate with its
// intermediate, no session reuse), for TLS 1.2 and TLS 1.3, in the same run:
//   tls1.2-quvssl / tls1.3-quvssl   quvSslConnect on a fresh socket and connection each time,
//                                   with the default verification (chain to the test root in the
//                                   built-in CA list, host name), then close and delete
//   tls1.2-s_time / tls1.3-s_time   openssl s_time -new against the same server, verifying the
//                                   chain against the same root
// Rounds alternate so that both see the same machine load; the medians are printed, then the
// ratio quvssl / s_time. Last, what a device's full list costs:
//   tls1.3-quvssl-sandbox-list      the same as tls1.3-quvssl with the sandbox's CA list (Debian's
//                                   roots as tools/ca-list.txt packs them) and the test root
//                                   after the first two groups: every handshake reads the whole
//                                   list once for the intermediate and a third of it for the root
//                                   (nothing of the list is cached)
//
//   tls_bench [seconds-per-round (default 2)] [rounds (default 3)]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/libnet/quv_net.h"
#include "ssl/ca_list_format.h"
#include "ssl/quv_ssl.h"
#include "tests/support/peers.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_certs.h"
#include "tools/calist_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

int ConnectTcp(uint16_t port) {
  int s = quvNetSocket("bench", platform::net::kAfInet, platform::net::kSockStream, 0);
  QuvNetSockaddrIn a{};
  a.length = sizeof a;
  a.family = platform::net::kAfInet;
  a.port = quvNetHtons(port);
  a.addr.s_addr = quvNetHtonl(0x7F000001);
  if (s >= 0 && quvNetConnect(s, reinterpret_cast<const QuvNetSockaddr*>(&a), sizeof a) != 0) {
    quvNetSocketClose(s);
    return -1;
  }
  return s;
}

// Handshakes per second of the library for `seconds`; -1 when one fails.
double Ours(int ctx, uint16_t port, double seconds) {
  long count = 0;
  auto start = Clock::now();
  while (Seconds(start) < seconds) {
    int s = ConnectTcp(port);
    int id = s >= 0 ? quvSslCreateSslConnection(ctx, s, "localhost") : -1;
    int32_t rc = id > 0 ? quvSslConnect(id) : -1;
    if (id > 0) {
      quvSslClose(id);
      quvSslDeleteSslConnection(id);
    }
    if (s >= 0) quvNetSocketClose(s);
    if (rc != 0) {
      std::fprintf(stderr, "tls_bench: handshake failed: 0x%08X\n", unsigned(rc));
      return -1;
    }
    ++count;
  }
  return double(count) / Seconds(start);
}

// openssl s_time's new connections over the wall time of its run; -1 when it fails.
double STime(uint16_t port, const char* version, int seconds, const std::string& ca) {
  std::string command = "openssl s_time -new -connect 127.0.0.1:" + std::to_string(port) + " " +
                        version + " -verify 2 -CAfile '" + ca + "' -time " +
                        std::to_string(seconds) + " 2>/dev/null";
  auto start = Clock::now();
  std::string out = quvtest::Capture(command);
  double wall = Seconds(start);
  size_t at = out.find(" connections in ");
  if (at == std::string::npos) {
    std::fprintf(stderr, "tls_bench: s_time said: %s\n", out.c_str());
    return -1;
  }
  size_t begin = out.rfind('\n', at);
  long count = std::atol(out.c_str() + (begin == std::string::npos ? 0 : begin + 1));
  return double(count) / wall;
}

// The sandbox's list with the test root packed into group 3, which Debian's roots leave empty.
bool InstallSandboxList(const quvtest::TempRoot& root, const std::string& ca) {
  std::string map = root.dir() + "/ca-list.txt";
  std::string text = quvtest::ReadHostFile(std::string(QUV_SOURCE_ROOT) + "/tools/ca-list.txt");
  text += "QUV_SSLCERT_ISSUER_GEOTRUST " + ca + "\n";
  FILE* f = std::fopen(map.c_str(), "w");
  if (f == nullptr) return false;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return quvtest::Run(std::string(QUV_CALIST_BINARY) + " '" + root.Path(quv::ssl::kCaListPath) +
                      "' '" + root.Path(quv::ssl::kCaTablePath) + "' '" + map +
                      "' /usr/share/ca-certificates/mozilla >/dev/null 2>&1") == 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 2;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (seconds < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: %s [seconds-per-round] [rounds]\n", argv[0]);
    return 2;
  }
  const quvtest::TestCerts& certs = quvtest::TestCertificates();
  if (!certs.ok) {
    std::fprintf(stderr, "tls_bench: %s\n", certs.error.c_str());
    return 1;
  }
  quvtest::TempRoot root;
  std::string error;
  if (!quvtools::WriteCaList(root.Path(quv::ssl::kCaListPath), root.Path(quv::ssl::kCaTablePath),
                             {{1, 0x01, quvtest::ReadHostFile(certs.Path("ca.pem"))}}, &error)) {
    std::fprintf(stderr, "tls_bench: %s\n", error.c_str());
    return 1;
  }
  if (quvNetInit() != 0) return 1;
  int ctx = quvSslInit(512 * 1024);
  if (ctx <= 0) return 1;

  struct Version {
    const char* name;
    const char* nginx;
    const char* s_time;
  } versions[] = {{"tls1.2", "TLSv1.2", "-tls1_2"}, {"tls1.3", "TLSv1.3", "-tls1_3"}};
  for (const Version& v : versions) {
    quvtest::Peer nginx;
    if (!nginx.StartNginx(std::string("ssl_protocols ") + v.nginx + ";", "",
                          certs.Path("server-chain.pem"), certs.Path("server.key"))) {
      std::fprintf(stderr, "tls_bench: nginx: %s\n", nginx.why().c_str());
      return 1;
    }
    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(Ours(ctx, nginx.port(), seconds));
      theirs.push_back(STime(nginx.port(), v.s_time, seconds, certs.Path("ca.pem")));
      if (ours.back() < 0 || theirs.back() < 0) return 1;
    }
    double a = Median(ours), b = Median(theirs);
    std::printf("%s-quvssl %.1f ops/s\n", v.name, a);
    std::printf("%s-s_time %.1f ops/s\n", v.name, b);
    std::printf("%s-ratio %.2f\n", v.name, a / b);
  }

  if (!InstallSandboxList(root, certs.Path("ca.pem"))) {
    std::fprintf(stderr, "tls_bench: cannot pack the sandbox's list\n");
    return 1;
  }
  quvtest::Peer nginx;
  if (!nginx.StartNginx("ssl_protocols TLSv1.3;", "", certs.Path("server-chain.pem"),
                        certs.Path("server.key")))
    return 1;
  std::vector<double> full;
  for (int r = 0; r < rounds; ++r) {
    full.push_back(Ours(ctx, nginx.port(), seconds));
    if (full.back() < 0) return 1;
  }
  std::printf("tls1.3-quvssl-sandbox-list %.1f ops/s\n", Median(full));
  quvSslTerm(ctx);
  return 0;
}
