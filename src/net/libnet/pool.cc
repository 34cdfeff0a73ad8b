// Memory pools: first fit over address-ordered free and used lists, 16-byte headers, 8-byte
// granularity, coalescing on free and a 0xDD fill over every freed block.
#include <cstdlib>
#include <cstring>

#include "net/libnet/libnet_internal.h"

namespace {

constexpr int kHeader = sizeof(LibnetBlock);
constexpr uint8_t kFreedFill = 0xDD;
constexpr int kNameSize = 32;

LibnetBlock* At(LibnetPool* p, uint32_t off) {
  return reinterpret_cast<LibnetBlock*>(p->start + off);
}
uint32_t Off(LibnetPool* p, const LibnetBlock* b) {
  return uint32_t(reinterpret_cast<const uint8_t*>(b) - p->start);
}
// The offset of the block that follows b physically (may equal the arena size).
uint32_t PhysNext(LibnetPool* p, uint32_t off) { return off + kHeader + At(p, off)->size; }
uint32_t ArenaSize(const LibnetPool* p) { return uint32_t(p->end - p->start); }

// Doubly linked lists of offsets.
void Unlink(LibnetPool* p, uint32_t* head, uint32_t* tail, uint32_t off) {
  LibnetBlock* b = At(p, off);
  if (b->prev != kLibnetNoBlock) At(p, b->prev)->next = b->next;
  else *head = b->next;
  if (b->next != kLibnetNoBlock) At(p, b->next)->prev = b->prev;
  else *tail = b->prev;
  b->next = b->prev = kLibnetNoBlock;
}

// Inserts off before `before`, or at the tail when before is kLibnetNoBlock.
void InsertBefore(LibnetPool* p, uint32_t* head, uint32_t* tail, uint32_t off, uint32_t before) {
  LibnetBlock* b = At(p, off);
  if (before == kLibnetNoBlock) {
    b->prev = *tail;
    b->next = kLibnetNoBlock;
    if (*tail != kLibnetNoBlock) At(p, *tail)->next = off;
    else *head = off;
    *tail = off;
    return;
  }
  LibnetBlock* n = At(p, before);
  b->next = before;
  b->prev = n->prev;
  if (n->prev != kLibnetNoBlock) At(p, n->prev)->next = off;
  else *head = off;
  n->prev = off;
}

// The pool table: 32 pool records taken from the main pool at init, and the slots in use.
struct PoolTable {
  uint32_t used_bits;
  LibnetPool* main;
  LibnetPool pools[kQuvNetPoolCount];
};
PoolTable* g_table = nullptr;

}  // namespace

int libnet_mem_initialize(LibnetPool* pool, void* memory, int size, int reserve) {
  std::memset(pool, 0, sizeof *pool);
  pool->base = memory;
  uintptr_t addr = reinterpret_cast<uintptr_t>(memory);
  uintptr_t aligned = (addr + 7) & ~uintptr_t(7);
  int64_t usable = int64_t(size) - int64_t(aligned - addr);
  usable &= ~int64_t(7);
  if (usable < kHeader + 8) usable = 0;
  pool->start = reinterpret_cast<uint8_t*>(aligned);
  pool->end = pool->start + usable;
  pool->used_head = pool->used_tail = kLibnetNoBlock;
  pool->free_head = pool->free_tail = kLibnetNoBlock;
  if (usable > 0) {
    LibnetBlock* b = At(pool, 0);
    b->next = b->prev = kLibnetNoBlock;
    b->size = uint32_t(usable - kHeader);
    b->unused = 0;
    pool->free_head = pool->free_tail = 0;
  }
  pool->free_bytes = pool->min_free_bytes = int32_t(usable);
  pool->reserve = reserve;
  pool->alloc_count = 0;
  return libnet_sync_create(&pool->lock, 1, "QuvNetMemSync");
}

void libnet_mem_finalize(LibnetPool* pool) { libnet_sync_destroy(&pool->lock); }

void* libnet_malloc(LibnetPool* pool, int size, int flags) {
  // A request larger than the whole arena can never fit; refusing it here also keeps the
  // rounding below from wrapping near the top of the int range.
  if (!pool || size < 1 || uint32_t(size) > ArenaSize(pool)) return nullptr;
  libnet_sync_wait(&pool->lock, nullptr);
  void* result = nullptr;
  if ((flags & kQuvNetMemIgnoreReserve) || pool->free_bytes >= pool->reserve) {
    uint32_t n = (uint32_t(size) + 7) & ~7u;
    uint32_t off = pool->free_head;
    while (off != kLibnetNoBlock && At(pool, off)->size < n) off = At(pool, off)->next;
    if (off != kLibnetNoBlock) {
      LibnetBlock* b = At(pool, off);
      int64_t rest = int64_t(b->size) - n - kHeader;
      if (rest >= 1) {
        // Split: the remainder takes the block's place on the free list.
        uint32_t roff = off + kHeader + n;
        LibnetBlock* r = At(pool, roff);
        r->size = uint32_t(rest);
        r->unused = 0;
        r->prev = b->prev;
        r->next = b->next;
        if (b->prev != kLibnetNoBlock) At(pool, b->prev)->next = roff;
        else pool->free_head = roff;
        if (b->next != kLibnetNoBlock) At(pool, b->next)->prev = roff;
        else pool->free_tail = roff;
        b->size = n;
        b->next = b->prev = kLibnetNoBlock;
      } else {
        Unlink(pool, &pool->free_head, &pool->free_tail, off);
      }
      // Free blocks are always merged, so whatever follows (after a split-off remainder, or the
      // block itself) is a used block or the arena end.
      uint32_t after = PhysNext(pool, off);
      if (rest >= 1) after = PhysNext(pool, after);
      InsertBefore(pool, &pool->used_head, &pool->used_tail, off,
                   after < ArenaSize(pool) ? after : kLibnetNoBlock);
      pool->free_bytes -= int32_t(b->size) + kHeader;
      if (pool->free_bytes < pool->min_free_bytes) pool->min_free_bytes = pool->free_bytes;
      pool->alloc_count++;
      result = reinterpret_cast<uint8_t*>(b) + kHeader;
    }
  }
  libnet_sync_signal(&pool->lock, 1);
  if (result && (flags & kQuvNetMemZero)) std::memset(result, 0, size_t(size));
  return result;
}

