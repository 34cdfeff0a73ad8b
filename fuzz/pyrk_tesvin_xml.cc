// libFuzzer target: any bytes as a file of the progressive-install engine's XML documents, read
// through the file parser. The first byte picks the reader: bit 7 the status document's reader
// over a chunk table of (bits 0-5) chunks; otherwise a reader that puts every attribute of every
// element through the handler base's lookups and every text through its id lists, with bits 0-5
// as the highest id a range may reach. The status reader's results must stay inside its table;
// the lookups must agree with each other and with the attribute list, and no range may reach
// above the highest id.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_env.h"
#include "fuzz/tesvin_status_check.h"
#include "pyrk/acts/obr_tesvin_status_xml_doc.h"
#include "pyrk/acts/obr_tesvin_xml_doc_handler.h"
#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_result.h"
#include "pyrk/base/obr_xml.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

constexpr char kFile[] = "/tesvin.xml";
constexpr char kDelimiters[] = " ,\t\r\n";

// Every lookup of the handler base on every attribute, every id list on every text.
class Probe : public obr::ObrTesvinXmlDocHandler {
 public:
  explicit Probe(uint32_t maxId) : m_maxId(maxId) {}

 protected:
  int startElement(const quv::Xml::String*, const quv::Xml::AttributeList* attrs) override {
    const unsigned count = attrs ? attrs->getLength() : 0;
    for (unsigned i = 0; i < count; ++i) {
      quv::Xml::Attr attr = attrs->getAttribute(i);
      Check(attr.isAvailable());
      const quv::Xml::String n = attr.getName();
      const std::string name(n.buffer ? n.buffer : "", n.length);
      // A name with a zero byte cannot be asked for.
      if (name.find('\0') != std::string::npos) continue;
      quv::Xml::Attr found = getAttr(attrs, name.c_str());
      Check(found.isAvailable());
      const quv::Xml::String v = found.getValue();
      const std::string value(v.buffer ? v.buffer : "", v.length);
      obr::ObrBuffer text;
      bool present = false;
      Check(getAttrStrValue(attrs, name.c_str(), text, &present) == 0 && present);
      Check(text.size() == value.size() + 1 && text.begin()[value.size()] == '\0' &&
            std::memcmp(text.begin(), value.data(), value.size()) == 0);
      present = false;
      const uint32_t number = getAttrUIntValue(attrs, name.c_str(), &present);
      Check(present && number == readUInt(value.data(), unsigned(value.size()), nullptr));
      present = false;
      const uint64_t wide = getAttrUInt64Value(attrs, name.c_str(), &present);
      Check(present && wide == readUInt64(value.data(), unsigned(value.size()), nullptr));
      uint32_t whole = 0;
      unsigned consumed = 0;
      readUInt(value.data(), unsigned(value.size()), &consumed);
      Check(toWholeUInt(value.data(), unsigned(value.size()), whole) ==
            (value.empty() || consumed == value.size()));
      // The name alone allowed: only other names are refused, the first of them named.
      const ValidAttr table[] = {{name.c_str()}};
      obr::ObrBuffer refused;
      const int invalid = hasInvalidAttrs(attrs, table, 1, refused);
      Check(invalid == 0 || invalid == 1);
      if (invalid == 1) {
        Check(refused.size() >= 1 && refused.begin()[refused.size() - 1] == '\0');
        Check(std::string(reinterpret_cast<const char*>(refused.begin()), refused.size() - 1) !=
              name);
      }
      checkIds(value.data(), unsigned(value.size()));
    }
    // No attribute of a document is named so: "=" ends a name.
    bool present = true;
    obr::ObrBuffer text;
    Check(getAttrStrValue(attrs, "absent=", text, &present) == 0 && !present && text.size() == 1 &&
          text.begin()[0] == '\0');
    return 0;
  }
  int endElement(const quv::Xml::String*) override { return 0; }
  int endDocument() override { return 0; }
  int characters(const quv::Xml::String* text) override {
    if (text && text->buffer) checkIds(text->buffer, text->length);
    return 0;
  }

 private:
  void checkIds(const char* text, unsigned len) {
    obr::ObrIdList ids;
    // As the scenario reader asks: ids up to the highest, as many as there are.
    const int rc = getIdList(text, len, ids, kDelimiters, m_maxId, m_maxId + 1);
    Check(rc == 0 || rc == obr::kObrErrInvalidStatusDoc);
    Check(ids.size() <= m_maxId + 1);
  }

  uint32_t m_maxId;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (obr::ObrHeap::init(obr::ObrHeap::kServiceHeapSize, "QuvPyrkHeap") != 0) abort();
  obr::ObrXml::init();
  if (obr::ObrXml::getInitializer() == nullptr) abort();
  quvfuzz::TempRoot("pyrk-tesvin-xml");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  quvfuzz::PutFile(kFile, data + 1, size - 1);
  obr::ObrTesvinXmlParser parser;
  if ((pick & 0x80) == 0) {
    Probe probe(pick & 63);
    parser.parse(kFile, probe);
    return 0;
  }
  const unsigned count = pick & 63;
  const obr::obrvector<obr::ObrTesvinChunk> chunks = quvfuzz::StatusChunks(count);
  obr::ObrTesvinStatusXmlDocHandler handler(chunks);
  const int rc = parser.parse(kFile, handler);
  // An empty file is no document.
  if (size == 1) Check(rc == obr::kObrErrInvalidStatusDoc);
  quvfuzz::CheckStatusResults(handler, count);
  if (rc == 0) Check(handler.getLastError() == 0);
  return 0;
}
