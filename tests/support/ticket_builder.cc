/*
 * Builds ticket byte strings in three layouts from one set of fields. MakeTicket arranges the
 * fields as a tree of TicketNode atoms and containers. TicketDocument::Bytes writes a four-byte
 * header and then each top-level node through Serialize, which emits every node as a big-endian
 * tag, length and body, recursing into containers. BuildTicket chains the two steps, and encoding
 * limits are checked as gtest expectations rather than thrown.
 */
#include "tests/support/ticket_builder.h"

#include <gtest/gtest.h>

namespace quvtest {
namespace {

constexpr uint16_t kTagU32 = 0x0001;
constexpr uint16_t kTagU64 = 0x0002;
constexpr uint16_t kTagText = 0x0004;
constexpr uint16_t kTagTime = 0x0007;
constexpr uint16_t kTagBytes = 0x0008;
constexpr uint16_t kTagBody = 0x3000;
constexpr uint16_t kTagEntitlement = 0x3001;
constexpr uint16_t kTagSignature = 0x3002;
constexpr uint16_t kTagCompactList = 0x3010;
constexpr uint16_t kTagSplit = 0x3011;
constexpr uint16_t kTagMiniTicket = 0x3012;

bool HasWideLength(uint16_t tag) {
  // Only with wide_lengths do tag 0, the body and the compact list get a 32-bit length; every
  // other tag keeps a 16-bit length.
  return tag == 0 || tag == kTagBody || tag == kTagCompactList;
}

std::string BigEndian(uint64_t v, int bytes) {
  std::string out(size_t(bytes), '\0');
  // Fills from the last byte backwards, shifting v down at each step: 0x0102 over 2 bytes gives 01
  // 02.
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) out[size_t(i)] = char(v & 0xFF);
  return out;
}

void Serialize(const TicketNode& node, bool wide_lengths, std::string* out) {
  std::string body;
  if (node.container) {
    for (const TicketNode& child : node.children) Serialize(child, wide_lengths, &body);
  } else {
    body = node.body;
  }
  // An explicit length replaces the body's size without changing the body, so a test can write a
  // length that disagrees with its contents.
  uint32_t length = node.length.value_or(uint32_t(body.size()));
  *out += BigEndian16(node.tag);
  if (wide_lengths && HasWideLength(node.tag)) {
    *out += BigEndian32(length);
  } else {
    // EXPECT_LE records a test failure but carries on, and the cast keeps only the low 16 bits of
    // the length.
    EXPECT_LE(length, 0xFFFFu) << "a 16-bit length cannot hold the body of tag " << node.tag;
    *out += BigEndian16(uint16_t(length));
  }
  *out += body;
}

TicketNode Signature() {
  // The same fixed signature closes every layout.
  return Container(kTagSignature, {U32Atom(2), BytesAtom(std::string(56, '\x5A'))});
}

}  // namespace

std::string BigEndian16(uint16_t v) {
  return BigEndian(v, 2);
}
std::string BigEndian32(uint32_t v) {
  return BigEndian(v, 4);
}
std::string BigEndian64(uint64_t v) {
  return BigEndian(v, 8);
}

TicketNode Atom(uint16_t tag, std::string body) {
  TicketNode n;
  n.tag = tag;
  n.body = std::move(body);
  return n;
}
TicketNode U32Atom(uint32_t v) {
  return Atom(kTagU32, BigEndian32(v));
}
TicketNode U64Atom(uint64_t v) {
  return Atom(kTagU64, BigEndian64(v));
}
TicketNode TimeAtom(uint64_t ms) {
  return Atom(kTagTime, BigEndian64(ms));
}
TicketNode TextAtom(std::string text) {
  return Atom(kTagText, std::move(text));
}
TicketNode BytesAtom(std::string bytes) {
  return Atom(kTagBytes, std::move(bytes));
}
TicketNode SplitAtom(uint32_t v) {
  return Atom(kTagSplit, BigEndian32(v));
}
TicketNode Container(uint16_t tag, std::vector<TicketNode> children) {
  TicketNode n;
  n.tag = tag;
  n.container = true;
  n.children = std::move(children);
  return n;
}

