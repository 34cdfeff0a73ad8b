/*
 * Builds the bytes of a settings-registry file from a RegImage and parses the writer's line-based
 * text form into one. BuildRegistry lays out a head, one fixed-size KeyRecord per entry in entry
 * order, then a value area holding the string and binary values. When the image has scramble
 * constants, each value, record and the head gets its hash field filled and is then scrambled;
 * otherwise the bytes go out as built. WriteRegistry puts BuildRegistry's result on disk, and
 * ParseRegistryText appends entries to an existing image.
 */
#include "tools/regwriter.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace quvtools {

using quv::regmgr::Constants;
using quv::regmgr::Head;
using quv::regmgr::KeyRecord;

RegEntry IntEntry(uint32_t id, int32_t value) {
  RegEntry e;
  e.id = id;
  e.type = quv::regmgr::kTypeInt;
  e.integer = value;
  return e;
}

RegEntry BinEntry(uint32_t id, std::string_view bytes) {
  RegEntry e;
  e.id = id;
  e.type = quv::regmgr::kTypeBin;
  e.bytes = std::string(bytes);
  return e;
}

// Built through BinEntry and then given a terminator, so "ab" stores 3 bytes and the record size
// defaults to 3.
RegEntry StrEntry(uint32_t id, std::string_view text) {
  RegEntry e = BinEntry(id, text);
  e.type = quv::regmgr::kTypeStr;
  e.bytes.push_back('\0');
  return e;
}

namespace {

// Zeroes the hash field first, so the hash covers the unit with an empty hash field. It then
// scrambles the whole unit, hash included. For plain images it returns at once, so plain records
// and heads keep their zero hash.
template <typename T>
void Seal(const std::optional<Constants>& c, T* unit, uint8_t* hash_field, size_t hash_length,
          bool spoil) {
  if (!c) return;
  auto* bytes = reinterpret_cast<uint8_t*>(unit);
  std::memset(hash_field, 0, hash_length);
  quv::regmgr::StoreHash(*c, bytes, sizeof(T), hash_field, hash_length);
  if (spoil) hash_field[0] ^= 0x5A;
  quv::regmgr::Scramble(*c, bytes, sizeof(T));
}

}  // namespace

bool BuildRegistry(const RegImage& image, std::string* out, std::string* error) {
  const auto& c = image.scramble;
  const bool plain = !c;
  if (plain && image.version != 0 && !quv::regmgr::IsPlainVersion(image.version)) {
    *error = "a plain file needs a version word from 0x80000 to 0x91520";
    return false;
  }
  // Scrambles a copy of the version word the way the head will be scrambled, so a scrambled file
  // cannot start with a word that reads as 0 or as a plain version.
  if (!plain) {
    uint32_t as_read = image.version;
    quv::regmgr::Scramble(*c, reinterpret_cast<uint8_t*>(&as_read), sizeof as_read);
    if (as_read == 0 || quv::regmgr::IsPlainVersion(as_read)) {
      *error = "this version word, scrambled, would read as 0 or as a plain file";
      return false;
    }
  }

  std::string records;
  std::string area;
  for (const RegEntry& e : image.entries) {
    KeyRecord rec{};
    rec.id = e.id;
    rec.type = e.type;
    // An integer lives in the record's value field and adds nothing to the value area.
    if (e.type == quv::regmgr::kTypeInt) {
      rec.size = e.size.value_or(sizeof(int32_t));
      rec.value = static_cast<uint32_t>(e.integer);
    } else {
      rec.size = e.size.value_or(static_cast<uint16_t>(e.bytes.size()));
      size_t stored = quv::regmgr::StoredValueSize(plain, rec.size);
      // By default each value goes at the area's current end, so values sit back to back in entry
      // order. An override can point elsewhere, including past the area.
      rec.value = e.offset.value_or(static_cast<uint32_t>(area.size()));
      std::string value = e.bytes;
      // A size override shorter than the bytes truncates the value, and a longer one pads it with
      // zeros.
      value.resize(rec.size, '\0');
      std::string unit;
      if (plain) {
        unit = value;
      } else if (stored != 0) {
        unit.assign(quv::regmgr::kValueHashSize, '\0');
        auto* hash = reinterpret_cast<uint8_t*>(unit.data());
        quv::regmgr::StoreHash(*c, reinterpret_cast<const uint8_t*>(value.data()), value.size(),
                               hash, quv::regmgr::kValueHashSize);
        if (e.bad_value_hash) hash[0] ^= 0x5A;
        unit += value;
        unit.resize(stored, '\0');
        quv::regmgr::Scramble(*c, reinterpret_cast<uint8_t*>(unit.data()), unit.size());
      }
      area += unit;
    }
    Seal(c, &rec, reinterpret_cast<uint8_t*>(&rec.hash), quv::regmgr::kRecordHashSize,
         e.bad_record_hash);
    records.append(reinterpret_cast<const char*>(&rec), sizeof rec);
  }

  // The head is built last because its default value size needs the finished area length.
  Head head{};
  head.version = image.version;
  head.key_cnt = image.key_cnt.value_or(static_cast<uint32_t>(image.entries.size()));
  head.bin_cnt = image.bin_cnt.value_or(static_cast<uint32_t>(area.size()));
  Seal(c, &head, reinterpret_cast<uint8_t*>(&head.hash), quv::regmgr::kHeadHashSize,
       image.bad_head_hash);
  out->assign(reinterpret_cast<const char*>(&head), sizeof head);
  *out += records;
  *out += area;
  return true;
}

