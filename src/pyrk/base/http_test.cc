// The service's HTTP stack, clients and transactions: start and stop with their failures, the
// settings a transaction gives its request, Basic credentials, and the readers of response
// header values, against the scripted server and nginx.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mox/cancel.h"
#include "pyrk/base/http_test_support.h"
#include "pyrk/base/obr_http.h"
#include "pyrk/base/obr_result.h"
#include "ssl/quv_ssl.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_root.h"

namespace {

using obr::ObrHttp;
using obr::ObrHttpClient;
using obr::ObrHttpTransaction;
using obr::obrstring;

// The result ObrHttp::init is expected to pass on when the net pool table has no free slot; the
// failing-step test fills that table first to bring this about.
constexpr int32_t kPoolTableFull = int32_t(0x80410117u);

std::string Url(const quvtest::ScriptedServer& server, const std::string& path = "/") {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

// Every response is a 200 with a Content-Length computed from the body, so Response("", "body!")
// gives "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nbody!". Each header passed in must already
// end in "\r\n", because it is joined directly in front of Content-Length.
std::string Response(const std::string& headers, const std::string& body = "") {
  return "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// ---------------------------------------------------------------------------------------------
// The stack.

class StackStartTest : public httplayertest::StackTest {
 protected:
  // Set in the constructor, before the base fixture's SetUp runs, because each test in this group
  // calls ObrHttp::init itself.
  StackStartTest() { start_stack_ = false; }

  // The state of a fully stopped stack: all three library ids are back at -1 and there is no
  // shared client. It is checked after a normal term and after every failed init.
  void ExpectDown() {
    EXPECT_EQ(ObrHttp::m_libhttpCtxId.load(), -1);
    EXPECT_EQ(ObrHttp::m_libsslCtxId.load(), -1);
    EXPECT_EQ(ObrHttp::m_libnetMemId.load(), -1);
    EXPECT_EQ(ObrHttpClient::shared(), nullptr);
  }
};

TEST_F(StackStartTest, StartsAndStopsInOrder) {
  // The two arguments become the stack's default priority and policy, read back below through the
  // getters and through the shared client's template.
  ASSERT_EQ(ObrHttp::init(5, 7), 0);
  EXPECT_GT(ObrHttp::m_libhttpCtxId.load(), 0);
  EXPECT_GE(ObrHttp::m_libnetMemId.load(), kQuvNetPoolIdBase);
  int32_t ssl = ObrHttp::m_libsslCtxId.load();
  QuvSslPoolStats stats{};
  ASSERT_EQ(quvSslGetMemoryPoolStats(ssl, &stats), 0);
  EXPECT_EQ(stats.poolSize, 0x80000u);
  EXPECT_EQ(ObrHttp::getDefaultPriority(), 5);
  EXPECT_EQ(ObrHttp::getDefaultPolicy(), 7);
  ASSERT_NE(ObrHttpClient::shared(), nullptr);
  // The shared client's template carries the stack's defaults, applied to its socket options.
  auto* tmpl = Peek<QuvHttpTemplate>(ObrHttpClient::shared()->templateId());
  ASSERT_NE(tmpl, nullptr);
  EXPECT_EQ(tmpl->settings.priorityOption, 5);
  EXPECT_EQ(tmpl->settings.policyOption, 7);
  EXPECT_EQ(tmpl->settings.httpVersion, kQuvHttpVersion11);
  EXPECT_EQ(tmpl->settings.autoProxyConf, 1);

  EXPECT_EQ(ObrHttp::term(), 0);
  ExpectDown();
  // Once term has ended the TLS context, its old id is no longer valid, so the stats query reports
  // not-initialized instead of returning a pool size.
  EXPECT_EQ(quvSslGetMemoryPoolStats(ssl, &stats), kQuvSslErrorNotInitialized);
  // Nothing is left to end: a second stop leaves alone a context made since, which may well
  // carry the old id again.
  int32_t other = quvSslInit(0x80000);
  ASSERT_GT(other, 0);
  EXPECT_EQ(ObrHttp::term(), 0);
  EXPECT_EQ(quvSslTerm(other), 0);
}

TEST_F(StackStartTest, AFailingStepIsLoggedAndUndone) {
  // One case per step of init, in the order init runs them, each with the result the failing
  // library call gives back.
  struct Case {
    const char* call;
    int32_t rc;
  } cases[] = {
      {"quvNetPoolCreate()", kPoolTableFull},
      {"quvSslInit()", kQuvSslErrorNoSpace},
      {"quvHttpInit()", kQuvHttpErrorContextTableFull},
  };
  // Used both for the filler TLS contexts and for the probe after the failed start, so the probe
  // never asks for more than a filler did.
  constexpr unsigned kSmallPool = 32 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    std::string call = c.call;
    // Every slot of a step before the failing one is taken but one, so a pool or TLS context
    // that the failed start kept would leave no slot afterwards.
    std::vector<int> pools, ssls, contexts;
    // Creates pools until creation fails. In the pool case that alone makes init's first step
    // fail.
    for (int id; (id = quvNetPoolCreate("filler", 4096, 0)) >= 0;) pools.push_back(id);
    // For the later steps, one pool slot is freed so init's pool creation succeeds, and then the
    // TLS table is filled.
    if (call != "quvNetPoolCreate()") {
      ASSERT_FALSE(pools.empty());
      EXPECT_EQ(quvNetPoolDestroy(pools.back()), 0);
      pools.pop_back();
      for (int id; (id = quvSslInit(kSmallPool)) > 0;) ssls.push_back(id);
    }
    // In the HTTP case, one TLS slot is also handed back so init reaches quvHttpInit, and then the
    // HTTP context table is filled.
    if (call == "quvHttpInit()") {
      ASSERT_FALSE(ssls.empty());
      EXPECT_EQ(quvSslTerm(ssls.back()), 0);
      ssls.pop_back();
      for (int id; (id = quvHttpInit(0, 0, 64 * 1024)) > 0;) contexts.push_back(id);
    }
    quvtest::LogCapture log;
    EXPECT_EQ(ObrHttp::init(-1, -1), c.rc);
    ExpectDown();
    ASSERT_EQ(log.Lines().size(), 1u) << log.Text();
    const std::string line = log.Lines()[0];
    char tail[96];
    // The expected end of the log line prints the same result twice, as a signed decimal and as
    // the hex of its bits, after the name of the call that failed.
    std::snprintf(tail, sizeof tail, "] %s error :[%d] [0x%x]", c.call, c.rc, unsigned(c.rc));
    // The line must begin with the "[FILE:" prefix and name obr_http.cc with a "Line:" marker,
    // which places the error in the stack's own source.
    EXPECT_EQ(line.rfind("[FILE:", 0), 0u) << line;
    EXPECT_NE(line.find("obr_http.cc,Line:"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - std::strlen(tail)), tail) << line;
    // The stop after a failed start calls nothing: it logs nothing, and every context the test
    // made stays (ended below).
    EXPECT_EQ(ObrHttp::term(), 0);
    EXPECT_EQ(log.Lines().size(), 1u);

    // One pool slot was left free for init. The probe gets it only if the failed start gave its
    // pool back, and in the pool case init never had a slot, so the probe fails there.
    int probe = quvNetPoolCreate("probe", 4096, 0);
    EXPECT_EQ(probe >= 0, call != "quvNetPoolCreate()") << "the failed start kept its pool";
    if (probe >= 0) pools.push_back(probe);
    // Only the HTTP case left a TLS slot free for init, so only there does a TLS probe show
    // whether the failed start released its context.
    if (call == "quvHttpInit()") {
      int ssl = quvSslInit(kSmallPool);
      EXPECT_GT(ssl, 0) << "the failed start kept its TLS context";
      if (ssl > 0) ssls.push_back(ssl);
    }
    // Every filler is ended, so the next case starts from empty tables and the final init below
    // has room.
    for (int id : contexts) EXPECT_EQ(quvHttpTerm(id), 0);
    for (int id : ssls) EXPECT_EQ(quvSslTerm(id), 0);
    for (int id : pools) EXPECT_EQ(quvNetPoolDestroy(id), 0);
  }
  // After the failures, a start works.
  EXPECT_EQ(ObrHttp::init(-1, -1), 0);
}

TEST_F(StackStartTest, HostLookup) {
  ASSERT_EQ(ObrHttp::init(-1, -1), 0);
  obrstring out = "kept";
  // On success the previous contents of out are replaced, whether a name is resolved or a literal
  // address is passed through.
  EXPECT_EQ(ObrHttp::getIpAddress("localhost", out), 0);
  EXPECT_EQ(out, "127.0.0.1");
  EXPECT_EQ(ObrHttp::getIpAddress("10.1.2.3", out), 0);
  EXPECT_EQ(out, "10.1.2.3");
  out = "kept";
  // A 300-character name fails with a negative result and leaves out as it was.
  EXPECT_LT(ObrHttp::getIpAddress(std::string(300, 'a').c_str(), out), 0);
  EXPECT_EQ(out, "kept");
}

// ---------------------------------------------------------------------------------------------
// Transactions.

class TransactionTest : public httplayertest::StackTest {
 protected:
  // One GET answered with `response`; the transaction stays open for the readers.
  void Fetch(ObrHttpTransaction& t, const std::string& response, const char* path = "/f") {
    // Queues one exchange: read a request, then send the given response. The server is started
    // only while its port is still zero, so several Fetch calls in one test share one running
    // server and its queue of scripts.
    server_.Add(quvtest::Script().ReadRequest().Send(response));
    if (!server_.port()) {
      ASSERT_TRUE(server_.Start());
    }
    ASSERT_EQ(t.create(Url(server_, path).c_str(), "GET", nullptr), 0);
    // The request is sent with no body. The transaction is not destroyed here, so the caller can
    // still read its status, headers and body.
    ASSERT_EQ(t.sendRequest(nullptr, 0), 0);
  }

  quvtest::ScriptedServer server_;
};

TEST_F(TransactionTest, MethodsAreMatchedExactly) {
  // Only an exact upper-case name selects its method. Lower case, a longer word, an empty string
  // or null all fall back to GET.
  struct Case {
    const char* method;
    const char* line;
  } cases[] = {
      {"PATCH", "GET /m HTTP/1.1"},   {"get", "GET /m HTTP/1.1"},
      {"", "GET /m HTTP/1.1"},        {nullptr, "GET /m HTTP/1.1"},
      {"GETTING", "GET /m HTTP/1.1"}, {"DELETE", "DELETE /m HTTP/1.1"},
      {"POST", "POST /m HTTP/1.1"},   {"HEAD", "HEAD /m HTTP/1.1"},
      {"PUT", "PUT /m HTTP/1.1"},
  };
  // The default script answers any connection and then closes it, so each case's request arrives
  // as a new exchange that WaitDone can count.
  server_.SetDefault(quvtest::Script().ReadRequest().Send(Response("")).Close());
  ASSERT_TRUE(server_.Start());
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method ? c.method : "(null)");
    ObrHttpTransaction t(*ObrHttpClient::shared());
    ASSERT_EQ(t.create(Url(server_, "/m").c_str(), c.method, nullptr), 0);
    ASSERT_EQ(t.sendRequest(nullptr, 0), 0);
    // WaitDone(n) waits for the n-th finished exchange, and Received takes a zero-based index,
    // hence n - 1. Only the request line up to the first CRLF is compared.
    ASSERT_TRUE(server_.WaitDone(++n));
    std::string got = server_.Received(n - 1);
    EXPECT_EQ(got.substr(0, got.find("\r\n")), c.line);
  }
  // OPTIONS and CONNECT have their codes, but the HTTP client makes no such requests.
  for (const char* method : {"OPTIONS", "CONNECT"}) {
    ObrHttpTransaction t(*ObrHttpClient::shared());
    // GetMethodType knows OPTIONS and CONNECT, yet create still refuses them with
    // kQuvHttpErrorMethod.
    EXPECT_EQ(ObrHttpTransaction::GetMethodType(method),
              std::string(method) == "OPTIONS" ? kQuvHttpMethodOptions : kQuvHttpMethodConnect);
    EXPECT_EQ(t.create(Url(server_, "/m").c_str(), method, nullptr), kQuvHttpErrorMethod);
  }
  EXPECT_EQ(ObrHttpTransaction::GetMethodType("TRACE"), kQuvHttpMethodTrace);
}

