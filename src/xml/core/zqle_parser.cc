/*
 * Push tokenizer for XML that takes a document in pieces of any size and turns it into start, end,
 * text, reference and skipped-markup events. Parse feeds each piece to scan, which calls the
 * scanner for the current scanState. Every scanner reads chunk_ from pos_, keeps whatever it has
 * collected in zQleParseState, and returns kZQOk to go on, kZQNeedMoreData when the piece is used
 * up, or an error. Open elements are kept on zQleContextStack. zQleXMLParser turns the on* hooks
 * into handler calls, and SaveContext/Resume park a whole document's state in a slot.
 */
#include "xml/core/zqle_parser.h"

#include <cstring>
#include <new>

namespace {

// Where the tokenizer stands inside the current token.
enum ScanState : int32_t {
  kStNew = 0,
  kStDoctype = 3,
  kStStartName = 5,
  kStAttrWait = 8,
  kStAttrEq = 9,
  kStAttrQuote = 10,
  kStAttrName = 11,
  kStAttrValue = 12,
  kStAttrAfter = 13,
  kStSlash = 15,
  kStEndName = 18,
  kStEndGt = 19,
  kStChars = 21,
  kStComment = 23,
  kStPI = 25,
  kStCdata = 27,
  kStBang = 28,
  kStLt = 29,
  kStBetween = 30,
  kStRef = 31,
};

// Starting capacity of the name, entity and scratch buffers; DataReserve grows them through
// expandBuffer as needed.
constexpr int kSmallBuffer = 20;
// Starting bytes for the packed names of open elements.
constexpr int kStackNames = 128;
// Starting number of element offsets; push doubles this whenever the stack is full.
constexpr int kStackDepth = 16;

// Four parallel tables indexed by entity kind 0 to 4: the name, its length, the one byte it stands
// for, and the length of the whole reference including "&" and ";" (for example "amp" is 3 bytes
// and "&amp;" is 5).
constexpr const char* kEntityNames[] = {"amp", "quot", "lt", "gt", "apos"};
constexpr int kEntityNameLengths[] = {3, 4, 2, 2, 4};
constexpr char kEntityReplacement[] = {'&', '"', '<', '>', '\''};
constexpr int kEntityReferenceLengths[] = {5, 6, 4, 4, 6};

// The UTF-8 byte-order mark, and zQleParseState::markRead once the document's start is read.
constexpr char kMark[] = "\xEF\xBB\xBF";
// While the start is undecided, markRead counts how many mark bytes have matched so far (0 to 3).
constexpr int32_t kMarkLength = 3;
constexpr int32_t kMarkDecided = -1;

inline bool IsWs(unsigned char c) {
  // The class table marks tab, LF, CR and space as white space, so exactly these four bytes count.
  return zQleUTF8Table[c] == kUtf8ClassWhiteSpace;
}

// A set of bytes, as a table for the scanning loops.
struct ByteSet {
  // True for each byte listed in the constructor's string. Being constexpr, the tables are built
  // at compile time.
  bool stop[256];
  explicit constexpr ByteSet(const char* bytes) : stop{} {
    for (const char* b = bytes; *b != '\0'; ++b) stop[static_cast<uint8_t>(*b)] = true;
  }
};
constexpr ByteSet kNameStops(" \t\n\r/>");     // end an element name
constexpr ByteSet kAttrNameStops(" \t\n\r=");  // end an attribute name

// On failure, data is null and capacity is 0, so DataFree and the null checks in Reset see a
// consistent empty buffer.
zQResult DataInit(zQledataStruct_t& d, int capacity) {
  d.data = static_cast<char*>(zQleMemAlloc(static_cast<unsigned int>(capacity)));
  d.length = 0;
  d.capacity = d.data != nullptr ? capacity : 0;
  return d.data != nullptr ? kZQOk : kZQOutOfMemory;
}

void DataFree(zQledataStruct_t& d) {
  // Resetting every field lets Reset notice the null data and allocate the buffer again.
  zQleMemFree(d.data);
  d = {};
}

// Room for `extra` more bytes and a terminator.
inline zQResult DataReserve(zQledataStruct_t& d, int extra) {
  // Checked in 64 bits so that length + extra + 1 cannot wrap the int sums in the loop below. The
  // loop keeps growing until capacity > length + extra, which leaves one byte free for a
  // terminator.
  if (int64_t{d.length} + extra + 1 >= INT32_MAX) return kZQOutOfMemory;
  while (d.length + extra >= d.capacity) {
    if (zQleParserUtils::expandBuffer(&d.data, &d.capacity, 0) != kZQOk) return kZQOutOfMemory;
  }
  return kZQOk;
}

inline zQResult DataAppend(zQledataStruct_t& d, const char* bytes, int n) {
  // A zero or negative count appends nothing and writes no terminator.
  if (n <= 0) return kZQOk;
  if (DataReserve(d, n) != kZQOk) return kZQOutOfMemory;
  std::memcpy(d.data + d.length, bytes, static_cast<size_t>(n));
  d.length += n;
  return kZQOk;
}

// Returns the table index 0 to 4, or -1 for any other name. The length is compared first, so
// memcmp never reads past name; "lt" with length 2 gives 2.
int BuiltInEntity(const char* name, int length) {
  for (int k = 0; k < 5; ++k) {
    if (length == kEntityNameLengths[k] &&
        std::memcmp(name, kEntityNames[k], static_cast<size_t>(length)) == 0) {
      return k;
    }
  }
  return -1;
}

// Converts the number of a character reference ("#65" or "#x41").
zQResult CharRefValue(const char* name, int length, int* value) {
  // name[0] is the '#', and only a lowercase 'x' selects hex: "#x41" passes "41" (count 2) as hex,
  // and "#65" passes "65" as decimal. A bare "#" or "#x" gives a count of 0, which the helpers
  // refuse with kZQUnexpectedEnd.
  if (length >= 2 && name[1] == 'x') {
    return zQleUTF8Utils::GetHexInteger(value, name + 2, static_cast<unsigned int>(length - 2));
  }
  return zQleUTF8Utils::GetDecimalInteger(value, name + 1, static_cast<unsigned int>(length - 1));
}

// Appends what an attribute value holds for the reference at `amp` ("&", `nameLength` bytes of
// name, ";"): a built-in entity's one byte, a character reference's UTF-8 bytes, any other name
// as written with "&" and ";". kZQInvalidCharRef when a character reference is no character.
zQResult AppendAttributeReference(zQledataStruct_t& out, const char* amp, int32_t nameLength) {
  const char* name = amp + 1;
  const int kind = BuiltInEntity(name, nameLength);
  // For example, "&lt;" becomes the single byte '<'.
  if (kind >= 0) return DataAppend(out, &kEntityReplacement[kind], 1);
  // An empty name ("&;") or a non-numeric name is copied unchanged: nameLength + 2 bytes, so
  // "&foo;" stays 5 bytes.
  if (nameLength == 0 || name[0] != '#') return DataAppend(out, amp, nameLength + 2);
  int value = 0;
  if (CharRefValue(name, nameLength, &value) != kZQOk ||
      !zQleUTF8Utils::IsValidUnicodeXMLCharacter(static_cast<unsigned long>(value))) {
    return kZQInvalidCharRef;
  }
  // UnicodeToUTF8Char writes at most 4 bytes, since mask stops at index 4.
  unsigned char bytes[4];
  const int count = zQleUTF8Utils::UnicodeToUTF8Char(bytes, static_cast<unsigned long>(value));
  return DataAppend(out, reinterpret_cast<const char*>(bytes), count);
}

// After a byte breaks a partial terminator match, the longest tail of the matched bytes and
// that byte which is still a prefix of the terminator.
int Fallback(const char* term, int matched, char c) {
  // Tries the longest candidate first. For example, with term "]]>", matched 2 and c ']': term[1]
  // is ']' and term[0] equals term[1], so 2 is returned and "]]]>" still closes. With term "-->",
  // matched 1 and c 'x', no k fits, so 0.
  for (int k = matched; k >= 1; --k) {
    if (term[k - 1] == c &&
        std::memcmp(term, term + (matched + 1 - k), static_cast<size_t>(k - 1)) == 0) {
      return k;
    }
  }
  return 0;
}

}  // namespace

