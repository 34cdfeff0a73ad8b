/*
 * Tests the allocation layer of the XML core against a counting allocator: the block sizes the
 * allocator is asked for, how the memory manager is created and released along with the instance
 * count, installing and resetting allocators, buffer growth, and pool carving and merging. The
 * fixture requires every test to start and end with no instances and restores the default
 * allocator afterwards. Each test creates its instances either through a CoreInstance or with
 * explicit Increment/DecrementInstanceCount calls.
 */
#include "xml/core/zqle_mem.h"

#include <gtest/gtest.h>

#include <cstring>

#include "xml/core/zqle_test_support.h"

namespace {

using quv::zQle::DecrementInstanceCount;
using quv::zQle::GetInstanceCount;
using quv::zQle::IncrementInstanceCount;
using quv::zQle::SetAllocator;
using zqle_test::CoreInstance;
using zqle_test::CountingAllocator;

class MemTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(GetInstanceCount(), 0); }
  void TearDown() override {
    EXPECT_EQ(GetInstanceCount(), 0);
    // Passing nullptr puts the default allocator back, so a CountingAllocator installed by one
    // test and destroyed with its fixture is never reached by the next test.
    SetAllocator(nullptr, nullptr);
  }
  // Each test gets a fresh counter, so calls, frees, lastSize and live reflect only that test's
  // own traffic.
  CountingAllocator heap;
};