TEST_F(TransactionTest, TimeOutsOfTheClient) {
  // A zero input keeps the default: 4000000 for resolution, 2 retries, and 30000000 for each
  // transfer timeout. Connect, send and receive values are multiplied by 1000000 (5 gives
  // 5000000), while resolveTimeout is copied as is. A retry count is applied only together with a
  // non-zero resolveTimeout: with 0/7 the defaults stay, and with 500000/0 the library's 5
  // remains.
  struct Case {
    int32_t resolveTimeout, resolveRetry, connect, send, recv;
    uint32_t wantResolve;
    int wantRetry;
    uint32_t wantConnect, wantSend, wantRecv;
  } cases[] = {
      {0, 0, 0, 0, 0, 4000000, 2, 30000000, 30000000, 30000000},
      // The library refuses 0 attempts; the copied default stays.
      {500000, 0, 0, 0, 0, 500000, 5, 30000000, 30000000, 30000000},
      {500000, 3, 0, 0, 0, 500000, 3, 30000000, 30000000, 30000000},
      {0, 7, 5, 0, 0, 4000000, 2, 5000000, 30000000, 30000000},
      {0, 0, 0, 2, 9, 4000000, 2, 30000000, 2000000, 9000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.resolveTimeout << "/" << c.resolveRetry << " " << c.connect
                                    << "/" << c.send << "/" << c.recv);
    ObrHttpClient::CreateParam p("");
    p.resolveTimeout = c.resolveTimeout;
    p.resolveRetry = c.resolveRetry;
    p.connectTimeout = c.connect;
    p.sendTimeout = c.send;
    p.recvTimeout = c.recv;
    // The client is created on the heap and deleted only after the transaction that refers to it
    // has been destroyed.
    auto* client = new ObrHttpClient(p);
    ObrHttpTransaction t(*client);
    // The address belongs to the range reserved for documentation. create sets up the request and
    // connection without sending anything, so only their settings are inspected here.
    ASSERT_EQ(t.create("http://192.0.2.1:81/x", "GET", nullptr), 0);
    const QuvHttpSettings& req = Peek<QuvHttpRequest>(t.requestId())->settings;
    const QuvHttpSettings& conn = Peek<QuvHttpConnection>(t.connectionId())->settings;
    // Name resolution runs with the connection's settings: both carry them.
    for (const QuvHttpSettings* s : {&req, &conn}) {
      EXPECT_EQ(s->resolveTimeout, c.wantResolve);
      EXPECT_EQ(s->resolveRetry, c.wantRetry);
    }
    EXPECT_EQ(req.connectTimeout, c.wantConnect);
    EXPECT_EQ(req.sendTimeout, c.wantSend);
    EXPECT_EQ(req.recvTimeout, c.wantRecv);
    t.destroy();
    delete client;
  }
}

