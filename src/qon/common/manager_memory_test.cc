/*
 * Exercises the manager heap through its public entry points, checking return codes and the exact
 * lines captured by LogCapture. Each test starts with no heap, because TearDown destroys whatever
 * a test left and restores the process heap. One test covers creation, refused re-creation,
 * re-creation after destruction and the allocator record. Another walks through every refusal with
 * its log line, and the last has five threads exhaust the heap at once.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mox/heap_allocator.h"
#include "qon/common/object.h"
#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_manager_memory.h"
#include "tests/support/log_capture.h"

namespace {

// Every captured line starts with this, followed by the function name with "()" and then the
// message.
const std::string kPrefix = "[QonMgr\t\t] ";

class QonManagerMemoryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Swallows the Not initialized line when the test has already destroyed the heap.
    quvtest::LogCapture quiet;
    _quvQonManagerDestroyMemory(0);
    // Passing nulls puts std::malloc and std::free back after a test that made kernel allocation
    // fail.
    quvQonSetProcessHeapForTest(nullptr, nullptr);
  }
  // Reaches the static config through the allocator's user pointer, giving null when no heap
  // exists.
  static QuvQonManagerMemoryConfig* Config() {
    QuvQonAllocator* allocator = _quvQonManagerGetQonMemAllocator(0);
    return allocator ? static_cast<QuvQonManagerMemoryConfig*>(allocator->user) : nullptr;
  }
};

TEST_F(QonManagerMemoryTest, TheHeapIsMadeOnceAndAgainAfterItsDestruction) {
  quvtest::LogCapture log;
  // A successful creation logs nothing.
  ASSERT_EQ(_quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName),
            0);
  EXPECT_EQ(log.Text(), "");
  QuvQonAllocator* allocator = _quvQonManagerGetQonMemAllocator(0);
  ASSERT_NE(allocator, nullptr);
  const QuvQonAllocator first = *allocator;
  EXPECT_EQ(first.mallocFunc, _qonUtilMalloc);
  EXPECT_EQ(first.reallocFunc, _qonUtilRealloc);
  EXPECT_EQ(first.freeFunc, _qonUtilFree);
  ASSERT_NE(Config(), nullptr);
  // The block is exactly the requested size, so this holds only while kQuvQonManagerHeapSize is
  // 180224.
  EXPECT_EQ(Config()->memory.size, 180224u);
  EXPECT_NE(Config()->memory.address, nullptr);
  EXPECT_EQ(Config()->source, kQuvQonManagerMemoryFromKernel);
  // The name given at creation reaches the platform heap.
  EXPECT_STREQ(static_cast<mox::memory::HeapAllocator*>(Config()->heap)->GetName(),
               "QuvQonManagerHul");

  void* block = _quvQonManagerMallocImpl(0, 100);
  ASSERT_NE(block, nullptr);
  // The refused call, made with a different size and name, logs one line and leaves the first heap
  // in place.
  EXPECT_EQ(_quvQonManagerCreateMemoryFromKernel(0, 4096, "Other"),
            QUV_QON_MANAGER_ERROR_ALREADY_CREATED);
  EXPECT_EQ(log.Text(), kPrefix + "_quvQonManagerCreateMemoryFromKernel() Already created.\n");
  // The first heap stays usable.
  block = _quvQonManagerReallocImpl(0, block, 2000);
  ASSERT_NE(block, nullptr);
  _quvQonManagerFreeImpl(0, block);

  EXPECT_EQ(_quvQonManagerDestroyMemory(0), 0);
  EXPECT_EQ(_quvQonManagerGetQonMemAllocator(0), nullptr);
  ASSERT_EQ(_quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName),
            0);
  // Re-creation reuses the static config, so both the pointer and its contents (same callbacks,
  // same user) match the first record.
  EXPECT_EQ(_quvQonManagerGetQonMemAllocator(0), allocator);
  EXPECT_EQ(std::memcmp(allocator, &first, sizeof first), 0);

  // An object made through the record goes back to the heap.
  struct Thing : quv::qon::Object {
    char text[64];
  };
  // The object is placed through the record and, as GetAllocator shows, remembers it. delete
  // therefore returns the storage to this heap, and an inUse of 0 shows nothing was kept.
  Thing* thing = new (*allocator) Thing();
  ASSERT_NE(thing, nullptr);
  EXPECT_EQ(thing->GetAllocator(), allocator);
  delete thing;
  QuvQonHeapStat stat = {};
  ASSERT_EQ(quvQonHeapGetStat(&Config()->heap, &stat), 0);
  EXPECT_EQ(stat.inUse, 0u);
}

TEST_F(QonManagerMemoryTest, RefusalsAndTheirLines) {
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string line;  // after the prefix; empty: silent
  };
  int32_t rc = 0;
  void* block = nullptr;
  std::vector<unsigned char> pool(4096);
  // Calls made with no heap, each paired with the single line it should log, or none.
  const Case absent[] = {
      {"malloc", [&] { block = _quvQonManagerMallocImpl(0, 16); },
       "_quvQonManagerMallocImpl() Not initialized(memType = 0).\n"},
      {"default malloc", [&] { block = _quvQonManagerDefaultMallocImpl(16); },
       "_quvQonManagerMallocImpl() Not initialized(memType = 0).\n"},
      {"realloc", [&] { block = _quvQonManagerReallocImpl(0, nullptr, 16); },
       "_quvQonManagerReallocImpl() Not initialized.\n"},
      {"free", [&] { _quvQonManagerFreeImpl(0, nullptr); },
       "_quvQonManagerFreeImpl() Not initialized.\n"},
      {"allocator", [&] { block = _quvQonManagerGetQonMemAllocator(0); },
       "_quvQonManagerGetQonMemAllocator() Not initialized.\n"},
      {"destroy", [&] { rc = _quvQonManagerDestroyMemory(0); },
       "_quvQonManagerDestroyMemory() Not initialized.\n"},
      {"wrong type malloc", [&] { block = _quvQonManagerMallocImpl(1, 16); }, ""},
      {"wrong type realloc", [&] { block = _quvQonManagerReallocImpl(1, nullptr, 16); }, ""},
      {"wrong type allocator", [&] { block = _quvQonManagerGetQonMemAllocator(1); }, ""},
      {"wrong type free", [&] { _quvQonManagerFreeImpl(1, nullptr); },
       "_quvQonManagerFreeImpl() Invalid memtype.\n"},
      {"no user", [&] { block = _qonUtilMalloc(16, nullptr); }, ""},
  };
  // Each case gets a fresh capture and a cleared block, so a case that returns a pointer or logs
  // extra lines fails on its own.
  for (const Case& c : absent) {
    SCOPED_TRACE(c.what);
    quvtest::LogCapture log;
    block = nullptr;
    c.call();
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(log.Text(), c.line.empty() ? "" : kPrefix + c.line);
  }
  // Only the destroy case writes rc.
  EXPECT_EQ(rc, QUV_QON_MANAGER_ERROR_NOT_INITIALIZED);

  quvtest::LogCapture log;
  // The initializers run in order while the array is built, all under one capture.
  const struct {
    int32_t rc;
    int32_t expected;
  } creations[] = {
      {_quvQonManagerCreateMemoryFromKernel(1, 4096, "x"), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT},
      {_quvQonManagerCreateMemoryFromKernel(0, 4096, nullptr),
       QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT},
      {_quvQonManagerCreateMemoryFromPool(0, 4096, nullptr, "x"),
       QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT},
      {_quvQonManagerCreateMemoryFromPool(1, 4096, pool.data(), "x"),
       QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT},
      {_quvQonManagerCreateMemoryFromPool(0, 4096, pool.data(), nullptr),
       QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT},
      {_quvQonManagerDestroyMemory(1), QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT},
  };
  for (const auto& c : creations) EXPECT_EQ(c.rc, c.expected);
  EXPECT_EQ(log.Text(), "") << "a wrong argument is answered silently";

  // A heap the platform refuses, over the caller's block or one of its own.
  EXPECT_EQ(_quvQonManagerCreateMemoryFromPool(0, 64, pool.data(), "Small"),
            kQuvQonErrorHeapRefused);
  // 64 bytes is refused by quvQonHeapInit on both paths. The kernel path fails after taking its
  // block and gives it back.
  EXPECT_EQ(_quvQonManagerCreateMemoryFromKernel(0, 64, "Small"), kQuvQonErrorHeapRefused);
  EXPECT_EQ(log.Text(),
            kPrefix +
                "_quvQonManagerCreateMemoryFromPool() quvQonHeapInit failed. ret = 0x8055800a\n" +
                kPrefix +
                "_quvQonManagerCreateMemoryFromKernel() quvQonHeapInit failed. ret = 0x8055800a\n");
  EXPECT_EQ(_quvQonManagerGetQonMemAllocator(1), nullptr);
  log.Clear();
  // Every process-heap request now fails, so the kernel path stops before a heap is laid.
  quvQonSetProcessHeapForTest([](size_t) -> void* { return nullptr; }, nullptr);
  EXPECT_EQ(_quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName),
            kQuvQonErrorNoBlock);
  EXPECT_EQ(log.Text(), kPrefix +
                            "_quvQonManagerCreateMemoryFromKernel() quvQonAllocateKernelMemory() "
                            "failed. ret = 0xffffffff\n");
  // Restored so the creations that follow get real memory.
  quvQonSetProcessHeapForTest(nullptr, nullptr);

  // Over the caller's block: used, never given back here.
  ASSERT_EQ(_quvQonManagerCreateMemoryFromPool(0, uint32_t(pool.size()), pool.data(), "Pool"), 0);
  // The vector's storage is used in place and is still owned by the vector after destruction.
  void* p = _quvQonManagerDefaultMallocImpl(100);
  ASSERT_NE(p, nullptr);
  p = _quvQonManagerDefaultReallocImpl(p, 200);
  ASSERT_NE(p, nullptr);
  _quvQonManagerDefaultFreeImpl(p);
  EXPECT_EQ(Config()->source, kQuvQonManagerMemoryFromPool);
  EXPECT_EQ(_quvQonManagerDestroyMemory(0), 0);
}

TEST_F(QonManagerMemoryTest, FiveThreadsRunTheHeapDry) {
  ASSERT_EQ(_quvQonManagerCreateMemoryFromKernel(0, kQuvQonManagerHeapSize, kQuvQonManagerHeapName),
            0);
  quvtest::LogCapture log;
  // Worked bounds for the checks below: blocks × 1020 must stay within 180224 and exceed 162201,
  // so from 160 to 176 blocks.
  constexpr uint32_t kBlock = 1020;
  std::vector<std::vector<void*>> held(5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 5; ++t) {
    // Each thread fills its blocks with its own index, so a block handed to two threads would show
    // the later writer's value.
    threads.emplace_back([&, t] {
      for (;;) {
        void* p = _qonUtilMalloc(kBlock, Config());
        // A thread stops at its first failure, which logs one line, so there are five lines in
        // all.
        if (p == nullptr) return;
        std::memset(p, t, kBlock);
        held[t].push_back(p);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  size_t blocks = 0;
  for (int t = 0; t < 5; ++t) {
    blocks += held[t].size();
    for (void* p : held[t]) EXPECT_EQ(*static_cast<unsigned char*>(p), t);
  }
  // Everything handed out fits in the heap, and more than 90% of the heap is handed out before the
  // threads stop.
  EXPECT_LE(blocks * kBlock, size_t(kQuvQonManagerHeapSize));
  EXPECT_GT(blocks * kBlock, size_t(kQuvQonManagerHeapSize) * 9 / 10);
  std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(lines.size(), 5u);
  for (const std::string& line : lines)
    EXPECT_EQ(line + "\n", kPrefix + "_quvQonManagerMallocImpl() malloc failed\n");
  // A failed reallocation keeps the block (of a thread that got one: on a loaded machine the
  // others may run the heap dry before a thread's first call).
  ASSERT_GT(blocks, 0u);
  int owner = 0;
  while (held[owner].empty()) ++owner;
  void* kept = held[owner].front();
  // Asking for the whole heap while it is full fails and leaves the block as it was.
  EXPECT_EQ(_quvQonManagerReallocImpl(0, kept, kQuvQonManagerHeapSize), nullptr);
  EXPECT_EQ(*static_cast<unsigned char*>(kept), owner);
  for (int t = 0; t < 5; ++t)
    for (void* p : held[t]) _qonUtilFree(p, Config());
  // Once every block has been freed, the heap serves again.
  EXPECT_NE(_quvQonManagerMallocImpl(0, kBlock), nullptr);
}

}  // namespace
