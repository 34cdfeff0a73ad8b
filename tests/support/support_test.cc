// The shared test helpers themselves: the scripted server (plain and TLS), the certificate
// fixtures (checked with the openssl tool, apart from our code), and each peer program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/peers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_certs.h"

namespace {

// Connects a blocking TCP socket to address:port and returns it, or -1 when connect fails.
// SOCK_CLOEXEC keeps it out of programs a test executes.
int ConnectTcp(uint16_t port, const char* address = "127.0.0.1") {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, address, &sin.sin_addr);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    close(s);
    return -1;
  }
  // The 5 s receive timeout makes every later recv return -1 instead of hanging when a server
  // neither answers nor closes.
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

void SendAll(int s, const std::string& data) {
  // With MSG_NOSIGNAL, a send to a closed peer fails with EPIPE instead of raising SIGPIPE in the
  // test binary. A short send fails the assertion.
  ASSERT_EQ(send(s, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
}

// Reads until the peer closes (or 5 s pass); *error gets errno of a failed read.
std::string ReadToClose(int s, int* error = nullptr) {
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(s, buf, sizeof buf, 0);
    // errno is kept so a reset (ECONNRESET) can be told from an orderly close, where n is 0 and
    // *error is left as it was.
    if (n < 0 && error) *error = errno;
    if (n <= 0) return all;
    all.append(buf, size_t(n));
  }
}

// One plain HTTP exchange: the request text, the whole answer (the request asks to close).
std::string Exchange(uint16_t port, const std::string& request) {
  int s = ConnectTcp(port);
  // An empty answer means a connection closed at once, so a failed connect returns a text that no
  // test expects instead.
  if (s < 0) return "connect failed";
  send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer = ReadToClose(s);
  close(s);
  return answer;
}

// A TLS client over OpenSSL that trusts ca_file and checks the host name.
struct TlsClient {
  // Each member stays null or -1 until Connect sets it. The destructor frees what was made, and
  // SSL_free and SSL_CTX_free accept null.
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  ~TlsClient() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }
  bool Connect(uint16_t port, const std::string& ca_file, const std::string& host,
               const std::string& cert = "", const std::string& key = "") {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
    // With SSL_VERIFY_PEER, a server chain that does not lead to ca_file makes SSL_connect fail.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!cert.empty()) {
      SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    }
    fd = ConnectTcp(port);
    if (fd < 0) return false;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // SSL_set1_host makes verification check the certificate's names against host, and
    // SSL_set_tlsext_host_name sends host as SNI.
    SSL_set1_host(ssl, host.c_str());
    SSL_set_tlsext_host_name(ssl, host.c_str());
    // Only 1, a finished handshake, counts as success; a failed verification gives false.
    return SSL_connect(ssl) == 1;
  }
  std::string Exchange(const std::string& request) {
    SSL_write(ssl, request.data(), int(request.size()));
    std::string all;
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) all.append(buf, size_t(n));
    return all;
  }
};

// Reports certs.error as a non-fatal failure; callers then ASSERT on ok to stop.
const quvtest::TestCerts& Certs() {
  const quvtest::TestCerts& certs = quvtest::TestCertificates();
  EXPECT_TRUE(certs.ok) << certs.error;
  return certs;
}

// The body length 2 matches "ok", and the answer asks to close, so ReadToClose ends right after
// it.
constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

TEST(ScriptedServerTest, ReadsRequestsRecordsAndAnswers) {
  quvtest::ScriptedServer server;
  // The first connection sends two requests on one connection: a length body, a chunked one.
  server.Add(quvtest::Script()
                 .ReadRequest()
                 .Send("HTTP/1.1 100 Continue\r\n\r\n")
                 .ReadRequest()
                 .Send(kOk)
                 .Close());
  // However the pieces are split, the client must read back exactly kOk.
  server.SetDefault(quvtest::Script().ReadRequest().SendPieces(kOk, 5, 1).Close());
  ASSERT_TRUE(server.Start());

  int s = ConnectTcp(server.port());
  ASSERT_GE(s, 0);
  std::string first = "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello";
  std::string second =
      "PUT /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\nT: v\r\n\r\n";
  // Both requests are sent before any reading, so the server has to find the boundary between the
  // length-framed body and the chunked one, which has an extension and a trailer.
  SendAll(s, first);
  SendAll(s, second);
  EXPECT_EQ(ReadToClose(s), std::string("HTTP/1.1 100 Continue\r\n\r\n") + kOk);
  close(s);
  ASSERT_TRUE(server.WaitDone(1));
  quvtest::ScriptedConnection c = server.Connection(0);
  EXPECT_EQ(c.received, first + second);
  EXPECT_EQ(server.ReceivedSize(0), c.received.size());
  // An index with no connection reports 0 instead of failing.
  EXPECT_EQ(server.ReceivedSize(7), 0u) << "no such connection";
  EXPECT_EQ(c.requests, 2);
  EXPECT_FALSE(c.failed) << c.error;

  // Later connections play the default script, its answer sent in pieces.
  EXPECT_EQ(Exchange(server.port(), "GET / HTTP/1.1\r\n\r\n"), kOk);
  EXPECT_EQ(Exchange(server.port(), "GET / HTTP/1.1\r\n\r\n"), kOk);
  // One scripted connection plus the two that played the default script.
  EXPECT_EQ(server.Accepted(), 3u);
}

