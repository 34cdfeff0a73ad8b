#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json/test_allocator.h"

namespace quvjsontest {
namespace {

using namespace quv::Json;

using WriterTest = JsonTest;

TEST_F(WriterTest, Scalars) {
  struct Case {
    Value value;
    const char* written;
  };
  const double inf = std::numeric_limits<double>::infinity();
  Case cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(-1), "-1"},
      {Value(std::numeric_limits<long long>::min()), "-9223372036854775808"},
      {Value(18446744073709551615ull), "18446744073709551615"},
      {Value(2.0), "2"},
      {Value(1.5), "1.500000"},
      {Value(0.1), "0.100000"},
      {Value(-0.0), "-0"},
      {Value(1e-7), "0"},
      {Value(0.0000015), "0.000002"},
      {Value(-0.0000001), "-0"},
      {Value(1e20), "100000000000000000000"},
      {Value(std::nan("")), "null"},
      {Value(inf), "null"},
      {Value(-inf), "null"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(Text(c.value), c.written);
    String s;
    c.value.toString(s);
    EXPECT_EQ(std::string(s.data(), s.size()), c.written);
  }
}

// Reals are written as "%f" writes them, with the whole integer part however long it is.
TEST_F(WriterTest, RealsMatchPrintf) {
  std::mt19937_64 rng(42);
  std::vector<double> values = {std::numeric_limits<double>::max(),
                                -1e300,
                                1e248,
                                5e-324,
                                0.5,
                                2.5,
                                0.125,
                                1e15 + 0.3,
                                123456.7890125,
                                0x1p63,
                                0x1p64,
                                0x1p64 - 2048,
                                0x1p-74,
                                0x1p-73,
                                0.0078125,
                                0.0234375,
                                -0.0078125,
                                4.9999999999999996e-7,
                                5e-7,
                                1.5e-6};
  for (int j = -400; j <= 400; ++j) values.push_back(j / 128.0);  // halfway cases of "%f"
  for (int i = 0; i < 2000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    if (std::isfinite(d)) values.push_back(d);
    values.push_back(std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80)));
    values.push_back(-std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 16)));
  }
  for (double d : values) {
    char buf[512];
    std::snprintf(buf, sizeof(buf), "%f", d);
    std::string expected = buf;
    size_t dot = expected.find('.');
    if (expected.find_first_not_of('0', dot + 1) == std::string::npos) expected.resize(dot);
    Value v(d);
    ASSERT_EQ(Text(v), expected) << d;
  }
}

// A negative zero keeps its sign in writing, but "-0" reads back as the integer 0.
TEST_F(WriterTest, NegativeZeroReadsBackAsInteger) {
  Value v(-0.0);
  std::string text = Text(v);
  EXPECT_EQ(text, "-0");
  Value back;
  ASSERT_EQ(Parser::parse(back, text.data(), static_cast<unsigned>(text.size())), kResultOk);
  EXPECT_EQ(back.getType(), kInteger);
  EXPECT_EQ(Text(back), "0");
}

