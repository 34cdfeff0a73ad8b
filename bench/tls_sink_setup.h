// What the upload benchmarks share: before they fork their TLS sink, the test certificates, a
// root whose built-in CA list holds the test root, and a loopback listener on a free port; then
// the sink itself.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ssl/ca_list_format.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_certs.h"
#include "tools/calist_writer.h"

namespace benchsupport {

// The listener (its port in *port), or -1 with the reason printed.
inline int PrepareTlsSink(quvtest::TempRoot& root, int* port) {
  const quvtest::TestCerts& certs = quvtest::TestCertificates();
  if (!certs.ok) {
    fprintf(stderr, "certificates: %s\n", certs.error.c_str());
    return -1;
  }
  std::string error;
  if (!quvtools::WriteCaList(root.Path(quv::ssl::kCaListPath), root.Path(quv::ssl::kCaTablePath),
                             {{1, 1, quvtest::ReadHostFile(certs.Path("ca.pem"))}}, &error)) {
    fprintf(stderr, "CA list: %s\n", error.c_str());
    return -1;
  }
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 8) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    perror("listen");
    close(listener);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return listener;
}

// The sink, in the forked child: every connection is one request whose body is read and
// dropped, answered {"id":"1","gender":"x"}: to the Graph API's way of reading answers, the
// user's folder when asked for "/me", the id of the new item after an upload. Never returns.
[[noreturn]] inline void ServeTlsSink(int listener, const std::string& cert,
                                      const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
  std::vector<char> buf(256 * 1024);
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      long long remaining = -1;
      for (;;) {
        int n = SSL_read(ssl, buf.data(), int(buf.size()));
        if (n <= 0) break;
        if (remaining < 0) {
          head.append(buf.data(), size_t(n));
          size_t end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          size_t at = head.find("Content-Length:");
          if (at == std::string::npos) at = head.find("content-length:");
          remaining = at == std::string::npos ? 0 : atoll(head.c_str() + at + 15);
          remaining -= (long long)(head.size() - end - 4);
        } else {
          remaining -= n;
        }
        if (remaining <= 0) break;
      }
      const char answer[] =
          "HTTP/1.1 200 OK\r\nContent-Length: 23\r\nConnection: close\r\n\r\n"
          "{\"id\":\"1\",\"gender\":\"x\"}";
      SSL_write(ssl, answer, int(sizeof answer - 1));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
  }
}

}  // namespace benchsupport
