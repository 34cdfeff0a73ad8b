/*
 * Gives each HeapAllocator a backend over its memory block and routes every allocation call
 * through it under the heap's own mutex. Depending on QUV_HEAP_USE_MALLOC, the backend is either
 * the BlockHeap laid inside the block itself or a map of malloc'd blocks whose counted bytes are
 * held to the limit such a BlockHeap would give. Both backends offer the same calls, reached
 * through B(m_heap). Around them the heap keeps in-use and peak sums of usable sizes and prints a
 * warning, after its lock is dropped, for each failed request. Once initializeAllocatorList has
 * created the process-wide list, heaps register on it for DoCommand's dump.
 */
#include "mox/heap_allocator.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "mox/block_heap.h"
#include "platform/log.h"

// A test target may build this file in the other mode than the rest of the build.
#if defined(QUV_HEAP_MODE_OVERRIDE)
#define QUV_HEAP_USE_MALLOC QUV_HEAP_MODE_OVERRIDE
#elif defined(QUV_HEAP_MALLOC) && QUV_HEAP_MALLOC
#define QUV_HEAP_USE_MALLOC 1
#else
#define QUV_HEAP_USE_MALLOC 0
#endif

namespace mox::memory {
namespace {

// The management area that the platform's heaps took; smaller blocks are announced.
constexpr unsigned kManagementAreaNote = 1120;
// Used only to round the size shown when the block itself cannot be obtained: 5000 bytes is shown
// as 8192.
constexpr unsigned kPage = 4096;

#if QUV_HEAP_USE_MALLOC

// Every block from malloc, within the limit that a heap over the same block would have, and
// counted with the chunk size that heap would use for the request. The live blocks are
// remembered with their requested and counted sizes: the count released is always the count
// taken, whatever malloc rounded the block to (so the free size can never wrap), and the usable
// size is the size asked for, exactly what the sanitizers let the caller touch.
class Backend {
 public:
  // The probe BlockHeap is laid over the block only to learn how much a fresh heap of that size
  // leaves free, which becomes the limit. This makes this mode refuse requests at the same point
  // as the other. It returns null when no heap fits in the block.
  static Backend* Create(void* base, size_t size) {
    BlockHeap* probe = BlockHeap::Create(base, size);
    if (!probe) return nullptr;
    auto* b = new (std::nothrow) Backend();
    if (!b) return nullptr;
    b->m_capacity = probe->FreeSize();
    b->m_system = size;
    return b;
  }
  // Frees every block still in the map, so destroying the heap reclaims what callers never freed.
  static void Destroy(Backend* b) {
    for (const auto& [p, block] : b->m_live) std::free(p);
    delete b;
  }
  // Each request is counted at BlockHeap's chunk size for it and refused before malloc when that
  // would pass the limit. A zero size asks malloc for one byte, since malloc(0) may return null,
  // which Track would read as failure.
  void* Allocate(size_t size) {
    size_t chunk = BlockHeap::ChunkSizeFor(size);
    if (!Fits(chunk, 0)) return nullptr;
    return Track(std::malloc(size ? size : 1), size, chunk);
  }
  // A pointer that is not in the map still goes to free but changes no count.
  void Free(void* p) {
    if (!p) return;
    auto it = m_live.find(p);
    if (it != m_live.end()) {
      m_used -= it->second.chunk;
      m_live.erase(it);
    }
    std::free(p);
  }
  // The limit check lets the old chunk be given back first: with 100 bytes left and an old chunk
  // of 200, a new chunk of 250 fits. The map and count change only after realloc succeeds, so on
  // failure the old block stays tracked as it was.
  void* Reallocate(void* p, size_t size) {
    if (!p) return Allocate(size);
    auto it = m_live.find(p);
    size_t old_chunk = it != m_live.end() ? it->second.chunk : 0;
    size_t chunk = BlockHeap::ChunkSizeFor(size);
    if (!Fits(chunk, old_chunk)) return nullptr;
    void* q = std::realloc(p, size ? size : 1);
    if (!q) return nullptr;
    if (it != m_live.end()) m_live.erase(it);
    m_used -= old_chunk;
    return Track(q, size, chunk);
  }
  // The alignment is raised to at least the pointer size, then to a power of two, as
  // posix_memalign requires (48 becomes 64). Any alignment above 16 is added to the counted chunk.
  void* AllocateAligned(size_t alignment, size_t size) {
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    if (alignment & (alignment - 1)) {
      size_t a = 1;
      while (a < alignment) a <<= 1;
      alignment = a;
    }
    size_t chunk = BlockHeap::ChunkSizeFor(size) + (alignment > 16 ? alignment : 0);
    if (!Fits(chunk, 0)) return nullptr;
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size ? size : 1) != 0) return nullptr;
    return Track(p, size, chunk);
  }
  // Returns the size asked for, not what malloc rounded to, and 0 for a pointer that is not
  // tracked.
  size_t UsableSize(const void* p) const {
    auto it = m_live.find(const_cast<void*>(p));
    return it != m_live.end() ? it->second.size : 0;
  }
  size_t FreeSize() const { return m_capacity - m_used; }
  size_t InUseSize() const { return m_system - FreeSize(); }
  const char* Verify() const {
    size_t sum = 0;
    for (const auto& [p, block] : m_live) sum += block.chunk;
    if (sum != m_used) return "counted bytes differ from the live blocks";
    return m_used <= m_capacity ? nullptr : "counted bytes exceed the heap";
  }

