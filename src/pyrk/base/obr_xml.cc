#include "pyrk/base/obr_xml.h"

#include <new>

#include "pyrk/base/obr_heap.h"

namespace obr {
namespace {

// Every block of the XML library comes from the service heap; null when it is exhausted.
class DefaultXmlAllocator : public quv::Xml::MemAllocator {
 public:
  void* allocate(unsigned size, void*) override { return ObrHeap::malloc(size); }
  void deallocate(void* p, void*) override { ObrHeap::free(p); }
};

// The initializer and its allocator side by side, so that the allocator outlives every block
// the initializer hands back to it.
struct XmlState {
  quv::Xml::Initializer initializer;
  DefaultXmlAllocator allocator;
};

XmlState* s_state = nullptr;

quv::Xml::String Text(const quv::Xml::String* text) {
  return text ? *text : quv::Xml::String();
}

quv::Xml::Initializer* OrDefault(quv::Xml::Initializer* init) {
  return init ? init : ObrXml::getInitializer();
}

}  // namespace

void ObrXml::init() {
  if (s_state) return;
  auto* state = new (std::nothrow) XmlState;
  if (!state) return;
  quv::Xml::InitParameter param{};
  param.allocator = &state->allocator;
  param.userData = &state->initializer;
  // A failed set-up is kept: what is made from it reports kNotInitialized.
  state->initializer.initialize(&param);
  s_state = state;
}

void ObrXml::term() {
  XmlState* state = s_state;
  if (!state) return;
  s_state = nullptr;
  // The initializer first: it gives its blocks back through the allocator beside it.
  if (state->initializer.isInitialized()) state->initializer.terminate();
  delete state;
}

quv::Xml::Initializer* ObrXml::getInitializer() {
  return s_state ? &s_state->initializer : nullptr;
}

ObrXmlParser::ObrXmlParser(ObrXmlDocumentHandler& handler, quv::Xml::Initializer* init)
    : m_initializer(OrDefault(init)) {
  initialize(m_initializer);
  setDocumentHandler(&handler);
}

ObrXmlParser::~ObrXmlParser() {
  terminate();
}

int ObrXmlParser::parse(const char* data, unsigned len, bool isEnd) {
  quv::Xml::String chunk(data, len);
  return quv::Xml::Sax::Parser::parse(&chunk, isEnd);
}

ObrXmlDocBuilder::ObrXmlDocBuilder(quv::Xml::Initializer* init)
    : m_initializer(OrDefault(init)) {
  initialize(m_initializer);
}

ObrXmlDocBuilder::~ObrXmlDocBuilder() {
  terminate();
}

ObrXmlDocBuilder::NodeId ObrXmlDocBuilder::addElementChild(NodeId parent, const String* name,
                                                           const quv::Xml::AttributeList* attrs,
                                                           const String* text) {
  return Document::addElementChild(parent, Text(name), attrs, Text(text));
}

ObrXmlDocBuilder::NodeId ObrXmlDocBuilder::createElement(const String* name,
                                                         const quv::Xml::AttributeList* attrs,
                                                         const String* text) {
  return Document::createElement(Text(name), attrs, Text(text));
}

int ObrXmlDocBuilder::setAttribute(NodeId node, const String* name, const String* value) {
  return Document::setAttribute(node, Text(name), Text(value));
}

int ObrXmlDocBuilder::setText(NodeId node, const String* text) {
  return Document::setText(node, Text(text));
}

int ObrXmlDocBuilder::serialize(String& out) {
  quv::Xml::SerializeParameter param;
  param.flags = quv::Xml::SerializeParameter::kDeclaration;
  return Document::serialize(&param, &out);
}

}  // namespace obr
