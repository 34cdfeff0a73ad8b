// Requests against real servers from Debian: nginx (kept-alive connections, gzip and chunked
// bodies, HEAD), tinyproxy (explicit and system proxy), and dnsmasq in a network namespace of
// the test's own (host names, resolver failures, a proxy that cannot be resolved).
#include "tests/support/peers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "http/http_test_fixture.h"
#include "tests/support/netctl_info.h"
#include "tests/support/netns.h"
#include "tests/support/scripted_server.h"

namespace {

// Reads the whole file into a string; a file that cannot be opened gives an empty string, which
// makes the log checks below fail rather than crash.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class HttpPeersTest : public httptest::HttpContextTest {
 protected:
  HttpPeersTest() : HttpContextTest(1024 * 1024) {}

  // send and end start at 1, which the two calls never return here, so end still being 1 shows
  // that no body was read (a HEAD request or a failed send), apart from 0 for a clean end and
  // negative for an error.
  struct Result {
    int32_t send = 1;
    int status = 0;
    std::string body;
    int32_t end = 1;
    std::string header;
  };
  // Sends a bodiless request on conn and, only when the send returns 0, collects the status, the
  // header block and the body; the request is deleted on every path so that none outlives the
  // call.
  Result Fetch(int conn, const char* path, int method = kQuvHttpMethodGet, bool gzip = false) {
    Result r;
    int req = quvHttpCreateRequest(conn, method, path, 0);
    EXPECT_GT(req, 0);
    if (gzip) {
      EXPECT_EQ(quvHttpSetAcceptEncodingGZIPEnabled(req, 1), 0);
    }
    r.send = quvHttpSendRequest(req, nullptr, 0);
    if (r.send == 0) {
      EXPECT_EQ(quvHttpGetStatusCode(req, &r.status), 0);
      char* all;
      unsigned size;
      EXPECT_EQ(quvHttpGetAllResponseHeaders(req, &all, &size), 0);
      // size counts the terminating NUL, so size - 1 keeps it out of the string.
      r.header.assign(all, size - 1);
      // A HEAD transaction is already finished when the send returns, so no body is read and end
      // stays 1.
      if (method != kQuvHttpMethodHead) {
        char buf[8192];
        int32_t n;
        while ((n = quvHttpReadData(req, buf, sizeof buf)) > 0) r.body.append(buf, size_t(n));
        // The last read's result: 0 when the body ended cleanly, negative when reading failed.
        r.end = n;
      }
    }
    EXPECT_EQ(quvHttpDeleteRequest(req), 0);
    return r;
  }
};

TEST_F(HttpPeersTest, NginxKeptAliveGzipChunkedAndHead) {
  quvtest::Peer web;
  // Each log line starts with the connection serial and that connection's request count;
  // gzip_min_length 1 lets even tiny plain-text responses be compressed when asked.
  ASSERT_TRUE(
      web.StartNginx("access_log conn.log conn;\n"
                     "gzip on; gzip_types text/plain; gzip_min_length 1;\n"
                     "location /missing { return 404 \"not here\\n\"; }",
                     "log_format conn '$connection $connection_requests \"$request\" "
                     "$status $body_bytes_sent';\n"
                     "types { text/plain txt; }"))
      << web.why();
  const std::string doc = httptest::Sample(300000);
  web.WriteFile("www/doc.txt", doc);
  web.WriteFile("www/small.txt", "small file");
  // Keep-alive is on, so all five fetches must share one TCP connection, which the log check at
  // the end proves.
  int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", web.port(), 1);

  Result plain = Fetch(conn, "/small.txt");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "small file");
  EXPECT_EQ(plain.end, 0);
  // gzip from nginx comes chunked, without a length.
  Result zipped = Fetch(conn, "/doc.txt", kQuvHttpMethodGet, true);
  EXPECT_EQ(zipped.status, 200);
  EXPECT_NE(zipped.header.find("Content-Encoding: gzip"), std::string::npos) << zipped.header;
  EXPECT_NE(zipped.header.find("Transfer-Encoding: chunked"), std::string::npos);
  // Equal size shows that the chunked gzip body was inflated back to all 300,000 bytes;
  // EXPECT_TRUE keeps a mismatch from printing two 300,000-byte strings.
  EXPECT_EQ(zipped.body.size(), doc.size());
  EXPECT_TRUE(zipped.body == doc);
  Result head = Fetch(conn, "/doc.txt", kQuvHttpMethodHead);
  EXPECT_EQ(head.status, 200);
  // HEAD still reports the full length even though no body follows.
  EXPECT_NE(head.header.find("Content-Length: 300000"), std::string::npos);
  Result missing = Fetch(conn, "/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "not here\n");
  Result whole = Fetch(conn, "/doc.txt");
  EXPECT_TRUE(whole.body == doc);

  // nginx saw one TCP connection carrying all five requests, in order.
  web.Stop();  // flushes the log
  std::istringstream log(ReadFile(web.dir() + "/conn.log"));
  std::set<std::string> connections;
  std::vector<std::string> lines;
  // Splits each line at its first blank, e.g. "7 1 \"GET /small.txt HTTP/1.1\" 200 10" gives
  // connection "7" and the rest "1 \"GET /small.txt HTTP/1.1\" 200 10".
  for (std::string line; std::getline(log, line);) {
    connections.insert(line.substr(0, line.find(' ')));
    lines.push_back(line.substr(line.find(' ') + 1));
  }
  EXPECT_EQ(connections.size(), 1u) << ReadFile(web.dir() + "/conn.log");
  ASSERT_EQ(lines.size(), 5u);
  // 10 is the byte count of "small file", sent without gzip.
  EXPECT_EQ(lines[0], "1 \"GET /small.txt HTTP/1.1\" 200 10");
  // The first 27 characters cover the request count, the quoted request line and one blank,
  // leaving out the status and byte count.
  EXPECT_EQ(lines[2].substr(0, 27), "3 \"HEAD /doc.txt HTTP/1.1\" ");
  // The fifth request, without gzip, sent the whole 300,000-byte document.
  EXPECT_EQ(lines[4], "5 \"GET /doc.txt HTTP/1.1\" 200 300000");
}

