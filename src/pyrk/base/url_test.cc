// Percent-encoding and URI building, with libcurl's escape and unescape as a second opinion.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "http/quv_http.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_http_url.h"

namespace {

using obr::ObrHttpUri;
using obr::ObrHttpUriElement;
using obr::ObrHttpUrl;
using obr::obrstring;

// Every test runs between ObrHeap::init and ObrHeap::term; a failed init stops the test in SetUp
// before any encoding is tried.
class UrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
  }
  void TearDown() override { obr::ObrHeap::term(); }

  // Copies by data() and size() rather than up to the first NUL, so a decoded %00, as in the
  // "x%00y" case, is compared in full.
  static std::string Str(const obrstring& s) { return std::string(s.data(), s.size()); }
};

TEST_F(UrlTest, EncodeAndDecode) {
  // Every byte outside A-Z, a-z, 0-9 and -._~ becomes % and two upper-case hex digits, each byte
  // of a multi-byte character on its own; null input gives an empty string.
  EXPECT_EQ(ObrHttpUrl::encode("a b/\xC3\xBC~"), "a%20b%2F%C3%BC~");
  EXPECT_EQ(ObrHttpUrl::encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(ObrHttpUrl::encode("+%&=?#\x7F\xFF"), "%2B%25%26%3D%3F%23%7F%FF");
  EXPECT_EQ(ObrHttpUrl::encode(""), "");
  EXPECT_EQ(ObrHttpUrl::encode(nullptr), "");

  // A % is decoded only when two hex digits of either case follow it; %zz, a trailing % and %4
  // stay literal, + stays +, and %00 yields a real NUL byte.
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"%41%4a%zz%", "AJ%zz%"},
      {"a+b%2", "a+b%2"},
      {"%2f%2F", "//"},
      {"%", "%"},
      {"%4", "%4"},
      {"x%00y", std::string("x\0y", 3)},
      {"%C3%BC", "\xC3\xBC"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Str(ObrHttpUrl::decode(c.in)), c.out) << c.in;
  EXPECT_EQ(ObrHttpUrl::decode(nullptr), "");
}

// Random texts of every byte but NUL: encode matches curl_easy_escape (the same unreserved set),
// and decode matches curl_easy_unescape, on encoded text and on text with stray "%".
TEST_F(UrlTest, AgreesWithCurl) {
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::mt19937 rng(35);
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 40, '\0');
    for (char& c : text) {
      // Bytes 1 to 255 only, because encode and decode read a C string and would stop at a NUL;
      // about one character in four is then drawn from "%0aF+zG", so valid and stray escapes both
      // occur often.
      c = char(1 + rng() % 255);
      if (rng() % 4 == 0) c = "%0aF+zG"[rng() % 7];
    }
    obrstring ours = ObrHttpUrl::encode(text.c_str());
    char* theirs = curl_easy_escape(curl, text.c_str(), int(text.size()));
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(Str(ours), theirs) << text;
    curl_free(theirs);
    // Both the encoded text, which must decode back to the original, and the raw text with its
    // stray % sequences must decode exactly as curl does.
    for (const std::string& in : {Str(ours), text}) {
      int length = 0;
      char* plain = curl_easy_unescape(curl, in.c_str(), int(in.size()), &length);
      ASSERT_NE(plain, nullptr);
      EXPECT_EQ(Str(ObrHttpUrl::decode(in.c_str())), std::string(plain, size_t(length))) << in;
      curl_free(plain);
    }
  }
  curl_easy_cleanup(curl);
}

TEST_F(UrlTest, ParseAndBuild) {
  ObrHttpUriElement e;
  ASSERT_EQ(ObrHttpUri::Parse("https://cdn.example.com:8443/pkg/a.pkg?x=1&y=2", e), 0);
  EXPECT_TRUE(e.valid);
  EXPECT_EQ(e.scheme, "https");
  EXPECT_EQ(e.hostName, "cdn.example.com");
  EXPECT_EQ(e.port, 8443);
  EXPECT_EQ(e.path, "/pkg/a.pkg");
  EXPECT_EQ(e.query, "?x=1&y=2");
  EXPECT_EQ(e.userName, "");
  EXPECT_EQ(e.password, "");
  EXPECT_EQ(e.fragment, "");

  ObrHttpUriElement bad;
  // Port 99999 is out of range, so the parse fails and the element keeps its defaults: not valid
  // and no host name.
  EXPECT_EQ(ObrHttpUri::Parse("http://h:99999/", bad), kQuvHttpErrorMalformedUri);
  EXPECT_FALSE(bad.valid);
  EXPECT_EQ(bad.hostName, "");
  // A failed parse leaves an element as it was.
  EXPECT_EQ(ObrHttpUri::Parse("http://h:1x/", e), kQuvHttpErrorMalformedUri);
  EXPECT_EQ(e.hostName, "cdn.example.com");
  EXPECT_EQ(ObrHttpUri::Parse(nullptr, e), kQuvHttpErrorMalformedUri);

  ObrHttpUriElement b;
  b.scheme = "http";
  b.userName = "user";
  b.password = "pw";
  b.hostName = "h.example";
  b.path = "/p/q";
  b.query = "?a=b";
  b.fragment = "#f";
  obrstring out;
  b.port = 8080;
  ASSERT_EQ(ObrHttpUri::Build(out, b), 0);
  EXPECT_EQ(out, "http://user:pw@h.example:8080/p/q?a=b#f");
  // Port 0 leaves the :port part out of the built URL.
  b.port = 0;
  ASSERT_EQ(ObrHttpUri::Build(out, b), 0);
  EXPECT_EQ(out, "http://user:pw@h.example/p/q?a=b#f");

  // Parse and Build give the URL back.
  for (const char* url : {"http://h.example:8080/a/b?c=d#e", "https://h/x", "http://h/"}) {
    ObrHttpUriElement round;
    ASSERT_EQ(ObrHttpUri::Parse(url, round), 0) << url;
    ASSERT_EQ(ObrHttpUri::Build(out, round), 0) << url;
    EXPECT_EQ(out, url);
  }
}

}  // namespace
