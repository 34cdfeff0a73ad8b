// The base of the progressive-install engine's XML readers, and the file parser that feeds one.
//
// ObrTesvinXmlDocHandler turns the SAX callbacks into four hooks for a derived reader, keeps the
// last error a hook reported (the parser hands that back when a hook stopped the parse), and
// offers what every reader needs of attributes: lookup, text and number values, a check against
// an allowed-name table, and id lists with ranges. The value and name operations read the list's
// attributes in place (no copies); what they keep goes to an ObrBuffer, so a full service heap
// is an error code (kObrErrNoMemory), never the end of the process.
//
// ObrTesvinXmlParser::parse reads a file in pieces of 131,072 bytes into one buffer and passes
// them to the SAX parser; the piece that reaches the file's size is marked as the last. A caller
// uses a reader's results only when parse returns exactly 0: anything else, the positive
// kNeedMoreData (0x00850001) of a file that shrank while it was read included, is no document.
//
// A handler and a parse belong to one thread; nothing here takes a lock.
#pragma once

#include <cstdint>

#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_xml.h"

namespace obr {

// Bytes appended at the end of a block on the service heap that grows by doubling, so that n
// appends copy O(n) bytes in all.
class ObrGrowingBuffer {
 public:
  const unsigned char* data() const { return m_block.begin(); }
  unsigned size() const { return m_size; }
  // 0, or kObrErrNoMemory with nothing appended.
  int append(const void* data, unsigned len);
  void clear() { m_size = 0; }

 private:
  ObrBuffer m_block;
  unsigned m_size = 0;
};

// A list of 32-bit ids on the service heap.
class ObrIdList {
 public:
  unsigned size() const { return m_ids.size() / sizeof(uint32_t); }
  uint32_t operator[](unsigned i) const;
  int push_back(uint32_t id) { return m_ids.append(&id, sizeof id); }
  void clear() { m_ids.clear(); }

 private:
  ObrGrowingBuffer m_ids;
};

class ObrTesvinXmlDocHandler : public ObrXmlDocumentHandler {
 public:
  // One entry of an allowed-attribute table.
  struct ValidAttr {
    const char* name;
  };

  ~ObrTesvinXmlDocHandler() override = default;

  // The SAX callbacks: each calls its hook, keeps a negative result as the last error and
  // returns the hook's result (anything but 0 stops the parse).
  int startElement(void*, const quv::Xml::String* name, const quv::Xml::AttributeList* attrs) final;
  int characters(void*, const quv::Xml::String* text) final;
  int endElement(void*, const quv::Xml::String* name) final;
  int endDocument(void*) final;

  int getLastError() const { return m_lastError; }
  uint64_t getPosition() const { return m_position; }

  // The first available attribute named exactly name (same length, same bytes), as a copy; an
  // empty one when there is none. An attribute that could not be copied (the heap full) is
  // noted (noMemory) and skipped.
  quv::Xml::Attr getAttr(const quv::Xml::AttributeList* attrs, const char* name);
  // The attribute's value text, NUL-terminated, in out (emptied when absent). found (may be
  // null) tells whether the attribute exists. kObrErrNoMemory when the copy failed.
  int getAttrStrValue(const quv::Xml::AttributeList* attrs, const char* name, ObrBuffer& out,
                      bool* found);
  // The value as the C library's strtoul / strtoull (base 10) reads it, whatever follows the
  // digits: white space and a sign accepted, no digits 0, too large the largest value. 0 when
  // absent.
  uint32_t getAttrUIntValue(const quv::Xml::AttributeList* attrs, const char* name, bool* found);
  uint64_t getAttrUInt64Value(const quv::Xml::AttributeList* attrs, const char* name, bool* found);
  // 1 when some attribute's name is in none of the count entries of table (count 0 allows
  // none), with name set to the first such name (NUL-terminated); otherwise 0 with name
  // emptied. kObrErrNoMemory when the name could not be kept.
  int hasInvalidAttrs(const quv::Xml::AttributeList* attrs, const ValidAttr* table, uint32_t count,
                      ObrBuffer& name);
  // Appends the ids that text (len bytes) lists: tokens split at any of the delimiters, each a
  // whole decimal number or a range "a-b" split at its first "-" (every id from a to b, none
  // when a > b). out holds at most maxCount ids: a token that would make it longer is refused,
  // and so is a range that reaches above maxId, each without being expanded, so the list never
  // takes more than maxCount ids of memory whatever the text's ranges. 0, or
  // kObrErrInvalidStatusDoc for a bad or refused token (the ids appended before it stay), or
  // kObrErrNoMemory.
  static int getIdList(const char* text, unsigned len, ObrIdList& out, const char* delimiters,
                       uint32_t maxId, unsigned maxCount);

  // Whole decimal text, as ObrUT::toUInteger reads it: true when the conversion consumed all
  // len bytes (an empty text is 0).
  static bool toWholeUInt(const char* text, unsigned len, uint32_t& value);
  static bool toWholeUInt64(const char* text, unsigned len, uint64_t& value);
  // What strtoul (32 bits) / strtoull reads at the start of the text; consumed gets the bytes
  // used (0 when there were no digits).
  static uint32_t readUInt(const char* text, unsigned len, unsigned* consumed);
  static uint64_t readUInt64(const char* text, unsigned len, unsigned* consumed);

 protected:
  // The hooks: 0 to go on, a negative error to stop.
  virtual int startElement(const quv::Xml::String* name, const quv::Xml::AttributeList* attrs) = 0;
  virtual int endElement(const quv::Xml::String* name) = 0;
  virtual int endDocument() = 0;
  virtual int characters(const quv::Xml::String* text) = 0;

  // Set when an attribute copy failed for want of memory; a reader reports it as its own.
  bool noMemory() const { return m_noMemory; }

  uint64_t m_position = 0;

 private:
  int keep(int rc);

  int m_lastError = 0;
  bool m_noMemory = false;
};

class ObrTesvinXmlParser {
 public:
  static constexpr unsigned kPieceSize = 131072;
  // The most markup the parser keeps at once (a start tag with its attributes, the open
  // elements' names): a status document's tags carry a few short numbers.
  static constexpr unsigned kMarkupLimit = 8 * 1024;

  virtual ~ObrTesvinXmlParser() = default;
  // Parses the file at path with handler: 0 when the document was read to its end; the open
  // error (the file is reached as ObrOpenBeneath says: 0x8002003E for a link, 0x8002004F for a
  // FIFO or anything else that is not a regular file); "Error   [<path>] invalid xml file" and
  // kObrErrInvalidStatusDoc for an empty file, the read error or the XML library's error for a
  // bad text (with the same report); the handler's last error when a hook stopped the parse (a
  // document cut short is the XML library's kUnexpectedEnd); kNeedMoreData when the file came to
  // its end before the size measured at the start; kObrErrNoMemory when the buffer cannot be had.
  int parse(const char* path, ObrTesvinXmlDocHandler& handler);
};

}  // namespace obr