TEST_F(HttpPeersTest, ThroughTinyproxy) {
  quvtest::Peer web;
  ASSERT_TRUE(web.StartNginx()) << web.why();
  web.WriteFile("www/index.txt", "through the proxy");
  quvtest::Peer proxy;
  ASSERT_TRUE(proxy.StartTinyproxy()) << proxy.why();

  // An explicit proxy on the template.
  int tmpl = quvHttpCreateTemplate(ctx_, "ua/1", kQuvHttpVersion11, 0);
  // Mode 1 switches the explicit proxy on for connections made from this template.
  ASSERT_EQ(quvHttpSetProxy(tmpl, 1, kQuvHttpVersion11, "127.0.0.1", proxy.port()), 0);
  int conn = quvHttpCreateConnection(tmpl, "127.0.0.1", "http", web.port(), 1);
  Result r = Fetch(conn, "/index.txt");
  EXPECT_EQ(r.send, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "through the proxy");

  // The system's proxy, from connection control, on a template that asks for it.
  quvtest::SetNetCtlProxy({1, "http://127.0.0.1/", proxy.port(), 0});
  int system = quvHttpCreateTemplate(ctx_, "ua/1", kQuvHttpVersion11, 1);
  int conn2 = quvHttpCreateConnection(system, "127.0.0.1", "http", web.port(), 0);
  Result s = Fetch(conn2, "/index.txt");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "through the proxy");
  quvtest::SetNetCtlProxy({});

  // Both went through tinyproxy with the absolute target.
  std::string log = proxy.Log();
  std::string target = "GET http://127.0.0.1:" + std::to_string(web.port()) + "/index.txt";
  size_t first = log.find(target);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching again from first + 1 needs a second occurrence, one for each of the two requests.
  EXPECT_NE(log.find(target, first + 1), std::string::npos) << log;
}

// ---------------------------------------------------------------------------------------------
// Names, in a network of the test's own: dnsmasq answers from the peer side, where nginx runs
// too; the scripted server listens on the test side.

class HttpNamesTest : public HttpPeersTest {
 protected:
  void SetUp() override {
    QUV_NETNS_START_OR_SKIP(ns_);
    ASSERT_TRUE(ns_.AddLink("eth0", "10.77.0.1/24", "10.77.0.2/24"));
    // With no-resolv and local=/example.test/, dnsmasq answers only from its own records, so names
    // under example.test that it does not list fail instead of being forwarded.
    std::string conf = ns_.WriteFile("dnsmasq.conf",
                                     "no-resolv\nno-hosts\nno-daemon\nport=53\n"
                                     "listen-address=10.77.0.2\nbind-interfaces\npid-file=\n"
                                     "log-queries\nlog-facility=-\n"
                                     "local=/example.test/\n"
                                     "host-record=web.example.test,10.77.0.2\n"
                                     "host-record=h,10.77.0.1\n");
    ASSERT_GT(ns_.StartPeer({"dnsmasq", "--conf-file=" + conf, "--user=root"}), 0);
    // The resolver must be listening before the library is pointed at it, or the first lookups
    // would fail.
    ASSERT_TRUE(ns_.WaitPeerPort("10.77.0.2", 53));
    ASSERT_EQ(quvNetInit(), 0);
    pool_ = quvNetPoolCreate("http_names_test", 16384, 0);
    ASSERT_GE(pool_, 0);
    QuvNetInAddr servers[2] = {};
    inet_pton(AF_INET, "10.77.0.2", &servers[0].s_addr);
    ASSERT_EQ(quvNetSetDnsInfo(nullptr, 0), 0);
    ASSERT_EQ(quvNetSetDnsInfoToKernel(servers, 0), 0);
    // Clearing the cache keeps answers from earlier tests from hiding this resolver's answers.
    ASSERT_EQ(quvNetClearDnsCache(nullptr), 0);
    netPool_ = pool_;
    // The base SetUp runs last, after the network pool exists and netPool_ names it.
    HttpPeersTest::SetUp();
  }
  void TearDown() override {
    // ctx_ and pool_ are checked because SetUp may have stopped before creating them.
    if (ctx_ > 0) HttpPeersTest::TearDown();
    if (pool_ >= 0) {
      EXPECT_EQ(quvNetPoolDestroy(pool_), 0);
    }
    QuvNetInAddr none[2] = {};
    quvNetSetDnsInfoToKernel(none, 0);
    quvNetClearDnsCache(nullptr);
    ns_.Stop();
  }

