// What the upload benchmarks share before they fork their TLS sink: the test certificates, a
// root whose built-in CA list holds the test root, and a loopback listener on a free port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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

}  // namespace benchsupport
