/*
 * Tests the SAX Parser against an Initializer backed by a counting allocator. Handlers record each
 * event as a short line such as "SE item id=7", "CH text" or "EE item", so a whole event sequence
 * is checked with one expectation. Adjacent text events merge into one line, so how the document
 * is split into chunks does not change the record. The fixture requires no live core instance
 * before each test, and after it a clean terminate, no outstanding blocks and no instance left.
 */
#include "xml/xml_sax.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xml/core/zqle_mem.h"
#include "xml/xml_test_support.h"

namespace {

using namespace quv::Xml;
using xml_test::CountingXmlAllocator;

// Copies by length, because views need not end in a NUL.
std::string Str(const String* s) {
  return std::string(s->buffer, s->length);
}

// Gives only the slots that must be given.
class ElementsOnly : public Sax::DocumentHandler {
 public:
  int startElement(void*, const String* name, const AttributeList* attrs) override {
    std::string line = "SE " + Str(name);
    for (unsigned int i = 0; i < attrs->getLength(); ++i) {
      const Attr a = attrs->getAttribute(i);
      line += " " + AttrText(a);
    }
    events.push_back(line);
    // refuseAt is the index in events of the line to refuse: the line just pushed has index size()
    // - 1, so refuseAt 1 refuses the second recorded event by returning 1.
    return refuseAt == static_cast<int>(events.size()) - 1 ? 1 : 0;
  }
  int characters(void*, const String* text) override {
    // rfind at position 0 tests for a "CH " prefix; appending to the previous text line keeps one
    // line per text run however the scanner splits it, which the byte-by-byte comparison relies
    // on.
    if (!events.empty() && events.back().rfind("CH ", 0) == 0) {
      events.back() += Str(text);
    } else {
      events.push_back("CH " + Str(text));
    }
    return 0;
  }
  int endElement(void*, const String* name) override {
    events.push_back("EE " + Str(name));
    return refuseAt == static_cast<int>(events.size()) - 1 ? 1 : 0;
  }
  int endDocument(void* user) override {
    events.push_back("ED");
    lastUser = user;
    return 0;
  }
  static std::string AttrText(const Attr& a) {
    const String n = a.getName(), v = a.getValue();
    return std::string(n.buffer, n.length) + "=" + std::string(v.buffer, v.length);
  }
  using Sax::DocumentHandler::fatalError;
  std::vector<std::string> events;
  int refuseAt = -1;
  void* lastUser = nullptr;
};

class Everything : public ElementsOnly {
 public:
  // Adds the optional slots and keeps every fatal code in order.
  int startDocument(void*) override {
    events.push_back("SD");
    return 0;
  }
  int skippedText(void*, TokenType type, const String* text) override {
    // The enum value becomes the number, so a comment gives "SK11 c-->".
    events.push_back("SK" + std::to_string(type) + " " + Str(text));
    return 0;
  }
  int entityData(void*, EntityType type, const String* name) override {
    events.push_back("EN" + std::to_string(type) + " " + Str(name));
    return 0;
  }
  void fatalError(void*, int code) override { codes.push_back(code); }
  std::vector<int> codes;
};

class SaxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quv::zQle::GetInstanceCount(), 0);
    param.allocator = &heap;
    ASSERT_EQ(init.initialize(&param), kOk);
  }
  void TearDown() override {
    EXPECT_EQ(init.terminate(), kOk);
    EXPECT_EQ(heap.live(), 0u);
    EXPECT_EQ(quv::zQle::GetInstanceCount(), 0);
  }
  int Parse(Sax::Parser& p, const std::string& text, bool last) {
    const String chunk(text.data(), static_cast<unsigned int>(text.size()));
    return p.parse(&chunk, last);
  }
  CountingXmlAllocator heap;
  InitParameter param{};
  Initializer init;
};

