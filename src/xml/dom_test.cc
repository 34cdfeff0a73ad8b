/*
 * Tests the DOM Document by building trees node by node, serialising them and comparing the exact
 * text. It also checks refused edits, status codes, and documents that are uninitialised, short of
 * memory or copied. The fixture initialises one Initializer with a counting allocator and records
 * the live block count before the Document is initialised. TearDown expects that same count after
 * the document terminates, so every test also checks that the document gave back all it took. Some
 * tests pass the output to xmllint helpers, or read it back through the core zQUtils functions, to
 * show other readers accept it.
 */
#include "xml/dom.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/xmllint.h"
#include "xml/core/zqle_doc.h"

namespace {

// prefix followed by the number (built by appending: GCC 12 warns falsely on "x" + string).
std::string Named(const char* prefix, int i) {
  return std::string(prefix).append(std::to_string(i));
}

using namespace quv::Xml;
using namespace quv::Xml::Dom;

// Allocator that records each live block with its size so tests can compare counts, and that
// refuses every request while failing is set, to drive the out-of-memory paths.
class TestAllocator : public MemAllocator {
 public:
  void* allocate(unsigned int size, void*) override {
    // The check comes before malloc, so a refused request leaves no entry in live.
    if (failing) return nullptr;
    void* p = std::malloc(size);
    std::lock_guard<std::mutex> lock(mutex);
    // Keyed by address, so count() is the number of blocks handed out and not yet given back.
    live.emplace(p, size);
    return p;
  }
  void deallocate(void* block, void*) override {
    // A null block is ignored and never reaches the map or free.
    if (block == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      live.erase(block);
    }
    std::free(block);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return live.size();
  }
  // Read without taking the mutex, so it is atomic on its own.
  std::atomic<bool> failing{false};
  std::mutex mutex;
  std::map<void*, unsigned int> live;
};

// A view with a null buffer gives the empty string whatever its length says.
std::string Str(String s) {
  return s.buffer != nullptr ? std::string(s.buffer, s.length) : "";
}

class DomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the allocator is needed; userData is null and the reserved words are zero.
    InitParameter param{&allocator, nullptr, {0, 0, 0, 0}};
    ASSERT_EQ(init.initialize(&param), kOk);
    // Taken after the Initializer has made its own blocks (its parameter copy and the adapter), so
    // the TearDown check covers only what the document allocates.
    baseline = allocator.count();
    ASSERT_EQ(doc.initialize(&init), kOk);
  }
  void TearDown() override {
    // The document goes first because its blocks come from the Initializer's allocator, and the
    // count must be read before the Initializer returns its own blocks.
    doc.terminate();
    EXPECT_EQ(allocator.count(), baseline);  // everything the document took is back
    init.terminate();
  }
  // A failing serialize is reported through EXPECT, but whatever out holds is still returned.
  std::string serialise(bool declaration = false) {
    SerializeParameter p;
    if (declaration) p.flags = SerializeParameter::kDeclaration;
    String out;
    EXPECT_EQ(doc.serialize(&p, &out), kOk);
    return Str(out);
  }

  TestAllocator allocator;
  Initializer init;
  size_t baseline = 0;
  Document doc;
};

