#include <array>

#include "ssl/quv_base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kPad = '=';

// Byte to value: the alphabet gives 0-63, "=" gives 0 (its place is decided by position), every
// other byte kInvalid.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[uint8_t(kAlphabet[i])] = uint8_t(i);
  t[kPad] = 0;
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

extern "C" int32_t quvBase64Encoder(char* out, const uint8_t* in, uint32_t length) {
  if (out == nullptr || in == nullptr) return kQuvBase64ErrorNullPointer;
  char* o = out;
  uint32_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = kAlphabet[(v >> 6) & 0x3F];
    o[3] = kAlphabet[v & 0x3F];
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
    uint32_t d1 = kDecode[s[i]], d2 = kDecode[s[i + 1]], d3 = kDecode[s[i + 2]],
             d4 = kDecode[s[i + 3]];
    if ((d1 | d2 | d3 | d4) & 0x80) break;  // kInvalid has the top bit, no value does
    o[0] = uint8_t((d1 << 2) | (d2 >> 4));
    if (s[i + 2] == kPad) {
      o += 1;
      break;
    }
    o[1] = uint8_t((d2 << 4) | (d3 >> 2));
    if (s[i + 3] == kPad) {
      o += 2;
      break;
    }
    o[2] = uint8_t((d3 << 6) | d4);
    o += 3;
  }
  *o = '\0';
  return int32_t(o - out);
}
