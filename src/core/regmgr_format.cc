/*
 * Turns the four deployment settings into scrambling and hashing constants, writes them back as
 * setting lines, and does the per-unit work on registry bytes: XOR scrambling, a keyed
 * multiplicative hash and the stored-length rule for values. StoreHash and HashMatches both call
 * HashState, so writing and checking a hash use the same byte order and the same truncation. The
 * constants are only read here; no state is kept between calls.
 */
#include "core/regmgr_format.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/settings.h"

namespace quv::regmgr {
namespace {

// Accepts exactly 16 hexadecimal digits in either case, two per byte in order, so "0a" gives byte
// 10; any other length or character fails.
bool ParseTable(const std::string& text, uint8_t out[8]) {
  if (text.size() != 16) return false;
  for (size_t i = 0; i < 8; ++i) {
    uint8_t byte = 0;
    for (size_t j = 0; j < 2; ++j) {
      char c = text[2 * i + j];
      int digit = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
      if (digit < 0) return false;
      byte = static_cast<uint8_t>(byte * 16 + digit);
    }
    out[i] = byte;
  }
  return true;
}

bool ParseWord(const std::string& text, uint64_t* out) {
  // A leading '-' is refused here because strtoull would otherwise accept it and negate the value.
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 lets the setting be written as 0x..., decimal or leading-zero octal; errno catches
  // overflow and the end checks refuse empty parses and trailing text.
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

std::optional<Constants> ConstantsFromSettings(const SettingLookup& lookup) {
  auto key = lookup(kSettingScrambleKey);
  auto seed = lookup(kSettingHashSeed);
  auto table = lookup(kSettingHashTable);
  auto multiplier = lookup(kSettingZeroMultiplier);
  // All four lookups happen before any parsing; one missing name is enough to give no constants at
  // all.
  if (!key || !seed || !table || !multiplier) return std::nullopt;
  Constants c{};
  if (!ParseTable(*key, c.scramble_key) || !ParseTable(*table, c.hash_table) ||
      !ParseWord(*seed, &c.hash_seed) || !ParseWord(*multiplier, &c.zero_multiplier) ||
      c.zero_multiplier == 0)
    return std::nullopt;
  return c;
}

std::optional<Constants> ConstantsFromDeploymentSettings() {
  return ConstantsFromSettings([](std::string_view name) { return platform::settings::Get(name); });
}

// The scramble key comes first, then the seed, the table and the multiplier; the test that drops
// the first line to remove the scramble key depends on this order.
std::string SettingLines(const Constants& c) {
  auto table = [](const uint8_t t[8]) {
    char buf[17];
    for (int i = 0; i < 8; ++i) std::snprintf(buf + 2 * i, 3, "%02x", t[i]);
    return std::string(buf, 16);
  };
  char words[80];
  std::snprintf(words, sizeof words, "%s = 0x%016llx\n", kSettingHashSeed,
                static_cast<unsigned long long>(c.hash_seed));
  std::string out = std::string(kSettingScrambleKey) + " = " + table(c.scramble_key) + "\n";
  out += words;
  out += std::string(kSettingHashTable) + " = " + table(c.hash_table) + "\n";
  std::snprintf(words, sizeof words, "%s = 0x%016llx\n", kSettingZeroMultiplier,
                static_cast<unsigned long long>(c.zero_multiplier));
  out += words;
  return out;
}

bool IsPlainVersion(uint32_t version) {
  return version >= kPlainVersionFirst && version <= kPlainVersionLast;
}

size_t StoredValueSize(bool plain, uint32_t size) {
  if (size == 0) return 0;
  if (plain) return size;
  // Adding 7 and then clearing the low two bits makes room for the 4 hash bytes and pads to a
  // multiple of 4: size 1 gives 8, size 4 gives 11 & ~3 = 8, and size 22 gives 29 & ~3 = 28.
  return (static_cast<size_t>(size) + 7) & ~size_t{3};
}

void Scramble(const Constants& c, uint8_t* unit, size_t length) {
  // The key restarts at its first byte for each unit because the index is counted from the start
  // of the unit passed in.
  for (size_t i = 0; i < length; ++i) unit[i] ^= c.scramble_key[i % 8];
}

uint64_t HashState(const Constants& c, const uint8_t* data, size_t length) {
  uint64_t state = c.hash_seed;
  for (size_t i = 0; i < length; ++i) {
    size_t k = i % 8;
    uint8_t d = data[i];
    uint64_t x = static_cast<uint64_t>(d ^ c.hash_table[k]);
    // A zero byte would multiply the state by 0 and wipe out everything hashed before it, so the
    // configured multiplier takes its place.
    uint64_t m = d != 0 ? d : c.zero_multiplier;
    // The XORed byte is shifted into byte k of the word. For example, the byte at index 9 has k =
    // 1 and lands 8 bits up.
    state = (state + (x << (8 * k))) * m;
  }
  return state;
}

void StoreHash(const Constants& c, const uint8_t* data, size_t length, uint8_t* out,
               size_t hash_length) {
  uint64_t state = HashState(c, data, length);
  // With a hash length of 2, out gets bits 63..56 and then bits 55..48; lengths above 8 are capped
  // at 8 bytes.
  for (size_t i = 0; i < hash_length && i < 8; ++i)
    out[i] = static_cast<uint8_t>(state >> (56 - 8 * i));
}

bool HashMatches(const Constants& c, const uint8_t* data, size_t length, const uint8_t* stored,
                 size_t hash_length) {
  // Eight bytes is the most StoreHash ever writes, and the compare loop applies the same cap.
  uint8_t expected[8];
  StoreHash(c, data, length, expected, hash_length);
  for (size_t i = 0; i < hash_length && i < 8; ++i)
    if (expected[i] != stored[i]) return false;
  return true;
}

}  // namespace quv::regmgr
