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

// The items of a Digest answer: name -> value without quotes, backslash escapes undone.
std::map<std::string, std::string> DigestItems(const std::string& value) {
  std::map<std::string, std::string> items;
  size_t at = value.find(' ');
  while (at != std::string::npos && at < value.size()) {
    while (at < value.size() && (value[at] == ' ' || value[at] == ',')) ++at;
    size_t eq = value.find('=', at);
    if (eq == std::string::npos) break;
    std::string name = value.substr(at, eq - at), text;
    for (at = eq + 2; at < value.size() && value[at] != '"'; ++at) {
      if (value[at] == '\\') ++at;
      text += value[at];
    }
    items[name] = text;
    ++at;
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

TEST_F(HttpAuthTest, DigestChosenAmongApachesChallenges) {
  // apache2 sends its Digest challenge in a field after another (mod_headers puts a Negotiate or
  // a Basic challenge first): the Digest one is answered, and apache takes the answer.
  quvtest::Peer web;
  std::string digest =
      " AuthType Digest\n AuthName \"digest realm\"\n AuthDigestProvider file\n"
      " AuthUserFile digest.users\n Require valid-user\n";
  ASSERT_TRUE(web.StartApache(
      {"auth_digest", "authn_core", "authn_file", "authz_user", "headers"},
      "<Location /n/>\n" + digest + " Header always add WWW-Authenticate Negotiate\n</Location>\n" +
          "<Location /b/>\n" + digest +
          " Header always add WWW-Authenticate \"Basic realm=\\\"b\\\"\"\n</Location>\n" +
          "LogFormat \"%>s %U %{Authorization}i\" auth\nCustomLog req.log auth\n"))
      << web.why();
  web.WriteFile("digest.users", "user:digest realm:" + Md5Hex("user:digest realm:secret") + "\n");
  web.WriteFile("www/n/doc", "negotiate first");
  web.WriteFile("www/b/doc", "basic first");
  int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", web.port(), 1);
  for (const auto& [path, body] :
       {std::pair{"/n/doc", "negotiate first"}, {"/b/doc", "basic first"}}) {
    // Basic and Digest come both from the callback here: a request gives it one answer.
    ASSERT_EQ(quvHttpAuthCacheFlush(ctx_), 0);
    Asked asked;
    Exchange x = Get(conn, path, &asked);
    EXPECT_EQ(x.status, 200) << path << "\n" << x.header;
    EXPECT_EQ(x.body, body);
    EXPECT_EQ(asked.calls, 1) << path;
    EXPECT_EQ(asked.type, kQuvHttpAuthDigest) << path;
    EXPECT_EQ(asked.realm, "digest realm") << path;
  }
  web.Stop();
  std::vector<std::string> log = Lines(web.dir() + "/req.log");
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].substr(0, 11), "401 /n/doc ");
  EXPECT_EQ(log[1].substr(0, 27), "200 /n/doc Digest username=") << log[1];
  EXPECT_EQ(log[2].substr(0, 11), "401 /b/doc ");
  EXPECT_EQ(log[3].substr(0, 27), "200 /b/doc Digest username=") << log[3];
}

