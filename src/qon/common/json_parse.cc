#include <cstring>

#include "qon/common/quv_qon_json_parse.h"
#include "qon/common/text_reader.h"

namespace {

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

// The common case of a key or string: the rest of it is plain ASCII, fits, and ends in this
// piece. Then it is copied, terminated, its closing quote consumed, and the answer is true;
// otherwise nothing is done.
bool ReadPlainText(JsonParseInfo* info, char* buf, size_t limit, const char* data, size_t* at,
                   size_t n) {
  if (info->escape_length != 0 || info->carry_count != 0) return false;
  const size_t i = *at;
  const size_t room = limit - info->token_length;
  const size_t stop = n - i <= room ? n : i + room + 1;  // the quote may follow the room
  size_t j = i;
  while (j + 8 <= stop) {
    const uint64_t w = quv::qon::text::LoadWord(data + j);
    const uint64_t special = quv::qon::text::BytesEqual(w, '"') |
                             quv::qon::text::BytesEqual(w, '\\') |
                             quv::qon::text::BytesEqual(w, 0) | (w & 0x8080808080808080);
    if (special != 0) {
      j += quv::qon::text::FirstMarked(special);
      break;
    }
    j += 8;
  }
  while (j < stop && kPlainText.c[uint8_t(data[j])]) ++j;
  if (j == stop || data[j] != '"' || j - i > room) return false;
  quv::qon::text::CopyShort(buf + info->token_length, data + i, j - i);
  info->token_length += uint32_t(j - i);
  buf[info->token_length] = '\0';
  *at = j + 1;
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

// A name in short: its first letter lower-cased, its length and a mark; 0 for a name longer than
// any key.
uint16_t Sign(const char* name, size_t length) {
  if (length > QUV_QON_JSON_KEY_MAX) return 0;
  return uint16_t(0x8000 | length << 8 | quv::qon::text::AsciiLower(uint8_t(name[0])));
}

uint32_t Bucket(uint16_t sign) {
  return (uint32_t(sign) * 0x9E3779B1u) >> (32 - 6);  // QUV_QON_JSON_KEY_INDEX_BUCKETS = 64
}
static_assert(QUV_QON_JSON_KEY_INDEX_BUCKETS == 64);
constexpr uint8_t kBucketShared = 0xFF;

void BuildKeyIndex(JsonKeyIndex& ki, const JsonDefElm* level) {
  ki.level = level;
  ki.count = 0;
  ki.complete = 0;
  std::memset(ki.sign, 0, sizeof ki.sign);
  std::memset(ki.bucket, 0, sizeof ki.bucket);
  for (; ki.count < QUV_QON_JSON_KEY_INDEX_ENTRIES; ++ki.count) {
    const JsonDefElm& e = level[ki.count];
    if (IsEnd(e)) {
      ki.complete = 1;
      return;
    }
    if (e.kind != QUV_QON_JSON_DEF_MEMBER || e.key == nullptr) continue;
    const uint16_t sign = Sign(e.key, std::strlen(e.key));
    if (sign == 0) continue;
    ki.sign[ki.count] = sign;
    uint8_t& b = ki.bucket[Bucket(sign)];
    b = b == 0 ? uint8_t(ki.count + 1) : kBucketShared;
  }
}

// Whether the `length` bytes of a name and of the key are equal without regard to case.
bool SameName(const char* name, const char* key, size_t length) {
  if (length >= 8) return quv::qon::text::EqualsIgnoringCaseN(name, key, length);
  for (size_t k = 0; k < length; ++k) {
    if (name[k] != key[k] && quv::qon::text::AsciiLower(uint8_t(name[k])) !=
                                 quv::qon::text::AsciiLower(uint8_t(key[k]))) {
      return false;
    }
  }
  return true;
}

// The first described entry of the level whose name is the key, or ki.count.
uint32_t FindIndexed(const JsonKeyIndex& ki, const JsonDefElm* level, const char* key,
                     uint32_t length) {
  const uint16_t sign = Sign(key, length);
  const uint8_t b = ki.bucket[Bucket(sign)];
  if (b == 0) return ki.count;
  if (b != kBucketShared) {
    const uint32_t at = b - 1u;
    return ki.sign[at] == sign && SameName(level[at].key, key, length) ? at : ki.count;
  }
  for (uint32_t at = 0; at < ki.count; ++at) {
    if (ki.sign[at] == sign && SameName(level[at].key, key, length)) return at;
  }
  return ki.count;
}

// The definition check of a key at the current depth (outside the root), through the level's
// names in short.
int32_t CheckKey(JsonParseInfo* info, int32_t* index, int32_t* descend) {
  *index = -1;
  *descend = 0;
  const JsonDef* def = info->def;
  const uint32_t depth = info->depth;
  if (def == nullptr || depth >= def->num || def->list[depth] == nullptr) return 0;
  const JsonDefElm* level = def->list[depth];
  JsonKeyIndex& ki = info->key_index[depth % QUV_QON_JSON_KEY_INDEX_SLOTS];
  if (ki.level != level) BuildKeyIndex(ki, level);
  uint32_t k = FindIndexed(ki, level, info->key, info->key_length);
  if (k == ki.count) {
    if (ki.complete) return 0;
    k += uint32_t(FindMember(level + k, info->key));  // beyond the entries in short
    if (IsEnd(level[k])) return 0;
  }
  *index = int32_t(k);
  *descend = level[k].descend;
  return 1;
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

// Skips bytes of a container from data[*at, n). True once its closing bracket is consumed.
bool SkipContainerBytes(JsonParseInfo* info, const char* data, size_t* at, size_t n) {
  size_t i = *at;
  uint32_t flags = info->skip_flags;
  uint32_t depth = info->skip_depth;
  bool done = false;
  while (i < n) {
    const uint8_t cls = kClasses.c[uint8_t(data[i++])];
    if (flags & kSkipInString) {
      if (flags & kSkipEscaped) {
        flags = kSkipInString;
      } else if (cls == kBackslash) {
        flags = kSkipInString | kSkipEscaped;
      } else if (cls == kQuote) {
        flags = 0;
      }
      continue;
    }
    if (cls == kQuote) {
      flags = kSkipInString;
    } else if (cls == kOpen) {
      ++depth;
    } else if (cls == kClose && --depth == 0) {
      done = true;
      break;
    }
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
    const char c = data[i++];
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      done = true;
      break;
    }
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

// At the colon after a key: the key's event when the table lists it. The next state, or a
// negative callback result.
int32_t Colon(JsonParseInfo* info) {
  int32_t index = -1;
  int32_t descend = 0;
  info->matched = Check(info, kTypeObject, &index, &descend);
  if (!info->matched) return kAfterValue;  // its value is skipped there
  info->entry_index[info->depth] = index;
  info->descend = descend;
  const int32_t r =
      Call(info, QUV_QON_JSON_EVENT_KEY, index, info->key, nullptr, info->array_index[info->depth]);
  if (r < 0) return r;
  ClearValue(info);
  return kValue;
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

// The members of an object as servers write them, read straight through: from just after the
// opening quote of a key, as long as each step (key, colon, a string or number value, comma,
// next quote) lies whole in this piece. Each step is the state machine's own; where one does
// not fit, the machine goes on from the state reached. 0, or a negative callback result.
int32_t ReadMembers(JsonParseInfo* info, const char* data, size_t* at, size_t n, int32_t* state) {
  size_t i = *at;
  int32_t r = 0;
  for (;;) {
    if (!ReadPlainText(info, info->key, QUV_QON_JSON_KEY_MAX, data, &i, n)) break;
    EndKey(info);
    *state = kColon;
    i = SkipSpace(data, i, n);
    if (i == n || data[i] != ':') break;
    r = Colon(info);
    if (r < 0) break;
    *state = r;
    r = 0;
    ++i;
    if (*state != kValue) break;
    i = SkipSpace(data, i, n);
    if (i == n) break;
    const auto c = uint8_t(data[i]);
    if (c == '"') {
      info->value.type = QUV_QON_JSON_TYPE_STRING;
      StartText(info);
      *state = kString;
      ++i;
      if (!ReadPlainText(info, info->value.text, QUV_QON_JSON_STRING_MAX, data, &i, n)) break;
    } else if ((c >= '0' && c <= '9') || c == '-') {
      size_t j = i + 1;
      while (j < n && IsNumberChar(uint8_t(data[j]))) ++j;
      if (j == n) break;  // the number may go on in the next piece
      info->value.type = QUV_QON_JSON_TYPE_NUMBER;
      info->token_length = 0;
      AppendNumber(info, data + i, j - i);
      info->value.text[info->token_length] = '\0';
      i = j;
    } else {
      break;
    }
    r = SendValue(info);
    if (r < 0) break;
    *state = kAfterValue;
    i = SkipSpace(data, i, n);
    if (i == n || data[i] != ',' || InArray(info)) break;
    *state = kKeyExpected;
    i = SkipSpace(data, i + 1, n);
    if (i == n || data[i] != '"') break;
    StartKey(info);
    *state = kKey;
    ++i;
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
  std::memset(info, 0, sizeof *info);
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
        if (ReadPlainText(info, info->key, QUV_QON_JSON_KEY_MAX, text, &i, n)) {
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
        const uint32_t last = uint32_t(std::strlen(literal)) - 1;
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
        if (ReadPlainText(info, info->value.text, QUV_QON_JSON_STRING_MAX, text, &i, n)) {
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
