// HTTPS end to end: nginx with the test certificates, the handshake's failures read back through
// the request, which settings a TLS connection takes, and redirects between https and http.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/http_test_fixture.h"
#include "tests/support/peers.h"
#include "tests/support/scripted_server.h"

namespace {

using httptest::Exchange;
using httptest::Perform;

struct Verified {
  int calls = 0;
  unsigned flags = 0;
  int certs = 0;
  int answer = 0;
};
int OnVerify(int, unsigned flags, QuvSslBlob**, int count, void* arg) {
  auto* v = static_cast<Verified*>(arg);
  ++v->calls;
  v->flags = flags;
  v->certs = count;
  return v->answer;
}

class HttpsTest : public httptest::HttpContextTest {
 protected:
  HttpsTest() : HttpContextTest(1024 * 1024, true) {}
  // Certificates name "localhost", which the resolver answers itself.
  void SetUp() override {
    ASSERT_EQ(quvNetInit(), 0);
    pool_ = quvNetPoolCreate("https_test", 16384, 0);
    ASSERT_GE(pool_, 0);
    netPool_ = pool_;
    HttpContextTest::SetUp();
  }
  void TearDown() override {
    if (ctx_ > 0) HttpContextTest::TearDown();
    if (pool_ >= 0) {
      EXPECT_EQ(quvNetPoolDestroy(pool_), 0);
    }
  }
  int pool_ = -1;

  // nginx over TLS with the certificate NAME (NAME-chain.pem and the shared key).
  void StartWeb(quvtest::Peer* web, const std::string& name, const std::string& rules = "",
                const std::string& http = "") {
    const quvtest::TestCerts& certs = ssl_test::Certs();
    ASSERT_TRUE(web->StartNginx(rules, http, certs.Path(name + "-chain.pem"),
                                certs.Path(name + ".key")))
        << web->why();
  }
  int Connect(const quvtest::Peer& web, const char* host = "localhost") {
    int conn = quvHttpCreateConnection(tmpl_, host, "https", web.port(), 1);
    EXPECT_GT(conn, 0);
    return conn;
  }
  Exchange Get(int conn, const char* path) {
    int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, path, 0);
    EXPECT_GT(req, 0);
    Exchange x = Perform(req);
    EXPECT_EQ(quvHttpDeleteRequest(req), 0);
    return x;
  }
};

