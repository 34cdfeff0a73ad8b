// Bounded reads of a package header's fields (big-endian) and of its entry table, shared by
// the header parse and the entry lookup. Every read is of a field the checks have placed inside
// the bytes given.
#pragma once

#include <cstdint>

#include "pyrk/base/quv_qon_drm_content.h"

namespace obr {

class ObrPkgHeader {
 public:
  // Offsets of the fields read.
  static constexpr unsigned kMagic = 0x000;
  static constexpr unsigned kEntryCount = 0x010;
  static constexpr unsigned kEntryTableOffset = 0x018;
  static constexpr unsigned kEntryDataSize = 0x01C;
  static constexpr unsigned kBodyOffset = 0x020;
  static constexpr unsigned kBodySize = 0x028;
  static constexpr unsigned kContentId = 0x040;
  static constexpr unsigned kWord070 = 0x070;
  static constexpr unsigned kContentType = 0x074;
  static constexpr unsigned kContentFlags = 0x078;
  static constexpr unsigned kPrepromoteSize = 0x07C;
  static constexpr unsigned kWord400 = 0x400;
  static constexpr unsigned kWord404 = 0x404;
  static constexpr unsigned kInnerOffset = 0x410;
  static constexpr unsigned kInnerSize = 0x418;
  static constexpr unsigned kOuterOffset = 0x420;
  static constexpr unsigned kOuterSize = 0x428;
  static constexpr unsigned kPackageSize = 0x430;
  static constexpr unsigned kDigest = 0xFE0;
  static_assert(kDigest + 32 <= kQuvQonDrmMinHeaderSize, "every field lies in the minimum size");

  static constexpr uint32_t kMagicValue = 0x7F434E54;

  struct Entry {
    uint32_t id;
    uint32_t flags1;
    uint32_t flags2;
    uint32_t offset;
    uint32_t size;
  };

  ObrPkgHeader(const unsigned char* bytes, uint64_t length) : m_bytes(bytes), m_length(length) {}

  // kQuvQonDrmErrShort for fewer than 8192 bytes, or a body range (body offset + entry data
  // size, in 64 bits) beyond the bytes; else 0. From here on every fixed field may be read.
  int check() const;
  bool longEnough() const { return m_length >= kQuvQonDrmMinHeaderSize; }
  bool bodyInside() const;
  // kQuvQonDrmErrShort when the entry table (offset + 32 * count) reaches beyond the bytes.
  int checkEntryTable() const;

  uint32_t u32(unsigned at) const;
  uint64_t u64(unsigned at) const;
  const unsigned char* at(unsigned offset) const { return m_bytes + offset; }

  uint32_t entryCount() const { return u32(kEntryCount); }
  // Entry i of a checked table.
  Entry entry(uint32_t i) const;
  // The first entry with the id in a checked table.
  bool findEntry(uint32_t id, uint32_t& index) const;

 private:
  const unsigned char* m_bytes;
  uint64_t m_length;
};

}  // namespace obr