TEST(ScriptedServerTest, ClosesResetsAndStalls) {
  quvtest::ScriptedServer server;
  server.Add(quvtest::Script().ReadUntil("\n").Reset());
  server.Add(quvtest::Script().Stall().Send("late").Close());
  ASSERT_TRUE(server.Start());

  int s = ConnectTcp(server.port());
  SendAll(s, "x\n");
  int error = 0;
  ReadToClose(s, &error);
  // A reset reaches the client as recv failing with ECONNRESET, not as an end of stream.
  EXPECT_EQ(error, ECONNRESET);
  close(s);

  s = ConnectTcp(server.port());
  // Waiting for the accept makes the 100 ms poll below test the stall, not a connection still in
  // the backlog.
  ASSERT_TRUE(server.WaitAccepted(2));
  pollfd p{s, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0) << "a stalled connection sends nothing";
  server.ReleaseStalls();
  EXPECT_EQ(ReadToClose(s), "late");
  close(s);

  // Without a script (and no default) a connection is closed at once.
  EXPECT_EQ(Exchange(server.port(), "GET / HTTP/1.1\r\n\r\n"), "");
}

TEST(ScriptedServerTest, SpeaksTlsWithTheTestCertificates) {
  const quvtest::TestCerts& certs = Certs();
  ASSERT_TRUE(certs.ok);
  quvtest::ServerTls tls;
  tls.cert_file = certs.Path("server-chain.pem");
  tls.key_file = certs.Path("server.key");
  // mutual is a copy, so setting client authentication on it leaves tls without it.
  quvtest::ServerTls mutual = tls;
  mutual.client_ca_file = certs.Path("ca.pem");
  mutual.require_client_cert = true;
  quvtest::ScriptedServer server;
  server.Add(quvtest::Script().StartTls(tls).ReadRequest().Send(kOk).Close());
  server.Add(quvtest::Script().StartTls(mutual).ReadRequest().Send(kOk).Close());
  ASSERT_TRUE(server.Start());

  {
    TlsClient client;
    // "localhost" must be among the server certificate's names, or verification fails.
    ASSERT_TRUE(client.Connect(server.port(), certs.Path("ca.pem"), "localhost"));
    EXPECT_EQ(client.Exchange("GET /tls HTTP/1.1\r\n\r\n"), kOk);
  }
  {
    TlsClient client;
    ASSERT_TRUE(client.Connect(server.port(), certs.Path("ca.pem"), "localhost",
                               certs.Path("client.pem"), certs.Path("client.key")));
    EXPECT_EQ(client.Exchange("GET /mutual HTTP/1.1\r\n\r\n"), kOk);
  }
  ASSERT_TRUE(server.WaitDone(2));
  // The server records the decrypted request text, not TLS records.
  EXPECT_EQ(server.Received(0), "GET /tls HTTP/1.1\r\n\r\n") << "the plain text is recorded";
  EXPECT_EQ(server.Connection(1).tls_client_subject, "/CN=quv-test-client");
}

// The fixtures are what their names say, judged by the openssl tool.
TEST(TestCertsTest, ChainsDatesAndAlgorithms) {
  const quvtest::TestCerts& certs = Certs();
  ASSERT_TRUE(certs.ok);
  // Runs inside the certificate folder so files are named bare; 2>&1 adds openssl's error output
  // to the captured text.
  auto verify = [&](const std::string& args) {
    return quvtest::Capture("cd '" + certs.dir + "' && openssl verify " + args + " 2>&1");
  };
  // server.pem verifies only with inter.pem given as an untrusted intermediate: the chain ca →
  // inter → server.
  EXPECT_NE(verify("-CAfile ca.pem -untrusted inter.pem server.pem").find("server.pem: OK"),
            std::string::npos);
  EXPECT_NE(verify("-CAfile ca.pem server-root.pem").find(": OK"), std::string::npos);
  EXPECT_NE(verify("-CAfile ca.pem client.pem").find(": OK"), std::string::npos);
  EXPECT_NE(verify("-CAfile ecdsa-ca.pem ecdsa-server.pem").find(": OK"), std::string::npos);
  EXPECT_NE(verify("-CAfile ca.pem -untrusted inter.pem expired.pem").find("has expired"),
            std::string::npos);
  EXPECT_NE(verify("-CAfile ca.pem -untrusted inter.pem notyet.pem").find("not yet valid"),
            std::string::npos);
  // EXPECT_EQ with npos: untrusted.pem must fail to verify against ca.pem.
  EXPECT_EQ(verify("-CAfile ca.pem untrusted.pem").find(": OK"), std::string::npos);
  // The signature algorithm is read from the text dump, since verify alone does not report it.
  EXPECT_NE(quvtest::Capture("openssl x509 -noout -text -in '" + certs.Path("md5-inter.pem") + "'")
                .find("md5WithRSAEncryption"),
            std::string::npos);
  EXPECT_NE(quvtest::Capture("openssl x509 -noout -ext subjectAltName -in '" +
                             certs.Path("server.pem") + "'")
                .find("IP Address:127.0.0.1"),
            std::string::npos);
}

