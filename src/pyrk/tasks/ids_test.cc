// Content ids, patch versions, task ids, the error map and the argument checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/tasks/obr_task_cnv.h"
#include "pyrk/tasks/obr_task_content_id.h"
#include "pyrk/tasks/obr_task_value_validator.h"
#include "tests/support/log_capture.h"

namespace {

using obr::obrstring;
using obr::ObrTaskContentId;
using obr::ObrTaskPatchVersion;

// A well-formed 36-character content id. Its characters 7 to 15, "ABCD12345", are what GetTitleId
// yields. The cases below change single characters of it.
constexpr char kId[] = "XY0001-ABCD12345_00-0123456789ABCDEF";
// A second well-formed id. Each case first assigns it, so a refused Assign can be seen to leave
// the previous value in place.
constexpr char kOther[] = "Z9ZZZZ-WXYZ00000_99-ZZZZZZZZZZZZZZZZ";

// Each test gets a freshly initialised heap, torn down afterwards, and a capture of the log lines
// it produces.
class IdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp ends the test before its body runs if the heap cannot be initialised.
    ASSERT_EQ(obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0);
  }
  void TearDown() override { obr::ObrHeap::term(); }

  quvtest::LogCapture log_;
};

// kId with one character replaced.
std::string With(size_t at, char c) {
  // Copied so the constexpr array stays unchanged while one position is overwritten.
  std::string s = kId;
  s[at] = c;
  return s;
}

// Character checks refuse a case or placement error with kObrErrBadContentId and log nothing. A
// text shorter than 36 characters fails with kObrErrFailed and logs its length. Characters beyond
// the 36th are ignored.
TEST_F(IdsTest, ContentIds) {
  struct Case {
    std::string text;
    int rc;
    std::string stored;  // after assigning over kOther
  } cases[] = {
      {kId, 0, kId},
      {With(0, 'x'), obr::kObrErrBadContentId, kOther},
      {With(8, 'b'), obr::kObrErrBadContentId, kOther},
      {With(35, 'f'), obr::kObrErrBadContentId, kOther},
      {With(6, '_'), obr::kObrErrBadContentId, kOther},
      {With(11, 'A'), obr::kObrErrBadContentId, kOther},  // digits only at 11 to 15
      {With(7, '1'), obr::kObrErrBadContentId, kOther},   // letters only at 7 to 10
      {With(16, '-'), obr::kObrErrBadContentId, kOther},
      {With(20, '\xC9'), obr::kObrErrBadContentId, kOther},  // no letters above 0x7F
      {std::string(kId) + "WXYZ", 0, kId},                   // 40 characters: the first 36
      {std::string(kId, 35), obr::kObrErrFailed, kOther},
      {"", obr::kObrErrFailed, kOther},
  };
  for (const Case& c : cases) {
    ObrTaskContentId id;
    // Seed with kOther so the stored column distinguishes "refused, old value kept" from
    // "accepted".
    ASSERT_EQ(id.Assign(kOther), 0);
    EXPECT_EQ(id.Assign(obrstring(c.text.data(), c.text.size())), c.rc) << c.text;
    EXPECT_EQ(std::string(id.str().c_str()), c.stored) << c.text;
  }
  // Only a short text is logged: the unit, then the lengths.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"[PYRK] ERROR [1014][62]35 36",
                                                    "[PYRK] ERROR [1014][62]0 36"}));
  // Only the two short-text cases logged: 35 and 0 are the lengths seen, and 36 is the length
  // required. The character refusals left no line.
  log_.Clear();

  ObrTaskContentId id;
  // A null pointer is an argument error, reported without a log line, unlike the empty text above.
  EXPECT_EQ(id.Assign(static_cast<const char*>(nullptr)), obr::kObrErrInvalidArgument);
  EXPECT_TRUE(log_.Text().empty());
  // The 48-byte header form: NUL bytes after the 36th are neither checked nor kept.
  unsigned char header[48] = {};
  // The remaining 12 bytes stay zero from the aggregate initialiser.
  std::memcpy(header, kId, 36);
  ASSERT_EQ(id.Assign(header), 0);
  EXPECT_EQ(id.str(), kId);

  // The text constructor drops a refusal silently.
  EXPECT_TRUE(ObrTaskContentId(obrstring(With(3, 'a').c_str())).empty());
  // Here a well-formed text builds an id holding that text.
  EXPECT_EQ(ObrTaskContentId(obrstring(kId)).str(), kId);

  ObrTaskContentId empty, other;
  ASSERT_EQ(other.Assign(kOther), 0);
  // Two default ids compare equal, but a default id never equals one that holds a value.
  EXPECT_TRUE(empty.IsEqual(ObrTaskContentId()));
  EXPECT_FALSE(empty.IsEqual(id));
  EXPECT_FALSE(other.IsEqual(id));
  EXPECT_TRUE(ObrTaskContentId(obrstring(kId)).IsEqual(id));

  obrstring title = "kept";
  // An id with no value cannot yield a title. The output keeps its old text and one error line is
  // logged.
  EXPECT_EQ(empty.GetTitleId(title), obr::kObrErrFailed);
  EXPECT_EQ(title, "kept");
  EXPECT_TRUE(log_.Contains("[PYRK] ERROR [1014][118]\n"));
  ASSERT_EQ(id.GetTitleId(title), 0);
  // The title is the nine characters from position 7, "ABCD12345".
  EXPECT_EQ(title, "ABCD12345");
}

