/*
 * Keeps the buffer's bytes in one service-heap block between m_begin and m_end. Every content
 * change except resize goes through Replace, which builds a new block of the exact size, copies in
 * the kept prefix and the new bytes, and only then frees the old block. Copy construction and copy
 * assignment both go through assign, so they share its rules; only resize reallocates the existing
 * block.
 */
#include "pyrk/base/obr_buffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pyrk/base/obr_heap.h"
#include "pyrk/base/obr_result.h"

namespace obr {
namespace {

// The length of [first, last): false for a reversed range.
bool RangeLength(const void* first, const void* last, unsigned* len) {
  auto* f = static_cast<const unsigned char*>(first);
  auto* l = static_cast<const unsigned char*>(last);
  // A range longer than 0xFFFFFFFF bytes is refused as well, since lengths are carried as
  // unsigned.
  if (l < f || uint64_t(l - f) > 0xFFFFFFFFu) return false;
  *len = unsigned(l - f);
  return true;
}

}  // namespace

ObrBuffer::ObrBuffer(const ObrBuffer& other) {
  assign(other);
}

ObrBuffer& ObrBuffer::operator=(const ObrBuffer& other) {
  assign(other);
  return *this;
}

ObrBuffer::~ObrBuffer() {
  Release();
}

void ObrBuffer::Release() {
  ObrHeap::free(m_begin);
  m_begin = m_end = nullptr;
}

int ObrBuffer::Replace(unsigned keep, const void* data, unsigned len) {
  if (len > 0 && !data) return kObrErrInvalidArgument;
  // Summed in 64 bits, so a keep of 0xFFFFFFF0 plus a len of 0x20 is caught here instead of
  // wrapping to 0x10.
  uint64_t total = uint64_t(keep) + len;
  if (total > 0xFFFFFFFFu) return kObrErrNoMemory;
  if (total == 0) {
    Release();
    return 0;
  }
  auto* block = static_cast<unsigned char*>(ObrHeap::realloc(nullptr, unsigned(total)));
  if (!block) return kObrErrNoMemory;
  // The old block is freed only after both copies, so data may point into it; for example,
  // append(begin(), size()) doubles the content.
  if (keep) std::memcpy(block, m_begin, keep);
  if (len) std::memcpy(block + keep, data, len);
  ObrHeap::free(m_begin);
  m_begin = block;
  m_end = block + total;
  return 0;
}

int ObrBuffer::assign(const ObrBuffer& other) {
  return Replace(0, other.m_begin, other.size());
}

int ObrBuffer::assign(const void* first, const void* last) {
  unsigned len;
  if (!RangeLength(first, last, &len)) return kObrErrInvalidArgument;
  return Replace(0, first, len);
}

int ObrBuffer::assign(const void* data, unsigned len) {
  return Replace(0, data, len);
}

int ObrBuffer::append(const void* first, const void* last) {
  unsigned len;
  if (!RangeLength(first, last, &len)) return kObrErrInvalidArgument;
  return append(first, len);
}

int ObrBuffer::append(const void* data, unsigned len) {
  // An empty append keeps the current block instead of reallocating it, and data may then be null.
  if (len == 0) return 0;
  return Replace(size(), data, len);
}

int ObrBuffer::resize(unsigned n) {
  if (n == 0) {
    Release();
    return 0;
  }
  auto* block = static_cast<unsigned char*>(ObrHeap::realloc(m_begin, n));
  if (!block) return kObrErrNoMemory;
  m_begin = block;
  m_end = block + n;
  return 0;
}

void ObrBuffer::swap(ObrBuffer& other) {
  unsigned char* b = m_begin;
  unsigned char* e = m_end;
  m_begin = other.m_begin;
  m_end = other.m_end;
  other.m_begin = b;
  other.m_end = e;
}

void ObrBuffer::detach() {
  m_begin = m_end = nullptr;
}

int ObrBuffer::format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list measure;
  va_copy(measure, args);
  // Measures with a copy of the va_list, because the first vsnprintf consumes it and args is still
  // needed for the real print.
  int n = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  int rc = n;
  if (n >= 0) {
    // A fresh block, printed into before the old one goes: the arguments may point into it.
    auto* block = static_cast<unsigned char*>(ObrHeap::realloc(nullptr, unsigned(n) + 1));
    if (block) {
      std::vsnprintf(reinterpret_cast<char*>(block), unsigned(n) + 1, fmt, args);
      ObrHeap::free(m_begin);
      m_begin = block;
      m_end = block + unsigned(n) + 1;
      rc = 0;
    } else {
      rc = kObrErrNoMemory;
    }
  }
  va_end(args);
  return rc;
}

}  // namespace obr
