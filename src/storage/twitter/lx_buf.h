// The storage layer's growable byte buffer: one block from the C library's heap holding exactly
// its contents (no spare capacity), or nothing at all. Every operation that allocates answers 1,
// or 0 when memory runs out, and then leaves the buffer as it was. Copies are made before the old
// block goes back, so a range of the buffer itself may be assigned or appended.
#pragma once

#include <cstddef>

namespace AbstractStorage {

class lxBuf {
 public:
  lxBuf() = default;
  // Empty when the other is empty or memory runs out.
  lxBuf(const lxBuf& other);
  ~lxBuf();

  int assign(const lxBuf& other);
  lxBuf& operator=(const lxBuf& other);
  // Zero bytes make the buffer empty.
  int assign(const unsigned char* first, const unsigned char* last);
  int assign(const void* data, unsigned n);
  // A new block of the old length and n more bytes; a total of zero leaves the buffer empty.
  int append(const unsigned char* first, const unsigned char* last);
  int append(const void* data, unsigned n);
  // n = 0 empties the buffer; else the block is reallocated to n bytes (the first min(old, n)
  // kept, the rest undefined).
  int resize(unsigned n);
  // Nothing when the length is at least n; else a block of exactly n bytes with the old bytes at
  // its start (the rest undefined).
  int grow(unsigned n);
  void swap(lxBuf& other);
  // Forgets the block without releasing it: whoever took data() before owns it now.
  void detach();

  unsigned char* data() { return m_start; }
  const unsigned char* data() const { return m_start; }
  unsigned size() const { return unsigned(m_end - m_start); }
  bool empty() const { return m_start == m_end; }

 private:
  // Replaces the block by a new one of `old` bytes of the current block and `n` bytes at `data`.
  int rebuild(unsigned old, const void* data, unsigned n);
  void release();

  unsigned char* m_start = nullptr;
  unsigned char* m_end = nullptr;
};

// The heap that lxBuf takes its blocks from; tests replace it to make an allocation fail.
struct lxBufHeap {
  void* (*allocate)(size_t size);
  void* (*reallocate)(void* block, size_t size);
  void (*release)(void* block);
};
// Null restores the C library's heap.
void lxBufSetHeapForTest(const lxBufHeap* heap);

}  // namespace AbstractStorage
