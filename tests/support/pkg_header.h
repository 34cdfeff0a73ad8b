// Synthetic package headers for the tests of the package-header readers: the fields that the
// readers use, written big-endian at their offsets into a buffer of the chosen size, with an
// entry table. Written from the format's field table, apart from the readers' code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quvtest {

struct PkgEntry {
  uint32_t id = 0;
  uint32_t flags1 = 0;
  uint32_t flags2 = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
};

struct PkgHeader {
  size_t size = 65536;  // bytes of the header buffer
  uint32_t magic = 0x7F434E54;
  int64_t entryCount = -1;  // -1: the number of entries below
  uint32_t entryTableOffset = 0x1000;
  uint32_t entryDataSize = 0x1000;
  uint64_t bodyOffset = 0x2000;
  uint64_t bodySize = 0x100000;
  std::string contentId = "XY0001-ABCD12345_00-0123456789ABCDEF";
  uint32_t word070 = 15;
  uint32_t contentType = 26;
  uint32_t contentFlags = 0;
  uint32_t prepromoteSize = 0;
  uint32_t word400 = 1;
  uint32_t word404 = 1;
  uint64_t innerOffset = 0;
  uint64_t innerSize = 0;
  uint64_t outerOffset = 0;
  uint64_t outerSize = 0;
  uint64_t packageSize = 0;
  uint8_t digest[32] = {};
  std::vector<PkgEntry> entries;

  // The header bytes. Entries that would lie outside the buffer are left out.
  std::vector<uint8_t> Build() const;
};

}  // namespace quvtest