TEST_F(TransactionTest, BasicCredentialsOnlyWithNameAndPassword) {
  struct Case {
    const char* name;
    const char* password;
    bool installed;
  } cases[] = {{"user", "secret", true}, {"user", "", false}, {"", "secret", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string("/") + c.password);
    ObrHttpClient::CreateParam p("");
    p.userName = c.name;
    p.password = c.password;
    auto* client = new ObrHttpClient(p);
    ObrHttpTransaction t(*client);
    ASSERT_EQ(t.create("http://192.0.2.1/", "GET", nullptr), 0);
    const QuvHttpSettings& s = Peek<QuvHttpRequest>(t.requestId())->settings;
    EXPECT_EQ(s.authInfoCallback != nullptr, c.installed);
    if (c.installed) {
      EXPECT_EQ(s.authInfoCallback, &ObrHttpTransaction::cbAuth);
      EXPECT_EQ(s.authInfoArg, &t);
      EXPECT_EQ(s.basicAuthEnabled, 1);
    }
    // The callback itself refuses the same clients.
    char user[256] = "x", pass[256] = "x";
    int save = 1;
    EXPECT_EQ(ObrHttpTransaction::cbAuth(t.requestId(), kQuvHttpAuthBasic, "realm", user, pass, 0,
                                         nullptr, nullptr, &save, &t),
              c.installed ? 0 : -1);
    if (c.installed) {
      EXPECT_STREQ(user, "user");
      EXPECT_STREQ(pass, "secret");
      EXPECT_EQ(save, 0);  // never cached
    }
    t.destroy();
    delete client;
  }
}