// ---- byte classes ----

namespace {
// Builds the class of every byte at compile time: ranges first, then each byte listed in kMarks
// overwrites its range class, and 0x7F is set last. Bytes not covered by either keep class 0.
struct Utf8Table {
  uint8_t v[256];
  constexpr Utf8Table() : v{} {
    for (int c = 0; c < 256; ++c) {
      uint8_t k = 0;
      if (c >= 'A' && c <= 'Z')
        k = 37;
      else if (c >= 'a' && c <= 'z')
        k = 37;
      else if (c >= '0' && c <= '9')
        k = 25;
      else if (c >= 0x80 && c <= 0xBF)
        k = 8;
      else if (c >= 0xC0 && c <= 0xDF)
        k = 5;
      else if (c >= 0xE0 && c <= 0xEF)
        k = 6;
      else if (c >= 0xF0 && c <= 0xF7)
        k = 7;
      else if (c >= 0xF8 && c <= 0xFB)
        k = 39;
      else if (c >= 0xFC)
        k = 40;
      v[c] = k;
    }
    constexpr struct {
      const char* bytes;
      uint8_t klass;
    } kMarks[] = {{"\t\n\r ", kUtf8ClassWhiteSpace},
                  {"<", 2},
                  {"&", 3},
                  {"]", 4},
                  {">", 11},
                  {"\"", 12},
                  {"'", 13},
                  {"=", 14},
                  {"?", 15},
                  {"!", 16},
                  {"/", 17},
                  {";", 18},
                  {"#", 19},
                  {"[", 20},
                  {"_", 22},
                  {":", 23},
                  {"-", 27},
                  {"%", 30},
                  {"(", 31},
                  {")", 32},
                  {"*", 33},
                  {"+", 34},
                  {",", 35},
                  {"|", 36},
                  {".", 38},
                  {"$@\\^`{}~", 28}};
    for (const auto& m : kMarks) {
      for (const char* b = m.bytes; *b != '\0'; ++b) v[static_cast<uint8_t>(*b)] = m.klass;
    }
    v[0x7F] = 28;
  }
};
constexpr Utf8Table kUtf8Table;
}  // namespace

