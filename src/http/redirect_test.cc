// Redirects against nginx (`return` rules; its access log shows which connection carried what)
// and against the scripted server (the exact bytes sent, Locations nginx would not send).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "http/http_test_fixture.h"
#include "tests/support/peers.h"
#include "tests/support/scripted_server.h"

namespace {

using httptest::Exchange;
using httptest::Perform;
using quvtest::Script;
using quvtest::ScriptedServer;

constexpr char kLogFormat[] =
    "log_format req '$connection $request_method $uri $http_host $content_length';";

// The access log's lines "connection method uri host length", one per request, in order.
std::vector<std::string> RequestLog(const quvtest::Peer& web) {
  std::ifstream f(web.dir() + "/req.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}
// The same without the connection number and the sync requests (see Settled).
std::vector<std::string> Requests(const quvtest::Peer& web) {
  std::vector<std::string> lines;
  for (const std::string& l : RequestLog(web)) {
    if (l.find(" /sync ") == std::string::npos) lines.push_back(l.substr(l.find(' ') + 1));
  }
  return lines;
}
std::string Connection(const std::string& line) {
  return line.substr(0, line.find(' '));
}

struct Seen {
  int calls = 0;
  int status = 0;
  int method = -1;
  std::string location;
  int answer = 0;         // what the callback returns
  int changeMethod = -1;  // a method to switch to
};
int Watch(int, int status, int* method, const char* location, void* arg) {
  auto* s = static_cast<Seen*>(arg);
  ++s->calls;
  s->status = status;
  s->method = *method;
  s->location = location;
  if (s->changeMethod >= 0) *method = s->changeMethod;
  return s->answer;
}

class HttpRedirectTest : public httptest::HttpContextTest {
 protected:
  HttpRedirectTest() : HttpContextTest(1024 * 1024) {}

  // nginx on address with `rules` in its server block and the request log.
  void StartWeb(quvtest::Peer* web, const std::string& rules) {
    ASSERT_TRUE(web->StartNginx("absolute_redirect off;\naccess_log req.log req;\n"
                                "location = /sync { return 204; }\n" +
                                    rules,
                                kLogFormat))
        << web->why();
  }
  // The requests nginx has logged, every one the client saw answered included: nginx writes a
  // request's line once it has sent the answer, and its one worker does so before it takes the
  // next connection, which a request for /sync makes.
  std::vector<std::string> Settled(const quvtest::Peer& web) {
    int conn = quvHttpCreateConnection(tmpl_, web.address().c_str(), "http", web.port(), 0);
    EXPECT_EQ(Get(conn, "/sync").status, 204);
    quvHttpDeleteConnection(conn);
    return Requests(web);
  }
  Exchange Get(int conn, const char* path, int method = kQuvHttpMethodGet,
               const std::string& body = "", Seen* seen = nullptr) {
    int req = quvHttpCreateRequest(conn, method, path, body.size());
    EXPECT_GT(req, 0);
    if (seen) {
      EXPECT_EQ(quvHttpSetRedirectCallback(req, Watch, seen), 0);
    }
    Exchange x = Perform(req, body);
    EXPECT_EQ(quvHttpDeleteRequest(req), 0);
    return x;
  }
};

TEST_F(HttpRedirectTest, FollowsNginxOnOneConnectionAndAcrossHosts) {
  quvtest::Peer other(nullptr, "127.0.0.2");
  StartWeb(&other, "location = /there { return 200 \"there\"; }");
  std::string elsewhere = "http://127.0.0.2:" + std::to_string(other.port()) + "/there";
  quvtest::Peer web;
  StartWeb(&web,
           "location = /dir/a { return 302 /b; }\n"
           "location = /dir/x { return 302 c; }\n"
           "location = /b { return 200 \"b\"; }\n"
           "location = /dir/c { return 200 \"c\"; }\n"
           "location = /post303 { return 303 /target; }\n"
           "location = /post307 { return 307 /target; }\n"
           "location = /target { return 200 \"$request_method\"; }\n"
           "location = /away { return 302 " +
               elsewhere + "; }\n");
  int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", web.port(), 1);

  Exchange absolute = Get(conn, "/dir/a");
  EXPECT_EQ(absolute.status, 200);
  EXPECT_EQ(absolute.body, "b");
  Exchange bare = Get(conn, "/dir/x");
  EXPECT_EQ(bare.body, "c");
  Exchange seeOther = Get(conn, "/post303", kQuvHttpMethodPost, "hello");
  EXPECT_EQ(seeOther.body, "GET");
  Exchange temporary = Get(conn, "/post307", kQuvHttpMethodPost, "hello");
  EXPECT_EQ(temporary.body, "POST");
  Exchange away = Get(conn, "/away");
  EXPECT_EQ(away.status, 200);
  EXPECT_EQ(away.body, "there");
  EXPECT_EQ(Peek<QuvHttpConnection>(conn)->state, kQuvHttpConnIdle) << "the owner stays open";

  web.Stop();
  other.Stop();
  std::string host = "127.0.0.1:" + std::to_string(web.port());
  std::vector<std::string> log = RequestLog(web);
  std::vector<std::string> seen = Requests(web);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"GET /dir/a " + host + " -", "GET /b " + host + " -",
                                      "GET /dir/x " + host + " -", "GET /dir/c " + host + " -",
                                      "POST /post303 " + host + " 5", "GET /target " + host + " -",
                                      "POST /post307 " + host + " 5", "POST /target " + host + " 5",
                                      "GET /away " + host + " -"}));
  // Every request on the one kept-alive connection; the other host got its own, with its name.
  for (const std::string& line : log) EXPECT_EQ(Connection(line), Connection(log[0])) << line;
  EXPECT_EQ(
      Requests(other),
      (std::vector<std::string>{"GET /there 127.0.0.2:" + std::to_string(other.port()) + " -"}));
}