TEST_F(MemTest, ZeroByteRequestGivesAUsableOneByteBlock) {
  CoreInstance core(&heap);
  // A zero request is served like a one-byte request: the expected block size of 36 is the same as
  // for a request of 1 below.
  char* p = static_cast<char*>(zQleMemAlloc(0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(heap.lastSize.load(), 36u);  // (1 + 3 + 32) rounded down to 4
  p[0] = 'x';
  // The count is read just before the free, so the check sees exactly one release whatever the
  // instance setup did earlier.
  const int frees = heap.frees.load();
  zQleMemFree(p);
  EXPECT_EQ(heap.frees.load(), frees + 1);
}

TEST_F(MemTest, DirectBlockSizesFollowTheRequest) {
  CoreInstance core(&heap);
  struct Case {
    unsigned int request;
    unsigned int block;
  };
  // Each expected size is the request plus 3 plus 32, rounded down to a multiple of 4: 5 gives 40,
  // 100 gives 135 rounded down to 132, and 4096 gives 4131 rounded down to 4128.
  for (const Case& c : {Case{1, 36}, Case{4, 36}, Case{5, 40}, Case{100, 132}, Case{4096, 4128}}) {
    void* p = zQleMemAlloc(c.request);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(heap.lastSize.load(), c.block) << c.request;
    // Writing every requested byte checks that the returned block is at least as large as the
    // request.
    std::memset(p, 0xAB, c.request);
    zQleMemFree(p);
  }
}

TEST_F(MemTest, InitialisingTwiceKeepsTheFirstManager) {
  CoreInstance core(&heap);
  ASSERT_TRUE(zQleMemIsInitialized());
  const int before = heap.calls.load();
  EXPECT_EQ(zQleMemInitializeCore(204800, nullptr), kZQAlreadyInitialized);
  // A second initialisation must not reach the allocator at all, which the unchanged call count
  // shows.
  EXPECT_EQ(heap.calls.load(), before);
  EXPECT_TRUE(zQleMemIsInitialized());
}

TEST_F(MemTest, InstancesCreateAndReleaseTheManager) {
  SetAllocator(&heap, nullptr);
  // IncrementInstanceCount returns 0 on success. Only the first call allocates the manager, so
  // live stays at 1 after the second call.
  EXPECT_EQ(IncrementInstanceCount(), 0);
  EXPECT_EQ(heap.live(), 1u);  // the manager's block
  EXPECT_EQ(IncrementInstanceCount(), 0);
  EXPECT_EQ(heap.live(), 1u);
  EXPECT_EQ(GetInstanceCount(), 2);
  DecrementInstanceCount();
  // The manager survives until the last instance is released, and only then does its block go
  // back.
  EXPECT_TRUE(zQleMemIsInitialized());
  DecrementInstanceCount();
  EXPECT_FALSE(zQleMemIsInitialized());
  EXPECT_EQ(heap.live(), 0u);
  // The installed allocator stays; only the default allocator goes.
  void* user = nullptr;
  EXPECT_EQ(quv::zQle::GetAllocator(&user), &heap);
  // Dropping below zero does nothing.
  DecrementInstanceCount();
  EXPECT_EQ(GetInstanceCount(), 0);
}

TEST_F(MemTest, NullAllocatorInstallsTheDefaultWithoutUserData) {
  int marker = 0;
  // A null allocator given together with user data drops the user data, so GetAllocator then
  // writes nullptr into user.
  EXPECT_EQ(SetAllocator(nullptr, &marker), 0);
  void* user = &marker;
  EXPECT_EQ(quv::zQle::GetAllocator(&user), quv::zQle::GetDefaultAllocator());
  EXPECT_EQ(user, nullptr);
  void* p = quv::zQle::Malloc(10);
  ASSERT_NE(p, nullptr);
  quv::zQle::Free(p);
  // After the free, the default allocator is expected to return nullptr for both this Realloc and
  // this MemAlign.
  EXPECT_EQ(quv::zQle::Realloc(p, 10), nullptr);
  EXPECT_EQ(quv::zQle::MemAlign(16, 10), nullptr);
  quv::zQle::DestroyDefaultAllocator();
  EXPECT_EQ(quv::zQle::GetAllocator(nullptr), nullptr);
  // An empty slot receives the default allocator at the next request.
  p = quv::zQle::Malloc(10);
  ASSERT_NE(p, nullptr);
  quv::zQle::Free(p);
  EXPECT_EQ(quv::zQle::GetAllocator(nullptr), quv::zQle::GetDefaultAllocator());
}

TEST_F(MemTest, UserDataReachesTheAllocator) {
  int marker = 0;
  // The user pointer installed with the allocator is the one the allocator receives on each call,
  // as lastUser shows.
  SetAllocator(&heap, &marker);
  IncrementInstanceCount();
  void* p = zQleMemAlloc(8);
  EXPECT_EQ(heap.lastUser.load(), &marker);
  zQleMemFree(p);
  DecrementInstanceCount();
}

TEST_F(MemTest, UsageIsNotTracked) {
  CoreInstance core(&heap);
  void* p = zQleMemAlloc(1000);
  // Even with a manager in place and a block in use, all three usage queries answer -1.
  EXPECT_EQ(zQleMemUsed(), -1);
  EXPECT_EQ(zQleMemPeak(), -1);
  EXPECT_EQ(zQleMemRemain(), -1);
  zQleMemFree(p);
  EXPECT_EQ(quv::zQle::SetupMspace(100), 0);
  quv::zQle::SetMemManagerDebugLevel(3);
  EXPECT_EQ(quv::zQle::GetMemManagerDebugLevel(), 3);
  quv::zQle::SetMemManagerDebugLevel(0);
}

TEST_F(MemTest, IncreaseBufGrowsByCapacityAnd5240OrTwiceTheNeed) {
  CoreInstance core(&heap);
  struct Case {
    unsigned int needed;
    unsigned int capacity;
    unsigned int grown;
  };
  // With capacity 1000, any need below 6240 (1000 + 5240) grows to 1000 + 6240 = 7240, so 100 and
  // 6239 give the same size. From 6240 up, the result is the capacity plus twice the need: 1000 +
  // 2 × 6240 = 13480, and 1000 + 2 × 10000 = 21000.
  for (const Case& c : {Case{100, 1000, 7240}, Case{10000, 1000, 21000}, Case{6239, 1000, 7240},
                        Case{6240, 1000, 13480}}) {
    unsigned int capacity = c.capacity;
    auto* buf = static_cast<char*>(zQleMemAlloc(capacity));
    std::memset(buf, 'q', capacity);
    buf = static_cast<char*>(zQleMemIncreaseBuf(buf, c.needed, &capacity));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(capacity, c.grown) << c.needed;
    // All the old data is kept, the growth is zero-filled.
    for (unsigned int i = 0; i < c.capacity; ++i) ASSERT_EQ(buf[i], 'q') << i;
    for (unsigned int i = c.capacity + 16; i < capacity; ++i) ASSERT_EQ(buf[i], 0) << i;
    zQleMemFree(buf);
  }
  unsigned int capacity = 10;
  // A null buffer gives nullptr.
  EXPECT_EQ(zQleMemIncreaseBuf(nullptr, 10, &capacity), nullptr);
}

TEST_F(MemTest, FailedGrowthKeepsTheBufferAndItsCapacity) {
  CoreInstance core(&heap);
  unsigned int capacity = 64;
  auto* buf = static_cast<char*>(zQleMemAlloc(capacity));
  std::memcpy(buf, "kept", 5);
  // While failing is set, the counting allocator refuses requests, so the growth cannot get a new
  // block; the old block and its capacity must stay as they were.
  heap.failing = true;
  EXPECT_EQ(zQleMemIncreaseBuf(buf, 10, &capacity), nullptr);
  heap.failing = false;
  EXPECT_EQ(capacity, 64u);
  EXPECT_STREQ(buf, "kept");
  zQleMemFree(buf);
}

TEST_F(MemTest, ExpandBufferDoublesOrStepsAndFailsWithoutChange) {
  CoreInstance core(&heap);
  int capacity = 8;
  auto* buf = static_cast<char*>(zQleMemAlloc(8));
  std::memcpy(buf, "1234567", 8);
  // With a step of 0 the capacity doubles, from 8 to 16; a step of 5 adds 5, from 16 to 21.
  ASSERT_EQ(zQleParserUtils::expandBuffer(&buf, &capacity, 0), kZQOk);
  EXPECT_EQ(capacity, 16);
  ASSERT_EQ(zQleParserUtils::expandBuffer(&buf, &capacity, 5), kZQOk);
  EXPECT_EQ(capacity, 21);
  EXPECT_STREQ(buf, "1234567");
  char* before = buf;
  heap.failing = true;
  // A failed expansion reports kZQOutOfMemory and leaves both the pointer and the capacity as they
  // were.
  EXPECT_EQ(zQleParserUtils::expandBuffer(&buf, &capacity, 0), kZQOutOfMemory);
  heap.failing = false;
  EXPECT_EQ(buf, before);
  EXPECT_EQ(capacity, 21);
  zQleMemFree(buf);
}

TEST_F(MemTest, ManagerThatCannotBeCreatedIsReportedAndCounted) {
  SetAllocator(&heap, nullptr);
  heap.failing = true;
  // A manager that cannot be allocated still counts the instance, so the matching Decrement is
  // needed before the next Increment tries again. The failure code stays readable through
  // GetMemInitializeResult until a later success replaces it with 0.
  EXPECT_EQ(IncrementInstanceCount(), quv::zQle::kResultNoMemory);
  EXPECT_EQ(quv::zQle::GetMemInitializeResult(), quv::zQle::kResultNoMemory);
  EXPECT_EQ(GetInstanceCount(), 1);
  EXPECT_FALSE(zQleMemIsInitialized());
  heap.failing = false;
  DecrementInstanceCount();
  EXPECT_EQ(IncrementInstanceCount(), 0);
  EXPECT_EQ(quv::zQle::GetMemInitializeResult(), 0);
  DecrementInstanceCount();
}

TEST_F(MemTest, OversizedRequestFailsInsteadOfFallingBackToMalloc) {
  CoreInstance core(&heap);
  const int calls = heap.calls.load();
  EXPECT_EQ(zQleMemAlloc(0x7FFFFFF0u), nullptr);
  EXPECT_EQ(zQleMemAlloc(0xFFFFFFFFu), nullptr);
  // Neither oversized request reaches the allocator: the call count does not move.
  EXPECT_EQ(heap.calls.load(), calls);
}

TEST_F(MemTest, BlocksGoBackToTheAllocatorThatServedThem) {
  CoreInstance core(&heap);
  CountingAllocator other;
  void* p = zQleMemAlloc(40);
  SetAllocator(&other, nullptr);
  void* q = zQleMemAlloc(40);
  unsigned int capacity = 40;
  // Growth takes the new block from the current allocator and returns the old one to its own.
  p = zQleMemIncreaseBuf(p, 10, &capacity);
  EXPECT_EQ(heap.live(), 1u);  // only the manager
  EXPECT_EQ(other.live(), 2u);
  // Even with heap installed again, p and q were served by other, so freeing them brings other's
  // live count back to 0.
  SetAllocator(&heap, nullptr);
  zQleMemFree(p);
  zQleMemFree(q);
  EXPECT_EQ(other.live(), 0u);
}

TEST_F(MemTest, PoolCarvesFirstFitAndMergesNeighbours) {
  CoreInstance core(&heap);
  alignas(16) static char region[1024];
  // The core manager takes the static region as extra pool space; the rest of the test uses a
  // separate manager over its own region.
  ASSERT_EQ(zQleMemExpand(region, sizeof region), kZQOk);
  // A manager of its own over the same kind of region shows the pool's bookkeeping.
  alignas(16) static char own[1024];
  zQleMemMgr mgr(nullptr);
  ASSERT_EQ(mgr.MakePool(own, sizeof own), kZQOk);
  // 1024 - 16 - 8 = 1000 bytes, the largest request the test expects an empty pool to meet.
  const int whole = static_cast<int>(sizeof own) - 16 - 8;
  char* a = static_cast<char*>(mgr.alloc(64));
  char* b = static_cast<char*>(mgr.alloc(64));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a - b, 64);  // carved from the end of the free block
  // With two 64-byte blocks out, a request for the whole region cannot be met.
  EXPECT_EQ(mgr.alloc(whole), nullptr);
  mgr.MemFree(a);
  mgr.MemFree(b);
  // Merged back into one block: the whole region can be had again, leaving nothing.
  char* all = static_cast<char*>(mgr.alloc(whole));
  ASSERT_NE(all, nullptr);
  // Once the whole region is handed out, not even 20 bytes remain.
  EXPECT_EQ(mgr.alloc(20), nullptr);
  mgr.MemFree(all);
  // After the free, 1000 - 20 + 4 = 984 bytes fit again.
  EXPECT_NE(mgr.alloc(whole - 20 + 4), nullptr);
}

}  // namespace
