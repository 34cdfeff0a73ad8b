/*
 * Tests the Initializer, the result translation, String views and the Attr and AttributeList
 * handles. The fixture hands each test a counting allocator and a marker as user data, requires no
 * live core instance beforehand, and afterwards checks that no instance is left and every block
 * was returned. Tests that initialize an Initializer end by calling SetAllocator with two nulls.
 */
#include "xml/xml.h"

#include <gtest/gtest.h>

#include <string>

#include "xml/core/zqle_mem.h"
#include "xml/core/zqle_result.h"
#include "xml/xml_test_support.h"

namespace {

using namespace quv::Xml;
using xml_test::CountingXmlAllocator;

class XmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quv::zQle::GetInstanceCount(), 0);
    param.allocator = &heap;
    param.userData = &marker;
  }
  void TearDown() override {
    EXPECT_EQ(quv::zQle::GetInstanceCount(), 0);
    EXPECT_EQ(heap.live(), 0u);
  }
  CountingXmlAllocator heap;
  int marker = 0;
  InitParameter param{};
};

// Each row pairs a core code with the interface code it must become: core 0x80850100 and
// 0x80850101 turn into the positive kNeedMoreData and kHandlerRefused, core 0x80850000 into
// kNoMemory. A core code that equals an interface value, such as 0x00850001, still becomes
// kCoreError, since translation goes by the core's meaning, not by the value.
TEST(XmlResults, TranslationTable) {
  struct Row {
    uint32_t core;
    uint32_t result;
  };
  const Row rows[] = {
      {0, 0},
      {0x00850000, 0x00850003},
      {0x80850000, 0x80850001},
      {0x80850001, 0x80850002},
      {0x80850002, 0x80850003},
      {0x80850004, 0x80850004},
      {0x80850006, 0x80850005},
      {0x80850007, 0x80850006},
      {0x80850008, 0x80850007},
      {0x8085000A, 0x80850008},
      {0x8085000B, 0x80850009},
      {0x8085000D, 0x8085000A},
      {0x80850011, 0x8085000B},
      {0x80850013, 0x8085000E},
      {0x80850014, 0x8085000F},
      {0x80850015, 0x80850010},
      {0x80850016, 0x80850012},
      {0x80850017, 0x80850013},
      {0x80850019, 0x80850011},
      {0x80850020, 0x80850015},
      {0x80850024, 0x80850016},
      {0x80850025, 0x80850017},
      {0x80850026, 0x80850018},
      {0x80850027, 0x80850019},
      {0x80850029, 0x80850014},
      {0x8085002A, 0x8085001A},
      {0x80850100, 0x00850001},
      {0x80850101, 0x00850002},
      {0x80850205, 0x80850201},
      {0x80850209, 0x80850202},
      {0x8085020B, 0x80850205},
      {0x8085020C, 0x80850203},
      {0x8085020D, 0x80850204},
      {0x8085020E, 0x80850209},
      {0x8085020F, 0x8085020A},
      {0x80850210, 0x80850200},
      {0x80850500, 0x8085000B},
      {0x80850502, 0x8085000C},
      {0x80850503, 0x8085000D},
      // Everything else is a core error without a code of its own.
      {0x8085001F, 0x80850000},
      {0x80850003, 0x80850000},
      {0x80850102, 0x80850000},
      {0x80850501, 0x80850000},
      {0x00850001, 0x80850000},
      {0x12345678, 0x80850000},
  };
  for (const Row& r : rows) {
    // Hex output names the failing row.
    EXPECT_EQ(static_cast<uint32_t>(zQResultToResultType(static_cast<int>(r.core))), r.result)
        << std::hex << r.core;
  }
}

TEST(XmlString, Views) {
  EXPECT_EQ(String().buffer, nullptr);
  // A null pointer gives length 0, a C string its strlen; an explicit length bounds the view and a
  // copy keeps it.
  EXPECT_EQ(String(static_cast<const char*>(nullptr)).length, 0u);
  EXPECT_EQ(String("abc").length, 3u);
  const String s("abcdef", 2);
  const String copy = s;
  EXPECT_EQ(copy.length, 2u);
  EXPECT_EQ(SimpleData("xy", 1).length, 1u);
  EXPECT_EQ(SimpleData().buffer, nullptr);
}

