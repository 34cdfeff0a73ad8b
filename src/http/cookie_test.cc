// The cookie jar: domains, what is stored and sent for which URL, the limits and their eviction
// order, the export block (its bytes pinned against an MD5 of OpenSSL's) and its import, the
// debug printout, and cookies on the wire with nginx and the callbacks (concurrent use is in
// concurrency_test.cc).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http/cookie_jar.h"
#include "http/http_test_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"
#include "tests/support/scripted_server.h"

namespace {

// Drives the cookie jar of the context ctx_ through its C API. The fixture's helpers turn each
// two-call function (ask the size, then fill a buffer) into a plain string, optional or set.
// Export blocks are built byte by byte with Le, Item and Block, so any change to the block layout
// or its MD5 digest shows up as a mismatch of whole strings. Table-driven tests flush the jar
// before each case and run their steps in order, moving the platform clock forward where a step
// asks, so lifetimes are checked without waiting. The wire tests reuse the same jar through
// connections made from tmpl_, against an nginx peer or a scripted server that records each
// request.
constexpr int32_t kInvalid = kQuvHttpErrorInvalidArgument;
constexpr int32_t kMismatch = kQuvHttpErrorHeaderArgument;
constexpr int32_t kTooLarge = kQuvHttpErrorBufferTooSmall;
// One second on the platform clock; kTick2100 uses the same scale, seconds times 1000000.
constexpr int64_t kSecond = 1000000;

// Returns the raw digest bytes rather than hex, because Block places them directly between the
// length and the body; for MD5 that is 16 bytes.
std::string Md5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

// Writes the low `bytes` bytes of v, lowest first. For example, Le(0x0102, 2) gives the bytes 02
// 01. Any higher bits are dropped.
std::string Le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += char(v >> (8 * i));
  return s;
}

// One item of an export record.
std::string Item(uint8_t tag, const std::string& data) {
  // An item is one tag byte, a two-byte little-endian length, then the data. For example, Item(3,
  // "sid") is the six bytes 03 03 00 's' 'i' 'd', and Item(0xFF, "") is just three bytes.
  return std::string(1, char(tag)) + Le(data.size(), 2) + data;
}

// A block is a four-byte little-endian body length, the 16-byte MD5 of the body, then the body
// itself. So Block("") is 20 bytes, which is the smallest well-formed block.
std::string Block(const std::string& body) {
  return Le(body.size(), 4) + Md5(body) + body;
}

// The tick of 2100-01-01 00:00:00 UTC.
constexpr QuvRtcTick kTick2100 = QUV_RTC_TICK_1970 + 4102444800ull * 1000000;
// Gives the same instant as kTick2100 as an expires attribute, so a cookie added with it exports
// with exactly that tick.
constexpr const char* kExpires2100 = "expires=Fri, 01 Jan 2100 00:00:00 GMT";

// Adds thin wrappers over the jar of the ctx_ provided by HttpContextTest. A failing call shows up
// as a gtest expectation failure rather than an abort, so one case can report several faults.
class HttpCookieTest : public httptest::HttpContextTest {
 protected:
  int32_t Add(const std::string& url, const std::string& cookie) {
    // A length of 0 passes the whole NUL-terminated text; StoredDomainAndPath shows that a nonzero
    // length cuts the text.
    return quvHttpAddCookie(ctx_, url.c_str(), cookie.c_str(), 0);
  }
  // The Cookie value for url, or none.
  std::optional<std::string> Get(const std::string& url) {
    unsigned need = 0;
    // The first call passes no buffer and only asks for the size. kQuvHttpErrorNotFound is the
    // normal "nothing to send" answer, so it is not treated as a failure.
    int32_t rc = quvHttpGetCookie(ctx_, url.c_str(), nullptr, &need, 0);
    if (rc == kQuvHttpErrorNotFound) return std::nullopt;
    EXPECT_EQ(rc, 0) << url;
    if (rc != 0) return std::nullopt;
    std::string out(need, '\0');
    EXPECT_EQ(quvHttpGetCookie(ctx_, url.c_str(), out.data(), nullptr, need), 0);
    // The size asked for can exceed the text: two extra bytes per cookie plus the terminator. For
    // "a=b" and "z=9", need is 11 while the written value is 8 bytes, so the string is trimmed at
    // the first NUL.
    out.resize(std::strlen(out.c_str()));
    return out;
  }
  // The cookie names sent to url, in any order.
  std::set<std::string> Names(const std::string& url) {
    // Splits the value on "; " and keeps the text before each '='. A pair without '=', such as
    // "flag", counts as a name in full. No Cookie value gives the empty set.
    std::set<std::string> names;
    std::optional<std::string> v = Get(url);
    for (size_t at = 0; v && at < v->size();) {
      size_t end = v->find("; ", at);
      if (end == std::string::npos) end = v->size();
      std::string pair = v->substr(at, end - at);
      names.insert(pair.substr(0, pair.find('=')));
      at = end + 2;
    }
    return names;
  }
  QuvHttpCookieStats Stats() {
    // Zero-initialised so that a failed call, already flagged by the EXPECT, returns all-zero
    // counters instead of garbage.
    QuvHttpCookieStats s{};
    EXPECT_EQ(quvHttpGetCookieStats(ctx_, &s), 0);
    return s;
  }
  std::string Export() {
    unsigned need = 0;
    // Same two-call pattern as Get: a null buffer and zero length report the needed size, then a
    // buffer of exactly that size must be filled completely.
    EXPECT_EQ(quvHttpCookieExport(ctx_, nullptr, 0, &need), 0);
    std::string block(need, '\0');
    unsigned got = 0;
    EXPECT_EQ(quvHttpCookieExport(ctx_, block.data(), need, &got), 0);
    EXPECT_EQ(got, need);
    return block;
  }
};

