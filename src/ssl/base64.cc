#include <cstring>

#include "ssl/quv_base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kPad = '=';

// The two characters of every 12-bit value: a 3-byte group is two lookups.
struct PairTable {
  char pair[4096][2];
};
constexpr PairTable MakePairs() {
  PairTable t{};
  for (int v = 0; v < 4096; ++v) {
    t.pair[v][0] = kAlphabet[v >> 6];
    t.pair[v][1] = kAlphabet[v & 0x3F];
  }
  return t;
}
constexpr PairTable kPairs = MakePairs();

// Byte to value, already shifted to its place in a group of four characters. "=" counts as the
// value 0 and is marked (its place decides what it means); any other byte outside the alphabet is
// marked invalid. Valid values never reach the marks, so one test finds both.
constexpr uint32_t kInvalid = 0x80000000u;
constexpr uint32_t kPadMark = 0x40000000u;
struct DecodeTables {
  uint32_t at[4][256];
};
constexpr DecodeTables MakeDecodeTables() {
  DecodeTables t{};
  for (int place = 0; place < 4; ++place) {
    for (int b = 0; b < 256; ++b) t.at[place][b] = kInvalid;
    for (int v = 0; v < 64; ++v)
      t.at[place][uint8_t(kAlphabet[v])] = uint32_t(v) << (6 * (3 - place));
    t.at[place][kPad] = kPadMark;
  }
  return t;
}
constexpr DecodeTables kDecode = MakeDecodeTables();

}  // namespace

extern "C" int32_t quvBase64Encoder(char* out, const uint8_t* in, uint32_t length) {
  if (out == nullptr || in == nullptr) return kQuvBase64ErrorNullPointer;
  char* o = out;
  uint32_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    std::memcpy(o, kPairs.pair[v >> 12], 2);
    std::memcpy(o + 2, kPairs.pair[v & 0xFFF], 2);
    o += 4;
  }
  if (uint32_t rest = length - i; rest > 0) {
    uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : char(kPad);
    o[3] = char(kPad);
    o += 4;
  }
  *o = '\0';
  return int32_t(o - out);
}

extern "C" int32_t quvBase64Decoder(uint8_t* out, const char* in, uint32_t length) {
  if (out == nullptr || in == nullptr) return kQuvBase64ErrorNullPointer;
  const auto* s = reinterpret_cast<const uint8_t*>(in);
  uint8_t* o = out;
  for (uint32_t i = 0; i + 4 <= length; i += 4) {
    uint32_t v = kDecode.at[0][s[i]] | kDecode.at[1][s[i + 1]] | kDecode.at[2][s[i + 2]] |
                 kDecode.at[3][s[i + 3]];
    if ((v & (kInvalid | kPadMark)) == 0) {
      o[0] = uint8_t(v >> 16);
      o[1] = uint8_t(v >> 8);
      o[2] = uint8_t(v);
      o += 3;
      continue;
    }
    if (v & kInvalid) break;
    // "=" third: one byte and the end; fourth: two bytes and the end; first or second: the
    // value 0, and the group goes on.
    o[0] = uint8_t(v >> 16);
    if (s[i + 2] == kPad) {
      o += 1;
      break;
    }
    o[1] = uint8_t(v >> 8);
    if (s[i + 3] == kPad) {
      o += 2;
      break;
    }
    o[2] = uint8_t(v);
    o += 3;
  }
  *o = '\0';
  return int32_t(o - out);
}
