/*
 * Tests the ticket parser's C entry points against tickets made by the test builder, assembled
 * byte by byte, or built and then altered. Most tests build bytes with quvtest::BuildTicket, or
 * with MakeTicket followed by editing one body node and calling Bytes(). They wrap the bytes in
 * Ticket, then call the parameter, id-list, lookup, mini-ticket and time readers and compare
 * return codes and outputs. Version loops name the version with SCOPED_TRACE so a failure shows
 * which layout broke. The last test passes every truncation and many single-byte changes to
 * RunEveryOperation, which checks only that each result is a listed code or a count.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_ticket_parser.h"
#include "tests/support/ticket_builder.h"

namespace {

using quvtest::TicketDocument;
using quvtest::TicketEntitlement;
using quvtest::TicketFields;
using quvtest::TicketNode;
using quvtest::TicketVersion;

// Return codes the parser is expected to give. Tests compare results to them exactly, and
// RunEveryOperation accepts nothing else besides 0 and non-negative counts.
constexpr int32_t kInvalid = int32_t(0x80550003);
constexpr int32_t kCorrupt = int32_t(0x80550603);
constexpr int32_t kVersion = int32_t(0x8055A501);
constexpr int32_t kParamId = int32_t(0x8055A502);
constexpr int32_t kNoEntitlement = int32_t(0x8055A503);

// The three layouts most tests loop over. Only 4.0 carries parameters 13 and 14 and the mini
// ticket, and only 2.1 stores whole entitlement ids.
constexpr TicketVersion kAllVersions[] = {TicketVersion::k21, TicketVersion::k30,
                                          TicketVersion::k40};
// A label for SCOPED_TRACE. Any value other than k21 and k30 prints "4.0".
const char* Name(TicketVersion v) {
  return v == TicketVersion::k21 ? "2.1" : v == TicketVersion::k30 ? "3.0" : "4.0";
}

// A ticket in a heap block of exactly its size, so that AddressSanitizer sees any read past it.
class Ticket {
 public:
  // An empty string still gets a one-byte block, so data() points into a real allocation while
  // size() stays 0. The truncation test relies on this at cut 0.
  explicit Ticket(const std::string& bytes)
      : size_(uint32_t(bytes.size())), data_(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]) {
    std::memcpy(data_.get(), bytes.data(), bytes.size());
  }
  const uint8_t* data() const { return data_.get(); }
  uint32_t size() const { return size_; }

  // These wrappers pass data() and size() unchanged, so each test case exercises the C functions
  // directly.
  int32_t Param(int32_t id, QuvQonTicketParam* out) const {
    return quvQonTicketParserGetParam(data(), size(), id, out);
  }
  int32_t IdList(QuvQonEntitlementId* ids, uint32_t count) const {
    return quvQonTicketParserGetEntitlementIdList(data(), size(), ids, count);
  }
  int32_t ById(const char* id, QuvQonEntitlement* out) const {
    return quvQonTicketParserGetEntitlementById(data(), size(), id, out);
  }
  int32_t ByPrefix(const char* prefix, QuvQonEntitlement* out) const {
    return quvQonTicketParserGetEntitlementByIdPrefix(data(), size(), prefix, out);
  }
  int32_t Mini(uint8_t* out, uint32_t* length) const {
    return quvQonTicketParserGetMiniTicket(data(), size(), out, length);
  }

 private:
  // This is narrowed to uint32_t because every parser entry point takes a 32-bit length.
  uint32_t size_;
  std::unique_ptr<uint8_t[]> data_;
};

// Reads at most 32 bytes, so an id that fills all 32 with no terminator comes back whole instead
// of running past the field.
std::string Id(const QuvQonEntitlementId& id) {
  return std::string(id.data, strnlen(id.data, 32));
}

// Five entitlements: short ids (expanded with parameter 8), a 9-byte id, a 32-byte id, kinds 0 to
// 2, with and without time 2.
TicketFields FiveEntitlements() {
  TicketFields f;
  // Each entry gives id, time 1, time 2, kind, value 1 and value 2, as the lookups below read them
  // back. For example, ABCD0002 gives time1 2000, time2 2500, kind 1, value1 11 and value2 12.
  f.entitlements = {
      {"ABCD0001", 1000, std::nullopt, 0, 0, 0},   {"ABCD0002", 2000, 2500, 1, 11, 12},
      {"LONGID-09", 3000, std::nullopt, 2, 0, 0},  {std::string(32, 'Z'), 4000, 4500, 0, 0, 0},
      {"ABCE0005", 5000, std::nullopt, 1, 51, 52},
  };
  return f;
}

// 2.1 stores whole ids; the same five with the short ones written out.
TicketFields FiveEntitlementsV21() {
  TicketFields f = FiveEntitlements();
  for (TicketEntitlement& e : f.entitlements) {
    // Only ids of 8 or fewer characters get the prefix, which is the value parameter 8 returns.
    // "LONGID-09" (9 bytes) and the 32-byte id stay as they are, so the same full ids can be
    // looked up in every version.
    if (e.id.size() <= 8) e.id = "QUV001-QUVA00001_00-" + e.id;
  }
  return f;
}

// Lets the loops below look up identical full ids whatever the version.
TicketFields FieldsFor(TicketVersion v) {
  return v == TicketVersion::k21 ? FiveEntitlementsV21() : FiveEntitlements();
}

// Changes only the first two header bytes of a valid 3.0 ticket. Major 3 is accepted with any low
// nibble but not with a second byte of 1, and majors 1, 2 and 5 are refused.
TEST(QonTicketParserTest, VersionsAreReadOnlyWhereAReaderExists) {
  std::string base = quvtest::BuildTicket(TicketVersion::k30, FiveEntitlements());
  struct Case {
    uint8_t first, second;
    int32_t expected;
  } cases[] = {
      {0x31, 0x01, kVersion}, {0x30, 0x00, 0},        {0x3F, 0x00, 0},  // lower half not read
      {0x20, 0x00, kVersion}, {0x50, 0x00, kVersion}, {0x10, 0x00, kVersion},
  };
  for (const Case& c : cases) {
    std::string bytes = base;
    bytes[0] = char(c.first);
    bytes[1] = char(c.second);
    Ticket t(bytes);
    QuvQonTicketParam param;
    QuvQonEntitlement e;
    SCOPED_TRACE(testing::Message() << std::hex << int(c.first) << " " << int(c.second));
    // A refused version fails every call with the same code. A list query with no buffer, which
    // otherwise returns the count of 5, also returns that code.
    EXPECT_EQ(t.Param(1, &param), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(param.u32, 0x100u);
      EXPECT_EQ(t.IdList(nullptr, 0), 5);
      // The 3.0 ticket stores the short id ABCD0002, yet the full prefixed id is found.
      EXPECT_EQ(t.ById("QUV001-QUVA00001_00-ABCD0002", &e), 0);
    } else {
      EXPECT_EQ(t.IdList(nullptr, 0), c.expected);
      EXPECT_EQ(t.ById("QUV001-QUVA00001_00-ABCD0002", &e), c.expected);
    }
  }
  // The mini ticket needs a major of 4 or more.
  Ticket v30(base);
  // Both outputs are null here, but the version is what makes the call fail.
  EXPECT_EQ(v30.Mini(nullptr, nullptr), kVersion);
}

// Walks every parameter id from 0 to 15, plus -1. Ids 12, 15 and -1 are never accepted. Id 11 is
// refused only in 2.1, and ids 13 and 14 are accepted only in 4.0.
TEST(QonTicketParserTest, EveryParameterReadsBackInEachVersion) {
  TicketFields f = FiveEntitlements();
  for (TicketVersion v : kAllVersions) {
    SCOPED_TRACE(Name(v));
    Ticket t(quvtest::BuildTicket(v, f));
    QuvQonTicketParam p;
    ASSERT_EQ(t.Param(0, &p), 0);
    // The expected strings and numbers that are not taken from f are the builder's defaults for
    // TicketFields.
    EXPECT_EQ(std::string(p.str), "serial-0123456789abc");
    ASSERT_EQ(t.Param(1, &p), 0);
    EXPECT_EQ(p.u32, f.issuer);
    ASSERT_EQ(t.Param(2, &p), 0);
    EXPECT_EQ(p.u64, f.issued);
    ASSERT_EQ(t.Param(3, &p), 0);
    EXPECT_EQ(p.u64, f.expires);
    ASSERT_EQ(t.Param(4, &p), 0);
    EXPECT_EQ(p.u64, 0x0123456789ABCDEFu);
    ASSERT_EQ(t.Param(5, &p), 0);
    EXPECT_EQ(std::string(p.str), "quvuser01");
    ASSERT_EQ(t.Param(6, &p), 0);
    EXPECT_EQ(std::string(p.str), "gb");
    ASSERT_EQ(t.Param(7, &p), 0);
    EXPECT_EQ(std::string(p.str), "d1");
    ASSERT_EQ(t.Param(8, &p), 0);
    EXPECT_EQ(std::string(p.str), "QUV001-QUVA00001_00");
    ASSERT_EQ(t.Param(9, &p), 0);
    EXPECT_EQ(p.u32, 7u);
    ASSERT_EQ(t.Param(10, &p), 0);
    EXPECT_EQ(p.u64, f.time);
    if (v == TicketVersion::k21) {
      EXPECT_EQ(t.Param(11, &p), kParamId);
    } else {
      // The split value 0x12345678.
      ASSERT_EQ(t.Param(11, &p), 0);
      // The split value is read as 16, 8 and 8 bits: 0x12345678 gives high 0x1234, middle 0x56 and
      // low 0x78.
      EXPECT_EQ(p.split.high, 0x1234);
      EXPECT_EQ(p.split.middle, 0x56);
      EXPECT_EQ(p.split.low, 0x78);
    }
    EXPECT_EQ(t.Param(12, &p), kParamId);
    EXPECT_EQ(t.Param(-1, &p), kParamId);
    if (v == TicketVersion::k40) {
      ASSERT_EQ(t.Param(13, &p), 0);
      EXPECT_EQ(std::string(p.str), "extra-13");
      ASSERT_EQ(t.Param(14, &p), 0);
      EXPECT_EQ(std::string(p.str), std::string(64, 'x'));
    } else {
      EXPECT_EQ(t.Param(13, &p), kParamId);
      EXPECT_EQ(t.Param(14, &p), kParamId);
    }
    EXPECT_EQ(t.Param(15, &p), kParamId);
    // A failed read leaves the output cleared.
    EXPECT_EQ(p.u64, 0u);
  }
}

// Each time is returned as a tick: the stored milliseconds times 1000, plus 62135596800000000.
// With expires set to 0, only that constant remains.
TEST(QonTicketParserTest, TimesAndTheOnlineId) {
  TicketFields f;
  f.expires = 0;
  f.online_id = "a-twenty-char-name!!";
  for (TicketVersion v : kAllVersions) {
    SCOPED_TRACE(Name(v));
    Ticket t(quvtest::BuildTicket(v, f));
    QuvRtcTick tick = 1;
    ASSERT_EQ(quvQonTicketParserGetExpireTime(t.data(), t.size(), &tick), 0);
    EXPECT_EQ(tick, 62135596800000000u);
    ASSERT_EQ(quvQonTicketParserGetIssuedTime(t.data(), t.size(), &tick), 0);
    EXPECT_EQ(tick, 1700000000000u * 1000 + 62135596800000000u);
    EXPECT_EQ(quvQonTicketParserGetIssuedTime(t.data(), t.size(), nullptr), kInvalid);
    // A failure leaves the tick as it was.
    EXPECT_EQ(quvQonTicketParserGetIssuedTime(t.data(), 3, &tick), kInvalid);
    EXPECT_EQ(tick, 1700000000000u * 1000 + 62135596800000000u);

    QuvQonOnlineId id;
    // The 0x7F fill proves that term is written. The 20-byte name is cut to the 16 data bytes, and
    // term is zero.
    std::memset(&id, 0x7F, sizeof id);
    ASSERT_EQ(quvQonTicketParserGetOnlineId(t.data(), t.size(), &id), 0);
    EXPECT_EQ(std::string(id.data, 16), "a-twenty-char-na");
    EXPECT_EQ(id.term, '\0');
    EXPECT_EQ(quvQonTicketParserGetOnlineId(t.data(), t.size(), nullptr), kInvalid);
  }
  QuvRtcTick tick = 0;
  // Returns its first argument. One millisecond adds 1000 to the constant, and a null tick gives
  // null instead of a write.
  EXPECT_EQ(quvQonTicketParserQonTime2QuvRtcTick(&tick, 1), &tick);
  EXPECT_EQ(tick, 62135596800001000u);
  EXPECT_EQ(quvQonTicketParserQonTime2QuvRtcTick(nullptr, 1), nullptr);
}

// A 300-byte online id is copied as 255 bytes, and a zero is placed at index 255. The 0x55 fill
// proves that the zero is written, not left over.
TEST(QonTicketParserTest, TextsAreCutTo255BytesAndAZero) {
  TicketFields f;
  f.online_id = std::string(300, 'q');
  for (TicketVersion v : kAllVersions) {
    Ticket t(quvtest::BuildTicket(v, f));
    QuvQonTicketParam p;
    std::memset(&p, 0x55, sizeof p);
    ASSERT_EQ(t.Param(5, &p), 0) << Name(v);
    EXPECT_EQ(std::string(p.str, 255), std::string(255, 'q'));
    EXPECT_EQ(p.str[255], '\0');
  }
}

// Replaces the atom at children[2], which holds the issue time, with a 32-bit atom. Parameter 1,
// before it, still reads. Parameters 2, 5 and 13 report corrupt, so reading a parameter checks the
// tags of the positions before it.
TEST(QonTicketParserTest, BodyAtomsMustCarryTheirPositionsTags) {
  for (TicketVersion v : kAllVersions) {
    SCOPED_TRACE(Name(v));
    // A 32-bit atom in position 3, where the issue time is expected.
    TicketDocument doc = quvtest::MakeTicket(v, TicketFields{});
    doc.Body().children[2] = quvtest::U32Atom(9);
    Ticket t(doc.Bytes());
    QuvQonTicketParam p;
    ASSERT_EQ(t.Param(1, &p), 0);
    EXPECT_EQ(p.u32, 0x100u);
    EXPECT_EQ(t.Param(2, &p), kCorrupt);
    EXPECT_EQ(t.Param(5, &p), kCorrupt);
    if (v == TicketVersion::k40) {
      EXPECT_EQ(t.Param(13, &p), kCorrupt);
    }
  }
}

// Each case gives a body one byte short of its value and then one two bytes longer. For example, a
// 32-bit value in 3 bytes is corrupt, while 5 bytes are accepted. Only 3.0 and 4.0 are used
// because the split value at position 9 exists only there.
TEST(QonTicketParserTest, ValuesShorterThanTheirNumbersAreCorrupt) {
  // Position (0-based) in the body and a body one byte short of the value.
  struct Case {
    size_t position;
    uint16_t tag;
    size_t length;
    int32_t id;
  } cases[] = {
      {1, 0x0001, 3, 1},   // 32-bit
      {2, 0x0007, 7, 2},   // time
      {4, 0x0002, 7, 4},   // 64-bit
      {9, 0x3011, 3, 11},  // split value (3.0, 4.0)
  };
  for (TicketVersion v : {TicketVersion::k30, TicketVersion::k40}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << Name(v) << " tag " << c.tag);
      TicketDocument doc = quvtest::MakeTicket(v, TicketFields{});
      doc.Body().children[c.position] = quvtest::Atom(c.tag, std::string(c.length, '\x01'));
      Ticket t(doc.Bytes());
      QuvQonTicketParam p;
      EXPECT_EQ(t.Param(c.id, &p), kCorrupt);
      // A longer body than the value needs is read.
      doc.Body().children[c.position] = quvtest::Atom(c.tag, std::string(c.length + 2, '\x01'));
      Ticket longer(doc.Bytes());
      EXPECT_EQ(longer.Param(c.id, &p), 0);
    }
  }
}

// The return value is always the full count of 5. Only the first min(count, 5) slots are written,
// so ids[2] keeps its 0x7F fill, and a null buffer with count 10 is not written at all.
TEST(QonTicketParserTest, IdListsCountEveryEntitlementAndWriteWhatFits) {
  for (TicketVersion v : kAllVersions) {
    SCOPED_TRACE(Name(v));
    Ticket t(quvtest::BuildTicket(v, FieldsFor(v)));
    QuvQonEntitlementId ids[3];
    std::memset(ids, 0x7F, sizeof ids);
    EXPECT_EQ(t.IdList(ids, 2), 5);
    EXPECT_EQ(Id(ids[0]), "QUV001-QUVA00001_00-ABCD0001");
    EXPECT_EQ(Id(ids[1]), "QUV001-QUVA00001_00-ABCD0002");
    EXPECT_EQ(ids[2].data[0], '\x7F');  // untouched
    EXPECT_EQ(t.IdList(nullptr, 10), 5);
    QuvQonEntitlementId all[5];
    ASSERT_EQ(t.IdList(all, 5), 5);
    EXPECT_EQ(Id(all[2]), "LONGID-09");
    // A 32-byte id fills the field, without terminator.
    EXPECT_EQ(std::string(all[3].data, 32), std::string(32, 'Z'));
    EXPECT_EQ(Id(all[4]), "QUV001-QUVA00001_00-ABCE0005");
    // Zero-filled after a shorter id.
    EXPECT_EQ(std::string(all[2].data + 9, 23), std::string(23, '\0'));
  }
  // No entitlements.
  for (TicketVersion v : kAllVersions) {
    Ticket t(quvtest::BuildTicket(v, TicketFields{}));
    EXPECT_EQ(t.IdList(nullptr, 0), 0) << Name(v);
  }
}

// The second record has kind 0 and no time 2, so it holds only the flag byte, 32 id bytes and 8
// bytes of time 1: 1 + 32 + 8 = 41.
TEST(QonTicketParserTest, CompactRecordsHaveTheirSizeByFlags) {
  // Flags 0x48: kind 1, no time 2, id length 8: 1 + 8 + 8 + 8 = 25 bytes.
  TicketEntitlement e = {"ABCD0002", 2000, std::nullopt, 1, 11, 12};
  std::string record = quvtest::CompactRecord(e);
  ASSERT_EQ(record.size(), 25u);
  EXPECT_EQ(uint8_t(record[0]), 0x48);
  // Id length bits 0: a 32-byte id.
  std::string wide = quvtest::CompactRecord({std::string(32, 'W'), 1, std::nullopt, 0, 0, 0});
  EXPECT_EQ(uint8_t(wide[0]), 0x00);
  EXPECT_EQ(wide.size(), 41u);

  // Records of both id sizes are read back through a 3.0 or 4.0 ticket. The short id is expanded
  // with the prefix, and the absent time 2 reads as 0.
  for (TicketVersion v : {TicketVersion::k30, TicketVersion::k40}) {
    SCOPED_TRACE(Name(v));
    TicketFields f;
    f.entitlements = {e, {std::string(32, 'W'), 1, std::nullopt, 0, 0, 0}};
    Ticket t(quvtest::BuildTicket(v, f));
    QuvQonEntitlementId ids[2];
    ASSERT_EQ(t.IdList(ids, 2), 2);
    EXPECT_EQ(Id(ids[0]), "QUV001-QUVA00001_00-ABCD0002");
    EXPECT_EQ(std::string(ids[1].data, 32), std::string(32, 'W'));
    QuvQonEntitlement out;
    ASSERT_EQ(t.ById("QUV001-QUVA00001_00-ABCD0002", &out), 0);
    EXPECT_EQ(out.kind, 1u);
    EXPECT_EQ(out.time1, 2000u);
    EXPECT_EQ(out.time2, 0u);
    EXPECT_EQ(out.value1, 11u);
    EXPECT_EQ(out.value2, 12u);
  }
}

// Exact and prefix lookups in every version. Ids come from FieldsFor, so each version matches the
// same full strings.
TEST(QonTicketParserTest, LookupsFindExactIdsAndTheFirstPrefixMatch) {
  for (TicketVersion v : kAllVersions) {
    SCOPED_TRACE(Name(v));
    const bool v21 = v == TicketVersion::k21;
    Ticket t(quvtest::BuildTicket(v, FieldsFor(v)));
    QuvQonEntitlement e;
    ASSERT_EQ(t.ById("QUV001-QUVA00001_00-ABCD0002", &e), 0);
    EXPECT_EQ(Id(e.id), "QUV001-QUVA00001_00-ABCD0002");
    EXPECT_EQ(e.time1, 2000u);
    EXPECT_EQ(e.time2, 2500u);
    EXPECT_EQ(e.kind, 1u);
    EXPECT_EQ(e.value1, 11u);
    EXPECT_EQ(e.value2, 12u);
    ASSERT_EQ(t.ById("LONGID-09", &e), 0);
    EXPECT_EQ(e.kind, 2u);
    // LONGID-09 was built without time 2, so that field also reads as 0.
    EXPECT_EQ(e.value1, 0u);  // only kind 1 has values
    EXPECT_EQ(e.time2, 0u);

    // An exact lookup needs the whole id.
    std::memset(&e, 0x7F, sizeof e);
    EXPECT_EQ(t.ById("QUV001-QUVA00001_00-ABCD000", &e), kNoEntitlement);
    const std::string zeros(sizeof e, '\0');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&e), sizeof e), zeros);
    EXPECT_EQ(t.ById("QUV001-QUVA00001_00-ABCD0002X", &e), kNoEntitlement);
    // A null output is accepted; the return code alone reports whether the id is present.
    EXPECT_EQ(t.ById("QUV001-QUVA00001_00-ABCD0002", nullptr), 0);

    // A prefix lookup: the first in ticket order; in 3.0 and 4.0 the id field holds the prefix.
    ASSERT_EQ(t.ByPrefix("QUV001-QUVA00001_00-ABC", &e), 0);
    EXPECT_EQ(e.time1, 1000u);
    EXPECT_EQ(Id(e.id), v21 ? "QUV001-QUVA00001_00-ABCD0001" : "QUV001-QUVA00001_00-ABC");
    ASSERT_EQ(t.ByPrefix("QUV001-QUVA00001_00-ABCE", &e), 0);
    EXPECT_EQ(e.time1, 5000u);
    EXPECT_EQ(e.value2, 52u);
    EXPECT_EQ(t.ByPrefix("QUV001-QUVA00001_00-ABCF", &e), kNoEntitlement);
    // 32 characters: the exact form compares 33 bytes, more than 3.0 and 4.0 hold.
    const std::string zz(32, 'Z');
    EXPECT_EQ(t.ByPrefix(zz.c_str(), &e), 0);
    EXPECT_EQ(e.time1, 4000u);
    // The 32-Z id is stored whole in 2.1, so the exact match succeeds there. The other versions
    // refuse it as invalid, and a 33-character prefix is refused in the same way.
    EXPECT_EQ(t.ById(zz.c_str(), &e), v21 ? 0 : kInvalid);
    const std::string longer(33, 'Z');
    EXPECT_EQ(t.ByPrefix(longer.c_str(), &e), v21 ? kNoEntitlement : kInvalid);
    EXPECT_EQ(t.ById(nullptr, &e), kInvalid);
  }
  // No entitlements at all.
  for (TicketVersion v : kAllVersions) {
    Ticket t(quvtest::BuildTicket(v, TicketFields{}));
    // An empty prefix with no entitlements finds nothing, and the null output is not an error.
    EXPECT_EQ(t.ByPrefix("", nullptr), kNoEntitlement) << Name(v);
  }
}

// The bytes are a 2.1 header, then a 0x3001 node of 7 bytes holding one 0x0008 atom of 3 bytes,
// "ABC", which ends the ticket.
TEST(QonTicketParserTest, Version21IdComparisonsStayInsideTheIdValue) {
  // The id atom is the ticket's last element: a lookup longer than its value must not read on.
  std::string bytes = std::string("\x21\x01\0\0", 4) + quvtest::BigEndian16(0x3001) +
                      quvtest::BigEndian16(7) + quvtest::BigEndian16(0x0008) +
                      quvtest::BigEndian16(3) + "ABC";
  Ticket t(bytes);
  QuvQonEntitlement e;
  EXPECT_EQ(t.ById("ABCDEFGH", &e), kNoEntitlement);
  EXPECT_EQ(t.ByPrefix("ABCD", &e), kNoEntitlement);
  // A match reads on to time 1, which is not there.
  EXPECT_EQ(t.ById("ABC", &e), kCorrupt);
  EXPECT_EQ(Id(e.id), "ABC");
  EXPECT_EQ(t.IdList(nullptr, 0), 1);

  // A 300-byte id, longer than a parameter's 255 bytes, is compared as it stands in the ticket.
  TicketFields f;
  // A single 2.1 entitlement with a 300-byte id. The cases show that prefixes of up to 300
  // characters match, that 301 does not, and that an exact match needs exactly 300. The output id
  // keeps the first 32 bytes.
  f.entitlements = {{std::string(300, 'L'), 1, 2, 0, 0, 0}};
  Ticket wide(quvtest::BuildTicket(TicketVersion::k21, f));
  struct Case {
    size_t length;
    bool exact;
    int32_t rc;
  };
  for (const Case& c :
       {Case{255, false, 0}, Case{256, false, 0}, Case{300, false, 0},
        Case{301, false, kNoEntitlement}, Case{255, true, kNoEntitlement},
        Case{299, true, kNoEntitlement}, Case{300, true, 0}, Case{1000, true, kNoEntitlement}}) {
    SCOPED_TRACE(std::to_string(c.length) + (c.exact ? " exact" : " prefix"));
    std::string id(c.length, 'L');
    // Cleared for each case so that the id check reads only what this lookup wrote.
    e = {};
    EXPECT_EQ(c.exact ? wide.ById(id.c_str(), &e) : wide.ByPrefix(id.c_str(), &e), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(std::string(e.id.data, 32), std::string(32, 'L'));
    }
  }
}

// Damaged compact lists in 3.0 and 4.0: a cut last record, service prefixes too long to expand
// into 32 bytes, and a body with no list.
TEST(QonTicketParserTest, BrokenCompactListsAreCorrupt) {
  for (TicketVersion v : {TicketVersion::k30, TicketVersion::k40}) {
    SCOPED_TRACE(Name(v));
    QuvQonEntitlement e;
    // The last record reaches one byte past the list.
    TicketDocument doc = quvtest::MakeTicket(v, FiveEntitlements());
    TicketNode& list = doc.Body().children.back();
    // Removing the list's last byte leaves its final record one byte short. The first record is
    // found before the walk reaches the break.
    list.body.pop_back();
    Ticket cut(doc.Bytes());
    EXPECT_EQ(cut.IdList(nullptr, 0), kCorrupt);
    EXPECT_EQ(cut.ById("QUV001-QUVA00001_00-ABCD0001", &e), 0);  // found before the break
    EXPECT_EQ(cut.ById("QUV001-QUVA00001_00-ABCE0005", &e), kCorrupt);

    // A prefix of 23 characters leaves no room for "-", 8 id bytes and a terminator in 32.
    TicketFields f = FiveEntitlements();
    // Expanding an id takes the prefix plus "-", 8 bytes and a terminator. For 23 characters that
    // is 23 + 1 + 8 + 1 = 33, which is over 32, so both the list and a prefix search fail.
    for (size_t prefix : {23, 24, 200}) {
      f.service = std::string(prefix, 'P');
      Ticket wide(quvtest::BuildTicket(v, f));
      EXPECT_EQ(wide.IdList(nullptr, 0), kCorrupt) << prefix;
      EXPECT_EQ(wide.ByPrefix("P", &e), kCorrupt) << prefix;
    }
    // 22 characters: "-" and 8 bytes and the terminator fit exactly.
    f.service = std::string(22, 'P');
    Ticket fits(quvtest::BuildTicket(v, f));
    QuvQonEntitlementId ids[1];
    EXPECT_EQ(fits.IdList(ids, 1), 5);
    EXPECT_EQ(Id(ids[0]), std::string(22, 'P') + "-ABCD0001");

    // No list at all.
    doc = quvtest::MakeTicket(v, FiveEntitlements());
    // Drops the body's last child, the entitlement list, so that both the list and lookups report
    // corrupt.
    doc.Body().children.pop_back();
    Ticket none(doc.Bytes());
    EXPECT_EQ(none.IdList(nullptr, 0), kCorrupt);
    EXPECT_EQ(none.ById("x", &e), kCorrupt);
  }
}

// 3000 kind-1 records of 25 bytes make a 75000-byte list, beyond any 16-bit length. Ids "%08d"
// such as 00002999 are expanded with the prefix. Parameter 14 still reads after the list, so the
// 32-bit list length is used to find it.
TEST(QonTicketParserTest, Version40ListsAndBodiesUse32BitLengths) {
  TicketFields f;
  for (int i = 0; i < 3000; ++i) {
    char id[9];
    std::snprintf(id, sizeof id, "%08d", i);
    f.entitlements.push_back({id, uint64_t(i), std::nullopt, 1, uint32_t(i), 0});
  }
  std::string bytes = quvtest::BuildTicket(TicketVersion::k40, f);
  ASSERT_GT(bytes.size(), 75000u);  // 3000 records of 25 bytes: more than 16 bits hold
  Ticket t(bytes);
  EXPECT_EQ(t.IdList(nullptr, 0), 3000);
  QuvQonEntitlement e;
  ASSERT_EQ(t.ById("QUV001-QUVA00001_00-00002999", &e), 0);
  EXPECT_EQ(e.value1, 2999u);
  QuvQonTicketParam p;
  ASSERT_EQ(t.Param(14, &p), 0);
  EXPECT_EQ(std::string(p.str), std::string(64, 'x'));
}

TEST(QonTicketParserTest, MiniTickets) {
  TicketFields f;
  // The mini ticket holds a zero byte and 0xFF, so it is copied by its length, not as a string.
  f.mini = std::string("\x00\x01mini-ticket\xFF", 14);
  Ticket t(quvtest::BuildTicket(TicketVersion::k40, f));
  uint32_t length = 0;
  // With a null output only the length is reported. With a null length the bytes are still copied,
  // and out[14] keeping its 0xEE shows that exactly 14 were written.
  ASSERT_EQ(t.Mini(nullptr, &length), 0);
  EXPECT_EQ(length, 14u);
  std::vector<uint8_t> out(t.size(), 0xEE);
  ASSERT_EQ(t.Mini(out.data(), nullptr), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), 14), *f.mini);
  EXPECT_EQ(out[14], 0xEE);
  // A later 4.x version is read the same way.
  std::string later = quvtest::BuildTicket(TicketVersion::k40, f);
  // Changing the second header byte makes the ticket 4.1.
  later[1] = 0x01;
  Ticket v41(later);
  EXPECT_EQ(v41.Mini(nullptr, &length), 0);

  f.mini.reset();
  Ticket without(quvtest::BuildTicket(TicketVersion::k40, f));
  // In 4.0 the absence of a mini ticket is corrupt, while the same fields in 3.0 fail on the
  // version first.
  EXPECT_EQ(without.Mini(nullptr, &length), kCorrupt);
  Ticket v30(quvtest::BuildTicket(TicketVersion::k30, f));
  EXPECT_EQ(v30.Mini(nullptr, &length), kVersion);
}

TEST(QonTicketParserTest, ArgumentsAndShortTickets) {
  Ticket t(quvtest::BuildTicket(TicketVersion::k30, FiveEntitlements()));
  QuvQonTicketParam p;
  // A null ticket, a null output or a length of 3 (shorter than the header) each fails as invalid.
  EXPECT_EQ(quvQonTicketParserGetParam(nullptr, 100, 1, &p), kInvalid);
  EXPECT_EQ(quvQonTicketParserGetParam(t.data(), t.size(), 1, nullptr), kInvalid);
  EXPECT_EQ(quvQonTicketParserGetParam(t.data(), 3, 1, &p), kInvalid);
  EXPECT_EQ(quvQonTicketParserGetEntitlementIdList(nullptr, 100, nullptr, 0), kInvalid);
  EXPECT_EQ(quvQonTicketParserGetEntitlementIdList(t.data(), 3, nullptr, 0), kInvalid);
  EXPECT_EQ(quvQonTicketParserGetEntitlementById(t.data(), 3, "x", nullptr), kInvalid);
  EXPECT_EQ(quvQonTicketParserGetMiniTicket(nullptr, 100, nullptr, nullptr), kInvalid);
  EXPECT_EQ(quvQonTicketParserGetMiniTicket(t.data(), 3, nullptr, nullptr), kInvalid);
  // A header only.
  for (const char* header : {"\x21\x01\0\0", "\x30\x00\0\0", "\x40\x00\0\0"}) {
    // A bare header gives corrupt for parameter 0 in every version. For entitlements, 2.1 treats
    // the missing list as empty (count 0, no match), while 3.0 and 4.0 report corrupt.
    Ticket bare(std::string(header, 4));
    EXPECT_EQ(bare.Param(0, &p), kCorrupt);
    EXPECT_EQ(bare.ByPrefix("", nullptr), header[0] == 0x21 ? kNoEntitlement : kCorrupt);
    EXPECT_EQ(bare.IdList(nullptr, 0), header[0] == 0x21 ? 0 : kCorrupt);
  }
}

// A 4.0 ticket assembled by hand from the layout, byte by byte: the parser and the builder must
// both agree with it.
TEST(QonTicketParserTest, AHandAssembledTicketReads) {
  // clang-format off
  const uint8_t bytes[] = {
      0x40, 0x00, 0x00, 0x00,
      0x30, 0x00, 0x00, 0x00, 0x00, 0x56,              // body, 86 bytes (32-bit length)
      0x00, 0x08, 0x00, 0x01, 'S',                      // 0 serial
      0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0x01, 0x02,  // 1 issuer 0x102
      0x00, 0x07, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0x03, 0xE8,  // 2 issued 1000 ms
      0x00, 0x07, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0x07, 0xD0,  // 3 expires 2000 ms
      0x00, 0x02, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8,        // 4
      0x00, 0x04, 0x00, 0x02, 'o', 'k',                      // 5 online id "ok"
      0x00, 0x08, 0x00, 0x00,                                // 6 empty
      0x00, 0x04, 0x00, 0x00,                                // 7 empty
      0x00, 0x08, 0x00, 0x02, 'P', 'X',                      // 8 prefix "PX"
      0x30, 0x10, 0x00, 0x00, 0x00, 0x0B,                    // compact list, 11 bytes:
      0x02, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0x2A,             //   "PX-ab", time 1 = 42
      0x00, 0x08, 0x00, 0x01, 'T',                           // 13
      0x00, 0x08, 0x00, 0x01, 'U',                           // 14
      0x30, 0x12, 0x00, 0x02, 0xCA, 0xFE,                    // mini ticket
  };
  // clang-format on
  ASSERT_EQ(sizeof bytes, 4 + 6 + 86 + 5 + 5 + 6u);
  // The total is a 4-byte header, a 6-byte body header, 86 body bytes, then parameters 13 and 14
  // of 5 bytes each and a 6-byte mini ticket: 112 bytes.
  Ticket t(std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
  QuvQonTicketParam p;
  ASSERT_EQ(t.Param(1, &p), 0);
  EXPECT_EQ(p.u32, 0x102u);
  QuvRtcTick tick;
  ASSERT_EQ(quvQonTicketParserGetExpireTime(t.data(), t.size(), &tick), 0);
  // The expire time of 2000 ms becomes 2000000 added to the constant offset.
  EXPECT_EQ(tick, 62135596800000000u + 2000000u);
  ASSERT_EQ(t.Param(4, &p), 0);
  EXPECT_EQ(p.u64, 0x0102030405060708u);
  ASSERT_EQ(t.Param(5, &p), 0);
  EXPECT_STREQ(p.str, "ok");
  // The list ends the body before parameter 9: it is looked for after the body, and not there.
  EXPECT_EQ(t.Param(9, &p), kParamId);
  ASSERT_EQ(t.Param(13, &p), 0);
  EXPECT_STREQ(p.str, "T");
  ASSERT_EQ(t.Param(14, &p), 0);
  EXPECT_STREQ(p.str, "U");
  QuvQonEntitlementId ids[1];
  // The one record has flag byte 0x02, id bytes "ab" and an 8-byte time 1 of 42, 11 bytes in all.
  // Its id is expanded as the prefix "PX", then "-", then "ab".
  ASSERT_EQ(t.IdList(ids, 1), 1);
  EXPECT_EQ(Id(ids[0]), "PX-ab");
  QuvQonEntitlement e;
  ASSERT_EQ(t.ById("PX-ab", &e), 0);
  EXPECT_EQ(e.time1, 42u);
  uint32_t length = 0;
  uint8_t mini[sizeof bytes];
  // The output is sized to the whole ticket, so the 2-byte copy always fits.
  ASSERT_EQ(t.Mini(mini, &length), 0);
  ASSERT_EQ(length, 2u);
  EXPECT_EQ(mini[0], 0xCA);
  EXPECT_EQ(mini[1], 0xFE);
}

// Every operation on a ticket, with the results each may give.
void RunEveryOperation(const Ticket& t) {
  // The only codes any call may return. A mutated ticket may fail, but it must fail with one of
  // these.
  static const std::set<int32_t> kListed = {0,        kInvalid, kCorrupt,
                                            kVersion, kParamId, kNoEntitlement};
  QuvQonTicketParam p;
  for (int32_t id = 0; id <= 14; ++id) {
    int32_t rc = t.Param(id, &p);
    EXPECT_TRUE(kListed.count(rc)) << std::hex << rc;
    if (rc == 0 && id == 5) {
      // Even a corrupted online id must come back cut to 255 bytes and terminated.
      EXPECT_LE(std::strlen(p.str), 255u);
    }
  }
  QuvQonEntitlementId ids[4];
  int32_t n = t.IdList(ids, 4);
  // The list call may also return a non-negative count, which can exceed the 4 slots given.
  EXPECT_TRUE(n >= 0 || kListed.count(n)) << std::hex << n;
  QuvQonEntitlement e;
  for (const char* id :
       {"QUV001-QUVA00001_00-ABCD0002", "QUV001-QUVA00001_00-ABC", "LONGID-09", "", "x"}) {
    EXPECT_TRUE(kListed.count(t.ById(id, &e)));
    EXPECT_TRUE(kListed.count(t.ByPrefix(id, &e)));
  }
  uint32_t length = 0;
  // One byte larger than the ticket, so any mini ticket the parser accepts fits. Its length must
  // not exceed the ticket's size.
  std::vector<uint8_t> mini(t.size() + 1);
  int32_t rc = t.Mini(mini.data(), &length);
  EXPECT_TRUE(kListed.count(rc));
  if (rc == 0) {
    EXPECT_LE(length, t.size());
  }
  QuvRtcTick tick;
  EXPECT_TRUE(kListed.count(quvQonTicketParserGetExpireTime(t.data(), t.size(), &tick)));
  QuvQonOnlineId online;
  EXPECT_TRUE(kListed.count(quvQonTicketParserGetOnlineId(t.data(), t.size(), &online)));
}

TEST(QonTicketParserTest, EveryTruncationAndByteChangeIsReadSafely) {
  for (TicketVersion v : kAllVersions) {
    SCOPED_TRACE(Name(v));
    TicketFields f = FieldsFor(v);
    f.mini = "mini";
    const std::string bytes = quvtest::BuildTicket(v, f);
    // Every prefix length from 0 to size - 1, including the empty ticket, is read in a block of
    // exactly that size.
    for (size_t cut = 0; cut < bytes.size(); ++cut) RunEveryOperation(Ticket(bytes.substr(0, cut)));
    // Each byte in turn set to values that change lengths, tags and flags.
    for (size_t i = 0; i < bytes.size(); ++i) {
      for (uint8_t value : {0x00, 0x01, 0x10, 0x30, 0x7F, 0xFF}) {
        // Skips values the byte already has, so each run changes exactly one byte.
        if (uint8_t(bytes[i]) == value) continue;
        std::string changed = bytes;
        changed[i] = char(value);
        RunEveryOperation(Ticket(changed));
      }
    }
  }
}

}  // namespace
