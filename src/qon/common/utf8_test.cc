/*
 * Checks, through table-driven cases, how quvQonUtilUtf8GetOneChar copies one character chosen by
 * its lead byte and reports two lengths: the bytes copied and the sequence the lead announces. It
 * also checks how quvQonUtilUtf8Unescape copies text into a bounded destination. Destinations and
 * outputs are filled with marker values first, so each expectation can tell written bytes from
 * untouched ones.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qon/common/quv_qon_util_utf8.h"

namespace {

// These are the result codes both functions are expected to return. No case produces a length of
// kUnset, so an output still holding it was never written.
constexpr int32_t kInvalid = int32_t(0x80550601);
constexpr int32_t kNoSpace = int32_t(0x80550602);
constexpr size_t kUnset = 99;

// One expectation row: the destination capacity passed to the call, the expected result, the
// expected copied length and the expected sequence length.
struct CharCase {
  const char* name;
  std::string src;
  size_t dst_size;
  int32_t result;
  size_t out_len;
  size_t seq_len;
};

TEST(QonUtf8GetOneChar, ReadsOneCharacterByItsLeadByte) {
  const CharCase cases[] = {
      {"ascii", "Ab", 4, 0, 1, 1},
      {"control character", std::string("\x01", 1), 4, 0, 1, 1},
      {"two bytes", "\xC3\xA9x", 4, 0, 2, 2},
      {"three bytes", "\xE2\x82\xAC", 4, 0, 3, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 4, 0, 4, 4},
      {"six-byte source",
       "\xE2\x82\xAC"
       "abc",
       4, 0, 3, 3},
      {"E2 82 cut short", "\xE2\x82", 4, kNoSpace, 0, 3},
      {"F0 alone", "\xF0", 4, kNoSpace, 0, 4},
      {"F0 then A",
       "\xF0"
       "A",
       4, 0, 1, 1},
      {"E2 then A then continuation",
       "\xE2"
       "A\x82",
       4, 0, 1, 1},
      {"C0 is no lead", "\xC0\x80", 4, 0, 1, 1},
      {"C1 is no lead", "\xC1\xBF", 4, 0, 1, 1},
      {"F7 leads four", "\xF7\x80\x80\x80", 4, 0, 4, 4},
      {"F8 is no lead", "\xF8\x80\x80\x80", 4, 0, 1, 1},
      {"FF", "\xFF", 4, 0, 1, 1},
      {"lone continuation", "\x80\x80", 4, 0, 1, 1},
      {"wrong third byte",
       "\xE2\x82"
       "A",
       4, 0, 1, 1},
      {"small destination", "\xE2\x82\xAC", 2, kNoSpace, 3, 3},
      {"exact destination", "\xE2\x82\xAC", 3, 0, 3, 3},
      {"source longer than six", "abcdefg", 4, kNoSpace, 0, 1},
  };
  // As the cases show, a byte that cannot lead, or a lead followed by a non-continuation, is
  // copied alone with both lengths 1. A valid lead cut off by the end of the source gives kNoSpace
  // with out_len 0 and the lead's own length: F0 alone gives 4.
  for (const CharCase& c : cases) {
    SCOPED_TRACE(c.name);
    char dst[8];
    std::memset(dst, 0x55, sizeof dst);
    size_t out_len = kUnset;
    size_t seq_len = kUnset;
    EXPECT_EQ(
        quvQonUtilUtf8GetOneChar(dst, c.dst_size, c.src.data(), c.src.size(), &out_len, &seq_len),
        c.result);
    EXPECT_EQ(out_len, c.out_len);
    EXPECT_EQ(seq_len, c.seq_len);
    if (c.result == 0) {
      EXPECT_EQ(std::string(dst, out_len), c.src.substr(0, out_len));
      EXPECT_EQ(dst[out_len], 0x55) << "nothing written beyond the character";
    }
  }
}

TEST(QonUtf8GetOneChar, RefusesMissingArgumentsAndMeasuresWithoutDestination) {
  size_t out_len = kUnset;
  size_t seq_len = kUnset;
  char dst[4];
  EXPECT_EQ(quvQonUtilUtf8GetOneChar(dst, 4, nullptr, 1, &out_len, &seq_len), kInvalid);
  EXPECT_EQ(quvQonUtilUtf8GetOneChar(dst, 4, "a", 0, &out_len, &seq_len), kInvalid);
  EXPECT_EQ(quvQonUtilUtf8GetOneChar(nullptr, 0, "a", 1, nullptr, &seq_len), kInvalid);
  EXPECT_EQ(out_len, kUnset);
  // With a null destination and size 0 the call only measures: C3 A9 reports 2 and writes nothing.
  EXPECT_EQ(quvQonUtilUtf8GetOneChar(nullptr, 0, "\xC3\xA9", 2, &out_len, nullptr), 0);
  EXPECT_EQ(out_len, 2u);
  EXPECT_EQ(quvQonUtilUtf8GetOneChar(dst, 4, "\xC3\xA9", 2, nullptr, nullptr), 0);
  EXPECT_EQ(std::memcmp(dst, "\xC3\xA9", 2), 0);
}

// Backslash sequences pass through unchanged, and one byte beyond the text is needed for the
// terminator. Capacity 3 keeps "abc" and stops. Capacity 4 for "abcd" writes the four bytes but no
// terminator.
TEST(QonUtf8Unescape, CopiesUnchangedWithinTheDestination) {
  char dst[8];
  EXPECT_EQ(quvQonUtilUtf8Unescape(dst, sizeof dst, "a\\nb", 4), 0);
  EXPECT_STREQ(dst, "a\\nb");
  EXPECT_EQ(quvQonUtilUtf8Unescape(dst, 5, "abcd", 4), 0);
  EXPECT_STREQ(dst, "abcd");

  std::memset(dst, 'x', sizeof dst);
  EXPECT_EQ(quvQonUtilUtf8Unescape(dst, 3, "abcdef", 6), kNoSpace);
  EXPECT_EQ(std::string(dst, 4), "abcx") << "the bytes so far stay, nothing more";
  std::memset(dst, 'x', sizeof dst);
  EXPECT_EQ(quvQonUtilUtf8Unescape(dst, 4, "abcd", 4), kNoSpace) << "no room for the terminator";
  EXPECT_EQ(std::string(dst, 5), "abcdx");

  EXPECT_EQ(quvQonUtilUtf8Unescape(nullptr, 4, "a", 1), kInvalid);
  EXPECT_EQ(quvQonUtilUtf8Unescape(dst, 4, nullptr, 1), kInvalid);
  EXPECT_EQ(quvQonUtilUtf8Unescape(dst, 4, "a", 0), kInvalid);
}

}  // namespace
