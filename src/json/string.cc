#include "json/string.h"

#include "json/allocator.h"

namespace quv::Json {

void String::freeBlock() noexcept {
  StlAlloc<char>().deallocate(m_heap, m_cap + 1);
}

bool String::regrow(size_t n, size_t keep) {
  if (n > max_size()) return false;
  char* block = StlAlloc<char>().allocate(n + 1);
  if (block == nullptr) return false;
  std::memcpy(block, data(), keep);
  block[keep] = '\0';
  release();
  m_heap = block;
  m_cap = static_cast<uint32_t>(n);
  return true;
}

bool String::reserve(size_t n) {
  return n <= capacity() || regrow(n, m_size);
}

bool String::assign(const char* s, size_t n) {
  if (n > capacity()) {
    // A fresh block first: `s` may lie in the current one.
    if (n > max_size()) return false;
    char* block = StlAlloc<char>().allocate(n + 1);
    if (block == nullptr) return false;
    std::memcpy(block, s, n);
    release();
    m_heap = block;
    m_cap = static_cast<uint32_t>(n);
  } else {
    std::memmove(data(), s, n);
  }
  m_size = static_cast<uint32_t>(n);
  data()[m_size] = '\0';
  return true;
}

// Doubles at least, so that a text built a piece at a time is copied a bounded number of times;
// when the heap has no room for that, the exact size is tried. `s` may lie in the current block,
// which is released only after the copy.
bool String::appendGrowing(const char* s, size_t n) {
  size_t need = static_cast<size_t>(m_size) + n;
  if (n > max_size() || need > max_size()) return false;
  size_t want = capacity() * 2;
  if (want < need) want = need;
  if (want > max_size()) want = max_size();
  char* block = StlAlloc<char>().allocate(want + 1);
  if (block == nullptr && want > need) {
    want = need;  // the heap may still have room for the exact size
    block = StlAlloc<char>().allocate(want + 1);
  }
  if (block == nullptr) return false;
  std::memcpy(block, data(), m_size);
  std::memcpy(block + m_size, s, n);
  block[need] = '\0';
  release();
  m_heap = block;
  m_cap = static_cast<uint32_t>(want);
  m_size = static_cast<uint32_t>(need);
  return true;
}

bool String::resize(size_t n, char c) {
  if (n > m_size) {
    if (!reserve(n)) return false;
    std::memset(data() + m_size, c, n - m_size);
  }
  m_size = static_cast<uint32_t>(n);
  data()[m_size] = '\0';
  return true;
}

}  // namespace quv::Json
