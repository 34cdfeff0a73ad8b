/*
 * Parses and writes the text table that places each built-in CA certificate, and holds the fixed
 * table of issuer groups with their allowed masks and selector functions. ParseCaTable splits the
 * text into lines, skips blank and "#" lines, and passes each remaining line to ParseLine.
 * ParseLine reads five fields with the decimal and hexadecimal helpers and checks the bit against
 * the group's row from FindCaGroup. FormatCaEntry writes an entry back in the same field order.
 */
#include "ssl/ca_list_format.h"

#include <cstdio>

namespace quv::ssl {
namespace {

// When the requested group is not 0, this gives 0, so a row is chosen only by matching its own
// group number.
int EvalIssuerSdk100Default(int requestedGroup) {
  return requestedGroup == 0 ? 1 : 0;
}

// Only the maker's own group is read by default.
uint32_t GetCertsDefaultBySDK(int group) {
  // Group 1 gets 31 (0x1F, its whole allowed mask); every other group gets 0.
  return group == 1 ? 31u : 0u;
}

// For example, mask 0x05 with allowed 0x07 gives 1, 0x08 gives 0, and a mask of 0 always gives 1.
int EvalFlagSdk100Default(int /*group*/, uint32_t mask, uint32_t allowed) {
  return (mask & ~allowed) == 0 ? 1 : 0;
}

// The group number must equal the row's index plus one, because FindCaGroup reads kGroups[group -
// 1].
#define QUV_CA_GROUP(n, name, mask) \
  { n, name, mask, EvalIssuerSdk100Default, GetCertsDefaultBySDK, EvalFlagSdk100Default }
constexpr CaGroup kGroups[kCaGroupMax] = {
    QUV_CA_GROUP(1, "QUV_SSLCERT_ISSUER_QUV", 0x1F),
    QUV_CA_GROUP(2, "QUV_SSLCERT_ISSUER_GODADDY", 0x7F),
    QUV_CA_GROUP(3, "QUV_SSLCERT_ISSUER_GEOTRUST", 0x0F),
    QUV_CA_GROUP(4, "QUV_SSLCERT_ISSUER_COMODO", 0x07),
    QUV_CA_GROUP(5, "QUV_SSLCERT_ISSUER_VERISIGN", 0x3F),
    QUV_CA_GROUP(6, "QUV_SSLCERT_ISSUER_THAWTE", 0x07),
    QUV_CA_GROUP(7, "QUV_SSLCERT_ISSUER_GLOBALSIGN", 0x03),
    QUV_CA_GROUP(8, "QUV_SSLCERT_ISSUER_ENTRUST", 0x0F),
    QUV_CA_GROUP(9, "QUV_SSLCERT_ISSUER_DIGICERT", 0x07),
    QUV_CA_GROUP(10, "QUV_SSLCERT_ISSUER_RSA", 0x03),
    QUV_CA_GROUP(11, "QUV_SSLCERT_ISSUER_CYBERTRUST", 0x07),
    QUV_CA_GROUP(12, "QUV_SSLCERT_ISSUER_STARTCOM", 0x03),
    QUV_CA_GROUP(13, "QUV_SSLCERT_ISSUER_SECOM", 0x07),
    QUV_CA_GROUP(14, "QUV_SSLCERT_ISSUER_TRUSTWAVE", 0x01),
};
#undef QUV_CA_GROUP

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One field of a line: the run of characters up to a blank or the end.
std::string_view NextField(std::string_view* line) {
  size_t start = line->find_first_not_of(" \t");
  // With no field left, the line is emptied, so every later call also returns an empty field.
  if (start == std::string_view::npos) {
    *line = {};
    return {};
  }
  size_t end = line->find_first_of(" \t", start);
  if (end == std::string_view::npos) end = line->size();
  std::string_view field = line->substr(start, end - start);
  line->remove_prefix(end);
  return field;
}

// A decimal number of at most 10 digits that fits 32 bits.
bool ParseDecimal(std::string_view field, uint32_t* out) {
  if (field.empty() || field.size() > 10) return false;
  // Ten digits can still overflow 32 bits (9999999999), so the value is built in 64 bits and
  // checked against UINT32_MAX.
  uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *out = uint32_t(v);
  return true;
}

bool ParseHex32(std::string_view field, uint32_t* out) {
  // Takes "0x" or "0X" (the | 0x20 lowers 'X') and then 1 to 8 digits, so the shifts cannot
  // overflow; "0x10" gives 16.
  if (field.size() < 3 || field.size() > 10 || field[0] != '0' || (field[1] | 0x20) != 'x')
    return false;
  uint32_t v = 0;
  for (char c : field.substr(2)) {
    int d = HexDigit(c);
    if (d < 0) return false;
    v = v << 4 | uint32_t(d);
  }
  *out = v;
  return true;
}

bool ParseLine(std::string_view line, CaEntry* entry) {
  std::string_view group = NextField(&line), bit = NextField(&line), offset = NextField(&line),
                   length = NextField(&line), digest = NextField(&line);
  // A sixth field, or a digest that is not 40 characters, refuses the line.
  if (!NextField(&line).empty() || digest.size() != 2 * kSha1Size) return false;
  uint32_t g;
  if (!ParseDecimal(group, &g) || !ParseHex32(bit, &entry->bit) ||
      !ParseDecimal(offset, &entry->offset) || !ParseDecimal(length, &entry->length))
    return false;
  const CaGroup* row = FindCaGroup(int(g));
  // bit & (bit - 1) clears the lowest set bit, so it is nonzero for more than one bit: 0x06 is
  // refused, 0x04 passes.
  if (row == nullptr || entry->bit == 0 || (entry->bit & (entry->bit - 1)) != 0 ||
      (entry->bit & ~row->allowedMask) != 0 || entry->length == 0 ||
      entry->length > kCaTextMaxLength)
    return false;
  entry->group = int(g);
  for (size_t i = 0; i < kSha1Size; ++i) {
    int hi = HexDigit(digest[2 * i]), lo = HexDigit(digest[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    entry->sha1[i] = uint8_t(hi << 4 | lo);
  }
  return true;
}

}  // namespace

const CaGroup* CaGroups() {
  return kGroups;
}

const CaGroup* FindCaGroup(int group) {
  if (group < 1 || group > kCaGroupMax) return nullptr;
  return &kGroups[group - 1];
}

const CaGroup* FindCaGroupByName(std::string_view name) {
  for (const CaGroup& row : kGroups)
    if (name == row.name) return &row;
  return nullptr;
}

bool ParseCaTable(std::string_view text, CaTable* table) {
  table->count = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line with no "\n" takes the rest of the text.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    // The count is checked before parsing, so a 49th line fails even when it is well formed.
    if (table->count == kCaEntryMax) return false;
    CaEntry& entry = table->entries[table->count];
    if (!ParseLine(line, &entry)) return false;
    // The entry is already written into its slot, so a refused duplicate leaves the table partly
    // filled, as the header allows.
    for (int i = 0; i < table->count; ++i)
      if (table->entries[i].group == entry.group && table->entries[i].bit == entry.bit)
        return false;
    ++table->count;
  }
  return true;
}

std::string FormatCaEntry(const CaEntry& entry) {
  char line[128];
  // The bit prints as at least two uppercase digits (bit 4 gives "0x04"), which ParseHex32 reads
  // back.
  int n = std::snprintf(line, sizeof line, "%d 0x%02X %u %u ", entry.group, entry.bit, entry.offset,
                        entry.length);
  std::string out(line, size_t(n));
  static const char kHex[] = "0123456789abcdef";
  for (uint8_t b : entry.sha1) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  out += '\n';
  return out;
}

}  // namespace quv::ssl
