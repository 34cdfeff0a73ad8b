// An independent heap laid over one given block of memory: the allocator under every named heap
// of the daemon (the JSON heap, the storage layer's heap, the transfer service's heap).
//
// Two-level segregated free lists over boundary-tagged chunks: every call is O(1) apart from the
// copy of a moving reallocation. Free neighbours are coalesced at once, so no two free chunks are
// ever adjacent. Payloads are 16-byte aligned; an in-use chunk costs 4 bytes of header.
//
// Small chunks (up to 256 bytes) that are freed first wait, a few per size, in a quick cache
// from which the next request of that size is served without touching the lists: the daemon's
// JSON values come and go in such sizes. Cached chunks count as free; they are coalesced back
// before any request fails, so the cache never makes a request fail that would otherwise fit.
//
// Not thread-safe: the named heap around it holds its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mox::memory {

class BlockHeap {
 public:
  static constexpr size_t kAlignment = 16;
  // The smallest block a heap can be laid over (management area plus one chunk), give or take
  // the alignment of the block's start.
  static size_t MinimumBlockSize();

  // Lays a heap over [base, base + size); the management area is placed at the start. Returns
  // null when the block cannot hold it and one chunk. size must be below 4 GiB.
  static BlockHeap* Create(void* base, size_t size);

  void* Allocate(size_t size);
  // p may be null.
  void Free(void* p);
  // p null allocates. On failure returns null and leaves p as it was. Grows in place into a free
  // neighbour where it can.
  void* Reallocate(void* p, size_t size);
  // alignment is rounded up to a power of two.
  void* AllocateAligned(size_t alignment, size_t size);
  // Bytes the caller may use in a live block (at least what it asked for): the chunk's size,
  // kept in the word before the payload, less that word. Inline: every call counts with it.
  size_t UsableSize(const void* p) const {
    if (!p) return 0;
    uint32_t head;
    std::memcpy(&head, static_cast<const uint8_t*>(p) - 4, sizeof head);
    return (head & ~uint32_t(15)) - 4;
  }

  // The block size the heap was created over, and the bytes of it in free chunks. The rest is in
  // use: live chunks with their headers, and the management area.
  size_t SystemSize() const { return m_systemSize; }
  size_t FreeSize() const { return m_freeBytes; }
  size_t InUseSize() const { return m_systemSize - m_freeBytes; }
  // Whether p lies in the chunk area of this heap.
  bool Owns(const void* p) const;

  // The chunk size a request of `size` bytes takes (header included).
  static size_t ChunkSizeFor(size_t size);

  // Walks every chunk and every free list and checks the invariants (tests and diagnostics).
  // Returns null when consistent, else a description of the first fault.
  const char* Verify() const;

 private:
  BlockHeap() = default;

  uint32_t FindFree(uint32_t need);
  void MarkUsed(uint32_t c, uint32_t need);
  void ShrinkTail(uint32_t c, uint32_t need);
  void Release(uint32_t c, uint32_t size);
  void FreeChunk(uint32_t c);
  bool FlushQuick();
  bool TakeQuick(uint32_t c);
  void Insert(uint32_t c, uint32_t size);
  void Remove(uint32_t c, uint32_t size);

  uint8_t* Base() const { return reinterpret_cast<uint8_t*>(const_cast<BlockHeap*>(this)); }

  size_t m_systemSize = 0;
  uint32_t m_first = 0;  // offset of the first chunk
  uint32_t m_end = 0;    // offset of the end marker
  uint32_t m_freeBytes = 0;
  uint32_t m_flCount = 0;
  uint32_t m_flBitmap = 0;
  uint32_t* m_slBitmap = nullptr;              // m_flCount words after the object
  uint32_t* m_heads = nullptr;                 // m_flCount * 32 list heads after those
  static constexpr uint32_t kQuickSizes = 16;  // chunk sizes 16, 32, ... 256
  uint32_t m_quick[kQuickSizes] = {};          // singly linked through the payload
  uint32_t m_quickCount[kQuickSizes] = {};
};

}  // namespace mox::memory