TEST_F(HttpRedirectTest, LimitAndCallback) {
  std::string rules;
  for (int i = 0; i < 8; ++i)
    rules +=
        "location = /r" + std::to_string(i) + " { return 302 /r" + std::to_string(i + 1) + "; }\n";
  quvtest::Peer web;
  StartWeb(&web, rules);
  int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", web.port(), 1);

  // Six redirects are followed; the seventh 3xx goes to the caller with its body.
  Seen watch;
  Exchange limited = Get(conn, "/r0", kQuvHttpMethodGet, "", &watch);
  EXPECT_EQ(limited.status, 302);
  EXPECT_NE(limited.header.find("Location: /r7"), std::string::npos) << limited.header;
  EXPECT_NE(limited.body.find("302 Found"), std::string::npos);
  EXPECT_EQ(watch.calls, 6);
  EXPECT_EQ(watch.location, "/r6");
  // A veto leaves the response as it came; a callback may change the method.
  Seen veto;
  veto.answer = -1;
  Exchange vetoed = Get(conn, "/r0", kQuvHttpMethodGet, "", &veto);
  EXPECT_EQ(vetoed.status, 302);
  EXPECT_EQ(veto.calls, 1);
  EXPECT_EQ(veto.status, 302);
  EXPECT_EQ(veto.location, "/r1");
  int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/r0", 0);
  ASSERT_EQ(quvHttpSetAutoRedirect(req, 0), 0);
  EXPECT_EQ(Perform(req).status, 302) << "switched off";
  quvHttpDeleteRequest(req);
  Seen head;
  head.changeMethod = kQuvHttpMethodHead;
  EXPECT_EQ(Get(conn, "/r6", kQuvHttpMethodGet, "", &head).status, 404) << "/r8 is not there";
  // A method no request may have fails the request instead of reaching the request line.
  Seen bad;
  bad.changeMethod = kQuvHttpMethodConnect;
  EXPECT_EQ(Get(conn, "/r6", kQuvHttpMethodGet, "", &bad).send, kQuvHttpErrorMethod);

  web.Stop();
  std::vector<std::string> seen = Requests(web);
  ASSERT_EQ(seen.size(), 13u);
  EXPECT_EQ(seen[6].substr(0, 8), "GET /r6 ");
  EXPECT_EQ(seen[7].substr(0, 8), "GET /r0 ") << "the limited chain ended at /r6";
  EXPECT_EQ(seen[8].substr(0, 8), "GET /r0 ");
  EXPECT_EQ(seen[9].substr(0, 8), "GET /r6 ");
  EXPECT_EQ(seen[10].substr(0, 9), "HEAD /r7 ");
  EXPECT_EQ(seen[12].substr(0, 8), "GET /r6 ");
}

