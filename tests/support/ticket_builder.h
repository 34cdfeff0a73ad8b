// Builds account-service tickets of versions 2.1, 3.0 and 4.0 as the account service sends them,
// for the ticket parser's tests and for the answers of scripted account servers. A ticket is made
// as a tree of elements first (TicketDocument), so that a test can change, add or drop elements,
// give an element a body length that lies, or cut the bytes, before it serialises the ticket.
//
// Layout made here (every number big-endian):
//   2.1: body 0x3000 { 11 atoms; one 0x3001 { id, time 1, time 2, kind[, value 1, value 2] } per
//        entitlement }, signature 0x3002
//   3.0: body 0x3000 { 12 atoms (the split value 0x3011 tenth); compact list 0x3010 },
//        signature 0x3002
//   4.0: as 3.0 with 32-bit lengths for 0x0000, 0x3000 and 0x3010; then parameters 13 and 14
//        (0x0008 each), the mini ticket 0x3012 when there is one, and the signature
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quvtest {

// One element: an atom or special element with its body, or a container of elements.
struct TicketNode {
  uint16_t tag = 0;
  std::string body;
  std::vector<TicketNode> children;
  bool container = false;
  // A body length that differs from the body's (corrupt forms).
  std::optional<uint32_t> length;
};

std::string BigEndian16(uint16_t v);
std::string BigEndian32(uint32_t v);
std::string BigEndian64(uint64_t v);

TicketNode Atom(uint16_t tag, std::string body);
TicketNode U32Atom(uint32_t v);
TicketNode U64Atom(uint64_t v);
TicketNode TimeAtom(uint64_t ms);
TicketNode TextAtom(std::string text);
TicketNode BytesAtom(std::string bytes);
TicketNode SplitAtom(uint32_t v);
TicketNode Container(uint16_t tag, std::vector<TicketNode> children);

enum class TicketVersion { k21, k30, k40 };

// One entitlement. `id` is what the ticket stores: the id atom's value (2.1) or a compact
// record's id bytes (3.0, 4.0: 1 to 32 bytes; 8 or fewer stand for "<parameter 8>-<id>").
struct TicketEntitlement {
  std::string id;
  uint64_t time1 = 0;
  std::optional<uint64_t> time2;  // 2.1 always stores one (0 when absent)
  uint32_t kind = 0;
  uint32_t value1 = 0;
  uint32_t value2 = 0;
};

// A compact record: the flags (id length, time 2, kind), the id and the numbers.
std::string CompactRecord(const TicketEntitlement& e);

// The ticket's fields by parameter id.
struct TicketFields {
  std::string serial = std::string("serial-0123456789abc", 20);            // 0
  uint32_t issuer = 0x00000100;                                            // 1
  uint64_t issued = 1700000000000;                                         // 2, ms since 1970
  uint64_t expires = 1700003600000;                                        // 3
  uint64_t account = 0x0123456789ABCDEF;                                   // 4
  std::string online_id = "quvuser01";                                     // 5
  std::string region = std::string("gb\0\0", 4);                           // 6
  std::string domain = "d1";                                               // 7
  std::string service = std::string("QUV001-QUVA00001_00\0\0\0\0\0", 24);  // 8
  uint32_t status = 7;                                                     // 9
  uint64_t time = 1700000000123;                                           // 10
  uint32_t split = 0x12345678;                                             // 11 (3.0, 4.0)
  std::string extra13 = "extra-13";                                        // 13 (4.0)
  std::string extra14 = std::string(64, 'x');                              // 14 (4.0)
  std::vector<TicketEntitlement> entitlements;
  std::optional<std::string> mini;  // 4.0
};

struct TicketDocument {
  uint8_t first = 0;          // version byte: major << 4
  uint8_t second = 0;         // minor
  bool wide_lengths = false;  // 4.0 headers
  std::vector<TicketNode> elements;

  // The body container (the first element).
  TicketNode& Body() { return elements.front(); }
  std::string Bytes() const;
};

TicketDocument MakeTicket(TicketVersion version, const TicketFields& fields);
std::string BuildTicket(TicketVersion version, const TicketFields& fields);

}  // namespace quvtest
