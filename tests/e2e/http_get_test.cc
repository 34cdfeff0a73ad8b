// bench/http_get as a user runs it: roots given with --ca serve https (a server that sends its
// leaf and intermediate is accepted on a system without a built-in CA list; an untrusted or a
// self-signed one is refused with the verification's code) and do not stand in the way of an
// http URL; a refused connection and a failed name lookup are told in words beside the code.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/peers.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_certs.h"

namespace {

struct Outcome {
  int exit = -1;
  std::string err;
};

class HttpGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(quvtest::TestCertificates().ok) << quvtest::TestCertificates().error;
  }

  // Runs the program on a device root of its own, which holds no built-in CA list.
  Outcome Get(const std::vector<std::string>& args) {
    std::string command = "QUV_ROOT='" + root_.dir() + "' '" + QUV_HTTP_GET_BINARY + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    std::string err = root_.dir() + "/stderr";
    Outcome o;
    int status = quvtest::Run(command + " >/dev/null 2>'" + err + "'");
    o.exit = status;
    o.err = quvtest::ReadHostFile(err);
    return o;
  }
  std::string Cert(const std::string& name) const { return quvtest::TestCertificates().Path(name); }
  std::string Out() const { return root_.dir() + "/out"; }

  quvtest::TempRoot root_;
};

TEST_F(HttpGetTest, RootsServeHttpsAndLeaveHttpAlone) {
  quvtest::Peer plain;
  ASSERT_TRUE(plain.StartNginx()) << plain.why();
  plain.WriteFile("www/doc", "plain text");
  Outcome http = Get(
      {"--ca", Cert("ca.pem"), "http://127.0.0.1:" + std::to_string(plain.port()) + "/doc", Out()});
  EXPECT_EQ(http.exit, 0) << http.err;
  EXPECT_EQ(quvtest::ReadHostFile(Out()), "plain text");

  struct Case {
    const char* server;  // its chain as nginx sends it
    int exit;
    const char* message;
  } cases[] = {
      {"server-chain", 0, ""},
      {"untrusted", 1, "0x8095f00c (no trusted root for the certificate)"},
      {"selfsigned", 1, "0x8095f00c (no trusted root for the certificate)"},
  };
  for (const Case& c : cases) {
    std::string name = c.server;
    std::string key = name == "server-chain" ? "server" : name;
    quvtest::Peer tls;
    ASSERT_TRUE(tls.StartNginx("", "", Cert(name + ".pem"), Cert(key + ".key"))) << tls.why();
    tls.WriteFile("www/doc", "over tls");
    Outcome o = Get({"--ca", Cert("ca.pem"),
                     "https://localhost:" + std::to_string(tls.port()) + "/doc", Out()});
    EXPECT_EQ(o.exit, c.exit) << c.server << ": " << o.err;
    if (c.exit == 0) {
      EXPECT_EQ(quvtest::ReadHostFile(Out()), "over tls");
    } else {
      EXPECT_NE(o.err.find(c.message), std::string::npos) << c.server << ": " << o.err;
      EXPECT_EQ(o.err.find("0x80020002"), std::string::npos) << o.err;
    }
  }
}

TEST_F(HttpGetTest, FailuresAreToldInWords) {
  // A port nobody listens on: a peer started and stopped leaves its port free.
  quvtest::Peer gone;
  ASSERT_TRUE(gone.StartNginx()) << gone.why();
  uint16_t port = gone.port();
  gone.Stop();
  Outcome refused = Get({"http://127.0.0.1:" + std::to_string(port) + "/", Out()});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_NE(refused.err.find("0x8041013d (Connection refused)"), std::string::npos) << refused.err;
  // The device root has no name servers to ask.
  Outcome lookup = Get({"http://name.invalid/", Out()});
  EXPECT_EQ(lookup.exit, 1);
  EXPECT_NE(lookup.err.find("(no name server)"), std::string::npos) << lookup.err;
}

}  // namespace
