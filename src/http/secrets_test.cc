// What a context leaves in memory. A request carries credentials in one of the ways a caller can
// give them (a Basic or Digest login answered through the callback, URL user information, fields
// the caller sets, a token in the query, credentials left behind by a redirect to another
// origin), each in a context of its own, to nginx or the scripted server; then the request,
// connection and template are deleted and the context ended. Just before its block goes back to
// the process heap, no byte of it may hold a credential, a value made from one or the token, in
// any block, freed or not; and once it goes back, all of it is zero. The heap is built here in its
// own mode, so that every block of the context lies inside that one block.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <string>
#include <vector>

#include "http/http_test_fixture.h"
#include "http/memory_probe.h"
#include "tests/support/peers.h"
#include "tests/support/scripted_server.h"

namespace {

std::string Base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  out.resize(size_t(n));
  return out;
}

class HttpSecretsTest : public httptest::HttpContextTest {
 protected:
  // A request on conn for a path or URL, with fields set by the caller; its exchange.
  httptest::Exchange Get(int conn, const std::string& pathOrUrl,
                         const std::vector<std::pair<std::string, std::string>>& fields = {},
                         QuvHttpAuthInfoCallback callback = nullptr) {
    bool url = pathOrUrl.find("://") != std::string::npos;
    int req = url ? quvHttpCreateRequestWithURL(conn, kQuvHttpMethodGet, pathOrUrl.c_str(), 0)
                  : quvHttpCreateRequest(conn, kQuvHttpMethodGet, pathOrUrl.c_str(), 0);
    EXPECT_GT(req, 0) << pathOrUrl;
    for (const auto& [name, value] : fields) {
      EXPECT_EQ(quvHttpAddRequestHeader(req, name.c_str(), value.c_str(), 0), 0);
    }
    if (callback != nullptr) {
      EXPECT_EQ(quvHttpSetAuthInfoCallback(req, callback, nullptr), 0);
    }
    httptest::Exchange x = httptest::Perform(req);
    EXPECT_EQ(quvHttpDeleteRequest(req), 0);
    return x;
  }
};

// Secrets of 120 characters (a piece of one is not found by chance).
std::string Secret(const std::string& name) {
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  uint32_t x = 2166136261u;
  for (char c : name) x = (x ^ uint8_t(c)) * 16777619u;
  std::string s = name + "-";
  while (s.size() < 120) {
    x = x * 1103515245u + 12345u;
    s += kDigits[(x >> 16) % 36];
  }
  return s;
}

const std::string kPassword = Secret("password");
const std::string kUrlPassword = Secret("urlpassword");
const std::string kRedirectPassword = Secret("redirectpassword");
const std::string kBearer = Secret("bearer");
const std::string kProxyCredential = Secret("proxycredential");
const std::string kCookie = Secret("cookie");
const std::string kToken = Secret("token");
const std::string kDigestToken = Secret("digesttoken");
const std::string kConnectionPassword = Secret("connectionpassword");
const std::string kJarCookie = Secret("jarcookie");

int AnswerLogin(int, QuvHttpAuthType, const char*, char* user, char* password, int, unsigned char**,
                unsigned*, int*, void*) {
  snprintf(user, 256, "user");
  snprintf(password, 256, "%s", kPassword.c_str());
  return 0;
}

