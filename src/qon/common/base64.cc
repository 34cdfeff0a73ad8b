#include <cstring>

#include "qon/common/qon_result.h"
#include "qon/common/quv_qon_base64.h"

namespace {

constexpr char m_encBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char b64urlstr[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kPad = '=';

// The two characters of every 12-bit value: a group of 3 bytes is two lookups.
struct PairTable {
  char pair[4096][2];
};
constexpr PairTable MakePairs(const char* alphabet) {
  PairTable t{};
  for (int v = 0; v < 4096; ++v) {
    t.pair[v][0] = alphabet[v >> 6];
    t.pair[v][1] = alphabet[v & 0x3F];
  }
  return t;
}
constexpr PairTable kStdPairs = MakePairs(m_encBase64);
constexpr PairTable kUrlPairs = MakePairs(b64urlstr);

// A character's value already shifted to its place in a group of 4, or kInvalid for a character
// outside the alphabet ("=" included: its place decides what it means, so the last group tests it
// by itself). Valid values never reach kInvalid, so one test of the four ORed together finds any.
constexpr uint32_t kInvalid = 0x80000000u;
struct DecodeTable {
  uint32_t at[4][256];
};
constexpr DecodeTable MakeDecode(const char* alphabet) {
  DecodeTable t{};
  for (int place = 0; place < 4; ++place) {
    for (int b = 0; b < 256; ++b) t.at[place][b] = kInvalid;
    for (int v = 0; v < 64; ++v)
      t.at[place][uint8_t(alphabet[v])] = uint32_t(v) << (6 * (3 - place));
  }
  return t;
}
constexpr DecodeTable kStdDecode = MakeDecode(m_encBase64);
constexpr DecodeTable kUrlDecode = MakeDecode(b64urlstr);

// Encodes the full groups; returns the characters written.
uint32_t EncodeGroups(const PairTable& pairs, const uint8_t* src, char* out, uint32_t groups) {
  for (uint32_t g = 0; g < groups; ++g, src += 3, out += 4) {
    uint32_t v = uint32_t(src[0]) << 16 | uint32_t(src[1]) << 8 | src[2];
    std::memcpy(out, pairs.pair[v >> 12], 2);
    std::memcpy(out + 2, pairs.pair[v & 0xFFF], 2);
  }
  return groups * 4;
}

// Encodes a final group of 1 or 2 bytes; returns its characters, padded to 4 when `pad`.
uint32_t EncodeRest(const char* alphabet, const uint8_t* src, uint32_t rest, char* out, bool pad) {
  uint32_t v = uint32_t(src[0]) << 16 | (rest == 2 ? uint32_t(src[1]) << 8 : 0);
  out[0] = alphabet[v >> 18];
  out[1] = alphabet[(v >> 12) & 0x3F];
  uint32_t n = 2;
  if (rest == 2) out[n++] = alphabet[(v >> 6) & 0x3F];
  while (pad && n < 4) out[n++] = kPad;
  return n;
}

int32_t Encode(const PairTable& pairs, const char* alphabet, const uint8_t* src, char* out,
               uint32_t length, bool pad) {
  uint32_t groups = length / 3;
  uint32_t n = EncodeGroups(pairs, src, out, groups);
  if (uint32_t rest = length - groups * 3; rest != 0)
    n += EncodeRest(alphabet, src + groups * 3, rest, out + n, pad);
  return int32_t(n);
}

// Decodes `groups` full groups and then the last group `last` (4 characters, "=" allowed in the
// last two places). Without output only counts.
int32_t Decode(const DecodeTable& t, const uint8_t* s, uint32_t groups, const uint8_t* last,
               uint8_t* out, uint32_t size) {
  uint32_t written = 0;
  for (uint32_t g = 0; g < groups; ++g, s += 4) {
    uint32_t v = t.at[0][s[0]] | t.at[1][s[1]] | t.at[2][s[2]] | t.at[3][s[3]];
    if (v & kInvalid) return kQuvQonBase64ErrorInvalid;
    if (out != nullptr) {
      if (size - written < 3) return kQuvQonBase64ErrorSize;
      out[written] = uint8_t(v >> 16);
      out[written + 1] = uint8_t(v >> 8);
      out[written + 2] = uint8_t(v);
    }
    written += 3;
  }
  uint32_t v = t.at[0][last[0]] | t.at[1][last[1]];
  uint32_t n = 1;
  if (last[2] == kPad) {
    if (last[3] != kPad) return kQuvQonBase64ErrorInvalid;
  } else {
    v |= t.at[2][last[2]];
    n = 2;
    if (last[3] != kPad) {
      v |= t.at[3][last[3]];
      n = 3;
    }
  }
  if (v & kInvalid) return kQuvQonBase64ErrorInvalid;
  if (out != nullptr) {
    if (size - written < n) return kQuvQonBase64ErrorSize;
    const uint8_t bytes[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    std::memcpy(out + written, bytes, n);
  }
  return int32_t(written + n);
}

int32_t DecodeStandard(const char* text, uint32_t length, uint8_t* out, uint32_t size) {
  if (text == nullptr) return kQuvQonBase64ErrorInvalid;
  if (length == 0 || length % 4 != 0) return kQuvQonBase64ErrorSize;
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  return Decode(kStdDecode, s, length / 4 - 1, s + length - 4, out, size);
}

// The last 1 to 4 characters (none for an empty text) completed with "=" to a group.
int32_t DecodeUrl(const char* text, uint32_t length, uint8_t* out, uint32_t size) {
  if (text == nullptr) return kQuvQonBase64ErrorInvalid;
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  uint32_t groups = length == 0 ? 0 : (length - 1) / 4;
  uint32_t rest = length - groups * 4;
  uint8_t last[4] = {kPad, kPad, kPad, kPad};
  std::memcpy(last, s + groups * 4, rest);
  return Decode(kUrlDecode, s, groups, last, out, size);
}

// The room the token client's encoders ask: the standard text and its terminator, counted wide
// so that no length wraps.
uint64_t EncodedSize(uint32_t n) {
  return 4 * ((uint64_t(n) + 2) / 3) + 1;
}

int32_t WrapEncode(const uint8_t* src, uint32_t n, char* buffer, uint32_t size, bool url) {
  if (buffer == nullptr || (src == nullptr && n != 0)) return 0;
  uint64_t needed = EncodedSize(n);
  if (size < needed) return 0;
  std::memset(buffer, 0, size_t(needed));
  int32_t written =
      url ? quvQonBase64UrlEncoder(src, buffer, n) : quvQonBase64Encoder(src, buffer, n);
  buffer[written] = '\0';
  return written;
}

}  // namespace

int32_t quvQonBase64Encoder(const uint8_t* src, char* out, uint32_t length) {
  return Encode(kStdPairs, m_encBase64, src, out, length, true);
}

int32_t quvQonBase64UrlEncoder(const uint8_t* src, char* out, uint32_t length) {
  return Encode(kUrlPairs, b64urlstr, src, out, length, false);
}

int32_t quvQonBase64Decoder(const char* text, uint32_t length, uint8_t* out, uint32_t size) {
  if (out == nullptr) return kQuvQonBase64ErrorSize;
  return DecodeStandard(text, length, out, size);
}

int32_t quvQonBase64GetDecodeSize(const char* text, uint32_t length) {
  return DecodeStandard(text, length, nullptr, 0);
}

int32_t quvQonBase64UrlDecoder(const char* text, uint32_t length, uint8_t* out, uint32_t size) {
  if (out == nullptr) return kQuvQonBase64ErrorSize;
  return DecodeUrl(text, length, out, size);
}

int32_t quvQonBase64UrlGetDecodeSize(const char* text, uint32_t length) {
  return DecodeUrl(text, length, nullptr, 0);
}

uint32_t quvQonAuthTokenBase64EncodedSize(uint32_t n) {
  return uint32_t(EncodedSize(n));
}

int32_t quvQonAuthTokenBase64Encode(const uint8_t* src, uint32_t n, char* buffer, uint32_t size) {
  return WrapEncode(src, n, buffer, size, false);
}

int32_t quvQonAuthTokenBase64UrlEncode(const uint8_t* src, uint32_t n, char* buffer,
                                       uint32_t size) {
  return WrapEncode(src, n, buffer, size, true);
}

int32_t quvQonAuthTokenBase64UrlDecodedSize(const char* text, uint32_t length) {
  return quvQonBase64UrlGetDecodeSize(text, length);
}

int32_t quvQonAuthTokenBase64UrlDecode(const char* text, uint32_t length, uint8_t* buffer,
                                       uint32_t size, uint32_t* decoded) {
  if (text == nullptr || buffer == nullptr || decoded == nullptr)
    return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  // An invalid text has a negative size: refused here, as an argument that cannot be decoded.
  int32_t needed = quvQonBase64UrlGetDecodeSize(text, length);
  if (needed < 0 || size < uint32_t(needed)) return QUV_QON_MANAGER_ERROR_INVALID_ARGUMENT;
  std::memset(buffer, 0, uint32_t(needed));
  int32_t rc = quvQonBase64UrlDecoder(text, length, buffer, size);
  if (rc < 0) return rc;
  *decoded = uint32_t(rc);
  return 0;
}
