// The progressive-install status document: the locus of every chunk, the to-do list and the
// language mask of one content, as XML.
//
//   <?xml version="1.0" encoding="utf-8"?>\n
//   <zvproject fmt="tesvin-status" version="1000"><chunk_status chunk_count="3">
//   <chunks language_mask="1"><chunk id="0" locus="3"/><chunk id="1" locus="0" req_locus="3"/>
//   ...</chunks><scenarios><scenario>1 2</scenario></scenarios></chunk_status></zvproject>
//
// (one line, no white space between the tags). ObrTesvinStatusXmlDocBuilder writes it;
// ObrTesvinStatusXmlDocHandler reads it back against the package's chunk table, reporting each
// fault on standard output under the name "tesvin-status.xml" and stopping at the first. A
// document is used only when ObrTesvinXmlParser::parse returns exactly 0.
#pragma once

#include <cstdint>

#include "pyrk/acts/obr_tesvin_chunk_resolver.h"
#include "pyrk/acts/obr_tesvin_xml_doc_handler.h"
#include "pyrk/base/obr_allocator.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_tesvin_todo.h"
#include "pyrk/base/obr_xml.h"

namespace obr {

class ObrTesvinStatusXmlDocBuilder {
 public:
  ObrTesvinStatusXmlDocBuilder() : m_doc(nullptr) {}
  virtual ~ObrTesvinStatusXmlDocBuilder() = default;

  // The document's text for the loci, the to-do list and the mask: 0 or the XML library's
  // error. One builder builds one document; text views memory of the builder.
  int buildText(const obrvector<int8_t>& loci, const obrvector<QuvTesvinToDo>& todo,
                uint64_t languageMask, quv::Xml::String& text);
  // buildText, then the text written to a new file beside path ("<path>.tmp", created
  // exclusively, never through a symbolic link), synced, renamed to path and the folder synced:
  // a crash leaves either the old file or the whole new one. 0 or the first error; nothing
  // is written when building fails. A folder on the way that is a symbolic link:
  // kObrErrInvalidState.
  int build(const char* path, const obrvector<int8_t>& loci, const obrvector<QuvTesvinToDo>& todo,
            uint64_t languageMask);

 private:
  ObrXmlDocBuilder m_doc;
};

class ObrTesvinStatusXmlDocHandler : public ObrTesvinXmlDocHandler {
 public:
  // The chunk list outlives the handler. The loci start at 0 and the wanted loci at 3, one per
  // chunk; when the heap cannot hold them, every chunk element reports an internal error.
  explicit ObrTesvinStatusXmlDocHandler(const obrvector<ObrTesvinChunk>& chunks);
  ~ObrTesvinStatusXmlDocHandler() override = default;

  // Appends the to-do entries that one scenario text lists (ids split at space, tab, CR and
  // LF; ranges "a-b"): kObrErrInvalidStatusDoc for a bad token, an id not below the chunk
  // count, or ids that would make the to-do list (all scenarios together) longer than the chunk
  // count, refused before a range is expanded (entries before it stay), kObrErrNoMemory.
  int parseScenario(const char* text, unsigned len);
  bool isValidChunkId(uint32_t id) const { return id < m_chunks.size(); }

  // The results, as copies. 0.
  int getToDoList(obrvector<QuvTesvinToDo>& out) const;
  int getLoci(obrvector<int8_t>& out) const;
  uint64_t getLanguageMask() const { return m_languageMask; }

 protected:
  int startElement(const quv::Xml::String* name, const quv::Xml::AttributeList* attrs) override;
  int endElement(const quv::Xml::String* name) override;
  int endDocument() override { return 0; }
  int characters(const quv::Xml::String* text) override;

 private:
  int startRoot(const quv::Xml::AttributeList* attrs);
  int startChunkStatus(const quv::Xml::AttributeList* attrs);
  int startChunks(const quv::Xml::AttributeList* attrs);
  int startChunk(const quv::Xml::AttributeList* attrs);
  int refuseAll(const quv::Xml::AttributeList* attrs, const char* tag, int check);
  int checkAttrs(const quv::Xml::AttributeList* attrs, const ValidAttr* table, uint32_t count,
                 const char* tag, int check);
  int internalError();

  ObrGrowingBuffer m_text;  // character data since the last start tag
  const obrvector<ObrTesvinChunk>& m_chunks;
  ObrGrowingBuffer m_todo;  // QuvTesvinToDo entries
  ObrBuffer m_loci;         // int8 per chunk
  ObrBuffer m_reqLoci;      // int8 per chunk
  uint64_t m_languageMask = 0;
};

}  // namespace obr
