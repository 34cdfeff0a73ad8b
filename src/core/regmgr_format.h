// The registry file's layout, its scrambling and its hashes: shared by the loader and by the
// tools that write registry files for the sandbox and the tests.
//
// The file is a 32-byte head, 16-byte key records and the stored values, all little-endian.
// A version word in the plain window marks a plain file; any other non-zero word a scrambled
// file, in which each unit (the head, each record, each stored value with its hash and padding)
// is XORed with an 8-byte key table and carries a keyed multiplicative hash. The key table, the
// hash seed, the seed table and the zero-byte multiplier must match the main system's writer;
// they are deployment settings, never constants of the code.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quv::regmgr {

static_assert(std::endian::native == std::endian::little,
              "the registry's records are read in place as little-endian words");

inline constexpr char kRegistryPath[] = "/user/settings/system.yol";
inline constexpr size_t kMaxKeys = 500;
inline constexpr size_t kValueAreaSize = 12288;
inline constexpr size_t kMaxBinarySize = 2047;
inline constexpr uint32_t kPlainVersionFirst = 0x80000;
inline constexpr uint32_t kPlainVersionLast = 0x91520;
// Lengths of the stored hashes.
inline constexpr size_t kHeadHashSize = 4;
inline constexpr size_t kRecordHashSize = 2;
inline constexpr size_t kValueHashSize = 4;

enum ValueType : uint16_t { kTypeInt = 0, kTypeStr = 1, kTypeBin = 2 };

struct Head {
  uint32_t version;
  uint32_t key_cnt;
  uint32_t bin_cnt;
  uint32_t hash;
  uint8_t reserved[16];
};
static_assert(sizeof(Head) == 32);
static_assert(offsetof(Head, version) == 0 && offsetof(Head, key_cnt) == 4 &&
              offsetof(Head, bin_cnt) == 8 && offsetof(Head, hash) == 12 &&
              offsetof(Head, reserved) == 16);

struct KeyRecord {
  uint32_t id;
  uint16_t type;
  uint16_t size;
  uint16_t reserved;
  uint16_t hash;
  uint32_t value;  // the integer, or the value's offset in the value area
};
static_assert(sizeof(KeyRecord) == 16);
static_assert(offsetof(KeyRecord, id) == 0 && offsetof(KeyRecord, type) == 4 &&
              offsetof(KeyRecord, size) == 6 && offsetof(KeyRecord, reserved) == 8 &&
              offsetof(KeyRecord, hash) == 10 && offsetof(KeyRecord, value) == 12);

// The scrambling and hashing constants.
struct Constants {
  uint8_t scramble_key[8];
  uint64_t hash_seed;
  uint8_t hash_table[8];
  uint64_t zero_multiplier;
};

// Names of the settings in "/etc/yolcore.conf". The tables are 16 hexadecimal digits (the
// bytes in order); the seed and the multiplier are 64-bit numbers (0x... or decimal).
inline constexpr char kSettingScrambleKey[] = "registry_scramble_key";
inline constexpr char kSettingHashSeed[] = "registry_hash_seed";
inline constexpr char kSettingHashTable[] = "registry_hash_table";
inline constexpr char kSettingZeroMultiplier[] = "registry_hash_zero_multiplier";

using SettingLookup = std::function<std::optional<std::string>(std::string_view)>;
// All four constants, or nothing when one is missing or malformed (a zero multiplier counts as
// malformed: it would make every hash of a zero byte 0).
std::optional<Constants> ConstantsFromSettings(const SettingLookup& lookup);
// The same from the daemon's deployment settings.
std::optional<Constants> ConstantsFromDeploymentSettings();
// The four setting lines for a set of constants (for tools that write a settings file).
std::string SettingLines(const Constants& constants);

bool IsPlainVersion(uint32_t version_as_read);
// The stored length of a value of `size` bytes: 0 for 0; `size` in a plain file; size + 7
// rounded down to a multiple of 4 (hash, value, padding) in a scrambled file.
size_t StoredValueSize(bool plain, uint32_t size);

// XORs a unit with the key table (scrambling and descrambling are the same operation).
void Scramble(const Constants& constants, uint8_t* unit, size_t length);
// The 64-bit state of the hash over `length` bytes.
uint64_t HashState(const Constants& constants, const uint8_t* data, size_t length);
// Writes the `hash_length` most significant bytes of the state, most significant first.
void StoreHash(const Constants& constants, const uint8_t* data, size_t length, uint8_t* out,
               size_t hash_length);
bool HashMatches(const Constants& constants, const uint8_t* data, size_t length,
                 const uint8_t* stored, size_t hash_length);

}  // namespace quv::regmgr
