// The transfer service's XML: the one process-wide XML initializer of the service, whose every
// block (the core's memory manager included) comes from the service heap, and thin wrappers over
// the library's SAX parser and DOM document that default to it.
//
// The library allows one set-up initializer per process; the service's is that one. Parsers and
// builders made with the default initializer must be gone before ObrXml::term. Nothing here takes
// a lock: init and term run on the service's start and stop, before and after its threads use
// XML, and a parser or builder serves one thread at a time.
#pragma once

#include "xml/dom.h"
#include "xml/xml.h"
#include "xml/xml_sax.h"

namespace obr {

class ObrXml {
 public:
  // Creates the initializer when there is none; a second call keeps the first. A set-up that
  // fails (the service heap exhausted) is kept all the same: everything made from it then
  // reports quv::Xml::kNotInitialized.
  static void init();
  // Releases the initializer (the core's memory goes back to the service heap), then its
  // allocator. Nothing without one; a later init makes a fresh one.
  static void term();
  // The service's initializer; null outside init..term.
  static quv::Xml::Initializer* getInitializer();
};

// The handler base of the service's SAX handlers; every callback answers 0 unless overridden.
class ObrXmlDocumentHandler : public quv::Xml::Sax::DocumentHandler {
 public:
  ~ObrXmlDocumentHandler() override = default;
  int startDocument(void*) override { return 0; }
  int startElement(void*, const quv::Xml::String*, const quv::Xml::AttributeList*) override {
    return 0;
  }
  int characters(void*, const quv::Xml::String*) override { return 0; }
  int endElement(void*, const quv::Xml::String*) override { return 0; }
  int endDocument(void*) override { return 0; }
};

// An incremental SAX parser bound to one handler.
class ObrXmlParser : public quv::Xml::Sax::Parser {
 public:
  // init null: the service's initializer. A failed set-up shows as kNotInitialized from parse.
  ObrXmlParser(ObrXmlDocumentHandler& handler, quv::Xml::Initializer* init);
  ~ObrXmlParser();

  using quv::Xml::Sax::Parser::parse;
  // The len bytes at data as the next chunk (not copied): 0 complete, kNeedMoreData, and the
  // library's errors (kInvalidArgument for an empty chunk, which changes no parsing state).
  int parse(const char* data, unsigned len, bool isEnd);

 private:
  quv::Xml::Initializer* m_initializer;
};

// A DOM document to build XML into and serialise.
class ObrXmlDocBuilder : public quv::Xml::Dom::Document {
 public:
  using NodeId = quv::Xml::Dom::NodeId;
  using String = quv::Xml::String;

  // init null: the service's initializer. A failed set-up shows as kNotInitialized from
  // getStatus and every operation.
  explicit ObrXmlDocBuilder(quv::Xml::Initializer* init);
  ~ObrXmlDocBuilder();

  using quv::Xml::Dom::Document::addElementChild;
  using quv::Xml::Dom::Document::createElement;
  using quv::Xml::Dom::Document::serialize;
  using quv::Xml::Dom::Document::setAttribute;
  using quv::Xml::Dom::Document::setText;
  // Null texts stand for none.
  NodeId addElementChild(NodeId parent, const String* name, const quv::Xml::AttributeList* attrs,
                         const String* text);
  NodeId createElement(const String* name, const quv::Xml::AttributeList* attrs,
                       const String* text);
  int setAttribute(NodeId node, const String* name, const String* value);
  int setText(NodeId node, const String* text);
  // The whole document, the XML declaration first; out views text owned by the document until
  // the next serialize or the builder's end.
  int serialize(String& out);

 private:
  quv::Xml::Initializer* m_initializer;
};

}  // namespace obr
