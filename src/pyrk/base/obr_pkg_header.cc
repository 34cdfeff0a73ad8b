/*
 * Reads big-endian fields and entry-table rows of a package header held in memory. check and
 * checkEntryTable bound the header and table in 64 bits, and the readers below rely on those
 * checks having passed.
 */
#include "pyrk/base/obr_pkg_header.h"

namespace obr {
namespace {

uint32_t Be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

bool ObrPkgHeader::bodyInside() const {
  // body offset + entry data size <= length, without the sum overflowing.
  uint64_t body = u64(kBodyOffset);
  uint64_t size = u32(kEntryDataSize);
  // Testing body against m_length first keeps the subtraction from wrapping: body 0x2000 with
  // length 0x1F00 fails there.
  return body <= m_length && size <= m_length - body;
}

int ObrPkgHeader::check() const {
  if (!longEnough() || !bodyInside()) return kQuvQonDrmErrShort;
  return 0;
}

int ObrPkgHeader::checkEntryTable() const {
  uint64_t table = u32(kEntryTableOffset);
  uint64_t bytes = uint64_t(entryCount()) * kQuvQonDrmEntrySize;  // at most 2^37: no overflow
  // The same ordering: m_length - table is taken only once table fits.
  if (table > m_length || bytes > m_length - table) return kQuvQonDrmErrShort;
  return 0;
}

uint32_t ObrPkgHeader::u32(unsigned at) const {
  return Be32(m_bytes + at);
}

uint64_t ObrPkgHeader::u64(unsigned at) const {
  // The high word comes first, at `at`; the low word is at at + 4.
  return uint64_t(Be32(m_bytes + at)) << 32 | Be32(m_bytes + at + 4);
}

ObrPkgHeader::Entry ObrPkgHeader::entry(uint32_t i) const {
  const unsigned char* p = m_bytes + u32(kEntryTableOffset) + uint64_t(i) * kQuvQonDrmEntrySize;
  // Bytes 4 to 7 of each 32-byte row are skipped.
  return Entry{Be32(p), Be32(p + 0x08), Be32(p + 0x0C), Be32(p + 0x10), Be32(p + 0x14)};
}

bool ObrPkgHeader::findEntry(uint32_t id, uint32_t& index) const {
  const unsigned char* p = m_bytes + u32(kEntryTableOffset);
  for (uint32_t i = 0, n = entryCount(); i < n; ++i, p += kQuvQonDrmEntrySize) {
    // Returns on the first match, so a later entry with the same id is never reported; index is
    // left untouched when none matches.
    if (Be32(p) == id) {
      index = i;
      return true;
    }
  }
  return false;
}

}  // namespace obr
