// Writes settings-registry files: the sandbox's default registry and the tests' fixtures, in the
// plain form or scrambled and hashed with a given set of constants. A fixture can also carry
// the faults that the loader must catch (a wrong hash, a key count that does not match the
// records, a value that reaches past the value area).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/regmgr_format.h"

namespace quvtools {

struct RegEntry {
  uint32_t id = 0;
  uint16_t type = quv::regmgr::kTypeInt;
  int32_t integer = 0;  // type 0
  std::string bytes;    // types 1 and 2: the stored value (a string with its terminator)
  // Faults and overrides.
  std::optional<uint16_t> size;    // the record's size field (default: bytes.size())
  std::optional<uint32_t> offset;  // the value's offset (default: where it is stored)
  bool bad_record_hash = false;
  bool bad_value_hash = false;
};

struct RegImage {
  uint32_t version = quv::regmgr::kPlainVersionFirst;
  std::vector<RegEntry> entries;
  std::optional<uint32_t> key_cnt;  // the head's key count (default: the number of entries)
  std::optional<uint32_t> bin_cnt;  // the head's value size (default: the stored values' size)
  bool bad_head_hash = false;
  // Scrambled and hashed with these; plain when empty.
  std::optional<quv::regmgr::Constants> scramble;
};

RegEntry IntEntry(uint32_t id, int32_t value);
// A string entry; the terminator is added.
RegEntry StrEntry(uint32_t id, std::string_view text);
RegEntry BinEntry(uint32_t id, std::string_view bytes);

// The file's bytes; false (with the reason) when the image cannot be written, for example a
// scrambled version word that would read as plain or as 0.
bool BuildRegistry(const RegImage& image, std::string* out, std::string* error);
// Builds and writes the file at a host path (folders are created).
bool WriteRegistry(const std::string& host_path, const RegImage& image, std::string* error);

// The writer's text form, one entry a line ('#' starts a comment):
//   version 0x80000
//   0x2FC37DA1 int 1
//   0x51E6241D str text up to the end of the line
//   0xEB46E324 bin 0011223344556677
bool ParseRegistryText(std::string_view text, RegImage* image, std::string* error);

}  // namespace quvtools
