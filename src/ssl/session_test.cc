// Connections at work: data both ways and the peer's close (openssl s_server), a client
// certificate asked for by s_server -Verify 1, fatal alerts, version selectors, and a scripted
// TLS server for the receive time-out, an abort, non-blocking sockets, a delete while a receive
// is blocked, the context's 128 open connections and the end of a context with open connections;
// the socket adapter under OpenSSL on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/libnet/libnet_test_support.h"
#include "platform/clock.h"
#include "ssl/ssl_internal.h"
#include "ssl/ssl_test_support.h"
#include "tests/support/peers.h"
#include "tests/support/scripted_server.h"

namespace {

using ssl_test::Certs;

class SessionTest : public ssl_test::SslTest {
 protected:
  void TearDown() override {
    for (int s : sockets_) quvNetSocketClose(s);
    platform::clock::Reset();
    SslTest::TearDown();
  }

  int Connection(uint16_t port, const char* host = "localhost") {
    int s = ssl_test::ConnectTcp(port);
    EXPECT_GE(s, 0);
    sockets_.push_back(s);
    int id = quvSslCreateSslConnection(ctx_, s, host);
    EXPECT_GT(id, 0);
    return id;
  }
  void LoadRootAndClient(bool withClient) {
    ca_ = ssl_test::Pem("ca.pem");
    client_ = ssl_test::Pem("client.pem");
    key_ = ssl_test::Pem("client.key");
    QuvSslBlob ca = ssl_test::Blob(ca_), cert = ssl_test::Blob(client_), key = ssl_test::Blob(key_);
    QuvSslBlob* roots[] = {&ca};
    ASSERT_EQ(
        quvSslLoadCert(ctx_, 1, roots, withClient ? &cert : nullptr, withClient ? &key : nullptr),
        0);
  }
  static std::string SendAndReadToClose(int id, const std::string& request) {
    EXPECT_EQ(quvSslSend(id, request.data(), int(request.size())), int(request.size()));
    std::string answer;
    char buffer[4096];
    for (;;) {
      int n = quvSslRecv(id, buffer, sizeof buffer);
      if (n <= 0) {
        EXPECT_EQ(n, 0) << "the peer's close";
        break;
      }
      answer.append(buffer, size_t(n));
    }
    return answer;
  }
  static quvtest::ServerTls ServerCert() {
    return {Certs().Path("server-chain.pem"), Certs().Path("server.key"), "", false, 0, 0};
  }

