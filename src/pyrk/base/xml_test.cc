// The service's XML layer over the service heap: one initializer for the process, parsers and
// builders that default to it, and every block of the library back on the heap after term.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_xml.h"
#include "xml/xml_result.h"

namespace {

using obr::ObrHeap;
using obr::ObrXml;
using obr::ObrXmlDocBuilder;
using obr::ObrXmlParser;
using quv::Xml::String;

// Writes what the parser reports as one line of events.
class Recorder : public obr::ObrXmlDocumentHandler {
 public:
  int startElement(void*, const String* name, const quv::Xml::AttributeList* attrs) override {
    events += "<" + std::string(name->buffer, name->length);
    for (unsigned i = 0; attrs && i < attrs->getLength(); ++i) {
      quv::Xml::Attr a = attrs->getAttribute(i);
      String n = a.getName(), v = a.getValue();
      events += " " + std::string(n.buffer, n.length) + "=" + std::string(v.buffer, v.length);
    }
    events += ">";
    return 0;
  }
  // Adjacent pieces of text (a resolved reference comes as a piece of its own) make one.
  int characters(void*, const String* text) override {
    if (!events.empty() && events.back() == ']') events.pop_back();
    else events += "[";
    events += std::string(text->buffer, text->length) + "]";
    return 0;
  }
  int endElement(void*, const String* name) override {
    events += "</" + std::string(name->buffer, name->length) + ">";
    return 0;
  }
  std::string events;
};

class ObrXmlTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ObrHeap::init(ObrHeap::kServiceHeapSize, "QuvPyrkHeap"), 0); }
  void TearDown() override {
    ObrXml::term();
    ObrHeap::term();
  }
};

TEST_F(ObrXmlTest, OneInitializerWhoseMemoryGoesBackToTheServiceHeap) {
  const unsigned before = ObrHeap::getFreeSize();
  ObrXml::term();  // without init: nothing
  ObrXml::init();
  quv::Xml::Initializer* first = ObrXml::getInitializer();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isInitialized());
  // The initializer's copies live on the service heap.
  EXPECT_LT(ObrHeap::getFreeSize(), before);

  ObrXml::init();
  EXPECT_EQ(ObrXml::getInitializer(), first) << "a second init keeps the first";
  {
    Recorder handler;
    ObrXmlParser parser(handler, nullptr);
    ObrXmlDocBuilder doc(nullptr);
    EXPECT_EQ(parser.parse("<a><b c='d'>e</b></a>", 21, true), 0);
    String a("a"), out;
    EXPECT_TRUE(doc.addElementChild(doc.getDocRoot(), &a, nullptr, &a) !=
                quv::Xml::Dom::invalidNodeId);
    EXPECT_EQ(doc.serialize(out), 0);
    EXPECT_LT(ObrHeap::getFreeSize(), before);
  }
  ObrXml::term();
  EXPECT_EQ(ObrXml::getInitializer(), nullptr);
  EXPECT_EQ(ObrHeap::getFreeSize(), before);
  ObrXml::term();  // a second term: nothing

  // A fresh one after term, usable as before.
  ObrXml::init();
  ASSERT_NE(ObrXml::getInitializer(), nullptr);
  EXPECT_TRUE(ObrXml::getInitializer()->isInitialized());
  Recorder handler;
  ObrXmlParser parser(handler, nullptr);
  EXPECT_EQ(parser.parse("<b/>", 4, true), 0);
  EXPECT_EQ(handler.events, "<b></b>");
}

