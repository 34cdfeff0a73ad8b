// The list records and the update decisions: the version encoding, the system, extra and
// recovery images' answers on retail and development units, and the force-update levels.
#include "update/update_list_records.h"

#include <gtest/gtest.h>

#include <string>

#include "update/update_result.h"
#include "update/update_unit_fixture.h"

namespace {

using namespace quv::Updater;
using namespace quv::Updater::Checker;

// These are region values handed to Unit(). In the cases below, only kRetail demands an image
// above the running version.
constexpr int32_t kRetail = 388;
constexpr int32_t kDevelopment = 385;

using RecordsTest = update_test::UnitTest;

// Each field between runs of dots is read as hexadecimal, with leading space, a sign and 0x
// allowed. A field stops at its first non-digit and saturates to the signed 32-bit range. The
// first field is shifted left 24 and the second 12, the third is added as is, the sum wraps modulo
// 2^32, and a fourth field is ignored. So "fff.fff.fff" gives 0xFF000000 + 0xFFF000 + 0xFFF, and
// "100.0.0" loses every bit.
TEST(VersionEncoding, DottedHexadecimal) {
  struct Case {
    const char* text;
    uint32_t encoded;
  };
  const Case cases[] = {
      {"5.05.0", 0x05005000},
      {"1.00.000", 0x01000000},
      {"1.0.1", 0x01000001},
      {"1..2", 0x01002000},  // a run of dots is one separator
      {"1.2.3.4", 0x01002003},
      {"0x10.0.0", 0x10000000},
      {"0.0.1", 0x00000001},
      {"0.0.0", 0},
      {"", 0},
      {"...", 0},
      {".1.2", 0x01002000},
      {" a.+b.-1", 0x0A00B000u + 0xFFFFFFFFu},  // each a signed 32-bit number, modulo 2^32
      {"1x.2", 0x01002000},                     // digits up to the first other character
      {"0xg.1", 0x00001000},                    // "0x" without a digit is the number 0
      {"fff.fff.fff", 0xFFFFFFFFu},
      {"100.0.0", 0},  // 0x100 << 24 leaves nothing
      {"0.0.7fffffff", 0x7FFFFFFF},
      {"0.0.123456789abc", 0x7FFFFFFF},  // saturated, not cut to 0x56789abc
      {"0.0.-123456789abc", 0x80000000u},
      {"00000000000000001.2", 0x01002000},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeVersion(c.text), c.encoded) << c.text;
}

// The system and recovery images answer alike. The extra-image cases imply a running version of
// 0x01000000. Against it, a retail unit needs "1.0.1" (0x01000001) but not "1.00.000". A
// development unit needs "0.0.1" and even "0.93.0", but not "0.0.0" or the empty text, which both
// encode to 0.
TEST_F(RecordsTest, SystemImageDecisions) {
  struct Case {
    int32_t region;
    const char* version;
    bool needed;
  };
  const Case cases[] = {
      {kRetail, "1.00.000", false},   {kRetail, "1.0.1", true},       {kRetail, "0.ff.fff", false},
      {kDevelopment, "0.0.1", true},  {kDevelopment, "0.0.0", false}, {kDevelopment, "", false},
      {kDevelopment, "0.93.0", true}, {400, "2.0.0", true},  // an unknown region is not retail: any
                                                             // version counts
  };
  for (const Case& c : cases) {
    Unit(c.region);
    SystemDak s;
    s.SetVersion(c.version);
    s.SetUpdateData(kUpdateTypeFull, 10, "http://u/a");
    RecoveryDak r;
    r.SetSystemVersion(c.version);
    r.SetUpdateData(10, "http://u/r");
    // The flag is seeded with the opposite answer, so a CheckUpdate that leaves it alone fails the
    // check.
    bool needed = !c.needed;
    EXPECT_EQ(s.CheckUpdate(&needed), 0);
    EXPECT_EQ(needed, c.needed) << c.region << " " << c.version;
    needed = !c.needed;
    EXPECT_EQ(r.CheckUpdate(&needed), 0);
    EXPECT_EQ(needed, c.needed) << c.region << " " << c.version;
  }
  // The extra image counts only above the running version, on every unit.
  Unit(kDevelopment);
  SystemExDak x;
  bool needed = true;
  EXPECT_EQ(x.CheckUpdate(&needed), kUpdErrNoData);
  x.SetUpdateData(kUpdateTypePatch, 0, "http://u/x");
  // An entry without a version still returns kUpdErrNoData, but unlike a missing entry it writes
  // false.
  EXPECT_EQ(x.CheckUpdate(&needed), kUpdErrNoData);
  EXPECT_FALSE(needed);
  for (const char* own_or_older : {"0.0.1", "1.00.000"}) {
    x.SetVersion(own_or_older);
    needed = true;
    EXPECT_EQ(x.CheckUpdate(&needed), 0);
    EXPECT_FALSE(needed) << own_or_older;
  }
  // needed is still false from the loop, so the true below shows that CheckUpdate wrote it.
  x.SetVersion("1.0.1");
  EXPECT_EQ(x.CheckUpdate(&needed), 0);
  EXPECT_TRUE(needed);
}

TEST_F(RecordsTest, MissingEntriesAndTexts) {
  Unit(kRetail);
  SystemDak s;
  s.SetVersion("2.0.0");
  bool needed = true;
  EXPECT_EQ(s.CheckUpdate(&needed), kUpdErrNoData);  // a version but no entry: untouched
  EXPECT_TRUE(needed);
  TextBuffer label, url;
  uint32_t version = 0;
  uint64_t size = 0;
  EXPECT_EQ(s.GetDakInfo(label, &version, url, &size), kUpdErrNoData);
  EXPECT_TRUE(log_.Contains("[ERROR]m_updateData.size() : 0\n"));
  EXPECT_EQ(s.CheckDakSize(), kUpdErrNoData);

  SystemDak unversioned;
  unversioned.SetLabel("L");
  unversioned.SetUpdateData(kUpdateTypeFull, 1, "http://u/a");
  // With an entry but no version, the call returns kUpdErrNoData and clears the flag, whereas a
  // version with no entry left the flag true.
  EXPECT_EQ(unversioned.CheckUpdate(&needed), kUpdErrNoData);
  EXPECT_FALSE(needed);
  log_.Clear();
  EXPECT_EQ(unversioned.GetDakInfo(label, &version, url, &size), kUpdErrNoData);
  // The exact text fixes the order, version flag before label flag, and the doubled newline after
  // each.
  EXPECT_EQ(log_.Text(), "[ERROR]m_versionFlag : 0\n\n[ERROR]m_labelFlag   : 1\n\n");

  UpdateData empty;
  int32_t type = 0;
  EXPECT_EQ(empty.GetUpdateType(&type), kUpdErrNoData);
  EXPECT_EQ(empty.GetDakSize(&size), kUpdErrNoData);
  EXPECT_EQ(empty.GetUrl(url), kUpdErrNoData);
  EXPECT_EQ(empty.CheckDakSize(), kUpdErrNoData);  // no URL: no network
  UpdateData sized;
  // The URL names a loopback port that nothing in this test serves, so only a kept size can give
  // 0.
  sized.SetUrl("http://127.0.0.1:1/never");
  sized.SetDakSize(kDakSizeUnset);
  EXPECT_EQ(sized.CheckDakSize(), 0);  // any size but 0 is kept, without a request

  RecoveryDak r;
  r.SetSystemVersion("1.0.1");
  r.SetUpdateData(5, "http://u/r");
  log_.Clear();
  EXPECT_EQ(r.GetDakInfo(label, &version, url, label, &size), kUpdErrNoData);  // no label
  EXPECT_TRUE(log_.Contains("[ERROR]m_systemLabelFlag        : 0\n"));
  EXPECT_TRUE(log_.Contains("[ERROR]m_systemVersionFlag      : 1\n"));

  SystemExDak x;
  x.SetUpdateData(kUpdateTypeFull, 5, "http://u/x");
  x.SetVersion("2.0.0");
  x.SetLabel("X");
  TextBuffer id;
  EXPECT_EQ(x.GetDakInfo(label, url, id, &size), kUpdErrNoData);  // no product id
  EXPECT_TRUE(log_.Contains("[ERROR]m_prodeuctIdFlag : 0\n"));
  // Once the product id is set, every text is present and the call fills label, URL, id and size.
  // This record's GetDakInfo has no version output.
  x.SetProductId("P1");
  ASSERT_EQ(x.GetDakInfo(label, url, id, &size), 0);
  EXPECT_STREQ(label, "X");
  EXPECT_STREQ(url, "http://u/x");
  EXPECT_STREQ(id, "P1");
  EXPECT_EQ(size, 5u);
}

// With several entries, GetDakInfo takes the URL and size from the first one added. The label
// falls back to the version text until a label is set. "1.00.001" encodes as 0x01000000 + 0x001 =
// 0x01000001.
TEST_F(RecordsTest, DakInfoReportsTheFirstEntry) {
  Unit(kRetail);
  SystemDak s;
  s.SetVersion("1.00.001");
  s.SetUpdateData(kUpdateTypePatch, 7, "http://u/first");
  s.SetUpdateData(kUpdateTypeFull, 9, "http://u/second");
  TextBuffer label, url;
  uint32_t version = 0;
  uint64_t size = 0;
  ASSERT_EQ(s.GetDakInfo(label, &version, url, &size), 0);
  EXPECT_STREQ(label, "1.00.001") << "no label: the version text";
  EXPECT_EQ(version, 0x01000001u);
  EXPECT_STREQ(url, "http://u/first");
  EXPECT_EQ(size, 7u);
  s.SetLabel("System 1.01");
  ASSERT_EQ(s.GetDakInfo(label, &version, url, &size), 0);
  EXPECT_STREQ(label, "System 1.01");

  // Texts keep 1,024 bytes and their terminator; a longer attribute is cut there.
  const std::string longest(kTextMax, 'a');
  s.SetLabel(longest + "bc");
  s.SetUpdateData(kUpdateTypeFull, 1, longest);
  SystemDak copy = s;
  ASSERT_EQ(copy.GetDakInfo(label, &version, url, &size), 0);
  EXPECT_EQ(std::string(label), longest);
  // SetUpdateData appends, so the two earlier entries plus this one make 3. A URL of exactly
  // kTextMax bytes comes through whole.
  EXPECT_EQ(copy.updateData().size(), 3u);
  TextBuffer third;
  ASSERT_EQ(copy.updateData()[2].GetUrl(third), 0);
  EXPECT_EQ(std::string(third), longest);

  RecoveryDak r;
  r.SetSystemVersion("1.2.3");
  r.SetSystemLabel("R");
  r.SetSystemExProductId("PX");
  // The recovery image's SetUpdateData takes no type, yet its entry reads back as
  // kUpdateTypeRecovery.
  r.SetUpdateData(11, "http://u/r");
  TextBuffer id;
  ASSERT_EQ(r.GetDakInfo(label, &version, url, id, &size), 0);
  EXPECT_STREQ(label, "R");
  EXPECT_EQ(version, 0x01002003u);
  EXPECT_STREQ(url, "http://u/r");
  EXPECT_STREQ(id, "PX");
  EXPECT_EQ(size, 11u);
  int32_t type = -1;
  EXPECT_EQ(r.updateData()[0].GetUpdateType(&type), 0);
  EXPECT_EQ(type, kUpdateTypeRecovery);
}

TEST_F(RecordsTest, ForceLevels) {
  Unit(kRetail);
  using F = ForceUpdate;
  struct Case {
    const char* name;
    std::vector<std::pair<F::Field, const char*>> texts;
    QuvUpsrvUpdateCheckForceLevel level;
    QuvUpsrvUpdateCheckResult before;
    QuvUpsrvUpdateCheckResult answer;
  };
  const auto L = [](int v) { return QuvUpsrvUpdateCheckForceLevel(v); };
  const auto NO = QUV_UPSRV_UPDATE_CHECK_RESULT_NOT_FORCED;
  const auto YES = QUV_UPSRV_UPDATE_CHECK_RESULT_FORCED;
  // Each case starts from the opposite of its expected answer, except the level 6 pair, where
  // keeping the starting answer is the point.
  const Case cases[] = {
      {"level 2 above", {{F::kSystemL1Version, "1.00.001"}}, L(2), NO, YES},
      {"level 2 equal", {{F::kSystemL1Version, "1.00.000"}}, L(2), YES, NO},
      {"level 2, only level 0 listed", {{F::kSystemL0Version, "2.0.0"}}, L(2), YES, NO},
      {"level 1", {{F::kSystemL0Version, "2.0.0"}}, L(1), NO, YES},
      {"level 1, only level 1 listed", {{F::kSystemL1Version, "2.0.0"}}, L(1), YES, NO},
      {"level 3",
       {{F::kProductRequirementL1Version, "2.0.0"}, {F::kProductRequirementL2Version, "0.0.0"}},
       L(3),
       NO,
       YES},
      {"level 4", {{F::kProductRequirementL2Version, "1.0.1"}}, L(4), NO, YES},
      {"level 4, only level 1 listed", {{F::kProductRequirementL1Version, "9.0.0"}}, L(4), YES, NO},
      {"level 0", {{F::kSystemL0Version, "9.0.0"}}, L(0), YES, NO},
      {"level 6 keeps the answer", {{F::kSystemL0Version, "9.0.0"}}, L(6), YES, YES},
      {"level 6 keeps the answer", {{F::kSystemL0Version, "9.0.0"}}, L(6), NO, NO},
      {"level 5, product requirement level 2",
       {{F::kSystemL0Version, "1.0.0"}, {F::kProductRequirementL2Version, "1.0.1"}},
       L(5),
       NO,
       YES},
      {"level 5, nothing above", {{F::kSystemL0Version, "1.0.0"}}, L(5), YES, NO},
      {"level 5, nothing listed", {}, L(5), YES, NO},
      {"extra image levels decide nothing",
       {{F::kSystemExL1Version, "9.0.0"}, {F::kSystemExL2Version, "9.0.0"}},
       L(5),
       YES,
       NO},
  };
  for (const Case& c : cases) {
    ForceUpdate f;
    // Only the fields a case lists are set. An unlisted level reads as 0, as the reader checks
    // further down.
    for (const auto& [field, text] : c.texts) {
      switch (field) {
        case F::kSystemL0Version:
          f.SetSystemL0Version(text);
          break;
        case F::kSystemL1Version:
          f.SetSystemL1Version(text);
          break;
        case F::kProductRequirementL1Version:
          f.SetProductRequirementL1Version(text);
          break;
        case F::kProductRequirementL2Version:
          f.SetProductRequirementL2Version(text);
          break;
        case F::kSystemExL1Version:
          f.SetSystemExL1Version(text);
          break;
        case F::kSystemExL2Version:
          f.SetSystemExL2Version(text);
          break;
        default:
          break;
      }
    }
    QuvUpsrvUpdateCheckResult answer = c.before;
    EXPECT_EQ(f.CheckSystemUpdate(c.level, &answer), 0) << c.name;
    EXPECT_EQ(answer, c.answer) << c.name;
  }

  // The halves and the version readers on their own.
  ForceUpdate f;
  uint32_t version = 0;
  // With no level text at all, both readers return kUpdErrNoData. Once a system text is set,
  // reading the unlisted level 1 succeeds and gives 0.
  EXPECT_EQ(f.getSystemLevelVersion(L(1), &version), kUpdErrNoData);
  EXPECT_EQ(f.getProductRequirementLevelVersion(L(3), &version), kUpdErrNoData);
  f.SetSystemL0Version("3.0.0");
  ASSERT_EQ(f.getSystemLevelVersion(L(2), &version), 0);
  EXPECT_EQ(version, 0u) << "an unlisted level 1 encodes as 0";
  QuvUpsrvUpdateCheckResult answer = YES;
  EXPECT_EQ(f.checkSystemUpdate(L(3), &answer), 0);  // no flag test: level 1's text, unset
  EXPECT_EQ(answer, NO);
  f.SetSystemL1Version("3.0.0");
  EXPECT_EQ(f.checkSystemUpdate(L(3), &answer), 0);
  EXPECT_EQ(answer, YES);
  // The emergency half answered NOT_FORCED here, although both system levels lie above 0x01000000.
  EXPECT_EQ(f.checkEmergencyUpdate(&answer), 0);
  EXPECT_EQ(answer, NO);
  f.SetProductRequirementL2Version("4.0.0");
  EXPECT_EQ(f.checkTitleUpdate(L(5), &answer), 0);  // level 2's text
  EXPECT_EQ(answer, YES);
}

}  // namespace
