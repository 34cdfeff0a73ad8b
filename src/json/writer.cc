// The compact writer and the text of single values.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "json/allocator.h"
#include "json/value.h"

namespace quv::Json {

namespace {

// Escape of each byte: 0 copies it, a letter writes backslash + letter, 'u' writes \u00XX, and
// kMultibyte (the bytes from 0x80) starts a UTF-8 sequence, copied when it is well formed.
constexpr char kMultibyte = 'M';
struct EscapeTable {
  char esc[256];
  constexpr EscapeTable() : esc() {
    for (int c = 0; c < 0x20; ++c) esc[c] = 'u';
    esc[0x7F] = 'u';
    esc[0x08] = 'b';
    esc[0x09] = 't';
    esc[0x0A] = 'n';
    esc[0x0C] = 'f';
    esc[0x0D] = 'r';
    esc[0x22] = '"';
    esc[0x2F] = '/';
    esc[0x5C] = '\\';
    for (int c = 0x80; c < 0x100; ++c) esc[c] = kMultibyte;
  }
};
constexpr EscapeTable kEscapes;

// The well-formed UTF-8 sequences by their first byte (the Unicode Standard, table 3-7): the length
// and the range of the second byte (low to low + span), which shuts out overlong forms, surrogates
// and code points above U+10FFFF; the third and fourth bytes, as the bits mask of p[2] | p[3] << 8,
// must hold expect: 0x80 to 0xBF each where the sequence has them (never, for a byte that starts
// no sequence, length 0).
struct Utf8Lead {
  uint16_t mask = 0, expect = 1;
  unsigned char length = 0, low = 0x80, span = 0x3F;
};
struct Utf8Leads {
  Utf8Lead lead[256];
  constexpr Utf8Leads() : lead() {
    for (int c = 0xC2; c <= 0xF4; ++c) {
      const int length = c <= 0xDF ? 2 : c <= 0xEF ? 3 : 4;
      lead[c].length = static_cast<unsigned char>(length);
      lead[c].mask = length == 2 ? 0 : length == 3 ? 0x00C0 : 0xC0C0;
      lead[c].expect = length == 2 ? 0 : length == 3 ? 0x0080 : 0x8080;
    }
    lead[0xE0].low = 0xA0, lead[0xE0].span = 0x1F;  // below: overlong
    lead[0xED].span = 0x1F;                         // above: the surrogates D800 to DFFF
    lead[0xF0].low = 0x90, lead[0xF0].span = 0x2F;  // below: overlong
    lead[0xF4].span = 0x0F;                         // above: beyond U+10FFFF
  }
};
constexpr Utf8Leads kUtf8Leads;

// The sequence at p (*p from 0x80) in a text that a NUL byte follows: its length when it is well
// formed; otherwise minus the length of its maximal subpart (the longest start of a well-formed
// sequence, at least the one byte), which one U+FFFD stands for. The NUL is no continuation
// byte, so a sequence cut by the end of the text is seen at it and nothing past it is read.
inline int Utf8Sequence(const unsigned char* p) {
  const Utf8Lead& lead = kUtf8Leads.lead[*p];
  if (lead.length == 0 || static_cast<unsigned char>(p[1] - lead.low) > lead.span) return -1;
  if (lead.length == 2) return 2;
  if ((p[2] & 0xC0) != 0x80) return -2;
  if (lead.length == 3) return 3;
  if ((p[3] & 0xC0) != 0x80) return -3;
  return 4;
}

// The same where four bytes from p lie in the text: a well-formed sequence is known without a
// branch on its length (text that mixes lengths would mispredict each).
inline int Utf8SequenceIn4(const unsigned char* p) {
  const Utf8Lead& lead = kUtf8Leads.lead[*p];
  const unsigned rest = p[2] | p[3] << 8;
  const bool good = (static_cast<unsigned char>(p[1] - lead.low) <= lead.span) &
                    ((rest & lead.mask) == lead.expect);
  return good ? lead.length : Utf8Sequence(p);
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Longest text of one scalar: "%f" of the largest double has 309 integer digits, a sign, a point
// and six decimals.
constexpr size_t kScalarMax = 320;

// The writer's output: small pieces gather in a local block that goes to the String in one append.
// When the String cannot grow, the Sink takes nothing more (failed() tells): the output then holds
// a prefix of the text, everything that went in before.
class Sink {
 public:
  explicit Sink(String& out) : out_(out) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void put(char c) {
    if (n_ == sizeof(buf_)) flush();
    buf_[n_++] = c;
  }
  void put(const char* p, size_t len) {
    if (len > sizeof(buf_) - n_) {
      flush();
      if (len > sizeof(buf_)) {
        if (!failed_ && !out_.append(p, len)) failed_ = true;
        return;
      }
    }
    std::memcpy(buf_ + n_, p, len);
    n_ += len;
  }
  // Room for one scalar; commit() takes what was written there.
  char* room() {
    if (sizeof(buf_) - n_ < kScalarMax) flush();
    return buf_ + n_;
  }
  void commit(char* end) { n_ = end - buf_; }
  // False once the String could not take a piece.
  bool flush() {
    if (n_ != 0 && !failed_ && !out_.append(buf_, n_)) failed_ = true;
    n_ = 0;
    return !failed_;
  }
  bool failed() const { return failed_; }
  String& out() { return out_; }

 private:
  String& out_;
  size_t n_ = 0;
  bool failed_ = false;
  char buf_[4096];
};

// The text of a string between its quotation marks: the escapes of the table, and every UTF-8
// sequence that is not well formed written as U+FFFD (one for each maximal subpart), so that the
// text is always valid UTF-8. Runs of bytes that need neither go out in one piece. A String keeps
// a NUL byte after its text; its escape ends every scan at the end of the text at the latest.
template <class Out>
void EscapeString(Out& out, const String& s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* e = p + s.size();
  while (p < e) {
    const unsigned char* q = p;
    int n = 0;  // at q: the escape, or minus the bytes that one U+FFFD replaces
    for (;;) {
      while (kEscapes.esc[*q] == 0) ++q;
      if (*q < 0x80) break;
      n = e - q >= 4 ? Utf8SequenceIn4(q) : Utf8Sequence(q);
      if (n < 0) break;
      q += n;
    }
    out.put(reinterpret_cast<const char*>(p), q - p);
    if (q == e) break;
    if (n < 0) {
      out.put(kReplacement, 3);
      p = q - n;
      continue;
    }
    char x = kEscapes.esc[*q];
    if (x == 'u') {
      static const char kHex[] = "0123456789abcdef";
      char buf[6] = {'\\', 'u', '0', '0', kHex[*q >> 4], kHex[*q & 0xF]};
      out.put(buf, 6);
    } else {
      char buf[2] = {'\\', x};
      out.put(buf, 2);
    }
    p = q + 1;
  }
}

char* PutDigits(char* p, unsigned long long v) {
  return std::to_chars(p, p + 20, v).ptr;
}

// "%f" of a finite real, cut at the point when the fraction is all zeros. Reals below 2^64 are
// rounded here exactly as "%f" rounds (to nearest, ties to even) from their binary value; larger
// ones go to to_chars, which writes every integer digit.
char* PutReal(char* p, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof(bits));
  const bool negative = bits >> 63;
  const int biased = static_cast<int>(bits >> 52 & 0x7FF);
  const uint64_t fraction = bits & ((1ull << 52) - 1);
  uint64_t mantissa = biased == 0 ? fraction : fraction | 1ull << 52;
  int exponent = (biased == 0 ? 1 : biased) - 1075;  // d = mantissa * 2^exponent
  if (exponent > 11) {
    char* end = std::to_chars(p, p + kScalarMax, d, std::chars_format::fixed, 6).ptr;
    return end - 7;  // an integer: the fraction is all zeros
  }
  if (negative) *p++ = '-';
  if (exponent >= 0) return PutDigits(p, mantissa << exponent);
  const int k = -exponent;
  unsigned __int128 scaled = 0;  // d * 10^6, rounded (below 2^73)
  if (k < 74) {                  // else d * 10^6 < 2^73 / 2^74 rounds to 0
    unsigned __int128 x = static_cast<unsigned __int128>(mantissa) * 1000000u;
    unsigned __int128 q = x >> k;
    unsigned __int128 rest = x - (q << k);
    unsigned __int128 half = static_cast<unsigned __int128>(1) << (k - 1);
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    scaled = q;
  }
  p = PutDigits(p, static_cast<uint64_t>(scaled / 1000000));
  unsigned decimals = static_cast<unsigned>(scaled % 1000000);
  if (decimals != 0) {
    *p++ = '.';
    for (int i = 5; i >= 0; --i) {
      p[i] = static_cast<char>('0' + decimals % 10);
      decimals /= 10;
    }
    p += 6;
  }
  return p;
}

// Text of a scalar into `p` (room for kScalarMax); NaN and the infinities, which have no JSON
// number, are written as null.
char* PutScalar(char* p, Value& v) {
  switch (v.getType()) {
    case kBoolean:
      if (*v.referBoolean()) {
        std::memcpy(p, "true", 4);
        return p + 4;
      }
      std::memcpy(p, "false", 5);
      return p + 5;
    case kInteger:
      return std::to_chars(p, p + 20, *v.referInteger()).ptr;
    case kUInteger:
      return PutDigits(p, *v.referUInteger());
    case kReal: {
      double d = *v.referReal();
      if (std::isfinite(d)) return PutReal(p, d);
      break;
    }
    default:
      break;
  }
  std::memcpy(p, "null", 4);
  return p + 4;
}

int NoReceiver(String&, void*) {
  return 0;
}

// Writes `v` and everything below it. kWithReceiver is false for the plain serialize, whose
// receiver always answers 0, so that form skips the calls altogether.
template <bool kWithReceiver>
class Writer {
 public:
  Writer(Sink& out, DataReceiver receiver, void* userData)
      : out_(out), receiver_(receiver), userData_(userData) {}