TEST(PeerTest, NginxServesFilesRulesAndTls) {
  quvtest::Peer web;
  ASSERT_TRUE(web.StartNginx("location = /moved { return 302 /file; }")) << web.why();
  web.WriteFile("www/file", "hello");
  std::string answer = Exchange(web.port(), "GET /file HTTP/1.0\r\n\r\n");
  // The first 15 characters are the status line and the last 5 the file, whatever headers come
  // between.
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.substr(answer.size() - 5), "hello");
  EXPECT_NE(Exchange(web.port(), "GET /moved HTTP/1.0\r\n\r\n").find("Location: http"),
            std::string::npos);
  // The pid is taken before Stop so the process can still be probed afterwards.
  pid_t pid = web.pid();
  web.Stop();
  EXPECT_FALSE(web.running());
  // kill with signal 0 only probes, and it fails once that process no longer exists.
  EXPECT_NE(kill(pid, 0), 0) << "ended by its pid";

  const quvtest::TestCerts& certs = Certs();
  ASSERT_TRUE(certs.ok);
  quvtest::Peer secure;
  ASSERT_TRUE(secure.StartNginx("", "", certs.Path("server-chain.pem"), certs.Path("server.key")))
      << secure.why();
  secure.WriteFile("www/file", "secret-free");
  TlsClient client;
  ASSERT_TRUE(client.Connect(secure.port(), certs.Path("ca.pem"), "localhost"));
  std::string tls_answer = client.Exchange("GET /file HTTP/1.0\r\n\r\n");
  // The last 11 characters are the body.
  EXPECT_EQ(tls_answer.substr(tls_answer.size() - 11), "secret-free");
}

TEST(PeerTest, TinyproxyForwardsAndTunnels) {
  quvtest::ScriptedServer origin;
  origin.SetDefault(quvtest::Script().ReadRequest().Send(kOk).Close());
  ASSERT_TRUE(origin.Start());
  quvtest::Peer proxy;
  ASSERT_TRUE(proxy.StartTinyproxy()) << proxy.why();
  // Both proxy modes are checked against a scripted origin: a GET with an absolute URI that is
  // forwarded, then a CONNECT tunnel.
  std::string target = "127.0.0.1:" + std::to_string(origin.port());

  std::string answer = Exchange(
      proxy.port(), "GET http://" + target + "/p HTTP/1.0\r\nHost: " + target + "\r\n\r\n");
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;

  int s = ConnectTcp(proxy.port());
  SendAll(s, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  char buf[512];
  // A single recv takes the reply to CONNECT, and only its status is checked.
  ssize_t n = recv(s, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, size_t(n)).find(" 200 "), std::string::npos);
  SendAll(s, "GET /tunnelled HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadToClose(s), kOk);
  close(s);
  ASSERT_TRUE(origin.WaitDone(2));
  // The tunnelled request is the origin's second connection, after the forwarded GET.
  EXPECT_NE(origin.Received(1).find("GET /tunnelled"), std::string::npos);
}

TEST(PeerTest, ApacheAnswersWithDigestChallenges) {
  quvtest::Peer apache;
  // The user file is /dev/null because only the 401 challenge is examined, never a login.
  ASSERT_TRUE(apache.StartApache({"authn_core", "authn_file", "authz_user", "auth_digest"},
                                 "<Location /private>\n"
                                 "  AuthType Digest\n  AuthName \"quv\"\n"
                                 "  AuthUserFile /dev/null\n  Require valid-user\n"
                                 "</Location>\n"))
      << apache.why();
  apache.WriteFile("www/index.html", "apache-here");
  EXPECT_NE(Exchange(apache.port(), "GET /index.html HTTP/1.0\r\n\r\n").find("apache-here"),
            std::string::npos);
  std::string challenge = Exchange(apache.port(), "GET /private/x HTTP/1.0\r\n\r\n");
  EXPECT_NE(challenge.find("401"), std::string::npos);
  EXPECT_NE(challenge.find("WWW-Authenticate: Digest"), std::string::npos) << challenge;
}

TEST(PeerTest, OpensslSServerAnswersOverTls) {
  const quvtest::TestCerts& certs = Certs();
  ASSERT_TRUE(certs.ok);
  quvtest::Peer s_server;
  // With -www, s_server answers a GET with a status page. The chain is given as server.pem plus
  // inter.pem so the client can reach ca.pem.
  ASSERT_TRUE(
      s_server.StartSServer({"-cert", certs.Path("server.pem"), "-cert_chain",
                             certs.Path("inter.pem"), "-key", certs.Path("server.key"), "-www"}))
      << s_server.why();
  TlsClient client;
  ASSERT_TRUE(client.Connect(s_server.port(), certs.Path("ca.pem"), "localhost"));
  EXPECT_NE(client.Exchange("GET / HTTP/1.0\r\n\r\n").find("HTTP/1.0 200"), std::string::npos);
}

}  // namespace