TEST_F(WriterTest, StringEscapes) {
  struct Case {
    std::string raw;
    std::string written;
  } cases[] = {
      {"a/b\t\x01", "\"a\\/b\\t\\u0001\""},
      {"\b\f\n\r\"\\", "\"\\b\\f\\n\\r\\\"\\\\\""},
      {std::string("\0\x1f\x7f", 3), "\"\\u0000\\u001f\\u007f\""},
      // Valid UTF-8 is copied; what is not is written as U+FFFD (the next test).
      {"\x80\xff\xc3\xa9", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xc3\xa9\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    Value v(S(c.raw));
    EXPECT_EQ(Text(v), c.written);
    String raw;
    v.toString(raw);
    EXPECT_EQ(std::string(raw.data(), raw.size()), c.raw);  // toString is the raw text
  }
}

// Text that is not well-formed UTF-8 is written as UTF-8 all the same: each maximal subpart of an
// ill-formed sequence (the longest start of a well-formed one, else one byte) becomes one U+FFFD,
// as a value and as a key, with and without a receiver. The expected bytes are python3's
// bytes.decode("utf-8", "replace"), which follows the same practice, with the JSON escapes on top.
TEST_F(WriterTest, IllFormedUtf8WrittenAsReplacementCharacters) {
  struct Case {
    const char* name;
    std::string raw;
    std::string written;  // between the quotation marks
  } cases[] = {
      {"a lone continuation byte", "\x80", "\xEF\xBF\xBD"},
      {"the last continuation byte", "\xBF", "\xEF\xBF\xBD"},
      {"two continuation bytes", "\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong two bytes (C0)", "\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong two bytes (C1)", "\xC1\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong three bytes", "\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong three bytes, highest", "\xE0\x9F\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong four bytes", "\xF0\x80\x80\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong four bytes, highest", "\xF0\x8F\xBF\xBF",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate D800", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate DFFF", "\xED\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"lead F5", "\xF5\x80\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"five-byte form", "\xF8\x88\x80\x80\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"FE", "\xFE", "\xEF\xBF\xBD"},
      {"FF", "\xFF", "\xEF\xBF\xBD"},
      {"two-byte start cut by the end", "\xC3", "\xEF\xBF\xBD"},
      {"three-byte start cut by the end", "\xE2\x82", "\xEF\xBF\xBD"},
      {"four-byte start cut by the end", "\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"highest start cut by the end", "\xF4\x8F\xBF", "\xEF\xBF\xBD"},
      {"cut by ASCII", "\xE2\x82z", "\xEF\xBF\xBDz"},
      {"cut by a valid sequence", "\xF0\x9F\x98\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9"},
      {"cut by a quotation mark", "\xE2\"", "\xEF\xBF\xBD\\\""},
      {"cut by a control byte", "\xE2\x82\x0A", "\xEF\xBF\xBD\\n"},
      // Four bytes from a four-byte lead, the last of them (or the third) no continuation byte
      // but one of those that must be escaped or that end a run of digits: never copied raw.
      {"four-byte start cut by a quotation mark", "\xF0\x9F\x98\"", "\xEF\xBF\xBD\\\""},
      {"four-byte start cut by a digit (9)", "\xF0\x9F\x98\x39", "\xEF\xBF\xBD\x39"},
      {"four-byte start cut by a space", "\xF0\x9F\x98 ", "\xEF\xBF\xBD "},
      {"four-byte start cut by a control byte", "\xF0\x9F\x98\x01", "\xEF\xBF\xBD\\u0001"},
      {"four-byte start cut at its third byte", "\xF0\x9F\"\x80", "\xEF\xBF\xBD\\\"\xEF\xBF\xBD"},
      {"between ASCII", "x\x80y", "x\xEF\xBF\xBDy"},
      {"Unicode's example", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\x41"},
      {"every edge of the valid forms",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F"
       "\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F"
       "\xBF\xBF"},
      // U+30000 and U+3FFFF: the second byte after F0 runs up to BF.
      {"the top of F0's second byte", "\xF0\xB0\x80\x80\xF0\xBF\xBF\xBF",
       "\xF0\xB0\x80\x80\xF0\xBF\xBF\xBF"},
      // Longer than the writer's block, with the bad bytes on both sides of it.
      {"long", std::string(4095, 'a') + "\xF0\x9F\x98" + std::string(4000, 'b') + "\xFF",
       std::string(4095, 'a') + "\xEF\xBF\xBD" + std::string(4000, 'b') + "\xEF\xBF\xBD"},
  };
  // Each also with plain bytes after it, which end any sequence: the writer reads four bytes at
  // once where the text has them.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const Case& c : cases) all.push_back({c.name, c.raw + "zzzz", c.written + "zzzz"});
  for (const Case& c : all) {
    SCOPED_TRACE(testing::Message() << c.name << " (" << c.raw.size() << " bytes)");
    const std::string quoted = "\"" + c.written + "\"";
    Value v(S(c.raw));
    EXPECT_EQ(Text(v), quoted);
    Object o;
    o[S(c.raw)] = Value(S(c.raw));
    Value object(o);
    const std::string text = "{" + quoted + ":" + quoted + "}";
    EXPECT_EQ(Text(object), text);
    String out;
    DataReceiver keep = [](String&, void*) { return 0; };
    EXPECT_EQ(object.serialize(out, keep, nullptr), kResultOk);
    EXPECT_EQ(std::string(out.data(), out.size()), text);
    // What is written reads back and is written again the same.
    Value back;
    ASSERT_EQ(Parser::parse(back, text.data(), static_cast<unsigned>(text.size())), kResultOk);
    EXPECT_EQ(Text(back), text);
  }
  // A sequence is never completed across two strings.
  Value pair(Array{Value(S("\xE2\x82")), Value(S("\xAC"))});
  EXPECT_EQ(Text(pair), "[\"\xEF\xBF\xBD\",\"\xEF\xBF\xBD\"]");
}

TEST_F(WriterTest, ContainersInOrderWithEscapedKeys) {
  Object o;
  o[S("b")] = Value(1);
  o[S("a/\n")] = Value(Array{Value(true), Value(), Value("x")});
  o[S("\xc3\xa9")] = Value(Object{});
  o[S("B")] = Value(Array{});
  Value v(o);
  EXPECT_EQ(Text(v), "{\"B\":[],\"a\\/\\n\":[true,null,\"x\"],\"b\":1,\"\xc3\xa9\":{}}");
  String s;
  v.toString(s);
  Value arr(Array{});
  arr.toString(s);
  EXPECT_EQ(std::string(s.data(), s.size()), "objectarray");
}

TEST_F(WriterTest, AppendsToTheOutput) {
  Value v(Array{Value(1)});
  String out("x=");
  EXPECT_EQ(v.serialize(out), kResultOk);
  EXPECT_EQ(std::string(out.data(), out.size()), "x=[1]");
}

struct Recorder {
  std::vector<std::string> pieces;  // the output at every call
  int stopAt = -1;                  // call number that answers stopResult
  int stopResult = -5;
  int answer = 0;
  static int Receive(String& out, void* ud) {
    auto* r = static_cast<Recorder*>(ud);
    r->pieces.emplace_back(out.data(), out.size());
    if (static_cast<int>(r->pieces.size()) - 1 == r->stopAt) return r->stopResult;
    return r->answer;
  }
};

TEST_F(WriterTest, ReceiverSeesEveryPieceAndCanStop) {
  struct Case {
    int stopAt;
    int answer;
    int result;
    std::vector<std::string> pieces;
  } cases[] = {
      {-1,
       0,
       0,
       {"[", "[\"s\"", "[\"s\",{", "[\"s\",{\"k\":1", "[\"s\",{\"k\":1}", "[\"s\",{\"k\":1}]"}},
      {0, 0, -5, {"["}},
      {3, 0, -5, {"[", "[\"s\"", "[\"s\",{", "[\"s\",{\"k\":1"}},
      {-1,
       9,
       9,
       {"[", "[\"s\"", "[\"s\",{", "[\"s\",{\"k\":1", "[\"s\",{\"k\":1}", "[\"s\",{\"k\":1}]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stopAt);
    Object o;
    o[S("k")] = Value(1);
    Value v(Array{Value("s"), Value(o)});
    Recorder r;
    r.stopAt = c.stopAt;
    r.answer = c.answer;
    String out;
    EXPECT_EQ(v.serialize(out, &Recorder::Receive, &r), c.result);
    EXPECT_EQ(r.pieces, c.pieces);
    EXPECT_EQ(std::string(out.data(), out.size()), c.pieces.back());
  }
}

TEST_F(WriterTest, WritingLinksTheTreeAndMakesTheTopARoot) {
  Value inner(Array{Value(1), Value(Array{Value(2)})});
  Value top(Array{inner});
  const Value& deep = top[0][1][0];
  EXPECT_EQ(&deep.getRoot(), &deep);  // copies carry no parent links
  EXPECT_EQ(top.setNullAccessCallBack(nullptr, nullptr), kResultNotRoot);
  Text(top);
  EXPECT_EQ(&deep.getRoot(), &top);
  EXPECT_EQ(deep.getParent(), &top[0][1]);
  EXPECT_EQ(top.setNullAccessCallBack(nullptr, nullptr), kResultOk);
}

}  // namespace
}  // namespace quvjsontest