bool WriteRegistry(const std::string& host_path, const RegImage& image, std::string* error) {
  std::string bytes;
  if (!BuildRegistry(image, &bytes, error)) return false;
  std::error_code ec;
  std::filesystem::path p(host_path);
  // A failure to create the folders is ignored here; it then shows up as the write failure below.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  // The stream state is checked after close, so a failed open, write or flush all report the same
  // error.
  if (!f) {
    *error = "cannot write " + host_path;
    return false;
  }
  return true;
}

namespace {

// Base 0 accepts "0x" hex, a leading-zero octal form and decimal, so "010" gives 8. The whole text
// must be consumed, so "12a" fails.
bool ParseNumber(std::string_view text, int64_t min, int64_t max, int64_t* out) {
  std::string s(text);
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

bool ParseHex(std::string_view text, std::string* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int64_t byte;
    // The isxdigit checks reject text that strtoll would otherwise take, such as "+1" or " 1".
    // Empty text yields no bytes.
    if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !ParseNumber("0x" + std::string(text.substr(i, 2)), 0, 255, &byte))
      return false;
    out->push_back(static_cast<char>(byte));
  }
  return true;
}

// The next space-separated word of `line`, taken off its front.
std::string_view Word(std::string_view* line) {
  size_t b = line->find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    *line = {};
    return {};
  }
  size_t e = line->find_first_of(" \t", b);
  std::string_view w = line->substr(b, e == std::string_view::npos ? e : e - b);
  *line = e == std::string_view::npos ? std::string_view{} : line->substr(e + 1);
  return w;
}

}  // namespace

bool ParseRegistryText(std::string_view text, RegImage* image, std::string* error) {
  // Lines are counted from 1, blank and comment lines included. Entries parsed before a bad line
  // stay appended.
  int number = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view rest = line;
    std::string_view first = Word(&rest);
    // '#' only starts a comment as the first character of the first word, so a '#' inside str text
    // is kept.
    if (first.empty() || first[0] == '#') continue;
    auto fail = [&](const char* why) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    int64_t v;
    if (first == "version") {
      // Any words after the number are ignored, and a later version line replaces an earlier one.
      if (!ParseNumber(Word(&rest), 0, UINT32_MAX, &v)) return fail("bad version word");
      image->version = static_cast<uint32_t>(v);
      continue;
    }
    if (!ParseNumber(first, 0, UINT32_MAX, &v)) return fail("bad key id");
    uint32_t id = static_cast<uint32_t>(v);
    std::string_view type = Word(&rest);
    if (type == "int") {
      // Both signed and unsigned forms are accepted: 4294967295 and -1 both store the bits
      // 0xFFFFFFFF.
      if (!ParseNumber(Word(&rest), INT32_MIN, UINT32_MAX, &v)) return fail("bad integer");
      image->entries.push_back(IntEntry(id, static_cast<int32_t>(static_cast<uint32_t>(v))));
    } else if (type == "str") {
      // The text is the rest of the line as it stands, which may be empty or keep leading spaces.
      image->entries.push_back(StrEntry(id, rest));
    } else if (type == "bin") {
      std::string bytes;
      if (!ParseHex(Word(&rest), &bytes)) return fail("bad hexadecimal bytes");
      image->entries.push_back(BinEntry(id, bytes));
    } else {
      return fail("the type is int, str or bin");
    }
  }
  return true;
}

}  // namespace quvtools