TEST_F(XmlTest, OneInitializerAtATime) {
  Initializer first;
  Initializer second;
  // Only a null parameter block is refused; terminate before initialize reports kNotInitialized.
  EXPECT_EQ(first.initialize(nullptr), kInvalidArgument);
  EXPECT_EQ(first.terminate(), kNotInitialized);
  ASSERT_EQ(first.initialize(&param), kOk);
  // The allocator was called with the userData given in param.
  EXPECT_EQ(heap.lastUser.load(), &marker);
  EXPECT_EQ(first.initialize(&param), kAlreadyInitialized);
  // A second Initializer object is refused while the first holds the core, so only one can be live
  // at a time.
  EXPECT_EQ(second.initialize(&param), kAlreadyInitialized);
  EXPECT_FALSE(second.isInitialized());
  EXPECT_EQ(quv::zQle::GetInstanceCount(), 1);
  // The core now allocates through the user's allocator.
  const int before = heap.calls.load();
  // The core's own allocation entry point now reaches heap, one call per block.
  void* p = zQleMemAlloc(10);
  EXPECT_EQ(heap.calls.load(), before + 1);
  zQleMemFree(p);
  EXPECT_EQ(first.terminate(), kOk);
  EXPECT_EQ(first.terminate(), kNotInitialized);
  // The slot holds the default allocator again, not the released adapter.
  EXPECT_EQ(quv::zQle::GetAllocator(nullptr), quv::zQle::GetDefaultAllocator());
  // Once the first has terminated, another Initializer may take the core.
  ASSERT_EQ(second.initialize(&param), kOk);
  EXPECT_EQ(second.terminate(), kOk);
  quv::zQle::SetAllocator(nullptr, nullptr);
}

TEST_F(XmlTest, InitializerWithoutMemory) {
  Initializer init;
  // failing refuses every allocation; failAfter 1 and 2 let one and two through. The third case
  // expects the core's own kResultNoMemory constant.
  heap.failing = true;
  EXPECT_EQ(init.initialize(&param), kNoMemory);
  heap.failing = false;
  heap.failAfter = 1;  // the adapter's block
  EXPECT_EQ(init.initialize(&param), kNoMemory);
  heap.failAfter = 2;  // the core's memory manager
  EXPECT_EQ(init.initialize(&param), quv::zQle::kResultNoMemory);
  // None of the failed attempts leaves the Initializer initialized or a core instance alive.
  EXPECT_FALSE(init.isInitialized());
  EXPECT_EQ(quv::zQle::GetInstanceCount(), 0);
  ASSERT_EQ(init.initialize(&param), kOk);
  // The destructor terminates.
  quv::zQle::SetAllocator(nullptr, nullptr);
}

TEST_F(XmlTest, AttrHandles) {
  Initializer init;
  ASSERT_EQ(init.initialize(&param), kOk);
  {
    Attr a;
    const String name("n");
    // Before initialize a setter reports kNotInitialized; idle was never initialized and is
    // refused like null.
    EXPECT_EQ(a.setName(&name), kNotInitialized);
    EXPECT_EQ(a.initialize(nullptr), kNotInitialized);
    Initializer idle;
    EXPECT_EQ(a.initialize(&idle), kNotInitialized);
    ASSERT_EQ(a.initialize(&init), kOk);
    EXPECT_EQ(a.initialize(&init), kAlreadyInitialized);
    EXPECT_TRUE(a.isAvailable());
    const String empty("x", 0);
    // A zero-length view counts as empty even though its buffer holds a byte.
    EXPECT_EQ(a.setName(&empty), kInvalidArgument);
    EXPECT_EQ(a.setName(nullptr), kInvalidArgument);
    const String value("not terminated", 3);
    EXPECT_EQ(a.setName(&name), kOk);
    EXPECT_EQ(a.setValue(&value), kOk);
    // Only the view's 3 bytes are stored.
    EXPECT_EQ(std::string(a.getValue().buffer, a.getValue().length), "not");
    Attr copy(a);
    // Copies and assignments carry name and value; std::string(buffer) works because stored text
    // ends in a NUL.
    EXPECT_EQ(std::string(copy.getName().buffer), "n");
    Attr assigned;
    assigned = copy;
    EXPECT_EQ(std::string(assigned.getValue().buffer), "not");
    Attr none;
    // Assigning an uninitialized Attr leaves the target unavailable with a null name buffer.
    assigned = none;
    EXPECT_FALSE(assigned.isAvailable());
    EXPECT_EQ(assigned.getName().buffer, nullptr);
    EXPECT_EQ(a.terminate(), kOk);
    EXPECT_EQ(a.terminate(), kNotInitialized);
    heap.failing = true;
    // After terminate the handle may be initialized again; with heap failing that reports
    // kNoMemory and leaves it unavailable.
    EXPECT_EQ(a.initialize(&init), kNoMemory);
    heap.failing = false;
    EXPECT_FALSE(a.isAvailable());
  }
  EXPECT_EQ(init.terminate(), kOk);
  quv::zQle::SetAllocator(nullptr, nullptr);
}

