// An owned byte block on the service heap whose size is always exactly its block's: no spare
// capacity, so every append allocates the new size and copies. Large payloads are sized once with
// resize and filled in place. Operations answer kObrErrNoMemory when the heap cannot serve them
// and then leave the buffer as it was.
#pragma once

#include <cstddef>
#include <cstdint>

namespace obr {

class ObrBuffer {
 public:
  ObrBuffer() = default;
  // A copy of other's bytes; empty when the heap cannot serve it.
  ObrBuffer(const ObrBuffer& other);
  // As assign(other); when the heap cannot serve it the content stays as it was, unreported.
  ObrBuffer& operator=(const ObrBuffer& other);
  ~ObrBuffer();

  unsigned char* begin() const { return m_begin; }
  unsigned char* end() const { return m_end; }
  unsigned size() const { return unsigned(m_end - m_begin); }
  bool empty() const { return m_begin == m_end; }

  // Replace the content (a size of 0 frees the block). The source may lie inside this buffer:
  // the new block is filled before the old one is freed.
  int assign(const ObrBuffer& other);
  int assign(const void* first, const void* last);
  int assign(const void* data, unsigned len);
  int append(const void* first, const void* last);
  int append(const void* data, unsigned len);
  // Exactly n bytes, the first min(old, n) kept; added bytes are not set. 0 frees the block.
  int resize(unsigned n);
  void swap(ObrBuffer& other);
  // Forgets the block without freeing it: whoever read begin() before owns it now and frees it
  // with ObrHeap::free.
  void detach();
  // The printf-formatted text with its terminating zero byte ("" gives a 1-byte buffer). A
  // negative measure of the text is returned as is, with the buffer untouched.
  int format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

 private:
  // Installs a fresh block of `total` bytes holding `keep` bytes of the old content followed by
  // `len` bytes at data.
  int Replace(unsigned keep, const void* data, unsigned len);
  void Release();

  unsigned char* m_begin = nullptr;
  unsigned char* m_end = nullptr;
};

}  // namespace obr