std::string CompactRecord(const TicketEntitlement& e) {
  EXPECT_TRUE(!e.id.empty() && e.id.size() <= 32) << "a compact id holds 1 to 32 bytes";
  // The id length goes in the low five bits, 0x20 marks a present time2, and kind fills the top
  // two bits. Id "abc" with kind 1 and no time2 gives flags 0x43 and a record of 1 + 3 + 8 + 4 + 4
  // = 20 bytes.
  uint8_t flags = uint8_t(e.id.size() & 0x1F);
  if (e.time2) flags |= 0x20;
  flags |= uint8_t(e.kind << 6);
  std::string out(1, char(flags));
  out += e.id;
  out += BigEndian64(e.time1);
  if (e.time2) out += BigEndian64(*e.time2);
  if (e.kind == 1) out += BigEndian32(e.value1) + BigEndian32(e.value2);
  return out;
}

std::string TicketDocument::Bytes() const {
  std::string out;
  out += char(first);
  out += char(second);
  // Two zero bytes follow the two version bytes to complete the four-byte header.
  out += std::string(2, '\0');
  for (const TicketNode& node : elements) Serialize(node, wide_lengths, &out);
  return out;
}

TicketDocument MakeTicket(TicketVersion version, const TicketFields& f) {
  TicketDocument doc;
  std::vector<TicketNode> body = {
      BytesAtom(f.serial), U32Atom(f.issuer),  TimeAtom(f.issued),
      TimeAtom(f.expires), U64Atom(f.account), TextAtom(f.online_id),
      BytesAtom(f.region), TextAtom(f.domain), BytesAtom(f.service),
  };
  if (version == TicketVersion::k21) {
    doc.first = 0x21;
    doc.second = 0x01;
    body.push_back(U32Atom(f.status));
    body.push_back(TimeAtom(f.time));
    for (const TicketEntitlement& e : f.entitlements) {
      std::vector<TicketNode> fields = {BytesAtom(e.id), TimeAtom(e.time1),
                                        TimeAtom(e.time2.value_or(0)), U32Atom(e.kind)};
      if (e.kind == 1) {
        fields.push_back(U32Atom(e.value1));
        fields.push_back(U32Atom(e.value2));
      }
      body.push_back(Container(kTagEntitlement, std::move(fields)));
    }
    doc.elements = {Container(kTagBody, std::move(body)), Signature()};
    return doc;
  }
  // Any version other than k21 and k30 is written as 0x40. The second byte is not set on this
  // path, and only k40 gets 32-bit lengths.
  doc.first = version == TicketVersion::k30 ? 0x30 : 0x40;
  doc.wide_lengths = version == TicketVersion::k40;
  body.push_back(SplitAtom(f.split));
  body.push_back(U32Atom(f.status));
  body.push_back(TimeAtom(f.time));
  std::string records;
  for (const TicketEntitlement& e : f.entitlements) records += CompactRecord(e);
  // The compact records are concatenated into one atom's body, so with 16-bit lengths their total
  // must fit in 0xFFFF bytes.
  body.push_back(Atom(kTagCompactList, records));
  doc.elements = {Container(kTagBody, std::move(body))};
  if (version == TicketVersion::k40) {
    doc.elements.push_back(BytesAtom(f.extra13));
    doc.elements.push_back(BytesAtom(f.extra14));
    // The two extra atoms and the optional mini ticket sit between the body and the signature.
    if (f.mini) doc.elements.push_back(Atom(kTagMiniTicket, *f.mini));
  }
  doc.elements.push_back(Signature());
  return doc;
}

std::string BuildTicket(TicketVersion version, const TicketFields& fields) {
  return MakeTicket(version, fields).Bytes();
}

}  // namespace quvtest
