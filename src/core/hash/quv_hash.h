// MD5, SHA-1 and SHA-256, and HMAC over SHA-1 and SHA-256: one-call digests and block interfaces
// (init, update, result) over caller-owned contexts. Contexts are plain records without pointers,
// so a context may be copied byte for byte and used again later. A result never disturbs the
// running hash: more data may be fed afterwards and the result asked again. Nothing allocates, and
// there is no shared state: each context belongs to one caller at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// Result codes (0 is success).
inline constexpr int32_t kQuvMd5ErrorNullArgument = static_cast<int32_t>(0x80480100);
inline constexpr int32_t kQuvMd5ErrorCorruptContext = static_cast<int32_t>(0x80480101);
inline constexpr int32_t kQuvSha1ErrorNullArgument = static_cast<int32_t>(0x80480300);
inline constexpr int32_t kQuvSha1ErrorCorruptContext = static_cast<int32_t>(0x80480301);
inline constexpr int32_t kQuvSha256ErrorNullArgument = static_cast<int32_t>(0x80480500);
inline constexpr int32_t kQuvSha256ErrorCorruptContext = static_cast<int32_t>(0x80480501);
inline constexpr int32_t kQuvHmacErrorNullArgument = static_cast<int32_t>(0x80481000);

inline constexpr unsigned kQuvHashBlockSize = 64;
inline constexpr unsigned kQuvMd5DigestSize = 16;
inline constexpr unsigned kQuvSha1DigestSize = 20;
inline constexpr unsigned kQuvSha256DigestSize = 32;

// count is the number of bytes waiting in block (0..63; more marks a corrupt context);
// resultReady says that digest holds the digest of everything fed so far; length counts every
// byte fed.
struct QuvMd5Context {
  uint32_t state[4];
  uint16_t count;
  uint16_t resultReady;
  uint64_t length;
  uint8_t block[kQuvHashBlockSize];
  uint8_t digest[kQuvMd5DigestSize];
};

struct QuvSha1Context {
  uint32_t state[5];
  uint16_t count;
  uint16_t resultReady;
  uint64_t length;
  uint8_t block[kQuvHashBlockSize];
  uint8_t digest[kQuvSha1DigestSize];
};

// Callers store this context as a 144-byte array and restore it to resume a running hash, so its
// layout is fixed, all words little-endian.
struct QuvSha256Context {
  uint32_t state[8];
  uint32_t reserved;  // read by nothing
  uint16_t count;
  uint16_t resultReady;
  uint64_t length;
  uint8_t block[kQuvHashBlockSize];
  uint8_t digest[kQuvSha256DigestSize];
};
static_assert(std::endian::native == std::endian::little, "stored SHA-256 contexts are little-endian");
static_assert(sizeof(QuvSha256Context) == 144);
static_assert(offsetof(QuvSha256Context, state) == 0);
static_assert(offsetof(QuvSha256Context, reserved) == 32);
static_assert(offsetof(QuvSha256Context, count) == 36);
static_assert(offsetof(QuvSha256Context, resultReady) == 38);
static_assert(offsetof(QuvSha256Context, length) == 40);
static_assert(offsetof(QuvSha256Context, block) == 48);
static_assert(offsetof(QuvSha256Context, digest) == 112);

// The hash context followed by the key block (the zero-padded key, or the digest of a key longer
// than a block, XOR 0x36).
struct QuvHmacSha1Context {
  QuvSha1Context hash;
  uint8_t keyBlock[kQuvHashBlockSize];
};
struct QuvHmacSha256Context {
  QuvSha256Context hash;
  uint8_t keyBlock[kQuvHashBlockSize];
};
static_assert(offsetof(QuvHmacSha1Context, keyBlock) == sizeof(QuvSha1Context));
static_assert(offsetof(QuvHmacSha256Context, keyBlock) == sizeof(QuvSha256Context));

// One-call digests of len bytes into 16, 20 or 32 bytes at out. Null data or out (even with len 0):
// the family's null-argument code.
int32_t quvMd5Digest(const void* data, unsigned len, unsigned char* out);
int32_t quvSha1Digest(const void* data, unsigned len, unsigned char* out);
int32_t quvSha256Digest(const void* data, unsigned len, unsigned char* out);

// Block interface. Init starts a new hash. Update feeds len bytes (len may be 0); a context whose
// buffered count is above 63 gives the corrupt-context code and is left alone. Result writes the
// digest of everything fed so far and keeps the running state, so Update may go on.
int32_t quvMd5BlockInit(QuvMd5Context* ctx);
int32_t quvMd5BlockUpdate(QuvMd5Context* ctx, const void* data, unsigned len);
int32_t quvMd5BlockResult(QuvMd5Context* ctx, unsigned char* out);
int32_t quvSha1BlockInit(QuvSha1Context* ctx);
int32_t quvSha1BlockUpdate(QuvSha1Context* ctx, const void* data, unsigned len);
int32_t quvSha1BlockResult(QuvSha1Context* ctx, unsigned char* out);
int32_t quvSha256BlockInit(QuvSha256Context* ctx);
int32_t quvSha256BlockUpdate(QuvSha256Context* ctx, const void* data, unsigned len);
int32_t quvSha256BlockResult(QuvSha256Context* ctx, unsigned char* out);

// HMAC (RFC 2104). Null pointers (data too, even with dataLen 0): kQuvHmacErrorNullArgument.
// Update and Result pass on the hash's corrupt-context code.
int32_t quvHmacSha1Digest(const void* key, unsigned keyLen, const void* data, unsigned dataLen,
                          unsigned char* out);
int32_t quvHmacSha256Digest(const void* key, unsigned keyLen, const void* data, unsigned dataLen,
                            unsigned char* out);
int32_t quvHmacSha1BlockInit(QuvHmacSha1Context* ctx, const void* key, unsigned keyLen);
int32_t quvHmacSha1BlockUpdate(QuvHmacSha1Context* ctx, const void* data, unsigned len);
int32_t quvHmacSha1BlockResult(QuvHmacSha1Context* ctx, unsigned char* out);
int32_t quvHmacSha256BlockInit(QuvHmacSha256Context* ctx, const void* key, unsigned keyLen);
int32_t quvHmacSha256BlockUpdate(QuvHmacSha256Context* ctx, const void* data, unsigned len);
int32_t quvHmacSha256BlockResult(QuvHmacSha256Context* ctx, unsigned char* out);
