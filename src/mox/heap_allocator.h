// Named heaps over one memory block. A heap takes its block from the process heap (or uses the
// one its creator hands in), serialises every call with its own mutex, counts the usable bytes of
// its live blocks and their peak, and prints a warning line when a request fails.
//
// With the build option QUV_HEAP_MALLOC every block is taken from malloc instead (same limits and
// accounting), so that the sanitizers see each block on its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mox/thread.h"

namespace mox::memory {

// What the framework's users hold a heap by: its range and free size, and deletion.
class MemoryAllocator {
 public:
  virtual int GetType() const = 0;
  virtual const char* GetName() const = 0;
  virtual void GetRange(void** base, unsigned* size) const = 0;
  virtual unsigned GetFreeSize() = 0;
  virtual ~MemoryAllocator() = default;
};

struct HeapInfo {
  int numFreeSpaces;
  int totalFreeBytes;
};

class HeapAllocator : public MemoryAllocator {
 public:
  struct Option {
    uint32_t m_reserved[2] = {0, 0};
    bool m_quiet = false;  // no warning line when a request fails
    bool m_flag2 = false;  // kept, read by nothing
  };
  static_assert(offsetof(Option, m_quiet) == 8 && offsetof(Option, m_flag2) == 9 &&
                sizeof(Option) == 12);
  static constexpr int kNameSize = 32;

  // base null: the heap takes a block of `size` bytes from the process heap. The size kept is
  // rounded down to a multiple of 16; the name is cut to 31 characters. option may be null.
  HeapAllocator(void* base, unsigned size, const char* name, const Option* option = nullptr);
  // Every block taken from the heap goes with it.
  ~HeapAllocator() override;
  HeapAllocator(const HeapAllocator&) = delete;
  HeapAllocator& operator=(const HeapAllocator&) = delete;

  int GetType() const override { return 0; }
  const char* GetName() const override { return m_name; }
  void GetRange(void** base, unsigned* size) const override;
  // Bytes not in use: the block less the live blocks with their headers and the heap's own
  // management area. 0 for a heap that could not be created.
  unsigned GetFreeSize() override;

  void* quv_mox_malloc(unsigned size);
  void quv_mox_free(void* block);
  // Null block allocates; on failure null, and the old block stays live and counted.
  void* quv_mox_realloc(void* block, unsigned size);
  // A product count * size that does not fit in 32 bits fails.
  void* quv_mox_calloc(unsigned count, unsigned size);
  void* quv_mox_memalign(unsigned alignment, unsigned size);
  unsigned quv_mox_musable_size(void* block);
  void quv_mox_mtrim() {}

  // Debug variants: the trailing arguments are ignored.
  void* quv_mox_malloc_d(unsigned size, const char*, int, int) { return quv_mox_malloc(size); }
  void quv_mox_free_d(void* block, const char*, int, int) { quv_mox_free(block); }
  void* quv_mox_realloc_d(void* block, unsigned size, const char*, int, int) {
    return quv_mox_realloc(block, size);
  }
  void* quv_mox_calloc_d(unsigned count, unsigned size, const char*, int, int) {
    return quv_mox_calloc(count, size);
  }
  void* quv_mox_memalign_d(unsigned alignment, unsigned size, const char*, int, int) {
    return quv_mox_memalign(alignment, size);
  }

  // Diagnostics. The free size is reported as one free space.
  void QueryInfo(HeapInfo* info);
  void quv_mox_dump_heap_info(int);
  void quv_mox_dump_heap_status();
  int CheckMemoryBounds(void*) { return 0; }
  int quv_mox_check_memorybounds();
  int quv_mox_check_memoryleaks(void*, void*) { return 0; }
  int quv_mox_report_memoryblocks(int (*callback)(void*, unsigned, int, void*), void* argument);

  // The sum of the usable sizes of the live blocks, and the highest it has been.
  unsigned GetInUseSize();
  unsigned GetPeakSize();
  // False when no heap could be laid over a block: every request then fails.
  bool IsValid() const { return m_heap != nullptr; }
  // Walks the heap and checks its bookkeeping; null when consistent (tests).
  const char* Verify();

  // The process-wide list of heaps that the dump walks.
  static void initializeAllocatorList(HeapAllocator* first);
  static void finalizeAllocatorList(HeapAllocator* heap);
  static void DoCommand(const char* command, void* argument);

  // Whether this build forwards every block to malloc.
  static bool ForwardsToMalloc();
  // Whether a heap over `size` bytes is below what the management area of the platform's heaps
  // takes (1120 bytes): the constructor announces such a heap.
  static bool IsTooSmall(unsigned size);

 private:
  void Counted(void* block);
  void Warn(unsigned size);
  unsigned FreeSizeLocked();

  void* m_heap = nullptr;  // the heap laid over the block, null when none
  void* m_base;
  unsigned m_size;
  char m_name[kNameSize];
  bool m_callersBlock = false;
  bool m_quiet = false;
  bool m_flag2 = false;
  thread::Mutex m_mutex;
  unsigned m_inUse = 0;
  unsigned m_peak = 0;
};

// False when there is no heap list; true while it is being finalised; else whether the heap is
// on it.
bool is_register_allocator(HeapAllocator* heap);

}  // namespace mox::memory
