// The incremental XML reader of the zQle core.
//
// zQleParser is the tokenizer: it reads UTF-8 XML arriving in chunks of any size (one byte at a
// time works), keeps partial tokens across chunk boundaries, checks token order and nesting and
// collects element names and attributes. It hands every completed token to a protected hook;
// zQleXMLParser implements the hooks as calls of the event interface zQleXMLProcessor (the SAX
// scanner), and the XML-to-document builder implements them by appending nodes.
//
// Accepted: elements with attributes, character data, the five built-in entities and numeric
// character references (when resolution is on), comments, processing instructions, CDATA sections
// and one document type declaration, which is skipped. Names are not validated and text is not
// transcoded.
//
// Threads: a parser serves one thread at a time; events run on the caller's thread inside Parse.
#pragma once

#include <cstdint>

#include "xml/core/zqle_attr.h"
#include "xml/core/zqle_mem.h"
#include "xml/core/zqle_result.h"

// Growable byte buffer.
struct zQledataStruct_t {
  char* data;
  int32_t length;
  int32_t capacity;
};

// Open-element names, innermost last. Names are kept back to back in one buffer
// ([bytes][NUL] each) so that pushing and popping allocate nothing once the buffer has grown.
class zQleContextStack {
 public:
  zQResult Initialize();
  void Destroy();
  zQResult push(const char* name, int length);
  void pop();
  bool empty() const { return depth_ == 0; }
  int depth() const { return depth_; }
  const char* topName() const { return names_.data + offsets_[depth_ - 1]; }
  int topLength() const { return names_.length - offsets_[depth_ - 1] - 1; }
  // The bytes the stack keeps for its elements: each name with its terminator and its index.
  int64_t keptBytes() const {
    return int64_t{names_.length} + int64_t{depth_} * int64_t{sizeof(int32_t)};
  }
  void clear() {
    depth_ = 0;
    names_.length = 0;
  }

 private:
  zQledataStruct_t names_{};
  int32_t* offsets_ = nullptr;
  int32_t offsetCapacity_ = 0;
  int32_t depth_ = 0;
};

// Token types.
enum zQleToken : int32_t {
  kTokNone = 0,
  kTokStartTag = 1,
  kTokEndTag = 2,
  kTokCharData = 3,
  kTokDoctype = 4,
  kTokPI = 6,
  kTokCdata = 8,
  kTokComment = 10,
  kTokOtherMarkup = 12,
  kTokBetween = 14,
  kTokReference = 15,
};

// Type codes of skipped text: the "more follows" code of each kind is one below its last piece.
enum zQleSkippedType : int32_t {
  kSkipDoctypeMore = 4,
  kSkipDoctype = 5,
  kSkipPIMore = 6,
  kSkipPI = 7,
  kSkipCdataMore = 8,
  kSkipCdata = 9,
  kSkipCommentMore = 10,
  kSkipComment = 11,
};

// Kinds of references: 0 to 4 the built-in entities, 5 a name that is not built in, 6 a
// resolved character reference, 7 an invalid character reference.
enum zQleEntityKind : int32_t {
  kEntAmp = 0,
  kEntQuot = 1,
  kEntLt = 2,
  kEntGt = 3,
  kEntApos = 4,
  kEntOther = 5,
  kEntCharRef = 6,
  kEntInvalid = 7,
};