 private:
  struct Block {
    size_t size;   // as requested: the usable size
    size_t chunk;  // as counted against the limit
  };
  // m_used never exceeds m_capacity, so the subtraction cannot wrap.
  bool Fits(size_t chunk, size_t released) const { return chunk <= m_capacity - m_used + released; }
  void* Track(void* p, size_t size, size_t chunk) {
    if (!p) return nullptr;
    m_live[p] = Block{size, chunk};
    m_used += chunk;
    return p;
  }

  size_t m_capacity = 0;
  size_t m_system = 0;
  size_t m_used = 0;
  std::unordered_map<void*, Block> m_live;
};

#else

// Holds no data of its own. The Backend pointer is the BlockHeap pointer, which Heap() casts back,
// so every call goes straight to the heap inside the block.
class Backend {
 public:
  static Backend* Create(void* base, size_t size) {
    return reinterpret_cast<Backend*>(BlockHeap::Create(base, size));
  }
  // The heap lives in the block: nothing to release apart from the block.
  static void Destroy(Backend*) {}
  void* Allocate(size_t size) { return Heap()->Allocate(size); }
  void Free(void* p) { Heap()->Free(p); }
  void* Reallocate(void* p, size_t size) { return Heap()->Reallocate(p, size); }
  void* AllocateAligned(size_t alignment, size_t size) {
    return Heap()->AllocateAligned(alignment, size);
  }
  size_t UsableSize(const void* p) { return Heap()->UsableSize(p); }
  size_t FreeSize() { return Heap()->FreeSize(); }
  const char* Verify() { return Heap()->Verify(); }

 private:
  BlockHeap* Heap() { return reinterpret_cast<BlockHeap*>(this); }
};

#endif

Backend* B(void* handle) {
  return static_cast<Backend*>(handle);
}

// The process-wide list of heaps: created by initializeAllocatorList only.
struct HeapListWork {
  std::vector<HeapAllocator*> heaps;
  // Kept equal to the number of entries in heaps.
  int count = 0;
  thread::RMutex mutex{"QuvMoxHeapAllocatorList"};
  bool finalizing = false;

  // Removes every entry for heap, not just the first, and lowers count once per entry.
  void RemoveAll(HeapAllocator* heap) {
    for (auto it = heaps.begin(); it != heaps.end();) {
      if (*it == heap) {
        it = heaps.erase(it);
        --count;
      } else {
        ++it;
      }
    }
  }
};

// Null until initializeAllocatorList and again after finalizeAllocatorList; every user checks it
// first.
HeapListWork* s_heapListWork = nullptr;

void PrintDumpHeader() {
  platform::Printf("Dump All HeapAllocator(s)\n");
  platform::Printf(" # Addr           Size     Free(%%)         Peak(%%)     Name\n");
}

}  // namespace

bool HeapAllocator::ForwardsToMalloc() {
  return QUV_HEAP_USE_MALLOC != 0;
}

// Rounds down to 16 as the constructor does, then compares. 1000 gives 992 and 1120 stays 1120, so
// both are announced; 1136 is not.
bool HeapAllocator::IsTooSmall(unsigned size) {
  return (size & ~15u) <= kManagementAreaNote;
}

// The name is copied before the block warning so that the warning can show it. The size is then
// rounded down to 16 (1048580 becomes 1048576) before the backend is laid over it. Without a block
// or backend, m_heap stays null and every request fails. Only a heap with a backend joins the
// list, and only while the list exists.
HeapAllocator::HeapAllocator(void* base, unsigned size, const char* name, const Option* option)
    : m_base(base), m_size(size), m_mutex("QuvMoxHeapAllocatorMutex") {
  if (option) {
    m_quiet = option->m_quiet;
    m_flag2 = option->m_flag2;
  }
  m_name[0] = '\0';
  if (name) {
    std::strncpy(m_name, name, kNameSize - 1);
    m_name[kNameSize - 1] = '\0';
  }
  // Marks the block as the caller's, so the destructor leaves it alone.
  if (base) {
    m_callersBlock = true;
  } else {
    m_base = std::malloc(size ? size : 1);
    if (!m_base) {
      unsigned rounded = unsigned((uint64_t(size) + kPage - 1) / kPage * kPage);
      platform::Printf("[QuvMox] warning : couldn't allocate memory block %u bytes (name = %s)\n",
                       rounded, m_name);
    }
  }
  m_size = size & ~15u;
  if (IsTooSmall(size)) {
    platform::Printf(
        "heap_size(%d) is too small. mspace takes 1120 bytes for it's management area.\n",
        int(m_size));
  }
  if (m_base) m_heap = Backend::Create(m_base, m_size);
  if (m_heap && s_heapListWork) {
    thread::ScopedLock<thread::RMutex> lock(s_heapListWork->mutex);
    s_heapListWork->heaps.push_back(this);
    ++s_heapListWork->count;
  }
}

