// A plain GET through the HTTP client, written to a file in 64 KiB reads, so that a harness can
// run it beside curl, wget and aria2c on the same URL (bench/http_compare does):
//
//   http_get [--ca PEM] [--repeat N] URL OUT
//
// --repeat fetches the URL N times in a row on one kept-alive connection, each body written to
// OUT in turn. --ca names the roots to trust for https (the URL's, or one a redirect leads to);
// it does not stand in the way of an http URL. Exits with 0 only when every body arrived whole
// with a 2xx status; a failure names its cause in words beside its code. Prints
// "http_get bytes <n>", "http_get MB/s <x>" and, with --repeat, "http_get ops/s <y>".
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/quv_http.h"
#include "net/ctl/quv_netctl.h"
#include "net/libnet/quv_net.h"
#include "result_text.h"
#include "ssl/quv_ssl.h"

// Connection control is not part of this program: it reads no system proxy.
extern "C" int32_t quvNetCtlGetInfoHul(int, QuvNetCtlInfo* info) {
  info->value = 0;
  return 0;
}

namespace {

constexpr unsigned kReadSize = 64 * 1024;

int Usage() {
  std::fprintf(stderr, "usage: http_get [--ca PEM] [--repeat N] URL OUT\n");
  return 2;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// One GET on the connection; the body goes to fd. Returns the body's size, or -1.
long long Fetch(int conn, const char* url, int fd, std::vector<char>& buf) {
  int req = quvHttpCreateRequestWithURL(conn, kQuvHttpMethodGet, url, 0);
  if (req < 0) {
    std::fprintf(stderr, "http_get: request: 0x%08x (%s)\n", unsigned(req),
                 quvbench::ResultText(req).c_str());
    return -1;
  }
  long long total = -1;
  int status = 0;
  int32_t rc = quvHttpSendRequest(req, nullptr, 0);
  if (rc == 0) rc = quvHttpGetStatusCode(req, &status);
  if (rc != 0) {
    std::fprintf(stderr, "http_get: send: 0x%08x (%s)\n", unsigned(rc),
                 quvbench::ResultText(rc).c_str());
  } else if (status < 200 || status > 299) {
    std::fprintf(stderr, "http_get: status %d\n", status);
  } else {
    total = 0;
    int32_t n;
    while ((n = quvHttpReadData(req, buf.data(), kReadSize)) > 0) {
      if (!WriteAll(fd, buf.data(), size_t(n))) {
        std::perror("http_get: write");
        n = -1;
        break;
      }
      total += n;
    }
    if (n < 0) {
      if (n != -1)
        std::fprintf(stderr, "http_get: read: 0x%08x (%s)\n", unsigned(n),
                     quvbench::ResultText(n).c_str());
      total = -1;
    }
  }
  quvHttpDeleteRequest(req);
  return total;
}

// The certificates of a PEM file, one text each.
std::vector<std::string> PemCertificates(const char* path) {
  std::ifstream f(path);
  std::stringstream all;
  all << f.rdbuf();
  std::string text = all.str();
  std::vector<std::string> certs;
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  for (size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at)) {
    size_t stop = text.find(end, at);
    if (stop == std::string::npos) break;
    stop += end.size();
    certs.push_back(text.substr(at, stop - at) + "\n");
    at = stop;
  }
  return certs;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ca;
  long repeat = 1;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
    if (i + 1 >= argc) return Usage();
    if (std::strcmp(argv[i], "--ca") == 0) {
      ca = argv[i + 1];
    } else if (std::strcmp(argv[i], "--repeat") == 0) {
      repeat = std::strtol(argv[i + 1], nullptr, 10);
      if (repeat < 1) return Usage();
    } else {
      return Usage();
    }
  }
  if (argc - i != 2) return Usage();
  const char* url = argv[i];
  const char* out = argv[i + 1];
  bool https = std::strncmp(url, "https:", 6) == 0;
  std::vector<std::string> roots;
  if (!ca.empty()) {
    roots = PemCertificates(ca.c_str());
    if (roots.empty()) {
      std::fprintf(stderr, "http_get: no certificate in %s\n", ca.c_str());
      return 2;
    }
  }

  if (quvNetInit() != 0) return 1;
  int pool = quvNetPoolCreate("http_get", 16 * 1024, 0);
  // The TLS context's pool is the size a transfer service gives its own. Roots given are loaded
  // into it whatever the URL's scheme, so a context is made for them too.
  int ssl = https || !roots.empty() ? quvSslInit(512 * 1024) : 0;
  if (ssl < 0) {
    std::fprintf(stderr, "http_get: TLS set-up: 0x%08x (%s)\n", unsigned(ssl),
                 quvbench::ResultText(ssl).c_str());
    return 1;
  }
  int ctx = quvHttpInit(pool, ssl, 256 * 1024);
  if (ctx > 0 && !roots.empty()) {
    std::vector<QuvSslBlob> blobs;
    for (std::string& r : roots)
      blobs.push_back({reinterpret_cast<unsigned char*>(r.data()), uint32_t(r.size())});
    std::vector<QuvSslBlob*> list;
    for (QuvSslBlob& b : blobs) list.push_back(&b);
    if (int32_t rc = quvHttpsLoadCert(ctx, int(list.size()), list.data(), nullptr, nullptr);
        rc != 0) {
      std::fprintf(stderr, "http_get: roots: 0x%08x (%s)\n", unsigned(rc),
                   quvbench::ResultText(rc).c_str());
      return 1;
    }
  }
  int tmpl = ctx > 0 ? quvHttpCreateTemplate(ctx, "http_get", kQuvHttpVersion11, 0) : ctx;
  int conn = tmpl > 0 ? quvHttpCreateConnectionWithURL(tmpl, url, 1) : tmpl;
  if (pool < 0 || conn < 0) {
    int32_t rc = pool < 0 ? pool : conn;
    std::fprintf(stderr, "http_get: set-up: 0x%08x (%s)\n", unsigned(rc),
                 quvbench::ResultText(rc).c_str());
    return 1;
  }
  int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(out);
    return 1;
  }
  std::vector<char> buf(kReadSize);
  auto start = std::chrono::steady_clock::now();
  long long bytes = 0;
  bool whole = true;
  for (long n = 0; n < repeat && whole; ++n) {
    long long got = Fetch(conn, url, fd, buf);
    whole = got >= 0;
    if (whole) bytes += got;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (close(fd) != 0) whole = false;
  quvHttpTerm(ctx);
  if (ssl > 0) quvSslTerm(ssl);
  std::printf("http_get bytes %lld\n", bytes);
  std::printf("http_get MB/s %.1f\n", double(bytes) / 1e6 / seconds);
  if (repeat > 1) std::printf("http_get ops/s %.0f\n", double(repeat) / seconds);
  return whole ? 0 : 1;
}