TEST_F(HttpRedirectTest, PermanentRedirectCache) {
  std::string rules = "location = /b { return 200 \"b\"; }\n";
  for (int i = 0; i < 17; ++i)
    rules += "location = /p" + std::to_string(i) + " { return 301 /b; }\n";
  quvtest::Peer web;
  StartWeb(&web, rules);
  int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", web.port(), 1);
  std::string base = "http://127.0.0.1:" + std::to_string(web.port());
  auto requested = [&](size_t from) {
    std::vector<std::string> uris;
    std::vector<std::string> seen = Settled(web);
    for (size_t i = from; i < seen.size(); ++i) {
      std::string s = seen[i];
      s = s.substr(0, s.find(' ', s.find(' ') + 1));
      uris.push_back(s);
    }
    return uris;
  };
  auto logged = [&]() { return Settled(web).size(); };

  EXPECT_EQ(Get(conn, "/p0").body, "b");
  size_t mark = logged();
  Seen watch;
  EXPECT_EQ(Get(conn, "/p0", kQuvHttpMethodGet, "", &watch).body, "b");
  EXPECT_EQ(requested(mark), (std::vector<std::string>{"GET /b"})) << "the source is skipped";
  EXPECT_EQ(watch.calls, 1);
  EXPECT_EQ(watch.status, 301);
  EXPECT_EQ(watch.location, base + "/b");
  mark = logged();
  Get(conn, "/p0", kQuvHttpMethodHead);
  EXPECT_EQ(requested(mark), (std::vector<std::string>{"HEAD /p0", "HEAD /b"})) << "per method";

  // A cached hop that the callback vetoes is not taken.
  Seen veto;
  veto.answer = -1;
  mark = logged();
  EXPECT_EQ(Get(conn, "/p0", kQuvHttpMethodGet, "", &veto).status, 301);
  EXPECT_EQ(requested(mark), (std::vector<std::string>{"GET /p0"}));

  // After a flush the next 301 is cached again.
  ASSERT_EQ(quvHttpRedirectCacheFlush(ctx_), 0);
  mark = logged();
  Get(conn, "/p0");
  Get(conn, "/p0");
  EXPECT_EQ(requested(mark), (std::vector<std::string>{"GET /p0", "GET /b", "GET /b"}));

  // Sixteen entries, the least recently used out first.
  ASSERT_EQ(quvHttpRedirectCacheFlush(ctx_), 0);
  for (int i = 0; i < 16; ++i) Get(conn, ("/p" + std::to_string(i)).c_str());
  Get(conn, "/p0");   // p0 is now the most recent, p1 the least
  Get(conn, "/p16");  // a seventeenth drops p1
  mark = logged();
  Get(conn, "/p1");  // asked again, and cached again in place of p2
  Get(conn, "/p0");
  Get(conn, "/p3");
  EXPECT_EQ(requested(mark), (std::vector<std::string>{"GET /p1", "GET /b", "GET /b", "GET /b"}));
  EXPECT_EQ(quvHttpRedirectCacheFlush(0), kQuvHttpErrorBadId);
}

TEST_F(HttpRedirectTest, CachedHopsCountAgainstTheLimit) {
  // Seven cached hops stop after six: the request then asks the sixth target itself.
  std::string rules = "location = /end { return 200 \"end\"; }\n";
  for (int i = 0; i < 7; ++i)
    rules +=
        "location = /h" + std::to_string(i) + " { return 301 /h" + std::to_string(i + 1) + "; }\n";
  rules += "location = /h7 { return 200 \"h7\"; }\n";
  quvtest::Peer web;
  StartWeb(&web, rules);
  int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", web.port(), 1);
  // Learn each hop with a request of its own.
  for (int i = 6; i >= 0; --i) Get(conn, ("/h" + std::to_string(i)).c_str());
  size_t mark = Settled(web).size();
  Exchange x = Get(conn, "/h0");
  EXPECT_EQ(x.status, 301) << "the limit is reached at the sixth target";
  std::vector<std::string> seen = Settled(web);
  ASSERT_EQ(seen.size(), mark + 1);
  EXPECT_EQ(seen[mark].substr(0, 8), "GET /h6 ");
}

