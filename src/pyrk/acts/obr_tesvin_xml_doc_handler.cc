/*
 * Provides the shared reading side of the progressive-install XML documents. It has strtoul-style
 * number reading over text that need not end in a NUL, attribute lookups straight on the parser's
 * attribute list, id lists with ranges, a growing byte buffer, and the loop that feeds a file to
 * the XML parser piece by piece. The callback entry points pass every negative result through
 * keep. So when a handler refuses and the parser stops with kHandlerRefused, parse returns that
 * recorded error rather than the parser's code.
 */
#include "pyrk/acts/obr_tesvin_xml_doc_handler.h"

#include <sys/stat.h>

#include <cstring>

#include "core/quv_kernel.h"
#include "platform/log.h"
#include "pyrk/base/obr_file.h"
#include "pyrk/base/obr_result.h"
#include "xml/core/zqle_attr.h"
#include "xml/xml_result.h"

namespace obr {
namespace {

// These are the same six characters that isspace accepts in the C locale.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// strtoull's reading of the text's start: the magnitude (all ones beyond 64 bits), its sign
// and the bytes used (0 without digits).
struct Number {
  uint64_t magnitude = 0;
  bool negative = false;
  bool overflow = false;
  unsigned consumed = 0;
};

Number Read(const char* text, unsigned len) {
  Number n;
  unsigned i = 0;
  while (i < len && IsSpace(text[i])) ++i;
  if (i < len && (text[i] == '+' || text[i] == '-')) {
    n.negative = text[i] == '-';
    ++i;
  }
  unsigned digits = i;
  while (i < len && text[i] >= '0' && text[i] <= '9') {
    uint64_t d = uint64_t(text[i] - '0');
    // The overflow test cannot itself overflow: magnitude*10+d fits exactly when magnitude is at
    // most (UINT64_MAX-d)/10. Once overflow is set, the magnitude is frozen, but the remaining
    // digits are still consumed.
    if (n.magnitude > (UINT64_MAX - d) / 10)
      n.overflow = true;
    else
      n.magnitude = n.magnitude * 10 + d;
    ++i;
  }
  // Without digits nothing counts as consumed, not even the spaces or the sign. " -x" gives
  // consumed 0, just as strtoull leaves its end pointer at the start.
  if (i == digits) return Number{};
  n.consumed = i;
  return n;
}

struct Closer {
  int fd;
  ~Closer() { quvKernelClose(fd); }
};

// The list's attributes in place, without the copies that AttributeList::getAttribute makes.
const zQleAttr* FirstAttr(const quv::Xml::AttributeList* attrs) {
  const zQleAttrList* list = attrs ? attrs->coreList() : nullptr;
  return list ? list->first : nullptr;
}

bool NameIs(const zQleAttr* a, const char* name, size_t len) {
  return a->name && size_t(a->nameLength) == len && std::memcmp(a->name, name, len) == 0;
}

// The value of the first attribute named exactly name; false when there is none.
bool FindValue(const quv::Xml::AttributeList* attrs, const char* name, quv::Xml::String& value) {
  if (!name) return false;
  const size_t len = std::strlen(name);
  for (const zQleAttr* a = FirstAttr(attrs); a; a = a->next) {
    if (!NameIs(a, name, len)) continue;
    // A missing value pointer reads as an empty string. With duplicate names, the first one wins.
    value = quv::Xml::String(a->value ? a->value : "", unsigned(a->valueLength));
    return true;
  }
  return false;
}

bool Contains(const char* set, char c) {
  // A NUL byte is excluded because strchr finds the set's own terminator, which would otherwise
  // make a NUL in the text a delimiter.
  return c != '\0' && std::strchr(set, c) != nullptr;
}

}  // namespace

int ObrGrowingBuffer::append(const void* data, unsigned len) {
  if (len == 0) return 0;
  if (len > UINT32_MAX - m_size) return kObrErrNoMemory;
  const unsigned need = m_size + len;
  if (need > m_block.size()) {
    unsigned capacity = m_block.size() < 64 ? 64 : m_block.size();
    while (capacity < need) capacity = capacity > UINT32_MAX / 2 ? need : capacity * 2;
    if (m_block.resize(capacity) != 0) return kObrErrNoMemory;
  }
  std::memcpy(m_block.begin() + m_size, data, len);
  m_size = need;
  return 0;
}

uint32_t ObrIdList::operator[](unsigned i) const {
  uint32_t id;
  // The ids sit as raw 4-byte values in byte storage; memcpy reads one without relying on its
  // alignment.
  std::memcpy(&id, m_ids.data() + i * sizeof id, sizeof id);
  return id;
}

uint64_t ObrTesvinXmlDocHandler::readUInt64(const char* text, unsigned len, unsigned* consumed) {
  Number n = Read(text, len);
  if (consumed) *consumed = n.consumed;
  if (n.overflow) return UINT64_MAX;
  // As with strtoull, a minus sign negates modulo 2^64, so "-1" gives UINT64_MAX.
  return n.negative ? 0 - n.magnitude : n.magnitude;
}

uint32_t ObrTesvinXmlDocHandler::readUInt(const char* text, unsigned len, unsigned* consumed) {
  // As a 32-bit strtoul: the magnitude must fit 32 bits (else all ones), and a minus sign
  // negates it modulo 2^32.
  Number n = Read(text, len);
  if (consumed) *consumed = n.consumed;
  // Example: "4294967296" gives UINT32_MAX, and "-1" gives 4294967295 too, by negation.
  if (n.overflow || n.magnitude > UINT32_MAX) return UINT32_MAX;
  return n.negative ? uint32_t(0u - uint32_t(n.magnitude)) : uint32_t(n.magnitude);
}

bool ObrTesvinXmlDocHandler::toWholeUInt(const char* text, unsigned len, uint32_t& value) {
  unsigned consumed = 0;
  value = readUInt(text, len, &consumed);
  // The whole text must be consumed, so trailing characters fail ("12a", "12 ") while leading
  // spaces pass. Empty text passes with value 0.
  return len == 0 || consumed == len;
}

bool ObrTesvinXmlDocHandler::toWholeUInt64(const char* text, unsigned len, uint64_t& value) {
  unsigned consumed = 0;
  value = readUInt64(text, len, &consumed);
  return len == 0 || consumed == len;
}

int ObrTesvinXmlDocHandler::keep(int rc) {
  // Only failures are recorded, and a later success does not clear them, so the last error is the
  // most recent failure.
  if (rc < 0) m_lastError = rc;
  return rc;
}

int ObrTesvinXmlDocHandler::startElement(void*, const quv::Xml::String* name,
                                         const quv::Xml::AttributeList* attrs) {
  return keep(startElement(name, attrs));
}

int ObrTesvinXmlDocHandler::characters(void*, const quv::Xml::String* text) {
  return keep(characters(text));
}

int ObrTesvinXmlDocHandler::endElement(void*, const quv::Xml::String* name) {
  return keep(endElement(name));
}

int ObrTesvinXmlDocHandler::endDocument(void*) {
  return keep(endDocument());
}

quv::Xml::Attr ObrTesvinXmlDocHandler::getAttr(const quv::Xml::AttributeList* attrs,
                                               const char* name) {
  if (!attrs || !name) return quv::Xml::Attr();
  const size_t wanted = std::strlen(name);
  const unsigned count = attrs->getLength();
  for (unsigned i = 0; i < count; ++i) {
    quv::Xml::Attr attr = attrs->getAttribute(i);
    // An attribute the list could not produce sets m_noMemory and is skipped, so the lookup can
    // miss a name that is present.
    if (!attr.isAvailable()) {
      m_noMemory = true;
      continue;
    }
    quv::Xml::String n = attr.getName();
    if (n.length == wanted && std::memcmp(n.buffer, name, wanted) == 0) return attr;
  }
  return quv::Xml::Attr();
}

int ObrTesvinXmlDocHandler::getAttrStrValue(const quv::Xml::AttributeList* attrs, const char* name,
                                            ObrBuffer& out, bool* found) {
  quv::Xml::String v;
  const bool present = FindValue(attrs, name, v);
  if (found) *found = present;
  ObrBuffer text;
  // The value is built in a temporary and swapped in only on success, so out keeps its old content
  // when memory runs out. An absent attribute yields an empty string and 0.
  if (text.resize(v.length + 1) != 0) {
    m_noMemory = true;
    return kObrErrNoMemory;
  }
  if (v.length) std::memcpy(text.begin(), v.buffer, v.length);
  text.begin()[v.length] = '\0';
  out.swap(text);
  return 0;
}

uint32_t ObrTesvinXmlDocHandler::getAttrUIntValue(const quv::Xml::AttributeList* attrs,
                                                  const char* name, bool* found) {
  quv::Xml::String v;
  const bool present = FindValue(attrs, name, v);
  if (found) *found = present;
  // An absent attribute has length 0 and reads as 0; found tells it apart from an explicit "0".
  return readUInt(v.buffer, v.length, nullptr);
}

uint64_t ObrTesvinXmlDocHandler::getAttrUInt64Value(const quv::Xml::AttributeList* attrs,
                                                    const char* name, bool* found) {
  quv::Xml::String v;
  const bool present = FindValue(attrs, name, v);
  if (found) *found = present;
  return readUInt64(v.buffer, v.length, nullptr);
}

int ObrTesvinXmlDocHandler::hasInvalidAttrs(const quv::Xml::AttributeList* attrs,
                                            const ValidAttr* table, uint32_t count,
                                            ObrBuffer& name) {
  name.resize(0);
  for (const zQleAttr* a = FirstAttr(attrs); a; a = a->next) {
    const unsigned len = unsigned(a->nameLength);
    bool allowed = false;
    for (uint32_t k = 0; k < count && !allowed; ++k) {
      allowed = table[k].name && NameIs(a, table[k].name, std::strlen(table[k].name));
    }
    if (allowed) continue;
    // Returns 1 with the first unlisted name copied out, NUL-terminated. Table entries without a
    // name allow nothing.
    if (name.resize(len + 1) != 0) {
      m_noMemory = true;
      return kObrErrNoMemory;
    }
    if (len) std::memcpy(name.begin(), a->name, len);
    name.begin()[len] = '\0';
    return 1;
  }
  return 0;
}

int ObrTesvinXmlDocHandler::getIdList(const char* text, unsigned len, ObrIdList& out,
                                      const char* delimiters, uint32_t maxId, unsigned maxCount) {
  if (!delimiters) delimiters = "";
  // The ids out may still take.
  auto room = [&] { return out.size() < maxCount ? uint64_t(maxCount - out.size()) : 0; };
  unsigned i = 0;
  while (i < len) {
    if (Contains(delimiters, text[i])) {
      ++i;
      continue;
    }
    const unsigned start = i;
    while (i < len && !Contains(delimiters, text[i])) ++i;
    const char* token = text + start;
    const unsigned tokenLen = i - start;
    // Only the first dash splits a range. "1-2-3" reads "1" and "2-3", and "2-3" is not whole, so
    // the document is refused. A leading dash, as in "-3", leaves the first part empty and is
    // refused too.
    const void* dash = std::memchr(token, '-', tokenLen);
    if (!dash) {
      uint32_t id = 0;
      if (tokenLen == 0 || !toWholeUInt(token, tokenLen, id)) return kObrErrInvalidStatusDoc;
      if (room() == 0) return kObrErrInvalidStatusDoc;
      if (out.push_back(id) != 0) return kObrErrNoMemory;
      continue;
    }
    const unsigned firstLen = unsigned(static_cast<const char*>(dash) - token);
    const unsigned lastLen = tokenLen - firstLen - 1;
    uint32_t first = 0, last = 0;
    if (firstLen == 0 || lastLen == 0 || !toWholeUInt(token, firstLen, first) ||
        !toWholeUInt(token + firstLen + 1, lastLen, last)) {
      return kObrErrInvalidStatusDoc;
    }
    // A reversed range such as "5-3" adds nothing and is not an error.
    if (first > last) continue;
    if (last > maxId) return kObrErrInvalidStatusDoc;
    // The range holds last-first+1 ids, so the difference must be strictly below room. With room
    // 3, "4-6" (difference 2) fits exactly, and "4-7" is refused before any id is added.
    if (uint64_t(last) - first >= room()) return kObrErrInvalidStatusDoc;
    // Breaking after pushing last, rather than testing id <= last, ends the loop even when last is
    // UINT32_MAX.
    for (uint32_t id = first;; ++id) {
      if (out.push_back(id) != 0) return kObrErrNoMemory;
      if (id == last) break;
    }
  }
  return 0;
}

int ObrTesvinXmlParser::parse(const char* path, ObrTesvinXmlDocHandler& handler) {
  ObrXmlParser parser(handler, nullptr);
  parser.setResolveEntity(true);
  parser.setSkipIgnorableWhiteSpace(true);
  // A document users may place: what the parser keeps of its markup (on the service heap) is
  // bounded to what a status document needs.
  parser.setMarkupLimit(kMarkupLimit);
  ObrBuffer buffer;
  if (buffer.resize(kPieceSize) != 0) return kObrErrNoMemory;
  if (!path) return kObrErrInvalidArgument;
  // Status documents are read from where users can plant entries: no link is followed and only
  // a regular file is opened, never a FIFO that would hold the caller (and its locks).
  int fd = ObrOpenBeneath(path, kObrOpenReadOnly, 0);
  if (fd < 0) return fd;
  Closer closer{fd};
  struct stat st;
  if (int rc = quvKernelFstat(fd, &st); rc < 0) return rc;
  const uint64_t size = uint64_t(st.st_size);
  if (size == 0) {
    platform::Printf("Error   [%s] invalid xml file\n", path);
    return kObrErrInvalidStatusDoc;
  }
  // The last piece is the one that reaches the size measured here: a file of a whole number of
  // pieces ends with a full piece, never with an empty one.
  uint64_t done = 0;
  int rc = 0;
  for (;;) {
    int got = quvKernelRead(fd, buffer.begin(), kPieceSize);
    if (got < 0) {
      rc = got;
      break;
    }
    const unsigned n = unsigned(got);
    done += n;
    const bool last = n < kPieceSize || done >= size;
    if (n == 0) {
      // The file shrank under the reader: the document ends here.
      rc = quv::Xml::kNeedMoreData;
      break;
    }
    rc = parser.parse(reinterpret_cast<const char*>(buffer.begin()), n, last);
    if (rc == quv::Xml::kHandlerRefused || rc < 0 || last) break;
  }
  if (rc < 0) {
    platform::Printf("Error   [%s] invalid xml file\n", path);
    return rc;
  }
  // A refusal carries no reason of its own, so the handler's last negative callback result is
  // returned instead.
  if (rc == quv::Xml::kHandlerRefused) return handler.getLastError();
  return rc;
}

}  // namespace obr
