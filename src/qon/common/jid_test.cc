/*
 * Tests the JID utilities: parsing text into local, domain and resource parts, serialising parts
 * back to text, and converting between JIDs and QuvQonId account ids. Parsing and id-to-JID
 * conversion take two calls. The first passes no output and reports the bytes needed, and the
 * second fills a caller buffer of that size whose parts point into it. Conversions read the
 * service domain and environment from the fixture's settings, so each test writes them first. One
 * test runs id to JID to text to parts and back to an id, and requires identical bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qon/common/qon_result.h"
#include "qon/common/qon_settings_fixture.h"
#include "qon/common/quv_qon_jid.h"
#include "tests/support/log_capture.h"

namespace {

constexpr int32_t kNullArgument = int32_t(0x80550601);
constexpr int32_t kNoSpace = int32_t(0x80550602);
constexpr int32_t kInvalidJid = int32_t(0x80550604);
constexpr int32_t kIncomplete = int32_t(0x80550605);

// Holds copies of the three parts, so results compare by value after the parse buffer is gone.
struct Parts {
  std::string local, domain, resource;
  bool operator==(const Parts&) const = default;
};

// Parses in the two calls callers make: measure, then fill a buffer of that size.
int32_t Parse(const char* text, Parts* parts, uint32_t* needed) {
  // Measuring call: with no JID or buffer, only *needed is written.
  int32_t rc = quvQonUtilParseJid(nullptr, text, nullptr, 0, needed);
  if (rc != 0) return rc;
  std::vector<char> buffer(*needed);
  QuvQonJid jid;
  // Filling call: passes no size pointer, and the parts returned point into `buffer`.
  rc = quvQonUtilParseJid(&jid, text, buffer.data(), *needed, nullptr);
  if (rc != 0) return rc;
  *parts = {jid.local, jid.domain, jid.resource};
  return 0;
}

TEST(QonJidTest, ParsingSplitsTheThreeParts) {
  struct Case {
    const char* text;
    Parts parts;
  } cases[] = {
      {"  user01@a1.gb.np.chat.quv.example/drom", {"user01", "a1.gb.np.chat.quv.example", "drom"}},
      {"a1.gb.np.example/drom", {"", "a1.gb.np.example", "drom"}},  // no "@"
      {"u_s+e.r-1@dom", {"u_s+e.r-1", "dom", ""}},
      {"user@", {"user", "", ""}},
      {"@dom/r", {"", "", "dom/r"}},  // "@" leads no local part
      {"x@dom/a/b c", {"x", "dom", "a/b c"}},
      {"x@dom:r", {"x", "dom", "r"}},  // any one character separates the resource
      // A trailing dot is no part of the domain; it is the character skipped, so "/" stays.
      {"x@a.b./res", {"x", "a.b", "/res"}},
      {"x@a.b..", {"x", "a.b", "."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parts parts;
    uint32_t needed = 0;
    ASSERT_EQ(Parse(c.text, &parts, &needed), 0);
    EXPECT_EQ(parts, c.parts);
    // One terminator per part, even an empty one: "x@dom:r" needs 1+1 + 3+1 + 1+1 = 8.
    EXPECT_EQ(needed, c.parts.local.size() + c.parts.domain.size() + c.parts.resource.size() + 3);
  }
  uint32_t needed = 0;
  // Text that is empty or blank after the leading spaces is invalid, not an empty JID.
  EXPECT_EQ(quvQonUtilParseJid(nullptr, "  ", nullptr, 0, &needed), kInvalidJid);
  EXPECT_EQ(quvQonUtilParseJid(nullptr, "", nullptr, 0, &needed), kInvalidJid);
  EXPECT_EQ(quvQonUtilParseJid(nullptr, nullptr, nullptr, 0, &needed), kNullArgument);
  // The measuring call needs somewhere to put the size.
  EXPECT_EQ(quvQonUtilParseJid(nullptr, "a@b", nullptr, 0, nullptr), kNullArgument);
  QuvQonJid jid;
  // A JID without a buffer is refused even with size 0.
  EXPECT_EQ(quvQonUtilParseJid(&jid, "a@b", nullptr, 0, nullptr), kNullArgument);
}

TEST(QonJidTest, ParsingIntoAShortBufferLeavesNoParts) {
  const char* text = "user01@a1.gb/drom";  // needs 7 + 6 + 5
  // Every size here is below the 18 bytes needed, and 17 is one short.
  for (uint32_t size : {0u, 6u, 12u, 17u}) {
    // One byte more than the size passed.
    std::vector<char> buffer(size + 1);
    // Parts are preset to "x" so the test shows that a failure resets each of them to null.
    QuvQonJid jid = {"x", "x", "x"};
    uint32_t needed = 0;
    EXPECT_EQ(quvQonUtilParseJid(&jid, text, buffer.data(), size, &needed), kNoSpace) << size;
    EXPECT_EQ(jid.local, nullptr);
    EXPECT_EQ(jid.domain, nullptr);
    EXPECT_EQ(jid.resource, nullptr);
  }
  // Exactly the 18 bytes needed; no size pointer is required when filling.
  char buffer[18];
  QuvQonJid jid;
  ASSERT_EQ(quvQonUtilParseJid(&jid, text, buffer, sizeof buffer, nullptr), 0);
  EXPECT_STREQ(jid.resource, "drom");
}

TEST(QonJidTest, Serialising) {
  struct Case {
    QuvQonJid jid;
    const char* text;
  } cases[] = {
      {{"u", "d.example", "r"}, "u@d.example/r"}, {{nullptr, "d.example", nullptr}, "d.example"},
      {{"", "d.example", ""}, "d.example"},       {{"u", "d", nullptr}, "u@d"},
      {{nullptr, "d", "res"}, "d/res"},
  };
  // A null or an empty local part or resource is left out of the text, together with its
  // separator.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t needed = 0;
    ASSERT_EQ(quvQonUtilSerializeJid(&c.jid, nullptr, 0, &needed), 0);
    EXPECT_EQ(needed, std::strlen(c.text) + 1);
    // Filled with 0x7F so that an unterminated result cannot read as a match.
    std::vector<char> buffer(needed, '\x7F');
    // One byte short of the text and its terminator fails.
    EXPECT_EQ(quvQonUtilSerializeJid(&c.jid, buffer.data(), needed - 1, nullptr), kNoSpace);
    ASSERT_EQ(quvQonUtilSerializeJid(&c.jid, buffer.data(), needed, nullptr), 0);
    EXPECT_STREQ(buffer.data(), c.text);
  }
  const QuvQonJid no_domain = {"u", nullptr, "r"};
  const QuvQonJid empty_domain = {"u", "", "r"};
  uint32_t needed = 0;
  // A missing or empty domain, and even a null JID, report kInvalidJid rather than kNullArgument.
  EXPECT_EQ(quvQonUtilSerializeJid(&no_domain, nullptr, 0, &needed), kInvalidJid);
  EXPECT_EQ(quvQonUtilSerializeJid(&empty_domain, nullptr, 0, &needed), kInvalidJid);
  EXPECT_EQ(quvQonUtilSerializeJid(nullptr, nullptr, 0, &needed), kInvalidJid);
}

using QonJidSettingsTest = quvtest::QonSettingsTest;

TEST_F(QonJidSettingsTest, AccountJidsToIds) {
  WriteJidDomain(quvtest::kQonTestJidDomain);
  struct Case {
    QuvQonJid jid;
    int32_t expected;
  } cases[] = {
      {{"user01", "a1.gb.np.chat.quv.example", "drom"}, 0},
      {{"user01", "a1.gb..chat.quv.example", "drom"}, 0},  // an empty environment
      {{"user01", "a1.gb.np.chat.quv.example", nullptr}, 0},
      {{"sixteen-chars-id", "a1.gb.np.chat.quv.example", ""}, 0},
      {{"seventeen-chars-i", "a1.gb.np.chat.quv.example", ""}, kInvalidJid},
      {{"", "a1.gb.np.chat.quv.example", ""}, kInvalidJid},
      {{"user01", "a1.gb.np.chat.quv.example", "drome"}, kInvalidJid},
      {{"user01", "a1.gb.np.chat.quv.example.", "drom"}, kInvalidJid},
      {{"user01", "a1.gb.np.other.example", "drom"}, kInvalidJid},
      {{"user01", "a1.gb.np", "drom"}, kInvalidJid},  // no dot after the environment
      {{"user01", "a1.gb", "drom"}, kInvalidJid},
      {{"user01", "a-.gb.np.chat.quv.example", "drom"}, kInvalidJid},
      {{"user01", "a1:gb.np.chat.quv.example", "drom"}, kInvalidJid},
      {{"user01", "a1", "drom"}, kInvalidJid},
      {{nullptr, "a1.gb.np.chat.quv.example", "drom"}, kInvalidJid},
      {{"user01", nullptr, "drom"}, kInvalidJid},
  };
  // Accepted ids have a local part of up to 16 characters and a resource of up to 4. The domain's
  // first two labels must be plain, and they are followed by the environment label, which may be
  // empty, and the configured domain.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.jid.local ? c.jid.local : "(null)") << "@"
                                    << (c.jid.domain ? c.jid.domain : "(null)"));
    QuvQonId id;
    // Every byte is set to 0x7F so that a failing conversion can be seen to leave the id
    // unwritten.
    std::memset(&id, 0x7F, sizeof id);
    ASSERT_EQ(quvQonUtilJidToQonId(&id, &c.jid), c.expected);
    if (c.expected != 0) {
      EXPECT_EQ(id.reserved[0], 0x7F);  // untouched
      continue;
    }
    // On success, handle holds the local part with a terminator, and domain holds the first two
    // labels without their dot.
    EXPECT_EQ(std::string(id.handle.data), c.jid.local);
    EXPECT_EQ(id.handle.term, '\0');
    EXPECT_EQ(std::string(id.domain, 4), "a1gb");
    // Platform is the resource padded with zero bytes to four: "drom" fills it, and an empty or
    // null resource gives four zeros.
    EXPECT_EQ(std::string(id.platform, 4),
              std::string(c.jid.resource ? c.jid.resource : "")
                  .append(4 - std::strlen(c.jid.resource ? c.jid.resource : ""), '\0'));
    // reserved[0] is set to 1 and its other seven bytes are zeroed.
    EXPECT_EQ(id.reserved[0], 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id.reserved) + 1, 7), std::string(7, '\0'));
  }
  QuvQonJid jid = {"u", "a1.gb.np.chat.quv.example", ""};
  EXPECT_EQ(quvQonUtilJidToQonId(nullptr, &jid), kNullArgument);

  // No service domain set: no id converts.
  WriteJidDomain("");
  QuvQonId id;
  // With no service domain, even the first valid case fails.
  EXPECT_EQ(quvQonUtilJidToQonId(&id, &cases[0].jid), kInvalidJid);
}

// Builds an id byte for byte as a successful JidToQonId writes it, so that memcmp round trips can
// compare equal.
QuvQonId AccountId(const char* online, const char* platform) {
  QuvQonId id;
  // Zeroes handle.term, the padding and the rest of reserved, which strncpy would not reach when a
  // name fills its field.
  std::memset(&id, 0, sizeof id);
  std::strncpy(id.handle.data, online, sizeof id.handle.data);
  std::memcpy(id.domain, "a1gb", 4);
  std::strncpy(id.platform, platform, sizeof id.platform);
  id.reserved[0] = 1;
  return id;
}

TEST_F(QonJidSettingsTest, IdsToAccountJids) {
  // The environment label is placed between the two leading labels and the service domain.
  WriteEnv("np");
  WriteJidDomain(quvtest::kQonTestJidDomain);
  struct Case {
    const char* online;
    const char* platform;
    Parts parts;
  } cases[] = {
      {"user01", "drom", {"user01", "a1.gb.np.chat.quv.example", "drom"}},
      {"user01", "", {"user01", "a1.gb.np.chat.quv.example", ""}},
      {"sixteen-chars-id", "nyle", {"sixteen-chars-id", "a1.gb.np.chat.quv.example", "nyle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.online);
    QuvQonId id = AccountId(c.online, c.platform);
    uint32_t needed = 0;
    ASSERT_EQ(quvQonUtilQonIdToJid(nullptr, &id, nullptr, 0, &needed), 0);
    // The three lengths and their terminators; an empty resource still counts its terminator.
    EXPECT_EQ(needed, c.parts.local.size() + c.parts.domain.size() + c.parts.resource.size() + 3);
    std::vector<char> buffer(needed);
    QuvQonJid jid = {"x", "x", "x"};
    // One byte short: kNoSpace, and all three parts are reset to null.
    EXPECT_EQ(quvQonUtilQonIdToJid(&jid, &id, buffer.data(), needed - 1, nullptr), kNoSpace);
    EXPECT_EQ(jid.local, nullptr);
    EXPECT_EQ(jid.domain, nullptr);
    EXPECT_EQ(jid.resource, nullptr);
    ASSERT_EQ(quvQonUtilQonIdToJid(&jid, &id, buffer.data(), needed, nullptr), 0);
    EXPECT_EQ((Parts{jid.local, jid.domain, jid.resource}), c.parts);

    // And back, through the text.
    uint32_t length = 0;
    // Serialise, parse and convert again; the id must come back unchanged to the byte.
    ASSERT_EQ(quvQonUtilSerializeJid(&jid, nullptr, 0, &length), 0);
    std::vector<char> text(length);
    ASSERT_EQ(quvQonUtilSerializeJid(&jid, text.data(), length, nullptr), 0);
    Parts parsed;
    uint32_t parse_size = 0;
    ASSERT_EQ(Parse(text.data(), &parsed, &parse_size), 0);
    QuvQonJid again = {parsed.local.c_str(), parsed.domain.c_str(), parsed.resource.c_str()};
    QuvQonId back;
    ASSERT_EQ(quvQonUtilJidToQonId(&back, &again), 0);
    EXPECT_EQ(std::memcmp(&back, &id, sizeof id), 0);
  }

  struct Bad {
    QuvQonId id;
    int32_t expected;
  } bad[] = {
      {AccountId("", "drom"), kIncomplete},
      {AccountId("user01", "drom"), 0},
  };
  // A valid id whose reserved[0] is cleared is kIncomplete too.
  bad[1].id.reserved[0] = 0;
  bad[1].expected = kIncomplete;
  uint32_t needed = 0;
  for (const Bad& b : bad)
    EXPECT_EQ(quvQonUtilQonIdToJid(nullptr, &b.id, nullptr, 0, &needed), b.expected);
  QuvQonId dashed = AccountId("user01", "drom");
  // A dash in region also makes the id kIncomplete.
  dashed.region[1] = '-';
  EXPECT_EQ(quvQonUtilQonIdToJid(nullptr, &dashed, nullptr, 0, &needed), kIncomplete);
  QuvQonId id = AccountId("user01", "drom");
  EXPECT_EQ(quvQonUtilQonIdToJid(nullptr, nullptr, nullptr, 0, &needed), kNullArgument);
  EXPECT_EQ(quvQonUtilQonIdToJid(nullptr, &id, nullptr, 0, nullptr), kNullArgument);

  WriteJidDomain("");
  // No service domain: the measuring call fails with kInvalidJid.
  EXPECT_EQ(quvQonUtilQonIdToJid(nullptr, &id, nullptr, 0, &needed), kInvalidJid);
}

TEST_F(QonJidSettingsTest, TheEnvironmentReadsFailurePassesOn) {
  // An empty registry makes the environment read fail, and its error code is returned unchanged.
  WriteRegistry({});
  WriteJidDomain(quvtest::kQonTestJidDomain);
  QuvQonId id = AccountId("user01", "drom");
  uint32_t needed = 0;
  quvtest::LogCapture log;
  EXPECT_EQ(quvQonUtilQonIdToJid(nullptr, &id, nullptr, 0, &needed), int32_t(0x800D0105));
  // An empty environment is an environment.
  WriteEnv("");
  ASSERT_EQ(quvQonUtilQonIdToJid(nullptr, &id, nullptr, 0, &needed), 0);
  // Measures "user01", then a domain with an empty label between two dots, then "drom", each with
  // its terminator: 36 bytes.
  EXPECT_EQ(needed, 6 + 1 + 6 + 1 + 16 + 1 + 4 + 1u);
}

}  // namespace
