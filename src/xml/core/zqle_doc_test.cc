/*
 * Tests the document store's writable form, its variable-length index and its name table. Each
 * DocTest case gets a fresh writable document over a counting allocator installed through
 * CoreInstance. It builds elements with the add helper, then checks links, statuses, table sizes
 * and refusal codes. Lists returned by queries come from the core allocator and are released by
 * freeList. Fixture members are constructed in declaration order, so the allocator and core exist
 * before the document's constructor runs and outlive its teardown.
 */
#include "xml/core/zqle_doc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xml/core/zqle_test_support.h"

namespace {

// prefix followed by the number (built by appending: GCC 12 warns falsely on "x" + string).
std::string Named(const char* prefix, int i) {
  // Named("n", 3) yields "n3", the name a later RemoveAttribute looks up; appending gives each
  // loop pass a distinct name.
  return std::string(prefix).append(std::to_string(i));
}

using zqle_test::CoreInstance;
using zqle_test::CountingAllocator;

// Fixture holding one writable document per test; each test body starts from a document record
// with no children.
class DocTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(doc.Initialize(true), kZQOk); }
  void TearDown() override { doc.Destroy(); }

  // A null text passes length 0; attributes are never given here, so the element gets only a name
  // and an optional text child.
  zQleNode* add(zQleNode* parent, const char* name, const char* text = nullptr) {
    return doc.AddElementChild(parent, name, nullptr, text,
                               text != nullptr ? static_cast<int>(strlen(text)) : 0);
  }
  std::vector<std::string> names(zQleNodeList* list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->Count(); ++i) out.push_back(doc.GetNodeName(list->Item(i)));
    return out;
  }
  // Destroy releases the entries and zQleMemFree the list object itself; both are needed for the
  // allocator's live count to return to its baseline.
  void freeList(zQleNodeList* list) {
    list->Destroy();
    zQleMemFree(list);
  }

  // Declared before core and doc on purpose: the counting allocator must be in place before
  // zQleDoc's constructor and be destroyed after the document.
  CountingAllocator allocator;
  CoreInstance core{&allocator};
  zQleDoc doc;
};

// Boundary cases of each width: 239 is the largest one-byte form, 240 the smallest three-byte one
// (marker 240, then 0x00F0 big-endian), 0x10000 the smallest four-byte one. Each value must be
// written to exactly its bytes and read back with the same size.
TEST(DocIndex, VariableLengthFormsRoundTrip) {
  struct Case {
    uint32_t value;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {0, {0}},
      {239, {239}},
      {240, {240, 0x00, 0xF0}},
      {0xFFFF, {240, 0xFF, 0xFF}},
      {0x10000, {241, 0x01, 0x00, 0x00}},
      {0xFFFFFF, {241, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    uint8_t buf[4] = {};
    ASSERT_EQ(zQleIndex::Store(buf, c.value), static_cast<int>(c.bytes.size())) << c.value;
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.bytes.size()), c.bytes);
    int size = 0;
    EXPECT_EQ(zQleIndex::Read(buf, &size), c.value);
    EXPECT_EQ(size, static_cast<int>(c.bytes.size()));
  }
  // Forms that readers accept but writers never produce.
  const uint8_t b244[] = {244, 0, 1, 2}, b255[] = {255}, b250[] = {250};
  // Only the value is checked for the 255 and 250 forms; size is read but not asserted after the
  // first case.
  int size = 0;
  EXPECT_EQ(zQleIndex::Read(b244, &size), 0x102u);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(zQleIndex::Read(b255, &size), 0u);
  EXPECT_EQ(zQleIndex::Read(b250, &size), 1u);
}