TEST_F(XmlTest, AttributeListHandles) {
  Initializer init;
  ASSERT_EQ(init.initialize(&param), kOk);
  {
    AttributeList list;
    const String a("a"), one("1"), two("2");
    EXPECT_EQ(list.addAttribute(&a, &one), kNotInitialized);
    // Unlike Attr, a null Initializer gives kNoMemory here, and terminate on the uninitialized
    // list reports kOk.
    EXPECT_EQ(list.initialize(nullptr), kNoMemory);
    EXPECT_EQ(list.terminate(), kOk);
    ASSERT_EQ(list.initialize(&init), kOk);
    EXPECT_EQ(list.initialize(&init), kAlreadyInitialized);
    EXPECT_EQ(list.addAttribute(&a, &one), kOk);
    // A repeated name is refused and the list stays at one entry.
    EXPECT_EQ(list.addAttribute(&a, &two), kDuplicateAttr);
    EXPECT_EQ(list.getLength(), 1u);
    const String empty("", 0);
    EXPECT_EQ(list.addAttribute(&empty, &one), kInvalidArgument);
    EXPECT_EQ(list.addAttribute(&a, nullptr), kInvalidArgument);
    // Views need not be terminated: only the view's bytes count.
    const String unterminated("bcdef", 1);
    const String value("valuetail", 5);
    // Stored as name "b" and value "value", each cut to its view's length.
    EXPECT_EQ(list.addAttribute(&unterminated, &value), kOk);
    const String b("b");
    Attr got = list.getAttribute(&b);
    ASSERT_TRUE(got.isAvailable());
    EXPECT_EQ(std::string(got.getValue().buffer), "value");
    // Long names are cut to 128 bytes; long values are kept whole.
    const std::string longName(200, 'n');
    const std::string longValue(1000, 'v');
    const String ln(longName.data(), 200), lv(longValue.data(), 1000);
    EXPECT_EQ(list.addAttribute(&ln, &lv), kOk);
    // Index 2 is the third entry, the long pair.
    Attr third = list.getAttribute(2u);
    EXPECT_EQ(third.getName().length, 128u);
    EXPECT_EQ(third.getValue().length, 1000u);
    // An index past the end gives an unavailable Attr with an empty name.
    Attr missing = list.getAttribute(5u);
    EXPECT_FALSE(missing.isAvailable());
    EXPECT_EQ(missing.getName().length, 0u);
    const String nothing;
    EXPECT_FALSE(list.getAttribute(&nothing).isAvailable());
    AttributeList copy(list);
    EXPECT_EQ(copy.getLength(), 3u);
    // The copy has entries of its own: clearing the original leaves it at 3.
    list.clear();
    EXPECT_EQ(list.getLength(), 0u);
    EXPECT_EQ(copy.getLength(), 3u);
    EXPECT_NE(copy.coreList(), nullptr);
  }
  EXPECT_EQ(init.terminate(), kOk);
  quv::zQle::SetAllocator(nullptr, nullptr);
}

}  // namespace