TEST_F(HttpSecretsTest, NoCredentialOutlivesItsContext) {
  quvtest::Peer other;
  ASSERT_TRUE(other.StartNginx("access_log req.log;")) << other.why();
  other.WriteFile("www/open", "open");
  quvtest::Peer web;
  std::string there = "http://127.0.0.1:" + std::to_string(other.port()) + "/open";
  ASSERT_TRUE(web.StartNginx(
      "access_log req.log auth;\n"
      "location /p/ { auth_basic \"the realm\"; auth_basic_user_file users; }\n"
      "location = /go { return 302 " +
          there + "; }\n",
      "log_format auth '$status $uri $args $http_authorization $http_proxy_authorization "
      "$http_cookie';"))
      << web.why();
  web.WriteFile("users", "user:{PLAIN}" + kPassword + "\nurluser:{PLAIN}" + kUrlPassword + "\n");
  web.WriteFile("www/p/doc", "protected");
  web.WriteFile("www/open", "open");
  std::string base = "127.0.0.1:" + std::to_string(web.port());
  // A Digest challenge, answered with a "uri" that holds the query.
  quvtest::ScriptedServer digest;
  digest.Add(quvtest::Script()
                 .ReadRequest()
                 .Send("HTTP/1.1 401 No\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", "
                       "qop=\"auth\"\r\nContent-Length: 0\r\n\r\n")
                 .ReadRequest()
                 .Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                 .Close());
  ASSERT_TRUE(digest.Start());

  std::string basic = "Basic " + Base64("user:" + kPassword);
  std::string urlBasic = "Basic " + Base64("urluser:" + kUrlPassword);
  struct Scenario {
    const char* name;
    uint16_t port;
    std::string connectionUrl;  // the connection's URL ("": made from host and port)
    std::string jarCookie;      // a cookie the jar holds for the server ("": none)
    std::string target;         // a path or a URL
    std::vector<std::pair<std::string, std::string>> fields;
    QuvHttpAuthInfoCallback callback;
    std::string body;  // of the answer
    std::vector<std::string> secrets;
  } scenarios[] = {
      {"a Basic login through the callback",
       web.port(),
       "",
       "",
       "/p/doc",
       {},
       AnswerLogin,
       "protected",
       {kPassword, basic}},
      {"fields of the caller and a token in the query",
       web.port(),
       "",
       "",
       "/open?access_token=" + kToken,
       {{"Authorization", "Bearer " + kBearer},
        {"Proxy-Authorization", "Basic " + kProxyCredential},
        {"Cookie", "sid=" + kCookie}},
       nullptr,
       "open",
       {kBearer, kProxyCredential, kCookie, kToken}},
      {"the URL's user information answering",
       web.port(),
       "",
       "",
       "http://urluser:" + kUrlPassword + "@" + base + "/p/doc",
       {},
       nullptr,
       "protected",
       {kUrlPassword, urlBasic}},
      {"the URL's user information left behind by a redirect to another origin",
       web.port(),
       "",
       "",
       "http://ruser:" + kRedirectPassword + "@" + base + "/go",
       {},
       nullptr,
       "open",
       {kRedirectPassword}},
      {"a Digest answer for a URL with a token",
       digest.port(),
       "",
       "",
       "/d?access_token=" + kDigestToken,
       {},
       AnswerLogin,
       "ok",
       {kPassword, kDigestToken}},
      {"the connection's URL user information, replaced by the request's",
       web.port(),
       "http://connuser:" + kConnectionPassword + "@" + base + "/",
       "",
       "http://urluser:" + kUrlPassword + "@" + base + "/p/doc",
       {},
       nullptr,
       "protected",
       {kConnectionPassword, kUrlPassword, urlBasic}},
      {"a cookie of the jar",
       web.port(),
       "",
       "sid=" + kJarCookie,
       "/open",
       {},
       nullptr,
       "open",
       {kJarCookie}},
  };
  for (const Scenario& c : scenarios) {
    SCOPED_TRACE(c.name);
    // The User-Agent value is a field the library frees without wiping.
    httptest::MemoryProbe probe(c.secrets, "libhttp/");
    int ctx = quvHttpInit(0, 0, 512 * 1024);
    ASSERT_GT(ctx, 0);
    int tmpl = quvHttpCreateTemplate(ctx, "ua/1", kQuvHttpVersion11, 0);
    int conn = c.connectionUrl.empty()
                   ? quvHttpCreateConnection(tmpl, "127.0.0.1", "http", c.port, 1)
                   : quvHttpCreateConnectionWithURL(tmpl, c.connectionUrl.c_str(), 1);
    ASSERT_GT(conn, 0);
    if (!c.jarCookie.empty()) {
      EXPECT_EQ(quvHttpAddCookie(ctx, "http://127.0.0.1/", c.jarCookie.c_str(), 0), 0);
    }
    httptest::Exchange x = Get(conn, c.target, c.fields, c.callback);
    EXPECT_EQ(x.status, 200);
    EXPECT_EQ(x.body, c.body);
    EXPECT_EQ(quvHttpDeleteConnection(conn), 0);
    EXPECT_EQ(quvHttpDeleteTemplate(tmpl), 0);
    EXPECT_EQ(quvHttpTerm(ctx), 0);
    EXPECT_EQ(probe.Ends(), 1);
    EXPECT_EQ(probe.EndsWithMarker(), 1) << "the block searched is the one the heap used";
    EXPECT_EQ(probe.Found(), std::vector<std::string>{}) << "left in the context's memory";
    EXPECT_TRUE(probe.ZeroAfterWipe()) << "the block went back to the process heap unwiped";
  }

  // Everything was sent as given.
  web.Stop();
  std::ifstream in(web.dir() + "/req.log");
  std::vector<std::string> log;
  for (std::string line; std::getline(in, line);) log.push_back(line);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "401 /p/doc - - - -",
                     "200 /p/doc - " + basic + " - -",
                     "200 /open access_token=" + kToken + " Bearer " + kBearer + " Basic " +
                         kProxyCredential + " sid=" + kCookie,
                     "401 /p/doc - - - -",
                     "200 /p/doc - " + urlBasic + " - -",
                     "302 /go - - - -",
                     "401 /p/doc - - - -",
                     "200 /p/doc - " + urlBasic + " - -",
                     "200 /open - - - sid=" + kJarCookie,
                 }));
  ASSERT_TRUE(digest.WaitDone(1));
  EXPECT_NE(digest.Received(0).find("uri=\"/d?access_token=" + kDigestToken + "\""),
            std::string::npos);
}

