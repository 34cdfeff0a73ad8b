/*
 * Exercises the registry loader through its C-style getters, using files built by the tools'
 * writer in plain and in scrambled form. Each test writes the settings file if it needs one,
 * writes the registry, calls quvRegMgrModuleStart and then checks the return codes, the values and
 * the exact logged lines. The fixture gives every test a temporary root and a log capture, so
 * files and log lines from one test do not reach another. A reference script builds files
 * independently of the writer, and these pin down the byte format. Later tests cover the writer's
 * refusals and its text parser.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/quv_regmgr.h"
#include "core/regmgr_format.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"
#include "tools/regwriter.h"

namespace {

using quv::regmgr::Constants;
using quv::regmgr::kRegistryPath;
using quvtools::BinEntry;
using quvtools::IntEntry;
using quvtools::RegEntry;
using quvtools::RegImage;
using quvtools::StrEntry;

// Made-up constants: the device's own never appear in the code or the tests.
constexpr Constants kTestConstants = {{0x3c, 0xa5, 0x17, 0x88, 0x02, 0xf1, 0x6e, 0xd9},
                                      0x6a09e667f3bcc909ULL,
                                      {0x91, 0x2b, 0x04, 0xee, 0x5d, 0x70, 0xc3, 0x18},
                                      0x9e3779b97f4a7c15ULL};
// Serves two purposes: it acts as the wrong constants for a file scrambled with kTestConstants,
// and it is a second valid set in the reference comparison.
constexpr Constants kOtherConstants = {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
                                       0x0123456789abcdefULL,
                                       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
                                       0x2545f4914f6cdd1dULL};
// Lies outside the plain version window, so a file carrying it is taken as scrambled.
constexpr uint32_t kScrambledVersion = 0x01020304;

constexpr uint32_t kIntKey = 0x2FC37DA1;
constexpr uint32_t kStrKey = 0x51E6241D;
constexpr uint32_t kBinKey = 0xEB46E324;
// No test writes an entry with this id.
constexpr uint32_t kMissingKey = 0x12345678;

enum class Form { kPlain, kScrambled };

class RegMgrTest : public ::testing::Test {
 protected:
  // A plain image keeps the writer's defaults, which the tests expect to read back as version
  // 0x80000.
  RegImage Image(Form form) const {
    RegImage image;
    if (form == Form::kScrambled) {
      image.scramble = kTestConstants;
      image.version = kScrambledVersion;
    }
    return image;
  }
  void UseConstants(const Constants& c) const {
    // Writes the four setting lines to the file the deployment lookup reads. Tests that never call
    // this have no constants, which a plain file does not need.
    root_.WriteFile("/etc/yolcore.conf", quv::regmgr::SettingLines(c), 0600);
  }
  void Write(const RegImage& image) const {
    std::string error;
    // A failed ASSERT here only returns from this helper, and the calling test then goes on.
    ASSERT_TRUE(quvtools::WriteRegistry(root_.Path(kRegistryPath), image, &error)) << error;
  }
  void WriteAndStart(const RegImage& image) {
    Write(image);
    // Start returns 0 even when the load fails, as the missing-file test shows, so load failures
    // appear only in the getters and the log.
    ASSERT_EQ(quvRegMgrModuleStart(), 0);
  }
  // The same three calls' answers for any key, when the load failed.
  void ExpectEveryGetter(int32_t code) const {
    int32_t v = 0;
    char s[64];
    uint8_t b[8];
    EXPECT_EQ(quvRegMgrGetInt(kIntKey, &v), code);
    EXPECT_EQ(quvRegMgrGetStr(kStrKey, s, sizeof s), code);
    EXPECT_EQ(quvRegMgrGetBin(kBinKey, b, sizeof b), code);
    // A null output pointer gets the load failure code, not the null-parameter code, so a failed
    // load is reported ahead of argument checks.
    EXPECT_EQ(quvRegMgrGetInt(kIntKey, nullptr), code);
    EXPECT_EQ(quvRegMgrGetVersion(), code);
    // CheckError(0) answers 3 after a failed load and 0 after a good one.
    EXPECT_EQ(quvRegMgrCheckError(0), 3);
  }

  quvtest::TempRoot root_;
  quvtest::LogCapture log_;
};

// Tests declared with TEST_P run once for each value in Forms.
class RegMgrFormTest : public RegMgrTest, public ::testing::WithParamInterface<Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, RegMgrFormTest, ::testing::Values(Form::kPlain, Form::kScrambled),
                         [](const auto& info) {
                           return info.param == Form::kPlain ? "Plain" : "Scrambled";
                         });

// No registry file exists in the fresh temporary root, so the open fails, yet start still
// succeeds.
TEST_F(RegMgrTest, MissingFileFailsEveryGetterButStartSucceeds) {
  ASSERT_EQ(quvRegMgrModuleStart(), 0);
  ExpectEveryGetter(static_cast<int32_t>(0x800D8402));
  EXPECT_TRUE(log_.Contains("**(91): YOL $LastChangedRevision: 20525 $\n"));
  EXPECT_TRUE(log_.Contains("**(92): YOL database file = /user/settings/system.yol\n"));
  EXPECT_TRUE(log_.Contains("**(97): /user/settings/system.yol open error... (00000002)\n"));
}

// A version word of 0 matches neither the plain window nor a scrambled file, and it fails the load
// with its own code.
TEST_F(RegMgrTest, VersionZeroFailsTheLoad) {
  RegImage image;
  image.version = 0;
  image.entries = {IntEntry(kIntKey, 1)};
  WriteAndStart(image);
  ExpectEveryGetter(static_cast<int32_t>(0x800D8102));
  EXPECT_TRUE(log_.Contains("**(117): YOL database Check Scramble.(00000000)\n"));
  EXPECT_TRUE(log_.Contains("**(123): /user/settings/system.yol read error... (800d0102)\n"));
}

TEST_F(RegMgrTest, PlainFileLogsItsHeadInNumberedLines) {
  RegImage image;
  image.entries = {IntEntry(kIntKey, 1), StrEntry(kStrKey, "living room")};
  WriteAndStart(image);
  // KeyCnt 2 is shown against the 500-key limit. BinCnt 12 is "living room", 11 characters plus
  // its terminator, against the 12288-byte value area. A plain file has no head hash, so the hash
  // reads as 0.
  EXPECT_EQ(log_.Text(),
            "**(91): YOL $LastChangedRevision: 20525 $\n"
            "**(92): YOL database file = /user/settings/system.yol\n"
            "**(117): YOL database Check Scramble.(00080000)\n"
            "**(133): YOL database Not Scramble\n"
            "**(138): YOL HEAD version: 00080000\n"
            "**(140): YOL HEAD KeyCnt:         2 (500)\n"
            "**(142): YOL HEAD BinCnt:        12 (12288)\n"
            "**(143): YOL HEAD hash:    00000000\n");
  EXPECT_EQ(quvRegMgrGetVersion(), 0x80000);
  EXPECT_EQ(quvRegMgrCheckError(0), 0);
  // Index 1 answers 3 even after a good load.
  EXPECT_EQ(quvRegMgrCheckError(1), 3);
}

TEST_P(RegMgrFormTest, ReadsEveryType) {
  UseConstants(kTestConstants);
  RegImage image = Image(GetParam());
  // Zero bytes and 0xff are included so that no byte value is lost in scrambling or hashing.
  const std::string bin("\x00\x01\xfe\xff\x10\x20\x30", 7);
  image.entries = {IntEntry(kIntKey, -5), StrEntry(kStrKey, "living room"), BinEntry(kBinKey, bin),
                   IntEntry(0xEC5AE324, 0x05050000)};
  WriteAndStart(image);

  int32_t v = 0;
  EXPECT_EQ(quvRegMgrGetInt(kIntKey, &v), 0);
  EXPECT_EQ(v, -5);
  EXPECT_EQ(quvRegMgrGetInt(0xEC5AE324, &v), 0);
  EXPECT_EQ(v, 0x05050000);

  char s[20];
  // Filling with 'x' first makes the zero fill of the unused tail visible.
  std::memset(s, 'x', sizeof s);
  EXPECT_EQ(quvRegMgrGetStr(kStrKey, s, sizeof s), 0);
  EXPECT_STREQ(s, "living room");
  // The rest of the caller's buffer is zero-filled.
  EXPECT_EQ(std::string(s, sizeof s), std::string("living room") + std::string(9, '\0'));
  // Exactly the stored size is enough.
  EXPECT_EQ(quvRegMgrGetStr(kStrKey, s, 12), 0);

  char b[7];
  EXPECT_EQ(quvRegMgrGetBin(kBinKey, b, sizeof b), 0);
  EXPECT_EQ(std::string(b, sizeof b), bin);

  bool plain = GetParam() == Form::kPlain;
  EXPECT_EQ(log_.Contains("YOL database Not Scramble"), plain);
  // A scrambled file reports the version word it was written with.
  EXPECT_EQ(quvRegMgrGetVersion(), plain ? 0x80000 : static_cast<int>(kScrambledVersion));
}

// Files written by a short reference script from the format's description alone (no code in
// common with the loader or the writer): our writer must give the same bytes, and the loader must
// read them. A changed shift, table, multiplier or padding shows here, which a file made by our
// own writer cannot show.
std::string Hex(const uint8_t* bytes, size_t n) {
  // Produces two lowercase digits per byte. It is used for the JSON layout and for the byte
  // comparison, so a mismatch reads as text.
  std::string out;
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    out += buf;
  }
  return out;
}

// Describes the image as JSON, runs the reference script on it and returns the bytes the script
// wrote.
std::string ReferenceFile(const RegImage& image, const std::string& dir) {
  std::string layout = "{\"version\": " + std::to_string(image.version) + ", \"scramble\": ";
  if (image.scramble) {
    const Constants& c = *image.scramble;
    layout += "{\"key\": \"" + Hex(c.scramble_key, 8) + "\", \"seed\": " +
            std::to_string(c.hash_seed) + ", \"table\": \"" + Hex(c.hash_table, 8) +
            "\", \"zero\": " + std::to_string(c.zero_multiplier) + "}";
  } else {
    layout += "null";
  }
  layout += ", \"entries\": [";
  for (size_t i = 0; i < image.entries.size(); ++i) {
    const RegEntry& e = image.entries[i];
    layout += (i ? ", [" : "[") + std::to_string(e.id);
    if (e.type == quv::regmgr::kTypeInt) {
      layout += ", \"int\", " + std::to_string(e.integer) + "]";
    } else if (e.type == quv::regmgr::kTypeStr) {
      // The last stored byte, the string's terminator, is dropped, so the layout carries only the
      // text.
      layout += ", \"str\", \"" + e.bytes.substr(0, e.bytes.size() - 1) + "\"]";
    } else {
      layout += ", \"bin\", \"" + Hex(reinterpret_cast<const uint8_t*>(e.bytes.data()),
                                    e.bytes.size()) + "\"]";
    }
  }
  layout += "]}";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the script reads it.
  std::ofstream(dir + "/layout.json") << layout;
  std::string out = dir + "/reference.yol";
  // Any nonzero exit of the script fails the test, and the layout is printed for diagnosis.
  EXPECT_EQ(quvtest::Run("python3 " QUV_SOURCE_ROOT "/src/core/testdata/registry_reference.py " +
                         out + " < " + dir + "/layout.json"),
            0)
      << layout;
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_P(RegMgrFormTest, FilesWrittenFromTheDescriptionLoadAndMatchOurWriter) {
  const std::string zeros("\x00\x00\x00\x07\x00\x00\x00\x00\x00\x01", 10);
  // In the plain form the image stays unscrambled, so the constants only change the settings file.
  for (const Constants& constants : {kTestConstants, kOtherConstants}) {
    RegImage image = Image(GetParam());
    if (image.scramble) image.scramble = constants;
    // Zero bytes (the multiplier's case), each length class of the padding, a negative number.
    image.entries = {IntEntry(kIntKey, -5),         IntEntry(0xEC5AE324, 0),
                     StrEntry(kStrKey, "living room"), StrEntry(0x47CE261D, ""),
                     BinEntry(kBinKey, zeros),       BinEntry(0xB83023EE, "\x01"),
                     BinEntry(0x7800C07D, "abc"),    BinEntry(0x33412CC4, "abcd")};
    std::string reference = ReferenceFile(image, root_.dir());
    std::string ours, error;
    ASSERT_TRUE(quvtools::BuildRegistry(image, &ours, &error)) << error;
    // Comparing hex strings makes a failure show where the two files first differ.
    EXPECT_EQ(Hex(reinterpret_cast<const uint8_t*>(ours.data()), ours.size()),
              Hex(reinterpret_cast<const uint8_t*>(reference.data()), reference.size()));

    UseConstants(constants);
    // The loader reads the script's file, not our writer's, so a fault shared by our writer and
    // our loader still shows.
    root_.WriteFile(kRegistryPath, reference);
    ASSERT_EQ(quvRegMgrModuleStart(), 0);
    // Starting from 1 proves that the stored 0 was really written out.
    int32_t v = 1;
    EXPECT_EQ(quvRegMgrGetInt(kIntKey, &v), 0);
    EXPECT_EQ(v, -5);
    EXPECT_EQ(quvRegMgrGetInt(0xEC5AE324, &v), 0);
    EXPECT_EQ(v, 0);
    char s[16] = {};
    EXPECT_EQ(quvRegMgrGetStr(kStrKey, s, sizeof s), 0);
    EXPECT_STREQ(s, "living room");
    char b[10] = {};
    EXPECT_EQ(quvRegMgrGetBin(kBinKey, b, sizeof b), 0);
    EXPECT_EQ(std::string(b, sizeof b), zeros);
    // Only 4 bytes are asked for, the exact size of "abcd".
    EXPECT_EQ(quvRegMgrGetBin(0x33412CC4, b, 4), 0);
    EXPECT_EQ(std::string(b, 4), "abcd");
  }
}

TEST_F(RegMgrTest, ScrambledFileWithoutTheSettingsFailsItsHeadHash) {
  // The first pass runs with no settings file at all; the second runs with a valid but different
  // set. Both fail at the head hash with the same code.
  for (bool wrong_constants : {false, true}) {
    SCOPED_TRACE(wrong_constants ? "other constants" : "no constants");
    if (wrong_constants) UseConstants(kOtherConstants);
    RegImage image = Image(Form::kScrambled);
    image.entries = {IntEntry(kIntKey, 1)};
    WriteAndStart(image);
    ExpectEveryGetter(static_cast<int32_t>(0x800D8003));
  }
  // A plain file needs no constants.
  RegImage plain;
  plain.entries = {IntEntry(kIntKey, 7)};
  // The settings file still holds kOtherConstants here, and the plain file loads anyway.
  WriteAndStart(plain);
  int32_t v = 0;
  EXPECT_EQ(quvRegMgrGetInt(kIntKey, &v), 0);
  EXPECT_EQ(v, 7);
}

TEST_F(RegMgrTest, IncompleteSettingsCountAsNone) {
  std::string lines = quv::regmgr::SettingLines(kTestConstants);
  // SettingLines writes the scramble key first, so dropping everything up to the first newline
  // removes exactly that setting.
  lines = lines.substr(lines.find('\n') + 1);  // the scramble key is missing
  root_.WriteFile("/etc/yolcore.conf", lines, 0600);
  // Three valid settings without the fourth still give no constants.
  EXPECT_FALSE(quv::regmgr::ConstantsFromDeploymentSettings());
  UseConstants(kTestConstants);
  auto read = quv::regmgr::ConstantsFromDeploymentSettings();
  ASSERT_TRUE(read);
  EXPECT_EQ(std::memcmp(read->scramble_key, kTestConstants.scramble_key, 8), 0);
  EXPECT_EQ(std::memcmp(read->hash_table, kTestConstants.hash_table, 8), 0);
  EXPECT_EQ(read->hash_seed, kTestConstants.hash_seed);
  EXPECT_EQ(read->zero_multiplier, kTestConstants.zero_multiplier);
}

TEST_F(RegMgrTest, HeadAndRecordHashErrorsFailTheLoad) {
  UseConstants(kTestConstants);
  struct Case {
    const char* name;
    bool bad_head;
    bool bad_record;
    int32_t getter_code;
    const char* line;
  } cases[] = {
      {"head", true, false, static_cast<int32_t>(0x800D8003),
       "**(156): /user/settings/system.yol hash error... (800d0003)\n"},
      {"record", false, true, static_cast<int32_t>(0x800D8004),
       "**(194): /user/settings/system.yol hash error... (800d0004)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    RegImage image = Image(Form::kScrambled);
    image.bad_head_hash = c.bad_head;
    // The corrupted record is the second one, so a bad hash after a good record still fails the
    // whole load.
    image.entries = {IntEntry(kIntKey, 1), IntEntry(kStrKey, 2)};
    image.entries[1].bad_record_hash = c.bad_record;
    WriteAndStart(image);
    ExpectEveryGetter(c.getter_code);
    EXPECT_TRUE(log_.Contains(c.line));
  }
}

// A value hash is only checked when that key is read, so the other keys keep answering.
TEST_F(RegMgrTest, ValueHashErrorFailsOnlyThatKey) {
  UseConstants(kTestConstants);
  RegImage image = Image(Form::kScrambled);
  image.entries = {StrEntry(kStrKey, "damaged"), BinEntry(kBinKey, "damaged"),
                   StrEntry(0x47CE261D, "fine"), IntEntry(kIntKey, 1)};
  image.entries[0].bad_value_hash = true;
  image.entries[1].bad_value_hash = true;
  WriteAndStart(image);

  char s[33];
  // The damaged string and the damaged binary both answer the same value-hash code.
  EXPECT_EQ(quvRegMgrGetStr(kStrKey, s, sizeof s), static_cast<int32_t>(0x800D0005));
  EXPECT_EQ(quvRegMgrGetBin(kBinKey, s, 7), static_cast<int32_t>(0x800D0005));
  EXPECT_EQ(quvRegMgrGetStr(0x47CE261D, s, sizeof s), 0);
  EXPECT_STREQ(s, "fine");
  int32_t v = 0;
  EXPECT_EQ(quvRegMgrGetInt(kIntKey, &v), 0);
}

TEST_P(RegMgrFormTest, MoreThan500KeysKeepsTheFirst500) {
  UseConstants(kTestConstants);
  RegImage image = Image(GetParam());
  for (uint32_t i = 0; i < 501; ++i) {
    // A few strings among the integers, the last loaded one included, so that a wrong file
    // position after the skipped record would show in the values.
    if (i % 100 == 0 || i == 499 || i == 500)
      image.entries.push_back(StrEntry(0x1000 + i, "value " + std::to_string(i)));
    else
      image.entries.push_back(IntEntry(0x1000 + i, static_cast<int32_t>(i)));
  }
  WriteAndStart(image);
  // The log gives the count from the head and the count that was kept.
  EXPECT_TRUE(log_.Contains("**(162): /user/settings/system.yol read error... (501) -> (500)\n"));

  int32_t v = 0;
  EXPECT_EQ(quvRegMgrGetInt(0x1000 + 498, &v), 0);
  EXPECT_EQ(v, 498);
  char s[16];
  for (uint32_t i : {0u, 200u, 499u}) {
    ASSERT_EQ(quvRegMgrGetStr(0x1000 + i, s, sizeof s), 0) << i;
    EXPECT_EQ(std::string(s), "value " + std::to_string(i));
  }
  // The 501st key was never loaded, so reading it answers as a missing key.
  EXPECT_EQ(quvRegMgrGetStr(0x1000 + 500, s, sizeof s), static_cast<int32_t>(0x800D0105));
}

TEST_P(RegMgrFormTest, KeyCountZeroIsReadyWithNoKeys) {
  UseConstants(kTestConstants);
  WriteAndStart(Image(GetParam()));
  int32_t v = 0;
  // An empty registry still counts as a good load; only the lookups miss.
  EXPECT_EQ(quvRegMgrGetInt(kIntKey, &v), static_cast<int32_t>(0x800D0105));
  EXPECT_EQ(quvRegMgrCheckError(0), 0);
  // One missed lookup writes two lines, one from the lookup and one from the getter.
  EXPECT_TRUE(log_.Contains("**(710): Invalied regId  801340833 -> 800d0105\n"));
  EXPECT_TRUE(log_.Contains("**(315): Invalied regId  801340833 -> 800d0105\n"));
}

TEST_P(RegMgrFormTest, WrongTypeAndLengthRules) {
  UseConstants(kTestConstants);
  RegImage image = Image(GetParam());
  image.entries = {IntEntry(kIntKey, 1), StrEntry(kStrKey, "abcdef"),
                   BinEntry(kBinKey, std::string(8, 'b')),
                   BinEntry(0xB83023EE, std::string(2048, 'c'))};
  WriteAndStart(image);

  char buf[4096];
  // v is only written on success, and no case reads it.
  int32_t v;
  const int32_t kType = static_cast<int32_t>(0x800D0107);
  const int32_t kLength = static_cast<int32_t>(0x800D0108);
  struct Case {
    const char* name;
    int32_t result;
    int32_t expected;
  } cases[] = {
      {"int of a string", quvRegMgrGetInt(kStrKey, &v), kType},
      {"string of an int", quvRegMgrGetStr(kIntKey, buf, 16), kType},
      {"binary of a string", quvRegMgrGetBin(kStrKey, buf, 7), kType},
      {"string one short", quvRegMgrGetStr(kStrKey, buf, 6), kLength},
      {"string negative", quvRegMgrGetStr(kStrKey, buf, -1), kLength},
      {"binary short", quvRegMgrGetBin(kBinKey, buf, 7), kLength},
      {"binary long", quvRegMgrGetBin(kBinKey, buf, 9), kLength},
      {"binary 2048", quvRegMgrGetBin(0xB83023EE, buf, 2048), kLength},
      {"binary exact", quvRegMgrGetBin(kBinKey, buf, 8), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
  // The 733 and 753 lines come from the integer and string getters. The 775 line comes from the
  // binary getter's short read of kBinKey.
  EXPECT_TRUE(log_.Contains("**(733): Invalied type 1374037021 0 -> 800d0107\n"));
  EXPECT_TRUE(log_.Contains("**(315): Invalied regId 1374037021 -> 800d0107\n"));
  EXPECT_TRUE(log_.Contains("**(753): Invalied size 1374037021 6 -> 800d0108\n"));
  EXPECT_TRUE(log_.Contains("**(775): Invalied size 3947291428 7 -> 800d0108\n"));
}

// A quiet read answers what the getter answers, value included, and writes no line where the
// getter writes its one or two.
TEST_P(RegMgrFormTest, QuietReadsAnswerAsTheGettersWithoutALine) {
  UseConstants(kTestConstants);
  RegImage image = Image(GetParam());
  const uint32_t kDamagedKey = 0x43EC2FC4;
  image.entries = {IntEntry(kIntKey, -7), StrEntry(kStrKey, "abcdef"),
                   BinEntry(kBinKey, "\x01\x02\x03\x04\x05\x06"), BinEntry(kDamagedKey, "damage")};
  // Only a scrambled file has value hashes to fail.
  image.entries[3].bad_value_hash = GetParam() == Form::kScrambled;
  WriteAndStart(image);

  enum Kind { kInt, kBin };
  struct Case {
    const char* name;
    Kind kind;
    uint32_t key;
    // Integer cases do not use this field.
    int32_t length;  // binary reads
    bool null;
    int32_t result;
    bool lines;  // whether the getter writes any
  } cases[] = {
      {"integer", kInt, kIntKey, 4, false, 0, false},
      {"missing integer", kInt, kMissingKey, 4, false, static_cast<int32_t>(0x800D0105), true},
      {"integer of a string", kInt, kStrKey, 4, false, static_cast<int32_t>(0x800D0107), true},
      {"integer to nowhere", kInt, kIntKey, 4, true, static_cast<int32_t>(0x800D0202), true},
      {"binary", kBin, kBinKey, 6, false, 0, false},
      {"missing binary", kBin, kMissingKey, 6, false, static_cast<int32_t>(0x800D0105), true},
      {"binary of an integer", kBin, kIntKey, 4, false, static_cast<int32_t>(0x800D0107), true},
      {"binary one short", kBin, kBinKey, 5, false, static_cast<int32_t>(0x800D0108), true},
      {"binary to nowhere", kBin, kBinKey, 6, true, static_cast<int32_t>(0x800D0202), true},
      {"damaged binary", kBin, kDamagedKey, 6, false,
       GetParam() == Form::kScrambled ? static_cast<int32_t>(0x800D0005) : 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both buffers start zeroed, so the comparison below also covers bytes that neither call
    // wrote.
    uint8_t loud[8] = {}, quiet[8] = {};
    log_.Clear();
    int32_t loud_rc, quiet_rc;
    if (c.kind == kInt) {
      loud_rc = quvRegMgrGetInt(c.key, c.null ? nullptr : reinterpret_cast<int32_t*>(loud));
      // This checks the loud getter first, then clears the log, so the quiet call's lines are
      // judged on their own.
      EXPECT_EQ(!log_.Text().empty(), c.lines) << log_.Text();
      log_.Clear();
      quiet_rc = quvRegMgrGetIntQuiet(c.key, c.null ? nullptr : reinterpret_cast<int32_t*>(quiet));
    } else {
      loud_rc = quvRegMgrGetBin(c.key, c.null ? nullptr : loud, c.length);
      EXPECT_EQ(!log_.Text().empty(), c.lines) << log_.Text();
      log_.Clear();
      quiet_rc = quvRegMgrGetBinQuiet(c.key, c.null ? nullptr : quiet, c.length);
    }
    // The quiet call must log nothing, even in the cases where the getter logs.
    EXPECT_EQ(log_.Text(), "");
    EXPECT_EQ(loud_rc, c.result);
    EXPECT_EQ(quiet_rc, c.result);
    // Whatever the getter left in its buffer, including on failure, the quiet read must leave the
    // same.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(quiet), 8),
              std::string(reinterpret_cast<char*>(loud), 8));
  }
  int32_t v = 0;
  ASSERT_EQ(quvRegMgrGetIntQuiet(kIntKey, &v), 0);
  EXPECT_EQ(v, -7);
}

// Both ids appear twice, and the earlier record answers for each.
TEST_P(RegMgrFormTest, FirstDuplicateWins) {
  UseConstants(kTestConstants);
  RegImage image = Image(GetParam());
  image.entries = {IntEntry(kIntKey, 1), StrEntry(kStrKey, "first"), IntEntry(kIntKey, 2),
                   StrEntry(kStrKey, "second")};
  WriteAndStart(image);
  int32_t v = 0;
  EXPECT_EQ(quvRegMgrGetInt(kIntKey, &v), 0);
  EXPECT_EQ(v, 1);
  char s[16];
  EXPECT_EQ(quvRegMgrGetStr(kStrKey, s, sizeof s), 0);
  EXPECT_STREQ(s, "first");
}

TEST_P(RegMgrFormTest, ValueBeyondTheAreaKeepsTheKeysBeforeIt) {
  UseConstants(kTestConstants);
  struct Case {
    const char* name;
    uint32_t cut_index;
    uint32_t offset;
  } cases[] = {
      {"third value ends the area", 2, quv::regmgr::kValueAreaSize - 4},
      {"first value wraps the offset", 0, 0xFFFFFFF8u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    RegImage image = Image(GetParam());
    image.entries = {StrEntry(0x100, "one"), IntEntry(0x101, 1), StrEntry(0x102, "three"),
                     StrEntry(0x103, "four")};
    // The swap puts the six-byte "three" first, so the cut value is the same string in both cases.
    if (c.cut_index == 0) std::swap(image.entries[0], image.entries[2]);
    image.entries[c.cut_index].offset = c.offset;
    WriteAndStart(image);
    // The head's count of 4 is cut to the index of the value that does not fit. The bracket shows
    // its extent in the area.
    EXPECT_TRUE(log_.Contains("**(224): /user/settings/system.yol read error... [") &&
                log_.Contains("/12288] (4) -> (" + std::to_string(c.cut_index) + ")\n"))
        << log_.Text();
    // The cut still leaves a good load.
    EXPECT_EQ(quvRegMgrCheckError(0), 0);
    // Every key before the one that does not fit answers; that one and the rest are gone.
    char s[8];
    int32_t v;
    for (uint32_t i = 0; i < 4; ++i) {
      uint32_t id = image.entries[i].id;
      int32_t rc = image.entries[i].type == quv::regmgr::kTypeInt ? quvRegMgrGetInt(id, &v)
                                                                  : quvRegMgrGetStr(id, s, 8);
      EXPECT_EQ(rc, i < c.cut_index ? 0 : static_cast<int32_t>(0x800D0105)) << i;
    }
  }
}

TEST_P(RegMgrFormTest, ShortFileFailsTheLoad) {
  UseConstants(kTestConstants);
  RegImage image = Image(GetParam());
  image.entries = {IntEntry(kIntKey, 1), StrEntry(kStrKey, "a longer string value")};
  std::string bytes, error;
  ASSERT_TRUE(quvtools::BuildRegistry(image, &bytes, &error)) << error;
  struct Case {
    const char* name;
    size_t keep;
    int number;
    size_t count;
  } cases[] = {
      {"head", 20, 113, 20},
      {"records", 32 + 16 + 3, 176, 3},
      {"value", bytes.size() - 2, 235, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    root_.WriteFile(kRegistryPath, bytes.substr(0, c.keep));
    ASSERT_EQ(quvRegMgrModuleStart(), 0);
    ExpectEveryGetter(static_cast<int32_t>(0x800D8482));
    size_t count =
        c.count != 0 ? c.count : quv::regmgr::StoredValueSize(GetParam() == Form::kPlain, 22) - 2;
    char line[128];
    std::snprintf(line, sizeof line, "**(%d): /user/settings/system.yol read error... (%08zx)\n",
                  c.number, count);
    EXPECT_TRUE(log_.Contains(line)) << log_.Text();
  }
}

TEST_F(RegMgrTest, NullOutPointers) {
  RegImage image;
  image.entries = {IntEntry(kIntKey, 1)};
  WriteAndStart(image);
  // The string and binary getters are given an integer key, and they still answer the
  // null-parameter code, so the null check comes before the type check.
  EXPECT_EQ(quvRegMgrGetInt(kIntKey, nullptr), static_cast<int32_t>(0x800D0202));
  EXPECT_EQ(quvRegMgrGetStr(kIntKey, nullptr, 4), static_cast<int32_t>(0x800D0202));
  EXPECT_EQ(quvRegMgrGetBin(kIntKey, nullptr, 4), static_cast<int32_t>(0x800D0202));
  for (const char* line : {"**(306): Invalied param  801340833 -> 800d0202\n",
                           "**(370): Invalied param  801340833 -> 800d0202\n",
                           "**(442): Invalied param  801340833 -> 800d0202\n"})
    EXPECT_TRUE(log_.Contains(line)) << line;
}

TEST_F(RegMgrTest, EmptyStringOfAScrambledFileFailsItsValueHash) {
  UseConstants(kTestConstants);
  RegImage image = Image(Form::kScrambled);
  image.entries = {StrEntry(kStrKey, "")};
  // Clearing the bytes gives size 0, and a zero size stores nothing, so there is no hash to check.
  image.entries[0].bytes.clear();  // size 0: no stored value at all
  WriteAndStart(image);
  char s[4];
  EXPECT_EQ(quvRegMgrGetStr(kStrKey, s, sizeof s), static_cast<int32_t>(0x800D0005));
  EXPECT_TRUE(log_.Contains("**(862): No hash size... (0x800d0202)\n"));
}

TEST_F(RegMgrTest, UnterminatedStoredStringIsTerminated) {
  RegImage image;
  RegEntry e = StrEntry(kStrKey, "");
  // The plain file stores 4 bytes with no zero among them.
  e.bytes = "abcd";  // no terminator inside the stored size
  image.entries = {e};
  WriteAndStart(image);
  char s[4];
  std::memset(s, 'x', sizeof s);
  EXPECT_EQ(quvRegMgrGetStr(kStrKey, s, sizeof s), 0);
  // The buffer is exactly the stored size, and its last byte is forced to a terminator.
  EXPECT_EQ(std::string(s, 4), std::string("abc\0", 4));
}

TEST_F(RegMgrTest, WritingAndInitialValuesAreNotSupported) {
  RegImage image;
  image.entries = {IntEntry(kIntKey, 1)};
  WriteAndStart(image);
  int32_t v = 42;
  char s[8] = "keep";
  const int32_t kNo = static_cast<int32_t>(0x800D0219);
  EXPECT_EQ(quvRegMgrSetInt(kIntKey, 2), kNo);
  EXPECT_EQ(quvRegMgrSetStr(kStrKey, "x", 2), kNo);
  EXPECT_EQ(quvRegMgrSetBin(kBinKey, "x", 1), kNo);
  EXPECT_EQ(quvRegMgrGetIntInitVal(kIntKey, &v), kNo);
  EXPECT_EQ(quvRegMgrGetStrInitVal(kStrKey, s, sizeof s), kNo);
  EXPECT_EQ(quvRegMgrGetBinInitVal(kBinKey, s, sizeof s), kNo);
  EXPECT_EQ(quvRegMgrSetInitLevel(1), kNo);
  EXPECT_EQ(quvRegMgrResetVal(kIntKey), kNo);
  // The rejected calls leave the caller's buffers unchanged.
  EXPECT_EQ(v, 42);
  EXPECT_STREQ(s, "keep");
  EXPECT_EQ(quvRegMgrGetInt(kIntKey, &v), 0);
  EXPECT_EQ(v, 1);
}

TEST(RegMgrLifecycleTest, GettersBeforeStartAnswerNotStarted) {
  // A fresh process: the registry of this test binary may already have been started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int32_t v;
        char s[4];
        bool ok = quvRegMgrGetInt(kIntKey, &v) == static_cast<int32_t>(0x800D0603) &&
                  quvRegMgrGetStr(kStrKey, s, 4) == static_cast<int32_t>(0x800D0603) &&
                  quvRegMgrGetBin(kBinKey, s, 4) == static_cast<int32_t>(0x800D0603) &&
                  quvRegMgrGetVersion() == static_cast<int32_t>(0x800D0603) &&
                  quvRegMgrCheckError(0) == 3;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RegWriterTest, RefusesVersionWordsThatWouldReadWrong) {
  std::string bytes, error;
  RegImage plain;
  // The writer refuses this version word because an unscrambled image needs one inside the plain
  // window.
  plain.version = 0x00100000;
  EXPECT_FALSE(quvtools::BuildRegistry(plain, &bytes, &error));
  RegImage scrambled;
  scrambled.scramble = kTestConstants;
  // Scrambles to 0.
  std::memcpy(&scrambled.version, kTestConstants.scramble_key, 4);
  EXPECT_FALSE(quvtools::BuildRegistry(scrambled, &bytes, &error));
}

TEST(RegWriterTest, ParsesTheTextForm) {
  RegImage image;
  std::string error;
  ASSERT_TRUE(
      quvtools::ParseRegistryText("# sandbox\nversion 0x80001\n"
                                  "0x2FC37DA1 int 1\n"
                                  "0x51E6241D str my console\n"
                                  "0xEB46E324 bin 00ff10\n"
                                  "0x10 int 0xFFFFFFFF\n",
                                  &image, &error))
      << error;
  EXPECT_EQ(image.version, 0x80001u);
  ASSERT_EQ(image.entries.size(), 4u);
  // The parser appends the terminator to the string.
  EXPECT_EQ(image.entries[1].bytes, std::string("my console\0", 11));
  EXPECT_EQ(image.entries[2].bytes, std::string("\x00\xff\x10", 3));
  // 0xFFFFFFFF is stored as the signed integer -1.
  EXPECT_EQ(image.entries[3].integer, -1);
  // The rejected lines are, in turn: an unknown type, a non-hex digit, an id that is not a number
  // and an entry with no value.
  for (const char* bad : {"0x1 float 2\n", "0x1 bin 0g\n", "zz int 1\n", "0x1 int\n"}) {
    RegImage other;
    EXPECT_FALSE(quvtools::ParseRegistryText(bad, &other, &error)) << bad;
  }
}

}  // namespace
