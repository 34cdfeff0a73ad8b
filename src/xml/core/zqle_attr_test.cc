/*
 * Checks attribute records and lists against a counting allocator: buffer growth and exact-fit
 * copies, unterminated appends, failures that change nothing, refusal of duplicates and empty
 * names, and a cleared list that keeps sixteen records for reuse.
 */
#include "xml/core/zqle_attr.h"

#include <gtest/gtest.h>

#include <string>

#include "xml/core/zqle_test_support.h"

namespace {

using zqle_test::CoreInstance;
using zqle_test::CountingAllocator;

class AttrTest : public ::testing::Test {
 protected:
  // The tests depend on core allocations going through heap; that is how failing, failAfter,
  // live() and calls can drive them and watch them.
  CountingAllocator heap;
  CoreInstance core{&heap};
};

TEST_F(AttrTest, LongNameDoublesTheBufferAndCopiesWhole) {
  zQleAttr a;
  ASSERT_EQ(a.Initialize(), kZQOk);
  EXPECT_EQ(a.nameCapacity, 128);
  const std::string name(300, 'n');
  ASSERT_EQ(a.setName(name.data(), 300), kZQOk);
  EXPECT_EQ(a.nameCapacity, 512);  // 128 -> 256 -> 512
  EXPECT_EQ(a.nameLength, 300);
  EXPECT_EQ(a.name[300], '\0');
  ASSERT_EQ(a.setValue("v", 1), kZQOk);
  zQleAttr copy;
  // The copy's name buffer is 301 bytes, one byte over the length, unlike the source's 512.
  ASSERT_EQ(copy.Initialize(a), kZQOk);
  EXPECT_EQ(std::string(copy.name), name);
  EXPECT_STREQ(copy.value, "v");
  copy.Destroy();
  a.Destroy();
}

TEST_F(AttrTest, AppendLeavesTheTextUnterminatedAndFailuresChangeNothing) {
  zQleAttr a;
  ASSERT_EQ(a.Initialize(), kZQOk);
  ASSERT_EQ(a.appendValue("abc", 3), kZQOk);
  ASSERT_EQ(a.appendValue("def", 3), kZQOk);
  // appendValue writes no terminator, so the text is read with an explicit length.
  EXPECT_EQ(std::string(a.value, 6), "abcdef");
  a.terminateValue();
  heap.failing = true;
  const std::string big(200, 'x');
  // 6 + 200 does not fit the 128-byte buffer, so the buffer must grow, and growing fails; setValue
  // of 200 fails the same way.
  EXPECT_EQ(a.appendValue(big.data(), 200), kZQOutOfMemory);
  EXPECT_EQ(a.setValue(big.data(), 200), kZQOutOfMemory);
  heap.failing = false;
  EXPECT_STREQ(a.value, "abcdef");
  EXPECT_EQ(a.valueLength, 6);
  // A copy whose value buffer cannot be had gives its name buffer back.
  heap.failAfter = 1;
  zQleAttr copy;
  const size_t live = heap.live();
  EXPECT_EQ(copy.Initialize(a), kZQOutOfMemory);
  // An unchanged live count shows that the name buffer was freed when the value buffer could not
  // be had.
  EXPECT_EQ(heap.live(), live);
  a.Destroy();
}

TEST_F(AttrTest, ListRefusesDuplicatesAndEmptyNamesUnchanged) {
  zQleAttrList list;
  ASSERT_EQ(list.Initialize(), kZQOk);
  EXPECT_EQ(list.AddAttribute("a", "1"), kZQOk);
  EXPECT_EQ(list.AddAttribute("a", "2"), kZQDuplicateAttr);
  EXPECT_EQ(list.AddAttribute("", "3"), kZQInvalidArgument);
  ASSERT_EQ(list.Length(), 1);
  EXPECT_STREQ(list.GetAttribute(0)->value, "1");
  EXPECT_EQ(list.AddAttribute("ab", "4"), kZQOk);
  EXPECT_EQ(list.GetAttribute(2), nullptr);
  EXPECT_EQ(list.GetAttribute(-1), nullptr);
  EXPECT_STREQ(list.GetAttribute("ab", 2)->value, "4");
  EXPECT_EQ(list.GetAttribute("ab", 1)->nameLength, 1);  // "a": same length and bytes
  EXPECT_EQ(list.GetAttribute("b", 1), nullptr);
  // addAttribute appends even a duplicate and says so.
  zQleAttr* dup = list.getAttrObject();
  dup->setName("a", 1);
  dup->setValue("5", 1);
  // -1 reports the repeated name, yet the record is linked and Length rises to 3.
  EXPECT_EQ(list.addAttribute(dup), -1);
  EXPECT_EQ(list.Length(), 3);
  zQleAttrList copy;
  ASSERT_EQ(copy.Initialize(list), kZQOk);
  EXPECT_EQ(copy.Length(), 2);  // the duplicate is refused in the copy
  copy.Destroy();
  list.Destroy();
}

TEST_F(AttrTest, ClearedListKeepsSixteenRecordsInItsPool) {
  zQleAttrList list;
  ASSERT_EQ(list.Initialize(), kZQOk);
  const size_t empty = heap.live();
  for (int i = 0; i < 20; ++i) {
    const std::string name = "n" + std::to_string(i);
    ASSERT_EQ(list.AddAttribute(name.c_str(), "v"), kZQOk);
  }
  EXPECT_EQ(heap.live(), empty + 20 * 3);  // a record and its two buffers each
  list.Clear();
  EXPECT_EQ(list.Length(), 0);
  // Of the twenty records released, the pool keeps sixteen and the other four are destroyed along
  // with their buffers.
  EXPECT_EQ(list.pool->count, 16);
  EXPECT_EQ(heap.live(), empty + 16 * 3);
  // Warm: sixteen attributes need no new block.
  const int calls = heap.calls.load();
  for (int i = 0; i < 16; ++i) {
    const std::string name = "m" + std::to_string(i);
    ASSERT_EQ(list.AddAttribute(name.c_str(), "w"), kZQOk);
  }
  // An unchanged allocator call count shows that all sixteen adds reused pooled records and their
  // buffers.
  EXPECT_EQ(heap.calls.load(), calls);
  list.Destroy();
  EXPECT_EQ(heap.live(), empty - 1);  // the pool block is gone too
}

TEST_F(AttrTest, ListWithoutMemoryFails) {
  zQleAttrList list;
  heap.failing = true;
  EXPECT_EQ(list.Initialize(), kZQOutOfMemory);
  heap.failing = false;
  ASSERT_EQ(list.Initialize(), kZQOk);
  heap.failing = true;
  // With the pool empty, getAttrObject has to allocate; that fails before anything is linked.
  EXPECT_EQ(list.AddAttribute("a", "1"), kZQOutOfMemory);
  heap.failing = false;
  EXPECT_EQ(list.Length(), 0);
  list.Destroy();
}

}  // namespace
