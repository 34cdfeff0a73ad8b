/*
 * Runs one suite against whichever heap mode this file is built in, under a suite name that says
 * which, so results from both builds can be told apart. Each test builds its own heap on the stack
 * and drives it through the public calls, checking returned blocks, printed lines and the in-use,
 * peak and free figures together. A randomised model check and a threaded run add breadth on top
 * of the targeted cases. Printed output is read through LogCapture and compared whole, so the
 * exact warning and dump formats are part of what is tested.
 */
#include "mox/heap_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mox/block_heap.h"
#include "tests/support/log_capture.h"

// The same tests run against both modes of the heap, under names that say which.
#if defined(QUV_HEAP_MODE_OVERRIDE)
#define MOX_HEAP_MALLOC_MODE QUV_HEAP_MODE_OVERRIDE
#elif defined(QUV_HEAP_MALLOC)
#define MOX_HEAP_MALLOC_MODE QUV_HEAP_MALLOC
#else
#define MOX_HEAP_MALLOC_MODE 0
#endif
#if MOX_HEAP_MALLOC_MODE
// Malloc mode, whether chosen by the override or by the build option, reports under its own suite
// name.
#define HEAP_TEST(name) TEST(HeapAllocatorMallocModeTest, name)
#else
#define HEAP_TEST(name) TEST(HeapAllocatorTest, name)
#endif