// A fresh writable document has a kind-0 document node, no root element and is not read-only.
TEST_F(DocTest, NewWritableDocumentHasOnlyItsDocumentRecord) {
  zQleNode* docRoot = doc.GetDocRoot();
  ASSERT_NE(docRoot, nullptr);
  EXPECT_EQ(doc.GetNodeType(docRoot), kZQKindDocument);
  EXPECT_EQ(doc.GetRoot(), nullptr);
  EXPECT_EQ(doc.GetChild(docRoot), nullptr);
  EXPECT_FALSE(doc.IsReadOnly());
}

// Elements appended directly under the document record become the root and its following siblings.
// GetParent finds parents only inside the root's tree: b yields null with kZQNodeNotFound, and
// null yields kZQInvalidArgument.
TEST_F(DocTest, ElementsUnderTheDocumentRecordAreRootAndSiblings) {
  zQleNode* d = doc.GetDocRoot();
  zQleNode* a = add(d, "a");
  zQleNode* b = add(d, "b");
  zQleNode* c = add(d, "c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(doc.GetRoot(), a);
  EXPECT_EQ(doc.GetSibling(a), b);
  EXPECT_EQ(doc.GetSibling(b), c);
  EXPECT_EQ(doc.GetSibling(c), nullptr);
  EXPECT_EQ(doc.GetLastChild(d), c);
  // b lies outside the root element's tree.
  EXPECT_EQ(doc.GetParent(b), nullptr);
  EXPECT_EQ(doc.Status(), kZQNodeNotFound);
  // The root itself has no parent; its status is not checked before the next call overwrites it.
  EXPECT_EQ(doc.GetParent(a), nullptr);
  EXPECT_EQ(doc.GetParent(nullptr), nullptr);
  EXPECT_EQ(doc.Status(), kZQInvalidArgument);
  zQleNode* inner = add(a, "x");
  zQleNode* deep = add(inner, "y");
  EXPECT_EQ(doc.GetParent(deep), inner);
  EXPECT_EQ(doc.GetParent(inner), a);
}

// InsertNode links after the reference child, or first when the reference is null. A reference
// that is not a child of the parent fails with kZQNodeNotFound and leaves the node unlinked. Such
// stray nodes belong to no tree, so the test frees them itself with RecurseDelete.
TEST_F(DocTest, InsertRemoveAndDeleteKeepTheLinks) {
  zQleNode* r = add(doc.GetDocRoot(), "r");
  zQleNode* a = add(r, "a");
  zQleNode* c = add(r, "c");
  zQleNode* b = doc.CreateElement("b", nullptr, nullptr, 0);
  EXPECT_EQ(doc.InsertNode(r, a, b), b);  // right after the reference child
  zQleNode* z = doc.CreateElement("z", nullptr, nullptr, 0);
  EXPECT_EQ(doc.InsertNode(r, nullptr, z), z);  // no reference: first
  zQleNodeList* list = doc.GetChildNodes(r);
  EXPECT_EQ(names(list), (std::vector<std::string>{"z", "a", "b", "c"}));
  freeList(list);

  zQleNode* stray = doc.CreateElement("s", nullptr, nullptr, 0);
  zQleNode* t0 = doc.CreateElement("t", nullptr, nullptr, 0);
  EXPECT_EQ(doc.InsertNode(r, stray, t0), nullptr);
  EXPECT_EQ(doc.Status(), kZQNodeNotFound);
  EXPECT_EQ(doc.RemoveChild(stray, r), kZQNodeNotFound);
  EXPECT_EQ(doc.RemoveChild(nullptr, r), kZQInvalidArgument);
  // RemoveChild also clears the removed node's sibling link, so b no longer reaches c.
  EXPECT_EQ(doc.RemoveChild(b, r), kZQOk);
  EXPECT_EQ(doc.GetSibling(b), nullptr);
  list = doc.GetChildNodes(r);
  EXPECT_EQ(names(list), (std::vector<std::string>{"z", "a", "c"}));
  freeList(list);
  doc.RecurseDelete(b);
  doc.RecurseDelete(stray);
  doc.RecurseDelete(t0);
  // An element whose only child is inserted gets it as its first child.
  zQleNode* t = doc.CreateTextNode("hi", 2);
  EXPECT_EQ(doc.InsertNode(c, nullptr, t), t);
  EXPECT_EQ(doc.GetChild(c), t);
  EXPECT_TRUE(doc.HasChildNodes(c));
}

// A value that fits its old character-table entry is rewritten in place, leaving the table size
// unchanged. A longer one gets a new entry, and the old entry's first byte is zeroed. Either way
// the element keeps one attribute named k.
TEST_F(DocTest, AttributeValuesAreReplacedInPlaceOrStoredAgain) {
  zQleNode* r = add(doc.GetDocRoot(), "r");
  ASSERT_EQ(doc.SetAttrValue(r, "k", "hello", 5), kZQOk);
  const uint8_t* first = doc.GetAttrValuePtr(doc.GetFirstAttr(r));
  const int32_t size = doc.GetCharTableSize();
  // Shorter: the same entry, nothing appended.
  ASSERT_EQ(doc.SetAttrValue(r, "k", "hi", 2), kZQOk);
  EXPECT_EQ(doc.GetAttrValuePtr(doc.GetFirstAttr(r)), first);
  EXPECT_EQ(doc.GetCharTableSize(), size);
  EXPECT_STREQ(doc.GetAttribute(r, "k"), "hi");
  // Longer: a new entry; the old one is zero-filled.
  ASSERT_EQ(doc.AddAttr(r, "k", "much longer", 11), kZQOk);
  EXPECT_NE(doc.GetAttrValuePtr(doc.GetFirstAttr(r)), first);
  EXPECT_STREQ(doc.GetAttribute(r, "k"), "much longer");
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(doc.GetNextAttr(doc.GetFirstAttr(r)), nullptr);  // still one attribute

  // A new value whose entry offset needs a wider index rebuilds the buffer.
  ASSERT_EQ(doc.SetAttrValue(r, "a2", "v", 1), kZQOk);
  // After 300 filler bytes the next entry's offset exceeds 239, so its index needs the three-byte
  // form. The rewritten k no longer fits the old attribute block, and a2, which follows it, must
  // survive the rebuild.
  std::string filler(300, 'f');
  doc.saveText(filler.data(), static_cast<int>(filler.size()));
  ASSERT_EQ(doc.SetAttrValue(r, "k", "longer than before", 18), kZQOk);
  EXPECT_STREQ(doc.GetAttribute(r, "k"), "longer than before");
  EXPECT_STREQ(doc.GetAttribute(r, "a2"), "v");
  EXPECT_EQ(doc.GetAttribute(r, "none"), nullptr);
}

// Attribute edits on a text node give kZQWrongNodeKind; a null name gives kZQInvalidArgument.
TEST_F(DocTest, AttributeEditsRefuseWrongNodesAndFullBuffers) {
  zQleNode* r = add(doc.GetDocRoot(), "r", "text");
  zQleNode* t = doc.GetChild(r);
  EXPECT_EQ(doc.SetAttrValue(t, "a", "1", 1), kZQWrongNodeKind);
  EXPECT_EQ(doc.SetAttrValue(r, nullptr, "1", 1), kZQInvalidArgument);
  // Each attribute of a one-character name and a small value takes 3 bytes; the buffer's length
  // byte stops new ones once it passes 246.
  int added = 0;
  zQResult last = kZQOk;
  // The loop stops at the first refusal, so added counts exactly the stored attributes; walking
  // them must give the same number.
  for (int i = 0; i < 200 && last == kZQOk; ++i) {
    const std::string name = Named("n", i);
    last = doc.SetAttrValue(r, name.c_str(), "v", 1);
    if (last == kZQOk) ++added;
  }
  EXPECT_EQ(last, kZQSizeLimit);
  EXPECT_GT(added, 50);
  int count = 0;
  for (zQleNode* a = doc.GetFirstAttr(r); a != nullptr; a = doc.GetNextAttr(a)) ++count;
  EXPECT_EQ(count, added);

  // Removing one attribute by name leaves the later ones readable; the nameless overload removes
  // all of them.
  EXPECT_EQ(doc.RemoveAttribute(r, "n3"), kZQOk);
  EXPECT_EQ(doc.GetAttribute(r, "n3"), nullptr);
  EXPECT_STREQ(doc.GetAttribute(r, "n4"), "v");
  EXPECT_EQ(doc.RemoveAttribute(r), kZQOk);
  EXPECT_FALSE(doc.HasAttributes(r));
}

// 129 attributes exceed kZQMaxAttrs (128). CreateElement must fail with kZQTooManyAttrs before the
// name "e" is entered, so the element-name table does not grow.
TEST_F(DocTest, CreateElementLimitsAndTheirCodes) {
  zQleAttrList attrs;
  ASSERT_EQ(attrs.Initialize(), kZQOk);
  for (int i = 0; i < 129; ++i) {
    ASSERT_EQ(attrs.AddAttribute(Named("a", i).c_str(), "1"), kZQOk);
  }
  const int32_t names = doc.GetElementTableSize();
  EXPECT_EQ(doc.CreateElement("e", &attrs, nullptr, 0), nullptr);
  EXPECT_EQ(doc.Status(), kZQTooManyAttrs);
  EXPECT_EQ(doc.GetElementTableSize(), names);  // nothing entered
  attrs.Clear();

  // Names are cut: elements to 1024 bytes, attributes to 128, the status telling so.
  const std::string longName(1500, 'n');
  const std::string longAttr(200, 'q');
  ASSERT_EQ(attrs.AddAttribute(longAttr.c_str(), "v"), kZQOk);
  zQleNode* e = doc.CreateElement(longName.c_str(), &attrs, nullptr, 0);
  ASSERT_NE(e, nullptr);
  // The element is still made, but Status reports kZQSizeLimit because both names were cut.
  EXPECT_EQ(doc.Status(), kZQSizeLimit);
  EXPECT_EQ(std::string(doc.GetNodeName(e)), longName.substr(0, 1024));
  EXPECT_EQ(std::string(doc.GetAttrName(doc.GetFirstAttr(e))), longAttr.substr(0, 128));
  doc.RecurseDelete(e);

  // One attribute whose name offset is above 255 reads back.
  attrs.Clear();
  // Each pass adds an "x" element under the document record with a new pad attribute, until the
  // attribute-name table passes 300 bytes. The offset of "late" then needs the three-byte index
  // form.
  for (int i = 0; doc.GetAttrTableSize() < 300; ++i) {
    doc.SetAttrValue(add(doc.GetDocRoot(), "x"), Named("pad", i).c_str(), "", 0);
  }
  ASSERT_EQ(attrs.AddAttribute("late", "7"), kZQOk);
  e = doc.CreateElement("e", &attrs, nullptr, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(doc.GetAttrName(doc.GetFirstAttr(e)), "late");
  EXPECT_STREQ(doc.GetAttribute(e, "late"), "7");
  doc.RecurseDelete(e);
  attrs.Destroy();
}

// Deleting each element does not remove its name from the table, so the 65th distinct name still
// fails. The first 64 names occupy 64 × 1026 = 65664 bytes, which puts that name's offset past
// 0xFFFE = 65534. i stops at 64.
TEST_F(DocTest, NameTablesFullGiveTheirCodes) {
  zQleNode* r = doc.CreateElement("r", nullptr, nullptr, 0);
  // 1024-byte element names of 1026-byte entries: the 65th distinct one lies above 0xFFFE.
  zQleNode* made = nullptr;
  int i = 0;
  for (; i < 100; ++i) {
    std::string name(1024, 'e');
    // Overwriting the first four bytes with 1000 + i keeps every name distinct at the full length.
    name.replace(0, 4, std::to_string(1000 + i));
    made = doc.CreateElement(name.c_str(), nullptr, nullptr, 0);
    if (made == nullptr) break;
    doc.RecurseDelete(made);
  }
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(doc.Status(), kZQElementTableFull);
  EXPECT_EQ(i, 64);

  zQResult last = kZQOk;
  // Attributes are removed after each set, so the element's buffer never fills and only the
  // attribute-name table does. Its 130-byte entries end the loop with kZQAttrTableFull.
  for (i = 0; i < 1000 && last == kZQOk; ++i) {
    std::string name(128, 'a');
    name.replace(0, 4, std::to_string(1000 + i));
    last = doc.SetAttrValue(r, name.c_str(), "", 0);
    doc.RemoveAttribute(r);
  }
  EXPECT_EQ(last, kZQAttrTableFull);
  doc.RecurseDelete(r);
}

// SetText on an element is refused; on a text node a null text or zero length is rejected. A
// shorter text reuses the old entry.
TEST_F(DocTest, TextEditsAndTheLengthPrefix) {
  zQleNode* r = add(doc.GetDocRoot(), "r", "abc");
  // Text on an element is refused and changes nothing.
  EXPECT_EQ(doc.SetText(r, "x", 1), kZQWrongNodeKind);
  EXPECT_STREQ(doc.GetNodeName(r), "r");
  zQleNode* t = doc.GetChild(r);
  EXPECT_EQ(doc.SetText(t, nullptr, 1), kZQInvalidArgument);
  EXPECT_EQ(doc.SetText(t, "x", 0), kZQInvalidArgument);
  const uint8_t* entry = doc.GetTextPtr(t);
  EXPECT_EQ(doc.SetText(t, "xy", 2), kZQOk);
  EXPECT_EQ(doc.GetTextPtr(t), entry);  // fits the old entry
  EXPECT_STREQ(doc.GetText(t), "xy");

  const std::string long240(240, 'L');
  // 240 is one past the one-byte limit, so the length prefix switches to the 240, 0x00, 0xF0 form.
  EXPECT_EQ(doc.SetText(t, long240.data(), 240), kZQOk);
  const uint8_t* p = doc.GetTextPtr(t);
  EXPECT_EQ(p[0], 240);
  EXPECT_EQ(p[1], 0x00);
  EXPECT_EQ(p[2], 0xF0);
  EXPECT_EQ(std::string(doc.GetText(t)), long240);
  EXPECT_EQ(doc.GetTextLength(t), 240);
  // appendText widens the last entry's prefix as the text grows.
  zQleNode* t2 = doc.addTextNode(r, "s", 1);
  ASSERT_NE(t2, nullptr);
  const std::string more(300, 'm');
  EXPECT_EQ(doc.appendText(t2, more.data(), 300), kZQOk);
  EXPECT_EQ(doc.GetTextPtr(t2)[0], 240);
  EXPECT_EQ(std::string(doc.GetText(t2)), "s" + more);
}

// "*" matches every element in document order, starting with the node itself. An exact name
// matches only that element. GetElementsByTagName2 compares the first n bytes, so "ab" with n = 2
// matches ab, abc and abd but not a or b. n = 0 is invalid, and a null node gives no list.
TEST_F(DocTest, ElementsByTagNameAllAndByPrefix) {
  zQleNode* r = add(doc.GetDocRoot(), "r");
  zQleNode* ab = add(r, "ab");
  add(ab, "abc");
  add(ab, "b", "text");
  add(r, "a");
  add(r, "abd");
  zQleNodeList* all = doc.GetElementsByTagName(r, "*");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(names(all), (std::vector<std::string>{"r", "ab", "abc", "b", "a", "abd"}));
  freeList(all);
  zQleNodeList* exact = doc.GetElementsByTagName(r, "ab");
  EXPECT_EQ(names(exact), (std::vector<std::string>{"ab"}));
  freeList(exact);
  zQleNodeList* prefix = nullptr;
  ASSERT_EQ(doc.GetElementsByTagName2(r, "ab", 2, &prefix), kZQOk);
  EXPECT_EQ(names(prefix), (std::vector<std::string>{"ab", "abc", "abd"}));
  freeList(prefix);
  ASSERT_EQ(doc.GetElementsByTagName2(ab, "*", 1, &prefix), kZQOk);
  EXPECT_EQ(names(prefix), (std::vector<std::string>{"ab", "abc", "b"}));
  // b is ab's last child because its text node lies under b, not under ab.
  EXPECT_EQ(prefix->FindItem("b"), doc.GetLastChild(ab));
  freeList(prefix);
  EXPECT_EQ(doc.GetElementsByTagName2(r, "ab", 0, &prefix), kZQInvalidArgument);
  EXPECT_EQ(doc.GetElementsByTagName(nullptr, "*"), nullptr);
}

TEST_F(DocTest, NameTableTellsCollidingNamesApart) {
  // Names in one bucket where one is a prefix of the other.
  std::string longer;
  // Searches three-letter suffixes for a five-byte name hashing to the same bucket as "ab". "ab"
  // is then a prefix of a colliding name, so lookup must compare lengths as well as bytes.
  for (int c = 0; c < 256 * 256 && longer.empty(); ++c) {
    std::string cand = "ab" + std::string(1, static_cast<char>('a' + c % 26)) +
                       std::string(1, static_cast<char>('a' + c / 26 % 26)) +
                       std::string(1, static_cast<char>('a' + c / 676 % 26));
    if (zQleNameTable::Hash(cand.data(), 5) == zQleNameTable::Hash("ab", 2)) longer = cand;
  }
  ASSERT_FALSE(longer.empty());
  zQleNode* r = add(doc.GetDocRoot(), longer.c_str());
  zQleNode* s = add(r, "ab");
  EXPECT_STREQ(doc.GetNodeName(r), longer.c_str());
  EXPECT_STREQ(doc.GetNodeName(s), "ab");
  const int32_t names = doc.GetElementTableSize();
  // Re-entering "ab" finds the existing entry and leaves the table size unchanged.
  zQleNode* again = add(r, "ab");
  EXPECT_EQ(doc.GetNodeName(again), doc.GetNodeName(s));  // the same entry
  EXPECT_EQ(doc.GetElementTableSize(), names);

  // A 300-byte name and its first 44 bytes share the 8-bit length field: told apart by length.
  std::string big(300, 'z');
  // Varies the last two bytes until the 300-byte name and its 44-byte prefix collide. Since 300 =
  // 0x12C, both names store the same length byte, 44.
  for (int c = 0; c < 65536; ++c) {
    big[298] = static_cast<char>(c & 0xFF);
    big[299] = static_cast<char>(c >> 8);
    if (zQleNameTable::Hash(big.data(), 300) == zQleNameTable::Hash(big.data(), 44)) break;
  }
  ASSERT_EQ(zQleNameTable::Hash(big.data(), 300), zQleNameTable::Hash(big.data(), 44));
  const std::string small = big.substr(0, 44);
  zQleNameTable table;
  table.Initialize();
  std::vector<char> buffer(1024);
  // The 1024-byte buffer holds both entries, 302 and 46 bytes. The returned offset points past the
  // length byte, as buffer[o1 - 1] shows.
  int32_t size = 1;
  const int32_t o1 = table.lookNins(big.data(), 300, buffer.data(), &size);
  const int32_t o2 = table.lookNins(small.data(), 44, buffer.data(), &size);
  EXPECT_NE(o1, o2);
  EXPECT_EQ(table.lookNins(big.data(), 300, buffer.data(), &size), o1);
  EXPECT_EQ(table.lookNins(small.data(), 44, buffer.data(), &size), o2);
  EXPECT_EQ(static_cast<uint8_t>(buffer[o1 - 1]), 300 & 0xFF);
  table.Destroy();
}

// SetAttributeList drops the old attributes and writes the new ones as one block, starting with
// the bytes checked below. An empty list removes all attributes; a null list is invalid.
TEST_F(DocTest, SetAttributeListReplacesTheAttributes) {
  zQleNode* r = add(doc.GetDocRoot(), "r");
  doc.SetAttrValue(r, "old", "1", 1);
  zQleAttrList attrs;
  ASSERT_EQ(attrs.Initialize(), kZQOk);
  attrs.AddAttribute("x", "1");
  attrs.AddAttribute("y", "2");
  EXPECT_EQ(doc.SetAttributeList(r, &attrs), kZQOk);
  EXPECT_EQ(doc.GetAttribute(r, "old"), nullptr);
  EXPECT_STREQ(doc.GetAttribute(r, "y"), "2");
  // A block written for two attributes at once starts with its count.
  const auto* block = reinterpret_cast<const uint8_t*>(doc.GetFirstAttr(r));
  EXPECT_EQ(block[0], 0x21);
  EXPECT_EQ(block[1], 2);
  // GetAttributes keeps the list's order, so y is item 1.
  zQleNodeList* list = doc.GetAttributes(r);
  EXPECT_EQ(list->Count(), 2);
  EXPECT_STREQ(doc.GetAttrName(list->Item(1)), "y");
  freeList(list);
  attrs.Clear();
  EXPECT_EQ(doc.SetAttributeList(r, &attrs), kZQOk);
  EXPECT_FALSE(doc.HasAttributes(r));
  EXPECT_EQ(doc.SetAttributeList(r, nullptr), kZQInvalidArgument);
  attrs.Destroy();
}

// For each n from 0 to 5, failAfter is set around exactly one AddElementChild. A call that fails
// must return null with kZQOutOfMemory and leave r childless. A call that succeeds is undone, so
// the next pass starts from the same tree.
TEST_F(DocTest, FailedAllocationsLeaveTheTreeAsItWas) {
  zQleNode* r = add(doc.GetDocRoot(), "r");
  for (int n = 0; n < 6; ++n) {
    allocator.failAfter = n;
    zQleNode* e = doc.AddElementChild(r, Named("e", n).c_str(), nullptr, "t", 1);
    allocator.failAfter = -1;
    if (e == nullptr) {
      EXPECT_EQ(doc.Status(), kZQOutOfMemory);
      EXPECT_EQ(doc.GetChild(r), nullptr) << n;
    } else {
      doc.RemoveChild(e, r);
      doc.RecurseDelete(e);
    }
  }
  // Destroying first frees the document's buffers before counting. Re-initializing gives TearDown
  // a valid document to destroy again.
  doc.Destroy();
  EXPECT_EQ(allocator.live(), 1u);  // only the memory manager's own block
  ASSERT_EQ(doc.Initialize(true), kZQOk);
}

// The list lives on the stack, so Destroy alone releases its entries. InsertFirst puts r ahead of
// a, Item past the end is null, and RemoveItem lowers the count.
TEST_F(DocTest, NodeListOperations) {
  zQleNode* r = add(doc.GetDocRoot(), "r");
  zQleNode* a = add(r, "a");
  zQleNodeList list;
  EXPECT_EQ(list.Initialize(), kZQNotSupported);
  list.Initialize(&doc);
  list.InsertLast(a);
  list.InsertFirst(r);
  EXPECT_EQ(list.Item(0), r);
  EXPECT_EQ(list.Item(2), nullptr);
  EXPECT_EQ(list.FindItem(a), a);
  EXPECT_EQ(list.FindItem("a"), a);
  list.RemoveItem(r);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.FindItem(r), nullptr);
  list.Destroy();
}

}  // namespace
