/*
 * Feeds hand-built DNS replies to libnet_dns_get_answer and checks two results: the returned code,
 * and the status left behind, which tells the resolver whether to keep waiting, retry over TCP,
 * try the next server or stop. Question parses a query with the fixed id kId into the request that
 * the reply builders answer. Parse wraps a single call. It seeds the hostname buffer with
 * "unchanged" and passes no hostname buffer unless a name is wanted. The cases cover header
 * checks, name matching through CNAME chains, PTR names copied into a sized buffer, compression
 * loops and record bounds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/libnet/resolver.h"
#include "tests/support/dns_server.h"

namespace {

using quvtest::Bytes;
using quvtest::DnsA;
using quvtest::DnsReply;
using quvtest::DnsRequest;
using quvtest::DnsRr;
using quvtest::DnsWireName;

constexpr uint16_t kId = 0x4242;

DnsRequest Question(const std::string& name, uint16_t qtype) {
  DnsRequest q;
  EXPECT_TRUE(quvtest::DnsParseRequest(quvtest::DnsQuery(name, kId, qtype), false, &q));
  return q;
}

// The address as the four wire bytes DnsA produces, read in memory order so it compares directly
// with s_addr.
uint32_t Addr(const std::string& dotted) {
  Bytes b = DnsA(dotted);
  uint32_t v;
  std::memcpy(&v, b.data(), 4);
  return v;
}

struct Parsed {
  int rc;
  int status;
  uint32_t address;
  std::string hostname;
};

// name_size is the capacity handed over for the PTR name; tcp_tried lets a truncated header
// through instead of asking for a TCP retry.
Parsed Parse(const Bytes& msg, const char* name, bool want_name = false, int name_size = 64,
             bool tcp_tried = false) {
  LibnetDnsAnswer a{};
  QuvNetInAddr addr{};
  char host[256] = "unchanged";
  char scratch[256];
  a.message = msg.data();
  a.length = int(msg.size());
  a.check_id = true;
  a.query_id = kId;
  a.tcp_tried = tcp_tried;
  a.name = name;
  a.address = &addr;
  a.hostname = want_name ? host : nullptr;
  a.hostname_size = name_size;
  a.scratch = scratch;
  a.scratch_size = sizeof scratch;
  int rc = libnet_dns_get_answer(&a);
  return {rc, a.status, addr.s_addr, want_name ? std::string(host) : std::string()};
}

TEST(DnsAnswer, ARecordOfTheNameAsked) {
  DnsRequest q = Question("host.example.test", 1);
  // The name asked is upper case while the question is lower case: labels compare
  // case-insensitively, so the question and the owner still match.
  Parsed p = Parse(DnsReply(q, {{"", 1, 60, DnsA("10.1.2.3")}}), "HOST.example.test");
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.status, kLibnetDnsStatusDone);
  EXPECT_EQ(p.address, Addr("10.1.2.3"));
}

TEST(DnsAnswer, CnameChainLeadsToTheAliasAddress) {
  DnsRequest q = Question("www.example.test", 1);
  // Trace: www is aliased to a; the A record of "other" is skipped because the target is now a; a
  // is aliased to b; the upper-case B record then matches and yields 10.0.0.7.
  Bytes msg = DnsReply(q, {
                              {"", 5, 60, DnsWireName("a.example.test")},
                              {"other.example.test", 1, 60, DnsA("10.9.9.9")},
                              {"a.example.test", 5, 60, DnsWireName("b.example.test")},
                              {"B.EXAMPLE.TEST", 1, 60, DnsA("10.0.0.7")},
                          });
  Parsed p = Parse(msg, "www.example.test");
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.address, Addr("10.0.0.7"));
}

TEST(DnsAnswer, PtrNames) {
  DnsRequest q = Question("4.3.2.1.in-addr.arpa", 12);
  Parsed p = Parse(DnsReply(q, {{"", 12, 60, DnsWireName("host.example.test")}}),
                   "4.3.2.1.in-addr.arpa", true);
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.hostname, "host.example.test");
  // Only the root label: the empty text.
  p = Parse(DnsReply(q, {{"", 12, 60, Bytes{0}}}), "4.3.2.1.in-addr.arpa", true);
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.hostname, "");
  // "host.example.test" needs 18 bytes.
  Bytes answer = DnsReply(q, {{"", 12, 60, DnsWireName("host.example.test")}});
  // The text takes "host." 5 + "example." 8 + "test." 5 = 18 bytes, the last dot becoming the
  // terminator; with 17 the third label needs 13 + 4 + 1 = 18 > 17.
  EXPECT_EQ(Parse(answer, "4.3.2.1.in-addr.arpa", true, 18).rc, 0);
  EXPECT_EQ(Parse(answer, "4.3.2.1.in-addr.arpa", true, 17).rc, kQuvNetErrorResolverNoSpace);
  // A PTR record for a lookup that asked for no name is unusable.
  EXPECT_EQ(Parse(answer, "4.3.2.1.in-addr.arpa", false).rc, kQuvNetErrorResolverMalformed);
}

TEST(DnsAnswer, CompressionLoopIsMalformedAndFinal) {
  DnsRequest q = Question("loop.example.test", 1);
  // A record whose owner, alias or PTR target is a pointer to itself; a question that is one.
  auto looped = [&](uint16_t type, bool in_rdata) {
    // Starts from a reply with no records, sets ANCOUNT's low byte to 1, then appends one record
    // at offset at.
    Bytes msg = DnsReply(q, {});
    msg[7] = 1;  // ANCOUNT 1
    size_t at = msg.size();
    uint8_t hi = uint8_t(0xC0 | (at >> 8)), lo = uint8_t(at & 0xFF);
    if (in_rdata) {
      // The rdata starts 12 bytes into the record (a 2-byte owner pointer to the question name at
      // offset 12, then 10 fixed bytes); RDLENGTH 2 holds a pointer to that same spot.
      uint8_t data_at_hi = uint8_t(0xC0 | ((at + 12) >> 8)), data_at_lo = uint8_t((at + 12) & 0xFF);
      msg.insert(msg.end(), {0xC0, 0x0C, 0, uint8_t(type), 0, 1, 0, 0, 0, 60, 0, 2, data_at_hi,
                             data_at_lo});
    } else {
      // The owner is a pointer to its own offset, so the name walk jumps in place until the bytes
      // walked reach the message length.
      msg.insert(msg.end(), {hi, lo, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1});
    }
    return msg;
  };
  Bytes question_loop = DnsReply(q, {});
  // Keeps only the header, whose QDCOUNT is still 1, and makes the question name point to itself
  // at offset 12; that error returns before any status is set, so the status stays Done.
  question_loop.resize(12);
  question_loop.insert(question_loop.end(), {0xC0, 0x0C, 0, 1, 0, 1});
  struct Case {
    const char* what;
    Bytes msg;
    bool ptr;
  } cases[] = {
      {"owner", looped(1, false), false},
      {"alias", looped(5, true), false},
      {"ptr target", looped(12, true), true},
      {"question", question_loop, false},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.msg, "loop.example.test", c.ptr);
    EXPECT_EQ(p.rc, kQuvNetErrorResolverMalformed) << c.what;
    // Another copy of the answer would loop again: the lookup ends here.
    EXPECT_EQ(p.status, kLibnetDnsStatusDone) << c.what;
  }
}

TEST(DnsAnswer, HeaderRules) {
  DnsRequest q = Question("h.example.test", 1);
  const Bytes good = DnsReply(q, {{"", 1, 60, DnsA("10.0.0.1")}});
  struct Case {
    const char* what;
    int byte;  // -1: none
    uint8_t value;
    int rc;
    int status;
  } cases[] = {
      {"wrong id", 1, 0x43, kQuvNetErrorResolverNoAnswer, kLibnetDnsStatusBadAnswer},
      {"not a response", 2, 0x01, kQuvNetErrorResolverMalformed, kLibnetDnsStatusBadAnswer},
      {"opcode 1", 2, 0x89, kQuvNetErrorResolverMalformed, kLibnetDnsStatusBadAnswer},
      {"two questions", 5, 2, kQuvNetErrorResolverMalformed, kLibnetDnsStatusBadAnswer},
      {"truncated", 2, 0x83, kQuvNetErrorResolverMalformed, kLibnetDnsStatusTruncated},
      {"rcode 1", 3, 0x81, kQuvNetErrorResolverFormat, kLibnetDnsStatusDone},
      {"rcode 2", 3, 0x82, kQuvNetErrorResolverServerFail, kLibnetDnsStatusNextServer},
      {"rcode 3", 3, 0x83, kQuvNetErrorResolverNoName, kLibnetDnsStatusDone},
      {"rcode 4", 3, 0x84, kQuvNetErrorResolverNotImpl, kLibnetDnsStatusDone},
      {"rcode 5", 3, 0x85, kQuvNetErrorResolverRefused, kLibnetDnsStatusDone},
      {"rcode 6", 3, 0x86, kQuvNetErrorResolverMalformed, kLibnetDnsStatusBadAnswer},
      {"other question", 13, 'x', kQuvNetErrorResolverMalformed, kLibnetDnsStatusBadAnswer},
  };
  for (const Case& c : cases) {
    Bytes m = good;
    // Byte 1 is the id's low byte, 2 and 3 the flag bytes, 5 QDCOUNT's low byte, 13 the letter
    // after the "h" label's length byte. E.g. 0x89 in byte 2 keeps QR but gives opcode (0x89 >> 3)
    // & 0xF = 1; 0x81 in byte 3 gives rcode 1, mapped to kRcodeErrors[0].
    m[size_t(c.byte)] = c.value;
    Parsed p = Parse(m, "h.example.test");
    EXPECT_EQ(p.rc, c.rc) << c.what;
    EXPECT_EQ(p.status, c.status) << c.what;
  }
  // After the TCP try a truncated answer is taken as it stands.
  Bytes tc = good;
  tc[2] |= 0x02;
  EXPECT_EQ(Parse(tc, "h.example.test", false, 0, true).rc, 0);
  // Eleven bytes is one short of the 12-byte header.
  EXPECT_EQ(Parse(Bytes(good.begin(), good.begin() + 11), "h.example.test").rc,
            kQuvNetErrorResolverNoSpace);
}

TEST(DnsAnswer, RecordRules) {
  DnsRequest q = Question("h.example.test", 1);
  // No record of the name: final (no waiting for another answer).
  Parsed p = Parse(DnsReply(q, {{"x.example.test", 1, 60, DnsA("10.0.0.1")}}), "h.example.test");
  EXPECT_EQ(p.rc, kQuvNetErrorResolverNoRecord);
  EXPECT_EQ(p.status, kLibnetDnsStatusDone);
  EXPECT_EQ(Parse(DnsReply(q, {}), "h.example.test").rc, kQuvNetErrorResolverNoRecord);
  // Class other than IN is skipped.
  DnsRr chaos{"", 1, 60, DnsA("10.0.0.1"), 3};
  EXPECT_EQ(Parse(DnsReply(q, {chaos}), "h.example.test").rc, kQuvNetErrorResolverNoRecord);
  // An A record of the wrong size.
  p = Parse(DnsReply(q, {{"", 1, 60, Bytes{10, 0}}}), "h.example.test");
  // RDLENGTH 2 where an A record must carry exactly 4.
  EXPECT_EQ(p.rc, kQuvNetErrorResolverMalformed);
  EXPECT_EQ(p.status, kLibnetDnsStatusBadAnswer);
  // Record data beyond the message.
  Bytes cut = DnsReply(q, {{"", 1, 60, DnsA("10.0.0.1")}});
  // Dropping the last byte leaves rdata + rdlength one past the message length.
  cut.pop_back();
  EXPECT_EQ(Parse(cut, "h.example.test").rc, kQuvNetErrorResolverNoSpace);
}

}  // namespace
