// The compact writer and the text of single values.
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/allocator.h"
#include "json/value.h"

namespace quv::Json {

namespace {

// Escape of each byte: 0 copies it, a letter writes backslash + letter, 'u' writes \u00XX.
struct EscapeTable {
  char esc[256];
  constexpr EscapeTable() : esc() {
    for (int c = 0; c < 0x20; ++c) esc[c] = 'u';
    esc[0x7F] = 'u';
    esc['\b'] = 'b';
    esc['\t'] = 't';
    esc['\n'] = 'n';
    esc['\f'] = 'f';
    esc['\r'] = 'r';
    esc['"'] = '"';
    esc['/'] = '/';
    esc['\\'] = '\\';
  }
};
constexpr EscapeTable kEscapes;

void EscapeString(String& out, const String& s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* e = p + s.size();
  while (p < e) {
    const unsigned char* q = p;
    while (q < e && kEscapes.esc[*q] == 0) ++q;
    out.append(reinterpret_cast<const char*>(p), q - p);
    if (q == e) break;
    char x = kEscapes.esc[*q];
    if (x == 'u') {
      static const char kHex[] = "0123456789abcdef";
      char buf[6] = {'\\', 'u', '0', '0', kHex[*q >> 4], kHex[*q & 0xF]};
      out.append(buf, 6);
    } else {
      char buf[2] = {'\\', x};
      out.append(buf, 2);
    }
    p = q + 1;
  }
}

// "%f" of a real, with a zero fraction cut at the point. The buffer holds the longest "%f" text of
// any finite double (309 integer digits, sign, point, six decimals), so nothing is ever cut short;
// NaN and the infinities have no JSON number and are written as null.
void AppendReal(String& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null", 4);
    return;
  }
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed, 6);
  if (ec != std::errc()) {
    out.append("null", 4);
    return;
  }
  const char* dot = static_cast<const char*>(std::memchr(buf, '.', end - buf));
  if (dot != nullptr) {
    const char* q = dot + 1;
    while (q < end && *q == '0') ++q;
    if (q == end) end = const_cast<char*>(dot);
  }
  out.append(buf, end - buf);
}

void AppendScalar(String& out, ValueType type, const Value& v) {
  char buf[24];
  switch (type) {
    case kNull: out.append("null", 4); break;
    case kBoolean:
      if (v.getBoolean()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      break;
    case kInteger: {
      auto r = std::to_chars(buf, buf + sizeof(buf), v.getInteger());
      out.append(buf, r.ptr - buf);
      break;
    }
    case kUInteger: {
      auto r = std::to_chars(buf, buf + sizeof(buf), v.getUInteger());
      out.append(buf, r.ptr - buf);
      break;
    }
    case kReal: AppendReal(out, v.getReal()); break;
    default: break;
  }
}

int NoReceiver(String&, void*) { return 0; }

// Writes `v` and everything below it. kWithReceiver is false for the plain serialize, whose
// receiver always answers 0, so that form skips the calls altogether.
template <bool kWithReceiver>
class Writer {
 public:
  Writer(String& out, DataReceiver receiver, void* userData)
      : out_(out), receiver_(receiver), userData_(userData) {}

  // False when the receiver stopped the writing; result() is then its result.
  bool write(Value& v, const Value* parent) {
    v.setParent(parent);
    switch (v.getType()) {
      case kString:
        out_.push_back('"');
        EscapeString(out_, *v.referString());
        out_.push_back('"');
        return receive();
      case kArray: {
        out_.push_back('[');
        if (!receive()) return false;
        bool first = true;
        for (Value& e : *v.referArray()) {
          if (!first) out_.push_back(',');
          first = false;
          if (!write(e, &v)) return false;
        }
        out_.push_back(']');
        return receive();
      }
      case kObject: {
        out_.push_back('{');
        if (!receive()) return false;
        bool first = true;
        for (auto& m : *v.referObject()) {
          if (!first) out_.push_back(',');
          first = false;
          out_.push_back('"');
          EscapeString(out_, m.first);
          out_.append("\":", 2);
          if (!write(m.second, &v)) return false;
        }
        out_.push_back('}');
        return receive();
      }
      default:
        // Scalars read without the getters' null-access detour: they print what they hold.
        AppendScalar(out_, v.getType(), v);
        return receive();
    }
  }

  int result() const { return result_; }

 private:
  bool receive() {
    if constexpr (kWithReceiver) {
      result_ = receiver_(out_, userData_);
      return result_ >= 0;
    }
    return true;
  }

  String& out_;
  DataReceiver receiver_;
  void* userData_;
  int result_ = 0;
};

}  // namespace

int Value::serialize(String& out) {
  if (InstalledParameter() == nullptr) return kResultNotInitialized;
  Writer<false> w(out, NoReceiver, nullptr);
  w.write(*this, nullptr);
  return kResultOk;
}

int Value::serialize(String& out, DataReceiver receiver, void* userData) {
  if (InstalledParameter() == nullptr) return kResultNotInitialized;
  if (receiver == nullptr) receiver = NoReceiver;
  Writer<true> w(out, receiver, userData);
  w.write(*this, nullptr);
  return w.result();
}

void Value::toString(String& out) const {
  switch (m_type) {
    case kString: out.append(*m_value.s); break;
    case kArray: out.append("array", 5); break;
    case kObject: out.append("object", 6); break;
    default: AppendScalar(out, m_type, *this); break;
  }
}

}  // namespace quv::Json