// The macros expand to the 256 entries kUtf8Table.v[0] through v[255], in order, so the exported
// table is a plain constant array.
const uint8_t zQleUTF8Table[256] = {
#define R(i) kUtf8Table.v[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) \
  R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

// ---- UTF-8 utilities ----

namespace {
constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr uint32_t kSurrogateFirst = 0xD800;
constexpr uint32_t kSurrogateLast = 0xDFFF;
constexpr uint32_t kNonCharacterFFFE = 0xFFFE;
constexpr uint32_t kNonCharacterFFFF = 0xFFFF;
}  // namespace

// Both are indexed by the length n of a UTF-8 sequence, 1 to 4 (index 0 is unused): mask[n] is the
// largest code point n bytes can hold, and mask_top[n] is the lead-byte prefix for that length.
const uint8_t zQleUTF8Utils::mask_top[5] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
const uint32_t zQleUTF8Utils::mask[5] = {0, 0x7F, 0x7FF, 0xFFFF, 0x10FFFF};

bool zQleUTF8Utils::IsValidUnicodeXMLCharacter(unsigned long cp) {
  // Below 0x20, only tab, LF and CR are characters; above it, surrogates, 0xFFFE and 0xFFFF are
  // refused, and so is everything past 0x10FFFF.
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  if (cp >= kSurrogateFirst && cp <= kSurrogateLast) return false;
  if (cp == kNonCharacterFFFE || cp == kNonCharacterFFFF) return false;
  return cp <= kMaxCodePoint;
}

// Picks the shortest length whose mask holds cp, then fills continuation bytes from the end, six
// bits each. For example, 0xE9 needs 2 bytes: out[1] = 0x80 | 0x29 = 0xA9, cp becomes 3, and
// out[0] = 0xC0 | 3 = 0xC3. A code point above 0x10FFFF gives 0 bytes, and no terminator is
// written.
int zQleUTF8Utils::UnicodeToUTF8Char(unsigned char* out, unsigned long cp) {
  int n = 0;
  for (int k = 1; k <= 4; ++k) {
    if (cp <= mask[k]) {
      n = k;
      break;
    }
  }
  if (n == 0) return 0;
  if (n == 1) {
    out[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  for (int i = n - 1; i > 0; --i) {
    out[i] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  out[0] = static_cast<unsigned char>(mask_top[n] | cp);
  return n;
}

// Writes into the array *buffer points at, which needs room for 4 bytes plus a terminator; the
// pointer itself is not moved. On a refusal, an empty string is written and *length is set to 0.
zQResult zQleUTF8Utils::ResolveCharRef(int codePoint, unsigned char** buffer, int* length) {
  if (codePoint < 0 || !IsValidUnicodeXMLCharacter(static_cast<unsigned long>(codePoint))) {
    (*buffer)[0] = 0;
    *length = 0;
    return kZQCharOutOfRange;
  }
  *length = UnicodeToUTF8Char(*buffer, static_cast<unsigned long>(codePoint));
  (*buffer)[*length] = 0;
  return kZQOk;
}

// *value is left untouched on every error. Leading zeros are accepted, so "0065" gives 65, while
// "1114112" stops with kZQInvalidCharRef because 1114112 > 0x10FFFF.
zQResult zQleUTF8Utils::GetDecimalInteger(int* value, const char* digits, unsigned int count) {
  if (count == 0) return kZQUnexpectedEnd;
  uint32_t v = 0;
  for (unsigned int i = 0; i < count; ++i) {
    const char c = digits[i];
    if (c < '0' || c > '9') return kZQBadDecimal;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Stops before the value can wrap: nothing above 0x10FFFF is a character.
    if (v > kMaxCodePoint) return kZQInvalidCharRef;
  }
  *value = static_cast<int>(v);
  return kZQOk;
}

// Upper- and lowercase digits both count. "110000" passes the limit on its last digit and gives
// kZQInvalidCharRef, and *value is left untouched on any error.
zQResult zQleUTF8Utils::GetHexInteger(int* value, const char* digits, unsigned int count) {
  if (count == 0) return kZQUnexpectedEnd;
  uint32_t v = 0;
  for (unsigned int i = 0; i < count; ++i) {
    const char c = digits[i];
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<uint32_t>(c - 'A' + 10);
    else
      return kZQBadHex;
    v = v * 16 + d;
    if (v > kMaxCodePoint) return kZQInvalidCharRef;
  }
  *value = static_cast<int>(v);
  return kZQOk;
}

// The table gives class 5, 6 and 7 to lead bytes 0xC0–0xDF, 0xE0–0xEF and 0xF0–0xF7, so seq is 2,
// 3 or 4, and each following byte must have class 8 (0x80–0xBF). A complete multibyte character is
// accepted as it stands. A single byte must be a letter, '_' or ':', and after the first character
// it may also be a digit, '-' or '.'. So "a-1" passes and "1a" fails.
bool zQleUTF8Utils::IsValidXMLName(const char* name, unsigned int length) {
  if (name == nullptr || length == 0) return false;
  unsigned int i = 0;
  bool first = true;
  while (i < length) {
    const uint8_t k = zQleUTF8Table[static_cast<uint8_t>(name[i])];
    int seq = k == 5 ? 2 : k == 6 ? 3 : k == 7 ? 4 : 1;
    if (seq > 1) {
      if (i + seq > length) return false;
      for (int j = 1; j < seq; ++j) {
        if (zQleUTF8Table[static_cast<uint8_t>(name[i + j])] != 8) return false;
      }
    } else if (!(k == 37 || k == 22 || k == 23 || (!first && (k == 25 || k == 27 || k == 38)))) {
      return false;
    }
    i += static_cast<unsigned int>(seq);
    first = false;
  }
  return true;
}

bool quv::zQle::util::isUTF8Bom(const char* text) {
  // Byte by byte: a text that differs early is not read further.
  return text != nullptr && text[0] == kMark[0] && text[1] == kMark[1] && text[2] == kMark[2];
}

// ---- open-element stack ----

zQResult zQleContextStack::Initialize() {
  // Names are packed into names_, each with its terminator, and offsets_[i] is where element i's
  // name starts.
  depth_ = 0;
  if (DataInit(names_, kStackNames) != kZQOk) return kZQOutOfMemory;
  offsets_ = static_cast<int32_t*>(zQleMemAlloc(kStackDepth * sizeof(int32_t)));
  if (offsets_ == nullptr) {
    // The names buffer is freed again when the offsets cannot be had, so a failed Initialize
    // leaves nothing allocated.
    DataFree(names_);
    return kZQOutOfMemory;
  }
  offsetCapacity_ = kStackDepth;
  return kZQOk;
}

void zQleContextStack::Destroy() {
  DataFree(names_);
  zQleMemFree(offsets_);
  offsets_ = nullptr;
  offsetCapacity_ = depth_ = 0;
}

// For example, push("a",1) followed by push("bc",2) leaves names "a\0bc\0", offsets [0,2] and
// length 5. A later pop sets the length back to 2.
zQResult zQleContextStack::push(const char* name, int length) {
  if (depth_ == offsetCapacity_) {
    // The limit keeps the doubled count times 4 bytes inside the range of unsigned int.
    if (offsetCapacity_ > INT32_MAX / 8) return kZQOutOfMemory;
    const int32_t grown = offsetCapacity_ * 2;
    auto* fresh = static_cast<int32_t*>(zQleMemAlloc(static_cast<unsigned int>(grown) * 4));
    if (fresh == nullptr) return kZQOutOfMemory;
    std::memcpy(fresh, offsets_, static_cast<size_t>(depth_) * sizeof(int32_t));
    zQleMemFree(offsets_);
    offsets_ = fresh;
    offsetCapacity_ = grown;
  }
  // Reserves the name plus its terminator before the offset is recorded, so a failure here leaves
  // the names untouched, although depth_ is not advanced either.
  if (DataReserve(names_, length + 1) != kZQOk) return kZQOutOfMemory;
  offsets_[depth_++] = names_.length;
  if (length > 0) std::memcpy(names_.data + names_.length, name, static_cast<size_t>(length));
  names_.length += length;
  names_.data[names_.length++] = '\0';
  return kZQOk;
}

void zQleContextStack::pop() {
  // Popping an empty stack does nothing.
  if (depth_ == 0) return;
  names_.length = offsets_[--depth_];
}

// ---- tokenizer ----

int zQleParser::EntityReferenceLength(int kind) {
  // Any kind outside 0 to 4 gives 0.
  return kind >= 0 && kind < 5 ? kEntityReferenceLengths[kind] : 0;
}

zQResult zQleParser::Initialize() {
  // Releases whatever an earlier use left, then sets the defaults: white space skipping on, and
  // entity resolution off both in text and in attributes.
  Destroy();
  st_ = {};
  st_.skipWhiteSpace = true;
  st_.resolveEntity = false;
  st_.resolveAttrEntity = false;
  return Reset();
}

// The stack was built with placement new, so its destructor runs explicitly before its block is
// freed. A half-read attribute goes back to its list before the list is destroyed; without a list,
// it is destroyed and freed on its own.
void zQleParser::releaseState(zQleParseState& s) {
  DataFree(s.name);
  DataFree(s.entity);
  DataFree(s.scratch);
  if (s.stack != nullptr) {
    s.stack->Destroy();
    s.stack->~zQleContextStack();
    zQleMemFree(s.stack);
    s.stack = nullptr;
  }
  if (s.attrs != nullptr) {
    if (s.attr != nullptr) s.attrs->releaseAttrObject(s.attr);
    s.attrs->Destroy();
    zQleMemFree(s.attrs);
    s.attrs = nullptr;
  } else if (s.attr != nullptr) {
    s.attr->Destroy();
    zQleMemFree(s.attr);
  }
  s.attr = nullptr;
}

zQResult zQleParser::Reset() {
  zQleParseState& s = st_;
  // Buffers, stack and attribute records are kept from document to document, so a parser
  // that has warmed up reads further documents without allocating.
  if (s.name.data == nullptr && DataInit(s.name, kSmallBuffer) != kZQOk) return kZQOutOfMemory;
  if (s.entity.data == nullptr && DataInit(s.entity, kSmallBuffer) != kZQOk) return kZQOutOfMemory;
  if (s.scratch.data == nullptr && DataInit(s.scratch, kSmallBuffer) != kZQOk) {
    return kZQOutOfMemory;
  }
  s.name.length = s.entity.length = s.scratch.length = 0;
  if (s.stack == nullptr) {
    // The stack's memory comes from zQleMemAlloc, so it is constructed in place; if Initialize
    // fails, it is torn down and freed so that the next Reset tries again.
    void* block = zQleMemAlloc(sizeof(zQleContextStack));
    if (block == nullptr) return kZQOutOfMemory;
    s.stack = ::new (block) zQleContextStack;
    if (s.stack->Initialize() != kZQOk) {
      s.stack->~zQleContextStack();
      zQleMemFree(block);
      s.stack = nullptr;
      return kZQOutOfMemory;
    }
  }
  s.stack->clear();
  if (s.attrs == nullptr) {
    s.attrs = static_cast<zQleAttrList*>(zQleMemAlloc(sizeof(zQleAttrList)));
    if (s.attrs == nullptr) return kZQOutOfMemory;
    if (s.attrs->Initialize() != kZQOk) {
      zQleMemFree(s.attrs);
      s.attrs = nullptr;
      return kZQOutOfMemory;
    }
  }
  // An attribute left half-read when the last document stopped is returned to the list.
  if (s.attr != nullptr) {
    s.attrs->releaseAttrObject(s.attr);
    s.attr = nullptr;
  }
  s.attrs->Clear();
  s.scanState = kStNew;
  s.token = s.prevToken = kTokNone;
  s.pendingCount = 0;
  // '>' means the parser is not inside a DOCTYPE's bracketed part.
  s.doctypeDelimiter = '>';
  s.matchPos = s.endMatch = 0;
  s.rootSeen = s.skipAfterMarkup = s.emptyElement = false;
  s.quote = 0;
  s.tagKept = 0;
  // 0 means no byte of a possible mark has been seen yet.
  s.markRead = 0;
  s.result = kZQOk;
  s.consumed = 0;
  return kZQOk;
}

// Also frees each parked context together with its state and extra data.
zQResult zQleParser::Destroy() {
  releaseState(st_);
  for (auto& ctx : contexts_) {
    if (ctx == nullptr) continue;
    releaseExtra(*ctx);
    releaseState(ctx->state);
    zQleMemFree(ctx);
    ctx = nullptr;
  }
  return kZQOk;
}

// Returns the slot, -1 when all kContextSlots slots are taken, or -2 when memory runs out. The
// state is copied into the context, and the copies in st_ are cleared, so the context alone owns
// the buffers and Reset builds fresh ones. If Reset fails, those fresh parts are released and the
// saved state is moved back.
int zQleParser::SaveContext() {
  int slot = -1;
  for (int i = 0; i < kContextSlots; ++i) {
    if (contexts_[i] == nullptr) {
      slot = i;
      break;
    }
  }
  if (slot < 0) return -1;
  auto* ctx = static_cast<zQleThreadContextId*>(zQleMemAlloc(sizeof(zQleThreadContextId)));
  if (ctx == nullptr) return -2;
  ctx->state = st_;
  ctx->userData = userData_;
  ctx->handler = handler_;
  ctx->positions = positions_;
  ctx->extra = nullptr;
  saveExtra(*ctx);
  // The context now owns the document's buffers, stack and attributes.
  st_.name = st_.entity = st_.scratch = {};
  st_.stack = nullptr;
  st_.attrs = nullptr;
  st_.attr = nullptr;
  handler_ = nullptr;
  userData_ = nullptr;
  if (Reset() != kZQOk) {
    releaseState(st_);
    st_ = ctx->state;
    userData_ = ctx->userData;
    handler_ = ctx->handler;
    restoreExtra(*ctx);
    zQleMemFree(ctx);
    return -2;
  }
  contexts_[slot] = ctx;
  return slot;
}

// Returns -1 for a slot that is out of range or empty. The slot is emptied first, and the current
// state is released, because the parked state replaces it.
int zQleParser::Resume(unsigned char slot) {
  if (slot >= kContextSlots || contexts_[slot] == nullptr) return -1;
  zQleThreadContextId* ctx = contexts_[slot];
  contexts_[slot] = nullptr;
  releaseState(st_);
  st_ = ctx->state;
  userData_ = ctx->userData;
  handler_ = ctx->handler;
  positions_ = ctx->positions;
  restoreExtra(*ctx);
  zQleMemFree(ctx);
  return 0;
}

zQResult zQleParser::Parse(const char* data, int length, bool last) {
  // kZQNeedMoreData means the last call left a document open, so this piece continues it. Any
  // other result, including the first call, a finished document or an error, starts a new document
  // through Reset.
  if (st_.result == kZQNeedMoreData) {
    st_.result = kZQOk;
  } else {
    zQResult r = Reset();
    if (r != kZQOk) return r;
  }
  zQResult r = checkReady();
  if (r != kZQOk) {
    st_.result = r;
    return r;
  }
  // A negative length, or a null pointer together with bytes, is refused.
  if (length < 0 || (data == nullptr && length > 0)) {
    st_.result = kZQInvalidArgument;
    return kZQInvalidArgument;
  }
  // An empty piece may come as a null pointer: the scanners of an open construct take a real one.
  static constexpr char kNoBytes[1] = {};
  if (data == nullptr) data = kNoBytes;
  last_ = last;
  reported_ = false;
  // A byte-order mark is the document's first three bytes or nothing, wherever the pieces cut
  // it: bytes that may still begin it wait for the next piece, and once a byte (or the end)
  // shows they do not, they are read first, as the document's first bytes.
  int32_t held = 0;
  // For example, if the first piece holds only the mark's first byte, markRead becomes 1 and the
  // call waits. If the next piece then holds the other two bytes, matched reaches 3 and they are
  // dropped. If the next byte differs instead, held becomes 1 and that byte is scanned ahead of
  // the piece as ordinary content.
  if (st_.markRead != kMarkDecided) {
    int32_t matched = st_.markRead;
    int32_t i = 0;
    while (i < length && matched < kMarkLength && data[i] == kMark[matched]) {
      ++i;
      ++matched;
    }
    if (matched == kMarkLength) {
      data += i;
      length -= i;
      st_.markRead = kMarkDecided;
    } else if (i == length && !last) {
      st_.markRead = matched;
      if (matched > 0) {
        st_.result = kZQNeedMoreData;
        return kZQNeedMoreData;
      }
    } else {
      held = st_.markRead;
      st_.markRead = kMarkDecided;
    }
  }
  // The held bytes are equal to the mark's first bytes, so they are taken from kMark. Unless their
  // scan stops with kZQNeedMoreData, the piece itself is not scanned.
  r = held > 0 ? scanPiece(kMark, held) : kZQNeedMoreData;
  if (r == kZQNeedMoreData) r = scanPiece(data, length);
  // Only on the last piece: finishLast judges where the scan stopped, and a document that never
  // opened a root element gives kZQNoRoot.
  if (r == kZQNeedMoreData && last_) {
    r = finishLast();
    if (r == kZQOk) r = st_.rootSeen ? onEndDocument() : kZQNoRoot;
  }
  // Cleared so that no pointer into the caller's bytes outlives the call.
  chunk_ = nullptr;
  if (r == kZQNeedMoreData) {
    st_.result = r;
    return r;
  }
  // reported_ is set when resolveReference has already sent the error to the handler, so it is not
  // reported twice.
  if (r != kZQOk && !reported_) onFatalError(r);
  st_.result = r;
  return r;
}

// pos_ counts from the start of this piece. consumed grows by the whole length only when the piece
// is used up, so consumed + pos_ is always a document offset.
zQResult zQleParser::scanPiece(const char* data, int32_t length) {
  chunk_ = data;
  pos_ = 0;
  len_ = length;
  zQResult r = kZQOk;
  // The start event comes after leading white space is skipped. If that white space ends the
  // piece, scanState stays kStNew.
  if (st_.scanState == kStNew) {
    skipWhiteSpace();
    r = onStartDocument();
    if (r == kZQOk && pos_ < len_) st_.scanState = kStBetween;
  }
  if (r == kZQOk) r = scan();
  if (r == kZQNeedMoreData) st_.consumed += length;
  return r;
}

zQResult zQleParser::finishLast() const {
  // Ending in text or between tokens is fine only with no element open. Each unclosed construct
  // has its own code, and anything else, such as being inside a tag, after '<' or after "<!", is
  // kZQUnexpectedEnd.
  switch (st_.scanState) {
    case kStNew:
    case kStBetween:
    case kStChars:
      return st_.stack->empty() ? kZQOk : kZQUnexpectedEnd;
    case kStDoctype:
      return kZQDoctypeNotClosed;
    case kStPI:
      return kZQPiNotClosed;
    case kStCdata:
      return kZQCdataNotClosed;
    case kStComment:
      return kZQCommentNotClosed;
    case kStRef:
      return kZQEntityNotClosed;
    default:
      return kZQUnexpectedEnd;
  }
}

// Before the root: a start tag, a PI, a comment, or a DOCTYPE unless the previous token was one.
// After the root closes: only PIs and comments; a start tag there gives kZQTokenNotAllowed after
// an end tag ("<a></a><b>") and kZQContentAfterRoot otherwise. Inside the root, anything but a
// DOCTYPE is allowed.
zQResult zQleParser::legal(int32_t token) const {
  if (token == kTokOtherMarkup) return kZQTokenNotAllowed;
  const int32_t prev = st_.prevToken;
  if (!st_.rootSeen) {
    const bool ok = token == kTokStartTag || token == kTokPI || token == kTokComment ||
                    (token == kTokDoctype && prev != kTokDoctype);
    return ok ? kZQOk : kZQTokenNotAllowed;
  }
  if (st_.stack->empty()) {
    // The root element has been closed: only comments and processing instructions follow.
    if (token == kTokPI || token == kTokComment) return kZQOk;
    if (prev == kTokEndTag) return kZQTokenNotAllowed;
    return token == kTokStartTag ? kZQContentAfterRoot : kZQTokenNotAllowed;
  }
  return token == kTokDoctype ? kZQTokenNotAllowed : kZQOk;
}

void zQleParser::skipWhiteSpace() {
  while (pos_ < len_ && IsWs(static_cast<unsigned char>(chunk_[pos_]))) ++pos_;
}

zQResult zQleParser::scan() {
  // kZQOk means the state changed and the next scanner runs; any other result, including
  // kZQNeedMoreData, ends this piece.
  for (;;) {
    zQResult r;
    switch (st_.scanState) {
      case kStNew:
      case kStBetween:
        r = scanBetween();
        break;
      case kStLt:
        r = scanLt();
        break;
      case kStBang:
        r = scanBang();
        break;
      case kStChars:
        r = scanChars();
        break;
      case kStComment:
      case kStPI:
      case kStCdata:
        r = scanTerminated();
        break;
      case kStDoctype:
        r = scanDoctype();
        break;
      case kStRef:
        r = scanReference();
        break;
      case kStStartName:
        r = scanStartName();
        break;
      case kStAttrWait:
        r = scanAttrWait();
        break;
      case kStAttrName:
        r = scanAttrName();
        break;
      case kStAttrEq:
        r = scanAttrEq();
        break;
      case kStAttrQuote:
        r = scanAttrQuote();
        break;
      case kStAttrValue:
        r = scanAttrValue();
        break;
      case kStAttrAfter:
        r = scanAttrAfter();
        break;
      case kStSlash:
        r = scanSlash();
        break;
      case kStEndName:
        r = scanEndName();
        break;
      case kStEndGt:
        r = scanEndGt();
        break;
      default:
        r = kZQInvalidArgument;
        break;
    }
    if (r != kZQOk) return r;
  }
}

zQResult zQleParser::scanBetween() {
  // Skips white space once after markup, always outside the root, and, when the option is on,
  // except right after text or a reference. That way "a &amp; b" keeps the space after the
  // reference.
  const bool skip =
      st_.skipAfterMarkup || st_.stack->empty() ||
      (st_.skipWhiteSpace && st_.prevToken != kTokCharData && st_.prevToken != kTokReference);
  if (skip) skipWhiteSpace();
  if (pos_ == len_) return kZQNeedMoreData;
  // Cleared only once a byte is present, so the flag survives a piece that ends right after the
  // markup.
  st_.skipAfterMarkup = false;
  const char c = chunk_[pos_];
  zQResult r;
  if (c == '<') {
    ++pos_;
    st_.scanState = kStLt;
    return kZQOk;
  }
  // Without resolveEntity, '&' is plain text.
  if (c == '&' && st_.resolveEntity) {
    if ((r = legal(kTokReference)) != kZQOk) return r;
    ++pos_;
    st_.token = kTokReference;
    st_.entity.length = 0;
    st_.scanState = kStRef;
    return kZQOk;
  }
  if ((r = legal(kTokCharData)) != kZQOk) return r;
  st_.token = kTokCharData;
  st_.scanState = kStChars;
  return kZQOk;
}

zQResult zQleParser::scanLt() {
  if (pos_ == len_) return kZQNeedMoreData;
  zQResult r;
  switch (chunk_[pos_]) {
    // The token is not known until the bytes after "<!" are read, so its legality is checked in
    // scanBang.
    case '!':
      ++pos_;
      st_.pendingCount = 0;
      st_.scanState = kStBang;
      return kZQOk;
    case '?':
      if ((r = legal(kTokPI)) != kZQOk) return r;
      ++pos_;
      st_.token = kTokPI;
      st_.matchPos = 0;
      st_.scanState = kStPI;
      return kZQOk;
    case '/':
      if ((r = legal(kTokEndTag)) != kZQOk) return r;
      // An end tag with no open element cannot match anything.
      if (st_.stack->empty()) return kZQTagMismatch;
      ++pos_;
      st_.token = kTokEndTag;
      st_.endMatch = 0;
      st_.scanState = kStEndName;
      return kZQOk;
    // The byte is not consumed here: it is the first byte of the name.
    default:
      if ((r = legal(kTokStartTag)) != kZQOk) return r;
      st_.token = kTokStartTag;
      st_.name.length = 0;
      st_.tagKept = 0;
      st_.emptyElement = false;
      st_.scanState = kStStartName;
      return kZQOk;
  }
}

zQResult zQleParser::scanBang() {
  static constexpr char kDashes[] = "--";
  static constexpr char kDoctype[] = "DOCTYPE";
  static constexpr char kCdata[] = "[CDATA[";
  // Collects bytes after "<!" across pieces until a keyword is complete or no keyword can still
  // match: "--" after 2 bytes, "DOCTYPE" or "[CDATA[" after 7. So pending never holds more than 7.
  // For example, "<!-x" fails at its second byte with kZQTokenNotAllowed.
  while (pos_ < len_) {
    st_.pending[st_.pendingCount++] = chunk_[pos_++];
    const int n = st_.pendingCount;
    const auto n1 = static_cast<size_t>(n);
    const bool comment = n <= 2 && std::memcmp(st_.pending, kDashes, n1) == 0;
    const bool doctype = n <= 7 && std::memcmp(st_.pending, kDoctype, n1) == 0;
    const bool cdata = n <= 7 && std::memcmp(st_.pending, kCdata, n1) == 0;
    int32_t token = kTokNone;
    int32_t state = 0;
    if (comment && n == 2) {
      token = kTokComment;
      state = kStComment;
    } else if (doctype && n == 7) {
      token = kTokDoctype;
      state = kStDoctype;
    } else if (cdata && n == 7) {
      token = kTokCdata;
      state = kStCdata;
    } else if (!comment && !doctype && !cdata) {
      return legal(kTokOtherMarkup);
    } else {
      continue;
    }
    zQResult r = legal(token);
    if (r != kZQOk) return r;
    st_.token = token;
    st_.matchPos = 0;
    st_.doctypeDelimiter = '>';
    st_.scanState = state;
    return kZQOk;
  }
  return kZQNeedMoreData;
}

// Text runs up to '<', or also up to '&' when references are resolved, and is reported per piece
// without copying. A run split across pieces therefore arrives as several character events, and
// the state stays kStChars until a stop byte is found.
zQResult zQleParser::scanChars() {
  const int32_t start = pos_;
  const char* base = chunk_ + pos_;
  const size_t avail = static_cast<size_t>(len_ - pos_);
  const char* stop;
  if (!st_.resolveEntity) {
    stop = static_cast<const char*>(std::memchr(base, '<', avail));
  } else {
    stop = nullptr;
    for (const char* p = base; p < base + avail; ++p) {
      if (*p == '<' || *p == '&') {
        stop = p;
        break;
      }
    }
  }
  pos_ = stop != nullptr ? static_cast<int32_t>(stop - chunk_) : len_;
  const int32_t n = pos_ - start;
  zQResult r = kZQOk;
  // consumed + start is the document offset of the run's first byte.
  if (n > 0) r = onCharacters(chunk_ + start, n, st_.consumed + start);
  if (r != kZQOk) return r;
  if (stop == nullptr) return kZQNeedMoreData;
  st_.prevToken = kTokCharData;
  st_.scanState = kStBetween;
  return kZQOk;
}

// The text reported runs from start to pos_, terminator bytes included; partial pieces are
// reported with moreType and the final one with moreType + 1. matchPos keeps a partial terminator
// across pieces, so "--" at the end of one piece and ">" at the start of the next close a comment.
zQResult zQleParser::scanTerminated() {
  const char* term;
  int32_t termLength;
  int moreType;
  switch (st_.scanState) {
    case kStPI:
      term = "?>";
      termLength = 2;
      moreType = kSkipPIMore;
      break;
    case kStCdata:
      term = "]]>";
      termLength = 3;
      moreType = kSkipCdataMore;
      break;
    default:
      term = "-->";
      termLength = 3;
      moreType = kSkipCommentMore;
      break;
  }
  const int32_t start = pos_;
  int32_t m = st_.matchPos;
  bool done = false;
  while (pos_ < len_) {
    // With nothing matched, memchr jumps straight to the terminator's first byte.
    if (m == 0) {
      const void* p = std::memchr(chunk_ + pos_, term[0], static_cast<size_t>(len_ - pos_));
      if (p == nullptr) {
        pos_ = len_;
        break;
      }
      pos_ = static_cast<int32_t>(static_cast<const char*>(p) - chunk_) + 1;
      m = 1;
      continue;
    }
    const char c = chunk_[pos_++];
    if (c == term[m]) {
      if (++m == termLength) {
        done = true;
        break;
      }
    } else {
      m = Fallback(term, m, c);
    }
  }
  const int32_t n = pos_ - start;
  if (!done) {
    st_.matchPos = m;
    if (n > 0) {
      zQResult r = onSkippedText(moreType, chunk_ + start, n);
      if (r != kZQOk) return r;
    }
    return kZQNeedMoreData;
  }
  st_.matchPos = 0;
  st_.prevToken = st_.token;
  st_.skipAfterMarkup = true;
  st_.scanState = kStBetween;
  return onSkippedText(moreType + 1, chunk_ + start, n);
}

// A '>' after a '[' does not end the DOCTYPE until a ']' follows, so "<!DOCTYPE a [<!ELEMENT a
// ANY>]>" ends at its final '>'.
zQResult zQleParser::scanDoctype() {
  const int32_t start = pos_;
  bool done = false;
  while (pos_ < len_) {
    const char c = chunk_[pos_++];
    if (st_.doctypeDelimiter == '>') {
      if (c == '>') {
        done = true;
        break;
      }
      if (c == '[') st_.doctypeDelimiter = ']';
    } else if (c == ']') {
      st_.doctypeDelimiter = '>';
    }
  }
  const int32_t n = pos_ - start;
  if (!done) {
    if (n > 0) {
      zQResult r = onSkippedText(kSkipDoctypeMore, chunk_ + start, n);
      if (r != kZQOk) return r;
    }
    return kZQNeedMoreData;
  }
  st_.doctypeDelimiter = '>';
  st_.prevToken = kTokDoctype;
  st_.skipAfterMarkup = true;
  st_.scanState = kStBetween;
  return onSkippedText(kSkipDoctype, chunk_ + start, n);
}

// The name after '&' is collected across pieces until ';'. A non-zero markupLimit caps the
// collected length.
zQResult zQleParser::scanReference() {
  const char* base = chunk_ + pos_;
  const auto* semi =
      static_cast<const char*>(std::memchr(base, ';', static_cast<size_t>(len_ - pos_)));
  const int32_t n = semi != nullptr ? static_cast<int32_t>(semi - base) : len_ - pos_;
  if (st_.markupLimit != 0 && int64_t{st_.entity.length} + n > st_.markupLimit) {
    return kZQSizeLimit;
  }
  if (DataAppend(st_.entity, base, n) != kZQOk) return kZQOutOfMemory;
  pos_ += n;
  if (semi == nullptr) return kZQNeedMoreData;
  ++pos_;
  return resolveReference();
}

zQResult zQleParser::resolveReference() {
  zQledataStruct_t& e = st_.entity;
  // Room for the longest UTF-8 sequence and its terminator, written over the name.
  if (DataReserve(e, 5) != kZQOk) return kZQOutOfMemory;
  e.data[e.length] = '\0';
  st_.prevToken = kTokReference;
  st_.scanState = kStBetween;
  const int32_t n = e.length;
  // "&;" gives no event.
  if (n == 0) return kZQOk;
  const int kind = BuiltInEntity(e.data, n);
  if (kind >= 0) {
    // This offset points at the '&': a reference "&lt;" ending at offset 14 gives 14 - 4 = 10. For
    // the other kinds, the offset given is just past the ';'.
    return onReference(kind, &kEntityReplacement[kind], 1,
                       st_.consumed + pos_ - kEntityReferenceLengths[kind]);
  }
  if (e.data[0] != '#') return onReference(kEntOther, e.data, n, st_.consumed + pos_);
  int value = 0;
  zQResult r = CharRefValue(e.data, n, &value);
  if (r == kZQOk) {
    auto* out = reinterpret_cast<unsigned char*>(e.data);
    int bytes = 0;
    r = zQleUTF8Utils::ResolveCharRef(value, &out, &bytes);
    if (r == kZQOk) return onReference(kEntCharRef, e.data, bytes, st_.consumed + pos_);
    // ResolveCharRef has written an empty string here, so there is no name left to report.
    e.length = 0;  // the name has been overwritten
  }
  // For a number that does not parse, the name is still intact and goes to the handler as
  // kEntInvalid after the fatal error.
  onFatalError(kZQInvalidCharRef);
  reported_ = true;
  if (e.length > 0) onReference(kEntInvalid, e.data, e.length, st_.consumed + pos_);
  return kZQInvalidCharRef;
}

// The name runs up to white space, '/' or '>', and that stop byte is consumed. Its bytes count
// toward the tag's markup limit.
zQResult zQleParser::scanStartName() {
  const int32_t start = pos_;
  while (pos_ < len_ && !kNameStops.stop[static_cast<uint8_t>(chunk_[pos_])]) ++pos_;
  if (keepTagBytes(pos_ - start) != kZQOk) return kZQSizeLimit;
  if (DataAppend(st_.name, chunk_ + start, pos_ - start) != kZQOk) return kZQOutOfMemory;
  if (pos_ == len_) return kZQNeedMoreData;
  const char c = chunk_[pos_++];
  if (c == '>') return completeStartTag(false);
  st_.scanState = c == '/' ? kStSlash : kStAttrWait;
  return kZQOk;
}

zQResult zQleParser::scanAttrWait() {
  skipWhiteSpace();
  if (pos_ == len_) return kZQNeedMoreData;
  const char c = chunk_[pos_];
  if (c == '/') {
    ++pos_;
    st_.scanState = kStSlash;
    return kZQOk;
  }
  if (c == '>') {
    ++pos_;
    return completeStartTag(false);
  }
  // The attribute count is capped only when a markup limit is set.
  if (st_.markupLimit != 0 && st_.attrs->Length() >= kLimitedAttributes) return kZQSizeLimit;
  st_.attr = st_.attrs->getAttrObject();
  if (st_.attr == nullptr) return kZQOutOfMemory;
  st_.scanState = kStAttrName;
  return kZQOk;
}

// The name ends at white space or '='. After white space, scanAttrEq skips more and requires '=',
// so "a = 'x'" is accepted.
zQResult zQleParser::scanAttrName() {
  const int32_t start = pos_;
  while (pos_ < len_ && !kAttrNameStops.stop[static_cast<uint8_t>(chunk_[pos_])]) ++pos_;
  if (keepTagBytes(pos_ - start) != kZQOk) return kZQSizeLimit;
  if (pos_ > start && st_.attr->appendName(chunk_ + start, pos_ - start) != kZQOk) {
    return kZQOutOfMemory;
  }
  if (pos_ == len_) return kZQNeedMoreData;
  if (chunk_[pos_] == '=') {
    ++pos_;
    st_.scanState = kStAttrQuote;
  } else {
    st_.scanState = kStAttrEq;
  }
  return kZQOk;
}

zQResult zQleParser::scanAttrEq() {
  skipWhiteSpace();
  if (pos_ == len_) return kZQNeedMoreData;
  if (chunk_[pos_] != '=') return kZQEqExpected;
  ++pos_;
  st_.scanState = kStAttrQuote;
  return kZQOk;
}

zQResult zQleParser::scanAttrQuote() {
  skipWhiteSpace();
  if (pos_ == len_) return kZQNeedMoreData;
  const char c = chunk_[pos_];
  if (c != '"' && c != '\'') return kZQAttrNotQuoted;
  ++pos_;
  st_.quote = c;
  st_.scanState = kStAttrValue;
  return kZQOk;
}

// The value runs to the same quote that opened it, so the other quote may appear inside, as in
// 'say "hi"'. Pieces are appended until that quote arrives.
zQResult zQleParser::scanAttrValue() {
  const char* base = chunk_ + pos_;
  const auto* q =
      static_cast<const char*>(std::memchr(base, st_.quote, static_cast<size_t>(len_ - pos_)));
  const int32_t n = q != nullptr ? static_cast<int32_t>(q - base) : len_ - pos_;
  if (keepTagBytes(n) != kZQOk) return kZQSizeLimit;
  if (n > 0 && st_.attr->appendValue(base, n) != kZQOk) return kZQOutOfMemory;
  pos_ += n;
  if (q == nullptr) return kZQNeedMoreData;
  ++pos_;
  return finishAttribute();
}

zQResult zQleParser::finishAttribute() {
  zQleAttr* a = st_.attr;
  a->terminateName();
  a->terminateValue();
  if (st_.resolveAttrEntity &&
      std::memchr(a->value, '&', static_cast<size_t>(a->valueLength)) != nullptr) {
    zQResult r = rewriteAttributeValue(a);
    if (r != kZQOk) return r;
  }
  // Cleared before the duplicate check, so a refused record is not released again by Reset or
  // releaseState.
  st_.attr = nullptr;
  if (st_.attrs->GetAttribute(a->name, a->nameLength) != nullptr) {
    st_.attrs->releaseAttrObject(a);
    return kZQDuplicateAttr;
  }
  st_.attrs->addAttribute(a);
  st_.scanState = kStAttrAfter;
  return kZQOk;
}

// Builds the value in scratch: "a&lt;b" becomes "a<b", an unknown "&x;" is kept as written, and a
// '&' with no ';' after it gives kZQEntityNotClosed.
zQResult zQleParser::rewriteAttributeValue(zQleAttr* a) {
  zQledataStruct_t& out = st_.scratch;
  out.length = 0;
  const char* v = a->value;
  const int32_t n = a->valueLength;
  int32_t i = 0;
  while (i < n) {
    const auto* amp = static_cast<const char*>(std::memchr(v + i, '&', static_cast<size_t>(n - i)));
    const int32_t stop = amp != nullptr ? static_cast<int32_t>(amp - v) : n;
    if (DataAppend(out, v + i, stop - i) != kZQOk) return kZQOutOfMemory;
    if (amp == nullptr) break;
    const auto* semi =
        static_cast<const char*>(std::memchr(amp + 1, ';', static_cast<size_t>(n - stop - 1)));
    if (semi == nullptr) return kZQEntityNotClosed;
    const zQResult r = AppendAttributeReference(out, amp, static_cast<int32_t>(semi - amp - 1));
    if (r != kZQOk) return r;
    i = static_cast<int32_t>(semi - v) + 1;
  }
  if (out.length == 0) return kZQOk;
  return a->setValue(out.data, out.length);
}

// Reads the rest of the current piece from pos_ up to the closing quote, resolving references on
// the way. A quote before ';' gives kZQEntityNotClosed, and a piece that ends first gives
// kZQNeedMoreData; in both cases attr and pos_ are left as they were.
zQResult zQleParser::getAttributeValueWithEntityRef(zQleAttr* attr) {
  const char quote = st_.quote;
  if (attr == nullptr || (quote != '"' && quote != '\'') || len_ < 0 ||
      (chunk_ == nullptr && len_ > 0)) {
    return kZQInvalidArgument;
  }
  if (st_.scratch.data == nullptr) return kZQNotInitialized;
  // The value is built aside so that attr and the position change only once it is complete.
  zQledataStruct_t& out = st_.scratch;
  out.length = 0;
  int32_t i = pos_;
  for (;;) {
    int32_t stop = i;
    while (stop < len_ && chunk_[stop] != quote && chunk_[stop] != '&') ++stop;
    if (DataAppend(out, chunk_ + i, stop - i) != kZQOk) return kZQOutOfMemory;
    if (stop == len_) return kZQNeedMoreData;
    if (chunk_[stop] == quote) {
      i = stop + 1;
      break;
    }
    int32_t semi = stop + 1;
    while (semi < len_ && chunk_[semi] != ';' && chunk_[semi] != quote) ++semi;
    if (semi == len_) return kZQNeedMoreData;
    if (chunk_[semi] == quote) return kZQEntityNotClosed;
    const zQResult r = AppendAttributeReference(out, chunk_ + stop, semi - stop - 1);
    if (r != kZQOk) return r;
    i = semi + 1;
  }
  const zQResult r = attr->setValue(out.data, out.length);
  if (r != kZQOk) return r;
  pos_ = i;
  return kZQOk;
}

zQResult zQleParser::scanAttrAfter() {
  if (pos_ == len_) return kZQNeedMoreData;
  const char c = chunk_[pos_];
  // Only one white space byte is consumed here; scanAttrWait skips the rest. Without it,
  // "a='1'b='2'" fails with kZQGtExpected.
  if (IsWs(static_cast<unsigned char>(c))) {
    ++pos_;
    st_.scanState = kStAttrWait;
    return kZQOk;
  }
  if (c == '/') {
    ++pos_;
    st_.scanState = kStSlash;
    return kZQOk;
  }
  if (c == '>') {
    ++pos_;
    return completeStartTag(false);
  }
  return kZQGtExpected;
}

zQResult zQleParser::scanSlash() {
  if (pos_ == len_) return kZQNeedMoreData;
  if (chunk_[pos_] != '>') return kZQGtExpected;
  ++pos_;
  return completeStartTag(true);
}

// tagKept totals the name, attribute name and value bytes of the current start tag; scanLt resets
// it. With a limit of 100 and 90 bytes kept, 20 more gives kZQSizeLimit.
zQResult zQleParser::keepTagBytes(int64_t bytes) {
  if (st_.markupLimit == 0) return kZQOk;
  if (st_.tagKept + bytes > st_.markupLimit) return kZQSizeLimit;
  st_.tagKept += static_cast<int32_t>(bytes);
  return kZQOk;
}

zQResult zQleParser::completeStartTag(bool empty) {
  zQledataStruct_t& name = st_.name;
  name.data[name.length] = '\0';  // DataAppend always leaves room
  // An element that stays open is kept on the stack: refused before its event when the open
  // elements would pass the markup limit.
  if (!empty && st_.markupLimit != 0 &&
      st_.stack->keptBytes() + name.length + 1 + int64_t{sizeof(int32_t)} > st_.markupLimit) {
    return kZQSizeLimit;
  }
  st_.rootSeen = true;
  st_.emptyElement = empty;
  st_.scanState = kStBetween;
  zQResult r = onStartElement(name.data, name.length, *st_.attrs, empty);
  // The attributes are cleared whether or not the handler accepted them, so they are valid only
  // during the start event.
  st_.attrs->Clear();
  if (r != kZQOk) return r;
  // An empty element gets its end event at once and is never pushed.
  if (empty) {
    st_.prevToken = emptyTagToken_;
    return onEndElement(name.data, name.length, true);
  }
  st_.prevToken = kTokStartTag;
  return st_.stack->push(name.data, name.length);
}

// Compares bytes against the open element's name as they arrive, keeping endMatch across pieces.
// For "</ab>" with "a" open, the name matches, and scanEndGt then meets 'b' and gives
// kZQGtExpected.
zQResult zQleParser::scanEndName() {
  const char* top = st_.stack->topName();
  const int32_t length = st_.stack->topLength();
  while (pos_ < len_ && st_.endMatch < length) {
    if (chunk_[pos_] != top[st_.endMatch]) return kZQTagMismatch;
    ++pos_;
    ++st_.endMatch;
  }
  if (st_.endMatch < length) return kZQNeedMoreData;
  st_.scanState = kStEndGt;
  return kZQOk;
}

zQResult zQleParser::scanEndGt() {
  skipWhiteSpace();
  if (pos_ == len_) return kZQNeedMoreData;
  if (chunk_[pos_] != '>') return kZQGtExpected;
  ++pos_;
  st_.prevToken = kTokEndTag;
  st_.scanState = kStBetween;
  // The end event comes before pop, so the name it points at is still in the stack's buffer. The
  // element is popped even if the handler refused.
  zQResult r = onEndElement(st_.stack->topName(), st_.stack->topLength(), false);
  st_.stack->pop();
  return r;
}

// ---- SAX scanner ----

zQResult zQleXMLParser::Initialize() {
  userData_ = nullptr;
  handler_ = nullptr;
  positions_ = false;
  return zQleParser::Initialize();
}

void zQleXMLParser::reportError(zQResult code) {
  onFatalError(code);
  // Storing the code means the next Parse starts a new document.
  st_.result = code;
}

zQResult zQleXMLParser::checkReady() {
  // Parse gives kZQNoHandler until a handler is set.
  return handler_ != nullptr ? kZQOk : kZQNoHandler;
}

zQResult zQleXMLParser::onStartDocument() {
  // Each handler callback returns 0 to go on; any other value becomes kZQRefused, which stops
  // Parse.
  return handler_->startDocument(userData_) == 0 ? kZQOk : kZQRefused;
}

zQResult zQleXMLParser::onEndDocument() {
  return handler_->endDocument(userData_) == 0 ? kZQOk : kZQRefused;
}

zQResult zQleXMLParser::onStartElement(const char* name, int length, zQleAttrList& attrs, bool) {
  return handler_->startElement(userData_, name, length, attrs) == 0 ? kZQOk : kZQRefused;
}

zQResult zQleXMLParser::onEndElement(const char* name, int length, bool) {
  return handler_->endElement(userData_, name, length) == 0 ? kZQOk : kZQRefused;
}

zQResult zQleXMLParser::onCharacters(const char* text, int length, int offset) {
  // positions_ chooses the overload that also receives the document offset.
  const int r = positions_ ? handler_->characters(userData_, text, length, offset)
                           : handler_->characters(userData_, text, length);
  return r == 0 ? kZQOk : kZQRefused;
}

zQResult zQleXMLParser::onSkippedText(int type, const char* text, int length) {
  return handler_->skippedText(userData_, type, text, length) == 0 ? kZQOk : kZQRefused;
}

zQResult zQleXMLParser::onReference(int kind, const char* text, int length, int offset) {
  // Other names and invalid references go to entityData; built-in entities and character
  // references arrive as ordinary character data.
  if (kind == kEntOther || kind == kEntInvalid) {
    return handler_->entityData(userData_, kind, text, length) == 0 ? kZQOk : kZQRefused;
  }
  return onCharacters(text, length, offset);
}

void zQleXMLParser::onFatalError(zQResult code) {
  if (handler_ != nullptr) handler_->fatalError(userData_, code);
}