TEST_F(SaxTest, WholeAndByteByByteGiveTheSameElements) {
  const std::string doc =
      "<?xml version=\"1.0\"?>\n<list a=\"1\">\n <item id='7'>x &amp; y</item>\n <e/>\n</list>";
  std::vector<std::string> whole;
  {
    Sax::Parser p;
    ASSERT_EQ(p.initialize(&init), kOk);
    ElementsOnly h;
    p.setDocumentHandler(&h);
    int user = 0;
    p.setUserData(&user);
    ASSERT_EQ(Parse(p, doc, true), kOk);
    EXPECT_EQ(h.lastUser, &user);
    whole = h.events;
  }
  // With default options the whitespace between elements and the <?xml?> declaration leave no
  // recorded lines, and &amp; reaches characters unresolved.
  EXPECT_EQ(whole, (std::vector<std::string>{"SE list a=1", "SE item id=7", "CH x &amp; y",
                                             "EE item", "SE e", "EE e", "EE list", "ED"}));
  Sax::Parser p;
  ASSERT_EQ(p.initialize(&init), kOk);
  ElementsOnly h;
  p.setDocumentHandler(&h);
  // Every byte but the last must ask for more data; only the final byte with last set completes.
  for (size_t i = 0; i + 1 < doc.size(); ++i)
    ASSERT_EQ(Parse(p, doc.substr(i, 1), false), kNeedMoreData);
  ASSERT_EQ(Parse(p, doc.substr(doc.size() - 1), true), kOk);
  EXPECT_EQ(h.events, whole);
}

TEST_F(SaxTest, OptionsAndEveryEventKind) {
  Sax::Parser p;
  ASSERT_EQ(p.initialize(&init), kOk);
  Everything h;
  p.setDocumentHandler(&h);
  p.setResolveEntity(true);
  p.setSkipIgnorableWhiteSpace(false);
  ASSERT_EQ(Parse(p, "<!DOCTYPE a><a v='&lt;&#x41;'> <!--c--><![CDATA[d]]>&lt;&zz;</a>", true),
            kOk);
  // The doctype arrives as type 5 with the text after its keyword; the value resolves to "<A"; the
  // lone space stays because skipping is off; comment and CDATA come as 11 and 9 with their
  // closing marks; the unknown &zz; goes to entityData as kEntityNotBuiltIn.
  EXPECT_EQ(h.events, (std::vector<std::string>{"SD", "SK5  a>", "SE a v=<A", "CH  ", "SK11 c-->",
                                                "SK9 d]]>", "CH <", "EN5 zz", "EE a", "ED"}));
  EXPECT_TRUE(h.codes.empty());
}

TEST_F(SaxTest, ErrorsAreTranslatedForTheHandlerAndTheCaller) {
  Sax::Parser p;
  ASSERT_EQ(p.initialize(&init), kOk);
  Everything h;
  p.setDocumentHandler(&h);
  // The same parser takes each bad document in turn without reset; the caller and fatalError see
  // the same interface code.
  EXPECT_EQ(Parse(p, "<a></b>", true), kTagMismatch);
  EXPECT_EQ(Parse(p, "<a b='1' b='2'/>", true), kDuplicateAttr);
  EXPECT_EQ(Parse(p, "<a>", true), kUnexpectedEnd);
  EXPECT_EQ(h.codes, (std::vector<int>{kTagMismatch, kDuplicateAttr, kUnexpectedEnd}));
}

TEST_F(SaxTest, RefusedEventStopsTheParse) {
  Sax::Parser p;
  ASSERT_EQ(p.initialize(&init), kOk);
  Everything h;
  h.refuseAt = 1;  // the start tag, after startDocument
  p.setDocumentHandler(&h);
  EXPECT_EQ(Parse(p, "<a>x</a>", true), kHandlerRefused);
  EXPECT_EQ(h.codes, (std::vector<int>{kHandlerRefused}));
  // Only "SD" and the refused "SE a" were recorded; the text and the end tag never arrive.
  EXPECT_EQ(h.events.size(), 2u);
  // A handler that gives only the mandatory slots: its fatalError does nothing.
  ElementsOnly quiet;
  // ElementsOnly does not record startDocument, so index 0 is the start tag.
  quiet.refuseAt = 0;
  p.setDocumentHandler(&quiet);
  EXPECT_EQ(Parse(p, "<a/>", true), kHandlerRefused);
}