// Everything that belongs to the document being parsed; a saved context holds one of these.
struct zQleParseState {
  bool skipWhiteSpace;
  bool resolveEntity;
  bool resolveAttrEntity;
  int32_t markupLimit;  // 0, or the most bytes kept for markup (SetMarkupLimit)
  int32_t tagKept;      // what the start tag being read keeps so far, as the limit counts it
  int32_t scanState;
  int32_t token;
  int32_t prevToken;
  char pending[12];  // bytes after "<!" while the markup is not yet classified
  int32_t pendingCount;
  char doctypeDelimiter;
  int32_t matchPos;  // bytes of "?>", "]]>" or "-->" matched so far
  int32_t endMatch;  // bytes of an end-tag name compared so far
  bool rootSeen;
  bool skipAfterMarkup;  // whitespace after a comment, PI, CDATA or DOCTYPE is always dropped
  char quote;
  zQledataStruct_t name;
  zQledataStruct_t entity;
  zQledataStruct_t scratch;
  bool emptyElement;
  zQleContextStack* stack;
  zQleAttrList* attrs;
  zQleAttr* attr;
  zQResult result;
  int32_t consumed;  // bytes of earlier chunks of this document
  // Bytes of a byte-order mark read at the document's start (0 to 2) while the start may still
  // be one; negative once decided.
  int32_t markRead;
};

class zQleXMLProcessor;

// A parked document with its handler, user data and positions flag.
struct zQleThreadContextId {
  zQleParseState state;
  void* userData;
  zQleXMLProcessor* handler;
  bool positions;
  void* extra;  // free for derived readers
};

class zQleParser {
 public:
  static constexpr int kContextSlots = 16;

  // Built-in entity kinds, their one-byte replacements and the lengths of the full references.
  static constexpr int amp = kEntAmp, quot = kEntQuot, lt = kEntLt, gt = kEntGt, apos = kEntApos;

  zQleParser() = default;
  virtual ~zQleParser() = default;
  zQleParser(const zQleParser&) = delete;
  zQleParser& operator=(const zQleParser&) = delete;

  // Options to their defaults (skip ignorable whitespace on, entity resolution off), then Reset.
  zQResult Initialize();
  // Forgets the document; options, handler, user data and saved contexts stay.
  virtual zQResult Reset();
  // Releases everything, saved contexts included.
  virtual zQResult Destroy();
  void SkipIgnorableWhiteSpace(bool on) { st_.skipWhiteSpace = on; }
  void SetResolveEntity(bool on) { st_.resolveEntity = on; }
  void SetResolveAttributeEntity(bool on) { st_.resolveAttrEntity = on; }
  // Bounds what the parser keeps of a document's markup, for a reader of documents from others
  // whose tokens must not take memory without end (0, the default, sets no bound). The parser
  // keeps a start tag whole until its ">" (its name, and each attribute's name and value in an
  // attribute record), a reference's name until its ";", and the names of the open elements:
  // each of the three may keep at most `bytes`, counted as the bytes it holds: a start tag as
  // the bytes of its name and of its attributes' names and values as read (before references
  // in them are resolved), a reference as its name, the open elements as their names with a
  // terminator and 4 bytes each. A start tag may also carry at most kLimitedAttributes
  // attributes: a record takes some 350 bytes of the allocator however short its name and
  // value, so that count, not the bytes, bounds what the records take. A document that needs
  // more ends with kZQSizeLimit at the first byte (or attribute) beyond, before an event
  // reports the token. Character data, comments, processing instructions and CDATA sections are
  // never kept and have no bound.
  void SetMarkupLimit(int32_t bytes) { st_.markupLimit = bytes > 0 ? bytes : 0; }
  // As many attributes as an element of the document store holds (kZQMaxAttrs).
  static constexpr int32_t kLimitedAttributes = 128;

  // Feeds one chunk. kZQOk: the document is complete; kZQNeedMoreData: feed the next chunk;
  // anything else: the error that ended the document. The next Parse after a result other than
  // kZQNeedMoreData starts a new document. A UTF-8 byte-order mark (EF BB BF) as the document's
  // first three bytes is skipped however the chunks cut it; anywhere else its bytes are read as
  // any others, so the chunks' sizes never change what is read.
  zQResult Parse(const char* data, int length, bool last);

  // Parks the document in a free slot and returns it (0 to 15); -1 when every slot is taken,
  // -2 when the context cannot be saved.
  int SaveContext();
  // Takes a parked document back: 0, or -1 for an empty or invalid slot (nothing changes).
  int Resume(unsigned char slot);

  zQResult result() const { return st_.result; }
  static int EntityReferenceLength(int kind);