  std::vector<int> sockets_;
  std::string ca_, client_, key_;
};

TEST_F(SessionTest, DataBothWaysThenThePeersClose) {
  quvtest::Peer server;
  ASSERT_TRUE(
      server.StartSServer({"-cert", Certs().Path("server.pem"), "-cert_chain",
                           Certs().Path("inter.pem"), "-key", Certs().Path("server.key"), "-www"}))
      << server.why();
  int id = Connection(server.port());
  ASSERT_EQ(quvSslConnect(id), 0);
  EXPECT_EQ(SSL_version(Peek(id)->engine->ssl), TLS1_3_VERSION) << "the instance's default";
  std::string answer = SendAndReadToClose(id, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.0 200 ok") << answer.substr(0, 200);
  char byte;
  EXPECT_EQ(quvSslRecv(id, &byte, 1), 0) << "still the end";
  EXPECT_EQ(quvSslRecv(id, &byte, 0), kQuvSslEngineErrorBadSocket);
  EXPECT_EQ(quvSslSend(id, "x", 0), 0);
}

TEST_F(SessionTest, ClientCertificateForVerify1) {
  quvtest::Peer server;
  ASSERT_TRUE(server.StartSServer({"-cert", Certs().Path("server.pem"), "-cert_chain",
                                   Certs().Path("inter.pem"), "-key", Certs().Path("server.key"),
                                   "-CAfile", Certs().Path("ca.pem"), "-Verify", "1", "-www"}))
      << server.why();
  LoadRootAndClient(true);
  int id = Connection(server.port());
  ASSERT_EQ(quvSslConnect(id), 0);
  std::string answer = SendAndReadToClose(id, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(answer.find("Subject: CN=quv-test-client"), std::string::npos) << answer;
  ASSERT_NE(Peek(id)->clientStore, nullptr) << "made at the first connect";

  // The same connection over a new socket (the server hung up the first) presents the identity
  // it already holds, even after the context's identity is gone.
  quvSslClose(id);
  ASSERT_EQ(quvSslUnloadCert(ctx_), 0);
  LoadRootAndClient(false);
  int s = ssl_test::ConnectTcp(server.port());
  sockets_.push_back(s);
  Peek(id)->socket = s;
  ASSERT_EQ(quvSslConnect(id), 0);
  answer = SendAndReadToClose(id, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(answer.find("Subject: CN=quv-test-client"), std::string::npos);
  quvSslClose(id);  // s_server waits for the close notification before it serves the next

  // Without an identity the server ends the handshake with a fatal alert: in TLS 1.3 it comes
  // after the client finished, with the first receive.
  int bare = Connection(server.port());
  ASSERT_EQ(quvSslConnect(bare), 0);
  char buffer[64];
  EXPECT_EQ(quvSslRecv(bare, buffer, sizeof buffer), kQuvSslErrorFatalAlert);
}

TEST_F(SessionTest, FatalAlertDuringTheHandshake) {
  quvtest::Peer server;
  ASSERT_TRUE(
      server.StartSServer({"-cert", Certs().Path("server.pem"), "-cert_chain",
                           Certs().Path("inter.pem"), "-key", Certs().Path("server.key"), "-CAfile",
                           Certs().Path("ca.pem"), "-Verify", "1", "-tls1_2", "-www"}))
      << server.why();
  int id = Connection(server.port());
  EXPECT_EQ(quvSslConnect(id), kQuvSslErrorFatalAlert);
  EXPECT_EQ(Peek(id)->open, 1) << "open although the handshake failed";
}

TEST_F(SessionTest, KeysThatCannotServe) {
  // The preparation fails before any byte is sent; a server that hangs up at once keeps a
  // handshake that should not have started from waiting.
  quvtest::ScriptedServer server;
  server.SetDefault(quvtest::Script().Close());
  ASSERT_TRUE(server.Start());
  std::string cert = ssl_test::Pem("client.pem");
  struct Case {
    std::string key;
    int32_t expected;
  } cases[] = {
      {ssl_test::Pem("ecdsa-server.key"), kQuvSslErrorInvalidArgument},  // not the cert's key
      {"-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n",
       kQuvSslErrorPemConversion},
      {"", kQuvSslErrorNoCertificate},  // a certificate without a key
  };
  for (const Case& c : cases) {
    ASSERT_EQ(quvSslUnloadCert(ctx_), 0);
    QuvSslBlob certBlob = ssl_test::Blob(cert), keyBlob = ssl_test::Blob(c.key);
    ASSERT_EQ(quvSslLoadCert(ctx_, 0, nullptr, &certBlob, c.key.empty() ? nullptr : &keyBlob), 0);
    int id = Connection(server.port());
    EXPECT_EQ(quvSslConnect(id), c.expected);
    EXPECT_EQ(Peek(id)->open, 0) << "a failed preparation leaves it not open";
    quvSslDeleteSslConnection(id);
  }
}

TEST_F(SessionTest, VersionSelectors) {
  // A server that would speak TLS 1.0 and 1.1.
  quvtest::Peer server;
  ASSERT_TRUE(
      server.StartSServer({"-cert", Certs().Path("server.pem"), "-cert_chain",
                           Certs().Path("inter.pem"), "-key", Certs().Path("server.key"), "-cipher",
                           "DEFAULT@SECLEVEL=0", "-min_protocol", "TLSv1", "-www"}))
      << server.why();
  // Below OpenSSL's security level here: the offer holds nothing both sides accept, and the
  // handshake fails.
  for (int version : {kQuvSslVersionTls10, kQuvSslVersionTls11}) {
    int id = Connection(server.port());
    ASSERT_EQ(quvSslSetSslVersion(id, version), 0);
    int32_t rc = quvSslConnect(id);
    EXPECT_TRUE(rc == kQuvSslErrorFatalAlert || rc == kQuvSslEngineErrorProtocol) << std::hex << rc;
    quvSslClose(id);
  }
  int id = Connection(server.port());
  ASSERT_EQ(quvSslSetSslVersion(id, kQuvSslVersionDefault), 0);
  ASSERT_EQ(quvSslConnect(id), 0);
  EXPECT_EQ(SSL_version(Peek(id)->engine->ssl), TLS1_3_VERSION);
}

TEST_F(SessionTest, ReceiveTimeOutAndAbort) {
  quvtest::ScriptedServer server;
  server.Add(quvtest::Script().StartTls(ServerCert()).Stall().Send("late").Close());
  ASSERT_TRUE(server.Start());
  int id = Connection(server.port());
  ASSERT_EQ(quvSslConnect(id), 0);
  int s = sockets_.back();

  platform::clock::SetScale(100);
  int timeout_us = 2000000;  // 2 s of the daemon's clock
  ASSERT_EQ(quvNetSetsockopt(s, 0xFFFF, platform::net::kSoRcvTimeo, &timeout_us, sizeof timeout_us),
            0);
  char buffer[16];
  EXPECT_EQ(quvSslRecv(id, buffer, sizeof buffer), kQuvSslErrorWouldBlock);
  // The released data may take a while on a loaded machine: wait for it on a real-time clock.
  platform::clock::SetScale(1);
  timeout_us = 30000000;
  ASSERT_EQ(quvNetSetsockopt(s, 0xFFFF, platform::net::kSoRcvTimeo, &timeout_us, sizeof timeout_us),
            0);
  server.ReleaseStalls();
  EXPECT_EQ(quvSslRecv(id, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "late");
  EXPECT_EQ(quvSslRecv(id, buffer, sizeof buffer), 0);
}

// On a non-blocking socket every call that needs the peer answers "would block" and is made
// again when the socket is readable: the handshake with its verification (whose refusal comes
// from a later call than the first), then the data.
TEST_F(SessionTest, NonBlockingHandshakeAndDataAreCalledAgain) {
  quvtest::ScriptedServer server;
  server.Add(
      quvtest::Script().StartTls(ServerCert()).ReadBytes(4).SendPieces("hello", 2, 20).Close());
  server.Add(quvtest::Script().StartTls(ServerCert()).ReadToClose());
  ASSERT_TRUE(server.Start());
  int ep = quvNetEpollCreate("ssl_test", 0);
  ASSERT_GE(ep, 0);
  // Runs `call` until it stops answering would-block, waiting for input in between.
  auto again = [&](int s, auto call, int* waits) {
    QuvNetEpollEvent ev{};
    ev.events = kQuvNetEpollIn;
    EXPECT_EQ(quvNetEpollControl(ep, kQuvNetEpollAdd, s, &ev), 0);
    int32_t rc;
    while ((rc = call()) == kQuvSslErrorWouldBlock) {
      ++*waits;
      QuvNetEpollEvent out{};
      EXPECT_EQ(quvNetEpollWait(ep, &out, 1, 5000000), 1);
    }
    EXPECT_EQ(quvNetEpollControl(ep, kQuvNetEpollDelete, s, nullptr), 0);
    return rc;
  };
  auto nonBlocking = [&](int id) {
    int on = 1;
    EXPECT_EQ(quvNetSetsockopt(sockets_.back(), 0xFFFF, platform::net::kSoNonBlock, &on, sizeof on),
              0);
    return id;
  };

  int id = nonBlocking(Connection(server.port()));
  int s = sockets_.back();
  int waits = 0;
  EXPECT_EQ(again(
                s, [&] { return quvSslConnect(id); }, &waits),
            0);
  EXPECT_GE(waits, 1) << "the first call cannot have had the server's answer";
  EXPECT_EQ(quvSslSend(id, "ping", 4), 4);
  std::string got;
  char buffer[16];
  waits = 0;
  for (int32_t n; (n = again(
                       s, [&] { return quvSslRecv(id, buffer, sizeof buffer); }, &waits)) > 0;)
    got.append(buffer, size_t(n));
  EXPECT_EQ(got, "hello");
  EXPECT_GE(waits, 1);

  // The server's certificate names localhost: the refusal comes out of a later call.
  int refused = nonBlocking(Connection(server.port(), "other.example.test"));
  waits = 0;
  EXPECT_EQ(again(
                sockets_.back(), [&] { return quvSslConnect(refused); }, &waits),
            kQuvSslErrorVerifyHostName);
  EXPECT_GE(waits, 1);
  int error = 0;
  unsigned flags = 0;
  EXPECT_EQ(quvSslGetSslError(refused, &error, &flags), 0);
  EXPECT_EQ(error, kQuvSslErrorVerify);
  EXPECT_EQ(flags, kQuvSslVerifyFlagHostName);
  EXPECT_EQ(quvNetEpollDestroy(ep), 0);
}

// The socket adapter under OpenSSL: one receive or send, reported in the engine's codes.
TEST_F(SessionTest, SocketAdapterSpeaksTheEnginesCodes) {
  quvtest::ScriptedServer server;
  server.Add(quvtest::Script().ReadBytes(2).Send("abc").Close());
  ASSERT_TRUE(server.Start());
  int s = ssl_test::ConnectTcp(server.port());
  ASSERT_GE(s, 0);
  sockets_.push_back(s);
  char buffer[8];
  uint32_t n = 99;
  struct Refusal {
    int socket;
    void* buffer;
    uint32_t size;
    uint32_t* count;
    int32_t expected;
  } refusals[] = {
      {s, nullptr, 8, &n, kQuvSslEngineErrorNullPointer},
      {s, buffer, 8, nullptr, kQuvSslEngineErrorNullPointer},
      {-1, buffer, 8, &n, kQuvSslEngineErrorBadSocket},
      {s, buffer, 0, &n, kQuvSslEngineErrorBadSocket},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(QUV_TCP_readSocketAvailable(r.socket, r.buffer, r.size, r.count), r.expected);
    EXPECT_EQ(QUV_TCP_writeSocket(r.socket, r.buffer, r.size, r.count), r.expected);
  }

  int on = 1, off = 0;
  ASSERT_EQ(quvNetSetsockopt(s, 0xFFFF, platform::net::kSoNonBlock, &on, sizeof on), 0);
  EXPECT_EQ(QUV_TCP_readSocketAvailable(s, buffer, sizeof buffer, &n),
            kQuvSslEngineErrorWouldBlock);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(quvNetSetsockopt(s, 0xFFFF, platform::net::kSoNonBlock, &off, sizeof off), 0);
  EXPECT_EQ(QUV_TCP_writeSocket(s, "hi", 2, &n), 0);
  EXPECT_EQ(n, 2u);
  std::string got;
  while (got.size() < 3) {
    ASSERT_EQ(QUV_TCP_readSocketAvailable(s, buffer, sizeof buffer, &n), 0);
    got.append(buffer, n);
  }
  EXPECT_EQ(got, "abc");
  n = 99;
  EXPECT_EQ(QUV_TCP_readSocketAvailable(s, buffer, sizeof buffer, &n),
            kQuvSslEngineErrorPeerClosed);
  EXPECT_EQ(n, 0u);
}

TEST_F(SessionTest, DeleteDuringAReceiveIsDeferredUntilItReturns) {
  quvtest::ScriptedServer server;
  server.Add(quvtest::Script().StartTls(ServerCert()).Stall());
  ASSERT_TRUE(server.Start());
  uint32_t base = InUse();
  int id = Connection(server.port());
  ASSERT_EQ(quvSslConnect(id), 0);
  int s = sockets_.back();

  std::atomic<int> tid{0};
  std::atomic<int32_t> result{1};
  std::thread reader([&] {
    tid = libnet_test::ThreadId();
    char buffer[16];
    result = quvSslRecv(id, buffer, sizeof buffer);
  });
  libnet_test::WaitUntilAsleep(tid);
  uint32_t held = InUse();
  quvSslDeleteSslConnection(id);
  int error;
  unsigned flags;
  EXPECT_EQ(quvSslGetSslError(id, &error, &flags), kQuvSslErrorBadId) << "no lookup finds it";
  EXPECT_EQ(InUse(), held) << "the receive still holds it";
  EXPECT_EQ(result.load(), 1);

  // The socket's abort reaches the receive inside the TLS layer.
  ASSERT_EQ(quvNetSocketAbort(s, 3), 0);
  reader.join();
  EXPECT_EQ(result.load(), kQuvNetErrorInterrupted);
  EXPECT_EQ(InUse(), base) << "freed by the receive's return";
}

TEST_F(SessionTest, AContextServes128OpenConnections) {
  // The server never answers and the sockets do not block: each connect sends its hello, finds
  // nothing to read, and leaves the connection open.
  quvtest::ScriptedServer server;
  server.SetDefault(quvtest::Script().ReadToClose());
  ASSERT_TRUE(server.Start());
  int big = quvSslInit(4 * 1024 * 1024);
  ASSERT_GT(big, 0);
  std::swap(big, ctx_);
  auto open = [&] {
    int id = Connection(server.port());
    int on = 1;
    EXPECT_EQ(quvNetSetsockopt(sockets_.back(), 0xFFFF, platform::net::kSoNonBlock, &on, sizeof on),
              0);
    return id;
  };
  std::vector<int> ids;
  for (int i = 0; i < kQuvSslEngineConnectionMax; ++i) {
    ids.push_back(open());
    ASSERT_EQ(quvSslConnect(ids.back()), kQuvSslErrorWouldBlock) << i;
  }
  int extra = open();
  EXPECT_EQ(quvSslConnect(extra), kQuvSslEngineErrorTooManyConnections);
  EXPECT_EQ(Peek(extra)->open, 0);
  quvSslClose(ids[0]);
  EXPECT_EQ(quvSslConnect(extra), kQuvSslErrorWouldBlock) << "a closed connection makes room";
  EXPECT_EQ(Peek(extra)->open, 1);
  std::swap(big, ctx_);
  EXPECT_EQ(quvSslTerm(big), 0);
}

TEST_F(SessionTest, EndingAContextClosesItsConnectionsNotTheirSockets) {
  quvtest::ScriptedServer server;
  server.Add(quvtest::Script().StartTls(ServerCert()).ReadToClose());
  ASSERT_TRUE(server.Start());
  int id = Connection(server.port());
  ASSERT_EQ(quvSslConnect(id), 0);
  ASSERT_EQ(quvSslSend(id, "ping", 4), 4);
  ASSERT_EQ(quvSslTerm(ctx_), 0);
  ctx_ = 0;
  int s = sockets_.back();
  EXPECT_EQ(quvNetSend(s, "plain", 5, 0), 5) << "the socket is still the caller's";
  quvNetSocketClose(s);
  sockets_.pop_back();
  ASSERT_TRUE(server.WaitDone(1));
  EXPECT_EQ(server.Received(0), "ping") << "after the close notification nothing is read as TLS";
}

}  // namespace
