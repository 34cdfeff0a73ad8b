#include "core/hash/quv_sfmt.h"

namespace {

// The published SFMT-19937 parameter set.
constexpr int kN = 156;  // 128-bit words in the state
constexpr int kN32 = kN * 4;
constexpr int kPos1 = 122;
constexpr int kSl1 = 18;
constexpr int kSl2 = 1;  // in bytes
constexpr int kSr1 = 11;
constexpr int kSr2 = 1;  // in bytes
constexpr uint32_t kMsk[4] = {0xdfffffefU, 0xddfecb7fU, 0xbffaffffU, 0xbffffff6U};
constexpr uint32_t kParity[4] = {0x00000001U, 0x00000000U, 0x00000000U, 0x13c9e684U};

static_assert(kN32 == kQuvSfmt19937StateWords);

struct W128 {
  uint32_t u[4];
};

// 128-bit words are read and written through accessors so that the bulk fill can work in place on
// a caller's 32-bit or 64-bit array without reinterpreting its type.
W128 Load(const uint32_t* words, int i) {
  const uint32_t* p = words + 4 * i;
  return {{p[0], p[1], p[2], p[3]}};
}
void Store(uint32_t* words, int i, const W128& w) {
  uint32_t* p = words + 4 * i;
  p[0] = w.u[0], p[1] = w.u[1], p[2] = w.u[2], p[3] = w.u[3];
}
W128 Load(const uint64_t* words, int i) {
  const uint64_t lo = words[2 * i], hi = words[2 * i + 1];
  return {{static_cast<uint32_t>(lo), static_cast<uint32_t>(lo >> 32), static_cast<uint32_t>(hi),
           static_cast<uint32_t>(hi >> 32)}};
}
void Store(uint64_t* words, int i, const W128& w) {
  words[2 * i] = (static_cast<uint64_t>(w.u[1]) << 32) | w.u[0];
  words[2 * i + 1] = (static_cast<uint64_t>(w.u[3]) << 32) | w.u[2];
}

W128 ShiftLeft128(const W128& in, int bytes) {
  const uint64_t th = (static_cast<uint64_t>(in.u[3]) << 32) | in.u[2];
  const uint64_t tl = (static_cast<uint64_t>(in.u[1]) << 32) | in.u[0];
  const uint64_t oh = (th << (bytes * 8)) | (tl >> (64 - bytes * 8));
  const uint64_t ol = tl << (bytes * 8);
  return {{static_cast<uint32_t>(ol), static_cast<uint32_t>(ol >> 32), static_cast<uint32_t>(oh),
           static_cast<uint32_t>(oh >> 32)}};
}

W128 ShiftRight128(const W128& in, int bytes) {
  const uint64_t th = (static_cast<uint64_t>(in.u[3]) << 32) | in.u[2];
  const uint64_t tl = (static_cast<uint64_t>(in.u[1]) << 32) | in.u[0];
  const uint64_t oh = th >> (bytes * 8);
  const uint64_t ol = (tl >> (bytes * 8)) | (th << (64 - bytes * 8));
  return {{static_cast<uint32_t>(ol), static_cast<uint32_t>(ol >> 32), static_cast<uint32_t>(oh),
           static_cast<uint32_t>(oh >> 32)}};
}

// The SFMT recursion: r = a ^ (a << SL2 bytes) ^ ((b >> SR1) & MSK) ^ (c >> SR2 bytes) ^ (d << SL1).
W128 Recursion(const W128& a, const W128& b, const W128& c, const W128& d) {
  const W128 x = ShiftLeft128(a, kSl2);
  const W128 y = ShiftRight128(c, kSr2);
  W128 r;
  for (int k = 0; k < 4; ++k) {
    r.u[k] = a.u[k] ^ x.u[k] ^ ((b.u[k] >> kSr1) & kMsk[k]) ^ y.u[k] ^ (d.u[k] << kSl1);
  }
  return r;
}

// The bulk generation: size 128-bit words into the array, the first 156 from the state, the rest
// from the array itself; the last 156 generated words become the new state. With the state itself
// as the array and size 156 this is the in-place regeneration of the state.
template <typename Word>
void _quvSfmt19937FillArrayCore(QuvSfmt19937Context* ctx, Word* array, int size) {
  uint32_t* s = ctx->state;
  W128 r1 = Load(s, kN - 2), r2 = Load(s, kN - 1);
  for (int i = 0; i < size; ++i) {
    const W128 a = i < kN ? Load(s, i) : Load(array, i - kN);
    const W128 b = i + kPos1 < kN ? Load(s, i + kPos1) : Load(array, i + kPos1 - kN);
    const W128 r = Recursion(a, b, r1, r2);
    Store(array, i, r);
    r1 = r2;
    r2 = r;
  }
  for (int j = 0; j < kN; ++j) Store(s, j, Load(array, size - kN + j));
}

// Regenerates all 156 words of the state and leaves the index after the caller's first read
// (1 for a 32-bit read, 2 for a 64-bit read).
void _quvSfmt19937GenRandCore(QuvSfmt19937Context* ctx, int32_t firstRead) {
  _quvSfmt19937FillArrayCore(ctx, ctx->state, kN);
  ctx->index = firstRead;
}

void _quvSfmt19937PeriodCheck(QuvSfmt19937Context* ctx) {
  uint32_t inner = 0;
  for (int i = 0; i < 4; ++i) inner ^= ctx->state[i] & kParity[i];
  for (int shift = 16; shift > 0; shift >>= 1) inner ^= inner >> shift;
  if (inner & 1) return;
  // Even parity: the state would sit off the maximal period. Flip the lowest set parity bit.
  for (int i = 0; i < 4; ++i) {
    if (kParity[i] != 0) {
      ctx->state[i] ^= kParity[i] & (~kParity[i] + 1);
      return;
    }
  }
}

uint32_t Func1(uint32_t x) { return (x ^ (x >> 27)) * 1664525U; }
uint32_t Func2(uint32_t x) { return (x ^ (x >> 27)) * 1566083941U; }

}  // namespace