  quvtest::NetNs ns_;
  int pool_ = -1;
};

TEST_F(HttpNamesTest, HostNamesAndResolverFailures) {
  quvtest::Peer web(&ns_, "10.77.0.2");
  ASSERT_TRUE(web.StartNginx()) << web.why();
  web.WriteFile("www/name.txt", "found by name");
  int conn = quvHttpCreateConnection(tmpl_, "web.example.test", "http", web.port(), 1);
  Result r = Fetch(conn, "/name.txt");
  EXPECT_EQ(r.send, 0);
  EXPECT_EQ(r.body, "found by name");
  // The resolver is gone once the address is known.
  QuvHttpDbgConnectionStat stat{};
  ASSERT_EQ(quvHttpDbgGetConnectionStat(conn, &stat), 0);
  // A resolverId of -1 shows that the connection no longer holds a resolver once the name is
  // resolved.
  EXPECT_EQ(stat.resolverId, -1);

  // The Part's example on the wire: host h on port 8080, GET /x?y=1, no keep-alive.
  quvtest::ScriptedServer server;
  server.Add(quvtest::Script().ReadRequest().Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(server.Start("10.77.0.1", 8080));
  // Keep-alive is off, which is why the expected request carries "Connection: close".
  int example = quvHttpCreateConnectionWithURL(tmpl_, "http://h:8080/", 0);
  int req = quvHttpCreateRequestWithURL(example, kQuvHttpMethodGet, "http://h:8080/x?y=1", 0);
  EXPECT_EQ(quvHttpSendRequest(req, nullptr, 0), 0);
  ASSERT_TRUE(server.WaitDone(1));
  // The Host field keeps ":8080" because the port is not the scheme's default.
  EXPECT_EQ(server.Received(0),
            "GET /x?y=1 HTTP/1.1\r\nHost: h:8080\r\n"
            "User-Agent: ua/1 libhttp/1.50 (Zentrova 4)\r\nConnection: close\r\n\r\n");

  // A name dnsmasq does not know: the resolver's answer, mapped.
  int unknown = quvHttpCreateConnection(tmpl_, "nothing.example.test", "http", 80, 0);
  int failed = quvHttpCreateRequest(unknown, kQuvHttpMethodGet, "/", 0);
  // The unknown name fails with a code inside kQuvHttpErrorResolveFirst..kQuvHttpErrorResolveLast.
  EXPECT_EQ(quvHttpSendRequest(failed, nullptr, 0), int32_t(0x80436007));
  // A failed request keeps its error, so sending again returns the same code.
  EXPECT_EQ(quvHttpSendRequest(failed, nullptr, 0), int32_t(0x80436007)) << "kept";
  EXPECT_EQ(_quvHttpMapResolverError(kQuvNetErrorResolverMalformed), int32_t(0x80436001));
  EXPECT_EQ(_quvHttpMapResolverError(kQuvNetErrorResolverNoRecord), int32_t(0x8043600A));
  // A time-out is not a resolver error and passes through unmapped.
  EXPECT_EQ(_quvHttpMapResolverError(kQuvNetErrorTimedOut), kQuvNetErrorTimedOut);

  // Through a proxy that cannot be resolved: the proxy failed, and the cause stays readable.
  int tmpl = quvHttpCreateTemplate(ctx_, "ua/1", kQuvHttpVersion11, 0);
  ASSERT_EQ(quvHttpSetProxy(tmpl, 1, kQuvHttpVersion11, "proxy.example.test", 3128), 0);
  int viaProxy = quvHttpCreateConnection(tmpl, "web.example.test", "http", web.port(), 0);
  int proxied = quvHttpCreateRequest(viaProxy, kQuvHttpMethodGet, "/name.txt", 0);
  // The proxy's name cannot be resolved, so the send reports a proxy failure instead of a resolver
  // code.
  EXPECT_EQ(quvHttpSendRequest(proxied, nullptr, 0), kQuvHttpErrorProxy);
  int err = 0;
  EXPECT_EQ(quvHttpGetLastErrno(proxied, &err), 0);
  // The stored cause is the same resolver code that the unknown host name gave above.
  EXPECT_EQ(err, int32_t(0x80436007));
}

}  // namespace