// Wire forms the scripted server shows byte for byte.
TEST_F(HttpRedirectTest, WireFormsAndRefusedLocations) {
  ScriptedServer server;
  const std::string body = "POST data";
  server.Add(Script().ReadRequest().Send(
      "HTTP/1.1 307 Temporary Redirect\r\nLocation: /next  \r\nContent-Length: 4\r\n\r\nskip"));
  server.Add(Script().ReadRequest().Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  ASSERT_TRUE(server.Start());
  int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", server.port(), 0);
  int req = quvHttpCreateRequestWithURL(conn, kQuvHttpMethodPost, "http://x/a/b?q=1#f", 9);
  Exchange x = Perform(req, body);
  EXPECT_EQ(x.body, "ok");
  quvHttpDeleteRequest(req);
  ASSERT_TRUE(server.WaitDone(2));
  std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  EXPECT_EQ(server.Received(1),
            "POST /next HTTP/1.1\r\n" + host +
                "User-Agent: ua/1 libhttp/1.50 (Zentrova 4)\r\nConnection: close\r\n"
                "Content-Length: 9\r\n\r\n" +
                body);

  // Locations that fail the request, and what the 3xx needs to be followed.
  struct Case {
    const char* fields;
    int32_t result;
  } cases[] = {
      {"Location: /a b\r\n", kQuvHttpErrorBadResponse},
      {"Location: /a\tb\r\n", kQuvHttpErrorBadResponse},
      {"Location: /a\x01z\r\n", kQuvHttpErrorBadResponse},
      {"Location: /a\x7f\r\n", kQuvHttpErrorBadResponse},
      {"Location: /a\r\n b\r\n", kQuvHttpErrorBadResponse},  // folded onto a second line
      {"", kQuvHttpErrorBadResponse},                        // none
      {"Location: http://127.0.0.1:99999/\r\n", kQuvHttpErrorMalformedUri},
      {"Location: ftp://127.0.0.1/\r\n", kQuvHttpErrorScheme},
      {"Location: http:///x\r\n", kQuvHttpErrorBadResponse},  // no host
  };
  for (const Case& c : cases) {
    ScriptedServer s;
    s.Add(Script().ReadRequest().Send(std::string("HTTP/1.1 302 Found\r\n") + c.fields +
                                      "Content-Length: 0\r\n\r\n"));
    ASSERT_TRUE(s.Start());
    int cn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", s.port(), 0);
    int r = quvHttpCreateRequest(cn, kQuvHttpMethodGet, "/", 0);
    EXPECT_EQ(quvHttpSendRequest(r, nullptr, 0), c.result) << c.fields;
    int err = 0;
    EXPECT_EQ(quvHttpGetLastErrno(r, &err), 0);
    EXPECT_EQ(err, c.result);
    quvHttpDeleteRequest(r);
  }
}

TEST_F(HttpRedirectTest, ReferencesResolvedAgainstThePath) {
  // Each Location from /d/a?q=1, and the request line it leads to on the same connection.
  struct Case {
    std::string location;
    std::string line;
  } cases[] = {
      {"/b", "GET /b HTTP/1.1"},
      {"c", "GET /d/c HTTP/1.1"},
      {"../x/./y", "GET /x/y HTTP/1.1"},
      {"e/f?g=2#h", "GET /d/e/f?g=2#h HTTP/1.1"},
      {"?q=2", "GET /d/a?q=2 HTTP/1.1"},  // an empty path keeps the path
      {"//127.0.0.1:PORT/n", "GET /n HTTP/1.1"},
      {"HTTP://127.0.0.1:PORT/m", "GET /m HTTP/1.1"},
  };
  for (Case& c : cases) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start());
    std::string location = c.location;
    for (size_t at; (at = location.find("PORT")) != std::string::npos;)
      location.replace(at, 4, std::to_string(server.port()));
    server.Add(Script().ReadRequest().Send("HTTP/1.1 302 Found\r\nLocation: " + location +
                                           "\r\nContent-Length: 0\r\n\r\n"));
    server.Add(Script().ReadRequest().Send("HTTP/1.1 204 No Content\r\n\r\n"));
    int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", server.port(), 1);
    int req = quvHttpCreateRequestWithURL(conn, kQuvHttpMethodGet, "http://h/d/a?q=1", 0);
    EXPECT_EQ(Perform(req).status, 204) << c.location;
    quvHttpDeleteRequest(req);
    ASSERT_TRUE(server.WaitDone(2)) << c.location;
    std::string second = server.Received(1);
    EXPECT_EQ(second.substr(0, second.find("\r\n")), c.line) << c.location;
  }
}