TEST_F(DomTest, BuildsADocumentNodeByNodeAndSerialisesIt) {
  AttributeList attrs;
  ASSERT_EQ(attrs.initialize(&init), kOk);
  String n1("version"), v1("2"), n2("id"), v2("UP0001-NPUA00001_00");
  ASSERT_EQ(attrs.addAttribute(&n1, &v1), kOk);
  ASSERT_EQ(attrs.addAttribute(&n2, &v2), kOk);
  // getDocRoot is the document node that carries the declaration; the first element added under it
  // becomes the root element.
  NodeId root = doc.addElementChild(doc.getDocRoot(), "status", &attrs, String());
  ASSERT_FALSE(!root);
  NodeId chunks = doc.addElementChild(root, "chunks", nullptr, String());
  for (int i = 0; i < 3; ++i) {
    NodeId c = doc.addElementChild(chunks, "chunk", nullptr, String());
    ASSERT_EQ(doc.setAttribute(c, "no", std::to_string(i).c_str()), kOk);
    // setAttrValue adds the attribute when it is absent, so every chunk ends up with both no and
    // done.
    ASSERT_EQ(doc.setAttrValue(c, "done", i < 2 ? "1" : "0"), kOk);
  }
  // The third argument becomes a text child of the unlinked element; that child is later changed
  // to 42 through setText.
  NodeId progress = doc.createElement("progress", nullptr, "0");
  ASSERT_FALSE(!progress);
  ASSERT_EQ(doc.insertNode(root, chunks, progress), progress);  // right after chunks
  ASSERT_EQ(doc.setText(doc.getFirstChild(progress), "42"), kOk);
  ASSERT_EQ(doc.setAttribute(root, "version", "3"), kOk);  // replaces the value
  EXPECT_EQ(doc.getStatus(), kOk);

  // The expected text keeps version in first place, so replacing a value does not move the
  // attribute.
  const std::string text = serialise(true);
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<status version=\"3\" id=\"UP0001-NPUA00001_00\"><chunks>"
            "<chunk no=\"0\" done=\"1\"/><chunk no=\"1\" done=\"1\"/><chunk no=\"2\" done=\"0\"/>"
            "</chunks><progress>42</progress></status>");
  EXPECT_TRUE(quvtest::XmllintAccepts(text));
  // The written text reads back into the same tree.
  zQleDoc* back = nullptr;
  ASSERT_EQ(zQUtils::GetDocumentFromBuffer(text.data(), static_cast<int>(text.size()), &back),
            kZQOk);
  zQUtils writer;
  char* again = nullptr;
  unsigned int cap = 0;
  writer.zQToXML(back, &again, &cap, true);
  EXPECT_EQ(std::string(again), text);
  zQleMemFree(again);
  back->Destroy();
  back->~zQleDoc();
  zQleMemFree(back);
  // Terminated here; ownsImpl_ starts true, so the destructor would also do it.
  attrs.terminate();
}

TEST_F(DomTest, TextWithMarkupCharactersSurvivesSerialisation) {
  // Both the text and the attribute value escape <, &, " and > as entity references.
  NodeId r = doc.addElementChild(doc.getDocRoot(), "r", nullptr, "a < b && c > \"d\"");
  doc.setAttribute(r, "q", "<&\">");
  const std::string text = serialise();
  EXPECT_EQ(text, "<r q=\"&lt;&amp;&quot;&gt;\">a &lt; b &amp;&amp; c &gt; &quot;d&quot;</r>");
  EXPECT_TRUE(quvtest::XmllintAccepts(text));
}

// What the document holds comes back from any reader: white space in values and leading white
// space of texts as references, carriage returns as references.
TEST_F(DomTest, WhiteSpaceSurvivesSerialisation) {
  NodeId r = doc.addElementChild(doc.getDocRoot(), "r", nullptr, String());
  doc.setAttribute(r, "w", "\t1\n2\r3 ");
  doc.addElementChild(r, "t", nullptr, " \tlead\r\nend\t");
  doc.addElementChild(r, "s", nullptr, "\n");
  const std::string text = serialise();
  // In the attribute value, tab, newline and carriage return are written as references while the
  // space stays literal. In text, the leading space and tab become &#32; and &#9;, and a carriage
  // return becomes &#13;, but an inner newline and a trailing tab stay literal. A text made only
  // of a newline is written as &#10;.
  EXPECT_EQ(text, "<r w=\"&#9;1&#10;2&#13;3 \"><t>&#32;&#9;lead&#13;\nend\t</t><s>&#10;</s></r>");
  std::string canonical;
  // xmllint's canonical form shows what a reader gets: the leading white space of texts turns
  // literal again, while carriage returns stay as references.
  ASSERT_TRUE(quvtest::XmllintCanonical(text, &canonical));
  EXPECT_EQ(canonical, "<r w=\"&#x9;1&#xA;2&#xD;3 \"><t> \tlead&#xD;\nend\t</t><s>\n</s></r>");
}