 protected:
  // Hooks, called as tokens complete. A non-zero result ends the parse with that result.
  virtual zQResult checkReady() { return kZQOk; }
  virtual zQResult onStartDocument() { return kZQOk; }
  virtual zQResult onEndDocument() { return kZQOk; }
  // For an empty-element tag `empty` is set and onEndElement follows with fromEmptyTag set.
  virtual zQResult onStartElement(const char* name, int length, zQleAttrList& attrs,
                                  bool empty) = 0;
  virtual zQResult onEndElement(const char* name, int length, bool fromEmptyTag) = 0;
  // Character data, `offset` its position in the document.
  virtual zQResult onCharacters(const char* text, int length, int offset) = 0;
  virtual zQResult onSkippedText(int type, const char* text, int length) = 0;
  // A reference in content: kinds 0 to 4 and 6 carry their replacement bytes, 5 the name, 7 the
  // name of an invalid character reference (or an empty text when the number was out of range);
  // kind 7 comes after onFatalError and its result is ignored.
  virtual zQResult onReference(int kind, const char* text, int length, int offset) = 0;
  virtual void onFatalError(zQResult code) = 0;
  // Saved-context extension for derived readers.
  virtual void saveExtra(zQleThreadContextId&) {}
  virtual void restoreExtra(zQleThreadContextId&) {}
  virtual void releaseExtra(zQleThreadContextId&) {}

  // Reads an attribute value from the current chunk, which stands just after the opening quote
  // (held in st_.quote), up to the same quote, and resolves references in the same pass as a
  // resolved attribute value is rewritten: the five built-in entities become their one byte,
  // character references their UTF-8 bytes, other names stay as written with "&" and ";".
  // On success the value replaces attr's value (NUL-terminated) and the position is just after
  // the closing quote. Errors, met left to right: kZQInvalidCharRef for a character reference
  // that is no character, kZQEntityNotClosed when the closing quote comes before a reference's
  // ";". Unlike the tokenizer's own attribute scan, which carries a partial value over to the
  // next chunk, this keeps no state between calls: a value not closed within this chunk gives
  // kZQNeedMoreData with nothing consumed (position and attr as they were), and the caller
  // presents the rest of the value joined with the next chunk (on the last chunk that is an
  // unfinished tag, which Parse reports as kZQUnexpectedEnd). Any failure leaves position and
  // attr unchanged.
  zQResult getAttributeValueWithEntityRef(zQleAttr* attr);
  // For derived readers that scan text themselves: `data` becomes the current chunk with the
  // position at its first byte. Parse replaces the chunk with each one it is fed.
  void setChunk(const char* data, int length) {
    chunk_ = data;
    pos_ = 0;
    len_ = length;
  }
  int32_t chunkPosition() const { return pos_; }

  // Token order rule for an empty-element tag: the builder counts it as an end tag.
  int32_t emptyTagToken_ = kTokStartTag;
  zQleParseState st_{};
  void* userData_ = nullptr;
  zQleXMLProcessor* handler_ = nullptr;
  bool positions_ = false;

 private:
  // Scans `length` bytes of the document as the current chunk, the start of the document first
  // when nothing has been read; what is left for the next piece counts as consumed.
  zQResult scanPiece(const char* data, int32_t length);
  zQResult scan();
  zQResult finishLast() const;
  zQResult legal(int32_t token) const;
  zQResult scanBetween();
  zQResult scanLt();
  zQResult scanBang();
  zQResult scanChars();
  zQResult scanTerminated();
  zQResult scanDoctype();
  zQResult scanReference();
  zQResult resolveReference();
  zQResult scanStartName();
  zQResult scanAttrWait();
  zQResult scanAttrName();
  zQResult scanAttrEq();
  zQResult scanAttrQuote();
  zQResult scanAttrValue();
  zQResult scanAttrAfter();
  zQResult scanSlash();
  zQResult scanEndName();
  zQResult scanEndGt();
  zQResult finishAttribute();
  zQResult completeStartTag(bool empty);
  // Counts `bytes` more kept for the start tag being read: kZQSizeLimit beyond the markup limit.
  zQResult keepTagBytes(int64_t bytes);
  zQResult rewriteAttributeValue(zQleAttr* attr);
  void skipWhiteSpace();
  void releaseState(zQleParseState& s);