namespace {

using mox::memory::BlockHeap;
using mox::memory::HeapAllocator;

constexpr unsigned kMiB = 1024 * 1024;

std::string Mode() {
  // Put into the stress test's trace, so a failure says which mode it came from.
  return HeapAllocator::ForwardsToMalloc() ? "malloc" : "own";
}

HEAP_TEST(SizeIsRoundedDownAndTheBlockTakenAsGiven) {
  // 1048580 rounded down to a multiple of 16 gives 1048576, the size GetRange should report.
  HeapAllocator heap(nullptr, 1048580, "QuvYolCore");
  void* base = nullptr;
  unsigned size = 0;
  heap.GetRange(&base, &size);
  EXPECT_NE(base, nullptr);
  EXPECT_EQ(size, 1048576u);
  EXPECT_EQ(heap.GetType(), 0);
  EXPECT_STREQ(heap.GetName(), "QuvYolCore");
  EXPECT_TRUE(heap.IsValid());
  // A fresh heap has all but its own management area free.
  unsigned free_size = heap.GetFreeSize();
  // The free size may not exceed the block and may lose less than one page to management.
  EXPECT_LE(free_size, 1048576u);
  EXPECT_GT(free_size, 1048576u - 4096);
}

HEAP_TEST(NameIsCutTo31Characters) {
  const char* forty = "0123456789012345678901234567890123456789";
  HeapAllocator heap(nullptr, 64 * 1024, forty);
  // Forty characters are cut to kNameSize - 1, leaving room for the terminator.
  EXPECT_EQ(std::string(heap.GetName()), std::string(forty, 31));
  HeapAllocator unnamed(nullptr, 64 * 1024, nullptr);
  EXPECT_STREQ(unnamed.GetName(), "");
}

HEAP_TEST(SmallHeapsAreAnnounced) {
  struct Case {
    unsigned size;
    bool announced;
    const char* line;
  };
  // The printed size is the rounded one (1000 shows as 992). 1120 is announced because the bound
  // is inclusive, while 1136, one step of 16 above it, is not.
  const Case cases[] = {
      {1000, true,
       "heap_size(992) is too small. mspace takes 1120 bytes for it's management "
       "area.\n"},
      {1120, true,
       "heap_size(1120) is too small. mspace takes 1120 bytes for it's management "
       "area.\n"},
      {1136, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    quvtest::LogCapture log;
    HeapAllocator heap(nullptr, c.size, "small");
    if (c.announced) {
      EXPECT_EQ(log.Text(), c.line);
    } else {
      EXPECT_EQ(log.Text(), "");
    }
  }
}

HEAP_TEST(AHeapThatCannotBeLaidFailsEveryRequest) {
  // Thirty-two bytes is expected to be too small for any heap, so m_heap stays null.
  HeapAllocator heap(nullptr, 32, "tiny");
  EXPECT_FALSE(heap.IsValid());
  quvtest::LogCapture log;
  EXPECT_EQ(heap.quv_mox_malloc(1), nullptr);
  EXPECT_EQ(heap.quv_mox_realloc(nullptr, 1), nullptr);
  EXPECT_EQ(heap.quv_mox_memalign(64, 1), nullptr);
  EXPECT_EQ(heap.GetFreeSize(), 0u);
  EXPECT_EQ(heap.quv_mox_musable_size(nullptr), 0u);
  heap.quv_mox_free(nullptr);
  // Each failing call prints a warning, so only the presence of the malloc line is checked, not
  // the whole log.
  EXPECT_TRUE(log.Contains("[QuvMox] warning : couldn't allocate memory 1 bytes (name = tiny)\n"));
}

HEAP_TEST(HugeCallocFailsWithAWarningUnlessQuiet) {
  struct Case {
    bool quiet;
    unsigned count, size;
    const char* warning;
  };
  // The reported number is the product modulo 2^32: 65536 × 65536 = 2^32 shows 0, and 65537 ×
  // 65536 = 2^32 + 65536 shows 65536.
  const Case cases[] = {
      // The product does not fit in 32 bits: it is reported modulo 2^32.
      {false, 65536, 65536, "[QuvMox] warning : couldn't allocate memory 0 bytes (name = j)\n"},
      {false, 65537, 65536, "[QuvMox] warning : couldn't allocate memory 65536 bytes (name = j)\n"},
      // Fits in 32 bits but not in the heap.
      {false, 2, kMiB, "[QuvMox] warning : couldn't allocate memory 2097152 bytes (name = j)\n"},
      {true, 65536, 65536, ""},
      {true, 2, kMiB, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size));
    HeapAllocator::Option option;
    option.m_quiet = c.quiet;
    HeapAllocator heap(nullptr, kMiB, "j", &option);
    quvtest::LogCapture log;
    EXPECT_EQ(heap.quv_mox_calloc(c.count, c.size), nullptr);
    EXPECT_EQ(log.Text(), c.warning);
    // A failed calloc must leave nothing counted.
    EXPECT_EQ(heap.GetInUseSize(), 0u);
  }
}

HEAP_TEST(CallocZeroesTheBlock) {
  HeapAllocator heap(nullptr, 64 * 1024, "z");
  // Leave dirt behind for the next block to land on.
  void* dirty = heap.quv_mox_malloc(512);
  ASSERT_NE(dirty, nullptr);
  std::memset(dirty, 0xAB, 512);
  heap.quv_mox_free(dirty);
  // 16 × 32 = 512 bytes, the same size as the dirty block, so the new block may land on the freed
  // memory and must still read as zero.
  auto* p = static_cast<unsigned char*>(heap.quv_mox_calloc(16, 32));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(p[i], 0) << i;
  heap.quv_mox_free(p);
}

HEAP_TEST(InUseAndPeakCountUsableSizes) {
  HeapAllocator heap(nullptr, kMiB, "count");
  unsigned free0 = heap.GetFreeSize();
  void* a = heap.quv_mox_malloc(100);
  void* b = heap.quv_mox_malloc(2000);
  void* c = heap.quv_mox_malloc(30000);
  ASSERT_TRUE(a && b && c);
  unsigned ua = heap.quv_mox_musable_size(a);
  unsigned ub = heap.quv_mox_musable_size(b);
  unsigned uc = heap.quv_mox_musable_size(c);
  EXPECT_GE(ua, 100u);
  EXPECT_GE(ub, 2000u);
  EXPECT_GE(uc, 30000u);
  EXPECT_EQ(heap.GetInUseSize(), ua + ub + uc);
  // The free size drops by the chunk of each usable size, which is the same accounting in both
  // modes.
  EXPECT_EQ(heap.GetFreeSize(), free0 - BlockHeap::ChunkSizeFor(ua) - BlockHeap::ChunkSizeFor(ub) -
                                    BlockHeap::ChunkSizeFor(uc));
  heap.quv_mox_free(b);
  EXPECT_EQ(heap.GetInUseSize(), ua + uc);
  // The peak keeps the highest sum even after b is freed.
  EXPECT_EQ(heap.GetPeakSize(), ua + ub + uc);
  heap.quv_mox_free(nullptr);  // changes nothing
  EXPECT_EQ(heap.GetInUseSize(), ua + uc);
  heap.quv_mox_free(a);
  heap.quv_mox_free(c);
  EXPECT_EQ(heap.GetInUseSize(), 0u);
  EXPECT_EQ(heap.GetPeakSize(), ua + ub + uc);
  EXPECT_EQ(heap.GetFreeSize(), free0);

  mox::memory::HeapInfo info{};
  heap.QueryInfo(&info);
  EXPECT_EQ(info.numFreeSpaces, 1);
  EXPECT_EQ(unsigned(info.totalFreeBytes), free0);
  quvtest::LogCapture log;
  heap.quv_mox_dump_heap_info(7);
  heap.quv_mox_dump_heap_status();
  std::string line =
      "total free size = " + std::to_string(free0) + " bytes / num of free spaces = 1\n";
  EXPECT_EQ(log.Text(), line + line);
}

HEAP_TEST(ReallocOfNullAllocatesAndAFailingReallocKeepsTheOldBlock) {
  HeapAllocator heap(nullptr, 64 * 1024, "re");
  auto* p = static_cast<char*>(heap.quv_mox_realloc(nullptr, 64));
  ASSERT_NE(p, nullptr);
  // Eleven bytes copies the text with its terminator.
  std::memcpy(p, "still here", 11);
  unsigned counted = heap.GetInUseSize();
  EXPECT_EQ(counted, heap.quv_mox_musable_size(p));
  quvtest::LogCapture log;
  // 128 KiB cannot fit in a 64 KiB heap, so the realloc fails and must leave p and its count as
  // they were.
  EXPECT_EQ(heap.quv_mox_realloc(p, 128 * 1024), nullptr);
  EXPECT_EQ(log.Text(), "[QuvMox] warning : couldn't allocate memory 131072 bytes (name = re)\n");
  EXPECT_STREQ(p, "still here");
  EXPECT_EQ(heap.GetInUseSize(), counted);
  // Growing that works keeps the contents and moves the count to the new block.
  auto* q = static_cast<char*>(heap.quv_mox_realloc(p, 4000));
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "still here");
  EXPECT_EQ(heap.GetInUseSize(), heap.quv_mox_musable_size(q));
  heap.quv_mox_free(q);
  EXPECT_EQ(heap.GetInUseSize(), 0u);
}

