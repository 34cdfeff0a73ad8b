#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "qon/common/object.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_arch.h"
#include "qon/common/quv_qon_memory.h"

namespace {

// The process heap as the kernel-memory functions see it, counted; `fail` makes it answer null.
struct ProcessHeap {
  // Guards the vectors and counter below, because the code under test may call Allocate and
  // Release from more than one thread.
  static inline std::mutex mutex;
  static inline std::vector<size_t> taken;  // sizes, in order
  static inline std::vector<void*> live;
  static inline size_t released = 0;
  static inline bool fail = false;

  // Records the requested size before the `fail` check, so a refused request still shows up in
  // `taken`.
  static void* Allocate(size_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    taken.push_back(size);
    if (fail) return nullptr;
    // A zero-byte request still gets a distinct one-byte block, so each live entry is a real
    // address that Release can find and free.
    void* block = std::malloc(size ? size : 1);
    live.push_back(block);
    return block;
  }
  static void Release(void* block) {
    std::lock_guard<std::mutex> lock(mutex);
    ++released;
    // Removes the block from `live` so that TearDown can tell whether every block handed out was
    // given back.
    std::erase(live, block);
    std::free(block);
  }
};

class QonMemoryTest : public ::testing::Test {
 protected:
  // The static members outlive each test, so each test clears them before it installs the counted
  // heap.
  void SetUp() override {
    ProcessHeap::taken.clear();
    ProcessHeap::live.clear();
    ProcessHeap::released = 0;
    ProcessHeap::fail = false;
    quvQonSetProcessHeapForTest(ProcessHeap::Allocate, ProcessHeap::Release);
  }
  // Uninstalls the hooks first, then reports any block that was never released.
  void TearDown() override {
    quvQonSetProcessHeapForTest(nullptr, nullptr);
    EXPECT_TRUE(ProcessHeap::live.empty()) << "blocks of the process heap left behind";
  }

