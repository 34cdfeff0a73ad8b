#include "mox/block_heap.h"

#include <cstring>
#include <new>

namespace mox::memory {

// Chunk layout, at offset c from the heap object (chunk offsets are 32-bit, 0 means none):
//   c + 0   previous chunk's size, valid only while the previous chunk is free (its footer)
//   c + 4   this chunk's size | kInUse | kPrevInUse | kQuick
//   c + 8   payload (16-byte aligned); while free: next and previous free chunk of its list
// A chunk of size s ends where the next one starts; an in-use chunk may also use the next
// chunk's footer word, so its usable size is s - 4. The chunk area ends with a zero-size
// in-use marker, and the first chunk has kPrevInUse set, so coalescing never leaves the area.
// A chunk in the quick cache stays marked in use (nothing coalesces with it) and has kQuick.
namespace {

using Word = uint32_t __attribute__((may_alias));

constexpr uint32_t kInUse = 1;
constexpr uint32_t kPrevInUse = 2;
constexpr uint32_t kQuick = 4;
constexpr uint32_t kFlags = 15;
constexpr uint32_t kMinChunk = 16;
constexpr uint32_t kHeader = 8;    // footer of the previous chunk + own size word
constexpr uint32_t kOverhead = 4;  // what an in-use chunk costs beyond its payload
constexpr uint32_t kSlLog2 = 5;    // 32 lists per power of two
constexpr uint32_t kSlCount = 1u << kSlLog2;
constexpr uint32_t kSmall = kSlCount * 16;  // below this, one exact list per 16 bytes
constexpr uint32_t kFallbackScan = 64;      // entries looked at before a request fails
constexpr uint32_t kQuickMaxChunk = 256;    // chunks up to this size are cached when freed
constexpr uint32_t kQuickDepth = 16;        // cached chunks per size, at most

inline uint32_t QuickIndex(uint32_t size) {
  return size / 16 - 1;
}

inline int Fls(uint32_t v) {
  return 31 - __builtin_clz(v);
}

inline void Mapping(uint32_t size, uint32_t* fl, uint32_t* sl) {
  if (size < kSmall) {
    *fl = 0;
    *sl = size >> 4;
  } else {
    int f = Fls(size);
    *sl = (size >> (f - kSlLog2)) ^ kSlCount;
    *fl = uint32_t(f) - 8;
  }
}

inline uint32_t FlCountFor(size_t max_chunk) {
  if (max_chunk < kSmall) return 1;
  return uint32_t(Fls(uint32_t(max_chunk))) - 8 + 1;
}

size_t ManagementSize(uint32_t fl_count) {
  return sizeof(BlockHeap) + size_t(fl_count) * sizeof(uint32_t) * (1 + kSlCount);
}

inline uintptr_t AlignUp(uintptr_t v, uintptr_t a) {
  return (v + a - 1) & ~(a - 1);
}

}  // namespace

#define MOX_FOOT(c) (*reinterpret_cast<Word*>(Base() + (c)))
#define MOX_HEAD(c) (*reinterpret_cast<Word*>(Base() + (c) + 4))
#define MOX_NEXT(c) (*reinterpret_cast<Word*>(Base() + (c) + 8))
#define MOX_PREV(c) (*reinterpret_cast<Word*>(Base() + (c) + 12))
#define MOX_SIZE(c) (MOX_HEAD(c) & ~kFlags)

size_t BlockHeap::ChunkSizeFor(size_t size) {
  size_t need = (size + kOverhead + 15) & ~size_t(15);
  return need < kMinChunk ? kMinChunk : need;
}

size_t BlockHeap::MinimumBlockSize() {
  return AlignUp(ManagementSize(1) + kHeader, 16) + kMinChunk + kHeader;
}

BlockHeap* BlockHeap::Create(void* base, size_t size) {
  if (!base || size > 0xFFFFFFFFu) return nullptr;
  uintptr_t start = AlignUp(reinterpret_cast<uintptr_t>(base), kAlignment);
  size_t lost = start - reinterpret_cast<uintptr_t>(base);
  if (size < lost + 64) return nullptr;
  size_t avail = size - lost;
  uint32_t fl_count = FlCountFor(avail);
  // The first payload (first + 8) and the end marker's payload position are 16-byte aligned.
  size_t first = AlignUp(ManagementSize(fl_count) + kHeader, 16) - kHeader;
  size_t end = ((avail - 16) & ~size_t(15)) + 8;
  if (end < first + kMinChunk) return nullptr;

  auto* heap = new (reinterpret_cast<void*>(start)) BlockHeap();
  heap->m_systemSize = size;
  heap->m_first = uint32_t(first);
  heap->m_end = uint32_t(end);
  heap->m_flCount = fl_count;
  heap->m_slBitmap = reinterpret_cast<uint32_t*>(heap + 1);
  heap->m_heads = heap->m_slBitmap + fl_count;
  std::memset(heap->m_slBitmap, 0, size_t(fl_count) * sizeof(uint32_t) * (1 + kSlCount));

  uint8_t* b = heap->Base();
  auto foot = [b](size_t c) -> Word& { return *reinterpret_cast<Word*>(b + c); };
  auto head = [b](size_t c) -> Word& { return *reinterpret_cast<Word*>(b + c + 4); };
  uint32_t chunk = uint32_t(end - first);
  head(first) = chunk | kPrevInUse;
  foot(end) = chunk;
  head(end) = kInUse;
  heap->Insert(uint32_t(first), chunk);
  return heap;
}

bool BlockHeap::Owns(const void* p) const {
  auto a = reinterpret_cast<uintptr_t>(p);
  auto b = reinterpret_cast<uintptr_t>(Base());
  return a >= b + m_first + kHeader && a < b + m_end;
}

inline void BlockHeap::Insert(uint32_t c, uint32_t size) {
  uint32_t fl, sl;
  Mapping(size, &fl, &sl);
  uint32_t& head = m_heads[fl * kSlCount + sl];
  MOX_NEXT(c) = head;
  MOX_PREV(c) = 0;
  if (head) MOX_PREV(head) = c;
  head = c;
  m_flBitmap |= 1u << fl;
  m_slBitmap[fl] |= 1u << sl;
  m_freeBytes += size;
}

inline void BlockHeap::Remove(uint32_t c, uint32_t size) {
  uint32_t fl, sl;
  Mapping(size, &fl, &sl);
  uint32_t next = MOX_NEXT(c);
  uint32_t prev = MOX_PREV(c);
  if (next) MOX_PREV(next) = prev;
  if (prev) {
    MOX_NEXT(prev) = next;
  } else {
    m_heads[fl * kSlCount + sl] = next;
    if (!next) {
      m_slBitmap[fl] &= ~(1u << sl);
      if (!m_slBitmap[fl]) m_flBitmap &= ~(1u << fl);
    }
  }
  m_freeBytes -= size;
}

// Takes a free chunk of at least `need` bytes off its list; 0 when there is none.
inline uint32_t BlockHeap::FindFree(uint32_t need) {
  uint64_t search = need;
  // Round up to the next list boundary so that any chunk of the list found fits.
  if (need >= kSmall) search += (uint64_t(1) << (Fls(need) - kSlLog2)) - 1;
  uint32_t fl = 0, sl = 0;
  uint32_t c = 0;
  if (search <= 0xFFFFFFFFu) {
    Mapping(uint32_t(search), &fl, &sl);
    if (fl < m_flCount) {
      uint32_t sl_map = m_slBitmap[fl] & (~0u << sl);
      if (!sl_map) {
        uint32_t fl_map = fl + 1 < 32 ? m_flBitmap & (~0u << (fl + 1)) : 0;
        if (fl_map) {
          fl = uint32_t(__builtin_ctz(fl_map));
          sl_map = m_slBitmap[fl];
        }
      }
      if (sl_map) c = m_heads[fl * kSlCount + uint32_t(__builtin_ctz(sl_map))];
    }
  }
  if (!c && need >= kSmall) {
    // Nothing in the larger lists: a chunk of the request's own list may still fit. Looked
    // for only before failing, and only so far, to keep the call bounded.
    Mapping(need, &fl, &sl);
    if (fl < m_flCount) {
      uint32_t n = m_heads[fl * kSlCount + sl];
      for (uint32_t i = 0; n && i < kFallbackScan; ++i, n = MOX_NEXT(n)) {
        if (MOX_SIZE(n) >= need) {
          c = n;
          break;
        }
      }
    }
  }
  if (c) Remove(c, MOX_SIZE(c));
  return c;
}

// c has just been taken off its list (its previous chunk is in use): mark it in use and give
// back what exceeds `need`.
inline void BlockHeap::MarkUsed(uint32_t c, uint32_t need) {
  uint32_t size = MOX_SIZE(c);
  MOX_HEAD(c) = size | kInUse | kPrevInUse;
  MOX_HEAD(c + size) |= kPrevInUse;
  ShrinkTail(c, need);
}

// Splits an in-use chunk down to `need` bytes when the rest makes a chunk of its own.
inline void BlockHeap::ShrinkTail(uint32_t c, uint32_t need) {
  uint32_t size = MOX_SIZE(c);
  if (size - need < kMinChunk) return;
  MOX_HEAD(c) = need | (MOX_HEAD(c) & kFlags);
  Release(c + need, size - need);
}

// Makes [c, c + size) a free chunk, merged with a free successor. Its predecessor is in use.
inline void BlockHeap::Release(uint32_t c, uint32_t size) {
  uint32_t next = c + size;
  if (!(MOX_HEAD(next) & kInUse)) {
    uint32_t next_size = MOX_SIZE(next);
    Remove(next, next_size);
    size += next_size;
  }
  MOX_HEAD(c) = size | kPrevInUse;
  MOX_FOOT(c + size) = size;
  MOX_HEAD(c + size) &= ~kPrevInUse;
  Insert(c, size);
}

void* BlockHeap::Allocate(size_t size) {
  size_t need = ChunkSizeFor(size);
  if (need <= kQuickMaxChunk) {
    uint32_t q = QuickIndex(uint32_t(need));
    uint32_t c = m_quick[q];
    if (c) {
      m_quick[q] = MOX_NEXT(c);
      --m_quickCount[q];
      m_freeBytes -= uint32_t(need);
      MOX_HEAD(c) &= ~kQuick;
      return Base() + c + kHeader;
    }
  }
  if (need > m_end - m_first) return nullptr;
  uint32_t c = FindFree(uint32_t(need));
  if (!c && FlushQuick()) c = FindFree(uint32_t(need));
  if (!c) return nullptr;
  MarkUsed(c, uint32_t(need));
  return Base() + c + kHeader;
}

void BlockHeap::Free(void* p) {
  if (!p) return;
  uint32_t c = uint32_t(static_cast<uint8_t*>(p) - Base()) - kHeader;
  uint32_t size = MOX_SIZE(c);
  if (size <= kQuickMaxChunk) {
    uint32_t q = QuickIndex(size);
    if (m_quickCount[q] < kQuickDepth) {
      MOX_HEAD(c) |= kQuick;
      MOX_NEXT(c) = m_quick[q];
      m_quick[q] = c;
      ++m_quickCount[q];
      m_freeBytes += size;
      return;
    }
  }
  FreeChunk(c);
}

// Returns an in-use chunk to the lists, coalesced with its free neighbours.
void BlockHeap::FreeChunk(uint32_t c) {
  uint32_t size = MOX_SIZE(c);
  MOX_HEAD(c) &= ~kQuick;
  if (!(MOX_HEAD(c) & kPrevInUse)) {
    // Merged with the free predecessor, whose own predecessor is in use.
    uint32_t prev_size = MOX_FOOT(c);
    c -= prev_size;
    Remove(c, prev_size);
    size += prev_size;
  }
  Release(c, size);
}

// Coalesces every cached chunk back into the lists; false when the cache was empty.
bool BlockHeap::FlushQuick() {
  bool any = false;
  for (uint32_t q = 0; q < kQuickSizes; ++q) {
    while (uint32_t c = m_quick[q]) {
      m_quick[q] = MOX_NEXT(c);
      m_freeBytes -= MOX_SIZE(c);
      FreeChunk(c);
      any = true;
    }
    m_quickCount[q] = 0;
  }
  return any;
}

// Takes a cached chunk out of the cache (it stays marked in use, without kQuick). The lists
// are at most kQuickDepth long.
bool BlockHeap::TakeQuick(uint32_t c) {
  uint32_t size = MOX_SIZE(c);
  uint32_t q = QuickIndex(size);
  for (Word* link = &m_quick[q]; *link; link = &MOX_NEXT(*link)) {
    if (*link != c) continue;
    *link = MOX_NEXT(c);
    --m_quickCount[q];
    m_freeBytes -= size;
    MOX_HEAD(c) &= ~kQuick;
    return true;
  }
  return false;
}

void* BlockHeap::Reallocate(void* p, size_t size) {
  if (!p) return Allocate(size);
  size_t need64 = ChunkSizeFor(size);
  if (need64 > m_end - m_first) return nullptr;
  uint32_t need = uint32_t(need64);
  uint32_t c = uint32_t(static_cast<uint8_t*>(p) - Base()) - kHeader;
  uint32_t cur = MOX_SIZE(c);
  if (need <= cur) {
    ShrinkTail(c, need);
    return p;
  }
  uint32_t next = c + cur;
  uint32_t next_free = (MOX_HEAD(next) & kInUse) ? 0 : MOX_SIZE(next);
  if (!next_free && (MOX_HEAD(next) & kQuick) && cur + MOX_SIZE(next) >= need && TakeQuick(next)) {
    // Grow in place over a cached successor.
    uint32_t total = cur + MOX_SIZE(next);
    MOX_HEAD(c) = total | (MOX_HEAD(c) & kFlags);
    ShrinkTail(c, need);
    return p;
  }
  if (cur + next_free >= need) {
    // Grow in place into the free successor.
    Remove(next, next_free);
    MOX_HEAD(c) = (cur + next_free) | (MOX_HEAD(c) & kFlags);
    MOX_HEAD(c + cur + next_free) |= kPrevInUse;
    ShrinkTail(c, need);
    return p;
  }
  if (!(MOX_HEAD(c) & kPrevInUse)) {
    uint32_t prev_size = MOX_FOOT(c);
    uint32_t total = prev_size + cur + next_free;
    if (total >= need) {
      // Slide down into the free predecessor (and take the free successor too).
      uint32_t prev = c - prev_size;
      Remove(prev, prev_size);
      if (next_free) Remove(next, next_free);
      std::memmove(Base() + prev + kHeader, p, cur - kOverhead);
      MOX_HEAD(prev) = total | kInUse | kPrevInUse;
      MOX_HEAD(prev + total) |= kPrevInUse;
      ShrinkTail(prev, need);
      return Base() + prev + kHeader;
    }
  }
  void* q = Allocate(size);
  if (!q) return nullptr;
  std::memcpy(q, p, cur - kOverhead < size ? cur - kOverhead : size);
  Free(p);
  return q;
}

void* BlockHeap::AllocateAligned(size_t alignment, size_t size) {
  if (alignment <= kAlignment) return Allocate(size);
  if (alignment > (size_t(1) << 31)) return nullptr;
  if (alignment & (alignment - 1)) alignment = size_t(1) << (Fls(uint32_t(alignment)) + 1);
  size_t need = ChunkSizeFor(size);
  // Room for a leading free chunk before the aligned payload, whatever the chunk's position.
  size_t wanted = need + alignment + kMinChunk;
  if (wanted > m_end - m_first) return nullptr;
  uint32_t c = FindFree(uint32_t(wanted));
  if (!c && FlushQuick()) c = FindFree(uint32_t(wanted));
  if (!c) return nullptr;
  uint32_t size_c = MOX_SIZE(c);
  uintptr_t payload = reinterpret_cast<uintptr_t>(Base() + c + kHeader);
  uintptr_t aligned = AlignUp(payload, alignment);
  if (aligned != payload && aligned - payload < kMinChunk) aligned += alignment;
  uint32_t gap = uint32_t(aligned - payload);
  if (gap) {
    // The leading part becomes a free chunk of its own; its predecessor is in use.
    MOX_HEAD(c) = gap | kPrevInUse;
    MOX_FOOT(c + gap) = gap;
    Insert(c, gap);
    c += gap;
    size_c -= gap;
    MOX_HEAD(c) = size_c;  // previous (the leading part) is free
  }
  MOX_HEAD(c) = size_c | kInUse | (MOX_HEAD(c) & kPrevInUse);
  MOX_HEAD(c + size_c) |= kPrevInUse;
  ShrinkTail(c, uint32_t(need));
  return Base() + c + kHeader;
}

const char* BlockHeap::Verify() const {
  uint32_t free_bytes = 0;
  uint32_t free_chunks = 0;
  uint32_t quick_chunks = 0;
  for (uint32_t q = 0; q < kQuickSizes; ++q) {
    uint32_t n = 0;
    for (uint32_t c = m_quick[q]; c; c = MOX_NEXT(c)) {
      if ((MOX_HEAD(c) & (kInUse | kQuick)) != (kInUse | kQuick)) return "cached chunk not marked";
      if (QuickIndex(MOX_SIZE(c)) != q) return "cached chunk in the wrong cache";
      if (++n > kQuickDepth) return "cache too deep";
      free_bytes += MOX_SIZE(c);
    }
    if (n != m_quickCount[q]) return "cache count wrong";
    quick_chunks += n;
  }
  bool prev_in_use = true;
  uint32_t c = m_first;
  while (c != m_end) {
    if (c > m_end) return "chunk runs past the end marker";
    uint32_t head = MOX_HEAD(c);
    uint32_t size = head & ~kFlags;
    if (size < kMinChunk || (size & 15)) return "bad chunk size";
    if (bool(head & kPrevInUse) != prev_in_use) return "previous-in-use bit wrong";
    bool in_use = head & kInUse;
    if (head & kQuick) {
      if (!in_use) return "free chunk marked cached";
      if (quick_chunks-- == 0) return "more chunks marked cached than cached";
    }
    if (!in_use) {
      if (!prev_in_use) return "two adjacent free chunks";
      if (MOX_FOOT(c + size) != size) return "free chunk's footer wrong";
      uint32_t fl, sl;
      Mapping(size, &fl, &sl);
      if (fl >= m_flCount) return "free chunk beyond the lists";
      uint32_t n = m_heads[fl * kSlCount + sl];
      while (n && n != c) n = MOX_NEXT(n);
      if (!n) return "free chunk missing from its list";
      free_bytes += size;
      ++free_chunks;
    }
    prev_in_use = in_use;
    c += size;
  }
  if (bool(MOX_HEAD(m_end) & kPrevInUse) != prev_in_use) return "end marker's bit wrong";
  if (!(MOX_HEAD(m_end) & kInUse)) return "end marker not in use";
  if (quick_chunks) return "cached chunks not marked";
  if (free_bytes != m_freeBytes) return "free byte count wrong";
  uint32_t listed = 0;
  for (uint32_t fl = 0; fl < m_flCount; ++fl) {
    if (bool(m_flBitmap & (1u << fl)) != bool(m_slBitmap[fl])) return "first-level bit wrong";
    for (uint32_t sl = 0; sl < kSlCount; ++sl) {
      uint32_t n = m_heads[fl * kSlCount + sl];
      if (bool(m_slBitmap[fl] & (1u << sl)) != bool(n)) return "second-level bit wrong";
      uint32_t prev = 0;
      for (; n; prev = n, n = MOX_NEXT(n)) {
        if (MOX_HEAD(n) & kInUse) return "in-use chunk on a free list";
        if (MOX_PREV(n) != prev) return "broken back link";
        uint32_t f, s;
        Mapping(MOX_SIZE(n), &f, &s);
        if (f != fl || s != sl) return "chunk on the wrong list";
        if (++listed > free_chunks) return "more listed chunks than free chunks";
      }
    }
  }
  if (listed != free_chunks) return "listed chunks differ from free chunks";
  return nullptr;
}

#undef MOX_FOOT
#undef MOX_HEAD
#undef MOX_NEXT
#undef MOX_PREV
#undef MOX_SIZE

}  // namespace mox::memory