HEAP_TEST(ReallocGrowsAndShrinksInPlaceWhereItFits) {
  // Where blocks land is malloc's choice in that mode, so in-place behaviour cannot be checked.
  if (HeapAllocator::ForwardsToMalloc()) GTEST_SKIP() << "placement is malloc's in this mode";
  HeapAllocator heap(nullptr, 64 * 1024, "inplace");
  void* a = heap.quv_mox_malloc(100);
  void* b = heap.quv_mox_malloc(100);
  // The guard keeps a live block after b, so once b is freed the space after a is b's alone.
  void* guard = heap.quv_mox_malloc(100);
  ASSERT_TRUE(a && b && guard);
  heap.quv_mox_free(b);
  // a's free successor is taken over.
  EXPECT_EQ(heap.quv_mox_realloc(a, 200), a);
  EXPECT_GE(heap.quv_mox_musable_size(a), 200u);
  // Shrinking stays put and gives the tail back.
  unsigned free_before = heap.GetFreeSize();
  EXPECT_EQ(heap.quv_mox_realloc(a, 20), a);
  EXPECT_GT(heap.GetFreeSize(), free_before);
  EXPECT_EQ(heap.Verify(), nullptr);
  heap.quv_mox_free(a);
  heap.quv_mox_free(guard);
  EXPECT_EQ(heap.Verify(), nullptr);
}

HEAP_TEST(MemalignHonoursTheAlignment) {
  HeapAllocator heap(nullptr, kMiB, "aligned");
  std::vector<void*> blocks;
  // Seven alignments by four sizes give 28 blocks, up to 65536 alignment within the 1 MiB heap,
  // each written in full to catch overlap.
  for (unsigned alignment : {8u, 16u, 32u, 64u, 128u, 4096u, 65536u}) {
    for (unsigned size : {1u, 24u, 100u, 5000u}) {
      void* p = heap.quv_mox_memalign(alignment, size);
      ASSERT_NE(p, nullptr) << alignment << " " << size;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u) << alignment << " " << size;
      EXPECT_GE(heap.quv_mox_musable_size(p), size);
      std::memset(p, 0x5A, size);
      blocks.push_back(p);
    }
  }
  EXPECT_EQ(heap.Verify(), nullptr);
  for (void* p : blocks) heap.quv_mox_free(p);
  EXPECT_EQ(heap.GetInUseSize(), 0u);
  EXPECT_EQ(heap.Verify(), nullptr);
}

