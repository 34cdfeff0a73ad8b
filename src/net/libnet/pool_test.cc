/*
 * Checks the memory pools end to end. It covers 8-byte rounding with a 16-byte header, the split
 * threshold, merging of freed neighbours, address order of both lists, the fill over freed blocks,
 * the low watermark, refused sizes, the reserve, and the pool table's ids and slots. Pools are
 * made through quvNetPoolCreate and looked up with libnet_pool_get. TearDown destroys every id it
 * recorded. The helpers read the free list directly as offsets from the arena start.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "net/libnet/libnet_internal.h"

namespace {

class LibnetPoolTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(quvNetInit(), 0); }
  void TearDown() override {
    // Ids a test already destroyed just return an error here, which is ignored.
    for (int id : ids_) quvNetPoolDestroy(id);
  }
  LibnetPool* Create(int size, const char* name = "test_pool") {
    // A failed id is still recorded; libnet_pool_get then returns null for it.
    int id = quvNetPoolCreate(name, size, 0);
    EXPECT_GE(id, kQuvNetPoolIdBase);
    ids_.push_back(id);
    return libnet_pool_get(id);
  }
  // Follows next offsets from free_head until kLibnetNoBlock.
  static int FreeBlocks(LibnetPool* p) {
    int n = 0;
    for (uint32_t off = p->free_head; off != kLibnetNoBlock;
         off = reinterpret_cast<LibnetBlock*>(p->start + off)->next)
      ++n;
    return n;
  }
  static uint32_t FreeHeadSize(LibnetPool* p) {
    // Reads the header at free_head, so the free list must not be empty.
    return reinterpret_cast<LibnetBlock*>(p->start + p->free_head)->size;
  }
  std::vector<int> ids_;
};

TEST_F(LibnetPoolTest, OneByteTakesEightPlusHeader) {
  LibnetPool* p = Create(16384);
  ASSERT_NE(p, nullptr);
  // The memory comes from std::malloc, which is already 8-aligned, so the whole size, first header
  // included, counts as free.
  EXPECT_EQ(p->free_bytes, 16384);
  EXPECT_EQ(p->min_free_bytes, 16384);
  void* a = libnet_malloc(p, 1, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  EXPECT_EQ(libnet_mem_get_size(a), 8);
  // One byte rounds up to 8, plus the 16-byte header: 16384 - 24 = 16360.
  EXPECT_EQ(p->free_bytes, 16360);
  EXPECT_EQ(p->alloc_count, 1);
  libnet_free(p, a);
  EXPECT_EQ(p->free_bytes, 16384);
  EXPECT_EQ(p->alloc_count, 0);
  EXPECT_EQ(libnet_mem_get_size(nullptr), 0);
}

TEST_F(LibnetPoolTest, NoSplitWhenTheSurplusIsAtMost16) {
  // A 4096-byte pool starts as one free block of 4080 payload bytes.
  struct Case {
    int request;
    int payload;  // size handed out
  } cases[] = {
      {4080, 4080},
      {4072, 4080},  // surplus 8: whole block
      {4064, 4080},  // surplus 16: whole block
      {4057, 4080},  // rounds to 4064, surplus 16: whole block
      {4056, 4056},  // surplus 24: split, a remainder of 8 payload bytes
      {1, 8},
  };
  // A block splits only when its size minus the rounded request minus a header is at least 1. For
  // 4056 that is 4080 - 4056 - 16 = 8; for 4064 it is 0, so the whole block goes.
  for (const auto& c : cases) {
    LibnetPool* p = Create(4096);
    void* a = libnet_malloc(p, c.request, 0);
    ASSERT_NE(a, nullptr) << c.request;
    EXPECT_EQ(libnet_mem_get_size(a), c.payload) << c.request;
    // A whole-block hand-out leaves no free block; its full payload counts.
    EXPECT_EQ(p->free_bytes, c.payload == 4080 ? 0 : 4096 - c.payload - 16) << c.request;
    libnet_free(p, a);
    EXPECT_EQ(p->free_bytes, 4096);
    EXPECT_EQ(FreeBlocks(p), 1);
  }
}

TEST_F(LibnetPoolTest, FreedNeighboursMergeInAddressOrder) {
  LibnetPool* p = Create(4096);
  // Blocks are cut from the front of the one free block, so a, b and c lie in address order with
  // the free tail last.
  void* a = libnet_malloc(p, 100, 0);  // 104 bytes
  void* b = libnet_malloc(p, 200, 0);  // 200 bytes
  void* c = libnet_malloc(p, 300, 0);  // 304 bytes
  ASSERT_TRUE(a && b && c);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(FreeBlocks(p), 1);  // the tail behind C
  libnet_free(p, b);
  EXPECT_EQ(FreeBlocks(p), 2);
  libnet_free(p, a);
  // A and B became one block in front of C.
  EXPECT_EQ(FreeBlocks(p), 2);
  EXPECT_EQ(p->free_head, 0u);
  // The merged block is a's 104 bytes, b's header of 16 and b's 200 bytes: 320.
  EXPECT_EQ(FreeHeadSize(p), 104u + 16 + 200);
  // First fit finds the merged block for a request that fits it.
  void* d = libnet_malloc(p, 300, 0);
  EXPECT_EQ(d, a);
  libnet_free(p, d);
  libnet_free(p, c);
  EXPECT_EQ(FreeBlocks(p), 1);
  // One free block again: 4096 minus its own 16-byte header.
  EXPECT_EQ(FreeHeadSize(p), 4080u);
  EXPECT_EQ(p->free_bytes, 4096);
  EXPECT_EQ(p->used_head, kLibnetNoBlock);
}

TEST_F(LibnetPoolTest, UsedListStaysInAddressOrder) {
  LibnetPool* p = Create(4096);
  void* x[6];
  for (auto& v : x) v = libnet_malloc(p, 64, 0);
  libnet_free(p, x[1]);
  libnet_free(p, x[3]);
  // The free list is in address order and first fit takes the lowest hole, x[1]'s, before x[3]'s.
  void* y = libnet_malloc(p, 64, 0);  // refills the hole of x[1]
  EXPECT_EQ(y, x[1]);
  std::vector<uint32_t> order;
  for (uint32_t off = p->used_head; off != kLibnetNoBlock;
       off = reinterpret_cast<LibnetBlock*>(p->start + off)->next)
    order.push_back(off);
  ASSERT_EQ(order.size(), 5u);
  // Allocation inserts a block before the next used block after it, so refilling a hole keeps the
  // used list sorted.
  for (size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i - 1], order[i]);
  for (void* v : {x[0], y, x[2], x[4], x[5]}) libnet_free(p, v);
  EXPECT_EQ(FreeBlocks(p), 1);
  EXPECT_EQ(p->free_bytes, 4096);
}

TEST_F(LibnetPoolTest, FreedMemoryIsFilledAndTheWatermarkStays) {
  LibnetPool* p = Create(8192);
  auto* a = static_cast<uint8_t*>(libnet_malloc(p, 40, kQuvNetMemZero));
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(a[i], 0);
  std::memset(a, 0x11, 40);
  void* b = libnet_malloc(p, 1000, 0);
  // With both blocks out, free_bytes is at its lowest. Frees raise free_bytes but leave
  // min_free_bytes at this mark.
  int32_t lowest = p->free_bytes;
  EXPECT_EQ(p->min_free_bytes, lowest);
  libnet_free(p, b);
  libnet_free(p, a);
  // The arena is ours, so reading a freed block is defined here: it shows the fill.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(a[i], 0xDD);
  EXPECT_EQ(p->free_bytes, 8192);
  EXPECT_EQ(p->min_free_bytes, lowest);
}

TEST_F(LibnetPoolTest, RefusedSizes) {
  LibnetPool* p = Create(4096);
  // 0 and the negatives fail the size check. INT_MAX and its neighbours exceed the 4096-byte arena
  // and are refused before rounding. 4081 rounds to 4088, more than the 4080-byte block.
  struct Case {
    int size;
  } cases[] = {{0}, {-1}, {INT_MIN}, {4081}, {4097}, {INT_MAX}, {INT_MAX - 3}, {INT_MAX - 7}};
  for (const auto& c : cases) {
    EXPECT_EQ(libnet_malloc(p, c.size, 0), nullptr) << c.size;
    EXPECT_EQ(p->free_bytes, 4096) << c.size;
  }
}

TEST_F(LibnetPoolTest, ReserveHoldsBackUnlessIgnored) {
  // A static 8-aligned arena gives exactly 4096 usable bytes. The pool is outside the table, so
  // the test finalizes it itself.
  alignas(8) static uint8_t arena[4096];
  LibnetPool pool;
  // A reserve of 4000 refuses ordinary allocations once free_bytes drops below it.
  ASSERT_EQ(libnet_mem_initialize(&pool, arena, sizeof arena, 4000), 0);
  void* a = libnet_malloc(&pool, 200, 0);
  ASSERT_NE(a, nullptr);  // 4096 free >= 4000
  EXPECT_EQ(libnet_malloc(&pool, 8, 0), nullptr);  // 3880 < 4000
  // The ignore-reserve flag skips the reserve check, and the 8 bytes still fit.
  void* b = libnet_malloc(&pool, 8, kQuvNetMemIgnoreReserve);
  EXPECT_NE(b, nullptr);
  libnet_free(&pool, b);
  libnet_free(&pool, a);
  libnet_mem_finalize(&pool);
}

TEST_F(LibnetPoolTest, CreateArguments) {
  // Sizes below kQuvNetPoolMinSize (4096) and any non-zero flags are refused.
  EXPECT_EQ(quvNetPoolCreate("p", 4095, 0), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetPoolCreate("p", 4096, 1), kQuvNetErrorInvalid);
  EXPECT_EQ(quvNetPoolCreate(nullptr, 4096, 0), kQuvNetErrorInvalid);
  EXPECT_EQ(*quvNetErrnoLoc(), 22);
  std::string name31(31, 'n'), name32(32, 'n');
  int id = quvNetPoolCreate(name31.c_str(), 4096, 0);
  ASSERT_GE(id, kQuvNetPoolIdBase);
  EXPECT_STREQ(libnet_pool_get(id)->name, name31.c_str());
  // The name field holds 31 characters plus a terminator. The slot was already set up when the
  // name is checked, so it is finalized and its memory freed without being marked used.
  EXPECT_EQ(quvNetPoolCreate(name32.c_str(), 4096, 0), kQuvNetErrorNameTooLong);
  EXPECT_EQ(*quvNetErrnoLoc(), 63);
  // The refused create used no slot: the next one gets the slot after id.
  int next = quvNetPoolCreate("next", 4096, 0);
  EXPECT_EQ(next, id + 1);
  EXPECT_EQ(quvNetPoolDestroy(next), 0);
  EXPECT_EQ(quvNetPoolDestroy(id), 0);
}

TEST_F(LibnetPoolTest, The33rdPoolIsRefused) {
  std::vector<int> made;
  for (;;) {
    int id = quvNetPoolCreate("many", 4096, 0);
    if (id < 0) {
      EXPECT_EQ(id, kQuvNetErrorNoPoolSlot);
      break;
    }
    made.push_back(id);
    ASSERT_LE(made.size(), 32u);
  }
  EXPECT_EQ(made.size(), 32u);
  // Ids are kQuvNetPoolIdBase (3000) plus the slot, for slots 0 to 31.
  EXPECT_EQ(made.front(), 3000);
  EXPECT_EQ(made.back(), 3031);
  for (int id : made) EXPECT_EQ(quvNetPoolDestroy(id), 0);
  // Ids are reused after a destroy.
  int again = quvNetPoolCreate("again", 4096, 0);
  // Creation takes the lowest free slot.
  EXPECT_EQ(again, 3000);
  quvNetPoolDestroy(again);
}

TEST_F(LibnetPoolTest, DestroyWithAnAllocationOutstanding) {
  int id = quvNetPoolCreate("busy", 4096, 0);
  LibnetPool* p = libnet_pool_get(id);
  void* a = libnet_malloc(p, 32, 0);
  EXPECT_EQ(quvNetPoolDestroy(id), kQuvNetErrorPoolBusy);
  // 66 is the error number inside kQuvNetErrorPoolBusy.
  EXPECT_EQ(*quvNetErrnoLoc(), 66);
  // Still usable.
  void* b = libnet_malloc(p, 32, 0);
  EXPECT_NE(b, nullptr);
  libnet_free(p, b);
  libnet_free(p, a);
  EXPECT_EQ(quvNetPoolDestroy(id), 0);
  EXPECT_EQ(quvNetPoolDestroy(id), kQuvNetErrorBadDescriptor);
  // 2999 and 3032 fall just outside slots 0 to 31.
  EXPECT_EQ(quvNetPoolDestroy(2999), kQuvNetErrorBadDescriptor);
  EXPECT_EQ(quvNetPoolDestroy(3032), kQuvNetErrorBadDescriptor);
  EXPECT_EQ(libnet_pool_get(id), nullptr);
}

TEST_F(LibnetPoolTest, MainPoolServesTheLibrary) {
  LibnetPool* main = libnet_pool_get_main();
  int32_t before = main->free_bytes;
  void* a = quvNetMemoryAllocate(500, kQuvNetMemZero);
  ASSERT_NE(a, nullptr);
  // 500 rounds to 504, plus the 16-byte header.
  EXPECT_EQ(main->free_bytes, before - 504 - 16);
  quvNetMemoryFree(a);
  quvNetMemoryFree(nullptr);
  EXPECT_EQ(main->free_bytes, before);
  EXPECT_EQ(quvNetMemoryAllocate(32769, 0), nullptr);
}

}  // namespace