// Against nginx: only a client with both a name and a password gets past auth_basic, with one
// retry; a Digest challenge and a proxy's 407 are never answered, so the first answer stays.
TEST_F(TransactionTest, BasicAgainstNginx) {
  // In this nginx setup, /p/ and /q/ sit behind auth_basic, /digest answers 401 with a Digest
  // challenge, and /proxy answers 407 with a proxy challenge. Each request is logged as status,
  // URI and Authorization header.
  quvtest::Peer web;
  ASSERT_TRUE(web.StartNginx(
      "access_log req.log auth;\n"
      "location ~ ^/[pq]/ { auth_basic \"the realm\"; auth_basic_user_file users; }\n"
      "location /digest { add_header WWW-Authenticate 'Digest realm=\"d\", nonce=\"n1\"' always;"
      " return 401; }\n"
      "location /proxy { add_header Proxy-Authenticate 'Basic realm=\"p\"' always; return 407; }",
      "log_format auth '$status $uri $http_authorization';"))
      << web.why();
  // The {PLAIN} scheme lets nginx compare the password as stored text.
  web.WriteFile("users", "user:{PLAIN}secret\n");
  for (const char* doc : {"www/p/a", "www/p/b", "www/p/doc", "www/q/doc"})
    web.WriteFile(doc, "protected");
  auto url = [&](const char* path) {
    return "http://127.0.0.1:" + std::to_string(web.port()) + path;
  };
  // The lines nginx logged for `path`, a run of equal lines as one (the HTTP client answers a
  // refused password again up to its retry limit). nginx writes a line as its request ends.
  auto logged = [&](const std::string& path, size_t want) {
    std::string log;
    for (int i = 0; i < 100; ++i) {
      std::istringstream in(quvtest::ReadHostFile(web.dir() + "/req.log"));
      log.clear();
      size_t n = 0;
      std::string last;
      for (std::string line; std::getline(in, line);) {
        // The path is matched with a space on each side, following the log format "$status $uri
        // $http_authorization", so "/p/a" does not also match "/p/ab".
        if (line.find(" " + path + " ") == std::string::npos || line == last) continue;
        log += line + "|";
        last = line;
        ++n;
      }
      if (n >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return log;
  };
  struct Case {
    const char* name;
    const char* password;
    const char* path;
    int status;
    const char* log;  // the lines logged for the path
  } cases[] = {
      {"", "", "/p/a", 401, "401 /p/a -|"},
      {"user", "", "/p/b", 401, "401 /p/b -|"},
      {"user", "wrong", "/q/doc", 401, "401 /q/doc -|401 /q/doc Basic dXNlcjp3cm9uZw==|"},
      {"user", "secret", "/digest", 401, "401 /digest -|"},
      {"user", "secret", "/proxy", 407, "407 /proxy -|"},
      {"user", "secret", "/p/doc", 200, "401 /p/doc -|200 /p/doc Basic dXNlcjpzZWNyZXQ=|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.password + " " + c.path);
    ObrHttpClient::CreateParam p("");
    p.userName = c.name;
    p.password = c.password;
    // Each case gets a new client, so the credentials of one case never reach another.
    auto* client = new ObrHttpClient(p);
    {
      // The transaction lives in its own scope, so it is destroyed, and its request ended, before
      // the client is deleted and before the log is read.
      ObrHttpTransaction t(*client);
      ASSERT_EQ(t.create(url(c.path).c_str(), "GET", nullptr), 0);
      ASSERT_EQ(t.sendRequest(nullptr, 0), 0);
      int status = 0;
      EXPECT_EQ(t.getStatusCode(status), 0);
      EXPECT_EQ(status, c.status);
      if (c.status == 200) {
        char body[32];
        uint32_t n = 0;
        ASSERT_EQ(t.receiveResponse(body, sizeof body, &n), 0);
        EXPECT_EQ(std::string(body, n), "protected");
      } else if (c.path[2] == '/') {  // under auth_basic
        obrstring realm;
        EXPECT_EQ(t.getRealm(realm), 0);
        EXPECT_EQ(realm, "the realm");
      }
    }
    delete client;
    std::string want = c.log;
    // The number of '|' separators tells logged how many lines to wait for. For example, the
    // "/p/doc" case waits for two.
    EXPECT_EQ(logged(c.path, size_t(std::count(want.begin(), want.end(), '|'))), want);
  }
}

TEST_F(TransactionTest, CredentialsCallbackRefusesDigestAndProxies) {
  ObrHttpClient::CreateParam p("");
  p.userName = std::string(300, 'n').c_str();
  p.password = "pw";
  auto* client = new ObrHttpClient(p);
  ObrHttpTransaction t(*client);
  char user[256], pass[256];
  int save = 1;
  for (QuvHttpAuthType type :
       {kQuvHttpAuthDigest, kQuvHttpAuthProxyBasic, kQuvHttpAuthProxyDigest}) {
    // Digest and both proxy schemes are refused with -1 even though the client has a name and a
    // password.
    EXPECT_EQ(ObrHttpTransaction::cbAuth(0, type, "r", user, pass, 0, nullptr, nullptr, &save, &t),
              -1);
  }
  // A null last argument, where the transaction should be, is refused as well.
  EXPECT_EQ(ObrHttpTransaction::cbAuth(0, kQuvHttpAuthBasic, "r", user, pass, 0, nullptr, nullptr,
                                       &save, nullptr),
            -1);
  // A name longer than the library's buffer is cut at 254 characters.
  ASSERT_EQ(ObrHttpTransaction::cbAuth(0, kQuvHttpAuthBasic, "r", user, pass, 0, nullptr, nullptr,
                                       &save, &t),
            0);
  EXPECT_EQ(std::string(user), std::string(254, 'n'));
  delete client;
}

TEST_F(TransactionTest, PriorityAndPolicy) {
  ObrHttpTransaction t(*ObrHttpClient::shared());
  // Without a request the values are only recorded.
  EXPECT_EQ(t.setPriority(3), 0);
  EXPECT_EQ(t.priority(), 3);
  ASSERT_EQ(t.create("http://192.0.2.1/", "GET", nullptr), 0);
  EXPECT_EQ(t.setPriority(4), 0);
  EXPECT_EQ(t.setPolicy(6), 0);
  const QuvHttpSettings& s = Peek<QuvHttpRequest>(t.requestId())->settings;
  EXPECT_EQ(s.priorityOption, 4);
  EXPECT_EQ(s.policyOption, 6);
  // A negative value is recorded and not applied.
  EXPECT_EQ(t.setPolicy(-1), 0);
  EXPECT_EQ(t.policy(), -1);
  EXPECT_EQ(s.policyOption, 6);
  bool redirect = false;
  EXPECT_EQ(t.getAutoRedirect(redirect), 0);
  EXPECT_TRUE(redirect);
  // The call reports success, but the reading below shows that automatic redirects stay on.
  EXPECT_EQ(t.setAutoRedirect(false), 0);
  EXPECT_EQ(t.getAutoRedirect(redirect), 0);
  EXPECT_TRUE(redirect);  // left as it was
  EXPECT_EQ(t.dumpRequestHeaders(), obr::kObrErrNotSupported);
}

TEST(HttpNames, FileNames) {
  // This test has no fixture, so it sets up the same service heap the fixtures use and ends it at
  // the bottom.
  ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
  struct Case {
    const char* disposition;
    const char* url;
    const char* name;
  } cases[] = {
      {"attachment; filename=\"../a:b?.pkg\"", "http://h/u.bin", "a_b_.pkg"},
      {"attachment; filename=x.bin; size=3", "http://h/u.bin", "x.bin"},
      {"attachment; filename=\"open.bin", "http://h/dir/u.bin", "u.bin"},
      {"attachment; filename=...hidden ", "http://h/u.bin", "hidden"},
      {"attachment; filename=\"a*b<c>d|e\\\\f\"", "http://h/u.bin", "a_b_c_d_e__f"},
      {"attachment; filename=\"dir/x.pkg\"", "http://h/u.bin", "x.pkg"},
      {"attachment; filename=\"   \"", "http://h/u.bin", "u.bin"},
      {"attachment; filename=\"..\"", "http://h/u.bin", "u.bin"},
      {"attachment", "http://h/u.bin", "u.bin"},
      {"", "http://h/path/file.pkg?x=1", "file.pkg_x=1"},
      {"", "http://h/a/..", ""},
      {"", "http://h/a/.", ""},
      {"", "http://h/", ""},
      {"", "C:name", "name"},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    obrstring out = "old";
    ObrHttpTransaction::fileNameOf(c.disposition, c.url, out);
    EXPECT_EQ(out, c.name) << (c.disposition ? c.disposition : "(null)") << " "
                           << (c.url ? c.url : "(null)");
  }
  obr::ObrHeap::term();
}

TEST(HttpNames, RealmsAndMediaTypes) {
  ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
  struct Realm {
    const char* value;
    int rc;
    const char* realm;
  } realms[] = {
      {"Basic realm=\"Store\"", 0, "Store"},
      {"Basic realm=\"a/b:c\", charset=\"UTF-8\"", 0, "b_c"},
      {"Basic realm=Zone; x", 0, "Zone"},
      {"Basic charset=x", obr::kObrErrNoHeaderValue, ""},
      {"Basic realm=\"\"", obr::kObrErrNoHeaderValue, ""},
      {"", obr::kObrErrNoHeaderValue, ""},
  };
  for (const Realm& c : realms) {
    obrstring out = "old";
    EXPECT_EQ(ObrHttpTransaction::realmOf(c.value, out), c.rc) << c.value;
    EXPECT_EQ(out, c.realm) << c.value;
  }
  struct Type {
    const char* value;
    int rc;
    const char* type;
  } types[] = {
      {"application/octet-stream; charset=x", 0, "application/octet-stream"},
      {"text/plain", 0, "text/plain"},
      {"image/png extra", 0, "image/png"},
      {"plain", obr::kObrErrNoHeaderValue, ""},
      {"plain; a/b", obr::kObrErrNoHeaderValue, ""},
      {"", obr::kObrErrNoHeaderValue, ""},
  };
  for (const Type& c : types) {
    obrstring out = "old";
    EXPECT_EQ(ObrHttpTransaction::mimeTypeOf(c.value, out), c.rc) << c.value;
    EXPECT_EQ(out, c.type) << c.value;
  }
  obr::ObrHeap::term();
}

TEST_F(TransactionTest, ResponseValuesFromTheServer) {
  ObrHttpTransaction t(*ObrHttpClient::shared());
  Fetch(t,
        Response("Content-Disposition: attachment; filename=\"../a:b?.pkg\"\r\n"
                 "Content-Type: application/octet-stream; charset=x\r\n"
                 "X-Spaced:   two words  \r\n"
                 "WWW-Authenticate: Basic realm=\"Store\"\r\n",
                 "body!"),
        "/dl/u.bin");
  int status = 0;
  EXPECT_EQ(t.getStatusCode(status), 0);
  EXPECT_EQ(status, 200);
  uint64_t length = 0;
  EXPECT_EQ(t.getContentLength(length), 0);
  EXPECT_EQ(length, 5u);
  obrstring v;
  EXPECT_EQ(t.getFileName(v), 0);
  EXPECT_EQ(v, "a_b_.pkg");
  EXPECT_EQ(t.getMimeType(v), 0);
  EXPECT_EQ(v, "application/octet-stream");
  EXPECT_EQ(t.getRealm(v), 0);
  EXPECT_EQ(v, "Store");
  // The lookup ignores letter case. Leading spaces are dropped from the value but trailing ones
  // are kept, so the result is "two words  ".
  EXPECT_EQ(t.getResponseHeader("x-spaced", v), 0);
  EXPECT_EQ(v, "two words  ");
  EXPECT_EQ(t.getResponseHeader("Missing", v), kQuvHttpErrorFieldNotFound);
  EXPECT_EQ(t.getURL(v), 0);
  EXPECT_EQ(v, Url(server_, "/dl/u.bin").c_str());
  char buf[16];
  // count is preset to 9 so that both reads are seen to overwrite it. The second read, at the end
  // of the body, gives 0.
  uint32_t count = 9;
  EXPECT_EQ(t.receiveResponse(buf, sizeof buf, &count), 0);
  EXPECT_EQ(std::string(buf, count), "body!");
  EXPECT_EQ(t.receiveResponse(buf, sizeof buf, &count), 0);
  EXPECT_EQ(count, 0u);

  // Without the headers: the URL's last element, no realm, no media type.
  ObrHttpTransaction bare(*ObrHttpClient::shared());
  Fetch(bare, Response(""), "/dl/plain.bin?x=1");
  EXPECT_EQ(bare.getFileName(v), 0);
  EXPECT_EQ(v, "plain.bin_x=1");
  // The two readers report an absent header differently: the realm reader returns its own
  // kObrErrNoHeaderValue, while the media-type reader passes on the library's field-not-found
  // code.
  EXPECT_EQ(bare.getRealm(v), obr::kObrErrNoHeaderValue);
  EXPECT_EQ(bare.getMimeType(v), kQuvHttpErrorFieldNotFound);

  // A chunked answer has no length that applies: the caller's value stays.
  ObrHttpTransaction chunked(*ObrHttpClient::shared());
  // A raw response with no Content-Length, only a chunked body.
  Fetch(chunked, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  length = 1234;
  EXPECT_EQ(chunked.getContentLength(length), 0);
  EXPECT_EQ(length, 1234u);
}

TEST_F(TransactionTest, ResponseDumpHidesCookiesAndCredentials) {
  ObrHttpTransaction t(*ObrHttpClient::shared());
  // The cookie fields differ in letter case, and the proxy credentials must also be hidden, since
  // none of the three secret values may appear in the dump.
  Fetch(t, Response("Set-Cookie: session=SECRET1; Path=/\r\n"
                    "set-cookie: other=SECRET2\r\n"
                    "Proxy-Authorization: Basic SECRET3\r\n"
                    "X-Kept: visible\r\n"));
  quvtest::LogCapture log;
  EXPECT_EQ(t.dumpResponseHeaders(), 0);
  std::string text = log.Text();
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("Set-Cookie: (hidden)\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("X-Kept: visible\r\n"), std::string::npos);
  EXPECT_EQ(text.rfind("-------- DumpResponseHeaders(", 0), 0u);
  // Folded lines belong to their field.
  EXPECT_EQ(ObrHttpTransaction::maskedHeaders("Cookie: a=1\r\n b=SECRET\r\nX: y\r\n"),
            "Cookie: (hidden)\r\nX: y\r\n");
  ObrHttpTransaction none(*ObrHttpClient::shared());
  // A transaction that never created a request has no response headers, and the dump fails with a
  // negative result.
  EXPECT_LT(none.dumpResponseHeaders(), 0);
}

TEST_F(TransactionTest, CancelWatchAbortsWhenTheListRuns) {
  struct Cancelled : mox::common::cancel_obj::CancelObj {
    // The cancel object always reports cancellation, so the first run of the main-thread list
    // aborts the request.
    bool IsCanceled() const override { return true; }
  } cancel;
  // The server reads the request and then holds the connection, so without the abort the send
  // would wait.
  server_.Add(quvtest::Script().ReadRequest().Stall());
  ASSERT_TRUE(server_.Start());
  ObrHttpTransaction t(*ObrHttpClient::shared());
  ASSERT_EQ(t.create(Url(server_).c_str(), "GET", &cancel), 0);
  // Nothing in the daemon runs the main-thread list; a test that runs it sees the abort, which
  // the transaction answers as the cancellation it is.
  mox::common::MainThreadCallList::Update();
  EXPECT_EQ(t.sendRequest(nullptr, 0), obr::kObrErrCanceled);
  // The stalled exchange is released so the server can finish its script.
  server_.ReleaseStalls();
  // destroy ends the watch: running the list again finds nothing of this transaction.
  t.destroy();
  mox::common::MainThreadCallList::Update();
}

}  // namespace