HEAP_TEST(FreedBlocksCoalesceBackIntoOneLargeBlock) {
  HeapAllocator::Option quiet;
  quiet.m_quiet = true;
  // Quiet, because the fill loop ends on the first failed request, which would otherwise print a
  // warning.
  HeapAllocator heap(nullptr, 256 * 1024, "coalesce", &quiet);
  unsigned free0 = heap.GetFreeSize();
  std::vector<void*> blocks;
  std::mt19937 rng(7);
  for (;;) {
    void* p = heap.quv_mox_malloc(16 + rng() % 300);
    if (!p) break;
    blocks.push_back(p);
  }
  // A heap that accepts any request of 16 to 315 bytes until one fails should have less than 1 KiB
  // left.
  EXPECT_LT(heap.GetFreeSize(), 1024u) << "the heap filled up";
  // Free in a scattered order so that every coalescing case occurs.
  std::shuffle(blocks.begin(), blocks.end(), rng);
  for (void* p : blocks) heap.quv_mox_free(p);
  EXPECT_EQ(heap.GetFreeSize(), free0);
  EXPECT_EQ(heap.Verify(), nullptr);
  // All of it in one piece again.
  void* big = heap.quv_mox_malloc(free0 - 16);
  EXPECT_NE(big, nullptr);
  heap.quv_mox_free(big);
}

HEAP_TEST(CallersBlockIsUsedAndNeverFreed) {
  std::vector<unsigned char> block(64 * 1024 + 5);
  {
    HeapAllocator heap(block.data(), unsigned(block.size()), "given");
    void* base = nullptr;
    unsigned size = 0;
    heap.GetRange(&base, &size);
    EXPECT_EQ(base, block.data());
    // 65541 bytes rounded down to 16 gives 65536.
    EXPECT_EQ(size, 64u * 1024);
    void* p = heap.quv_mox_malloc(1000);
    ASSERT_NE(p, nullptr);
    if (!HeapAllocator::ForwardsToMalloc()) {
      EXPECT_GE(static_cast<unsigned char*>(p), block.data());
      EXPECT_LT(static_cast<unsigned char*>(p), block.data() + block.size());
    }
    // Left live on purpose: the heap's destruction takes it back.
  }
  // Writing to the vector after the heap is gone shows the heap did not free the caller's storage.
  block.back() = 1;  // still ours
}

