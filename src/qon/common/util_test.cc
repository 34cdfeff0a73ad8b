/*
 * Exercises the qon helper layer end to end. It covers platform codes on ids, id comparison and
 * ordering, canonicalisation, UTF-8 counting and stepping, SDK version strings, the cached
 * environment name, the integer registry switches, the scope list, and JID conversions that need
 * the manager heap. Registry-backed tests run in QonSettingsTest, whose WriteEnv, WriteRegistry
 * and WriteJidDomain set the values read back. LogCapture records printed lines so the exact
 * failure messages can be compared. The conversion tests add a fixture that creates the manager
 * heap around each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qon/common/qon_result.h"
#include "qon/common/qon_settings_fixture.h"
#include "qon/common/quv_qon_id.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "qon/common/quv_qon_util.h"
#include "tests/support/log_capture.h"

namespace {

// Expected result codes, compared as int32_t. Null-pointer checks in the UTF-8 and
// canonicalisation calls return kNullText rather than kInvalidArgument.
constexpr int32_t kInvalidArgument = int32_t(0x80550003);
constexpr int32_t kUnknownPlatform = int32_t(0x80550004);
constexpr int32_t kNoMemory = int32_t(0x80550005);
constexpr int32_t kNullText = int32_t(0x80550601);
constexpr int32_t kIncomplete = int32_t(0x80550605);
constexpr int32_t kBadText = int32_t(0x80550608);
constexpr int32_t kMismatch = int32_t(0x80550609);

// The lines printed with our tag (the registry prints its own besides).
std::string TaggedLines(const quvtest::LogCapture& log) {
  // Keeps only lines with the util tag, so the registry's own failure output cannot break the
  // exact comparisons below.
  std::string out;
  for (const std::string& line : log.Lines()) {
    if (line.starts_with("[qonregistry]:")) out += line + "\n";
  }
  return out;
}

// The id is zeroed first, so bytes past each copied string are zero and a null platform leaves a
// zero code (type 0). strncpy fills the handle up to its size, leaving no terminator for a
// 16-character handle. reserved[0] is the flag these tests use for completeness: 0 makes
// comparisons return kIncomplete and conversions kInvalidArgument.
QuvQonId MakeId(const char* online, const char* area, const char* platform, bool complete = true) {
  QuvQonId id;
  std::memset(&id, 0, sizeof id);
  std::strncpy(id.handle.data, online, sizeof id.handle.data);
  std::memcpy(id.domain, area, 4);
  if (platform != nullptr) std::memcpy(id.platform, platform, 4);
  id.reserved[0] = complete ? 1 : 0;
  return id;
}

// An all-zero code reads as type 0, and types 1 to 3 write the codes in array order. Out-of-range
// types are refused and leave the code as it was. Type 0 clears it, and an unknown code reads back
// as kUnknownPlatform.
TEST(QonIdTest, PlatformTypes) {
  QuvQonId id = MakeId("user", "a1gb", nullptr);
  EXPECT_EQ(quvQonGetPlatformType(&id), 0);
  const char* codes[] = {"ikra", "nyle", "drom"};
  for (int32_t type = 1; type <= 3; ++type) {
    ASSERT_EQ(quvQonSetPlatformType(&id, type), 0);
    EXPECT_EQ(std::string(id.platform, 4), codes[type - 1]);
    EXPECT_EQ(quvQonGetPlatformType(&id), type);
  }
  EXPECT_EQ(quvQonSetPlatformType(&id, 4), kUnknownPlatform);
  EXPECT_EQ(quvQonSetPlatformType(&id, -1), kUnknownPlatform);
  EXPECT_EQ(std::string(id.platform, 4), "drom");  // unchanged
  ASSERT_EQ(quvQonSetPlatformType(&id, 0), 0);
  EXPECT_EQ(std::string(id.platform, 4), std::string(4, '\0'));
  std::memcpy(id.platform, "dron", 4);
  EXPECT_EQ(quvQonGetPlatformType(&id), kUnknownPlatform);
  EXPECT_EQ(quvQonGetPlatformType(nullptr), kInvalidArgument);
  EXPECT_EQ(quvQonSetPlatformType(nullptr, 1), kInvalidArgument);
}

TEST(QonIdTest, CompareAndOrder) {
  struct Case {
    QuvQonId a, b;
    int32_t equal;  // quvQonCmpQonId
    int32_t order;  // quvQonCmpQonIdInOrder's order
  } cases[] = {
      {MakeId("user", "a1gb", "drom"), MakeId("user", "a1gb", "drom"), 0, 0},
      // One platform missing: equal for the comparison; ordered as "drom".
      {MakeId("user", "a1gb", nullptr), MakeId("user", "a1gb", "drom"), 0, 0},
      {MakeId("user", "a1gb", nullptr), MakeId("user", "a1gb", "nyle"), 0, -1},
      {MakeId("user", "a1gb", "nyle"), MakeId("user", "a1gb", nullptr), 0, 1},
      {MakeId("user", "a1gb", "abcd"), MakeId("user", "a1gb", nullptr), 0, -1},
      {MakeId("user", "a1gb", nullptr), MakeId("user", "a1gb", nullptr), 0, 0},
      {MakeId("user", "a1gb", "ikra"), MakeId("user", "a1gb", "nyle"), kMismatch, -1},
      {MakeId("user", "a1gb", "drom"), MakeId("usez", "a1gb", "drom"), kMismatch, -1},
      {MakeId("userb", "a1gb", "drom"), MakeId("user", "a1gb", "drom"), kMismatch, 1},
      {MakeId("user", "a1gb", "drom"), MakeId("user", "a1us", "drom"), kMismatch, -1},
      // Domain bytes compare unsigned.
      {MakeId("user", "\xE0\x31gb", "drom"), MakeId("user", "a1gb", "drom"), kMismatch, 1},
      // 16 characters, no terminator inside the field.
      {MakeId("sixteen-chars-id", "a1gb", "drom"), MakeId("sixteen-chars-id", "a1gb", nullptr), 0,
       0},
  };
  // Each case is also run with its arguments swapped, which must negate the order, so the ordering
  // stays antisymmetric.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.handle.data << "/" << c.b.handle.data);
    EXPECT_EQ(quvQonCmpQonId(&c.a, &c.b), c.equal);
    int32_t order = 99;
    ASSERT_EQ(quvQonCmpQonIdInOrder(&c.a, &c.b, &order), 0);
    EXPECT_EQ(order, c.order);
    ASSERT_EQ(quvQonCmpQonIdInOrder(&c.b, &c.a, &order), 0);
    EXPECT_EQ(order, -c.order);
  }
  // Bytes after a terminator do not count.
  QuvQonId a = MakeId("user", "a1gb", "drom");
  QuvQonId b = a;
  b.handle.data[10] = 'x';
  EXPECT_EQ(quvQonCmpQonId(&a, &b), 0);
  EXPECT_EQ(quvQonCmpOnlineId(&a.handle, &b.handle), 0);
  b.handle.data[3] = 'x';
  EXPECT_EQ(quvQonCmpOnlineId(&a.handle, &b.handle), kMismatch);

  // Cleared reserved flag: both the equality and the ordering call report kIncomplete instead of
  // comparing.
  QuvQonId incomplete = MakeId("user", "a1gb", "drom", false);
  int32_t order = 0;
  EXPECT_EQ(quvQonCmpQonId(&a, &incomplete), kIncomplete);
  EXPECT_EQ(quvQonCmpQonIdInOrder(&incomplete, &a, &order), kIncomplete);
  EXPECT_EQ(quvQonCmpQonId(&a, nullptr), kInvalidArgument);
  EXPECT_EQ(quvQonCmpQonIdInOrder(&a, &b, nullptr), kInvalidArgument);
  EXPECT_EQ(quvQonCmpOnlineId(nullptr, &a.handle), kInvalidArgument);
}

TEST(QonIdTest, Canonicalisation) {
  // An incomplete id with the clear flag: the code is cleared all the same.
  QuvQonId id = MakeId("user", "a1gb", "ikra", false);
  EXPECT_EQ(quvQonUtilCanonicalizeQonIdForDrom(&id, 1), kIncomplete);
  EXPECT_EQ(std::string(id.platform, 4), std::string(4, '\0'));
  id = MakeId("user", "a1gb", "ikra", false);
  EXPECT_EQ(quvQonUtilCanonicalizeQonIdForNyle(&id, 0), kIncomplete);
  EXPECT_EQ(std::string(id.platform, 4), "ikra");

  // A missing code is filled with "drom" by the Drom call with flag 0. The Nyle call with flag 0
  // keeps a code that is already set. With flag 1 it overwrites the code with "nyle".
  id = MakeId("user", "a1gb", nullptr);
  ASSERT_EQ(quvQonUtilCanonicalizeQonIdForDrom(&id, 0), 0);
  EXPECT_EQ(std::string(id.platform, 4), "drom");
  ASSERT_EQ(quvQonUtilCanonicalizeQonIdForNyle(&id, 0), 0);
  EXPECT_EQ(std::string(id.platform, 4), "drom");  // a code that is set stays
  ASSERT_EQ(quvQonUtilCanonicalizeQonIdForNyle(&id, 1), 0);
  EXPECT_EQ(std::string(id.platform, 4), "nyle");
  // The null id gives kNullText, not kInvalidArgument.
  EXPECT_EQ(quvQonUtilCanonicalizeQonIdForDrom(nullptr, 0), kNullText);
}

// Tab, newline and carriage return count as characters. Other control bytes and 0x7F are rejected,
// as are C0, C1, F8 and lone continuations. A sequence cut at the terminator fails because the
// terminator is no continuation byte: E2 82 announces three bytes, and the third is 0.
TEST(QonUtilTest, Utf8Counting) {
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"", 0},
      {"\t\xC3\xA9", 2},  // a tab and a 2-byte character
      {"a\nb\r", 4},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", 2},
      {"\xC2\x80\xDF\xBF", 2},
      {"\x1B", kBadText},
      {"ok\x01", kBadText},
      {"\x7F", kBadText},
      {"\xC0\x80", kBadText},  // overlong leads
      {"\xC1\xBF", kBadText},
      {"\xF8\x88\x80\x80\x80", kBadText},
      {"\x80", kBadText},
      {"\xE2\x82", kBadText},  // cut at the terminator
      {"\xC3\x41", kBadText},
  };
  for (const Case& c : cases) EXPECT_EQ(quvQonUtilNumChars(c.text), c.expected) << c.text;
  EXPECT_EQ(quvQonUtilNumChars(nullptr), kNullText);

  // The characters are a (1 byte), é (2), € (3) and b (1), so characters start at offsets 0, 1, 3
  // and 6 and the terminator is at 7. Any n past the end stops at the terminator, which is why
  // n=100 also gives 7.
  const char* text =
      "a\xC3\xA9\xE2\x82\xAC"
      "b";
  const char* at = nullptr;
  struct Nth {
    uint32_t n;
    ptrdiff_t offset;
  } nths[] = {{0, 0}, {1, 1}, {2, 3}, {3, 6}, {4, 7}, {100, 7}};
  for (const Nth& c : nths) {
    ASSERT_EQ(quvQonUtilGetNthChar(c.n, text, &at), 0);
    EXPECT_EQ(at - text, c.offset) << c.n;
  }
  // An invalid character stepped over: nothing written; one not reached does not count.
  const char* bad = "ab\x1B";
  at = nullptr;
  EXPECT_EQ(quvQonUtilGetNthChar(3, bad, &at), kBadText);
  EXPECT_EQ(at, nullptr);
  ASSERT_EQ(quvQonUtilGetNthChar(2, bad, &at), 0);
  EXPECT_EQ(at, bad + 2);
  EXPECT_EQ(quvQonUtilGetNthChar(0, nullptr, &at), kNullText);
}

TEST(QonUtilTest, SdkVersions) {
  char buffer[8];
  // The 0x7F fill shows the version call zeroes the unused bytes. The return value is the text
  // length without the terminator: 4 for "0.99", 5 for "00.82".
  std::memset(buffer, 0x7F, sizeof buffer);
  EXPECT_EQ(quvQonGetSdkVersion(buffer), 4);
  EXPECT_EQ(std::string(buffer, 8), std::string("0.99\0\0\0\0", 8));
  std::memset(buffer, 0x7F, sizeof buffer);
  EXPECT_EQ(quvQonGetNavSdkVersion(buffer), 5);
  EXPECT_EQ(std::string(buffer, 8), std::string("00.82\0\0\0", 8));
  EXPECT_EQ(quvQonGetSdkVersion(nullptr), kInvalidArgument);
}

using QonSettingsTest = quvtest::QonSettingsTest;

// Sixteen characters plus the terminator fill all 17 bytes. The 0x7F fill proves the last byte was
// written as '\0'.
TEST_F(QonSettingsTest, EnvironmentNameOfSixteenCharactersIsWhole) {
  WriteEnv("0123456789abcdef");
  char env[17];
  std::memset(env, 0x7F, sizeof env);
  ASSERT_EQ(quvQonUtilGetEnv(env), 0);
  EXPECT_EQ(std::string(env, 17), std::string("0123456789abcdef\0", 17));
}

// A registry failure is returned and printed, and env stays untouched. The cache is not filled, so
// the next read after WriteEnv("np") succeeds. After that success the cached name is kept even
// when the registry changes. log.Clear runs after each write so only the getter's output is
// compared.
TEST_F(QonSettingsTest, FailuresAreReportedAndNotCached) {
  quvtest::LogCapture log;
  WriteEnv("0123456789abcdefg");  // 17 characters: the registry refuses a 17-byte buffer
  log.Clear();
  char env[17] = {};
  EXPECT_EQ(quvQonUtilGetEnv(env), int32_t(0x800D0108));
  EXPECT_EQ(TaggedLines(log), "[qonregistry]:quvRegMgrGetStr(QON_env) failed. ret = 0x800d0108\n");
  EXPECT_EQ(env[0], '\0');
  WriteEnv("np");
  ASSERT_EQ(quvQonUtilGetEnv(env), 0);
  EXPECT_STREQ(env, "np");
  // Filled once: a later registry is not read again.
  WriteEnv("sp-int");
  ASSERT_EQ(quvQonUtilGetEnv(env), 0);
  EXPECT_STREQ(env, "np");

  log.Clear();
  EXPECT_EQ(quvQonUtilGetEnv(nullptr), kInvalidArgument);
  EXPECT_EQ(log.Text(), "[qonregistry]:quvQonUtilGetEnv(env) invalid argument\n");
}

// Each round resets the cache so that all readers are first readers again. The ready counter holds
// every thread until all eight have started, so their calls to quvQonUtilGetEnv overlap as much as
// possible.
TEST_F(QonSettingsTest, FirstReadersAtOnceAllGetOneName) {
  WriteEnv("prod-qa");
  // Several rounds of eight first readers let a race on the cache show (under ThreadSanitizer)
  // however the threads happen to start.
  constexpr int kRounds = 20;
  constexpr int kReaders = 8;
  for (int round = 0; round < kRounds; ++round) {
    quvQonUtilResetEnvCacheForTest();
    std::atomic<int> ready{0};
    std::vector<std::string> names(kReaders);
    std::vector<int32_t> results(kReaders, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kReaders) std::this_thread::yield();
        char env[17] = {};
        results[size_t(i)] = quvQonUtilGetEnv(env);
        names[size_t(i)] = env;
      });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kReaders; ++i) {
      EXPECT_EQ(results[size_t(i)], 0);
      EXPECT_EQ(names[size_t(i)], "prod-qa");
    }
  }
}

// A stored 5 reads as 1, because the switches reduce any non-zero value to 1, while the language
// passes through unchanged. The commerce mode and date setting are fixed at 0. No line is printed
// on success.
TEST_F(QonSettingsTest, IntegerSettings) {
  quvtest::LogCapture log;
  WriteRegistry({quvtools::IntEntry(kQuvQonRegKeyDebug, 5),
                 quvtools::IntEntry(kQuvQonRegKeyTestPatch, 0),
                 quvtools::IntEntry(kQuvQonRegKeySystemLanguage, 17)});
  log.Clear();
  EXPECT_EQ(quvQonUtilGetQonDebug(), 1);
  EXPECT_EQ(quvQonUtilGetQonTestPatch(), 0);
  int32_t language = -1;
  EXPECT_EQ(quvQonUtilGetSystemLanguage(&language), 0);
  EXPECT_EQ(language, 17);
  int32_t mode = -1;
  EXPECT_EQ(quvQonUtilGetDbgCommerce(&mode), 0);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(quvQonUtilGetDateSetAuto(), 0);
  EXPECT_EQ(log.Text(), "");

  // Missing keys: the switches read 0, the language is the failure, each printed.
  WriteRegistry({});
  log.Clear();
  language = -1;
  // With the keys missing, the switches fall back to 0 while the language call returns the
  // registry's code and leaves the output at -1. All three print their key name.
  EXPECT_EQ(quvQonUtilGetQonDebug(), 0);
  EXPECT_EQ(quvQonUtilGetQonTestPatch(), 0);
  EXPECT_EQ(quvQonUtilGetSystemLanguage(&language), int32_t(0x800D0105));
  EXPECT_EQ(language, -1);
  EXPECT_EQ(TaggedLines(log),
            "[qonregistry]:quvRegMgrGetInt(QON_debug) failed. ret = 0x800d0105\n"
            "[qonregistry]:quvRegMgrGetInt(QON/test_patch) failed. ret = 0x800d0105\n"
            "[qonregistry]:quvRegMgrGetInt(SYSTEM_language) failed. ret = 0x800d0105\n");
  log.Clear();
  EXPECT_EQ(quvQonUtilGetSystemLanguage(nullptr), kInvalidArgument);
  EXPECT_EQ(quvQonUtilGetDbgCommerce(nullptr), kInvalidArgument);
  EXPECT_EQ(log.Text(),
            "[qonregistry]:quvQonUtilGetSystemLanguage(langCode) invalid argument\n"
            "[qonregistry]:quvQonUtilGetDbgCommerce(mode) invalid argument\n");
}

TEST(QonUtilTest, ScopeList) {
  // The 0x7F fill checks the call's writes: the 603-character list (19 entries, 18 commas) is
  // followed by zeroes through the end of the 1025-byte buffer.
  std::vector<char> buffer(1025, '\x7F');
  ASSERT_EQ(quvQonManagerUtilGetHulScopeList(buffer.data(), uint32_t(buffer.size())), 0);
  std::string list(buffer.data());
  EXPECT_EQ(list.size(), 603u);
  EXPECT_EQ(std::count(list.begin(), list.end(), ','), 18);
  EXPECT_EQ(list.substr(0, 38), "durvik:account_link_user_link_account,");
  EXPECT_EQ(list.substr(list.size() - 43), ",pelta:user_update_communicationPreferences");
  EXPECT_NE(list.find(",openid,"), std::string::npos);
  EXPECT_EQ(std::string(buffer.begin() + 603, buffer.end()), std::string(1025 - 603, '\0'));

  char small[10];
  std::memset(small, 0x7F, sizeof small);
  // A buffer that is too short is truncated rather than refused: 10 bytes hold 9 characters plus
  // the terminator, and a 603-byte buffer holds 602. Size 0 is still accepted and returns 0.
  ASSERT_EQ(quvQonManagerUtilGetHulScopeList(small, sizeof small), 0);
  EXPECT_EQ(std::string(small, 10), std::string("durvik:ac\0", 10));
  // The list exactly: one byte short cuts its last character.
  std::vector<char> exact(603, '\x7F');
  ASSERT_EQ(quvQonManagerUtilGetHulScopeList(exact.data(), 603), 0);
  EXPECT_EQ(std::string(exact.data()), list.substr(0, 602));
  EXPECT_EQ(quvQonManagerUtilGetHulScopeList(nullptr, 10), kInvalidArgument);
  EXPECT_EQ(quvQonManagerUtilGetHulScopeList(small, 0), 0);
}

// Creates the manager heap at index 0 before each test and destroys it afterwards, because the JID
// conversions allocate from it.
class QonManagerUtilTest : public quvtest::QonSettingsTest {
 protected:
  void SetUp() override {
    QonSettingsTest::SetUp();
    ASSERT_EQ(
        _quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName), 0);
  }
  void TearDown() override {
    _quvQonManagerDestroyMemory(0);
    QonSettingsTest::TearDown();
  }
};

TEST_F(QonManagerUtilTest, IdsConvertToJidTextsAndBack) {
  WriteEnv("np");
  WriteJidDomain(quvtest::kQonTestJidDomain);
  QuvQonId id = MakeId("quvuser01", "a1gb", "drom");
  // The expected text joins the handle, the domain split as a1.gb and the environment name np with
  // the service domain, with no resource part. The buffer is sized exactly for the text plus its
  // terminator.
  const std::string text = "quvuser01@a1.gb.np.chat.quv.example";
  std::vector<char> buffer(text.size() + 1, '\x7F');
  ASSERT_EQ(quvQonManagerUtilConvertQonIdToJid(&id, buffer.data(), uint32_t(buffer.size())), 0);
  EXPECT_EQ(std::string(buffer.data()), text);  // no resource
  // One byte short: refused and nothing written.
  std::vector<char> shorter(text.size(), '\x7F');
  EXPECT_EQ(quvQonManagerUtilConvertQonIdToJid(&id, shorter.data(), uint32_t(shorter.size())),
            kInvalidArgument);
  EXPECT_EQ(std::string(shorter.begin(), shorter.end()), std::string(text.size(), '\x7F'));

  QuvQonId back;
  // The "/drom" resource restores the platform code, so the whole id matches byte for byte.
  // Without a resource the platform stays type 0, yet the id still compares equal because a
  // missing platform matches any code.
  ASSERT_EQ(quvQonManagerUtilConvertJidToQonId((text + "/drom").c_str(), &back), 0);
  EXPECT_EQ(std::memcmp(&back, &id, sizeof id), 0);
  ASSERT_EQ(quvQonManagerUtilConvertJidToQonId(text.c_str(), &back), 0);
  EXPECT_EQ(quvQonGetPlatformType(&back), 0);
  EXPECT_EQ(quvQonCmpQonId(&back, &id), 0);

  EXPECT_EQ(quvQonManagerUtilConvertJidToQonId("quvuser01@a1.gb.np.other.example", &back),
            kInvalidArgument);
  EXPECT_EQ(quvQonManagerUtilConvertJidToQonId("   ", &back), kInvalidArgument);
  QuvQonId incomplete = MakeId("quvuser01", "a1gb", "drom", false);
  EXPECT_EQ(quvQonManagerUtilConvertQonIdToJid(&incomplete, buffer.data(), 100), kInvalidArgument);
  EXPECT_EQ(quvQonManagerUtilConvertQonIdToJid(nullptr, buffer.data(), 100), kInvalidArgument);
  EXPECT_EQ(quvQonManagerUtilConvertJidToQonId(nullptr, &back), kInvalidArgument);
  EXPECT_EQ(quvQonManagerUtilSystemMessage(1), 0);
  EXPECT_EQ(quvQonManagerUtilSystemMessageWithUserId(1, 2), 0);

  // Without the service domain nothing converts.
  WriteJidDomain("");
  EXPECT_EQ(quvQonManagerUtilConvertQonIdToJid(&id, buffer.data(), uint32_t(buffer.size())),
            kInvalidArgument);
  EXPECT_EQ(quvQonManagerUtilConvertJidToQonId((text + "/drom").c_str(), &back), kInvalidArgument);
}

// The heap is destroyed before converting, so both directions fail with kNoMemory. LogCapture only
// keeps their output off the console.
TEST_F(QonManagerUtilTest, ConversionsNeedTheAccountManagersHeap) {
  WriteEnv("np");
  WriteJidDomain(quvtest::kQonTestJidDomain);
  quvtest::LogCapture quiet;
  _quvQonManagerDestroyMemory(0);
  QuvQonId id = MakeId("quvuser01", "a1gb", "drom");
  char buffer[100];
  EXPECT_EQ(quvQonManagerUtilConvertQonIdToJid(&id, buffer, sizeof buffer), kNoMemory);
  EXPECT_EQ(quvQonManagerUtilConvertJidToQonId("quvuser01@a1.gb.np.chat.quv.example", &id),
            kNoMemory);
}

}  // namespace
