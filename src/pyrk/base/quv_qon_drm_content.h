// The package format's entry table: the lookup of one entry of a package header, and the result
// codes of the package-header readers (family 0x80F0).
//
// Header layout used here (big-endian): entry count at 0x010, entry table offset at 0x018, entry
// data size at 0x01C, body offset at 0x020. Entry i lies at table offset + 32 * i: id at 0x00,
// flags at 0x08 and 0x0C, data offset at 0x10 and data size at 0x14.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int32_t kQuvQonDrmErrNull = int32_t(0x80F00011u);      // null header or record
inline constexpr int32_t kQuvQonDrmErrShort = int32_t(0x80F00010u);     // bytes given too few
inline constexpr int32_t kQuvQonDrmErrBadMagic = int32_t(0x80F00100u);  // not a package
inline constexpr int32_t kQuvQonDrmErrNoEntry = int32_t(0x80F00401u);
inline constexpr int32_t kQuvQonDrmErrEntryRefused = int32_t(0x80F00403u);

// Fewer bytes than this cannot be a package header.
inline constexpr unsigned kQuvQonDrmMinHeaderSize = 8192;
inline constexpr unsigned kQuvQonDrmEntrySize = 32;
inline constexpr uint32_t kQuvQonDrmEntryRefusedFlag = 0x80000000u;  // bit 31 of flags 1
// Present when a refused entry with the 3 in flags 2 (bits 12-15) counts as refused rather
// than absent.
inline constexpr uint32_t kQuvQonDrmEntryMarkerId = 0x10;

struct QuvQonDrmContentEntryInfo {
  uint32_t index;  // position in the entry table
  uint32_t id;
  uint64_t m_offset;  // data offset from the package's first byte
  uint64_t m_size;
};
static_assert(sizeof(QuvQonDrmContentEntryInfo) == 24);
static_assert(offsetof(QuvQonDrmContentEntryInfo, m_offset) == 8);

// Finds the first entry whose id is entryId among the length bytes at header, reading nothing
// outside them: 0 with *out cleared and filled; kQuvQonDrmErrNull; kQuvQonDrmErrShort for fewer
// than 8192 bytes, a body range (body offset + entry data size) or an entry table beyond them;
// kQuvQonDrmErrNoEntry; for a refused entry kQuvQonDrmErrEntryRefused, or kQuvQonDrmErrNoEntry
// when its flags 2 hold 3 in bits 12-15 and the table has no entry 0x10 (*out filled all the
// same).
int quvQonDrmContentGetEntryInfo(QuvQonDrmContentEntryInfo* out, unsigned entryId,
                                 const unsigned char* header, unsigned length);