// A version is exactly five characters, "NN.NN". Extra characters are dropped, as "01.005" stores
// "01.00". A short text logs its length against 5. A wrong character logs that character and its
// index, such as '-' at 2 and 'a' at 1.
TEST_F(IdsTest, PatchVersions) {
  struct Case {
    const char* text;
    int rc;
    const char* stored;  // after assigning over "99.99"
    const char* detail;  // the line after the error head, or null
  } cases[] = {
      {"01.00", 0, "01.00", nullptr},
      {"01.005", 0, "01.00", nullptr},
      {"1.00", obr::kObrErrFailed, "99.99", "[PYRK] ERROR [1018][61]4 5"},
      {"01-00", obr::kObrErrFailed, "99.99", "[PYRK] ERROR [1018][71]- 2"},
      {"0a.00", obr::kObrErrFailed, "99.99", "[PYRK] ERROR [1018][71]a 1"},
      {"", obr::kObrErrFailed, "99.99", "[PYRK] ERROR [1018][61]0 5"},
  };
  for (const Case& c : cases) {
    ObrTaskPatchVersion v;
    ASSERT_EQ(v.Assign("99.99"), 0);
    // Cleared after seeding so only lines from the Assign under test are compared.
    log_.Clear();
    EXPECT_EQ(v.Assign(c.text), c.rc) << c.text;
    EXPECT_EQ(v.str(), c.stored) << c.text;
    if (c.detail) {
      EXPECT_EQ(log_.Lines(), std::vector<std::string>{c.detail}) << c.text;
    } else {
      EXPECT_TRUE(log_.Text().empty()) << c.text;
    }
  }
  ObrTaskPatchVersion v;
  EXPECT_EQ(v.Assign(static_cast<const char*>(nullptr)), obr::kObrErrInvalidArgument);
  // The six-byte form is the five characters followed by a NUL.
  const unsigned char six[6] = {'0', '2', '.', '1', '0', 0};
  ASSERT_EQ(v.Assign(six), 0);
  EXPECT_TRUE(v.IsEqual(ObrTaskPatchVersion(obrstring("02.10"))));
  EXPECT_FALSE(v.IsEqual(ObrTaskPatchVersion()));
  // A refused text leaves the version at its default, and two defaults compare equal.
  EXPECT_TRUE(ObrTaskPatchVersion().IsEqual(ObrTaskPatchVersion(obrstring("bad"))));
}