TEST_F(HttpAuthTest, StaleNonceAndFullCache) {
  auto challenge = [](const char* nonce, const char* stale) {
    return std::string("HTTP/1.1 401 No\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"") +
           nonce + "\", qop=\"auth\"" + stale + "\r\nContent-Length: 0\r\n\r\n";
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  ScriptedServer server;
  server.Add(Script()
                 .ReadRequest()
                 .Send(challenge("n1", ""))
                 .ReadRequest()
                 .Send(ok)
                 // Sent ahead with the old nonce, which has gone stale.
                 .ReadRequest()
                 .Send(challenge("n2", ", stale=true"))
                 .ReadRequest()
                 .Send(ok));
  ASSERT_TRUE(server.Start());
  int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", server.port(), 1);
  Asked asked;
  EXPECT_EQ(Get(conn, "/a", &asked).status, 200);
  EXPECT_EQ(Get(conn, "/a", &asked).status, 200);
  EXPECT_EQ(asked.calls, 1) << "a stale nonce needs no new credentials";
  ASSERT_TRUE(server.WaitDone(1));
  std::string all = server.Received(0);
  std::vector<std::string> nonces;
  for (size_t at = 0; (at = all.find(" nonce=\"", at)) != std::string::npos; at += 8)
    nonces.push_back(all.substr(at + 8, 2));
  EXPECT_EQ(nonces, (std::vector<std::string>{"n1", "n1", "n2"}));

  // A cache with no room keeps nothing: the request is answered all the same, and the next one
  // asks again.
  ASSERT_EQ(quvHttpAuthCacheFlush(ctx_), 0);
  ASSERT_EQ(quvHttpAuthCacheSetEntryMax(ctx_, 0), 0);
  int max = -1;
  EXPECT_EQ(quvHttpAuthCacheGetEntryMax(ctx_, &max), 0);
  EXPECT_EQ(max, 0);
  ScriptedServer full;
  for (int i = 0; i < 2; ++i)
    full.Add(Script().ReadRequest().Send(challenge("n", "")).ReadRequest().Send(ok));
  ASSERT_TRUE(full.Start());
  int conn2 = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", full.port(), 1);
  Asked each;
  EXPECT_EQ(Get(conn2, "/a", &each).status, 200);
  quvHttpDeleteConnection(conn2);
  conn2 = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", full.port(), 1);
  EXPECT_EQ(Get(conn2, "/a", &each).status, 200);
  EXPECT_EQ(each.calls, 2);
  unsigned size = 0;
  ASSERT_EQ(quvHttpAuthCacheExport(ctx_, nullptr, 0, &size), 0);
  EXPECT_EQ(size, 9u);
}

TEST_F(HttpAuthTest, DigestAnswersByteForByte) {
  // The challenge fields of each case, the answer recomputed here with the realm and nonce the
  // challenge meant.
  struct Case {
    std::string fields;
    const char* algorithm;  // sent back (null: none)
    const char* qop;  // sent back ("" none)
    int method;
    const char* realm = "r";
    const char* nonce;
    const char* opaque = nullptr;  // echoed (null: none)
  } cases[] = {
      {"WWW-Authenticate: Digest realm=\"r@h\", nonce=\"n0\", qop=\"auth,auth-int\", "
       "opaque=\"op\"",
       nullptr, "auth", kQuvHttpMethodGet, "r@h", "n0", "op"},
      {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", algorithm=MD5-sess, qop=\"auth\"",
       "MD5-sess", "auth", kQuvHttpMethodGet, "r", "n1"},
      {"WWW-Authenticate: DIGEST REALM=\"r\",NONCE=\"n2\",ALGORITHM=\"md5-SESS\",QOP=auth,"
       "OPAQUE=\"5ccc\"",
       "md5-SESS", "auth", kQuvHttpMethodPost, "r", "n2", "5ccc"},
      {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n3\", algorithm=\"md5-sessx\", qop=\"auth\"",
       nullptr, "auth", kQuvHttpMethodGet, "r", "n3"},
      {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n4\", opaque=\"\"", nullptr, "",
       kQuvHttpMethodGet, "r", "n4"},
      // Parameter names are whole words, values are read as quoted-strings.
      {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n5\", cnonce=\"x\", qop=auth", nullptr,
       "auth", kQuvHttpMethodGet, "r", "n5"},
      {"WWW-Authenticate: Digest cnonce=\"x\", realm=\"r\", xnonce=y, nonce=\"n6\", qop=auth",
       nullptr, "auth", kQuvHttpMethodGet, "r", "n6"},
      {"WWW-Authenticate: Digest realm=\"r\\\"x\", nonce=\"n7\", qop=\"auth\"", nullptr, "auth",
       kQuvHttpMethodGet, "r\"x", "n7"},
      {"WWW-Authenticate: Digest realm=\"a, nonce=\\\"no\\\"\", nonce=\"n8\", qop=\"auth\"",
       nullptr, "auth", kQuvHttpMethodGet, "a, nonce=\"no\"", "n8"},
      // Every challenge field is read, and Digest is answered before Basic or a scheme the
      // library does not speak.
      {"WWW-Authenticate: Negotiate\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n9\"", nullptr,
       "", kQuvHttpMethodGet, "r", "n9"},
      {"WWW-Authenticate: Basic realm=\"b\"\r\nWWW-Authenticate: Digest realm=\"r\", "
       "nonce=\"n10\", qop=auth",
       nullptr, "auth", kQuvHttpMethodGet, "r", "n10"},
      {"WWW-Authenticate: Negotiate YWJj==, Basic realm=\"b\", Digest realm=\"r\", "
       "nonce=\"n11\", algorithm=SHA-256\r\nWWW-Authenticate: Digest realm=\"r\", "
       "nonce=\"n12\", algorithm=MD5",
       nullptr, "", kQuvHttpMethodGet, "r", "n12"},
  };
  for (const Case& c : cases) {
    const std::string& challenge = c.fields;
    ScriptedServer server;
    server.Add(Script()
                   .ReadRequest()
                   .Send("HTTP/1.1 401 No\r\n" + c.fields + "\r\nContent-Length: 3\r\n\r\nno!")
                   .ReadRequest()
                   .Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    ASSERT_TRUE(server.Start());
    int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", server.port(), 1);
    Asked asked;
    Exchange x =
        Get(conn, "/a/b?q=1", &asked, c.method, c.method == kQuvHttpMethodPost ? "xy" : "");
    EXPECT_EQ(x.body, "ok") << challenge;
    ASSERT_TRUE(server.WaitDone(1));
    // The second request is the one that carries the answer.
    std::string all = server.Received(0);
    std::string first = all.substr(0, all.find("\r\n\r\n") + 4);
    EXPECT_EQ(Field(first, "Authorization"), "");
    std::string value = Field(all.substr(first.size()), "Authorization");
    ASSERT_EQ(value.substr(0, 7), "Digest ") << challenge << "\n" << server.Received(0);
    std::map<std::string, std::string> items = DigestItems(value);
    std::string method = c.method == kQuvHttpMethodPost ? "POST" : "GET";
    EXPECT_EQ(items["username"], "user");
    EXPECT_EQ(items["uri"], "/a/b?q=1");
    std::string realm = c.realm, nonce = c.nonce;
    EXPECT_EQ(items["realm"], realm) << challenge;
    EXPECT_EQ(items["nonce"], nonce) << challenge;
    EXPECT_EQ(asked.realm, realm) << challenge;
    std::string quoted;  // the realm as a quoted-string
    for (char ch : realm)
      quoted += ch == '"' || ch == '\\' ? std::string("\\") + ch : std::string(1, ch);
    EXPECT_NE(value.find("realm=\"" + quoted + "\", "), std::string::npos) << value;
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
    EXPECT_EQ(items["response"], expected) << challenge << "\n" << value;
    if (c.opaque) {
      EXPECT_EQ(items["opaque"], c.opaque) << value;
    } else {
      EXPECT_EQ(items.count("opaque"), 0u) << value;
    }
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

namespace {

TEST(HttpAuthParseTest, Challenges) {
  constexpr uint32_t kBoth = kQuvHttpAuthSchemeBasic | kQuvHttpAuthSchemeDigest;
  struct Case {
    const char* fields;
    int status;
    int32_t result;
    int type = 0;
    const char* realm = "";
    const char* nonce = "";
    const char* qop = "";
    const char* algorithm = "";
    int stale = 0;
    uint32_t schemes = kBoth;
  } cases[] = {
      {"WWW-Authenticate: Basic realm=\"x\"", 401, 0, kQuvHttpAuthBasic, "x"},
      {"WWW-Authenticate: Basic realm=\"x\"", 407, kQuvHttpErrorNotFound},
      {"Proxy-Authenticate: basic realm=y", 407, 0, kQuvHttpAuthProxyBasic, "y"},
      {"WWW-Authenticate: Digest realm=\"a, b\", qop=\"auth,auth-int\", stale=TRUE", 401, 0,
       kQuvHttpAuthDigest, "a, b", "", "auth", "", 1},
      {"WWW-Authenticate: Digest qop=\"auth-int\", algorithm=MD5-sess, realm=", 401, 0,
       kQuvHttpAuthDigest, "", "", "auth", "MD5-sess"},
      {"WWW-Authenticate: Digest qop=\"auth-int, auth\", nonce=n", 401, 0, kQuvHttpAuthDigest, "",
       "n", "auth"},
      {"Proxy-Authenticate: Digest realm=\"p\", stale=false", 407, 0, kQuvHttpAuthProxyDigest, "p"},
      {"WWW-Authenticate: Bearer realm=\"x\"", 401, kQuvHttpErrorAuthScheme},
      {"X: y", 401, kQuvHttpErrorNotFound},
      {"WWW-Authenticate: Basic realm=\"x\"", 200, kQuvHttpErrorNotFound},
      // Names are whole words; quoted values end at an unescaped quote.
      {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", cnonce=\"x\"", 401, 0,
       kQuvHttpAuthDigest, "r", "n"},
      {"WWW-Authenticate: Digest realm=\"r\", xrealm=\"no\", nonce=\"n\", snonce=m", 401, 0,
       kQuvHttpAuthDigest, "r", "n"},
      {"WWW-Authenticate: Digest realm=\"r\\\"x\\\\\", nonce=\"n\"", 401, 0, kQuvHttpAuthDigest,
       "r\"x\\", "n"},
      {"WWW-Authenticate: Digest realm = \"a,\\\"b\", nonce=n", 401, 0, kQuvHttpAuthDigest, "a,\"b",
       "n"},
      {"WWW-Authenticate: Digest realm=\"unterminated, nonce=\"n\"", 401, kQuvHttpErrorAuthScheme},
      {"WWW-Authenticate: Digest realm=\"line\r\n break\", nonce=n", 401, kQuvHttpErrorAuthScheme},
      // Every field and every challenge of a field: Digest over Basic over anything else.
      {"WWW-Authenticate: Negotiate\r\nWWW-Authenticate: Digest realm=\"d\", nonce=n", 401, 0,
       kQuvHttpAuthDigest, "d", "n"},
      {"WWW-Authenticate: Basic realm=\"b\"\r\nWWW-Authenticate: Digest realm=\"d\"", 401, 0,
       kQuvHttpAuthDigest, "d"},
      {"WWW-Authenticate: Basic realm=\"b\", Digest realm=\"d\", nonce=\"n\"", 401, 0,
       kQuvHttpAuthDigest, "d", "n"},
      {"WWW-Authenticate: Negotiate YWJj==, Basic realm=\"b\"", 401, 0, kQuvHttpAuthBasic, "b"},
      {"WWW-Authenticate: Newauth realm=\"apps\", type=1, title=\"Login to \\\"apps\\\"\", "
       "Basic realm=\"simple\"",
       401, 0, kQuvHttpAuthBasic, "simple"},
      {"WWW-Authenticate: Digest realm=\"s\", nonce=n, algorithm=SHA-256\r\n"
       "WWW-Authenticate: Basic realm=\"b\"",
       401, 0, kQuvHttpAuthBasic, "b"},
      {"WWW-Authenticate: Digest realm=\"s\", nonce=n, algorithm=SHA-256", 401, 0,
       kQuvHttpAuthDigest, "s", "n", "", "SHA-256"},
      {"Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: Basic realm=p\r\n"
       "Proxy-Authenticate: Digest realm=q, nonce=n",
       407, 0, kQuvHttpAuthProxyDigest, "q", "n"},
      // A scheme switched off yields to one switched on.
      {"WWW-Authenticate: Digest realm=\"d\", nonce=n, Basic realm=\"b\"", 401, 0,
       kQuvHttpAuthBasic, "b", "", "", "", 0, kQuvHttpAuthSchemeBasic},
      {"WWW-Authenticate: Digest realm=\"d\", nonce=n", 401, 0, kQuvHttpAuthDigest, "d", "n", "",
       "", 0, kQuvHttpAuthSchemeBasic},
  };
  auto text = [](const char* p, uint32_t n) { return std::string(p ? p : "", p ? n : 0); };
  for (const Case& c : cases) {
    std::string header = std::string("HTTP/1.1 ") + std::to_string(c.status) + " X\r\n" +
                         c.fields + "\r\n\r\n";
    QuvHttpAuthElement e{};
    std::string scratch(header.size(), '\0');
    ASSERT_EQ(_quvHttpParseAuth(&e, header.data(), unsigned(header.size()), c.status, c.schemes,
                                scratch.data()),
              c.result)
        << c.fields;
    if (c.result != 0) continue;
    EXPECT_EQ(e.type, c.type) << c.fields;
    EXPECT_EQ(text(e.realm, e.realmLen), c.realm) << c.fields;
    EXPECT_EQ(text(e.nonce, e.nonceLen), c.nonce) << c.fields;
    EXPECT_EQ(text(e.qop, e.qopLen), c.qop) << c.fields;
    EXPECT_EQ(text(e.algorithm, e.algorithmLen), c.algorithm) << c.fields;
    EXPECT_EQ(e.stale, c.stale) << c.fields;
  }
}

// The cache's block: written, read back into another context, and refused when damaged.
TEST_F(HttpAuthTest, ExportAndImport) {
  unsigned size = 0;
  ASSERT_EQ(quvHttpAuthCacheExport(ctx_, nullptr, 0, &size), 0);
  ASSERT_EQ(size, 9u);
  std::string empty(9, '\xAA');
  ASSERT_EQ(quvHttpAuthCacheExport(ctx_, empty.data(), 9, nullptr), 0);
  EXPECT_EQ(empty, std::string("\x01\x04\0\0\0\0\0\0\0", 9));
  EXPECT_EQ(quvHttpAuthCacheExport(ctx_, nullptr, 0, nullptr), kQuvHttpErrorInvalidArgument);

  // Two spaces: one the callback asked to save, one not.
  ScriptedServer server;
  for (const char* realm : {"kept", "not kept"})
    server.Add(Script()
                   .ReadRequest()
                   .Send(std::string("HTTP/1.1 401 No\r\nWWW-Authenticate: Digest realm=\"") +
                         realm + "\", nonce=\"n\", qop=auth\r\nContent-Length: 0\r\n\r\n")
                   .ReadRequest()
                   .Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                   .Close());
  ASSERT_TRUE(server.Start());
  int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", server.port(), 1);
  Asked save;
  save.save = 1;
  EXPECT_EQ(Get(conn, "/dir/a", &save).status, 200);
  Asked noSave;
  EXPECT_EQ(Get(conn, "/other/b", &noSave).status, 200);

  ASSERT_EQ(quvHttpAuthCacheExport(ctx_, nullptr, 0, &size), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/dir/";
  // The fixed part, "kept" "auth" "n", the URL tag, the URL and its NUL, the end mark.
  ASSERT_EQ(size, 9u + 561 + 9 + 1 + url.size() + 1 + 1);
  std::string block(size, '\0');
  EXPECT_EQ(quvHttpAuthCacheExport(ctx_, block.data(), size - 1, nullptr),
            kQuvHttpErrorBufferTooSmall);
  ASSERT_EQ(quvHttpAuthCacheExport(ctx_, block.data(), size, nullptr), 0);
  const char* e = block.data() + 9;
  EXPECT_EQ(block.substr(5, 4), std::string("\x02\0\0\0", 4)) << "every entry counts";
  EXPECT_EQ(e[0], 2);
  EXPECT_EQ(std::string(e + 1, 16), Md5Binary("kept"));
  EXPECT_EQ(e[17], 3);
  EXPECT_EQ(std::string(e + 18), "user");
  EXPECT_EQ(e[274], 4);
  EXPECT_EQ(std::string(e + 275), "secret");
  EXPECT_EQ(e[531], 5);
  EXPECT_EQ(std::string(e + 533, 4), std::string("\x01\0\0\0", 4)) << "Digest";
  EXPECT_EQ(std::string(e + 537, 8), std::string("\x04\0\0\0\x04\0\0\0", 8));
  EXPECT_EQ(std::string(e + 561, 9), "keptauthn");
  EXPECT_EQ(e[570], 6);
  EXPECT_EQ(std::string(e + 571), url);
  EXPECT_EQ(uint8_t(block.back()), 0xFF);

  // Read into another context, the space answers without asking.
  int other = quvHttpInit(0, 0, 256 * 1024);
  ASSERT_GT(other, 0);
  ASSERT_EQ(quvHttpAuthCacheImport(other, block.data(), size), 0);
  int tmpl = quvHttpCreateTemplate(other, "ua/1", kQuvHttpVersion11, 0);
  server.Add(Script()
                 .ReadRequest()
                 .Send("HTTP/1.1 401 No\r\nWWW-Authenticate: Digest realm=\"kept\", nonce=\"m\", "
                       "qop=auth\r\nContent-Length: 0\r\n\r\n")
                 .ReadRequest()
                 .Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                 .Close());
  Asked none;
  none.answer = -1;
  EXPECT_EQ(Get(quvHttpCreateConnection(tmpl, "127.0.0.1", "http", server.port(), 1), "/dir/c",
                &none)
                .status,
            200);
  EXPECT_EQ(none.calls, 0);
  ASSERT_TRUE(server.WaitDone(3));
  EXPECT_NE(server.Received(2).find("username=\"user\""), std::string::npos);

  // Damaged blocks.
  auto with = [&](size_t at, std::string bytes) {
    std::string b = block;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  std::string hugeLength = with(9 + 537, "\xFF\xFF\xFF\xFF");
  std::string allHuge = block;
  for (int i = 0; i < 6; ++i) allHuge.replace(9 + 537 + 4 * i, 4, "\xFF\xFF\xFF\xFF");
  constexpr int32_t kAnyError = 1;
  struct Damaged {
    std::string bytes;
    int32_t result;
    const char* what;
  } damaged[] = {
      {with(0, "\x02"), kQuvHttpErrorInvalidArgument, "another format"},
      {block.substr(0, 8), kQuvHttpErrorBufferTooSmall, "shorter than its header"},
      {block.substr(0, size - 1), kQuvHttpErrorBufferTooSmall, "cut before its end"},
      {block.substr(0, 9 + 300), kQuvHttpErrorBufferTooSmall, "cut in its fixed part"},
      {with(9 + 17, "\x07"), kQuvHttpErrorInvalidArgument, "a tag"},
      {with(9 + 570, "\x07"), kQuvHttpErrorInvalidArgument, "the URL tag"},
      {with(size - 1, std::string(1, '\0')), kQuvHttpErrorInvalidArgument, "the end mark"},
      {hugeLength, kQuvHttpErrorBufferTooSmall, "a length beyond the block"},
      {allHuge, kQuvHttpErrorBufferTooSmall, "lengths whose sum wraps 32 bits"},
      {with(5, "\x04\0\0\0"), kQuvHttpErrorBufferTooSmall, "a count that fills the cache"},
      {with(5, "\xFF\xFF\xFF\xFF"), kQuvHttpErrorBufferTooSmall, "a count near 2^32"},
      {with(9 + 571 + url.find("/dir/"), "9"), kAnyError, "a URL that does not parse"},
      // A URL that the export could not write back: refused here, not on every later export.
      {block.substr(0, 9 + 571) + "http://" + std::string(kQuvHttpUriHostMax + 1, 'h') + "/dir/" +
           std::string("\0\xFF", 2),
       kQuvHttpErrorInvalidArgument, "a host above 255 characters"},
  };
  for (const Damaged& d : damaged) {
    int fresh = quvHttpInit(0, 0, 256 * 1024);
    ASSERT_GT(fresh, 0);
    int32_t rc = quvHttpAuthCacheImport(fresh, d.bytes.data(), unsigned(d.bytes.size()));
    if (d.result == kAnyError) {
      EXPECT_LT(rc, 0) << d.what;
    } else {
      EXPECT_EQ(rc, d.result) << d.what;
    }
    unsigned n = 0;
    EXPECT_EQ(quvHttpAuthCacheExport(fresh, nullptr, 0, &n), 0) << d.what;
    EXPECT_EQ(quvHttpTerm(fresh), 0);
  }
  // What an import took exports again in a form it reads back, whatever the URL's scheme.
  {
    int first = quvHttpInit(0, 0, 256 * 1024), second = quvHttpInit(0, 0, 256 * 1024);
    std::string odd = with(9 + 571, "\x8e\x8b\x8b\x8f");
    ASSERT_EQ(quvHttpAuthCacheImport(first, odd.data(), unsigned(odd.size())), 0);
    unsigned n = 0;
    ASSERT_EQ(quvHttpAuthCacheExport(first, nullptr, 0, &n), 0);
    std::string again(n, '\0');
    ASSERT_EQ(quvHttpAuthCacheExport(first, again.data(), n, nullptr), 0);
    EXPECT_EQ(uint8_t(again.back()), 0xFF);
    EXPECT_EQ(quvHttpAuthCacheImport(second, again.data(), n), 0);
    EXPECT_EQ(quvHttpTerm(first), 0);
    EXPECT_EQ(quvHttpTerm(second), 0);
  }
  EXPECT_EQ(quvHttpAuthCacheImport(other, nullptr, 9), kQuvHttpErrorInvalidArgument);
  EXPECT_EQ(quvHttpAuthCacheImport(other, block.data(), 0), kQuvHttpErrorInvalidArgument);
  EXPECT_EQ(quvHttpTerm(other), 0);
}

}  // namespace

namespace {

// Proxy credentials for plain http, where they ride on every request to the proxy.
TEST_F(HttpAuthTest, PlainRequestsThroughAGuardedProxy) {
  quvtest::Peer web;
  StartBasicWeb(&web);
  struct Case {
    bool digest;
    int type;
  } cases[] = {{false, kQuvHttpAuthProxyBasic}, {true, kQuvHttpAuthProxyDigest}};
  for (const Case& c : cases) {
    quvtest::Peer proxy;
    if (c.digest) {
      ASSERT_TRUE(proxy.StartApache(
          {"proxy", "proxy_http", "auth_digest", "authn_core", "authn_file", "authz_user"},
          "ProxyRequests On\n<Proxy *>\n AuthType Digest\n AuthName \"proxy realm\"\n"
          " AuthDigestProvider file\n AuthUserFile proxy.users\n Require valid-user\n</Proxy>\n"))
          << proxy.why();
      proxy.WriteFile("proxy.users",
                      "user:proxy realm:" + Md5Hex("user:proxy realm:secret") + "\n");
    } else {
      ASSERT_TRUE(proxy.StartTinyproxy("BasicAuth user secret")) << proxy.why();
    }
    int tmpl = quvHttpCreateTemplate(ctx_, "ua/1", kQuvHttpVersion11, 0);
    ASSERT_EQ(quvHttpSetProxy(tmpl, 1, kQuvHttpVersion11, "127.0.0.1", proxy.port()), 0);
    int conn = quvHttpCreateConnection(tmpl, "127.0.0.1", "http", web.port(), 1);
    Asked asked;
    Exchange x = Get(conn, "/open", &asked);
    EXPECT_EQ(x.status, 200) << c.digest << "\n" << proxy.Log();
    EXPECT_EQ(x.body, "open");
    EXPECT_EQ(asked.type, c.type);
    // Qualified: the next request carries them from the start.
    EXPECT_EQ(Get(conn, "/open", &asked).status, 200);
    EXPECT_EQ(asked.calls, 1);
    ASSERT_EQ(quvHttpAuthCacheFlush(ctx_), 0);
  }
}

}  // namespace

namespace {

const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
std::string Challenge(int status, const char* realm) {
  return std::string("HTTP/1.1 ") + std::to_string(status) + " No\r\n" +
         (status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate") + ": Basic realm=\"" + realm +
         "\"\r\nContent-Length: 0\r\n\r\n";
}
// The requests of what one connection received, each up to its blank line.
std::vector<std::string> Heads(const std::string& all) {
  std::vector<std::string> heads;
  for (size_t at = 0, end; (end = all.find("\r\n\r\n", at)) != std::string::npos; at = end + 4)
    heads.push_back(all.substr(at, end + 4 - at));
  return heads;
}

// The cache keeps each space's credentials to it: a scheme, a proxy, a realm of its own each
// ask the callback afresh, and nothing is sent ahead to them.
TEST_F(HttpAuthTest, CredentialsAnswerOnlyTheirOwnSpace) {
  // One port: first TLS (the https space), then plain http.
  ASSERT_TRUE(ssl_test::Certs().ok) << ssl_test::Certs().error;
  ssl_test::InstallCaList(root_, {{1, 0x01, "ca"}});
  quvtest::ServerTls tls;
  tls.cert_file = ssl_test::Certs().Path("server-chain.pem");
  tls.key_file = ssl_test::Certs().Path("server.key");
  ScriptedServer server;
  server.Add(Script()
                 .StartTls(tls)
                 .ReadRequest()
                 .Send(Challenge(401, "r"))
                 .ReadRequest()
                 .Send(kOk)
                 .ReadRequest()
                 .Send(kOk)
                 .Close());
  server.Add(Script().ReadRequest().Send(Challenge(401, "r")).ReadRequest().Send(kOk).Close());
  ASSERT_TRUE(server.Start());
  int ssl = quvSslInit(512 * 1024);
  ASSERT_GT(ssl, 0);
  int ctx = quvHttpInit(0, ssl, 1024 * 1024);
  ASSERT_GT(ctx, 0);
  int tmpl = quvHttpCreateTemplate(ctx, "ua/1", kQuvHttpVersion11, 0);
  Asked asked;
  int secure = quvHttpCreateConnection(tmpl, "127.0.0.1", "https", server.port(), 1);
  EXPECT_EQ(Get(secure, "/a", &asked).status, 200);
  EXPECT_EQ(Get(secure, "/a", &asked).status, 200);  // qualified: sent ahead
  int plain = quvHttpCreateConnection(tmpl, "127.0.0.1", "http", server.port(), 1);
  EXPECT_EQ(Get(plain, "/a", &asked).status, 200);
  EXPECT_EQ(asked.calls, 2) << "asked again for the http space";
  ASSERT_TRUE(server.WaitDone(2));
  std::vector<std::string> secureHeads = Heads(server.Received(0));
  ASSERT_EQ(secureHeads.size(), 3u);
  EXPECT_EQ(Field(secureHeads[2], "Authorization"), "Basic dXNlcjpzZWNyZXQ=");
  std::vector<std::string> plainHeads = Heads(server.Received(1));
  ASSERT_EQ(plainHeads.size(), 2u);
  EXPECT_EQ(Field(plainHeads[0], "Authorization"), "") << "nothing ahead to http";
  EXPECT_EQ(quvHttpTerm(ctx), 0);
  EXPECT_EQ(quvSslTerm(ssl), 0);

  // A proxy's credentials, qualified, never answer its host as a server. (Without a
  // Proxy-Connection field each answer of the proxy ends its connection.)
  ScriptedServer proxy;
  proxy.Add(Script().ReadRequest().Send(Challenge(407, "r")).Close());
  proxy.Add(Script().ReadRequest().Send(kOk).Close());
  proxy.Add(Script().ReadRequest().Send(Challenge(401, "r")).ReadRequest().Send(kOk).Close());
  ASSERT_TRUE(proxy.Start());
  int viaProxy = quvHttpCreateTemplate(ctx_, "ua/1", kQuvHttpVersion11, 0);
  ASSERT_EQ(quvHttpSetProxy(viaProxy, 1, kQuvHttpVersion11, "127.0.0.1", proxy.port()), 0);
  Asked proxyAsked;
  int through = quvHttpCreateConnection(viaProxy, "127.0.0.1", "http", 9, 1);  // never reached
  EXPECT_EQ(Get(through, "/x", &proxyAsked).status, 200);
  EXPECT_EQ(proxyAsked.type, kQuvHttpAuthProxyBasic);
  int direct = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", proxy.port(), 1);
  EXPECT_EQ(Get(direct, "/x", &proxyAsked).status, 200);
  EXPECT_EQ(proxyAsked.calls, 2);
  EXPECT_EQ(proxyAsked.type, kQuvHttpAuthBasic);
  ASSERT_TRUE(proxy.WaitDone(3));
  EXPECT_EQ(Field(proxy.Received(1), "Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");
  std::vector<std::string> directHeads = Heads(proxy.Received(2));
  ASSERT_EQ(directHeads.size(), 2u);
  EXPECT_EQ(Field(directHeads[0], "Authorization"), "");
  EXPECT_EQ(Field(directHeads[0], "Proxy-Authorization"), "");

  // A second realm under the same folder is a space of its own.
  ScriptedServer realms;
  realms.Add(Script()
                 .ReadRequest()
                 .Send(Challenge(401, "one"))
                 .ReadRequest()
                 .Send(kOk)
                 .ReadRequest()
                 .Send(Challenge(401, "two"))
                 .ReadRequest()
                 .Send(kOk)
                 .Close());
  ASSERT_TRUE(realms.Start());
  int folder = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", realms.port(), 1);
  Asked one;
  one.pass = "first";
  EXPECT_EQ(Get(folder, "/dir/a", &one).status, 200);
  Asked two;
  two.pass = "second";
  EXPECT_EQ(Get(folder, "/dir/b", &two).status, 200);
  EXPECT_EQ(two.calls, 1);
  EXPECT_EQ(two.realm, "two");
  ASSERT_TRUE(realms.WaitDone(1));
  std::vector<std::string> realmHeads = Heads(realms.Received(0));
  ASSERT_EQ(realmHeads.size(), 4u);
  EXPECT_EQ(Field(realmHeads[3], "Authorization"), "Basic dXNlcjpzZWNvbmQ=");  // user:second
}

}  // namespace
