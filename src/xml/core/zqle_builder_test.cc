/*
 * Tests the XML-to-document builder and the packed documents it makes. The tests build from one
 * buffer and from text split at every byte, and check trees by dumps and written XML. They also
 * cover error codes that return no document, conversion to the writable form, merging a writable
 * tree around a packed document with ImportParent, and how the writer grows its buffer. Each
 * test's fixture routes memory through a CountingAllocator held by a CoreInstance. Its failing,
 * failAfter and largest settings make allocations fail or cap block sizes, and live() reports the
 * blocks still held. Documents from build are freed with Release; documents on the stack are freed
 * with Destroy.
 */
#include "xml/core/zqle_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/xmllint.h"
#include "xml/core/zqle_doc.h"
#include "platform/path.h"
#include "xml/core/zqle_test_support.h"

namespace {

// prefix followed by the number (built by appending: GCC 12 warns falsely on "x" + string).
std::string Named(const char* prefix, int i) {
  return std::string(prefix).append(std::to_string(i));
}

using zqle_test::CoreInstance;
using zqle_test::CountingAllocator;

// Renders a subtree in the support library's compact form. As the expected strings show, attribute
// values are unquoted, texts are in double quotes and every element ends with "</>".
std::string Dump(const zQleDoc* doc, zQleNode* first) {
  return zqle_test::DumpTree(doc, first);
}

// The support writer returns "<failed>" when writing fails, so each call here also checks that
// writing worked.
std::string Write(const zQleDoc* doc, bool declaration = false) {
  const std::string text = zqle_test::WriteDoc(doc, declaration);
  EXPECT_NE(text, "<failed>");
  return text;
}

void Release(zQleDoc* doc) {
  zqle_test::ReleaseDoc(doc);
}

class BuilderTest : public ::testing::Test {
 protected:
  // Parses the whole text as one buffer and checks the result code. On success the caller owns the
  // returned document and must Release it; on an expected failure the pointer must stay null.
  zQleDoc* build(const std::string& text, zQResult expect = kZQOk) {
    zQleDoc* doc = nullptr;
    EXPECT_EQ(zQUtils::GetDocumentFromBuffer(text.data(), static_cast<int>(text.size()), &doc),
              expect)
        << text;
    if (expect != kZQOk) {
      EXPECT_EQ(doc, nullptr);
    }
    return doc;
  }