// A task id is exactly eight hex digits, in either case, read as a 32-bit word. So "ffffffff"
// gives -1 and "7FFFFFFF" gives the largest int. Seven or nine digits, a non-hex character or a
// leading space are refused. In each refused case the output keeps 77. Text after an embedded NUL
// is not read.
TEST_F(IdsTest, TaskIds) {
  struct Case {
    std::string text;
    int rc;
    int id;  // out, 77 when unchanged
  } cases[] = {
      {"0000000A", 0, 10},
      {"0000000a", 0, 10},
      {"ffffffff", 0, -1},
      {"7FFFFFFF", 0, 0x7FFFFFFF},
      {"0000000G", obr::kObrErrInvalidArgument, 77},
      {"1234567", obr::kObrErrInvalidArgument, 77},
      {"000000001", obr::kObrErrInvalidArgument, 77},
      {" 0000000", obr::kObrErrInvalidArgument, 77},
      {std::string("0000000b\0xyz", 12), 0, 11},  // up to the first NUL
      {"", obr::kObrErrInvalidArgument, 77},
  };
  for (const Case& c : cases) {
    // 77 is a sentinel: any refused case must leave it unchanged.
    int id = 77;
    EXPECT_EQ(
        obr::ObrTaskValueCnv::ConvertStringToTaskId(obrstring(c.text.data(), c.text.size()), id),
        c.rc)
        << c.text;
    EXPECT_EQ(id, c.id) << c.text;
  }
  obrstring text;
  // The reverse conversion writes eight lowercase, zero-padded hex digits, and -1 comes out as
  // "ffffffff".
  ASSERT_EQ(obr::ObrTaskValueCnv::ConvertTaskIdToString(10, text), 0);
  EXPECT_EQ(text, "0000000a");
  ASSERT_EQ(obr::ObrTaskValueCnv::ConvertTaskIdToString(-1, text), 0);
  EXPECT_EQ(text, "ffffffff");
}