TEST(HttpCookieDomainTest, MinimumDomainAndDomainMatch) {
  struct {
    const char* text;
    const char* minimum;  // null: none
  } minimums[] = {
      {"a.example.com", "example.com"},
      {"example.com", "example.com"},
      {"a.b.xy.zz", "b.xy.zz"},
      {"b.xy.zz", "b.xy.zz"},
      {"xy.zz", nullptr},
      {"ab.com", "ab.com"},
      {"ab.COM", "ab.COM"},
      {"ab.coms", nullptr},
      {"x.ab.org", "ab.org"},
      {".example.com", "example.com"},
      {"a.example.com.", "example.com"},
      {"com", nullptr},
      {".com", nullptr},
      {"localhost", nullptr},
      {"", nullptr},
      {"10.0.0.1", "0.0.1"},
  };
  for (const auto& c : minimums) {
    size_t length = 0;
    const char* min = getMinimumDomain(c.text, std::strlen(c.text), &length);
    if (c.minimum == nullptr) {
      EXPECT_EQ(min, nullptr) << c.text;
    } else {
      ASSERT_NE(min, nullptr) << c.text;
      EXPECT_EQ(std::string(min, length), c.minimum) << c.text;
    }
  }

  // A domain with a leading dot matches itself and any name below it, ignoring case and a trailing
  // dot on the host. A domain without the dot matches only the same host. cmpDomainSuffix returns
  // 0 for a match.
  struct {
    const char* domain;
    const char* host;
    bool match;
  } matches[] = {
      {".example.com", "example.com", true},
      {".example.com", "a.example.com", true},
      {".example.com", "A.EXAMPLE.COM", true},
      {".example.com", "a.b.example.com.", true},
      {".example.com", "notexample.com", false},
      {".example.com", "example.org", false},
      {"example.com", "example.com", true},
      {"example.com", "a.example.com", false},
      {"10.0.0.1", "10.0.0.1", true},
      {".0.0.1", "10.0.0.1", false},
      {"0.0.1", "10.0.0.1", false},
      {"", "example.com", false},
      {".example.com", "", false},
  };
  for (const auto& m : matches)
    EXPECT_EQ(cmpDomainSuffix(m.domain, m.host) == 0, m.match) << m.domain << " " << m.host;

  // The bucket follows the domain match: every spelling of a domain lands where its hosts look.
  EXPECT_EQ(getCookieIndex(".example.com"), getCookieIndex("a.example.com"));
  // Case in the domain must not move a cookie to another bucket, or lookups from lowercase hosts
  // would miss it.
  EXPECT_EQ(getCookieIndex(".Example.COM"), getCookieIndex("b.example.com"));
  // The leading dot must not change the bucket either.
  EXPECT_EQ(getCookieIndex(".xy.zz"), getCookieIndex("xy.zz"));
}

// Steps against one jar: a cookie stored from a URL (with the add's result), or a lookup of the
// Cookie value for a URL (null: none is sent), after the clock moved on.
struct Step {
  // Each step is either an add, when setCookie is set, or a lookup, when it is null.
  const char* url;
  const char* setCookie;  // null: a lookup
  // Only read for an add; a lookup leaves it at 0.
  int32_t result;         // of the add
  // Only read for a lookup. Null means Get must find nothing, not that an empty value is sent.
  const char* expected;   // of a lookup
  // Applied before the step runs, so a lookup sees the clock after the advance.
  int64_t advanceSeconds = 0;
};
// An add step: no expected value and no clock movement.
Step Set(const char* url, const char* cookie, int32_t result = 0) {
  return {url, cookie, result, nullptr};
}
// A lookup step, optionally after moving the clock.
Step Sent(const char* url, const char* expected, int64_t advanceSeconds = 0) {
  return {url, nullptr, 0, expected, advanceSeconds};
}