  // False when the receiver stopped the writing or the output ran out of memory; result() is then
  // the receiver's result or kResultNoMemory.
  bool write(Value& v, const Value* parent) {
    v.setParent(parent);
    switch (v.getType()) {
      case kString:
        out_.put('"');
        EscapeString(out_, *v.referString());
        out_.put('"');
        return receive();
      case kArray: {
        out_.put('[');
        if (!receive()) return false;
        bool first = true;
        for (Value& e : *v.referArray()) {
          if (!first) out_.put(',');
          first = false;
          if (!write(e, &v)) return false;
        }
        out_.put(']');
        return receive();
      }
      case kObject: {
        out_.put('{');
        if (!receive()) return false;
        bool first = true;
        for (auto& m : *v.referObject()) {
          if (!first) out_.put(',');
          first = false;
          out_.put('"');
          EscapeString(out_, m.first);
          out_.put("\":", 2);
          if (!write(m.second, &v)) return false;
        }
        out_.put('}');
        return receive();
      }
      default:
        out_.commit(PutScalar(out_.room(), v));
        return receive();
    }
  }

  int result() const { return result_; }

 private:
  bool receive() {
    if constexpr (kWithReceiver) {
      if (!out_.flush()) {  // the receiver sees everything written so far
        result_ = kResultNoMemory;
        return false;
      }
      result_ = receiver_(out_.out(), userData_);
      return result_ >= 0;
    }
    if (out_.failed()) {
      result_ = kResultNoMemory;
      return false;
    }
    return true;
  }

