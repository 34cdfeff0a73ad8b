/*
 * Tests the Initializer's result codes, the failure of its set-up at each of the first
 * allocations, reads of null values before any set-up, and the size limit of StlAlloc. Only one
 * handle may hold the library at a time.
 */
#include "json/test_allocator.h"

namespace quvjsontest {
namespace {

using namespace quv::Json;

TEST(InitializerTest, Codes) {
  CountingAllocator alloc;
  InitParameter p;
  p.allocator = &alloc;
  p.userData = &p;
  Initializer first, second;
  // Before any set-up, terminate reports that the handle holds nothing, and Malloc gives null.
  EXPECT_EQ(first.terminate(), kResultNotInitialized);
  EXPECT_EQ(Malloc(8), nullptr);
  ASSERT_EQ(first.initialize(&p), kResultOk);
  EXPECT_EQ(alloc.lastUserData, &p);
  EXPECT_EQ(first.initialize(&p), kResultAlreadyInitialized);
  // While the first handle holds the library, the second can neither take it nor release it.
  EXPECT_EQ(second.initialize(&p), kResultAlreadyInitialized);
  EXPECT_EQ(second.terminate(), kResultNotInitialized);
  void* block = Malloc(8);  // still initialised
  ASSERT_NE(block, nullptr);
  Free(block);
  EXPECT_EQ(first.terminate(), kResultOk);
  EXPECT_EQ(alloc.live, 0);
  EXPECT_EQ(Malloc(8), nullptr);
  EXPECT_EQ(first.terminate(), kResultNotInitialized);
  ASSERT_EQ(second.initialize(&p), kResultOk);  // another handle may take it now
  EXPECT_EQ(first.initialize(&p), kResultAlreadyInitialized);
}  // second's destructor terminates

TEST(InitializerTest, FailedSetUpLeavesTheLibraryUninitialised) {
  CountingAllocator alloc;
  InitParameter p;
  p.allocator = &alloc;
  for (long n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    // The n-th block and every later one are refused, so n from 0 to 3 makes each of the first
    // set-up allocations fail in turn.
    alloc.failAfter = n;
    Initializer init;
    EXPECT_EQ(init.initialize(&p), kResultNotInitialized);
    EXPECT_EQ(InstalledParameter(), nullptr);
    EXPECT_EQ(alloc.live, 0);
  }
  alloc.failAfter = -1;
  Initializer init;
  EXPECT_EQ(init.initialize(&p), kResultOk);
}

TEST(InitializerTest, GettersWorkBeforeSetUp) {
  Value v(kNull);
  EXPECT_TRUE(v.getString().empty());
  EXPECT_TRUE(v.getArray().empty());
  EXPECT_TRUE(v.getObject().empty());
  // The getters of a null value ask the heap for nothing.
  EXPECT_EQ(v["k"].getType(), kNull);
}

TEST(InitializerTest, ContainerAllocatorSizes) {
  EXPECT_EQ(StlAlloc<char>().max_size(), 0xFFFFFFFFu);
  // The division keeps n * sizeof(T) within 32 bits for any n that allocate accepts.
  EXPECT_EQ(StlAlloc<Value>().max_size(), 0xFFFFFFFFu / sizeof(Value));
}

}  // namespace
}  // namespace quvjsontest