TEST_F(HttpsTest, GetEndToEndOnOneConnection) {
  quvtest::Peer web;
  StartWeb(&web, "server", "access_log req.log;");
  std::string body = httptest::Sample(300000);
  web.WriteFile("www/file", body);
  int conn = Connect(web);
  for (int i = 0; i < 3; ++i) {
    Exchange x = Get(conn, "/file");
    ASSERT_EQ(x.send, 0);
    EXPECT_EQ(x.status, 200);
    EXPECT_EQ(x.end, 0);
    EXPECT_TRUE(x.body == body) << "round " << i << ": " << x.body.size() << " bytes";
  }
  EXPECT_EQ(Get(conn, "/none").status, 404);
  EXPECT_NE(Peek<QuvHttpConnection>(conn)->sslId, 0) << "kept alive over TLS";
  int created = -1;
  EXPECT_EQ(quvHttpSslIsCtxCreated(conn, &created), 0);
  EXPECT_EQ(created, 0);
  int error = -1;
  unsigned flags = 1;
  EXPECT_EQ(quvHttpsGetSslError(conn, &error, &flags), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(flags, 0u);
  // The kinds of id the getters and setters take.
  EXPECT_EQ(quvHttpsGetSslError(tmpl_, &error, &flags), kQuvHttpErrorBadId);
  EXPECT_EQ(quvHttpSslIsCtxCreated(tmpl_, &created), kQuvHttpErrorBadId);
  int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/none", 0);
  EXPECT_EQ(quvHttpsSetSslCallback(req, OnVerify, nullptr), kQuvHttpErrorBadId);
  EXPECT_EQ(quvHttpsGetSslError(req, nullptr, &flags), kQuvHttpErrorInvalidArgument);
  quvHttpDeleteRequest(req);
  quvHttpDeleteConnection(conn);

  // Every request went over one TLS connection: nginx logs one connection for them all.
  web.Stop();
  std::ifstream log(web.dir() + "/req.log");
  int lines = 0;
  for (std::string line; std::getline(log, line);) ++lines;
  EXPECT_EQ(lines, 4);
}

TEST_F(HttpsTest, VerificationFailuresAreReadBack) {
  struct Case {
    const char* cert;
    const char* host;
    int32_t send;
    unsigned flag;
  } cases[] = {
      {"wronghost", "localhost", kQuvSslErrorVerifyHostName, kQuvSslVerifyFlagHostName},
      {"untrusted", "localhost", kQuvSslErrorVerifyNoTrustedRoot, kQuvSslVerifyFlagNoTrustedRoot},
  };
  for (const Case& c : cases) {
    quvtest::Peer web;
    StartWeb(&web, c.cert);
    int conn = Connect(web, c.host);
    int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/none", 0);
    EXPECT_EQ(quvHttpSendRequest(req, nullptr, 0), c.send) << c.cert;
    int error = 0;
    unsigned flags = 0;
    ASSERT_EQ(quvHttpsGetSslError(req, &error, &flags), 0);
    EXPECT_EQ(error, kQuvSslErrorVerify) << c.cert;
    EXPECT_NE(flags & c.flag, 0u) << c.cert << " flags " << flags;
    // The connection keeps them too, and the next handshake clears them.
    EXPECT_EQ(quvHttpsGetSslError(conn, &error, &flags), 0);
    EXPECT_EQ(error, kQuvSslErrorVerify);
    quvHttpDeleteRequest(req);

    // Without option bits any certificate is taken.
    req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/none", 0);
    ASSERT_EQ(quvHttpsDisableOptionPrivate(req, kQuvHttpsOptionsPrivateMask), 0);
    EXPECT_EQ(Perform(req).status, 404) << c.cert;
    EXPECT_EQ(quvHttpsGetSslError(req, &error, &flags), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(flags, 0u);
    quvHttpDeleteRequest(req);
    quvHttpDeleteConnection(conn);
  }
}

// A URL that names the server by its address is verified against the certificate's IP
// addresses: the test server's IP:127.0.0.1 passes, a DNS name spelling the address does not.
TEST_F(HttpsTest, AddressesAreCheckedAgainstIpNames) {
  struct Case {
    const char* cert;
    int32_t send;
  } cases[] = {{"server", 0}, {"dns-address", kQuvSslErrorVerifyHostName}};
  for (const Case& c : cases) {
    quvtest::Peer web;
    StartWeb(&web, c.cert);
    web.WriteFile("www/file", "by address");
    std::string url = "https://127.0.0.1:" + std::to_string(web.port()) + "/file";
    int conn = quvHttpCreateConnectionWithURL(tmpl_, url.c_str(), 1);
    int req = quvHttpCreateRequestWithURL(conn, kQuvHttpMethodGet, url.c_str(), 0);
    Exchange x = Perform(req);
    EXPECT_EQ(x.send, c.send) << c.cert;
    if (c.send == 0) {
      EXPECT_EQ(x.body, "by address");
    }
    quvHttpDeleteRequest(req);
    quvHttpDeleteConnection(conn);
  }
}

TEST_F(HttpsTest, CallbackAndVersionComeFromTheConnection) {
  quvtest::Peer web;
  StartWeb(&web, "server");
  // A TLS version selector that the library refuses shows where it is read.
  constexpr int kBadVersion = 99;

  // Set on the request after its creation: no effect on the handshake.
  Verified late;
  int conn = Connect(web);
  int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/none", 0);
  ASSERT_EQ(quvHttpsSetSslVersion(req, kBadVersion), 0);
  EXPECT_EQ(Perform(req).status, 404);
  quvHttpDeleteRequest(req);
  quvHttpDeleteConnection(conn);

  // Set on the connection before the request is sent: the handshake uses it.
  conn = Connect(web);
  ASSERT_EQ(quvHttpsSetSslVersion(conn, kBadVersion), 0);
  req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/none", 0);
  EXPECT_LT(quvHttpSendRequest(req, nullptr, 0), 0);
  quvHttpDeleteRequest(req);
  quvHttpDeleteConnection(conn);

  // The connection's callback is asked and can refuse; the template's goes to new connections.
  Verified refuse;
  refuse.answer = -1;
  conn = Connect(web);
  ASSERT_EQ(quvHttpsSetSslCallback(conn, OnVerify, &refuse), 0);
  req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/none", 0);
  EXPECT_LT(quvHttpSendRequest(req, nullptr, 0), 0);
  EXPECT_GE(refuse.calls, 1);
  EXPECT_GE(refuse.certs, 2) << "server and intermediate";
  quvHttpDeleteRequest(req);
  quvHttpDeleteConnection(conn);

  Verified accept;
  ASSERT_EQ(quvHttpsSetSslCallback(tmpl_, OnVerify, &accept), 0);
  conn = Connect(web);
  EXPECT_EQ(Get(conn, "/none").status, 404);
  EXPECT_GE(accept.calls, 1);
  EXPECT_EQ(late.calls, 0);
  quvHttpDeleteConnection(conn);
}

TEST_F(HttpsTest, NonBlockingRequestsCallAgain) {
  quvtest::Peer web;
  StartWeb(&web, "server");
  std::string body = httptest::Sample(100000);
  web.WriteFile("www/file", body);
  // The server is reached by its address, which its certificate does not name, so the host-name
  // check is off; the chain is still verified.
  ASSERT_EQ(quvHttpSetNonblock(tmpl_, 1), 0);
  ASSERT_EQ(quvHttpsDisableOption(tmpl_, kQuvSslOptionHostName), 0);
  int conn = Connect(web, "127.0.0.1");
  int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/file", 0);
  // A non-blocking request registers its sockets with an event handle.
  QuvHttpEpoll* events = nullptr;
  ASSERT_EQ(quvHttpCreateEpoll(ctx_, &events), 0);
  ASSERT_EQ(quvHttpSetEpoll(req, events, nullptr), 0);
  int32_t rc;
  int blocked = 0;
  while ((rc = quvHttpSendRequest(req, nullptr, 0)) == kQuvHttpErrorWouldBlock) {
    ++blocked;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_EQ(rc, 0);
  EXPECT_GT(blocked, 0);
  std::string got;
  char buf[16384];
  for (;;) {
    rc = quvHttpReadData(req, buf, sizeof buf);
    if (rc == kQuvHttpErrorWouldBlock) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    if (rc <= 0) break;
    got.append(buf, size_t(rc));
  }
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(got == body) << got.size();
  quvHttpDeleteRequest(req);

  // A server that never answers the handshake: each call stops there, with no TLS error.
  quvtest::ScriptedServer silent;
  silent.Add(quvtest::Script().Stall());
  ASSERT_TRUE(silent.Start());
  int quiet = quvHttpCreateConnection(tmpl_, "127.0.0.1", "https", silent.port(), 1);
  req = quvHttpCreateRequest(quiet, kQuvHttpMethodGet, "/", 0);
  ASSERT_EQ(quvHttpSetEpoll(req, events, nullptr), 0);
  for (int i = 0; i < 200 && Peek<QuvHttpRequest>(req)->state != kQuvHttpReqTlsHandshake; ++i) {
    ASSERT_EQ(quvHttpSendRequest(req, nullptr, 0), kQuvHttpErrorWouldBlock);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(Peek<QuvHttpRequest>(req)->state, kQuvHttpReqTlsHandshake);
  EXPECT_EQ(quvHttpSendRequest(req, nullptr, 0), kQuvHttpErrorWouldBlock);
  int error = -1;
  unsigned flags = 1;
  EXPECT_EQ(quvHttpsGetSslError(req, &error, &flags), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(flags, 0u);
  quvHttpDeleteRequest(req);
  EXPECT_EQ(quvHttpDestroyEpoll(ctx_, events), 0);
  silent.Stop();
}

TEST_F(HttpsTest, RedirectFromHttpsToHttpTurnsPostIntoGet) {
  quvtest::Peer plain;
  ASSERT_TRUE(plain.StartNginx("location = /t { return 200 \"$request_method $scheme\"; }"))
      << plain.why();
  quvtest::Peer web;
  StartWeb(&web, "server",
           "location = /moved { return 301 http://127.0.0.1:" + std::to_string(plain.port()) +
               "/t; }\nlocation = /kept { return 307 http://127.0.0.1:" +
               std::to_string(plain.port()) + "/t; }");
  int conn = Connect(web);
  for (auto [path, expected] : std::vector<std::pair<const char*, const char*>>{
           {"/moved", "GET http"}, {"/kept", "POST http"}}) {
    int req = quvHttpCreateRequest(conn, kQuvHttpMethodPost, path, 4);
    Exchange x = Perform(req, "data");
    EXPECT_EQ(x.status, 200) << path;
    EXPECT_EQ(x.body, expected) << path;
    quvHttpDeleteRequest(req);
  }
}

TEST_F(HttpsTest, CertificatesAndCaListThroughTheContext) {
  QuvSslCaCerts list{};
  ASSERT_EQ(quvHttpsGetCaList(ctx_, &list), 0);
  EXPECT_EQ(list.count, 1) << "the test root";
  EXPECT_EQ(quvHttpsFreeCaList(ctx_, &list), 0);

  // A root loaded into the context is trusted by its requests, until it is unloaded.
  quvtest::Peer web;
  StartWeb(&web, "untrusted");
  std::string pem = ssl_test::Pem("other-ca.pem");
  QuvSslBlob root = ssl_test::Blob(pem);
  QuvSslBlob* roots[] = {&root};
  ASSERT_EQ(quvHttpsLoadCert(ctx_, 1, roots, nullptr, nullptr), 0);
  ASSERT_EQ(quvHttpsGetCaList(ctx_, &list), 0);
  EXPECT_EQ(list.count, 2);
  EXPECT_EQ(quvHttpsFreeCaList(ctx_, &list), 0);
  int conn = Connect(web);
  EXPECT_EQ(Get(conn, "/none").status, 404);
  quvHttpDeleteConnection(conn);
  ASSERT_EQ(quvHttpsUnloadCert(ctx_), 0);
  conn = Connect(web);
  EXPECT_EQ(Get(conn, "/none").send, kQuvSslErrorVerifyNoTrustedRoot);
  quvHttpDeleteConnection(conn);
  EXPECT_EQ(quvHttpsGetCaList(ctx_, nullptr), kQuvHttpErrorInvalidArgument);
  EXPECT_EQ(quvHttpsUnloadCert(0), kQuvHttpErrorBadId);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Through a proxy's tunnel.

struct ProxyAsked {
  int calls = 0;
  int type = -1;
  std::string realm;
  const char* pass = "secret";
};
int AskProxy(int, QuvHttpAuthType type, const char* realm, char* user, char* pass, int,
             unsigned char**, unsigned*, int*, void* arg) {
  auto* a = static_cast<ProxyAsked*>(arg);
  ++a->calls;
  a->type = type;
  a->realm = realm;
  snprintf(user, 256, "user");
  snprintf(pass, 256, "%s", a->pass);
  return 0;
}

class HttpsTunnelTest : public HttpsTest {
 protected:
  // nginx over TLS logging each request's proxy credentials, as the server sees them.
  void SetUp() override {
    HttpsTest::SetUp();
    if (HasFatalFailure()) return;
    StartWeb(&web_, "server", "access_log req.log seen;",
             "log_format seen '$request $http_proxy_authorization $http_authorization';");
    web_.WriteFile("www/doc", "through the tunnel");
  }
  // A connection to nginx through the proxy at port.
  int ViaProxy(uint16_t port) {
    int tmpl = quvHttpCreateTemplate(ctx_, "ua/1", kQuvHttpVersion11, 0);
    EXPECT_EQ(quvHttpSetProxy(tmpl, 1, kQuvHttpVersion11, "127.0.0.1", port), 0);
    return quvHttpCreateConnection(tmpl, "localhost", "https", web_.port(), 1);
  }
  int32_t Fetch(int conn, ProxyAsked* asked, Exchange* out) {
    int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/doc", 0);
    if (asked) {
      EXPECT_EQ(quvHttpSetAuthInfoCallback(req, AskProxy, asked), 0);
    }
    *out = Perform(req);
    int error = 0;
    unsigned flags = 0;
    EXPECT_EQ(quvHttpsGetSslError(req, &error, &flags), 0);
    quvHttpDeleteRequest(req);
    return error;
  }
  std::string Seen() {
    web_.Stop();
    return quvtest::ReadHostFile(web_.dir() + "/req.log");
  }
  quvtest::Peer web_;
};

TEST_F(HttpsTunnelTest, ThroughTinyproxy) {
  quvtest::Peer proxy;
  ASSERT_TRUE(proxy.StartTinyproxy()) << proxy.why();
  int conn = ViaProxy(proxy.port());
  Exchange x;
  EXPECT_EQ(Fetch(conn, nullptr, &x), 0);
  EXPECT_EQ(x.status, 200);
  EXPECT_EQ(x.body, "through the tunnel");
  // Kept alive: the next request goes through the same tunnel without asking again.
  EXPECT_EQ(Fetch(conn, nullptr, &x), 0);
  EXPECT_EQ(x.body, "through the tunnel");
  std::string log = proxy.Log();
  std::string connect = "CONNECT localhost:" + std::to_string(web_.port());
  size_t first = log.find(connect);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(connect, first + 1), std::string::npos) << log;
}

TEST_F(HttpsTunnelTest, RefusedTunnels) {
  // 403: the proxy takes CONNECT to port 443 only.
  quvtest::Peer closed;
  ASSERT_TRUE(closed.StartTinyproxy("ConnectPort 443")) << closed.why();
  Exchange x;
  EXPECT_EQ(Fetch(ViaProxy(closed.port()), nullptr, &x), kQuvHttpErrorTunnelMarker);
  EXPECT_EQ(x.send, kQuvHttpErrorTunnelRefused);

  // 407 without credentials fails; with them from the callback the tunnel opens, and the
  // proxy's credentials never reach the server.
  quvtest::Peer guarded;
  ASSERT_TRUE(guarded.StartTinyproxy("BasicAuth user secret")) << guarded.why();
  int conn = ViaProxy(guarded.port());
  EXPECT_EQ(Fetch(conn, nullptr, &x), kQuvHttpErrorTunnelMarker);
  EXPECT_EQ(x.send, kQuvHttpErrorTunnelRefused);
  // tinyproxy answers wrong credentials with 401: the tunnel is refused and they are not kept.
  ProxyAsked wrong;
  wrong.pass = "wrong";
  EXPECT_EQ(Fetch(conn, &wrong, &x), kQuvHttpErrorTunnelMarker);
  EXPECT_EQ(x.send, kQuvHttpErrorTunnelRefused);
  EXPECT_EQ(wrong.calls, 1);
  ProxyAsked asked;
  EXPECT_EQ(Fetch(conn, &asked, &x), 0);
  EXPECT_EQ(x.status, 200);
  EXPECT_EQ(x.body, "through the tunnel");
  EXPECT_EQ(asked.calls, 1);
  EXPECT_EQ(asked.type, kQuvHttpAuthProxyBasic);
  // Qualified: a new connection's tunnel carries them from the start.
  ProxyAsked again;
  EXPECT_EQ(Fetch(ViaProxy(guarded.port()), &again, &x), 0);
  EXPECT_EQ(x.status, 200);
  EXPECT_EQ(again.calls, 0);
  std::string seen = Seen();
  EXPECT_EQ(seen.find("Proxy-Authorization"), std::string::npos);
  EXPECT_EQ(seen.find("Basic"), std::string::npos) << seen;
}

TEST_F(HttpsTunnelTest, DigestForApacheProxy) {
  quvtest::Peer proxy;
  ASSERT_TRUE(proxy.StartApache(
      {"proxy", "proxy_connect", "auth_digest", "authn_core", "authn_file", "authz_user"},
      "ProxyRequests On\nAllowCONNECT " + std::to_string(web_.port()) +
          "\n<Proxy *>\n AuthType Digest\n AuthName \"proxy realm\"\n AuthDigestProvider file\n"
          " AuthUserFile proxy.users\n Require valid-user\n</Proxy>\n"))
      << proxy.why();
  proxy.WriteFile("proxy.users",
                  "user:proxy realm:" + quvtest::Capture("printf %s 'user:proxy realm:secret' | "
                                                         "openssl md5 -r | cut -c1-32 | tr -d '\\n'") +
                      "\n");
  int conn = ViaProxy(proxy.port());
  Exchange x;
  EXPECT_EQ(Fetch(conn, nullptr, &x), kQuvHttpErrorTunnelMarker);
  ProxyAsked asked;
  EXPECT_EQ(Fetch(conn, &asked, &x), 0) << proxy.Log();
  EXPECT_EQ(x.status, 200);
  EXPECT_EQ(x.body, "through the tunnel");
  EXPECT_EQ(asked.type, kQuvHttpAuthProxyDigest);
  EXPECT_EQ(asked.realm, "proxy realm");
  EXPECT_EQ(Seen().find("Digest"), std::string::npos);
}
