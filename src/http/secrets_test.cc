// What a context leaves in memory. Requests carry credentials every way a caller can give them
// (a Basic login answered through the callback, URL user information, fields the caller sets, a
// token in the query, credentials dropped by a redirect to another origin) to nginx; then the
// requests, connections and template are deleted and the context ended. Just before its block
// goes back to the process heap, no byte of it may hold a credential, a value made from one or
// the token, in any block, freed or not; and once it goes back, all of it is zero. The heap is
// built here in its own mode, so that every block of the context lies inside that one block.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <string>
#include <vector>

#include "http/http_test_fixture.h"
#include "http/memory_end_probe.h"
#include "tests/support/peers.h"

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

constexpr char kPassword[] = "s3cret-Pa55";
constexpr char kUrlPassword[] = "URLPASS-33";
constexpr char kRedirectPassword[] = "REDIRPASS-44";
constexpr char kBearer[] = "BEARER-7c1e0f";
constexpr char kProxyCredential[] = "PROXYCRED-9a0b";
constexpr char kCookie[] = "COOKIE-5d2f6e";
constexpr char kToken[] = "TOKEN-in-query-91";

int AnswerLogin(int, QuvHttpAuthType, const char*, char* user, char* password, int, unsigned char**,
                unsigned*, int*, void*) {
  snprintf(user, 256, "user");
  snprintf(password, 256, "%s", kPassword);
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
      "location /q/ { auth_basic \"the realm\"; auth_basic_user_file users; }\n"
      "location = /go { return 302 " +
          there + "; }\n",
      "log_format auth '$status $uri $args $http_authorization $http_proxy_authorization "
      "$http_cookie';"))
      << web.why();
  web.WriteFile(
      "users", std::string("user:{PLAIN}") + kPassword + "\nurluser:{PLAIN}" + kUrlPassword + "\n");
  web.WriteFile("www/p/doc", "protected");
  web.WriteFile("www/q/doc", "protected");
  web.WriteFile("www/open", "open");

  int ctx = quvHttpInit(0, 0, 512 * 1024);
  ASSERT_GT(ctx, 0);
  int tmpl = quvHttpCreateTemplate(ctx, "ua/1", kQuvHttpVersion11, 0);
  int conn = quvHttpCreateConnection(tmpl, "127.0.0.1", "http", web.port(), 1);
  ASSERT_GT(conn, 0);
  std::string base = "127.0.0.1:" + std::to_string(web.port());

  // A Basic login: 401, then the callback's credentials.
  EXPECT_EQ(Get(conn, "/p/doc", {}, AnswerLogin).status, 200);
  // Fields of the caller, and a token in the query.
  EXPECT_EQ(Get(conn, std::string("/open?access_token=") + kToken,
                {{"Authorization", std::string("Bearer ") + kBearer},
                 {"Proxy-Authorization", std::string("Basic ") + kProxyCredential},
                 {"Cookie", std::string("sid=") + kCookie}})
                .status,
            200);
  // The URL's user information, answering the challenge (in a folder of its own, where nothing
  // is sent ahead).
  EXPECT_EQ(Get(conn, "http://urluser:" + std::string(kUrlPassword) + "@" + base + "/q/doc").status,
            200);
  // The URL's user information, dropped when the redirect leaves for another origin.
  httptest::Exchange moved =
      Get(conn, "http://ruser:" + std::string(kRedirectPassword) + "@" + base + "/go");
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, "open");
  EXPECT_EQ(quvHttpDeleteConnection(conn), 0);
  EXPECT_EQ(quvHttpDeleteTemplate(tmpl), 0);

  // Everything was sent as given.
  web.Stop();
  std::ifstream in(web.dir() + "/req.log");
  std::vector<std::string> log;
  for (std::string line; std::getline(in, line);) log.push_back(line);
  std::string basic = "Basic " + Base64(std::string("user:") + kPassword);
  std::string urlBasic = "Basic " + Base64(std::string("urluser:") + kUrlPassword);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "401 /p/doc - - - -",
                     "200 /p/doc - " + basic + " - -",
                     std::string("200 /open access_token=") + kToken + " Bearer " + kBearer +
                         " Basic " + kProxyCredential + " sid=" + kCookie,
                     "401 /q/doc - - - -",
                     "200 /q/doc - " + urlBasic + " - -",
                     "302 /go - - - -",
                 }));

  // The User-Agent value is a field the library frees without wiping.
  httptest::MemoryEndProbe probe({kPassword, Base64(std::string("user:") + kPassword), kUrlPassword,
                                  Base64(std::string("urluser:") + kUrlPassword), kRedirectPassword,
                                  kBearer, kProxyCredential, kCookie, kToken},
                                 "libhttp/");
  EXPECT_EQ(quvHttpTerm(ctx), 0);
  EXPECT_EQ(probe.Ends(), 1);
  EXPECT_EQ(probe.EndsWithMarker(), 1) << "the block searched is the one the heap used";
  EXPECT_EQ(probe.Found(), std::vector<std::string>{}) << "left in the context's memory";
  EXPECT_TRUE(probe.ZeroAfterWipe()) << "the block went back to the process heap unwiped";
}

}  // namespace
