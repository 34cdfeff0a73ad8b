/*
 * Implements lxBuf over a replaceable heap: a table of allocate, reallocate and release functions,
 * held in an atomic pointer that every allocation reads afresh and lxBufSetHeapForTest swaps. Both
 * assign and append go through rebuild, which makes the new block and copies the kept prefix and
 * the new bytes into it before releasing the old one. resize reallocates the current block, and
 * grow allocates a new one only when the buffer is shorter than asked.
 */
#include "storage/twitter/lx_buf.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace AbstractStorage {

namespace {

// The default heap is the C library's malloc, realloc and free.
const lxBufHeap kLibraryHeap = {malloc, realloc, free};
std::atomic<const lxBufHeap*> g_heap{&kLibraryHeap};

const lxBufHeap& Heap() {
  return *g_heap.load(std::memory_order_acquire);
}

}  // namespace

void lxBufSetHeapForTest(const lxBufHeap* heap) {
  // Null puts the library heap back, so a test can undo its replacement.
  g_heap.store(heap != nullptr ? heap : &kLibraryHeap, std::memory_order_release);
}

lxBuf::lxBuf(const lxBuf& other) {
  assign(other.m_start, other.size());
}

lxBuf::~lxBuf() {
  release();
}

void lxBuf::release() {
  if (m_start != nullptr) Heap().release(m_start);
  m_start = m_end = nullptr;
}

int lxBuf::rebuild(unsigned old, const void* data, unsigned n) {
  // A total that would wrap is refused with 0 and the buffer untouched: old = UINT_MAX - 1 with n
  // = 2 is turned down.
  if (n > UINT_MAX - old) return 0;
  unsigned total = old + n;
  if (total == 0) {
    release();
    return 1;
  }
  auto* block = static_cast<unsigned char*>(Heap().allocate(total));
  if (block == nullptr) return 0;
  if (old != 0) memcpy(block, m_start, old);
  if (n != 0) memcpy(block + old, data, n);
  // The old block goes only after both copies are done, so data may point into it.
  release();
  m_start = block;
  m_end = block + total;
  return 1;
}

int lxBuf::assign(const lxBuf& other) {
  if (&other == this) return 1;
  return rebuild(0, other.m_start, other.size());
}

lxBuf& lxBuf::operator=(const lxBuf& other) {
  assign(other);
  return *this;
}

int lxBuf::assign(const unsigned char* first, const unsigned char* last) {
  return rebuild(0, first, unsigned(last - first));
}

int lxBuf::assign(const void* data, unsigned n) {
  return rebuild(0, data, n);
}

int lxBuf::append(const unsigned char* first, const unsigned char* last) {
  return rebuild(size(), first, unsigned(last - first));
}

int lxBuf::append(const void* data, unsigned n) {
  return rebuild(size(), data, n);
}

int lxBuf::resize(unsigned n) {
  if (n == 0) {
    release();
    return 1;
  }
  // On failure m_start is left as it was; with the library's realloc the old block also stays
  // valid.
  auto* block = static_cast<unsigned char*>(Heap().reallocate(m_start, n));
  if (block == nullptr) return 0;
  m_start = block;
  m_end = block + n;
  return 1;
}

int lxBuf::grow(unsigned n) {
  if (size() >= n) return 1;
  auto* block = static_cast<unsigned char*>(Heap().allocate(n));
  if (block == nullptr) return 0;
  unsigned old = size();
  if (old != 0) memcpy(block, m_start, old);
  release();
  m_start = block;
  m_end = block + n;
  return 1;
}

void lxBuf::swap(lxBuf& other) {
  std::swap(m_start, other.m_start);
  std::swap(m_end, other.m_end);
}

void lxBuf::detach() {
  // The block is not released; whoever holds its pointer must give it back to the heap.
  m_start = m_end = nullptr;
}

}  // namespace AbstractStorage