  zQleThreadContextId* contexts_[kContextSlots] = {};
  const char* chunk_ = nullptr;
  int32_t pos_ = 0;
  int32_t len_ = 0;
  bool last_ = false;
  bool reported_ = false;  // the error has been passed to onFatalError already
};

// Event interface of the SAX scanner. Every event returns 0 to go on, anything else to stop the
// parse. Pointers are valid only during the call; character data and markup text point into the
// caller's chunk (not NUL-terminated), element names, entity names and resolved character
// references are NUL-terminated.
class zQleXMLProcessor {
 public:
  virtual ~zQleXMLProcessor() = default;
  virtual int startDocument(void* user) = 0;
  virtual int startElement(void* user, const char* name, int length, zQleAttrList& attrs) = 0;
  virtual int characters(void* user, const char* text, int length) = 0;
  virtual int endElement(void* user, const char* name, int length) = 0;
  virtual int endDocument(void* user) = 0;
  virtual int skippedText(void* user, int type, const char* text, int length) = 0;
  virtual int entityData(void* user, int type, const char* name, int length) = 0;
  virtual int dataType(void* user, int type, const void* data, int length) = 0;
  virtual int fatalError(void* user, int code) = 0;
  virtual int characters(void* user, const char* text, int length, int offset) = 0;
};

// The SAX scanner.
class zQleXMLParser : public zQleParser {
 public:
  // User data, handler and positions flag cleared, then zQleParser::Initialize.
  zQResult Initialize();
  // Sets the handler; with `positions` character data comes with its document offset.
  void SetHandler(zQleXMLProcessor* handler, bool positions) {
    handler_ = handler;
    positions_ = positions;
  }
  void SetUserData(void* user) { userData_ = user; }
  zQleXMLProcessor* handler() const { return handler_; }
  void reportError(zQResult code);

 protected:
  zQResult checkReady() override;
  zQResult onStartDocument() override;
  zQResult onEndDocument() override;
  zQResult onStartElement(const char* name, int length, zQleAttrList& attrs, bool empty) override;
  zQResult onEndElement(const char* name, int length, bool fromEmptyTag) override;
  zQResult onCharacters(const char* text, int length, int offset) override;
  zQResult onSkippedText(int type, const char* text, int length) override;
  zQResult onReference(int kind, const char* text, int length, int offset) override;
  void onFatalError(zQResult code) override;
};

// Byte classes; the tokenizer uses only the whitespace class.
constexpr int kUtf8ClassWhiteSpace = 21;
extern const uint8_t zQleUTF8Table[256];

struct zQleUTF8Utils {
  static const uint8_t mask_top[5];  // lead-byte marks by sequence length
  static const uint32_t mask[5];     // largest code point by sequence length
  // Writes the code point as UTF-8 and a NUL into *buffer; outside the XML character range the
  // buffer is emptied and the result is kZQCharOutOfRange.
  static zQResult ResolveCharRef(int codePoint, unsigned char** buffer, int* length);
  // Digits to a value; stops with kZQInvalidCharRef once the value passes 0x10FFFF.
  static zQResult GetDecimalInteger(int* value, const char* digits, unsigned int count);
  static zQResult GetHexInteger(int* value, const char* digits, unsigned int count);
  static bool IsValidUnicodeXMLCharacter(unsigned long codePoint);
  static bool IsValidXMLName(const char* name, unsigned int length);
  // Encodes without a terminator; returns the number of bytes (0 above 0x10FFFF).
  static int UnicodeToUTF8Char(unsigned char* out, unsigned long codePoint);
};

namespace quv::zQle::util {
bool isUTF8Bom(const char* text);
}  // namespace quv::zQle::util