TEST_F(HttpCookieTest, StoredAndSentByTheRules) {
  // Points worth noting in the cases below. "secure=1" is not the secure flag, and a leading
  // "secure" is the cookie's name. Path prefixes ignore case, and "/a/./b/../c" is stored as
  // "/a/c". A page "/dir/page" gets the default path "/dir/". Max-Age beats expires, and "60x"
  // still reads as 60. Longer paths come first in the Cookie value. The same name and path replace
  // each other. A cookie with no name is sent as its value alone.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"domain attribute",
       {Set("http://a.example.com/", "a=b; Domain=example.com; Path=/x"),
        Sent("http://example.com/x", "a=b"), Sent("http://b.example.com/x/y", "a=b"),
        Sent("http://a.example.com/y", nullptr), Sent("http://notexample.com/x", nullptr)}},
      {"minimum domain",
       {Set("http://a.example.com/", "a=1; Domain=com", kInvalid),
        Set("http://a.xy.zz/", "a=2; Domain=xy.zz", kInvalid),
        Set("http://a.example.com/", "a=3; Domain=example.com; Domain=com", kInvalid),
        Set("http://x.ab.com/", "a=4; Domain=ab.com"), Sent("http://ab.com/", "a=4"),
        Set("http://a.b.xy.zz/", "c=5; Domain=b.xy.zz"), Sent("http://q.b.xy.zz/", "c=5"),
        Sent("http://a.example.com/", nullptr)}},
      {"public suffixes",
       {Set("http://evil.com.au/", "a=1; Domain=com.au", kInvalid),
        Set("http://evil.org.uk/", "a=2; Domain=org.uk", kInvalid),
        Set("http://evil.net.cn/", "a=3; Domain=.net.cn", kInvalid),
        Set("http://evil.github.io/", "a=4; Domain=github.io", kInvalid),
        Sent("http://bank.com.au/", nullptr), Sent("http://bank.net.cn/", nullptr),
        Set("http://a.example.com.au/", "b=1; Domain=example.com.au"),
        Sent("http://b.example.com.au/", "b=1"), Sent("http://example.com.au/", "b=1"),
        // A host that is a public suffix may name itself: a cookie for that host alone.
        Set("http://com.au/", "c=1; Domain=.COM.AU"), Sent("http://com.au/", "c=1"),
        Sent("http://x.com.au/", nullptr), Sent("http://a.example.com.au/", "b=1")}},
      {"domain must cover the host",
       {Set("http://example.com/", "a=b; Domain=other.com", kMismatch),
        Set("http://example.com/", "a=b; Domain=a.example.com", kMismatch),
        Sent("http://a.example.com/", nullptr)}},
      {"host cookie covers the names below it",
       {Set("http://h.example.org/", "s=1"), Sent("http://h.example.org/", "s=1"),
        Sent("http://x.h.example.org/", "s=1"), Sent("http://example.org/", nullptr),
        Sent("http://xh.example.org/", nullptr)}},
      {"IP host",
       {Set("http://10.0.0.1/", "i=1"), Sent("http://10.0.0.1/", "i=1"),
        Sent("http://110.0.0.1/", nullptr), Sent("http://x.10.0.0.1/", nullptr),
        Set("http://10.0.0.1/", "i=2; Domain=0.0.1", kMismatch)}},
      {"secure",
       {Set("https://s.example.com/", "a=b; secure"), Sent("https://s.example.com/", "a=b"),
        Sent("http://s.example.com/", nullptr), Set("https://t.example.com/", "c=d; secure=1"),
        Sent("http://t.example.com/", "c=d"), Set("https://u.example.com/", "secure; e=f"),
        Sent("http://u.example.com/", nullptr), Set("https://v.example.com/", "g=h;SECURE"),
        Sent("http://v.example.com/", nullptr)}},
      {"Max-Age over expires on the clock",
       {Set("http://m.example.com/", "a=b; Max-Age=60; expires=Thu, 01 Jan 1970 00:00:00 GMT"),
        Set("http://m.example.com/", "c=d; expires=Thu, 01 Jan 1970 00:00:00 GMT; max-age=60x"),
        Sent("http://m.example.com/", "c=d; a=b"), Sent("http://m.example.com/", "c=d; a=b", 30),
        Sent("http://m.example.com/", nullptr, 31)}},
      {"lifetimes",
       {Set("http://l.example.com/", "a=1; Max-Age=-1"),
        Set("http://l.example.com/", "b=2; Max-Age=0"),
        Set("http://l.example.com/", "c=3; expires=Thu, 01 Jan 1970 00:00:00 GMT"),
        Set("http://l.example.com/", "d=4; Max-Age=abc; expires=Thu, 01 Jan 1970 00:00:00 GMT"),
        Set("http://l.example.com/", "e=5; expires=Fri, 01 Jan 2100 00:00:00 GMT"),
        Set("http://l.example.com/", "f=6; Max-Age=99999999999999999999999"),
        Sent("http://l.example.com/", "e=5; f=6")}},
      {"path prefixes",
       {Set("http://p.example.com/", "a=b; Path=/foo"), Sent("http://p.example.com/foobar", "a=b"),
        Sent("http://p.example.com/FOO/x", "a=b"), Sent("http://p.example.com/fo", nullptr),
        Set("http://q.example.com/dir/page", "c=d"), Sent("http://q.example.com/dir/x", "c=d"),
        Sent("http://q.example.com/other", nullptr),
        Set("http://r.example.com/", "e=f; Path=/a/./b/../c"),
        Sent("http://r.example.com/a/c/x", "e=f"), Sent("http://r.example.com/a/b", nullptr)}},
      {"order of the Cookie value",
       {Set("http://o.example.com/", "a=1; Path=/"), Set("http://o.example.com/", "b=2; Path=/x/y"),
        Set("http://o.example.com/", "c=3; Path=/x"),
        Sent("http://o.example.com/x/y/z", "b=2; c=3; a=1"),
        Set("http://o.example.com/", "d=4; Domain=example.com; Path=/q"),
        Set("http://o.example.com/", "e=5; Path=/q"),
        Sent("http://o.example.com/q", "e=5; d=4; a=1"),
        // Equal lengths: those found after the first come before it, in the order found.
        Set("http://n.example.com/", "g=7; Path=/t"), Set("http://n.example.com/", "h=8; Path=/t"),
        Set("http://n.example.com/", "i=9; Path=/t"),
        Sent("http://n.example.com/t", "h=8; i=9; g=7")}},
      {"replacement",
       {Set("http://w.example.com/", "a=1; Path=/p"), Set("http://w.example.com/", "a=2; Path=/p"),
        Set("http://w.example.com/", "a=3; Path=/q"), Sent("http://w.example.com/p", "a=2"),
        Sent("http://w.example.com/q", "a=3"), Set("http://v.example.com/", "=x"),
        Set("http://v.example.com/", "=y"), Sent("http://v.example.com/", "y"),
        Set("http://v.example.com/", "flag"), Sent("http://v.example.com/", "flag; y")}},
      {"values that cannot be sent",
       {Set("http://x.example.com/", "a=b\r\nX-Injected: 1", kInvalid),
        Set("http://x.example.com/", "a=b; Path=/\n", kInvalid),
        Set("http://x.example.com/", "", kInvalid), Set("http://x.example.com/", "  ;  ", kInvalid),
        Set("http://x.example.com/", "secure", kInvalid), Sent("http://x.example.com/", nullptr)}},
  };
  // Each case starts from an empty jar. The clock is never set back, but flushing removes every
  // earlier cookie, so advances in one case cannot affect the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(quvHttpCookieFlush(ctx_), 0);
    for (const Step& s : c.steps) {
      // Moving the clock happens before the add or lookup; the "Max-Age over expires" case checks
      // 30 s, then 61 s in total, against Max-Age=60.
      if (s.advanceSeconds) platform::clock::Advance(s.advanceSeconds * kSecond);
      if (s.setCookie) {
        // The message names the URL and cookie text, because SCOPED_TRACE only gives the case
        // name.
        EXPECT_EQ(Add(s.url, s.setCookie), s.result) << s.url << " " << s.setCookie;
      } else if (s.expected) {
        EXPECT_EQ(Get(s.url), std::optional<std::string>(s.expected)) << s.url;
      } else {
        EXPECT_EQ(Get(s.url), std::nullopt) << s.url;
      }
    }
  }
}

