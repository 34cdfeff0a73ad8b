// Reading a DNS answer (RFC 1035) against the question that was sent. Everything here reads
// outside input: every step is bounded by the message, and compression pointers are followed only
// while the bytes walked stay below the message's length (a loop ends the lookup).
#include <cstring>
#include <iterator>

#include "net/libnet/resolver.h"

namespace {

constexpr int kHeaderSize = 12;
constexpr int kFixedRecordSize = 10;  // TYPE, CLASS, TTL, RDLENGTH
constexpr int kQuestionTail = 4;      // QTYPE, QCLASS
constexpr uint8_t kPointer = 192;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kFlagQr = 0x8000;
constexpr uint16_t kFlagTc = 0x0200;
constexpr int kRcodeServerFailure = 2;
constexpr int32_t kRcodeErrors[] = {
    kQuvNetErrorResolverFormat, kQuvNetErrorResolverServerFail, kQuvNetErrorResolverNoName,
    kQuvNetErrorResolverNotImpl, kQuvNetErrorResolverRefused,
};

uint16_t Word(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Walks the name at pos. With `text`, *match says whether the name equals it (labels compared
// case-insensitively). With `out`, the name is written as dotted text. Returns the position after
// the name where it stands (after its first pointer), or an error code.
int WalkName(const uint8_t* m, int len, int pos, const char* text, bool* match, char* out,
             int out_size) {
  int end = -1;
  int walked = 0;
  size_t ti = 0;
  bool same = text != nullptr;
  int o = 0;
  for (;;) {
    if (pos >= len) return kQuvNetErrorResolverNoSpace;
    uint8_t b = m[pos];
    if (b >= kPointer) {
      if (pos + 1 >= len) return kQuvNetErrorResolverNoSpace;
      if (end < 0) end = pos + 2;
      walked += 2;
      if (walked >= len) return kQuvNetErrorResolverMalformed;  // a loop
      pos = ((b & 0x3F) << 8) | m[pos + 1];
      continue;
    }
    if (b == 0) {
      if (end < 0) end = pos + 1;
      break;
    }
    if (pos + 1 + b > len) return kQuvNetErrorResolverNoSpace;
    walked += 1 + b;
    if (walked >= len) return kQuvNetErrorResolverMalformed;
    const char* label = reinterpret_cast<const char*>(m + pos + 1);
    if (same) {
      for (int k = 0; k < b && same; ++k) {
        if (text[ti + k] == '\0' || Lower(text[ti + k]) != Lower(label[k])) same = false;
      }
      if (same) {
        ti += b;
        if (text[ti] == '.') {
          ++ti;
        } else if (text[ti] != '\0') {
          same = false;
        }
      }
    }
    if (out) {
      if (o + b + 1 > out_size) return kQuvNetErrorResolverNoSpace;
      std::memcpy(out + o, label, b);
      o += b;
      out[o++] = '.';
    }
    pos += 1 + b;
  }
  if (out) {
    if (o == 0) {
      if (out_size < 1) return kQuvNetErrorResolverNoSpace;
      out[0] = '\0';
    } else {
      out[o - 1] = '\0';
    }
  }
  if (match) *match = same && text[ti] == '\0';
  return end;
}

int Header(LibnetDnsAnswer* a) {
  const uint8_t* m = a->message;
  if (a->length < kHeaderSize) {
    a->status = kLibnetDnsStatusBadAnswer;
    return kQuvNetErrorResolverNoSpace;
  }
  if (a->check_id && Word(m) != a->query_id) {
    a->status = kLibnetDnsStatusBadAnswer;
    return kQuvNetErrorResolverNoAnswer;
  }
  uint16_t flags = Word(m + 2);
  int opcode = (flags >> 11) & 0xF;
  int rcode = flags & 0xF;
  if (!(flags & kFlagQr) || opcode != 0 || Word(m + 4) != 1) {
    a->status = kLibnetDnsStatusBadAnswer;
    return kQuvNetErrorResolverMalformed;
  }
  if (rcode == 0) {
    if ((flags & kFlagTc) && !a->tcp_tried) {
      a->status = kLibnetDnsStatusTruncated;
      return kQuvNetErrorResolverMalformed;
    }
    return 0;
  }
  if (rcode <= int(std::size(kRcodeErrors))) {
    if (rcode == kRcodeServerFailure) a->status = kLibnetDnsStatusNextServer;
    return kRcodeErrors[rcode - 1];
  }
  a->status = kLibnetDnsStatusBadAnswer;
  return kQuvNetErrorResolverMalformed;
}

// The records after the question: the first usable A or PTR record of the name asked or of the
// alias that a CNAME record made of it.
int Answers(LibnetDnsAnswer* a, int pos) {
  const uint8_t* m = a->message;
  int len = a->length;
  const char* target = a->name;
  int count = Word(m + 6);
  for (int i = 0; i < count; ++i) {
    bool match = false;
    pos = WalkName(m, len, pos, target, &match, nullptr, 0);
    if (pos == kQuvNetErrorResolverMalformed) a->final_error = true;  // a loop
    if (pos < 0) return pos;
    if (pos + kFixedRecordSize > len) return kQuvNetErrorResolverNoSpace;
    uint16_t type = Word(m + pos);
    uint16_t klass = Word(m + pos + 2);
    int rdlength = Word(m + pos + 8);
    int rdata = pos + kFixedRecordSize;
    if (rdata + rdlength > len) return kQuvNetErrorResolverNoSpace;
    pos = rdata + rdlength;
    if (!match || klass != kClassIn) continue;
    if (type == kTypePtr) {
      if (!a->hostname) return kQuvNetErrorResolverMalformed;
      int rc = WalkName(m, len, rdata, nullptr, nullptr, a->hostname, a->hostname_size);
      // The caller's buffer is too small for the name: the same answer again would not fit.
      // A loop, too, is the server's answer to our question and will not mend.
      if (rc == kQuvNetErrorResolverNoSpace || rc == kQuvNetErrorResolverMalformed)
        a->final_error = true;
      return rc < 0 ? rc : 0;
    }
    if (type == kTypeA) {
      if (rdlength != 4) return kQuvNetErrorResolverMalformed;
      if (a->address) std::memcpy(&a->address->s_addr, m + rdata, 4);
      return 0;
    }
    if (type == kTypeCname) {
      int rc = WalkName(m, len, rdata, nullptr, nullptr, a->scratch, a->scratch_size);
      if (rc == kQuvNetErrorResolverMalformed) a->final_error = true;  // a loop
      if (rc < 0) return rc;
      target = a->scratch;
    }
  }
  return kQuvNetErrorResolverNoRecord;
}

}  // namespace

int libnet_dns_get_answer(LibnetDnsAnswer* a) {
  a->status = kLibnetDnsStatusDone;
  a->final_error = false;
  int rc = Header(a);
  if (rc < 0) return rc;
  bool match = false;
  int pos = WalkName(a->message, a->length, kHeaderSize, a->name, &match, nullptr, 0);
  if (pos == kQuvNetErrorResolverMalformed) {
    // A compression loop in an answer that carries our id: the server's own, final.
    return pos;
  }
  if (pos >= 0 && pos + kQuestionTail > a->length) pos = kQuvNetErrorResolverNoSpace;
  if (pos >= 0 && !match) pos = kQuvNetErrorResolverMalformed;
  if (pos < 0) {
    a->status = kLibnetDnsStatusBadAnswer;
    return pos;
  }
  rc = Answers(a, pos + kQuestionTail);
  // A well-formed answer of the question asked that holds no usable record, a name that does not
  // fit the caller's buffer, or a compression loop, is final: waiting for another answer to the
  // same question could only end in a time-out.
  if (rc < 0 && rc != kQuvNetErrorResolverNoRecord && !a->final_error)
    a->status = kLibnetDnsStatusBadAnswer;
  return rc;
}