int32_t quvSfmt19937InitGenRand(QuvSfmt19937Context* ctx, uint32_t seed) {
  if (ctx == nullptr) return kQuvSfmtErrorNullPointer;
  uint32_t* s = ctx->state;
  s[0] = seed;
  for (int i = 1; i < kN32; ++i) {
    s[i] = 1812433253U * (s[i - 1] ^ (s[i - 1] >> 30)) + static_cast<uint32_t>(i);
  }
  ctx->index = kN32;
  _quvSfmt19937PeriodCheck(ctx);
  return 0;
}

int32_t quvSfmt19937InitByArray(QuvSfmt19937Context* ctx, const uint32_t* key, int keyLength) {
  if (ctx == nullptr || key == nullptr) return kQuvSfmtErrorNullPointer;
  constexpr int kLag = 11;  // for a state of 623 words or more
  constexpr int kMid = (kN32 - kLag) / 2;
  uint32_t* s = ctx->state;
  for (int i = 0; i < kN32; ++i) s[i] = 0x8b8b8b8bU;
  // 64-bit so that the longest key cannot overflow the step count.
  const int64_t count = keyLength >= kN32 ? int64_t{keyLength} + 1 : kN32;

  uint32_t r = Func1(s[0] ^ s[kMid] ^ s[kN32 - 1]);
  s[kMid] += r;
  r += static_cast<uint32_t>(keyLength);
  s[kMid + kLag] += r;
  s[0] = r;
  int i = 1;
  for (int64_t j = 0; j < count - 1; ++j) {
    r = Func1(s[i] ^ s[(i + kMid) % kN32] ^ s[(i + kN32 - 1) % kN32]);
    s[(i + kMid) % kN32] += r;
    r += (j < keyLength ? key[j] : 0U) + static_cast<uint32_t>(i);
    s[(i + kMid + kLag) % kN32] += r;
    s[i] = r;
    i = (i + 1) % kN32;
  }
  for (int j = 0; j < kN32; ++j) {
    r = Func2(s[i] + s[(i + kMid) % kN32] + s[(i + kN32 - 1) % kN32]);
    s[(i + kMid) % kN32] ^= r;
    r -= static_cast<uint32_t>(i);
    s[(i + kMid + kLag) % kN32] ^= r;
    s[i] = r;
    i = (i + 1) % kN32;
  }
  ctx->index = kN32;
  _quvSfmt19937PeriodCheck(ctx);
  return 0;
}

uint32_t quvSfmt19937GenRand32(QuvSfmt19937Context* ctx) {
  // An index outside 0..623 (used up, or a damaged context) regenerates rather than reading
  // outside the state.
  if (static_cast<uint32_t>(ctx->index) >= static_cast<uint32_t>(kN32)) {
    _quvSfmt19937GenRandCore(ctx, 1);
    return ctx->state[0];
  }
  return ctx->state[ctx->index++];
}

uint64_t quvSfmt19937GenRand64(QuvSfmt19937Context* ctx) {
  if (static_cast<uint32_t>(ctx->index) >= static_cast<uint32_t>(kN32)) {
    _quvSfmt19937GenRandCore(ctx, 2);
    return (static_cast<uint64_t>(ctx->state[1]) << 32) | ctx->state[0];
  }
  const int32_t i = ctx->index;
  if (i % 2 != 0) {
    // After an odd number of 32-bit reads: hand out the rest of the pair, realigning later reads.
    ctx->index = i + 1;
    return ctx->state[i];
  }
  ctx->index = i + 2;
  return (static_cast<uint64_t>(ctx->state[i + 1]) << 32) | ctx->state[i];
}

namespace {

// Both fills in 64-bit elements: an even count of at least one state's worth, on an unread
// generator (the bulk generation continues from a whole state).
template <typename Word>
int32_t FillArray(QuvSfmt19937Context* ctx, Word* array, int count64) {
  if (count64 % 2 != 0 || ctx->index != kN32 || count64 < kN32 / 2) {
    return kQuvSfmtErrorInvalidLength;
  }
  _quvSfmt19937FillArrayCore(ctx, array, count64 / 2);
  ctx->index = kN32;
  return 0;
}

}  // namespace

int32_t quvSfmt19937FillArray64(QuvSfmt19937Context* ctx, uint64_t* array, int count) {
  if (ctx == nullptr || array == nullptr) return kQuvSfmtErrorNullPointer;
  return FillArray(ctx, array, count);
}

int32_t quvSfmt19937FillArray32(QuvSfmt19937Context* ctx, uint32_t* array, int count) {
  if (ctx == nullptr || array == nullptr) return kQuvSfmtErrorNullPointer;
  if (count % 4 != 0) return kQuvSfmtErrorInvalidLength;
  return FillArray(ctx, array, count / 2);
}
