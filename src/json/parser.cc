// Recursive-descent parser. It reads through a "source" with one character of look-ahead: peek()
// is reading a character and pushing it back and skip() consumes what peek() showed, so exactly the
// characters that the grammar needs are asked for and nothing after the first complete value. The
// text in memory is read straight from the buffer, with whole runs of plain string bytes copied
// at once; files and providers deliver one character per call.
#include "json/parser.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "json/collector.h"
#include "platform/path.h"

namespace quv::Json {

namespace {

constexpr int kEnd = 0xFF;    // what a provider that writes nothing delivers
constexpr int kStop = 0x100;  // the provider failed: matches no character of the grammar

// Bytes that end a run of plain string bytes: the quotation mark, the backslash, control
// characters and the end marker.
struct StringStops {
  bool stop[256];
  constexpr StringStops() : stop() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[0x22] = stop[0x5C] = stop[kEnd] = true;
  }
};
constexpr StringStops kStringStops;

struct NumberChars {
  bool in[257];
  constexpr NumberChars() : in() {
    for (int c = '0'; c <= '9'; ++c) in[c] = true;
    in[0x2B] = in[0x2D] = in[0x2E] = in[0x45] = in[0x65] = true;  // + - . E e
  }
};
constexpr NumberChars kNumberChars;
inline bool IsNumberChar(int c) {
  return kNumberChars.in[c];
}
inline bool IsWhite(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Text in memory; the end reads as the end marker.
class MemorySource {
 public:
  static constexpr bool kContiguous = true;
  MemorySource(const char* text, unsigned length)
      : p_(reinterpret_cast<const unsigned char*>(text)), end_(p_ + length) {}
  int peek() const { return p_ < end_ ? *p_ : kEnd; }
  void skip() {
    if (p_ < end_) ++p_;
  }
  int result() const { return 0; }
  const unsigned char* pos() const { return p_; }
  const unsigned char* end() const { return end_; }
  void advance(size_t n) { p_ += n; }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

// A provider callback, one character per call. A provider that writes nothing delivers 0xFF.
class ProviderSource {
 public:
  static constexpr bool kContiguous = false;
  ProviderSource(DataProvider provider, void* userData)
      : provider_(provider), userData_(userData) {}
  int peek() {
    if (!have_) {
      if (result_ < 0) return kStop;
      char c = static_cast<char>(0xFF);
      result_ = provider_(c, userData_);
      last_ = result_ < 0 ? kStop : static_cast<unsigned char>(c);
      have_ = true;
    }
    return last_;
  }
  void skip() {
    if (last_ != kStop) have_ = false;
  }
  int result() const { return result_; }

 private:
  DataProvider provider_;
  void* userData_;
  int last_ = -1;
  int result_ = 0;
  bool have_ = false;
};

// A file read through a buffer of the set-up's fileBufferSize. After the last byte (and with no
// buffer at all) it delivers NUL, which no JSON value accepts.
class FileSource {
 public:
  static constexpr bool kContiguous = false;
  FileSource(const char* path, unsigned bufferSize) {
    buffer_ = static_cast<unsigned char*>(Malloc(bufferSize));
    capacity_ = buffer_ != nullptr ? bufferSize : 0;
    file_ = std::fopen(platform::ResolvePath(path != nullptr ? path : "").c_str(), "rb");
  }
  ~FileSource() {
    if (file_ != nullptr) std::fclose(file_);
    if (buffer_ != nullptr) Free(buffer_);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  int peek() {
    if (!have_) {
      if (file_ == nullptr) {
        result_ = kResultFileOpen;
        return kStop;
      }
      if (pos_ == filled_) {
        pos_ = 0;
        filled_ = capacity_ != 0 ? std::fread(buffer_, 1, capacity_, file_) : 0;
      }
      last_ = pos_ < filled_ ? buffer_[pos_++] : 0;
      have_ = true;
    }
    return last_;
  }
  void skip() { have_ = false; }
  int result() const { return result_; }

 private:
  std::FILE* file_ = nullptr;
  unsigned char* buffer_ = nullptr;
  size_t capacity_ = 0;
  size_t filled_ = 0;
  size_t pos_ = 0;
  int last_ = -1;
  int result_ = 0;
  bool have_ = false;
};

// The number rule: a token of digits, signs, points and exponent letters. A plain token (no sign,
// point or exponent after its first character) is an integer when it fits: unsigned without a
// sign, signed above -2^63 with one; everything else is a real read from the token's longest valid
// prefix (0.0 when there is none).
// False only when a token out of the range of from_chars finds no memory for its copy.
bool TokenToReal(const char* b, const char* e, double& out) {
  // Most reals are short decimals: with at most 15 significant digits and a power of ten up to
  // 22 the result is one exact multiplication or division, rounded once (as from_chars rounds).
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = b;
  bool negative = p < e && *p == '-';
  p += negative;
  uint64_t mantissa = 0;
  int digits = 0, scale = 0;
  const char* start = p;
  for (; p < e && static_cast<unsigned>(*p - '0') <= 9; ++p, ++digits)
    mantissa = mantissa * 10 + (*p - '0');
  bool anyDigit = p != start;
  if (p < e && *p == '.') {
    const char* frac = ++p;
    for (; p < e && static_cast<unsigned>(*p - '0') <= 9; ++p, ++digits)
      mantissa = mantissa * 10 + (*p - '0');
    scale = -static_cast<int>(p - frac);
    anyDigit |= p != frac;
  }
  if (anyDigit && p < e && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    bool expNegative = q < e && *q == '-';
    q += (q < e && (*q == '-' || *q == '+'));
    int exp = 0;
    const char* expStart = q;
    for (; q < e && static_cast<unsigned>(*q - '0') <= 9 && exp < 10000; ++q)
      exp = exp * 10 + (*q - '0');
    if (q != expStart) {
      p = q;
      scale += expNegative ? -exp : exp;
    }
  }
  if (anyDigit && p == e && digits <= 15 && scale >= -22 && scale <= 22) {
    double d = static_cast<double>(mantissa);
    d = scale < 0 ? d / kPow10[-scale] : d * kPow10[scale];
    out = negative ? -d : d;
    return true;
  }
  out = 0.0;
  auto [ptr, ec] = std::from_chars(b, e, out);
  if (ec == std::errc()) return true;
  if (ec == std::errc::invalid_argument) {
    out = 0.0;
    return true;
  }
  // Out of range: strtod gives the infinities and the underflowed values.
  String copy;
  if (!copy.assign(b, static_cast<size_t>(e - b))) return false;
  out = std::strtod(copy.c_str(), nullptr);
  return true;
}

bool SetReal(Value& out, const char* b, const char* e) {
  double d;
  if (!TokenToReal(b, e, d)) return false;
  out.set(d);
  return true;
}

// A plain token's value once its digits fit 64 bits.
bool SetPlain(Value& out, bool negative, unsigned long long mag, const char* b, const char* e) {
  if (!negative) {
    out.set(mag);
  } else if (mag < (1ull << 63)) {
    out.set(static_cast<long long>(0 - mag));
  } else {
    return SetReal(out, b, e);
  }
  return true;
}

bool SetNumber(Value& out, const char* b, const char* e) {
  const char* p = b;
  bool negative = false;
  if (p < e && *p == '-') {
    negative = true;
    ++p;
  }
  unsigned long long mag = 0;
  bool plain = true;
  for (const char* q = p; q < e; ++q) {
    unsigned d = static_cast<unsigned char>(*q) - '0';
    if (d > 9) {
      plain = false;
      break;
    }
    if (mag > (~0ull - d) / 10) return SetReal(out, b, e);  // beyond 2^64 - 1
    mag = mag * 10 + d;
  }
  if (!plain) return SetReal(out, b, e);
  return SetPlain(out, negative, mag, b, e);
}

template <class Source>
class Reader {
 public:
  explicit Reader(Source& src) : in_(src) {}

  bool parseValue(Value& v, const Value* parent, int depth) {
    skipWhite();
    int c = in_.peek();
    switch (c) {
      case '"':
        in_.skip();
        return parseString(v, parent);
      case '[':
        in_.skip();
        return parseArray(v, parent, depth);
      case '{':
        in_.skip();
        return parseObject(v, parent, depth);
      case 't':
        in_.skip();
        if (!match("rue")) return false;
        v.set(true);
        v.setParent(parent);
        return true;
      case 'f':
        in_.skip();
        if (!match("alse")) return false;
        v.set(false);
        v.setParent(parent);
        return true;
      case 'n':
        in_.skip();
        if (!match("ull")) return false;
        v.set(kNull);
        v.setParent(parent);
        return true;
      default:
        if ((c >= '0' && c <= '9') || c == '-') return parseNumber(v, parent);
        return false;
    }
  }

 private:
  void skipWhite() {
    if constexpr (Source::kContiguous) {
      const unsigned char* p = in_.pos();
      const unsigned char* e = in_.end();
      while (p < e && IsWhite(*p)) ++p;
      in_.advance(p - in_.pos());
    } else {
      while (IsWhite(in_.peek())) in_.skip();
    }
  }

  bool expect(int c) {
    skipWhite();
    if (in_.peek() != c) return false;
    in_.skip();
    return true;
  }

  bool match(const char* s) {
    for (; *s != '\0'; ++s) {
      if (in_.peek() != static_cast<unsigned char>(*s)) return false;
      in_.skip();
    }
    return true;
  }

  bool parseArray(Value& v, const Value* parent, int depth) {
    if (depth >= kMaxDepth) return false;
    v.set(kArray);
    v.setParent(parent);
    Array* a = v.referArray();
    if (a == nullptr) return false;
    if (expect(']')) return true;
    do {
      Value* e = a->emplace_back();
      if (e == nullptr || !parseValue(*e, &v, depth + 1)) return false;
    } while (expect(','));
    return expect(']');
  }

  bool parseObject(Value& v, const Value* parent, int depth) {
    if (depth >= kMaxDepth) return false;
    v.set(kObject);
    v.setParent(parent);
    Object* o = v.referObject();
    if (o == nullptr) return false;
    if (expect('}')) return true;
    if (!o->empty()) return parseMembers(*o, v, depth);  // merged into what is there
    // A new object. Its first member goes straight into the value, in a block of one: many
    // objects have no other. When more follow, the members gather in this depth's collector,
    // whose blocks are reused from object to object, and move back to the value in key order in
    // one block of the exact size: a block that grew by doubling would leave the heap up to half
    // unused, and keys out of order are sorted once rather than each moving the members after
    // it. Also after an error the members read so far go to the value.
    if (!parseMember(*o, v, depth)) return false;
    if (!expect(',')) return expect('}');
    MemberCollector& collector = collectors_[depth];
    if (!collector.adopt(*o)) return false;
    bool ok = parseMembers(collector, v, depth);
    return collector.finish(*o) && ok;
  }

  // `Members` is an Object or a MemberCollector. An existing member (a duplicate key) is parsed
  // into again.
  template <class Members>
  bool parseMember(Members& o, const Value& v, int depth) {
    if (!expect('"')) return false;
    std::string_view key;
    if (!readKey(key)) return false;
    if (!expect(':')) return false;
    Value* member = o.insert(key);
    return member != nullptr && parseValue(*member, &v, depth + 1);
  }

  template <class Members>
  bool parseMembers(Members& o, const Value& v, int depth) {
    do {
      if (!parseMember(o, v, depth)) return false;
    } while (expect(','));
    return expect('}');
  }

  // A member key, after its opening quotation mark. A key without escapes is taken straight from
  // a text in memory; any other is read into the scratch key.
  bool readKey(std::string_view& key) {
    if constexpr (Source::kContiguous) {
      const unsigned char* p = in_.pos();
      const unsigned char* e = in_.end();
      const unsigned char* q = p;
      while (q < e && !kStringStops.stop[*q]) ++q;
      if (q < e && *q == '"') {
        key = std::string_view(reinterpret_cast<const char*>(p), q - p);
        in_.advance(q + 1 - p);
        return true;
      }
    }
    key_.clear();
    if (!readString(key_)) return false;
    key = std::string_view(key_.data(), key_.size());
    return true;
  }

  bool parseString(Value& v, const Value* parent) {
    v.set(kString);
    v.setParent(parent);
    String* s = v.referString();
    if (s == nullptr) return false;
    return readString(*s);
  }

  // After the opening quotation mark; appends to `s`.
  bool readString(String& s) {
    for (;;) {
      if constexpr (Source::kContiguous) {
        const unsigned char* p = in_.pos();
        const unsigned char* e = in_.end();
        const unsigned char* q = p;
        while (q < e && !kStringStops.stop[*q]) ++q;
        if (q != p) {
          if (!s.append(reinterpret_cast<const char*>(p), q - p)) return false;
          in_.advance(q - p);
        }
      }
      int c = in_.peek();
      if (c == '"') {
        in_.skip();
        return true;
      }
      if (c < 0x20 || c >= kEnd) return false;
      in_.skip();
      if (c != '\\') {
        if (!s.push_back(static_cast<char>(c))) return false;
        continue;
      }
      c = in_.peek();
      char out;
      switch (c) {
        case '"':
          out = '"';
          break;
        case '/':
          out = '/';
          break;
        case '\\':
          out = '\\';
          break;
        case 'b':
          out = '\b';
          break;
        case 'f':
          out = '\f';
          break;
        case 'n':
          out = '\n';
          break;
        case 'r':
          out = '\r';
          break;
        case 't':
          out = '\t';
          break;
        case 'u':
          in_.skip();
          if (!readCodePoint(s)) return false;
          continue;
        default:
          return false;
      }
      in_.skip();
      if (!s.push_back(out)) return false;
    }
  }

  bool readHex4(unsigned& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      int c = in_.peek();
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return false;
      }
      in_.skip();
      cp = cp << 4 | d;
    }
    return true;
  }

  bool readCodePoint(String& s) {
    unsigned cp;
    if (!readHex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (!match("\\u")) return false;
      unsigned low;
      if (!readHex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp & 0x3FF) << 10) + (low & 0x3FF);
    }
    char buf[4];
    size_t n;
    if (cp <= 0x7F) {
      buf[0] = static_cast<char>(cp);
      n = 1;
    } else if (cp <= 0x7FF) {
      buf[0] = static_cast<char>(0xC0 | cp >> 6);
      buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp <= 0xFFFF) {
      buf[0] = static_cast<char>(0xE0 | cp >> 12);
      buf[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | cp >> 18);
      buf[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      buf[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 4;
    }
    return s.append(buf, n);
  }

  bool parseNumber(Value& v, const Value* parent) {
    if constexpr (Source::kContiguous) {
      const unsigned char* p = in_.pos();
      const unsigned char* e = in_.end();
      const unsigned char* q = p;
      // The common case in one pass: a plain token of at most 19 digits cannot overflow.
      bool negative = *q == '-';
      q += negative;
      const unsigned char* digits = q;
      unsigned long long mag = 0;
      for (unsigned d; q < e && (d = *q - '0') <= 9 && q - digits < 19; ++q) mag = mag * 10 + d;
      bool ok;
      if (q == e || !IsNumberChar(*q)) {
        in_.advance(q - p);
        ok = SetPlain(v, negative, mag, reinterpret_cast<const char*>(p),
                      reinterpret_cast<const char*>(q));
      } else {
        while (q < e && IsNumberChar(*q)) ++q;
        in_.advance(q - p);
        ok = SetNumber(v, reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(q));
      }
      if (!ok) return false;
    } else {
      // Short tokens stay on the stack; only absurdly long ones go to the heap.
      char local[64];
      size_t n = 0;
      key_.clear();
      for (int c = in_.peek(); IsNumberChar(c); c = in_.peek()) {
        if (n < sizeof(local)) {
          local[n++] = static_cast<char>(c);
        } else {
          if (key_.empty() && !key_.assign(local, n)) return false;
          if (!key_.push_back(static_cast<char>(c))) return false;
        }
        in_.skip();
      }
      if (in_.result() < 0) return false;  // a failed provider leaves the value untouched
      if (!(key_.empty() ? SetNumber(v, local, local + n)
                         : SetNumber(v, key_.data(), key_.data() + key_.size()))) {
        return false;
      }
    }
    v.setParent(parent);
    return true;
  }

  Source& in_;
  String key_;  // scratch for member keys (and long number tokens), reused across members
  MemberCollector collectors_[kMaxDepth];  // members of the object being read at each depth
};

template <class Source>
int Run(Value& out, Source& src) {
  Reader<Source> reader(src);
  bool ok = reader.parseValue(out, nullptr, 0);
  if (src.result() < 0) return src.result();
  if (!ok) return kResultSyntaxError;
  // The top value must have become a root; without room for its record the parse has failed.
  return out.isRoot() ? kResultOk : kResultNoMemory;
}

}  // namespace

int Parser::parse(Value& out, const char* text, unsigned length) {
  if (InstalledParameter() == nullptr) return kResultNotInitialized;
  if (text == nullptr) length = 0;
  MemorySource src(text, length);
  return Run(out, src);
}

int Parser::parse(Value& out, const char* path) {
  const InitParameter* param = InstalledParameter();
  if (param == nullptr) return kResultNotInitialized;
  FileSource src(path, param->fileBufferSize);
  return Run(out, src);
}

int Parser::parse(Value& out, DataProvider provider, void* userData) {
  if (InstalledParameter() == nullptr) return kResultNotInitialized;
  if (provider == nullptr) return kResultSyntaxError;
  ProviderSource src(provider, userData);
  return Run(out, src);
}

}  // namespace quv::Json