// Reads stored cookies back through the internal search, which is given a host, a path and a
// scheme. This checks the stored text itself rather than what a request would send.
TEST_F(HttpCookieTest, StoredDomainAndPath) {
  ASSERT_EQ(Add("http://a.example.com/", "a=b; Domain=example.com; Path=/x"), 0);
  ASSERT_EQ(Add("http://h.example.org/d/e", "c=d"), 0);
  QuvHttpCookieSearch s;
  // Every search must be followed by _quvHttpCookieFreeSortBlock on the same result before s is
  // reused.
  ASSERT_EQ(_quvHttpSearchCookie(ctx_, "example.com", "/x", "http", &s), 0);
  EXPECT_STREQ(s.head->cookie->domain, ".example.com");
  EXPECT_STREQ(s.head->cookie->path, "/x");
  _quvHttpCookieFreeSortBlock(&s);
  ASSERT_EQ(_quvHttpSearchCookie(ctx_, "h.example.org", "/d/", "http", &s), 0);
  // A host cookie is also stored with a leading dot, and its default path "/d/" is taken from
  // "/d/e" up to the last '/'.
  EXPECT_STREQ(s.head->cookie->domain, ".h.example.org");
  EXPECT_STREQ(s.head->cookie->path, "/d/");
  _quvHttpCookieFreeSortBlock(&s);

  // The size query counts two bytes per cookie beyond its text; a buffer short of it is refused.
  ASSERT_EQ(Add("http://a.example.com/", "z=9; Path=/x"), 0);
  unsigned need = 0;
  ASSERT_EQ(quvHttpGetCookie(ctx_, "http://a.example.com/x", nullptr, &need, 0), 0);
  // Worked out: 1 byte for the terminator, plus 3 bytes of text and 2 extra for each of "a=b" and
  // "z=9", giving 11.
  EXPECT_EQ(need, 1u + (3 + 2) + (3 + 2));
  char buf[16];
  // A buffer of 10 bytes, one short of need, must be refused and not truncated.
  EXPECT_EQ(quvHttpGetCookie(ctx_, "http://a.example.com/x", buf, nullptr, need - 1), kTooLarge);
  // Neither a buffer nor a size pointer leaves nothing to answer into.
  EXPECT_EQ(quvHttpGetCookie(ctx_, "http://a.example.com/x", nullptr, nullptr, 0), kInvalid);
  EXPECT_EQ(quvHttpAddCookie(ctx_, nullptr, "a=b", 0), kInvalid);
  EXPECT_EQ(quvHttpAddCookie(ctx_, "http://a.example.com/", nullptr, 0), kInvalid);
  // An explicit length takes that many bytes of the text.
  ASSERT_EQ(quvHttpAddCookie(ctx_, "http://l.example.com/", "k=v; Path=/nothere", 3), 0);
  EXPECT_EQ(Get("http://l.example.com/"), "k=v");
}

TEST_F(HttpCookieTest, PerDomainLimitRemovesExpiredOrSessionCookiesFirst) {
  // Every cookie here has the same host, so they all count against one domain.
  const std::string url = "http://d.example.com/";
  // With the default limit of 50, a 51st cookie of a domain takes the place of the oldest.
  for (int i = 0; i < 51; ++i) ASSERT_EQ(Add(url, "c" + std::to_string(i) + "=v; Max-Age=100"), 0);
  EXPECT_EQ(Names(url).size(), 50u);
  EXPECT_EQ(Names(url).count("c0"), 0u);
  EXPECT_EQ(Stats().removedNum, 1u);

  // Setting the limit empties the jar (see EverySetterEmptiesTheJar), so the counts below start
  // from nothing; removedNum is read afresh because of that.
  ASSERT_EQ(quvHttpSetCookieMaxNumPerDomain(ctx_, 3), 0);
  uint32_t removedBefore = Stats().removedNum;
  ASSERT_EQ(Add(url, "a=1; Max-Age=100"), 0);
  ASSERT_EQ(Add(url, "b=2"), 0);  // no expiry
  ASSERT_EQ(Add(url, "c=3; Max-Age=100"), 0);
  // The fourth cookie over a limit of 3 removes b, which has no expiry, even though a is older.
  ASSERT_EQ(Add(url, "d=4; Max-Age=100"), 0);
  EXPECT_EQ(Names(url), (std::set<std::string>{"a", "c", "d"}));
  // With no session cookie left, the oldest cookie, a, goes.
  ASSERT_EQ(Add(url, "e=5; Max-Age=100"), 0);
  EXPECT_EQ(Names(url), (std::set<std::string>{"c", "d", "e"}));
  EXPECT_EQ(Stats().num, 3u);
  // Two evictions: b, then a.
  EXPECT_EQ(Stats().removedNum - removedBefore, 2u);

  // An expired cookie goes before an older live one.
  ASSERT_EQ(quvHttpCookieFlush(ctx_), 0);
  ASSERT_EQ(Add(url, "x1=1; Max-Age=100"), 0);
  ASSERT_EQ(Add(url, "x2=2; Max-Age=10"), 0);
  ASSERT_EQ(Add(url, "x3=3; Max-Age=100"), 0);
  // 20 s takes x2 past its Max-Age of 10, while x1 and x3 still have 80 s left.
  platform::clock::Advance(20 * kSecond);
  ASSERT_EQ(Add(url, "x4=4; Max-Age=100"), 0);
  // x2 went although x1 is older, because an expired cookie is removed before a live one.
  EXPECT_EQ(Names(url), (std::set<std::string>{"x1", "x3", "x4"}));
  EXPECT_EQ(Stats().num, 3u);
}