  // Reads the global heap's record through the user pointer of the global allocator.
  static QuvQonMemoryHeap* Global() {
    return static_cast<QuvQonMemoryHeap*>(quvQonGlobalHeapGetAllocator()->user);
  }
  static bool AllZero(const void* p, size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
      if (bytes[i] != 0) return false;
    return true;
  }
};

// ---------------------------------------------------------------------------------------------
// Start-up

TEST_F(QonMemoryTest, TwoStartUpsMakeOneGlobalHeapThatTheSecondTermEnds) {
  // Guards against a global heap left over from an earlier test.
  ASSERT_EQ(Global()->heap, nullptr);
  ASSERT_EQ(quvQonArchInit(), 0);
  ASSERT_EQ(quvQonArchInit(), 0);
  // Two start-ups request exactly one block of 524288 bytes, which is kQuvQonGlobalHeapSize
  // (0x80000). The second call only counts.
  EXPECT_EQ(ProcessHeap::taken, std::vector<size_t>{524288});
  EXPECT_EQ(Global()->memory.size, 524288u);
  EXPECT_NE(Global()->memory.address, nullptr);
  ASSERT_NE(Global()->heap, nullptr);

  // The count drops from 2 to 1 here, so the heap must still allocate and reallocate afterwards.
  quvQonArchTerm();
  void* block = quvQonMallocImpl(1000);
  EXPECT_NE(block, nullptr) << "the heap survives the first term";
  block = quvQonReallocImpl(block, 5000);
  EXPECT_NE(block, nullptr);
  quvQonFreeImpl(block);

  quvQonArchTerm();
  EXPECT_EQ(Global()->heap, nullptr);
  EXPECT_EQ(Global()->memory.address, nullptr);
  // Only the term that brings the count to 0 releases the block, and it does so once.
  EXPECT_EQ(ProcessHeap::released, 1u);
  EXPECT_EQ(quvQonMallocImpl(16), nullptr) << "no global heap, no memory";
}

TEST_F(QonMemoryTest, ATermWithoutStartUpLeavesTheCountAtZero) {
  quvQonArchTerm();
  quvQonArchTerm();
  // Terms at a count of 0 do nothing and request nothing from the process heap.
  EXPECT_TRUE(ProcessHeap::taken.empty());
  // Had the count gone below 0, this start-up would only count and make no heap.
  ASSERT_EQ(quvQonArchInit(), 0);
  EXPECT_NE(Global()->heap, nullptr);
  quvQonArchTerm();
  EXPECT_EQ(Global()->heap, nullptr);
}

TEST_F(QonMemoryTest, ARefusedGlobalHeapIsReportedAndNotCounted) {
  ProcessHeap::fail = true;
  // A refused process-heap block surfaces as kQuvQonErrorNoBlock (-1), and no global heap is left
  // behind.
  EXPECT_EQ(quvQonArchInit(), kQuvQonErrorNoBlock);
  EXPECT_EQ(Global()->heap, nullptr);
  EXPECT_EQ(Global()->memory.address, nullptr);
  ProcessHeap::fail = false;
  // The count stayed 0: the next start-up makes the heap and one term ends it.
  ASSERT_EQ(quvQonArchInit(), 0);
  EXPECT_NE(Global()->heap, nullptr);
  quvQonArchTerm();
  EXPECT_EQ(Global()->heap, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Heaps, kernel memory, records

TEST_F(QonMemoryTest, HeapsRefuseBlocksTooSmallOrMissingAndKeepTheHandle) {
  // Of the sizes below, 1136 is the first accepted: 16 bytes beyond the 1120 that are all
  // management area.
  std::vector<unsigned char> block(4096);
  void* const kUntouched = &block;  // any address that is not a heap
  struct Case {
    void* base;
    uint32_t size;
    int32_t rc;
  } cases[] = {
      {block.data(), 64, kQuvQonErrorHeapRefused},
      {block.data(), 1120, kQuvQonErrorHeapRefused},  // all management area
      {nullptr, 4096, kQuvQonErrorHeapRefused},
      {block.data(), 1136, 0},
      {block.data(), 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    QuvQonHeap heap = kUntouched;
    EXPECT_EQ(quvQonHeapInit(&heap, c.base, c.size, "QonTest"), c.rc);
    if (c.rc != 0) {
      // On refusal the handle still holds its earlier value and is not overwritten.
      EXPECT_EQ(heap, kUntouched);
      continue;
    }
    ASSERT_NE(heap, kUntouched);
    EXPECT_NE(quvQonHeapMallocImpl(&heap, 16), nullptr);
    EXPECT_EQ(quvQonHeapDestroy(&heap), 0);
    // A successful destroy sets the handle to null.
    EXPECT_EQ(heap, nullptr);
  }
  EXPECT_EQ(quvQonHeapInit(nullptr, block.data(), 4096, "QonTest"), kQuvQonErrorNullRecord);
}

TEST_F(QonMemoryTest, ARefusedMemoryHeapGivesItsBlockBackAndClearsTheRecord) {
  QuvQonMemoryHeap record;
  // Filling the record with 0xAB lets AllZero prove that the refused init cleared every byte.
  std::memset(&record, 0xAB, sizeof record);
  EXPECT_EQ(quvQonMemoryHeapInit(&record, 64, "QonTest"), kQuvQonErrorHeapRefused);
  EXPECT_TRUE(AllZero(&record, sizeof record));
  // The 64-byte block was requested and then given back after the heap refused it.
  EXPECT_EQ(ProcessHeap::taken, std::vector<size_t>{64});
  EXPECT_EQ(ProcessHeap::released, 1u);

  // No block at all: -1, the size kept, the address null.
  ProcessHeap::fail = true;
  EXPECT_EQ(quvQonMemoryHeapInit(&record, 8192, "QonTest"), kQuvQonErrorNoBlock);
  EXPECT_EQ(record.memory.size, 8192u);
  EXPECT_EQ(record.memory.address, nullptr);
}

TEST_F(QonMemoryTest, NullRecordsAreRefusedAndEndingsMayRepeat) {
  EXPECT_EQ(quvQonAllocateKernelMemoryWithAlignment(16, 64, nullptr, nullptr),
            kQuvQonErrorNullRecord);
  EXPECT_EQ(quvQonAllocateKernelMemoryNoAlignment(16, 0, nullptr, nullptr), kQuvQonErrorNullRecord);
  EXPECT_EQ(quvQonFreeKernelMemory(nullptr), kQuvQonErrorNullRecord);
  EXPECT_EQ(quvQonMemoryHeapInit(nullptr, 8192, "QonTest"), kQuvQonErrorNullRecord);
  // Null records are refused before anything is requested from the process heap.
  EXPECT_TRUE(ProcessHeap::taken.empty());
  EXPECT_EQ(quvQonMemoryHeapDestroy(nullptr), 0);

  // An alignment of 64 and no output pointer: the block is recorded.
  QuvQonKernelMemory memory;
  std::memset(&memory, 0xAB, sizeof memory);
  // With alignment 64 and no output pointer, the record alone carries the size, a zero offset and
  // the address.
  EXPECT_EQ(quvQonAllocateKernelMemoryWithAlignment(300, 64, nullptr, &memory), 0);
  EXPECT_EQ(memory.size, 300u);
  EXPECT_EQ(memory.offset, 0u);
  EXPECT_NE(memory.address, nullptr);
  EXPECT_EQ(quvQonFreeKernelMemory(&memory), 0);
  EXPECT_EQ(memory.address, nullptr);
  EXPECT_EQ(quvQonFreeKernelMemory(&memory), 0);
  void* out = nullptr;
  EXPECT_EQ(quvQonAllocateKernelMemoryNoAlignment(40, 7, &out, &memory), 0);
  EXPECT_EQ(out, memory.address);
  EXPECT_EQ(quvQonFreeKernelMemory(&memory), 0);
  EXPECT_EQ(ProcessHeap::released, 2u);

  QuvQonMemoryHeap record = {};
  ASSERT_EQ(quvQonMemoryHeapInit(&record, 8192, "QonTest"), 0);
  EXPECT_EQ(quvQonMemoryHeapDestroy(&record), 0);
  EXPECT_EQ(quvQonMemoryHeapDestroy(&record), 0);
  EXPECT_EQ(record.heap, nullptr);
  EXPECT_EQ(record.memory.address, nullptr);
  QuvQonHeap none = nullptr;
  EXPECT_EQ(quvQonHeapDestroy(&none), 0);
  EXPECT_EQ(quvQonHeapDestroy(nullptr), 0);
  QuvQonHeapStat stat = {1, 2, 3};
  // A failed stat call leaves the caller's struct unchanged, so peak keeps the 1 it was set to.
  EXPECT_EQ(quvQonHeapGetStat(&none, &stat), kQuvQonErrorNullRecord);
  EXPECT_EQ(stat.peak, 1u);
  EXPECT_EQ(quvQonHeapMallocImpl(&none, 16), nullptr);
  EXPECT_EQ(quvQonHeapReallocImpl(&none, nullptr, 16), nullptr);
  // Freeing through a null handle must not crash.
  quvQonHeapFreeImpl(&none, nullptr);
}

// Sizes of 16n + 12 bytes are usable exactly as asked in both modes of the heap, so the counts
// are known to the byte.
TEST_F(QonMemoryTest, StatisticsFollowAKnownPattern) {
  QuvQonMemoryHeap record = {};
  ASSERT_EQ(quvQonMemoryHeapInit(&record, 64 * 1024, "QonTest"), 0);
  QuvQonAllocator allocator;
  quvQonMemoryHeapGetAllocator(&record, &allocator);
  struct Step {
    int slot;       // which block
    uint32_t size;  // 0: free it
    uint32_t peak;
    uint32_t inUse;
  } steps[] = {
      {0, 4092, 4092, 4092}, {1, 1020, 5112, 5112}, {0, 0, 5112, 1020}, {2, 252, 5112, 1272},
      {0, 4092, 5364, 5364}, {1, 0, 5364, 4344},    {0, 0, 5364, 252},  {2, 0, 5364, 0},
  };
  void* blocks[3] = {};
  for (const Step& s : steps) {
    if (s.size != 0) {
      blocks[s.slot] = allocator.mallocFunc(s.size, allocator.user);
      ASSERT_NE(blocks[s.slot], nullptr);
      // Writing every requested byte shows that the whole size is usable.
      std::memset(blocks[s.slot], 0x5A, s.size);
    } else {
      allocator.freeFunc(blocks[s.slot], allocator.user);
    }
    QuvQonHeapStat stat = {};
    ASSERT_EQ(quvQonHeapGetStat(&record.heap, &stat), 0);
    EXPECT_EQ(stat.peak, s.peak) << "slot " << s.slot << " size " << s.size;
    EXPECT_EQ(stat.reserved, 0u);
    EXPECT_EQ(stat.inUse, s.inUse) << "slot " << s.slot << " size " << s.size;
  }
  // An exhausted heap answers null and keeps what it had.
  void* kept = allocator.mallocFunc(100, allocator.user);
  ASSERT_NE(kept, nullptr);
  // A request as large as the whole heap cannot fit beside the heap's own bookkeeping.
  EXPECT_EQ(allocator.mallocFunc(64 * 1024, allocator.user), nullptr);
  // A failed realloc returns null and leaves `kept` valid, so it is freed normally below.
  EXPECT_EQ(allocator.reallocFunc(kept, 64 * 1024, allocator.user), nullptr);
  allocator.freeFunc(kept, allocator.user);
  EXPECT_EQ(quvQonMemoryHeapDestroy(&record), 0);
}

TEST_F(QonMemoryTest, FiveThreadsShareOneHeap) {
  std::vector<unsigned char> block(256 * 1024);
  QuvQonHeap heap = nullptr;
  ASSERT_EQ(quvQonHeapInit(&heap, block.data(), uint32_t(block.size()), "QonShared"), 0);
  QuvQonAllocator allocator;
  quvQonHeapGetAllocator(&heap, &allocator);
  std::vector<std::thread> threads;
  std::vector<int> faults(5, 0);
  for (int t = 0; t < 5; ++t) {
    threads.emplace_back([&, t] {
      std::vector<unsigned char*> mine;
      for (int round = 0; round < 2000; ++round) {
        // Sizes range from 16 to 715. For example, thread 1 in round 1 asks for 16 + (37 + 11) %
        // 700 = 64.
        uint32_t size = 16 + uint32_t((round * 37 + t * 11) % 700);
        auto* p = static_cast<unsigned char*>(allocator.mallocFunc(size, allocator.user));
        if (p == nullptr) continue;  // another thread may hold the rest for a moment
        std::memset(p, t, size);
        mine.push_back(p);
        // Each thread keeps about 8 blocks live. Each new block beyond that recycles the oldest
        // one through realloc and free.
        if (mine.size() > 8) {
          unsigned char* old = mine.front();
          // Each block holds its thread's number, so another value means another thread also wrote
          // to it.
          if (old[0] != t) ++faults[t];
          old = static_cast<unsigned char*>(allocator.reallocFunc(old, size + 40, allocator.user));
          if (old != nullptr) {
            if (old[0] != t) ++faults[t];
            allocator.freeFunc(old, allocator.user);
          } else {
            // After a failed realloc the original block is still owned, so it is freed directly.
            allocator.freeFunc(mine.front(), allocator.user);
          }
          mine.erase(mine.begin());
        }
      }
      for (unsigned char* p : mine) allocator.freeFunc(p, allocator.user);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(faults, std::vector<int>(5, 0)) << "a block was handed out twice";
  QuvQonHeapStat stat = {};
  ASSERT_EQ(quvQonHeapGetStat(&heap, &stat), 0);
  // With every thread joined and every block freed, nothing may remain in use.
  EXPECT_EQ(stat.inUse, 0u);
  EXPECT_GT(stat.peak, 0u);
  quvQonHeapDestroy(&heap);
}

// ---------------------------------------------------------------------------------------------
// Objects

// An allocator over malloc that records what it was asked.
struct RecordingAllocator {
  // User points at this object, so Malloc and Free reach its counters. The struct must stay where
  // it was built.
  QuvQonAllocator record = {Malloc, nullptr, Free, this};
  bool fail = false;
  // Stored as numbers only, because the blocks are already freed when the list is read.
  std::vector<uintptr_t> freed;  // addresses, as numbers: the blocks are gone
  int mallocs = 0;

  static void* Malloc(uint32_t size, void* user) {
    auto* self = static_cast<RecordingAllocator*>(user);
    ++self->mallocs;
    return self->fail ? nullptr : std::malloc(size);
  }
  static void Free(void* block, void* user) {
    static_cast<RecordingAllocator*>(user)->freed.push_back(reinterpret_cast<uintptr_t>(block));
    std::free(block);
  }
};

class Probe : public quv::qon::Object {
 public:
  // The counter shows whether the constructor actually ran.
  explicit Probe(int* constructed) : m_value(0x1234) { ++*constructed; }
  int m_value;
};

TEST_F(QonMemoryTest, ObjectsGoBackToTheAllocatorInTheirHeader) {
  RecordingAllocator a, b;
  int constructed = 0;
  Probe* probe = new (a.record) Probe(&constructed);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(constructed, 1);
  EXPECT_EQ(probe->GetAllocator(), &a.record);
  char* header = reinterpret_cast<char*>(probe) - quv::qon::Object::kHeaderSize;
  QuvQonAllocator* word;
  // Reads the header's first word with memcpy, the same way object.cc stores it.
  std::memcpy(&word, header, sizeof word);
  uintptr_t header_address = reinterpret_cast<uintptr_t>(header);
  EXPECT_EQ(word, &a.record);
  // The test expects the object 16-byte aligned after the 16-byte header.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(probe) % 16, 0u);

  // The allocator named at deletion is not the one that frees.
  quv::qon::Object::operator delete(probe, b.record);
  EXPECT_EQ(a.freed, std::vector<uintptr_t>{header_address});
  EXPECT_TRUE(b.freed.empty());

  probe = new (b.record) Probe(&constructed);
  ASSERT_NE(probe, nullptr);
  header_address = reinterpret_cast<uintptr_t>(probe) - quv::qon::Object::kHeaderSize;
  delete probe;
  EXPECT_EQ(b.freed, std::vector<uintptr_t>{header_address});

  Probe* many =
      new (a.record) Probe[3]{Probe(&constructed), Probe(&constructed), Probe(&constructed)};
  ASSERT_NE(many, nullptr);
  EXPECT_EQ(many[2].m_value, 0x1234);
  delete[] many;
  // The two frees are the first probe's block and the array's block, both back through a.
  EXPECT_EQ(a.freed.size(), 2u);

  // Deleting nothing frees nothing.
  Probe* none = nullptr;
  // Every null delete form must leave both freed lists unchanged.
  delete none;
  quv::qon::Object::operator delete(nullptr);
  quv::qon::Object::operator delete[](nullptr, a.record);
  EXPECT_EQ(a.freed.size(), 2u);
  EXPECT_EQ(b.freed.size(), 1u);
}

TEST_F(QonMemoryTest, AnObjectWithoutMemoryIsNullAndNeverBuilt) {
  RecordingAllocator failing;
  failing.fail = true;
  int constructed = 0;
  EXPECT_EQ(new (failing.record) Probe(&constructed), nullptr);
  // The allocator is asked once. Because the noexcept operator new returned null, the constructor
  // never runs.
  EXPECT_EQ(failing.mallocs, 1);
  EXPECT_EQ(constructed, 0);
  EXPECT_TRUE(failing.freed.empty());
  // A size whose header does not fit in the allocator's 32-bit request is not asked for.
  RecordingAllocator plenty;
  // UINT32_MAX - 8 exceeds UINT32_MAX - 16, so adding the header would overflow the 32-bit
  // request. It is refused without calling malloc.
  EXPECT_EQ(quv::qon::Object::operator new(UINT32_MAX - 8, plenty.record), nullptr);
  EXPECT_EQ(quv::qon::Object::operator new[](size_t(UINT32_MAX) + 1, plenty.record), nullptr);
  EXPECT_EQ(plenty.mallocs, 0);

  // An object of a named heap counts in its statistics until it is deleted.
  QuvQonMemoryHeap record = {};
  ASSERT_EQ(quvQonMemoryHeapInit(&record, 16 * 1024, "QonTest"), 0);
  QuvQonAllocator allocator;
  quvQonMemoryHeapGetAllocator(&record, &allocator);
  Probe* probe = new (allocator) Probe(&constructed);
  ASSERT_NE(probe, nullptr);
  QuvQonHeapStat stat = {};
  ASSERT_EQ(quvQonHeapGetStat(&record.heap, &stat), 0);
  // The check is GE because the heap may count more than the object plus its header.
  EXPECT_GE(stat.inUse, sizeof(Probe) + quv::qon::Object::kHeaderSize);
  delete probe;
  ASSERT_EQ(quvQonHeapGetStat(&record.heap, &stat), 0);
  EXPECT_EQ(stat.inUse, 0u);
  quvQonMemoryHeapDestroy(&record);
}

}  // namespace
