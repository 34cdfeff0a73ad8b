#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qon/common/quv_qon_json_parse.h"
#include "qon/common/text_reader.h"

namespace {

// Runs of bytes are scanned a block at a time: sixteen bytes with SSE2, else eight in a word.
// Each Find function takes a whole block and answers the position of the first byte it looks
// for, or kBlock when there is none.
#if defined(__SSE2__)
constexpr size_t kBlock = 16;

__m128i LoadBlock(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
__m128i Equal(__m128i v, char c) {
  return _mm_cmpeq_epi8(v, _mm_set1_epi8(c));
}
size_t FirstOf(__m128i marks) {
  const auto mask = uint32_t(_mm_movemask_epi8(marks));
  return mask == 0 ? kBlock : size_t(__builtin_ctz(mask));
}

// A quote, a backslash, a zero byte or a byte beyond ASCII: what ends a run of plain text.
size_t FindTextStop(const char* p) {
  const __m128i v = LoadBlock(p);
  return FirstOf(_mm_or_si128(_mm_or_si128(Equal(v, '"'), Equal(v, '\\')),
                              _mm_or_si128(_mm_cmpeq_epi8(v, _mm_setzero_si128()),
                                           _mm_cmplt_epi8(v, _mm_setzero_si128()))));
}
size_t FindQuoteOrBackslash(const char* p) {
  const __m128i v = LoadBlock(p);
  return FirstOf(_mm_or_si128(Equal(v, '"'), Equal(v, '\\')));
}
// A quote or a bracket of either kind: `[` and `]` differ from `{` and `}` by one bit.
__m128i QuotesAndBrackets(__m128i v) {
  const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
  return _mm_or_si128(Equal(v, '"'), _mm_or_si128(Equal(folded, '{'), Equal(folded, '}')));
}
// Every quote, backslash and bracket of a block: one bit per byte, the first byte's lowest.
using Marks = uint32_t;
Marks SkipMarks(const char* p) {
  const __m128i v = LoadBlock(p);
  return Marks(_mm_movemask_epi8(_mm_or_si128(QuotesAndBrackets(v), Equal(v, '\\'))));
}
size_t MarkedByte(Marks m) {
  return size_t(__builtin_ctz(m));
}
Marks ByteMark(size_t k) {
  return Marks(1) << k;
}
#else
constexpr size_t kBlock = 8;

size_t FirstOf(uint64_t marks) {
  return marks == 0 ? kBlock : quv::qon::text::FirstMarked(marks);
}
size_t FindTextStop(const char* p) {
  const uint64_t w = quv::qon::text::LoadWord(p);
  return FirstOf(quv::qon::text::BytesEqual(w, '"') | quv::qon::text::BytesEqual(w, '\\') |
                 quv::qon::text::BytesEqual(w, 0) | (w & 0x8080808080808080));
}
size_t FindQuoteOrBackslash(const char* p) {
  const uint64_t w = quv::qon::text::LoadWord(p);
  return FirstOf(quv::qon::text::BytesEqual(w, '"') | quv::qon::text::BytesEqual(w, '\\'));
}
// The high bit of each byte of the word that equals `b`, exactly (BytesEqual may mark more
// beyond the first).
uint64_t ExactlyEqual(uint64_t word, uint8_t b) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7F;
  const uint64_t x = word ^ (0x0101010101010101 * b);
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Every quote, backslash and bracket of a block: the high bit of each such byte.
using Marks = uint64_t;
Marks SkipMarks(const char* p) {
  const uint64_t w = quv::qon::text::LoadWord(p);
  const uint64_t folded = w | 0x2020202020202020;
  return ExactlyEqual(w, '"') | ExactlyEqual(w, '\\') | ExactlyEqual(folded, '{') |
         ExactlyEqual(folded, '}');
}
size_t MarkedByte(Marks m) {
  return quv::qon::text::FirstMarked(m);
}
Marks ByteMark(size_t k) {
  return Marks(0x80) << (8 * k);
}
#endif

enum State : int32_t {
  kStart = 0,
  kObject = 1,       // at the `{` of an object
  kCloseObject = 2,  // at the `}` that closes the current level
  kArray = 3,        // at the `[` of an array
  kCloseArray = 4,   // at the `]` that closes the current level
  kKeyExpected = 5,
  kKey = 6,
  kColon = 7,
  kValue = 8,
  kAfterValue = 9,  // also skips the value of a member that the table does not list
  kLiteral = 10,
  kNumber = 11,
  kString = 12,
  kSkipContainer = 13,  // an object or array skipped whole
  kSkipString = 14,     // the rest of a string or key skipped up to its closing quote
};

// What follows the end of a skipped container.
enum SkipEnd : int32_t {
  kSkipEndValue = 0,   // nothing: the container was not listed
  kSkipEndObject = 1,  // a listed object that is not entered ends with its own event 2
  kSkipEndArray = 2,   // a listed array that is not entered ends with its own event 4
};
constexpr uint32_t kSkipInString = 1;
constexpr uint32_t kSkipEscaped = 2;

constexpr int32_t kTypeObject = 1;
constexpr int32_t kTypeArray = 2;
constexpr size_t kKeyCompareMax = 128;
constexpr uint32_t kArrayDirectDepth = 1;   // arrays up to this depth take their own entry
constexpr size_t kUnicodeEscapeLength = 6;  // \uXXXX

// Byte classes of the skipping loops.
enum Class : uint8_t { kPlain = 0, kQuote, kBackslash, kOpen, kClose };
constexpr auto kClasses = [] {
  struct Table {
    uint8_t c[256] = {};
  } t;
  t.c[uint8_t('"')] = kQuote;
  t.c[uint8_t('\\')] = kBackslash;
  t.c[uint8_t('{')] = kOpen;
  t.c[uint8_t('[')] = kOpen;
  t.c[uint8_t('}')] = kClose;
  t.c[uint8_t(']')] = kClose;
  return t;
}();

// The states below this one, but kKey, wait between tokens: white space is nothing to them.
constexpr int kIdleStates = kAfterValue + 1;

// ASCII bytes that stand for themselves in a key or string. A zero byte does too, but it takes
// the slow way, since it ends the key for the table.
constexpr auto kPlainText = [] {
  struct Table {
    bool c[256] = {};
  } t;
  for (int k = 1; k < 0x80; ++k) t.c[k] = k != '"' && k != '\\';
  return t;
}();

bool IsNumberChar(uint8_t c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint32_t HexCode(const char* digits) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v = v << 4 | uint32_t(HexValue(uint8_t(digits[k])));
  return v;
}

bool IsHighSurrogate(uint32_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(uint32_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

size_t EncodeUtf8(uint32_t c, char* out) {
  if (c < 0x80) {
    out[0] = char(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = char(0xC0 | c >> 6);
    out[1] = char(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = char(0xE0 | c >> 12);
    out[1] = char(0x80 | (c >> 6 & 0x3F));
    out[2] = char(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | c >> 18);
  out[1] = char(0x80 | (c >> 12 & 0x3F));
  out[2] = char(0x80 | (c >> 6 & 0x3F));
  out[3] = char(0x80 | (c & 0x3F));
  return 4;
}

char SimpleEscape(uint8_t c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

bool IsEnd(const JsonDefElm& e) {
  return e.kind != QUV_QON_JSON_DEF_MEMBER && e.kind != QUV_QON_JSON_DEF_ELEMENT;
}

// The key or string being read: the buffer it goes to and the bytes it may hold.
struct Text {
  JsonParseInfo* info;
  char* buf;
  size_t limit;

  // Appends one character (or escape kept as written) when it fits whole.
  bool Append(const char* bytes, size_t n) {
    if (info->token_length + n > limit) return false;
    std::memcpy(buf + info->token_length, bytes, n);
    info->token_length += uint32_t(n);
    return true;
  }
};

// One byte fed to a pending escape.
struct EscapeStep {
  bool consumed;  // else the byte is read again as text
  bool cut;       // a character did not fit: the text ends here
  bool escaped;   // with cut: a backslash before the byte at hand is still pending
};

// The escape in escape[0, 6) is complete: decodes it, waits for the low half of a surrogate
// pair, or keeps it as written. False when it does not fit.
bool ResolveUnicode(Text& t) {
  JsonParseInfo* info = t.info;
  const uint32_t code = HexCode(info->escape + 2);
  if (IsHighSurrogate(code)) return true;  // escape_length stays 6
  info->escape_length = 0;
  if (code == 0 || IsLowSurrogate(code)) return t.Append(info->escape, kUnicodeEscapeLength);
  char out[4];
  return t.Append(out, EncodeUtf8(code, out));
}

EscapeStep EscapeByte(Text& t, uint8_t c) {
  JsonParseInfo* info = t.info;
  const uint32_t length = info->escape_length;
  if (length == 1) {
    if (const char plain = SimpleEscape(c)) {
      info->escape_length = 0;
      return {true, !t.Append(&plain, 1), false};
    }
    if (c == 'u') {
      info->escape[info->escape_length++] = char(c);
      return {true, false, false};
    }
    info->escape_length = 0;  // "\" and an invalid letter: kept as written
    return {false, !t.Append("\\", 1), true};
  }
  if (length == kUnicodeEscapeLength) {  // a high surrogate waiting for "\u" and the low half
    if (c == '\\') {
      info->escape[info->escape_length++] = char(c);
      return {true, false, false};
    }
    info->escape_length = 0;
    return {false, !t.Append(info->escape, kUnicodeEscapeLength), false};
  }
  if (length == kUnicodeEscapeLength + 1) {
    if (c == 'u') {
      info->escape[info->escape_length++] = char(c);
      return {true, false, false};
    }
    // A lone high surrogate, then an escape of another kind.
    info->escape_length = 0;
    if (!t.Append(info->escape, kUnicodeEscapeLength)) return {false, true, true};
    info->escape[0] = '\\';
    info->escape_length = 1;
    return {false, false, false};
  }
  // Hex digits of the first (lengths 2 to 5) or second (8 to 11) half.
  const bool second = length > kUnicodeEscapeLength;
  if (HexValue(c) < 0) {
    info->escape_length = 0;
    size_t from = 0;
    if (second) {
      if (!t.Append(info->escape, kUnicodeEscapeLength)) return {false, true, false};
      from = kUnicodeEscapeLength;
    }
    return {false, !t.Append(info->escape + from, length - from), false};
  }
  info->escape[info->escape_length++] = char(c);
  if (info->escape_length == kUnicodeEscapeLength) return {true, !ResolveUnicode(t), false};
  if (info->escape_length < 2 * kUnicodeEscapeLength) return {true, false, false};
  const uint32_t high = HexCode(info->escape + 2);
  const uint32_t low = HexCode(info->escape + 8);
  info->escape_length = 0;
  if (IsLowSurrogate(low)) {
    char out[4];
    const uint32_t code = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
    return {true, !t.Append(out, EncodeUtf8(code, out)), false};
  }
  // The high half stands alone; the second escape is read on its own.
  if (!t.Append(info->escape, kUnicodeEscapeLength)) return {true, true, false};
  std::memmove(info->escape, info->escape + kUnicodeEscapeLength, kUnicodeEscapeLength);
  info->escape_length = kUnicodeEscapeLength;
  return {true, !ResolveUnicode(t), false};
}

// Copies the plain ASCII text in data[*at, n) that follows the `length` bytes in `buf` and, when
// its closing quote follows in this piece and it fits in `limit` bytes, terminates it, consumes
// the quote and answers its length; else kNotPlain (bytes past `length` in `buf` may have
// changed). `size` is the room of `buf`, terminator included: whole blocks are stored while
// they fit in it. Inline: every key and string of a member read whole takes it.
constexpr size_t kNotPlain = ~size_t(0);
[[gnu::always_inline]] inline size_t CopyPlainText(char* buf, size_t length, size_t limit,
                                                   size_t size, const char* data, size_t* at,
                                                   size_t n) {
  size_t j = *at;
  for (;;) {
    if (j + kBlock <= n && length + kBlock <= size) {
      std::memcpy(buf + length, data + j, kBlock);
      const size_t k = FindTextStop(data + j);
      j += k;
      length += k;
      if (k == kBlock) continue;
    } else {  // near the end of the piece or of the room: byte by byte, up to one past the limit
      while (j < n && length <= limit && kPlainText.c[uint8_t(data[j])]) buf[length++] = data[j++];
    }
    break;
  }
  if (j == n || data[j] != '"' || length > limit) return kNotPlain;
  buf[length] = '\0';
  *at = j + 1;
  return length;
}

// The common case of a key or string: the rest of it is plain ASCII, fits, and ends in this
// piece. Then it is copied, terminated, its closing quote consumed, and the answer is true;
// otherwise the text keeps its length and the answer is false.
bool ReadPlainText(JsonParseInfo* info, char* buf, size_t limit, size_t size, const char* data,
                   size_t* at, size_t n) {
  if (info->escape_length != 0 || info->carry_count != 0) return false;
  const size_t length = CopyPlainText(buf, info->token_length, limit, size, data, at, n);
  if (length == kNotPlain) return false;
  info->token_length = uint32_t(length);
  return true;
}

bool ReadPlainKey(JsonParseInfo* info, const char* data, size_t* at, size_t n) {
  return ReadPlainText(info, info->key, QUV_QON_JSON_KEY_MAX, QUV_QON_JSON_KEY_SIZE, data, at, n);
}
bool ReadPlainString(JsonParseInfo* info, const char* data, size_t* at, size_t n) {
  return ReadPlainText(info, info->value.text, QUV_QON_JSON_STRING_MAX, QUV_QON_JSON_VALUE_SIZE,
                       data, at, n);
}

// A key or string read whole from its first byte (nothing of it pending from an earlier piece).
bool ReadWholeKey(JsonParseInfo* info, const char* data, size_t* at, size_t n) {
  const size_t length =
      CopyPlainText(info->key, 0, QUV_QON_JSON_KEY_MAX, QUV_QON_JSON_KEY_SIZE, data, at, n);
  if (length == kNotPlain) return false;
  info->token_length = uint32_t(length);
  return true;
}
bool ReadWholeString(JsonParseInfo* info, const char* data, size_t* at, size_t n) {
  const size_t length = CopyPlainText(info->value.text, 0, QUV_QON_JSON_STRING_MAX,
                                      QUV_QON_JSON_VALUE_SIZE, data, at, n);
  if (length == kNotPlain) return false;
  info->token_length = uint32_t(length);
  return true;
}

enum class TextEnd { kMore, kEnd, kCut };

// Reads key or string bytes from data[*at, n). kEnd: the closing quote was consumed and the text
// terminated; kCut: the next character did not fit, the text is terminated and the skip flags
// say where the rest of the string stands; kMore: the piece is consumed.
TextEnd ReadText(Text& t, const char* data, size_t* at, size_t n) {
  JsonParseInfo* info = t.info;
  size_t i = *at;
  auto cut = [&](size_t pos, bool escaped) {
    info->escape_length = 0;
    info->carry_count = 0;
    info->carry_need = 0;
    info->skip_flags = kSkipInString | (escaped ? kSkipEscaped : 0);
    t.buf[info->token_length] = '\0';
    *at = pos;
    return TextEnd::kCut;
  };
  while (i < n) {
    const auto c = uint8_t(data[i]);
    if (info->escape_length > 0) {
      const EscapeStep s = EscapeByte(t, c);
      if (s.cut) return cut(s.consumed ? i + 1 : i, s.escaped);
      if (s.consumed) ++i;
      continue;
    }
    if (info->carry_count == 0) {
      if (c == '"') {
        t.buf[info->token_length] = '\0';
        *at = i + 1;
        return TextEnd::kEnd;
      }
      if (c == '\\') {
        info->escape[0] = '\\';
        info->escape_length = 1;
        ++i;
        continue;
      }
      if (c < 0x80 && c != 0) {  // a zero byte is read as a character below
        // A run of plain ASCII, copied as it is scanned, up to the room left.
        uint32_t length = info->token_length;
        const size_t room = t.limit - length;
        const size_t stop = n - i < room ? n : i + room;
        char* out = t.buf;
        while (i + 8 <= stop) {  // eight bytes at a time while none ends the run
          const uint64_t w = quv::qon::text::LoadWord(data + i);
          const uint64_t special = quv::qon::text::BytesEqual(w, '"') |
                                   quv::qon::text::BytesEqual(w, '\\') | (w & 0x8080808080808080);
          if (special != 0) {
            const size_t k = quv::qon::text::FirstMarked(special);
            std::memcpy(out + length, data + i, k);
            length += uint32_t(k);
            i += k;
            break;
          }
          std::memcpy(out + length, data + i, 8);
          length += 8;
          i += 8;
        }
        while (i < stop && kPlainText.c[uint8_t(data[i])]) out[length++] = data[i++];
        info->token_length = length;
        if (i == stop && i < n && kPlainText.c[uint8_t(data[i])]) return cut(i, false);
        continue;
      }
    }
    char ch[quv::qon::text::kMaxCharLength];
    size_t length = 0;
    i += quv::qon::text::ReadChar({info->carry, &info->carry_count, &info->carry_need}, data + i,
                                  n - i, ch, &length);
    if (length > 0 && !t.Append(ch, length)) return cut(i, false);
  }
  *at = n;
  return TextEnd::kMore;
}

int32_t Call(JsonParseInfo* info, int32_t event, int32_t index, const char* key,
             const JsonValueElm* value, int32_t array_index) {
  if (info->callback == nullptr) return 0;
  return info->callback(info, event, info->depth, index, key, value, array_index, info->user);
}

bool InArray(const JsonParseInfo* info) {
  return info->array_index[info->depth] != -1;
}

const char* KeyArgument(const JsonParseInfo* info) {
  return InArray(info) ? nullptr : info->key;
}

void ClearValue(JsonParseInfo* info) {
  info->value.type = QUV_QON_JSON_TYPE_NULL;
  info->value.text[0] = '\0';
}

int32_t SendValue(JsonParseInfo* info) {
  return Call(info, QUV_QON_JSON_EVENT_VALUE, info->entry_index[info->depth], KeyArgument(info),
              &info->value, info->array_index[info->depth]);
}

const char* LiteralText(int32_t type) {
  switch (type) {
    case QUV_QON_JSON_TYPE_TRUE:
      return "true";
    case QUV_QON_JSON_TYPE_FALSE:
      return "false";
    default:
      return "null";
  }
}

// The position of a literal's last letter.
size_t LiteralLast(int32_t type) {
  return type == QUV_QON_JSON_TYPE_FALSE ? 4 : 3;
}

int32_t StateAfterClose(const JsonParseInfo* info) {
  return info->depth > 0 ? kAfterValue : kStart;
}

// Starts skipping the container whose opening bracket has just been read.
int32_t SkipContainer(JsonParseInfo* info, int32_t end) {
  info->skip_depth = 1;
  info->skip_flags = 0;
  info->skip_end = end;
  return kSkipContainer;
}

// The first member entry of `level` whose key equals `key`, else the position of the level's
// end.
int32_t FindMember(const JsonDefElm* level, const char* key) {
  // Every key read is looked up here: an entry whose first letter differs is passed over
  // without a comparison.
  const uint8_t first = quv::qon::text::AsciiLower(uint8_t(key[0]));
  for (int32_t k = 0;; ++k) {
    const JsonDefElm& e = level[k];
    if (e.kind == QUV_QON_JSON_DEF_MEMBER) {
      if (e.key != nullptr && quv::qon::text::AsciiLower(uint8_t(e.key[0])) == first &&
          quv::qon::text::EqualsIgnoringCase(e.key, key, kKeyCompareMax)) {
        return k;
      }
    } else if (e.kind != QUV_QON_JSON_DEF_ELEMENT) {
      return k;
    }
  }
}

// A name in short: its first two bytes with the bit that tells ASCII capitals from small letters
// set (a zero byte for each that it lacks). Names equal without regard to case have one short
// form; the few other names that share it are told apart when compared.
uint16_t Sign(uint8_t first, uint8_t second) {
  return uint16_t((second << 8 | first) | 0x2020);
}

void BuildKeyIndex(JsonKeyIndex& ki, const JsonDefElm* level) {
  static_assert(QUV_QON_JSON_KEY_INDEX_ENTRIES == 32);
  ki.level = level;
  ki.complete = 0;
  ki.lengths_known = 0;
  std::memset(ki.sign, 0, sizeof ki.sign);
  uint32_t named = 0;
  uint32_t count = 0;
  for (; count < QUV_QON_JSON_KEY_INDEX_ENTRIES; ++count) {
    const JsonDefElm& e = level[count];
    if (IsEnd(e)) {
      ki.complete = 1;
      break;
    }
    if (e.kind != QUV_QON_JSON_DEF_MEMBER || e.key == nullptr) continue;
    const auto first = uint8_t(e.key[0]);
    ki.sign[count] = Sign(first, first == 0 ? 0 : uint8_t(e.key[1]));
    named |= uint32_t(1) << count;
  }
  ki.count = count;
  ki.named = named;
}

// A bit for each entry whose name begins as `sign` says.
uint32_t SignMatches(const JsonKeyIndex& ki, uint16_t sign) {
#if defined(__SSE2__)
  const __m128i s = _mm_set1_epi16(int16_t(sign));
  auto eight = [&](size_t k) {
    return _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ki.sign + k)), s);
  };
  const auto low = uint32_t(_mm_movemask_epi8(_mm_packs_epi16(eight(0), eight(8))));
  const auto high = uint32_t(_mm_movemask_epi8(_mm_packs_epi16(eight(16), eight(24))));
  return (low | high << 16) & ki.named;
#else
  uint32_t matches = 0;
  for (uint32_t k = 0; k < ki.count; ++k) matches |= uint32_t(ki.sign[k] == sign) << k;
  return matches & ki.named;
#endif
}

// Whether the `length` bytes of a name and of the key are equal without regard to case. Both
// hold at least `length` bytes and a terminator.
bool SameName(const char* name, const char* key, size_t length) {
  if (length >= 8) return quv::qon::text::EqualsIgnoringCaseN(name, key, length);
  if (length >= 4) {  // two words of four bytes, overlapping
    uint32_t a[2];
    uint32_t b[2];
    std::memcpy(&a[0], name, 4);
    std::memcpy(&a[1], name + length - 4, 4);
    std::memcpy(&b[0], key, 4);
    std::memcpy(&b[1], key + length - 4, 4);
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    return x == y || quv::qon::text::LowerWord(x) == quv::qon::text::LowerWord(y);
  }
  for (size_t k = 0; k < length; ++k) {
    if (name[k] != key[k] && quv::qon::text::AsciiLower(uint8_t(name[k])) !=
                                 quv::qon::text::AsciiLower(uint8_t(key[k]))) {
      return false;
    }
  }
  return true;
}

// Whether entry `at` is named as the key (`length` bytes, none of them zero, then a
// terminator), without regard to case. A name whose length is not known yet is read byte by
// byte, which stops at its end, and its length is kept once it equals a key.
bool EntryNamed(JsonKeyIndex& ki, const JsonDefElm* level, uint32_t at, const char* key,
                uint32_t length) {
  const char* name = level[at].key;
  if ((ki.lengths_known >> at & 1) != 0) {
    return ki.length[at] == length && SameName(name, key, length);
  }
  for (uint32_t k = 0; k < length; ++k) {
    if (name[k] != key[k] && quv::qon::text::AsciiLower(uint8_t(name[k])) !=
                                 quv::qon::text::AsciiLower(uint8_t(key[k]))) {
      return false;  // also where the name ends first: no byte of the key is zero
    }
  }
  if (name[length] != '\0') return false;
  ki.length[at] = uint8_t(length);
  ki.lengths_known |= uint32_t(1) << at;
  return true;
}

// The first described entry of the level whose name is the key, or ki.count.
uint32_t FindIndexed(JsonKeyIndex& ki, const JsonDefElm* level, const char* key, uint32_t length) {
  static_assert(QUV_QON_JSON_KEY_MAX <= 0xFF);
  const uint16_t sign = Sign(length > 0 ? uint8_t(key[0]) : 0, length > 1 ? uint8_t(key[1]) : 0);
  for (uint32_t matches = SignMatches(ki, sign); matches != 0; matches &= matches - 1) {
    const auto at = uint32_t(__builtin_ctz(matches));
    if (EntryNamed(ki, level, at, key, length)) return at;
  }
  return ki.count;
}

// The table level of the current depth with its names in short, for the keys read at that
// depth; a null level where the table describes none.
struct KeyLevel {
  const JsonDefElm* level;
  JsonKeyIndex* index;
};

KeyLevel CurrentKeyLevel(JsonParseInfo* info) {
  const JsonDef* def = info->def;
  const uint32_t depth = info->depth;
  if (def == nullptr || depth >= def->num || def->list[depth] == nullptr) return {nullptr, nullptr};
  const JsonDefElm* level = def->list[depth];
  JsonKeyIndex& ki = info->key_index[depth % QUV_QON_JSON_KEY_INDEX_SLOTS];
  if (ki.level != level) BuildKeyIndex(ki, level);
  return {level, &ki};
}

// The position of the level's first member entry named as the key (`length` bytes, none of them
// zero), or -1.
int32_t FindKey(const KeyLevel& kl, const char* key, uint32_t length) {
  if (kl.level == nullptr) return -1;
  JsonKeyIndex& ki = *kl.index;
  uint32_t k = FindIndexed(ki, kl.level, key, length);
  if (k == ki.count) {
    if (ki.complete) return -1;
    k += uint32_t(FindMember(kl.level + k, key));  // beyond the entries in short
    if (IsEnd(kl.level[k])) return -1;
  }
  return int32_t(k);
}

// The definition check of a key at the current depth (outside the root), through the level's
// names in short.
int32_t CheckKey(JsonParseInfo* info, int32_t* index, int32_t* descend) {
  const KeyLevel kl = CurrentKeyLevel(info);
  *index = FindKey(kl, info->key, info->key_length);
  *descend = *index < 0 ? 0 : kl.level[*index].descend;
  return *index < 0 ? 0 : 1;
}

// The definition check of the token at hand, with the context's letters for keys.
int32_t Check(JsonParseInfo* info, int32_t type, int32_t* index, int32_t* descend) {
  if (info->root == 0 && type == kTypeObject) return CheckKey(info, index, descend);
  return _quvQonJsonParseDefCheck(info->def, info->depth, info->root, type, info->key, index,
                                  descend);
}

// At an opening bracket: the definition check and, when the container is listed, its start
// event. 1 when listed, 0 when not, or a negative callback result.
int32_t OpenContainer(JsonParseInfo* info, int32_t event, int32_t* index, int32_t* descend) {
  const int32_t type = InArray(info) ? kTypeArray : kTypeObject;
  info->matched = Check(info, type, index, descend);
  info->root = 0;
  if (!info->matched) return 0;
  info->entry_index[info->depth] = *index;
  info->descend = *descend;
  const int32_t r = Call(info, event, *index, nullptr, nullptr, info->array_index[info->depth]);
  return r < 0 ? r : 1;
}

// At the `{` of an object: the next state, or a negative callback result.
int32_t ObjectStart(JsonParseInfo* info) {
  int32_t index = -1;
  int32_t descend = 0;
  const int32_t r = OpenContainer(info, QUV_QON_JSON_EVENT_OBJECT_START, &index, &descend);
  if (r <= 0) return r < 0 ? r : SkipContainer(info, kSkipEndValue);
  if (descend == 1 && info->depth < QUV_QON_JSON_DEPTH_MAX) {
    ++info->depth;
    info->array_index[info->depth] = -1;
    return kKeyExpected;
  }
  info->descend = 0;
  return SkipContainer(info, kSkipEndObject);
}

// At the `[` of an array: the next state, or a negative callback result.
int32_t ArrayStart(JsonParseInfo* info) {
  int32_t index = -1;
  int32_t descend = 0;
  const int32_t r = OpenContainer(info, QUV_QON_JSON_EVENT_ARRAY_START, &index, &descend);
  if (r <= 0) return r < 0 ? r : SkipContainer(info, kSkipEndValue);
  // The element entry: the array's own near the top, else the next level's first element entry.
  int32_t element = index;
  int32_t element_descend = descend;
  if (info->depth > kArrayDirectDepth &&
      !_quvQonJsonParseDefCheck(info->def, info->depth + 1, 0, kTypeArray, nullptr, &element,
                                &element_descend)) {
    info->matched = 0;  // skipped without an end event
    return SkipContainer(info, kSkipEndValue);
  }
  if (info->depth >= QUV_QON_JSON_DEPTH_MAX) {
    info->descend = 0;
    return SkipContainer(info, kSkipEndArray);
  }
  ++info->depth;
  info->entry_index[info->depth] = element;
  info->array_index[info->depth] = 0;
  info->descend = element_descend;
  return kValue;
}

// Closes the current level at its `}` or `]`: the next state, or a negative callback result.
int32_t CloseLevel(JsonParseInfo* info, int32_t event) {
  if (info->depth > 0) {
    --info->depth;
    const int32_t array_index =
        event == QUV_QON_JSON_EVENT_OBJECT_END ? -1 : info->array_index[info->depth];
    const int32_t r =
        Call(info, event, info->entry_index[info->depth], nullptr, nullptr, array_index);
    if (r < 0) return r;
  }
  return StateAfterClose(info);
}

// The end of a skipped container: its own end event when it was listed.
int32_t EndSkip(JsonParseInfo* info) {
  int32_t r = 0;
  if (info->skip_end == kSkipEndObject) {
    r = Call(info, QUV_QON_JSON_EVENT_OBJECT_END, info->entry_index[info->depth], nullptr, nullptr,
             -1);
  } else if (info->skip_end == kSkipEndArray) {
    r = Call(info, QUV_QON_JSON_EVENT_ARRAY_END, info->entry_index[info->depth], nullptr, nullptr,
             info->array_index[info->depth]);
  }
  return r < 0 ? r : StateAfterClose(info);
}

// The position of the first quote or backslash in data[i, n), or n.
size_t NextQuoteOrBackslash(const char* data, size_t i, size_t n) {
  for (; i + kBlock <= n; i += kBlock) {
    const size_t k = FindQuoteOrBackslash(data + i);
    if (k < kBlock) return i + k;
  }
  while (i < n && data[i] != '"' && data[i] != '\\') ++i;
  return i;
}

// One byte of a skipped container, read with the flags and depth so far. True when it closes
// the container.
bool SkipContainerByte(uint8_t c, uint32_t* flags, uint32_t* depth) {
  const uint8_t cls = kClasses.c[c];
  if (*flags & kSkipInString) {
    if (*flags & kSkipEscaped) {
      *flags = kSkipInString;
    } else if (cls == kBackslash) {
      *flags = kSkipInString | kSkipEscaped;
    } else if (cls == kQuote) {
      *flags = 0;
    }
    return false;
  }
  if (cls == kQuote) {
    *flags = kSkipInString;
  } else if (cls == kOpen) {
    ++*depth;
  } else if (cls == kClose) {
    return --*depth == 0;
  }
  return false;
}

// Skips bytes of a container from data[*at, n). True once its closing bracket is consumed.
// Whole blocks are read through the marks of their quotes, backslashes and brackets.
bool SkipContainerBytes(JsonParseInfo* info, const char* data, size_t* at, size_t n) {
  size_t i = *at;
  uint32_t flags = info->skip_flags;
  uint32_t depth = info->skip_depth;
  bool done = false;
  while (i < n && !done) {
    if ((flags & kSkipEscaped) != 0 || i + kBlock > n) {
      done = SkipContainerByte(uint8_t(data[i++]), &flags, &depth);
      continue;
    }
    Marks marks = SkipMarks(data + i);
    size_t end = i + kBlock;
    while (marks != 0) {
      const size_t k = MarkedByte(marks);
      marks &= marks - 1;
      const uint8_t cls = kClasses.c[uint8_t(data[i + k])];
      if (flags & kSkipInString) {
        if (cls == kQuote) {
          flags = 0;
        } else if (cls == kBackslash) {
          if (k + 1 < kBlock) {
            marks &= ~ByteMark(k + 1);  // the escaped byte
          } else {
            flags = kSkipInString | kSkipEscaped;  // the next block's first byte
          }
        }
      } else if (cls == kQuote) {
        flags = kSkipInString;
      } else if (cls == kOpen) {
        ++depth;
      } else if (cls == kClose && --depth == 0) {
        end = i + k + 1;
        done = true;
        break;
      }
    }
    i = end;
  }
  info->skip_flags = flags;
  info->skip_depth = depth;
  *at = i;
  return done;
}

// Skips bytes of a string from data[*at, n). True once its closing quote is consumed.
bool SkipStringBytes(JsonParseInfo* info, const char* data, size_t* at, size_t n) {
  size_t i = *at;
  bool escaped = info->skip_flags & kSkipEscaped;
  bool done = false;
  while (i < n) {
    if (escaped) {
      escaped = false;
      ++i;
      continue;
    }
    i = NextQuoteOrBackslash(data, i, n);
    if (i == n) break;
    if (data[i++] == '"') {
      done = true;
      break;
    }
    escaped = true;
  }
  info->skip_flags = kSkipInString | (escaped ? kSkipEscaped : 0);
  *at = i;
  return done;
}

void StartText(JsonParseInfo* info) {
  info->token_length = 0;
  info->escape_length = 0;
  info->carry_count = 0;
  info->carry_need = 0;
}

// The key's length as a text: a zero byte read into it (in this piece or an earlier one) ends
// it for the table.
void EndKey(JsonParseInfo* info) {
  info->key_length = uint32_t(strnlen(info->key, QUV_QON_JSON_KEY_SIZE));
}

void StartKey(JsonParseInfo* info) {
  info->key[0] = '\0';
  info->key_length = 0;
  StartText(info);
}

// At the colon after a key, with the key's entry (-1 when the table does not list it): the
// key's event when listed. The next state, or a negative callback result.
int32_t KeyChecked(JsonParseInfo* info, int32_t index, int32_t descend) {
  info->matched = index < 0 ? 0 : 1;
  if (!info->matched) return kAfterValue;  // its value is skipped there
  info->entry_index[info->depth] = index;
  info->descend = descend;
  const int32_t r =
      Call(info, QUV_QON_JSON_EVENT_KEY, index, info->key, nullptr, info->array_index[info->depth]);
  if (r < 0) return r;
  ClearValue(info);
  return kValue;
}

int32_t Colon(JsonParseInfo* info) {
  int32_t index = -1;
  int32_t descend = 0;
  Check(info, kTypeObject, &index, &descend);
  return KeyChecked(info, index, descend);
}

// Number characters read (the first included), kept up to the limit.
void AppendNumber(JsonParseInfo* info, const char* p, size_t length) {
  const size_t room = QUV_QON_JSON_NUMBER_MAX - info->token_length;
  const size_t take = length < room ? length : room;
  quv::qon::text::CopyShort(info->value.text + info->token_length, p, take);
  info->token_length += uint32_t(take);
}

size_t SkipSpace(const char* data, size_t i, size_t n) {
  while (i < n && uint8_t(data[i]) <= ' ') ++i;
  return i;
}

// Bytes that an object's kAfterValue state does more with than pass over.
constexpr auto kAfterValueStops = [] {
  struct Table {
    bool c[256] = {};
  } t;
  const char stops[] = {',', '}', '"', '{', '['};
  for (const char c : stops) t.c[uint8_t(c)] = true;
  return t;
}();

// Goes on skipping the container begun, within this piece. 0, or a negative callback result;
// *state is what follows the container once its end has been read.
int32_t SkipInPiece(JsonParseInfo* info, const char* data, size_t* at, size_t n, int32_t* state) {
  if (!SkipContainerBytes(info, data, at, n)) return 0;
  const int32_t r = EndSkip(info);
  if (r < 0) return r;
  *state = r;
  return 0;
}

// A literal whose first letter is at data[i], read whole in this piece as the state machine
// reads it letter by letter: the value is reported once all but its last letter match, and the
// first letter that does not match is read again as what follows a value. False when the
// piece ends first (nothing is then consumed). 0, or a negative callback result, in *r.
bool ReadLiteral(JsonParseInfo* info, const char* data, size_t* at, size_t n, int32_t* r) {
  const size_t i = *at;
  const auto c = uint8_t(data[i]);
  const int32_t type = c == 't'   ? QUV_QON_JSON_TYPE_TRUE
                       : c == 'f' ? QUV_QON_JSON_TYPE_FALSE
                                  : QUV_QON_JSON_TYPE_NULL;
  const char* literal = LiteralText(type);
  const size_t last = LiteralLast(type);
  if (n - i < last) return false;
  info->value.type = type;
  info->value.text[0] = '\0';
  size_t k = 1;
  while (k < last && data[i + k] == literal[k]) ++k;
  info->token_length = uint32_t(k);
  *r = k == last ? SendValue(info) : 0;
  *at = i + k;
  return true;
}

// The members of an object as servers write them, read straight through: from just after the
// opening quote of a key, as long as each step (key, colon, value, what follows it, the next
// key's quote) lies whole in this piece. Each step is the state machine's own and leaves the
// state it would; where one does not fit, or the object is left for an array, the machine goes
// on from the state reached. 0, or a negative callback result.
int32_t ReadMembers(JsonParseInfo* info, const char* data, size_t* at, size_t n, int32_t* state) {
  size_t i = *at;
  int32_t r = 0;
  KeyLevel key_level = {nullptr, nullptr};
  uint32_t key_depth = QUV_QON_JSON_LEVELS;  // none yet
  for (;;) {
    if (!ReadWholeKey(info, data, &i, n)) {
      break;
    }
    info->key_length = info->token_length;  // a plain key holds no zero byte
    *state = kColon;
    i = SkipSpace(data, i, n);
    if (i == n || data[i] != ':') break;
    if (info->root != 0) {
      r = Colon(info);
    } else {  // the level is looked up once for the keys of each depth
      if (info->depth != key_depth) {
        key_level = CurrentKeyLevel(info);
        key_depth = info->depth;
      }
      const int32_t index = FindKey(key_level, info->key, info->key_length);
      r = KeyChecked(info, index, index < 0 ? 0 : key_level.level[index].descend);
    }
    if (r < 0) break;
    *state = r;
    r = 0;
    i = SkipSpace(data, i + 1, n);
    if (i == n) break;
    if (*state == kValue) {
      const auto c = uint8_t(data[i]);
      if (c == '"') {
        info->value.type = QUV_QON_JSON_TYPE_STRING;
        StartText(info);
        *state = kString;
        ++i;
        if (!ReadWholeString(info, data, &i, n)) {
          break;
        }
        r = SendValue(info);
      } else if ((c >= '0' && c <= '9') || c == '-') {
        size_t j = i + 1;
        while (j < n && IsNumberChar(uint8_t(data[j]))) ++j;
        if (j == n) break;  // the number may go on in the next piece
        info->value.type = QUV_QON_JSON_TYPE_NUMBER;
        info->token_length = 0;
        AppendNumber(info, data + i, j - i);
        info->value.text[info->token_length] = '\0';
        i = j;
        r = SendValue(info);
      } else if (c == 't' || c == 'f' || c == 'n') {
        if (!ReadLiteral(info, data, &i, n, &r)) break;
      } else if (c == '{') {
        r = ObjectStart(info);
        if (r < 0) break;
        *state = r;
        r = 0;
        ++i;
        if (*state == kSkipContainer) {
          r = SkipInPiece(info, data, &i, n, state);
          if (r < 0 || *state != kAfterValue) break;
        } else {
          if (*state != kKeyExpected) break;
          i = SkipSpace(data, i, n);
          if (i == n || data[i] != '"') break;
          StartKey(info);
          *state = kKey;
          ++i;
          continue;
        }
      } else {
        break;  // an array, or no value: the state machine's
      }
      if (r < 0) break;
      *state = kAfterValue;
    }
    // What follows a value, or the value of a member that the table does not list.
    bool next_key = false;
    while (!next_key && !InArray(info)) {
      while (i < n && !kAfterValueStops.c[uint8_t(data[i])]) ++i;
      if (i == n) break;
      const auto c = uint8_t(data[i++]);
      if (c == ',') {
        *state = kKeyExpected;
        i = SkipSpace(data, i, n);
        if (i == n || data[i] != '"') break;
        StartKey(info);
        *state = kKey;
        ++i;
        next_key = true;
      } else if (c == '}') {
        info->matched = 1;
        r = CloseLevel(info, QUV_QON_JSON_EVENT_OBJECT_END);
        if (r < 0) break;
        *state = r;
        r = 0;
        if (*state != kAfterValue) break;
      } else if (c == '"') {
        info->skip_flags = kSkipInString;
        info->skip_return = kAfterValue;
        *state = kSkipString;
        if (!SkipStringBytes(info, data, &i, n)) break;
        info->skip_flags = 0;
        *state = kAfterValue;
      } else {  // an object or array skipped whole
        *state = SkipContainer(info, kSkipEndValue);
        r = SkipInPiece(info, data, &i, n, state);
        if (r < 0 || *state != kAfterValue) break;
      }
    }
    if (!next_key) break;
  }
  *at = i;
  return r;
}

}  // namespace

extern "C" int32_t _quvQonJsonParseDefCheck(const JsonDef* def, uint32_t depth, int32_t root,
                                            int32_t type, const char* key, int32_t* index,
                                            int32_t* descend) {
  *index = -1;
  *descend = 0;
  if (def == nullptr || depth >= def->num || def->list[depth] == nullptr) return 0;
  const JsonDefElm* level = def->list[depth];
  int32_t k = 0;
  if (root == 1) {
    while (!IsEnd(level[k]) && level[k].key != nullptr) ++k;
  } else if (type == kTypeArray) {
    while (!IsEnd(level[k]) && level[k].kind != QUV_QON_JSON_DEF_ELEMENT) ++k;
  } else {
    if (key == nullptr) return 0;
    k = FindMember(level, key);
  }
  if (IsEnd(level[k])) return 0;
  *index = k;
  *descend = level[k].descend;
  return 1;
}

extern "C" int32_t quvQonJsonParseInit(JsonParseInfo* info, const JsonDef* def,
                                       JsonParseCallback callback, void* user) {
  if (info == nullptr) return kQuvQonUtilErrorInvalidArgument;
  // The state between pieces is cleared; the key and value buffers only hold empty texts, since
  // nothing is read from them beyond what has been written.
  auto* bytes = reinterpret_cast<unsigned char*>(info);
  std::memset(bytes + offsetof(JsonParseInfo, depth), 0,
              offsetof(JsonParseInfo, key_index) - offsetof(JsonParseInfo, depth));
  info->key[0] = '\0';
  ClearValue(info);
  for (JsonKeyIndex& ki : info->key_index) ki.level = nullptr;
  info->def = def;
  info->callback = callback;
  info->user = user;
  info->root = 1;
  return 0;
}

extern "C" int32_t quvQonJsonParse(JsonParseInfo* info, const char* text, int64_t length) {
  if (length <= 0) return 0;
  if (info == nullptr || text == nullptr) return kQuvQonUtilErrorInvalidArgument;
  const size_t n = size_t(length);
  size_t i = 0;
  int32_t state = info->state;
  int32_t r = 0;
  while (i < n) {
    if (state < kIdleStates && state != kKey) {
      // Between tokens: white space and control bytes, which every waiting state passes over.
      while (uint8_t(text[i]) <= ' ') {
        if (++i == n) goto done;
      }
    }
    const auto c = uint8_t(text[i]);
    switch (state) {
      case kStart:
        if (c == '"') {
          state = kKeyExpected;
        } else if (c == '[') {
          info->array_index[info->depth] = 0;
          state = kArray;
        } else if (c == '{') {
          info->array_index[info->depth] = -1;
          state = kObject;
        } else {
          ++i;
        }
        break;
      case kObject:
      case kArray:
        if (c != (state == kObject ? '{' : '[')) {
          ++i;
          break;
        }
        r = state == kObject ? ObjectStart(info) : ArrayStart(info);
        if (r < 0) goto out;
        state = r;
        ++i;
        break;
      case kCloseObject:
      case kCloseArray:
        if (c != (state == kCloseObject ? '}' : ']')) {
          ++i;
          break;
        }
        r = CloseLevel(info, state == kCloseObject ? QUV_QON_JSON_EVENT_OBJECT_END
                                                   : QUV_QON_JSON_EVENT_ARRAY_END);
        if (r < 0) goto out;
        state = r;
        ++i;
        break;
      case kKeyExpected:
        if (c == '}' && !InArray(info)) {
          state = kCloseObject;
        } else if (c == ']' && InArray(info)) {
          state = kCloseArray;
        } else {
          ++i;
          if (c == '"') {
            StartKey(info);
            state = kKey;
            r = ReadMembers(info, text, &i, n, &state);
            if (r < 0) goto out;
          }
        }
        break;
      case kKey: {
        if (ReadPlainKey(info, text, &i, n)) {
          EndKey(info);
          state = kColon;
          break;
        }
        Text t{info, info->key, QUV_QON_JSON_KEY_MAX};
        const TextEnd end = ReadText(t, text, &i, n);
        if (end != TextEnd::kMore) EndKey(info);
        if (end == TextEnd::kEnd) {
          state = kColon;
        } else if (end == TextEnd::kCut) {
          info->skip_return = kColon;
          state = kSkipString;
        }
        break;
      }
      case kColon:
        if (c == ':') {
          r = Colon(info);
          if (r < 0) goto out;
          state = r;
        }
        ++i;
        break;
      case kValue:
        if (c == '{') {
          state = kObject;
        } else if (c == '[') {
          state = kArray;
        } else if (c == '}' && !InArray(info)) {
          state = kCloseObject;
        } else if (c == ']' && InArray(info)) {
          state = kCloseArray;
        } else {
          ++i;
          if (c == 't' || c == 'f' || c == 'n') {
            info->value.type = c == 't'   ? QUV_QON_JSON_TYPE_TRUE
                               : c == 'f' ? QUV_QON_JSON_TYPE_FALSE
                                          : QUV_QON_JSON_TYPE_NULL;
            info->value.text[0] = '\0';
            info->token_length = 1;
            state = kLiteral;
          } else if ((c >= '0' && c <= '9') || c == '-') {
            info->value.type = QUV_QON_JSON_TYPE_NUMBER;
            info->value.text[0] = char(c);
            info->token_length = 1;
            state = kNumber;
          } else if (c == '"') {
            info->value.type = QUV_QON_JSON_TYPE_STRING;
            StartText(info);
            state = kString;
          }
        }
        break;
      case kAfterValue:
        if (c == '}' && !InArray(info)) {
          info->matched = 1;
          state = kCloseObject;
        } else if (c == ']' && InArray(info)) {
          info->matched = 1;
          state = kCloseArray;
        } else {
          ++i;
          if (c == ',') {
            if (InArray(info)) {
              ClearValue(info);
              ++info->array_index[info->depth];
              state = kValue;
            } else {
              state = kKeyExpected;
            }
          } else if (c == '"') {
            info->skip_flags = kSkipInString;
            info->skip_return = kAfterValue;
            state = kSkipString;
          } else if (c == '{' || c == '[') {
            state = SkipContainer(info, kSkipEndValue);
          }
        }
        break;
      case kLiteral: {
        const char* literal = LiteralText(info->value.type);
        const auto last = uint32_t(LiteralLast(info->value.type));
        if (c != uint8_t(literal[info->token_length])) {
          state = kAfterValue;  // no value; the byte is read again there
          break;
        }
        ++i;
        if (++info->token_length == last) {
          r = SendValue(info);
          if (r < 0) goto out;
          state = kAfterValue;  // its last letter is skipped there
        }
        break;
      }
      case kNumber: {
        size_t j = i;
        while (j < n && IsNumberChar(uint8_t(text[j]))) ++j;
        AppendNumber(info, text + i, j - i);
        i = j;
        if (i == n) break;
        info->value.text[info->token_length] = '\0';
        r = SendValue(info);
        if (r < 0) goto out;
        state = kAfterValue;
        break;
      }
      case kString: {
        if (ReadPlainString(info, text, &i, n)) {
          r = SendValue(info);
          if (r < 0) goto out;
          state = kAfterValue;
          break;
        }
        Text t{info, info->value.text, QUV_QON_JSON_STRING_MAX};
        const TextEnd end = ReadText(t, text, &i, n);
        if (end == TextEnd::kMore) break;
        r = SendValue(info);
        if (r < 0) goto out;
        if (end == TextEnd::kEnd) {
          state = kAfterValue;
        } else {
          info->skip_return = kAfterValue;
          state = kSkipString;
        }
        break;
      }
      case kSkipContainer:
        if (SkipContainerBytes(info, text, &i, n)) {
          r = EndSkip(info);
          if (r < 0) goto out;
          state = r;
        }
        break;
      case kSkipString:
        if (SkipStringBytes(info, text, &i, n)) {
          info->skip_flags = 0;
          state = info->skip_return;
        }
        break;
      default:  // a context that was never initialised, or overwritten
        state = kStart;
        break;
    }
  }
done:
  r = 0;
out:
  info->state = state;
  return r;
}