TEST_F(HttpCookieTest, FullJarEvictsLeastRecentlyUsedDomains) {
  // A limit of 20 that the loop below fills exactly: ten domains with two cookies each.
  ASSERT_EQ(quvHttpSetCookieMaxNum(ctx_, 20), 0);
  auto host = [](int i) { return "http://d" + std::to_string(i) + ".example.net/"; };
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Add(host(i), "a=1"), 0);
    ASSERT_EQ(Add(host(i), "b=2"), 0);
  }
  // Within the domain, b comes before a: equal path lengths put later finds first.
  EXPECT_EQ(Get(host(0)), "b=2; a=1");  // a lookup makes d0 the most recently used
  // The 21st cookie overflows the jar. d0 was just used, so d1 is the least recently used domain.
  ASSERT_EQ(Add(host(10), "c=3"), 0);
  // Whole domains went from the least recently used end until ten cookies were gone.
  for (int i : {1, 2, 3, 4, 5}) EXPECT_EQ(Get(host(i)), std::nullopt) << i;
  for (int i : {0, 6, 7, 8, 9, 10}) EXPECT_NE(Get(host(i)), std::nullopt) << i;
  QuvHttpCookieStats s = Stats();
  // 20 - 10 + 1 = 11.
  EXPECT_EQ(s.num, 11u);
  EXPECT_EQ(s.removedNum, 10u);
  EXPECT_EQ(s.peakNum, 20u);

  // Bytes: a jar of 2000 bytes in all keeps its total within that.
  ASSERT_EQ(quvHttpSetCookieTotalMaxSize(ctx_, 2000), 0);
  // "k=" plus 250 bytes is 252 bytes of text per cookie, before domain and path. Twelve of them
  // exceed 2000, so evictions must happen during the loop.
  std::string value(250, 'v');
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(Add(host(i), "k=" + value), 0);
    EXPECT_LE(Stats().totalSize, 2000u);
    EXPECT_NE(Get(host(i)), std::nullopt) << "the newest cookie is kept";
  }
  // Host 0 is the least recently used, so its cookie is the one gone by the end.
  EXPECT_EQ(Get(host(0)), std::nullopt);
  EXPECT_LE(Stats().peakTotalSize, 2000u);
}

TEST_F(HttpCookieTest, SizeLimitsOfOneCookie) {
  const std::string url = "http://s.example.com/";
  // Name plus value may total 4096: "n" plus 4095 fits, one more byte is refused, and so is a
  // 4097-byte name.
  EXPECT_EQ(Add(url, "n=" + std::string(4095, 'v')), 0);
  EXPECT_EQ(Add(url, "n=" + std::string(4096, 'v')), kTooLarge);
  EXPECT_EQ(Add(url, std::string(4097, 'n') + "=v"), kTooLarge);
  // Every text of the cookie together: name and value, domain, path, and 512 bytes to spare.
  std::string value(3000, 'v');
  // Name and value take 3001 bytes, the path 1501 and the stored domain ".s.example.com" 14, 4516
  // in all. The next line adds 200 path bytes for 4716 and is refused.
  EXPECT_EQ(Add(url, "n=" + value + "; Path=/" + std::string(1500, 'p')), 0);
  EXPECT_EQ(Add(url, "n=" + value + "; Path=/" + std::string(1700, 'p')), kTooLarge);
  ASSERT_EQ(quvHttpSetCookieMaxSize(ctx_, 10), 0);
  // Against a size of 10, name plus value count: 1 + 10 = 11 is refused, while the next line's 1 +
  // 9 = 10 passes.
  EXPECT_EQ(Add(url, "n=1234567890"), kTooLarge);
  EXPECT_EQ(Add(url, "n=123456789"), 0);
}

TEST_F(HttpCookieTest, EverySetterEmptiesTheJar) {
  using Setter = int32_t (*)(int, unsigned);
  for (Setter set : {quvHttpSetCookieTotalMaxSize, quvHttpSetCookieMaxSize, quvHttpSetCookieMaxNum,
                     quvHttpSetCookieMaxNumPerDomain}) {
    ASSERT_EQ(Add("http://e.example.com/", "a=b"), 0);
    ASSERT_EQ(Stats().num, 1u);
    // 5000 is a valid value for every setter, so the jar is emptied by the set itself and not by a
    // rejected value.
    ASSERT_EQ(set(ctx_, 5000), 0);
    EXPECT_EQ(Stats().num, 0u);
    EXPECT_EQ(Get("http://e.example.com/"), std::nullopt);
  }
  // 999 is no context that the fixture created.
  EXPECT_EQ(quvHttpSetCookieMaxNum(999, 1), kQuvHttpErrorBadId);
  EXPECT_EQ(quvHttpGetCookieStats(ctx_, nullptr), kInvalid);
}

TEST_F(HttpCookieTest, ExportBlockBytes) {
  // The cookie gets path "/p/" from the URL "/p/q" and the 2100 tick from expires; "secure" adds
  // the empty item 10, which the host-only test's block lacks.
  ASSERT_EQ(Add("http://x.example.com/p/q", std::string("sid=abc; ") + kExpires2100 + "; secure"),
            0);
  // The session cookie adds nothing to the body built below.
  ASSERT_EQ(Add("http://x.example.com/", "session=1"), 0);  // no expiry: not exported
  // The items go in the order expiry, domain, name, value, path, then item 10 and the 0xFF end.
  // The expected bytes fix this order.
  std::string body = Item(1, Le(kTick2100, 8)) + Item(2, ".x.example.com") + Item(3, "sid") +
                     Item(4, "abc") + Item(5, "/p/") + Item(10, "") + Item(0xFF, "");
  EXPECT_EQ(Export(), Block(body));

  // Only cookies without expiry: the header alone, with the digest of nothing.
  ASSERT_EQ(quvHttpCookieFlush(ctx_), 0);
  ASSERT_EQ(Add("http://x.example.com/", "session=1"), 0);
  // The 20-byte block: a zero length and the MD5 of an empty body.
  EXPECT_EQ(Export(), Block(""));

  // One byte short of the smallest block, so even a jar with nothing to export is refused.
  char small[19];
  unsigned need = 0;
  EXPECT_EQ(quvHttpCookieExport(ctx_, small, sizeof small, &need), kTooLarge);
  EXPECT_EQ(quvHttpCookieExport(ctx_, nullptr, 0, nullptr), kInvalid);
}