  Sink& out_;
  DataReceiver receiver_;
  void* userData_;
  int result_ = 0;
};

}  // namespace

int Value::serialize(String& out) {
  if (InstalledParameter() == nullptr) return kResultNotInitialized;
  Sink sink(out);
  Writer<false> w(sink, NoReceiver, nullptr);
  if (!w.write(*this, nullptr)) return w.result();
  return sink.flush() ? kResultOk : kResultNoMemory;
}

int Value::serialize(String& out, DataReceiver receiver, void* userData) {
  if (InstalledParameter() == nullptr) return kResultNotInitialized;
  if (receiver == nullptr) receiver = NoReceiver;
  Sink sink(out);
  Writer<true> w(sink, receiver, userData);
  w.write(*this, nullptr);
  // Every piece went to the receiver, so nothing is left in the sink.
  return w.result();
}

// An append that finds no memory leaves `out` as it was.
void Value::toString(String& out) const {
  switch (m_type) {
    case kString:
      (void)out.append(*m_value.s);
      break;
    case kArray:
      (void)out.append("array", 5);
      break;
    case kObject:
      (void)out.append("object", 6);
      break;
    default: {
      char buf[kScalarMax];
      (void)out.append(buf, PutScalar(buf, const_cast<Value&>(*this)) - buf);
      break;
    }
  }
}

}  // namespace quv::Json
