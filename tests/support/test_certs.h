// The certificates of the TLS tests (see tests/support/make-test-certs for the list): made with
// the openssl command-line tool the first time a test asks for them, into the build tree
// ("test-certs", or the folder in $QUV_TEST_CERTS_DIR), and made again whenever the script
// changes. Test processes running in parallel make them once between them (a lock file).
//
//   const quvtest::TestCerts& certs = quvtest::TestCertificates();
//   ASSERT_TRUE(certs.ok) << certs.error;
//   server.StartNginx("", "", certs.Path("server-chain.pem"), certs.Path("server.key"));
#pragma once

#include <string>

namespace quvtest {

struct TestCerts {
  bool ok = false;
  std::string error;
  std::string dir;
  // The file NAME in the certificate folder ("ca.pem", "server.key", ...).
  std::string Path(const std::string& name) const { return dir + "/" + name; }
};

const TestCerts& TestCertificates();

}  // namespace quvtest