TEST_F(HttpCookieTest, ExportImportRoundTrip) {
  // Every cookie with this expiry exports; one with no expiry at all does not.
  const std::string exp = std::string("; ") + kExpires2100;
  ASSERT_EQ(Add("http://a.example.com/", "a=1; Domain=example.com" + exp), 0);
  // Max-Age gives b an expiry, so it exports like the expires cookies.
  ASSERT_EQ(Add("https://b.example.org/x/", "b=2; secure; Max-Age=3600"), 0);
  ASSERT_EQ(Add("http://10.0.0.1/", "c=3; Path=/p" + exp), 0);
  // A cookie without '=' round-trips as the name alone.
  ASSERT_EQ(Add("http://d.example.net/", "flag" + exp), 0);
  ASSERT_EQ(Add("http://d.example.net/", "session=1"), 0);
  const std::vector<std::string> urls = {"http://q.example.com/", "https://b.example.org/x/y",
                                         "http://b.example.org/x/y", "http://10.0.0.1/p/q",
                                         "http://d.example.net/"};
  std::vector<std::optional<std::string>> before;
  for (const auto& u : urls) before.push_back(Get(u));
  // The same secure cookie is found over https but not over plain http.
  EXPECT_EQ(before[2], std::nullopt) << "secure";

  std::string block = Export();
  ASSERT_EQ(quvHttpCookieFlush(ctx_), 0);
  // Importing after a flush must bring back exactly what was sent before, apart from the session
  // cookie.
  ASSERT_EQ(quvHttpCookieImport(ctx_, block.data(), unsigned(block.size())), 0);
  for (size_t i = 0; i < urls.size(); ++i) {
    std::optional<std::string> want = before[i];
    // session=1 had no expiry, so it was never in the block.
    if (urls[i] == "http://d.example.net/") want = "flag";  // the session cookie stays behind
    EXPECT_EQ(Get(urls[i]), want) << urls[i];
  }
  // The re-export must match byte for byte, digest included, so no field or order changed on the
  // way through import.
  EXPECT_EQ(Export(), block) << "an import exports as it was imported";

  // A buffer too small for a domain's next record leaves that domain's rest out and goes on
  // with the next domain.
  ASSERT_EQ(quvHttpCookieFlush(ctx_), 0);
  ASSERT_EQ(Add("http://big.example.com/", "x1=1" + exp), 0);
  // x2's record is over 1000 bytes, so a buffer 500 bytes short cannot hold it.
  ASSERT_EQ(Add("http://big.example.com/", "x2=" + std::string(1000, 'b') + exp), 0);
  ASSERT_EQ(Add("http://big.example.com/", "x3=3" + exp), 0);
  ASSERT_EQ(Add("http://small.example.com/", "y=1" + exp), 0);
  std::string full = Export();
  // The partial export still returns 0 and reports the bytes written, which are fewer than the
  // buffer holds.
  std::string part(full.size() - 500, '\0');
  unsigned got = 0;
  ASSERT_EQ(quvHttpCookieExport(ctx_, part.data(), unsigned(part.size()), &got), 0);
  ASSERT_LT(got, part.size());
  part.resize(got);
  // The partial block imports cleanly, so its length and digest cover only what was written.
  ASSERT_EQ(quvHttpCookieImport(ctx_, part.data(), unsigned(part.size())), 0);
  // Only x1 survives from big; x2 did not fit, and x3 after it in the same domain is left out as
  // well.
  EXPECT_EQ(Names("http://big.example.com/"), (std::set<std::string>{"x1"}));
  EXPECT_EQ(Get("http://small.example.com/"), "y=1");
}

// A cookie for a host alone (its public suffix named as its domain) leaves and comes back in the
// export block like any other, its domain without the leading '.'.
TEST_F(HttpCookieTest, HostOnlyCookieExportsAndImportsAsItWas) {
  // Accepted only because the host is com.au itself; the block keeps the domain without a dot.
  ASSERT_EQ(Add("http://com.au/", std::string("h=1; Domain=com.au; ") + kExpires2100), 0);
  std::string block = Export();
  EXPECT_EQ(block, Block(Item(1, Le(kTick2100, 8)) + Item(2, "com.au") + Item(3, "h") +
                         Item(4, "1") + Item(5, "/") + Item(0xFF, "")));
  ASSERT_EQ(quvHttpCookieFlush(ctx_), 0);
  ASSERT_EQ(quvHttpCookieImport(ctx_, block.data(), unsigned(block.size())), 0);
  EXPECT_EQ(Get("http://com.au/"), "h=1");
  // With no dot, the cookie must not spread to names below the host after import.
  EXPECT_EQ(Get("http://x.com.au/"), std::nullopt);
}

TEST_F(HttpCookieTest, ImportRefusesADamagedBlockAndKeepsTheJar) {
  ASSERT_EQ(Add("http://k.example.com/", "keep=1"), 0);
  // The body is 39 bytes, so the block is 59, with a name and no value item.
  std::string good = Block(Item(1, Le(kTick2100, 8)) + Item(2, ".n.example.com") + Item(3, "n") +
                           Item(5, "/") + Item(0xFF, ""));
  std::string badDigest = good;
  // Byte 30 is body byte 10, the last byte of the expiry tick, so the stored digest no longer
  // matches the body.
  badDigest[30] ^= 1;
  std::string longBody = good;
  // The length now claims 59 body bytes where only 39 follow.
  longBody[0] = char(good.size());  // more body than the block holds
  // The third bad block is 19 bytes, shorter than the 20-byte header.
  for (const std::string& bad : {badDigest, longBody, good.substr(0, 19)}) {
    // A heap block of exactly the block's size: a read past it (the digest taken over the body
    // that the length claims) shows under AddressSanitizer, not only as a refusal.
    std::unique_ptr<char[]> exact(new char[bad.size()]);
    std::memcpy(exact.get(), bad.data(), bad.size());
    EXPECT_EQ(quvHttpCookieImport(ctx_, exact.get(), unsigned(bad.size())), kInvalid);
    // A refused import leaves the existing jar untouched.
    EXPECT_EQ(Get("http://k.example.com/"), "keep=1");
  }
  EXPECT_EQ(quvHttpCookieImport(ctx_, nullptr, 20), kInvalid);
  // A zero length is refused even with a valid pointer.
  EXPECT_EQ(quvHttpCookieImport(ctx_, good.data(), 0), kInvalid);
  ASSERT_EQ(quvHttpCookieImport(ctx_, good.data(), unsigned(good.size())), 0);
  // A good import drops the jar's previous contents, not only adding to them.
  EXPECT_EQ(Get("http://k.example.com/"), std::nullopt) << "an import replaces the jar";
  // A record without a value item is sent as the name alone.
  EXPECT_EQ(Get("http://n.example.com/"), "n");
}

