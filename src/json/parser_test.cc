/*
 * The tests drive the three Parser::parse entries (text in memory, a file and a provider callback)
 * and compare each result code with the value written back by Text, also after a failure, when the
 * value keeps what was read up to the error. Most text cases go through CheckOutcomes, which uses
 * a fresh Value per case, while the merge tests parse twice into one value. The CharFeed provider
 * counts its calls, so the provider tests can pin down how many characters the parser asks for and
 * that a failing call ends the parse. ParserSetupTest initialises the library itself with a
 * counting allocator.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "json/test_allocator.h"
#include "tests/support/temp_root.h"

namespace quvjsontest {
namespace {

using namespace quv::Json;

// Passes the string's size, not a NUL-terminated pointer, so cases with an embedded NUL byte reach
// the parser whole.
int ParseText(Value& v, const std::string& text) {
  return Parser::parse(v, text.data(), static_cast<unsigned>(text.size()));
}

// Feeds a text one character per call and counts the calls; past the end it writes nothing.
struct CharFeed {
  std::string text;
  size_t pos = 0;
  int calls = 0;
  int failAt = -1;  // call number that answers with failResult
  int failResult = -7;
  // The call is counted before the failure check, so the failing call is counted too and the
  // failure tests expect failAt + 1 calls. Past the end `c` is left untouched and so reads as the
  // end marker.
  static int Provide(char& c, void* ud) {
    auto* f = static_cast<CharFeed*>(ud);
    int n = f->calls++;
    if (n == f->failAt) return f->failResult;
    if (f->pos < f->text.size()) c = f->text[f->pos++];
    return 0;
  }
};

using ParserTest = JsonTest;

// Both integer types are checked through getUInteger, so a negative integer is compared by its
// bits: -1 gives all ones.
struct NumberCase {
  const char* text;
  ValueType type;
  unsigned long long bits;  // integer and uinteger payload
  double real;
};

TEST_F(ParserTest, Numbers) {
  const NumberCase cases[] = {
      {"0", kUInteger, 0, 0},
      {"007", kUInteger, 7, 0},
      {"18446744073709551615", kUInteger, 18446744073709551615ull, 0},
      {"-0", kInteger, 0, 0},
      {"-", kInteger, 0, 0},
      {"-1", kInteger, static_cast<unsigned long long>(-1ll), 0},
      {"-9223372036854775807", kInteger, 0x8000000000000001ull, 0},
      {"-9223372036854775808", kReal, 0, -9223372036854775808.0},
      {"18446744073709551616", kReal, 0, 18446744073709551616.0},
      {"30000000000000000000", kReal, 0, 3e19},
      {"1.5", kReal, 0, 1.5},
      {"1e3", kReal, 0, 1000.0},
      {"1-2", kReal, 0, 1.0},
      {"1.5.3", kReal, 0, 1.5},
      {"-2.5e-1", kReal, 0, -0.25},
      {"1E+2", kReal, 0, 100.0},
      {"--5", kReal, 0, 0.0},
      {"1e999", kReal, 0, HUGE_VAL},
      {"5 trailing", kUInteger, 5, 0},
      {" \t\r\n5", kUInteger, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Value v;
    ASSERT_EQ(ParseText(v, c.text), kResultOk);
    ASSERT_EQ(v.getType(), c.type);
    if (c.type == kReal) {
      EXPECT_EQ(v.getReal(), c.real);
    } else {
      EXPECT_EQ(v.getUInteger(), c.bits);
    }
  }
}

// Reals are the C library's reading of the token's longest valid prefix, whatever the token.
TEST_F(ParserTest, RealsMatchStrtod) {
  std::mt19937_64 rng(7);
  // The digits appear four times, so 40 of the 45 characters drawn are digits.
  const char kChars[] = "0123456789012345678901234567890123456789.eE+-";
  std::vector<std::string> tokens = {"0.1",
                                     "1e22",
                                     "1e23",
                                     "123456789012345.6",
                                     "1234567890123456.7",
                                     "9007199254740993.0",
                                     "-0.0",
                                     "1e-400",
                                     "2.2250738585072011e-308"};
  for (int i = 0; i < 20000; ++i) {
    std::string t = (rng() % 3 == 0) ? "-" : "";
    // The first character after an optional sign is a digit, so parseValue hands every token to
    // the number rule.
    t += static_cast<char>('0' + rng() % 10);
    size_t len = rng() % 24;
    for (size_t k = 0; k < len; ++k) t += kChars[rng() % (sizeof(kChars) - 1)];
    tokens.push_back(t);
    char buf[64];
    // A 53-bit random mantissa scaled by 2^-120 to 2^79 and printed with 1 to 17 significant
    // digits covers both the short-decimal fast path and the from_chars path.
    std::snprintf(
        buf, sizeof(buf), "%.*g", static_cast<int>(1 + rng() % 17),
        std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 120));
    tokens.push_back(buf);
  }
  for (const auto& t : tokens) {
    Value v;
    ASSERT_EQ(ParseText(v, t), kResultOk);
    // Tokens that read as integers are not reals, so there is nothing to compare.
    if (v.getType() != kReal) continue;
    double expected = std::strtod(t.c_str(), nullptr);
    // memcmp compares bit patterns, so "-0.0" must keep its sign; EXPECT_EQ would take -0.0 and
    // 0.0 as equal.
    ASSERT_EQ(std::memcmp(&v.getReal(), &expected, sizeof(double)), 0) << t;
  }
}

struct OutcomeCase {
  std::string text;
  int result;
  std::string written;  // the parsed value written back (also after a failure)
};

void CheckOutcomes(const std::vector<OutcomeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Value v;
    EXPECT_EQ(ParseText(v, c.text), c.result);
    EXPECT_EQ(Text(v), c.written);
  }
}

// At the top the parse ends after the literal and the rest is never read. Inside an array, the
// character after the literal must be ',' or ']'. In "[nul]" the element added for the literal
// stays null.
TEST_F(ParserTest, LiteralsNeedNoDelimiterAtTheTopButDoInsideArrays) {
  CheckOutcomes({
      {"true", kResultOk, "true"},
      {"truex", kResultOk, "true"},
      {"falsetrue", kResultOk, "false"},
      {"nullnull", kResultOk, "null"},
      {"tru", kResultSyntaxError, "null"},
      {"True", kResultSyntaxError, "null"},
      {"[true]", kResultOk, "[true]"},
      {"[truex]", kResultSyntaxError, "[true]"},
      {"[true,false,null]", kResultOk, "[true,false,null]"},
      {"[nul]", kResultSyntaxError, "[null]"},
  });
}

// "[1,]" adds an element before the value fails, so it shows as null. In "{\"a\" 1}" the key is
// never inserted because ':' is checked first, while in "{\"a\":}" it is inserted. The last valid
// case shows that members are written in key order, not in input order.
TEST_F(ParserTest, StructureAndSyntaxErrors) {
  CheckOutcomes({
      {"", kResultSyntaxError, "null"},
      {"   ", kResultSyntaxError, "null"},
      {"[]", kResultOk, "[]"},
      {"{}", kResultOk, "{}"},
      {" [ 1 , 2 ] ", kResultOk, "[1,2]"},
      {"[1,]", kResultSyntaxError, "[1,null]"},
      {"{\"a\":1,}", kResultSyntaxError, "{\"a\":1}"},
      {"[1 2]", kResultSyntaxError, "[1]"},
      {"[", kResultSyntaxError, "[null]"},
      {"{\"a\" 1}", kResultSyntaxError, "{}"},
      {"{a:1}", kResultSyntaxError, "{}"},
      {"{\"a\":}", kResultSyntaxError, "{\"a\":null}"},
      {"{\"b\":1,\"a\":[true,null,\"x\"]}", kResultOk, "{\"a\":[true,null,\"x\"],\"b\":1}"},
      {"]", kResultSyntaxError, "null"},
      {"+1", kResultSyntaxError, "null"},
      {"'a'", kResultSyntaxError, "null"},
  });
}

TEST_F(ParserTest, Strings) {
  CheckOutcomes({
      {"\"abc", kResultSyntaxError, "\"abc\""},
      {"\"a\nb\"", kResultSyntaxError, "\"a\""},
      {"\"a\tb\"", kResultSyntaxError, "\"a\""},
      {std::string("\"a\0b\"", 5), kResultSyntaxError, "\"a\""},
      {"\"a\xff\"", kResultSyntaxError, "\"a\""},
      {"\"\x7f\xc3\xa9\"", kResultOk, "\"\\u007f\xc3\xa9\""},
      {"\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", kResultOk, "\"\\\"\\/\\\\\\b\\f\\n\\r\\t\""},
      {"\"\\x\"", kResultSyntaxError, "\"\""},
      {"\"\\u00e9\"", kResultOk, "\"\xc3\xa9\""},
      {"\"\\u00E9\\u20ac\"", kResultOk, "\"\xc3\xa9\xe2\x82\xac\""},
      {"\"\\u0000\"", kResultOk, "\"\\u0000\""},
      {"\"\\ud83d\\ude00\"", kResultOk, "\"\xf0\x9f\x98\x80\""},
      {"\"\\uDBFF\\uDFFF\"", kResultOk, "\"\xf4\x8f\xbf\xbf\""},
      {"\"\\ude00\"", kResultSyntaxError, "\"\""},
      {"\"\\ud83d\"", kResultSyntaxError, "\"\""},
      {"\"\\ud83dx\"", kResultSyntaxError, "\"\""},
      {"\"\\ud83d\\u0041\"", kResultSyntaxError, "\"\""},
      {"\"\\u12\"", kResultSyntaxError, "\"\""},
      {"\"\\u12g4\"", kResultSyntaxError, "\"\""},
  });
}

// A duplicate key parses into the existing member: strings append, arrays extend, objects merge,
// and a number, a null or a value of another type replaces it.
TEST_F(ParserTest, DuplicateKeysMerge) {
  CheckOutcomes({
      {"{\"k\":\"a\",\"k\":\"b\"}", kResultOk, "{\"k\":\"ab\"}"},
      {"{\"k\":1,\"k\":2}", kResultOk, "{\"k\":2}"},
      {"{\"k\":[1],\"k\":[2]}", kResultOk, "{\"k\":[1,2]}"},
      {"{\"k\":{\"a\":1,\"b\":1},\"k\":{\"b\":2}}", kResultOk, "{\"k\":{\"a\":1,\"b\":2}}"},
      {"{\"k\":[1],\"k\":\"s\"}", kResultOk, "{\"k\":\"s\"}"},
      {"{\"k\":\"s\",\"k\":null}", kResultOk, "{\"k\":null}"},
  });
}

// The same merge rules hold across two parse calls into one value.
TEST_F(ParserTest, ParsingIntoAValueMergesIntoIt) {
  struct Case {
    const char* first;
    const char* second;
    const char* written;
  } cases[] = {
      {"[1]", "[2]", "[1,2]"},
      {"\"a\"", "\"b\"", "\"ab\""},
      {"{\"a\":1}", "{\"b\":2}", "{\"a\":1,\"b\":2}"},
      {"[1]", "7", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    Value v;
    ASSERT_EQ(ParseText(v, c.first), kResultOk);
    ASSERT_EQ(ParseText(v, c.second), kResultOk);
    EXPECT_EQ(Text(v), c.written);
  }
}

// The outermost container is read at depth 0, so kMaxDepth levels end at depth kMaxDepth - 1 and
// pass, while one more level is refused. The 100000 case shows that the refusal comes before
// deeper recursion.
TEST_F(ParserTest, DepthLimit) {
  struct Case {
    int depth;
    char open, close;
    int result;
  } cases[] = {
      {kMaxDepth, '[', ']', kResultOk},
      {kMaxDepth + 1, '[', ']', kResultSyntaxError},
      {100000, '[', ']', kResultSyntaxError},
      {kMaxDepth, '{', '}', kResultOk},
      {kMaxDepth + 1, '{', '}', kResultSyntaxError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    std::string text;
    for (int i = 0; i < c.depth; ++i) text += c.open == '[' ? "[" : "{\"k\":";
    if (c.open == '{') text += "1";
    for (int i = 0; i < c.depth; ++i) text += c.close;
    Value v;
    EXPECT_EQ(ParseText(v, text), c.result);
    if (c.result == kResultOk) {
      EXPECT_EQ(Text(v), text);
    }
  }
}

// "true x" needs four calls, one per letter. "  5," needs the ',' to end the number. "[1]" needs
// three: '[', '1' and ']', each seen once through the look-ahead. "" needs the one call that
// writes nothing.
TEST_F(ParserTest, ProviderIsAskedOnlyForWhatTheGrammarNeeds) {
  struct Case {
    std::string text;
    int result;
    int calls;  // provider calls made
  } cases[] = {
      {"true x", kResultOk, 4},  // the blank after the literal is never asked for
      {"  5,", kResultOk, 4},    // a number reads one character past its end
      {"[1]", kResultOk, 3},    {"", kResultSyntaxError, 1}, {"\"ab", kResultSyntaxError, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CharFeed feed{c.text};
    Value v;
    EXPECT_EQ(Parser::parse(v, &CharFeed::Provide, &feed), c.result);
    EXPECT_EQ(feed.calls, c.calls);
  }
}

// After a failure the source stops calling. "[1,2]" failing at call 3 has already added the second
// element. The failing number "123" is never set, so the value stays null.
TEST_F(ParserTest, ProviderFailureIsReturnedUnchanged) {
  struct Case {
    std::string text;
    int failAt;
    std::string written;
  } cases[] = {
      {"[1,2]", 0, "null"},
      {"[1,2]", 3, "[1,null]"},
      {"123", 2, "null"},  // even inside a number that would otherwise be complete
      {"\"abc\"", 2, "\"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.failAt));
    CharFeed feed{c.text};
    feed.failAt = c.failAt;
    Value v;
    EXPECT_EQ(Parser::parse(v, &CharFeed::Provide, &feed), feed.failResult);
    EXPECT_EQ(feed.calls, c.failAt + 1);
    EXPECT_EQ(Text(v), c.written);
  }
}

// The memory source takes its fast paths over whole runs, and the provider reads one character at
// a time. Both must give the same code and the same tree.
TEST_F(ParserTest, ProviderAndMemoryAgree) {
  const char* texts[] = {"{\"b\":[1,-2,3.25,\"x\\u00e9\"],\"a\":{\"c\":null}}",
                         "[truex]",
                         "\"\\ud83d\\ude00\"",
                         "-",
                         "1e3",
                         "[1,]",
                         "\"\\x\""};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    Value a, b;
    CharFeed feed{t};
    EXPECT_EQ(ParseText(a, t), Parser::parse(b, &CharFeed::Provide, &feed));
    EXPECT_EQ(Text(a), Text(b));
  }
}

class ParserFileTest : public JsonTest {
 protected:
  quvtest::TempRoot root_;
};

TEST_F(ParserFileTest, ParsesAFileThroughTheBuffer) {
  std::string doc = "{\"list\":[";
  for (int i = 0; i < 100; ++i) doc += std::to_string(i) + ",";
  doc += "\"end\"],\"name\":\"title list\"}";
  root_.WriteFile("/user/titles.json", doc);
  Value v;
  ASSERT_EQ(Parser::parse(v, "/user/titles.json"), kResultOk);  // 64-byte buffer: many refills
  // The keys are already in order and the numbers are written as given, so the written text equals
  // the input.
  EXPECT_EQ(Text(v), doc);
}

TEST_F(ParserFileTest, FileOutcomes) {
  root_.WriteFile("/user/open.json", "\"abc");
  root_.WriteFile("/user/lit.json", "tru");
  root_.WriteFile("/user/num.json", "42");
  struct Case {
    const char* path;
    int result;
  } cases[] = {
      {"/user/missing.json", kResultFileOpen},
      {"/user/open.json", kResultSyntaxError},  // the end of the file reads as NUL
      {"/user/lit.json", kResultSyntaxError},
      {"/user/num.json", kResultOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Value v;
    EXPECT_EQ(Parser::parse(v, c.path), c.result);
  }
}

TEST(ParserSetupTest, FileWithNoBufferReadsNothing) {
  quvtest::TempRoot root;
  root.WriteFile("/user/num.json", "42");
  CountingAllocator alloc;
  InitParameter p;
  p.allocator = &alloc;
  Initializer init;
  // With no buffer the first character read is NUL, which no value accepts, so "42" fails and the
  // value stays null.
  ASSERT_EQ(init.initialize(&p), kResultOk);  // fileBufferSize 0
  {
    Value v;
    EXPECT_EQ(Parser::parse(v, "/user/num.json"), kResultSyntaxError);
    EXPECT_EQ(v.getType(), kNull);
  }
  EXPECT_EQ(init.terminate(), kResultOk);
  // Checks that nothing allocated during the parse is still live after terminate.
  EXPECT_EQ(alloc.live, 0);
}

TEST(ParserSetupTest, EveryEntryNeedsAnInitialisedLibrary) {
  Value v;
  CharFeed feed{"1"};
  EXPECT_EQ(Parser::parse(v, "1", 1), kResultNotInitialized);
  EXPECT_EQ(Parser::parse(v, "/user/none.json"), kResultNotInitialized);
  EXPECT_EQ(Parser::parse(v, &CharFeed::Provide, &feed), kResultNotInitialized);
  // Each entry returns before touching its input, so the provider is never called.
  EXPECT_EQ(feed.calls, 0);
  String out;
  EXPECT_EQ(v.serialize(out), kResultNotInitialized);
}

}  // namespace
}  // namespace quvjsontest
