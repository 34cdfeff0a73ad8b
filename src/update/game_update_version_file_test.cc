// The game's version file: structure and value rules, the ascending package list, localized
// titles and change-information URLs, the hybrid package, and the version texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"
#include "update/game_update_internal.h"
#include "update/game_update_port.h"
#include "update/game_update_test_support.h"

namespace {

using namespace quv::Updater::GameUpdate;
using game_update_test::kOmit;
using game_update_test::Package;
using game_update_test::Pkg;
using game_update_test::Reader;
using game_update_test::VersionFile;

// A registry with the system language given (none: the key is absent).
void Language(const quvtest::TempRoot& root, int32_t language) {
  // Writes a registry image holding only the language entry, or no entry at all when language is
  // negative, then starts the registry manager so that Readers made afterwards see it. A failed
  // ASSERT returns only from this helper, not from the calling test.
  quvtools::RegImage image;
  if (language >= 0) {
    image.entries.push_back(quvtools::IntEntry(kQuvGameUpdateRegKeySystemLanguage, language));
  }
  std::string error;
  ASSERT_TRUE(quvtools::WriteRegistry(root.Path(quv::regmgr::kRegistryPath), image, &error))
      << error;
  ASSERT_EQ(quvRegMgrModuleStart(), 0);
}

// One row of the rules table: a label for failure messages, the version file text, the code Read
// must return, and the expected Describe text.
struct Case {
  const char* what;
  std::string doc;
  int32_t rc;
  std::string reading;  // Describe() after the reading ("" when not compared)
};

// A package with only its version set, shared by rows that vary the outer attributes or repeat the
// package.
const std::string kPkg0102 = Package({.version = "01.02"});

// Rows after the first vary one thing at a time. Two expected readings differ only in the third
// bracketed number, 1 for the default type and 0 for CUMULATIVE in capitals. In the mandatory row,
// the 19-character name is cut to its first 16 characters, sys=7 is the larger of the system_ver
// values 7 and 5, and mandatory="TRUE" gives flags=2 while "false" gives flags=0.
TEST(GameUpdateVersionFile, RulesOfTheDocument) {
  const std::string meta = "<paramsfo><title>One Two</title></paramsfo>";
  const std::vector<Case> cases = {
      {"one package", VersionFile(Package({.version = "01.02", .content = meta})), 0,
       "count=1 latest=01.02 sys=0 flags=0 tag=t1 [01.02 1000 1 \"One Two\" \"\" "
       "http://cdn.example.test/01.02.json]"},
      {"no titleid", VersionFile(kPkg0102, "name=\"t1\"", "id=\"x\""), kQuvGameUpdateErrBadValue,
       ""},
      {"no tag name", VersionFile(kPkg0102, "label=\"t1\""), kQuvGameUpdateErrBadValue, ""},
      {"no type", VersionFile(Package({.version = "01.02", .type = kOmit})),
       kQuvGameUpdateErrBadValue, ""},
      {"other type", VersionFile(Package({.version = "01.02", .type = "delta"})),
       kQuvGameUpdateErrBadValue, ""},
      {"type in capitals", VersionFile(Package({.version = "01.02", .type = "CUMULATIVE"})), 0,
       "count=1 latest=01.02 sys=0 flags=0 tag=t1 [01.02 1000 0 \"\" \"\" "
       "http://cdn.example.test/01.02.json]"},
      {"no version",
       VersionFile(Package({.version = "01.02", .manifest = "u", .extra = ""}) +
                   Package({.version = kOmit, .manifest = "v"})),
       kQuvGameUpdateErrBadValue, ""},
      {"no size", VersionFile(Package({.version = "01.02", .size = kOmit})),
       kQuvGameUpdateErrBadValue, ""},
      {"no sha1sum", VersionFile(Package({.version = "01.02", .sha1 = kOmit})),
       kQuvGameUpdateErrBadValue, ""},
      {"no manifest", VersionFile(Package({.version = "01.02", .manifest = kOmit})),
       kQuvGameUpdateErrBadValue, ""},
      {"no content id", VersionFile(Package({.version = "01.02", .contentId = kOmit})),
       kQuvGameUpdateErrBadValue, ""},
      {"sha1sum of 39", VersionFile(Package({.version = "01.02", .sha1 = std::string(39, 'a')})),
       kQuvGameUpdateErrBadValue, ""},
      {"sha1sum of 41", VersionFile(Package({.version = "01.02", .sha1 = std::string(41, 'a')})),
       kQuvGameUpdateErrBadValue, ""},
      {"sha1sum with gg",
       VersionFile(Package({.version = "01.02", .sha1 = "gg" + std::string(38, 'a')})),
       kQuvGameUpdateErrBadValue, ""},
      {"version 1.2", VersionFile(Package({.version = "1.2"})), kQuvGameUpdateErrBadValue, ""},
      {"version 01.2x", VersionFile(Package({.version = "01.2x"})), kQuvGameUpdateErrBadValue, ""},
      {"size with a sign", VersionFile(Package({.version = "01.02", .size = "-1"})),
       kQuvGameUpdateErrBadValue, ""},
      {"size with a tail", VersionFile(Package({.version = "01.02", .size = "10k"})),
       kQuvGameUpdateErrBadValue, ""},
      {"size over 64 bits",
       VersionFile(Package({.version = "01.02", .size = "18446744073709551616"})),
       kQuvGameUpdateErrBadValue, ""},
      {"system_ver over 32 bits",
       VersionFile(Package({.version = "01.02", .systemVer = "4294967296"})),
       kQuvGameUpdateErrBadValue, ""},
      {"01.02 twice", VersionFile(kPkg0102 + kPkg0102), kQuvGameUpdateErrBadValue, ""},
      {"title inside a hybrid package",
       VersionFile(Package({.version = "01.02",
                            .content = "<hybrid_package><title>x</title>"
                                       "</hybrid_package>"})),
       kQuvGameUpdateErrBadStructure, ""},
      {"title inside change_info",
       VersionFile(Package({.version = "01.02",
                            .content = "<change_info><title>x</title>"
                                       "</change_info>"})),
       kQuvGameUpdateErrBadStructure, ""},
      {"hybrid package without content id",
       VersionFile(Package({.version = "01.02",
                            .content = "<hybrid_package size=\"1\" manifest_url=\"h\" sha1sum=\"" +
                                       std::string(40, '0') + "\"/>"})),
       kQuvGameUpdateErrBadValue, ""},
      {"unknown elements and attributes",
       VersionFile("<note a=\"1\"><package version=\"09.99\"/></note>" +
                   Package({.version = "01.02",
                            .extra = "colour=\"red\"",
                            .content = "<extra><title>no</title></extra><paramsfo x=\"y\">"
                                       "<subtitle>no</subtitle><title>Yes</title></paramsfo>"})) +
           "<trailer/>",
       0,
       "count=1 latest=01.02 sys=0 flags=0 tag=t1 [01.02 1000 1 \"Yes\" \"\" "
       "http://cdn.example.test/01.02.json]"},
      {"mandatory, tag cut at 16, system version",
       VersionFile(Package({.version = "01.01", .systemVer = "7"}) +
                       Package({.version = "01.02", .systemVer = "5"}),
                   "name=\"0123456789abcdefXYZ\" mandatory=\"TRUE\""),
       0,
       "count=2 latest=01.02 sys=7 flags=2 tag=0123456789abcdef [01.01 1000 1 \"\" \"\" "
       "http://cdn.example.test/01.01.json] [01.02 1000 1 \"\" \"\" "
       "http://cdn.example.test/01.02.json]"},
      {"mandatory false", VersionFile(kPkg0102, "name=\"t\" mandatory=\"false\""), 0,
       "count=1 latest=01.02 sys=0 flags=0 tag=t [01.02 1000 1 \"\" \"\" "
       "http://cdn.example.test/01.02.json]"},
      {"empty document", "", 0, "count=0 latest=00.00 sys=0 flags=0 tag="},
  };
  // Every row goes through a new Reader three times, fed in pieces of 0, 1 and 7 bytes. The result
  // must not depend on where the text is split.
  for (const Case& c : cases) {
    for (size_t piece : {size_t(0), size_t(1), size_t(7)}) {
      Reader reader;
      // Read needs a Reader whose init has succeeded.
      ASSERT_EQ(reader.init(), 0);
      EXPECT_EQ(reader.Read(c.doc, piece), c.rc) << c.what << " in pieces of " << piece;
      // Rows that expect an error carry an empty reading, so only their return code is compared.
      if (!c.reading.empty()) {
        EXPECT_EQ(reader.Describe(), c.reading) << c.what;
      }
    }
  }
}

// Reader("01.01") sets the installed version. The document lists the packages out of order.
TEST(GameUpdateVersionFile, OnlyNewerPackagesOfThisGameAreListedInAscendingOrder) {
  Reader reader("01.01");
  const std::string doc = VersionFile(
      Package({.version = "01.03",
               .content = "<paramsfo><title>Three</title></paramsfo>"
                          "<change_info url=\"http://c/3\"/>"}) +
      Package({.version = "01.01"}) +  // installed
      Package({.version = "01.00"}) +  // older
      Package({.version = "02.00", .contentId = "EP0001-CUSA00002_00-OTHERGAME0000001"}) +
      Package({.version = "01.02",
               .contentId = "ep0001-cusa00001_00-gamepatchtest001",
               .content = "<paramsfo><title>Two</title></paramsfo>"}));
  // count=5 counts every package in the document. Only 01.02 and 01.03 are listed: 01.00 and 01.01
  // are not newer, and 02.00 has another content id. The lowercase content id of 01.02 still
  // matches, and the list comes out ascending although 01.03 comes first in the text.
  ASSERT_EQ(reader.Read(doc), 0);
  EXPECT_EQ(reader.Describe(),
            "count=5 latest=01.03 sys=0 flags=0 tag=t1 [01.02 1000 1 \"Two\" \"\" "
            "http://cdn.example.test/01.02.json] [01.03 1000 1 \"Three\" \"http://c/3\" "
            "http://cdn.example.test/01.03.json]");
  // The SHA-1 of a package, its pairs read either case.
  const GameUpdatePackage* p = reader.context()->packages;
  ASSERT_NE(p, nullptr);
  // The expected 20 bytes are compared with the stored SHA-1 as a whole.
  const uint8_t want[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23,
                          0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
  EXPECT_EQ(0, std::memcmp(p->sha1, want, sizeof want));

  // Nothing newer: counted, nothing listed.
  Reader none("01.03");
  // With 01.03 installed, latest falls back to 00.00 and no bracketed entries follow, while count
  // stays 5.
  ASSERT_EQ(none.Read(doc), 0);
  EXPECT_EQ(none.Describe(), "count=5 latest=00.00 sys=0 flags=0 tag=t1");
}

// With language 12, title_12 and change_info_12 win over the generic elements whether they come
// before or after them, and the tag name matches case-insensitively (TITLE_12). The third package
// has only _01 variants, so its generic texts are used.
TEST(GameUpdateVersionFile, LocalizedTextsWinInEitherOrder) {
  quvtest::TempRoot root;
  Language(root, 12);
  const std::string first =
      Package({.version = "01.01",
               .content = "<change_info_12 url=\"http://l/1\"/><change_info url=\"http://g/1\"/>"
                          "<paramsfo><TITLE_12>Lokal</TITLE_12><title>Generic</title></paramsfo>"});
  const std::string second =
      Package({.version = "01.02",
               .content = "<paramsfo><title>Generic</title><title_12>Lokal 2</title_12></paramsfo>"
                          "<change_info url=\"http://g/2\"/><change_info_12 url=\"http://l/2\"/>"});
  const std::string third = Package(
      {.version = "01.03",
       .content = "<change_info url=\"http://g/3\"/><change_info_01 url=\"http://l/3\"/>"
                  "<paramsfo><title_01>Not this</title_01><title>Generic 3</title></paramsfo>"});
  Reader reader;
  ASSERT_EQ(reader.Read(VersionFile(first + second + third)), 0);
  EXPECT_EQ(reader.Describe(),
            "count=3 latest=01.03 sys=0 flags=0 tag=t1 "
            "[01.01 1000 1 \"Lokal\" \"http://l/1\" http://cdn.example.test/01.01.json] "
            "[01.02 1000 1 \"Lokal 2\" \"http://l/2\" http://cdn.example.test/01.02.json] "
            "[01.03 1000 1 \"Generic 3\" \"http://g/3\" http://cdn.example.test/01.03.json]");

  // Another handle set up under another language keeps its own names beside the first.
  Language(root, -1);
  Reader english;
  Language(root, 7);
  Reader seventh;
  const std::string doc =
      VersionFile(Package({.version = "01.01",
                           .content = "<paramsfo><title_01>One</title_01><title_07>Seven</title_07>"
                                      "<title_12>Twelve</title_12></paramsfo>"}));
  ASSERT_EQ(english.Read(doc), 0);
  ASSERT_EQ(seventh.Read(doc), 0);
  // With no language key the _01 element is chosen, so "One" rather than the generic title.
  EXPECT_STREQ(english.context()->packages->title, "One");
  EXPECT_STREQ(seventh.context()->packages->title, "Seven");

  // A language beyond two digits leaves the default names.
  Language(root, 100);
  Reader beyond;
  ASSERT_EQ(beyond.Read(doc), 0);
  EXPECT_STREQ(beyond.context()->packages->title, "One");
}

// 126 + 2 bytes exceeds the 127-byte limit, so the whole two-byte character is dropped with
// everything after it, rather than keeping half of it.
TEST(GameUpdateVersionFile, LongTitlesAreCutOnACharacterBoundary) {
  // 126 ASCII bytes and a two-byte character: the character does not fit in 127 bytes.
  const std::string title = std::string(126, 'a') + "\xC3\xA9" + "tail";
  Reader reader;
  ASSERT_EQ(
      reader.Read(VersionFile(Package(
          {.version = "01.01", .content = "<paramsfo><title>" + title + "</title></paramsfo>"}))),
      0);
  EXPECT_EQ(std::string(reader.context()->packages->title), std::string(126, 'a'));
}

// The hybrid package of the newest package replaces the list when it is not larger than the
// packages it stands for.
TEST(GameUpdateVersionFile, HybridPackageReplacesTheList) {
  // Builds a hybrid_package element with the given size and content id. Its sha1sum is all f
  // digits, so a kept hybrid shows 0xFF in its first SHA-1 byte.
  auto hybrid = [](const std::string& size,
                   const std::string& contentId = game_update_test::kContentId) {
    return "<hybrid_package size=\"" + size +
           "\" sha1sum=\"ffffffffffffffffffffffffffffffffffffffff\" manifest_url=\"http://h/m\" "
           "content_id=\"" +
           contentId + "\"/>";
  };
  // The two packages together weigh 300 + 400 = 700. Only the newest package, 01.02, carries the
  // hybrid under test; the older 01.01 always carries a size-1 hybrid.
  auto doc = [&](const std::string& newest) {
    return VersionFile(Package({.version = "01.01", .size = "300", .content = hybrid("1")}) +
                       Package({.version = "01.02",
                                .size = "400",
                                .content = "<paramsfo><title>Newest</title></paramsfo>" + newest}));
  };
  const std::string listed =
      "count=2 latest=01.02 sys=0 flags=0 tag=t1 [01.01 300 1 \"\" \"\" "
      "http://cdn.example.test/01.01.json] [01.02 400 1 \"Newest\" \"\" "
      "http://cdn.example.test/01.02.json]";
  struct HybridCase {
    std::string newest;
    std::string reading;
  };
  // 700 and 699 are not larger than 700, so a single entry replaces the list: version 01.02, the
  // hybrid's size, type 0, the newest title, and the hybrid manifest URL. At 701, or with another
  // game's content id, both packages stay listed.
  const std::vector<HybridCase> cases = {
      {hybrid("700"),
       "count=1 latest=01.02 sys=0 flags=0 tag=t1 [01.02 700 0 \"Newest\" \"\" http://h/m]"},
      {hybrid("699"),
       "count=1 latest=01.02 sys=0 flags=0 tag=t1 [01.02 699 0 \"Newest\" \"\" http://h/m]"},
      {hybrid("701"), listed},
      {hybrid("5", "EP0001-CUSA00002_00-OTHERGAME0000001"), listed},
      // The older package's hybrid does not stand for the newest.
      {"", listed},
  };
  for (const HybridCase& c : cases) {
    Reader reader;
    ASSERT_EQ(reader.Read(doc(c.newest)), 0) << c.newest;
    EXPECT_EQ(reader.Describe(), c.reading) << c.newest;
    // Only a replaced list takes its SHA-1 from the hybrid.
    if (c.reading != listed) {
      EXPECT_EQ(reader.context()->packages->sha1[0], 0xFF);
    }
  }
  // An older package's hybrid read after the newest one's is checked but not kept.
  Reader late;
  ASSERT_EQ(
      late.Read(VersionFile(Package({.version = "01.02", .size = "400", .content = hybrid("500")}) +
                            Package({.version = "01.01", .size = "300", .content = hybrid("2")}))),
      0);
  EXPECT_EQ(late.Describe(),
            "count=1 latest=01.02 sys=0 flags=0 tag=t1 [01.02 500 0 \"\" \"\" http://h/m]");
  // The older hybrid would not be kept, yet its two-character sha1sum still fails the value check
  // and fails the whole Read.
  Reader bad;
  EXPECT_EQ(bad.Read(VersionFile(Package({.version = "01.02", .content = hybrid("1")}) +
                                 Package({.version = "01.01",
                                          .content = "<hybrid_package size=\"1\" sha1sum=\"ab\" "
                                                     "manifest_url=\"m\" content_id=\"c\"/>"}))),
            kQuvGameUpdateErrBadValue);
}

// forms is a bit set of accepted shapes, and any accepted shape may match. In the four-digit form
// a two-digit minor is scaled, so "01.05" gives 500 while "01.0507" gives 507. Failing texts must
// leave major and minor at 0.
TEST(GameUpdateVersionFile, VersionTexts) {
  struct VersionCase {
    const char* text;
    uint32_t forms;
    int32_t rc;
    uint16_t major, minor;
  };
  const VersionCase cases[] = {
      {"01.05", kVersionFormTwoDigits, 0, 1, 5},
      {"99.99", kVersionFormTwoDigits, 0, 99, 99},
      {"01.0507", kVersionFormFourDigits, 0, 1, 507},
      {"01.05", kVersionFormFourDigits, 0, 1, 500},
      {"1.05", kVersionFormOneDigit, 0, 1, 5},
      {"1.05", kVersionFormTwoDigits, kQuvGameUpdateErrInvalidArg, 0, 0},
      {"01.0507", kVersionFormTwoDigits, kQuvGameUpdateErrInvalidArg, 0, 0},
      {"01.05", kVersionFormOneDigit, kQuvGameUpdateErrInvalidArg, 0, 0},
      {"01x05", kVersionFormTwoDigits, kQuvGameUpdateErrInvalidArg, 0, 0},
      {"0a.05", kVersionFormTwoDigits, kQuvGameUpdateErrInvalidArg, 0, 0},
      {"01.5 ", kVersionFormTwoDigits, kQuvGameUpdateErrInvalidArg, 0, 0},
      {"", kVersionFormTwoDigits | kVersionFormFourDigits | kVersionFormOneDigit,
       kQuvGameUpdateErrInvalidArg, 0, 0},
      {"01.05.1", kVersionFormTwoDigits, kQuvGameUpdateErrInvalidArg, 0, 0},
  };
  // major and minor start at 0 for each row, so a failing parse that wrote to them would show up.
  for (const VersionCase& c : cases) {
    uint16_t major = 0, minor = 0;
    EXPECT_EQ(GameUpdateParseVersionStr(c.text, &major, &minor, c.forms), c.rc) << c.text;
    EXPECT_EQ(major, c.major) << c.text;
    EXPECT_EQ(minor, c.minor) << c.text;
  }
  // A null text is rejected as an invalid argument, like the empty string.
  uint16_t major = 0, minor = 0;
  EXPECT_EQ(GameUpdateParseVersionStr(nullptr, &major, &minor, kVersionFormTwoDigits),
            kQuvGameUpdateErrInvalidArg);
}

}  // namespace
