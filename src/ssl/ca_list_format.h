// The built-in CA list as it lies in the system image: "/yol_hul/common/cert/CA_LIST.cer" holds
// PEM certificate texts at fixed byte offsets (what lies between them is never read), and each
// certificate is named by an issuer group (1..14) and one bit of that group's mask. Where each
// text lies, and the SHA-1 digest it must have, is the table "/yol_hul/common/cert/CA_LIST.tbl"
// beside it, written together with the list by tools/quv_calist: one line per certificate, in
// the group's reading order,
//
//   <group> 0x<bit> <offset> <length> <40 hexadecimal digits of the SHA-1 digest>
//
// with "#" comment lines and blank lines allowed. The library and the packer share this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quv::ssl {

inline constexpr const char* kCaListPath = "/yol_hul/common/cert/CA_LIST.cer";
inline constexpr const char* kCaTablePath = "/yol_hul/common/cert/CA_LIST.tbl";

inline constexpr int kCaGroupMax = 14;
// The most certificates the groups' masks can name (the sum of their bits).
inline constexpr int kCaEntryMax = 48;
inline constexpr size_t kCaTableMaxBytes = 16 * 1024;
inline constexpr uint32_t kCaTextMaxLength = 64 * 1024;
inline constexpr size_t kSha1Size = 20;

// One row of the issuer-group table, with its three selector functions.
struct CaGroup {
  int group;
  const char* name;
  uint32_t allowedMask;
  // 1 when the requested group is 0 (every group).
  int (*evalIssuer)(int requestedGroup);
  // The mask that -1 stands for.
  uint32_t (*defaultMask)(int group);
  // 1 when mask has no bit outside allowed.
  int (*evalFlag)(int group, uint32_t mask, uint32_t allowed);
};

// Rows in table order (group 1 first); null for a group outside 1..14.
const CaGroup* CaGroups();
const CaGroup* FindCaGroup(int group);
// The group whose name is `name` ("QUV_SSLCERT_ISSUER_GODADDY", ...), or null.
const CaGroup* FindCaGroupByName(std::string_view name);

struct CaEntry {
  int group;
  uint32_t bit;
  uint32_t offset;
  uint32_t length;
  uint8_t sha1[kSha1Size];
};

struct CaTable {
  int count = 0;
  CaEntry entries[kCaEntryMax];
};

// Parses a table text. False (the table unchanged or partly filled) for any line that is not
// well formed, a group outside 1..14, a bit that is not one bit of the group's allowed mask, a
// group and bit given twice, a length of 0 or above kCaTextMaxLength, more than kCaEntryMax lines.
bool ParseCaTable(std::string_view text, CaTable* table);
// The line of one entry, ending in "\n".
std::string FormatCaEntry(const CaEntry& entry);

}  // namespace quv::ssl
