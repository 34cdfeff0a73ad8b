// SFMT-19937 random numbers (the SIMD-oriented Fast Mersenne Twister with its authors' published
// parameter set) over a caller-owned context. Outputs equal the authors' reference generator for the
// same seed or key array. No locks: a context belongs to one thread at a time, or its owner guards it.
#pragma once

#include <cstdint>

// Result codes (0 is success).
inline constexpr int32_t kQuvSfmtErrorNullPointer = static_cast<int32_t>(0x80490700);
// The fill length, or the generator's position, does not allow a bulk fill.
inline constexpr int32_t kQuvSfmtErrorInvalidLength = static_cast<int32_t>(0x80490701);

// 156 128-bit words, each held as four 32-bit words, least significant first.
inline constexpr int kQuvSfmt19937StateWords = 624;

struct QuvSfmt19937Context {
  // Position of the next 32-bit output within the state, 0..624; 624 means the block is used up
  // and the next read regenerates it.
  int32_t index;
  uint32_t state[kQuvSfmt19937StateWords];
};

// Initialisation from a 32-bit seed, then period certification. Null ctx: kQuvSfmtErrorNullPointer.
int32_t quvSfmt19937InitGenRand(QuvSfmt19937Context* ctx, uint32_t seed);
// Initialisation from keyLength 32-bit words, then period certification. Null ctx or key:
// kQuvSfmtErrorNullPointer, and the context is left as it was.
int32_t quvSfmt19937InitByArray(QuvSfmt19937Context* ctx, const uint32_t* key, int keyLength);

// The next 32-bit output. ctx must not be null.
uint32_t quvSfmt19937GenRand32(QuvSfmt19937Context* ctx);
// The next two 32-bit outputs, the first in the low half. After an odd number of 32-bit reads the
// one remaining word of the pair is returned zero-extended, so that later 64-bit reads are aligned
// again. ctx must not be null.
uint64_t quvSfmt19937GenRand64(QuvSfmt19937Context* ctx);

// Bulk fills: the outputs that successive regenerations of the state would give, written straight
// into the array; the generator then stands at the end of a block (index 624). They need an unread
// generator (index 624). FillArray32 takes a multiple of 4 words, at least 624; FillArray64 an even
// count, at least 312. Otherwise kQuvSfmtErrorInvalidLength (null ctx or array:
// kQuvSfmtErrorNullPointer), and nothing changes.
int32_t quvSfmt19937FillArray32(QuvSfmt19937Context* ctx, uint32_t* array, int count);
int32_t quvSfmt19937FillArray64(QuvSfmt19937Context* ctx, uint64_t* array, int count);