// A randomized mix of every operation against a model of the live blocks: no two blocks
// overlap, every block keeps its contents and alignment, and the statistics agree with the
// model at every step.
HEAP_TEST(RandomizedStressKeepsBlocksApartAndCountsRight) {
  SCOPED_TRACE(Mode());
  HeapAllocator::Option option;
  option.m_quiet = true;
  HeapAllocator heap(nullptr, kMiB, "stress", &option);
  const unsigned free0 = heap.GetFreeSize();

  struct Live {
    size_t size;
    unsigned char fill;
    unsigned alignment;
  };
  // Ordered by address, so each new block can be checked against its immediate neighbours.
  std::map<uintptr_t, Live> live;  // by address
  std::mt19937 rng(20261214);
  unsigned char next_fill = 1;
  uint64_t expected_in_use = 0;
  uint64_t expected_peak = 0;
  int failures = 0;

  // Reports only the first wrong byte of a block, to keep the output short.
  auto check_contents = [&](uintptr_t a, const Live& l) {
    const auto* p = reinterpret_cast<const unsigned char*>(a);
    for (size_t i = 0; i < l.size; ++i) {
      if (p[i] != l.fill) {
        ADD_FAILURE() << "block " << a << " byte " << i << " overwritten";
        return;
      }
    }
  };
  auto add = [&](void* p, size_t size, unsigned alignment) {
    auto a = reinterpret_cast<uintptr_t>(p);
    // ASSERT inside a lambda only returns from the lambda; the loop checks HasFatalFailure after
    // each step to stop.
    ASSERT_EQ(a % alignment, 0u);
    size_t usable = heap.quv_mox_musable_size(p);
    ASSERT_GE(usable, size);
    // No overlap with the neighbours in address order.
    auto next = live.lower_bound(a);
    if (next != live.end()) {
      ASSERT_LE(a + usable, next->first);
    }
    if (next != live.begin()) {
      auto prev = std::prev(next);
      ASSERT_LE(prev->first + heap.quv_mox_musable_size(reinterpret_cast<void*>(prev->first)), a);
    }
    Live l{size, next_fill++, alignment};
    // Fill values cycle from 1 to 255 and skip 0, so a block that was zeroed instead of kept
    // cannot pass the check.
    if (!next_fill) next_fill = 1;
    std::memset(p, l.fill, size);
    live[a] = l;
    expected_in_use += usable;
    if (expected_in_use > expected_peak) expected_peak = expected_in_use;
  };
  // One case in eight is 0 to 7 bytes, four are 16 to 256, two are 256 to 4351, and one is 4096 to
  // 64095.
  auto random_size = [&]() -> size_t {
    switch (rng() % 8) {
      case 0:
        return rng() % 8;
      case 1:
      case 2:
      case 3:
      case 4:
        return 16 + rng() % 241;  // small, JSON-like
      case 5:
      case 6:
        return 256 + rng() % 4096;
      default:
        return 4096 + rng() % 60000;
    }
  };

  for (int step = 0; step < 20000; ++step) {
    unsigned op = rng() % 100;
    // About 40% malloc, 10% memalign, 30% free and 20% realloc; an empty model always allocates,
    // since the other operations need a live block.
    if (op < 40 || live.empty()) {
      size_t size = random_size();
      void* p = heap.quv_mox_malloc(unsigned(size));
      if (!p) {
        ++failures;
        continue;
      }
      add(p, size, 16);
    } else if (op < 50) {
      // 32 shifted by 0 to 7 gives alignments from 32 to 4096.
      unsigned alignment = 32u << (rng() % 8);
      size_t size = random_size();
      void* p = heap.quv_mox_memalign(alignment, unsigned(size));
      if (!p) {
        ++failures;
        continue;
      }
      add(p, size, alignment);
    } else if (op < 80) {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      check_contents(it->first, it->second);
      expected_in_use -= heap.quv_mox_musable_size(reinterpret_cast<void*>(it->first));
      heap.quv_mox_free(reinterpret_cast<void*>(it->first));
      live.erase(it);
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      auto a = it->first;
      Live l = it->second;
      check_contents(a, l);
      size_t size = random_size();
      size_t old_usable = heap.quv_mox_musable_size(reinterpret_cast<void*>(a));
      // On failure the old block must be untouched and still counted, so the model is left as it
      // was.
      void* q = heap.quv_mox_realloc(reinterpret_cast<void*>(a), unsigned(size));
      if (!q) {
        ++failures;
        check_contents(a, l);  // untouched
        continue;
      }
      live.erase(a);
      expected_in_use -= old_usable;
      // The kept prefix moved along; alignment beyond 16 is not promised by realloc.
      const auto* bytes = static_cast<const unsigned char*>(q);
      for (size_t i = 0; i < std::min(size, l.size); ++i) {
        if (bytes[i] != l.fill) {
          ADD_FAILURE() << "realloc lost byte " << i;
          break;
        }
      }
      // The block is refilled with a new value, so later checks cover its full new size.
      add(q, size, 16);
    }
    if (::testing::Test::HasFatalFailure()) return;
    // Checked every 997 steps, step 0 included, since a full walk at every step would be slow.
    if (step % 997 == 0) {
      ASSERT_EQ(heap.Verify(), nullptr) << "step " << step;
      ASSERT_EQ(heap.GetInUseSize(), expected_in_use) << "step " << step;
      ASSERT_EQ(heap.GetPeakSize(), expected_peak) << "step " << step;
      uint64_t chunks = 0;
      for (auto& [a, l] : live) {
        chunks += BlockHeap::ChunkSizeFor(heap.quv_mox_musable_size(reinterpret_cast<void*>(a)));
      }
      // Aligned blocks may leave small gaps, never take more than their chunks.
      ASSERT_LE(heap.GetFreeSize() + chunks, uint64_t(free0)) << "step " << step;
    }
  }
  // The mix is expected to fill the heap at times, so that failure paths are exercised too.
  EXPECT_GT(failures, 0) << "the mix should have filled the heap at times";
  for (auto& [a, l] : live) {
    check_contents(a, l);
    heap.quv_mox_free(reinterpret_cast<void*>(a));
  }
  EXPECT_EQ(heap.GetInUseSize(), 0u);
  EXPECT_EQ(heap.GetFreeSize(), free0);
  EXPECT_EQ(heap.Verify(), nullptr);
}

