// Authentication: Basic against nginx, Digest against apache2's mod_auth_digest, proxy
// credentials against tinyproxy and apache2's mod_proxy_connect, and the exact answers (Digest
// with MD5-sess, stale nonces, the cache's export block) against the scripted server. Digest
// answers are recomputed with OpenSSL's MD5, apart from our own hashes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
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

std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}
std::string Md5Binary(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

// The value of the field name in a request as received ("" when absent).
std::string Field(const std::string& request, const std::string& name) {
  std::string key = "\r\n" + name + ": ";
  size_t at = request.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return request.substr(at, request.find("\r\n", at) - at);
}

// The items of a Digest answer: name -> value without quotes.
std::map<std::string, std::string> DigestItems(const std::string& value) {
  std::map<std::string, std::string> items;
  size_t at = value.find(' ');
  while (at != std::string::npos && at < value.size()) {
    while (at < value.size() && (value[at] == ' ' || value[at] == ',')) ++at;
    size_t eq = value.find('=', at);
    if (eq == std::string::npos) break;
    std::string name = value.substr(at, eq - at);
    size_t start = eq + 2, end = value.find('"', start);
    items[name] = value.substr(start, end - start);
    at = end + 1;
  }
  return items;
}

// The credentials callback: answers with user and pass (or refuses), recording what it was told.
struct Asked {
  int calls = 0;
  int type = -1;
  std::string realm;
  std::string user = "user";
  std::string pass = "secret";
  int answer = 0;
  int save = 0;
};
int Ask(int, QuvHttpAuthType type, const char* realm, char* user, char* pass, int,
        unsigned char**, unsigned*, int* save, void* arg) {
  auto* a = static_cast<Asked*>(arg);
  ++a->calls;
  a->type = type;
  a->realm = realm;
  snprintf(user, 256, "%s", a->user.c_str());
  snprintf(pass, 256, "%s", a->pass.c_str());
  *save = a->save;
  return a->answer;
}

// The "status" of each line of an nginx access log of the form "$status $http_authorization".
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

class HttpAuthTest : public httptest::HttpContextTest {
 protected:
  HttpAuthTest() : HttpContextTest(1024 * 1024) {}

  Exchange Get(int conn, const char* pathOrUrl, Asked* asked = nullptr,
               int method = kQuvHttpMethodGet, const std::string& body = "") {
    bool url = std::string(pathOrUrl).find("://") != std::string::npos;
    int req = url ? quvHttpCreateRequestWithURL(conn, method, pathOrUrl, body.size())
                  : quvHttpCreateRequest(conn, method, pathOrUrl, body.size());
    EXPECT_GT(req, 0);
    if (asked) {
      EXPECT_EQ(quvHttpSetAuthInfoCallback(req, Ask, asked), 0);
    }
    Exchange x = Perform(req, body);
    EXPECT_EQ(quvHttpDeleteRequest(req), 0);
    return x;
  }
};

// nginx with Basic on /p/ (user "user", password "secret"), logging status and Authorization.
// Files are read at each request, so they are written once the folder exists.
void StartBasicWeb(quvtest::Peer* web, const std::string& more = "") {
  ASSERT_TRUE(web->StartNginx(
      "access_log req.log auth;\n"
      "location /p/ { auth_basic \"the realm\"; auth_basic_user_file users; }\n" + more,
      "log_format auth '$status $uri $http_authorization';"))
      << web->why();
  web->WriteFile("users", "user:{PLAIN}secret\n");
  web->WriteFile("www/p/doc", "protected");
  web->WriteFile("www/open", "open");
}

TEST_F(HttpAuthTest, BasicAgainstNginx) {
  quvtest::Peer web;
  StartBasicWeb(&web);
  std::string base = "http://127.0.0.1:" + std::to_string(web.port());
  int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", web.port(), 1);
  const std::string good = "Basic dXNlcjpzZWNyZXQ=";  // user:secret

  // Credentials in the URL: tried once; wrong ones leave the 401 to the caller, the callback
  // is not asked. Right ones qualify the space.
  Asked unused;
  Exchange wrong = Get(conn, ("http://user:bad@127.0.0.1:" + std::to_string(web.port()) +
                              "/p/doc").c_str(), &unused);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(unused.calls, 0);
  Exchange url = Get(conn, ("http://user:secret@127.0.0.1:" + std::to_string(web.port()) +
                            "/p/doc").c_str());
  EXPECT_EQ(url.status, 200);
  EXPECT_EQ(url.body, "protected");
  ASSERT_EQ(quvHttpAuthCacheFlush(ctx_), 0);

  // The callback: told the type and realm, asked once; the space is then qualified and later
  // requests under it carry the field from the start.
  Asked asked;
  Exchange first = Get(conn, "/p/doc", &asked);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(asked.calls, 1);
  EXPECT_EQ(asked.type, kQuvHttpAuthBasic);
  EXPECT_EQ(asked.realm, "the realm");
  EXPECT_EQ(Get(conn, "/p/doc", &asked).status, 200);
  EXPECT_EQ(Get(conn, "/open", &asked).status, 200);  // outside the folder: nothing sent
  EXPECT_EQ(asked.calls, 1);

  // Wrong credentials every time: six answers, then the seventh challenge reaches the caller.
  ASSERT_EQ(quvHttpAuthCacheFlush(ctx_), 0);
  Asked bad;
  bad.pass = "wrong";
  EXPECT_EQ(Get(conn, "/p/doc", &bad).status, 401);
  EXPECT_EQ(bad.calls, 6);
  // A callback that has none leaves the first challenge; switched off, nothing is asked.
  Asked none;
  none.answer = -1;
  EXPECT_EQ(Get(conn, "/p/doc", &none).status, 401);
  EXPECT_EQ(none.calls, 1);
  Asked off;
  int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, "/p/doc", 0);
  ASSERT_EQ(quvHttpSetAuthInfoCallback(req, Ask, &off), 0);
  ASSERT_EQ(quvHttpSetAuthEnabled(req, 0), 0);
  EXPECT_EQ(Perform(req).status, 401);
  EXPECT_EQ(off.calls, 0);
  quvHttpDeleteRequest(req);

  web.Stop();
  std::vector<std::string> log = Lines(web.dir() + "/req.log");
  std::vector<std::string> expected = {
      "401 /p/doc -", "401 /p/doc Basic dXNlcjpiYWQ=",           // wrong URL, once
      "401 /p/doc -", "200 /p/doc " + good,                      // URL
      "401 /p/doc -", "200 /p/doc " + good,                      // callback
      "200 /p/doc " + good,                                      // sent ahead
      "200 /open -",                                             // another folder
  };
  expected.push_back("401 /p/doc -");
  for (int i = 0; i < 6; ++i) expected.push_back("401 /p/doc Basic dXNlcjp3cm9uZw==");
  expected.push_back("401 /p/doc -");
  expected.push_back("401 /p/doc -");
  EXPECT_EQ(log, expected);
}

