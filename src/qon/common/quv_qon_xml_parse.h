// The streaming XML tokenizer of the online-service clients (the game patch version file is read
// with it). It keeps no tree: a caller lists the elements it wants per nesting level, feeds the
// document in pieces of any size, and its callback receives the start and end of the listed
// elements, their attributes and, for elements that ask for it, their text. It reports no syntax
// errors and allocates nothing: the context holds the only buffers.
//
// - Names are compared without regard to case. An element that its level does not list is
//   skipped with its whole subtree; comments, CDATA sections, processing instructions and
//   declarations are skipped as they stand. End tags that do not close the open listed element
//   are ignored.
// - Names, attribute values and texts keep their first 255 bytes. A quoted attribute value ends
//   only at its own quote; what follows its 255th byte is dropped. A text keeps its characters
//   up to the first that would not fit whole; the rest up to the next "<" is dropped. Characters
//   cut by the end of a piece are carried over. Entities are not decoded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qon/common/quv_qon_util_utf8.h"

extern "C" {

inline constexpr size_t QUV_QON_XML_NAME_SIZE = 256;
inline constexpr size_t QUV_QON_XML_TEXT_SIZE = 256;
inline constexpr size_t QUV_QON_XML_TOKEN_MAX = 255;  // bytes of a name, value or text kept
inline constexpr uint32_t QUV_QON_XML_LEVELS_MAX = 6;

enum QuvQonXmlEvent : int32_t {
  QUV_QON_XML_EVENT_START = 1,      // the element name
  QUV_QON_XML_EVENT_END = 2,        // an element whose text flag is 0
  QUV_QON_XML_EVENT_TEXT_END = 3,   // an element whose text flag is 1: its text, twice
  QUV_QON_XML_EVENT_ATTRIBUTE = 4,  // the attribute name and its value (empty without one)
};

struct XmlDefElm {
  const char* name;  // the empty text ends a level
  int32_t text;      // 1: collect the element's text and report it at its end
};

struct XmlDef {
  const XmlDefElm* const* list;  // one level per depth; depth 0 is the document element
  uint32_t num;                  // levels, at most QUV_QON_XML_LEVELS_MAX
};

struct XmlParseInfo;

// Called with the depth and table index of the element concerned and the texts of the event (the
// context's own buffers, valid until the callback returns). A negative result ends
// quvQonXmlParse with that result.
using XmlParseCallback = int32_t (*)(XmlParseInfo* info, int32_t event, uint32_t depth,
                                     int32_t index, const char* text1, const char* text2,
                                     void* user);

// The parse context, owned by the caller. Every field but the last two is state between pieces.
struct XmlParseInfo {
  const XmlDef* def;
  char name[QUV_QON_XML_NAME_SIZE];  // the current element or attribute name
  char text[QUV_QON_XML_TEXT_SIZE];  // the current element text or attribute value
  uint8_t carry[6];                  // a UTF-8 character cut by the end of a piece
  uint8_t reserved[2];
  uint32_t carry_count;
  uint32_t carry_need;
  uint32_t depth;  // 0 outside the document element
  int32_t element_index[QUV_QON_XML_LEVELS_MAX];
  int32_t state;
  uint32_t attr_flags;    // name complete or value started; inside quotes
  uint32_t token_length;  // bytes collected in the name or text buffer
  uint32_t empty;         // 1 once a "/" marked the element as empty
  uint8_t last_byte;      // the last byte of the previous piece
  uint8_t quote;          // the quote that opened the attribute value
  uint8_t text_full;      // the text has no room for more; the rest is dropped
  uint8_t skip_state;     // where a skip stands inside markup
  uint32_t skip_depth;    // elements open inside the one being skipped
  uint32_t skip_match;    // bytes of a markup's opening or closing sequence matched
  XmlParseCallback callback;
  void* user;
};

// Clears the context and binds it to the table, the callback and the user pointer (the table and
// the callback may be null: nothing then matches, nothing is called). 0, or
// kQuvQonUtilErrorInvalidArgument for a null context or a table of more than QUV_QON_XML_LEVELS_MAX
// levels.
int32_t quvQonXmlParseInit(XmlParseInfo* info, const XmlDef* def, XmlParseCallback callback,
                           void* user);

// Feeds the next piece of the document. 0 once the piece is consumed (a length of 0 or less
// returns 0 at once), or the callback's negative result, after which the context is not fed
// further. One context serves one document.
int32_t quvQonXmlParse(XmlParseInfo* info, const char* data, int64_t length);

}  // extern "C"