HEAP_TEST(ConcurrentUseFromSeveralThreads) {
  HeapAllocator heap(nullptr, kMiB, "threads");
  unsigned free0 = heap.GetFreeSize();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread fills its blocks with t + 1, so a block written by another thread, or
    // overlapping one, fails the check before it is freed.
    threads.emplace_back([&heap, t] {
      std::mt19937 rng(t);
      std::vector<std::pair<unsigned char*, size_t>> mine;
      for (int i = 0; i < 5000; ++i) {
        // A thread holds at most 50 blocks, and each step either allocates or frees its newest
        // block.
        if (mine.size() < 50 && rng() % 2) {
          size_t size = 1 + rng() % 500;
          auto* p = static_cast<unsigned char*>(heap.quv_mox_malloc(unsigned(size)));
          if (!p) continue;
          std::memset(p, t + 1, size);
          mine.push_back({p, size});
        } else if (!mine.empty()) {
          auto [p, size] = mine.back();
          mine.pop_back();
          // An ASSERT here returns only from this thread's lambda.
          for (size_t k = 0; k < size; ++k) ASSERT_EQ(p[k], t + 1);
          heap.quv_mox_free(p);
        }
      }
      for (auto [p, size] : mine) heap.quv_mox_free(p);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(heap.GetInUseSize(), 0u);
  EXPECT_EQ(heap.GetFreeSize(), free0);
  EXPECT_EQ(heap.Verify(), nullptr);
}

HEAP_TEST(DumpWithoutAListPrintsItsEmptyForm) {
  quvtest::LogCapture log;
  // Run with no list in existence, so only the header and the empty line print; the command and
  // argument play no part.
  HeapAllocator::DoCommand("anything", nullptr);
  EXPECT_EQ(log.Text(),
            "Dump All HeapAllocator(s)\n"
            " # Addr           Size     Free(%)         Peak(%)     Name\n"
            "   - no heap allocator created.\n");
}

HEAP_TEST(HeapListRegistersDumpsAndForgets) {
  HeapAllocator first(nullptr, 64 * 1024, "first");
  // A heap constructed before the list exists is not registered.
  EXPECT_FALSE(mox::memory::is_register_allocator(&first));
  HeapAllocator::initializeAllocatorList(&first);
  EXPECT_TRUE(mox::memory::is_register_allocator(&first));
  {
    HeapAllocator second(nullptr, 128 * 1024, "second");
    // Once the list exists, the constructor registers each new heap by itself.
    EXPECT_TRUE(mox::memory::is_register_allocator(&second));
    void* p = second.quv_mox_malloc(1000);
    second.quv_mox_free(p);
    quvtest::LogCapture log;
    HeapAllocator::DoCommand(nullptr, nullptr);
    auto lines = log.Lines();
    // Two header lines, then one line per heap in registration order.
    ASSERT_EQ(lines.size(), 4u) << log.Text();
    EXPECT_EQ(lines[0], "Dump All HeapAllocator(s)");
    EXPECT_EQ(lines[1].substr(0, 6), " # Add");
    // " 0 0x<base>    65536    <free>(..%)        0( 0.0%) first"
    EXPECT_EQ(lines[2].substr(0, 5), " 0 0x");
    EXPECT_NE(lines[2].find("    65536 "), std::string::npos) << lines[2];
    // first was never allocated from, so its peak prints as 0 and 0.0%.
    EXPECT_NE(lines[2].find("       0( 0.0%) first"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3].substr(0, 5), " 1 0x");
    EXPECT_NE(lines[3].find("   131072 "), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find(" second"), std::string::npos) << lines[3];
  }
  // The second heap left the list with its destruction.
  quvtest::LogCapture log;
  HeapAllocator::DoCommand(nullptr, nullptr);
  // Only the header and first remain after second's destructor removes it.
  EXPECT_EQ(log.Lines().size(), 3u);
  HeapAllocator::finalizeAllocatorList(&first);
  // Finalising deletes the list, so the query now answers false.
  EXPECT_FALSE(mox::memory::is_register_allocator(&first));
}

}  // namespace