TEST_F(ObrXmlTest, ParsesInPiecesAndRefusesAnEmptyChunkWithoutLosingState) {
  ObrXml::init();
  Recorder handler;
  ObrXmlParser parser(handler, nullptr);
  parser.setResolveEntity(true);
  parser.setSkipIgnorableWhiteSpace(true);
  const std::string doc = "<?xml version=\"1.0\"?>\n<r a=\"1\">\n  <c>x &amp; y</c>\n</r>";
  size_t half = doc.size() / 2;
  EXPECT_EQ(parser.parse(doc.data(), unsigned(half), false), quv::Xml::kNeedMoreData);
  EXPECT_EQ(parser.parse(doc.data() + half, 0, false), quv::Xml::kInvalidArgument);
  EXPECT_EQ(parser.parse("", 0, true), quv::Xml::kInvalidArgument);
  EXPECT_EQ(parser.parse(doc.data() + half, unsigned(doc.size() - half), true), 0);
  EXPECT_EQ(handler.events, "<r a=1><c>[x & y]</c></r>");

  // reset: the next chunk starts a new document.
  handler.events.clear();
  EXPECT_EQ(parser.parse("<open>", 6, false), quv::Xml::kNeedMoreData);
  EXPECT_EQ(parser.reset(), 0);
  EXPECT_EQ(parser.parse("<n>t</n>", 8, true), 0);
  EXPECT_EQ(handler.events, "<open><n>[t]</n>");

  // An XML error comes back as the library's code.
  ObrXmlParser bad(handler, nullptr);
  EXPECT_EQ(bad.parse("<a></b>", 7, true), quv::Xml::kTagMismatch);
}

TEST_F(ObrXmlTest, SerializesWithTheDeclarationFirst) {
  ObrXml::init();
  const std::string decl = "<?xml version=\"1.0\"";
  String out;
  {
    ObrXmlDocBuilder doc(nullptr);
    ASSERT_EQ(doc.serialize(out), 0);
    ASSERT_GE(out.length, decl.size());
    EXPECT_EQ(std::string(out.buffer, decl.size()), decl) << "an empty document too";
  }
  ObrXmlDocBuilder doc(nullptr);
  String root("status"), child("chunk"), id("id"), seven("7"), text("a<b"), null;
  auto r = doc.addElementChild(doc.getDocRoot(), &root, nullptr, nullptr);
  ASSERT_TRUE(r != quv::Xml::Dom::invalidNodeId);
  auto c = doc.addElementChild(r, &child, nullptr, &text);
  EXPECT_EQ(doc.setAttribute(c, &id, &seven), 0);
  auto first = doc.createElement(&child, nullptr, &seven);
  EXPECT_TRUE(doc.insertNode(r, quv::Xml::Dom::NodeId(), first) == first);
  ASSERT_EQ(doc.serialize(out), 0);
  std::string s(out.buffer, out.length);
  EXPECT_EQ(s.substr(0, decl.size()), decl);
  EXPECT_NE(s.find("<status><chunk>7</chunk><chunk id=\"7\">a&lt;b</chunk></status>"),
            std::string::npos)
      << s;
}

TEST_F(ObrXmlTest, WithoutAWorkingInitializerEverythingReportsNotSetUp) {
  Recorder handler;
  {
    // Made before init.
    ObrXmlParser parser(handler, nullptr);
    EXPECT_EQ(parser.parse("<a/>", 4, true), quv::Xml::kNotInitialized);
    ObrXmlDocBuilder doc(nullptr);
    EXPECT_EQ(doc.getStatus(), quv::Xml::kNotInitialized);
    String out;
    EXPECT_EQ(doc.serialize(out), quv::Xml::kNotInitialized);
  }
  // An exhausted service heap: the failed initializer is kept, and what is made from it is
  // not set up.
  ObrHeap::term();
  ASSERT_EQ(ObrHeap::init(64 * 1024, "QuvPyrkHeap"), 0);
  const unsigned before = ObrHeap::getFreeSize();
  std::vector<void*> taken;
  for (unsigned size = 4096; size >= 1; size /= 2) {
    while (void* p = ObrHeap::malloc(size)) taken.push_back(p);
  }
  ObrXml::init();
  ASSERT_NE(ObrXml::getInitializer(), nullptr);
  EXPECT_FALSE(ObrXml::getInitializer()->isInitialized());
  {
    ObrXmlParser parser(handler, nullptr);
    EXPECT_EQ(parser.parse("<a/>", 4, true), quv::Xml::kNotInitialized);
    ObrXmlDocBuilder doc(nullptr);
    EXPECT_EQ(doc.getStatus(), quv::Xml::kNotInitialized);
  }
  ObrXml::term();
  for (void* p : taken) ObrHeap::free(p);
  EXPECT_EQ(ObrHeap::getFreeSize(), before);
  EXPECT_EQ(handler.events, "");
}

}  // namespace