TEST_F(HttpRedirectTest, PostBodyFromEarlierCallsIsNotSentAgain) {
  ScriptedServer server;
  server.Add(Script().ReadRequest().Send(
      "HTTP/1.1 307 Again\r\nLocation: /n\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(server.Start());
  int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", server.port(), 0);
  int req = quvHttpCreateRequest(conn, kQuvHttpMethodPost, "/p", 6);
  EXPECT_EQ(quvHttpSendRequest(req, "abc", 3), 0);
  EXPECT_EQ(quvHttpSendRequest(req, "def", 3), 0);
  int status = 0;
  EXPECT_EQ(quvHttpGetStatusCode(req, &status), 0);
  EXPECT_EQ(status, 307) << "only \"def\" is at hand: the caller gets the redirect";
  ASSERT_TRUE(server.WaitDone(1));
  EXPECT_EQ(server.Accepted(), 1u);
}

// A field of credentials is for the origin it was set for: a redirect to the same host on
// another port, or a cached permanent one to another origin, leaves it behind.
TEST_F(HttpRedirectTest, AuthorizationStaysWithItsOrigin) {
  constexpr char kFormat[] = "log_format auth '$uri $http_authorization';";
  quvtest::Peer other;
  ASSERT_TRUE(other.StartNginx("access_log req.log auth;\nlocation = /in { return 200 \"in\"; }\n",
                               kFormat))
      << other.why();
  std::string there = "http://127.0.0.1:" + std::to_string(other.port()) + "/in";
  quvtest::Peer web;
  ASSERT_TRUE(
      web.StartNginx("access_log req.log auth;\n"
                     "location = /moved { return 302 " +
                         there +
                         "; }\n"
                         "location = /perm { return 301 " +
                         there + "; }\n",
                     kFormat))
      << web.why();
  int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", web.port(), 1);
  auto get = [&](const char* path, const char* authorization) {
    int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, path, 0);
    EXPECT_GT(req, 0);
    if (authorization) {
      EXPECT_EQ(quvHttpAddRequestHeader(req, "Authorization", authorization, 0), 0);
    }
    Exchange x = Perform(req);
    EXPECT_EQ(quvHttpDeleteRequest(req), 0);
    return x;
  };
  EXPECT_EQ(get("/moved", "Bearer one").body, "in");
  EXPECT_EQ(get("/perm", nullptr).body, "in");  // learnt, and cached
  EXPECT_EQ(get("/perm", "Bearer two").body, "in");
  web.Stop();
  other.Stop();
  std::ifstream webLog(web.dir() + "/req.log"), otherLog(other.dir() + "/req.log");
  std::vector<std::string> webLines, otherLines;
  for (std::string line; std::getline(webLog, line);) webLines.push_back(line);
  for (std::string line; std::getline(otherLog, line);) otherLines.push_back(line);
  EXPECT_EQ(webLines, (std::vector<std::string>{"/moved Bearer one", "/perm -"}))
      << "the cached redirect goes straight to its target";
  EXPECT_EQ(otherLines, (std::vector<std::string>{"/in -", "/in -", "/in -"}));
}

}  // namespace