  // Members are built in declaration order, so the allocator exists before core takes its address.
  CountingAllocator allocator;
  CoreInstance core{&allocator};
};

TEST_F(BuilderTest, ElementWithTextGivesOneTextChild) {
  zQleDoc* doc = build("<r>ab</r>");
  ASSERT_NE(doc, nullptr);
  // Documents made by the builder start in the packed, read-only form.
  EXPECT_TRUE(doc->IsReadOnly());
  zQleNode* r = doc->GetRoot();
  EXPECT_EQ(doc->GetNodeType(r), kZQKindElementPacked);
  EXPECT_STREQ(doc->GetNodeName(r), "r");
  zQleNode* t = doc->GetChild(r);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(doc->GetNodeType(t), kZQKindText);
  EXPECT_STREQ(doc->GetText(t), "ab");
  EXPECT_EQ(doc->GetSibling(t), nullptr);
  // The document record sits above the root element, and its only child is the root.
  EXPECT_EQ(doc->GetChild(doc->GetDocRoot()), r);
  Release(doc);
}

TEST_F(BuilderTest, ChunksGiveTheSameTreeAsOneText) {
  const std::string text =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x \"y\">]><r a=\"1\" b='&lt;2'>he"
      "llo<e/><f k=\"v\">t<![CDATA[c<d]]>u</f><!-- note --><g/>tail &amp; more</r>";
  zQleDoc* whole = build(text);
  ASSERT_NE(whole, nullptr);
  const std::string expect = Dump(whole, whole->GetRoot());
  // Resolved references appear in place here: "&lt;" in b, "&amp;" in the tail, and the CDATA
  // content between t and u. The entity declaration and the comment leave nothing in the dump.
  EXPECT_EQ(expect, "<r a=1 b=\\x3C2>\"hello\"<e></><f k=v>\"tc<du\"</><g></>\"tail & more\"</>");
  // Each cut from 1 to size-1 splits the text into two Parse calls. The first call, not final,
  // must ask for more data. The second must finish with the same dump as the whole text.
  for (size_t cut = 1; cut < text.size(); ++cut) {
    zQleXMLToD builder;
    ASSERT_EQ(builder.Initialize(), kZQOk);
    ASSERT_EQ(builder.Parse(text.data(), static_cast<int>(cut), false), kZQNeedMoreData);
    ASSERT_EQ(builder.Parse(text.data() + cut, static_cast<int>(text.size() - cut), true), kZQOk);
    EXPECT_EQ(Dump(builder.document(), builder.document()->GetRoot()), expect) << cut;
    // Text split inside a word is still one node.
    zQleNode* first = builder.document()->GetChild(builder.document()->GetRoot());
    EXPECT_STREQ(builder.document()->GetText(first), "hello") << cut;
  }
  Release(whole);
}

TEST_F(BuilderTest, SkippedMarkupNodes) {
  // The PI before the root goes into the XML meta list rather than the tree. "]]" without ">" does
  // not end the CDATA section, and the PI inside the root becomes a node.
  zQleDoc* doc = build("<?pi one?><r><![CDATA[x]]y]]><!-- gone --><?in side?></r>");
  ASSERT_NE(doc, nullptr);
  zQleMetaNode meta;
  ASSERT_NE(doc->GetXMLMeta(&meta), nullptr);
  EXPECT_EQ(meta.GetNodeType(), kZQKindBytePI);
  EXPECT_EQ(meta.GetNextNode(), nullptr);
  zQleNode* cdata = doc->GetChild(doc->GetRoot());
  ASSERT_NE(cdata, nullptr);
  EXPECT_EQ(doc->GetNodeType(cdata), kZQKindSkipped);
  EXPECT_STREQ(doc->GetSkippedText(cdata), "x]]y");
  zQleNode* pi = doc->GetSibling(cdata);  // the comment left no node
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(doc->GetNodeType(pi), kZQTypePI);
  EXPECT_STREQ(doc->GetSkippedText(pi), "in side?>");
  EXPECT_EQ(doc->GetSibling(pi), nullptr);
  // When written, the CDATA content appears as plain text and the comment is absent.
  EXPECT_EQ(Write(doc), "<r>x]]y<?in side?></r>");
  Release(doc);
}

TEST_F(BuilderTest, CdataTerminatorSplitOverChunks) {
  const std::string text = "<r><![CDATA[ab]]></r>";
  const size_t end = text.find("]]>");
  // Cuts from the start of "]]>" to three bytes past it split the text before, inside and just
  // after the terminator.
  for (size_t cut = end; cut <= end + 3; ++cut) {
    zQleXMLToD builder;
    ASSERT_EQ(builder.Initialize(), kZQOk);
    builder.Parse(text.data(), static_cast<int>(cut), false);
    ASSERT_EQ(builder.Parse(text.data() + cut, static_cast<int>(text.size() - cut), true), kZQOk);
    zQleDoc* doc = builder.document();
    EXPECT_STREQ(doc->GetSkippedText(doc->GetChild(doc->GetRoot())), "ab") << cut;
  }
}

TEST_F(BuilderTest, ErrorsEndTheBuildWithoutADocument) {
  struct Case {
    const char* text;
    zQResult code;
  } cases[] = {
      {"<a/><b/>", kZQTokenNotAllowed},  // the empty-element root counts as an end tag
      {"<a></b>", kZQTagMismatch},
      {"<a x='1' x='2'/>", kZQDuplicateAttr},
      {"<a>", kZQUnexpectedEnd},
      {"   ", kZQNoRoot},
      {"<a>&#xZZ;</a>", kZQInvalidCharRef},
  };
  // Each malformed text must fail with its own code and give no document.
  for (const auto& c : cases) build(c.text, c.code);
  zQleDoc* doc = nullptr;
  // A null buffer is refused even with a nonzero length.
  EXPECT_EQ(zQUtils::GetDocumentFromBuffer(nullptr, 1, &doc), kZQInvalidArgument);
  EXPECT_EQ(zQUtils::GetDocument("/no/such/file.xml", &doc), kZQOutOfMemory);
  // The pointer stays null after the failed calls.
  EXPECT_EQ(doc, nullptr);
  EXPECT_EQ(zQUtils::GetDocument(nullptr, &doc), kZQInvalidArgument);
}

TEST_F(BuilderTest, PackedElementNamesPastSixteenBitsFail) {
  // 1000-byte names: the 66th distinct one would need an offset above 0xFFFE.
  std::string text = "<r>";
  for (int i = 0; i < 70; ++i) {
    std::string name(1000, 'e');
    // The four-digit prefixes 1000 to 1069 keep the 70 names of 1000 bytes distinct, so each one
    // takes new room in the element-name table.
    name.replace(0, 4, std::to_string(1000 + i));
    text += "<" + name + "/>";
  }
  build(text + "</r>", kZQElementTableFull);
  // The builder is driven directly so the document it was building can be inspected after the
  // failure. This text lacks the closing "</r>", but the limit is hit first.
  zQleXMLToD builder;
  ASSERT_EQ(builder.Initialize(), kZQOk);
  EXPECT_EQ(builder.Parse(text.data(), static_cast<int>(text.size()), true), kZQElementTableFull);
  // The failing code is also kept as the document's status.
  EXPECT_EQ(builder.document()->Status(), kZQElementTableFull);
}

TEST_F(BuilderTest, ReferencesInContent) {
  zQleDoc* doc = build("<r>a&amp;b&#65;&#x20AC;&foo;&lt;</r>");
  ASSERT_NE(doc, nullptr);
  zQleNode* text = doc->GetChild(doc->GetRoot());
  EXPECT_STREQ(doc->GetText(text), "a&b");  // built-in entities extend the text
  zQleNode* a = doc->GetSibling(text);
  EXPECT_EQ(doc->GetNodeType(a), kZQKindEntity);
  // A character reference becomes its own entity node holding the UTF-8 bytes of the character.
  // &#65; gives "A", and &#x20AC; gives the three-byte form in the next check.
  EXPECT_EQ(doc->GetEntityType(a), kZQEntityCharRef);
  EXPECT_STREQ(doc->GetEntity(a), "A");
  zQleNode* euro = doc->GetSibling(a);
  EXPECT_STREQ(doc->GetEntity(euro), "\xE2\x82\xAC");
  zQleNode* foo = doc->GetSibling(euro);
  EXPECT_EQ(doc->GetEntityType(foo), kZQEntityNamed);
  EXPECT_STREQ(doc->GetEntity(foo), "foo");
  // The named entity node ends the text run, so "&lt;" after it starts a new text node.
  zQleNode* lt = doc->GetSibling(foo);
  EXPECT_STREQ(doc->GetText(lt), "<");
  EXPECT_EQ(doc->GetEntityType(nullptr), kZQNotPacked);
  // Characters are written escaped; a name that is not built in is written back as the
  // reference it was, never as plain text.
  const std::string written = "<r>a&amp;bA\xE2\x82\xAC&foo;&lt;</r>";
  EXPECT_EQ(Write(doc), written);
  // Made writable, resolved references become texts and the named one stays an entity node.
  ASSERT_NE(doc->SetWritable(), nullptr);
  zQleNode* first = doc->GetChild(doc->GetRoot());
  EXPECT_EQ(doc->GetNodeType(doc->GetSibling(first)), kZQKindText);
  // The two character references became separate text nodes. The named entity is therefore still
  // the third sibling after the first text.
  foo = doc->GetSibling(doc->GetSibling(doc->GetSibling(first)));
  EXPECT_EQ(doc->GetNodeType(foo), kZQKindEntity);
  EXPECT_STREQ(doc->GetEntity(foo), "foo");
  EXPECT_EQ(Write(doc), written);
  Release(doc);
}

TEST_F(BuilderTest, AttributeBlockOfAParentFitsTheChildDistance) {
  // Sixty attributes take more than the 238 bytes that a one-byte child distance can skip.
  std::string tag = "<r";
  // Named gives attr0 through attr59.
  for (int i = 0; i < 60; ++i) tag += " " + Named("attr", i) + "=\"v\"";
  zQleDoc* alone = build(tag + "/>");
  ASSERT_NE(alone, nullptr);
  EXPECT_STREQ(alone->GetAttribute(alone->GetRoot(), "attr59"), "v");
  Release(alone);
  // A hundred take more than the writable form's one-byte buffer length holds: the conversion
  // says so and leaves the packed document as it was.
  for (int i = 60; i < 100; ++i) tag += " " + Named("attr", i) + "=\"v\"";
  alone = build(tag + "/>");
  ASSERT_NE(alone, nullptr);
  // A failed conversion returns null and sets kZQSizeLimit. The packed document remains read-only
  // and readable.
  EXPECT_EQ(alone->SetWritable(), nullptr);
  EXPECT_EQ(alone->Status(), kZQSizeLimit);
  EXPECT_TRUE(alone->IsReadOnly());
  EXPECT_STREQ(alone->GetAttribute(alone->GetRoot(), "attr99"), "v");
  Release(alone);
  // With a child after the hundred-attribute block, the build itself fails with kZQSizeLimit,
  // although the same tag without children built above.
  build(tag + "><c/></r>", kZQSizeLimit);
  zQleDoc* few = build("<r a=\"1\" b=\"2\"><c/></r>");
  ASSERT_NE(few, nullptr);
  EXPECT_STREQ(few->GetNodeName(few->GetChild(few->GetRoot())), "c");
  Release(few);
}

// The builder makes room for the whole text at once when it can; when it cannot, the document's
// tables grow as they need.
TEST_F(BuilderTest, RoomForTheTextIsOnlyAHint) {
  // The comment body is 1 MiB. Capping each allocation at 64 KiB means no block can be reserved
  // for the whole text, yet the build must still succeed.
  const std::string text = "<r><!--" + std::string(1 << 20, 'c') + "--><a>t</a></r>";
  allocator.largest = 64 * 1024;
  zQleDoc* doc = build(text);
  allocator.largest = ~0u;
  ASSERT_NE(doc, nullptr);
  // The comment leaves no node, so only the element is written.
  EXPECT_EQ(Write(doc), "<r><a>t</a></r>");
  Release(doc);
}

TEST_F(BuilderTest, ReadsAFile) {
  // A device path, under the test's own root.
  const std::string path = "/zqle_file.xml";
  // The file is written through ResolvePath, while GetDocument receives the path as given. Both
  // must reach the same file.
  std::ofstream(platform::ResolvePath(path)) << "<list><item id=\"1\">one</item></list>";
  zQleDoc* doc = nullptr;
  ASSERT_EQ(zQUtils::GetDocument(path.c_str(), &doc), kZQOk);
  EXPECT_EQ(Dump(doc, doc->GetRoot()), "<list><item id=1>\"one\"</></>");
  Release(doc);
}

TEST_F(BuilderTest, SetWritableKeepsTheTree) {
  const std::string text = "<r a=\"1\" b=\"2\"><x>t</x><![CDATA[c]]><y z=\"&amp;\"/>u</r>";
  zQleDoc* doc = build(text);
  ASSERT_NE(doc, nullptr);
  const std::string before = Dump(doc, doc->GetRoot());
  // Packed documents refuse every edit.
  zQleNode* r = doc->GetRoot();
  EXPECT_EQ(doc->SetAttrValue(r, "a", "2", 1), kZQReadOnly);
  EXPECT_EQ(doc->SetText(doc->GetChild(doc->GetChild(r)), "x", 1), kZQReadOnly);
  // Calls that return nodes report the refusal only through Status.
  EXPECT_EQ(doc->CreateElement("e", nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(doc->Status(), kZQReadOnly);
  EXPECT_EQ(doc->AddElementChild(r, "e", nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(doc->CreateTextNode("t", 1), nullptr);
  EXPECT_EQ(doc->InsertNode(r, nullptr, r), nullptr);
  EXPECT_EQ(doc->RemoveChild(doc->GetChild(r), r), kZQReadOnly);
  EXPECT_EQ(doc->RemoveAttribute(r, "a"), kZQReadOnly);
  EXPECT_EQ(doc->SetAttributeList(r, nullptr), kZQReadOnly);
  EXPECT_EQ(doc->Status(), kZQReadOnly);

  ASSERT_NE(doc->SetWritable(), nullptr);
  EXPECT_FALSE(doc->IsReadOnly());
  EXPECT_EQ(doc->SetWritable(), nullptr);  // already writable
  EXPECT_EQ(doc->Status(), kZQOk);
  EXPECT_EQ(Dump(doc, doc->GetRoot()), before);
  EXPECT_EQ(doc->GetEntityType(doc->GetRoot()), kZQNotPacked);
  r = doc->GetRoot();
  EXPECT_EQ(doc->SetAttrValue(r, "a", "new", 3), kZQOk);
  EXPECT_NE(doc->AddElementChild(r, "added", nullptr, "z", 1), nullptr);
  // The CDATA section is written as plain text, and the added element becomes the last child.
  EXPECT_EQ(Write(doc), "<r a=\"new\" b=\"2\"><x>t</x>c<y z=\"&amp;\"/>u<added>z</added></r>");
  Release(doc);
}

TEST_F(BuilderTest, ImportCopiesSubtreesBetweenDocuments) {
  zQleDoc* source = build("<s><p q=\"1\">t<i/></p><p>2</p></s>");
  ASSERT_NE(source, nullptr);
  zQleDoc doc;
  ASSERT_EQ(doc.Initialize(true), kZQOk);
  zQleNode* r = doc.AddElementChild(doc.GetDocRoot(), "r", nullptr, nullptr, 0);
  zQleNode* a = doc.AddElementChild(r, "a", nullptr, nullptr, 0);
  doc.AddElementChild(r, "b", nullptr, nullptr, 0);
  zQleNode* firstP = source->GetChild(source->GetRoot());
  // The written result shows both p elements of the source copied after a and ahead of b, and r
  // returned.
  EXPECT_EQ(doc.ImportNode(r, a, source, firstP), r);
  EXPECT_EQ(Write(&doc), "<r><a/><p q=\"1\">t<i/></p><p>2</p><b/></r>");

  // The source's tree becomes the outer part: the former root goes under its last child.
  ASSERT_NE(source->SetWritable(), nullptr);
  EXPECT_EQ(doc.ImportParent(source, source->GetRoot()), kZQOk);
  // The source's root s becomes the outer tree. In this case doc's former root lands in the second
  // p, ahead of its text.
  EXPECT_EQ(Write(&doc),
            "<s><p q=\"1\">t<i/></p><p><r><a/><p q=\"1\">t<i/></p><p>2</p><b/></r>2</p></s>");
  doc.Destroy();
  Release(source);
}

// Merging a writable tree into packed documents: the source's tree outside, the packed
// document's former root inside.
class ImportParentTest : public BuilderTest {
 public:  // the cases' fill functions reach the helpers through a pointer
  void SetUp() override { ASSERT_EQ(source.Initialize(true), kZQOk); }
  void TearDown() override { source.Destroy(); }

  // The text length is taken by strlen, and 0 when there is no text.
  zQleNode* add(zQleNode* parent, const char* name, const char* text = nullptr) {
    return source.AddElementChild(parent, name, nullptr, text,
                                  text != nullptr ? static_cast<int>(strlen(text)) : 0);
  }
  zQleNode* sourceRoot(const char* name) { return add(source.GetDocRoot(), name); }
  void appendText(zQleNode* parent, const char* text) {
    // The new text node goes after the parent's last child.
    source.InsertNode(parent, source.GetLastChild(parent),
                      source.CreateTextNode(text, static_cast<int>(strlen(text))));
  }

  // The four table sizes are compared as one value through the defaulted equality.
  struct Sizes {
    int32_t nodes, chars, elems, attrs;
    bool operator==(const Sizes&) const = default;
  };
  static Sizes sizes(const zQleDoc* d) {
    return {d->GetStructSize(), d->GetCharTableSize(), d->GetElementTableSize(),
            d->GetAttrTableSize()};
  }

  // The merge must leave a document that writes `expect`, parses again to the same tree and
  // converts to the writable form unchanged.
  void expectMerged(zQleDoc* doc, const std::string& expect) {
    const std::string written = Write(doc);
    EXPECT_EQ(written, expect);
    // xmllint must accept the merged output as well-formed XML.
    EXPECT_TRUE(quvtest::XmllintAccepts(written)) << written;
    zQleDoc* again = build(written);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Dump(again, again->GetRoot()), Dump(doc, doc->GetRoot()));
    Release(again);
    // The merged packed document must also convert to the writable form and write the same text.
    ASSERT_NE(doc->SetWritable(), nullptr);
    EXPECT_EQ(Write(doc), expect);
  }

  zQleDoc source;
};

TEST_F(ImportParentTest, FormerRootGoesUnderOrAfterTheLastPackedNode) {
  const std::string inner = "<r x=\"1\">in<e/></r>";
  // A packed document whose character table and attribute-name table pass 239 bytes: every
  // index of the source then takes three bytes instead of one.
  const std::string wide = "<w " + std::string(128, 'n') + "=\"1\" " + std::string(127, 'n') +
                           "m=\"2\">" + std::string(300, 't') + "</w>";
  struct Case {
    const char* what;
    std::string packed;
    void (*fill)(ImportParentTest*);
    std::string expect;
  } cases[] = {
      {"last node an element without children", inner,
       [](ImportParentTest* t) {
         zQleNode* s = t->sourceRoot("s");
         t->add(s, "a", "t");
         t->add(s, "b");
       },
       "<s><a>t</a><b>" + inner + "</b></s>"},
      {"last node a text", inner,
       [](ImportParentTest* t) {
         zQleNode* s = t->sourceRoot("s");
         t->add(s, "a");
         t->appendText(s, "tail");
       },
       "<s><a/>tail" + inner + "</s>"},
      {"the source root alone, its attributes before the child distance", inner,
       [](ImportParentTest* t) {
         zQleNode* s = t->sourceRoot("s");
         t->source.SetAttrValue(s, "k", "v", 1);
         t->source.SetAttrValue(s, "m", "w&", 2);
       },
       "<s k=\"v\" m=\"w&amp;\">" + inner + "</s>"},
      {"last node a text deep inside", inner,
       [](ImportParentTest* t) {
         zQleNode* s = t->sourceRoot("s");
         t->add(s, "o", "first");
         t->add(t->add(s, "p"), "q", "deep");
       },
       "<s><o>first</o><p><q>deep" + inner + "</q></p></s>"},
      {"last node a CDATA section", inner,
       [](ImportParentTest* t) {
         zQleNode* s = t->sourceRoot("s");
         t->add(s, "c");
         // The CDATA content is written escaped, and the former root follows it as the last node.
         t->source.addSkippedNode(s, kZQKindByteCdata, "a<b", 3);
       },
       "<s><c/>a&lt;b" + inner + "</s>"},
      {"names shared and not shared", "<item id=\"1\"><name>x</name></item>",
       [](ImportParentTest* t) {
         // item, id and name occur in both documents, and kind only in the source. The packed item
         // nests inside the source's last name, after its text.
         zQleNode* list = t->sourceRoot("list");
         t->source.SetAttrValue(list, "id", "L", 1);
         zQleNode* item = t->add(list, "item");
         t->source.SetAttrValue(item, "id", "2", 1);
         t->source.SetAttrValue(item, "kind", "k", 1);
         t->add(item, "name", "y");
       },
       "<list id=\"L\"><item id=\"2\" kind=\"k\"><name>y<item id=\"1\"><name>x</name></item>"
       "</name></item></list>"},
      {"wider indexes after the shift", wide,
       [](ImportParentTest* t) {
         zQleNode* s = t->sourceRoot("s");
         t->source.SetAttrValue(s, "a", "1", 1);
         t->source.SetAttrValue(s, "b", "2", 1);
         t->add(s, "u", "v");
         zQleNode* last = t->add(s, "z");
         t->source.SetAttrValue(last, "q", "3", 1);
       },
       "<s a=\"1\" b=\"2\"><u>v</u><z q=\"3\">" + wide + "</z></s>"},
      {"prolog nodes stay in front", "<?xml version=\"1.0\"?><!DOCTYPE r><?pi x?><r/>",
       [](ImportParentTest* t) { t->add(t->sourceRoot("s"), "a"); }, "<s><a><r/></a></s>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new writable source, because fill only appends.
    source.Destroy();
    ASSERT_EQ(source.Initialize(true), kZQOk);
    c.fill(this);
    zQleDoc* doc = build(c.packed);
    ASSERT_NE(doc, nullptr);
    const Sizes before = sizes(doc);
    const Sizes added = sizes(&source);
    // Each merge leaves the document packed and adds the source's tables whole. The node count is
    // not checked, only the character, element and attribute tables.
    ASSERT_EQ(doc->ImportParent(&source, source.GetRoot()), kZQOk);
    EXPECT_EQ(doc->Status(), kZQOk);
    EXPECT_TRUE(doc->IsReadOnly());
    // The tables are appended whole.
    const Sizes after = sizes(doc);
    EXPECT_EQ(after.chars, before.chars + added.chars);
    EXPECT_EQ(after.elems, before.elems + added.elems);
    EXPECT_EQ(after.attrs, before.attrs + added.attrs);
    EXPECT_STREQ(doc->GetNodeName(doc->GetRoot()), source.GetNodeName(source.GetRoot()));
    zQleMetaNode meta;
    // Only the PI in the prolog case makes a meta list, and the merge keeps it. The declaration
    // and DOCTYPE alone would not.
    EXPECT_EQ(doc->GetXMLMeta(&meta) != nullptr, c.packed.find("<?pi") != std::string::npos);
    expectMerged(doc, c.expect);
    Release(doc);
  }
}

TEST_F(ImportParentTest, EmptyPackedDocumentTakesTheSourceTree) {
  zQleNode* s = sourceRoot("s");
  add(s, "a", "t");
  zQleDoc empty;
  ASSERT_EQ(empty.Initialize(false), kZQOk);
  // With every allocation failing, the merge reports out of memory and the document still has no
  // document record.
  allocator.failing = true;
  EXPECT_EQ(empty.ImportParent(&source, s), kZQOutOfMemory);
  allocator.failing = false;
  EXPECT_EQ(empty.GetDocRoot(), nullptr);  // still without buffers
  // A packed document with no tree takes the source tree as it is.
  ASSERT_EQ(empty.ImportParent(&source, s), kZQOk);
  expectMerged(&empty, "<s><a>t</a></s>");
  empty.Destroy();
}

TEST_F(ImportParentTest, RefusalsLeaveTheDocumentAsItWas) {
  zQleNode* s = sourceRoot("s");
  add(s, "a", "t");
  // A packed document near the 16-bit limits of element-name and attribute-name offsets and past
  // 239 bytes of character table.
  std::string text = "<r>";
  // Sixty-four distinct 1000-byte element names bring the element-name table near its 16-bit
  // limit; seventy failed earlier.
  for (int i = 0; i < 64; ++i) {
    std::string name(1000, 'e');
    name.replace(0, 4, std::to_string(1000 + i));
    text += "<" + name + "/>";
  }
  for (int e = 0; e < 4; ++e) {
    text += "<e";
    // Four elements with 125 attributes each hold 500 distinct 128-byte names, 64000 bytes of
    // attribute names.
    for (int i = 0; i < 125; ++i) {
      std::string name(128, 'a');
      name.replace(0, 4, std::to_string(1000 + e * 125 + i));
      text += " " + name + "=\"v\"";
    }
    text += "/>";
  }
  // The 300-byte text takes the character table past 239 bytes, so the source's indexes widen
  // after the shift.
  text += std::string(300, 't') + "</r>";
  zQleDoc* doc = build(text);
  ASSERT_NE(doc, nullptr);
  const std::string before = Write(doc);
  const Sizes sizesBefore = sizes(doc);

  zQleDoc packedSource;
  // This source stays packed, so the merge must refuse it with kZQReadOnly.
  ASSERT_EQ(packedSource.init(), kZQOk);
  // Names entered and dropped again push the source's later offsets up: each table is within
  // its limit alone, the merged offsets are not.
  zQleDoc farElement, farAttr, bigBlock;
  ASSERT_EQ(farElement.Initialize(true), kZQOk);
  // Named("", i) appends "0" or "1", so each dropped name is 1001 bytes long.
  for (int i = 0; i < 2; ++i) {
    farElement.RecurseDelete(farElement.CreateElement(
        std::string(1000, 'p').append(Named("", i)).c_str(), nullptr, nullptr, 0));
  }
  zQleNode* fe = farElement.AddElementChild(farElement.GetDocRoot(), "f", nullptr, nullptr, 0);
  ASSERT_EQ(farAttr.Initialize(true), kZQOk);
  zQleNode* fa = farAttr.AddElementChild(farAttr.GetDocRoot(), "f", nullptr, nullptr, 0);
  // The first character of each 128-byte name is replaced by the digit i, giving five distinct
  // names.
  for (int i = 0; i < 5; ++i) {
    farAttr.SetAttrValue(fa, std::string(128, 'p').replace(0, 1, Named("", i)).c_str(), "", 0);
  }
  farAttr.RemoveAttribute(fa);
  ASSERT_EQ(farAttr.SetAttrValue(fa, "k", "v", 1), kZQOk);
  // Fifty attributes of one-byte indexes: after the shift each index takes three bytes and the
  // block no longer fits the one-byte child distance.
  ASSERT_EQ(bigBlock.Initialize(true), kZQOk);
  zQleNode* bb = bigBlock.AddElementChild(bigBlock.GetDocRoot(), "b", nullptr, nullptr, 0);
  // k0 to k49 each take a one-byte index in the source.
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(bigBlock.SetAttrValue(bb, Named("k", i).c_str(), "v", 1), kZQOk);

  struct Case {
    const char* what;
    const zQleDoc* src;
    zQleNode* node;
    zQResult code;
  } cases[] = {
      {"null source", nullptr, s, kZQInvalidArgument},
      {"null node", &source, nullptr, kZQInvalidArgument},
      {"packed source", &packedSource, packedSource.GetDocRoot(), kZQReadOnly},
      {"a text as the outer part", &source, source.GetChild(source.GetChild(s)), kZQWrongNodeKind},
      {"the source's document record", &source, source.GetDocRoot(), kZQWrongNodeKind},
      {"element name offset past 16 bits", &farElement, fe, kZQElementTableFull},
      {"attribute name offset past 16 bits", &farAttr, fa, kZQAttrTableFull},
      {"attribute block past the child distance", &bigBlock, bb, kZQSizeLimit},
  };
  // Each refusal must return its code, set it as status, and leave the table sizes and the written
  // text unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(doc->ImportParent(c.src, c.node), c.code);
    EXPECT_EQ(doc->Status(), c.code);
    EXPECT_EQ(sizes(doc), sizesBefore);
    EXPECT_EQ(Write(doc), before);
  }
  // The same sources merge into a small document.
  for (const zQleDoc* src : {&farElement, &farAttr, &bigBlock}) {
    zQleDoc* small = build("<r/>");
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->ImportParent(src, src->GetRoot()), kZQOk);
    EXPECT_TRUE(quvtest::XmllintAccepts(Write(small)));
    Release(small);
  }
  packedSource.Destroy();
  farElement.Destroy();
  farAttr.Destroy();
  bigBlock.Destroy();
  Release(doc);
}

TEST_F(ImportParentTest, AllocationFailuresLeaveTheDocumentAsItWas) {
  // Large enough that the node buffer, the character table and both name buffers must grow.
  zQleNode* s = sourceRoot("s");
  const std::string inner = "<r x=\"1\">in<e/></r>";
  std::string expect = "<s>";
  // Six hundred children named c0 to c599 each add a text and an attribute aN="1", so the node
  // buffer, character table and both name tables must grow.
  for (int i = 0; i < 600; ++i) {
    const std::string name = Named("c", i), value = Named("value", i);
    zQleNode* c = add(s, name.c_str(), value.c_str());
    source.SetAttrValue(c, Named("a", i).c_str(), "1", 1);
    // The last text takes the former root as its sibling.
    expect += "<" + name + " a" + std::to_string(i) + "=\"1\">" + value + (i == 599 ? inner : "") +
              "</" + name + ">";
  }
  expect += "</s>";
  zQleDoc* doc = build(inner);
  ASSERT_NE(doc, nullptr);
  const Sizes before = sizes(doc);
  int failures = 0;
  // Each pass sets failAfter to n, from 0 upward, and retries until the merge succeeds. Every
  // failed pass must report out of memory and leave sizes and written text unchanged. At least
  // five passes must fail.
  for (int n = 0; n < 100; ++n) {
    allocator.failAfter = n;
    const zQResult r = doc->ImportParent(&source, s);
    allocator.failAfter = -1;
    if (r == kZQOk) break;
    ++failures;
    EXPECT_EQ(r, kZQOutOfMemory) << n;
    EXPECT_EQ(sizes(doc), before) << n;
    EXPECT_EQ(Write(doc), inner) << n;
  }
  EXPECT_GE(failures, 5);
  expectMerged(doc, expect);
  Release(doc);
  source.Destroy();
  // Release and Destroy must free everything left by the failed passes and the final merge.
  EXPECT_EQ(allocator.live(), 1u);  // only the memory manager's own block
  // TearDown destroys the source, so it must be initialized again.
  ASSERT_EQ(source.Initialize(true), kZQOk);
}

TEST_F(BuilderTest, DeepDocumentsBuildAndWriteWithoutRecursion) {
  constexpr int kDepth = 100000;
  std::string text;
  // The text nests 100000 d elements. Building, writing, converting and writing again must all
  // handle that depth.
  for (int i = 0; i < kDepth; ++i) text += "<d>";
  text += "x";
  for (int i = 0; i < kDepth; ++i) text += "</d>";
  zQleDoc* doc = build(text);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(Write(doc), text);
  ASSERT_NE(doc->SetWritable(), nullptr);
  EXPECT_EQ(Write(doc), text);
  Release(doc);
}

TEST_F(BuilderTest, WriterFormsAndBuffer) {
  zQleDoc doc;
  ASSERT_EQ(doc.Initialize(true), kZQOk);
  // An empty document writes only the declaration when one is asked for, and nothing otherwise.
  EXPECT_EQ(Write(&doc, true), zQUtils::xmlDeclStr);
  EXPECT_EQ(Write(&doc, false), "");
  zQleNode* a = doc.AddElementChild(doc.GetDocRoot(), "a", nullptr, nullptr, 0);
  EXPECT_EQ(Write(&doc), "<a/>");
  EXPECT_EQ(Write(&doc, true), std::string(zQUtils::xmlDeclStr) + "<a/>");
  doc.SetAttrValue(a, "x", "1", 1);
  doc.AddElementChild(a, "b", nullptr, nullptr, 0);
  zQleNode* t = doc.CreateTextNode("hi", 2);
  doc.InsertNode(a, doc.GetLastChild(a), t);
  EXPECT_EQ(Write(&doc), "<a x=\"1\"><b/>hi</a>");
  doc.SetText(t, "<&>\"'", 5);
  // Text escapes "<", "&", ">" and the double quote, but leaves the apostrophe as it is.
  EXPECT_EQ(Write(&doc), "<a x=\"1\"><b/>&lt;&amp;&gt;&quot;'</a>");
  // Comments and processing instructions added as empty nodes still write well-formed text.
  doc.addSkippedNode(a, kZQKindByteComment, "", 0);
  doc.addSkippedNode(a, kZQKindBytePI, "", 0);
  const std::string written = Write(&doc);
  // The empty comment is written as "<!---->".
  EXPECT_EQ(written, "<a x=\"1\"><b/>&lt;&amp;&gt;&quot;'<!----></a>");
  EXPECT_TRUE(quvtest::XmllintAccepts(written));
  doc.Destroy();
}

TEST_F(BuilderTest, WriterGrowsItsBufferAndFailsCleanly) {
  zQleDoc doc;
  ASSERT_EQ(doc.Initialize(true), kZQOk);
  zQleNode* r = doc.AddElementChild(doc.GetDocRoot(), "r", nullptr, nullptr, 0);
  for (int i = 0; i < 400; ++i) doc.AddElementChild(r, "element", nullptr, "v", 1);
  const unsigned int first = zQUtils::FirstBufferSize(&doc);
  // The first buffer offered is the document's total size plus 288 bytes.
  EXPECT_EQ(first, doc.GetTotalSize() + 288);
  zQUtils writer;
  char* buffer = nullptr;
  unsigned int capacity = 0;
  ASSERT_EQ(writer.zQToXML(&doc, &buffer, &capacity, false), kZQOk);
  ASSERT_NE(buffer, nullptr);
  const size_t length = strlen(buffer);
  // "<r>" and "</r>" take 3 and 4 bytes, and each child takes 20, so 3 + 8000 + 4 = 8007.
  EXPECT_EQ(length, 3 + 400 * strlen("<element>v</element>") + 4);
  EXPECT_GT(capacity, length);
  // The buffer comes from the library's allocator, so it is freed with zQleMemFree.
  zQleMemFree(buffer);

  // Growth failure: the buffer is gone and the writer says so.
  char* small = static_cast<char*>(zQleMemAlloc(16));
  unsigned int used = 0, cap = 16;
  allocator.failing = true;
  EXPECT_EQ(writer.zQ2XML(&doc, doc.GetRoot(), &small, &used, &cap), kZQOutOfMemory);
  allocator.failing = false;
  // On that failure the writer frees the buffer and sets the pointer to null.
  EXPECT_EQ(small, nullptr);
  doc.Destroy();
  EXPECT_EQ(allocator.live(), 1u);

  zQleDoc tiny;
  ASSERT_EQ(tiny.Initialize(true), kZQOk);
  // An empty document's first buffer is 512 bytes.
  EXPECT_EQ(zQUtils::FirstBufferSize(&tiny), 512u);
  zQleNode* a = tiny.AddElementChild(tiny.GetDocRoot(), "a", nullptr, nullptr, 0);
  // An element asks room for its start and end tags (2 x name + 5) and the terminator.
  struct Case {
    unsigned int capacity;
    int children;
    unsigned int grown;
  } cases[] = {
      {7, 0, 14},         // doubling while small
      {8, 0, 8},          // fits with its terminator
      {1288, 150, 2576},  // 1288 doubles once
      {1288, 200, 3864},  // past 2 KiB by half the capacity
  };
  // Worked example: each "<b>12345678</b>" takes 15 bytes. With 150 children the output needs 2250
  // + 7 bytes plus the terminator, and one doubling of 1288 to 2576 is enough. With 200 children
  // it needs 3007 plus the terminator, so the next step adds half of 2576 to reach 3864.
  for (const auto& c : cases) {
    // Every child of a is removed and deleted, so each case starts with a alone.
    while (tiny.GetChild(a) != nullptr) {
      zQleNode* child = tiny.GetChild(a);
      tiny.RemoveChild(child, a);
      tiny.RecurseDelete(child);
    }
    for (int i = 0; i < c.children; ++i) tiny.AddElementChild(a, "b", nullptr, "12345678", 8);
    char* buf = static_cast<char*>(zQleMemAlloc(c.capacity));
    unsigned int used = 0, cap = c.capacity;
    writer.Initialize();
    ASSERT_EQ(writer.zQ2XML(&tiny, a, &buf, &used, &cap), kZQOk);
    EXPECT_EQ(cap, c.grown) << c.capacity << " " << c.children;
    // used counts the written bytes without the terminator.
    EXPECT_EQ(strlen(buf), used);
    zQleMemFree(buf);
  }
  tiny.Destroy();
}

}  // namespace
