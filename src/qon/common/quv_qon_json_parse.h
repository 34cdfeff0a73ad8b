// The callback JSON tokenizer of the online-service clients. It builds no tree: a caller describes
// the members it wants in a definition table, feeds a response body in pieces of any size, and
// its callback receives the start and end of the listed objects and arrays, the listed keys and
// their values. Whatever the table leaves out is skipped whole (strings, nesting and all). It
// reports no syntax errors and allocates nothing: the context holds the only buffers.
//
// A table holds one level per nesting depth. Level 0 describes the document's own container
// (the one entry {kind 1, null key, descend 1}); level d the members or elements that may appear
// at depth d. A member whose object value has descend 1 is entered and its members are looked up
// at the next level; with descend 0 the object is reported (events 1 and 2) and skipped. A listed
// array at depths 0 and 1 is always entered; a deeper one when the next level has an element
// entry (kind 2). Nesting stops at depth 15: containers there are reported and skipped.
//
// Keys and strings end at the first unescaped quote. Their escapes (\" \\ \/ \b \f \n \r \t and
// \uXXXX, surrogate pairs included) are decoded to UTF-8; an escape that is invalid, a lone
// surrogate or \u0000 is kept as written. Keys are cut at 126 bytes, strings at 1,534 and numbers
// at 1,535 characters, never inside a character; what is cut is skipped up to the closing quote.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qon/common/quv_qon_util_utf8.h"

