// The public status-line and field parsers, Content-Length values, and chunk-size lines of a
// request body: plain functions, tested on their own.
#include <gtest/gtest.h>

#include <string>

#include "http/http_internal.h"
#include "http/quv_http.h"

namespace {

// result is the length of the status line including its line end, so "HTTP/1.1 404 Not Found\r\n"
// gives 24. The reason keeps its leading blank and loses the CR before the LF.
TEST(HttpStatusLine, Table) {
  struct Case {
    std::string line;
    int32_t result;  // length or error
    int major = 0, minor = 0, code = 0;
    std::string reason = "";
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\n", 24, 1, 1, 404, " Not Found"},
      {"HTTP/1.0 200 OK\n", 16, 1, 0, 200, " OK"},
      {"HTTP/1.1 204\r\nDate: x\r\n", 14, 1, 1, 204, ""},
      {"HTTP/12.34 599 Odd\r\n", 20, 12, 34, 599, " Odd"},
      {"HTTP/1.1 2000 Long\r\n", 20, 1, 1, 200, "0 Long"},  // three digits make the code
      {"HTTP/1.1 200 OK\r\n\r\n", 17, 1, 1, 200, " OK"},
      {"HTTP/1.1 200 OK", kQuvHttpErrorMalformedHeader},       // no LF
      {"HTTP/1.1  200 OK\r\n", kQuvHttpErrorMalformedHeader},  // two blanks
      {"HTTP/1.1 20 OK\r\n", kQuvHttpErrorMalformedHeader},
      {"HTTP/1.1 2x0 OK\r\n", kQuvHttpErrorMalformedHeader},
      {"HTTP/.1 200 OK\r\n", kQuvHttpErrorMalformedHeader},
      {"HTTP/1. 200 OK\r\n", kQuvHttpErrorMalformedHeader},
      {"HTTP/1 200 OK\r\n", kQuvHttpErrorMalformedHeader},
      {"http/1.1 200 OK\r\n", kQuvHttpErrorMalformedHeader},
      {"HTTP/1.1", kQuvHttpErrorMalformedHeader},
      {"HTTP/1.", kQuvHttpErrorMalformedHeader},  // 7 bytes
      {"HTTP/99999999999.1 200 OK\r\n", kQuvHttpErrorMalformedHeader},
      {"HTTP/1.1 200", kQuvHttpErrorMalformedHeader},
  };
  // Text after the first LF is not counted, so the 204 line gives 14 even with a Date field after
  // it. A fourth digit is left to the reason, so "2000" gives code 200 and reason "0 Long".
  for (const Case& c : cases) {
    // The outputs are preset to -1 and null so that a value the parser did not write would show
    // up; on an error they are not checked.
    int major = -1, minor = -1, code = -1, reasonLen = -1;
    const char* reason = nullptr;
    int32_t rc = quvHttpParseStatusLine(c.line.data(), unsigned(c.line.size()), &major, &minor,
                                        &code, &reason, &reasonLen);
    EXPECT_EQ(rc, c.result) << c.line;
    if (rc < 0) continue;
    EXPECT_EQ(major, c.major) << c.line;
    EXPECT_EQ(minor, c.minor) << c.line;
    EXPECT_EQ(code, c.code) << c.line;
    EXPECT_EQ(std::string(reason, size_t(reasonLen)), c.reason) << c.line;
  }
  // The status line is read only within the length given.
  std::string line = "HTTP/1.1 200 OK\r\n";
  // Cutting the length to 12 drops the LF, so the line counts as malformed. Null text is also
  // malformed, while a null output pointer gives the distinct kQuvHttpErrorHeaderArgument.
  int a, b, code, n;
  const char* r;
  EXPECT_EQ(quvHttpParseStatusLine(line.data(), 12, &a, &b, &code, &r, &n),
            kQuvHttpErrorMalformedHeader);
  EXPECT_EQ(quvHttpParseStatusLine(nullptr, 10, &a, &b, &code, &r, &n),
            kQuvHttpErrorMalformedHeader);
  EXPECT_EQ(quvHttpParseStatusLine(line.data(), 17, &a, nullptr, &code, &r, &n),
            kQuvHttpErrorHeaderArgument);
}

TEST(HttpResponseField, Table) {
  // The block holds a padded value, a value folded over two continuation lines, an empty value and
  // an all-blank value, two Set-Cookie fields, an LF-only line, and a name that starts with
  // "Content-Type".
  const std::string block =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type:  text/plain\r\n"
      "X-Folded: one\r\n"
      " two\r\n"
      "\tthree\r\n"
      "X-Empty:\r\n"
      "X-Blank:   \r\n"
      "Set-Cookie: a=1\r\n"
      "Set-Cookie: b=2\r\n"
      "X-Lf: lone\n"
      "Content-Typewriter: no\r\n"
      "\r\n";
  // result 1 only marks success, because the real return value is the offset where the value ends,
  // counted from the start of the text passed; 0 means the field exists but its value is empty or
  // blank.
  struct Case {
    const char* name;
    int32_t result;  // > 0: the value's end offset is checked against the value found
    const char* value;
  } cases[] = {
      {"content-type", 1, "text/plain"},
      {"CONTENT-TYPE", 1, "text/plain"},
      {"x-folded", 1, "one\r\n two\r\n\tthree"},
      {"X-Empty", 0, nullptr},
      {"X-Blank", 0, nullptr},
      {"Set-Cookie", 1, "a=1"},
      {"two", kQuvHttpErrorFieldNotFound, nullptr},  // a continuation line is no field
      {"X-Lf", 1, "lone"},
      {"Content", kQuvHttpErrorFieldNotFound, nullptr},
      {"Missing", kQuvHttpErrorFieldNotFound, nullptr},
  };
  for (const Case& c : cases) {
    // value is preset to a non-null dummy and length to 99, so the 0 cases prove that both are
    // cleared to null and 0.
    const char* value = reinterpret_cast<const char*>(1);
    unsigned length = 99;
    int32_t rc =
        quvHttpParseResponseHeader(block.data(), unsigned(block.size()), c.name, &value, &length);
    if (c.result <= 0) {
      EXPECT_EQ(rc, c.result) << c.name;
      if (rc == 0) {
        EXPECT_EQ(value, nullptr) << c.name;
        EXPECT_EQ(length, 0u) << c.name;
      }
      continue;
    }
    ASSERT_GT(rc, 0) << c.name;
    EXPECT_EQ(std::string(value, length), c.value) << c.name;
    // The returned offset points just past the value, so for Content-Type it is where "\r\n"
    // follows "text/plain".
    EXPECT_EQ(value + length, block.data() + rc) << c.name;
  }
  // A search resumes after the value found: the next Set-Cookie.
  const char* value;
  unsigned length;
  // Names match the whole name without regard to case, and blanks after the colon are skipped. A
  // folded value keeps its CRLF and the leading blank or tab of each continuation line, and
  // "Content" matches neither Content-Type field.
  int32_t end = quvHttpParseResponseHeader(block.data(), unsigned(block.size()), "Set-Cookie",
                                           &value, &length);
  ASSERT_GT(end, 0);
  // The returned offset is relative to the text passed, so searching from block.data() + end with
  // the length shortened to match finds the second Set-Cookie, "b=2".
  ASSERT_GT(quvHttpParseResponseHeader(block.data() + end, unsigned(block.size()) - unsigned(end),
                                       "Set-Cookie", &value, &length),
            0);
  EXPECT_EQ(std::string(value, length), "b=2");
  // A value without a line end runs to the end of the text.
  std::string cut = "HTTP/1.1 200 OK\r\nA: tail";
  // With no line end, the value "tail" runs to the end of the given length, and the lowercase name
  // "a" still matches "A".
  ASSERT_GT(quvHttpParseResponseHeader(cut.data(), unsigned(cut.size()), "a", &value, &length), 0);
  EXPECT_EQ(std::string(value, length), "tail");
  // Null text gives MalformedHeader, while a null name or a null length pointer gives
  // HeaderArgument.
  EXPECT_EQ(quvHttpParseResponseHeader(nullptr, 5, "a", &value, &length),
            kQuvHttpErrorMalformedHeader);
  EXPECT_EQ(quvHttpParseResponseHeader(cut.data(), 5, nullptr, &value, &length),
            kQuvHttpErrorHeaderArgument);
  EXPECT_EQ(quvHttpParseResponseHeader(cut.data(), 5, "a", &value, nullptr),
            kQuvHttpErrorHeaderArgument);
}

// Only decimal digits followed by optional blanks are accepted, up to 9223372036854775807 (2^63 -
// 1); one more, a sign, hex, an inner blank, a leading blank or empty text is refused.
TEST(HttpContentLength, DigitsThenBlanksOnly) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", true, 0},
      {"12", true, 12},
      {"12  \t", true, 12},
      {"9223372036854775807", true, 9223372036854775807ull},
      {"9223372036854775808", false, 0},
      {"99999999999999999999999", false, 0},
      {"12a", false, 0},
      {"1 2", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"0x10", false, 0},
      {" 1", false, 0},  // the field parser has taken the leading blanks already
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // v is preset to 77 and checked only on success, because nothing is promised about it when the
    // text is refused.
    uint64_t v = 77;
    EXPECT_EQ(_quvHttpParseContentLength(c.text, uint32_t(strlen(c.text)), &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(HttpChunkHeader, LowerCaseHexWithoutLeadingZeros) {
  struct Case {
    uint64_t size;
    const char* text;
  } cases[] = {{0, "0\r\n"},
               {5, "5\r\n"},
               {255, "ff\r\n"},
               {0x10000, "10000\r\n"},
               {0xFFFFFFFFFFFFFFFFull, "ffffffffffffffff\r\n"}};
  for (const Case& c : cases) {
    // 24 bytes hold the longest line, 16 hex digits and CRLF, plus the NUL that EXPECT_STREQ
    // relies on.
    char out[24];
    // A null output makes _buildChunkHeader return only the length, for sizing; for example 255
    // gives "ff\r\n", which is 4 bytes.
    EXPECT_EQ(_buildChunkHeader(nullptr, c.size), strlen(c.text));
    EXPECT_EQ(_buildChunkHeader(out, c.size), strlen(c.text));
    EXPECT_STREQ(out, c.text);
  }
}

}  // namespace