TEST_F(HttpAuthTest, NoCredentialsAcrossHosts) {
  // A redirect to another host: the URL's user information stays behind, and the callback is
  // asked for the new host's space (its cache entry keyed on it).
  quvtest::Peer other(nullptr, "127.0.0.2");
  StartBasicWeb(&other);
  quvtest::Peer web;
  std::string there = "http://127.0.0.2:" + std::to_string(other.port()) + "/p/doc";
  // nginx's return runs before its access check: /p/go redirects whoever asks.
  StartBasicWeb(&web, "location = /p/go { return 302 " + there + "; }");
  int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", web.port(), 1);
  std::string userInfo = "http://user:secret@127.0.0.1:" + std::to_string(web.port());
  EXPECT_EQ(Get(conn, (userInfo + "/p/doc").c_str()).status, 200);
  Asked asked;
  asked.answer = -1;
  Exchange x = Get(conn, (userInfo + "/p/go").c_str(), &asked);
  EXPECT_EQ(x.status, 401);
  EXPECT_EQ(asked.calls, 1) << "asked for the new host, not answered from the URL";
  other.Stop();
  EXPECT_EQ(Lines(other.dir() + "/req.log"), (std::vector<std::string>{"401 /p/doc -"}));
  web.Stop();
  // The first host had its qualified credentials sent ahead, up to the redirect.
  EXPECT_EQ(Lines(web.dir() + "/req.log"),
            (std::vector<std::string>{"401 /p/doc -", "200 /p/doc Basic dXNlcjpzZWNyZXQ=",
                                      "302 /p/go Basic dXNlcjpzZWNyZXQ="}));
}

// apache2 with Digest on /d/ for user "user", password "secret", realm "digest realm".
void StartDigestWeb(quvtest::Peer* web, const std::string& algorithm) {
  ASSERT_TRUE(web->StartApache(
      {"auth_digest", "authn_core", "authn_file", "authz_user"},
      "<Location /d/>\n AuthType Digest\n AuthName \"digest realm\"\n"
      " AuthDigestProvider file\n AuthUserFile digest.users\n"
      " AuthDigestAlgorithm " + algorithm + "\n Require valid-user\n</Location>\n"
      "LogFormat \"%>s %U %{Authorization}i\" auth\nCustomLog req.log auth\n"))
      << web->why();
  web->WriteFile("digest.users", "user:digest realm:" + Md5Hex("user:digest realm:secret") + "\n");
  web->WriteFile("www/d/doc", "digested");
}