void libnet_free(LibnetPool* pool, void* pointer) {
  if (!pool || !pointer) return;
  auto* b = reinterpret_cast<LibnetBlock*>(static_cast<uint8_t*>(pointer) - kHeader);
  std::memset(pointer, kFreedFill, b->size);
  libnet_sync_wait(&pool->lock, nullptr);
  uint32_t off = Off(pool, b);
  // Walk the run of used blocks that follow physically, using the old used list, to find the
  // first free block after this one (or the arena end).
  uint32_t cur = off;
  uint32_t used_next = b->next;
  uint32_t phys = PhysNext(pool, cur);
  while (phys < ArenaSize(pool) && phys == used_next) {
    cur = phys;
    used_next = At(pool, cur)->next;
    phys = PhysNext(pool, cur);
  }
  Unlink(pool, &pool->used_head, &pool->used_tail, off);
  pool->free_bytes += int32_t(b->size) + kHeader;
  uint32_t next_free = phys < ArenaSize(pool) ? phys : kLibnetNoBlock;
  InsertBefore(pool, &pool->free_head, &pool->free_tail, off, next_free);
  // Merge with the free block before, then with the one after.
  if (b->prev != kLibnetNoBlock && PhysNext(pool, b->prev) == off) {
    uint32_t prev = b->prev;
    At(pool, prev)->size += b->size + kHeader;
    Unlink(pool, &pool->free_head, &pool->free_tail, off);
    off = prev;
    b = At(pool, off);
  }
  if (b->next != kLibnetNoBlock && PhysNext(pool, off) == b->next) {
    uint32_t next = b->next;
    b->size += At(pool, next)->size + kHeader;
    Unlink(pool, &pool->free_head, &pool->free_tail, next);
  }
  pool->alloc_count--;
  libnet_sync_signal(&pool->lock, 1);
}

int libnet_mem_get_size(const void* pointer) {
  if (!pointer) return 0;
  const auto* b = reinterpret_cast<const LibnetBlock*>(static_cast<const uint8_t*>(pointer) -
                                                       kHeader);
  return int(b->size);
}

void* libnet_malloc_main(int size, int flags) {
  return libnet_malloc(libnet_pool_get_main(), size, flags);
}
void libnet_free_main(void* pointer) { libnet_free(libnet_pool_get_main(), pointer); }

void* quvNetMemoryAllocate(int size, int flags) { return libnet_malloc_main(size, flags); }
void quvNetMemoryFree(void* pointer) { libnet_free_main(pointer); }

// --- Pool table --------------------------------------------------------------------------------

int libnet_pool_init() {
  g_table = static_cast<PoolTable*>(
      libnet_malloc_main(sizeof(PoolTable), kQuvNetMemZero | kQuvNetMemIgnoreReserve));
  if (!g_table) return kQuvNetErrorNoMemory;
  g_table->main = libnet_pool_get_main();
  return 0;
}

void libnet_pool_finalize() {
  libnet_free_main(g_table);
  g_table = nullptr;
}

int libnet_pool_create(const char* name, int size, int flags) {
  if (flags != 0 || size < kQuvNetPoolMinSize || !name) return kQuvNetErrorInvalid;
  if (!g_table) return kQuvNetErrorNotInitialized;
  void* memory = std::malloc(size_t(size));
  if (!memory) return kQuvNetErrorHeap;
  int slot = -1;
  for (int i = 0; i < kQuvNetPoolCount; ++i) {
    if (!(g_table->used_bits & (1u << i))) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    std::free(memory);
    return kQuvNetErrorNoPoolSlot;
  }
  LibnetPool* pool = &g_table->pools[slot];
  int rc = libnet_mem_initialize(pool, memory, size, 0);
  if (rc < 0) {
    std::free(memory);
    return rc;
  }
  if (std::strlen(name) > kNameSize - 1) {
    libnet_mem_finalize(pool);
    std::free(memory);
    return kQuvNetErrorNameTooLong;
  }
  std::strncpy(pool->name, name, kNameSize - 1);
  g_table->used_bits |= 1u << slot;
  return kQuvNetPoolIdBase + slot;
}

LibnetPool* libnet_pool_get(int id) {
  int slot = id - kQuvNetPoolIdBase;
  if (!g_table || slot < 0 || slot >= kQuvNetPoolCount) return nullptr;
  if (!(g_table->used_bits & (1u << slot))) return nullptr;
  return &g_table->pools[slot];
}

int libnet_pool_destroy(int id) {
  LibnetPool* pool = libnet_pool_get(id);
  if (!pool) return kQuvNetErrorBadDescriptor;
  if (pool->alloc_count != 0) return kQuvNetErrorPoolBusy;
  libnet_mem_finalize(pool);
  std::free(pool->base);
  g_table->used_bits &= ~(1u << (id - kQuvNetPoolIdBase));
  return 0;
}

int quvNetPoolCreate(const char* name, int size, int flags) {
  return libnet_locked_call([&] { return libnet_pool_create(name, size, flags); });
}

int quvNetPoolDestroy(int pool_id) {
  return libnet_locked_call([&] { return libnet_pool_destroy(pool_id); });
}
