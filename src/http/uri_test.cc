// URI routines: escape, unescape, parse, build, sweep, merge, copy and the scheme tables, each
// as a table of cases, and parse/build against libcurl's URL API on a corpus of URLs.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/http_internal.h"
#include "http/quv_http.h"

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kBadUri = kQuvHttpErrorMalformedUri;
constexpr int32_t kInvalid = kQuvHttpErrorInvalidArgument;
constexpr int32_t kShort = kQuvHttpErrorNoMemory;

// Runs one text-producing call through the size query and a full call, and checks that both
// agree and that a buffer one byte short is refused.
template <typename Call>
std::string SizedCall(Call call, int32_t* rc) {
  unsigned need = 0;
  *rc = call(nullptr, &need, 0);
  if (*rc != kOk) return {};
  std::vector<char> out(need + 16, '\x55');
  unsigned again = 0;
  *rc = call(out.data(), &again, need);
  EXPECT_EQ(again, need);
  if (*rc != kOk) return {};
  if (need > 1) {
    std::vector<char> small(need, '\x55');
    EXPECT_EQ(call(small.data(), nullptr, need - 1), kShort);
  }
  EXPECT_EQ(call(nullptr, nullptr, 0), kInvalid) << "neither output nor require";
  return out.data();
}

TEST(UriTest, EscapeAndUnescape) {
  struct Case {
    bool escape;
    const char* in;
    int32_t rc;
    const char* out;
  } cases[] = {
      {true, "a b+c~", kOk, "a%20b%2Bc~"},
      {true, "", kOk, ""},
      {true, "AZaz09-._~", kOk, "AZaz09-._~"},
      {true, "/?#[]@!$&'()*,;=:%", kOk, "%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2C%3B%3D%3A%25"},
      {true, "\x7f\x80\xff", kOk, "%7F%80%FF"},
      {false, "%4a%4A+", kOk, "JJ+"},
      {false, "a%20b%2Bc~", kOk, "a b+c~"},
      {false, "", kOk, ""},
      {false, "%4", kBadUri, nullptr},
      {false, "%G1", kBadUri, nullptr},
      {false, "abc%", kBadUri, nullptr},
      {false, "%%41", kBadUri, nullptr},
  };
  for (const auto& c : cases) {
    int32_t rc;
    std::string out = SizedCall(
        [&](char* o, unsigned* r, unsigned p) {
          return c.escape ? quvHttpUriEscape(o, r, p, c.in) : quvHttpUriUnescape(o, r, p, c.in);
        },
        &rc);
    EXPECT_EQ(rc, c.rc) << c.in;
    if (c.out) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
  unsigned need = 0;
  EXPECT_EQ(quvHttpUriEscape(nullptr, &need, 0, "a b+c~"), kOk);
  EXPECT_EQ(need, 11u);
  EXPECT_EQ(quvHttpUriEscape(nullptr, &need, 0, nullptr), kInvalid);
  EXPECT_EQ(quvHttpUriUnescape(nullptr, &need, 0, nullptr), kInvalid);
  // A malformed escape writes nothing, even with room.
  char buf[16] = "untouched";
  EXPECT_EQ(quvHttpUriUnescape(buf, nullptr, sizeof buf, "ok%zz"), kBadUri);
  EXPECT_STREQ(buf, "untouched");
}

struct Parsed {
  int32_t opaque;
  const char *scheme, *user, *password, *host;
  unsigned port;
  const char *path, *query, *fragment;
};

TEST(UriTest, Parse) {
  struct Case {
    const char* url;
    int32_t rc;
    Parsed p;
  } cases[] = {
      {"http://u:p:q@h:8080/a/./b/../c?x=1#top",
       kOk,
       {0, "http", "u", "p:q", "h", 8080, "/a/c", "?x=1", "#top"}},
      {"https://h", kOk, {0, "https", "", "", "h", 443, "", "", ""}},
      {"HTTP://h", kOk, {0, "HTTP", "", "", "h", 80, "", "", ""}},
      {"ftp://h", kOk, {0, "ftp", "", "", "h", 0, "", "", ""}},
      {"http://h:", kOk, {0, "http", "", "", "h", 80, "", "", ""}},
      {"http://h:/p", kOk, {0, "http", "", "", "h", 80, "/p", "", ""}},
      {"http://h:0/", kOk, {0, "http", "", "", "h", 0, "/", "", ""}},
      {"http://h:65535/", kOk, {0, "http", "", "", "h", 65535, "/", "", ""}},
      {"http://h:65536/", kBadUri, {}},
      {"http://h:123456/", kBadUri, {}},
      {"http://h:80?x", kBadUri, {}},
      {"http://h:80#f", kBadUri, {}},
      {"http://h:8x/", kBadUri, {}},
      {"http://h?x", kOk, {0, "http", "", "", "h", 80, "", "?x", ""}},
      {"http://h#f?g", kOk, {0, "http", "", "", "h", 80, "", "", "#f?g"}},
      {"x:u@h", kOk, {1, "x", "u", "", "h", 0, "", "", ""}},
      {"/index.html", kOk, {1, "", "", "", "", 0, "/index.html", "", ""}},
      {"http://[::1]/", kOk, {0, "http", "", "", "", 80, "[::1]/", "", ""}},
      {"http://.h/p", kOk, {0, "http", "", "", "", 80, ".h/p", "", ""}},
      {"http://@h/", kOk, {0, "http", "", "", "h", 80, "/", "", ""}},
      {"http://u@h/p@q", kOk, {0, "http", "u", "", "h", 80, "/p@q", "", ""}},
      {"https://a_b-c.d:443/x/../../y", kOk, {0, "https", "", "", "a_b-c.d", 443, "/y", "", ""}},
      // A scheme cannot begin with a digit: "1http" is the host, and ":" without digits the
      // default port (none without a scheme).
      {"1http://h/", kOk, {1, "", "", "", "1http", 0, "//h/", "", ""}},
      {"rel/path?q", kOk, {1, "", "", "", "rel", 0, "/path", "?q", ""}},
      {"", kOk, {1, "", "", "", "", 0, "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    unsigned need = 0;
    int32_t rc = quvHttpUriParse(nullptr, c.url, nullptr, &need, 0);
    ASSERT_EQ(rc, c.rc);
    if (rc != kOk) continue;
    std::vector<char> pool(need, '\x55');
    QuvHttpUriElement e;
    std::memset(&e, 0x55, sizeof e);
    ASSERT_EQ(quvHttpUriParse(&e, c.url, pool.data(), nullptr, need), kOk);
    EXPECT_EQ(e.opaque, c.p.opaque);
    EXPECT_STREQ(e.scheme, c.p.scheme);
    EXPECT_STREQ(e.username, c.p.user);
    EXPECT_STREQ(e.password, c.p.password);
    EXPECT_STREQ(e.hostname, c.p.host);
    EXPECT_EQ(e.port, c.p.port);
    EXPECT_STREQ(e.path, c.p.path);
    EXPECT_STREQ(e.query, c.p.query);
    EXPECT_STREQ(e.fragment, c.p.fragment);
    // Every string lies in the pool, and the pool is packed in the documented order.
    EXPECT_EQ(e.scheme, pool.data());
    EXPECT_EQ(e.username, e.scheme + std::strlen(e.scheme) + 1);
    EXPECT_EQ(e.fragment + std::strlen(e.fragment), pool.data() + need - 1);
    // One byte short of the pool is refused.
    if (need > 0) {
      std::vector<char> small(need - 1);
      EXPECT_EQ(quvHttpUriParse(&e, c.url, small.data(), nullptr, need - 1), kShort);
    }
  }
  QuvHttpUriElement e;
  char pool[8];
  EXPECT_EQ(quvHttpUriParse(&e, nullptr, pool, nullptr, sizeof pool), kBadUri);
  EXPECT_EQ(quvHttpUriParse(nullptr, "http://h/", pool, nullptr, sizeof pool), kInvalid)
      << "size-only without require";
}

// Parses url into *pool and returns the element.
QuvHttpUriElement ParseInto(const char* url, std::vector<char>* pool) {
  unsigned need = 0;
  EXPECT_EQ(quvHttpUriParse(nullptr, url, nullptr, &need, 0), kOk) << url;
  pool->assign(need, 0);
  QuvHttpUriElement e{};
  EXPECT_EQ(quvHttpUriParse(&e, url, pool->data(), nullptr, need), kOk) << url;
  return e;
}

TEST(UriTest, Build) {
  struct Case {
    const char* url;
    uint16_t port;  // replaces the parsed port when not 0
    unsigned option;
    const char* out;
  } cases[] = {
      {"http://h:80/p", 0, 0x0F, "http://h/p"},
      {"http://h:80/p", 8080, 0x0F, "http://h:8080/p"},
      {"https://h:443/p", 0, 0x0F, "https://h/p"},
      {"https://h:80/p", 0, 0x0F, "https://h:80/p"},
      {"http://h/p?q#f", 0, 0x08, "///p"},  // "//" always for a non-opaque element
      {"http://h/p?q#f", 0, 0xC8, "///p?q#f"},
      {"/p?q#f", 0, 0xC8, "/p?q#f"},
      {"http://u:pw@h:81/p?q#f", 0, 0xFF, "http://u:pw@h:81/p?q#f"},
      {"http://u:pw@h/p", 0, 0x3F, "http://u:pw@h/p"},
      {"http://u:pw@h/p", 0, 0x2F, "http://:pw@h/p"},
      {"http://u:pw@h/p", 0, 0x1F, "http://u@h/p"},
      {"x:h", 0, 0x06, "h"},
      {"ftp://h:21/", 0, 0x07, "ftp://h:21"},
      {"http://h:0/p", 0, 0x0F, "http://h:0/p"},  // not the default port: written
      {"x:h", 0, 0x07, "x:h"},                    // 0, the default of a scheme without one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<char> pool;
    QuvHttpUriElement e = ParseInto(c.url, &pool);
    if (c.port) e.port = c.port;
    int32_t rc;
    std::string out = SizedCall(
        [&](char* o, unsigned* r, unsigned p) { return quvHttpUriBuild(o, r, p, &e, c.option); },
        &rc);
    EXPECT_EQ(rc, kOk);
    EXPECT_EQ(out, c.out) << "option " << std::hex << c.option;
  }
  unsigned need = 0;
  EXPECT_EQ(quvHttpUriBuild(nullptr, &need, 0, nullptr, 0xFF), kBadUri);
  // The size counts an empty scheme's ':' (it is not written): the need is an upper bound.
  QuvHttpUriElement empty{};
  empty.scheme = "";
  empty.opaque = 1;
  EXPECT_EQ(quvHttpUriBuild(nullptr, &need, 0, &empty, 0x01), kOk);
  EXPECT_EQ(need, 2u);
}

TEST(UriTest, OverlongComponentsAreRefusedNotCut) {
  std::string host(kQuvHttpUriHostMax, 'h'), path = "/" + std::string(kQuvHttpUriPathMax - 1, 'p');
  QuvHttpUriElement e{};
  e.scheme = "http";
  e.hostname = host.c_str();
  e.path = path.c_str();
  unsigned need = 0;
  EXPECT_EQ(quvHttpUriBuild(nullptr, &need, 0, &e, 0xFF), kOk) << "at the limits";
  std::string longer_host = host + "h", longer_path = path + "p", user(kQuvHttpUriUserMax + 1, 'u'),
              scheme(kQuvHttpUriSchemeMax + 1, 's');
  for (int which = 0; which < 4; ++which) {
    QuvHttpUriElement bad = e;
    if (which == 0) bad.hostname = longer_host.c_str();
    if (which == 1) bad.path = longer_path.c_str();
    if (which == 2) bad.username = user.c_str();
    if (which == 3) bad.scheme = scheme.c_str();
    EXPECT_EQ(quvHttpUriBuild(nullptr, &need, 0, &bad, 0xFF), kInvalid) << which;
  }
  std::string base = "http://h/" + std::string(kQuvHttpUriPathMax, 'a');
  EXPECT_EQ(quvHttpUriMerge(nullptr, base.c_str(), "x", &need, 0, 0), kInvalid);
  // The size query fails as the full call would: here a host above 255 characters.
  std::string long_host = "u:q" + std::string(300, '.');
  EXPECT_EQ(quvHttpUriMerge(nullptr, long_host.c_str(), "x", &need, 0, 0), kInvalid);
  EXPECT_EQ(quvHttpUriMerge(nullptr, long_host.c_str(), "//o/x", &need, 0, 0), kOk)
      << "a reference with its own authority takes nothing of the base";
  // A new path above the limit once the reference is added.
  std::string half = "http://h/" + std::string(9000, 'a') + "/b";
  EXPECT_EQ(quvHttpUriMerge(nullptr, half.c_str(), std::string(8000, 'r').c_str(), &need, 0, 0),
            kInvalid);
  EXPECT_EQ(
      quvHttpUriMerge(nullptr, half.c_str(), ("/" + std::string(8000, 'r')).c_str(), &need, 0, 0),
      kOk);
}

// What parse accepts, build writes (every component), and the text parses back to the same
// components; what cannot come back the same is refused, a component above its limit with the
// code that build refuses it with.
TEST(UriTest, ParseAndBuildReadBack) {
  const std::string host256(kQuvHttpUriHostMax + 1, 'h'), user257(kQuvHttpUriUserMax + 1, 'u');
  const std::string path = "/" + std::string(kQuvHttpUriPathMax - 1, 'p');
  struct Case {
    std::string url;
    int32_t rc;
  } cases[] = {
      {"http://u:p:q@h:8080/a/./b/../c?x=1#top", kOk},
      {"http://h:0/", kOk},  // written back with its port 0, not as the default 80
      {"ftp://h:0/", kOk},
      {"x:u@h", kOk},
      {"1http://h/", kOk},
      {"http://@h/", kOk},
      {"http://u:@h/", kOk},
      {"http://:@/x", kOk},
      {"http::81//a", kOk},
      {"//h/p", kOk},
      {"http://h!x", kOk},
      {"a_b:81/x", kOk},
      {"", kOk},
      // Written back without anything between the scheme and the path, "//" names a host.
      {"http:://a/b", kBadUri},
      {"http::@//a/b", kBadUri},
      {"http::80//a", kBadUri},
      {"http:/..//a", kBadUri},
      {"http:/.//a/b", kBadUri},
      {":0//x", kBadUri},
      // Written back without its empty user information, the path's '@' ends one.
      {"http://@h~@x", kBadUri},
      {"http://@@x", kBadUri},
      // Written back without its empty user information, the text begins with a scheme.
      {"@h:81/", kBadUri},
      {":@h:81/x", kBadUri},
      {"@.a:b", kBadUri},
      // No empty scheme: ':' without digits before anything but the end or '/' is no port.
      {":x", kBadUri},
      // The limits of build.
      {"http://" + host256.substr(1) + "/", kOk},
      {"http://" + host256 + "/", kInvalid},
      {"http://" + user257.substr(1) + ":" + user257.substr(1) + "@h/", kOk},
      {"http://" + user257 + "@h/", kInvalid},
      {"http://u:" + user257 + "@h/", kInvalid},
      {"http://h" + path, kOk},
      {"http://h" + path + "p", kInvalid},
      {"http://h/./" + path.substr(1), kOk},  // the limit is the swept path's
      {"http://h/?" + std::string(kQuvHttpUriPathMax, 'q'), kInvalid},
      {"http://h/#" + std::string(kQuvHttpUriPathMax, 'f'), kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 60));
    unsigned need = 0;
    int32_t rc = quvHttpUriParse(nullptr, c.url.c_str(), nullptr, &need, 0);
    ASSERT_EQ(rc, c.rc) << "size query";
    std::vector<char> pool(need + 1);
    QuvHttpUriElement e{};
    ASSERT_EQ(quvHttpUriParse(&e, c.url.c_str(), pool.data(), nullptr, unsigned(pool.size())), c.rc)
        << "full call";
    if (rc != kOk) continue;
    std::string text = SizedCall(
        [&](char* o, unsigned* r, unsigned p) { return quvHttpUriBuild(o, r, p, &e, 0xFF); }, &rc);
    ASSERT_EQ(rc, kOk);
    std::vector<char> again_pool;
    QuvHttpUriElement again = ParseInto(text.c_str(), &again_pool);
    EXPECT_EQ(again.opaque, e.opaque) << text;
    EXPECT_STREQ(again.scheme, e.scheme) << text;
    EXPECT_STREQ(again.username, e.username) << text;
    EXPECT_STREQ(again.password, e.password) << text;
    EXPECT_STREQ(again.hostname, e.hostname) << text;
    EXPECT_EQ(again.port, e.port) << text;
    EXPECT_STREQ(again.path, e.path) << text;
    EXPECT_STREQ(again.query, e.query) << text;
    EXPECT_STREQ(again.fragment, e.fragment) << text;
  }
}

TEST(UriTest, Sweep) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/b/../../../c", "/c"},
      {"/a/b/..", "/a/b/.."},
      {"a/../b", "a/../b"},
      {"/a/./b/../c", "/a/c"},
      {"/./././x", "/x"},
      {"//x", "//x"},
      {"/a//../b", "/a/b"},
      {"/..", "/.."},
      {"/../", "/"},
      {"/", "/"},
      {"/a/.", "/a/."},
      {"/a/b/../", "/a/"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/../c", "/a/c"},
  };
  for (const auto& c : cases) {
    char out[64];
    std::memset(out, 0x55, sizeof out);
    ASSERT_EQ(quvHttpUriSweepPath(out, c.in, unsigned(std::strlen(c.in) + 1)), kOk);
    EXPECT_STREQ(out, c.out) << c.in;
    char inplace[64];
    std::strcpy(inplace, c.in);
    ASSERT_EQ(quvHttpUriSweepPath(inplace, inplace, unsigned(std::strlen(c.in) + 1)), kOk);
    EXPECT_STREQ(inplace, c.out) << "in place: " << c.in;
  }
  char out[4] = "xyz";
  EXPECT_EQ(quvHttpUriSweepPath(out, "/a", 0), kOk);
  EXPECT_STREQ(out, "xyz") << "size 0 does nothing";
  EXPECT_EQ(quvHttpUriSweepPath(nullptr, "/a", 3), kInvalid);
  EXPECT_EQ(quvHttpUriSweepPath(out, nullptr, 3), kInvalid);
}

TEST(UriTest, Merge) {
  struct Case {
    const char* base;
    const char* rel;
    int32_t rc;
    const char* out;
  } cases[] = {
      {"http://h/dir/page?q", "sub/x?y", kOk, "http://h/dir/sub/x?y"},
      {"http://h/dir/page?q", "/root", kOk, "http://h/root"},
      {"http://h/dir/page?q", "//other/p", kOk, "//other/p"},
      {"http://h/dir/page?q", "?z", kOk, "http://h/dir/?z"},
      {"http://h/dir/page", "../x", kOk, "http://h/dir/../x"},  // not swept
      {"http://h", "x", kOk, "http://h/x"},
      {"https://u:p@h:8443/a/b#f", "c#g", kOk, "https://u:p@h:8443/a/c#g"},
      {"http://h:80/a/./b/c", "d", kOk, "http://h/a/b/d"},  // the base path is swept
      {"http://h/a/b/../../../c/./p", "x", kOk, "http://h/c/x"},
      {"http://h//a/.", "x", kOk, "http://h//a/x"},
      {"x:h", "y", kOk, "x:h/y"},
      {"http://h/a", "https://o/p", kOk, "https://o/p"},
      {"http://h:99999/", "x", kBadUri, nullptr},
      {"http://h/", "http://o:99999/", kBadUri, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.rel);
    unsigned need = 0;
    int32_t rc = quvHttpUriMerge(nullptr, c.base, c.rel, &need, 0, 0);
    ASSERT_EQ(rc, c.rc);
    if (rc != kOk) continue;
    EXPECT_EQ(
        need, 0u + [&] {
          unsigned pool = 0;
          quvHttpUriParse(nullptr, c.base, nullptr, &pool, 0);
          return pool + 2 * unsigned(std::strlen(c.base) + std::strlen(c.rel)) + 2;
        }());
    std::vector<char> out(need, '\x55');
    unsigned got = 0;
    ASSERT_EQ(quvHttpUriMerge(out.data(), c.base, c.rel, &got, need, 0), kOk);
    EXPECT_STREQ(out.data(), c.out);
    EXPECT_EQ(quvHttpUriMerge(out.data(), c.base, c.rel, nullptr, need - 1, 0), kShort);
  }
  unsigned need;
  EXPECT_EQ(quvHttpUriMerge(nullptr, "http://h/", "x", &need, 0, 1), kInvalid) << "option";
  EXPECT_EQ(quvHttpUriMerge(nullptr, nullptr, "x", &need, 0, 0), kInvalid);
  EXPECT_EQ(quvHttpUriMerge(nullptr, "http://h/", nullptr, &need, 0, 0), kInvalid);
}

TEST(UriTest, Copy) {
  std::vector<char> pool;
  QuvHttpUriElement src = ParseInto("https://u:p@h:8443/a/b?q#f", &pool);
  unsigned need = 0;
  ASSERT_EQ(quvHttpUriCopy(nullptr, &src, nullptr, 0, &need), kOk);
  EXPECT_EQ(need,
            unsigned(std::strlen("https") + std::strlen("h") + std::strlen("/a/b") + 1 + 1 + 5));
  std::vector<char> copy_pool(need, '\x55');
  QuvHttpUriElement dst;
  std::memset(&dst, 0x55, sizeof dst);
  ASSERT_EQ(quvHttpUriCopy(&dst, &src, copy_pool.data(), need, nullptr), kOk);
  EXPECT_STREQ(dst.scheme, "https");
  EXPECT_STREQ(dst.hostname, "h");
  EXPECT_STREQ(dst.path, "/a/b");
  EXPECT_STREQ(dst.username, "u");
  EXPECT_STREQ(dst.password, "p");
  EXPECT_EQ(dst.port, 8443);
  EXPECT_EQ(dst.opaque, 0);
  EXPECT_EQ(dst.query, nullptr);
  EXPECT_EQ(dst.fragment, nullptr);
  EXPECT_EQ(dst.scheme, copy_pool.data()) << "scheme, host, path, user, password in order";
  EXPECT_EQ(dst.hostname, dst.scheme + 6);
  EXPECT_EQ(dst.path, dst.hostname + 2);
  // Too small: the element and the whole pool are cleared.
  std::vector<char> small(need - 1, '\x55');
  ASSERT_EQ(quvHttpUriCopy(&dst, &src, small.data(), need - 1, nullptr), kShort);
  EXPECT_EQ(dst.scheme, nullptr);
  EXPECT_EQ(dst.port, 0);
  for (char ch : small) EXPECT_EQ(ch, 0);
  // Absent texts become "".
  QuvHttpUriElement sparse{};
  sparse.hostname = "x";
  ASSERT_EQ(quvHttpUriCopy(&dst, &sparse, copy_pool.data(), need, nullptr), kOk);
  EXPECT_STREQ(dst.scheme, "");
  EXPECT_STREQ(dst.password, "");
  EXPECT_EQ(quvHttpUriCopy(&dst, nullptr, copy_pool.data(), need, nullptr), kBadUri);
  EXPECT_EQ(quvHttpUriCopy(nullptr, &src, nullptr, 0, nullptr), kInvalid);
}

TEST(UriTest, Schemes) {
  struct Case {
    const char* scheme;
    unsigned port;
    int32_t parse_rc;
    int number;
    int strtoi;
  } cases[] = {
      {"http", 80, kOk, 0, 0},
      {"HTTP", 80, kOk, 0, 0},
      {"https", 443, kOk, 1, -1},
      {"HTTPSX", 443, kQuvHttpErrorScheme, -1, -1},
      {"httpfoo", 80, kQuvHttpErrorScheme, -1, -1},
      {"ttp", 80, kQuvHttpErrorScheme, -1, -1},
      {"ftp", 0, kQuvHttpErrorScheme, -1, -1},
      {"", 0, kQuvHttpErrorScheme, -1, -1},
      {"htt", 0, kQuvHttpErrorScheme, -1, -1},
  };
  for (const auto& c : cases) {
    unsigned short port = 1;
    _set_default_port(c.scheme, &port);
    EXPECT_EQ(port, c.port) << c.scheme;
    int number = 7;
    EXPECT_EQ(_quvHttpParseScheme(c.scheme, &number), c.parse_rc) << c.scheme;
    EXPECT_EQ(number, c.number) << c.scheme;
    EXPECT_EQ(_quvHttpSchemeStrtoi(c.scheme), c.strtoi) << c.scheme;
  }
  unsigned short port = 1;
  _set_default_port(nullptr, &port);
  EXPECT_EQ(port, 0);
  int number = 7;
  EXPECT_EQ(_quvHttpParseScheme(nullptr, &number), kInvalid);
  EXPECT_EQ(number, -1);
  EXPECT_EQ(_quvHttpParseScheme("http", nullptr), kInvalid);
  EXPECT_EQ(_quvHttpSchemeStrtoi(nullptr), -1);
}

// libcurl's URL API reads the same URLs: scheme, user, password, host, port, path, query and
// fragment must agree, and our rebuild must be the text curl rebuilds. (curl keeps the path's
// dot segments only where we do too: the corpus has none.)
TEST(UriTest, AgreesWithLibcurl) {
  const char* corpus[] = {
      "http://cdn.example.com/pkg/UP0001-CUSA00001_00-GAME000000000000/file.pkg?sig=abc&t=1",
      "https://update.example.net:8443/list/v2/us/update.xml",
      "http://user:secret@proxy.example.org:3128/",
      "https://api.example.com/v1/items?id=42#section",
      "http://10.0.0.1:8080/a/b/c",
      "https://s3.example.com/bucket/key%20with%20space?x-amz=1",
  };
  for (const char* url : corpus) {
    SCOPED_TRACE(url);
    std::vector<char> pool;
    QuvHttpUriElement e = ParseInto(url, &pool);
    CURLU* h = curl_url();
    ASSERT_EQ(curl_url_set(h, CURLUPART_URL, url, 0), CURLUE_OK);
    auto part = [&](CURLUPart which, unsigned flags = 0) {
      char* v = nullptr;
      std::string s;
      if (curl_url_get(h, which, &v, flags) == CURLUE_OK && v) s = v;
      curl_free(v);
      return s;
    };
    EXPECT_EQ(e.scheme, part(CURLUPART_SCHEME));
    EXPECT_EQ(e.username, part(CURLUPART_USER));
    EXPECT_EQ(e.password, part(CURLUPART_PASSWORD));
    EXPECT_EQ(e.hostname, part(CURLUPART_HOST));
    EXPECT_EQ(std::to_string(e.port), part(CURLUPART_PORT, CURLU_DEFAULT_PORT));
    EXPECT_EQ(e.path, part(CURLUPART_PATH));
    std::string q = part(CURLUPART_QUERY), f = part(CURLUPART_FRAGMENT);
    EXPECT_EQ(e.query, q.empty() ? q : "?" + q);
    EXPECT_EQ(e.fragment, f.empty() ? f : "#" + f);
    unsigned need = 0;
    ASSERT_EQ(quvHttpUriBuild(nullptr, &need, 0, &e, 0xFF), kOk);
    std::vector<char> out(need);
    ASSERT_EQ(quvHttpUriBuild(out.data(), nullptr, need, &e, 0xFF), kOk);
    EXPECT_EQ(std::string(out.data()), part(CURLUPART_URL));
    curl_url_cleanup(h);
  }
}

}  // namespace