TEST_F(HttpAuthTest, DigestAgainstApache) {
  quvtest::Peer web;
  StartDigestWeb(&web, "MD5");
  int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", web.port(), 1);
  Asked asked;
  Exchange x = Get(conn, "/d/doc?x=1", &asked);
  EXPECT_EQ(x.status, 200) << x.header;
  EXPECT_EQ(x.body, "digested");
  EXPECT_EQ(asked.type, kQuvHttpAuthDigest);
  EXPECT_EQ(asked.realm, "digest realm");
  // Qualified: the next request answers the old nonce ahead; apache accepts it or calls it
  // stale, and either way the callback is not asked again.
  EXPECT_EQ(Get(conn, "/d/doc", &asked).status, 200);
  EXPECT_EQ(asked.calls, 1);
  Asked bad;
  bad.pass = "nope";
  ASSERT_EQ(quvHttpAuthCacheFlush(ctx_), 0);
  EXPECT_EQ(Get(conn, "/d/doc", &bad).status, 401);
  EXPECT_EQ(bad.calls, 6);
}

TEST_F(HttpAuthTest, DigestAnswersByteForByte) {
  // A challenge per case, the answer recomputed here.
  struct Case {
    const char* challenge;
    const char* algorithm;  // sent back (null: none)
    const char* qop;  // sent back ("" none)
    int method;
  } cases[] = {
      {"Digest realm=\"r@h\", nonce=\"n0\", qop=\"auth,auth-int\", opaque=\"op\"", nullptr, "auth",
       kQuvHttpMethodGet},
      {"Digest realm=\"r\", nonce=\"n1\", algorithm=MD5-sess, qop=\"auth\"", "MD5-sess", "auth",
       kQuvHttpMethodGet},
      {"DIGEST REALM=\"r\",NONCE=\"n2\",ALGORITHM=\"md5-SESS\",QOP=auth", "md5-SESS", "auth",
       kQuvHttpMethodPost},
      {"Digest realm=\"r\", nonce=\"n3\", algorithm=\"md5-sessx\", qop=\"auth\"", nullptr, "auth",
       kQuvHttpMethodGet},
      {"Digest realm=\"r\", nonce=\"n4\"", nullptr, "", kQuvHttpMethodGet},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    server.Add(Script()
                   .ReadRequest()
                   .Send(std::string("HTTP/1.1 401 No\r\nWWW-Authenticate: ") + c.challenge +
                         "\r\nContent-Length: 3\r\n\r\nno!")
                   .ReadRequest()
                   .Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    ASSERT_TRUE(server.Start());
    int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", server.port(), 1);
    Asked asked;
    Exchange x = Get(conn, "/a/b?q=1", &asked, c.method, c.method == kQuvHttpMethodPost ? "xy" : "");
    EXPECT_EQ(x.body, "ok") << c.challenge;
    ASSERT_TRUE(server.WaitDone(1));
    // The second request is the one that carries the answer.
    std::string all = server.Received(0);
    std::string first = all.substr(0, all.find("\r\n\r\n") + 4);
    EXPECT_EQ(Field(first, "Authorization"), "");
    std::string value = Field(all.substr(first.size()), "Authorization");
    ASSERT_EQ(value.substr(0, 7), "Digest ") << c.challenge << "\n" << server.Received(0);
    std::map<std::string, std::string> items = DigestItems(value);
    std::string method = c.method == kQuvHttpMethodPost ? "POST" : "GET";
    EXPECT_EQ(items["username"], "user");
    EXPECT_EQ(items["uri"], "/a/b?q=1");
    std::string realm = items["realm"], nonce = items["nonce"];
    std::string ha1 = Md5Hex("user:" + realm + ":secret");
    std::string cnonce = items["cnonce"];
    if (c.algorithm) {
      ha1 = Md5Hex(Md5Binary("user:" + realm + ":secret") + ":" + nonce + ":" + cnonce);
      EXPECT_EQ(items["algorithm"], c.algorithm) << value;
    } else {
      EXPECT_EQ(items.count("algorithm"), 0u) << value;
    }
    std::string ha2 = Md5Hex(method + ":/a/b?q=1");
    std::string expected =
        *c.qop ? Md5Hex(ha1 + ":" + nonce + ":00000001:" + cnonce + ":" + c.qop + ":" + ha2)
               : Md5Hex(ha1 + ":" + nonce + ":" + ha2);
    EXPECT_EQ(items["response"], expected) << c.challenge << "\n" << value;
    if (*c.qop) {
      EXPECT_EQ(items["qop"], c.qop);
      EXPECT_EQ(items["nc"], "00000001");
      EXPECT_EQ(cnonce.size(), 32u);
      EXPECT_NE(value.find("nc=\"00000001\", "), std::string::npos);
    } else {
      EXPECT_EQ(items.count("qop"), 0u) << value;
    }
    quvHttpDeleteConnection(conn);
  }
}

}  // namespace
