/*
 * Builds a zero-filled buffer of `size` bytes, writes each field big-endian at its fixed offset,
 * then lays the entries out as 32-byte records starting at entryTableOffset.
 */
#include "tests/support/pkg_header.h"

#include <algorithm>
#include <cstring>

namespace quvtest {
namespace {

// Writes the low `bytes` bytes of v, most significant first; a field that would run past the
// buffer is skipped whole. Example: v=0x1234 with bytes=4 gives 00 00 12 34.
void Put(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
  if (at + size_t(bytes) > b.size()) return;
  for (int i = 0; i < bytes; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * (bytes - 1 - i)));
}

}  // namespace

std::vector<uint8_t> PkgHeader::Build() const {
  std::vector<uint8_t> b(size, 0);
  Put(b, 0x000, magic, 4);
  // A negative entryCount is replaced by entries.size(); any other value is written as given, even
  // when it differs from the table.
  Put(b, 0x010, entryCount < 0 ? entries.size() : uint64_t(entryCount), 4);
  Put(b, 0x018, entryTableOffset, 4);
  Put(b, 0x01C, entryDataSize, 4);
  Put(b, 0x020, bodyOffset, 8);
  Put(b, 0x028, bodySize, 8);
  if (0x040 + 48 <= b.size()) {
    std::memcpy(b.data() + 0x040, contentId.data(), std::min<size_t>(contentId.size(), 48));
  }
  Put(b, 0x070, word070, 4);
  Put(b, 0x074, contentType, 4);
  Put(b, 0x078, contentFlags, 4);
  Put(b, 0x07C, prepromoteSize, 4);
  Put(b, 0x400, word400, 4);
  Put(b, 0x404, word404, 4);
  Put(b, 0x410, innerOffset, 8);
  Put(b, 0x418, innerSize, 8);
  Put(b, 0x420, outerOffset, 8);
  Put(b, 0x428, outerSize, 8);
  Put(b, 0x430, packageSize, 8);
  if (0xFE0 + 32 <= b.size()) std::memcpy(b.data() + 0xFE0, digest, 32);
  for (size_t i = 0; i < entries.size(); ++i) {
    // Each of an entry's fields is bounds-checked on its own by Put.
    size_t at = size_t(entryTableOffset) + 32 * i;
    Put(b, at + 0x00, entries[i].id, 4);
    Put(b, at + 0x08, entries[i].flags1, 4);
    Put(b, at + 0x0C, entries[i].flags2, 4);
    Put(b, at + 0x10, entries[i].offset, 4);
    Put(b, at + 0x14, entries[i].size, 4);
  }
  return b;
}

}  // namespace quvtest