// What an answer brings in its fields (a code, a cookie) does not outlive its request either: the
// header block, which grows past its first 1,500 bytes here, the copy of it handed out, and any
// block the growing left behind.
TEST_F(HttpSecretsTest, NoAnswerFieldOutlivesItsRequest) {
  const std::string code = Secret("grantcode");
  const std::string cookie = Secret("answercookie");
  quvtest::ScriptedServer server;
  server.Add(
      quvtest::Script()
          .ReadRequest()
          .Send("HTTP/1.1 200 OK\r\nX-QON-GRANT-CODE: " + code + "\r\nSet-Cookie: sid=" + cookie +
                "\r\nX-Padding: " + std::string(2000, 'p') + "\r\nContent-Length: 2\r\n\r\nok")
          .Close());
  ASSERT_TRUE(server.Start());
  httptest::MemoryProbe probe({code, cookie}, "libhttp/");
  int ctx = quvHttpInit(0, 0, 512 * 1024);
  ASSERT_GT(ctx, 0);
  int tmpl = quvHttpCreateTemplate(ctx, "ua/1", kQuvHttpVersion11, 0);
  // No jar: the cookie stays in the answer's fields only.
  EXPECT_EQ(quvHttpSetCookieEnabled(tmpl, 0), 0);
  int conn = quvHttpCreateConnection(tmpl, "127.0.0.1", "http", server.port(), 1);
  ASSERT_GT(conn, 0);
  httptest::Exchange x = Get(conn, "/a");
  EXPECT_EQ(x.status, 200);
  EXPECT_NE(x.header.find(code), std::string::npos) << "the copy handed out";
  EXPECT_EQ(x.body, "ok");
  EXPECT_EQ(quvHttpDeleteConnection(conn), 0);
  EXPECT_EQ(quvHttpDeleteTemplate(tmpl), 0);
  EXPECT_EQ(quvHttpTerm(ctx), 0);
  EXPECT_EQ(probe.EndsWithMarker(), 1) << "the block searched is the one the heap used";
  EXPECT_EQ(probe.Found(), std::vector<std::string>{}) << "left in the context's memory";
}

}  // namespace