TEST_F(HttpCookieTest, ImportSkipsRecordsItCannotUse) {
  const std::string expiry = Item(1, Le(kTick2100, 8));
  // Builds one complete, usable record for i.example.com named `name`. `extra` items go just
  // before the 0xFF end, so they can override earlier items.
  auto record = [&](const std::string& name, const std::string& extra = "") {
    return expiry + Item(2, ".i.example.com") + Item(3, name) + Item(4, "v") + Item(5, "/") +
           extra + Item(0xFF, "");
  };
  struct {
    const char* name;
    std::string body;
    std::set<std::string> stored;
  } cases[] = {
      {"unknown tags are skipped", record("a", Item(0x42, "zz")), {"a"}},
      {"no domain", expiry + Item(3, "b") + Item(5, "/") + Item(0xFF, "") + record("a"), {"a"}},
      {"no path",
       expiry + Item(2, ".i.example.com") + Item(3, "b") + Item(0xFF, "") + record("a"),
       {"a"}},
      {"neither name nor value",
       expiry + Item(2, ".i.example.com") + Item(5, "/") + Item(0xFF, "") + record("a"),
       {"a"}},
      {"expired",
       Item(1, Le(QUV_RTC_TICK_1970, 8)) + Item(2, ".i.example.com") + Item(3, "b") + Item(5, "/") +
           Item(0xFF, "") + record("a"),
       {"a"}},
      {"a line break in the value", record("b", Item(4, "x\r\ny")) + record("a"), {"a"}},
      {"a repeated tag replaces", record("b", Item(3, "a")), {"a"}},
      {"an expiry of the wrong size ends the import",
       record("a") + Item(1, "1234") + record("b"),
       {"a"}},
      {"an item past the body ends the reading",
       record("a") + std::string("\x03\xff\x00", 3) + "b",
       {"a"}},
      {"a record without its end is not stored",
       record("a") + expiry + Item(2, ".i.example.com") + Item(3, "b") + Item(5, "/"),
       {"a"}},
      {"a port count beyond its ports",
       record("a", Item(8, Le(80, 2)) + Item(9, Le(1000, 4))),
       {"a"}},
  };
  // Each import replaces the jar, so only the current case's records are looked up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A correct length and digest make sure each case tests the record reading and not the block
    // check.
    std::string block = Block(c.body);
    // Unusable records are skipped and the import still returns 0.
    EXPECT_EQ(quvHttpCookieImport(ctx_, block.data(), unsigned(block.size())), 0);
    EXPECT_EQ(Names("http://i.example.com/"), c.stored);
  }
}

TEST_F(HttpCookieTest, DebugPrintoutNeverShowsAValue) {
  // "s3cr3tvalue" is 11 bytes, the length the printout must report in place of the value.
  ASSERT_EQ(Add("http://p.example.com/", std::string("token=s3cr3tvalue; ") + kExpires2100), 0);
  ASSERT_EQ(Add("http://p.example.com/", "session=0therSecret"), 0);
  // LogCapture collects log output while it lives, so only the dump below is searched.
  quvtest::LogCapture log;
  ASSERT_EQ(_quvHttpDbgDumpCookie(ctx_), 0);
  EXPECT_FALSE(log.Contains("s3cr3tvalue"));
  EXPECT_FALSE(log.Contains("0therSecret"));
  EXPECT_TRUE(log.Contains("[HTTP:COOKIE] name token\n"));
  EXPECT_TRUE(log.Contains("[HTTP:COOKIE] value length 11\n"));
  EXPECT_TRUE(log.Contains("[HTTP:COOKIE] domain .p.example.com\n"));
  // The session cookie is reported as failing the validity check with discard=0, again without its
  // value.
  EXPECT_TRUE(log.Contains("[HTTP:COOKIE] cookie validate check failed session discard=0"));
}

// ---------------------------------------------------------------------------------------------
// On the wire.

class HttpCookieWireTest : public HttpCookieTest {
 protected:
  // A GET: the status and body, or the send's error.
  std::pair<int32_t, std::string> Fetch(int conn, const char* path,
                                        const std::function<void(int)>& setup = nullptr) {
    // The last argument is 0 here, as in every request this file makes.
    int req = quvHttpCreateRequest(conn, kQuvHttpMethodGet, path, 0);
    EXPECT_GT(req, 0);
    // setup runs after creation and before sending, so per-request settings such as turning
    // cookies off take effect on this request.
    if (setup) setup(req);
    // A send error is returned as-is. Only on success is the body read and rc replaced by the HTTP
    // status.
    int32_t rc = quvHttpSendRequest(req, nullptr, 0);
    std::string body;
    if (rc == 0) {
      char buf[4096];
      int32_t n;
      while ((n = quvHttpReadData(req, buf, sizeof buf)) > 0) body.append(buf, size_t(n));
      EXPECT_EQ(n, 0);
      EXPECT_EQ(quvHttpGetStatusCode(req, &rc), 0);
    }
    // The request is deleted on both paths, so a failing send does not leak it.
    EXPECT_EQ(quvHttpDeleteRequest(req), 0);
    return {rc, body};
  }
};