// The backend goes first, because in the own mode it lives inside the block freed next. Only a
// block this heap took itself is freed.
HeapAllocator::~HeapAllocator() {
  if (m_heap) Backend::Destroy(B(m_heap));
  m_heap = nullptr;
  if (m_base && !m_callersBlock) std::free(m_base);
  if (s_heapListWork) {
    thread::ScopedLock<thread::RMutex> lock(s_heapListWork->mutex);
    // Every entry for this heap leaves the list, so the dump never reaches a destroyed heap.
    s_heapListWork->RemoveAll(this);
  }
}

void HeapAllocator::GetRange(void** base, unsigned* size) const {
  if (base) *base = m_base;
  if (size) *size = m_size;
}

// Reads the backend without locking, so callers must hold m_mutex.
unsigned HeapAllocator::FreeSizeLocked() {
  return m_heap ? unsigned(B(m_heap)->FreeSize()) : 0;
}

unsigned HeapAllocator::GetFreeSize() {
  thread::ScopedLock<thread::Mutex> lock(m_mutex);
  return FreeSizeLocked();
}

// Adds the usable size rather than the requested one, so GetInUseSize agrees with
// quv_mox_musable_size. It must be called with m_mutex held.
void HeapAllocator::Counted(void* block) {
  m_inUse += unsigned(B(m_heap)->UsableSize(block));
  if (m_inUse > m_peak) m_peak = m_inUse;
}

void HeapAllocator::Warn(unsigned size) {
  if (!m_quiet) {
    platform::Printf("[QuvMox] warning : couldn't allocate memory %u bytes (name = %s)\n", size,
                     m_name);
  }
}

// The warning line of a failed request is printed once the heap's mutex is released, so that
// the heap's lock is never held around the log's.
void* HeapAllocator::quv_mox_malloc(unsigned size) {
  void* p;
  {
    thread::ScopedLock<thread::Mutex> lock(m_mutex);
    p = m_heap ? B(m_heap)->Allocate(size) : nullptr;
    if (p) Counted(p);
  }
  if (!p) Warn(size);
  return p;
}

void HeapAllocator::quv_mox_free(void* block) {
  thread::ScopedLock<thread::Mutex> lock(m_mutex);
  if (!block || !m_heap) return;
  // Read before Free: in malloc mode the block leaves the map there and would afterwards read as
  // 0.
  m_inUse -= unsigned(B(m_heap)->UsableSize(block));
  B(m_heap)->Free(block);
}

void* HeapAllocator::quv_mox_realloc(void* block, unsigned size) {
  void* p = nullptr;
  {
    thread::ScopedLock<thread::Mutex> lock(m_mutex);
    if (m_heap) {
      // Read before Reallocate for the same reason as in quv_mox_free. It is subtracted only on
      // success, since a failed realloc leaves the old block live.
      unsigned old_usable = block ? unsigned(B(m_heap)->UsableSize(block)) : 0;
      p = B(m_heap)->Reallocate(block, size);
      if (p) {
        m_inUse -= old_usable;
        Counted(p);
      }
    }
  }
  if (!p) Warn(size);  // the old block stays live and counted
  return p;
}

void* HeapAllocator::quv_mox_calloc(unsigned count, unsigned size) {
  // Formed in 64 bits so that overflow is caught: 65536 × 65536 is 2^32, which fails instead of
  // wrapping to a zero-byte request.
  uint64_t product = uint64_t(count) * size;
  void* p = nullptr;
  {
    thread::ScopedLock<thread::Mutex> lock(m_mutex);
    if (m_heap && product <= 0xFFFFFFFFu) p = B(m_heap)->Allocate(size_t(product));
    if (p) Counted(p);
  }
  if (!p) {
    Warn(unsigned(product));  // the product modulo 2^32, as the caller's arithmetic has it
    return nullptr;
  }
  // Zeroed after the lock is released, since the block is already the caller's and may reuse dirty
  // memory.
  std::memset(p, 0, size_t(product));
  return p;
}