// All three parsers agree: they read leading decimal digits, give 0 when there are none, and wrap
// "-1" to all ones. A value above 4294967295 saturates to 0xFFFFFFFF. The int32 variant returns
// the same bits, so all ones reads as -1.
TEST_F(IdsTest, NumbersInText) {
  struct Case {
    const char* text;
    unsigned value;
  } cases[] = {
      {"", 0},
      {"123", 123},
      {"4294967295", 0xFFFFFFFFu},
      {"4294967296", 0xFFFFFFFFu},  // as a 32-bit strtoul: out of range is all ones
      {"-1", 0xFFFFFFFFu},
      {"12abc", 12},
      {"abc", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(obr::ObrTaskParamCnv::cnvString2Param(c.text).value, c.value) << c.text;
    EXPECT_EQ(obr::ObrTaskParamCnv::cnvString2Val(c.text), c.value) << c.text;
    EXPECT_EQ(obr::ObrTaskValueCnv::cnvString2Val_int32(c.text), int(c.value)) << c.text;
  }
  obrstring text;
  // The parameter word is printed as unsigned decimal, so 0x80000001 gives "2147483649", not a
  // negative number.
  EXPECT_EQ(obr::ObrTaskParamCnv::cnvVal2String(QuvPyrkTaskParam{0x80000001u}, text), 0);
  EXPECT_EQ(text, "2147483649");
  EXPECT_EQ(obr::ObrTaskValueCnv::cnvVal2String_int32(7, text), 0);
  EXPECT_EQ(text, "7");
  EXPECT_EQ(obr::ObrTaskParamCnv::cnvParam2Val(QuvPyrkTaskParam{0x1234u}), 0x1234u);
}

// 0 maps to 0. Several service codes map to particular Tesvin codes. The tested codes from
// 0x80B20001 to 0x80B20010 pass unchanged. 1, 0x80990011, 0x80B20000 and 0x80B20011 fall back to
// 0x80B20001. Only 0x80990008 logs a line.
TEST_F(IdsTest, ServiceErrorsAsTesvinErrors) {
  struct Case {
    uint32_t code, tesvin;
  } cases[] = {
      {0, 0},
      {1, 0x80B20001},
      {0x80990003, 0x80B20003},
      {0x80990004, 0x80B20004},
      {0x80990005, 0x80B20001},
      {0x80990006, 0x80B2000E},
      {0x80990007, 0x80B2000F},
      {0x80990008, 0x80B20002},
      {0x80990011, 0x80B20001},
      {0x80B20000, 0x80B20001},
      {0x80B20001, 0x80B20001},
      {0x80B2000B, 0x80B2000B},
      {0x80B20010, 0x80B20010},
      {0x80B20011, 0x80B20001},
  };
  for (const Case& c : cases) {
    // Cleared per case, so any log line is tied to the code that produced it.
    log_.Clear();
    EXPECT_EQ(obr::ObrTaskErrorCnv::convertPyrkErrorToTesvinError(int(c.code)), int(c.tesvin))
        << std::hex << c.code;
    EXPECT_EQ(log_.Text(), c.code == 0x80990008 ? "[PYRK] ERROR [1020][163]\n" : "")
        << std::hex << c.code;
  }
}

TEST_F(IdsTest, Validators) {
  using V = obr::ObrTaskValueValidator;
  EXPECT_TRUE(V::isValidTitleId("ABCD12345"));
  // Only the length is checked: any nine characters pass, null fails.
  EXPECT_TRUE(V::isValidTitleId("?? lower "));  // any 9 characters
  EXPECT_FALSE(V::isValidTitleId("ABCD1234"));
  EXPECT_FALSE(V::isValidTitleId("ABCD123456"));
  EXPECT_FALSE(V::isValidTitleId(nullptr));

  struct Url {
    const char* text;
    bool valid;
  } urls[] = {
      {"http://a/b", true},
      {"https://a/b", true},
      {"HTTP://a/b", false},
      {"Https://a", false},
      {"ftp://a", false},
      {"http:/a", false},
      {"/mnt/disc/app.pkg", true},
      {"/mnt/usb/../disc/a", true},
      {"/mnt/", true},
      {"/mnt/../etc/passwd", false},
      {"/mnt/usb/../../x", false},
      {"/mnt/..", false},
      {"/mnt", false},
      {"/user/app", false},
      {"", false},
      {nullptr, false},
  };
  for (const Url& u : urls) {
    EXPECT_EQ(V::isValidContentUrl(u.text), u.valid) << (u.text ? u.text : "null");
  }

  // Only -1 is refused among these. 0 and -2 are accepted.
  EXPECT_TRUE(V::isValidUserId(0));
  EXPECT_TRUE(V::isValidUserId(-2));
  EXPECT_FALSE(V::isValidUserId(-1));
  // Source types 3 and -1 fall outside the accepted range.
  EXPECT_TRUE(V::isValid(QUV_PYRK_DOWNLOAD_SOURCE_USB));
  EXPECT_FALSE(V::isValid(QuvPyrkDownloadSourceType(3)));
  EXPECT_FALSE(V::isValid(QuvPyrkDownloadSourceType(-1)));

  // Six bytes: "NN.NN" followed by a NUL at index 5. A non-NUL sixth byte, a comma for the dot, a
  // letter for a digit, or a NUL at index 4 each make the string invalid.
  struct Version {
    unsigned char text[6];
    bool valid;
  } versions[] = {
      {{'0', '1', '.', '0', '0', 0}, true},  {{'0', '1', '.', '0', '0', '0'}, false},
      {{'0', '1', ',', '0', '0', 0}, false}, {{'0', 'x', '.', '0', '0', 0}, false},
      {{'0', '1', '.', '0', 0, 0}, false},
  };
  for (const Version& v : versions) EXPECT_EQ(V::isValidVersionString(v.text), v.valid);
}

}  // namespace