TEST_F(HttpCookieWireTest, SetCookieRoundTripWithNginx) {
  quvtest::Peer web;
  // /set sends three Set-Cookie fields and /echo returns the received Cookie header inside
  // brackets, so "[]" means none was sent.
  ASSERT_TRUE(
      web.StartNginx("location /set { add_header Set-Cookie \"a=1; Path=/\"; "
                     "add_header Set-Cookie \"b=2; Max-Age=60\"; "
                     "add_header Set-Cookie \"c=3; Path=/elsewhere\"; return 200 \"set\"; }\n"
                     "location /echo { return 200 \"[$http_cookie]\"; }"))
      << web.why();
  std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/";
  int conn = quvHttpCreateConnectionWithURL(tmpl_, url.c_str(), 1);
  ASSERT_GT(conn, 0);

  EXPECT_EQ(Fetch(conn, "/set"), std::make_pair(200, std::string("set")));
  // c=3 has path "/elsewhere", so it is stored but not sent for "/".
  EXPECT_EQ(Names(url), (std::set<std::string>{"a", "b"}));
  // Both cookies default to path "/", so the later one comes first.
  EXPECT_EQ(Fetch(conn, "/echo"), std::make_pair(200, std::string("[b=2; a=1]")));

  // The clock runs the Max-Age out.
  platform::clock::Advance(61 * kSecond);
  // 61 s passes b's Max-Age of 60. a has no expiry and stays.
  EXPECT_EQ(Fetch(conn, "/echo"), std::make_pair(200, std::string("[a=1]")));

  // Cookies off for a request: nothing sent, nothing stored.
  ASSERT_EQ(quvHttpCookieFlush(ctx_), 0);
  auto off = [](int req) { EXPECT_EQ(quvHttpSetCookieEnabled(req, 0), 0); };
  // With cookies off, the Set-Cookie fields of /set are ignored.
  EXPECT_EQ(Fetch(conn, "/set", off).first, 200);
  EXPECT_EQ(Stats().num, 0u);
  // A cookie is put in by hand to show the request sends nothing even with one stored.
  ASSERT_EQ(quvHttpAddCookie(ctx_, url.c_str(), "z=9", 0), 0);
  EXPECT_EQ(Fetch(conn, "/echo", off).second, "[]");

  // A per-domain limit of 0 stores nothing received.
  ASSERT_EQ(quvHttpSetCookieMaxNumPerDomain(ctx_, 0), 0);
  EXPECT_EQ(Fetch(conn, "/set").first, 200);
  EXPECT_EQ(Stats().num, 0u);
  EXPECT_EQ(quvHttpDeleteConnection(conn), 0);
}

TEST_F(HttpCookieWireTest, CallbacksVetoEitherDirection) {
  quvtest::ScriptedServer server;
  // Every request gets the same reply, which sets keep=1 and drop=2.
  server.SetDefault(quvtest::Script().ReadRequest().Send(
      "HTTP/1.1 200 OK\r\nSet-Cookie: keep=1\r\nSet-Cookie: drop=2\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(server.Start());
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  int conn = quvHttpCreateConnectionWithURL(tmpl_, url.c_str(), 0);
  ASSERT_GT(conn, 0);

  struct Seen {
    std::vector<std::string> received, sent, urls;
    int sendResult = 0;
  } seen;
  // Receives the URL and each Set-Cookie value with its length. Returning 1 for a value starting
  // with "drop" keeps it out of the jar; 0 lets it in.
  QuvHttpCookieRecvCallback recv = [](int, const char* u, const char* cookie, unsigned length,
                                      void* arg) {
    auto* s = static_cast<Seen*>(arg);
    s->urls.push_back(u);
    s->received.emplace_back(cookie, length);
    return std::string(cookie, length).rfind("drop", 0) == 0 ? 1 : 0;
  };
  // Returns sendResult: 0 lets the Cookie field go out, while -1, set before /c, keeps it off the
  // request.
  QuvHttpCookieSendCallback send = [](int, const char* u, const char* header, void* arg) {
    auto* s = static_cast<Seen*>(arg);
    s->urls.push_back(u);
    s->sent.push_back(header);
    return s->sendResult;
  };
  ASSERT_EQ(quvHttpSetCookieRecvCallback(conn, recv, &seen), 0);
  ASSERT_EQ(quvHttpSetCookieSendCallback(conn, send, &seen), 0);

  EXPECT_EQ(Fetch(conn, "/a").first, 200);
  EXPECT_EQ(seen.received, (std::vector<std::string>{"keep=1", "drop=2"}));
  EXPECT_EQ(Names(url), (std::set<std::string>{"keep"}));
  // The first request had no cookie stored, so the send callback was not called.
  EXPECT_TRUE(seen.sent.empty()) << "no cookie yet, no Cookie field to offer";

  EXPECT_EQ(Fetch(conn, "/b").first, 200);
  // One call for /b, offering the field value without the "Cookie: " prefix.
  EXPECT_EQ(seen.sent, (std::vector<std::string>{"keep=1"}));
  seen.sendResult = -1;
  EXPECT_EQ(Fetch(conn, "/c").first, 200);
  // rfind(url, 0) == 0 tests for a prefix: every URL given to either callback starts with the
  // connection's URL.
  for (const std::string& u : seen.urls) EXPECT_EQ(u.rfind(url, 0), 0u) << u;
  EXPECT_EQ(seen.urls.front(), url + "a");

  // Three requests were made, so the server is waited on for three before reading what it
  // received.
  ASSERT_TRUE(server.WaitDone(3));
  EXPECT_EQ(server.Received(0).find("Cookie:"), std::string::npos);
  EXPECT_NE(server.Received(1).find("\r\nCookie: keep=1\r\n"), std::string::npos);
  // With the callback returning -1, the third request carries no Cookie field though keep=1 is
  // stored.
  EXPECT_EQ(server.Received(2).find("Cookie:"), std::string::npos) << "vetoed";
  EXPECT_EQ(quvHttpDeleteConnection(conn), 0);
}

TEST_F(HttpCookieWireTest, EmptySetCookieFieldFailsTheResponse) {
  quvtest::ScriptedServer server;
  // The Set-Cookie field has an empty value.
  server.SetDefault(quvtest::Script().ReadRequest().Send(
      "HTTP/1.1 200 OK\r\nSet-Cookie: \r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(server.Start());
  int conn = quvHttpCreateConnection(tmpl_, "127.0.0.1", "http", server.port(), 0);
  ASSERT_GT(conn, 0);
  // The empty field fails the whole response with kInvalid instead of being skipped.
  EXPECT_EQ(Fetch(conn, "/").first, kInvalid);
  EXPECT_EQ(quvHttpDeleteConnection(conn), 0);
}

}  // namespace