void* HeapAllocator::quv_mox_memalign(unsigned alignment, unsigned size) {
  void* p;
  {
    thread::ScopedLock<thread::Mutex> lock(m_mutex);
    p = m_heap ? B(m_heap)->AllocateAligned(alignment, size) : nullptr;
    if (p) Counted(p);
  }
  if (!p) Warn(size);
  return p;
}

unsigned HeapAllocator::quv_mox_musable_size(void* block) {
  thread::ScopedLock<thread::Mutex> lock(m_mutex);
  if (!block || !m_heap) return 0;
  return unsigned(B(m_heap)->UsableSize(block));
}

void HeapAllocator::QueryInfo(HeapInfo* info) {
  if (!info) return;
  // The backend gives no count of free pieces, so the whole free size is reported as one space.
  info->numFreeSpaces = 1;
  info->totalFreeBytes = int(GetFreeSize());
}

void HeapAllocator::quv_mox_dump_heap_info(int) {
  platform::Printf("total free size = %d bytes / num of free spaces = %d\n", int(GetFreeSize()), 1);
}

void HeapAllocator::quv_mox_dump_heap_status() {
  quv_mox_dump_heap_info(0);
}

int HeapAllocator::quv_mox_check_memorybounds() {
  thread::ScopedLock<thread::Mutex> lock(m_mutex);
  return 0;
}

int HeapAllocator::quv_mox_report_memoryblocks(int (*)(void*, unsigned, int, void*), void*) {
  thread::ScopedLock<thread::Mutex> lock(m_mutex);
  return 0;
}

unsigned HeapAllocator::GetInUseSize() {
  thread::ScopedLock<thread::Mutex> lock(m_mutex);
  return m_inUse;
}

unsigned HeapAllocator::GetPeakSize() {
  thread::ScopedLock<thread::Mutex> lock(m_mutex);
  return m_peak;
}

const char* HeapAllocator::Verify() {
  thread::ScopedLock<thread::Mutex> lock(m_mutex);
  return m_heap ? B(m_heap)->Verify() : nullptr;
}

// Only the first call creates the list; later calls change nothing. Heaps constructed before it
// are not on it unless passed as first.
void HeapAllocator::initializeAllocatorList(HeapAllocator* first) {
  if (s_heapListWork) return;
  s_heapListWork = new (std::nothrow) HeapListWork();
  if (!s_heapListWork || !first) return;
  s_heapListWork->heaps.push_back(first);
  ++s_heapListWork->count;
}

// Removes heap, then deletes the whole list, so any heap still on it is dropped too. Heaps
// destroyed afterwards find no list and skip it.
void HeapAllocator::finalizeAllocatorList(HeapAllocator* heap) {
  // Called when no other thread uses the list, so no lock.
  if (!s_heapListWork) return;
  s_heapListWork->finalizing = true;
  s_heapListWork->RemoveAll(heap);
  delete s_heapListWork;
  s_heapListWork = nullptr;
}

// The list mutex is held across each heap's GetFreeSize and GetPeakSize, which take that heap's
// mutex, so the order is always list first, then heap. Both arguments are ignored.
void HeapAllocator::DoCommand(const char*, void*) {
  PrintDumpHeader();
  if (!s_heapListWork) {
    platform::Printf("   - no heap allocator created.\n");
    return;
  }
  thread::ScopedLock<thread::RMutex> lock(s_heapListWork->mutex);
  int index = 0;
  for (HeapAllocator* heap : s_heapListWork->heaps) {
    unsigned free_size = heap->GetFreeSize();
    unsigned peak = heap->GetPeakSize();
    float size = float(heap->m_size);
    // The size check keeps a zero-size heap from dividing by zero; 65000 free of 65536 prints as
    // 99.2%.
    float free_pct = size > 0 ? float(free_size) * 100.0f / size : 0.0f;
    float peak_pct = size > 0 ? float(peak) * 100.0f / size : 0.0f;
    platform::Printf("%2d 0x%08" PRIxPTR " %8d %8d(%4.1f%%) %8d(%4.1f%%)", index,
                     reinterpret_cast<uintptr_t>(heap->m_base), int(heap->m_size), int(free_size),
                     double(free_pct), int(peak), double(peak_pct));
    platform::Printf(" %s\n", heap->m_name);
    ++index;
  }
}

bool is_register_allocator(HeapAllocator* heap) {
  if (!s_heapListWork) return false;
  // Answered before taking the mutex, which finalizeAllocatorList does not take either.
  if (s_heapListWork->finalizing) return true;
  thread::ScopedLock<thread::RMutex> lock(s_heapListWork->mutex);
  for (HeapAllocator* h : s_heapListWork->heaps) {
    if (h == heap) return true;
  }
  return false;
}

}  // namespace mox::memory