TEST_F(SaxTest, ArgumentsAndStates) {
  Sax::Parser p;
  // Before initialize, calls returning a code report kNotInitialized and the void setters do
  // nothing.
  EXPECT_EQ(Parse(p, "<a/>", true), kNotInitialized);
  EXPECT_EQ(p.reset(), kNotInitialized);
  EXPECT_EQ(p.terminate(), kNotInitialized);
  p.setDocumentHandler(nullptr);
  p.setResolveEntity(true);
  EXPECT_EQ(p.initialize(nullptr), kNotInitialized);
  Initializer idle;
  EXPECT_EQ(p.initialize(&idle), kNotInitialized);
  ASSERT_EQ(p.initialize(&init), kOk);
  EXPECT_EQ(p.initialize(&init), kAlreadyInitialized);
  EXPECT_EQ(Parse(p, "<a/>", true), kNoHandler);
  Everything h;
  p.setDocumentHandler(&h);
  EXPECT_EQ(Parse(p, "<a>", false), kNeedMoreData);
  // An empty chunk is refused and leaves the document where it was.
  EXPECT_EQ(Parse(p, "", true), kInvalidArgument);
  EXPECT_EQ(p.parse(nullptr, true), kInvalidArgument);
  EXPECT_EQ(Parse(p, "</a>", true), kOk);
  EXPECT_EQ(Parse(p, "<a>", false), kNeedMoreData);
  // reset drops the half-open <a>, so <b/> parses as a document of its own.
  EXPECT_EQ(p.reset(), kOk);
  EXPECT_EQ(Parse(p, "<b/>", true), kOk);
  EXPECT_EQ(p.terminate(), kOk);
  EXPECT_EQ(p.terminate(), kNotInitialized);
}

TEST_F(SaxTest, ParserWithoutMemory) {
  Sax::Parser p;
  for (int k = 0; k < 3; ++k) {
    // failAfter 0, 1 and 2 let that many allocations through, which makes the Record, the
    // ParserImplCore and the scanner fail in turn; the final kOk shows none of them left the
    // parser initialized.
    heap.failAfter = k;
    EXPECT_EQ(p.initialize(&init), kNoMemory) << k;
  }
  heap.failAfter = -1;
  ASSERT_EQ(p.initialize(&init), kOk);
}

TEST_F(SaxTest, SteadyStateAllocatesNothing) {
  // Counts without copying attributes (a copy is an allocation of the handler's own).
  struct Counter : Sax::DocumentHandler {
    int startElement(void*, const String*, const AttributeList* attrs) override {
      count += 1 + static_cast<int>(attrs->getLength());
      return 0;
    }
    // Touches the length yet always returns 0.
    int characters(void*, const String* t) override { return static_cast<int>(t->length) * 0; }
    int endElement(void*, const String*) override { return 0; }
    int endDocument(void*) override { return 0; }
    int count = 0;
  };
  Sax::Parser p;
  ASSERT_EQ(p.initialize(&init), kOk);
  Counter h;
  p.setDocumentHandler(&h);
  std::string doc = "<r>";
  for (int i = 0; i < 100; ++i) doc += "<e a='1' b='2'>text</e>";
  doc += "</r>";
  // The first parse lets the parser take what this document needs; the chunked second parse must
  // then make no allocator calls.
  ASSERT_EQ(Parse(p, doc, true), kOk);
  const int before = heap.calls.load();
  for (size_t at = 0; at < doc.size(); at += 512) {
    const bool last = at + 512 >= doc.size();
    ASSERT_EQ(Parse(p, doc.substr(at, 512), last), last ? kOk : kNeedMoreData);
  }
  EXPECT_EQ(heap.calls.load(), before);
  // Each parse counts 1 for <r> plus 3 per <e> (itself and two attributes): 1 + 100 * 3 = 301, and
  // two parses give 602.
  EXPECT_EQ(h.count, 2 * (1 + 100 * 3));
}

}  // namespace
