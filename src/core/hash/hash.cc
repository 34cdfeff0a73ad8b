/*
 * Computes MD5, SHA-1 and SHA-256 digests, either in one call or through an init, update and
 * result sequence on a caller-owned context. Each family supplies only its block compression
 * function, initial state, byte order and error codes through a small traits struct. The shared
 * templates handle buffering of partial blocks, padding and digest encoding for all three. A
 * context must go through BlockInit before any BlockUpdate or BlockResult. Result works on copies,
 * so updates may continue after it, and it caches the digest until the next update.
 */
#include <cstring>

#include "core/hash/quv_hash.h"

namespace {

// Later examples assume a 64-byte block, which puts the length field at offset 56.
constexpr unsigned kBlock = kQuvHashBlockSize;
constexpr unsigned kLengthOffset = kBlock - 8;  // where the padding puts the bit length

// Callers pass only nonzero shift counts below 32, so neither shift here reaches 32.
uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

uint32_t LoadBe(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
// MD5 reads message words little-endian, while the SHA families use LoadBe.
uint32_t LoadLe(const uint8_t* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// ---- MD5 (RFC 1321) ----

constexpr uint32_t kMd5Init[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
constexpr uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Rotation schedule per round, and each round's first message index and index step.
constexpr int kMd5Rot[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
constexpr int kMd5First[4] = {0, 1, 5, 0};
constexpr int kMd5Step[4] = {1, 5, 3, 7};

// The four rounds walk one loop: a rotation schedule and a per-round message-index step.
void _quvMd5Transform(uint32_t* state, const uint8_t* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = LoadLe(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  // Each step computes a new b from all four words and shifts the others along (a from d, d from
  // c, c from b), so the names keep their meaning across iterations.
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    uint32_t f;
    switch (round) {
      case 0: f = (b & c) | (~b & d); break;
      case 1: f = (d & b) | (~d & c); break;
      case 2: f = b ^ c ^ d; break;
      default: f = c ^ (b | ~d); break;
    }
    // The index counts over all 64 steps, not within the round. For example, at i = 17 in round 1
    // it gives (1 + 5 * 17) % 16 = 6.
    const int g = (kMd5First[round] + kMd5Step[round] * i) % 16;
    const uint32_t next = b + Rotl(a + f + kMd5K[i] + m[g], kMd5Rot[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // The compressed result is added to the incoming state word by word, modulo 2^32.
  state[0] += a, state[1] += b, state[2] += c, state[3] += d;
}

// ---- SHA-1 (FIPS 180-4) ----

constexpr uint32_t kSha1Init[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// A rolling 16-word message schedule instead of an 80-word array.
void _quvSha1Core(uint32_t* state, const uint8_t* block) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = LoadBe(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int t = 0; t < 80; ++t) {
    if (t >= 16) {
      // Slot t & 15 still holds w[t-16] when it is read, so it must be XORed in before being
      // overwritten. At t = 16 this combines slots 13, 8, 2 and 0.
      w[t & 15] = Rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
    }
    uint32_t f, k;
    // Steps 20 to 39 and 60 to 79 share the parity function and differ only in the constant.
    if (t < 20) {
      f = (b & c) | (~b & d), k = 0x5a827999;
    } else if (t < 40) {
      f = b ^ c ^ d, k = 0x6ed9eba1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d), k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d, k = 0xca62c1d6;
    }
    const uint32_t temp = Rotl(a, 5) + f + e + k + w[t & 15];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = temp;
  }
  state[0] += a, state[1] += b, state[2] += c, state[3] += d, state[4] += e;
}

// ---- SHA-256 (FIPS 180-4) ----

constexpr uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

void _quvSha256Core(uint32_t* state, const uint8_t* block) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = LoadBe(block + 4 * i);
  uint32_t v[8];
  std::memcpy(v, state, sizeof v);
  for (int t = 0; t < 64; ++t) {
    if (t >= 16) {
      const uint32_t w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
      const uint32_t s0 = Rotr(w15, 7) ^ Rotr(w15, 18) ^ (w15 >> 3);
      const uint32_t s1 = Rotr(w2, 17) ^ Rotr(w2, 19) ^ (w2 >> 10);
      // The slot already holds w[t-16], so adding the other three terms yields w[t] in place.
      w[t & 15] += s0 + w[(t - 7) & 15] + s1;
    }
    // e and a are captured before the shift below moves the words.
    const uint32_t e = v[4], a = v[0];
    const uint32_t t1 = v[7] + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) +
                        ((e & v[5]) ^ (~e & v[6])) + kSha256K[t] + w[t & 15];
    const uint32_t t2 =
        (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & v[1]) ^ (a & v[2]) ^ (v[1] & v[2]));
    // Shifting every word up one place makes h take g's value, and so on down to b taking a's.
    // Slot 4 then holds the old d, to which t1 is added, and slot 0 gets the new a.
    std::memmove(v + 1, v, 7 * sizeof v[0]);
    v[4] += t1;
    v[0] = t1 + t2;
  }
  for (int i = 0; i < 8; ++i) state[i] += v[i];
}

// ---- The block interface, shared by the three families ----

struct Md5 {
  using Context = QuvMd5Context;
  // The traits let BlockInit, BlockUpdate and BlockResult be written once. kBigEndian selects the
  // byte order for both the length field and the digest words.
  static constexpr const uint32_t* kInit = kMd5Init;
  static constexpr auto Compress = _quvMd5Transform;
  static constexpr bool kBigEndian = false;
  static constexpr int32_t kNull = kQuvMd5ErrorNullArgument;
  static constexpr int32_t kCorrupt = kQuvMd5ErrorCorruptContext;
};
struct Sha1 {
  using Context = QuvSha1Context;
  static constexpr const uint32_t* kInit = kSha1Init;
  static constexpr auto Compress = _quvSha1Core;
  static constexpr bool kBigEndian = true;
  static constexpr int32_t kNull = kQuvSha1ErrorNullArgument;
  static constexpr int32_t kCorrupt = kQuvSha1ErrorCorruptContext;
};
struct Sha256 {
  using Context = QuvSha256Context;
  static constexpr const uint32_t* kInit = kSha256Init;
  static constexpr auto Compress = _quvSha256Core;
  static constexpr bool kBigEndian = true;
  static constexpr int32_t kNull = kQuvSha256ErrorNullArgument;
  static constexpr int32_t kCorrupt = kQuvSha256ErrorCorruptContext;
};

// The number of 32-bit state words, which also fixes the digest size at four bytes per word.
template <typename H>
constexpr size_t kWords = sizeof(H::Context::state) / sizeof(uint32_t);

template <typename H>
int32_t BlockInit(typename H::Context* ctx) {
  if (ctx == nullptr) return H::kNull;
  // Whole context cleared, so that a stored copy holds no stale bytes.
  std::memset(ctx, 0, sizeof *ctx);
  // The state size comes from the context, so the matching init table must have at least as many
  // words.
  std::memcpy(ctx->state, H::kInit, sizeof ctx->state);
  return 0;
}

template <typename H>
int32_t BlockUpdate(typename H::Context* ctx, const void* data, unsigned len) {
  if (ctx == nullptr || data == nullptr) return H::kNull;
  // A buffered count of a whole block or more is rejected before any field changes, leaving a
  // damaged context as it was.
  if (ctx->count >= kBlock) return H::kCorrupt;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  ctx->length += len;
  // Any update, even an empty one, invalidates the cached digest.
  ctx->resultReady = 0;
  unsigned have = ctx->count;
  if (have != 0) {
    // Example: with 10 bytes buffered and len 60, take is 54. The block fills and is compressed,
    // and 6 bytes are left for the loop below.
    const unsigned take = len < kBlock - have ? len : kBlock - have;
    std::memcpy(ctx->block + have, p, take);
    have += take, p += take, len -= take;
    if (have < kBlock) {
      ctx->count = static_cast<uint16_t>(have);
      return 0;
    }
    H::Compress(ctx->state, ctx->block);
  }
  // Full blocks are compressed straight from the caller's data without being copied into the
  // buffer.
  for (; len >= kBlock; p += kBlock, len -= kBlock) H::Compress(ctx->state, p);
  // Whatever is left, always less than a block, becomes the new buffered tail.
  std::memcpy(ctx->block, p, len);
  ctx->count = static_cast<uint16_t>(len);
  return 0;
}

template <typename H>
int32_t BlockResult(typename H::Context* ctx, unsigned char* out) {
  if (ctx == nullptr || out == nullptr) return H::kNull;
  if (!ctx->resultReady) {
    // A damaged buffered count would make the padding write past the block.
    if (ctx->count >= kBlock) return H::kCorrupt;
    // The padding and the last compressions run on copies, so the running hash can go on.
    uint32_t state[kWords<H>];
    std::memcpy(state, ctx->state, sizeof state);
    // The block is zero-initialised so that every byte between the 0x80 marker and the length
    // field is zero.
    uint8_t block[kBlock] = {};
    std::memcpy(block, ctx->block, ctx->count);
    block[ctx->count] = 0x80;
    // With 55 buffered bytes, the marker sits at 55 and the length fits at 56. With 56 to 63
    // bytes, the marker lands where the length belongs, so that block is compressed and a zeroed
    // one carries the length.
    if (ctx->count >= kLengthOffset) {
      H::Compress(state, block);
      std::memset(block, 0, sizeof block);
    }
    // The stored length counts bytes, and the padding records bits.
    const uint64_t bits = ctx->length * 8;
    for (int i = 0; i < 8; ++i) {
      const int shift = H::kBigEndian ? 56 - 8 * i : 8 * i;
      block[kLengthOffset + i] = static_cast<uint8_t>(bits >> shift);
    }
    H::Compress(state, block);
    for (size_t w = 0; w < kWords<H>; ++w) {
      for (int i = 0; i < 4; ++i) {
        // Digest words are written in the same byte order the family uses for its length field.
        const int shift = H::kBigEndian ? 24 - 8 * i : 8 * i;
        ctx->digest[4 * w + i] = static_cast<uint8_t>(state[w] >> shift);
      }
    }
    ctx->resultReady = 1;
  }
  std::memcpy(out, ctx->digest, sizeof ctx->digest);
  return 0;
}

template <typename H>
int32_t Digest(const void* data, unsigned len, unsigned char* out) {
  if (data == nullptr || out == nullptr) return H::kNull;
  // The context starts uninitialised, and BlockInit clears it and sets the state. BlockInit cannot
  // fail on a stack address, so its result is not checked.
  typename H::Context ctx;
  BlockInit<H>(&ctx);
  BlockUpdate<H>(&ctx, data, len);
  return BlockResult<H>(&ctx, out);
}

}  // namespace

int32_t quvMd5Digest(const void* data, unsigned len, unsigned char* out) {
  return Digest<Md5>(data, len, out);
}
int32_t quvMd5BlockInit(QuvMd5Context* ctx) { return BlockInit<Md5>(ctx); }
int32_t quvMd5BlockUpdate(QuvMd5Context* ctx, const void* data, unsigned len) {
  return BlockUpdate<Md5>(ctx, data, len);
}
int32_t quvMd5BlockResult(QuvMd5Context* ctx, unsigned char* out) {
  return BlockResult<Md5>(ctx, out);
}

int32_t quvSha1Digest(const void* data, unsigned len, unsigned char* out) {
  return Digest<Sha1>(data, len, out);
}
int32_t quvSha1BlockInit(QuvSha1Context* ctx) { return BlockInit<Sha1>(ctx); }
int32_t quvSha1BlockUpdate(QuvSha1Context* ctx, const void* data, unsigned len) {
  return BlockUpdate<Sha1>(ctx, data, len);
}
int32_t quvSha1BlockResult(QuvSha1Context* ctx, unsigned char* out) {
  return BlockResult<Sha1>(ctx, out);
}

int32_t quvSha256Digest(const void* data, unsigned len, unsigned char* out) {
  return Digest<Sha256>(data, len, out);
}
int32_t quvSha256BlockInit(QuvSha256Context* ctx) { return BlockInit<Sha256>(ctx); }
int32_t quvSha256BlockUpdate(QuvSha256Context* ctx, const void* data, unsigned len) {
  return BlockUpdate<Sha256>(ctx, data, len);
}
int32_t quvSha256BlockResult(QuvSha256Context* ctx, unsigned char* out) {
  return BlockResult<Sha256>(ctx, out);
}