extern "C" {

inline constexpr size_t QUV_QON_JSON_KEY_SIZE = 128;
inline constexpr size_t QUV_QON_JSON_KEY_MAX = 126;  // bytes of a key kept
inline constexpr size_t QUV_QON_JSON_VALUE_SIZE = 1536;
inline constexpr size_t QUV_QON_JSON_STRING_MAX = 1534;  // bytes of a string kept
inline constexpr size_t QUV_QON_JSON_NUMBER_MAX = 1535;  // characters of a number kept
inline constexpr uint32_t QUV_QON_JSON_DEPTH_MAX = 15;
inline constexpr size_t QUV_QON_JSON_LEVELS = QUV_QON_JSON_DEPTH_MAX + 1;
inline constexpr size_t QUV_QON_JSON_ESCAPE_SIZE = 12;  // a surrogate pair: \uD83D\uDE00

enum QuvQonJsonEvent : int32_t {
  QUV_QON_JSON_EVENT_OBJECT_START = 1,
  QUV_QON_JSON_EVENT_OBJECT_END = 2,
  QUV_QON_JSON_EVENT_ARRAY_START = 3,
  QUV_QON_JSON_EVENT_ARRAY_END = 4,
  QUV_QON_JSON_EVENT_KEY = 5,
  QUV_QON_JSON_EVENT_VALUE = 6,
};

enum QuvQonJsonType : int32_t {
  QUV_QON_JSON_TYPE_NULL = 0,
  QUV_QON_JSON_TYPE_TRUE = 1,
  QUV_QON_JSON_TYPE_FALSE = 2,
  QUV_QON_JSON_TYPE_NUMBER = 3,
  QUV_QON_JSON_TYPE_STRING = 4,
};

enum QuvQonJsonDefKind : int32_t {
  QUV_QON_JSON_DEF_END = 0,      // any kind but the two below ends a level
  QUV_QON_JSON_DEF_MEMBER = 1,   // a named member of an object (or, with a null key, the root)
  QUV_QON_JSON_DEF_ELEMENT = 2,  // an element of an array
};

// A value as the callback sees it: its type and, for numbers and strings, its text (empty for
// the three literals), terminated.
struct JsonValueElm {
  int32_t type;  // QuvQonJsonType
  char text[QUV_QON_JSON_VALUE_SIZE];
};

struct JsonDefElm {
  int32_t kind;     // QuvQonJsonDefKind
  const char* key;  // compared without regard to case; null for the root and for elements
  int32_t descend;  // 1: an object value whose members the next level lists
};

struct JsonDef {
  const JsonDefElm* const* list;  // one level per depth, each ended by an entry of kind 0
  uint32_t num;                   // levels
};

struct JsonParseInfo;

// The member names of a level in short (their first two letters), so that a key is compared
// with the few names that may equal it rather than with each. A name's length is learnt when a
// key first equals it. Kept in the context.
inline constexpr size_t QUV_QON_JSON_KEY_INDEX_SLOTS = 4;
inline constexpr size_t QUV_QON_JSON_KEY_INDEX_ENTRIES = 32;
struct JsonKeyIndex {
  const JsonDefElm* level;  // the level described; null while the slot is free
  uint32_t count;           // entries described
  uint32_t complete;        // 1 when they are the whole level
  uint32_t named;           // a bit for each entry that a key may equal
  uint32_t lengths_known;   // a bit for each entry whose length has been learnt
  uint16_t sign[QUV_QON_JSON_KEY_INDEX_ENTRIES];   // 0 past the entries described
  uint8_t length[QUV_QON_JSON_KEY_INDEX_ENTRIES];  // the name's length, where known
};

// Called for each event with the level (depth) and the table entry it concerns, the key (events
// 5 and 6 in an object, else null), the value (event 6, else null) and the array index of the
// level (-1 in an object). The key and value are the context's own buffers, valid until the
// callback returns. A negative result ends quvQonJsonParse with that result.
using JsonParseCallback = int32_t (*)(JsonParseInfo* info, int32_t event, uint32_t depth,
                                      int32_t index, const char* key, const JsonValueElm* value,
                                      int32_t arrayIndex, void* user);

// The parse context, owned by the caller. Every field but the last two is state between pieces.
struct JsonParseInfo {
  const JsonDef* def;
  char key[QUV_QON_JSON_KEY_SIZE];
  JsonValueElm value;
  uint32_t depth;                            // 0 at the top
  int32_t entry_index[QUV_QON_JSON_LEVELS];  // the entry matched last at each depth
  int32_t array_index[QUV_QON_JSON_LEVELS];  // -1 in an object, else the current element
  int32_t state;
  uint32_t token_length;  // bytes collected in the key, the value or the literal
  int32_t matched;        // 1 when the last definition check matched
  int32_t descend;        // of the entry matched last
  int32_t root;           // 1 until the first container has been read
  uint8_t carry[8];       // a UTF-8 character cut by the end of a piece
  uint32_t carry_count;
  uint32_t carry_need;
  char escape[QUV_QON_JSON_ESCAPE_SIZE];  // an escape cut by the end of a piece, as written
  uint32_t escape_length;
  uint32_t skip_depth;  // containers open inside the one being skipped
  uint32_t skip_flags;  // inside a skipped string; after a backslash there
  int32_t skip_end;     // what follows the end of a skipped container
  int32_t skip_return;  // the state that follows the end of a skipped string
  uint32_t key_length;
  JsonKeyIndex key_index[QUV_QON_JSON_KEY_INDEX_SLOTS];  // levels in short, by depth
  JsonParseCallback callback;
  void* user;
};

// Clears the context and binds it to the table, the callback and the user pointer (the table and
// the callback may be null: nothing then matches, nothing is called). 0, or
// kQuvQonUtilErrorInvalidArgument for a null context.
int32_t quvQonJsonParseInit(JsonParseInfo* info, const JsonDef* def, JsonParseCallback callback,
                            void* user);

// Feeds the next piece of the document. 0 once the piece is consumed (a length of 0 or less
// returns 0 at once), or the callback's negative result, after which the context is not fed
// further. One context serves one document.
int32_t quvQonJsonParse(JsonParseInfo* info, const char* text, int64_t length);

// The definition check: whether an entry of level `depth` admits the current token. While `root`
// is 1 the first entry with a null key matches; in an array (`type` 2) the first element entry;
// in an object (`type` 1) the first member entry whose key equals `key` without regard to case.
// Returns 1 and writes the entry's position and descend mark, else 0 with *index -1 and
// *descend 0.
int32_t _quvQonJsonParseDefCheck(const JsonDef* def, uint32_t depth, int32_t root, int32_t type,
                                 const char* key, int32_t* index, int32_t* descend);

}  // extern "C"
