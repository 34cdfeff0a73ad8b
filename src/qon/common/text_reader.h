// Reading the characters of a text that arrives in pieces, shared by the JSON and XML
// tokenizers: a character cut by the end of a piece waits in the context's carry until its
// other bytes come.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quv::qon::text {

inline constexpr size_t kMaxCharLength = 4;

// The carry fields of a tokenizer context: the bytes held and the bytes still missing.
struct Carry {
  uint8_t* bytes;
  uint32_t* count;
  uint32_t* need;
};

// Reads the next character from data[0, n) (n > 0), the carry first. Returns the bytes of data
// consumed; *length is the length of the character written to `out` (kMaxCharLength bytes of
// room), 0 when none is complete yet. A carried sequence that a non-continuation byte
// interrupts gives its bytes back one at a time, consuming nothing, before that byte is read.
size_t ReadChar(Carry carry, const char* data, size_t n, char* out, size_t* length);

// Eight bytes at a time: a word with the high bit of each byte that equals `b` (exact for the
// lowest such byte, which is all the callers look at).
inline uint64_t BytesEqual(uint64_t word, uint8_t b) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  const uint64_t x = word ^ (kOnes * b);
  return (x - kOnes) & ~x & kHighs;
}
inline uint64_t LoadWord(const char* p) {
  uint64_t w;
  __builtin_memcpy(&w, p, sizeof w);
  return w;
}
// Copies a few bytes without a call: names and short values are most of what is copied.
inline void CopyShort(char* dst, const char* src, size_t n) {
  for (; n >= 8; n -= 8, dst += 8, src += 8) __builtin_memcpy(dst, src, 8);
  for (; n > 0; --n) *dst++ = *src++;
}

// The index of the first byte that a BytesEqual-style mask marks.
inline size_t FirstMarked(uint64_t mask) {
  return size_t(__builtin_ctzll(mask)) / 8;
}

inline constexpr auto kAsciiLower = [] {
  struct Table {
    uint8_t c[256];
  } t{};
  for (int k = 0; k < 256; ++k) t.c[k] = uint8_t(k >= 'A' && k <= 'Z' ? k - 'A' + 'a' : k);
  return t;
}();
inline uint8_t AsciiLower(uint8_t c) {
  return kAsciiLower.c[c];
}

// Eight bytes with their ASCII capitals made small.
inline uint64_t LowerWord(uint64_t w) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7F;
  constexpr uint64_t kHighs = 0x8080808080808080;
  const uint64_t x = w & kLow7;
  const uint64_t from_a = x + 0x3F3F3F3F3F3F3F3F;  // high bit: at least 'A'
  const uint64_t past_z = x + 0x2525252525252525;  // high bit: beyond 'Z'
  const uint64_t capitals = from_a & ~past_z & ~w & kHighs;
  return w | capitals >> 2;
}

// Whether `length` bytes of a and b are equal, ASCII letters compared without regard to case.
inline bool EqualsIgnoringCaseN(const char* a, const char* b, size_t length) {
  size_t k = 0;
  for (; k + 8 <= length; k += 8) {
    const uint64_t x = LoadWord(a + k);
    const uint64_t y = LoadWord(b + k);
    if (x != y && LowerWord(x) != LowerWord(y)) return false;
  }
  if (k < length && length >= 8) {  // the last eight bytes, overlapping
    const uint64_t x = LoadWord(a + length - 8);
    const uint64_t y = LoadWord(b + length - 8);
    return x == y || LowerWord(x) == LowerWord(y);
  }
  for (; k < length; ++k) {
    if (kAsciiLower.c[uint8_t(a[k])] != kAsciiLower.c[uint8_t(b[k])]) return false;
  }
  return true;
}

// Whether two terminated names are equal over at most `max` bytes, ASCII letters compared
// without regard to case (whatever the locale). Tables are searched with it for every name read,
// so it is inline.
inline bool EqualsIgnoringCase(const char* a, const char* b, size_t max) {
  for (size_t k = 0; k < max; ++k) {
    const auto x = static_cast<uint8_t>(a[k]);
    const auto y = static_cast<uint8_t>(b[k]);
    if (AsciiLower(x) != AsciiLower(y)) return false;
    if (x == 0) return true;
  }
  return true;
}

}  // namespace quv::qon::text