TEST_F(DomTest, SerialisingEmptyAndGrowingDocuments) {
  // An empty document gives the declaration alone, or nothing. A null parameter means no
  // declaration, and a null output is refused.
  EXPECT_EQ(serialise(true), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
  EXPECT_EQ(serialise(false), "");
  String out;
  EXPECT_EQ(doc.serialize(nullptr, &out), kOk);
  EXPECT_EQ(out.length, 0u);
  EXPECT_EQ(doc.serialize(nullptr, nullptr), kInvalidArgument);
  // The first output buffer is 512 bytes, and the 500 items below give 6000 + 13 bytes of text, so
  // serialising has to grow past it.
  EXPECT_EQ(zQUtils::FirstBufferSize(doc.store()), 512u);

  NodeId r = doc.addElementChild(doc.getDocRoot(), "root", nullptr, String());
  std::string expect = "<root>";
  for (int i = 0; i < 500; ++i) {
    doc.addElementChild(r, "item", nullptr, "v");
    expect += "<item>v</item>";
  }
  expect += "</root>";
  EXPECT_GT(expect.size(), zQUtils::FirstBufferSize(doc.store()));
  EXPECT_EQ(serialise(), expect);
  EXPECT_EQ(serialise(), expect);  // the grown buffer of the first call was released
}

TEST_F(DomTest, NamesAreTakenByLengthAndNodesFound) {
  // Names passed as views are taken by their length: "xyzw" with length 3 names the element xyz.
  NodeId r = doc.addElementChild(doc.getDocRoot(), String("xyzw", 3), nullptr, String());
  EXPECT_EQ(Str(doc.getNodeName(r)), "xyz");
  EXPECT_EQ(doc.getNodeType(r), kNodeTypeElement);
  EXPECT_EQ(doc.getRoot(), r);
  // An empty text argument adds no text node, so r has neither a first nor a last child.
  EXPECT_TRUE(!doc.getFirstChild(r));
  EXPECT_TRUE(!doc.getLastChild(r));
  NodeId a = doc.addElementChild(r, "a", nullptr, "t");
  NodeId b = doc.addElementChild(a, "ab", nullptr, String());
  EXPECT_EQ(doc.getParent(b), a);
  EXPECT_EQ(doc.getLastChild(a), b);
  EXPECT_EQ(Str(doc.getText(doc.getFirstChild(a))), "t");
  EXPECT_TRUE(doc.hasChildNodes(a));
  doc.setAttribute(a, "k", "v");
  // Lookup also goes by length: "kx" with length 1 finds k.
  EXPECT_EQ(Str(doc.getAttribute(a, String("kx", 1))), "v");
  NodeId attr = doc.getFirstAttr(a);
  EXPECT_EQ(Str(doc.getAttrName(attr)), "k");
  EXPECT_EQ(Str(doc.getAttrValue(attr)), "v");
  EXPECT_TRUE(!doc.getNextAttr(attr));
  EXPECT_FALSE(doc.isReadOnly());
  EXPECT_TRUE(!doc.getXmlMeta());
  EXPECT_EQ(doc.getEntityType(a), kNotPacked);

  NodeList list;
  String star("*");
  // '*' matches every element of the subtree, including r itself, which comes first.
  ASSERT_EQ(doc.getElementsByTagName(r, &star, &list), kOk);
  EXPECT_EQ(list.getLength(), 3u);
  EXPECT_EQ(list[0], r);
  String prefix("a");
  // Searching for "a" returns a and ab but not xyz.
  ASSERT_EQ(doc.getElementsByTagName(r, &prefix, &list), kOk);
  EXPECT_EQ(list.getLength(), 2u);
  EXPECT_EQ(list.item(1), b);
  EXPECT_TRUE(!list.item(2));
  String ab("ab");
  // findItem finds by name (ab gives b) or by id; r is not in the list.
  EXPECT_EQ(list.findItem(&ab), b);
  EXPECT_TRUE(!list.findItem(r));
  EXPECT_EQ(list.getLength(), 2u);
  NodeList copy(list);
  EXPECT_EQ(copy.getLength(), 2u);
  // removeItem returns the removed id and shrinks the copy to one item.
  EXPECT_EQ(copy.removeItem(a), a);
  EXPECT_EQ(copy.getLength(), 1u);
  // a has two children, the text t and the element ab, and one attribute.
  ASSERT_EQ(doc.getChildNodes(a, &list), kOk);
  EXPECT_EQ(list.getLength(), 2u);
  ASSERT_EQ(doc.getAttributes(a, &list), kOk);
  EXPECT_EQ(list.getLength(), 1u);
  EXPECT_EQ(doc.getChildNodes(a, nullptr), kInvalidArgument);
  EXPECT_EQ(doc.getElementsByTagName(r, nullptr, &list), kInvalidArgument);
}

TEST_F(DomTest, RefusedEditsReportWhy) {
  NodeId r = doc.addElementChild(doc.getDocRoot(), "r", nullptr, "text");
  NodeId text = doc.getFirstChild(r);
  NodeId stray = doc.createElement("s", nullptr, String());

  const NodeId loose = doc.createTextNode("x");
  // stray is not a child of r, so inserting after it returns an id with a null node and sets
  // kNodeNotFound.
  const NodeId failed = doc.insertNode(r, stray, loose);
  EXPECT_TRUE(failed.node == nullptr);
  EXPECT_NE(failed, invalidNodeId);  // names the store, not the invalid id
  EXPECT_EQ(doc.getStatus(), kNodeNotFound);

  // setText is refused on an element and setAttribute on a text, as the wrong kind of node. An
  // empty name, a null text and a list on a text are refused as invalid arguments.
  struct Case {
    const char* what;
    int result;
    int status;
  } cases[] = {
      {"text on an element", doc.setText(r, "x"), kWrongNodeKind},
      {"attribute on a text", doc.setAttribute(text, "a", "1"), kWrongNodeKind},
      {"empty attribute name", doc.setAttribute(r, String(), "1"), -1},
      {"null text", doc.setText(text, String()), -1},
      {"list on a text", doc.setAttributeList(text, nullptr), kInvalidArgument},
  };
  for (const auto& c : cases) {
    const int expect = c.status == -1 ? kInvalidArgument : c.status;
    EXPECT_EQ(c.result, expect) << c.what;
  }
  // Removing fails for a pair that is not parent and child, with the same status.
  EXPECT_TRUE(doc.removeChild(stray, r).node == nullptr);
  EXPECT_EQ(doc.getStatus(), kNodeNotFound);

  AttributeList many;
  ASSERT_EQ(many.initialize(&init), kOk);
  // The list takes all 129 attributes; it is the element built from them that is refused with
  // kTooManyAttrs.
  for (int i = 0; i < 129; ++i) {
    const std::string n = Named("a", i);
    String name(n.c_str()), value("1");
    ASSERT_EQ(many.addAttribute(&name, &value), kOk);
  }
  EXPECT_TRUE(doc.addElementChild(r, "e", &many, String()).node == nullptr);
  EXPECT_EQ(doc.getStatus(), kTooManyAttrs);
  many.terminate();

  const std::string longName(1100, 'n');
  // The element is still made, with its name cut to 1024 of the 1100 bytes. The status stays set
  // until resetStatus.
  NodeId cut = doc.addElementChild(r, longName.c_str(), nullptr, String());
  EXPECT_FALSE(!cut);
  EXPECT_EQ(doc.getStatus(), kNoNodeList);  // the size-limit code: the name was cut
  EXPECT_EQ(doc.getNodeName(cut).length, 1024u);
  doc.resetStatus();
  EXPECT_EQ(doc.getStatus(), kOk);
  // <r>text and then the start of the cut name.
  EXPECT_EQ(serialise().substr(0, 11), "<r>text<nnn");
  // stray and loose were never linked into the tree, so they are deleted here.
  doc.recurseDelete(stray);
  doc.recurseDelete(loose);
}

TEST_F(DomTest, DocumentNotInitialisedGivesEmptyResults) {
  Document empty;
  // A real node of the fixture's store, so each refusal below comes from the uninitialised
  // document and not from a bad id.
  NodeId any(doc.store(), doc.store()->GetDocRoot(), false);
  EXPECT_EQ(empty.getStatus(), kNotInitialized);
  EXPECT_TRUE(!empty.getDocRoot());
  EXPECT_TRUE(!empty.getRoot());
  EXPECT_TRUE(!empty.addElementChild(any, "a", nullptr, String()));
  EXPECT_TRUE(!empty.createElement("a", nullptr, String()));
  EXPECT_EQ(empty.setText(any, "x"), kNotInitialized);
  EXPECT_EQ(empty.setAttribute(any, "a", "1"), kNotInitialized);
  EXPECT_EQ(empty.recurseDelete(any), kNotInitialized);
  EXPECT_EQ(empty.getNodeType(any), -1);
  EXPECT_EQ(empty.getEntityType(any), 0);
  EXPECT_TRUE(empty.isReadOnly());
  EXPECT_EQ(Str(empty.getNodeName(any)), "");
  String out;
  EXPECT_EQ(empty.serialize(nullptr, &out), kNotInitialized);
  EXPECT_EQ(empty.terminate(), kNotInitialized);
  // A second initialize is refused. An Initializer that is not initialised, or a null one, gives
  // kNotInitialized.
  EXPECT_EQ(doc.initialize(&init), kAlreadyInitialized);
  Initializer idle;
  EXPECT_EQ(empty.initialize(&idle), kNotInitialized);
  EXPECT_EQ(empty.initialize(nullptr), kNotInitialized);
}

TEST_F(DomTest, NoMemoryForTheImplementation) {
  Document other;
  // With every allocation refused, the second document cannot initialise and stays unavailable.
  allocator.failing = true;
  EXPECT_EQ(other.initialize(&init), kNoMemory);
  allocator.failing = false;
  EXPECT_FALSE(other.isAvailable());
  NodeId r = doc.addElementChild(doc.getDocRoot(), "r", nullptr, String());
  allocator.failing = true;
  String out;
  // Serialising and adding a node both fail with kNoMemory. The final <r/> shows the tree was left
  // as it was.
  EXPECT_EQ(doc.serialize(nullptr, &out), kNoMemory);
  const NodeId refused = doc.addElementChild(r, "x", nullptr, String());
  EXPECT_TRUE(refused.node == nullptr);
  EXPECT_EQ(doc.getStatus(), kNoMemory);
  allocator.failing = false;
  EXPECT_EQ(serialise(), "<r/>");
}

TEST_F(DomTest, CopiesShareTheStore) {
  NodeId r = doc.addElementChild(doc.getDocRoot(), "r", nullptr, String());
  {
    // The copy uses the same store, so its edit shows in the original after the copy is gone.
    // While the copy exists, the node reports the copy as its owner document.
    Document second(doc);
    EXPECT_EQ(second.store(), doc.store());
    second.addElementChild(r, "fromCopy", nullptr, String());
    EXPECT_EQ(Node(r).getOwnerDocument(), &second);
  }
  EXPECT_EQ(serialise(), "<r><fromCopy/></r>");
  Document assigned;
  // Assignment shares the store too, so the assigned document finds r as its root.
  assigned = doc;
  EXPECT_EQ(assigned.getRoot(), r);
}

TEST_F(DomTest, NodeObjects) {
  NodeId r = doc.addElementChild(doc.getDocRoot(), "r", nullptr, String());
  NodeId a = doc.addElementChild(r, "a", nullptr, String());
  NodeId c = doc.addElementChild(r, "c", nullptr, String());
  Node node(r);
  EXPECT_TRUE(node.isAvailable());
  EXPECT_EQ(node.getOwnerDocument(), &doc);
  EXPECT_EQ(Str(node.getNodeName()), "r");
  // The document node is named xml, and its value holds the declaration's attributes.
  EXPECT_EQ(Str(Node(doc.getDocRoot()).getNodeName()), "xml");
  EXPECT_EQ(Str(Node(doc.getDocRoot()).getNodeValue()), "version=\"1.0\"");
  EXPECT_EQ(node.getFirstChild(), a);
  EXPECT_EQ(node.getLastChild(), c);
  EXPECT_EQ(Node(a).getNextSibling(), c);
  EXPECT_EQ(Node(a).getParentNode(), r);
  // The new child goes right after the reference child.
  NodeId b = doc.createElement("b", nullptr, String());
  EXPECT_EQ(node.insertBefore(b, a), b);
  EXPECT_EQ(Node(a).getNextSibling(), b);
  NodeId t = doc.createTextNode("hi");
  EXPECT_EQ(node.appendChild(t), t);
  EXPECT_EQ(Str(Node(node.getLastChild()).getNodeValue()), "hi");
  NodeId e = doc.createElement("e", nullptr, String());
  EXPECT_TRUE(!node.appendChild(e));  // elements are linked with insertNode
  doc.recurseDelete(e);
  // removeChild unlinks b and returns it; a second removal finds nothing.
  EXPECT_EQ(node.removeChild(b), b);
  EXPECT_TRUE(!node.removeChild(b));
  doc.recurseDelete(b);
  doc.recurseDelete(t);
  EXPECT_EQ(serialise(), "<r><a/><c/>hi</r>");
  // The comma expression first sets the attribute, then takes a's first attribute. Attribute nodes
  // also answer getNodeName and getNodeValue.
  NodeId attr = (doc.setAttribute(a, "k", "v"), doc.getFirstAttr(a));
  EXPECT_EQ(Str(Node(attr).getNodeName()), "k");
  EXPECT_EQ(Str(Node(attr).getNodeValue()), "v");
  // A default NodeId makes a Node that is not available and has type -1.
  EXPECT_FALSE(Node(NodeId()).isAvailable());
  EXPECT_EQ(Node(NodeId()).getNodeType(), -1);
}

TEST(DomKinds, NodeIdComparisonsAndKindRules) {
  // A NodeId compares to an integer by its node: a default id equals 0, and an id with a node does
  // not. Ids with the same node but a different third argument are unequal.
  EXPECT_TRUE(NodeId() == 0);
  EXPECT_FALSE(NodeId() == 1);
  EXPECT_TRUE(NodeId() != 1);
  EXPECT_TRUE(!invalidNodeId);
  int x = 0;
  EXPECT_FALSE(NodeId(nullptr, &x, false) == 0);
  EXPECT_NE(NodeId(nullptr, &x, true), NodeId(nullptr, &x, false));
  // canHaveChildNode is checked on parent and child type pairs. The one-argument form tells
  // whether a type may have children at all: 0, 1, 2, 4, 5 and 40 may, and 7, 8, 15, 23 and 31 may
  // not.
  struct Case {
    NodeType parent, child;
    bool can;
  } cases[] = {
      {0, 5, true},  {0, 8, false},  {0, 31, true}, {5, 5, true},  {4, 7, true},  {5, 15, false},
      {40, 2, true}, {40, 5, false}, {1, 8, true},  {1, 2, false}, {8, 8, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canHaveChildNode(c.parent, c.child), c.can) << c.parent << " " << c.child;
  }
  for (NodeType t : {0, 1, 2, 4, 5, 40}) EXPECT_TRUE(canHaveChildNode(t)) << t;
  for (NodeType t : {7, 8, 15, 23, 31}) EXPECT_FALSE(canHaveChildNode(t)) << t;
}

}  // namespace
